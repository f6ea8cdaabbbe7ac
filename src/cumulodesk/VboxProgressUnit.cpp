#include "cumulodesk/VboxProgressUnit.h"

#include "common/VoltariServices.h"
#include "cumulodesk/ComputerList.h"
#include "platform/Prompter.h"
#include "platform/StringList.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

TfmVboxProgress::TfmVboxProgress(ConsoleContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("fmVboxProgress"));
    setModal(true);
    setMinimumWidth(360);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setRange(0, 100);
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setWordWrap(true);
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    auto* box = new QVBoxLayout(this);
    box->addWidget(ProgressBar);
    box->addWidget(lblStatus);
    box->addWidget(btnCancel, 0, Qt::AlignRight);
    tmExceute = new QTimer(this);
    tmExceute->setObjectName(QStringLiteral("tmExceute"));
    tmExceute->setInterval(1000);
    connect(tmExceute, &QTimer::timeout, this, &TfmVboxProgress::tmExceuteTimer);
    // Runs also while a request waits for its reply, so that the line and the
    // question come even when that request hangs.
    tmStatus = new QTimer(this);
    tmStatus->setObjectName(QStringLiteral("tmStatus"));
    tmStatus->setInterval(1000);
    connect(tmStatus, &QTimer::timeout, this, &TfmVboxProgress::watchSilence);
    connect(btnCancel, &QPushButton::clicked, this, &TfmVboxProgress::btnCancelClick);
}

int TfmVboxProgress::percent() const
{
    return ProgressBar->value();
}

QString TfmVboxProgress::statusText() const
{
    return lblStatus->text();
}

void TfmVboxProgress::Start()
{
    cancelled_ = false;
    completed_ = false;
    asking_ = false;
    pollIntervalMs_ = 1000;
    sinceAnswer_.start();
    sinceAsked_.start();
    ProgressBar->setValue(0);
    lblStatus->clear();
    lblStatus->hide();
    tmExceute->start(pollIntervalMs_);
    if (!progress.isEmpty())
        tmStatus->start();
}

void TfmVboxProgress::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    if (opt == QLatin1String("clonevm"))
        setWindowTitle(QStringLiteral("正在复制: ") + srcname + QStringLiteral(" 到: ") + dstname
                       + QStringLiteral("，请稍候 ..."));
    else if (opt == QLatin1String("createvm"))
        setWindowTitle(QStringLiteral("正在新建: ") + vmname + QStringLiteral("，请稍候 ..."));
    else
        setWindowTitle(QStringLiteral("正在处理，请稍候 ..."));
}

void TfmVboxProgress::noteAnswer(bool answered)
{
    if (answered) {
        pollIntervalMs_ = 1000;
        sinceAnswer_.start();
        sinceAsked_.start();
        lblStatus->clear();
        lblStatus->hide();
    } else {
        pollIntervalMs_ = qMin(pollIntervalMs_ * 2, MaxPollIntervalMs);
        watchSilence();
    }
}

void TfmVboxProgress::watchSilence()
{
    if (!isVisible() || cancelled_ || progress.isEmpty() || asking_)
        return;
    const qint64 silent = sinceAnswer_.elapsed() / 1000;
    // A request may take a moment; only a silence worth mentioning is shown.
    if (silent < 3)
        return;
    lblStatus->setText(QStringLiteral("服务器没有回应，已等待 %1 秒，正在重试 ...").arg(silent));
    lblStatus->show();
    // No question while the user logs in again: the login is what the wait is for.
    if (ctx_.services().SessionId().isEmpty() || sinceAsked_.elapsed() < OutageQuestionSeconds * 1000LL)
        return;
    asking_ = true;
    const bool wait = platform::askYesNo(
        this, QStringLiteral("询问"),
        QStringLiteral("服务器已经 %1 秒没有回应。\n继续等待吗？选择“否”将取消这个操作。").arg(silent));
    asking_ = false;
    // Meanwhile the server may have answered, or the dialog been closed.
    if (cancelled_ || !isVisible() || progress.isEmpty())
        return;
    if (wait)
        sinceAsked_.start();
    else
        btnCancelClick();
}

bool TfmVboxProgress::poll()
{
    TVoltariServices& s = ctx_.services();
    const QString session = s.SessionId();
    const auto reply = s.Call(QStringLiteral("progressget"),
                              PostValues({{QStringLiteral("sessionid"), session},
                                          {QStringLiteral("progress"), progress},
                                          {QStringLiteral("vmsip"), opt == QLatin1String("clonevm") ? dsthost : vmsip}}));
    if (cancelled_)
        return false;
    if (!reply) {
        const bool relogin = s.SessionId() != session;
        if (s.lastCallAnswered() && !relogin) {
            // The server refused (the operation failed, or was cancelled or
            // is unknown there): the call layer has said why, and there is
            // nothing left to follow or cancel.
            progress.clear();
            cancelled_ = true;
            done(QDialog::Rejected);
            return false;
        }
        // Silence, or a new login (the operation goes on): try again.
        noteAnswer(relogin);
        return false;
    }
    noteAnswer(true);
    const QJsonObject info = reply->value(QStringLiteral("data")).toObject().value(QStringLiteral("info")).toObject();
    qint64 pct = 0;
    if (JsonInteger(info.value(QStringLiteral("percent")), pct))
        ProgressBar->setValue(int(qBound<qint64>(qint64(0), pct, qint64(100))));
    return ProgressBar->value() >= 100 || info.value(QStringLiteral("completed")).toBool(false);
}

bool TfmVboxProgress::finish()
{
    TVoltariServices& s = ctx_.services();
    const bool isClone = opt == QLatin1String("clonevm");
    if (!isClone && opt != QLatin1String("createvm"))
        return true;
    QStringList fields;
    if (isClone) {
        fields = PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                             {QStringLiteral("srchost"), srchost},
                             {QStringLiteral("dsthost"), dsthost},
                             {QStringLiteral("srcname"), srcname},
                             {QStringLiteral("dstname"), dstname}});
    } else {
        fields = PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                             {QStringLiteral("vmsip"), vmsip},
                             {QStringLiteral("vmname"), vmname}});
        fields << ExtraParams;
    }
    const QString session = s.SessionId();
    const auto reply = s.Call(isClone ? QStringLiteral("clonevmend") : QStringLiteral("createvmend"), fields);
    // A refusal has been shown by the call layer; only silence is tried again.
    const bool answered = reply || (s.lastCallAnswered() && s.SessionId() == session);
    noteAnswer(answered);
    return answered;
}

void TfmVboxProgress::tmExceuteTimer()
{
    if (!isVisible() || inTick_ || asking_)
        return;
    // No session while the user logs in again after a time-out (or after the
    // server was restarted): a poll now could only fail, so the dialog waits
    // for the new session.
    if (!progress.isEmpty() && ctx_.services().SessionId().isEmpty())
        return;
    tmExceute->stop();
    inTick_ = true;
    bool finished = false;
    if (!progress.isEmpty()) {
        // A completed operation whose finishing request went unanswered is
        // not polled again: only that request is repeated.
        if (!completed_)
            completed_ = poll();
        if (completed_ && !cancelled_)
            finished = finish();
    } else {
        ProgressBar->setValue(qMin(100, ProgressBar->value() + 10));
        if (!ExecuteOnce) {
            ExecuteOnce = true;
            if (opt == QLatin1String("getvmruntimedataandrdp") && OneShot)
                OneShot();
            finished = true;
        }
    }
    inTick_ = false;
    if (cancelled_)
        return;
    if (finished)
        accept();
    else if (isVisible())
        tmExceute->start(pollIntervalMs_);
}

void TfmVboxProgress::cancelOnServer()
{
    TVoltariServices& s = ctx_.services();
    QStringList fields = PostValues({{QStringLiteral("sessionid"), s.SessionId()}});
    if (opt == QLatin1String("createvm") || opt == QLatin1String("deletevm") || opt == QLatin1String("ExportOVA"))
        fields << QStringLiteral("vmsip=") + vmsip;
    else if (opt == QLatin1String("clonevm"))
        fields << QStringLiteral("vmsip=") + dsthost;
    fields << QStringLiteral("progress=") + progress;
    // Cleared first: closing the dialog below must not cancel a second time.
    progress.clear();
    // A cancel sent into an outage is lost (timed out, or refused at the door):
    // it is sent again until the server answers, for a bounded time.
    const QString session = s.SessionId();
    QElapsedTimer trying;
    trying.start();
    while (!s.Call(QStringLiteral("progresscancel"), fields) && !s.lastCallAnswered()) {
        if (TVoltariServices::closing() || s.SessionId() != session || trying.elapsed() >= MaxCancelWaitMs)
            return;
        lblStatus->setText(QStringLiteral("服务器没有回应，正在重试取消 ..."));
        lblStatus->show();
        QEventLoop pause;
        QTimer::singleShot(CancelRetryPauseMs, &pause, &QEventLoop::quit);
        pause.exec();
    }
}

void TfmVboxProgress::btnCancelClick()
{
    tmExceute->stop();
    tmStatus->stop();
    cancelled_ = true;
    cancelOnServer();
    QDialog::done(QDialog::Rejected);
}

void TfmVboxProgress::done(int r)
{
    tmExceute->stop();
    tmStatus->stop();
    if (!progress.isEmpty() && ProgressBar->value() < 100) {
        cancelled_ = true;
        cancelOnServer();
        r = QDialog::Rejected;
    } else if (r == QDialog::Rejected) {
        cancelled_ = true;
    }
    progress.clear();
    QDialog::done(r);
}
