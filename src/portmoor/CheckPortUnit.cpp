/*
 * Tests one TCP connection on a worker thread while a modal window counts its caption down once a
 * second. The worker writes its answer into an atomic flag that it shares with the window. When
 * the worker finishes, its signal closes the window with 1 on success or 2 on failure. CheckPort
 * builds the window, fills in host and port, runs it modally and returns portIsOK. The work starts
 * only on the first show, so nothing runs until exec shows the window.
 */
#include "portmoor/CheckPortUnit.h"

#include "platform/Sockets.h"
#include "portmoor/TunnelUnit.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

void TCheckPortThread::run()
{
    // PortNumber turns the port text into a number. Zero or a negative result skips the connection
    // and leaves the flag false. TimeOut is in seconds, so the default 5 becomes a 5000 ms connect
    // limit.
    const int p = PortNumber(port);
    *portIsOK = p > 0 && platform::tcpCanConnect(host, quint16(p), TimeOut * 1000);
}

TfrmCheckPort::TfrmCheckPort(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmCheckPort"));
    setModal(true);
    auto* lbl = new QLabel(QStringLiteral("正在较验端口: "), this);
    lbl->setObjectName(QStringLiteral("lblCheck"));
    lblHostPort = new QLabel(this);
    lblHostPort->setObjectName(QStringLiteral("lblHostPort"));
    auto* v = new QVBoxLayout(this);
    v->addWidget(lbl);
    v->addWidget(lblHostPort);
    setMinimumWidth(260);
    tmChecker = new QTimer(this);
    tmChecker->setObjectName(QStringLiteral("tmChecker"));
    tmChecker->setInterval(1000);
    connect(tmChecker, &QTimer::timeout, this, &TfrmCheckPort::tmCheckerTimer);
}

void TfrmCheckPort::UpdateCaption()
{
    setWindowTitle(QStringLiteral("端口较验 (%1)").arg(TimeOut));
}

void TfrmCheckPort::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Without this guard, showing the window again would start a second worker.
    if (started_)
        return;
    started_ = true;
    lblHostPort->setText(host + QLatin1Char(':') + port);
    // The worker frees itself; a window closed early drops its result.
    auto* worker = new TCheckPortThread;
    worker->host = host;
    worker->port = port;
    worker->TimeOut = TimeOut;
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    QPointer<TfrmCheckPort> self(this);
    // The lambda captures its own copy of the shared_ptr, so the flag stays alive after
    // deleteLater has freed the worker.
    const auto result = worker->portIsOK;
    connect(worker, &QThread::finished, this, [self, result] {
        // The QPointer is null once the window is destroyed, and the window is hidden once it has
        // ended. In either case the answer is dropped and portIsOK stays false.
        if (!self || !self->isVisible())
            return;
        self->portIsOK = *result;
        self->tmChecker->stop();
        self->done(self->portIsOK ? 1 : 2);
    });
    UpdateCaption();
    tmChecker->start();
    worker->start();
}

void TfrmCheckPort::tmCheckerTimer()
{
    // The countdown stops at 0 and only changes the caption. The check ends when the worker's
    // connect limit runs out.
    if (TimeOut > 0)
        --TimeOut;
    UpdateCaption();
}

bool CheckPort(const QString& host, const QString& port, QWidget* parent)
{
    TfrmCheckPort frm(parent);
    frm.host = host;
    frm.port = port;
    // exec returns when the worker finishes or the user closes the window. The caller reads the
    // flag, not the exit code.
    frm.exec();
    return frm.portIsOK;
}
