// File transfer of a 200 MB file to and from the scripted file-transfer
// server over loopback: MB/s and CPU of each direction. Uploads are paced
// at one 8192-byte block per 1 ms tick (8.19 MB/s at most).
//
//   bench_syncview_filetransfer [size-MB] [--window]
// With --window the file-transfer window is shown during the upload.

#include "FtTestUtil.h"

#include "syncview/filetransfer/FileTransferWindow.h"

#include <QApplication>
#include <QComboBox>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace {

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // This adds user and system time for the whole process, all threads included. That covers both
    // the viewer and the scripted server it runs, as the download line says.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double seconds, cpu;
};

// Measure takes wall time from the steady clock and process CPU time around run. CPU over seconds
// gives the share of one core: 1.5 s of CPU over 3 s prints as 50 %.
template <class F> Figures Measure(F run)
{
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CpuSeconds();
    run();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), CpuSeconds() - c0};
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int mb = 200;
    bool window = false;
    // Every argument other than --window is read as the size. A non-number gives atoi 0, which
    // becomes 1 MB.
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--window")
            window = true;
        else
            mb = std::max(1, atoi(argv[i]));
    }
    // Sizes are decimal megabytes, so 200 gives 200,000,000 bytes. The size passes through int on
    // its way to Noise.
    const qint64 size = qint64(mb) * 1000 * 1000;
    FtRig rig;
    WriteFile(rig.remote.filePath("big.bin"), Noise(int(size), 11));
    QDir().mkpath(rig.remote.filePath("incoming"));
    if (!rig.Start()) {
        fprintf(stderr, "no session\n");
        return 1;
    }
    std::unique_ptr<FileTransferWindow> w;
    bool ok = true;
    Figures down{}, up{};
    // Without the window, the download is measured first and the remote copy is then removed. With
    // the window, the file is simply moved to the local side, and the upload waits until access is
    // granted, the session is idle and the history box is filled.
    if (!window) {
        down = Measure([&] { ok = rig.Download({"big.bin"}) && rig.lastOk; });
        ok = ok && QFileInfo(rig.local.filePath("big.bin")).size() == size;
        QFile::remove(rig.remote.filePath("big.bin"));
    } else {
        QFile::rename(rig.remote.filePath("big.bin"), rig.local.filePath("big.bin"));
        w = std::make_unique<FileTransferWindow>(rig.ft, "scripted");
        w->ListLocal(rig.local.path());
        w->show();
        WaitUntil([&] { return rig.ft->AccessGranted() && !rig.ft->Busy() && !w->findChild<QComboBox*>("cbHistory")->currentText().isEmpty(); });
        QTest::qWait(1500);
        rig.ft->RequestFolder("C:\\incoming\\");
        WaitUntil([&] { return !rig.ft->Busy() && w->RemoteDir() == "C:\\incoming\\"; });
    }
    // The trailing `&& ok` keeps a failed download visible in the final verdict.
    up = Measure([&] { ok = rig.Upload({"big.bin"}, "C:\\incoming\\") && rig.lastOk && ok; });
    ok = ok && QFileInfo(rig.remote.filePath("incoming/big.bin")).size() == size;
    if (window)
        QTest::qWait(3000);
    // The pacing limit is 8192 bytes per 1 ms tick, which is 8.192 MB/s. An upload at 4.1 MB/s
    // prints as 50 % of it.
    const double pacing = 8192.0 * 1000.0 / 1e6;     // MB/s
    if (!window)
        printf("download: %d MB in %.2f s = %.1f MB/s, CPU %.2f s (%.0f %% of one core, viewer and scripted server)\n", mb,
               down.seconds, double(size) / 1e6 / down.seconds, down.cpu, 100.0 * down.cpu / down.seconds);
    printf("upload:   %d MB in %.2f s = %.2f MB/s = %.0f %% of the pacing limit %.2f MB/s, CPU %.2f s (%.0f %% of one core)\n", mb,
           up.seconds, double(size) / 1e6 / up.seconds, 100.0 * double(size) / 1e6 / up.seconds / pacing, pacing, up.cpu,
           100.0 * up.cpu / up.seconds);
    printf("%s\n", ok ? "files complete" : "TRANSFER FAILED");
    return ok ? 0 : 1;
}
