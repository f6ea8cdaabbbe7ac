/*
 * Runs one operation over the checked machines. showEvent resets the counters, takes the context's
 * checked machines and starts a 1 ms timer. Each tick stops the timer, handles one machine and
 * restarts it, so events are processed between requests and Cancel stays live. reject sets bClose,
 * stops the timer and ends any power-on pause; tmDelayTimer checks bClose after each step. Callers
 * tell completion from cancellation by bClose, accepted and failed, not by the dialog's result.
 */
#include "cumulodesk/ComputerOptUnit.h"

#include "common/VoltariServices.h"

#include <QEventLoop>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const QString kBusy = QStringLiteral("正在处理，请稍候 ...");
}

TfrmComputerOpt::TfrmComputerOpt(ConsoleContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmComputerOpt"));
    setModal(true);
    setWindowTitle(kBusy);
    setMinimumWidth(360);
    pBar = new QProgressBar(this);
    pBar->setObjectName(QStringLiteral("pBar"));
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    auto* box = new QVBoxLayout(this);
    box->addWidget(pBar);
    box->addWidget(btnCancel, 0, Qt::AlignRight);
    tmDelay = new QTimer(this);
    tmDelay->setObjectName(QStringLiteral("tmDelay"));
    tmDelay->setInterval(1);
    connect(tmDelay, &QTimer::timeout, this, &TfrmComputerOpt::tmDelayTimer);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmComputerOpt::btnCancelClick);
}

int TfrmComputerOpt::Execute(const QString& opt)
{
    computerOpt = opt;
    return exec();
}

void TfrmComputerOpt::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    setWindowTitle(kBusy);
    bClose = false;
    poweronDone = 0;
    accepted = 0;
    failed = 0;
    computerOptIndex = 0;
    // The machine list is taken once per showing, so changing the checks during a run does not
    // alter it.
    computers = ctx_.checkedMachines();
    pBar->setRange(0, int(computers.size()));
    pBar->setValue(0);
    tmDelay->start();
}

void TfrmComputerOpt::tmDelayTimer()
{
    tmDelay->stop();
    // Reaching the end leaves bClose false; that is how a finished run differs from a cancelled
    // one.
    if (bClose || computerOptIndex >= computers.size()) {
        QDialog::reject();
        return;
    }
    const Machine m = computers.at(computerOptIndex++);
    // Backup and restore name the machine by name, the other operations by id.
    const bool byName = computerOpt == QLatin1String("backupvm") || computerOpt == QLatin1String("restorevm");
    postValues = PostValues({{QStringLiteral("sessionid"), ctx_.services().SessionId()},
                             {QStringLiteral("vmsip"), m.vmsip}});
    postValues << (byName ? QStringLiteral("name=") + m.name : QStringLiteral("id=") + m.id);
    pBar->setValue(pBar->value() + 1);
    // The bar is drawn at once because a blocking call follows before control returns to the event
    // loop.
    pBar->repaint();
    if (computerOpt == QLatin1String("backupvm"))
        setWindowTitle(QStringLiteral("正在备份: ") + m.name + QStringLiteral(" , 请稍候 ..."));
    else if (computerOpt == QLatin1String("restorevm"))
        setWindowTitle(QStringLiteral("正在恢复: ") + m.name + QStringLiteral(" , 请稍候 ..."));

    const auto send = [this] {
        if (ctx_.services().Call(computerOpt, postValues))
            ++accepted;
        else
            ++failed;
    };
    // For poweron, a machine that is not stopped gets no request and counts as neither accepted
    // nor failed.
    if (computerOpt != QLatin1String("poweron")) {
        send();
    } else if (m.stopped()) {
        send();
        ++poweronDone;
        // With a batch size of 3, the pause follows the 3rd, 6th and later multiples of 3; a size
        // of 0 or below is taken as 1, so the modulo never divides by zero.
        const int n = qMax(1, ctx_.powerOnBatchSize());
        if (poweronDone % n == 0 && !bClose)
            pause(ctx_.powerOnPauseSeconds());
    }
    // Cancel may have been pressed during the pause, which runs a nested event loop.
    if (!bClose)
        tmDelay->start();
    else
        QDialog::reject();
}

void TfrmComputerOpt::pause(int seconds)
{
    // The local loop keeps the dialog responsive while it waits; pauseLoop_ lets reject end the
    // wait early.
    QEventLoop loop;
    QTimer::singleShot(qMax(0, seconds) * 1000, &loop, &QEventLoop::quit);
    pauseLoop_ = &loop;
    loop.exec();
    pauseLoop_ = nullptr;
}

void TfrmComputerOpt::btnCancelClick()
{
    reject();
}

void TfrmComputerOpt::reject()
{
    bClose = true;
    tmDelay->stop();
    if (pauseLoop_)
        pauseLoop_->quit();
    QDialog::reject();
}
