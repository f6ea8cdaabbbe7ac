#pragma once
// For tests that start real client programs: a launcher that really starts
// what it is asked to and ends exactly what it started, and loopback
// addresses on which a fixed port is still free.

#include "platform/Launcher.h"

#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTcpServer>

#include <csignal>
#include <sys/types.h>

#include <utility>

// With a display, the programs start on that X display (so that their
// windows can be photographed); without, in the test's own environment.
class StartingLauncher : public platform::Launcher {
public:
    explicit StartingLauncher(QString display = {}) : display_(std::move(display))
    {
        platform::Launcher::install(this);
    }
    ~StartingLauncher() override
    {
        platform::Launcher::install(nullptr);
        for (qint64 pid : pids)
            ::kill(pid_t(pid), SIGTERM);
    }
    bool start(const QString& program, const QStringList& args, const QString& workDir) override
    {
        starts.append({program, args, workDir});
        QProcess p;
        if (!display_.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), display_);
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            p.setProcessEnvironment(env);
        }
        p.setProgram(program);
        p.setArguments(args);
        p.setWorkingDirectory(workDir);
        qint64 pid = 0;
        if (!p.startDetached(&pid))
            return false;
        pids << pid;
        return true;
    }
    bool openUrl(const QUrl&) override { return false; }

    QList<platform::RecordingLauncher::Start> starts;
    QList<qint64> pids;

private:
    QString display_;
};

// A loopback address other than 127.0.0.1 on which the port is free, so
// that a test can use a fixed port (5900, 3389) beside other tests.
inline QString FreeLoopbackFor(quint16 port)
{
    for (int i = 0; i < 50; ++i) {
        const QString a = QStringLiteral("127.0.0.%1").arg(100 + QRandomGenerator::global()->bounded(150));
        QTcpServer probe;
        if (probe.listen(QHostAddress(a), port))
            return a;
    }
    return {};
}
