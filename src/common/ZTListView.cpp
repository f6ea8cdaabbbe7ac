/*
 * Provides a QTreeWidget that behaves as a flat list of checkable rows with one selection.
 * ZTHeader paints the sort arrow from the view's sortArrowColumn and sortArrowUp. ZTDelegate asks
 * the view for each cell's alignment and for an optional OnCustomDrawSubItem style. A counter
 * bumped on every structural model change lets ArrangeRows tell whether an order worked out
 * earlier still matches the rows. An event filter on the header's viewport marks a user's drag, so
 * that only drags raise the resize signals.
 */
#include "common/ZTListView.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QSet>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <algorithm>

namespace {

// Draws the sort arrow itself: the styles disagree on which way Qt's own
// indicator points for ascending.
class ZTHeader : public QHeaderView {
public:
    // view_ is the list this header belongs to and is also its parent.
    explicit ZTHeader(TZTListView* view) : QHeaderView(Qt::Horizontal, view), view_(view) {}

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override
    {
        // Saving and restoring around the base painting keeps its painter state from leaking into
        // the arrow.
        painter->save();
        QHeaderView::paintSection(painter, rect, logicalIndex);
        painter->restore();
        // The arrow needs 9 pixels placed 12 from the right edge, so sections narrower than 16
        // pixels show none.
        if (logicalIndex != view_->sortArrowColumn() || rect.width() < 16)
            return;
        QStyleOption o;
        o.initFrom(this);
        // For a section spanning x 0 to 99, right() is 99, so the arrow occupies x 87 to 95,
        // centred vertically.
        o.rect = QRect(rect.right() - 12, rect.center().y() - 4, 9, 9);
        style()->drawPrimitive(view_->sortArrowUp() ? QStyle::PE_IndicatorArrowUp : QStyle::PE_IndicatorArrowDown,
                               &o, painter, this);
    }

private:
    TZTListView* view_;
};

class ZTDelegate : public QStyledItemDelegate {
public:
    explicit ZTDelegate(TZTListView* view) : QStyledItemDelegate(view), view_(view) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const int column = index.column();
        // Columns without a stored alignment draw left-aligned.
        option->displayAlignment = view_->columnAlignment(column) | Qt::AlignVCenter;
        if (!view_->OnCustomDrawSubItem)
            return;
        const QTreeWidgetItem* item = view_->itemFromIndexPublic(index);
        if (!item)
            return;
        const TZTListView::CellStyle s = view_->OnCustomDrawSubItem(item, column);
        // With custom off, the cell keeps the default look; underline is set either way once
        // custom is on.
        if (!s.custom)
            return;
        option->font.setUnderline(s.underline);
        if (s.color.isValid()) {
            option->palette.setColor(QPalette::Text, s.color);
            // Setting both roles keeps the colour on a selected row too.
            option->palette.setColor(QPalette::HighlightedText, s.color);
        }
    }

private:
    TZTListView* view_;
};

} // namespace

TZTListView::TZTListView(QWidget* parent) : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    setSortingEnabled(false);
    setMouseTracking(true);
    setColumnCount(0);
    setItemDelegate(new ZTDelegate(this));
    setHeader(new ZTHeader(this));
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    // A press and release on the header viewport bracket a user's drag for headerSectionResized
    // and OnColumnResized.
    header()->viewport()->installEventFilter(this);
    connect(header(), &QHeaderView::sectionResized, this, &TZTListView::headerSectionResized);
    // rowsVersion_ counts each insert, removal, move, layout change or reset of rows; ArrangeRows
    // compares against it.
    const auto rowsChanged = [this] { ++rowsVersion_; };
    connect(model(), &QAbstractItemModel::rowsInserted, this, rowsChanged);
    connect(model(), &QAbstractItemModel::rowsRemoved, this, rowsChanged);
    connect(model(), &QAbstractItemModel::rowsMoved, this, rowsChanged);
    connect(model(), &QAbstractItemModel::layoutChanged, this, rowsChanged);
    connect(model(), &QAbstractItemModel::modelReset, this, rowsChanged);
}

// The model and header are destroyed after this class's part of the object
// is gone, and the model still signals its reset on the way out.
TZTListView::~TZTListView()
{
    disconnect(model(), nullptr, this, nullptr);
    disconnect(header(), nullptr, this, nullptr);
}

// Appends a column and returns its index, so a list with 3 columns returns 3. alignments_ grows in
// step with the columns.
int TZTListView::AddColumn(const QString& caption, int width, Qt::Alignment alignment)
{
    const int index = columnCount();
    QTreeWidgetItem* h = headerItem();
    setColumnCount(index + 1);
    h->setText(index, caption);
    h->setTextAlignment(index, alignment | Qt::AlignVCenter);
    alignments_.append(alignment);
    header()->resizeSection(index, width);
    return index;
}

void TZTListView::RemoveColumnsFrom(int column)
{
    // An index out of range changes nothing; RemoveColumnsFrom(2) keeps columns 0 and 1.
    if (column < 0 || column >= columnCount())
        return;
    setColumnCount(column);
    alignments_.resize(column);
}

Qt::Alignment TZTListView::columnAlignment(int column) const
{
    return column >= 0 && column < alignments_.size() ? alignments_[column] : Qt::Alignment(Qt::AlignLeft);
}

// The caption fills column 0 and subItems fill columns 1 onward; the item is not added to the
// list.
QTreeWidgetItem* TZTListView::NewItem(const QString& caption, const QStringList& subItems) const
{
    QStringList texts;
    texts.reserve(subItems.size() + 1);
    texts << caption << subItems;
    auto* item = new QTreeWidgetItem(texts);
    PrepareItem(item);
    return item;
}

void TZTListView::PrepareItem(QTreeWidgetItem* item) const
{
    // Every row is checkable in column 0 and starts unchecked; it can be selected but never edited
    // or expanded.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren);
    item->setCheckState(0, Qt::Unchecked);
}

QTreeWidgetItem* TZTListView::AddItem(const QString& caption, const QStringList& subItems)
{
    QTreeWidgetItem* item = NewItem(caption, subItems);
    addTopLevelItem(item);
    return item;
}

TZTListView::HitInfo TZTListView::HitTest(const QPoint& viewportPos) const
{
    HitInfo hit;
    hit.item = itemAt(viewportPos);
    // A column is looked up only when a row is hit.
    if (hit.item)
        hit.column = header()->logicalIndexAt(viewportPos.x());
    return hit;
}

void TZTListView::SortRows(const std::function<bool(QTreeWidgetItem*, QTreeWidgetItem*)>& less)
{
    QTreeWidgetItem* current = currentItem();
    QList<QTreeWidgetItem*> items = invisibleRootItem()->takeChildren();
    // The stable sort keeps equal rows in their current order. Taking the rows out and putting
    // them back also bumps rowsVersion_.
    std::stable_sort(items.begin(), items.end(), less);
    addTopLevelItems(items);
    if (current)
        setCurrentItem(current);
}

void TZTListView::ArrangeRows(const QList<QTreeWidgetItem*>& order, quint64 version)
{
    QList<QTreeWidgetItem*> arranged;
    const int n = topLevelItemCount();
    arranged.reserve(n);
    // version is the rowsVersion_ the caller read when it worked out order. If nothing changed
    // since and the counts match, order is used as it is.
    if (version == rowsVersion_ && order.size() == n) {
        arranged = order;
    } else {
        // Pointers of order are compared only: rows that went meanwhile are
        // deleted, and only rows found in the list are moved.
        QSet<QTreeWidgetItem*> present;
        present.reserve(n);
        for (int i = 0; i < n; ++i)
            present.insert(topLevelItem(i));
        // With rows A, B, C and order C, X, A, this gives C, A and then B. A row repeated in order
        // is placed once.
        for (QTreeWidgetItem* it : order)
            if (present.remove(it))
                arranged << it;
        for (int i = 0; i < n; ++i)
            if (present.contains(topLevelItem(i)))
                arranged << topLevelItem(i);
    }
    // Taking the rows out drops them from the current item and the selection, so both are noted
    // first.
    QTreeWidgetItem* current = currentItem();
    const QList<QTreeWidgetItem*> selected = selectedItems();
    // The whole list out and back in: two model changes instead of one per moved row.
    const bool updates = updatesEnabled();
    setUpdatesEnabled(false);
    invisibleRootItem()->takeChildren();
    addTopLevelItems(arranged);
    // NoUpdate keeps the current item from replacing the selection that is restored next.
    if (current)
        setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    for (QTreeWidgetItem* it : selected)
        it->setSelected(true);
    // Restores the earlier state rather than forcing updates on, so a caller that had switched
    // them off keeps them off.
    setUpdatesEnabled(updates);
}

void TZTListView::SetSortArrow(int column, Qt::SortOrder order)
{
    // Only records the arrow and repaints the header; no rows are sorted. A column matching no
    // section shows no arrow.
    arrowColumn_ = column;
    arrowUp_ = order == Qt::AscendingOrder;
    header()->viewport()->update();
}

QList<QTreeWidgetItem*> TZTListView::rows() const
{
    QList<QTreeWidgetItem*> list;
    const int n = topLevelItemCount();
    list.reserve(n);
    for (int i = 0; i < n; ++i)
        list << topLevelItem(i);
    return list;
}

QList<QTreeWidgetItem*> TZTListView::checkedRows() const
{
    QList<QTreeWidgetItem*> list;
    const int n = topLevelItemCount();
    for (int i = 0; i < n; ++i) {
        QTreeWidgetItem* it = topLevelItem(i);
        // Only fully checked rows count; a partly checked row is left out.
        if (it->checkState(0) == Qt::Checked)
            list << it;
    }
    return list;
}

void TZTListView::SetAllChecked(bool checked)
{
    const int n = topLevelItemCount();
    for (int i = 0; i < n; ++i)
        topLevelItem(i)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

bool TZTListView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == header()->viewport()) {
        if (event->type() == QEvent::MouseButtonPress) {
            // A new press forgets any column from an earlier drag.
            headerPressed_ = true;
            trackingColumn_ = -1;
        } else if (event->type() == QEvent::MouseButtonRelease) {
            const int col = trackingColumn_;
            headerPressed_ = false;
            trackingColumn_ = -1;
            // OnColumnResized fires once, on release, and only if a section actually moved during
            // the drag.
            if (col >= 0)
                emit OnColumnResized(col);
        }
    }
    // Passes every event on, so the header still handles its own presses and drags.
    return QTreeWidget::eventFilter(watched, event);
}

void TZTListView::headerSectionResized(int logical, int /*oldSize*/, int newSize)
{
    // Only a drag by the user counts, as with the header's track notifications;
    // widths set by the program raise nothing.
    if (!headerPressed_)
        return;
    // OnColumnBeginResize fires once per column within a drag, and OnColumnResizing then fires for
    // each step.
    if (trackingColumn_ != logical) {
        trackingColumn_ = logical;
        emit OnColumnBeginResize(logical);
    }
    emit OnColumnResizing(logical, newSize);
}

void TZTListView::mousePressEvent(QMouseEvent* e)
{
    // leftPressed_ lets the release raise Click only when both the press and the release were the
    // left button on this view.
    leftPressed_ = e->button() == Qt::LeftButton;
    emit MouseDown(e->button(), e->position().toPoint());
    QTreeWidget::mousePressEvent(e);
}

void TZTListView::mouseReleaseEvent(QMouseEvent* e)
{
    const bool click = leftPressed_ && e->button() == Qt::LeftButton;
    leftPressed_ = false;
    // The base handling runs first, so the current item and selection already reflect the click
    // when Click is raised.
    QTreeWidget::mouseReleaseEvent(e);
    if (click)
        emit Click(e->position().toPoint());
}

void TZTListView::mouseMoveEvent(QMouseEvent* e)
{
    updateCursor(e->position().toPoint());
    QTreeWidget::mouseMoveEvent(e);
}

void TZTListView::leaveEvent(QEvent* e)
{
    viewport()->unsetCursor();
    QTreeWidget::leaveEvent(e);
}

void TZTListView::updateCursor(const QPoint& viewportPos)
{
    const HitInfo hit = HitTest(viewportPos);
    // The cursor becomes a hand only when IsLinkCell is set and answers yes for the cell under the
    // mouse; leaveEvent clears it again.
    const bool hand = hit.item && IsLinkCell && IsLinkCell(hit.item, hit.column);
    if (hand)
        viewport()->setCursor(Qt::PointingHandCursor);
    else
        viewport()->unsetCursor();
}
