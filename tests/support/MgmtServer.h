#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

// How to start the reference management server.
struct MgmtServerOptions {
    bool demo = true;            // --demo (ignored when dataJson is set)
    QByteArray dataJson;         // written to a temporary file and passed with --data
    QString stateFile;           // --state FILE
    int sessionTimeout = -1;     // --session-timeout SECONDS (server default when negative)
    int opSeconds = -1;          // --op-seconds SECONDS (server default when negative)
    bool https = false;          // also listen on HTTPS with a freshly generated certificate
    bool http = true;            // listen on HTTP (on a free loopback port unless httpPort is set)
    int httpPort = 0;            // HTTP port on 127.0.0.1; 0 picks a free one
    QStringList extraArgs;
    // Limits the size of each file the server writes, as a full disk would
    // (its writes fail; the signal for it is ignored). -1: no limit.
    qint64 fileSizeLimit = -1;
};

// One line of the server's request log.
struct LoggedRequest {
    QString path;                              // "/vm/vt4.php", "/vt.php", ...
    QString method;                            // "login", "listvm", ...
    QList<QPair<QString, QString>> fields;     // in the order received

    QStringList fieldNames() const;
    QString field(const QString& name) const;  // first value, empty when absent
    bool hasField(const QString& name) const;
};

// Reply of post(): HTTP status (0 when the request failed), body and, when the
// body is a JSON object, that object.
struct HttpReply {
    int status = 0;
    QByteArray body;
    QJsonObject json;
    QString errorText;
};

// Starts ZANTRO_BIN_DIR/mgmt-server on a free loopback port, waits until it
// listens, and stops it when destroyed.
class MgmtServer {
public:
    explicit MgmtServer(const MgmtServerOptions& options = {});
    ~MgmtServer();
    MgmtServer(const MgmtServer&) = delete;
    MgmtServer& operator=(const MgmtServer&) = delete;

    bool isRunning() const;
    QString errorText() const;     // why it did not start, with the server's output

    QString host() const;          // "127.0.0.1:PORT" (HTTP)
    int port() const;
    QString baseUrl() const;       // "http://127.0.0.1:PORT"
    QString httpsHost() const;     // "127.0.0.1:PORT" (HTTPS), empty without HTTPS
    int httpsPort() const;
    QString httpsBaseUrl() const;  // "https://127.0.0.1:PORT"
    QString caFile() const;        // certificate authority that signed the HTTPS certificate

    QString requestLogPath() const;
    QList<LoggedRequest> requestLog() const;
    QList<LoggedRequest> requestLog(const QString& method) const;  // only this method

    // POST of a raw body (form content type unless given) to path, which may
    // carry a query ("/vm/vt4.php?method=listvm"). Waits up to 10 s.
    HttpReply post(const QString& path, const QByteArray& body, bool https = false,
                   const QByteArray& contentType = "application/x-www-form-urlencoded; charset=UTF-8") const;
    // Console method with percent-encoded fields, answered JSON object.
    QJsonObject call(const QString& method, const QList<QPair<QString, QString>>& fields) const;
    // Port client method over HTTPS ("/vt.php?method=...").
    QJsonObject portCall(const QString& method, const QList<QPair<QString, QString>>& fields) const;
    // Console login with forceLogin=1; the session id or empty.
    QString login(const QString& user, const QString& pass) const;

    // Stops the server (SIGTERM) and returns its exit code (-1 when it had to be killed).
    int stop();
    // Ends the server at once (SIGKILL), as a crash or power loss would.
    void kill();
    // Starts the server again on the same HTTP port with the same options
    // (a fresh process: sessions and long operations of the old one are gone).
    // Tries for a few seconds while the port is still taken; false when it
    // could not start (errorText says why).
    bool restart();
    // Freezes (SIGSTOP) or thaws (SIGCONT) the server: a frozen server
    // accepts connections and answers nothing.
    void setFrozen(bool frozen);
    // The server's process id (0 when not running), and its exit code once it
    // ended by itself within msecs (-1 when it is still running or crashed).
    qint64 processId() const;
    int waitForExit(int msecs);

    // The mgmt-server program that the tests run.
    static QString program();

private:
    void start();
    bool generateCertificate();

    MgmtServerOptions options_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    QString error_;
    int port_ = 0;
    int httpsPort_ = 0;
    QString logPath_;
    QString caFile_;
};

}  // namespace testsupport
