/*
 * Tests how VNCOptions finds, creates, reads and writes its per-user options file and saved
 * connection files. Each test runs inside a fixture that sets the program folder and XDG_DATA_HOME
 * to folders in a fresh temporary directory. A test either writes raw INI text with writeFile or
 * builds a record with nonDefaultRecord, then reads it back and compares it with
 * expectSameFileFields or keysInFileOrder. Records built with VNCOptions::NoFile start from
 * defaults, while a default-constructed record reads the options file. Dialogs go to a
 * ScriptedPrompter: answers are queued before a call and the recorded prompts are checked after
 * it.
 */
#include "syncview/options/VNCOptions.h"
#include "syncview/options/vncauth.h"

#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/ScriptedPrompter.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Gives each test its own temporary tree: bin becomes the program folder and data becomes
// XDG_DATA_HOME, so per-user options land under data and nothing outside the tree is touched.
class OptionsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every path below is built from dir, so the test stops here if the temporary folder could
        // not be made.
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(dir.filePath("bin"));
        // Creates the per-user folder that optionsPath() points into before any VNCOptions is
        // constructed.
        QDir().mkpath(dir.filePath("data/Lumaview"));
        platform::setProgramDir(dir.filePath("bin"));
        // qputenv changes the environment of the whole process; the per-user options path that
        // optionsPath() returns is expected under this folder.
        qputenv("XDG_DATA_HOME", dir.filePath("data").toLocal8Bit());
        // sponsor is a static flag and the storage key is global state, so both are reset before
        // and after every test; otherwise one test's file reads would leak into the next.
        VNCOptions::sponsor = false;
        vncauth::ResetStorageKey();
    }
    void TearDown() override
    {
        // Clearing the program folder keeps later tests in this binary from finding this test's
        // bin folder, which QTemporaryDir deletes.
        platform::setProgramDir(QString());
        vncauth::ResetStorageKey();
        VNCOptions::sponsor = false;
    }
    // Where a user's options live; the program folder is left alone.
    QString optionsPath() const { return dir.filePath("data/Lumaview/options.vnc"); }
    // The portable location: an options file here is used only when it already exists (see
    // ExistingFileBesideProgramIsUsed).
    QString besideProgram() const { return dir.filePath("bin/options.vnc"); }
    // Replaces the whole file with the text given, byte for byte; the tests pass CRLF line ends.
    // ASSERT_TRUE returns only from this helper, so after a failed open the calling test goes on
    // and fails on its own checks. The file is closed when f leaves scope, before the caller reads
    // it.
    void writeFile(const QString& path, const QByteArray& text)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    // Removed, with everything in it, when the fixture is destroyed.
    QTemporaryDir dir;
    // Records each dialog raised during the test and answers it from the answerPath and answer
    // calls queued beforehand.
    platform::ScriptedPrompter prompter;
};

// Every field that the options file carries, set away from its default.
VNCOptions nonDefaultRecord()
{
    // Starts from defaults without reading any options file, so only the assignments below differ
    // from a fresh record.
    VNCOptions o{VNCOptions::NoFile{}};
    // Every third encoding flag is on (0, 3, 6, ...), so a reader that shifts indexes or skips the
    // array fails the comparison.
    for (int i = 0; i <= LASTENCODING; ++i)
        o.m_UseEnc[i] = (i % 3 == 0);
    o.m_PreferredEncoding = 5;
    o.m_restricted = true;
    o.m_ViewOnly = true;
    o.m_NoStatus = true;
    o.m_NoHotKeys = true;
    o.m_ShowToolbar = false;
    o.m_fAutoScaling = true;
    o.m_FullScreen = true;
    o.m_Directx = true;
    o.m_autoDetect = false;
    o.m_Use8Bit = 4;
    o.m_Shared = false;
    o.m_SwapMouse = true;
    o.m_DeiconifyOnBell = true;
    o.m_Emul3Buttons = false;
    o.m_JapKeyboard = true;
    o.m_Emul3Timeout = 321;
    o.m_Emul3Fuzz = 7;
    o.m_DisableClipboard = true;
    o.m_localCursor = NORMALCURSOR;
    o.m_scaling = true;
    o.m_scale_num = 3;
    o.m_scale_den = 4;
    o.m_requestShapeUpdates = false;
    o.m_ignoreShapeUpdates = true;
    // The send flags for both levels are left at their defaults. The key list in
    // RoundTripKeepsEveryOption needs them to be on, because levels are written only while they
    // are sent.
    o.m_compressLevel = 2;
    o.m_jpegQualityLevel = 8;
    o.m_nServerScale = 3;
    o.m_menuKey = QStringLiteral("F3");
    o.m_reconnectcounter = 9;
    o.m_fEnableCache = true;
    o.m_quickOption = 8;
    o.m_fUseDSMPlugin = true;
    o.m_fUseProxy = true;
    o.m_selectedScreen = 2;
    // The plugin name contains a space, so the value must come back whole from the file.
    o.m_szDSMPluginFilename = "xor plugin.dsm";
    o.m_autoReconnect = 11;
    o.m_Exitcheck = true;
    // 45 and 20 stay below the read limits of 60 and 59 that ReadingClampsAndDefaults checks, so
    // they come back unchanged.
    o.m_FTTimeout = 45;
    o.m_keepAliveInterval = 20;
    o.m_socketKeepAliveTimeout = 777;
    o.m_throttleMouse = 33;
    o.m_fAutoAcceptIncoming = true;
    o.m_fAutoAcceptNoDSM = true;
    o.m_fRequireEncryption = true;
    o.m_preemptiveUpdates = true;
    return o;
}

// Compares exactly the fields the options file stores. Host and port are checked separately by the
// tests that need them.
void expectSameFileFields(const VNCOptions& a, const VNCOptions& b)
{
    EXPECT_EQ(a.m_UseEnc, b.m_UseEnc);
    EXPECT_EQ(a.m_PreferredEncoding, b.m_PreferredEncoding);
    EXPECT_EQ(a.m_restricted, b.m_restricted);
    EXPECT_EQ(a.m_ViewOnly, b.m_ViewOnly);
    EXPECT_EQ(a.m_NoStatus, b.m_NoStatus);
    EXPECT_EQ(a.m_NoHotKeys, b.m_NoHotKeys);
    EXPECT_EQ(a.m_ShowToolbar, b.m_ShowToolbar);
    EXPECT_EQ(a.m_fAutoScaling, b.m_fAutoScaling);
    EXPECT_EQ(a.m_FullScreen, b.m_FullScreen);
    EXPECT_EQ(a.m_Directx, b.m_Directx);
    EXPECT_EQ(a.m_autoDetect, b.m_autoDetect);
    EXPECT_EQ(a.m_Use8Bit, b.m_Use8Bit);
    EXPECT_EQ(a.m_Shared, b.m_Shared);
    EXPECT_EQ(a.m_SwapMouse, b.m_SwapMouse);
    EXPECT_EQ(a.m_DeiconifyOnBell, b.m_DeiconifyOnBell);
    EXPECT_EQ(a.m_Emul3Buttons, b.m_Emul3Buttons);
    EXPECT_EQ(a.m_JapKeyboard, b.m_JapKeyboard);
    EXPECT_EQ(a.m_Emul3Timeout, b.m_Emul3Timeout);
    EXPECT_EQ(a.m_Emul3Fuzz, b.m_Emul3Fuzz);
    EXPECT_EQ(a.m_DisableClipboard, b.m_DisableClipboard);
    EXPECT_EQ(a.m_localCursor, b.m_localCursor);
    EXPECT_EQ(a.m_scaling, b.m_scaling);
    EXPECT_EQ(a.m_scale_num, b.m_scale_num);
    EXPECT_EQ(a.m_scale_den, b.m_scale_den);
    EXPECT_EQ(a.m_requestShapeUpdates, b.m_requestShapeUpdates);
    EXPECT_EQ(a.m_ignoreShapeUpdates, b.m_ignoreShapeUpdates);
    // The two send flags are compared as well, although nonDefaultRecord leaves them at their
    // defaults.
    EXPECT_EQ(a.m_useCompressLevel, b.m_useCompressLevel);
    EXPECT_EQ(a.m_compressLevel, b.m_compressLevel);
    EXPECT_EQ(a.m_enableJpegCompression, b.m_enableJpegCompression);
    EXPECT_EQ(a.m_jpegQualityLevel, b.m_jpegQualityLevel);
    EXPECT_EQ(a.m_nServerScale, b.m_nServerScale);
    EXPECT_EQ(a.m_menuKey, b.m_menuKey);
    EXPECT_EQ(a.m_reconnectcounter, b.m_reconnectcounter);
    EXPECT_EQ(a.m_fEnableCache, b.m_fEnableCache);
    EXPECT_EQ(a.m_quickOption, b.m_quickOption);
    EXPECT_EQ(a.m_fUseDSMPlugin, b.m_fUseDSMPlugin);
    EXPECT_EQ(a.m_fUseProxy, b.m_fUseProxy);
    EXPECT_EQ(a.m_selectedScreen, b.m_selectedScreen);
    EXPECT_EQ(a.m_szDSMPluginFilename, b.m_szDSMPluginFilename);
    EXPECT_EQ(a.m_autoReconnect, b.m_autoReconnect);
    EXPECT_EQ(a.m_Exitcheck, b.m_Exitcheck);
    EXPECT_EQ(a.m_FTTimeout, b.m_FTTimeout);
    EXPECT_EQ(a.m_keepAliveInterval, b.m_keepAliveInterval);
    EXPECT_EQ(a.m_socketKeepAliveTimeout, b.m_socketKeepAliveTimeout);
    EXPECT_EQ(a.m_throttleMouse, b.m_throttleMouse);
    EXPECT_EQ(a.m_fAutoAcceptIncoming, b.m_fAutoAcceptIncoming);
    EXPECT_EQ(a.m_fAutoAcceptNoDSM, b.m_fAutoAcceptNoDSM);
    EXPECT_EQ(a.m_fRequireEncryption, b.m_fRequireEncryption);
    EXPECT_EQ(a.m_preemptiveUpdates, b.m_preemptiveUpdates);
}

// Lists the keys of the [options] section in file order, so a test can check both which keys a
// writer emits and the order it emits them in.
QStringList keysInFileOrder(const QString& path)
{
    QFile f(path);
    // The open result is not checked; a missing file gives an empty list.
    f.open(QIODevice::ReadOnly);
    QStringList keys;
    bool inOptions = false;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        // trimmed() drops the \r of CRLF lines as well as spaces.
        const QString line = QString::fromLatin1(raw).trimmed();
        // Every section header resets the flag, so keys count only between [options], matched
        // without regard to case, and the next header. Each key is the text before the first '=',
        // so "DSMPlugin=xor plugin.dsm" gives "DSMPlugin".
        if (line.startsWith('['))
            inOptions = line.compare("[options]", Qt::CaseInsensitive) == 0;
        else if (inOptions && line.contains('='))
            keys << line.section('=', 0, 0);
    }
    return keys;
}

} // namespace

TEST_F(OptionsFiles, FirstRunLeavesEmptyFileAndTargetSessionUsesAutoPreset)
{
    // Default construction on a first run creates the empty per-user options file.
    VNCOptions app;
    EXPECT_TRUE(QFile::exists(optionsPath()));
    EXPECT_EQ(VNCOptions::OptionsFilePath(), optionsPath());
    // The program folder may be the installation folder: nothing is created there.
    EXPECT_FALSE(QFile::exists(besideProgram()));
    // isEmpty checks that nothing at all was written to bin, not only options.vnc.
    EXPECT_TRUE(QDir(dir.filePath("bin")).isEmpty());

    // The host:port form is split into m_host_options and m_port.
    app.ParseCommandLine("10.0.0.5:5900");
    // ApplyQuickOption runs on the copy, so the application's record keeps its file values. The
    // assertions list what the default quick option sets: encoding 16, m_Use8Bit 0, cache and auto
    // detect on, scale 1/1, shared, toolbar shown and 3 reconnects.
    VNCOptions conn = app;   // a connection's full copy
    conn.ApplyQuickOption();
    EXPECT_EQ(conn.m_host_options, "10.0.0.5");
    EXPECT_EQ(conn.m_port, 5900);
    EXPECT_EQ(conn.m_PreferredEncoding, 16);
    EXPECT_EQ(conn.m_Use8Bit, 0);
    EXPECT_TRUE(conn.m_fEnableCache);
    EXPECT_TRUE(conn.m_autoDetect);
    EXPECT_TRUE(conn.m_scaling);
    EXPECT_EQ(conn.m_scale_num, 1);
    EXPECT_EQ(conn.m_scale_den, 1);
    EXPECT_TRUE(conn.m_Shared);
    EXPECT_TRUE(conn.m_ShowToolbar);
    EXPECT_EQ(conn.m_reconnectcounter, 3);
    EXPECT_EQ(conn.m_autoReconnect, 3);
    // A plain first run must raise no dialog.
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

TEST_F(OptionsFiles, FallsBackToPerUserFolderWhenProgramFolderIsUnusable)
{
    // A program folder where no file can be created.
    platform::setProgramDir(dir.filePath("bin/missing"));
    // No file can be placed in a folder that does not exist, so the per-user path is returned
    // instead, and asking for the path also creates the file there.
    EXPECT_EQ(VNCOptions::OptionsFilePath(), dir.filePath("data/Lumaview/options.vnc"));
    EXPECT_TRUE(QFile::exists(dir.filePath("data/Lumaview/options.vnc")));
    EXPECT_FALSE(QFile::exists(dir.filePath("bin/missing/options.vnc")));
}

// Portable use: an options file already beside the program is the one read
// and written, and the per-user one is left alone.
TEST_F(OptionsFiles, ExistingFileBesideProgramIsUsed)
{
    // A file that already exists in the program folder is chosen over the per-user one; FirstRun
    // shows that none is created there.
    writeFile(besideProgram(), "[options]\r\nviewonly=1\r\n");
    EXPECT_EQ(VNCOptions::OptionsFilePath(), besideProgram());
    // Construction reads viewonly=1 from the file beside the program.
    VNCOptions app;
    EXPECT_TRUE(app.m_ViewOnly);
    EXPECT_FALSE(QFile::exists(optionsPath()));
    // ClipboardPrefs goes into the [connection] section of that same file.
    VNCOptions::WriteClipboardPrefs(3);
    EXPECT_EQ(platform::IniFile(besideProgram()).readString("connection", "ClipboardPrefs"), "3");
}

TEST_F(OptionsFiles, RoundTripKeepsEveryOption)
{
    const VNCOptions written = nonDefaultRecord();
    // sponsor is written from the static flag, not from the record. Setting it before the write
    // and clearing it before the read shows that the read sets it again.
    VNCOptions::sponsor = true;
    written.WriteOptionsFile(optionsPath());

    VNCOptions::sponsor = false;
    VNCOptions read{VNCOptions::NoFile{}};
    read.ReadOptionsFile(optionsPath());
    expectSameFileFields(read, written);
    // Reading sponsor=1 turned the cleared static flag back on.
    EXPECT_TRUE(VNCOptions::sponsor);
    // The record reads the file again at construction.
    VNCOptions app;
    expectSameFileFields(app, written);

    QStringList expected;
    // Eighteen use_encoding keys, 0 through 17, must head the section. The fill loop in
    // nonDefaultRecord runs to LASTENCODING, so the two ranges must agree.
    for (int i = 0; i <= 17; ++i)
        expected << QStringLiteral("use_encoding_%1").arg(i);
    // The exact order the writer must keep. sponsor sits between UseProxy and selectedscreen
    // although it is static. No PasswordKey appears while the storage key is the built-in one
    // restored in SetUp.
    expected << "preferred_encoding" << "restricted" << "viewonly" << "nostatus" << "nohotkeys" << "showtoolbar"
             << "AutoScaling" << "fullscreen" << "directx" << "autoDetect" << "8bit" << "shared" << "swapmouse"
             << "belldeiconify" << "emulate3" << "JapKeyboard" << "emulate3timeout" << "emulate3fuzz"
             << "disableclipboard" << "localcursor" << "Scaling" << "scale_num" << "scale_den" << "cursorshape"
             << "noremotecursor" << "compresslevel" << "quality" << "ServerScale" << "MenuKey" << "Reconnect" << "EnableCache"
             << "QuickOption" << "UseDSMPlugin" << "UseProxy" << "sponsor" << "selectedscreen" << "DSMPlugin"
             << "AutoReconnect" << "ExitCheck" << "FileTransferTimeout" << "KeepAliveInterval"
             << "SocketKeepAliveTimeout" << "ThrottleMouse" << "AutoAcceptIncoming" << "AutoAcceptNoDSM"
             << "RequireEncryption" << "PreemptiveUpdates";
    // The whole list is compared, so an added, dropped or reordered key fails here.
    EXPECT_EQ(keysInFileOrder(optionsPath()), expected);
}

TEST_F(OptionsFiles, LevelsAreWrittenOnlyWhileSent)
{
    VNCOptions o{VNCOptions::NoFile{}};
    // With both send flags off, neither level is written.
    o.m_useCompressLevel = false;
    o.m_enableJpegCompression = false;
    o.WriteOptionsFile(optionsPath());
    const QStringList keys = keysInFileOrder(optionsPath());
    EXPECT_FALSE(keys.contains("compresslevel"));
    EXPECT_FALSE(keys.contains("quality"));

    // Missing levels leave the record as it was; present ones switch sending on.
    VNCOptions r{VNCOptions::NoFile{}};
    // Preset values that a file without level keys must leave alone; the file just written has
    // neither key.
    r.m_useCompressLevel = false;
    r.m_compressLevel = 4;
    r.ReadOptionsFile(optionsPath());
    EXPECT_FALSE(r.m_useCompressLevel);
    EXPECT_EQ(r.m_compressLevel, 4);
    writeFile(optionsPath(), "[options]\r\ncompresslevel=9\r\n");
    r.ReadOptionsFile(optionsPath());
    EXPECT_TRUE(r.m_useCompressLevel);
    EXPECT_EQ(r.m_compressLevel, 9);
}

TEST_F(OptionsFiles, ReadingClampsAndDefaults)
{
    // Each value lies past a limit or is odd: 90 is cut to 60, 70 to 59, and -5 to 0. viewonly=2
    // still reads as true, and sponsor=0 must not clear the flag set below.
    writeFile(optionsPath(),
              "[options]\r\nFileTransferTimeout=90\r\nKeepAliveInterval=70\r\nSocketKeepAliveTimeout=-5\r\n"
              "viewonly=2\r\nsponsor=0\r\nScaling=1\r\nscale_num=0\r\nscale_den=4\r\n");
    VNCOptions::sponsor = true;   // "/disablesponsor" wins over the file
    VNCOptions o{VNCOptions::NoFile{}};
    o.ReadOptionsFile(optionsPath());
    EXPECT_EQ(o.m_FTTimeout, 60);
    EXPECT_EQ(o.m_keepAliveInterval, 59);
    EXPECT_EQ(o.m_socketKeepAliveTimeout, 0);
    EXPECT_TRUE(o.m_ViewOnly);
    EXPECT_TRUE(VNCOptions::sponsor);
    // A file without a DSMPlugin key gives the name NoPlugin.
    EXPECT_EQ(o.m_szDSMPluginFilename, "NoPlugin");
    // A broken scale from the file is reset rather than used.
    EXPECT_FALSE(o.m_scaling);
    // scale_num=0 makes the factor invalid. Scaling is turned off, the numerator goes back to 1,
    // and exactly one message is raised through the prompter.
    EXPECT_EQ(o.m_scale_num, 1);
    EXPECT_EQ(prompter.texts(), QStringList{"Invalid scale factor - resetting to normal scale"});
}

// The menu key from the file: a key name or "none"; a key code, a name
// out of range or noise keeps the default.
TEST_F(OptionsFiles, MenuKeyFromTheFileIsANameOrNone)
{
    // The default menu key, expected wherever a case must leave it unchanged.
    const VNCOptions defaults{VNCOptions::NoFile{}};
    struct Case {
        const char* value;
        const char* expected;   // nullptr: the default stays
    };
    // Accepted values are kept as written, including their case (f3, NONE). Refused values include
    // F13, F0, a leading zero, a sign, numeric key codes of any size, other key names and an empty
    // value.
    const Case cases[] = {
        {"F12", "F12"},       {"none", "none"},     {"f3", "f3"},         {"NONE", "NONE"},
        {"F13", nullptr},     {"F0", nullptr},      {"F08", nullptr},     {"F+1", nullptr},
        {"65478", nullptr},   {"4294967296", nullptr}, {"0x1FFFFFFF", nullptr}, {"-1", nullptr},
        {"Escape", nullptr},  {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case overwrites the same file, and a fresh record reads it.
        writeFile(optionsPath(), QByteArray("[options]\r\nMenuKey=") + c.value + "\r\n");
        VNCOptions o{VNCOptions::NoFile{}};
        o.ReadOptionsFile(optionsPath());
        EXPECT_EQ(o.m_menuKey, c.expected ? QString::fromLatin1(c.expected) : defaults.m_menuKey);
    }
    // Refused values fall back silently, without any dialog.
    EXPECT_TRUE(prompter.prompts.isEmpty());
    // A very long value is refused too, not cut to something else.
    writeFile(optionsPath(), "[options]\r\nMenuKey=" + QByteArray(100000, 'F') + "\r\n");
    VNCOptions o{VNCOptions::NoFile{}};
    o.ReadOptionsFile(optionsPath());
    EXPECT_EQ(o.m_menuKey, defaults.m_menuKey);
}

TEST_F(OptionsFiles, ConfigFileOnCommandLineIsRead)
{
    const QString cfg = dir.filePath("my session.vnc");
    // The path contains a space, so the command line quotes it. ParseCommandLine reads the
    // [options] section, while the [connection] section is read later by LoadConnectionFile.
    writeFile(cfg, "[connection]\r\nhost=box\r\nport=5901\r\n[options]\r\nviewonly=1\r\n8bit=3\r\n");
    VNCOptions o{VNCOptions::NoFile{}};
    o.ParseCommandLine("/config \"" + cfg + "\"");
    EXPECT_TRUE(o.m_configSpecified);
    EXPECT_EQ(o.m_configFilename, cfg);
    EXPECT_TRUE(o.m_ViewOnly);
    EXPECT_EQ(o.m_Use8Bit, 3);
    // ParseCommandLine asked for no exit.
    EXPECT_FALSE(o.m_exitCode.has_value());

    ConnectionFileData conn;
    // false: a path is given, so no open dialog is shown.
    EXPECT_EQ(o.LoadConnectionFile(o.m_configFilename, false, conn), VNCOptions::LoadDone);
    EXPECT_EQ(conn.host, "box");
    EXPECT_EQ(conn.port, 5901);
}

TEST_F(OptionsFiles, ConnectionFileRoundTripWithPassword)
{
    // Starting from the non-default record lets the test check the file's [options] section too.
    VNCOptions o = nonDefaultRecord();
    ConnectionFileData conn;
    conn.host = "server.example";
    conn.port = 5902;
    conn.proxyHost = "repeater";
    conn.proxyPort = 5500;
    conn.hasPassword = true;
    // The password is handed over already encrypted with the current storage key.
    conn.encPassword = vncauth::EncryptPassword("s3cret");
    const QString path = dir.filePath("saved.vnc");
    // true: the password is written into the file.
    ASSERT_TRUE(o.WriteConnectionFile(path, conn, true));

    platform::IniFile ini(path);
    const QString stored = ini.readString("connection", "password");
    // Stored as the 16 lowercase hex digits of the eight encrypted bytes, never as clear text.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{16}$").match(stored).hasMatch()) << stored.toStdString();
    EXPECT_FALSE(stored.contains("s3cret"));

    VNCOptions r{VNCOptions::NoFile{}};
    ConnectionFileData back;
    ASSERT_EQ(r.LoadConnectionFile(path, false, back), VNCOptions::LoadDone);
    EXPECT_EQ(back.host, "server.example");
    EXPECT_EQ(back.port, 5902);
    EXPECT_EQ(back.proxyHost, "repeater");
    EXPECT_EQ(back.proxyPort, 5500);
    // useProxy comes back on although it was not set on the data that was written.
    EXPECT_TRUE(back.useProxy);
    ASSERT_TRUE(back.hasPassword);
    EXPECT_EQ(vncauth::DecryptPassword(back.encPassword), QByteArray("s3cret"));
    // Loading also copies host and port into the record.
    EXPECT_EQ(r.m_host_options, "server.example");
    EXPECT_EQ(r.m_port, 5902);
    // The [options] section of the file replaced the fresh record's defaults.
    expectSameFileFields(r, o);
}

TEST_F(OptionsFiles, ConnectionFileWithoutPortIsRefused)
{
    const QString path = dir.filePath("noport.vnc");
    // The [connection] section has a host but no port key.
    writeFile(path, "[connection]\r\nhost=server\r\n[options]\r\nviewonly=1\r\n");
    VNCOptions o{VNCOptions::NoFile{}};
    ConnectionFileData conn;
    EXPECT_EQ(o.LoadConnectionFile(path, false, conn), VNCOptions::LoadFailed);
    // A file that does not exist fails the same way.
    EXPECT_EQ(o.LoadConnectionFile(dir.filePath("absent.vnc"), false, conn), VNCOptions::LoadFailed);
    // Nothing of the refused file was taken.
    EXPECT_FALSE(o.m_ViewOnly);
    // m_port keeps its starting value of -1.
    EXPECT_EQ(o.m_port, -1);
}

TEST_F(OptionsFiles, OptionsFileItselfNeedsTheSessionDialog)
{
    VNCOptions o{VNCOptions::NoFile{}};
    ConnectionFileData conn;
    conn.host = "lasthost";
    conn.port = 5900;
    conn.hasPassword = true;
    conn.encPassword = vncauth::EncryptPassword("x");
    // Saving as default writes the connection into the per-user options file.
    ASSERT_TRUE(o.SaveConnectionAsDefault(conn));
    platform::IniFile ini(optionsPath());
    EXPECT_EQ(ini.readString("connection", "password"), QString());   // never stored here

    VNCOptions r{VNCOptions::NoFile{}};
    ConnectionFileData back;
    // Loading the options file itself gives LoadNeedsDialog: host and port are filled in, but the
    // password stays out.
    EXPECT_EQ(r.LoadConnectionFile(optionsPath(), false, back), VNCOptions::LoadNeedsDialog);
    EXPECT_EQ(back.host, "lasthost");
    EXPECT_EQ(back.port, 5900);
    EXPECT_FALSE(back.hasPassword);
}

TEST_F(OptionsFiles, SaveAsAsksNameAndPassword)
{
    VNCOptions o{VNCOptions::NoFile{}};
    ConnectionFileData conn;
    conn.host = "averylonghostname";
    conn.port = 5901;
    conn.hasPassword = true;
    conn.encPassword = vncauth::EncryptPassword("pw");

    // Answers are queued in the order the dialogs come: first the save path, then Yes to the
    // password question.
    prompter.answerPath(dir.filePath("withpw"));   // no extension given
    prompter.answer(platform::mrYes);
    ASSERT_TRUE(o.SaveConnectionAs(nullptr, conn));
    ASSERT_EQ(prompter.prompts.size(), 2);
    EXPECT_EQ(prompter.prompts[0].kind, platform::PromptKind::SaveFile);
    // The suggested name is the first ten characters of the host, a dash and a number. Port 5901
    // gives 1, the port less 5900, while 6000, checked below, is kept whole.
    EXPECT_EQ(prompter.prompts[0].initial, "averylongh-1.vnc");
    EXPECT_EQ(prompter.prompts[0].text, "VNC files (*.vnc)");
    EXPECT_EQ(prompter.prompts[1].caption, "Security warning");
    EXPECT_EQ(prompter.prompts[1].buttons, platform::MsgButtons::YesNo);
    EXPECT_EQ(prompter.prompts[1].icon, platform::MsgIcon::Warning);
    EXPECT_EQ(prompter.prompts[1].text,
              "Do you want to save the password in this file?\n\r (Yes) Saving a password to a file is unsecure.");
    ConnectionFileData back;
    // .vnc was added to a name given without an extension.
    ASSERT_EQ(o.LoadConnectionFile(dir.filePath("withpw.vnc"), false, back), VNCOptions::LoadDone);
    ASSERT_TRUE(back.hasPassword);
    EXPECT_EQ(vncauth::DecryptPassword(back.encPassword), QByteArray("pw"));

    // Starts the recorded prompts over for the second save.
    prompter.clear();
    conn.port = 6000;
    prompter.answerPath(dir.filePath("nopw.vnc"));
    // No keeps the password out of this file.
    prompter.answer(platform::mrNo);
    ASSERT_TRUE(o.SaveConnectionAs(nullptr, conn));
    EXPECT_EQ(prompter.prompts[0].initial, "averylongh-6000.vnc");
    ASSERT_EQ(o.LoadConnectionFile(dir.filePath("nopw.vnc"), false, back), VNCOptions::LoadDone);
    EXPECT_FALSE(back.hasPassword);
    EXPECT_EQ(back.port, 6000);
}

TEST_F(OptionsFiles, SaveAsRefusesInvalidNameAndCancel)
{
    VNCOptions o{VNCOptions::NoFile{}};
    ConnectionFileData conn;
    conn.host = "h";
    conn.port = 5900;
    // The folder does not exist: the save dialog is answered, and an error message follows, making
    // two prompts.
    prompter.answerPath(dir.filePath("no/such/folder/x.vnc"));
    EXPECT_FALSE(o.SaveConnectionAs(nullptr, conn));
    ASSERT_EQ(prompter.prompts.size(), 2);
    EXPECT_EQ(prompter.last().caption, "Error saving file");
    EXPECT_EQ(prompter.last().text, "Invalid filename");

    prompter.clear();
    // An empty path counts as a cancelled dialog, and no error message follows it.
    prompter.answerPath(QString());   // cancelled
    EXPECT_FALSE(o.SaveConnectionAs(nullptr, conn));
    EXPECT_EQ(prompter.prompts.size(), 1);
}

TEST_F(OptionsFiles, LoadWithAskUsesOpenDialog)
{
    const QString path = dir.filePath("pick.vnc");
    writeFile(path, "[connection]\r\nhost=picked\r\nport=5905\r\n[options]\r\nfullscreen=1\r\n");
    VNCOptions o{VNCOptions::NoFile{}};
    ConnectionFileData conn;
    prompter.answerPath(path);
    // An empty path with ask set shows the open dialog, and the file chosen there is loaded.
    EXPECT_EQ(o.LoadConnectionFile(QString(), true, conn), VNCOptions::LoadDone);
    EXPECT_EQ(prompter.last().kind, platform::PromptKind::OpenFile);
    EXPECT_EQ(prompter.last().text, "VNC files (*.vnc)");
    EXPECT_EQ(conn.host, "picked");
    EXPECT_TRUE(o.m_FullScreen);

    // A cancelled open dialog fails the load.
    prompter.answerPath(QString());
    EXPECT_EQ(o.LoadConnectionFile(QString(), true, conn), VNCOptions::LoadFailed);
}

TEST_F(OptionsFiles, StorageKeyIsASettingOfTheOptionsFile)
{
    // PasswordKey is read at construction and becomes the storage key that StorageKey() returns.
    writeFile(optionsPath(), "[options]\r\nPasswordKey=0102030405060708\r\n");
    VNCOptions app;
    EXPECT_EQ(vncauth::StorageKey(), (vncauth::Block8{1, 2, 3, 4, 5, 6, 7, 8}));
    // Writing the options keeps the setting.
    app.WriteOptionsFile(optionsPath());
    platform::IniFile ini(optionsPath());
    EXPECT_EQ(ini.readString("options", "PasswordKey"), "0102030405060708");
}

TEST_F(OptionsFiles, ClipboardPrefsDefaultAndStore)
{
    // 7 is what is read when a fresh options file holds no ClipboardPrefs.
    EXPECT_EQ(VNCOptions::ReadClipboardPrefs(), 7);
    // Written to and read back from the file that OptionsFilePath names.
    VNCOptions::WriteClipboardPrefs(5);
    EXPECT_EQ(VNCOptions::ReadClipboardPrefs(), 5);
}
