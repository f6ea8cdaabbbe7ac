#include "platform/SingleInstance.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSharedMemory>
#include <QWidget>
#include <cstring>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace platform {

namespace {

QString userTag()
{
#ifdef Q_OS_UNIX
    return QString::number(getuid());
#else
    return qEnvironmentVariable("USERNAME");
#endif
}

const char restoreCommand[] = "restore\n";

} // namespace

SingleInstance::SingleInstance(const QString& mappingName, QObject* parent)
    : QObject(parent), mappingName_(mappingName)
{
    // Per user: another user's instance is not ours to raise.
    const QString key = mappingName + QLatin1Char('-') + userTag();
    const QByteArray h = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
#ifdef Q_OS_UNIX
    serverName_ = tempDir() + QStringLiteral("si-") + QString::fromLatin1(h);
#else
    serverName_ = QStringLiteral("zantro-si-") + QString::fromLatin1(h);
#endif
    shm_ = new QSharedMemory(key, this);
    // Open it when it exists, else create it with a zero in it.
    if (shm_->attach()) {
        haveView_ = true;
    } else if (shm_->create(sizeof(qint32))) {
        shm_->lock();
        std::memset(shm_->data(), 0, sizeof(qint32));
        shm_->unlock();
        haveView_ = true;
    } else if (shm_->error() == QSharedMemory::AlreadyExists && shm_->attach()) {
        haveView_ = true;
    }
}

SingleInstance::~SingleInstance()
{
    if (haveView_ && server_ && shm_->lock()) {
        // Leave the block free for the next start.
        qint32 stored = 0;
        std::memcpy(&stored, shm_->data(), sizeof stored);
        if (stored == qint32(QCoreApplication::applicationPid())) {
            stored = 0;
            std::memcpy(shm_->data(), &stored, sizeof stored);
        }
        shm_->unlock();
    }
    if (server_)
        server_->close();
    if (shm_->isAttached())
        shm_->detach();
}

bool SingleInstance::startServer()
{
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(serverName_);
    if (!server_->listen(serverName_))
        return false;
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::handleConnection);
    return true;
}

bool SingleInstance::askRunning()
{
    QLocalSocket sock;
    sock.connectToServer(serverName_);
    if (!sock.waitForConnected(2000))
        return false;
    sock.write(restoreCommand);
    if (!sock.waitForBytesWritten(2000))
        return false;
    // Wait for the answer so that the running instance has taken the request.
    sock.waitForReadyRead(2000);
    sock.disconnectFromServer();
    return true;
}

bool SingleInstance::AppHasRun()
{
    if (!haveView_)
        return false;   // no block: run normally
    if (!shm_->lock())
        return false;
    qint32 stored = 0;
    std::memcpy(&stored, shm_->data(), sizeof stored);
    bool otherRuns = false;
    if (stored != 0 && stored != qint32(QCoreApplication::applicationPid()))
        otherRuns = askRunning();   // false: it ended without clearing the block
    if (!otherRuns) {
        qint32 me = qint32(QCoreApplication::applicationPid());
        std::memcpy(shm_->data(), &me, sizeof me);
        startServer();
    }
    shm_->unlock();
    return otherRuns;
}

void SingleInstance::setWindow(QWidget* window)
{
    window_ = window;
}

void SingleInstance::handleConnection()
{
    while (QLocalSocket* s = server_->nextPendingConnection()) {
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QLocalSocket::readyRead, this, [this, s] {
            QByteArray req = s->readAll();
            if (req.contains("restore")) {
                s->write("ok\n");
                s->flush();
                bringForward();
                emit restoreRequested();
            }
        });
    }
}

void SingleInstance::bringForward()
{
    // A window the program hid on purpose (say, while it asks for a new
    // login) stays hidden; a minimised one comes back.
    if (window_ && window_->isVisible()) {
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    // The running instance's open dialog comes to the front too.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (modal != window_ && modal->isVisible() && modal->isEnabled()) {
            modal->raise();
            modal->activateWindow();
        }
    }
}

} // namespace platform
