#pragma once
// Parts that the main windows of the console and the port client build the
// same way: the list page, the status bar of sunken panels, and the list's
// column widths as kept in the settings file ("120,80,...,").

#include <QList>
#include <QSize>
#include <QString>
#include <initializer_list>
#include <optional>

class QLabel;
class QMainWindow;
class QPushButton;
class QStatusBar;
class QVBoxLayout;
class QWidget;
class TZTListView;

struct ListWindowParts {
    QWidget* central;     // the window's central widget
    QVBoxLayout* layout;  // its layout: the list page, then what the window adds
    TZTListView* list;    // "lvComputers"
};
// Gives window its least (and first) size and a central widget whose layout
// holds a tab control "pcComputers" with one page "tsComputers" (caption
// tabCaption) around the list "lvComputers", which takes the spare height.
ListWindowParts BuildListWindow(QMainWindow* window, QSize minimum, const QString& tabCaption);

// A row of buttons under the list: left at the left, right at the right.
void AddButtonRow(QVBoxLayout* layout, std::initializer_list<QPushButton*> left,
                  std::initializer_list<QPushButton*> right);

struct StatusPanelLayout {
    const char* text;   // initial text (UTF-8)
    int width;          // least width
};
// The status bar "sbar" of window, one sunken panel "sbarPanel<i>" for each
// layout in order (appended to panels); panel stretchIndex takes the spare width.
QStatusBar* AddStatusPanels(QMainWindow* window, std::initializer_list<StatusPanelLayout> layouts, int stretchIndex,
                            QList<QLabel*>& panels);
// A panel's text; empty for an index that is not there (and nothing set).
QString PanelTextOf(const QList<QLabel*>& panels, int index);
void SetPanelTextOf(const QList<QLabel*>& panels, int index, const QString& text);

// Applies saved widths to the columns (extra parts are ignored). A part that
// is not a number gives 100, and so does one outside 0 to below limit when
// a limit is given.
void ApplyColumnWidths(TZTListView& lv, const QString& saved, std::optional<int> limit = std::nullopt);
// Every column's width followed by ",", in column order.
QString ColumnWidthsText(const TZTListView& lv);
