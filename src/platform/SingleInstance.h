#pragma once
// One running instance per program and user. A small named shared-memory
// block records the first instance; a second start asks it, through a local
// socket, to restore and raise its window, and then ends without showing
// anything.

#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QSharedMemory;
class QWidget;

namespace platform {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Opens or creates the block for mappingName (CreateMapFile).
    explicit SingleInstance(const QString& mappingName, QObject* parent = nullptr);
    // Releases the block and the socket (FreeMapFile).
    ~SingleInstance() override;

    // True when another instance runs: it has been asked to come forward and
    // this one should end. False: this process is now the running instance.
    bool AppHasRun();

    // The window a later start restores and raises.
    void setWindow(QWidget* window);

signals:
    // Emitted after a later start asked this instance to come forward.
    void restoreRequested();

private:
    void handleConnection();
    void bringForward();
    bool startServer();
    bool askRunning();

    QString mappingName_;
    QString serverName_;
    QSharedMemory* shm_ = nullptr;
    QLocalServer* server_ = nullptr;
    QPointer<QWidget> window_;
    bool haveView_ = false;
};

} // namespace platform
