/*
 * Shared fixtures for the port tests: a threaded TCP echo server, a throwaway sshd with generated
 * keys, JSON data for the management server, a PortTest base class, and a scripted HTTPS peer.
 * PortTest points XDG_DATA_HOME and TMPDIR at its own temporary folders, clears the environment
 * overrides, and restores the old values when it is destroyed. Tests write the ini and host files
 * under appDir(), start the server with startServer(), and open the main window through
 * startMain() or loggedIn(). SshServer and FakeHttpsPeer return early from a failed setup step
 * instead of throwing.
 */
#include "PortFixture.h"

#include "common/VoltariServices.h"
#include "common/ZTListView.h"
#include "platform/IniFile.h"
#include "platform/TextFile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------- echo server

EchoServer::EchoServer()
{
    // Binding to port 0 on loopback lets the system pick a free port, which getsockname then reads
    // back into port_.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accept loop polls with a 100 ms timeout, so it notices stop_ within about that time, and
    // it stops accepting after 32 clients. Each client gets a thread that echoes what it reads
    // until the peer closes, a write comes up short, or stop_ is set.
    thread_ = std::thread([this] {
        std::vector<std::thread> clients;
        while (!stop_ && clients.size() < 32) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            ++accepted_;
            clients.emplace_back([this, c] {
                char buf[4096];
                while (!stop_) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 100) <= 0)
                        continue;
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    // A read of 0 means the peer closed. A failed or partial write also ends this
                    // client.
                    if (n <= 0 || ::write(c, buf, size_t(n)) != n)
                        break;
                }
                ::close(c);
            });
        }
        // Client threads are joined before the accept thread returns, so joining thread_ in the
        // destructor waits for all of them.
        for (auto& t : clients)
            t.join();
    });
}

EchoServer::~EchoServer()
{
    // stop_ must be set before the join, or the loops would never end. fd_ is closed only after
    // the thread has stopped using it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

QByteArray EchoThrough(int port, const QByteArray& text)
{
    // Sends text once to the given loopback port and collects replies until as many bytes as were
    // sent have come back, the peer closes, or 50 polls of 100 ms (about 5 s) pass. The result is
    // empty if connecting or writing failed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(port));
    QByteArray got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::write(fd, text.constData(), size_t(text.size())) == text.size()) {
        char buf[4096];
        for (int i = 0; i < 50 && got.size() < text.size(); ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, int(n));
        }
    }
    ::close(fd);
    return got;
}

// ---------------------------------------------------------------- sshd

bool SshServer::run(const QString& program, const QStringList& args, QByteArray* out)
{
    // The tool runs for up to 20 s with its error output merged into its output. A timeout, crash
    // or nonzero exit sets error to the tool's output and returns false; on success the output
    // goes to out when given.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    if (out)
        *out = p.readAll();
    return true;
}

// Generates a host key, a second key whose fingerprint goes to otherFingerprint, and a client key
// that is converted to .ppk and authorized. It then writes a config and starts sshd in the
// foreground on a free loopback port. A failed step returns before sshd starts, so running() stays
// false.
SshServer::SshServer()
{
    const QString d = dir_.path();
    QByteArray out;
    // -N "" makes keys without a passphrase, and -q keeps ssh-keygen quiet.
    if (!run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/hostkey"})
        || !run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/otherkey"})
        || !run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/client"})
        || !run("puttygen", {d + "/client", "-O", "private", "-o", d + "/client.ppk"})
        || !QFile::copy(d + "/client.pub", d + "/authorized_keys"))
        return;
    for (auto [file, target] : {std::pair{QStringLiteral("/hostkey.pub"), &fingerprint},
                                std::pair{QStringLiteral("/otherkey.pub"), &otherFingerprint}}) {
        if (!run("ssh-keygen", {"-lf", d + file}, &out))
            return;
        *target = QString::fromLatin1(out).split(QLatin1Char(' ')).value(1);
    }
    ppk = d + "/client.ppk";
    QFile cfg(d + "/sshd_config");
    cfg.open(QIODevice::WriteOnly);
    // %1 is the key folder. StrictModes no skips sshd's owner and mode checks on these files, and
    // AllowTcpForwarding allows the tunnels the tests use.
    cfg.write(QStringLiteral("ListenAddress 127.0.0.1\nHostKey %1/hostkey\nAuthorizedKeysFile %1/authorized_keys\n"
                             "PidFile none\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                             "PubkeyAuthentication yes\nAllowTcpForwarding yes\nStrictModes no\nUsePAM no\n"
                             "PermitRootLogin prohibit-password\nLogLevel VERBOSE\n")
                  .arg(d)
                  .toUtf8());
    cfg.close();
    QString program = QStringLiteral("/usr/sbin/sshd");
    QStringList prefix;
    if (::geteuid() == 0) {
        // As root sshd insists on its system privilege separation folder; in
        // a user namespace of its own it runs as an ordinary user.
        prefix = {QStringLiteral("-U"), program};
        program = QStringLiteral("unshare");
        user = QStringLiteral("nobody");
    } else {
        // Outside the root case, clients log in as the current user.
        user = QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
    }
    // The free port may be taken between the probe and sshd's bind: retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            // The probe is closed at the end of this block, so the port is free again when sshd is
            // started on it.
            port = probe.serverPort();
        }
        proc_.setProcessChannelMode(QProcess::MergedChannels);
        // setStandardOutputFile truncates by default, so each attempt's log starts empty and
        // cannot show an earlier port's ready line. -e sends sshd's log to stderr, which is merged
        // into this file.
        proc_.setStandardOutputFile(d + "/sshd.log");
        proc_.start(program, prefix + QStringList{"-D", "-e", "-f", d + "/sshd_config", "-p", QString::number(port)});
        // Ready when sshd itself says so: a connection alone could reach
        // another program that took the port meanwhile.
        const QByteArray ready = "Server listening on 127.0.0.1 port " + QByteArray::number(port);
        // The log is checked every 50 ms for up to 200 rounds (about 10 s), stopping early if sshd
        // exits.
        for (int i = 0; i < 200 && proc_.state() != QProcess::NotRunning; ++i) {
            QFile log(d + "/sshd.log");
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains(ready))
                return;
            QTest::qWait(50);
        }
        // A failed attempt's sshd is killed before the next port is tried. After three failures,
        // error holds the last log.
        proc_.kill();
        proc_.waitForFinished(2000);
    }
    QFile log(d + "/sshd.log");
    log.open(QIODevice::ReadOnly);
    error = QStringLiteral("sshd did not start: ") + QString::fromLocal8Bit(log.readAll());
}

SshServer::~SshServer()
{
    if (proc_.state() != QProcess::NotRunning) {
        // sshd first gets SIGTERM and is killed only if it is still up after 3 s.
        proc_.terminate();
        if (!proc_.waitForFinished(3000))
            proc_.kill();
        proc_.waitForFinished(2000);
    }
}

bool SshServer::running() const
{
    // True only if setup set no error and sshd has not exited since.
    return error.isEmpty() && proc_.state() == QProcess::Running;
}

// ---------------------------------------------------------------- data

QByteArray BoxDataSet(bool portForward, const QList<BoxComputerSpec>& computers,
                      const QList<QPair<QString, int>>& cloudPorts)
{
    // Builds a compact JSON data set: a fixed host, two users, no machines, and one box. The box's
    // portForward flag, cloud port map and computers come from the arguments. Each computer's
    // ports become cport/localport pairs, and only the computer with id 1 gets filetransfer "1".
    QJsonArray cs;
    for (const BoxComputerSpec& c : computers) {
        QJsonArray ports;
        for (const auto& p : c.ports)
            ports.append(QJsonObject{{"cport", p.first}, {"localport", p.second}});
        cs.append(QJsonObject{{"id", c.id}, {"name", c.name}, {"ip", c.ip}, {"vncport", c.vncport},
                              {"rdpport", c.rdpport}, {"powerstatus", c.powerstatus},
                              {"filetransfer", c.id == 1 ? "1" : "0"}, {"ports", ports}});
    }
    QJsonObject cp;
    for (const auto& p : cloudPorts)
        cp.insert(p.first, p.second);
    QJsonObject root{
        {"host", QJsonObject{{"address", "127.0.0.1"}, {"cpus", 8}, {"memorySize", 32768}, {"baseUsedMB", 2048}}},
        {"users", QJsonArray{QJsonObject{{"user", "admin"}, {"pass", "admin"}, {"vmid", ""}},
                             QJsonObject{{"user", "user1"}, {"pass", "user1"}, {"vmid", ""}}}},
        {"machines", QJsonArray{}},
        {"boxes", QJsonArray{QJsonObject{{"id", "ZT0001"}, {"type", "ZT-2000"}, {"cloudServer", "127.0.0.1"},
                                         {"address", "127.0.0.1"}, {"portForward", portForward},
                                         {"cloudPorts", cp}, {"computers", cs}}}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

QList<BoxComputerSpec> ThreeComputers()
{
    // Fields follow the order BoxDataSet reads: id, name, ip, vncport, rdpport, powerstatus,
    // ports. The three computers have power states 1, 0 and 2. The second has "null" as its ip,
    // zero ports and nothing published.
    return {{1, "office-pc", "192.168.10.21", 5911, 3389, 1, {{"3389", "13389"}, {"5900", "15900"}, {"80", "10080"}}},
            {2, "lab-pc", "null", 0, 0, 0, {}},
            {3, "server-01", "192.168.10.30", 5912, 13390, 2, {{"443", "10443"}}}};
}

// ---------------------------------------------------------------- fixture

PortTest::PortTest()
{
    // These are set before anything reads the paths, so the program's data and temporary folders
    // land in folders this fixture owns.
    qputenv("XDG_DATA_HOME", dataHome_.path().toLocal8Bit());
    qputenv("TMPDIR", tmpHome_.path().toLocal8Bit());
    // With the overrides cleared, settings come only from the ini file the test writes.
    for (const char* env : {"ZANTRO_CA_FILE", "ZANTRO_DISCOVERY", "ZANTRO_RDP_CLIENT", "ZANTRO_SSH_PORT",
                            "ZANTRO_SSH_USER", "ZANTRO_SSH_KEY_FILE", "ZANTRO_SSH_HOST_KEY", "ZANTRO_CLOUD_DIRECTORY",
                            "ZANTRO_CLOUD_SERVICE_PORT", "ZANTRO_BOX_SERVICE_PORT"})
        qunsetenv(env);
    // Resets the closing flag, so a closing state left by an earlier test does not carry over.
    TVoltariServices::setClosing(false);
}

PortTest::~PortTest()
{
    // The hook's lambda captures this fixture, so it is cleared before the fixture goes away.
    TfrmMain::OnLoginDialog = nullptr;
    TVoltariServices::setClosing(false);
    // The server is stopped before the environment variables get back the values kept in oldData_
    // and oldTmp_.
    server.reset();
    qputenv("XDG_DATA_HOME", oldData_);
    qputenv("TMPDIR", oldTmp_);
}

void PortTest::startServer(const QByteArray& data, int sessionTimeout)
{
    testsupport::MgmtServerOptions o;
    o.dataJson = data;
    o.https = true;
    o.sessionTimeout = sessionTimeout;
    server = std::make_unique<testsupport::MgmtServer>(o);
    // ASSERT in a void function only returns, but it fails the current test with the server's
    // error text.
    ASSERT_TRUE(server->isRunning()) << server->errorText().toStdString();
}

QString PortTest::appDir() const
{
    return dataHome_.path() + QStringLiteral("/zantro");
}

void PortTest::writeIni(const QStringList& systemLines)
{
    // Any existing ini is replaced by one [system] section of CRLF-ended "Name=value" lines, for
    // example those from cloudSettings().
    QDir().mkpath(appDir());
    QFile f(appDir() + QStringLiteral("/zantro.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[system]\r\n");
    for (const QString& l : systemLines)
        f.write(l.toUtf8() + "\r\n");
}

QString PortTest::iniValue(const QString& key, const QString& section) const
{
    return platform::IniFile(appDir() + QStringLiteral("/zantro.ini")).readString(section, key);
}

void PortTest::writeHosts(const QStringList& lines)
{
    QDir().mkpath(appDir());
    ASSERT_TRUE(platform::writeLines(appDir() + QStringLiteral("/host.txt"), lines));
}

QStringList PortTest::readHosts() const
{
    return platform::readLines(appDir() + QStringLiteral("/host.txt"));
}

QStringList PortTest::cloudSettings(const SshServer* ssh) const
{
    // This reads server, so startServer() must have run first.
    QStringList l{QStringLiteral("TrustedCAFile=") + server->caFile(),
                  QStringLiteral("CloudDirectory=") + server->httpsHost(),
                  QStringLiteral("CloudServicePort=%1").arg(server->httpsPort())};
    // Through a tunnel the box's management port is the server's own port;
    // published ports map box port 443 to it.
    // A loaded test machine may need more than the default five seconds for
    // the SSH handshake; the count itself is covered elsewhere.
    if (ssh)
        l << QStringLiteral("SSHTimeoutCounter=20") << QStringLiteral("BoxServicePort=%1").arg(server->httpsPort()) << QStringLiteral("SSHPort=%1").arg(ssh->port) << QStringLiteral("SSHUser=") + ssh->user
          << QStringLiteral("SSHKeyFile=") + ssh->ppk << QStringLiteral("SSHHostKey=") + ssh->fingerprint;
    return l;
}

std::unique_ptr<TfrmMain> PortTest::startMain(std::function<void(TfrmLogin&)> answer, bool* started)
{
    // The answer is posted with a zero timer, so it runs once the dialog's own event loop is
    // running rather than before the dialog shows. Using &dlg as the timer context means the
    // answer is dropped if the dialog is destroyed first.
    TfrmMain::OnLoginDialog = [answer](TfrmLogin& dlg) {
        QTimer::singleShot(0, &dlg, [&dlg, answer] { answer(dlg); });
    };
    auto w = std::make_unique<TfrmMain>();
    // Each process name the window asks to end is recorded in endedByName.
    w->EndProcesses = [this](const QString& name) { endedByName << name; };
    const bool ok = w->Startup();
    // The window is returned whether or not Startup succeeded; only started tells which.
    if (started)
        *started = ok;
    return w;
}

void PortTest::fillAndLogin(TfrmLogin& dlg, const QString& server, const QString& user, const QString& pass,
                            bool proxy, bool cancelWhenOpen)
{
    auto* proxyBox = dlg.findChild<QCheckBox*>("cbProxy");
    // Clicking, rather than setting the state, flips the box only when needed and runs its click
    // handling.
    if (proxyBox->isChecked() != proxy)
        proxyBox->click();
    dlg.findChild<QComboBox*>("cbHost")->setEditText(server);
    auto* u = dlg.findChild<QLineEdit*>("edtUser");
    u->clear();
    // keyClicks types like a user, so the fields' text-change handling runs.
    QTest::keyClicks(u, user);
    auto* p = dlg.findChild<QLineEdit*>("edtPasswd");
    p->clear();
    QTest::keyClicks(p, pass);
    QTest::mouseClick(dlg.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    // If the dialog is still open after OK, rejecting it ends its loop so Startup can return.
    if (cancelWhenOpen && dlg.isVisible())
        dlg.reject();
}

std::unique_ptr<TfrmMain> PortTest::loggedIn(const QString& serverText, bool proxy, const QString& user,
                                             const QString& pass)
{
    bool ok = false;
    auto w = startMain([=](TfrmLogin& dlg) { fillAndLogin(dlg, serverText, user, pass, proxy); }, &ok);
    // The failure message shows every text the prompter recorded; on failure nullptr is returned.
    EXPECT_TRUE(ok) << prompter.texts().join(" | ").toStdString();
    return ok ? std::move(w) : nullptr;
}

QStringList PortTest::columnTexts(const TfrmMain& w, int column)
{
    QStringList l;
    // One text per top-level row of the window's list, in row order.
    for (int i = 0; i < w.list()->topLevelItemCount(); ++i)
        l << w.list()->topLevelItem(i)->text(column);
    return l;
}

// Gives the index of the first top-level row whose column 0 equals name, or -1 if none does.
int PortTest::rowNamed(const TfrmMain& w, const QString& name)
{
    for (int i = 0; i < w.list()->topLevelItemCount(); ++i)
        if (w.list()->topLevelItem(i)->text(0) == name)
            return i;
    return -1;
}

// ---------------------------------------------------------------- scripted HTTPS peer

FakeHttpsPeer::FakeHttpsPeer()
{
    // Certificates come from the project's demo script. A failure here or in reading them leaves
    // server_ unset and port_ without a listening port.
    QProcess certs;
    certs.start(QStringLiteral("bash"), {QStringLiteral(ZANTRO_SOURCE_DIR "/scripts/demo/make-certs.sh"), dir_.path()});
    if (!certs.waitForFinished(30000) || certs.exitCode() != 0)
        return;
    QFile crt(dir_.filePath(QStringLiteral("server.crt")));
    QFile key(dir_.filePath(QStringLiteral("server.key")));
    if (!crt.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(QSslCertificate(crt.readAll()));
    conf.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
    // The peer asks clients for no certificate.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_ = std::make_unique<QSslServer>();
    server_->setSslConfiguration(conf);
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, [this] {
        while (QTcpSocket* s = server_->nextPendingConnection()) {
            // The buffer and flag are shared by each call of this connection's readyRead handler,
            // so partial reads add up and the request is answered once.
            auto buffer = std::make_shared<QByteArray>();
            auto answered = std::make_shared<bool>(false);
            // Sockets are freed through deleteLater once the client disconnects.
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            QObject::connect(s, &QIODevice::readyRead, s, [this, s, buffer, answered] {
                *buffer += s->readAll();
                if (*answered)
                    return;
                // Nothing is done until the blank line ending the headers has arrived.
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray head = buffer->left(end);
                int length = 0;
                for (const QByteArray& line : head.split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toInt();
                // The handler waits for the whole body. For example, with the header end at 100
                // and length 20, it needs 124 bytes.
                if (buffer->size() < end + 4 + length)
                    return;
                *answered = true;
                const QByteArray body = buffer->mid(end + 4, length);
                // The head is split at spaces, so for "POST /x HTTP/1.1..." the second piece, /x,
                // is the path.
                const QString path = QString::fromLatin1(head.split(' ').value(1));
                requests.append({path, body});
                // Without a reply callback every request gets 200 with an empty body.
                const auto [status, answer] = reply ? reply(path, body) : qMakePair(200, QByteArray());
                const QByteArray response = "HTTP/1.1 " + QByteArray::number(status)
                    + " X\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(answer.size())
                    + "\r\nConnection: close\r\n\r\n" + answer;
                // A client that hangs up first takes the held answer with its socket.
                QTimer::singleShot(delay ? std::max(0, delay(path)) : 0, s, [s, response] {
                    s->write(response);
                    s->disconnectFromHost();
                });
            });
        }
    });
    // The port is set only if listening on loopback succeeds; the port itself is chosen by the
    // system.
    if (server_->listen(QHostAddress::LocalHost, 0))
        port_ = server_->serverPort();
}

FakeHttpsPeer::~FakeHttpsPeer() = default;
