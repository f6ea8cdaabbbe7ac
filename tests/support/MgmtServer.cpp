/*
 * Runs the management server binary as a child process for tests and talks to it over HTTP and,
 * optionally, HTTPS. start builds the command line from the options (data file, ports,
 * certificate, request log in the temporary folder) and launches the server through
 * endWithTestProgram. It then reads standard output until the server reports each port it listens
 * on. Requests go through post, which blocks in a local event loop, and requestLog parses the
 * server's JSON-lines log back into LoggedRequest records. stop, kill, restart and setFrozen
 * control the process; restart keeps the old HTTP port.
 */
#include "MgmtServer.h"

#include "ChildProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <sys/resource.h>

namespace testsupport {

namespace {

// The ZANTRO_BIN_DIR environment variable overrides the folder compiled in under the same name.
QString binDir()
{
    const QByteArray env = qgetenv("ZANTRO_BIN_DIR");
    return env.isEmpty() ? QStringLiteral(ZANTRO_BIN_DIR) : QString::fromLocal8Bit(env);
}

// Merges errors into output and returns true only for a normal exit with code 0; a helper still
// running after 30 s is killed, and output says so.
bool run(const QString& program, const QStringList& args, QString* output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(1000);
        *output = program + " did not finish";
        return false;
    }
    *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Each name and value is UTF-8, percent-encoded and joined as name=value with '&'; for example
// {{"u","a b"},{"c","1"}} gives u=a%20b&c=1, and no fields give an empty body.
QByteArray encodeFields(const QList<QPair<QString, QString>>& fields)
{
    QByteArray body;
    for (const auto& f : fields) {
        if (!body.isEmpty())
            body += '&';
        body += f.first.toUtf8().toPercentEncoding() + '=' + f.second.toUtf8().toPercentEncoding();
    }
    return body;
}

}  // namespace

QStringList LoggedRequest::fieldNames() const
{
    QStringList names;
    for (const auto& f : fields)
        names << f.first;
    return names;
}

// Gives the first value logged under name, so later duplicates are not seen; a missing name gives
// an empty string.
QString LoggedRequest::field(const QString& name) const
{
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return {};
}

// Tells a missing field from one logged with an empty value, which field alone cannot.
bool LoggedRequest::hasField(const QString& name) const
{
    return fieldNames().contains(name);
}

MgmtServer::MgmtServer(const MgmtServerOptions& options)
    : options_(options)
{
    start();
}

void MgmtServer::start()
{
    // Each early return below leaves the reason in error_, read through errorText.
    error_.clear();
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    logPath_ = dir_.filePath(QStringLiteral("requests.jsonl"));
    QStringList args;
    // Explicit data wins over demo; with neither, no data option is passed.
    if (!options_.dataJson.isEmpty()) {
        const QString data = dir_.filePath(QStringLiteral("data.json"));
        QFile f(data);
        if (!f.open(QIODevice::WriteOnly) || f.write(options_.dataJson) != options_.dataJson.size()) {
            error_ = QStringLiteral("cannot write the data file");
            return;
        }
        f.close();
        args << QStringLiteral("--data") << data;
    } else if (options_.demo) {
        args << QStringLiteral("--demo");
    }
    if (!options_.stateFile.isEmpty())
        args << QStringLiteral("--state") << options_.stateFile;
    // The HTTP port comes from the options (restart sets it to the last port seen); the port in
    // use is read back from the output below.
    args << QStringLiteral("--http") << QStringLiteral("127.0.0.1:%1").arg(options_.httpPort);
    if (options_.https) {
        // The certificate is made once per temporary folder: caFile_ stays set, so later starts
        // reuse the files.
        if (caFile_.isEmpty() && !generateCertificate())
            return;
        args << QStringLiteral("--https") << QStringLiteral("127.0.0.1:0") << QStringLiteral("--cert")
             << dir_.filePath(QStringLiteral("server.crt")) << QStringLiteral("--key")
             << dir_.filePath(QStringLiteral("server.key"));
    }
    // A negative value leaves the option out; the same holds for opSeconds.
    if (options_.sessionTimeout >= 0)
        args << QStringLiteral("--session-timeout") << QString::number(options_.sessionTimeout);
    if (options_.opSeconds >= 0)
        args << QStringLiteral("--op-seconds") << QString::number(options_.opSeconds);
    args << QStringLiteral("--request-log") << logPath_;
    args << options_.extraArgs;

    process_ = std::make_unique<QProcess>();
    process_->setProgram(program());
    process_->setArguments(args);
    const qint64 limit = options_.fileSizeLimit;
    // The lambda runs in the child before exec, so limit is captured by value. With a non-negative
    // limit, a write past it fails instead of SIGXFSZ ending the server; a negative limit changes
    // nothing.
    endWithTestProgram(*process_, [limit] {
        if (limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit r{rlim_t(limit), rlim_t(limit)};
            setrlimit(RLIMIT_FSIZE, &r);
        }
    });
    process_->start();
    // On failure the QProcess is dropped, so isRunning stays false.
    if (!process_->waitForStarted(10000)) {
        error_ = QStringLiteral("cannot start %1: %2").arg(process_->program(), process_->errorString());
        process_.reset();
        return;
    }

    // Wait for the "listening on" lines.
    static const QRegularExpression line(QStringLiteral("listening on (https?)://[^\\s]*:(\\d+)"));
    QByteArray out;
    QDeadlineTimer deadline(15000);
    // With HTTPS both an http and an https line must appear.
    const int wanted = options_.https ? 2 : 1;
    int seen = 0;
    // Ends on 15 s passing or the server exiting.
    while (seen < wanted && !deadline.hasExpired() && process_->state() == QProcess::Running) {
        process_->waitForReadyRead(200);
        out += process_->readAllStandardOutput();
        seen = 0;
        auto it = line.globalMatch(QString::fromUtf8(out));
        while (it.hasNext()) {
            const auto m = it.next();
            (m.captured(1) == QLatin1String("https") ? httpsPort_ : port_) = m.captured(2).toInt();
            ++seen;
        }
    }
    // The output and errors so far go into error_, then the partly started server is stopped.
    if (seen < wanted) {
        error_ = QStringLiteral("mgmt-server did not report its address: %1 %2")
                     .arg(QString::fromUtf8(out), QString::fromUtf8(process_->readAllStandardError()));
        stop();
    }
}

MgmtServer::~MgmtServer()
{
    stop();
}

bool MgmtServer::generateCertificate()
{
    // A private CA and a server certificate for 127.0.0.1 signed by it.
    const QString ca = dir_.filePath(QStringLiteral("ca.crt"));
    const QString caKey = dir_.filePath(QStringLiteral("ca.key"));
    const QString key = dir_.filePath(QStringLiteral("server.key"));
    const QString csr = dir_.filePath(QStringLiteral("server.csr"));
    const QString crt = dir_.filePath(QStringLiteral("server.crt"));
    const QString ext = dir_.filePath(QStringLiteral("server.ext"));
    QFile e(ext);
    if (!e.open(QIODevice::WriteOnly))
        return false;
    e.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    e.close();
    QString out;
    const QString openssl = QStringLiteral("openssl");
    if (!run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days", "2",
                       "-subj", "/CN=zantro test CA"}, &out)
        || !run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"},
                &out)
        || !run(openssl, {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", crt,
                          "-days", "2", "-extfile", ext}, &out)) {
        error_ = QStringLiteral("openssl failed: ") + out;
        return false;
    }
    // Set only on success; post uses it as the sole CA certificate for HTTPS requests.
    caFile_ = ca;
    return true;
}

bool MgmtServer::isRunning() const
{
    // Needs a port read from the output as well as a running process.
    return process_ && process_->state() == QProcess::Running && port_ > 0;
}

QString MgmtServer::errorText() const
{
    return error_;
}

QString MgmtServer::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

int MgmtServer::port() const
{
    return port_;
}

QString MgmtServer::baseUrl() const
{
    return QStringLiteral("http://") + host();
}

QString MgmtServer::httpsHost() const
{
    // Empty when no HTTPS port was seen, so httpsBaseUrl is empty too.
    return httpsPort_ > 0 ? QStringLiteral("127.0.0.1:%1").arg(httpsPort_) : QString();
}

int MgmtServer::httpsPort() const
{
    return httpsPort_;
}

QString MgmtServer::httpsBaseUrl() const
{
    return httpsPort_ > 0 ? QStringLiteral("https://") + httpsHost() : QString();
}

QString MgmtServer::caFile() const
{
    return caFile_;
}

QString MgmtServer::requestLogPath() const
{
    return logPath_;
}

// Reads the whole file again on each call, one JSON object per line. Blank lines are skipped, a
// line that is not a JSON object gives a record with empty members, and a missing file gives an
// empty list.
QList<LoggedRequest> MgmtServer::requestLog() const
{
    QList<LoggedRequest> list;
    QFile f(logPath_);
    if (!f.open(QIODevice::ReadOnly))
        return list;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        LoggedRequest r;
        r.path = o.value(QStringLiteral("path")).toString();
        r.method = o.value(QStringLiteral("method")).toString();
        // fields is an array of [name, value] pairs, kept in logged order.
        for (const auto& v : o.value(QStringLiteral("fields")).toArray()) {
            const QJsonArray pair = v.toArray();
            r.fields.append({pair.at(0).toString(), pair.at(1).toString()});
        }
        list.append(r);
    }
    return list;
}

QList<LoggedRequest> MgmtServer::requestLog(const QString& method) const
{
    QList<LoggedRequest> list;
    for (const auto& r : requestLog())
        if (r.method == method)
            list.append(r);
    return list;
}

// Blocks in a local event loop until the reply finishes; after 10 s the timer aborts it, which
// also ends the loop. status is 0 when no HTTP status came back, errorText is set only on error,
// and json is empty when the body is not a JSON object.
HttpReply MgmtServer::post(const QString& path, const QByteArray& body, bool https, const QByteArray& contentType) const
{
    HttpReply result;
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl((https ? httpsBaseUrl() : baseUrl()) + path));
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (https) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // Only the generated CA is used to check the server's certificate.
        ssl.setCaCertificates(QSslCertificate::fromPath(caFile_));
        request.setSslConfiguration(ssl);
    }
    QNetworkReply* reply = nam.post(request, body);
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timeout.start(10000);
    loop.exec();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError)
        result.errorText = reply->errorString();
    result.json = QJsonDocument::fromJson(result.body).object();
    reply->deleteLater();
    return result;
}

// Form-posts to /vm/vt4.php over HTTP and keeps only the JSON object of the reply.
QJsonObject MgmtServer::call(const QString& method, const QList<QPair<QString, QString>>& fields) const
{
    return post(QStringLiteral("/vm/vt4.php?method=") + method, encodeFields(fields)).json;
}

QJsonObject MgmtServer::portCall(const QString& method, const QList<QPair<QString, QString>>& fields) const
{
    // Goes over HTTPS whenever the server reported an HTTPS port.
    return post(QStringLiteral("/vt.php?method=") + method, encodeFields(fields), httpsPort_ > 0).json;
}

QString MgmtServer::login(const QString& user, const QString& pass) const
{
    const QJsonObject reply = call(QStringLiteral("login"),
                                   {{"u", user}, {"p", pass}, {"c", "1"}, {"forceLogin", "1"}});
    // Empty when the login fails or the reply lacks data.sessionid.
    return reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("sessionid")).toString();
}

// Returns the exit code only when the server exits normally within 5 s of SIGTERM, or had already
// exited normally. It returns -1 when the server had to be killed, crashed or was never started,
// and process_ is released in every case.
int MgmtServer::stop()
{
    if (!process_)
        return -1;
    int code = -1;
    if (process_->state() != QProcess::NotRunning) {
        setFrozen(false);   // a frozen server could not act on the signal
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(2000);
        } else if (process_->exitStatus() == QProcess::NormalExit) {
            code = process_->exitCode();
        }
    } else if (process_->exitStatus() == QProcess::NormalExit) {
        code = process_->exitCode();
    }
    process_.reset();
    return code;
}

// SIGKILL without a grace period and without an exit code.
void MgmtServer::kill()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    process_.reset();
}

// Each try runs start again with the same options and certificate, every 100 ms for up to 10 s;
// false when none succeeded in time.
bool MgmtServer::restart()
{
    kill();
    // Keeps the address host() gives unchanged across the restart.
    options_.httpPort = port_;
    // The old socket may linger for a moment after the kill.
    QDeadlineTimer deadline(10000);
    for (;;) {
        start();
        if (isRunning())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

namespace {
// The state letter of a thread from /proc ('T' once a stop has taken hold).
char threadState(const QString& statPath)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray line = stat.readAll();
    // The thread name in parentheses may hold ')' or spaces, so the state is two characters past
    // the last ')'; for example "123 (a) b) S 1" gives 'S'.
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : '?';
}

// True only when every thread shows 'T'; an empty or missing task list gives false, so setFrozen
// keeps polling until its deadline.
bool allThreadsStopped(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& id : ids)
        if (threadState(tasks + QLatin1Char('/') + id + QStringLiteral("/stat")) != 'T')
            return false;
    return !ids.isEmpty();
}
} // namespace

void MgmtServer::setFrozen(bool frozen)
{
    // Does nothing unless the server runs; thawing returns at once.
    if (!process_ || process_->state() != QProcess::Running)
        return;
    const qint64 pid = process_->processId();
    ::kill(pid_t(pid), frozen ? SIGSTOP : SIGCONT);
    // A stop is delivered a moment later: a request sent meanwhile would still
    // be answered, so the caller gets control back only once it holds.
    if (frozen) {
        // Polls every millisecond for up to 2 s.
        const QDeadlineTimer deadline(2000);
        while (!allThreadsStopped(pid) && !deadline.hasExpired())
            QThread::msleep(1);
    }
}

qint64 MgmtServer::processId() const
{
    // 0 when there is no process.
    return process_ ? process_->processId() : 0;
}

// Returns the exit code when the server ends normally within msecs, at once if it already has; -1
// on time-out, crash or no process. Unlike stop, it leaves process_ in place.
int MgmtServer::waitForExit(int msecs)
{
    if (!process_)
        return -1;
    if (process_->state() != QProcess::NotRunning && !process_->waitForFinished(msecs))
        return -1;
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

QString MgmtServer::program()
{
    return binDir() + QStringLiteral("/mgmt-server");
}

}  // namespace testsupport
