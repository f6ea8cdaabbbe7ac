#pragma once
// The port check shown before a desktop is opened: a window that counts its
// caption down while a worker thread tries one connection.

#include <QDialog>
#include <QThread>
#include <atomic>
#include <memory>

class QLabel;
class QTimer;

class TCheckPortThread : public QThread {
    Q_OBJECT
public:
    QString host;
    QString port;
    int TimeOut = 5;
    // Shared with the window, which may read it after the thread is gone.
    std::shared_ptr<std::atomic<bool>> portIsOK = std::make_shared<std::atomic<bool>>(false);

protected:
    void run() override;
};

class TfrmCheckPort : public QDialog {
    Q_OBJECT
public:
    explicit TfrmCheckPort(QWidget* parent = nullptr);

    QString host;
    QString port;
    int TimeOut = 5;
    bool portIsOK = false;

protected:
    void showEvent(QShowEvent* e) override;

private slots:
    void tmCheckerTimer();

private:
    void UpdateCaption();

    QLabel* lblHostPort;
    QTimer* tmChecker;
    bool started_ = false;
};

// Shows the check window modally; true when host:port accepted a connection.
bool CheckPort(const QString& host, const QString& port, QWidget* parent = nullptr);
