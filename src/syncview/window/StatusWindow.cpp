/*
 * Builds the connection status dialog, which shows labels named by control ids, a cancel button
 * while connecting and a close button afterwards. A one-second timer refreshes the speed and byte
 * counts from cc->session. SetConnecting switches between the two states. The constructor starts
 * in the connecting state, so the session is not read until SetConnecting(false).
 */
#include "syncview/window/StatusWindow.h"
#include "syncview/window/ClientConnection.h"
#include "syncview/window/PromptInFront.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

QString FormatByteCount(uint64_t b)
{
    if (b < 1024)
        return QString::asprintf("%u bytes", unsigned(b));
    // Fraction digits are truncated, not rounded: 1536 bytes gives 1 and 512*100/1024 = 50, shown
    // as "1.50 Kb", while 1025 bytes shows "1.00 Kb".
    if (b < 1024ull * 1024)
        return QString::asprintf("%u.%2.2lu Kb", unsigned(b / 1024), (unsigned long)((b % 1024) * 100 / 1024));
    // Megabytes carry three digits: 1572864 bytes is 1 and 524288*1000/1048576 = 500, shown as
    // "1.500 Mb".
    if (b < 1024ull * 1024 * 1024)
        return QString::asprintf("%u.%3.3lu Mb", unsigned(b / (1024 * 1024)),
                                 (unsigned long)((b % (1024 * 1024)) * 1000 / (1024 * 1024)));
    // Everything from 1 GiB up is shown in Gb with four fraction digits.
    uint64_t g = 1024ull * 1024 * 1024;
    return QString::asprintf("%u.%4.4lu Gb", unsigned(b / g), (unsigned long)((b % g) * 10000 / g));
}

StatusWindow::StatusWindow(ClientConnection* cc_) : QDialog(nullptr), cc(cc_)
{
    setObjectName(QStringLiteral("StatusWindow"));
    setWindowTitle(QStringLiteral("同步桌面连接状态"));
    // Staying on top is why PromptInFront is installed next; without it, ownerless prompts would
    // open behind this window.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    PromptInFront::Install();
    auto* form = new QFormLayout;
    server = new QLabel(this); server->setObjectName(QStringLiteral("IDC_VNCSERVER"));
    port = new QLabel(this); port->setObjectName(QStringLiteral("IDC_PORT"));
    status = new QLabel(this); status->setObjectName(QStringLiteral("IDC_STATUS"));
    encoding = new QLabel(this); encoding->setObjectName(QStringLiteral("IDC_ENCODER"));
    speed = new QLabel(this); speed->setObjectName(QStringLiteral("IDC_SPEED"));
    sent = new QLabel(this); sent->setObjectName(QStringLiteral("IDC_SENT"));
    received = new QLabel(this); received->setObjectName(QStringLiteral("IDC_RECEIVED"));
    form->addRow(QStringLiteral("VNC Server:"), server);
    form->addRow(QStringLiteral("Port:"), port);
    form->addRow(QStringLiteral("Status:"), status);
    form->addRow(QStringLiteral("Encoding:"), encoding);
    form->addRow(QStringLiteral("Speed (kbit/s):"), speed);
    form->addRow(QStringLiteral("Bytes sent:"), sent);
    form->addRow(QStringLiteral("Bytes received:"), received);
    cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("btnClose"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(close);
    auto* v = new QVBoxLayout(this);
    v->addLayout(form);
    v->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &StatusWindow::CancelClicked);
    // Close only hides the dialog. It is not deleted and can be shown again.
    connect(close, &QPushButton::clicked, this, &QDialog::hide);
    refresh = new QTimer(this);
    refresh->setObjectName(QStringLiteral("tmStatus"));   // timer 3333
    connect(refresh, &QTimer::timeout, this, &StatusWindow::Refresh);
    SetConnecting(true);
}

void StatusWindow::SetServer(const QString& host, int p)
{
    // An empty host gives the plain title with no name.
    setWindowTitle(host.isEmpty() ? QStringLiteral("VNC Viewer Status") : QStringLiteral("VNC Viewer Status for ") + host);
    server->setText(host);
    port->setText(QString::number(p));
}

void StatusWindow::SetStatusText(const QString& text)
{
    status->setText(text);
}

QString StatusWindow::StatusText() const
{
    return status->text();
}

void StatusWindow::SetConnecting(bool connecting)
{
    cancel->setVisible(connecting);
    close->setVisible(!connecting);
    if (connecting) {
        // While connecting, the timer is stopped, so the session's figures are not polled.
        refresh->stop();
    } else {
        // Refresh runs once directly so the figures appear at once, not after the first one-second
        // tick.
        Refresh();
        refresh->start(1000);
    }
}

void StatusWindow::Refresh()
{
    speed->setText(QString::number(cc->session->KbitsPerSecond()));
    sent->setText(FormatByteCount(cc->session->BytesSent()));
    received->setText(FormatByteCount(cc->session->BytesReceived()));
}

void StatusWindow::SetEncoding(const QString& label)
{
    encoding->setText(label);
}
