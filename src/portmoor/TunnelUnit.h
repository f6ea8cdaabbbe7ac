#pragma once
// Local port forwards through the SSH tunnel program "ductlink", started with
// an argument vector. The SSH server's host key is checked: a pinned
// fingerprint from the settings, else the one the user accepted at the first
// connection (stored), else the user is asked. The tunnels are ended through
// the handles of the processes started here.

#include "portmoor/PortSettings.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QProcess;
class QWidget;
namespace platform { class IniFile; }

// A port text 1..65535 (digits only); 0 otherwise.
int PortNumber(const QString& text);
// A host name, IPv4 address or IPv6 address that cannot be read as an option.
bool ValidHostName(const QString& host);
// The first "SHA256:..." fingerprint in the tunnel program's output, or empty.
QString ParseHostKeyFingerprint(const QByteArray& output);

// A random port from 10000 to 59999 that is free on 127.0.0.1.
int FindFreeLocalPort();
bool IsLocalPortFree(const QString& port);
// One TCP connection attempt with a 5 s connect time-out.
bool CanConnect(const QString& host, const QString& port);

class TTunnels : public QObject {
    Q_OBJECT
public:
    // knownKeys holds the accepted fingerprints (section "SSHHostKeys"); not owned.
    TTunnels(const TPortSettings& settings, platform::IniFile* knownKeys, QObject* parent = nullptr);
    ~TTunnels() override;

    // Opens 127.0.0.1:<local> -> host:port as seen from server; the local port,
    // 0 when the tunnel could not be set up (lastError says why; with report
    // the user is told at once). A tunnel of this object to the same target
    // that still works is used again: one tunnel per target.
    int StartTunnel(const QString& host, const QString& port, const QString& server, bool report = true);
    // Ends every tunnel process started here. A start still under way is
    // ended at once: its program killed, and StartTunnel returns 0 without
    // a message (the one who ended it knows why).
    void EndAll();
    // Ends only the starts under way, as EndAll does.
    void CancelStarts();
    // A StartTunnel is under way (it waits in an event loop of its own).
    bool Starting() const { return !starting_.isEmpty(); }
    // Tunnel processes of this object that still run.
    int Running() const;
    QList<qint64> ProcessIds() const;

    // Owner of the questions and messages; may be null.
    QPointer<QWidget> owner;
    // Why the last StartTunnel gave 0, in the user's words.
    QString lastError;
    // The tunnel program beside this program.
    static QString ProgramPath();
    // How long the first connection through a new tunnel is watched for the
    // SSH server refusing the forward.
    int ForwardCheckMs = 2000;

private:
    // The fingerprint to pin for server; empty when the user refused or none came.
    QString HostKeyFor(const QString& server);
    QStringList BaseArguments(const QString& server) const;
    QString KnownKeyName(const QString& server) const;
    // lastError from what the tunnel program said before it ended.
    QString CauseFromOutput(const QByteArray& output, const QString& server) const;
    int Fail(const QString& cause, const QString& target, bool report);
    // A start ended by CancelStarts: 0, and nothing shown.
    int Abandoned(const QString& target);

    const TPortSettings& settings_;
    platform::IniFile* known_;
    QList<QProcess*> procs_;
    // The processes of starts under way (host-key probes and new tunnels);
    // their StartTunnel owns and deletes them.
    QList<QPointer<QProcess>> starting_;
    // Counts CancelStarts: a start that sees it change was abandoned.
    quint64 cancels_ = 0;
    bool declined_ = false;   // the user refused the host key just now
};
