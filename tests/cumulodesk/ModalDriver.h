#pragma once
// Acts on a modal dialog while it runs: polls every 10 ms for a visible
// widget of type T for which ready() holds, then runs fn on it once. Gives
// up after timeoutMs, so a dialog that never comes cannot hang the test.

#include "cumulodesk/DirectoryTreeSelector.h"

#include <QApplication>
#include <QPushButton>
#include <QTreeWidget>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

// Drivers still waiting for their dialog.
inline QList<QPointer<QTimer>>& PendingDrivers()
{
    static QList<QPointer<QTimer>> list;
    return list;
}

// Ends every driver still waiting (at the end of a test, so none acts on a
// later test's dialogs); how many there were.
inline int StopDrivers()
{
    int n = 0;
    for (const QPointer<QTimer>& t : PendingDrivers()) {
        if (t && t->isActive()) {
            ++n;
            t->stop();
        }
        delete t.data();
    }
    PendingDrivers().clear();
    return n;
}

template <class T>
void WhenShown(std::function<void(T&)> fn, std::function<bool(T&)> ready = {}, int timeoutMs = 20000)
{
    auto* t = new QTimer;
    PendingDrivers().append(t);
    auto left = std::make_shared<int>(timeoutMs / 10);
    QObject::connect(t, &QTimer::timeout, [t, fn, ready, left] {
        if (--*left < 0) {
            t->stop();
            return;
        }
        for (QWidget* w : QApplication::allWidgets()) {
            T* d = qobject_cast<T*>(w);
            if (!d || !d->isVisible() || (ready && !ready(*d)))
                continue;
            t->stop();
            fn(*d);
            return;
        }
    });
    t->start(10);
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
