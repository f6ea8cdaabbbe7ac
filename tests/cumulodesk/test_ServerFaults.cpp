// The console while its management server stops and comes back on the same
// address with its state: during a refresh pass, while a long operation is
// followed, and at login. It says what failed and carries on once the server
// is back.

#include "ConsoleFixture.h"

#include "common/ZTListView.h"
#include "cumulodesk/ConsoleCommands.h"
#include "cumulodesk/VboxProgressUnit.h"

#include <QJsonArray>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

class ConsoleServerFaults : public ConsoleTest {
protected:
    // A server whose data lives in a state file, so a restart keeps it.
    void startWithState(int opSeconds = 0)
    {
        testsupport::MgmtServerOptions o;
        o.dataJson = DataSet(FiveMachines());
        o.stateFile = stateDir_.filePath(QStringLiteral("state.json"));
        o.opSeconds = opSeconds_ = opSeconds;
        server = std::make_unique<testsupport::MgmtServer>(o);
        ASSERT_TRUE(server->isRunning()) << server->errorText().toStdString();
        host_ = server->host();
    }
    // The same server again, on the address the console knows.
    void restart()
    {
        testsupport::MgmtServerOptions o;
        o.stateFile = stateDir_.filePath(QStringLiteral("state.json"));
        o.demo = false;
        o.opSeconds = opSeconds_;
        o.extraArgs = {QStringLiteral("--http"), host_};
        server = std::make_unique<testsupport::MgmtServer>(o);
        ASSERT_TRUE(server->isRunning()) << server->errorText().toStdString();
        ASSERT_EQ(server->host(), host_);
    }
    // A machine added behind the console's back, in the session sid.
    void addMachine(const QString& sid, const QString& name)
    {
        ASSERT_FALSE(sid.isEmpty());
        for (const char* m : {"clonevm", "clonevmend"}) {
            const QJsonObject r = server->call(QString::fromLatin1(m),
                                               {{"sessionid", sid}, {"srchost", "127.0.0.1"}, {"dsthost", "127.0.0.1"},
                                                {"srcname", "win7-01"}, {"dstname", name}});
            ASSERT_EQ(r.value("error").toString(), QStringLiteral("0")) << m;
        }
    }
    // The login dialog that a lost session brings up, answered as admin.
    void answerRelogin(TfrmMain& w)
    {
        const QString host = host_;
        onLoginDialog(w, [host](TfrmLogin& dlg) {
            fillLogin(dlg, host, QStringLiteral("admin"), QStringLiteral("admin"));
            QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        });
    }
    void waitForFreshPass(TfrmMain& w)
    {
        QTRY_VERIFY_WITH_TIMEOUT(w.refreshThread() == nullptr, 20000);
        const int start = w.passesDone;
        w.tmRefreshTimer();
        QTRY_VERIFY_WITH_TIMEOUT(w.passesDone > start, 20000);
    }

    QTemporaryDir stateDir_;
    QString host_;
    int opSeconds_ = 0;
};

// The server goes away while a pass asks it for the list: the rows stay, the
// pass ends, nothing pops up. Back again (its sessions gone with the old
// process), the next reload logs in again and the list follows the server.
TEST_F(ConsoleServerFaults, ServerStoppedDuringARefreshPass)
{
    startWithState();
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    const QStringList before = columnTexts(*w, 0);
    ASSERT_EQ(before.size(), 5);

    QTRY_VERIFY_WITH_TIMEOUT(w->refreshThread() == nullptr, 20000);
    const int passes = w->passesDone;
    w->tmRefreshTimer();
    server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(w->passesDone > passes, 20000);
    EXPECT_EQ(columnTexts(*w, 0), before);
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
    EXPECT_FALSE(w->ended());

    restart();
    // The console's login is gone with the old process; this one is
    // replaced by the console's new login.
    addMachine(server->login(QStringLiteral("admin"), QStringLiteral("admin")), QStringLiteral("after-restart"));
    answerRelogin(*w);
    w->LoadComputers();
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(*w, QStringLiteral("after-restart")) != nullptr, 20000);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->PanelText(TfrmMain::StatusPanel), QString());
    // And the background passes work with the new session.
    addMachine(w->services().SessionId(), QStringLiteral("second-after-restart"));
    waitForFreshPass(*w);
    EXPECT_TRUE(rowNamed(*w, QStringLiteral("second-after-restart")));
    EXPECT_FALSE(w->ended());
}

// A copy followed in the progress dialog when the server stops: each failed
// poll says the server cannot be reached, the dialog stays and can be
// cancelled; with the server back it ends by the user's cancel without a
// hang, and the console goes on working.
TEST_F(ConsoleServerFaults, ServerStoppedWhileALongOperationIsFollowed)
{
    startWithState(600);
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    w->setDialogs(nullptr);
    const QJsonObject r = server->call(QStringLiteral("clonevm"), {{"sessionid", w->services().SessionId()},
                                                                  {"srcname", "win7-01"},
                                                                  {"dstname", "long-copy"},
                                                                  {"srchost", "127.0.0.1"},
                                                                  {"dsthost", "127.0.0.1"}});
    const QString id = r.value("data").toObject().value("progress").toString();
    ASSERT_FALSE(id.isEmpty());

    ConsoleCommands cmds;
    TfmVboxProgress& dlg = cmds.vboxProgress(w->context());
    dlg.opt = QStringLiteral("clonevm");
    dlg.progress = id;
    dlg.srcname = QStringLiteral("win7-01");
    dlg.dstname = QStringLiteral("long-copy");
    dlg.srchost = QStringLiteral("127.0.0.1");
    dlg.dsthost = QStringLiteral("127.0.0.1");

    enum Stage { Polling, Stopped, Back, Done } stage = Polling;
    qsizetype promptsWhileDown = 0;
    QTimer drive;
    QObject::connect(&drive, &QTimer::timeout, [&] {
        switch (stage) {
        case Polling:
            if (!server->requestLog(QStringLiteral("progressget")).isEmpty()) {
                server->stop();
                stage = Stopped;
            }
            break;
        case Stopped:
            if (prompter.prompts.size() >= 2) {
                promptsWhileDown = prompter.prompts.size();
                restart();
                answerRelogin(*w);
                stage = Back;
            }
            break;
        case Back:
            if (dlg.isVisible() && !server->requestLog(QStringLiteral("progressget")).isEmpty()) {
                stage = Done;
                QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
            }
            break;
        case Done:
            break;
        }
    });
    drive.start(50);
    QTimer::singleShot(60000, &dlg, [&] { dlg.done(QDialog::Accepted); });   // a hang fails below
    dlg.Start();
    EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    drive.stop();
    ASSERT_EQ(stage, Done);
    ASSERT_GE(promptsWhileDown, 2);
    for (qsizetype i = 0; i < promptsWhileDown; ++i)
        EXPECT_TRUE(prompter.prompts[i].text.startsWith(QStringLiteral("出错: 不能连接服务器 [")))
            << prompter.prompts[i].text.toStdString();
    // The console works again against the returned server.
    w->LoadComputers();
    EXPECT_TRUE(rowNamed(*w, QStringLiteral("win7-01")));
    EXPECT_FALSE(w->ended());
}

// Login while the server is down says it cannot be reached and keeps the
// dialog; once it is back the same dialog logs in.
TEST_F(ConsoleServerFaults, ServerStoppedAtLogin)
{
    startWithState();
    server->stop();
    auto w = newMain();
    const QString host = host_;
    bool firstRefused = false;
    QString firstText;
    onLoginDialog(*w, [&, host](TfrmLogin& dlg) {
        fillLogin(dlg, host, QStringLiteral("admin"), QStringLiteral("admin"));
        auto* okButton = dlg.findChild<QPushButton*>(QStringLiteral("btnOK"));
        QTest::mouseClick(okButton, Qt::LeftButton);
        firstRefused = dlg.isVisible() && okButton->isEnabled();
        firstText = prompter.prompts.isEmpty() ? QString() : prompter.last().text;
        restart();
        if (dlg.isVisible())
            QTest::mouseClick(okButton, Qt::LeftButton);
        if (dlg.isVisible())
            dlg.reject();
    });
    const bool ok = w->Startup();
    EXPECT_TRUE(firstRefused);
    EXPECT_TRUE(firstText.startsWith(QStringLiteral("出错: 不能连接服务器 ["))) << firstText.toStdString();
    EXPECT_EQ(prompter.prompts.size(), 1) << prompter.texts().join('|').toStdString();
    ASSERT_TRUE(ok);
    w->show();
    EXPECT_EQ(columnTexts(*w, 0).size(), 5);
}

}  // namespace
