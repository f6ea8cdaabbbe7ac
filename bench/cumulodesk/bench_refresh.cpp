// Measures the user-interface thread's share of a refresh pass over a large
// list of unchanged machines, against the reference server on loopback.
//
//   bench_cumulodesk_refresh [--machines N[,N...]] [--passes P]
//
// Runs each list size in turn (default 5000 and 200000 machines; 20 passes,
// 5 for lists above 10000). Prints the time the user-interface thread spent
// per pass (snapshot, applied steps, end handler), the pass's wall time and
// the CPU time of the other threads per pass (the worker's), the
// longest gap of the event loop during the passes and during a full load,
// the times of the load and of header-click sorts with the longest gap of
// the event loop in each, a pass that fills an emptied list, and the
// resident memory after the load and after the passes.

#include "common/VoltariServices.h"
#include "platform/HttpPost.h"
#include "cumulodesk/LoginUnit.h"
#include "cumulodesk/MainUnit.h"
#include "cumulodesk/RefreshVMListThread.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <ctime>

namespace {

QByteArray dataSet(int machines)
{
    QJsonArray ms;
    for (int i = 1; i <= machines; ++i)
        ms.append(QJsonObject{{"id", QString::number(i)}, {"name", QStringLiteral("vm-%1").arg(i, 5, 10, QLatin1Char('0'))},
                              {"os", "Windows 7 (64 bit)"}, {"status", i % 3 == 0 ? 0 : 1}, {"cpu", 1 + i % 4},
                              {"mem", 512 * (1 + i % 8)}, {"snapshotTime", i % 5 == 0 ? 0.0 : 1700000000.0 + i}});
    QJsonObject root{{"host", QJsonObject{{"address", "127.0.0.1"}, {"cpus", 64}, {"memorySize", 1 << 22}}},
                     {"users", QJsonArray{QJsonObject{{"user", "admin"}, {"pass", "admin"}}}},
                     {"machines", ms}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

bool waitFor(const std::function<bool()>& cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double ms(qint64 ns) { return double(ns) / 1e6; }

// CPU time of the calling thread, in milliseconds.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Process CPU time (all threads), in milliseconds.
double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// "VmRSS" or "VmHWM" of this process, in MB.
double statusMB(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

int runCase(const QString& dir, int machines, int passes)
{
    std::printf("== %d machines\n", machines);
    QFile data(dir + "/machines.json");
    if (!data.open(QIODevice::WriteOnly) || data.write(dataSet(machines)) < 0)
        return 2;
    data.close();

    QProcess server;
    server.setProgram(QCoreApplication::applicationDirPath() + "/mgmt-server");
    server.setArguments({"--data", data.fileName(), "--http", "127.0.0.1:0"});
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start();
    QString host;
    const QRegularExpression re(QStringLiteral("listening on http://([0-9.]+:[0-9]+)"));
    waitFor([&] {
        server.waitForReadyRead(10);
        const auto m = re.match(QString::fromUtf8(server.peek(1 << 16)));
        if (m.hasMatch())
            host = m.captured(1);
        return !host.isEmpty() || server.state() == QProcess::NotRunning;
    }, 180000);   // a large data set takes the server a while to load
    if (host.isEmpty()) {
        std::fprintf(stderr, "mgmt-server did not start: %s\n", server.readAll().constData());
        return 2;
    }

    // The longest time the event loop did not come round while the ticker runs.
    qint64 maxGapNs = 0;
    QElapsedTimer gap;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        maxGapNs = std::max(maxGapNs, gap.nsecsElapsed());
        gap.restart();
    });
    auto startGap = [&] {
        maxGapNs = 0;
        gap.start();
        ticker.start();
    };
    // The gap still open when the measured work returns counts too.
    auto endGap = [&] {
        ticker.stop();
        maxGapNs = std::max(maxGapNs, gap.nsecsElapsed());
        return maxGapNs;
    };

    TfrmMain w;
    w.EndProcesses = [](const QString&) {};
    // The first load is measured from the click on "确定" of the login
    // until every machine is a row: the reply, the rows and the first sort.
    QElapsedTimer clock;
    auto* t = new QTimer(&w);
    QObject::connect(t, &QTimer::timeout, [&] {
        TfrmLogin* d = w.loginDialog();
        if (!d || !d->isVisible())
            return;
        t->stop();
        d->findChild<QLineEdit*>("edtHost")->setText(host);
        d->findChild<QLineEdit*>("edtUser")->setText("admin");
        d->findChild<QLineEdit*>("edtPasswd")->setText("admin");
        startGap();
        clock.start();
        d->findChild<QPushButton*>("btnOK")->click();
    });
    t->start(10);
    if (!w.Startup()) {
        std::fprintf(stderr, "login failed\n");
        return 2;
    }
    const qint64 startupNs = clock.nsecsElapsed();
    if (!waitFor([&] { return w.list()->topLevelItemCount() >= machines; }, 600000)) {
        std::fprintf(stderr, "the first load did not fill the list\n");
        return 2;
    }
    const qint64 firstLoadNs = clock.nsecsElapsed();
    const qint64 firstLoadGapNs = endGap();
    w.show();
    const int rows = w.list()->topLevelItemCount();

    startGap();
    clock.start();
    w.LoadComputers();
    const qint64 loadNs = clock.nsecsElapsed();
    const qint64 loadGapNs = endGap();
    const double rssLoaded = statusMB("VmRSS:");

    // Header clicks on the name, memory and backup columns, each twice
    // (both directions): the time until the rows are in order, and the
    // longest the event loop did not come round meanwhile.
    // The window's own passes wait meanwhile: their work is not the click's.
    QTimer* refreshTimer = w.findChild<QTimer*>(QStringLiteral("tmRefresh"));
    waitFor([&] { return w.refreshThread() == nullptr; }, 600000);
    refreshTimer->stop();
    QList<double> sorts, sortGaps;
    for (int c : {int(cols::Name), int(cols::Mem), int(cols::Backup), int(cols::Name), int(cols::Mem), int(cols::Backup)}) {
        startGap();
        clock.restart();
        w.ColumnClick(c);
        sorts << ms(clock.nsecsElapsed());
        sortGaps << ms(endGap());
        QCoreApplication::processEvents();
    }

    // Passes over an unchanged list; then passes each after one machine's
    // power changed on the server (sent past the console, so that only the
    // pass sees it).
    // Worker CPU: the process's CPU less this (the user-interface) thread's,
    // which also spends the waiting loops below.
    QList<double> gui, wall, cpu, guiChanged, wallChanged, cpuChanged;
    bool ok = true;
    int toggles = 0;
    const QString sessionId = w.services().SessionId();
    auto togglePower = [&] {
        platform::HttpPost http;
        const char* verb = toggles++ % 2 == 0 ? "poweron" : "hardpoweroff";
        const auto r = http.post(QUrl(w.services().FmtHost() + "?method=" + verb),
                                 TVoltariServices::formBody(PostValues({{"sessionid", sessionId}, {"id", "3"}})),
                                 "application/x-www-form-urlencoded; charset=UTF-8");
        return r.ok;
    };
    auto runPasses = [&](bool change, QList<double>& g, QList<double>& wl, QList<double>& c) {
        for (int p = 0; p < passes + 1 && ok; ++p) {
            ok = waitFor([&] { return w.refreshThread() == nullptr; }, 600000);
            if (change)
                ok = ok && togglePower();
            const int before = w.passesDone;
            if (p == 1 && !change)   // the first pass only warms up
                startGap();
            clock.restart();
            const double cpuBefore = cpuMs() - threadCpuMs();
            w.tmRefreshTimer();
            ok = ok && waitFor([&] { return w.passesDone > before; }, 600000);
            if (p > 0) {
                g << ms(w.lastPassGuiNanos);
                wl << ms(clock.nsecsElapsed());
                c << cpuMs() - threadCpuMs() - cpuBefore;
            }
        }
    };
    runPasses(false, gui, wall, cpu);
    const qint64 passGapNs = endGap();
    const int partialBefore = w.passesPartial;
    runPasses(true, guiChanged, wallChanged, cpuChanged);
    const int partialPasses = w.passesPartial - partialBefore;
    const int rowsAfter = w.list()->topLevelItemCount();
    const double rssPasses = statusMB("VmRSS:");

    // A pass that finds the list empty (as after a failed first load) and
    // fills it with every machine.
    ok = ok && waitFor([&] { return w.refreshThread() == nullptr; }, 600000);
    w.list()->clear();
    const int beforeFill = w.passesDone;
    startGap();
    clock.restart();
    w.tmRefreshTimer();
    ok = ok && waitFor([&] { return w.passesDone > beforeFill; }, 600000);
    const qint64 fillNs = clock.nsecsElapsed();
    const qint64 fillGapNs = endGap();
    const int fillSteps = w.lastPassGuiSteps;
    const int rowsFilled = w.list()->topLevelItemCount();
    w.close();
    server.terminate();
    server.waitForFinished(5000);
    if (!ok) {
        std::fprintf(stderr, "a pass did not finish\n");
        return 2;
    }

    auto report = [](const char* what, QList<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%-34s min %8.3f  median %8.3f  max %8.3f ms\n", what, v.first(), v[v.size() / 2], v.last());
    };
    std::printf("rows: %d (after passes: %d), passes: %d, changed passes that parsed only the change: %d\n",
                rows, rowsAfter, passes, partialPasses);
    report("GUI thread per refresh pass", gui);
    report("refresh pass wall time", wall);
    report("worker CPU per refresh pass", cpu);
    report("GUI thread, one machine changed", guiChanged);
    report("wall time, one machine changed", wallChanged);
    report("worker CPU, one machine changed", cpuChanged);
    std::printf("%-34s %8.3f ms\n", "longest event-loop gap in passes", ms(passGapNs));
    std::printf("%-34s %8.3f ms\n", "first load: Startup returned", ms(startupNs));
    std::printf("%-34s %8.3f ms\n", "first load: list full", ms(firstLoadNs));
    std::printf("%-34s %8.3f ms\n", "longest event-loop gap, first load", ms(firstLoadGapNs));
    std::printf("%-34s %8.3f ms\n", "LoadComputers (listvm + rows)", ms(loadNs));
    std::printf("%-34s %8.3f ms\n", "longest event-loop gap in load", ms(loadGapNs));
    report("sort by a column (header click)", sorts);
    report("longest event-loop gap, header click", sortGaps);
    std::printf("%-34s %8.3f ms wall, longest event-loop gap %8.3f ms, %d rows in %d GUI steps\n",
                "pass into an empty list", ms(fillNs), ms(fillGapNs), rowsFilled, fillSteps);
    std::printf("%-34s %8.1f MB after load, %8.1f MB after passes, peak %8.1f MB\n", "resident memory", rssLoaded,
                rssPasses, statusMB("VmHWM:"));
    return rowsAfter == rows && rowsFilled == rows ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QList<int> sizes = {5000, 200000};
    int passes = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray a = argv[i];
        if (a == "--machines") {
            sizes.clear();
            for (const QByteArray& n : QByteArray(argv[i + 1]).split(','))
                sizes << std::max(1, n.toInt());
        } else if (a == "--passes") {
            passes = std::max(1, atoi(argv[i + 1]));
        }
    }

    QTemporaryDir work;
    qputenv("XDG_DATA_HOME", (work.path() + "/data").toLocal8Bit());
    qputenv("TMPDIR", (work.path() + "/tmp").toLocal8Bit());
    QDir().mkpath(work.path() + "/tmp");
    QApplication app(argc, argv);
    int rc = 0;
    for (int machines : sizes) {
        const int r = runCase(work.path(), machines, passes > 0 ? passes : machines > 10000 ? 5 : 20);
        rc = std::max(rc, r);
    }
    return rc;
}
