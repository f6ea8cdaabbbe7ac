// Copy of a volume as a machine copy on a host reached through libvirt does
// it (the host copies, progress from the new volume's allocation), against
// a plain `cp` of the same file on the same disk. Prints throughput of both
// and the longest gap between two progress readings that moved.
//
// usage: bench_mgmt_server_host_copy [URI [DIR [MB]]]
//        (default: qemu:///system, the temporary folder, 1024 MB)
// The pool and volumes it makes carry the prefix MGMT_TEST_PREFIX (default
// "bench-") and are removed at the end.
#include "RandomFile.h"
#include "HostPool.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cstdio>
#include <unistd.h>

namespace hp = mgmt::hostpool;

namespace {
void quiet(void*, virErrorPtr) {}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString uri = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("qemu:///system");
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    const int mb = argc > 3 ? std::atoi(argv[3]) : 1024;
    const QString prefix = qEnvironmentVariable("MGMT_TEST_PREFIX", "bench-");
    QTemporaryDir dir(base + "/bench-host-copy-XXXXXX");
    virSetErrorFunc(nullptr, quiet);
    virConnectPtr c = virConnectOpen(uri.toUtf8().constData());
    if (!dir.isValid() || mb <= 0 || !c) {
        std::fprintf(stderr, "cannot use %s on %s\n", qPrintable(base), qPrintable(uri));
        return 2;
    }
    const QString raw = dir.filePath("source.img");
    if (!writeRandomFile(raw, mb)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(raw));
        return 2;
    }
    QProcess::execute("qemu-img", {"convert", "-q", "-f", "raw", "-O", "qcow2", raw, dir.filePath("source.qcow2")});
    QString error;
    int rc = 0;
    {
        hp::Pool pool = hp::ensure(c, prefix + "bench", dir.path(), &error);
        if (!pool) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        virStoragePoolRefresh(pool.ptr, 0);
        std::printf("volume %d MB in %s on %s\n", mb, qPrintable(base), qPrintable(uri));
        for (const QString& source : {QStringLiteral("source.img"), QStringLiteral("source.qcow2")}) {
            double bestCp = 1e9, bestOurs = 1e9;
            qint64 longestGapMs = 0;
            int readings = 0;
            const hp::Volume from = hp::byName(pool, source);
            for (int round = 0; round < 3 && from; ++round) {
                QFile::remove(dir.filePath("cp.img"));
                QElapsedTimer t;
                t.start();
                QProcess::execute("cp", {dir.filePath(source), dir.filePath("cp.img")});
                QProcess::execute("sync", {dir.filePath("cp.img")});
                bestCp = std::min(bestCp, t.elapsed() / 1000.0);
                QFile::remove(dir.filePath("cp.img"));

                const QString name = prefix + "copy-" + source;
                QElapsedTimer gap;
                qint64 last = -1;
                gap.start();
                t.start();
                const bool ok = hp::copy(pool, from, name, [&](qint64 written) {
                    if (written != last) {
                        longestGapMs = std::max(longestGapMs, gap.restart());
                        last = written;
                        ++readings;
                    }
                    return true;
                }, &error);
                if (!ok) {
                    std::fprintf(stderr, "copy failed: %s\n", qPrintable(error));
                    rc = 1;
                    break;
                }
                QProcess::execute("sync", {dir.filePath(name)});
                bestOurs = std::min(bestOurs, t.elapsed() / 1000.0);
                if (const hp::Volume v = hp::byName(pool, name); v)
                    hp::remove(v, &error);
            }
            std::printf("%s\n  cp:          %.2f s  %.0f MB/s\n", qPrintable(source), bestCp, mb / bestCp);
            std::printf("  host copy:   %.2f s  %.0f MB/s  (%.0f %% of cp)\n", bestOurs, mb / bestOurs,
                        100.0 * bestCp / bestOurs);
            std::printf("  progress readings that moved: %d, longest gap %lld ms\n", readings,
                        static_cast<long long>(longestGapMs));
        }
        virStoragePoolDestroy(pool.ptr);
        virStoragePoolUndefine(pool.ptr);
    }
    virConnectClose(c);
    return rc;
}
