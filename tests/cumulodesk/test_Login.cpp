// Start-up, settings file and the login dialog against the reference server.

#include "ConsoleFixture.h"
#include "ReplyFixture.h"

#include "common/DebugLog.h"
#include "common/PasswordUnit.h"
#include "platform/Error.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTest>

namespace {

class ConsoleLogin : public ConsoleTest {
protected:
    void SetUp() override
    {
        startServer();
        // Creates the cumulodesk folder under the test's data home before the IniFile is opened on
        // iniPath(). The dialog writes its settings into that file, and iniValue reads them back
        // from it.
        QDir().mkpath(dataHome_.path() + QStringLiteral("/cumulodesk"));
        ini = std::make_unique<platform::IniFile>(iniPath());
    }
    // Each call makes a new dialog bound to the shared svc and *ini, then shows it so that
    // visibility and focus checks mean something. The returned unique_ptr owns the dialog, so a
    // loop that calls this once per round gets a fresh dialog each time, destroyed at the end of
    // the round.
    std::unique_ptr<TfrmLogin> dialog()
    {
        auto d = std::make_unique<TfrmLogin>(svc, *ini);
        // panels stays empty unless the success callback runs. The failure tests assert isEmpty on
        // it to prove that a refused login never reached OnLoggedIn.
        d->OnLoggedIn = [this](const QString& u, const QString& h) { panels = {u, h}; };
        d->show();
        return d;
    }
    // Both helpers look a child up by its object name; findChild gives nullptr when no child has
    // that name.
    QLineEdit* edit(TfrmLogin& d, const char* name) { return d.findChild<QLineEdit*>(QLatin1String(name)); }
    QPushButton* ok(TfrmLogin& d) { return d.findChild<QPushButton*>(QStringLiteral("btnOK")); }

    // Every dialog a test makes shares one services object, so SessionId, User, Host and
    // ExceptionShow reflect the latest login attempt.
    TVoltariServices svc;
    std::unique_ptr<platform::IniFile> ini;
    QStringList panels;
};

TEST_F(ConsoleLogin, SuccessOpensSessionAndStoresSettings)
{
    auto d = dialog();
    // The user and password carry leading and trailing spaces on purpose, and the last argument
    // ticks the remember-password box.
    fillLogin(*d, server->host(), QStringLiteral(" admin "), QStringLiteral(" admin"), true);
    QTest::mouseClick(ok(*d), Qt::LeftButton);
    // A result of 1 is QDialog::Accepted, the value the dialog returns when the login succeeds.
    EXPECT_EQ(d->result(), 1);
    EXPECT_FALSE(d->isVisible());
    EXPECT_FALSE(svc.SessionId().isEmpty());
    EXPECT_EQ(svc.User(), QStringLiteral("admin"));
    EXPECT_EQ(svc.Host(), server->host());
    // ExceptionShow ends false after a successful login; after a failed one, as the tests below
    // show, it is left true.
    EXPECT_FALSE(svc.ExceptionShow);
    EXPECT_EQ(panels, (QStringList{QStringLiteral("admin"), server->host()}));

    const auto log = server->requestLog(QStringLiteral("login"));
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].path, QStringLiteral("/vm/vt4.php"));
    // The login form sends exactly four fields in this order, and forceLogin is "0" on a first
    // attempt.
    EXPECT_EQ(log[0].fieldNames(), (QStringList{"u", "p", "c", "forceLogin"}));
    EXPECT_EQ(log[0].field("u"), QStringLiteral("admin"));
    EXPECT_EQ(log[0].field("c"), QStringLiteral("1"));
    EXPECT_EQ(log[0].field("forceLogin"), QStringLiteral("0"));

    // User and password are trimmed (the server accepted "admin"); the
    // password is stored scrambled, and the server's log masks it.
    EXPECT_EQ(log[0].field("p"), QStringLiteral("***"));
    // These keys are written only after the server accepts the login; the failure tests find all
    // of them empty.
    EXPECT_EQ(iniValue("host"), server->host());
    EXPECT_EQ(iniValue("User"), QStringLiteral("admin"));
    EXPECT_EQ(iniValue("rememberpwd"), QStringLiteral("1"));
    const QString stored = iniValue("Passwd");
    // The stored password differs from the one typed but turns back into it through
    // UnscramblePassword.
    EXPECT_NE(stored, QStringLiteral("admin"));
    EXPECT_EQ(UnscramblePassword(stored), QStringLiteral("admin"));
    // Once the request has finished, the button shows its normal caption again; while the request
    // runs it shows a different one.
    EXPECT_EQ(ok(*d)->text(), QStringLiteral("登  录"));
}

TEST_F(ConsoleLogin, PasswordWithFormCharactersReachesTheServerIntact)
{
    // A user whose password holds the form's own characters: only the
    // password exactly as typed logs in.
    QJsonObject data = QJsonDocument::fromJson(DataSet(FiveMachines())).object();
    // Appends one user to the five-machine data set and restarts the server with the result. The
    // password holds &, =, + and %, characters that have their own meaning in a form body.
    QJsonArray users = data.value("users").toArray();
    users.append(QJsonObject{{"user", "amp"}, {"pass", "a&b=c+d%"}, {"vmid", "1"}});
    data["users"] = users;
    startServer(QJsonDocument(data).toJson(QJsonDocument::Compact));
    auto d = dialog();
    fillLogin(*d, server->host(), QStringLiteral("amp"), QStringLiteral("a&b=c+d%"));
    QTest::mouseClick(ok(*d), Qt::LeftButton);
    // If the login fails, the message texts the prompter collected are printed with the failure.
    EXPECT_EQ(d->result(), 1) << prompter.texts().join('|').toStdString();
    EXPECT_FALSE(svc.SessionId().isEmpty());
    const auto log = server->requestLog(QStringLiteral("login"));
    ASSERT_EQ(log.size(), 1);
    // Four field names and no more show that none of the password's characters split off an extra
    // field.
    EXPECT_EQ(log[0].fieldNames().size(), 4);
}

TEST_F(ConsoleLogin, UntickedBoxStoresOnlyTheHeaderOfAnEmptyPassword)
{
    auto d = dialog();
    // The last argument leaves the remember box unticked.
    fillLogin(*d, server->host(), QStringLiteral("admin"), QStringLiteral("admin"), false);
    QTest::mouseClick(ok(*d), Qt::LeftButton);
    ASSERT_EQ(d->result(), 1);
    EXPECT_EQ(iniValue("rememberpwd"), QStringLiteral("0"));
    const QString stored = iniValue("Passwd");
    // An unticked box still writes a non-empty Passwd of 39 characters, and that value unscrambles
    // to an empty password.
    EXPECT_EQ(stored.size(), 39);
    EXPECT_EQ(UnscramblePassword(stored), QString());
}

TEST_F(ConsoleLogin, WrongPasswordShowsMessageKeepsDialogAndStoresNothing)
{
    auto d = dialog();
    fillLogin(*d, server->host(), QStringLiteral("admin"), QStringLiteral("nope"), true);
    QTest::mouseClick(ok(*d), Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
    EXPECT_NE(d->result(), 1);
    // Exactly one message is shown; a wrong password raises no second prompt.
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().text, QStringLiteral("出错: 用户名或密码错误。"));
    EXPECT_EQ(prompter.last().caption, QStringLiteral("错误"));
    EXPECT_TRUE(svc.SessionId().isEmpty());
    EXPECT_TRUE(svc.ExceptionShow);
    // An empty value for these keys means that a failed login writes none of the settings.
    EXPECT_EQ(iniValue("host"), QString());
    EXPECT_EQ(iniValue("Passwd"), QString());
    // After the failure the button is enabled again and shows its normal caption, so the user can
    // retry.
    EXPECT_TRUE(ok(*d)->isEnabled());
    EXPECT_EQ(ok(*d)->text(), QStringLiteral("登  录"));
}

// A server that says yes without a usable session: the login fails with the
// call layer's message and nothing is stored.
TEST_F(ConsoleLogin, ASuccessWithoutASessionIsAFailedLogin)
{
    // The ReplyFixture answers the login method with canned bodies. Pointing the dialog at
    // fx.host() replaces the reference server for this test.
    ReplyFixture fx;
    // Every body reports error "0", yet none carries a non-empty text sessionid inside a data
    // object. Data is a plain string, an array, or missing, or sessionid is absent, empty or an
    // object.
    const QByteArray bodies[] = {
        R"({"error":"0","data":"sessionid"})",
        R"({"error":"0","data":["S1"]})",
        R"({"error":"0"})",
        R"({"error":"0","data":{"user":"admin"}})",
        R"({"error":"0","data":{"sessionid":""}})",
        R"({"error":"0","data":{"sessionid":{"id":"S1"}}})",
    };
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        // The prompter is cleared each round so that the one-prompt check counts only this body's
        // messages; svc and ini carry over from round to round.
        prompter.clear();
        fx.reply(QStringLiteral("login"), body);
        auto d = dialog();
        fillLogin(*d, fx.host(), QStringLiteral("admin"), QStringLiteral("admin"), true);
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        EXPECT_TRUE(d->isVisible());
        ASSERT_EQ(prompter.prompts.size(), 1);
        // All six bodies end in the same message, which wraps the call layer's text in brackets
        // after the connection-failure prefix.
        EXPECT_EQ(prompter.last().text, QStringLiteral("出错: 不能连接服务器 [Invalid login reply: no session id]"));
        EXPECT_TRUE(svc.SessionId().isEmpty());
        EXPECT_TRUE(svc.ExceptionShow);
        EXPECT_TRUE(panels.isEmpty());
        EXPECT_EQ(iniValue("host"), QString());
    }
}

TEST_F(ConsoleLogin, ButtonIsDisabledWhileTheRequestRuns)
{
    auto d = dialog();
    fillLogin(*d, server->host(), QStringLiteral("admin"), QStringLiteral("admin"));
    QString captionDuring;
    bool enabledDuring = true;
    // The status hook fires while the request is in progress. That is the only moment when the
    // busy caption and the disabled state can be sampled, since the dialog restores both
    // afterwards.
    svc.SetStatusText = [&](const QString&) {
        captionDuring = ok(*d)->text();
        enabledDuring = ok(*d)->isEnabled();
    };
    QTest::mouseClick(ok(*d), Qt::LeftButton);
    EXPECT_EQ(captionDuring, QStringLiteral("登录中..."));
    EXPECT_FALSE(enabledDuring);
}

TEST_F(ConsoleLogin, AlreadyLoggedInYesResendsWithForce)
{
    // The helper's own login opens a session for admin first, so the dialog's attempt is answered
    // as already logged in. That request is the first entry in the server's login log.
    ASSERT_FALSE(server->login(QStringLiteral("admin"), QStringLiteral("admin")).isEmpty());
    auto d = dialog();
    fillLogin(*d, server->host(), QStringLiteral("admin"), QStringLiteral("admin"));
    // Queues the answer that the next question will receive.
    prompter.answer(platform::mrYes);
    QTest::mouseClick(ok(*d), Qt::LeftButton);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
    EXPECT_EQ(prompter.last().text, QStringLiteral("用户名 admin 已经在 IP: 127.0.0.1 登录，你确定要重新登录吗？"));
    EXPECT_EQ(d->result(), 1);
    const auto log = server->requestLog(QStringLiteral("login"));
    ASSERT_EQ(log.size(), 3);   // the helper's own login first
    // The dialog's first attempt is sent without force; only the resend after the Yes answer
    // carries forceLogin "1".
    EXPECT_EQ(log[1].field("forceLogin"), QStringLiteral("0"));
    EXPECT_EQ(log[2].fieldNames(), (QStringList{"u", "p", "c", "forceLogin"}));
    EXPECT_EQ(log[2].field("forceLogin"), QStringLiteral("1"));
    EXPECT_EQ(log[2].field("u"), QStringLiteral("admin"));
    EXPECT_EQ(log[2].field("p"), QStringLiteral("***"));
    EXPECT_FALSE(svc.SessionId().isEmpty());
}

TEST_F(ConsoleLogin, AlreadyLoggedInNoStoresNothing)
{
    ASSERT_FALSE(server->login(QStringLiteral("admin"), QStringLiteral("admin")).isEmpty());
    auto d = dialog();
    fillLogin(*d, server->host(), QStringLiteral("admin"), QStringLiteral("admin"), true);
    prompter.answer(platform::mrNo);
    QTest::mouseClick(ok(*d), Qt::LeftButton);
    EXPECT_EQ(prompter.prompts.size(), 1);
    EXPECT_TRUE(d->isVisible());
    // With No, nothing is resent: the log holds only the helper's login and the dialog's first
    // attempt.
    EXPECT_EQ(server->requestLog(QStringLiteral("login")).size(), 2);
    EXPECT_TRUE(svc.SessionId().isEmpty());
    EXPECT_EQ(iniValue("host"), QString());
    EXPECT_EQ(iniValue("rememberpwd"), QString());
    EXPECT_TRUE(panels.isEmpty());
}

TEST_F(ConsoleLogin, EmptyFieldsAreCheckedInOrderAndTakeTheFocus)
{
    // Each case leaves a single field blank or whitespace-only and fills every field checked
    // before it. The expected message and focus therefore belong to that field. The user case's
    // empty password never gets checked.
    struct Case { const char* host; const char* user; const char* pass; const char* message; const char* field; };
    const Case cases[] = {
        {"  ", "admin", "admin", "服务器不能为空！", "edtHost"},
        {"h", " ", "", "用户名不能为空！", "edtUser"},
        {"h", "admin", "   ", "密码不能为空！", "edtPasswd"},
    };
    for (const Case& c : cases) {
        prompter.clear();
        auto d = dialog();
        // hasFocus is true only in an active window, so the test waits for the dialog to become
        // active before checking focus.
        d->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
        fillLogin(*d, QString::fromUtf8(c.host), QString::fromUtf8(c.user), QString::fromUtf8(c.pass));
        // Focus starts on a field other than the one expected, so hasFocus afterwards proves that
        // the dialog moved it there.
        edit(*d, "edtUser")->setFocus();
        if (QString::fromLatin1(c.field) == QLatin1String("edtUser"))
            edit(*d, "edtHost")->setFocus();
        QTest::mouseClick(ok(*d), Qt::LeftButton);
        ASSERT_EQ(prompter.prompts.size(), 1) << c.message;
        EXPECT_EQ(prompter.last().text, QString::fromUtf8(c.message));
        EXPECT_EQ(prompter.last().caption, QStringLiteral("提示"));
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Information);
        EXPECT_TRUE(edit(*d, c.field)->hasFocus()) << c.field;
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(ok(*d)->isEnabled());
    }
    // No case reaches the server, because each blank field stops the login before any request is
    // made.
    EXPECT_TRUE(server->requestLog(QStringLiteral("login")).isEmpty());
}

TEST_F(ConsoleLogin, EnterClicksLogin)
{
    auto d = dialog();
    fillLogin(*d, server->host(), QStringLiteral("admin"), QStringLiteral("admin"));
    // Pressing Return in the password field logs in exactly as a click on the button does, with
    // one request sent.
    QTest::keyClick(edit(*d, "edtPasswd"), Qt::Key_Return);
    EXPECT_EQ(d->result(), 1);
    EXPECT_EQ(server->requestLog(QStringLiteral("login")).size(), 1);
}

TEST_F(ConsoleLogin, UnreachableServerShowsTheConnectionMessage)
{
    // Listening on port 0 gets a free local port. Closing the listener then leaves that port with
    // nothing behind it, so the connection is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString dead = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    auto d = dialog();
    fillLogin(*d, dead, QStringLiteral("admin"), QStringLiteral("admin"));
    QTest::mouseClick(ok(*d), Qt::LeftButton);
    ASSERT_EQ(prompter.prompts.size(), 1);
    // Only the prefix and the closing bracket are checked, because the connection error text
    // inside the brackets depends on the platform.
    EXPECT_TRUE(prompter.last().text.startsWith(QStringLiteral("出错: 不能连接服务器 ["))) << prompter.last().text.toStdString();
    EXPECT_TRUE(prompter.last().text.endsWith(QStringLiteral("]")));
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(ok(*d)->isEnabled());
    EXPECT_EQ(ok(*d)->text(), QStringLiteral("登  录"));
}

TEST_F(ConsoleLogin, RememberedPasswordFillsTheFieldOnlyWhenValidAndWanted)
{
    // The cases pair a rememberpwd flag and a Passwd value with the text the password field should
    // show. Only a value made by ScramblePassword, with the box ticked, fills the field. The
    // five-character value, the 40-letter value and the digit groups are all rejected.
    struct Case { const char* remember; QString stored; QString expected; };
    const Case cases[] = {
        {"1", ScramblePassword(QStringLiteral("s3cret")), QStringLiteral("s3cret")},
        {"0", ScramblePassword(QStringLiteral("s3cret")), QString()},
        {"1", QStringLiteral("12345"), QString()},
        {"1", QStringLiteral("abcdefghijklmnopqrstuvwxyzabcdefghijklmn"), QString()},
        // Digits in groups of three whose header is no number.
        {"1", QStringLiteral("000").repeated(13) + QStringLiteral("065"), QString()},
    };
    for (const Case& c : cases) {
        // The same settings file is reused across rounds, so all three keys are rewritten before
        // each new dialog reads them.
        ini->writeString(QStringLiteral("system"), QStringLiteral("rememberpwd"), QString::fromLatin1(c.remember));
        ini->writeString(QStringLiteral("system"), QStringLiteral("Passwd"), c.stored);
        ini->writeString(QStringLiteral("system"), QStringLiteral("host"), QStringLiteral("10.0.0.9:81"));
        auto d = dialog();
        EXPECT_EQ(edit(*d, "edtPasswd")->text(), c.expected) << c.stored.toStdString();
        EXPECT_EQ(edit(*d, "edtHost")->text(), QStringLiteral("10.0.0.9:81"));
        // The user key is never written here, so the field shows the dialog's own default.
        EXPECT_EQ(edit(*d, "edtUser")->text(), QStringLiteral("admin"));   // the default
        EXPECT_EQ(d->findChild<QCheckBox*>(QStringLiteral("chbRemberPassWord"))->isChecked(),
                  QLatin1String(c.remember) == QLatin1String("1"));
        EXPECT_EQ(edit(*d, "edtPasswd")->echoMode(), QLineEdit::Password);
    }
}

// Start-up of the main window.

class ConsoleStartup : public ConsoleTest {};

TEST_F(ConsoleStartup, PowerOnSettingsGetTheirDefaultsInMemoryAndFile)
{
    // A missing or zero PowerOn setting becomes 5 and 90, both in the window's members and in the
    // file; non-zero values are kept.
    struct Case { QStringList lines; int num; int wait; };
    const Case cases[] = {
        {{}, 5, 90},
        {{"PowerOnComputerNumOneTime=0", "PowerOnComputerWaitSeconeds=0"}, 5, 90},
        {{"PowerOnComputerNumOneTime=3", "PowerOnComputerWaitSeconeds=20"}, 3, 20},
    };
    for (const Case& c : cases) {
        writeIni(c.lines);
        auto w = newMain();
        // Rejecting the login makes Startup return false, but the PowerOn settings have already
        // been read and written by then.
        onLoginDialog(*w, [](TfrmLogin& d) { d.reject(); });
        EXPECT_FALSE(w->Startup());
        EXPECT_EQ(w->PowerOnComputerNumOneTime, c.num);
        EXPECT_EQ(w->PowerOnComputerWaitSeconeds, c.wait);
        EXPECT_EQ(iniValue("PowerOnComputerNumOneTime"), QString::number(c.num));
        EXPECT_EQ(iniValue("PowerOnComputerWaitSeconeds"), QString::number(c.wait));
    }
}

TEST_F(ConsoleStartup, CancelledLoginEndsTheProgramAndEndsTunnelsTwice)
{
    auto w = newMain();
    QString caption;
    onLoginDialog(*w, [&](TfrmLogin& d) {
        caption = d.windowTitle();
        d.reject();
    });
    EXPECT_FALSE(w->Startup());
    EXPECT_TRUE(w->ended());
    EXPECT_FALSE(w->isVisible());
    // ended lists each process name the window ends. A cancelled start-up ends the same name
    // twice, whereas the successful login below ends it once.
    EXPECT_EQ(ended, (QStringList{"ductlink.exe", "ductlink.exe"}));
    EXPECT_TRUE(caption.startsWith(QStringLiteral("Zantro云端口（高速）v")));
    // The data folder exists even though the login was cancelled.
    EXPECT_TRUE(QDir(dataHome_.path() + QStringLiteral("/cumulodesk")).exists());
}

TEST_F(ConsoleStartup, DataFolderThatCannotBeMadeEndsStartUpWithAnError)
{
    // The data "folder" is a file, so the application-data folder cannot be made.
    const QString blocker = dataHome_.path() + QStringLiteral("/not-a-folder");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // XDG_DATA_HOME now names a file, so no folder can be made under it.
    qputenv("XDG_DATA_HOME", blocker.toLocal8Bit());
    auto w = newMain();
    bool loginShown = false;
    onLoginDialog(*w, [&](TfrmLogin& d) {
        loginShown = true;
        d.reject();
    });
    EXPECT_THROW(w->Startup(), platform::Error);
    // The short wait gives any queued login dialog a chance to appear before the check that none
    // was shown.
    QTest::qWait(50);
    EXPECT_FALSE(loginShown);
}

// "ZTDEBUG" = 1 turns on the debug log: call-layer failures and the session
// time-out each leave a stamped line; without it no log file appears.
TEST_F(ConsoleStartup, DebugSettingLogsFailuresAndTheSessionTimeout)
{
    // The server gets 1 as its second argument, and the 2200 ms wait below then lets the session
    // time out.
    startServer(DataSet(FiveMachines()), 1);
    for (const bool debug : {false, true}) {
        writeIni(debug ? QStringList{"ZTDEBUG=1"} : QStringList{});
        // The old log is removed so that existence and contents reflect only this round.
        QFile::remove(DebugLogPath());
        auto w = loggedInMain();
        ASSERT_TRUE(w);
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const QString dead = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
        // A call against a dead port is the call-layer failure that should write the first log
        // line. The real host is restored afterwards so the time-out is found on the real server.
        w->services().setHost(dead);
        w->LoadComputers();
        w->services().setHost(server->host());
        // The time-out is found by a refresh pass or by the next call.
        onLoginDialog(*w, [](TfrmLogin& d) { d.reject(); });
        QTest::qWait(2200);
        // If no refresh pass has found the time-out during the wait, this call does. Either way
        // the rejected re-login ends the program.
        w->LoadComputers();
        ASSERT_TRUE(w->ended());

        QFile f(DebugLogPath());
        if (!debug) {
            EXPECT_FALSE(f.exists());
            continue;
        }
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The log is UTF-16LE with CRLF line ends. The final CRLF makes the last split part empty,
        // so three parts mean two lines.
        QStringDecoder dec(QStringConverter::Utf16LE);
        const QString text = dec.decode(f.readAll());
        QStringList lines = text.split(QStringLiteral("\r\n"));
        ASSERT_EQ(lines.size(), 3) << text.toStdString();
        EXPECT_EQ(lines.takeLast(), QString());
        const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "));
        for (const QString& l : lines)
            EXPECT_TRUE(stamp.match(l).hasMatch()) << l.toStdString();
        // The stamp "[yyyy-MM-dd hh:mm:ss] " is 1+10+1+8+1+1 = 22 characters, so mid(22) is the
        // text after it.
        EXPECT_TRUE(lines[0].mid(22).startsWith(QStringLiteral("TVoltariServices.Exception: "))) << lines[0].toStdString();
        EXPECT_EQ(lines[1].mid(22), QStringLiteral("VoltariServicesSessionTimeout"));
    }
}

TEST_F(ConsoleStartup, LoginThroughTheDialogSetsUpTheMainWindow)
{
    startServer();
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    // A start-up that logs in ends the named process once, unlike the two endings of a cancelled
    // one.
    EXPECT_EQ(ended, (QStringList{"ductlink.exe"}));
    EXPECT_TRUE(w->windowTitle().startsWith(QStringLiteral("Zantro云端口（高速）v")));
    // The version text follows "v" directly, without a space.
    EXPECT_FALSE(w->windowTitle().contains(QStringLiteral("v ")));
    // Odd-numbered panels hold the values: the user at 1 and the host at 3.
    EXPECT_EQ(w->PanelText(1), QStringLiteral("admin"));
    EXPECT_EQ(w->PanelText(3), server->host());
    EXPECT_EQ(w->list()->topLevelItemCount(), 5);
}

} // namespace
