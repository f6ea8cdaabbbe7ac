#pragma once
// Follows one server-side operation by its progress id, polling once a second,
// and sends the operation's finishing request when it completes. While the
// server does not answer it keeps trying, less often as the silence goes on,
// says so on one status line, and after a long silence asks the user whether
// to wait on or cancel. Without a progress id it is the waiting dialog of a
// one-shot step (opening a desktop), which the user can cancel before or
// while it runs.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class TfmVboxProgress : public QDialog {
    Q_OBJECT
public:
    explicit TfmVboxProgress(ConsoleContext& ctx, QWidget* parent = nullptr);

    QString opt;        // "deletevm", "clonevm", "createvm", "ExportOVA", "getvmruntimedataandrdp"
    QString subopt;     // for desktops: "rdp", "vnc" or "vrdp"
    QString progress;   // the server's progress id; empty in the one-shot use
    QString vmname;
    QString vmsip;
    QString srcname;
    QString dstname;
    QString srchost;
    QString dsthost;
    QStringList ExtraParams;   // "name=value" lines for "createvmend"
    bool ExecuteOnce = false;
    // The one-shot step, run on the first tick without a progress id.
    std::function<void()> OneShot;

    // Bar to 0, timer on; then show it modally (exec).
    void Start();
    // Set while the user's cancel (or closing) ended the dialog; a one-shot
    // step checks it after each request and stops.
    bool cancelled() const { return cancelled_; }
    int percent() const;
    // The status line: empty while the server answers.
    QString statusText() const;
    // Seconds of silence after which the user is asked, and the longest
    // pause between two tries while the server is silent.
    static constexpr int OutageQuestionSeconds = 60;
    static constexpr int MaxPollIntervalMs = 8000;
    static constexpr int MaxCancelWaitMs = 180000;
    static constexpr int CancelRetryPauseMs = 2000;

public slots:
    void tmExceuteTimer();
    void btnCancelClick();
    void done(int r) override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void cancelOnServer();
    // One poll; true when the operation has completed.
    bool poll();
    // The finishing request of a completed operation; true when it was answered.
    bool finish();
    // Notes whether the server answered the last request: the pause until
    // the next try, the status line.
    void noteAnswer(bool answered);
    // The status line and, after a long silence, the question (tmStatus).
    void watchSilence();

    ConsoleContext& ctx_;
    QProgressBar* ProgressBar;
    QLabel* lblStatus;
    QPushButton* btnCancel;
    QTimer* tmExceute;
    QTimer* tmStatus;
    bool cancelled_ = false;
    bool inTick_ = false;
    bool asking_ = false;
    // Completed on the server; the finishing request is still to be answered.
    bool completed_ = false;
    int pollIntervalMs_ = 1000;
    // Since the server last answered, and since the user last chose to wait on.
    QElapsedTimer sinceAnswer_;
    QElapsedTimer sinceAsked_;
};
