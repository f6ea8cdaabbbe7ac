// A long machine list: a header click sorts it while the window keeps
// answering, whatever comes meanwhile, and a refresh pass that finds the
// list empty fills it in one step.

#include "ConsoleFixture.h"
#include "ReplyFixture.h"

#include "common/ZTListView.h"
#include "cumulodesk/ComputerList.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <algorithm>
#include <random>

#include "GTestQtWait.h"

namespace {

constexpr int kMachines = 30000;

// A listvm body: names not in reply order, few distinct memory sizes (ties),
// operating systems that differ only in case, some backups.
QByteArray BigList(int machines, quint32 seed)
{
    std::vector<int> names(machines);
    std::iota(names.begin(), names.end(), 0);
    std::shuffle(names.begin(), names.end(), std::mt19937(seed));
    static const char* const os[] = {"Windows 7", "windows 7", "WINDOWS 10", "Linux", "linux"};
    QJsonArray data;
    for (int i = 0; i < machines; ++i) {
        QJsonObject m{{"id", QString::number(i + 1)}, {"name", QStringLiteral("m-%1").arg(names[i], 6, 10, QLatin1Char('0'))},
                      {"vmsip", "127.0.0.1"}, {"status", QString::number(i % 3 ? 1 : 0)},
                      {"cpu", QString::number(1 + i % 4)}, {"mem", QString::number(512 << (i % 4))},
                      {"os", QLatin1String(os[i % 5])}};
        if (i % 7 == 0)
            m["snapshot"] = QJsonObject{{"timeStamp", 1700000000 + (i % 50) * 3600}};
        data.append(m);
    }
    return QJsonDocument(QJsonObject{{"error", "0"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

class ConsoleBigList : public ConsoleTest {
protected:
    ConsoleBigList()
    {
        fx.reply(QStringLiteral("login"), R"({"error":"0","data":{"sessionid":"S1"}})");
        fx.reply(QStringLiteral("HostDetailsGet"), R"({"error":"0","data":{"cpus":[1,2],"memorySize":65536}})");
        fx.reply(QStringLiteral("MeminfoGet"), R"({"error":"0","data":1024})");
    }

    std::unique_ptr<TfrmMain> loggedIn()
    {
        auto w = newMain();
        const QString host = fx.host();
        onLoginDialog(*w, [host](TfrmLogin& dlg) {
            fillLogin(dlg, host, QStringLiteral("admin"), QStringLiteral("admin"));
            QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
            if (dlg.isVisible())
                dlg.reject();
        });
        EXPECT_TRUE(w->Startup()) << prompter.texts().join(QLatin1Char('|')).toStdString();
        w->show();
        return w;
    }

    static void clickHeader(TfrmMain& w, int column)
    {
        QHeaderView* h = w.list()->header();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          {h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2});
    }

    // The names in the order a click leaves: by the column's text without
    // regard to case, the direction applied; equal texts by name, ascending.
    static QStringList expectedNames(const TfrmMain& w, int column, bool ascending)
    {
        QList<std::pair<QString, QString>> rows;   // text, name
        for (QTreeWidgetItem* it : w.list()->rows())
            rows.append({it->text(column), it->text(cols::Name)});
        std::sort(rows.begin(), rows.end(), [ascending](const auto& a, const auto& b) {
            const int r = QString::compare(a.first, b.first, Qt::CaseInsensitive);
            if (r != 0)
                return ascending ? r < 0 : r > 0;
            return a.second < b.second;
        });
        QStringList names;
        for (const auto& r : rows)
            names << r.second;
        return names;
    }

    // Long lists compared, the first difference shown.
    static testing::AssertionResult sameNames(const QStringList& actual, const QStringList& expected)
    {
        for (qsizetype i = 0; i < std::max(actual.size(), expected.size()); ++i) {
            if (actual.value(i) != expected.value(i) || i >= actual.size() || i >= expected.size())
                return testing::AssertionFailure()
                    << "row " << i << " of " << actual.size() << ": " << actual.value(i).toStdString()
                    << ", expected " << expected.value(i).toStdString() << " of " << expected.size();
        }
        return testing::AssertionSuccess();
    }

    static QSet<QString> checkedNames(const TfrmMain& w)
    {
        QSet<QString> s;
        for (QTreeWidgetItem* it : w.list()->checkedRows())
            s.insert(it->text(cols::Name));
        return s;
    }

    ReplyFixture fx;
};

TEST_F(ConsoleBigList, AHeaderClickSortsWhileTheWindowAnswers)
{
    fx.reply(QStringLiteral("listvm"), BigList(kMachines, 1));
    auto w = loggedIn();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->list()->topLevelItemCount(), kMachines);
    TZTListView* lv = w->list();
    for (int i : {3, 4000, 17000})
        lv->topLevelItem(i)->setCheckState(0, Qt::Checked);
    lv->setCurrentItem(lv->topLevelItem(12345));
    const QString current = lv->currentItem()->text(cols::Name);
    const QSet<QString> checked = checkedNames(*w);

    // The first load left name ascending; another column keeps the direction.
    const struct { int column; bool ascending; } clicks[] = {
        {cols::Mem, true}, {cols::Mem, false}, {cols::Os, false}, {cols::Os, true},
        {cols::Name, true}, {cols::Name, false}, {cols::Backup, false},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << (c.ascending ? " up" : " down"));
        bool ran = false, duringSort = false;
        QMetaObject::invokeMethod(w.get(), [&] {
            ran = true;
            duringSort = w->sorting();
        }, Qt::QueuedConnection);
        clickHeader(*w, c.column);
        EXPECT_TRUE(ran && duringSort) << "the window did not answer while the rows were sorted";
        EXPECT_FALSE(w->sorting());
        EXPECT_EQ(w->sortColumn(), c.column);
        EXPECT_EQ(w->sortAscending(), c.ascending);
        EXPECT_EQ(lv->sortArrowColumn(), c.column);
        EXPECT_EQ(lv->sortArrowUp(), c.ascending);
        EXPECT_TRUE(sameNames(columnTexts(*w, cols::Name), expectedNames(*w, c.column, c.ascending)));
        EXPECT_EQ(checkedNames(*w), checked);
        ASSERT_TRUE(lv->currentItem());
        EXPECT_EQ(lv->currentItem()->text(cols::Name), current);
        EXPECT_EQ(lv->selectedItems(), (QList<QTreeWidgetItem*>{lv->currentItem()}));
    }
}

// What comes while a sort is worked out: a newer click wins, rows that came
// or went are sorted with the others, a close ends it.
TEST_F(ConsoleBigList, ClicksChangesAndCloseDuringASortAreSafe)
{
    struct Case {
        const char* name;
        std::function<void(TfrmMain&)> during;
        int column;       // the order expected at the end
        bool ascending;
        int rows;
    };
    const QList<Case> cases = {
        // The header's own handler: the test's synthetic mouse does not
        // nest a click inside the release of the one being handled.
        {"a click on another header", [](TfrmMain& w) { w.ColumnClick(cols::Os); }, cols::Os, true, kMachines},
        {"the same header again", [](TfrmMain& w) { w.ColumnClick(cols::Mem); }, cols::Mem, false, kMachines},
        {"two more clicks", [](TfrmMain& w) { w.ColumnClick(cols::Cpu); w.ColumnClick(cols::Cpu); },
         cols::Cpu, false, kMachines},
        {"rows removed and one added",
         [](TfrmMain& w) {
             for (int i : {20000, 100, 7})
                 delete w.list()->topLevelItem(i);
             w.list()->addTopLevelItem(w.list()->NewItem(QStringLiteral("zz-new"), {QStringLiteral("开")}));
         },
         cols::Mem, true, kMachines - 2},
        {"the window closes", [](TfrmMain& w) { w.close(); }, -1, true, kMachines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx.reply(QStringLiteral("listvm"), BigList(kMachines, 2));
        auto w = loggedIn();
        ASSERT_TRUE(w);
        ASSERT_EQ(w->list()->topLevelItemCount(), kMachines);
        bool ran = false;
        QMetaObject::invokeMethod(w.get(), [&] {
            ran = w->sorting();
            if (ran)
                c.during(*w);
        }, Qt::QueuedConnection);
        clickHeader(*w, cols::Mem);
        ASSERT_TRUE(ran) << "the window did not answer while the rows were sorted";
        EXPECT_FALSE(w->sorting());
        const QStringList names = columnTexts(*w, cols::Name);
        EXPECT_EQ(names.size(), c.rows);
        EXPECT_EQ(QSet<QString>(names.cbegin(), names.cend()).size(), names.size()) << "a row twice";
        if (c.column < 0) {
            EXPECT_TRUE(w->ended());
            continue;
        }
        EXPECT_EQ(w->sortColumn(), c.column);
        EXPECT_EQ(w->sortAscending(), c.ascending);
        EXPECT_EQ(w->list()->sortArrowColumn(), c.column);
        EXPECT_TRUE(sameNames(names, expectedNames(*w, c.column, c.ascending)));
        w->close();
    }
}

// A pass that finds the list empty brings every machine in one step, sorted
// as a first load leaves them (by name, arrow up, when that load failed) or
// as the arrow says.
TEST_F(ConsoleBigList, APassIntoAnEmptyListFillsItInOneStep)
{
    struct Case {
        const char* name;
        QByteArray firstList;          // the first load's reply
        int clickBefore;               // a header clicked before the list empties (-1: none)
        int column;
        bool ascending;
    };
    const QList<Case> cases = {
        {"the first load failed", R"({"error":"0"})", -1, cols::Name, true},
        {"the list emptied after a sort", R"({"error":"0","data":[{"id":"900001","name":"only"}]})", cols::Mem,
         cols::Mem, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx.reply(QStringLiteral("listvm"), c.firstList);
        auto w = loggedIn();
        ASSERT_TRUE(w);
        if (c.clickBefore >= 0)
            clickHeader(*w, c.clickBefore);
        // Until the server lists the machines, passes leave the list empty.
        fx.reply(QStringLiteral("listvm"), R"({"error":"0","data":[]})");
        QTRY_VERIFY_WITH_TIMEOUT(w->list()->topLevelItemCount() == 0 && !w->refreshThread(), 20000);
        const bool arrowBefore = w->list()->sortArrowColumn() >= 0;
        EXPECT_EQ(arrowBefore, c.clickBefore >= 0);

        int fillSteps = -1;
        QObject::connect(w.get(), &TfrmMain::refreshPassDone, w.get(), [&] {
            if (fillSteps < 0 && w->list()->topLevelItemCount() > 0)
                fillSteps = w->lastPassGuiSteps;
        });
        const QByteArray body = BigList(kMachines, 3);
        fx.reply(QStringLiteral("listvm"), body);
        QTRY_VERIFY_WITH_TIMEOUT(fillSteps >= 0, 60000);
        // The rows in one step, the memory panel in another.
        EXPECT_LE(fillSteps, 2);

        ASSERT_EQ(w->list()->topLevelItemCount(), kMachines);
        EXPECT_EQ(w->sortColumn(), c.column);
        EXPECT_EQ(w->sortAscending(), c.ascending);
        EXPECT_EQ(w->list()->sortArrowColumn(), c.column);
        EXPECT_EQ(w->list()->sortArrowUp(), c.ascending);
        EXPECT_TRUE(sameNames(columnTexts(*w, cols::Name), expectedNames(*w, c.column, c.ascending)));
        // Every machine's row as a load makes it.
        const QJsonArray data = QJsonDocument::fromJson(body).object().value("data").toArray();
        QHash<QString, QJsonObject> byName;
        for (const QJsonValue& v : data)
            byName.insert(v.toObject().value("name").toString(), v.toObject());
        EXPECT_EQ(byName.size(), kMachines);
        int wrong = 0;
        for (QTreeWidgetItem* it : w->list()->rows()) {
            const QJsonObject m = byName.value(it->text(cols::Name));
            const ComputerPropertiesPtr p = PropertiesOf(it);
            QStringList texts;
            for (int col = 0; col < it->columnCount(); ++col)
                texts << it->text(col);
            if (!p || p->lines != MachinePropertyLines(m)
                || texts != QStringList{m.value("name").toString()} + ComputerSubItems(*p, true)
                || it->checkState(0) != Qt::Unchecked)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0);
        w->close();
    }
}

} // namespace
