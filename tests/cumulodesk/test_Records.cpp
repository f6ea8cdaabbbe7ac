// Record operations of the console against the reference server: copies
// (numbered, refused, cancelled), the simple create dialog, delete and save as
// template, each through the progress dialog, and a long operation that fails
// on the server.

#include "AdminConsoleTest.h"

#include "common/ZTListView.h"
#include "cumulodesk/ConsoleCommands.h"
#include "cumulodesk/VMUnit.h"
#include "cumulodesk/VboxProgressUnit.h"
#include "FakeContext.h"
#include "platform/Error.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "GTestQtWait.h"

namespace {

// Fixture for the record tests. It holds helpers that open a row's machine menu, trigger named
// menu actions, count the server requests logged for a method, and record the captions of progress
// dialogs as they appear.
class ConsoleRecords : public AdminConsoleTest {
protected:
    // Opens the machine menu of a stopped row with a click on its "管理" cell.
    static void openMachineMenu(TfrmMain& w, const QString& name)
    {
        // The click lands on the row's Manage cell. x is that column's position in the viewport
        // plus half its width, and y is the row's centre. For example, a section at x 400 with
        // width 80 gives x 440.
        TZTListView* lv = w.list();
        QTreeWidgetItem* item = rowNamed(w, name);
        ASSERT_TRUE(item);
        // The row is scrolled into view first. Otherwise visualItemRect could describe a place off
        // screen, and the click would miss the row.
        lv->scrollToItem(item);
        const QRect r = lv->visualItemRect(item);
        const QPoint p(lv->header()->sectionViewportPosition(cols::Manage) + lv->columnWidth(cols::Manage) / 2,
                       r.center().y());
        QTest::mouseClick(lv->viewport(), Qt::LeftButton, {}, p);
        // The popup is looked up by object name and hidden again once it shows. The tests then
        // trigger its actions directly, and they rely on the menu target that the click left set.
        auto* menu = w.findChild<QMenu*>(QStringLiteral("pmComputerOpt"));
        QTRY_VERIFY(menu->isVisible());
        menu->hide();
        ASSERT_TRUE(w.menuTarget());
    }
    static void trigger(TfrmMain& w, const char* action)
    {
        w.findChild<QAction*>(QLatin1String(action))->trigger();
    }
    // Counts the requests the server logged for one method name. Zero means the console never sent
    // that method.
    qsizetype count(const char* method) const { return server->requestLog(QLatin1String(method)).size(); }
    // The copy dialog once its capability check has been answered.
    std::function<bool(TfrmVM&)> loaded() const
    {
        // Used as the WhenShown condition. The handler waits until at least one cancreatevm
        // request was logged, OK is enabled and vmsip has been filled in.
        return [this](TfrmVM& d) { return count("cancreatevm") > 0 && d.btnOK->isEnabled() && !d.vmsip.isEmpty(); };
    }
    // Titles of progress dialogs, kept in the order the dialogs showed.
    QStringList progressCaptions;
    // Records the caption of every progress dialog that shows.
    void recordProgressCaptions(int n)
    {
        // Registers n handlers. Handler i fires only when exactly i captions are stored and the
        // title is set, so with n = 2 the first dialog fills slot 0 and the second fills slot 1.
        for (int i = 0; i < n; ++i)
            WhenShown<TfmVboxProgress>(
                [this](TfmVboxProgress& p) { progressCaptions << p.windowTitle(); },
                [this, i](TfmVboxProgress& p) { return progressCaptions.size() == i && !p.windowTitle().isEmpty(); });
    }
};

// Collects one field from each logged request, keeping log order. An empty log gives an empty
// list.
QStringList Values(const QList<testsupport::LoggedRequest>& log, const QString& field)
{
    QStringList out;
    for (const auto& r : log)
        out << r.field(field);
    return out;
}

// A copy with count 3 sends one checkmultivmname for the base name. It then sends one clonevm and
// one clonevmend per copy, named base plus a two-digit number.
TEST_F(ConsoleRecords, CopyWithCountChecksTheNamesOnceThenCopiesEachFollowed)
{
    startServer({}, -1, 0);
    auto w = adminMain();
    ASSERT_TRUE(w);
    openMachineMenu(*w, QStringLiteral("xp-lab"));
    QString title, label;
    bool osRowHidden = false, countShown = false;
    // The handler has to be in place before the action opens the dialog. The expectations after
    // the trigger read what it stored.
    WhenShown<TfrmVM>([&](TfrmVM& d) {
        title = d.windowTitle();
        label = d.lblName->text();
        osRowHidden = !d.cbOSType->isVisible();
        countShown = d.edtNewVMCount->isVisible();
        // The leading space is dropped as it is typed, so the server sees the name "web" in the
        // check.
        QTest::keyClicks(d.edtName, QStringLiteral(" web"));
        d.edtNewVMCount->setValue(3);
        QTest::mouseClick(d.btnOK, Qt::LeftButton);
    }, loaded());
    trigger(*w, "miCopyVM");

    EXPECT_EQ(title, QStringLiteral("复制计算机: xp-lab"));
    EXPECT_EQ(label, QStringLiteral("新计算机名："));
    EXPECT_TRUE(osRowHidden);
    EXPECT_TRUE(countShown);
    const auto checks = server->requestLog(QStringLiteral("checkmultivmname"));
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks[0].fieldNames(), (QStringList{"sessionid", "name", "newvmcount"}));
    EXPECT_EQ(checks[0].field("name"), QStringLiteral("web"));
    EXPECT_EQ(checks[0].field("newvmcount"), QStringLiteral("3"));
    const auto copies = server->requestLog(QStringLiteral("clonevm"));
    ASSERT_EQ(copies.size(), 3);
    for (const auto& c : copies) {
        EXPECT_EQ(c.fieldNames(), (QStringList{"sessionid", "srchost", "srcname", "dstname"}));
        EXPECT_EQ(c.field("sessionid"), w->services().SessionId());
        EXPECT_EQ(c.field("srchost"), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(c.field("srcname"), QStringLiteral("xp-lab"));
    }
    // The worked numbering: base "web" with count 3 gives web01, web02, web03, in that order.
    EXPECT_EQ(Values(copies, "dstname"), (QStringList{"web01", "web02", "web03"}));
    // Each copy was followed to its end and finished there.
    EXPECT_EQ(Values(server->requestLog(QStringLiteral("clonevmend")), "dstname"),
              (QStringList{"web01", "web02", "web03"}));
    // The dialog stays a child of the main window after it closes, so its result can still be
    // read.
    auto* dlg = w->findChild<TfrmVM*>();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    for (const char* n : {"web01", "web02", "web03"})
        EXPECT_TRUE(rowNamed(*w, QLatin1String(n))) << n;
}

// The first OK with an empty name only prompts. The second OK sends a clonevm that the server
// refuses because the name exists, and the dialog stays editable.
TEST_F(ConsoleRecords, ARefusedCopyReturnsToEditingAndOneCopyTakesTheNameAsTyped)
{
    startServer({}, -1, 0);
    auto w = adminMain();
    ASSERT_TRUE(w);
    openMachineMenu(*w, QStringLiteral("xp-lab"));
    QString titleAfterRefusal;
    bool nameEnabled = false, stillOpen = false;
    WhenShown<TfrmVM>([&](TfrmVM& d) {
        // Empty name: a message, nothing sent.
        QTest::mouseClick(d.btnOK, Qt::LeftButton);
        // A name in use: the server refuses, the dialog stays for another try.
        QTest::keyClicks(d.edtName, QStringLiteral("win10-dev"));
        // This clonevm for "win10-dev" is the first entry in the clonevm log; the server answers
        // it with an error.
        QTest::mouseClick(d.btnOK, Qt::LeftButton);
        stillOpen = d.isVisible();
        titleAfterRefusal = d.windowTitle();
        // After the refusal, the name, the count and OK are all enabled again for the next try.
        nameEnabled = d.edtName->isEnabled() && d.edtNewVMCount->isEnabled() && d.btnOK->isEnabled();
        d.edtName->clear();
        // Keys other than letters, digits, '-', '.' and '_' are dropped.
        QTest::keyClicks(d.edtName, QStringLiteral("so lo/\\"));
        // The filtered typing "so lo/\\" leaves "solo". That becomes the second clonevm, with no
        // number added because the count is one.
        QTest::keyClick(d.edtName, Qt::Key_Return);   // Enter acts as "确定"
    }, loaded());
    trigger(*w, "miCopyVM");

    ASSERT_GE(prompter.prompts.size(), 2);
    EXPECT_EQ(prompter.prompts[0].text, QStringLiteral("计算机名不能为空！"));
    EXPECT_EQ(prompter.prompts[0].caption, QStringLiteral("提示"));
    EXPECT_TRUE(prompter.prompts[1].text.startsWith(QStringLiteral("出错: 计算机名已经存在"))) << prompter.prompts[1].text.toStdString();
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(titleAfterRefusal, QStringLiteral("复制计算机: xp-lab"));
    EXPECT_TRUE(nameEnabled);
    // A single copy never sends the multi-name check.
    EXPECT_EQ(count("checkmultivmname"), 0);
    EXPECT_EQ(Values(server->requestLog(QStringLiteral("clonevm")), "dstname"), (QStringList{"win10-dev", "solo"}));
    EXPECT_TRUE(rowNamed(*w, QStringLiteral("solo")));
}

// The second of three copies is cancelled while it is followed. lab01 finishes, lab02 is sent but
// never ended, and lab03 is never sent, yet the dialog still ends Accepted.
TEST_F(ConsoleRecords, CancellingTheSecondOfThreeCopiesEndsTheDialog)
{
    startServer({}, -1, 2);
    auto w = adminMain();
    ASSERT_TRUE(w);
    openMachineMenu(*w, QStringLiteral("xp-lab"));
    WhenShown<TfrmVM>([&](TfrmVM& d) {
        QTest::keyClicks(d.edtName, QStringLiteral("lab"));
        d.edtNewVMCount->setValue(3);
        QTest::mouseClick(d.btnOK, Qt::LeftButton);
    }, loaded());
    // The second progress dialog: cancelled as soon as it polled once.
    WhenShown<TfmVboxProgress>(
        [](TfmVboxProgress& p) { QTest::mouseClick(p.findChild<QPushButton*>("btnCancel"), Qt::LeftButton); },
        [this](TfmVboxProgress&) { return count("clonevm") == 2 && count("progressget") >= 3; });
    trigger(*w, "miCopyVM");

    EXPECT_EQ(Values(server->requestLog(QStringLiteral("clonevm")), "dstname"), (QStringList{"lab01", "lab02"}));
    EXPECT_EQ(Values(server->requestLog(QStringLiteral("clonevmend")), "dstname"), (QStringList{"lab01"}));
    const auto cancels = server->requestLog(QStringLiteral("progresscancel"));
    ASSERT_EQ(cancels.size(), 1);
    EXPECT_EQ(w->findChild<TfrmVM*>()->result(), QDialog::Accepted);
    // The list is reloaded before the rows are checked, so it shows what the server holds after
    // the cancel.
    w->LoadComputers();
    EXPECT_TRUE(rowNamed(*w, QStringLiteral("lab01")));
    EXPECT_FALSE(rowNamed(*w, QStringLiteral("lab02")));
    EXPECT_FALSE(rowNamed(*w, QStringLiteral("lab03")));
}

// The create dialog is opened from the keyboard. Its CPU and memory bounds and tooltips come from
// the host, and the chosen OS type sets default memory and disk.
TEST_F(ConsoleRecords, SimpleCreateFromTheKeyboardWithTheHostsLimits)
{
    startServer({}, -1, 0);
    auto w = adminMain();
    ASSERT_TRUE(w);
    struct Seen {
        QString title;
        int cpuMax = 0, memMax = 0, memMin = 0;
        QString cpuHint, memHint;
        bool countHidden = false;
        int mem64 = 0, disk64 = 0;
    } seen;
    WhenShown<TfrmVM>([&](TfrmVM& d) {
        seen.title = d.windowTitle();
        seen.cpuMax = d.edtCPU->maximum();
        seen.memMax = d.edtMem->maximum();
        seen.memMin = d.edtMem->minimum();
        seen.cpuHint = d.edtCPU->toolTip();
        seen.memHint = d.edtMem->toolTip();
        seen.countHidden = !d.edtNewVMCount->isVisible();
        // Choosing OS index 1 fills memory 4096 and disk 200. These are read back before the CPU
        // count and the name are set.
        d.cbOSType->setCurrentIndex(1);
        seen.mem64 = d.edtMem->value();
        seen.disk64 = d.edtDiskSize->value();
        d.edtCPU->setValue(3);
        // The trailing space is dropped, so both createvm and createvmend carry "new-pc".
        QTest::keyClicks(d.edtName, QStringLiteral("new-pc "));
        QTest::mouseClick(d.btnOK, Qt::LeftButton);
    }, [this](TfrmVM& d) { return count("cancreatevm") > 0 && d.btnOK->isEnabled(); });
    auto* btn = w->findChild<QPushButton*>(QStringLiteral("btnCreateVM"));
    btn->setFocus();
    QTest::keyClick(btn, Qt::Key_Space);

    EXPECT_EQ(seen.title, QStringLiteral("新建计算机"));
    EXPECT_EQ(seen.cpuMax, 8);
    EXPECT_EQ(seen.memMin, 128);
    EXPECT_EQ(seen.memMax, 32768);
    EXPECT_EQ(seen.cpuHint, QStringLiteral("最大允许设置 8 个处理器"));
    EXPECT_EQ(seen.memHint, QStringLiteral("最大允许设置 32768 MB 内存"));
    EXPECT_TRUE(seen.countHidden);
    EXPECT_EQ(seen.mem64, 4096);
    EXPECT_EQ(seen.disk64, 200);
    const auto checks = server->requestLog(QStringLiteral("cancreatevm"));
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks[0].fieldNames(), (QStringList{"sessionid"}));
    const auto creates = server->requestLog(QStringLiteral("createvm"));
    ASSERT_EQ(creates.size(), 1);
    EXPECT_EQ(creates[0].fieldNames(), (QStringList{"sessionid", "vmsip", "name", "ostype", "cpu", "mem", "disksize"}));
    EXPECT_EQ(Values(creates, "vmsip") + Values(creates, "name") + Values(creates, "ostype") + Values(creates, "cpu")
                  + Values(creates, "mem") + Values(creates, "disksize"),
              (QStringList{"127.0.0.1", "new-pc", "1", "3", "4096", "200"}));
    const auto ends = server->requestLog(QStringLiteral("createvmend"));
    ASSERT_EQ(ends.size(), 1);
    EXPECT_EQ(ends[0].fieldNames(), (QStringList{"sessionid", "vmsip", "vmname", "cpu", "mem", "disksize"}));
    EXPECT_EQ(ends[0].field("vmname"), QStringLiteral("new-pc"));
    EXPECT_EQ(ends[0].field("cpu"), QStringLiteral("3"));
    QTreeWidgetItem* row = rowNamed(*w, QStringLiteral("new-pc"));
    ASSERT_TRUE(row);
    // The new row's property list carries the sent cpu and mem, not only the row's column texts.
    EXPECT_EQ(PropertiesOf(row)->value(QStringLiteral("cpu")), QStringLiteral("3"));
    EXPECT_EQ(PropertiesOf(row)->value(QStringLiteral("mem")), QStringLiteral("4096"));
}

// With a session the server does not know, the dialog sends one capability check and closes
// Rejected without sending createvm.
TEST_F(ConsoleRecords, NoAnswerToTheCapabilityCheckClosesTheDialog)
{
    startServer();
    FakeContext ctx(server->host(), QStringLiteral("no-such-session"));
    ConsoleCommands cmds;
    TfrmVM dlg(ctx, cmds.vboxProgress(ctx));
    EXPECT_EQ(dlg.ShowVMDialog(std::nullopt, QStringLiteral("createvm")), QDialog::Rejected);
    EXPECT_EQ(count("cancreatevm"), 1);
    EXPECT_EQ(count("createvm"), 0);
    // A copy needs its source machine.
    EXPECT_THROW(dlg.ShowVMDialog(std::nullopt, QStringLiteral("clonevm")), platform::Error);
}

// Answering No sends no deletevm. Answering Yes sends one deletevm that is followed through a
// single progress dialog with the processing caption, and then the row goes.
TEST_F(ConsoleRecords, DeleteAsksAndNoSendsNothing)
{
    startServer({}, -1, 1);
    auto w = adminMain();
    ASSERT_TRUE(w);
    openMachineMenu(*w, QStringLiteral("xp-lab"));
    prompter.answer(platform::mrNo);
    trigger(*w, "miDeleteVM");
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().text, QStringLiteral("你真的要删除计算机: xp-lab 吗？"));
    EXPECT_EQ(prompter.last().caption, QStringLiteral("询问"));
    EXPECT_EQ(prompter.last().buttons, platform::MsgButtons::YesNo);
    EXPECT_EQ(count("deletevm"), 0);

    // The caption recorder is set up only for the Yes round, since the No round opens no progress
    // dialog.
    recordProgressCaptions(1);
    prompter.answer(platform::mrYes);
    trigger(*w, "miDeleteVM");
    const auto del = server->requestLog(QStringLiteral("deletevm"));
    ASSERT_EQ(del.size(), 1);
    EXPECT_EQ(del[0].fieldNames(), (QStringList{"sessionid", "vmsip", "name"}));
    EXPECT_EQ(del[0].field("vmsip"), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(del[0].field("name"), QStringLiteral("xp-lab"));
    EXPECT_EQ(progressCaptions, (QStringList{"正在处理，请稍候 ..."}));
    EXPECT_GE(count("progressget"), 1);
    EXPECT_FALSE(rowNamed(*w, QStringLiteral("xp-lab")));
    EXPECT_TRUE(rowNamed(*w, QStringLiteral("win10-dev")));
}

// The server cancels the deletion while the console polls it. The console reports the cancel,
// hides its progress dialog with Rejected and keeps the row.
TEST_F(ConsoleRecords, AFailedDeletionShowsItsFailureAndKeepsTheMachine)
{
    startServer({}, -1, 600);
    auto w = adminMain();
    ASSERT_TRUE(w);
    openMachineMenu(*w, QStringLiteral("xp-lab"));
    // Someone else cancels the deletion on the server while it is followed.
    WhenShown<TfmVboxProgress>([this, &w](TfmVboxProgress& p) {
        // The cancel uses the same session and the progress id the dialog is following, once the
        // dialog has polled at least once.
        server->call(QStringLiteral("progresscancel"),
                     {{"sessionid", w->services().SessionId()}, {"progress", p.progress}});
    }, [this](TfmVboxProgress&) { return count("progressget") >= 1; });
    prompter.answer(platform::mrYes);
    trigger(*w, "miDeleteVM");
    EXPECT_TRUE(prompter.texts().contains(QStringLiteral("出错: 操作已经取消"))) << prompter.texts().join('|').toStdString();
    auto* p = w->findChild<TfmVboxProgress*>();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->isVisible());
    EXPECT_EQ(p->result(), QDialog::Rejected);
    EXPECT_TRUE(rowNamed(*w, QStringLiteral("xp-lab")));
}

// No sends no ExportOVA. Yes sends one ExportOVA, which is polled to its end without a cancel, and
// then the template list on the server names the machine.
TEST_F(ConsoleRecords, SaveAsTemplateIsOfferedInTheTemplateList)
{
    startServer({}, -1, 1);
    auto w = adminMain();
    ASSERT_TRUE(w);
    openMachineMenu(*w, QStringLiteral("win10-dev"));
    prompter.answer(platform::mrNo);
    trigger(*w, "miSaveAsTemplate");
    EXPECT_EQ(count("ExportOVA"), 0);
    prompter.answer(platform::mrYes);
    trigger(*w, "miSaveAsTemplate");
    const auto exp = server->requestLog(QStringLiteral("ExportOVA"));
    ASSERT_EQ(exp.size(), 1);
    EXPECT_EQ(exp[0].fieldNames(), (QStringList{"sessionid", "vmsip", "vmname"}));
    EXPECT_EQ(exp[0].field("vmname"), QStringLiteral("win10-dev"));
    EXPECT_GE(count("progressget"), 1);
    EXPECT_EQ(count("progresscancel"), 0);

    // The list the create wizard loads now holds it.
    const QJsonObject list = server->call(QStringLiteral("OVAInfomationGet"),
                                          {{"sessionid", w->services().SessionId()}, {"vmsip", "127.0.0.1"}});
    QStringList names;
    for (const auto& t : list.value(QStringLiteral("data")).toArray())
        names << t.toArray().at(1).toArray().at(1).toString();
    EXPECT_TRUE(names.contains(QStringLiteral("win10-dev"))) << names.join(',').toStdString();
}

// Backup and restore act on the checked rows. Requests go in row order, win10-dev then xp-lab, and
// restore asks first, with No sending nothing.
TEST_F(ConsoleRecords, BackupAndRestoreOfCheckedMachinesReachTheServer)
{
    startServer({}, -1, 0);
    auto w = adminMain();
    ASSERT_TRUE(w);
    rowNamed(*w, QStringLiteral("win10-dev"))->setCheckState(0, Qt::Checked);
    rowNamed(*w, QStringLiteral("xp-lab"))->setCheckState(0, Qt::Checked);
    const QString before = rowNamed(*w, QStringLiteral("xp-lab"))->text(cols::Backup);
    trigger(*w, "miBackupVM");
    EXPECT_EQ(Values(server->requestLog(QStringLiteral("backupvm")), "name"), (QStringList{"win10-dev", "xp-lab"}));
    // The backup column is updated by a later refresh rather than at once, hence the wait of up to
    // ten seconds.
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(*w, QStringLiteral("xp-lab"))->text(cols::Backup) != before, 10000);

    prompter.answer(platform::mrNo);
    trigger(*w, "miRestoreVM");
    EXPECT_EQ(count("restorevm"), 0);
    prompter.answer(platform::mrYes);
    trigger(*w, "miRestoreVM");
    const auto restores = server->requestLog(QStringLiteral("restorevm"));
    EXPECT_EQ(Values(restores, "name"), (QStringList{"win10-dev", "xp-lab"}));
    for (const auto& r : restores)
        EXPECT_EQ(r.fieldNames(), (QStringList{"sessionid", "vmsip", "name"}));
}

} // namespace
