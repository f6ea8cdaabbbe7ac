// What the user arranged in the console's list stays through the commands
// that bring it up to date at once (settings, the create wizard, the simple
// create dialog, copy, delete): the sort order, the arrow and the check
// marks; new machines come at the end, deleted ones go. Columns fit their
// texts unless the user set their widths. The confirmations at the end of
// backup, restore and save-as-template.

#include "ProvisioningFixture.h"

#include "common/ZTListView.h"
#include "cumulodesk/CreateVM.h"
#include "cumulodesk/NewUserUnit.h"
#include "cumulodesk/UMUnit.h"
#include "cumulodesk/VMSettings.h"
#include "cumulodesk/VMUnit.h"
#include "cumulodesk/VboxProgressUnit.h"

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include "GTestQtWait.h"

namespace {

class ConsoleListState : public ConsoleTest {
protected:
    std::unique_ptr<TfrmMain> adminMain(int opSeconds = 1)
    {
        startServer(ProvisioningData(), -1, opSeconds);
        auto w = loggedInMain();
        if (w)
            w->setDialogs(nullptr);
        return w;
    }
    static void clickHeader(TfrmMain& w, int column)
    {
        QHeaderView* h = w.list()->header();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2));
    }
    // Opens the machine menu of a stopped row with a click on its "管理" cell.
    static void openMachineMenu(TfrmMain& w, const QString& name)
    {
        QTreeWidgetItem* item = rowNamed(w, name);
        ASSERT_TRUE(item) << name.toStdString();
        clickCell(w, item, cols::Manage);
        auto* menu = w.findChild<QMenu*>(QStringLiteral("pmComputerOpt"));
        QTRY_VERIFY(menu->isVisible());
        menu->hide();
    }
    static QStringList checkedNames(const TfrmMain& w)
    {
        QStringList out;
        for (QTreeWidgetItem* it : w.list()->checkedRows())
            out << it->text(0);
        return out;
    }
    qsizetype count(const char* method) const { return server->requestLog(QLatin1String(method)).size(); }
};

// Each command that reloads the list, on a list sorted by memory (two header
// clicks: descending) with two machines checked.
TEST_F(ConsoleListState, ReloadingCommandsKeepOrderChecksAndArrow)
{
    struct Case {
        const char* name;
        std::function<void(TfrmMain&)> run;
        QString added;     // the row that comes at the end, if any
        QString removed;   // the row that goes, if any
        std::function<void(TfrmMain&)> check;
    };
    const QList<Case> cases = {
        {"settings closed without a change",
         [](TfrmMain& w) {
             openMachineMenu(w, QStringLiteral("win10-dev"));
             onDialog<TfrmVMSettings>(
                 [](TfrmVMSettings& d) { QTest::mouseClick(d.findChild<QPushButton*>("btnCancel"), Qt::LeftButton); },
                 [](TfrmVMSettings& d) { return d.findChild<QTabWidget*>("pcSettings")->isEnabled(); });
             w.findChild<QAction*>(QStringLiteral("miVMSettings"))->trigger();
         },
         {}, {}, {}},
        {"settings with the memory changed",
         [](TfrmMain& w) {
             openMachineMenu(w, QStringLiteral("win10-dev"));
             onDialog<TfrmVMSettings>(
                 [](TfrmVMSettings& d) {
                     d.findChild<QSpinBox*>("edtMem")->setValue(1536);
                     QTest::mouseClick(d.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
                     QTest::mouseClick(d.findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
                 },
                 [](TfrmVMSettings& d) { return d.findChild<QTabWidget*>("pcSettings")->isEnabled(); });
             w.findChild<QAction*>(QStringLiteral("miVMSettings"))->trigger();
         },
         {}, {},
         [](TfrmMain& w) { EXPECT_EQ(rowNamed(w, QStringLiteral("win10-dev"))->text(cols::Mem), QStringLiteral("1536")); }},
        {"the create wizard (新建计算机)",
         [this](TfrmMain& w) {
             onDialog<TfrmCreateVM>(
                 [](TfrmCreateVM& d) {
                     QTest::mouseClick(d.findChild<QPushButton*>("BtnNext"), Qt::LeftButton);
                     auto* list = d.findChild<TZTListView*>("ZTlv_Models");
                     list->setCurrentItem(list->rows().at(0));
                     QTest::mouseClick(d.findChild<QPushButton*>("BtnNext"), Qt::LeftButton);
                     d.findChild<QLineEdit*>("edtName")->setText(QStringLiteral("aa-wizard"));
                     QTest::mouseClick(d.findChild<QPushButton*>("BtnNext"), Qt::LeftButton);
                 },
                 [](TfrmCreateVM& d) { return d.canCreated; });
             w.findChild<QAction*>(QStringLiteral("miNewVM"))->trigger();
         },
         QStringLiteral("aa-wizard"), {}, {}},
        {"the simple create dialog",
         [this](TfrmMain& w) {
             onDialog<TfrmVM>(
                 [](TfrmVM& d) {
                     QTest::keyClicks(d.edtName, QStringLiteral("aa-simple"));
                     QTest::mouseClick(d.btnOK, Qt::LeftButton);
                 },
                 [this](TfrmVM& d) { return count("cancreatevm") > 0 && d.btnOK->isEnabled(); });
             auto* btn = w.findChild<QPushButton*>(QStringLiteral("btnCreateVM"));
             btn->setFocus();
             QTest::keyClick(btn, Qt::Key_Space);
         },
         QStringLiteral("aa-simple"), {}, {}},
        {"copy",
         [this](TfrmMain& w) {
             openMachineMenu(w, QStringLiteral("xp-lab"));
             onDialog<TfrmVM>(
                 [](TfrmVM& d) {
                     QTest::keyClicks(d.edtName, QStringLiteral("aa-copy"));
                     QTest::mouseClick(d.btnOK, Qt::LeftButton);
                 },
                 [this](TfrmVM& d) { return count("cancreatevm") > 0 && d.btnOK->isEnabled() && !d.vmsip.isEmpty(); });
             w.findChild<QAction*>(QStringLiteral("miCopyVM"))->trigger();
         },
         QStringLiteral("aa-copy"), {}, {}},
        {"delete",
         [this](TfrmMain& w) {
             openMachineMenu(w, QStringLiteral("xp-lab"));
             prompter.answer(platform::mrYes);
             w.findChild<QAction*>(QStringLiteral("miDeleteVM"))->trigger();
         },
         {}, QStringLiteral("xp-lab"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        auto w = adminMain();
        ASSERT_TRUE(w);
        TZTListView* lv = w->list();
        // Memory, descending (as text): the second click on the same header reverses it.
        clickHeader(*w, cols::Mem);
        clickHeader(*w, cols::Mem);
        ASSERT_EQ(lv->sortArrowColumn(), cols::Mem);
        ASSERT_FALSE(lv->sortArrowUp());
        rowNamed(*w, QStringLiteral("win7-02"))->setCheckState(0, Qt::Checked);
        rowNamed(*w, QStringLiteral("ubuntu-01"))->setCheckState(0, Qt::Checked);
        QStringList expected = columnTexts(*w, 0);
        // Not the server's order, nor the names' order: the one the user chose.
        ASSERT_EQ(expected, (QStringList{"win10-dev", "win7-02", "ubuntu-01", "win7-01", "xp-lab"}));
        const QStringList checked = checkedNames(*w);

        c.run(*w);

        if (!c.removed.isEmpty())
            expected.removeAll(c.removed);
        if (!c.added.isEmpty())
            expected << c.added;
        EXPECT_EQ(columnTexts(*w, 0), expected);
        EXPECT_EQ(checkedNames(*w), checked);
        EXPECT_EQ(lv->sortArrowColumn(), cols::Mem);
        EXPECT_FALSE(lv->sortArrowUp());
        if (c.check)
            c.check(*w);
        // A header click goes on from where the user was: ascending now.
        clickHeader(*w, cols::Mem);
        EXPECT_TRUE(lv->sortArrowUp());
        w->close();
        server.reset();
    }
}

// Without saved widths each column is at least as wide as its caption and
// every text in it; saved widths are taken as they are.
TEST_F(ConsoleListState, ColumnsFitTheirTextsUnlessWidthsWereSaved)
{
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved widths" : "no saved widths");
        if (saved)
            writeIni({QStringLiteral("columnsWidth=101,82,150,120,120,80,80,90,95,100,")});
        startServer(ProvisioningData());
        auto w = loggedInMain();
        ASSERT_TRUE(w);
        TZTListView* lv = w->list();
        ASSERT_EQ(lv->columnCount(), 10);
        if (saved) {
            const QList<int> widths{101, 82, 150, 120, 120, 80, 80, 90, 95, 100};
            for (int c = 0; c < lv->columnCount(); ++c)
                EXPECT_EQ(lv->columnWidth(c), widths[c]) << c;
        } else {
            const QFontMetrics fm(lv->font());
            const QFontMetrics hfm(lv->header()->font());
            for (int c = 0; c < lv->columnCount(); ++c) {
                int widest = hfm.horizontalAdvance(lv->headerItem()->text(c));
                for (QTreeWidgetItem* it : lv->rows())
                    widest = qMax(widest, fm.horizontalAdvance(it->text(c)));
                EXPECT_GT(lv->columnWidth(c), widest) << lv->headerItem()->text(c).toStdString();
            }
            // The texts that were cut off before.
            EXPECT_GT(lv->columnWidth(cols::Os), fm.horizontalAdvance(QStringLiteral("Windows 7 (32 bit)")));
            EXPECT_GT(lv->columnWidth(cols::Backup), fm.horizontalAdvance(QStringLiteral("2023-11-15 06:13:20")));
        }
        w->close();
        server.reset();
    }
}

// Backup and restore of the checked machines, and save as template, each
// end with a short word once the server has taken them.
TEST_F(ConsoleListState, BackupRestoreAndSaveAsTemplateEndWithAConfirmation)
{
    auto w = adminMain(0);
    ASSERT_TRUE(w);
    rowNamed(*w, QStringLiteral("win10-dev"))->setCheckState(0, Qt::Checked);
    rowNamed(*w, QStringLiteral("xp-lab"))->setCheckState(0, Qt::Checked);

    w->findChild<QAction*>(QStringLiteral("miBackupVM"))->trigger();
    EXPECT_EQ(count("backupvm"), 2);
    ASSERT_EQ(prompter.prompts.size(), 1) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
    EXPECT_EQ(prompter.last().text, QStringLiteral("已开始备份 2 台计算机，完成后“最新备份时间”会更新。"));

    prompter.clear();
    prompter.answer(platform::mrYes);
    w->findChild<QAction*>(QStringLiteral("miRestoreVM"))->trigger();
    EXPECT_EQ(count("restorevm"), 2);
    ASSERT_EQ(prompter.prompts.size(), 2) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
    EXPECT_EQ(prompter.last().text, QStringLiteral("已开始恢复 2 台计算机。"));

    // Cancelled at the question: nothing sent, nothing confirmed.
    prompter.clear();
    prompter.answer(platform::mrNo);
    w->findChild<QAction*>(QStringLiteral("miRestoreVM"))->trigger();
    EXPECT_EQ(prompter.prompts.size(), 1);

    prompter.clear();
    openMachineMenu(*w, QStringLiteral("win10-dev"));
    prompter.answer(platform::mrYes);
    w->findChild<QAction*>(QStringLiteral("miSaveAsTemplate"))->trigger();
    EXPECT_EQ(count("ExportOVA"), 1);
    ASSERT_EQ(prompter.prompts.size(), 2) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(prompter.last().caption, QStringLiteral("信息"));
    EXPECT_EQ(prompter.last().text, QStringLiteral("已生成win10-dev的模板。"));
}

// The point of an item's check box in a grant list, where a user clicks.
QPoint CheckPoint(QListWidget* list, QListWidgetItem* item)
{
    QStyleOptionViewItem opt;
    opt.initFrom(list->viewport());
    opt.rect = list->visualItemRect(item);
    opt.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    opt.text = item->text();
    opt.font = list->font();
    opt.fontMetrics = QFontMetrics(list->font());
    opt.checkState = item->checkState();
    return list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, list->viewport()).center();
}

// The grant list stays as it was shown while the user ticks machines: each
// click, aimed where the machine was when the dialog opened, grants exactly
// that machine.
TEST_F(ConsoleListState, TheGrantListDoesNotMoveAndGrantsTheMachineClicked)
{
    // Enough machines with names of all lengths to fill more than one line.
    QList<MachineSpec> machines;
    const QStringList names{"a",     "finance-workstation-01", "b2",  "lab-pc-with-a-long-name", "x",
                            "dev-3", "reception",              "qa7", "render-node-number-twelve", "m"};
    for (int i = 0; i < names.size(); ++i)
        machines.append({QString::number(i + 1), names[i], i % 2, 1024 + i});
    startServer(DataSet(machines));
    auto w = loggedInMain();
    ASSERT_TRUE(w);
    w->setDialogs(nullptr);
    const QStringList listOrder = columnTexts(*w, 0);
    // Ticked one after the other, as a user would, far apart in the list.
    const QStringList clicks{"render-node-number-twelve", "b2", "reception", "a"};
    QStringList offered, grantedWhileOpen;
    QList<QPoint> movedFrom;
    onDialog<TfrmUM>(
        [&](TfrmUM& um) {
            onDialog<TfrmNewUser>([&](TfrmNewUser& d) {
                QListWidget* list = d.lvComputers;
                QHash<QString, QPoint> aimAt;
                for (int i = 0; i < list->count(); ++i) {
                    offered << list->item(i)->text();
                    aimAt.insert(list->item(i)->text(), CheckPoint(list, list->item(i)));
                }
                for (const QString& name : clicks) {
                    const QPoint p = aimAt.value(name);
                    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, p);
                    QTest::qWait(50);
                    // Every machine is still where it was shown.
                    for (int i = 0; i < list->count(); ++i)
                        if (CheckPoint(list, list->item(i)) != aimAt.value(list->item(i)->text()))
                            movedFrom << aimAt.value(list->item(i)->text());
                }
                for (int i = 0; i < list->count(); ++i)
                    if (list->item(i)->checkState() == Qt::Checked)
                        grantedWhileOpen << list->item(i)->text();
                d.edtName->setText(QStringLiteral("carol"));
                d.edtPass->setText(QStringLiteral("pw"));
                d.edtPassConfirm->setText(QStringLiteral("pw"));
                QTest::mouseClick(d.btnOK, Qt::LeftButton);
            });
            QTest::mouseClick(um.btnAdd, Qt::LeftButton);
            um.reject();
        },
        {}, true);
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("btnUM")), Qt::LeftButton);

    EXPECT_EQ(offered, listOrder);
    EXPECT_TRUE(movedFrom.isEmpty()) << movedFrom.size() << " positions changed under the pointer";
    QStringList expected;
    for (const QString& n : listOrder)
        if (clicks.contains(n))
            expected << n;
    EXPECT_EQ(grantedWhileOpen, expected);
    const auto adds = server->requestLog(QStringLiteral("adduser"));
    ASSERT_EQ(adds.size(), 1);
    QStringList ids;
    for (const QString& n : expected)
        ids << PropertiesOf(rowNamed(*w, n))->value(QStringLiteral("id"));
    EXPECT_EQ(adds[0].field("vmid"), ids.join(QLatin1Char(',')));
}

} // namespace
