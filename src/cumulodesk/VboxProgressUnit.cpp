#include "cumulodesk/VboxProgressUnit.h"

#include "common/VoltariServices.h"
#include "cumulodesk/ComputerList.h"
#include "platform/StringList.h"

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
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    auto* box = new QVBoxLayout(this);
    box->addWidget(ProgressBar);
    box->addWidget(btnCancel, 0, Qt::AlignRight);
    tmExceute = new QTimer(this);
    tmExceute->setObjectName(QStringLiteral("tmExceute"));
    tmExceute->setInterval(1000);
    connect(tmExceute, &QTimer::timeout, this, &TfmVboxProgress::tmExceuteTimer);
    connect(btnCancel, &QPushButton::clicked, this, &TfmVboxProgress::btnCancelClick);
}

int TfmVboxProgress::percent() const
{
    return ProgressBar->value();
}

void TfmVboxProgress::Start()
{
    cancelled_ = false;
    failedPolls_ = 0;
    ProgressBar->setValue(0);
    tmExceute->start();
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

void TfmVboxProgress::tmExceuteTimer()
{
    if (!isVisible() || inTick_)
        return;
    // No session while the user logs in again after a time-out (or after the
    // server was restarted): a poll now could only fail and count against
    // the operation, so the dialog waits for the new session.
    if (!progress.isEmpty() && ctx_.services().SessionId().isEmpty())
        return;
    tmExceute->stop();
    inTick_ = true;
    const bool isClone = opt == QLatin1String("clonevm");
    TVoltariServices& s = ctx_.services();
    bool finished = false;
    bool failed = false;
    if (!progress.isEmpty()) {
        const auto reply = s.Call(QStringLiteral("progressget"),
                                  PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                              {QStringLiteral("progress"), progress},
                                              {QStringLiteral("vmsip"), isClone ? dsthost : vmsip}}));
        // A poll without reply is tried again, but not for ever: an operation
        // the server no longer knows (cancelled elsewhere, failed) would keep
        // the dialog open and report the same failure every second.
        failedPolls_ = reply ? 0 : failedPolls_ + 1;
        failed = failedPolls_ >= kMaxFailedPolls;
        if (reply && !cancelled_) {
            const QJsonObject info = reply->value(QStringLiteral("data")).toObject()
                                         .value(QStringLiteral("info")).toObject();
            qint64 pct = 0;
            if (JsonInteger(info.value(QStringLiteral("percent")), pct))
                ProgressBar->setValue(int(qBound<qint64>(qint64(0), pct, qint64(100))));
            const bool completed = info.value(QStringLiteral("completed")).toBool(false);
            if (ProgressBar->value() >= 100 || completed) {
                finished = true;
                if (isClone) {
                    s.Call(QStringLiteral("clonevmend"),
                           PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                       {QStringLiteral("srchost"), srchost},
                                       {QStringLiteral("dsthost"), dsthost},
                                       {QStringLiteral("srcname"), srcname},
                                       {QStringLiteral("dstname"), dstname}}));
                } else if (opt == QLatin1String("createvm")) {
                    QStringList fields = PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                                     {QStringLiteral("vmsip"), vmsip},
                                                     {QStringLiteral("vmname"), vmname}});
                    fields << ExtraParams;
                    s.Call(QStringLiteral("createvmend"), fields);
                }
            }
        }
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
    if (failed) {
        progress.clear();   // nothing left to cancel
        QDialog::done(QDialog::Rejected);
    } else if (finished)
        accept();
    else if (isVisible())
        tmExceute->start();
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
    s.Call(QStringLiteral("progresscancel"), fields);
}

void TfmVboxProgress::btnCancelClick()
{
    tmExceute->stop();
    cancelled_ = true;
    cancelOnServer();
    QDialog::done(QDialog::Rejected);
}

void TfmVboxProgress::done(int r)
{
    tmExceute->stop();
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
