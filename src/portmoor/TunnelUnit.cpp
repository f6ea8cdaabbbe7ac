/*
 * Builds local port forwards by running the SSH tunnel program as a child process and reading its
 * merged output. StartTunnel checks the target and reuses a working tunnel with the same key. It
 * then gets a host key through HostKeyFor: the settings pin, a stored fingerprint, or a probe run
 * whose key the user must accept. Finally it waits for the local port to answer and for the server
 * not to refuse the first forwarded connection. All waits run nested event loops, so CancelStarts
 * bumps cancels_ and kills everything in starting_. Every waiting step then sees the counter
 * change and returns 0. Finished tunnels stay in procs_ until EndAll.
 */
#include "portmoor/TunnelUnit.h"

#include "common/CommonUnit.h"
#include "common/DebugLog.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/Prompter.h"
#include "platform/Sockets.h"
#include "platform/TextFile.h"

#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTcpSocket>
#include <QEventLoop>
#include <QHostAddress>
#include <QLabel>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kKnownSection = QStringLiteral("SSHHostKeys");
const QString kDuctlink = QStringLiteral("ductlink.exe");

// Runs the event loop for ms milliseconds (or until stop() says so).
void Pause(int ms, const std::function<bool()>& stop = {})
{
    // The loop always quits when the single-shot timer fires. When stop is given, a 50 ms poll
    // also checks it, so a stop condition is noticed up to 50 ms late.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    if (!stop) {
        loop.exec();
        return;
    }
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (stop())
            loop.quit();
    });
    poll.start(50);
    loop.exec();
}

// The small window that counts the tunnel's attempts down.
class TunnelWait : public QDialog {
public:
    // Shown with show() and not modal, so StartTunnel keeps running its own wait loop while the
    // window counts down.
    explicit TunnelWait(QWidget* owner) : QDialog(owner)
    {
        setObjectName(QStringLiteral("frmTunnelWait"));
        auto* l = new QLabel(QStringLiteral("正在建立隧道，请稍候 ..."), this);
        l->setObjectName(QStringLiteral("lblTunnel"));
        auto* v = new QVBoxLayout(this);
        v->addWidget(l);
        setModal(false);
    }
    void Count(int left) { setWindowTitle(QStringLiteral("建立隧道 (%1)").arg(left)); }
};

} // namespace

int PortNumber(const QString& text)
{
    // The pattern admits only 1 to 5 ASCII digits, so signs, spaces or "+80" give 0. "08080"
    // passes as 8080, while "70000" passes the pattern but fails the range.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(text).hasMatch())
        return 0;
    const int n = text.toInt();
    return n >= 1 && n <= 65535 ? n : 0;
}

bool ValidHostName(const QString& host)
{
    // A leading dash is refused first, so no host can be read as an option by the tunnel program.
    // Any address QHostAddress accepts passes. Other text must start and end with a letter or
    // digit: "box_1.lan" passes, "box." fails.
    if (host.isEmpty() || host.size() > 253 || host.startsWith(QLatin1Char('-')))
        return false;
    QHostAddress a;
    if (a.setAddress(host))
        return true;
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9_.-]*[A-Za-z0-9])?$"));
    return name.match(host).hasMatch();
}

QString ParseHostKeyFingerprint(const QByteArray& output)
{
    static const QRegularExpression fp(QStringLiteral("SHA256:[A-Za-z0-9+/=]{20,}"));
    const auto m = fp.match(QString::fromLatin1(output));
    return m.hasMatch() ? m.captured(0) : QString();
}

int FindFreeLocalPort()
{
    // About fifty thousand candidates: a bounded number of draws is plenty;
    // the ports are then tried in order so that the search always ends.
    auto* rng = QRandomGenerator::global();
    // Two hundred random draws in 10000..59999 usually find a port at once. The linear scan
    // afterwards visits each candidate once, so 0 comes back only when none of them is free.
    for (int i = 0; i < 200; ++i) {
        const int p = int(rng->bounded(10000, 60000));
        if (platform::isLocalPortFree(quint16(p)))
            return p;
    }
    for (int p = 10000; p < 60000; ++p)
        if (platform::isLocalPortFree(quint16(p)))
            return p;
    return 0;
}

bool IsLocalPortFree(const QString& port)
{
    const int p = PortNumber(port);
    return p > 0 && platform::isLocalPortFree(quint16(p));
}

bool CanConnect(const QString& host, const QString& port)
{
    const int p = PortNumber(port);
    return p > 0 && platform::tcpCanConnect(host, quint16(p), 5000);
}

TTunnels::TTunnels(const TPortSettings& settings, platform::IniFile* knownKeys, QObject* parent)
    : QObject(parent), settings_(settings), known_(knownKeys)
{
}

TTunnels::~TTunnels()
{
    EndAll();
}

QStringList TTunnels::BaseArguments(const QString& server) const
{
    // Callers insert "-v" in front and append "-N", "-hostkey" or "-L" after the server, keeping
    // these base options the same for the probe and the tunnel.
    return {QStringLiteral("-ssh"), QStringLiteral("-batch"), QStringLiteral("-P"), settings_.SSHPort,
            QStringLiteral("-l"), settings_.SSHUser, QStringLiteral("-i"), settings_.SSHKeyFile, server};
}

QString TTunnels::KnownKeyName(const QString& server) const
{
    return server + QLatin1Char(':') + settings_.SSHPort;
}

QString TTunnels::ProgramPath()
{
    return platform::siblingProgram(kDuctlink);
}

QString TTunnels::CauseFromOutput(const QByteArray& output, const QString& server) const
{
    const QString where = server + QLatin1Char(':') + settings_.SSHPort;
    const QString text = QString::fromLocal8Bit(output);
    auto has = [&](const char* s) { return text.contains(QLatin1String(s), Qt::CaseInsensitive); };
    // The checks run in order and the first hit wins. The host-key mismatch is tested first, and
    // the broad "authentication" test follows the more specific network errors so those are not
    // reported as login failures.
    if (has("manually configured list"))
        return QStringLiteral("SSH 服务器 %1 的主机密钥与保存的指纹不一致，已拒绝连接。").arg(where);
    if (has("Connection refused"))
        return QStringLiteral("SSH 服务器 %1 拒绝连接（服务没有运行或端口不对）。").arg(where);
    if (has("timed out"))
        return QStringLiteral("连接 SSH 服务器 %1 超时。").arg(where);
    if (has("Host does not exist") || has("not known") || has("Temporary failure in name resolution"))
        return QStringLiteral("找不到 SSH 服务器 %1。").arg(where);
    if (has("Network is unreachable") || has("No route to host"))
        return QStringLiteral("SSH 服务器 %1 不可达。").arg(where);
    if (has("Unable to load key file") || has("Unable to open") || has("unable to open"))
        return QStringLiteral("不能读取 SSH 密钥文件 %1。").arg(settings_.SSHKeyFile);
    if (has("No supported authentication") || has("Server refused our key") || has("Access denied")
        || has("authentication"))
        return QStringLiteral("SSH 服务器 %1 拒绝登录（用户 %2 或密钥文件不对）。").arg(where, settings_.SSHUser);
    if (has("Server unexpectedly closed") || has("connection reset") || has("Software caused connection abort"))
        return QStringLiteral("SSH 服务器 %1 断开了连接。").arg(where);
    // With no known phrase, the last two non-empty lines are appended to a generic message, each
    // trimmed and cut to 200 characters.
    QStringList last;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (int i = qMax(0, int(lines.size()) - 2); i < lines.size(); ++i)
        last << lines[i].trimmed().left(200);
    return QStringLiteral("隧道程序意外结束。") + (last.isEmpty() ? QString() : QStringLiteral("\r\n") + last.join(QStringLiteral("\r\n")));
}

int TTunnels::Fail(const QString& cause, const QString& target, bool report)
{
    // Always returns 0, so StartTunnel can return Fail(...) directly. lastError and the log are
    // set even when report is false.
    lastError = cause;
    WriteLog(QStringLiteral("StartTunnel: ") + target + QStringLiteral(": ") + cause);
    if (report)
        platform::showMessage(owner, QStringLiteral("错误"),
                              QStringLiteral("不能建立到 %1 的隧道：\r\n").arg(target) + cause,
                              platform::MsgIcon::Error);
    return 0;
}

QString TTunnels::HostKeyFor(const QString& server)
{
    // Reset on each call, so a refusal during an earlier start does not silence a later error.
    declined_ = false;
    if (!settings_.SSHHostKey.isEmpty())
        return settings_.SSHHostKey;
    if (known_) {
        const QString k = known_->readString(kKnownSection, KnownKeyName(server));
        if (!k.isEmpty())
            return k;
    }
    // First connection: ask the tunnel program for the server's key without
    // accepting it (batch mode refuses unknown keys), show it, ask the user.
    QProcess probe;
    const quint64 cancelsBefore = cancels_;
    // Listing the probe in starting_ lets CancelStarts kill it during the wait below. The scope
    // guard unlists it on every return, before the local QProcess is destroyed.
    starting_ << &probe;
    const auto unlist = qScopeGuard([this, &probe] { starting_.removeAll(&probe); });
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.setWorkingDirectory(platform::programDir());
    QStringList args = BaseArguments(server);
    args.insert(0, QStringLiteral("-v"));
    args << QStringLiteral("-N");
    QByteArray out;
    // Kept output stops growing once it reaches 64 KiB, though one chunk may push it past that.
    // After that the pipe is still read and the surplus dropped.
    QObject::connect(&probe, &QProcess::readyRead, &probe, [&] {
        if (out.size() < 65536)
            out += probe.readAll();
        else
            probe.readAll();
    });
    probe.start(ProgramPath(), args);
    if (!probe.waitForStarted(5000)) {
        lastError = QStringLiteral("隧道程序 %1 不能启动：%2").arg(ProgramPath(), probe.errorString());
        return {};
    }
    // The wait is SSHTimeoutCounter seconds, at least one: a counter of 5 gives 5000 ms, and 0 or
    // a negative value gives 1000 ms.
    const int waitMs = qMax(1, settings_.SSHTimeoutCounter) * 1000;
    // Ends early once the program exits, a fingerprint appears in the output, or a cancel arrives.
    Pause(waitMs, [&] {
        return probe.state() == QProcess::NotRunning || !ParseHostKeyFingerprint(out).isEmpty()
            || cancels_ != cancelsBefore;
    });
    if (cancels_ != cancelsBefore) {
        probe.kill();
        probe.waitForFinished(2000);
        return {};
    }
    // A program still running after the wait is killed and reported as a timeout. One that ended
    // by itself is explained from its output. Either way the last output is read before parsing.
    const bool silent = probe.state() != QProcess::NotRunning;
    if (silent) {
        probe.kill();
        probe.waitForFinished(2000);
    }
    out += probe.readAll();
    const QString fp = ParseHostKeyFingerprint(out);
    if (fp.isEmpty()) {
        WriteLog(QStringLiteral("StartTunnel: no host key: ") + QString::fromLocal8Bit(out.left(2000)));
        lastError = silent ? QStringLiteral("连接 SSH 服务器 %1:%2 超时（%3 秒内没有回应）。")
                                 .arg(server, settings_.SSHPort)
                                 .arg(waitMs / 1000)
                           : CauseFromOutput(out, server);
        return {};
    }
    const QString q = QStringLiteral("第一次连接 SSH 服务器 ") + server + QLatin1Char(':') + settings_.SSHPort
        + QStringLiteral("。\r\n服务器的主机密钥指纹为：\r\n") + fp
        + QStringLiteral("\r\n\r\n你信任这个主机密钥并继续连接吗？");
    // Only an accepted key is stored, and only when a store was given. A refusal sets declined_,
    // so StartTunnel fails without a message box.
    if (!platform::askYesNo(owner, QStringLiteral("询问"), q)) {
        declined_ = true;
        lastError = QStringLiteral("没有接受 SSH 服务器的主机密钥。");
        return {};
    }
    if (known_)
        known_->writeString(kKnownSection, KnownKeyName(server), fp);
    return fp;
}

int TTunnels::StartTunnel(const QString& host, const QString& port, const QString& server, bool report)
{
    lastError.clear();
    const quint64 cancelsBefore = cancels_;
    auto abandoned = [this, cancelsBefore] { return cancels_ != cancelsBefore; };
    const QString target = host + QLatin1Char(':') + port;
    // Everything is checked before any process runs. Host, server and both ports must be usable,
    // and the SSH user must be non-empty and not start with a dash, because all of them go into
    // the argument vector.
    if (!ValidHostName(host) || !ValidHostName(server) || PortNumber(port) == 0
        || PortNumber(settings_.SSHPort) == 0 || settings_.SSHUser.startsWith(QLatin1Char('-'))
        || settings_.SSHUser.isEmpty())
        return Fail(QStringLiteral("隧道的目标无效：%1:%2（SSH 服务器 %3）。").arg(host, port, server), target, report);
    const QString program = ProgramPath();
    const QFileInfo fi(program);
    if (!fi.isFile() || !fi.isExecutable())
        return Fail(QStringLiteral("找不到隧道程序 ductlink（%1）。\r\n构建时没有找到 plink：请安装 putty-tools "
                                   "后重新构建，或把 ductlink 放在程序目录中。")
                        .arg(QDir::toNativeSeparators(program)),
                    target, report);

    // One tunnel per target: a working one is used again, a dead one goes.
    const QString key = target + QLatin1Char('@') + server + QLatin1Char(':') + settings_.SSHPort;
    for (QProcess* p : QList<QProcess*>(procs_)) {
        if (p->property("tunnelKey").toString() != key)
            continue;
        const int local = p->property("localPort").toInt();
        if (p->state() == QProcess::Running && platform::tcpCanConnect(QStringLiteral("127.0.0.1"), quint16(local), 1000))
            return local;
        procs_.removeAll(p);
        p->kill();
        p->waitForFinished(2000);
        delete p;
    }

    const QString hostKey = HostKeyFor(server);
    // HostKeyFor may run an event loop and ask the user, so a cancel during it is checked before
    // going on.
    if (abandoned())
        return Abandoned(target);
    if (hostKey.isEmpty())
        return Fail(lastError, target, report && !declined_);   // the user said no: nothing to tell
    const int local = FindFreeLocalPort();
    if (local == 0)
        return Fail(QStringLiteral("本机没有空闲端口。"), target, report);
    QStringList args = BaseArguments(server);
    args.insert(0, QStringLiteral("-v"));
    args << QStringLiteral("-hostkey") << hostKey << QStringLiteral("-N") << QStringLiteral("-L")
         << QStringLiteral("127.0.0.1:%1:%2:%3").arg(local).arg(host).arg(PortNumber(port));

    // For the user's information only: what runs is the argument vector.
    platform::writeLines(GetTempDir() + QStringLiteral("sshcmd.bat"),
                         {platform::programFileName(kDuctlink) + QLatin1Char(' ') + args.join(QLatin1Char(' '))});

    // Parented to this object. Until it joins procs_, this call owns it and deletes it on every
    // failure or cancel path.
    auto* proc = new QProcess(this);
    proc->setProcessChannelMode(QProcess::MergedChannels);
    proc->setWorkingDirectory(platform::programDir());
    // The buffer is shared with the read handler, so both see the same bytes. The handler keeps it
    // alive after this call returns, for as long as the process lives.
    auto output = std::make_shared<QByteArray>();
    connect(proc, &QProcess::readyRead, proc, [proc, output] {
        const QByteArray chunk = proc->readAll();
        // Keep the start and the latest part: the verdict on a forward comes late.
        *output += chunk;
        // Past 64 KiB the buffer keeps its first 16 KiB and its last 32 KiB, 48 KiB in all.
        if (output->size() > 65536)
            *output = output->left(16384) + output->right(32768);
        if (DebugMode())
            for (const QByteArray& line : chunk.split('\n'))
                if (!line.trimmed().isEmpty())
                    WriteLog(QStringLiteral("ductlink: ") + QString::fromLocal8Bit(line.trimmed()));
    });
    proc->start(program, args);
    if (!proc->waitForStarted(5000)) {
        const QString why = proc->errorString();
        delete proc;
        return Fail(QStringLiteral("隧道程序 %1 不能启动：%2").arg(QDir::toNativeSeparators(program), why), target,
                    report);
    }
    WriteLog(QStringLiteral("StartTunnel: pid %1 local port %2").arg(proc->processId()).arg(local));

    // Until it is up the process is this start's own: ending every tunnel
    // meanwhile kills it and leaves it to this function.
    starting_ << proc;
    // Used on every exit after the start except success: it unlists the process, kills it if still
    // alive, and deletes it.
    auto discard = [this, proc] {
        starting_.removeAll(proc);
        if (proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(2000);
        }
        delete proc;
    };

    TunnelWait wait(owner);
    // Each attempt is one connect try of up to 1 s plus a pause of up to 1 s, so a counter of 5
    // waits roughly 5 to 10 s. The window shows the attempts left.
    const int attempts = qMax(1, settings_.SSHTimeoutCounter);
    wait.Count(attempts);
    wait.show();
    bool up = false;
    for (int i = 0; i < attempts && !up; ++i) {
        if (proc->state() == QProcess::NotRunning)
            break;
        if (platform::tcpCanConnect(QStringLiteral("127.0.0.1"), quint16(local), 1000)) {
            up = true;
            break;
        }
        wait.Count(attempts - i - 1);
        // The pause ends early when the program exits or the start is cancelled.
        Pause(1000, [proc, &abandoned] { return proc->state() == QProcess::NotRunning || abandoned(); });
        if (abandoned())
            break;
    }
    if (abandoned()) {
        discard();
        return Abandoned(target);
    }
    if (!up) {
        wait.hide();
        QString cause;
        // An exited program is explained from its output, with the pinned fingerprint added on a
        // host-key mismatch. One still running simply never opened the local port within the
        // attempts.
        if (proc->state() == QProcess::NotRunning) {
            *output += proc->readAll();
            cause = CauseFromOutput(*output, server);
            if (output->contains("manually configured list"))
                cause += QStringLiteral("\r\n保存的指纹：") + hostKey;
        } else {
            cause = QStringLiteral("连接 SSH 服务器 %1:%2 超时（%3 秒内隧道没有建立）。")
                        .arg(server, settings_.SSHPort)
                        .arg(attempts);
        }
        discard();
        return Fail(cause, target, report);
    }

    // The local port answers once the SSH session is up, whether or not the
    // server can reach the target: one connection shows whether it forwards.
    const qsizetype seen = output->size();
    // seen marks where the output stood before this connection, so only messages that follow it
    // are searched. If the local port does not accept within 1 s, the forward check is skipped.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(local));
    if (probe.waitForConnected(1000)) {
        QElapsedTimer t;
        t.start();
        bool refused = false;
        // Polls every 50 ms for up to ForwardCheckMs. A refusal message fails the start; data from
        // the target, the socket closing, or the program ending stops the check.
        while (t.elapsed() < ForwardCheckMs && proc->state() == QProcess::Running && !abandoned()) {
            Pause(50, abandoned);
            const QByteArray fresh = output->mid(seen);
            if (fresh.contains("refused by") || fresh.contains("Forwarded connection refused")) {
                refused = true;
                break;
            }
            if (probe.bytesAvailable() > 0)
                break;   // the target spoke: the forward works
            if (probe.state() != QAbstractSocket::ConnectedState) {
                // Closed by the tunnel program: its reason follows, later
                // on a busy machine, so wait for it within the check's time.
                const int left = int(qMax<qint64>(200, ForwardCheckMs - t.elapsed()));
                Pause(left, [&] {
                    return output->mid(seen).contains("refused by") || proc->state() != QProcess::Running || abandoned();
                });
                refused = output->mid(seen).contains("refused by");
                break;
            }
        }
        probe.abort();
        if (abandoned()) {
            discard();
            return Abandoned(target);
        }
        if (refused) {
            wait.hide();
            const QByteArray fresh = output->mid(seen);
            QString reason;
            // The reason is the refusal's own line, from "refused by" up to the next line break.
            const int at = fresh.indexOf("refused by");
            if (at >= 0)
                reason = QString::fromLocal8Bit(fresh.mid(at, fresh.indexOf('\n', at) - at)).trimmed();
            discard();
            return Fail(QStringLiteral("SSH 服务器 %1 不能连接到 %2（连接被拒绝）。").arg(server, target)
                            + (reason.isEmpty() ? QString() : QStringLiteral("\r\n") + reason),
                        target, report);
        }
    }
    // The program may have ended during the check without a refusal; if so, its output explains
    // why.
    if (proc->state() != QProcess::Running) {
        *output += proc->readAll();
        const QString cause = CauseFromOutput(*output, server);
        discard();
        return Fail(cause, target, report);
    }
    if (abandoned()) {
        discard();
        return Abandoned(target);
    }
    // Moving the process from starting_ to procs_ hands it to the object. The two properties are
    // what the reuse loop above reads.
    starting_.removeAll(proc);
    procs_ << proc;
    proc->setProperty("tunnelKey", key);
    proc->setProperty("localPort", local);
    return local;
}

int TTunnels::Abandoned(const QString& target)
{
    // Returns 0 like Fail, but never shows a message, whatever report says.
    lastError = QStringLiteral("隧道的建立已取消。");
    WriteLog(QStringLiteral("StartTunnel: ") + target + QStringLiteral(": ") + lastError);
    return 0;
}

void TTunnels::CancelStarts()
{
    // Each start compares this counter with the value it saw when it began, so one increment
    // reaches every start under way. QPointer skips processes already deleted.
    ++cancels_;
    // Killed, not asked to end: the start waiting on it returns at once and reaps it.
    for (const QPointer<QProcess>& p : std::as_const(starting_))
        if (p && p->state() != QProcess::NotRunning)
            p->kill();
}

void TTunnels::EndAll()
{
    CancelStarts();
    // procs_ is copied and cleared first, then each process is deleted. A running one gets
    // terminate first, and kill if it has not ended within 2 s.
    const QList<QProcess*> list = procs_;
    procs_.clear();
    for (QProcess* p : list) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(2000)) {
                p->kill();
                p->waitForFinished(2000);
            }
        }
        delete p;
    }
}

int TTunnels::Running() const
{
    int n = 0;
    // Counted from procs_ only, so starts still under way are not included. A tunnel whose process
    // died stays listed but is not counted.
    for (const QProcess* p : procs_)
        n += p->state() != QProcess::NotRunning;
    return n;
}

QList<qint64> TTunnels::ProcessIds() const
{
    QList<qint64> ids;
    // Only processes still running give an id.
    for (const QProcess* p : procs_)
        if (p->state() != QProcess::NotRunning)
            ids << p->processId();
    return ids;
}
