/*
 * Shows a modal list of one computer's ports in three columns, the third drawn as a blue
 * underlined link. Clicking a link cell stores its row in CurrentItemIndex and pops up a menu. The
 * menu's two actions read that index to open the port in the browser or copy its address. In cloud
 * tunnel mode both actions first start, or reuse, an SSH tunnel through the context's tunnel
 * manager.
 */
#include "portmoor/PortUnit.h"

#include "common/CommonUnit.h"
#include "common/StartReport.h"
#include "common/ZTListView.h"
#include "platform/Launcher.h"
#include "platform/Prompter.h"
#include "portmoor/PortContext.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int LinkColumn = 2;
}

TfrmPort::TfrmPort(TPortContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmPort"));
    setModal(true);
    lvPorts = new TZTListView(this);
    lvPorts->setObjectName(QStringLiteral("lvPorts"));
    lvPorts->AddColumn(QStringLiteral("本机端口"), 80);
    lvPorts->AddColumn(QStringLiteral("转发端口"), 80);
    lvPorts->AddColumn(QStringLiteral("访问端口"), 80);
    lvPorts->OnCustomDrawSubItem = [](const QTreeWidgetItem*, int c) {
        TZTListView::CellStyle s;
        s.custom = true;
        s.color = c == LinkColumn ? QColor(0, 0, 0xFF) : QColor(Qt::black);
        s.underline = c == LinkColumn;
        return s;
    };
    lvPorts->IsLinkCell = [](const QTreeWidgetItem*, int c) { return c == LinkColumn; };
    btnClose = new QPushButton(QStringLiteral("关闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setAutoDefault(false);
    auto* v = new QVBoxLayout(this);
    v->addWidget(lvPorts);
    auto* h = new QHBoxLayout;
    h->addStretch(1);
    h->addWidget(btnClose);
    v->addLayout(h);
    resize(300, 240);

    pmPort = new QMenu(this);
    pmPort->setObjectName(QStringLiteral("pmPort"));
    QAction* open = pmPort->addAction(QStringLiteral("HTTP/HTTPS 访问端口"));
    open->setObjectName(QStringLiteral("miOpen"));
    QAction* copy = pmPort->addAction(QStringLiteral("拷贝到剪贴板"));
    copy->setObjectName(QStringLiteral("miCopy"));
    connect(open, &QAction::triggered, this, &TfrmPort::miOpenClick);
    connect(copy, &QAction::triggered, this, &TfrmPort::miCopyClick);
    // Close ends the dialog with result code 2 rather than through accept or reject.
    connect(btnClose, &QPushButton::clicked, this, [this] { done(2); });
    connect(lvPorts, &TZTListView::Click, this, [this](const QPoint& pos) {
        const TZTListView::HitInfo hit = lvPorts->HitTest(pos);
        // Only a click on a row's link cell sets the index and opens the menu; clicks on the first
        // two columns or empty space do nothing.
        if (!hit.item || hit.column != LinkColumn)
            return;
        CurrentItemIndex = lvPorts->indexOfTopLevelItem(hit.item);
        pmPort->popup(QCursor::pos());
    });
}

void TfrmPort::AddPort(const QString& cport, const QString& forwarded)
{
    QTreeWidgetItem* row = lvPorts->AddItem(cport, {forwarded, QStringLiteral("访问端口")});
    // A plain list: nothing to tick here.
    row->setFlags(row->flags() & ~Qt::ItemIsUserCheckable);
    // Clearing the check-state data as well as the flag keeps any check box from being drawn for
    // the row.
    row->setData(0, Qt::CheckStateRole, QVariant());
}

QString TfrmPort::TargetOf(int row)
{
    QTreeWidgetItem* item = lvPorts->topLevelItem(row);
    if (!item)
        return {};
    const QString forwarded = item->text(1);
    if (ctx_.TunnelMode()) {
        const int local = ctx_.tunnels().StartTunnel(ctx_.port().BoxCloudIP, forwarded, ctx_.port().BoxCloudServer);
        if (local == 0)
            return {};   // the tunnel has told the user why
        return QStringLiteral("127.0.0.1:") + QString::number(local);
    }
    return DeviceHost(ctx_.services()) + QLatin1Char(':') + forwarded;
}

void TfrmPort::miOpenClick()
{
    // topLevelItem gives null for -1 or a row past the end, so the action does nothing if no link
    // was clicked.
    QTreeWidgetItem* item = lvPorts->topLevelItem(CurrentItemIndex);
    if (!item)
        return;
    // The scheme follows the computer's own port, not the forwarded one: own port "443" gives
    // https, and anything else, even "8443", gives http.
    const QString scheme = item->text(0) == QLatin1String("443") ? QStringLiteral("https://") : QStringLiteral("http://");
    QString port = item->text(1);
    if (ctx_.TunnelMode()) {
        const int local = ctx_.tunnels().StartTunnel(ctx_.port().BoxCloudIP, port, ctx_.port().BoxCloudServer);
        if (local == 0)
            return;   // the tunnel has told the user why
        port = QString::number(local);
    }
    OpenUrlReported(this, QUrl(scheme + DeviceHost(ctx_.services()) + QLatin1Char(':') + port));
}

void TfrmPort::miCopyClick()
{
    // An out-of-range index, or an empty target because no tunnel came up, copies nothing and
    // shows no message.
    if (CurrentItemIndex < 0 || CurrentItemIndex >= lvPorts->topLevelItemCount())
        return;
    const QString text = TargetOf(CurrentItemIndex);
    if (text.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(text);
    platform::showMessage(this, QStringLiteral("信息"),
                          text + (ctx_.TunnelMode() ? QStringLiteral(" 已拷贝到剪贴板。 ")
                                                     : QStringLiteral(" 已拷贝到剪贴板。")),
                          platform::MsgIcon::Information);
}
