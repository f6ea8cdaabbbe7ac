/*
 * Implements a modal dialog that finds servers on the network. On construction it sends one
 * "<discoverybox/>" datagram to the given address and port and starts a give-up timer. Each reply
 * that carries a boxid tag adds one row per sender address. If the timer fires with no rows, the
 * user is told and the dialog closes with 2. OK stores the selected row's host in selectedHost and
 * closes with 1; Cancel closes with 2.
 */
#include "portmoor/BoxUnit.h"

#include "platform/Prompter.h"
#include "platform/Sockets.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostInfo>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtDebug>

namespace {

// First IPv4 address of name in dotted form, empty when it does not resolve
// within a few seconds. The window keeps running meanwhile.
QString ResolveIPv4(const QString& name)
{
    QEventLoop loop;
    QString result;
    bool done = false;
    // done covers a lookup that finishes before exec starts; if 5 s pass first, result stays
    // empty.
    const int id = QHostInfo::lookupHost(name, &loop, [&](const QHostInfo& info) {
        for (const QHostAddress& a : info.addresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                result = a.toString();
                break;
            }
        done = true;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    if (!done)
        loop.exec();
    // After the timeout the pending lookup is aborted, so its callback does not run later.
    if (!done)
        QHostInfo::abortHostLookup(id);
    return result;
}

} // namespace

int TfrmBox::SearchTimeoutMs = 10000;

std::optional<QString> ParseBoxReply(const QByteArray& datagram)
{
    // Only the first 1024 bytes before any NUL count: "<boxid>B7</boxid>\0junk" gives "B7".
    const QByteArray text = datagram.left(1024).split('\0').value(0);
    const int open = text.indexOf("<boxid>");
    if (open < 0)
        return std::nullopt;
    // 7 is the length of "<boxid>".
    const int from = open + 7;
    const int close = text.indexOf("</boxid>", from);
    if (close < 0)
        return std::nullopt;
    // "<boxid></boxid>" gives an empty id rather than nullopt.
    return QString::fromLocal8Bit(text.mid(from, close - from));
}

TfrmBox::TfrmBox(const QString& address, quint16 port, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmBox"));
    setModal(true);
    setWindowTitle(QStringLiteral("正在搜索当前网络可用服务器，请稍候 ..."));
    lvBoxs = new QTreeWidget(this);
    lvBoxs->setObjectName(QStringLiteral("lvBoxs"));
    lvBoxs->setHeaderLabels({QStringLiteral("IP"), QStringLiteral("设备 ID")});
    lvBoxs->setRootIsDecorated(false);
    lvBoxs->setColumnWidth(0, 140);
    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    auto* v = new QVBoxLayout(this);
    v->addWidget(lvBoxs);
    auto* h = new QHBoxLayout;
    h->addStretch(1);
    h->addWidget(btnOK);
    h->addWidget(btnCancel);
    v->addLayout(h);
    resize(360, 260);
    connect(btnOK, &QPushButton::clicked, this, &TfrmBox::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });

    socket_ = new platform::UdpExchange(this, 1024);
    connect(socket_, &platform::UdpExchange::datagramReceived, this, &TfrmBox::BoxReply);
    // Stopping the timer means a failed send shows one error and no later "not found" message.
    connect(socket_, &platform::UdpExchange::error, this, [this](int code, const QString&) {
        tmGiveUp->stop();
        platform::showMessage(this, QStringLiteral("错误"), QStringLiteral("出错: ") + QString::number(code),
                              platform::MsgIcon::Error);
    });
    // Boxes answer at once; silence for this long means none is there.
    tmGiveUp = new QTimer(this);
    tmGiveUp->setObjectName(QStringLiteral("tmGiveUp"));
    tmGiveUp->setSingleShot(true);
    // SearchTimeoutMs is read here, so changing it affects only dialogs created afterwards.
    tmGiveUp->setInterval(SearchTimeoutMs);
    connect(tmGiveUp, &QTimer::timeout, this, [this] {
        // Any row already listed cancels the give-up.
        if (lvBoxs->topLevelItemCount() > 0)
            return;
        setWindowTitle(QStringLiteral("没有找到可用服务器"));
        platform::showMessage(this, QStringLiteral("提示"),
                              QStringLiteral("在当前网络中没有找到可用服务器（%1 秒内没有回应）。\r\n请直接输入服务器地址。")
                                  .arg(SearchTimeoutMs / 1000),
                              platform::MsgIcon::Information);
        done(2);
    });
    // Started before send because send can emit error at once (for example on a bad address), and
    // that handler stops this timer.
    tmGiveUp->start();
    socket_->send(QByteArrayLiteral("<discoverybox/>"), address, port);
}

quint16 TfrmBox::localPort() const
{
    return socket_->localPort();
}

void TfrmBox::BoxReply(const QByteArray& data, const QHostAddress& sender)
{
    const auto id = ParseBoxReply(data);
    if (!id)
        return;
    QHostAddress v4 = sender;
    bool ok = false;
    const quint32 ip = sender.toIPv4Address(&ok);
    if (ok)
        v4 = QHostAddress(ip);
    const QString addr = v4.toString();
    qDebug().noquote() << addr + QLatin1Char(':') + *id;
    // One row per address; a later reply from the same address keeps the first id.
    for (int i = 0; i < lvBoxs->topLevelItemCount(); ++i)
        if (lvBoxs->topLevelItem(i)->text(0) == addr)
            return;
    auto* row = new QTreeWidgetItem(QStringList{addr, *id});
    lvBoxs->addTopLevelItem(row);
    setWindowTitle(QStringLiteral("服务器列表"));
}

void TfrmBox::btnOKClick()
{
    const QList<QTreeWidgetItem*> sel = lvBoxs->selectedItems();
    if (sel.isEmpty()) {
        platform::showMessage(this, QStringLiteral("提示"), QStringLiteral("请选择服务器"),
                              platform::MsgIcon::Information);
        return;
    }
    QTreeWidgetItem* row = sel.first();
    const QString address = row->text(0);
    const QString id = row->text(1);
    const QString resolved = id.isEmpty() ? QString() : ResolveIPv4(id);
    selectedHost = resolved == address ? id : address;
    done(1);
}
