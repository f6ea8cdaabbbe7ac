// A second host for real: this machine's libvirtd reached through libvirt's
// SSH transport, with an sshd of the test's own on a loopback address the
// first host does not use. Creation from a template, copy, backup, restore,
// creation from an ISO and deletion run there; the bytes are compared with
// qemu-img. Everything the test defines carries a prefix of its own
// (MGMT_TEST_PREFIX, default "mgmttest-") and is removed at the end.
#include "HostPool.h"
#include "ProvisioningFixture.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTcpServer>
#include <QThread>
#include <libvirt/libvirt.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <unistd.h>

using namespace provisioning_fixture;

namespace {

const QString secondAddress = "127.0.0.2";

QString prefix()
{
    const QString p = qEnvironmentVariable("MGMT_TEST_PREFIX", "mgmttest-");
    // A prefix that mgmt::safeElement refuses with a limit of 32 falls back to the default.
    // Cleanup deletes every domain whose name starts with this prefix, so it must never be
    // something broad.
    return mgmt::safeElement(p, 32) ? p : QStringLiteral("mgmttest-");
}

bool runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    // Success needs all three: the tool finished within 30 seconds, did not crash, and exited with
    // 0. A timeout, a missing binary or a non-zero exit each give false.
    return p.waitForFinished(30'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// sshd as root on 127.0.0.2, keys and known hosts in the test's folder.
struct Sshd {
    // Holds the host key, the client key pair, authorized_keys, known_hosts, sshd_config and
    // sshd.log. All of them go when the struct is destroyed.
    QTemporaryDir dir;
    QProcess proc;
    int port = 0;
    // Stays empty on success. Otherwise it holds the reason sshd is unusable, and the test asserts
    // on it right after construction.
    QString error;

    Sshd()
    {
        const QString d = dir.path();
        // Both keys have an empty passphrase, so libvirt's libssh transport can log in without a
        // prompt. The client's public key becomes the only authorized key.
        if (!runTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/hostkey"})
            || !runTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/client"})
            || !QFile::copy(d + "/client.pub", d + "/authorized_keys")) {
            error = "ssh-keygen failed";
            return;
        }
        // sshd run by root wants its privilege separation folder, which a
        // service start would have made.
        QDir().mkpath("/run/sshd");
        // The open result is not checked. A write failure shows up later as sshd failing to start.
        QFile cfg(d + "/sshd_config");
        cfg.open(QIODevice::WriteOnly);
        // %1 is the temporary folder and %2 the address. StrictModes is off because the key files
        // sit in a temporary folder whose ownership and modes sshd would otherwise reject. PidFile
        // none stops the test's sshd from touching the system pid file.
        cfg.write(QStringLiteral("ListenAddress %2\nHostKey %1/hostkey\nAuthorizedKeysFile %1/authorized_keys\n"
                                 "PidFile none\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                 "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n")
                      .arg(d, secondAddress)
                      .toUtf8());
        cfg.close();
        // Binding port 0 and closing the probe leaves a window in which something else can take
        // the port. So up to three ports are tried, each with a fresh sshd.
        for (int attempt = 0; attempt < 3; ++attempt) {
            {
                QTcpServer probe;
                probe.listen(QHostAddress(secondAddress), 0);
                // The probe's destructor closes the socket at the end of this block, freeing the
                // port just before sshd binds it.
                port = probe.serverPort();
            }
            proc.setProcessChannelMode(QProcess::MergedChannels);
            // With -e, sshd writes its log to stderr. MergedChannels sends that into sshd.log,
            // which the loop below polls for the listening line.
            proc.setStandardOutputFile(d + "/sshd.log");
            proc.start("/usr/sbin/sshd", {"-D", "-e", "-f", d + "/sshd_config", "-p", QString::number(port)});
            const QByteArray ready = "Server listening on " + secondAddress.toLatin1() + " port " + QByteArray::number(port);
            // Each attempt waits at most 200 × 50 ms = 10 seconds. It stops early if sshd exits,
            // for example when the port was taken.
            for (int i = 0; i < 200 && proc.state() != QProcess::NotRunning; ++i) {
                QFile log(d + "/sshd.log");
                if (log.open(QIODevice::ReadOnly) && log.readAll().contains(ready))
                    return;
                QThread::msleep(50);
            }
            // The attempt failed, so the process is killed before proc is restarted. QProcess
            // cannot start while still running.
            proc.kill();
            proc.waitForFinished(2000);
        }
        error = "sshd did not start";
    }
    ~Sshd()
    {
        // Only a running sshd is stopped: first SIGTERM, then SIGKILL if it is still alive after 3
        // seconds.
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(3000))
                proc.kill();
            proc.waitForFinished(2000);
        }
    }
    QString uri() const
    {
        // With known_hosts_verify=auto, the unknown host key of the fresh sshd is accepted and
        // recorded in the test folder's known_hosts, without prompting. sshauth=privkey limits
        // login to the client key made above.
        return QStringLiteral("qemu+libssh://root@%1:%2/system?keyfile=%3/client&known_hosts=%3/known_hosts"
                              "&known_hosts_verify=auto&sshauth=privkey")
            .arg(secondAddress)
            .arg(port)
            .arg(dir.path());
    }
};

// Removes what the test defined on the daemon, whatever the outcome.
struct Cleanup {
    // The name of the test's storage pool. The destructor also removes the -iso, -shares and
    // -vm-pool2 pools derived from it.
    QString pool;
    ~Cleanup()
    {
        // This connects straight to the local daemon, the same one the second host reaches over
        // SSH. So it sees every domain and pool either host defined.
        virConnectPtr c = virConnectOpen("qemu:///system");
        if (!c)
            return;
        virDomainPtr* domains = nullptr;
        const int n = virConnectListAllDomains(c, &domains, 0);
        for (int i = 0; i < n; ++i) {
            if (QString::fromUtf8(virDomainGetName(domains[i])).startsWith(prefix())) {
                // A running domain is destroyed first, because undefining an active domain only
                // turns it into a transient one that would survive this cleanup.
                if (virDomainIsActive(domains[i]) == 1)
                    virDomainDestroy(domains[i]);
                virDomainUndefineFlags(domains[i], VIR_DOMAIN_UNDEFINE_NVRAM);
            }
            // Every listed domain is freed, whether or not it matched the prefix. When listing
            // fails, n is -1 and the loop does nothing.
            virDomainFree(domains[i]);
        }
        free(domains);
        // Volumes are deleted before the pool is stopped and undefined, so no disk files the test
        // made stay behind. The store folder itself belongs to the Host fixture's directory.
        for (const QString& name : {pool, pool + "-iso", pool + "-shares", pool + "-vm-pool2"}) {
            if (virStoragePoolPtr p = virStoragePoolLookupByName(c, name.toUtf8().constData())) {
                virStorageVolPtr* vols = nullptr;
                const int m = virStoragePoolListAllVolumes(p, &vols, 0);
                for (int i = 0; i < m; ++i) {
                    virStorageVolDelete(vols[i], 0);
                    virStorageVolFree(vols[i]);
                }
                free(vols);
                virStoragePoolDestroy(p);
                virStoragePoolUndefine(p);
                virStoragePoolFree(p);
            }
        }
        virConnectClose(c);
    }
};

// A call that failed to start counts as not done. Otherwise it waits for all provisioning work to
// become idle, then reads that call's progress entry, which must be completed at 100 percent.
bool waitDone(Server& s, const mgmt::Result& started)
{
    if (!started.ok())
        return false;
    s.prov().waitIdle();
    const QJsonObject info = s.progress(started.data.toObject().value("progress").toString());
    return info.value("completed").toBool() && info.value("percent").toInt() == 100;
}

int compare(const QString& a, const QString& b)
{
    // qemu-img compare checks guest-visible contents rather than file bytes. It returns 0 only
    // when both qcow2 images read the same.
    return qemuImg({"compare", "-f", "qcow2", "-F", "qcow2", a, b});
}

}  // namespace

TEST(MgmtSecondHost, ProvisioningOverSsh)
{
    NEED_QEMU_IMG();
    // The test needs root for the system daemon and for sshd, and it uses the daemon's socket as
    // the sign that libvirtd is running. Without them the test is skipped rather than failed.
    if (::geteuid() != 0 || !QFileInfo::exists("/var/run/libvirt/libvirt-sock") || !QFileInfo::exists("/usr/sbin/sshd"))
        GTEST_SKIP() << "needs root, a running libvirtd and sshd";
    Sshd sshd;
    ASSERT_TRUE(sshd.error.isEmpty()) << sshd.error.toStdString();
    Host host;
    const QString store = host.dir.filePath("hoststore");
    QDir().mkpath(store + "/iso");
    QFile cd(store + "/iso/setup.iso");
    ASSERT_TRUE(cd.open(QIODevice::WriteOnly));
    // 64 KiB of filler is enough for an ISO volume the host can attach. It is never booted.
    cd.write(QByteArray(64 * 1024, 'i'));
    cd.close();
    // Cleanup is declared after sshd, so it runs before sshd stops, and also when any ASSERT below
    // returns early.
    Cleanup cleanup{prefix() + "vmpool"};
    Server s(host, {sshd.uri()}, mgmt::HostStorage{prefix() + "vmpool", store});
    // The first call must reach the second host over SSH. Its storage folder's pool subfolder is
    // the default machine folder.
    ASSERT_TRUE(s.call("InfoVMpath", {{"vmsip", secondAddress}}).ok());
    EXPECT_EQ(s.call("InfoVMpath", {{"vmsip", secondAddress}}).data.toObject().value("defaultMachineFolder").toString(),
              store + "/pool");
    const QString m1 = prefix() + "m1", m2 = prefix() + "m2", m3 = prefix() + "m3";
    const QString pool = store + "/pool";

    // A template made on the first host becomes a machine on the second.
    s.stop("alpha");
    // alpha is stopped before export. Its OVA becomes the template for creating on the second
    // host.
    ASSERT_TRUE(waitDone(s, s.call("ExportOVA", {{"vmname", "alpha"}})));
    const QString ova = QJsonDocument(QJsonArray{host.root + "/templates/alpha.ova"}).toJson();
    // Sizes 0 and -3 are refused with error "1", and so is 4096.
    for (const QString& size : {QString("0"), QString("-3"), QString("4096")})
        EXPECT_EQ(s.call("createvm", {{"vmsip", secondAddress}, {"name", m1}, {"OVApath", ova}, {"disksize", size}}).error, "1");
    const auto created = s.call("createvm", {{"vmsip", secondAddress}, {"name", m1}, {"OVApath", ova}});
    ASSERT_TRUE(waitDone(s, created)) << created.desc.toStdString();
    // disksize "1" grows the disk. It reads back as logicalSize "1024", so sizes here map to
    // logicalSize at a factor of 1024.
    const auto defined = s.call("createvmend", {{"vmname", m1}, {"disksize", "1"}});
    ASSERT_TRUE(defined.ok()) << defined.desc.toStdString();
    EXPECT_EQ(defined.data.toObject().value("vmsip").toString(), secondAddress);
    EXPECT_EQ(compare(host.pool + "/alpha.qcow2", pool + "/" + m1 + ".qcow2"), 0);
    // The disk must exist on exactly one side. It must not also appear in the first host's pool.
    EXPECT_FALSE(QFileInfo::exists(pool + "/" + m1 + ".qcow2") && QFileInfo::exists(host.pool + "/" + m1 + ".qcow2"));
    EXPECT_EQ(s.disks(m1)[0].value("logicalSize").toString(), "1024");   // grown as asked

    // Grown by the host, never shrunk.
    const QString disk = pool + "/" + m1 + ".qcow2";
    EXPECT_EQ(s.call("SetDisksize", {{"vmsip", secondAddress}, {"disksize", "0"}, {"diskfile", disk}}).error, "1");
    // Asking for the current size is not an error. It gives error "0", whereas 0 gives "1".
    EXPECT_EQ(s.call("SetDisksize", {{"vmsip", secondAddress}, {"disksize", "1"}, {"diskfile", disk}}).error, "0");
    ASSERT_TRUE(s.call("SetDisksize", {{"vmsip", secondAddress}, {"disksize", "2"}, {"diskfile", disk}}).ok());
    EXPECT_EQ(s.disks(m1)[0].value("logicalSize").toString(), "2048");
    // Going from 2 back to 1 is refused with the description checked below.
    const auto shrink = s.call("SetDisksize", {{"vmsip", secondAddress}, {"disksize", "1"}, {"diskfile", disk}});
    EXPECT_EQ(shrink.desc, "硬盘容量不能调小");

    // A copy made by the host.
    const auto copied = s.call("clonevm", {{"srchost", secondAddress}, {"srcname", m1}, {"dstname", m2}});
    ASSERT_TRUE(waitDone(s, copied)) << copied.desc.toStdString();
    EXPECT_EQ(copied.data.toObject().value("dsthost").toString(), secondAddress);
    ASSERT_TRUE(s.call("clonevmend", {{"dstname", m2}}).ok());
    EXPECT_EQ(compare(disk, pool + "/" + m2 + ".qcow2"), 0);

    // Cancelled, under way or just done: no volume of it stays.
    const QString m5 = prefix() + "m5";
    // No srchost is given. The copy is cancelled right away, and after the worker is idle,
    // clonevmend reports error "2" for the cancelled copy.
    const auto cancelled = s.call("clonevm", {{"srcname", m1}, {"dstname", m5}});
    ASSERT_TRUE(cancelled.ok()) << cancelled.desc.toStdString();
    EXPECT_TRUE(s.call("progresscancel", {{"progress", cancelled.data.toObject().value("progress").toString()}})
                    .data.toObject().value("cancelled").toBool());
    s.prov().waitIdle();
    EXPECT_EQ(s.call("clonevmend", {{"dstname", m5}}).error, "2");
    // Besides the error code, no file starting with the name may be left in the pool.
    EXPECT_EQ(QDir(pool).entryList({m5 + "*"}, QDir::Files), QStringList());

    // Backed up to the server, changed, restored: the bytes come back.
    // Under way, the backup's percentage lies strictly between 0 and 100:
    // the copy is held after each block until the progress has been read.
    struct Pace {
        std::mutex mutex;
        std::condition_variable changed;
        int blocks = 0;      // blocks that reached the hold
        int allowed = 0;     // blocks let through
        bool released = false;
    };
    // The callback is held by shared_ptr, so it stays valid even if the copy thread calls it after
    // this scope has moved on.
    const auto pace = std::make_shared<Pace>();
    // Blocks are 64 MiB. Each block's callback takes a number and announces it. It then waits
    // until the test allows that number, until everything is released, or for 60 seconds.
    s.prov().setCopyPace(qint64(64) << 20, [pace] {
        std::unique_lock lock(pace->mutex);
        const int me = ++pace->blocks;
        pace->changed.notify_all();
        pace->changed.wait_for(lock, std::chrono::seconds(60), [&] { return pace->released || pace->allowed >= me; });
    });
    const auto backedUp = s.call("backupvm", {{"name", m2}});
    ASSERT_TRUE(backedUp.ok()) << backedUp.desc.toStdString();
    int during = -1;
    // Block n is waited for, then progress is read while block n is held, then n is let through.
    // The loop ends once a reading is strictly between 0 and 100, after 1000 blocks, or on a
    // 60-second timeout.
    for (int block = 1; block <= 1000 && !(during > 0 && during < 100); ++block) {
        std::unique_lock lock(pace->mutex);
        if (!pace->changed.wait_for(lock, std::chrono::seconds(60), [&] { return pace->blocks >= block; }))
            break;
        // The mutex is not held while reading progress, so the server call never runs under the
        // lock the copy thread waits on.
        lock.unlock();
        const QJsonObject info = s.progress(backedUp.data.toObject().value("progress").toString());
        during = info.value("percent").toInt(-1);
        EXPECT_FALSE(info.value("completed").toBool());
        lock.lock();
        pace->allowed = block;
        pace->changed.notify_all();
    }
    {
        // Released lets every later block through at once, so the backup can finish without the
        // test pacing it.
        std::lock_guard lock(pace->mutex);
        pace->released = true;
        pace->changed.notify_all();
    }
    EXPECT_GT(during, 0);
    EXPECT_LT(during, 100);
    ASSERT_TRUE(waitDone(s, backedUp));
    // An empty callback turns pacing off for the copies that follow.
    s.prov().setCopyPace(qint64(64) << 20, {});
    // Backups of the second host go into a folder named after its address, with one folder per
    // backup named <machine>@<stamp>.
    const QString hostBackups = host.root + "/backup/hosts/" + secondAddress;
    const QStringList backups = QDir(hostBackups).entryList({m2 + "@*"}, QDir::Dirs);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(compare(hostBackups + "/" + backups[0] + "/disk0", pool + "/" + m2 + ".qcow2"), 0);
    const qint64 secondTime = s.prov().lastBackup(m2, secondAddress);
    // The list's snapshot timeStamp must match the time the provisioner recorded for this machine
    // on this host.
    EXPECT_EQ(s.list()[m2].value("snapshot").toObject().value("timeStamp").toDouble(), double(secondTime));
    EXPECT_GT(secondTime, 0);   // the backup's time

    // A machine of the same name on the first host, backed up later: each
    // machine keeps its own backups and gets its own disks back.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // Waits, for at most 300 × 10 ms, until the clock's second is past both the backup time and
    // now. That way the first host's backup gets a strictly later time stamp.
    for (int i = 0; i < 300 && QDateTime::currentSecsSinceEpoch() <= std::max(before, secondTime); ++i)
        QThread::msleep(10);
    // The same name is cloned from alpha on the first host, so two machines named m2 exist, one
    // per host.
    ASSERT_TRUE(waitDone(s, s.call("clonevm", {{"srchost", "127.0.0.1"}, {"srcname", "alpha"}, {"dstname", m2}})));
    ASSERT_TRUE(s.call("clonevmend", {{"dstname", m2}}).ok());
    const QString firstDisk = host.pool + "/" + m2 + ".qcow2", firstSaved = host.dir.filePath("first-m2.qcow2");
    ASSERT_TRUE(QFile::remove(firstDisk));
    makeImage(firstDisk, 4);   // content of its own, unlike the template's
    ASSERT_TRUE(QFile::copy(firstDisk, firstSaved));
    ASSERT_TRUE(waitDone(s, s.call("backupvm", {{"vmsip", "127.0.0.1"}, {"name", m2}})));
    // The first host's backups go straight into backup/, and the second host's folder keeps
    // exactly the list it had before.
    EXPECT_EQ(QDir(host.root + "/backup").entryList({m2 + "@*"}, QDir::Dirs).size(), 1);
    EXPECT_EQ(QDir(hostBackups).entryList({m2 + "@*"}, QDir::Dirs), backups);
    EXPECT_GT(s.prov().lastBackup(m2, "127.0.0.1"), secondTime);
    EXPECT_EQ(s.prov().lastBackup(m2, secondAddress), secondTime);

    // The second host's disk is replaced by a blank 16M image, so the comparison below must differ
    // before the restore.
    ASSERT_EQ(qemuImg({"create", "-q", "-f", "qcow2", pool + "/" + m2 + ".qcow2", "16M"}), 0);
    EXPECT_NE(compare(disk, pool + "/" + m2 + ".qcow2"), 0);
    ASSERT_TRUE(waitDone(s, s.call("restorevm", {{"vmsip", secondAddress}, {"name", m2}})));
    EXPECT_EQ(compare(disk, pool + "/" + m2 + ".qcow2"), 0);
    // A disk that is gone, as after a restore that failed between removing
    // the old disk and copying the new one, comes back too.
    ASSERT_TRUE(runTool("virsh", {"-c", "qemu:///system", "vol-delete", pool + "/" + m2 + ".qcow2"}));
    ASSERT_FALSE(QFileInfo::exists(pool + "/" + m2 + ".qcow2"));
    ASSERT_TRUE(waitDone(s, s.call("restorevm", {{"vmsip", secondAddress}, {"name", m2}})));
    EXPECT_EQ(compare(disk, pool + "/" + m2 + ".qcow2"), 0);
    // The first host's disk is blanked too. Its restore must bring back the saved content, not the
    // second host's.
    ASSERT_TRUE(QFile::remove(firstDisk));
    ASSERT_EQ(qemuImg({"create", "-q", "-f", "qcow2", firstDisk, "16M"}), 0);
    ASSERT_TRUE(waitDone(s, s.call("restorevm", {{"vmsip", "127.0.0.1"}, {"name", m2}})));
    EXPECT_EQ(compare(firstSaved, firstDisk), 0);
    // Deleting on the first host removes only that host's disk. The second host's m2 stays.
    ASSERT_TRUE(s.call("deletevm", {{"vmsip", "127.0.0.1"}, {"name", m2}}).ok());
    EXPECT_FALSE(QFileInfo::exists(firstDisk));
    EXPECT_TRUE(QFileInfo::exists(pool + "/" + m2 + ".qcow2"));

    // Saved as a template from the second host, created again on the first.
    ASSERT_TRUE(waitDone(s, s.call("ExportOVA", {{"vmname", m2}})));
    const QString back = QJsonDocument(QJsonArray{host.root + "/templates/" + m2 + ".ova"}).toJson();
    const QString m4 = prefix() + "m4";
    ASSERT_TRUE(waitDone(s, s.call("createvm", {{"name", m4}, {"OVApath", back}})));
    ASSERT_TRUE(s.call("createvmend", {{"vmname", m4}}).ok());
    EXPECT_EQ(compare(disk, host.pool + "/" + m4 + ".qcow2"), 0);
    // Exactly the two exported templates are in the folder.
    EXPECT_EQ(QDir(host.root + "/templates").entryList(QDir::Files), QStringList({"alpha.ova", m2 + ".ova"}));

    // From an ISO of the host's ISO pool; names and paths from outside are refused.
    const struct {
        QString name, dvd, hd;
    } hostile[] = {{"../x", "iso/setup.iso", "1"},   {"-x", "iso/setup.iso", "1"},
                   {m3, "../setup.iso", "1"},       {m3, "iso/../../etc/passwd", "1"},
                   {m3, "/etc/passwd", "1"},        {m3, "iso/none.iso", "1"},
                   {m3, "iso/setup.iso", "0"},      {m3, "iso/setup.iso", "-1"},
                   {m3, "iso/setup.iso", "99999"},  {m3, "iso/setup.iso", "2048"},   // more than the pool holds
                   {"a/b", "iso/setup.iso", "1"},   {QString(4096, 'a'), "iso/setup.iso", "1"}};
    // Each case must fail with some error other than "0". The failure message shows a shortened
    // name, the DVD path and the size.
    for (const auto& h : hostile)
        EXPECT_NE(s.call("ISOCreateMachine", {{"vmsip", secondAddress}, {"name", h.name}, {"mem", "128"},
                                              {"OStype", "Other"}, {"DVDpath", h.dvd}, {"hdsize", h.hd}})
                      .error,
                  "0")
            << h.name.left(20).toStdString() << " " << h.dvd.toStdString() << " " << h.hd.toStdString();
    // None of the refused calls may leave a file for m3 in the pool.
    EXPECT_EQ(QDir(pool).entryList({m3 + "*"}, QDir::Files), QStringList());
    const auto fromIso = s.call("ISOCreateMachine", {{"vmsip", secondAddress}, {"name", m3}, {"mem", "128"},
                                                     {"OStype", "Other"}, {"DVDpath", "iso/setup.iso"}, {"hdsize", "1"}});
    ASSERT_TRUE(fromIso.ok()) << fromIso.desc.toStdString();
    const auto isoDisks = s.disks(m3);
    EXPECT_EQ(isoDisks[0].value("location").toString(), pool + "/" + m3 + ".qcow2");
    // On the second host, the ISO is attached by its path inside the host's store.
    EXPECT_EQ(isoDisks[4].value("location").toString(), store + "/iso/setup.iso");

    // A shared folder there is a folder of the host's shares pool, checked
    // by the host: a folder only this server has is not one.
    QDir().mkpath(store + "/shares/docs");
    // This folder exists only under the first host's root. The host checks the path on its own
    // side, so the share is refused with "2".
    QDir().mkpath(host.root + "/shares/firstonly");
    QFile note(store + "/shares/notes.txt");
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.close();
    const auto shared = s.call("FileShare", {{"vmsip", secondAddress}, {"vmname", m1}, {"filepath", "shares/docs"}, {"name", "docs"}});
    ASSERT_TRUE(shared.ok()) << shared.desc.toStdString();
    EXPECT_EQ(shared.data.toObject().value("hostPath").toString(), "shares/docs");
    const QJsonObject docs{{"hostPath", "shares/docs"}, {"name", "docs"}};
    EXPECT_EQ(s.call("FileShareGet", {{"vmname", m1}}).data.toObject(), docs);
    EXPECT_TRUE(s.prov().definitionOf(m1).contains(store + "/shares/docs"));
    const struct {
        QString path, tag, error;
    } badShares[] = {{"shares/../pool", "x", "1"},   {"shares/docs/../../pool", "x", "1"}, {"shares/docs/sub", "x", "1"},
                     {"/etc", "x", "1"},             {"pool", "x", "1"},                   {"", "x", "1"},
                     {"shares/-x", "x", "1"},        {"shares/" + QString(4096, 'a'), "x", "1"},
                     {"shares/docs", "a/b", "1"},    {"shares/docs", QString(200, 't'), "1"},
                     {"shares/none", "x", "2"},      {"shares/notes.txt", "x", "2"},       {"shares/firstonly", "x", "2"}};
    for (const auto& b : badShares) {
        EXPECT_EQ(s.call("FileShare", {{"vmsip", secondAddress}, {"vmname", m1}, {"filepath", b.path}, {"name", b.tag}}).error,
                  b.error)
            << b.path.left(40).toStdString();
    }
    // The refused calls must leave the existing share untouched.
    EXPECT_EQ(s.call("FileShareGet", {{"vmname", m1}}).data.toObject(), docs);
    ASSERT_EQ(s.call("FileShareRemove", {{"vmname", m1}}).error, "0");
    EXPECT_EQ(s.call("FileShareGet", {{"vmname", m1}}).data.toObject(), QJsonObject({{"hostPath", ""}, {"name", ""}}));

    // The host's VM path: one folder below its storage folder, a pool of
    // its own; new disks go there, the earlier ones stay usable.
    for (const QString& bad : {QString("iso"), QString("shares"), QString(".."), QString("a/b/c"), QString(""),
                               QString("-x"), QString(4096, 'p'), store + "/../x", QString("pool2/..")})
        EXPECT_EQ(s.call("SetVMpath", {{"vmsip", secondAddress}, {"VMapth", bad}}).error, "1") << bad.left(40).toStdString();
    // After the refusals the default folder is still pool.
    EXPECT_EQ(s.call("InfoVMpath", {{"vmsip", secondAddress}}).data.toObject().value("defaultMachineFolder").toString(), pool);
    const auto moved = s.call("SetVMpath", {{"vmsip", secondAddress}, {"VMapth", "pool2"}});
    ASSERT_TRUE(moved.ok()) << moved.desc.toStdString();
    const QString pool2 = store + "/pool2";
    EXPECT_EQ(moved.data.toObject().value("defaultMachineFolder").toString(), pool2);
    {
        // Kept across a restart.
        Server again(host, {sshd.uri()}, mgmt::HostStorage{prefix() + "vmpool", store});
        EXPECT_EQ(again.call("InfoVMpath", {{"vmsip", secondAddress}}).data.toObject().value("defaultMachineFolder").toString(),
                  pool2);
    }
    const auto added = s.call("AddMediumDisk", {{"vmsip", secondAddress}, {"vmname", m1}, {"hdsize", "1"}});
    ASSERT_TRUE(added.ok()) << added.desc.toStdString();
    const QString newDisk = added.data.toObject().value("diskfilepath").toString();
    // The new disk goes into pool2, while disk stays in pool and can still be resized below.
    EXPECT_EQ(newDisk, pool2 + "/" + m1 + "-disk1.qcow2");
    ASSERT_TRUE(s.call("AddDiskToVM", {{"vmname", m1}, {"diskfilepath", newDisk}, {"diskport", "1"}}).ok());
    ASSERT_TRUE(s.call("SetDisksize", {{"vmsip", secondAddress}, {"disksize", "3"}, {"diskfile", disk}}).ok());
    EXPECT_EQ(s.disks(m1)[0].value("logicalSize").toString(), "3072");
    EXPECT_EQ(s.disks(m1)[1].value("location").toString(), newDisk);
    QStringList top;
    for (const auto& v : s.call("GetVMpath", {{"vmsip", secondAddress}}).data.toArray())
        top << v.toObject().value("path").toString();
    // The listing shows the current VM folder, pool2, beside iso and shares. The earlier pool is
    // not listed.
    EXPECT_EQ(top, QStringList({"pool2", "iso", "shares"}));
    // The default is set back to pool before deletion.
    ASSERT_TRUE(s.call("SetVMpath", {{"vmsip", secondAddress}, {"VMapth", "pool"}}).ok());

    // The remaining machines are deleted. Both pools must end up empty, while the ISO, which
    // belongs to the ISO pool, stays.
    for (const QString& name : {m1, m2, m3})
        EXPECT_TRUE(s.call("deletevm", {{"name", name}}).ok()) << name.toStdString();
    EXPECT_EQ(QDir(pool).entryList(QDir::Files), QStringList());
    EXPECT_EQ(QDir(pool2).entryList(QDir::Files), QStringList());
    EXPECT_TRUE(QFileInfo::exists(store + "/iso/setup.iso"));
}
