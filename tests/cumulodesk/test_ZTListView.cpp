// The list view's own additions: resize events of a header drag, hit test,
// sorting, check marks, hand cursor.

#include "common/ZTListView.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Three columns 100, 80 and 60 pixels wide, the second centred; the view is shown and exposed so
// header and row geometry are real for hit tests, synthetic mouse events and grabs.
struct ZTListViewTest : ::testing::Test {
    ZTListViewTest()
    {
        lv.AddColumn(QStringLiteral("A"), 100);
        lv.AddColumn(QStringLiteral("B"), 80, Qt::AlignHCenter);
        lv.AddColumn(QStringLiteral("C"), 60);
        lv.resize(400, 300);
        lv.show();
        (void)QTest::qWaitForWindowExposed(&lv);
    }

    // Sends the event straight to the widget. A move reports no button as the one changing but
    // keeps the held buttons, so press, moves and release read as one drag.
    void mouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons)
    {
        QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }

    TZTListView lv;
};

TEST_F(ZTListViewTest, RemovedColumnsTakeTheirAlignmentWithThem)
{
    // Dropping columns from index 1 also drops their stored alignments, so a column added back at
    // index 1 takes the new alignment, not the old centred one.
    lv.RemoveColumnsFrom(1);
    EXPECT_EQ(lv.columnCount(), 1);
    // AddColumn returns the index of the new column.
    EXPECT_EQ(lv.AddColumn(QStringLiteral("D"), 70, Qt::AlignRight), 1);
    EXPECT_EQ(lv.columnAlignment(1), Qt::AlignRight);
    EXPECT_EQ(lv.headerItem()->text(1), QStringLiteral("D"));
    EXPECT_EQ(lv.columnWidth(1), 70);
    lv.RemoveColumnsFrom(5);   // beyond the last column: nothing to drop
    EXPECT_EQ(lv.columnCount(), 2);
}

TEST_F(ZTListViewTest, HeaderDragRaisesBeginResizingAndResizedForThatColumn)
{
    // Each signal carries the column index; OnColumnResizing also carries the current width.
    QSignalSpy begin(&lv, &TZTListView::OnColumnBeginResize);
    QSignalSpy resizing(&lv, &TZTListView::OnColumnResizing);
    QSignalSpy resized(&lv, &TZTListView::OnColumnResized);

    // Widths set by the program raise nothing.
    lv.setColumnWidth(1, 90);
    EXPECT_EQ(begin.count() + resizing.count() + resized.count(), 0);

    QWidget* hv = lv.header()->viewport();
    // The last pixel of section 1 is its right edge, where pressing grabs the resize handle of
    // column 1.
    const int divider = lv.header()->sectionViewportPosition(1) + lv.header()->sectionSize(1) - 1;
    const int y = lv.header()->height() / 2;
    mouse(hv, QEvent::MouseButtonPress, {divider, y}, Qt::LeftButton);
    mouse(hv, QEvent::MouseMove, {divider + 10, y}, Qt::LeftButton);
    mouse(hv, QEvent::MouseMove, {divider + 25, y}, Qt::LeftButton);
    mouse(hv, QEvent::MouseButtonRelease, {divider + 25, y}, Qt::NoButton);

    // One begin and one end per drag however many moves; the last resizing signal carries the
    // final width.
    ASSERT_EQ(begin.count(), 1);
    EXPECT_EQ(begin[0][0].toInt(), 1);
    ASSERT_GE(resizing.count(), 1);
    EXPECT_EQ(resizing.last()[0].toInt(), 1);
    EXPECT_EQ(resizing.last()[1].toInt(), lv.columnWidth(1));
    // The width was 90 after setColumnWidth; a 25-pixel drag to the right makes it wider.
    EXPECT_GT(lv.columnWidth(1), 90);
    ASSERT_EQ(resized.count(), 1);
    EXPECT_EQ(resized[0][0].toInt(), 1);
}

TEST_F(ZTListViewTest, HitTestFindsRowAndColumnOfACell)
{
    QTreeWidgetItem* a = lv.AddItem(QStringLiteral("r0"), {QStringLiteral("x"), QStringLiteral("y")});
    QTreeWidgetItem* b = lv.AddItem(QStringLiteral("r1"), {QStringLiteral("x"), QStringLiteral("y")});
    const QRect rb = lv.visualItemRect(b);
    const int xC = lv.header()->sectionViewportPosition(2) + 5;
    auto hit = lv.HitTest({xC, rb.center().y()});
    EXPECT_EQ(hit.item, b);
    EXPECT_EQ(hit.column, 2);
    hit = lv.HitTest({5, lv.visualItemRect(a).center().y()});
    EXPECT_EQ(hit.item, a);
    EXPECT_EQ(hit.column, 0);
    // A point 40 pixels below the last row hits no item.
    hit = lv.HitTest({5, rb.bottom() + 40});
    EXPECT_EQ(hit.item, nullptr);
}

TEST_F(ZTListViewTest, SortKeepsCheckMarksAndIsStable)
{
    // Two rows named "a", inserted at indices 1 and 3; a stable sort keeps a1 before a3.
    const char* names[] = {"b", "a", "c", "a"};
    QList<QTreeWidgetItem*> items;
    for (const char* n : names)
        items << lv.AddItem(QString::fromLatin1(n), {QString::number(items.size())});
    items[2]->setCheckState(0, Qt::Checked);
    lv.SortRows([](QTreeWidgetItem* x, QTreeWidgetItem* y) { return x->text(0) < y->text(0); });
    QStringList order;
    for (QTreeWidgetItem* it : lv.rows())
        order << it->text(0) + it->text(1);
    EXPECT_EQ(order, (QStringList{"a1", "a3", "b0", "c2"}));
    // The check mark travels with its item, so c (items[2]) stays the only checked row after the
    // move.
    EXPECT_EQ(lv.checkedRows(), (QList<QTreeWidgetItem*>{items[2]}));
    lv.SetAllChecked(true);
    EXPECT_EQ(lv.checkedRows().size(), 4);
    lv.SetAllChecked(false);
    EXPECT_TRUE(lv.checkedRows().isEmpty());
}

// An order read at the list's present version is taken as it is; after rows
// came or went, the rows of the order still there come first, in its order,
// and the others follow as they stand. Checks, current row and selection stay.
TEST_F(ZTListViewTest, ArrangeRowsPutsTheRowsInOrderAndSortsOutRowsThatCameOrWent)
{
    struct Case {
        const char* name;
        std::function<void(TZTListView&, QList<QTreeWidgetItem*>&)> meanwhile;
        QStringList rows;
    };
    const QList<Case> cases = {
        {"nothing changed", [](TZTListView&, QList<QTreeWidgetItem*>&) {}, {"d", "c", "b", "a", "e"}},
        {"a row went", [](TZTListView&, QList<QTreeWidgetItem*>& items) { delete items.takeAt(2); },
         {"d", "b", "a", "e"}},
        {"a row came",
         [](TZTListView& v, QList<QTreeWidgetItem*>&) { v.AddItem(QStringLiteral("new"), {}); },
         {"d", "c", "b", "a", "e", "new"}},
        {"one came, one went",
         [](TZTListView& v, QList<QTreeWidgetItem*>& items) {
             v.AddItem(QStringLiteral("new"), {});
             delete items.takeAt(0);
         },
         {"d", "c", "b", "e", "new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lv.clear();
        QList<QTreeWidgetItem*> items;
        for (const char* n : {"a", "b", "c", "d", "e"})
            items << lv.AddItem(QString::fromLatin1(n), {});
        items[1]->setCheckState(0, Qt::Checked);
        lv.setCurrentItem(items[3]);
        // Read before the change: any change in meanwhile makes this version stale and switches
        // ArrangeRows to merging the order with the rows that are there now.
        const quint64 version = lv.rowsVersion();
        // Requested order d, c, b, a, e. In "a row went" c is deleted, so the rest keep that order
        // as d, b, a, e; a new row is not in the order and goes last.
        const QList<QTreeWidgetItem*> order{items[3], items[2], items[1], items[0], items[4]};
        QList<QTreeWidgetItem*> alive = items;
        // The cases delete only the items at index 0 or 2, so items[1] and items[3], used in the
        // checks below, stay in the list.
        c.meanwhile(lv, alive);
        lv.ArrangeRows(order, version);
        QStringList names;
        for (QTreeWidgetItem* it : lv.rows())
            names << it->text(0);
        EXPECT_EQ(names, c.rows);
        EXPECT_EQ(lv.checkedRows(), (QList<QTreeWidgetItem*>{items[1]}));
        EXPECT_EQ(lv.currentItem(), items[3]);
        EXPECT_EQ(lv.selectedItems(), (QList<QTreeWidgetItem*>{items[3]}));
    }
}

TEST_F(ZTListViewTest, SortArrowMovesBetweenColumns)
{
    // The arrow's column and direction are recorded; column -1 removes the arrow.
    lv.SetSortArrow(0, Qt::AscendingOrder);
    EXPECT_EQ(lv.sortArrowColumn(), 0);
    EXPECT_TRUE(lv.sortArrowUp());
    lv.SetSortArrow(2, Qt::DescendingOrder);
    EXPECT_EQ(lv.sortArrowColumn(), 2);
    EXPECT_FALSE(lv.sortArrowUp());
    // The arrow is painted on its column only: compare the header's pixels.
    const QImage img = lv.header()->grab().toImage();
    // Cuts the rightmost 14 pixels of a column's header section, where the arrow is drawn.
    auto columnPixels = [&](int c) {
        const int x0 = lv.header()->sectionViewportPosition(c);
        return img.copy(x0 + lv.columnWidth(c) - 14, 0, 14, img.height());
    };
    const QImage withArrow = columnPixels(2);
    lv.SetSortArrow(-1, Qt::AscendingOrder);
    const QImage without = lv.header()->grab().toImage().copy(
        lv.header()->sectionViewportPosition(2) + lv.columnWidth(2) - 14, 0, 14, img.height());
    // The same area of column 2 grabbed with and without the arrow must differ.
    EXPECT_NE(withArrow, without);
}

TEST_F(ZTListViewTest, HandCursorOnlyOverLinkCells)
{
    QTreeWidgetItem* a = lv.AddItem(QStringLiteral("r0"), {QStringLiteral("link"), QStringLiteral("plain")});
    // Decided per cell; here only column 1, holding "link", is a link cell.
    lv.IsLinkCell = [](const QTreeWidgetItem*, int column) { return column == 1; };
    const int y = lv.visualItemRect(a).center().y();
    mouse(lv.viewport(), QEvent::MouseMove, {lv.header()->sectionViewportPosition(1) + 5, y}, Qt::NoButton);
    // The cursor is set on the viewport as the mouse moves, to the hand over a link cell and back
    // to the arrow elsewhere.
    EXPECT_EQ(lv.viewport()->cursor().shape(), Qt::PointingHandCursor);
    mouse(lv.viewport(), QEvent::MouseMove, {lv.header()->sectionViewportPosition(2) + 5, y}, Qt::NoButton);
    EXPECT_EQ(lv.viewport()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ZTListViewTest, CellStyleAppliesColourAndUnderlineAtPaint)
{
    QTreeWidgetItem* a = lv.AddItem(QStringLiteral("r0"), {QStringLiteral("link"), QStringLiteral("plain")});
    // A style applies colour and underline only when custom is true; other cells get the default
    // style.
    lv.OnCustomDrawSubItem = [](const QTreeWidgetItem*, int column) {
        TZTListView::CellStyle s;
        if (column == 1) {
            s.custom = true;
            s.underline = true;
            s.color = QColor(0, 0, 255);
        }
        return s;
    };
    QStyleOptionViewItem opt;
    auto* d = static_cast<QStyledItemDelegate*>(lv.itemDelegate());
    // Exists only to reach the protected initStyleOption through a member pointer, so the test can
    // read the option the delegate builds for a cell without painting it.
    struct Probe : QStyledItemDelegate {
        static void init(QStyledItemDelegate* d, QStyleOptionViewItem* o, const QModelIndex& i)
        {
            (d->*(&Probe::initStyleOption))(o, i);
        }
    };
    const QModelIndex link = lv.indexFromItemPublic(a, 1);
    Probe::init(d, &opt, link);
    EXPECT_TRUE(opt.font.underline());
    EXPECT_EQ(opt.palette.color(QPalette::Text), QColor(0, 0, 255));
    // Column 1 was added centred, so the column alignment reaches the option as well.
    EXPECT_TRUE(opt.displayAlignment & Qt::AlignHCenter);
    QStyleOptionViewItem plain;
    Probe::init(d, &plain, lv.indexFromItemPublic(a, 2));
    // Column 2 has no custom style, so its font is not underlined.
    EXPECT_FALSE(plain.font.underline());
}

} // namespace
