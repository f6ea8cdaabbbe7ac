// Disks, copies, deletions and backups of machines on a libvirt host: the
// test driver holds the definitions, real qemu-img images (a few MB) sit in
// a temporary storage root.
#include "ProvisioningFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

using mgmt::Fields;
using mgmt::Model;

using namespace provisioning_fixture;

// Every name a request gives is one element inside its folder.
TEST(MgmtStorage, NamesStayInsideTheirFolder)
{
    // Builds a pool folder beside an "other" folder, with a link from the pool out to "other", a
    // regular file, and a link to that file, so the cases can test links that stay inside and
    // links that lead out.
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("pool"));
    QDir().mkpath(dir.filePath("other"));
    QFile::link(dir.filePath("other"), dir.filePath("pool/out-link"));
    QFile(dir.filePath("pool/in.qcow2")).open(QIODevice::WriteOnly);
    QFile::link(dir.filePath("pool/in.qcow2"), dir.filePath("pool/in-link"));
    // The cases built from root use the folder's own reported root, the form a reply hands out, so
    // an absolute path that a reply once gave is accepted back.
    const mgmt::Folder pool(dir.filePath("pool"));
    const QString root = pool.root();
    // Plain names and absolute paths directly inside the root pass. Refused: empty, "." and "..",
    // separators of either kind, a leading '-' or '.', 4096 characters, a newline, a link leading
    // out, and absolute paths outside or below the root.
    struct Case {
        QString location;
        bool accepted;
    } cases[] = {
        {"disk.qcow2", true},
        {"in-link", true},                  // a link that stays inside
        {root + "/disk.qcow2", true},       // the path a reply handed out
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"a\\b", false},
        {"/etc/passwd", false},
        {"-rf", false},
        {".hidden", false},
        {QString(4096, 'a'), false},
        {"out-link", false},                // a link out of the folder
        {root + "/../other/x", false},
        {root + "/sub/x", false},
        {dir.filePath("other") + "/x", false},
        {QStringLiteral("a\nb"), false},
    };
    for (const auto& c : cases) {
        QString why;
        // resolveLocation answers with an empty path on refusal and must then fill why; on success
        // the returned path has to lie inside the folder, which contains() checks separately.
        const QString path = pool.resolveLocation(c.location, &why);
        // Only the first 40 characters go into the failure message, so the 4096-character case
        // stays readable.
        EXPECT_EQ(!path.isEmpty(), c.accepted) << c.location.left(40).toStdString();
        if (c.accepted) {
            EXPECT_TRUE(pool.contains(path)) << path.toStdString();
        } else {
            EXPECT_FALSE(why.isEmpty());
        }
    }
}

TEST(MgmtProvisioning, DisksAddGrowRefuseShrinkAndDelete)
{
    NEED_QEMU_IMG();
    Host host;
    Server s(host);
    // Disk changes run on a stopped machine, so alpha is stopped before anything else.
    s.stop("alpha");

    // The fixture's alpha starts with its system disk on port 0 and the DVD on port 4.
    auto disks = s.disks("alpha");
    ASSERT_EQ(disks.keys(), QList<int>({0, 4}));
    EXPECT_EQ(disks[0].value("location").toString(), host.pool + "/alpha.qcow2");
    // logicalSize is reported in MB: the fixture's 4 MB image reads "4", and the 1 GB disk added
    // later reads "1024".
    EXPECT_EQ(disks[0].value("logicalSize").toString(), "4");
    EXPECT_EQ(disks[4].value("type").toString(), "DVD");

    // Sizes are checked before any volume exists.
    const qint64 freeGB = s.prov().pool().bytesAvailable() >> 30;
    // Zero, negative, non-numeric, empty, above 2048 and far too large give "1". The last case
    // asks for one GB more than the pool has free and expects "3": with 50 GiB free,
    // bytesAvailable >> 30 gives 50 and the request is "51". When 2048 GB or more are free, that
    // case is left empty and skipped.
    struct Size {
        QString text;
        const char* error;
    } sizes[] = {{"0", "1"}, {"-5", "1"}, {"abc", "1"}, {"", "1"}, {"2049", "1"}, {"99999999999", "1"},
                 {freeGB < 2048 ? QString::number(freeGB + 1) : QString(), "3"}};
    for (const auto& size : sizes) {
        if (size.text.isEmpty() && size.error == QLatin1String("3"))
            continue;   // the disk is larger than any size a request may give
        EXPECT_EQ(s.call("AddMediumDisk", {{"vmname", "alpha"}, {"hdsize", size.text}}).error, size.error)
            << size.text.toStdString();
    }
    // After all the refused sizes the pool holds only the system disk, so no refusal left a volume
    // behind.
    EXPECT_EQ(QDir(host.pool).entryList(QDir::Files), QStringList({"alpha.qcow2"}));
    // Machine names that are not one plain element never name a file.
    for (const QString& name : {QString("../alpha"), QString("/alpha"), QString("-alpha"), QString(4096, 'x')})
        EXPECT_NE(s.call("AddMediumDisk", {{"vmname", name}, {"hdsize", "1"}}).error, "0") << name.left(20).toStdString();

    // A 1 GB disk is made; the reply names the new file and the port it will take, and the attach
    // cases below use both.
    const auto added = s.call("AddMediumDisk", {{"vmname", "alpha"}, {"hdsize", "1"}});
    ASSERT_TRUE(added.ok()) << added.desc.toStdString();
    const QString location = added.data.toObject().value("diskfilepath").toString();
    const int port = added.data.toObject().value("diskport").toInt();
    // The new file lies directly in the pool, not in a subfolder.
    EXPECT_EQ(QFileInfo(location).dir().path(), host.pool);
    EXPECT_TRUE(QFileInfo(location).isFile());

    // Only the volume made for it, inside the pool, on a free port.
    struct Attach {
        QString location;
        QString port;
        const char* error;
    } attaches[] = {
        {"/etc/passwd", QString::number(port), "1"},
        {host.pool + "/../pool/x.qcow2", QString::number(port), "1"},
        {host.iso + "/setup.iso", QString::number(port), "1"},
        {"nonesuch.qcow2", QString::number(port), "2"},
        {host.pool + "/alpha.qcow2", QString::number(port), "3"},   // the system disk is in use
        {location, "0", "1"},
        {location, "4", "1"},
        {location, "-1", "1"},
        {location, QString::number(port), "0"},
        {location, QString::number(port), "3"},                    // attached now
    };
    // The cases share state and run in order. Refusals come first, then the one good attach to the
    // reply's port, then the same attach again, which now fails with "3". Outside paths, paths
    // climbing out, the ISO, ports 0 and 4 and negative ports give "1"; a missing file in the pool
    // gives "2".
    for (const auto& a : attaches)
        EXPECT_EQ(s.call("AddDiskToVM", {{"vmname", "alpha"}, {"diskfilepath", a.location}, {"diskport", a.port}}).error,
                  a.error)
            << a.location.toStdString() << " " << a.port.toStdString();
    // After the attach, the new disk shows on its port with its 1 GB size in MB.
    disks = s.disks("alpha");
    ASSERT_TRUE(disks.contains(port));
    EXPECT_EQ(disks[port].value("logicalSize").toString(), "1024");

    // Grow only.
    struct Resize {
        const char* gb;
        const char* error;
        const char* sizeAfter;
    } resizes[] = {{"3", "0", "3072"}, {"2", "3", "3072"}, {"0", "1", "3072"}, {"-3", "1", "3072"}, {"3", "0", "3072"}};
    // Growing to 3 GB gives 3072 MB. Asking for 2 afterwards is a shrink and fails with "3"; zero
    // and negative sizes fail with "1". Repeating 3 is accepted because it is not smaller, so the
    // size after every step stays 3072.
    for (const auto& r : resizes) {
        const auto answer = s.call("SetDisksize", {{"diskfile", location}, {"disksize", r.gb}});
        EXPECT_EQ(answer.error, r.error) << r.gb;
        if (answer.error == "3") {
            // The shrink refusal carries its own reason text ("cannot shrink"), not only the code.
            EXPECT_TRUE(answer.desc.contains("不能调小")) << answer.desc.toStdString();
        }
        EXPECT_EQ(s.disks("alpha")[port].value("logicalSize").toString(), r.sizeAfter) << r.gb;
    }
    // A file outside the pool, here the ISO, cannot be resized.
    EXPECT_EQ(s.call("SetDisksize", {{"diskfile", host.iso + "/setup.iso"}, {"disksize", "9"}}).error, "1");

    // The system disk is refused with "3" while alpha uses it; the ISO lies outside the pool, so
    // it gives "1".
    EXPECT_EQ(s.call("DeleteMediumDisk", {{"diskfilepath", host.pool + "/alpha.qcow2"}}).error, "3");
    EXPECT_EQ(s.call("DeleteMediumDisk", {{"diskfilepath", host.iso + "/setup.iso"}}).error, "1");
    // The successful delete removes both the file and its attachment, leaving alpha with ports 0
    // and 4 and its system disk untouched.
    ASSERT_EQ(s.call("DeleteMediumDisk", {{"diskfilepath", location}}).error, "0");
    EXPECT_FALSE(QFileInfo::exists(location));
    EXPECT_EQ(s.disks("alpha").keys(), QList<int>({0, 4}));
    EXPECT_TRUE(QFileInfo::exists(host.pool + "/alpha.qcow2"));
}

// A copy has its own name, UUID, MAC address and disks with the same
// content; deleting it removes its volumes but not the ISO it shares.
TEST(MgmtProvisioning, CopyThenDelete)
{
    NEED_QEMU_IMG();
    Host host;
    Server s(host);
    // Copying a running source is refused with "3".
    EXPECT_EQ(s.call("clonevm", {{"srcname", "alpha"}, {"dstname", "beta"}}).error, "3");   // running
    s.stop("alpha");
    // Destination names with path parts, a leading dash, 4096 characters, or the source's own name
    // each get a non-zero code.
    for (const QString& name : {QString("../beta"), QString("a/b"), QString("-beta"), QString(4096, 'b'), QString("alpha")})
        EXPECT_NE(s.call("clonevm", {{"srcname", "alpha"}, {"dstname", name}}).error, "0") << name.left(20).toStdString();

    // clonevm only starts the copy and answers at once with a progress id; the result is collected
    // later through progressget and clonevmend.
    const auto started = s.call("clonevm", {{"srcname", "alpha"}, {"dstname", "beta"}});
    ASSERT_TRUE(started.ok()) << started.desc.toStdString();
    // The destination name is reserved as soon as the copy starts, before its files exist.
    EXPECT_EQ(s.call("clonevm", {{"srcname", "alpha"}, {"dstname", "beta"}}).error, "3");   // name taken by the copy
    // waitIdle lets the background copy finish before progress is read, so the record must say 100
    // and completed.
    s.prov().waitIdle();
    const QJsonObject info = s.progress(started.data.toObject().value("progress").toString());
    EXPECT_EQ(info.value("percent").toInt(), 100);
    EXPECT_TRUE(info.value("completed").toBool());
    // clonevmend turns the finished copy into a listed machine and answers with its id.
    const auto ended = s.call("clonevmend", {{"dstname", "beta"}});
    ASSERT_TRUE(ended.ok()) << ended.desc.toStdString();
    // The console asks again when an answer is late: the same machine, no error.
    const auto again = s.call("clonevmend", {{"dstname", "beta"}});
    ASSERT_TRUE(again.ok()) << again.desc.toStdString();
    // The repeat answers with the same id, so a second end neither fails nor makes a second
    // machine.
    EXPECT_EQ(again.data.toObject().value("id"), ended.data.toObject().value("id"));

    const auto machines = s.list();
    ASSERT_TRUE(machines.contains("beta"));
    // The copy's UUID differs from alpha's fixture UUID, and its listed id is the one clonevmend
    // returned.
    EXPECT_NE(machines["beta"].value("id").toString(), uuidA);
    EXPECT_EQ(ended.data.toObject().value("id").toString(), machines["beta"].value("id").toString());
    // The copy gets its own system disk named after it, but shares the DVD image, which stays in
    // the ISO folder.
    const auto disks = s.disks("beta");
    ASSERT_EQ(disks.keys(), QList<int>({0, 4}));
    EXPECT_EQ(disks[0].value("location").toString(), host.pool + "/beta.qcow2");
    EXPECT_EQ(disks[4].value("location").toString(), host.iso + "/setup.iso");
    // qemu-img compare exits with 0 only when both images hold the same content.
    EXPECT_EQ(qemuImg({"compare", "-f", "qcow2", "-F", "qcow2", host.pool + "/alpha.qcow2", host.pool + "/beta.qcow2"}), 0);
    // The copy's network card has an address of its own, its console a port of its own.
    const QString copyXml = s.prov().definitionOf("beta");
    // The copy's definition still has a network card with an address, yet neither alpha's MAC nor
    // its UUID appears in it, while alpha's own definition keeps its MAC.
    EXPECT_TRUE(copyXml.contains("<mac address=")) << copyXml.toStdString();
    EXPECT_FALSE(copyXml.contains(macA)) << copyXml.toStdString();
    EXPECT_FALSE(copyXml.contains(uuidA));
    EXPECT_TRUE(s.prov().definitionOf("alpha").contains(macA));
    // Once started, the copy cannot be deleted ("3") until it is stopped.
    ASSERT_TRUE(s.call("poweron", {{"id", machines["beta"].value("id").toString()}}).ok());
    EXPECT_EQ(s.call("deletevm", {{"name", "beta"}}).error, "3");   // running
    s.stop("beta");

    // Deleting answers with a progress id too; its record is read right away and must already be
    // completed.
    const auto deleted = s.call("deletevm", {{"name", "beta"}});
    ASSERT_TRUE(deleted.ok()) << deleted.desc.toStdString();
    EXPECT_TRUE(s.progress(deleted.data.toObject().value("progress").toString()).value("completed").toBool());
    EXPECT_FALSE(s.list().contains("beta"));
    // Only the copy's own volume goes; the shared ISO and alpha's disk remain, and a second delete
    // finds nothing ("2").
    EXPECT_FALSE(QFileInfo::exists(host.pool + "/beta.qcow2"));
    EXPECT_TRUE(QFileInfo::exists(host.iso + "/setup.iso"));
    EXPECT_TRUE(QFileInfo::exists(host.pool + "/alpha.qcow2"));
    EXPECT_EQ(s.call("deletevm", {{"name", "beta"}}).error, "2");
    EXPECT_EQ(s.disks("alpha").keys(), QList<int>({0, 4}));
}

// Holds the server's disk copies after each chunk until released, so that
// a test can look at an operation under way.
class CopyHold {
public:
    // Installs the pace hook with 1 << 20 as its first argument. After each chunk the hook counts
    // it, wakes any waiter, then blocks until release() or 30 seconds, keeping the operation in
    // mid-flight while the test looks at it.
    explicit CopyHold(Server& s)
    {
        s.prov().setCopyPace(1 << 20, [this] {
            std::unique_lock lock(m_);
            ++chunks_;
            cv_.notify_all();
            // Once released_ is set it is never cleared, so every chunk after release passes at
            // once.
            cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        });
    }
    // Returns true once at least one chunk has been held, or false after 30 seconds without one,
    // which callers turn into a failed assertion.
    bool waitForAChunk()
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return chunks_ > 0; });
    }
    // Sets the flag under the lock and notifies after leaving it; the held hook and all later
    // chunks then run through.
    void release()
    {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    // m_ guards chunks_ and released_. cv_ serves both directions: the hook waits on it for
    // release, and waitForAChunk waits on it for a chunk.
    std::mutex m_;
    std::condition_variable cv_;
    int chunks_ = 0;
    bool released_ = false;
};

// Progress comes from the bytes copied; a cancelled copy leaves nothing.
TEST(MgmtProvisioning, CopyProgressAndCancel)
{
    NEED_QEMU_IMG();
    Host host;
    Server s(host);
    s.stop("alpha");
    // The hold is installed before clonevm, so the very first chunk of the copy is caught.
    CopyHold hold(s);
    const auto started = s.call("clonevm", {{"srcname", "alpha"}, {"dstname", "beta"}});
    ASSERT_TRUE(started.ok()) << started.desc.toStdString();
    const QString id = started.data.toObject().value("progress").toString();
    // With the copy held after one 1 MiB chunk of a multi-megabyte image, the percent must lie
    // strictly between 0 and 100.
    ASSERT_TRUE(hold.waitForAChunk());
    const QJsonObject info = s.progress(id);
    EXPECT_GT(info.value("percent").toInt(), 0);
    EXPECT_LT(info.value("percent").toInt(), 100);
    EXPECT_FALSE(info.value("completed").toBool());
    // clonevmend refuses with "3" while the copy is unfinished.
    EXPECT_EQ(s.call("clonevmend", {{"dstname", "beta"}}).error, "3");
    // Its source is neither deleted nor restored while it is read.
    EXPECT_EQ(s.call("deletevm", {{"name", "alpha"}}).error, "3");
    EXPECT_EQ(s.call("restorevm", {{"name", "alpha"}}).error, "3");
    // The cancel answers with a cancelled flag. The copy can only notice it after release lets the
    // held chunk return, and waitIdle then waits for the cleanup.
    EXPECT_TRUE(s.call("progresscancel", {{"progress", id}}).data.toObject().value("cancelled").toBool());
    hold.release();
    s.prov().waitIdle();
    // After the cancel the progress id is gone, the destination is unknown ("2"), no partial file
    // remains in the pool, and no beta is listed.
    EXPECT_NE(s.call("progressget", {{"progress", id}}).error, "0");
    EXPECT_EQ(s.call("clonevmend", {{"dstname", "beta"}}).error, "2");
    EXPECT_EQ(QDir(host.pool).entryList(QDir::Files), QStringList({"alpha.qcow2"}));
    EXPECT_FALSE(s.list().contains("beta"));
}

// While its disks are copied or backed up a machine stays off, and the name
// a copy will take is already taken for the name check.
TEST(MgmtProvisioning, BusyMachineIsNotStarted)
{
    NEED_QEMU_IMG();
    // Each case names the operation that holds alpha's disks and the text the refused poweron must
    // carry ("copying" or "backing up").
    struct Case {
        const char* method;
        Fields fields;
        const char* refusal;
    };
    const Case cases[] = {
        {"clonevm", {{"srcname", "alpha"}, {"dstname", "gamma01"}}, "正在复制"},
        {"backupvm", {{"name", "alpha"}}, "正在备份"},
    };
    // Every case builds its own host and server, so what one operation leaves behind cannot affect
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Host host;
        Server s(host);
        s.stop("alpha");
        // poweron takes the machine id, read from the list before the operation starts.
        const QString id = s.list()["alpha"].value("id").toString();
        CopyHold hold(s);
        const auto started = s.call(c.method, c.fields);
        ASSERT_TRUE(started.ok()) << started.desc.toStdString();
        ASSERT_TRUE(hold.waitForAChunk());
        // While the hook holds the operation, starting alpha is refused with "3" and the case's
        // reason.
        const auto refused = s.call("poweron", {{"id", id}});
        EXPECT_EQ(refused.error, "3");
        EXPECT_TRUE(refused.desc.contains(c.refusal)) << refused.desc.toStdString();
        // Checking one name from prefix "gamma" conflicts only during clonevm, whose destination
        // gamma01 is already reserved; a backup reserves no name, so it answers "0".
        EXPECT_EQ(s.call("checkmultivmname", {{"name", "gamma"}, {"newvmcount", "1"}}).error,
                  QString(c.method) == "clonevm" ? "3" : "0");
        // Once released and idle, the same poweron succeeds.
        hold.release();
        s.prov().waitIdle();
        // Over, the machine starts as before.
        const auto on = s.call("poweron", {{"id", id}});
        EXPECT_TRUE(on.ok()) << on.desc.toStdString();
    }
}

// Name, processors and memory of a stopped machine change in its
// definition; what cannot be is refused with the reason.
TEST(MgmtProvisioning, UpdateMachine)
{
    NEED_QEMU_IMG();
    Host host;
    Server s(host);
    const QString id = s.list()["alpha"].value("id").toString();
    // updatevm refuses a running machine with "3" and a reason naming the running state.
    const auto running = s.call("updatevm", {{"id", id}, {"cpu", "1"}});
    EXPECT_EQ(running.error, "3");
    EXPECT_TRUE(running.desc.contains("正在运行")) << running.desc.toStdString();
    s.stop("alpha");
    // A backup is made first, so that the rename below can be checked to carry it along.
    ASSERT_TRUE(s.call("backupvm", {{"name", "alpha"}}).ok());
    s.prov().waitIdle();

    struct Bad {
        Fields fields;
        const char* error;
    };
    // Unknown or 4096-character ids give "2". Names with path parts, a leading dash or 4096
    // characters give "1". So do processor counts of 0, above the host's 4 or non-numeric, and
    // memory too small or too large.
    const Bad bad[] = {
        {{{"id", "00000000-0000-0000-0000-000000000000"}, {"cpu", "1"}}, "2"},
        {{{"id", QString(4096, 'x')}, {"cpu", "1"}}, "2"},
        {{{"id", id}, {"name", "../x"}}, "1"},
        {{{"id", id}, {"name", "a/b"}}, "1"},
        {{{"id", id}, {"name", "-x"}}, "1"},
        {{{"id", id}, {"name", QString(4096, 'n')}}, "1"},
        {{{"id", id}, {"cpu", "0"}}, "1"},
        {{{"id", id}, {"cpu", "5"}}, "1"},   // the host has 4
        {{{"id", id}, {"cpu", "two"}}, "1"},
        {{{"id", id}, {"mem", "2"}}, "1"},
        {{{"id", id}, {"mem", "99999999"}}, "1"},
    };
    for (const auto& b : bad) {
        const auto r = s.call("updatevm", b.fields);
        // The message shows the case's last field, the one that should be refused.
        EXPECT_EQ(r.error, b.error) << b.fields.last().second.left(20).toStdString() << ": " << r.desc.toStdString();
    }
    // None of the refused calls touched the definition: alpha still has its two processors.
    EXPECT_EQ(s.list()["alpha"].value("cpu").toString(), "2");

    // One call changes name, processors and memory together; the id stays, so the machine is found
    // under omega with alpha's id.
    const auto changed = s.call("updatevm", {{"id", id}, {"name", "omega"}, {"cpu", "3"}, {"mem", "256"}});
    ASSERT_TRUE(changed.ok()) << changed.desc.toStdString();
    const auto machines = s.list();
    ASSERT_FALSE(machines.contains("alpha"));
    ASSERT_TRUE(machines.contains("omega"));
    EXPECT_EQ(machines["omega"].value("id").toString(), id);
    EXPECT_EQ(machines["omega"].value("cpu").toString(), "3");
    EXPECT_EQ(machines["omega"].value("mem").toString(), "256");
    // Its backup goes with the new name.
    EXPECT_GT(machines["omega"].value("snapshot").toObject().value("timeStamp").toDouble(), 0);
    // The backup restores under the new name; waitIdle lets the restore finish before the host is
    // torn down.
    EXPECT_TRUE(s.call("restorevm", {{"name", "omega"}}).ok());
    s.prov().waitIdle();
}

// A backup keeps the stopped machine's disk; a restore brings its bytes back.
TEST(MgmtProvisioning, BackupThenRestore)
{
    NEED_QEMU_IMG();
    Host host;
    Server s(host);
    // A running machine cannot be backed up.
    const auto refused = s.call("backupvm", {{"name", "alpha"}});
    EXPECT_EQ(refused.error, "3");
    EXPECT_TRUE(refused.desc.contains("正在运行")) << refused.desc.toStdString();
    s.stop("alpha");
    // Before any backup, restore finds nothing ("2") and the listed snapshot time is 0.
    EXPECT_EQ(s.call("restorevm", {{"name", "alpha"}}).error, "2");   // no backup yet
    EXPECT_EQ(s.list()["alpha"].value("snapshot").toObject().value("timeStamp").toDouble(), 0);

    // A copy of the disk as it is at backup time, kept outside the pool, is the reference the
    // restore is compared with.
    QFile::copy(host.pool + "/alpha.qcow2", host.dir.filePath("original.qcow2"));
    const auto backup = s.call("backupvm", {{"name", "alpha"}});
    ASSERT_TRUE(backup.ok()) << backup.desc.toStdString();
    s.prov().waitIdle();
    EXPECT_TRUE(s.progress(backup.data.toObject().value("progress").toString()).value("completed").toBool());
    // The snapshot time is in seconds since the epoch, within a minute of now.
    const double stamp = s.list()["alpha"].value("snapshot").toObject().value("timeStamp").toDouble();
    EXPECT_NEAR(stamp, QDateTime::currentSecsSinceEpoch(), 60);

    // The disk changes after the backup...
    QFile::remove(host.pool + "/alpha.qcow2");
    // A fresh 4 MB image replaces the disk, so its content differs from the saved one; the compare
    // must report a difference before the restore.
    makeImage(host.pool + "/alpha.qcow2", 4);
    ASSERT_NE(qemuImg({"compare", "-f", "qcow2", "-F", "qcow2", host.dir.filePath("original.qcow2"), host.pool + "/alpha.qcow2"}), 0);
    // ...and the restore brings back what was saved.
    const auto restore = s.call("restorevm", {{"name", "alpha"}});
    ASSERT_TRUE(restore.ok()) << restore.desc.toStdString();
    s.prov().waitIdle();
    EXPECT_TRUE(s.progress(restore.data.toObject().value("progress").toString()).value("completed").toBool());
    // After the restore the disk matches the reference again, and the pool holds only alpha's
    // disk, so the backup is not kept there.
    EXPECT_EQ(qemuImg({"compare", "-f", "qcow2", "-F", "qcow2", host.dir.filePath("original.qcow2"), host.pool + "/alpha.qcow2"}), 0);
    EXPECT_EQ(QDir(host.pool).entryList(QDir::Files), QStringList({"alpha.qcow2"}));
    {
        // The time survives a restart, on a server whose zone is not UTC.
        const QByteArray oldZone = qgetenv("TZ");
        // A second provisioning object on the same root reads the stored time under another zone;
        // tzset makes the C library pick up the changed TZ.
        qputenv("TZ", "Asia/Shanghai");
        ::tzset();
        // This object reads its state from the storage root, not from the running server; its
        // callback answers success for every call.
        mgmt::LibvirtProvisioning again(host.root, [](const auto&) { return mgmt::Result::success(); });
        EXPECT_NEAR(double(again.lastBackup("alpha", "127.0.0.1")), QDateTime::currentSecsSinceEpoch(), 60);
        // TZ is put back exactly, unset if it was unset, so later tests in the same process see
        // the original zone.
        if (oldZone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", oldZone);
        ::tzset();
    }
}

// An operation that was running when the server stopped answers as failed
// after the restart and its partial files are gone; files outside the
// pool named in the list are left alone.
TEST(MgmtProvisioning, OperationsRunningAtRestartEndAsFailed)
{
    NEED_QEMU_IMG();
    Host host;
    // An empty partial file stands for a copy cut off mid-way.
    QFile(host.pool + "/beta.qcow2.part").open(QIODevice::WriteOnly);
    QFile outside(host.dir.filePath("keep.txt"));
    outside.open(QIODevice::WriteOnly);
    outside.close();
    // The journal entry lists the partial file, a final file that never appeared, a file in the
    // test directory outside the pool, and a path climbing out of the pool with "..". Only what
    // lies inside the pool may be removed.
    const QJsonArray journal{QJsonObject{{"id", "lv-1-1"}, {"kind", "clonevm"}, {"name", "beta"}, {"user", "admin"},
                                         {"files", QJsonArray{host.pool + "/beta.qcow2.part", host.pool + "/beta.qcow2",
                                                              host.dir.filePath("keep.txt"),
                                                              host.pool + "/../keep.txt"}}}};
    // The journal is written under the storage root before the server starts, as a stopped server
    // would have left it.
    QFile f(host.root + "/.operations");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(journal).toJson());
    f.close();

    // Starting the server reads the journal; the unfinished clone then answers progressget with
    // "3" and a message about the restart.
    Server s(host);
    const auto r = s.call("progressget", {{"progress", "lv-1-1"}});
    EXPECT_EQ(r.error, "3");
    EXPECT_TRUE(r.desc.contains("重新启动")) << r.desc.toStdString();
    EXPECT_FALSE(QFileInfo::exists(host.pool + "/beta.qcow2.part"));
    EXPECT_TRUE(QFileInfo::exists(host.dir.filePath("keep.txt")));
    EXPECT_TRUE(QFileInfo::exists(host.pool + "/alpha.qcow2"));
    // The name is free again.
    s.stop("alpha");
    EXPECT_EQ(s.call("clonevm", {{"srcname", "alpha"}, {"dstname", "beta"}}).error, "0");
    s.prov().waitIdle();
}

// Without a storage root the record methods keep answering that libvirt owns them.
TEST(MgmtProvisioning, WithoutStorageTheMethodsAreRefused)
{
    Host host;
    // This model gets a libvirt hypervisor but no provisioning object, unlike the fixture's
    // server.
    Model model(mgmt::Options{}, std::make_unique<mgmt::LibvirtHypervisor>(QStringList{host.nodeUri()}, 60'000));
    model.load(Model::demoData(), nullptr);
    // Logs in as admin to get the session id the calls need.
    const QString admin = model.console("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "1"}}, "x")
                              .data.toObject().value("sessionid").toString();
    // Each call carries both vmname and name, so every method finds the argument it reads; all
    // must answer "3".
    for (const char* method : {"MediumGet", "AddMediumDisk", "clonevm", "deletevm", "backupvm"})
        EXPECT_EQ(model.console(method, {{"sessionid", admin}, {"vmname", "alpha"}, {"name", "alpha"}}, "x").error, "3") << method;
}

namespace {

// A tar archive written member by member, as another hypervisor or a
// hostile peer would: names and sizes exactly as given.
struct TarMember {
    // Copied into the 100-byte name field and cut off there.
    QByteArray name;
    QByteArray data;
    // The ustar type flag: '0' is a regular file, '2' a symbolic link.
    char type = '0';
    // -1 means the header carries the real length of data.
    qint64 declaredSize = -1;   // a header that lies about its size
};

// Builds a ustar archive: a 512-byte header per member, the data padded to a multiple of 512, and
// two zero blocks at the end.
QByteArray tarOf(const QList<TarMember>& members)
{
    QByteArray out;
    for (const auto& m : members) {
        QByteArray h(512, '\0');
        memcpy(h.data(), m.name.constData(), size_t(std::min<qsizetype>(m.name.size(), 100)));
        // Writes v as octal digits right-justified to len - 1 characters, leaving the field's last
        // byte zero: 0644 in an 8-byte field becomes "0000644", and a 4096-byte size in the
        // 12-byte field becomes "00000010000".
        auto put = [&](int at, int len, qint64 v) {
            const QByteArray t = QByteArray::number(v, 8).rightJustified(len - 1, '0');
            memcpy(h.data() + at, t.constData(), size_t(len - 1));
        };
        put(100, 8, 0644);
        put(108, 8, 0);
        put(116, 8, 0);
        put(124, 12, m.declaredSize >= 0 ? m.declaredSize : m.data.size());
        put(136, 12, 0);
        h[156] = m.type;
        // The magic "ustar" with its NUL, followed by the version "00", at offset 257.
        memcpy(h.data() + 257, "ustar\0" "00", 8);
        // The checksum is the sum of all header bytes with its own 8 bytes counted as spaces, then
        // written as six octal digits over that field.
        memset(h.data() + 148, ' ', 8);
        qint64 sum = 0;
        for (char c : h)
            sum += static_cast<unsigned char>(c);
        put(148, 7, sum);
        // Pads the data to the next 512-byte boundary: 11 bytes get 501 zeros, 1024 bytes get none
        // because the outer % 512 turns 512 into 0.
        out += h + m.data + QByteArray(int((512 - m.data.size() % 512) % 512), '\0');
    }
    return out + QByteArray(1024, '\0');
}

// A descriptor as another hypervisor writes one, by hand.
QByteArray descriptor(const QString& disk, const QString& capacity, const QString& units)
{
    // One file reference, one disk of the given capacity and units, two processors (CIM resource
    // type 3) and 256 MB of memory (type 4 in units of 2^20 bytes); disk fills the file href, so
    // it must match the disk member's name.
    return QStringLiteral(
               "<?xml version=\"1.0\"?>\n"
               "<Envelope ovf:version=\"1.0\" xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
               "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\" "
               "xmlns:rasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData\">\n"
               " <References><File ovf:id=\"f1\" ovf:href=\"%1\"/></References>\n"
               " <DiskSection><Info>disks</Info><Disk ovf:diskId=\"d1\" ovf:fileRef=\"f1\" ovf:capacity=\"%2\" "
               "ovf:capacityAllocationUnits=\"%3\"/></DiskSection>\n"
               " <VirtualSystem ovf:id=\"handmade\"><Info>vm</Info><Name>handmade</Name>\n"
               "  <OperatingSystemSection ovf:id=\"96\"><Info>os</Info><Description>Debian_64</Description></OperatingSystemSection>\n"
               "  <VirtualHardwareSection><Info>hw</Info>\n"
               "   <Item><rasd:InstanceID>1</rasd:InstanceID><rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>2</rasd:VirtualQuantity></Item>\n"
               "   <Item><rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits><rasd:InstanceID>2</rasd:InstanceID>"
               "<rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>256</rasd:VirtualQuantity></Item>\n"
               "  </VirtualHardwareSection>\n"
               " </VirtualSystem>\n"
               "</Envelope>\n")
        .arg(disk, capacity, units)
        .toUtf8();
}

// Reads the whole file; if it cannot be opened the result is empty.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// A failed ASSERT here returns only from this helper; the calling test goes on.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Creates a machine from a template and waits for it; the reply of "createvmend".
mgmt::Result createFrom(Server& s, const QString& ova, const QString& name)
{
    // OVApath is sent as the text of a JSON array holding the one path.
    const auto started = s.call("createvm", {{"name", name}, {"OVApath", QJsonDocument(QJsonArray{ova}).toJson()}});
    // Stops at the first failing step and returns its reply, so the caller sees whichever of
    // createvm, progressget or createvmend refused.
    if (!started.ok())
        return started;
    s.prov().waitIdle();
    const auto p = s.call("progressget", {{"progress", started.data.toObject().value("progress").toString()}});
    if (!p.ok())
        return p;
    return s.call("createvmend", {{"vmname", name}});
}

}  // namespace

// Saved as a template and created again: the new machine's disk holds the
// old one's content, its hardware comes from the descriptor.
TEST(MgmtProvisioning, TemplateRoundTrip)
{
    NEED_QEMU_IMG();
    Host host;
    Server s(host);
    // Export needs a stopped machine.
    EXPECT_EQ(s.call("ExportOVA", {{"vmname", "alpha"}}).error, "3");   // running
    s.stop("alpha");
    const auto exported = s.call("ExportOVA", {{"vmname", "alpha"}});
    ASSERT_TRUE(exported.ok()) << exported.desc.toStdString();
    s.prov().waitIdle();
    EXPECT_TRUE(s.progress(exported.data.toObject().value("progress").toString()).value("completed").toBool());
    // A second export of alpha is refused because its template already exists.
    EXPECT_EQ(s.call("ExportOVA", {{"vmname", "alpha"}}).error, "3");   // the template exists

    // Each template entry is an array: its path, then [OS, name, processors, memory]. alpha's
    // definition gives no OS, so that slot is empty.
    const QJsonArray templates = s.call("OVAInfomationGet", {}).data.toArray();
    ASSERT_EQ(templates.size(), 1);
    const QString ova = templates.at(0).toArray().at(0).toString();
    EXPECT_EQ(ova, host.root + "/templates/alpha.ova");
    EXPECT_EQ(templates.at(0).toArray().at(1).toArray(), QJsonArray({"", "alpha", "2", "128M"}));
    // The archive is what other hypervisors read: descriptor first, then a stream-optimised disk.
    QProcess tar;
    // tar lists members in archive order, so the check also shows that the descriptor comes before
    // the disk.
    tar.start("tar", {"-tf", ova});
    ASSERT_TRUE(tar.waitForFinished(10'000));
    EXPECT_EQ(QString::fromUtf8(tar.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
              QStringList({"alpha.ovf", "alpha-disk1.vmdk"}));

    // The new machine takes processors and memory from the exported descriptor: 2 and 128 MB.
    const auto created = createFrom(s, ova, "gamma");
    ASSERT_TRUE(created.ok()) << created.desc.toStdString();
    EXPECT_EQ(created.data.toObject().value("cpu").toString(), "2");
    EXPECT_EQ(created.data.toObject().value("mem").toString(), "128");
    EXPECT_TRUE(s.list().contains("gamma"));
    const auto again = s.call("createvmend", {{"vmname", "gamma"}});   // the console's repeat
    ASSERT_TRUE(again.ok()) << again.desc.toStdString();
    EXPECT_EQ(again.data.toObject().value("id"), created.data.toObject().value("id"));
    // The created disk holds alpha's content and is the only new file in the pool.
    EXPECT_EQ(qemuImg({"compare", "-f", "qcow2", "-F", "qcow2", host.pool + "/alpha.qcow2", host.pool + "/gamma.qcow2"}), 0);
    EXPECT_EQ(QDir(host.pool).entryList(QDir::Files), QStringList({"alpha.qcow2", "gamma.qcow2"}));

    // OVADelete takes the JSON array form and empties the listing; a pool disk given as a plain
    // path is refused ("1") and stays.
    ASSERT_EQ(s.call("OVADelete", {{"OVApath", QJsonDocument(QJsonArray{ova}).toJson()}}).error, "0");
    EXPECT_TRUE(s.call("OVAInfomationGet", {}).data.toArray().isEmpty());
    EXPECT_EQ(s.call("OVADelete", {{"OVApath", host.pool + "/alpha.qcow2"}}).error, "1");
    EXPECT_TRUE(QFileInfo::exists(host.pool + "/alpha.qcow2"));
}

// An archive another hypervisor wrote imports; hostile ones are refused
// before anything lands in the pool.
TEST(MgmtProvisioning, ForeignAndHostileTemplates)
{
    NEED_QEMU_IMG();
    Host host;
    Server s(host);
    // A stream-optimised VMDK made from alpha's disk is the disk member, so a working import must
    // yield content equal to alpha's.
    const QString vmdk = host.dir.filePath("disk.vmdk");
    ASSERT_EQ(qemuImg({"convert", "-f", "qcow2", "-O", "vmdk", "-o", "subformat=streamOptimized", host.pool + "/alpha.qcow2", vmdk}), 0);
    const QByteArray disk = readAll(vmdk);
    // good declares a 4 MB disk (capacity 4 in units of 2^20 bytes) stored as disk1.vmdk.
    const QByteArray good = descriptor("disk1.vmdk", "4", "byte * 2^20");

    // Only handmade.ova is valid and must import. Each other case must fail with "3": a ".."
    // member name, an absolute name, two descriptors, 10 × 2^40 bytes, a link as disk, no disk,
    // the disk first, a size header far above its data, an unclosed descriptor, negative capacity.
    struct Case {
        const char* file;
        QList<TarMember> members;
        const char* error;
    } cases[] = {
        {"handmade.ova", {{"handmade.ovf", good}, {"disk1.vmdk", disk}}, "0"},
        {"dotdot.ova", {{"handmade.ovf", descriptor("../x", "4", "byte * 2^20")}, {"../x", disk}}, "3"},
        {"absolute.ova", {{"/handmade.ovf", good}, {"disk1.vmdk", disk}}, "3"},
        {"two.ova", {{"handmade.ovf", good}, {"second.ovf", good}, {"disk1.vmdk", disk}}, "3"},
        {"huge.ova", {{"handmade.ovf", descriptor("disk1.vmdk", "10", "byte * 2^40")}, {"disk1.vmdk", disk}}, "3"},
        {"link.ova", {{"handmade.ovf", good}, {"disk1.vmdk", "/etc/passwd", '2'}}, "3"},
        {"nodisk.ova", {{"handmade.ovf", good}}, "3"},
        {"late.ova", {{"disk1.vmdk", disk}, {"handmade.ovf", good}}, "3"},
        {"liar.ova", {{"handmade.ovf", good}, {"disk1.vmdk", disk, '0', qint64(1) << 40}}, "3"},
        {"garbage.ova", {{"handmade.ovf", "<Envelope><not closed"}, {"disk1.vmdk", disk}}, "3"},
        {"nocapacity.ova", {{"handmade.ovf", descriptor("disk1.vmdk", "-1", "byte")}, {"disk1.vmdk", disk}}, "3"},
    };
    // Each case creates a machine named vm1, vm2 and so on, so a refused case can be checked for
    // having left no disk of its own.
    int n = 0;
    for (const auto& c : cases) {
        writeFile(host.root + "/templates/" + c.file, tarOf(c.members));
        const QString name = QStringLiteral("vm%1").arg(++n);
        const auto r = createFrom(s, host.root + "/templates/" + c.file, name);
        EXPECT_EQ(r.error, c.error) << c.file << " " << r.desc.toStdString();
        if (r.ok()) {
            // The imported hardware comes from the hand-written descriptor: 2 processors and 256
            // MB.
            EXPECT_EQ(r.data.toObject().value("cpu").toString(), "2");
            EXPECT_EQ(r.data.toObject().value("mem").toString(), "256");
            EXPECT_EQ(qemuImg({"compare", "-f", "qcow2", "-F", "qcow2", host.pool + "/alpha.qcow2", host.pool + "/" + name + ".qcow2"}), 0);
        } else {
            EXPECT_FALSE(QFileInfo::exists(host.pool + "/" + name + ".qcow2")) << c.file;
        }
    }
    // After all cases the pool holds only alpha's and vm1's disks, and no file named x appeared in
    // the test directory from the ".." case.
    EXPECT_EQ(QDir(host.pool).entryList(QDir::Files), QStringList({"alpha.qcow2", "vm1.qcow2"}));
    // The OS shown in the list is the descriptor's OperatingSystemSection description.
    EXPECT_EQ(s.list()["vm1"].value("os").toString(), "Debian_64");   // the list's OS column
    EXPECT_FALSE(QFileInfo::exists(host.dir.filePath("x")));
    // Only the archives that read are offered.
    const QJsonArray templates = s.call("OVAInfomationGet", {}).data.toArray();
    // Archives that failed to read are left out of the listing, leaving handmade alone.
    ASSERT_EQ(templates.size(), 1);
    EXPECT_EQ(templates.at(0).toArray().at(1).toArray(), QJsonArray({"Debian_64", "handmade", "2", "256M"}));
    // A template named from outside the templates folder is refused.
    for (const QString& path : {host.pool + "/alpha.qcow2", QString("../pool/alpha.qcow2"), QString("/etc/passwd")})
        EXPECT_EQ(createFrom(s, path, "other").error, "1") << path.toStdString();
}

// A machine from an ISO boots from it with an empty disk of the asked size.
TEST(MgmtProvisioning, CreateFromIsoAndShareAFolder)
{
    NEED_QEMU_IMG();
    Host host;
    Server s(host);
    // The base fields are mem, OStype and hdsize in that order; each case overwrites index 2, the
    // size, and appends name and DVD path.
    const Fields base{{"mem", "256"}, {"OStype", "Debian_64"}, {"hdsize", "2"}};
    // Order matters, since delta is made first and the third case finds it taken. A backslash path
    // and a bare ISO name are both accepted. Pool paths, absolute paths, sizes 0 and -2, and names
    // with a slash, "..", a leading dash or 4096 characters give "1"; a missing ISO gives "2".
    struct Case {
        QString name;
        QString dvd;
        QString hd;
        const char* error;
    } cases[] = {
        {"delta", "iso\\setup.iso", "2", "0"},
        {"epsilon", "setup.iso", "2", "0"},
        {"delta", "setup.iso", "2", "3"},                 // taken
        {"zeta", "../pool/alpha.qcow2", "2", "1"},
        {"zeta", "pool/alpha.qcow2", "2", "1"},
        {"zeta", "/etc/passwd", "2", "1"},
        {"zeta", "nonesuch.iso", "2", "2"},
        {"zeta", "setup.iso", "0", "1"},
        {"zeta", "setup.iso", "-2", "1"},
        {"zeta/x", "setup.iso", "2", "1"},
        {"..", "setup.iso", "2", "1"},
        {"-zeta", "setup.iso", "2", "1"},
        {QString(4096, 'z'), "setup.iso", "2", "1"},
    };
    for (const auto& c : cases) {
        Fields f = base;
        f << mgmt::Field{"name", c.name} << mgmt::Field{"DVDpath", c.dvd};
        f[2].second = c.hd;
        const auto r = s.call("ISOCreateMachine", f);
        EXPECT_EQ(r.error, c.error) << c.name.left(20).toStdString() << " " << c.dvd.toStdString() << " " << r.desc.toStdString();
    }
    // Only delta and epsilon got disks; no refused case left a file.
    EXPECT_EQ(QDir(host.pool).entryList(QDir::Files), QStringList({"alpha.qcow2", "delta.qcow2", "epsilon.qcow2"}));
    // The wizard's questions before it creates anything.
    // (The test driver reports a few MB of free memory, below what a new machine needs.)
    const auto can = s.call("cancreatevm", {});
    // The expected answer depends on the memory the host reports. From 128 up, the wizard may go
    // on and names the host address; below that it refuses with "3" and an out-of-memory reason.
    if (s.call("MeminfoGet", {}).data.toInt() >= 128) {
        ASSERT_TRUE(can.ok()) << can.desc.toStdString();
        EXPECT_EQ(can.data.toObject().value("vmsip").toString(), "127.0.0.1");
    } else {
        EXPECT_EQ(can.error, "3");
        EXPECT_TRUE(can.desc.contains("内存不足")) << can.desc.toStdString();
    }
    // Once omega02 exists, checking two names from prefix "omega" conflicts, while "sigma" is
    // free.
    Fields omega = base;
    omega << mgmt::Field{"name", "omega02"} << mgmt::Field{"DVDpath", "setup.iso"};
    ASSERT_TRUE(s.call("ISOCreateMachine", omega).ok());
    EXPECT_EQ(s.call("checkmultivmname", {{"name", "omega"}, {"newvmcount", "2"}}).error, "3");
    EXPECT_EQ(s.call("checkmultivmname", {{"name", "sigma"}, {"newvmcount", "2"}}).error, "0");
    // delta has a 2 GB disk (2048 MB) and the ISO on the DVD port.
    const auto disks = s.disks("delta");
    ASSERT_EQ(disks.keys(), QList<int>({0, 4}));
    EXPECT_EQ(disks[0].value("logicalSize").toString(), "2048");
    EXPECT_EQ(disks[4].value("location").toString(), host.iso + "/setup.iso");
    // The CD-ROM boot entry comes before the hard-disk entry, so the machine boots from the ISO
    // first.
    const QString xml = s.prov().definitionOf("delta");
    EXPECT_LT(xml.indexOf("<boot dev=\"cdrom\""), xml.indexOf("<boot dev=\"hd\""));
    EXPECT_GE(xml.indexOf("<boot dev=\"cdrom\""), 0);

    QDir().mkpath(host.root + "/shares/docs");
    // Share paths are relative to the storage root, and a backslash is accepted as separator; an
    // empty name is allowed. The pool, a path climbing into it, absolute paths, and names with a
    // slash or 4096 characters give "1"; a missing folder gives "2".
    struct Share {
        QString path;
        QString name;
        const char* error;
    } shares[] = {
        {"shares\\docs", "", "0"},
        {"shares/docs", "work", "0"},
        {"pool", "x", "1"},
        {"shares/../pool", "x", "1"},
        {"/etc", "x", "1"},
        {"shares/nonesuch", "x", "2"},
        {"shares/docs", "a/b", "1"},
        {"shares/docs", QString(4096, 'n'), "1"},
    };
    for (const auto& sh : shares) {
        const auto r = s.call("FileShare", {{"vmname", "delta"}, {"filepath", sh.path}, {"name", sh.name}});
        EXPECT_EQ(r.error, sh.error) << sh.path.toStdString() << " " << r.desc.toStdString();
    }
    // The later share replaces the earlier one: the stored host path is in slash form and the name
    // is "work".
    EXPECT_EQ(s.call("FileShareGet", {{"vmname", "delta"}}).data.toObject(),
              QJsonObject({{"hostPath", "shares/docs"}, {"name", "work"}}));
    // The definition holds the absolute host folder.
    EXPECT_TRUE(s.prov().definitionOf("delta").contains(host.root + "/shares/docs"));
    // Removing the share clears both the stored share and the filesystem element in the
    // definition.
    ASSERT_EQ(s.call("FileShareRemove", {{"vmname", "delta"}}).error, "0");
    EXPECT_EQ(s.call("FileShareGet", {{"vmname", "delta"}}).data.toObject(), QJsonObject({{"hostPath", ""}, {"name", ""}}));
    EXPECT_FALSE(s.prov().definitionOf("delta").contains("filesystem"));
}

namespace {

// The names a reply's data carries: object keys with their path, arrays by
// their first element.
QStringList names(const QJsonValue& v, const QString& prefix = {})
{
    // Collects dotted key paths depth-first, and scalars add nothing: {"a":[{"b":1}],"c":2} gives
    // "a", "a.[]", "a.[].b" and "c".
    QStringList out;
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            out << prefix + it.key();
            out += names(it.value(), prefix + it.key() + '.');
        }
    } else if (v.isArray() && !v.toArray().isEmpty()) {
        out << prefix + "[]";
        out += names(v.toArray().at(0), prefix + "[].");
    }
    // Sorting and removing duplicates makes the result independent of key order.
    out.sort();
    out.removeDuplicates();
    return out;
}

// One space-joined string, so a mismatch prints both shapes in full.
std::string shape(const QJsonValue& v)
{
    return names(v).join(' ').toStdString();
}

}  // namespace

// What the console reads from a reply is there on a libvirt host as on the
// simulated one: the same names, the same nesting.
TEST(MgmtProvisioning, RepliesCarryTheSameFieldsOnBothBackends)
{
    NEED_QEMU_IMG();
    mgmt::Options o;
    // opSeconds is set to 0 for the simulated model.
    o.opSeconds = 0;
    Model sim(o);
    ASSERT_TRUE(sim.load(Model::demoData(), nullptr));
    const QString simSession = sim.console("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "1"}}, "127.0.0.1")
                                   .data.toObject().value("sessionid").toString();
    // simCall puts the simulated model's own admin session in front of each call's fields.
    auto simCall = [&](const QString& method, Fields fields) {
        fields.prepend({"sessionid", simSession});
        return sim.console(method, fields, "127.0.0.1");
    };
    Host host;
    Server s(host);
    s.stop("alpha");
    // An export first, so OVAInfomationGet has an entry on the libvirt side and its array shape
    // can be compared.
    ASSERT_TRUE(s.call("ExportOVA", {{"vmname", "alpha"}}).ok());   // a template to list
    s.prov().waitIdle();

    // A stopped machine on each side: win10-dev there, alpha here.
    struct Case {
        const char* method;
        Fields simFields;
        Fields libvirtFields;
    };
    // Machine names differ per side because the demo data has other machines. The calls run in
    // order, and clonevm reserves copy1 on both sides for the clonevmend at the end.
    const Case cases[] = {
        {"listvm", {{"user", "x"}}, {{"user", "x"}}},
        {"MediumGet", {{"vmname", "win10-dev"}}, {{"vmname", "alpha"}}},
        {"InfoVMpath", {}, {}},
        {"GetVMpath", {}, {}},
        {"OVAInfomationGet", {}, {}},
        {"clonevm", {{"srcname", "win10-dev"}, {"dstname", "copy1"}}, {{"srcname", "alpha"}, {"dstname", "copy1"}}},
        {"backupvm", {{"name", "xp-lab"}}, {{"name", "alpha"}}},
    };
    QMap<QString, QString> progress[2];
    for (const auto& c : cases) {
        const auto a = simCall(c.method, c.simFields);
        const auto b = s.call(c.method, c.libvirtFields);
        // Waiting after each libvirt call keeps the clone from still running when the backup of
        // the same machine starts.
        s.prov().waitIdle();   // one operation on alpha at a time
        ASSERT_TRUE(a.ok()) << c.method << ": " << a.desc.toStdString();
        ASSERT_TRUE(b.ok()) << c.method << ": " << b.desc.toStdString();
        EXPECT_EQ(shape(a.data), shape(b.data)) << c.method;
        // An empty shape would make the comparison pass with nothing in it, so the libvirt reply
        // must carry some field.
        EXPECT_FALSE(shape(b.data).empty()) << c.method;
        // Progress ids are kept per side (0 simulated, 1 libvirt) and per method; methods without
        // a progress id store an empty string.
        progress[0][c.method] = a.data.toObject().value("progress").toString();
        progress[1][c.method] = b.data.toObject().value("progress").toString();
    }
    s.prov().waitIdle();
    // The progressget replies for the two long operations must have the same shape as well.
    for (const char* method : {"clonevm", "backupvm"}) {
        const auto a = simCall("progressget", {{"progress", progress[0][method]}});
        const auto b = s.call("progressget", {{"progress", progress[1][method]}});
        ASSERT_TRUE(a.ok() && b.ok()) << method;
        EXPECT_EQ(shape(a.data), shape(b.data)) << "progressget of " << method;
    }
    // Finally the copies are ended on both sides, and their replies are compared.
    const auto a = simCall("clonevmend", {{"dstname", "copy1"}});
    const auto b = s.call("clonevmend", {{"dstname", "copy1"}});
    ASSERT_TRUE(a.ok() && b.ok()) << a.desc.toStdString() << " / " << b.desc.toStdString();
    EXPECT_EQ(shape(a.data), shape(b.data)) << "clonevmend";
}
