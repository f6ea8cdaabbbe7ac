/*
 * Tests CDSMPlugin, the loader for .dsm plugin libraries, against test plugins built into kBin,
 * which is also set as the program folder. Each test loads a plugin either by file or through
 * VNCOptions, configures it, and checks the XOR transforms it applies against xorWith. Load
 * failures and refused paths appear as LastLoadError plus one warning through the
 * ScriptedPrompter. The test libraries export XorTestStats, read through dlsym, and TMPDIR points
 * at a fresh folder so the private copies made in listen mode land there.
 */
#include "syncview/plugin/DSMPlugin.h"

#include "platform/Paths.h"
#include "platform/ScriptedPrompter.h"
#include "syncview/options/VNCOptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Set at build time to the folder that holds the test plugins.
const QString kBin = QStringLiteral(ZANTRO_BIN_DIR);

QString pluginPath(const char* name) { return kBin + u'/' + QLatin1String(name); }

// Startup, Shutdown and configuration counts of a loaded test plugin file.
struct Stats { int startups = 0, shutdowns = 0, configs = 0; };
// Reads the counters through the XorTestStats export; -1 in every field means the symbol was not
// found.
Stats statsOf(void* handle)
{
    using Fn = void (*)(int*);
    auto fn = reinterpret_cast<Fn>(dlsym(handle, "XorTestStats"));
    int v[3] = {-1, -1, -1};
    if (fn)
        fn(v);
    return {v[0], v[1], v[2]};
}

// Reference XOR with a repeating key, which must not be empty. offset picks the key position of
// the first byte: offset 1 with key "ab" starts with 'b'.
QByteArray xorWith(const QByteArray& in, const QByteArray& key, qsizetype offset = 0)
{
    QByteArray out = in;
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ key[(offset + i) % key.size()]);
    return out;
}

class Plugins : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // Private plugin copies go under TMPDIR, which now lies inside this test's own folder.
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        // Bare plugin names are looked up in the program folder.
        platform::setProgramDir(kBin);
    }
    void TearDown() override { platform::setProgramDir(QString()); }

    // Restores `wanted` bytes in the way a stream reads them: step 1, copy
    // the transformed bytes in, step 2.
    static QByteArray readRestored(CDSMPlugin& p, const QByteArray& wire, qsizetype& pos, int wanted)
    {
        // Holds the plugin's mutex across both steps, since both work on the buffer that step 1
        // returns.
        std::lock_guard<std::recursive_mutex> g(p.Mutex());
        int t = 0;
        // Step 1 returns a buffer for the transformed bytes and reports in t how many to place
        // there; the test expects exactly wanted.
        unsigned char* buf = p.RestoreBufferStep1(wanted, &t);
        EXPECT_NE(buf, nullptr);
        EXPECT_EQ(t, wanted);
        // Gives nothing back if the plugin gave no buffer or the wire has too few bytes left.
        if (!buf || pos + t > wire.size())
            return {};
        std::memcpy(buf, wire.constData() + pos, static_cast<size_t>(t));
        pos += t;
        QByteArray out(t, '\0');
        // Step 2 writes the restored bytes to out and returns their count; a negative count gives
        // an empty result.
        const int r = p.RestoreBufferStep2(reinterpret_cast<unsigned char*>(out.data()), t);
        EXPECT_EQ(r, wanted);
        return out.left(r < 0 ? 0 : r);
    }

    QTemporaryDir tmp;
    platform::ScriptedPrompter prompter;
};

} // namespace

TEST_F(Plugins, LoadsByPathAndReadsDescription)
{
    CDSMPlugin p;
    // Before any load the description is a fixed text.
    EXPECT_EQ(p.Description(), "No Plugin loaded");
    ASSERT_TRUE(p.LoadPluginFile(pluginPath("xortest.dsm"), false, false));
    EXPECT_TRUE(p.IsLoaded());
    EXPECT_TRUE(p.IsEnabled());
    EXPECT_EQ(p.PluginName(), "XorTest");
    EXPECT_EQ(p.PluginVersion(), "1.0.0");
    EXPECT_EQ(p.PluginDate(), "13-12-2026");
    EXPECT_EQ(p.PluginAuthor(), "Zantro");
    EXPECT_EQ(p.PluginFileName(), "xortest.dsm");
    // xortest.dsm has no interface creator and counts as an old-style plugin.
    EXPECT_TRUE(p.IsOldPlugin());
    EXPECT_FALSE(p.NeedsVncPassword());
    p.UnloadPlugin();
    EXPECT_FALSE(p.IsLoaded());
    // After an unload the name reads Unknown.
    EXPECT_EQ(p.PluginName(), "Unknown");
}

TEST_F(Plugins, PlainNameIsFoundInProgramFolder)
{
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_fUseDSMPlugin = true;
    o.m_szDSMPluginFilename = "xortestif.dsm";
    // Starts true so the test can see the load of an interface plugin clear it.
    o.m_oldplugin = true;
    CDSMPlugin p;
    ASSERT_TRUE(p.LoadPlugin(o, false));
    // Canonical paths match the same file even when kBin holds a symlink or '..'.
    EXPECT_EQ(QFileInfo(p.LoadedPath()).canonicalFilePath(), QFileInfo(pluginPath("xortestif.dsm")).canonicalFilePath());
    EXPECT_FALSE(o.m_oldplugin);
    EXPECT_TRUE(p.HasInterfaceCreator());
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

TEST_F(Plugins, NothingHappensWhenOptionsDoNotEnableAPlugin)
{
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_szDSMPluginFilename = "xortest.dsm";
    CDSMPlugin p;
    // m_fUseDSMPlugin is off, so the named plugin is neither loaded nor reported.
    EXPECT_FALSE(p.LoadPlugin(o, false));
    EXPECT_FALSE(p.IsLoaded());
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

TEST_F(Plugins, LoadFailuresAreReported)
{
    struct Case { const char* file; CDSMPlugin::LoadError error; const char* text; };
    // One case per failure: a file that is not found, a library without the needed export, and one
    // whose startup fails. The first two share a message.
    const Case cases[] = {
        {"nosuchplugin.dsm", CDSMPlugin::LoadError::NotFound,
         "The Plugin cannot be loaded.\n\rPlease check its name integrity."},
        {"xortestbad.dsm", CDSMPlugin::LoadError::MissingExport,
         "The Plugin cannot be loaded.\n\rPlease check its name integrity."},
        {"xortestfail.dsm", CDSMPlugin::LoadError::StartupFailed,
         "The Plugin cannot be loaded.\n\rPlease check its integrity."},
    };
    for (const Case& c : cases) {
        // Each case must raise exactly one warning, so the prompt list is emptied first.
        prompter.clear();
        VNCOptions o{VNCOptions::NoFile{}};
        o.m_fUseDSMPlugin = true;
        o.m_szDSMPluginFilename = c.file;
        CDSMPlugin p;
        EXPECT_FALSE(p.LoadPlugin(o, false)) << c.file;
        EXPECT_FALSE(p.IsLoaded()) << c.file;
        EXPECT_FALSE(p.IsEnabled()) << c.file;
        EXPECT_EQ(p.LastLoadError(), c.error) << c.file;
        ASSERT_EQ(prompter.prompts.size(), 1) << c.file;
        EXPECT_EQ(prompter.last().caption, "Plugin Loading");
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Warning);
        EXPECT_EQ(prompter.last().text, c.text) << c.file;
    }
}

TEST_F(Plugins, ReloadAndUnloadShutTheOldInstanceDown)
{
    // A handle of our own keeps the library and its counts alive across unloads.
    void* watcher = dlopen(QFile::encodeName(pluginPath("xortest.dsm")).constData(), RTLD_NOW);
    ASSERT_NE(watcher, nullptr);
    // Counts are compared as differences, because the library may already have been loaded in this
    // process.
    const Stats before = statsOf(watcher);
    {
        CDSMPlugin p;
        ASSERT_TRUE(p.LoadPluginFile(pluginPath("xortest.dsm"), false, false));
        // The second load replaces the first: two startups and one shutdown so far.
        ASSERT_TRUE(p.LoadPluginFile(pluginPath("xortest.dsm"), false, true));
        const Stats mid = statsOf(watcher);
        EXPECT_EQ(mid.startups - before.startups, 2);
        EXPECT_EQ(mid.shutdowns - before.shutdowns, 1);
    }
    // Destroying p shut the second instance down, giving two of each.
    const Stats after = statsOf(watcher);
    EXPECT_EQ(after.startups - before.startups, 2);
    EXPECT_EQ(after.shutdowns - before.shutdowns, 2);
    dlclose(watcher);
}

TEST_F(Plugins, ListenModeLoadsPrivateCopiesAndRemovesThem)
{
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_fUseDSMPlugin = true;
    // In listen mode each CDSMPlugin loads its own copy of the plugin file.
    o.m_listening = true;
    o.m_szDSMPluginFilename = "xortestpw.dsm";

    const QString tempDir = platform::tempDir();
    ASSERT_TRUE(tempDir.startsWith(tmp.path()));
    // The temporary folder must be neither readable by group or others nor writable by others.
    EXPECT_EQ(QFile::permissions(tempDir) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
              QFileDevice::Permissions{});

    auto a = std::make_unique<CDSMPlugin>();
    auto b = std::make_unique<CDSMPlugin>();
    ASSERT_TRUE(a->LoadPlugin(o, false));
    ASSERT_TRUE(b->LoadPlugin(o, false));
    // Copies are named after the file, with -tmp.d and a counter that goes 1 then 2.
    EXPECT_EQ(a->LoadedPath(), tempDir + "xortestpw.dsm-tmp.d1");
    EXPECT_EQ(b->LoadedPath(), tempDir + "xortestpw.dsm-tmp.d2");
    EXPECT_TRUE(QFile::exists(a->LoadedPath()));

    // Separate copies keep separate state: each connection has its own key.
    ASSERT_EQ(a->ConfigurePlugin("aaa"), CDSMPlugin::ConfigResult::Configured);
    ASSERT_EQ(b->ConfigurePlugin("bbb"), CDSMPlugin::ConfigResult::Configured);
    const QByteArray msg("hello");
    QByteArray ta, tb;
    ASSERT_TRUE(a->TransformBuffer(reinterpret_cast<const unsigned char*>(msg.constData()), msg.size(), ta));
    ASSERT_TRUE(b->TransformBuffer(reinterpret_cast<const unsigned char*>(msg.constData()), msg.size(), tb));
    // Each copy XORs with the key it was configured with.
    EXPECT_EQ(ta, xorWith(msg, "aaa"));
    EXPECT_EQ(tb, xorWith(msg, "bbb"));

    const QString copyA = a->LoadedPath();
    // Destroying a plugin removes its own copy and leaves the other in place.
    a.reset();
    EXPECT_FALSE(QFile::exists(copyA));
    EXPECT_TRUE(QFile::exists(b->LoadedPath()));
}

TEST_F(Plugins, ConfigurationParameters)
{
    std::vector<QString> logged;
    // Collects log lines so the enabled and not-enabled messages can be checked.
    auto log = [&](const QString& s) { logged.push_back(s); };

    CDSMPlugin none;
    // A plugin that was never loaded reports NotEnabled and logs it.
    EXPECT_EQ(none.ConfigurePlugin("x", {}, log), CDSMPlugin::ConfigResult::NotEnabled);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.back(), "DSMPlugin not enabled\n");

    CDSMPlugin plain;
    ASSERT_TRUE(plain.LoadPluginFile(pluginPath("xortest.dsm"), false, false));
    int asked = 0;
    // Counts calls, to show when the password is asked for.
    auto ask = [&]() -> std::optional<QString> { ++asked; return QString("typed"); };
    EXPECT_EQ(plain.ConfigurePlugin("secret", ask, log), CDSMPlugin::ConfigResult::Configured);
    EXPECT_EQ(logged.back(), "DSMPlugin enabled\n");
    EXPECT_EQ(plain.GetParams(), "NoPassword,viewer");   // this plugin does not want the password
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(plain.Interface(), nullptr);

    CDSMPlugin pw;
    ASSERT_TRUE(pw.LoadPluginFile(pluginPath("xortestpw.dsm"), false, false));
    EXPECT_TRUE(pw.NeedsVncPassword());
    EXPECT_EQ(pw.PluginName(), "XorTest");
    EXPECT_EQ(pw.ConfigurePlugin("secret", ask), CDSMPlugin::ConfigResult::Configured);
    // The parameters are the password followed by ",viewer".
    EXPECT_EQ(pw.GetParams(), "secret,viewer");
    EXPECT_EQ(asked, 0);
    // Unknown password: asked for.
    EXPECT_EQ(pw.ConfigurePlugin(QString(), ask), CDSMPlugin::ConfigResult::Configured);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(pw.GetParams(), "typed,viewer");
    // An ask callback that returns no value cancels configuration.
    EXPECT_EQ(pw.ConfigurePlugin(QString(), [] { return std::optional<QString>(); }),
              CDSMPlugin::ConfigResult::Cancelled);
    // Refused parameters disable the plugin.
    EXPECT_EQ(pw.ConfigurePlugin("refuse"), CDSMPlugin::ConfigResult::Failed);
    EXPECT_FALSE(pw.IsEnabled());
    // Once the refusal has disabled the plugin, configuring reports NotEnabled.
    EXPECT_EQ(pw.ConfigurePlugin("secret"), CDSMPlugin::ConfigResult::NotEnabled);
}

TEST_F(Plugins, TransformAndRestoreAcrossDifferentBlockSizes)
{
    CDSMPlugin sender, receiver;
    ASSERT_TRUE(sender.LoadPluginFile(pluginPath("xortestpw.dsm"), true, false));
    ASSERT_TRUE(receiver.LoadPluginFile(pluginPath("xortestpw.dsm"), true, false));
    ASSERT_EQ(sender.ConfigurePlugin("k3y!"), CDSMPlugin::ConfigResult::Configured);
    ASSERT_EQ(receiver.ConfigurePlugin("k3y!"), CDSMPlugin::ConfigResult::Configured);

    QByteArray clear;
    // 300 bytes of 0, 7, 14, ..., wrapping at 256, so the input is not one repeated byte.
    for (int i = 0; i < 300; ++i)
        clear.append(static_cast<char>(i * 7));
    // Sent in blocks of 7 bytes ...
    QByteArray wire;
    // Sending 7-byte pieces against a 4-byte key checks that the key position carries from one
    // call to the next: the joined output must equal one XOR over the whole input.
    for (qsizetype off = 0; off < clear.size(); off += 7) {
        QByteArray t;
        const QByteArray part = clear.mid(off, 7);
        ASSERT_TRUE(sender.TransformBuffer(reinterpret_cast<const unsigned char*>(part.constData()), part.size(), t));
        wire += t;
    }
    EXPECT_EQ(wire, xorWith(clear, "k3y!"));
    EXPECT_NE(wire, clear);
    // ... read back in blocks of 13 and as one whole block.
    QByteArray back;
    qsizetype pos = 0;
    // Reads 13 bytes at a time until 200 bytes are back; after 15 reads (195 bytes) the last read
    // asks for only 5.
    while (back.size() < 200)
        back += readRestored(receiver, wire, pos, static_cast<int>(std::min<qsizetype>(13, 200 - back.size())));
    QByteArray rest;
    // The remaining 100 bytes go through RestoreBlock in one call, continuing from the key
    // position the stepwise reads left.
    ASSERT_TRUE(receiver.RestoreBlock(reinterpret_cast<const unsigned char*>(wire.constData()) + pos,
                                      static_cast<int>(wire.size() - pos), rest));
    back += rest;
    EXPECT_EQ(back, clear);

    // Reset starts both directions again.
    sender.Reset();
    QByteArray t;
    ASSERT_TRUE(sender.TransformBuffer(reinterpret_cast<const unsigned char*>(clear.constData()), 4, t));
    EXPECT_EQ(t, xorWith(clear.left(4), "k3y!"));
}

TEST_F(Plugins, TransformRefusedWhenNotLoaded)
{
    CDSMPlugin p;
    QByteArray out;
    const unsigned char b[1] = {1};
    // With nothing loaded, all three calls refuse, giving false or a null buffer.
    EXPECT_FALSE(p.TransformBuffer(b, 1, out));
    int t = 0;
    EXPECT_EQ(p.RestoreBufferStep1(1, &t), nullptr);
    EXPECT_FALSE(p.RestoreBlock(b, 1, out));
}

TEST_F(Plugins, InterfaceObjectTransformsAndAuthenticates)
{
    CDSMPlugin p;
    ASSERT_TRUE(p.LoadPluginFile(pluginPath("xortestif.dsm"), false, false));
    EXPECT_FALSE(p.IsOldPlugin());
    // Configuring this plugin creates the object that Interface() returns.
    ASSERT_EQ(p.ConfigurePlugin(QString()), CDSMPlugin::ConfigResult::Configured);
    IDSMPluginInterface* itf = p.Interface();
    ASSERT_NE(itf, nullptr);
    EXPECT_STREQ(itf->DescribeCurrentSettings(), "XOR test interface");

    const QByteArray msg("RFB 003.008\n");
    QByteArray t, back;
    ASSERT_TRUE(p.TransformBuffer(reinterpret_cast<const unsigned char*>(msg.constData()), msg.size(), t));
    // This plugin XORs with the single byte 0x5a.
    EXPECT_EQ(t, xorWith(msg, "\x5a"));
    ASSERT_TRUE(p.RestoreBlock(reinterpret_cast<const unsigned char*>(t.constData()), t.size(), back));
    EXPECT_EQ(back, msg);

    // One round: a passphrase is needed first, then the response is the
    // challenge XOR the passphrase.
    const unsigned char challenge[4] = {1, 2, 3, 4};
    bool need = false;
    // An empty passphrase counts as none: the challenge is accepted, but more input is needed and
    // no response is given.
    ASSERT_TRUE(itf->SetPassphrase(""));
    ASSERT_TRUE(itf->HandleChallenge(0, challenge, 4, &need));
    EXPECT_TRUE(need);
    unsigned char* resp = nullptr;
    int len = 0;
    EXPECT_FALSE(itf->GetResponse(0, &resp, &len));
    EXPECT_STREQ(itf->LastError(), "no passphrase");
    ASSERT_TRUE(itf->SetPassphrase("pw"));
    ASSERT_TRUE(itf->HandleChallenge(0, challenge, 4, &need));
    EXPECT_FALSE(need);
    ASSERT_TRUE(itf->GetResponse(0, &resp, &len));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(resp), len),
              xorWith(QByteArray(reinterpret_cast<const char*>(challenge), 4), "pw"));
    // The response memory is handed back to the plugin to free.
    itf->FreeMemory(resp);
    // Round 0 is the only round.
    EXPECT_FALSE(itf->MoreRounds(0));

    // Configuring again replaces the object; releasing drops it.
    ASSERT_EQ(p.ConfigurePlugin(QString()), CDSMPlugin::ConfigResult::Configured);
    EXPECT_NE(p.Interface(), nullptr);
    p.ReleaseInterface();
    EXPECT_EQ(p.Interface(), nullptr);
}

TEST_F(Plugins, TwoConnectionsOnOnePluginFileUnloadIndependently)
{
    auto a = std::make_unique<CDSMPlugin>();
    CDSMPlugin b;
    ASSERT_TRUE(a->LoadPluginFile(pluginPath("xortest.dsm"), false, false));
    ASSERT_TRUE(b.LoadPluginFile(pluginPath("xortest.dsm"), false, false));
    // Both instances opened the same file; freeing one must not unload the library that the other
    // still uses.
    a.reset();   // the other connection goes away
    const QByteArray msg("still here");
    QByteArray t;
    ASSERT_TRUE(b.TransformBuffer(reinterpret_cast<const unsigned char*>(msg.constData()), msg.size(), t));
    EXPECT_EQ(t, xorWith(msg, "\x5a"));
}

// Where a plugin named by the options may come from.
TEST_F(Plugins, PathFromAFileIsRefusedAndOnlyTheCommandLineMayGiveOne)
{
    struct Case {
        const char* name;
        QString file;
        bool fromCommandLine;
        bool loads;
    };
    // Only a bare file name read from a file loads, from the program folder. Any path read from a
    // file, absolute or relative, is refused, while a path given on the command line loads.
    const Case cases[] = {
        {"path read from a file", pluginPath("xortest.dsm"), false, false},
        {"relative path read from a file", QStringLiteral("../bin/xortest.dsm"), false, false},
        {"path on the command line", pluginPath("xortest.dsm"), true, true},
        {"bare name read from a file", QStringLiteral("xortest.dsm"), false, true},
    };
    for (const Case& c : cases) {
        prompter.clear();
        VNCOptions o{VNCOptions::NoFile{}};
        o.m_fUseDSMPlugin = true;
        o.m_szDSMPluginFilename = c.file;
        // Marks whether the name came from the command line rather than from a file.
        o.m_dsmPluginFromCommandLine = c.fromCommandLine;
        CDSMPlugin p;
        EXPECT_EQ(p.LoadPlugin(o, false), c.loads) << c.name;
        EXPECT_EQ(p.IsLoaded(), c.loads) << c.name;
        // A refused path sets PathRefused and raises one warning with the fixed text.
        if (!c.loads) {
            EXPECT_EQ(p.LastLoadError(), CDSMPlugin::LoadError::PathRefused) << c.name;
            ASSERT_EQ(prompter.prompts.size(), 1) << c.name;
            EXPECT_EQ(prompter.last().text,
                      QStringLiteral("The Plugin cannot be loaded.\n\rA plugin named in a file is loaded from the program folder by its file name only."));
        }
    }
}

TEST_F(Plugins, BareNameIsNotLookedForInTheCurrentFolder)
{
    // A plugin in the current folder only (not in the program folder).
    QTemporaryDir cwd;
    // Copies the plugin under a new name into a folder that is made current, so the file exists
    // only there.
    ASSERT_TRUE(QFile::copy(pluginPath("xortest.dsm"), cwd.filePath("strayplugin.dsm")));
    const QString before = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    CDSMPlugin p;
    // A bare name is not looked for in the current folder, so the load fails as NotFound.
    EXPECT_FALSE(p.LoadPluginFile(QStringLiteral("strayplugin.dsm"), false, false));
    EXPECT_EQ(p.LastLoadError(), CDSMPlugin::LoadError::NotFound);
    // Restores the current folder so later tests, and the removal of cwd, are not affected.
    QDir::setCurrent(before);
}
