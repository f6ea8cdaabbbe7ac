#pragma once
// Shared set-up of the port client tests: private data and temporary
// folders, the scripted prompter and launcher, the reference server with a
// box data set, an OpenSSH server of the current user on a free loopback
// port, loopback TCP peers, and a main window logged in through its dialog.

#include "DialogDriver.h"
#include "MgmtServer.h"

#include "platform/Launcher.h"
#include "platform/ScriptedPrompter.h"
#include "portmoor/LoginUnit.h"
#include "portmoor/MainUnit.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

// A TCP echo server on 127.0.0.1 (its own thread), bounded to a few clients.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Sends text through 127.0.0.1:port and returns what came back (empty on failure).
QByteArray EchoThrough(int port, const QByteArray& text);

// sshd started as the current user with a generated host key and client key;
// as root it runs in a user namespace of its own (no privilege separation
// folder needed) and the login user is that namespace's "nobody".
class SshServer {
public:
    SshServer();
    ~SshServer();
    bool running() const;
    QString error;
    int port = 0;
    QString user;          // the login user
    QString fingerprint;   // "SHA256:..." of the host key
    QString ppk;           // client key for the tunnel program
    QString dir() const { return dir_.path(); }
    // A second host key's fingerprint (a server that is not this one).
    QString otherFingerprint;

private:
    bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr);
    QTemporaryDir dir_;
    QProcess proc_;
};

struct BoxComputerSpec {
    int id;
    QString name;
    QString ip;
    int vncport;
    int rdpport;
    int powerstatus;
    QList<QPair<QString, QString>> ports;   // cport, localport
};

// Users admin/admin and user1/user1, one box "ZT0001" at 127.0.0.1 whose
// cloud ports map box ports to public ports (0: the server's HTTPS port).
QByteArray BoxDataSet(bool portForward, const QList<BoxComputerSpec>& computers,
                      const QList<QPair<QString, int>>& cloudPorts);
QList<BoxComputerSpec> ThreeComputers();

class PortTest : public ::testing::Test {
protected:
    PortTest();
    ~PortTest() override;

    void startServer(const QByteArray& data, int sessionTimeout = -1);
    QString appDir() const;                 // XDG_DATA_HOME/zantro
    void writeIni(const QStringList& systemLines);
    QString iniValue(const QString& key, const QString& section = QStringLiteral("system")) const;
    void writeHosts(const QStringList& lines);
    QStringList readHosts() const;
    // The settings that point the program at the test's server and sshd.
    // With ssh: cloud tunnel mode through it.
    QStringList cloudSettings(const SshServer* ssh = nullptr) const;

    // Starts a main window; each login dialog shown is handed to answer.
    std::unique_ptr<TfrmMain> startMain(std::function<void(TfrmLogin&)> answer, bool* started = nullptr);
    // Fills the dialog and clicks "登  录"; the dialog is cancelled when it stays open.
    static void fillAndLogin(TfrmLogin& dlg, const QString& server, const QString& user, const QString& pass,
                             bool proxy, bool cancelWhenOpen = true);
    std::unique_ptr<TfrmMain> loggedIn(const QString& server, bool proxy, const QString& user = QStringLiteral("admin"),
                                       const QString& pass = QStringLiteral("admin"));

    static QStringList columnTexts(const TfrmMain& w, int column);
    static int rowNamed(const TfrmMain& w, const QString& name);

    QTemporaryDir dataHome_;
    QTemporaryDir tmpHome_;
    platform::ScriptedPrompter prompter;
    platform::RecordingLauncher launcher;
    std::unique_ptr<testsupport::MgmtServer> server;
    QStringList endedByName;

private:
    QByteArray oldData_ = qgetenv("XDG_DATA_HOME");
    QByteArray oldTmp_ = qgetenv("TMPDIR");
};

class QSslServer;

// An HTTPS peer on 127.0.0.1 that answers each POST with what reply() gives
// for its path and body (status, body). Served by the calling thread's event
// loop, which the client's synchronous posts keep running.
class FakeHttpsPeer {
public:
    FakeHttpsPeer();
    ~FakeHttpsPeer();
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    QString caFile() const { return dir_.filePath(QStringLiteral("ca.crt")); }
    std::function<QPair<int, QByteArray>(const QString& path, const QByteArray& body)> reply;
    // Milliseconds the answer to a path is held back (a slow server); none when unset.
    std::function<int(const QString& path)> delay;
    QList<QPair<QString, QByteArray>> requests;

private:
    QTemporaryDir dir_;
    std::unique_ptr<QSslServer> server_;
    int port_ = 0;
};
