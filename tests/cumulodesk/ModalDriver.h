#pragma once
// The console tests' dialog helpers, over the shared dialog driver.

#include "DialogDriver.h"
#include "cumulodesk/DirectoryTreeSelector.h"

#include <QPushButton>
#include <QTreeWidget>

using testsupport::WhenShown;

// Ends every driver still waiting (at the end of a test, so none acts on a
// later test's dialogs); how many there were.
inline int StopDrivers()
{
    return static_cast<int>(testsupport::stopPendingDrivers().size());
}

// In a shown directory picker: opens the nodes of path one level after the
// other (each opening lists that folder on the server), selects the last and
// presses "确定". False, with the picker closed, when a node is not there or
// the picker refused the choice.
inline bool PickInTree(TfrmDirectoryTreeSelector& d, const QStringList& path)
{
    QTreeWidget* tree = d.tree();
    QTreeWidgetItem* node = nullptr;
    for (const QString& name : path) {
        QTreeWidgetItem* next = nullptr;
        const int n = node ? node->childCount() : tree->topLevelItemCount();
        for (int i = 0; i < n && !next; ++i) {
            QTreeWidgetItem* c = node ? node->child(i) : tree->topLevelItem(i);
            if (c->text(0) == name)
                next = c;
        }
        if (!next) {
            d.reject();
            return false;
        }
        node = next;
        if (&name != &path.last())
            tree->expandItem(node);
    }
    tree->setCurrentItem(node);
    d.findChild<QPushButton*>(QStringLiteral("BtnOK"))->click();
    if (d.isVisible()) {
        d.reject();
        return false;
    }
    return true;
}
