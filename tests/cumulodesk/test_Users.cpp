// Users, grants and system settings of the console against the reference
// server, and the server refusing a normal user the administrator's methods.

#include "AdminConsoleTest.h"

#include "common/ZTListView.h"
#include "cumulodesk/DirectoryTreeSelector.h"
#include "cumulodesk/EditUserUnit.h"
#include "cumulodesk/NewUserUnit.h"
#include "cumulodesk/SystemSetUnit.h"
#include "cumulodesk/UMUnit.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

namespace {

// Fixture for the user tests, run against the reference server. Its helpers drive the user manager
// through the console and read grants back by logging in at the server directly, so each test can
// compare what the dialogs sent with what a user then sees.
class ConsoleUsers : public AdminConsoleTest {
protected:
    // Runs fn inside the user manager, opened with "用户管理".
    void inUserManager(TfrmMain& w, std::function<void(TfrmUM&)> fn)
    {
        // The handler is set up before the click below opens the manager. After fn has run it
        // rejects the manager, so the manager closes and the next inUserManager call opens a fresh
        // one.
        WhenShown<TfrmUM>([fn](TfrmUM& um) {
            fn(um);
            um.reject();
        });
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("btnUM")), Qt::LeftButton);
    }
    // Names in the order the list holds them; the tests compare ordered lists, so a change of
    // order fails them.
    static QStringList userNames(const TfrmUM& um)
    {
        QStringList out;
        for (int i = 0; i < um.lvUsers->count(); ++i)
            out << um.lvUsers->item(i)->text();
        return out;
    }
    // First exact match, or nullptr when there is none; callers that need the item check it first.
    static QListWidgetItem* item(QListWidget* list, const QString& text)
    {
        const auto found = list->findItems(text, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.first();
    }
    // Every row is set, not only the named ones: listed texts are checked and all others
    // unchecked. An empty list therefore clears every grant, as the revoke step does.
    static void setChecked(QListWidget* list, const QStringList& texts)
    {
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setCheckState(texts.contains(list->item(i)->text()) ? Qt::Checked : Qt::Unchecked);
    }
    // Checked texts in list order, whatever order they were checked in.
    static QStringList checkedTexts(QListWidget* list)
    {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->checkState() == Qt::Checked)
                out << list->item(i)->text();
        return out;
    }
    // Machines a user sees after logging in.
    QStringList machinesOf(const QString& user, const QString& pass) const
    {
        // An empty session id becomes the one-element list "<no login>". A refused login then
        // shows up as a mismatch, while an empty list keeps its own meaning: logged in, but
        // granted nothing.
        const QString id = server->login(user, pass);
        if (id.isEmpty())
            return {QStringLiteral("<no login>")};
        QStringList out;
        // Machine names in the order the server's listvm data gives them.
        for (const auto& v : server->call(QStringLiteral("listvm"), {{"sessionid", id}}).value("data").toArray())
            out << v.toObject().value("name").toString();
        return out;
    }
    // Fills and confirms a user dialog.
    static void fill(TUserDialog& d, const QString& name, const QString& pass, const QString& confirm)
    {
        // A disabled name field is left alone, so edit dialogs can pass an empty name. The name is
        // typed key by key, so the field's own filtering and length limit apply, which the
        // validation test relies on.
        if (d.edtName->isEnabled()) {
            d.edtName->clear();
            QTest::keyClicks(d.edtName, name);
        }
        // Passwords are set directly, not typed, so spaces in them reach the dialog unchanged.
        d.edtPass->setText(pass);
        d.edtPassConfirm->setText(confirm);
    }
};

// Goes through add, edit and revoke through the dialogs. After each step it checks the exact
// request the server logged and what the user then sees when logging in.
TEST_F(ConsoleUsers, AddEditAndRevokeAndTheUserSeesExactlyTheGrantedMachines)
{
    startServer();
    auto w = adminMain();
    ASSERT_TRUE(w);
    QStringList listed, afterAdd, offered;
    inUserManager(*w, [&](TfrmUM& um) {
        listed = userNames(um);
        WhenShown<TfrmNewUser>([&](TfrmNewUser& d) {
            for (int i = 0; i < d.lvComputers->count(); ++i)
                offered << d.lvComputers->item(i)->text();
            // The password is padded with spaces and the confirmation is not. The add still goes
            // through and bob later logs in with "s3cret", so the surrounding spaces do not count.
            fill(d, QStringLiteral("bob"), QStringLiteral(" s3cret "), QStringLiteral("s3cret"));
            setChecked(d.lvComputers, {"win10-dev", "ubuntu-01"});
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
        });
        QTest::mouseClick(um.btnAdd, Qt::LeftButton);
        afterAdd = userNames(um);
    });
    EXPECT_EQ(listed, (QStringList{"admin", "Admin", "user1"}));
    // The new-user dialog offers the machines in the same order as the first column of the main
    // list.
    EXPECT_EQ(offered, columnTexts(*w, 0));
    EXPECT_EQ(afterAdd, (QStringList{"admin", "Admin", "user1", "bob"}));
    const auto adds = server->requestLog(QStringLiteral("adduser"));
    ASSERT_EQ(adds.size(), 1);
    // Field names are compared in order, so adding, dropping or reordering a field fails this.
    EXPECT_EQ(adds[0].fieldNames(), (QStringList{"sessionid", "user", "pass", "vmid"}));
    EXPECT_EQ(adds[0].field("user"), QStringLiteral("bob"));
    EXPECT_EQ(adds[0].field("pass"), QStringLiteral("***"));   // the server's log keeps no password
    // The ids in the order of the list.
    QStringList ids;
    // The ids are collected in list order, not in the order given to setChecked. So vmid follows
    // the list: win10-dev's id comes first if win10-dev is listed first.
    for (const QString& n : offered)
        if (n == QLatin1String("win10-dev") || n == QLatin1String("ubuntu-01"))
            ids << PropertiesOf(rowNamed(*w, n))->value(QStringLiteral("id"));
    EXPECT_EQ(adds[0].field("vmid"), ids.join(QLatin1Char(',')));
    EXPECT_EQ(machinesOf("bob", "s3cret"), (QStringList{"win10-dev", "ubuntu-01"}));

    // Edit: grants change, the password stays without the tick.
    QStringList checkedOnOpen;
    // The starting values are the opposite of the expected ones, so the expectations fail if the
    // edit handler never ran.
    bool passEnabled = true, tabShown = false;
    inUserManager(*w, [&](TfrmUM& um) {
        WhenShown<TfrmEditUser>([&](TfrmEditUser& d) {
            checkedOnOpen = checkedTexts(d.lvComputers);
            passEnabled = d.edtPass->isEnabled();
            tabShown = d.pcUser->isVisible();
            setChecked(d.lvComputers, {"win7-01", "xp-lab"});
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
        });
        QListWidgetItem* bob = item(um.lvUsers, "bob");
        ASSERT_TRUE(bob);
        // Opens the edit dialog by emitting the list's double-click signal; the third step calls
        // the slot directly instead, so both paths are covered.
        emit um.lvUsers->itemDoubleClicked(bob);
    });
    // Compared as sets: only which machines start checked is asserted, not their order.
    EXPECT_EQ(QSet<QString>(checkedOnOpen.begin(), checkedOnOpen.end()), (QSet<QString>{"win10-dev", "ubuntu-01"}));
    EXPECT_FALSE(passEnabled);
    EXPECT_TRUE(tabShown);
    auto updates = server->requestLog(QStringLiteral("updateuser"));
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].fieldNames(), (QStringList{"sessionid", "user", "pass", "ischangepass", "vmid"}));
    // Without the tick the password goes out empty and ischangepass is "0", and bob's old password
    // still works at the next check.
    EXPECT_EQ(updates[0].field("pass"), QString());
    EXPECT_EQ(updates[0].field("ischangepass"), QStringLiteral("0"));
    EXPECT_EQ(updates[0].field("vmid"), QStringLiteral("1,4"));   // win7-01 comes before xp-lab
    EXPECT_EQ(machinesOf("bob", "s3cret"), (QStringList{"win7-01", "xp-lab"}));

    // New password, and every grant revoked: no vmid line at all.
    inUserManager(*w, [&](TfrmUM& um) {
        WhenShown<TfrmEditUser>([&](TfrmEditUser& d) {
            // Ticking "change password" before fill, so the new password is sent with ischangepass
            // "-1".
            d.cbChangePass->setChecked(true);
            fill(d, {}, QStringLiteral("n3w"), QStringLiteral("n3w"));
            setChecked(d.lvComputers, {});
            QTest::keyClick(d.edtPassConfirm, Qt::Key_Return);   // Enter acts as "确定"
        });
        um.lvUsersDblClick(item(um.lvUsers, "bob"));
    });
    updates = server->requestLog(QStringLiteral("updateuser"));
    ASSERT_EQ(updates.size(), 2);
    // With every grant revoked the request has no vmid field at all, rather than an empty one.
    EXPECT_EQ(updates[1].fieldNames(), (QStringList{"sessionid", "user", "pass", "ischangepass"}));
    EXPECT_EQ(updates[1].field("ischangepass"), QStringLiteral("-1"));
    // The old password is refused now. The next check shows a login that works but finds no
    // machines: an empty list, not "<no login>".
    EXPECT_TRUE(server->login("bob", "s3cret").isEmpty());
    EXPECT_EQ(machinesOf("bob", "n3w"), QStringList());
}

TEST_F(ConsoleUsers, AddDialogRefusesBadInputAndSendsNothing)
{
    startServer();
    auto w = adminMain();
    ASSERT_TRUE(w);
    struct Case {
        const char* name;
        const char* pass;
        const char* confirm;
        const char* message;
        const char* focus;
    };
    // Each case gives name, password, confirmation, the expected message and the object name of
    // the widget that should hold the dialog's focus afterwards.
    const Case cases[] = {
        {"  ", "a", "a", "用户名不能为空！", "edtName"},
        {"carol", " ", " ", "密码不能为空！", "edtPass"},
        {"carol", "abc", "abd", "密码与确认密码不一致！", "edtPass"},
    };
    QStringList focus;
    QString typed, duplicateText;
    bool masked = false, openAfterDuplicate = false;
    int maxLen = 0;
    inUserManager(*w, [&](TfrmUM& um) {
        WhenShown<TfrmNewUser>([&](TfrmNewUser& d) {
            masked = d.edtPass->echoMode() == QLineEdit::Password && d.edtPassConfirm->echoMode() == QLineEdit::Password;
            maxLen = d.edtName->maxLength();
            for (const Case& c : cases) {
                d.edtName->setText(QString::fromUtf8(c.name));
                fill(d, QString::fromUtf8(c.name), QString::fromUtf8(c.pass), QString::fromUtf8(c.confirm));
                QTest::mouseClick(d.btnOK, Qt::LeftButton);
                // The dialog's own focus child: the window may not be active yet on a slow machine.
                focus << (d.focusWidget() ? d.focusWidget()->objectName() : QString());
            }
            d.edtName->clear();
            // 13 characters typed: the space, "!" and "/" are refused, and the 10 that remain
            // exactly fill the maximum length of 10 checked below.
            QTest::keyClicks(d.edtName, QStringLiteral("a b!c/d.e_f-g"));
            typed = d.edtName->text();
            // A name the server already has: refused there, the dialog stays open.
            fill(d, QStringLiteral("user1"), QStringLiteral("x"), QStringLiteral("x"));
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
            openAfterDuplicate = d.isVisible();
            // The last prompt just after the click on OK: the server's refusal shown by the
            // dialog.
            duplicateText = prompter.last().text;
            d.reject();
        });
        QTest::mouseClick(um.btnAdd, Qt::LeftButton);
    });
    // At least the three validation prompts plus the duplicate's.
    ASSERT_GE(prompter.prompts.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].message);
        EXPECT_EQ(prompter.prompts[i].text, QString::fromUtf8(cases[i].message));
        EXPECT_EQ(prompter.prompts[i].caption, QStringLiteral("提示"));
        EXPECT_EQ(focus.value(i), QLatin1String(cases[i].focus));
    }
    EXPECT_TRUE(masked);
    EXPECT_EQ(maxLen, 10);
    EXPECT_EQ(typed, QStringLiteral("abcd.e_f-g"));
    // One adduser request, for the duplicate; none of the three refused inputs reached the server.
    EXPECT_EQ(server->requestLog(QStringLiteral("adduser")).size(), 1);   // only the duplicate
    EXPECT_TRUE(openAfterDuplicate);
    EXPECT_EQ(duplicateText, QStringLiteral("出错: 用户已经存在: user1"));
    // No password typed ever shows in a message.
    for (const QString& t : prompter.texts())
        EXPECT_FALSE(t.contains(QStringLiteral("abd"))) << t.toStdString();
}

// The built-in "admin" is protected twice. The console will not check it in the list, and the
// server refuses a delete list that contains it.
TEST_F(ConsoleUsers, AdminCannotBeCheckedOrDeletedAndDeletionAsksFirst)
{
    startServer();
    auto w = adminMain();
    ASSERT_TRUE(w);
    // Three extra users are added at the server with the console's session before the manager
    // opens, so the manager lists them.
    for (const char* u : {"a", "b", "c"})
        ASSERT_EQ(server->call(QStringLiteral("adduser"), {{"sessionid", w->services().SessionId()},
                                                          {"user", u}, {"pass", "p"}}).value("error").toString(),
                  QStringLiteral("0"));
    QStringList afterDelete;
    bool adminChecked = true;
    inUserManager(*w, [&](TfrmUM& um) {
        QListWidgetItem* admin = item(um.lvUsers, "admin");
        // Checking "admin" and reading the state back: adminChecked starts true, so it ends false
        // only if the list undid the check.
        admin->setCheckState(Qt::Checked);
        adminChecked = admin->checkState() == Qt::Checked;
        // Only "admin" picked: nothing to ask, nothing sent.
        QTest::mouseClick(um.btnDelete, Qt::LeftButton);
        setChecked(um.lvUsers, {"a", "b", "c"});
        // The answer is queued before the click, for the confirmation the click raises. No keeps
        // everything; the Yes on the next click sends the delete.
        prompter.answer(platform::mrNo);
        QTest::mouseClick(um.btnDelete, Qt::LeftButton);
        prompter.answer(platform::mrYes);
        QTest::mouseClick(um.btnDelete, Qt::LeftButton);
        afterDelete = userNames(um);
    });
    EXPECT_FALSE(adminChecked);
    // Two prompts, from the No and the Yes clicks; the click with only "admin" picked asked
    // nothing.
    ASSERT_EQ(prompter.prompts.size(), 2);
    EXPECT_EQ(prompter.last().text, QStringLiteral("你真的要删除选择的用户吗？"));
    EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
    const auto dels = server->requestLog(QStringLiteral("delusers"));
    ASSERT_EQ(dels.size(), 1);
    EXPECT_EQ(dels[0].fieldNames(), (QStringList{"sessionid", "users"}));
    // The users are sent in reverse of their list order: the list has a, b, c and the field reads
    // "c,b,a".
    EXPECT_EQ(dels[0].field("users"), QStringLiteral("c,b,a"));
    EXPECT_EQ(afterDelete, (QStringList{"admin", "Admin", "user1"}));

    // The server keeps "admin" whatever a client sends, and gives it no grants.
    const QString sid = w->services().SessionId();
    // The whole request is refused, not just the "admin" part: user1 is still listed below.
    const QJsonObject refused = server->call(QStringLiteral("delusers"), {{"sessionid", sid}, {"users", "user1,admin"}});
    EXPECT_NE(refused.value("error").toString(), QStringLiteral("0"));
    EXPECT_FALSE(refused.value("errordesc").toString().isEmpty());
    // The result is not checked here; the getusers loop below shows admin still has an empty vmid.
    server->call(QStringLiteral("updateuser"), {{"sessionid", sid}, {"user", "admin"}, {"pass", ""},
                                                {"ischangepass", "0"}, {"vmid", "1,2"}});
    QStringList users;
    for (const auto& v : server->call(QStringLiteral("getusers"), {{"sessionid", sid}}).value("data").toArray()) {
        users << v.toObject().value("user").toString();
        if (v.toObject().value("user").toString() == QLatin1String("admin"))
            EXPECT_EQ(v.toObject().value("vmid").toString(), QString());
    }
    EXPECT_EQ(users, (QStringList{"admin", "Admin", "user1"}));
}

TEST_F(ConsoleUsers, AdministratorsOwnPasswordWithoutGrants)
{
    startServer();
    auto w = adminMain();
    ASSERT_TRUE(w);
    QString name;
    // Again set opposite to the expected results, so a handler that never ran fails the test.
    bool nameEnabled = true, tabShown = true, focusOnTick = false;
    inUserManager(*w, [&](TfrmUM& um) {
        WhenShown<TfrmEditUser>([&](TfrmEditUser& d) {
            name = d.edtName->text();
            nameEnabled = d.edtName->isEnabled();
            tabShown = d.pcUser->isVisible();
            focusOnTick = d.focusWidget() == d.cbChangePass;
            d.cbChangePass->setChecked(true);
            fill(d, {}, QStringLiteral("root2"), QStringLiteral("root2"));
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
        });
        // Button1 opens the edit dialog for "admin" itself, with the name fixed and the grants tab
        // hidden.
        QTest::mouseClick(um.Button1, Qt::LeftButton);
    });
    EXPECT_EQ(name, QStringLiteral("admin"));
    EXPECT_FALSE(nameEnabled);
    EXPECT_FALSE(tabShown);
    EXPECT_TRUE(focusOnTick);
    const auto updates = server->requestLog(QStringLiteral("updateuser"));
    ASSERT_EQ(updates.size(), 1);
    // No vmid field at all in the administrator's update.
    EXPECT_EQ(updates[0].fieldNames(), (QStringList{"sessionid", "user", "pass", "ischangepass"}));
    EXPECT_EQ(updates[0].field("user"), QStringLiteral("admin"));
    EXPECT_FALSE(server->login("admin", "root2").isEmpty());
}

TEST_F(ConsoleUsers, ANormalUserIsRefusedTheAdministratorsMethods)
{
    // Starts the server without the console; the test talks to the server directly as user1.
    startServer({}, -1, 0);
    const QString user = server->login("user1", "user1");
    ASSERT_FALSE(user.isEmpty());
    // Each administrator method with its fields except sessionid, which the loop adds.
    const QList<QPair<QString, QList<QPair<QString, QString>>>> calls = {
        {"getusers", {}},
        {"adduser", {{"user", "mallory"}, {"pass", "p"}, {"vmid", "1,2,3,4,5"}}},
        {"updateuser", {{"user", "user1"}, {"pass", ""}, {"ischangepass", "0"}, {"vmid", "1,2,3,4,5"}}},
        {"updateuser", {{"user", "admin"}, {"pass", "x"}, {"ischangepass", "-1"}}},
        {"delusers", {{"users", "Admin"}}},
        {"cancreatevm", {}},
        {"checkmultivmname", {{"name", "x"}, {"newvmcount", "2"}}},
        {"clonevm", {{"srchost", "127.0.0.1"}, {"srcname", "win7-01"}, {"dstname", "stolen"}}},
        {"createvm", {{"vmsip", "127.0.0.1"}, {"name", "mine"}, {"ostype", "0"}, {"cpu", "1"}, {"mem", "2048"}, {"disksize", "100"}}},
        {"deletevm", {{"vmsip", "127.0.0.1"}, {"name", "win7-01"}}},
        {"ExportOVA", {{"vmsip", "127.0.0.1"}, {"vmname", "win7-01"}}},
        {"backupvm", {{"vmsip", "127.0.0.1"}, {"name", "win7-01"}}},
        {"restorevm", {{"vmsip", "127.0.0.1"}, {"name", "win7-01"}}},
        {"SetVMpath", {{"vmsip", "127.0.0.1"}, {"VMapth", "D:"}}},
    };
    for (const auto& [method, fields] : calls) {
        SCOPED_TRACE(method.toStdString());
        auto withSession = fields;
        // The session id goes first, like in the requests the console sends.
        withSession.prepend({"sessionid", user});
        const QJsonObject r = server->call(method, withSession);
        // Every method gives the same refusal, code "4" with the fixed administrator-only text.
        EXPECT_EQ(r.value("error").toString(), QStringLiteral("4"));
        EXPECT_EQ(r.value("errordesc").toString(), QStringLiteral("只有管理员可以执行这个操作"));
        // Without any session the record methods are not answered at all.
        if (method != QLatin1String("getusers"))
            EXPECT_EQ(server->call(method, fields).value("error").toString(), QStringLiteral("1002"));
    }
    // Nothing changed.
    const QString admin = server->login("admin", "admin");
    // Still three users: mallory was not added and Admin was not deleted.
    EXPECT_EQ(server->call(QStringLiteral("getusers"), {{"sessionid", admin}}).value("data").toArray().size(), 3);
    // user1's grants are unchanged, and the admin below still sees all five machines.
    EXPECT_EQ(machinesOf("user1", "user1"), (QStringList{"win7-01", "win7-02"}));
    EXPECT_EQ(machinesOf("admin", "admin").size(), 5);
}

TEST_F(ConsoleUsers, UsersAndGrantsSurviveARestartWithState)
{
    // The state file lives in a temporary directory, so each run starts without saved state.
    QTemporaryDir dir;
    testsupport::MgmtServerOptions o;
    o.stateFile = dir.path() + QStringLiteral("/state.json");
    o.dataJson = DataSet(FiveMachines());
    {
        testsupport::MgmtServer s(o);
        ASSERT_TRUE(s.isRunning()) << s.errorText().toStdString();
        const QString sid = s.login("admin", "admin");
        ASSERT_EQ(s.call("adduser", {{"sessionid", sid}, {"user", "dora"}, {"pass", "pw"}, {"vmid", "4"}})
                      .value("error").toString(), "0");
    }
    testsupport::MgmtServer s(o);
    ASSERT_TRUE(s.isRunning()) << s.errorText().toStdString();
    const QString id = s.login("dora", "pw");
    ASSERT_FALSE(id.isEmpty());
    QStringList names;
    for (const auto& v : s.call("listvm", {{"sessionid", id}}).value("data").toArray())
        names << v.toObject().value("name").toString();
    // vmid "4" gives xp-lab, the same id the edit test sent for xp-lab.
    EXPECT_EQ(names, (QStringList{"xp-lab"}));
}

class ConsoleSystemSettings : public ConsoleTest {
protected:
    // StopDrivers must come back 0; a count above 0 means a WhenShown handler was still waiting.
    void TearDown() override { EXPECT_EQ(StopDrivers(), 0) << "a dialog the test waited for never showed"; }
    void startDemo()
    {
        // Default options, unlike the fixture's startServer.
        server = std::make_unique<testsupport::MgmtServer>(testsupport::MgmtServerOptions{});
        ASSERT_TRUE(server->isRunning()) << server->errorText().toStdString();
    }
};

TEST_F(ConsoleSystemSettings, ReadOnceAndChangedThroughThePicker)
{
    startDemo();
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    w->setDialogs(nullptr);
    QString shown, caption, tab, startSelected, afterPick;
    bool readOnly = false, picked = false;
    bool fileTaken = true;
    // Full text of the first top-level node whose label starts with the drive, or empty. The path
    // then depends only on the drive prefix, not the rest of the label.
    const auto topOf = [](TfrmDirectoryTreeSelector& p, const char* drive) {
        for (int i = 0; i < p.tree()->topLevelItemCount(); ++i)
            if (p.tree()->topLevelItem(i)->text(0).startsWith(QLatin1String(drive)))
                return p.tree()->topLevelItem(i)->text(0);
        return QString();
    };
    // The picker has opened the folder in use.
    const std::function<bool(TfrmDirectoryTreeSelector&)> startOpened = [](TfrmDirectoryTreeSelector& p) {
        return p.tree()->currentItem() && !p.isGetingServerPath
            && TfrmDirectoryTreeSelector::NodePath(p.tree()->currentItem()) == QLatin1String("D:\\VMs");
    };
    WhenShown<TfrmSystemSetings>([&](TfrmSystemSetings& d) {
        shown = d.LE_vmLoc->text();
        caption = d.windowTitle();
        tab = d.PageControl1->tabText(0);
        readOnly = d.LE_vmLoc->isReadOnly();
        // Cancelled: nothing sent.
        WhenShown<TfrmDirectoryTreeSelector>([&](TfrmDirectoryTreeSelector& p) {
            startSelected = p.tree()->currentItem() ? TfrmDirectoryTreeSelector::NodePath(p.tree()->currentItem()) : QString();
            p.findChild<QPushButton*>(QStringLiteral("BtnCancel"))->click();
        }, startOpened);
        QTest::mouseClick(d.SpeedButton1, Qt::LeftButton);
        // A file is refused by the picker: nothing sent.
        WhenShown<TfrmDirectoryTreeSelector>([&](TfrmDirectoryTreeSelector& p) {
            // A file three levels down: the picker refuses it, and its message is checked below.
            fileTaken = PickInTree(p, {topOf(p, "D:"), QStringLiteral("Templates"), QStringLiteral("win7-base.ova")});
        }, startOpened);
        QTest::mouseClick(d.SpeedButton1, Qt::LeftButton);
        // A folder three levels down is taken.
        WhenShown<TfrmDirectoryTreeSelector>([&](TfrmDirectoryTreeSelector& p) {
            // A folder under the same drive, two levels down; the edit then shows its full path.
            picked = PickInTree(p, {topOf(p, "D:"), QStringLiteral("Shared"), QStringLiteral("Documents")});
        }, startOpened);
        QTest::mouseClick(d.SpeedButton1, Qt::LeftButton);
        afterPick = d.LE_vmLoc->text();
        d.reject();
    });
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("btnSystemSet")), Qt::LeftButton);
    EXPECT_EQ(caption, QStringLiteral("系统全局设置"));
    EXPECT_EQ(tab, QStringLiteral("虚拟机目录"));
    EXPECT_TRUE(readOnly);
    EXPECT_EQ(shown, QStringLiteral("D:\\VMs"));
    const auto reads = server->requestLog(QStringLiteral("InfoVMpath"));
    ASSERT_EQ(reads.size(), 1);
    EXPECT_EQ(reads[0].fieldNames(), (QStringList{"sessionid", "vmsip"}));
    EXPECT_EQ(reads[0].field("vmsip"), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(startSelected, QStringLiteral("D:\\VMs"));   // the picker opens at the folder in use
    EXPECT_FALSE(fileTaken);
    EXPECT_TRUE(prompter.texts().contains(QStringLiteral("所选不是目录，请选择一个目录。")));
    EXPECT_TRUE(picked);
    EXPECT_EQ(afterPick, QStringLiteral("D:\\Shared\\Documents"));
    const auto sets = server->requestLog(QStringLiteral("SetVMpath"));
    // One SetVMpath request: neither the cancel nor the refused file sent anything.
    ASSERT_EQ(sets.size(), 1);
    EXPECT_EQ(sets[0].fieldNames(), (QStringList{"sessionid", "vmsip", "VMapth"}));
    EXPECT_EQ(sets[0].field("vmsip"), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(sets[0].field("VMapth"), QStringLiteral("D:\\Shared\\Documents"));

    // Shown again: the edit keeps the chosen folder, no second read.
    WhenShown<TfrmSystemSetings>([&](TfrmSystemSetings& d) {
        shown = d.LE_vmLoc->text();
        d.reject();
    });
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("btnSystemSet")), Qt::LeftButton);
    // Opening the settings again reads nothing new and shows the folder chosen before.
    EXPECT_EQ(server->requestLog(QStringLiteral("InfoVMpath")).size(), 1);
    EXPECT_EQ(shown, QStringLiteral("D:\\Shared\\Documents"));
    // Asking the server directly confirms the new folder was stored there.
    const QJsonObject now = server->call(QStringLiteral("InfoVMpath"), {{"sessionid", w->services().SessionId()}});
    EXPECT_EQ(now.value("data").toObject().value("defaultMachineFolder").toString(), QStringLiteral("D:\\Shared\\Documents"));
}

TEST(ServerHostOfTheLogin, PortIsDropped)
{
    // Plain hosts lose a trailing ":port". Bracketed IPv6 keeps its brackets and its colons inside
    // them, and input without a port, even empty, comes back unchanged.
    const struct { const char* in; const char* out; } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1"}, {"host", "host"}, {"vm.example:80", "vm.example"},
        {"[::1]:8080", "[::1]"}, {"[::1]", "[::1]"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerHost(QLatin1String(c.in)), QLatin1String(c.out)) << c.in;
}

} // namespace
