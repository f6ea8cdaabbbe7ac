// Recent targets (order, limit, repeats, persistence, damaged files) and the
// session dialog's fields into the connection options.

#include "DialogDriver.h"
#include "ViewerTestUtil.h"

#include "syncview/window/ClientConnection.h"
#include "syncview/session_dialog/MRU.h"
#include "syncview/session_dialog/SessionDialog.h"
#include "syncview/window/FrameWindow.h"
#include "syncview/window/OptionsDialog.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/ScriptedPrompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Exercises the recent-targets list and the session dialog. The MRU tests write and reread an ini
// file, checking newest-first order, an index key whose letters name the entry keys, the size cap
// and loading of damaged files. The SessionDialog tests fill widgets found by object name, then
// read back the dialog's fields, the VNCOptions it was given and the recent list it saved. Each
// test uses its own MruFile, whose temporary directory holds one options.vnc, so no test sees
// another's list. The program directory is global: tests set it before building a dialog and clear
// it afterwards, and a ScriptedPrompter in scope records the warnings shown.
struct MruFile {
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("options.vnc")); }
};

TEST(MRU, NewestFirstAndRepeatsMoveToFrontWithoutNewKey)
{
    MruFile f;
    MRU m(f.path());
    EXPECT_EQ(m.NumItems(), 0);
    m.AddItem(QStringLiteral("alpha"));
    m.AddItem(QStringLiteral("beta:1"));
    m.AddItem(QStringLiteral("gamma::5901"));
    EXPECT_EQ(m.Items(), QStringList({"gamma::5901", "beta:1", "alpha"}));
    // Index() spells the storage keys newest first: alpha, beta:1 and gamma::5901 got A, B and C,
    // so it reads CBA.
    EXPECT_EQ(m.Index(), QStringLiteral("CBA"));
    m.AddItem(QStringLiteral("alpha"));
    EXPECT_EQ(m.Items(), QStringList({"alpha", "gamma::5901", "beta:1"}));
    // Re-adding alpha only moves its existing letter A to the front; no fourth key is allocated.
    EXPECT_EQ(m.Index(), QStringLiteral("ACB"));
    // Exact, case-sensitive comparison: a differently cased text is new.
    m.AddItem(QStringLiteral("ALPHA"));
    EXPECT_EQ(m.NumItems(), 4);
    // An empty text is ignored, leaving the count at four.
    m.AddItem(QString());
    EXPECT_EQ(m.NumItems(), 4);
    // An index past either end yields an empty string.
    EXPECT_EQ(m.GetItem(99), QString());
    EXPECT_EQ(m.GetItem(-1), QString());
}

TEST(MRU, FreedLetterIsReusedAndListSurvivesRestart)
{
    MruFile f;
    {
        MRU m(f.path());
        m.AddItem(QStringLiteral("a"));
        m.AddItem(QStringLiteral("b"));
        m.AddItem(QStringLiteral("c"));
        m.RemoveItem(1);                       // "b", stored under B
        // d is stored under the freed B rather than a new D.
        m.AddItem(QStringLiteral("d"));
        EXPECT_EQ(m.Index().left(1), QStringLiteral("B"));
    }
    // A fresh MRU on the same file sees the removal and the reuse, so both were written out.
    MRU again(f.path());
    EXPECT_EQ(again.Items(), QStringList({"d", "c", "a"}));
    platform::IniFile ini(f.path());
    // Entries sit in the connection section under their letter keys and can be read with the plain
    // ini reader.
    EXPECT_EQ(ini.readString("connection", "B"), QStringLiteral("d"));
}

TEST(MRU, TwentySeventhTargetDropsTheOldest)
{
    MruFile f;
    MRU m(f.path());
    for (int i = 0; i < 27; ++i)
        m.AddItem(QStringLiteral("host%1").arg(i));
    EXPECT_EQ(m.NumItems(), MRU::kMax);
    QStringList items = m.Items();
    // One past the cap, the oldest target is dropped: host26 is first, host1 last, and host0 is
    // gone.
    EXPECT_EQ(items.first(), QStringLiteral("host26"));
    EXPECT_EQ(items.last(), QStringLiteral("host1"));
    EXPECT_FALSE(items.contains(QStringLiteral("host0")));
    // Rereading the file gives the same list, so the eviction was also saved.
    EXPECT_EQ(MRU(f.path()).Items(), items);
}

TEST(MRU, DamagedIndexIsIgnoredAndRewrittenOnNextSave)
{
    struct Case { const char* name; QByteArray file; QStringList expect; };
    // Letters with no entry, characters outside A to Z and the repeated A are dropped. A
    // 5000-letter index still yields its one real entry. A file with no index key loads empty even
    // though an A key exists. The garbage case passes an explicit length of 10 because of its
    // embedded NUL byte.
    const Case cases[] = {
        {"letters without entries and junk",
         "[connection]\nindex=Z9!AA?B\nA=first\nB=second\n", {"first", "second"}},
        {"index far too long",
         "[connection]\nindex=" + QByteArray(5000, 'A') + "\nA=only\n", {"only"}},
        {"binary garbage", QByteArray("\x00\xff\xfe[[[\n=\n", 10), {}},
        {"no index key", "[connection]\nA=lost\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MruFile f;
        QFile out(f.path());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.file);
        out.close();
        MRU m(f.path());
        EXPECT_EQ(m.Items(), c.expect);
        m.AddItem(QStringLiteral("new"));
        MRU again(f.path());
        // After one add, the new entry must come first, ahead of everything the load kept.
        QStringList want = QStringList{"new"} + c.expect;
        EXPECT_EQ(again.Items(), want);
        // The rewritten index may hold only the letters A to Z, whatever the damaged file held.
        for (QChar ch : again.Index())
            EXPECT_TRUE(ch >= u'A' && ch <= u'Z');
    }
}

// Looks up a child by object name, such as "1000" or "IDOK". A miss is recorded as a test failure
// naming the object, and null is returned.
template <class W>
W* Find(QWidget* d, const char* name)
{
    W* w = d->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

TEST(SessionDialog, FieldsGoIntoTheOptionsAndTheTargetIntoRecentList)
{
    MruFile f;
    { MRU pre(f.path()); pre.AddItem(QStringLiteral("older:2")); }
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_quickOption = QUICK_AUTO;
    SessionDialog d(o, f.path());
    auto* target = Find<QComboBox>(&d, "1000");
    EXPECT_EQ(target->currentText(), QStringLiteral("older:2"));
    // 1093 is the radio this AUTO preset checks on opening.
    EXPECT_TRUE(Find<QRadioButton>(&d, "1093")->isChecked());
    target->setEditText(QStringLiteral("myhost:3"));
    Find<QRadioButton>(&d, "1096")->setChecked(true);        // MODEM
    Find<QCheckBox>(&d, "1098")->setChecked(true);
    Find<QCheckBox>(&d, "1123")->setChecked(true);
    Find<QCheckBox>(&d, "1160")->setChecked(true);
    Find<QCheckBox>(&d, "1126")->setChecked(true);
    Find<QLineEdit>(&d, "1127")->setText(QStringLiteral("relay::5500"));
    Find<QCheckBox>(&d, "1143")->setChecked(true);
    QTest::mouseClick(Find<QPushButton>(&d, "IDOK"), Qt::LeftButton);
    // Accepting turns "myhost:3" into the upper-cased host and port 5900 + 3 = 5903. It splits
    // "relay::5500" at the double colon into relay and 5500, writes the checked boxes and the
    // MODEM preset into o, and puts the target, as typed, in front of older:2.
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.m_host, QStringLiteral("MYHOST"));
    EXPECT_EQ(d.m_port, 5903);
    EXPECT_EQ(d.m_proxyhost, QStringLiteral("relay"));
    EXPECT_EQ(d.m_proxyport, 5500);
    EXPECT_TRUE(d.m_fUseProxy);
    EXPECT_TRUE(d.m_saveAsDefault);
    EXPECT_EQ(o.m_quickOption, QUICK_MODEM);
    EXPECT_TRUE(o.m_ViewOnly);
    EXPECT_TRUE(o.m_fAutoScaling);
    EXPECT_TRUE(o.m_Exitcheck);
    EXPECT_TRUE(o.m_fUseProxy);
    EXPECT_EQ(MRU(f.path()).Items(), QStringList({"myhost:3", "older:2"}));
}

TEST(SessionDialog, InvalidTargetOrProxyWarnsAndStays)
{
    // Each pair is target and proxy text: a non-numeric port, an empty target, a display number
    // far beyond any port, and a good target with a non-numeric proxy port.
    const char* bad[][2] = {{"host:abc", ""}, {"", ""}, {"host:99999999", ""}, {"good", "relay:x"}};
    for (auto& b : bad) {
        SCOPED_TRACE(b[0]);
        MruFile f;
        platform::ScriptedPrompter prompter;
        VNCOptions o{VNCOptions::NoFile{}};
        SessionDialog d(o, f.path());
        Find<QComboBox>(&d, "1000")->setEditText(QString::fromLatin1(b[0]));
        Find<QLineEdit>(&d, "1127")->setText(QString::fromLatin1(b[1]));
        // A refused entry returns false, shows exactly one warning and leaves the recent list
        // empty, so a bad target is never remembered.
        EXPECT_FALSE(d.Accept());
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().caption, QStringLiteral("Connection setup"));
        EXPECT_EQ(prompter.last().text, QString::fromLatin1(SessionDialog::kInvalidServer));
        EXPECT_EQ(MRU(f.path()).NumItems(), 0);
    }
}

TEST(SessionDialog, RepeaterIdPicksProxyEntryByParity)
{
    // An ID: target picks one of the two ;-separated proxy entries by the parity of its number:
    // 1234, even, takes first::5501, and 1235, odd, takes second::5502.
    for (int n : {1234, 1235}) {
        MruFile f;
        VNCOptions o{VNCOptions::NoFile{}};
        SessionDialog d(o, f.path());
        Find<QComboBox>(&d, "1000")->setEditText(QStringLiteral("ID:%1").arg(n));
        Find<QLineEdit>(&d, "1127")->setText(QStringLiteral("first::5501;second::5502"));
        ASSERT_TRUE(d.Accept());
        EXPECT_EQ(d.m_proxyhost, n % 2 ? QStringLiteral("second") : QStringLiteral("first"));
        EXPECT_EQ(d.m_proxyport, n % 2 ? 5502 : 5501);
    }
}

TEST(SessionDialog, OpensWithOptionsAndCancelRejects)
{
    MruFile f;
    QTemporaryDir emptyProgDir;
    // The program directory is empty while the dialog is built, so the plugin list has nothing to
    // offer.
    platform::setProgramDir(emptyProgDir.path());
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_quickOption = 42;
    o.m_ViewOnly = true;
    o.m_proxyhost = QStringLiteral("rep");
    o.m_proxyport = 5501;
    SessionDialog d(o, f.path());
    platform::setProgramDir(QString());
    EXPECT_TRUE(Find<QRadioButton>(&d, "1161")->isChecked());   // MANUAL for unknown presets
    EXPECT_TRUE(Find<QCheckBox>(&d, "1098")->isChecked());
    // The proxy field joins the options' proxy host and port with a single colon.
    EXPECT_EQ(Find<QLineEdit>(&d, "1127")->text(), QStringLiteral("rep:5501"));
    // The Config button 1092 follows checkbox 1090: it is disabled while the box is clear and
    // enabled once it is checked, even with no plugin found.
    EXPECT_FALSE(Find<QPushButton>(&d, "1092")->isEnabled());
    Find<QCheckBox>(&d, "1090")->setChecked(true);
    EXPECT_TRUE(Find<QPushButton>(&d, "1092")->isEnabled());
    EXPECT_EQ(Find<QComboBox>(&d, "1091")->currentText(), QStringLiteral("No Plugin detected..."));
    // Plugins beside the program are offered by file name.
    {
        QTemporaryDir progDir;
        // Two empty .dsm files suffice, since the list offers plugins by file name; the one named
        // in the options is preselected.
        QFile(progDir.filePath("b.dsm")).open(QIODevice::WriteOnly);
        QFile(progDir.filePath("a.dsm")).open(QIODevice::WriteOnly);
        platform::setProgramDir(progDir.path());
        VNCOptions withPlugin{VNCOptions::NoFile{}};
        withPlugin.m_fUseDSMPlugin = true;
        withPlugin.m_szDSMPluginFilename = QStringLiteral("b.dsm");
        SessionDialog d2(withPlugin, f.path());
        // Clearing the directory after construction leaves the list unchanged, because it was
        // filled when the dialog was built.
        platform::setProgramDir(QString());
        auto* list = Find<QComboBox>(&d2, "1091");
        EXPECT_EQ(list->count(), 2);
        EXPECT_EQ(list->currentText(), QStringLiteral("b.dsm"));
        EXPECT_TRUE(Find<QCheckBox>(&d2, "1090")->isChecked());
        EXPECT_TRUE(Find<QPushButton>(&d2, "1092")->isEnabled());
    }
    QTest::mouseClick(Find<QPushButton>(&d, "IDCANCEL"), Qt::LeftButton);
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Lumaview Viewer - 1.2.0.5"));
}

// Clicks a named button: push buttons at their centre, and check or radio buttons 6 pixels from
// the left at half height, where the indicator sits, not in the middle of the label. A button Find
// did not find is skipped.
void ClickButton(QWidget* d, const char* name)
{
    auto* b = Find<QAbstractButton>(d, name);
    if (b)
        QTest::mouseClick(b, Qt::LeftButton, {}, qobject_cast<QPushButton*>(b) ? b->rect().center() : QPoint(6, b->height() / 2));
}

// "Options..." opens the options dialog over the dialog's record; what is
// confirmed there reaches the connection the dialog then starts, and the
// presets switch to MANUAL so that Connect leaves it alone.
TEST(SessionDialog, OptionsButtonChoicesGoIntoTheConnectionItStarts)
{
    QTemporaryDir progDir;
    QFile(progDir.filePath(QStringLiteral("options.vnc"))).open(QIODevice::WriteOnly);   // keeps the recent list here
    platform::setProgramDir(progDir.path());
    platform::ScriptedPrompter prompter;

    ScriptedServer s;
    // The scripted server answers the handshake for a 64x48 frame and then expects one full update
    // request; the SetPixelFormat sent before it is captured for the checks at the end.
    ServeHandshake(s, 64, 48);
    s.expect(rfbbytes::updateRequest(false, 64, 48), "full request");
    s.start();

    VNCOptions o{VNCOptions::NoFile{}};
    o.m_NoStatus = true;
    ASSERT_EQ(o.m_quickOption, QUICK_AUTO);
    o.m_port = -1;   // no target: the session dialog asks
    bool sawOptions = false, optionsButtonEnabled = false;
    // These handlers only arm: StartSession below opens the session dialog. The inner handler is
    // armed before the Options click, since that click opens the options dialog.
    testsupport::WhenShown<SessionDialog>([&](SessionDialog& sd) {
        SessionDialog* d = &sd;
        Find<QComboBox>(d, "1000")->setEditText(QStringLiteral("127.0.0.1::%1").arg(s.port()));
        Find<QCheckBox>(d, "1160")->setChecked(true);       // taken into the record before the options open
        auto* optionsButton = Find<QPushButton>(d, "1012");
        optionsButtonEnabled = optionsButton->isEnabled();
        testsupport::WhenShown<OptionsDialog>([&](OptionsDialog& o) {
            OptionsDialog* od = &o;
            sawOptions = true;
            EXPECT_EQ(od->parentWidget(), nullptr);
            EXPECT_TRUE(Find<QCheckBox>(od, "ctl1033")->isChecked());   // AUTO preset: auto select on
            ClickButton(od, "ctl1033");                              // auto select off
            ClickButton(od, "ctl1133");                              // 256 colours
            ClickButton(od, "ctl1005");                              // view only
            ClickButton(od, "btnOK");
        }, {}, 5000, testsupport::AfterDrive::MustClose);
        QTest::mouseClick(optionsButton, Qt::LeftButton);
        // Confirming the options switched the preset radio, so Connect does not apply AUTO over
        // the chosen settings.
        EXPECT_TRUE(Find<QRadioButton>(d, "1161")->isChecked());   // MANUAL now
        EXPECT_TRUE(Find<QCheckBox>(d, "1098")->isChecked());      // view only shown as chosen
        ClickButton(d, "IDOK");
    }, {}, 5000, testsupport::AfterDrive::MustClose);
    // With no target, starting the session shows the session dialog first; the handlers above
    // drive it, and the connection then reaches the scripted server with the confirmed options.
    ClientConnection c(nullptr, o);
    c.StartSession();
    platform::setProgramDir(QString());
    EXPECT_TRUE(optionsButtonEnabled);
    EXPECT_TRUE(sawOptions);
    ASSERT_TRUE(WaitFor([&] { return s.finished(); }, 10000));
    ASSERT_TRUE(s.ok()) << s.failure().toStdString();
    // The server was asked for 8-bit pixels, and the window's copy holds the choices.
    const QByteArray pf = s.captured(QStringLiteral("SetPixelFormat"));
    // An RFB SetPixelFormat is 20 bytes: the type, three padding bytes, then the 16-byte pixel
    // format, whose first byte is bits per pixel. pf[4] == 8 shows the 256-colour choice reached
    // the server.
    ASSERT_EQ(pf.size(), 20);
    EXPECT_EQ(uint8_t(pf[4]), 8);
    EXPECT_EQ(c.session->Info().options.m_Use8Bit, COLOR_256);
    EXPECT_TRUE(c.Options().m_ViewOnly);
    EXPECT_TRUE(c.Options().m_Exitcheck);
    EXPECT_EQ(c.Options().m_quickOption, QUICK_MANUAL);
    // View only, chosen in the options dialog, disables input in the connection's view.
    EXPECT_FALSE(c.Frame()->View()->InputAllowed());
}

} // namespace

namespace {
// Test plugins are loaded from the build's binary directory, which the plugin tests also set as
// the program directory.
const QString kPluginDir = QStringLiteral(ZANTRO_BIN_DIR);

// The test plugins count their configurations; read through a handle of
// our own on the same module.
struct PluginProbe {
    void* handle;
    // Keeping this handle open means the viewer's own load of the same file shares the module, so
    // the counters read here are the ones the viewer's calls change.
    explicit PluginProbe(const char* file)
        : handle(dlopen(QFile::encodeName(kPluginDir + u'/' + QLatin1String(file)).constData(), RTLD_NOW))
    {
    }
    ~PluginProbe()
    {
        if (handle)
            dlclose(handle);
    }
    int configs() const
    {
        using Fn = void (*)(int*);
        // XorTestStats fills three counters; the third is the one compared as the configuration
        // count.
        int out[3] = {};
        reinterpret_cast<Fn>(dlsym(handle, "XorTestStats"))(out);
        return out[2];
    }
    QByteArray params() const
    {
        using Fn = char* (*)();
        // The caller owns the returned buffer; it is copied into a QByteArray and freed with
        // delete[], so it must come from new[].
        char* p = reinterpret_cast<Fn>(dlsym(handle, "GetParams"))();
        QByteArray text(p);
        delete[] p;
        return text;
    }
};

// Checks the use-plugin box and selects the named file in the plugin list; the file must already
// be offered there.
void ChoosePlugin(SessionDialog& d, const char* file)
{
    Find<QCheckBox>(&d, "1090")->setChecked(true);
    auto* list = Find<QComboBox>(&d, "1091");
    const int i = list->findText(QLatin1String(file));
    ASSERT_GE(i, 0) << file;
    list->setCurrentIndex(i);
}
} // namespace

// "Config" opens the chosen plugin's own configuration with the viewer's
// parameters; a plugin without one, or one that will not load, says so.
TEST(SessionDialog, PluginConfigOpensThePluginsOwnConfiguration)
{
    struct Case {
        const char* file;
        bool configured;
        const char* message;
    };
    const Case cases[] = {
        {"xortest.dsm", true, nullptr},
        {"xortestpw.dsm", false, "This plugin has no configuration of its own."},
        {"xortestbad.dsm", false, "The Plugin cannot be loaded.\n\rPlease check its integrity."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        PluginProbe probe(k.file);
        ASSERT_NE(probe.handle, nullptr);
        // The count is read only for the plugin expected to be configured, as a baseline that the
        // Config click must raise by one.
        const int before = k.configured ? probe.configs() : 0;
        MruFile f;
        platform::setProgramDir(kPluginDir);
        VNCOptions o{VNCOptions::NoFile{}};
        SessionDialog d(o, f.path());
        platform::ScriptedPrompter prompter;
        ChoosePlugin(d, k.file);
        QTest::mouseClick(Find<QPushButton>(&d, "1092"), Qt::LeftButton);
        platform::setProgramDir(QString());
        if (k.configured) {
            EXPECT_TRUE(prompter.prompts.isEmpty());
            EXPECT_EQ(probe.configs(), before + 1);
            // GetParams reads back the parameter string the viewer passed when it opened the
            // plugin's configuration.
            EXPECT_EQ(probe.params(), QByteArray("NoPassword,viewer"));
        } else {
            ASSERT_EQ(prompter.prompts.size(), 1);
            EXPECT_EQ(prompter.last().caption, QStringLiteral("Plugin Activation"));
            EXPECT_EQ(prompter.last().text, QString::fromLatin1(k.message));
        }
    }
}

// "Connect" loads the chosen plugin first: a failure is shown while the
// dialog is still open, and the dialog stays.
TEST(SessionDialog, PluginLoadErrorsShowInTheDialog)
{
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"xortest.dsm", nullptr},
        {"xortestfail.dsm", "The Plugin cannot be Initialized.\n\rPlease check its name integrity."},
        {"xortestbad.dsm", "The Plugin cannot be loaded.\n\rPlease check its name integrity."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        MruFile f;
        platform::setProgramDir(kPluginDir);
        VNCOptions o{VNCOptions::NoFile{}};
        SessionDialog d(o, f.path());
        platform::ScriptedPrompter prompter;
        Find<QComboBox>(&d, "1000")->setEditText(QStringLiteral("somehost:1"));
        ChoosePlugin(d, k.file);
        // Accept loads the chosen plugin before committing anything. On failure it shows a Plugin
        // Loading warning, returns false and adds nothing to the recent list. On success it
        // records plugin use and the file name in o.
        const bool accepted = d.Accept();
        platform::setProgramDir(QString());
        EXPECT_EQ(accepted, k.message == nullptr);
        if (k.message) {
            ASSERT_EQ(prompter.prompts.size(), 1);
            EXPECT_EQ(prompter.last().caption, QStringLiteral("Plugin Loading"));
            EXPECT_EQ(prompter.last().text, QString::fromLatin1(k.message));
            EXPECT_EQ(MRU(f.path()).NumItems(), 0);
        } else {
            EXPECT_TRUE(prompter.prompts.isEmpty());
            EXPECT_TRUE(o.m_fUseDSMPlugin);
            EXPECT_EQ(o.m_szDSMPluginFilename, QStringLiteral("xortest.dsm"));
        }
    }
}
