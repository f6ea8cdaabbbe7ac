/*
 * A modal list of the saved server and device-ID entries in the context's hosts, showing only the
 * name part of each line. The selected entries can be deleted after a yes/no question. The hosts
 * are then saved, OnDeleted runs, and the dialog ends with 1. Cancel ends it with 2.
 */
#include "portmoor/HostUnit.h"

#include "platform/Prompter.h"
#include "platform/StringList.h"
#include "portmoor/PortContext.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

TfrmHost::TfrmHost(TPortContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmHost"));
    setWindowTitle(QStringLiteral("服务器/设备ID 列表"));
    setModal(true);
    lbSrv = new QListWidget(this);
    lbSrv->setObjectName(QStringLiteral("lbSrv"));
    // Extended selection lets one deletion remove several entries.
    lbSrv->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (const QString& line : ctx_.hosts)
        lbSrv->addItem(platform::nameOf(line));
    btnDelete = new QPushButton(QStringLiteral("删除"), this);
    btnDelete->setObjectName(QStringLiteral("btnDelete"));
    btnDelete->setEnabled(false);
    // With autoDefault off, Enter in the list does not press Delete or Cancel.
    btnDelete->setAutoDefault(false);
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    auto* v = new QVBoxLayout(this);
    v->addWidget(lbSrv);
    auto* h = new QHBoxLayout;
    h->addStretch(1);
    h->addWidget(btnDelete);
    h->addWidget(btnCancel);
    v->addLayout(h);
    resize(300, 260);
    // Delete is enabled only while something is selected.
    connect(lbSrv, &QListWidget::itemSelectionChanged, this,
            [this] { btnDelete->setEnabled(!lbSrv->selectedItems().isEmpty()); });
    connect(btnDelete, &QPushButton::clicked, this, &TfrmHost::btnDeleteClick);
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
}

void TfrmHost::btnDeleteClick()
{
    if (lbSrv->selectedItems().isEmpty())
        return;
    if (!platform::askYesNo(this, QStringLiteral("询问"), QStringLiteral("你真的删除吗？")))
        return;
    for (const QListWidgetItem* item : lbSrv->selectedItems()) {
        // For each selected name, only the first host line with that name is removed. With two
        // lines both named "A" and one "A" selected, the second line stays.
        for (int i = 0; i < ctx_.hosts.size(); ++i) {
            if (platform::nameOf(ctx_.hosts[i]) == item->text()) {
                ctx_.hosts.removeAt(i);
                break;
            }
        }
    }
    // The list is saved once, after all removals.
    ctx_.SaveHosts();
    if (OnDeleted)
        OnDeleted();
    done(1);
}
