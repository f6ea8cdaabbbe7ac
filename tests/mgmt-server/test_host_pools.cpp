// Machines on a second host that the server reaches only through libvirt:
// their disks are volumes of the host's storage pool. The test driver's
// shared instance (test:///default) is that host; it keeps its pools in
// memory, so sizes and names are checked, not bytes.
#include "DomainXml.h"
#include "HostPool.h"
#include "ProvisioningFixture.h"

#include <QJsonDocument>
#include <libvirt/libvirt.h>

#include <future>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace provisioning_fixture;

namespace {

const char* secondUri = "test:///default";
const mgmt::HostStorage secondStorage{"vmpool", "/hosttwo"};
const QString vmPool = "/hosttwo/pool";
const qint64 mib = qint64(1) << 20;

// The second host as the test sees it beside the server; everything the
// test made there is removed again, whatever the test's outcome.
struct SecondHost {
    virConnectPtr c = virConnectOpen(secondUri);
    mgmt::hostpool::Pool vms, isos;

    SecondHost()
    {
        QString why;
        vms = mgmt::hostpool::ensure(c, secondStorage.name, vmPool, &why);
        isos = mgmt::hostpool::ensure(c, secondStorage.name + "-iso", "/hosttwo/iso", &why);
        EXPECT_TRUE(vms && isos) << why.toStdString();
        mgmt::hostpool::create(vms, "gamma.qcow2", 8 * mib, "qcow2", &why);
        mgmt::hostpool::create(isos, "setup.iso", mib, "raw", &why);
        const QString xml = QStringLiteral(
            "<domain type='test'><name>gamma</name><memory>131072</memory><vcpu>1</vcpu><os><type>hvm</type></os>"
            "<devices><disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
            "<source file='/hosttwo/pool/gamma.qcow2'/><target dev='vda' bus='virtio'/></disk>"
            "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='/hosttwo/iso/setup.iso'/>"
            "<target dev='sda' bus='sata'/><readonly/></disk>"
            "<interface type='user'><mac address='52:54:00:00:00:77'/></interface></devices></domain>");
        if (virDomainPtr d = virDomainDefineXML(c, xml.toUtf8().constData()))
            virDomainFree(d);
    }
    ~SecondHost()
    {
        virDomainPtr* domains = nullptr;
        const int n = virConnectListAllDomains(c, &domains, 0);
        for (int i = 0; i < n; ++i) {
            if (QString::fromUtf8(virDomainGetName(domains[i])).startsWith("gamma"))
                virDomainUndefine(domains[i]);
            virDomainFree(domains[i]);
        }
        free(domains);
        for (auto* pool : {&vms, &isos}) {
            virStorageVolPtr* vols = nullptr;
            const int m = pool->ptr ? virStoragePoolListAllVolumes(pool->ptr, &vols, 0) : 0;
            for (int i = 0; i < m; ++i) {
                virStorageVolDelete(vols[i], 0);
                virStorageVolFree(vols[i]);
            }
            free(vols);
            if (pool->ptr) {
                virStoragePoolDestroy(pool->ptr);
                virStoragePoolUndefine(pool->ptr);
            }
        }
        vms = {};
        isos = {};
        virConnectClose(c);
    }
    QStringList volumes()
    {
        QStringList names;
        virStorageVolPtr* vols = nullptr;
        const int n = virStoragePoolListAllVolumes(vms.ptr, &vols, 0);
        for (int i = 0; i < n; ++i) {
            names << QString::fromUtf8(virStorageVolGetName(vols[i]));
            virStorageVolFree(vols[i]);
        }
        free(vols);
        names.sort();
        return names;
    }
    qint64 capacity(const QString& name) { return mgmt::hostpool::info(mgmt::hostpool::byName(vms, name)).value_or(mgmt::hostpool::VolumeInfo{}).capacity; }
    QString definition(const QString& name)
    {
        QString xml;
        if (virDomainPtr d = virDomainLookupByName(c, name.toUtf8().constData())) {
            char* text = virDomainGetXMLDesc(d, VIR_DOMAIN_XML_INACTIVE);
            xml = QString::fromUtf8(text);
            free(text);
            virDomainFree(d);
        }
        return xml;
    }
};

}  // namespace

// Disks of a machine on the second host: new volumes in its pool, attached,
// never shrunk, detached and deleted; the first host's files are untouched.
TEST(MgmtHostPools, DisksOfAMachineOnTheSecondHost)
{
    NEED_QEMU_IMG();
    Host host;
    SecondHost second;
    Server s(host, {secondUri}, secondStorage);

    auto disks = s.disks("gamma");
    ASSERT_EQ(disks.keys(), QList<int>({0, 4}));
    EXPECT_EQ(disks[0].value("location").toString(), vmPool + "/gamma.qcow2");
    EXPECT_EQ(disks[0].value("logicalSize").toString(), "8");
    EXPECT_EQ(disks[4].value("location").toString(), "/hosttwo/iso/setup.iso");

    for (const QString& size : {QString("0"), QString("-1"), QString("99999"), QString("2x"), QString()})
        EXPECT_EQ(s.call("AddMediumDisk", {{"vmname", "gamma"}, {"hdsize", size}}).error, "1") << size.toStdString();
    EXPECT_EQ(second.volumes(), QStringList({"gamma.qcow2"}));

    const auto added = s.call("AddMediumDisk", {{"vmname", "gamma"}, {"hdsize", "2"}});
    ASSERT_TRUE(added.ok()) << added.desc.toStdString();
    const QString disk1 = added.data.toObject().value("diskfilepath").toString();
    EXPECT_EQ(disk1, vmPool + "/gamma-disk1.qcow2");
    EXPECT_EQ(second.capacity("gamma-disk1.qcow2"), 2 * 1024 * mib);
    ASSERT_TRUE(s.call("AddDiskToVM", {{"vmname", "gamma"}, {"diskfilepath", disk1}, {"diskport", "1"}}).ok());
    EXPECT_TRUE(second.definition("gamma").contains(disk1));
    EXPECT_EQ(s.disks("gamma").keys(), QList<int>({0, 1, 4}));
    EXPECT_EQ(s.call("AddDiskToVM", {{"vmname", "gamma"}, {"diskfilepath", disk1}, {"diskport", "2"}}).error, "3");

    const auto shrink = s.call("SetDisksize", {{"disksize", "1"}, {"diskfile", disk1}});
    EXPECT_EQ(shrink.error, "3");
    EXPECT_EQ(shrink.desc, "硬盘容量不能调小");
    EXPECT_TRUE(s.call("SetDisksize", {{"disksize", "2"}, {"diskfile", disk1}}).ok());

    // Locations that are not a volume of the host's VM pool change nothing.
    const QString hostile[] = {"/hosttwo/iso/setup.iso", vmPool + "/../iso/setup.iso", "../iso/setup.iso",
                               "/etc/passwd", vmPool + "/", "", QString(4096, 'a'), vmPool + "/-x.qcow2"};
    for (const QString& where : hostile) {
        EXPECT_NE(s.call("DeleteMediumDisk", {{"diskfilepath", where}}).error, "0") << where.left(40).toStdString();
        EXPECT_NE(s.call("SetDisksize", {{"disksize", "9"}, {"diskfile", where}}).error, "0") << where.left(40).toStdString();
        EXPECT_NE(s.call("AddDiskToVM", {{"vmname", "gamma"}, {"diskfilepath", where}, {"diskport", "3"}}).error, "0")
            << where.left(40).toStdString();
    }
    EXPECT_TRUE(mgmt::hostpool::byName(second.isos, "setup.iso"));
    EXPECT_EQ(s.call("DeleteMediumDisk", {{"diskfilepath", vmPool + "/gamma.qcow2"}}).error, "3");   // the system disk

    ASSERT_TRUE(s.call("DeleteMediumDisk", {{"diskfilepath", disk1}}).ok());
    EXPECT_EQ(second.volumes(), QStringList({"gamma.qcow2"}));
    EXPECT_EQ(s.disks("gamma").keys(), QList<int>({0, 4}));
    EXPECT_EQ(QDir(host.pool).entryList(QDir::Files), QStringList({"alpha.qcow2"}));
}

// A copy on the second host is made there, into new volumes named for the
// copy; a copy cancelled before it was taken leaves no volume; deleting a
// machine deletes its volumes but not the ISO in its drive.
TEST(MgmtHostPools, CopyCancelAndDeleteOnTheSecondHost)
{
    NEED_QEMU_IMG();
    Host host;
    SecondHost second;
    Server s(host, {secondUri}, secondStorage);
    ASSERT_TRUE(s.call("AddMediumDisk", {{"vmname", "gamma"}, {"hdsize", "1"}}).ok());
    ASSERT_TRUE(s.call("AddDiskToVM", {{"vmname", "gamma"}, {"diskfilepath", vmPool + "/gamma-disk1.qcow2"}, {"diskport", "1"}}).ok());

    const auto started = s.call("clonevm", {{"srcname", "gamma"}, {"dstname", "gamma-copy"}});
    ASSERT_TRUE(started.ok()) << started.desc.toStdString();
    s.prov().waitIdle();
    const QJsonObject info = s.progress(started.data.toObject().value("progress").toString());
    EXPECT_EQ(info.value("percent").toInt(), 100);
    EXPECT_TRUE(info.value("completed").toBool());
    const auto ended = s.call("clonevmend", {{"dstname", "gamma-copy"}});
    ASSERT_TRUE(ended.ok()) << ended.desc.toStdString();
    const QString copy = second.definition("gamma-copy");
    ASSERT_FALSE(copy.isEmpty());   // defined on the machine's own host
    EXPECT_TRUE(s.prov().definitionOf("alpha").contains("alpha.qcow2"));
    EXPECT_TRUE(copy.contains(vmPool + "/gamma-copy.qcow2")) << copy.toStdString();
    EXPECT_TRUE(copy.contains(vmPool + "/gamma-copy-disk1.qcow2")) << copy.toStdString();
    EXPECT_TRUE(copy.contains("/hosttwo/iso/setup.iso"));
    EXPECT_FALSE(copy.contains("52:54:00:00:00:77"));
    EXPECT_EQ(second.capacity("gamma-copy.qcow2"), 8 * mib);
    EXPECT_EQ(second.capacity("gamma-copy-disk1.qcow2"), 1024 * mib);

    const auto gone = s.call("clonevm", {{"srcname", "gamma"}, {"dstname", "gamma-gone"}});
    ASSERT_TRUE(gone.ok()) << gone.desc.toStdString();
    s.prov().waitIdle();
    EXPECT_TRUE(s.call("progresscancel", {{"progress", gone.data.toObject().value("progress").toString()}})
                    .data.toObject().value("cancelled").toBool());
    EXPECT_EQ(s.call("clonevmend", {{"dstname", "gamma-gone"}}).error, "2");
    EXPECT_EQ(second.volumes(),
              QStringList({"gamma-copy-disk1.qcow2", "gamma-copy.qcow2", "gamma-disk1.qcow2", "gamma.qcow2"}));

    ASSERT_TRUE(s.call("deletevm", {{"name", "gamma-copy"}}).ok());
    EXPECT_TRUE(second.definition("gamma-copy").isEmpty());
    EXPECT_EQ(second.volumes(), QStringList({"gamma-disk1.qcow2", "gamma.qcow2"}));
    EXPECT_TRUE(mgmt::hostpool::byName(second.isos, "setup.iso"));
    EXPECT_TRUE(QFileInfo::exists(host.pool + "/alpha.qcow2"));
}

// Volume definitions are written with escaping: a name is one element of
// text, never markup.
TEST(MgmtHostPools, VolumeXmlCarriesNamesAsText)
{
    for (const QString& name : {QString("a<b>&'\""), QString("x</name><capacity>1"), QString("<!--")}) {
        const mgmt::XmlNode xml = mgmt::XmlNode::parse(mgmt::hostpool::volumeXml(name, 1024, "qcow2"));
        EXPECT_EQ(xml.childText("name"), name);
        EXPECT_EQ(xml.childText("capacity"), "1024");
        ASSERT_NE(xml.child("target"), nullptr);
        EXPECT_EQ(xml.child("target")->child("format")->attr("type"), "qcow2");
    }
}

// The first host's folder becomes its pool while the server runs, where
// the files already are; nothing of it stays defined afterwards.
TEST(MgmtHostPools, FirstHostFolderIsItsPool)
{
    QTemporaryDir dir;
    virConnectPtr c = virConnectOpen(secondUri);
    ASSERT_NE(c, nullptr);
    {
        mgmt::LibvirtProvisioning prov(dir.path(), [&](const auto& step) { return step(c); });
        const mgmt::hostpool::Pool pool(virStoragePoolLookupByName(c, "vmpool-server"));
        ASSERT_TRUE(pool);
        EXPECT_EQ(mgmt::hostpool::folderOf(pool), prov.pool().root());
        EXPECT_EQ(virStoragePoolIsActive(pool.ptr), 1);
    }
    virStoragePoolPtr gone = virStoragePoolLookupByName(c, "vmpool-server");
    EXPECT_EQ(gone, nullptr);
    if (gone)
        virStoragePoolFree(gone);
    virConnectClose(c);
}

// A copy that was running on the second host when the server stopped ends
// as failed after the restart, and its half-made volume goes.
TEST(MgmtHostPools, CopyOnTheSecondHostRunningAtRestartEndsAsFailed)
{
    NEED_QEMU_IMG();
    Host host;
    SecondHost second;
    QString why;
    ASSERT_TRUE(mgmt::hostpool::create(second.vms, "gamma-half.qcow2", mib, "qcow2", &why));
    QFile journal(host.root + "/.operations");
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write(QJsonDocument(QJsonArray{QJsonObject{
                                    {"id", "lv-1-1"}, {"kind", "clonevm"}, {"name", "gamma-half"}, {"user", "admin"},
                                    {"files", QJsonArray{}}, {"dir", ""}, {"host", secondUri},
                                    {"volumes", QJsonArray{"gamma-half.qcow2", "../gamma.qcow2", "gamma.qcow2/"}}}})
                      .toJson());
    journal.close();
    Server s(host, {secondUri}, secondStorage);
    EXPECT_NE(s.call("progressget", {{"progress", "lv-1-1"}}).error, "0");
    EXPECT_EQ(second.volumes(), QStringList({"gamma.qcow2"}));
}

// A second host that takes the connection and never answers: a change
// meant for it, or one that has to ask it, ends within the time limit for
// opening a connection, with the host reported as not answering; changes
// on the first host go on.
TEST(MgmtHostPools, AHostThatNeverAnswersHoldsNoChangeForEver)
{
    NEED_QEMU_IMG();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.2");
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const QString silent = QStringLiteral("qemu+tcp://127.0.0.2:%1/system").arg(ntohs(addr.sin_port));

    Host host;
    const auto bound = std::chrono::seconds(90);
    auto starting = std::async(std::launch::async, [&] { return std::make_unique<Server>(host, QStringList{silent}); });
    const bool started = starting.wait_for(bound) == std::future_status::ready;
    std::unique_ptr<Server> s;
    std::optional<std::future<mgmt::Result>> held, asking;
    bool answered = false, askingAnswered = false;
    if (started) {
        s = starting.get();
        held = std::async(std::launch::async,
                          [&] { return s->call("SetVMpath", {{"vmsip", "127.0.0.2"}, {"VMapth", "pool2"}}); });
        answered = held->wait_for(bound) == std::future_status::ready;
        if (answered) {
            const mgmt::Result r = held->get();
            EXPECT_EQ(r.error, "3");
            EXPECT_TRUE(r.desc.contains("127.0.0.2") && r.desc.contains("没有响应")) << r.desc.toStdString();
        }
        // A machine the first host lacks is looked for on the silent host too.
        asking = std::async(std::launch::async,
                            [&] { return s->call("AddMediumDisk", {{"vmname", "nowhere"}, {"hdsize", "1"}}); });
        askingAnswered = asking->wait_for(bound) == std::future_status::ready;
        if (askingAnswered) {
            EXPECT_NE(asking->get().error, "0");
        }
        const auto local = s->call("AddMediumDisk", {{"vmname", "alpha"}, {"hdsize", "1"}});
        EXPECT_EQ(local.error, "0") << local.desc.toStdString();
    }
    // The silent host goes away, so that whatever still waits on it ends.
    ::close(listener);
    EXPECT_TRUE(started) << "the start waited for the host that does not answer";
    EXPECT_TRUE(answered) << "a change for the silent host waited without a limit";
    EXPECT_TRUE(askingAnswered) << "a change that asks the silent host waited without a limit";
    held.reset();
    asking.reset();
    s.reset();
    if (!started)
        starting.get();
}
