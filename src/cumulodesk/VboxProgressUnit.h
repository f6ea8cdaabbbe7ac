#pragma once
// Follows one server-side operation by its progress id, polling once a second,
// and sends the operation's finishing request when it completes. Without a
// progress id it is the waiting dialog of a one-shot step (opening a desktop),
// which the user can cancel before or while it runs.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <QStringList>
#include <functional>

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

public slots:
    void tmExceuteTimer();
    void btnCancelClick();
    void done(int r) override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void cancelOnServer();

    ConsoleContext& ctx_;
    QProgressBar* ProgressBar;
    QPushButton* btnCancel;
    QTimer* tmExceute;
    bool cancelled_ = false;
    bool inTick_ = false;
    int failedPolls_ = 0;
    static constexpr int kMaxFailedPolls = 3;
};
