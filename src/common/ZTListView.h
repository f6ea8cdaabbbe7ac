#pragma once
// Report-style list with check boxes, whole-row selection and read-only
// cells, used for the computer lists and the provisioning dialogs' lists.
// Adds what the plain tree widget lacks: the three column-resize events of a
// user dragging a header divider, per-cell styles decided at paint time (link
// cells blue and underlined), a hand cursor over live links, a sub-item hit
// test, and sorting with a caller's comparison.

#include <QColor>
#include <QTreeWidget>
#include <functional>

class TZTListView : public QTreeWidget {
    Q_OBJECT
public:
    struct CellStyle {
        bool custom = false;      // false: default drawing
        QColor color;             // invalid: default text colour
        bool underline = false;
    };
    struct HitInfo {
        QTreeWidgetItem* item = nullptr;
        int column = -1;
    };

    explicit TZTListView(QWidget* parent = nullptr);
    ~TZTListView() override;

    // Appends a column; returns its index.
    int AddColumn(const QString& caption, int width, Qt::Alignment alignment = Qt::AlignLeft);
    // Drops the columns from index column on (their cells go with them).
    void RemoveColumnsFrom(int column);
    Qt::Alignment columnAlignment(int column) const;

    // A new checkable row at the end with caption and sub-items (column k+1).
    QTreeWidgetItem* AddItem(const QString& caption, const QStringList& subItems);
    // Gives a row built elsewhere the list's flags and an unchecked box.
    void PrepareItem(QTreeWidgetItem* item) const;
    // Builds a row without adding it (for adding many at once).
    QTreeWidgetItem* NewItem(const QString& caption, const QStringList& subItems) const;

    // Row and column under a point of the viewport; item null when no row.
    HitInfo HitTest(const QPoint& viewportPos) const;

    // Sorts the rows with less(a, b); stable, check marks and rows kept.
    void SortRows(const std::function<bool(QTreeWidgetItem*, QTreeWidgetItem*)>& less);
    // Puts the rows in the given order in one step. order is the rows as
    // read at rowsVersion() == version, rearranged; when the rows changed
    // since, those of order still in the list come first and the others
    // follow in their present order. Check marks, the current row and the
    // selection kept.
    void ArrangeRows(const QList<QTreeWidgetItem*>& order, quint64 version);
    // Counts every change of which rows the list holds or of their order:
    // an order worked out from rows that were read at one count fits the
    // list as long as the count is the same.
    quint64 rowsVersion() const { return rowsVersion_; }
    // Shows the arrow on column (only one column carries it): up for
    // ascending, down for descending; -1 removes it.
    void SetSortArrow(int column, Qt::SortOrder order);
    int sortArrowColumn() const { return arrowColumn_; }
    bool sortArrowUp() const { return arrowUp_; }

    QTreeWidgetItem* itemFromIndexPublic(const QModelIndex& index) const { return itemFromIndex(index); }
    QModelIndex indexFromItemPublic(const QTreeWidgetItem* item, int column = 0) const { return indexFromItem(item, column); }

    QList<QTreeWidgetItem*> rows() const;
    QList<QTreeWidgetItem*> checkedRows() const;
    void SetAllChecked(bool checked);

    // Decides the style of a cell when it is painted.
    std::function<CellStyle(const QTreeWidgetItem*, int column)> OnCustomDrawSubItem;
    // True where the pointer should be a hand (a live link).
    std::function<bool(const QTreeWidgetItem*, int column)> IsLinkCell;

signals:
    // The user started dragging the divider after column.
    void OnColumnBeginResize(int column);
    // While dragging: the column's new width, -1 when not known.
    void OnColumnResizing(int column, int width);
    // The user let go of the divider.
    void OnColumnResized(int column);

    void MouseDown(Qt::MouseButton button, const QPoint& viewportPos);
    // A left-button click (press and release) in the rows area.
    void Click(const QPoint& viewportPos);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void headerSectionResized(int logical, int oldSize, int newSize);
    void updateCursor(const QPoint& viewportPos);

    QList<Qt::Alignment> alignments_;
    quint64 rowsVersion_ = 0;
    bool headerPressed_ = false;
    int trackingColumn_ = -1;
    int arrowColumn_ = -1;
    bool arrowUp_ = true;
    bool leftPressed_ = false;
};
