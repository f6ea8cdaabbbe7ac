#include "portmoor/TunnelUnit.h"

#include "common/CommonUnit.h"
#include "common/DebugLog.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/Prompter.h"
#include "platform/Sockets.h"
#include "platform/TextFile.h"

#include <QDialog>
#include <QEventLoop>
#include <QHostAddress>
#include <QLabel>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kKnownSection = QStringLiteral("SSHHostKeys");
const QString kDuctlink = QStringLiteral("ductlink.exe");

// Runs the event loop for ms milliseconds (or until stop() says so).
void Pause(int ms, const std::function<bool()>& stop = {})
{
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
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(text).hasMatch())
        return 0;
    const int n = text.toInt();
    return n >= 1 && n <= 65535 ? n : 0;
}

bool ValidHostName(const QString& host)
{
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
    return {QStringLiteral("-ssh"), QStringLiteral("-batch"), QStringLiteral("-P"), settings_.SSHPort,
            QStringLiteral("-l"), settings_.SSHUser, QStringLiteral("-i"), settings_.SSHKeyFile, server};
}

QString TTunnels::KnownKeyName(const QString& server) const
{
    return server + QLatin1Char(':') + settings_.SSHPort;
}

QString TTunnels::HostKeyFor(const QString& server)
{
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
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.setWorkingDirectory(platform::programDir());
    QStringList args = BaseArguments(server);
    args.insert(0, QStringLiteral("-v"));
    args << QStringLiteral("-N");
    QByteArray out;
    QObject::connect(&probe, &QProcess::readyRead, &probe, [&] {
        if (out.size() < 65536)
            out += probe.readAll();
        else
            probe.readAll();
    });
    probe.start(platform::siblingProgram(kDuctlink), args);
    if (!probe.waitForStarted(5000)) {
        lastError = QStringLiteral("cannot start ductlink: ") + probe.errorString();
        return {};
    }
    Pause(10000, [&] { return probe.state() == QProcess::NotRunning || !ParseHostKeyFingerprint(out).isEmpty(); });
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished(2000);
    }
    out += probe.readAll();
    const QString fp = ParseHostKeyFingerprint(out);
    if (fp.isEmpty()) {
        lastError = QStringLiteral("no host key from ") + server;
        WriteLog(QStringLiteral("StartTunnel: ") + lastError + QStringLiteral(": ") + QString::fromLocal8Bit(out.left(2000)));
        return {};
    }
    const QString q = QStringLiteral("第一次连接 SSH 服务器 ") + server + QLatin1Char(':') + settings_.SSHPort
        + QStringLiteral("。\r\n服务器的主机密钥指纹为：\r\n") + fp
        + QStringLiteral("\r\n\r\n你信任这个主机密钥并继续连接吗？");
    if (!platform::askYesNo(owner, QStringLiteral("询问"), q)) {
        lastError = QStringLiteral("host key not accepted");
        return {};
    }
    if (known_)
        known_->writeString(kKnownSection, KnownKeyName(server), fp);
    return fp;
}

int TTunnels::StartTunnel(const QString& host, const QString& port, const QString& server)
{
    lastError.clear();
    if (!ValidHostName(host) || !ValidHostName(server) || PortNumber(port) == 0
        || PortNumber(settings_.SSHPort) == 0 || settings_.SSHUser.startsWith(QLatin1Char('-'))
        || settings_.SSHUser.isEmpty()) {
        lastError = QStringLiteral("invalid tunnel target %1:%2 over %3").arg(host, port, server);
        WriteLog(QStringLiteral("StartTunnel: ") + lastError);
        return 0;
    }
    const QString hostKey = HostKeyFor(server);
    if (hostKey.isEmpty())
        return 0;
    const int local = FindFreeLocalPort();
    if (local == 0) {
        lastError = QStringLiteral("no free local port");
        return 0;
    }
    QStringList args = BaseArguments(server);
    args.insert(0, QStringLiteral("-v"));
    args << QStringLiteral("-hostkey") << hostKey << QStringLiteral("-N") << QStringLiteral("-L")
         << QStringLiteral("127.0.0.1:%1:%2:%3").arg(local).arg(host).arg(PortNumber(port));

    // For the user's information only: what runs is the argument vector.
    platform::writeLines(GetTempDir() + QStringLiteral("sshcmd.bat"),
                         {platform::programFileName(kDuctlink) + QLatin1Char(' ') + args.join(QLatin1Char(' '))});

    auto* proc = new QProcess(this);
    proc->setProcessChannelMode(QProcess::MergedChannels);
    proc->setWorkingDirectory(platform::programDir());
    auto output = std::make_shared<QByteArray>();
    connect(proc, &QProcess::readyRead, proc, [proc, output] {
        const QByteArray chunk = proc->readAll();
        if (output->size() < 65536)
            *output += chunk;
        if (DebugMode())
            for (const QByteArray& line : chunk.split('\n'))
                if (!line.trimmed().isEmpty())
                    WriteLog(QStringLiteral("ductlink: ") + QString::fromLocal8Bit(line.trimmed()));
    });
    proc->start(platform::siblingProgram(kDuctlink), args);
    if (!proc->waitForStarted(5000)) {
        lastError = QStringLiteral("cannot start ductlink: ") + proc->errorString();
        WriteLog(QStringLiteral("StartTunnel: ") + lastError);
        delete proc;
        return 0;
    }
    procs_ << proc;
    WriteLog(QStringLiteral("StartTunnel: pid %1 local port %2").arg(proc->processId()).arg(local));

    TunnelWait wait(owner);
    const int attempts = qMax(1, settings_.SSHTimeoutCounter);
    wait.Count(attempts);
    wait.show();
    for (int i = 0; i < attempts; ++i) {
        if (platform::tcpCanConnect(QStringLiteral("127.0.0.1"), quint16(local), 1000))
            return local;
        if (proc->state() == QProcess::NotRunning)
            break;
        wait.Count(attempts - i - 1);
        Pause(1000, [proc] { return proc->state() == QProcess::NotRunning; });
        if (proc->state() == QProcess::NotRunning)
            break;
    }
    if (proc->state() == QProcess::NotRunning) {
        *output += proc->readAll();
        if (output->contains("manually configured list")) {
            lastError = QStringLiteral("host key changed");
            platform::showMessage(owner, QStringLiteral("错误"),
                                  QStringLiteral("SSH 服务器 ") + server
                                      + QStringLiteral(" 的主机密钥与保存的指纹不一致，已拒绝连接。\r\n保存的指纹：")
                                      + hostKey,
                                  platform::MsgIcon::Error);
        } else {
            lastError = QStringLiteral("ductlink ended: ") + QString::fromLocal8Bit(output->right(300)).trimmed();
        }
    } else {
        lastError = QStringLiteral("local port %1 did not answer").arg(local);
    }
    WriteLog(QStringLiteral("StartTunnel: ") + lastError);
    // A tunnel that did not come up is of no use to anyone.
    procs_.removeAll(proc);
    proc->kill();
    proc->waitForFinished(2000);
    delete proc;
    return 0;
}

void TTunnels::EndAll()
{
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
    for (const QProcess* p : procs_)
        n += p->state() != QProcess::NotRunning;
    return n;
}

QList<qint64> TTunnels::ProcessIds() const
{
    QList<qint64> ids;
    for (const QProcess* p : procs_)
        if (p->state() != QProcess::NotRunning)
            ids << p->processId();
    return ids;
}
