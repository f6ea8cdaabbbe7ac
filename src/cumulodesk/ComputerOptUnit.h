#pragma once
// Sends one operation to every checked machine, one machine per timer tick,
// with a progress bar and a cancel button. Power-on goes out in batches with
// a pause between them, so that the server does not start every machine at once.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <QList>
#include <QStringList>

class QEventLoop;
class QProgressBar;
class QPushButton;
class QTimer;

class TfrmComputerOpt : public QDialog {
    Q_OBJECT
public:
    explicit TfrmComputerOpt(ConsoleContext& ctx, QWidget* parent = nullptr);

    // Runs computerOpt over the context's checked machines; modal. Returns
    // the dialog's result (2 when done or cancelled, as the dialog always closes with Cancel).
    int Execute(const QString& opt);

    QString computerOpt;
    QList<Machine> computers;
    int computerOptIndex = 0;
    QStringList postValues;
    bool bClose = false;
    int poweronDone = 0;
    // Requests of this run the server took, and those it did not.
    int accepted = 0;
    int failed = 0;

public slots:
    void tmDelayTimer();
    void btnCancelClick();
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void pause(int seconds);

    ConsoleContext& ctx_;
    QProgressBar* pBar;
    QPushButton* btnCancel;
    QTimer* tmDelay;
    QEventLoop* pauseLoop_ = nullptr;
};
