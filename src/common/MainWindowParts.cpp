/*
 * Helpers that assemble the list-style main windows. BuildListWindow makes the central widget with
 * a single tab holding a TZTListView. AddButtonRow and AddStatusPanels add the button row and
 * sunken status panels, and further helpers read and write panel texts by index. Column widths are
 * saved by ColumnWidthsText as comma-separated text, which ApplyColumnWidths reads back.
 */
#include "common/MainWindowParts.h"

#include "common/CommonUnit.h"
#include "common/ZTListView.h"

#include <QBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>

ListWindowParts BuildListWindow(QMainWindow* window, QSize minimum, const QString& tabCaption)
{
    window->setMinimumSize(minimum);
    window->resize(minimum);
    auto* central = new QWidget(window);
    auto* vbox = new QVBoxLayout(central);
    vbox->setContentsMargins(4, 4, 4, 4);

    auto* tabs = new QTabWidget(central);
    tabs->setObjectName(QStringLiteral("pcComputers"));
    auto* page = new QWidget(tabs);
    page->setObjectName(QStringLiteral("tsComputers"));
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    auto* lv = new TZTListView(page);
    lv->setObjectName(QStringLiteral("lvComputers"));
    pageLayout->addWidget(lv);
    tabs->addTab(page, tabCaption);
    // Stretch 1 lets the tabs take the spare height, so rows added below later keep their natural
    // height.
    vbox->addWidget(tabs, 1);
    window->setCentralWidget(central);
    return {central, vbox, lv};
}

void AddButtonRow(QVBoxLayout* layout, std::initializer_list<QPushButton*> left,
                  std::initializer_list<QPushButton*> right)
{
    auto* row = new QHBoxLayout;
    for (QPushButton* b : left)
        row->addWidget(b);
    row->addStretch(1);
    for (QPushButton* b : right)
        row->addWidget(b);
    layout->addLayout(row);
}

QStatusBar* AddStatusPanels(QMainWindow* window, std::initializer_list<StatusPanelLayout> layouts, int stretchIndex,
                            QList<QLabel*>& panels)
{
    auto* sbar = new QStatusBar(window);
    sbar->setObjectName(QStringLiteral("sbar"));
    sbar->setSizeGripEnabled(true);
    for (const StatusPanelLayout& layout : layouts) {
        // panels is not cleared, so numbering continues from its current size; object names and
        // stretchIndex count from there.
        const int i = panels.size();
        auto* l = new QLabel(QString::fromUtf8(layout.text), sbar);
        l->setObjectName(QStringLiteral("sbarPanel%1").arg(i));
        l->setMinimumWidth(layout.width);
        l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // Only the panel whose index equals stretchIndex stretches; an index matching no panel
        // leaves every panel at its natural width.
        sbar->addWidget(l, i == stretchIndex ? 1 : 0);
        panels << l;
    }
    window->setStatusBar(sbar);
    return sbar;
}

QString PanelTextOf(const QList<QLabel*>& panels, int index)
{
    // An index out of range yields an empty string; the setter below ignores it instead.
    return index >= 0 && index < panels.size() ? panels[index]->text() : QString();
}

void SetPanelTextOf(const QList<QLabel*>& panels, int index, const QString& text)
{
    if (index >= 0 && index < panels.size())
        panels[index]->setText(text);
}

void ApplyColumnWidths(TZTListView& lv, const QString& saved, std::optional<int> limit)
{
    if (saved.isEmpty())
        return;
    QStringList parts;
    // Empty parts are kept so positions stay aligned with columns: "80,,120" gives an empty middle
    // part, which fails toInt and becomes 100.
    SplitString(saved, QStringLiteral(","), parts, true);
    for (int i = 0; i < parts.size() && i < lv.columnCount(); ++i) {
        bool ok = false;
        const int w = parts[i].toInt(&ok);
        // With a limit, widths outside 0 to limit-1 become 100, so limit 1000 turns "1500" into
        // 100; without a limit any integer is used. Parts beyond columnCount are ignored, and
        // columns with no part keep their width.
        const bool usable = ok && (!limit || (w >= 0 && w < *limit));
        lv.setColumnWidth(i, usable ? w : 100);
    }
}

QString ColumnWidthsText(const TZTListView& lv)
{
    QString text;
    for (int i = 0; i < lv.columnCount(); ++i)
        text += QString::number(lv.columnWidth(i)) + QLatin1Char(',');
    return text;
}
