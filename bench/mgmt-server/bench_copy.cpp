// Copy of a volume as a machine copy does it, against a plain `cp` of the
// same file on the same disk. Prints throughput of both and the longest
// gap between two progress reports.
//
// usage: bench_mgmt_server_copy [DIR [MB]]   (default: the temporary folder, 1024 MB)
#include "RandomFile.h"
#include "Storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    const int mb = argc > 2 ? std::atoi(argv[2]) : 1024;
    QTemporaryDir dir(base + "/bench-copy-XXXXXX");
    if (!dir.isValid() || mb <= 0) {
        std::fprintf(stderr, "cannot use %s\n", qPrintable(base));
        return 2;
    }
    const QString src = dir.filePath("source.img");
    if (!writeRandomFile(src, mb)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(src));
        return 2;
    }
    double bestCp = 1e9, bestOurs = 1e9;
    qint64 longestGapMs = 0;
    for (int round = 0; round < 3; ++round) {
        QFile::remove(dir.filePath("cp.img"));
        QElapsedTimer t;
        t.start();
        QProcess cp;
        cp.start("cp", {src, dir.filePath("cp.img")});
        cp.waitForFinished(-1);
        QProcess::execute("sync", {dir.filePath("cp.img")});
        bestCp = std::min(bestCp, t.elapsed() / 1000.0);

        QFile::remove(dir.filePath("ours.img"));
        QString error;
        QElapsedTimer gap;
        gap.start();
        t.start();
        const bool ok = mgmt::copyFile(src, dir.filePath("ours.img"), [&](qint64, qint64) {
            longestGapMs = std::max(longestGapMs, gap.restart());
            return true;
        }, &error);
        if (!ok) {
            std::fprintf(stderr, "copy failed: %s\n", qPrintable(error));
            return 1;
        }
        bestOurs = std::min(bestOurs, t.elapsed() / 1000.0);
    }
    std::printf("volume %d MB in %s\n", mb, qPrintable(base));
    std::printf("cp:          %.2f s  %.0f MB/s\n", bestCp, mb / bestCp);
    std::printf("machine copy: %.2f s  %.0f MB/s  (%.0f %% of cp)\n", bestOurs, mb / bestOurs, 100.0 * bestCp / bestOurs);
    std::printf("longest gap between progress reports: %lld ms\n", static_cast<long long>(longestGapMs));
    return 0;
}
