/*
 * Sets up a libvirt test-driver host backed by real qcow2 images, plus a management model over it,
 * for provisioning tests. Host builds a temporary storage root holding pool, iso and backup
 * folders, a random 4 MB image of the machine alpha and a filler ISO. Its nodeUri writes the node
 * XML that points at those files. Server must be given a live Host: it builds the hypervisor from
 * that URI, enables provisioning on the host's root, loads demo data and logs in as admin. Every
 * later call carries that session.
 */
#pragma once
// A libvirt host for the provisioning tests: the test driver holds the
// definitions, real qemu-img images (a few MB) sit in a temporary storage
// root; and a server over it, logged in as admin.
#include "LibvirtHypervisor.h"
#include "LibvirtProvisioning.h"
#include "Model.h"
#include "Storage.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace provisioning_fixture {

using mgmt::Fields;
using mgmt::Model;

// nodeUri puts these into the domain XML, so tests can find alpha by its UUID and card address.
inline const QString uuidA = "11111111-2222-3333-4444-555555555501";
inline const QString macA = "52:54:00:00:00:01";

// True only if qemu-img starts and exits with 0 within ten seconds.
inline bool haveQemuImg()
{
    QProcess p;
    p.start("qemu-img", {"--version"});
    return p.waitForFinished(10'000) && p.exitCode() == 0;
}

// Runs qemu-img and returns its exit code.
inline int qemuImg(const QStringList& args)
{
    QProcess p;
    p.start("qemu-img", args);
    p.waitForFinished(60'000);
    // A crashed qemu-img yields -1, so it is never taken for the success code 0.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A qcow2 image of `mb` MB whose content is random (so a copy cannot pass
// by being empty).
inline void makeImage(const QString& path, int mb)
{
    const QString raw = path + ".raw";
    QFile f(raw);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One 1 MiB block is refilled for each megabyte; fillRange writes block.size()/4 = 262144
    // words, covering every byte, so mb = 4 gives a 4 MiB raw file.
    QByteArray block(1 << 20, 0);
    for (int i = 0; i < mb; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        f.write(block);
    }
    f.close();
    ASSERT_EQ(qemuImg({"convert", "-f", "raw", "-O", "qcow2", raw, path}), 0);
    QFile::remove(raw);
}

struct Host {
    QTemporaryDir dir;
    QString root;
    QString pool;
    QString iso;

    Host()
    {
        root = dir.filePath("storage");
        pool = root + "/pool";
        iso = root + "/iso";
        QDir().mkpath(pool);
        QDir().mkpath(iso);
        QDir().mkpath(root + "/backup");
        makeImage(pool + "/alpha.qcow2", 4);
        QFile cd(iso + "/setup.iso");
        cd.open(QIODevice::WriteOnly);
        // The ISO is only 64 KiB of filler; the cdrom disk just needs an existing file.
        cd.write(QByteArray(64 * 1024, 'i'));
    }

    // One host with the machine "alpha": a system disk in the pool, an ISO
    // in the drive, one network card.
    QString nodeUri()
    {
        // In libvirt's KiB units, the host has 8388608 = 8 GiB and alpha 131072 = 128 MiB. %1 to
        // %4 take uuidA, pool, iso and macA in that order.
        const QString xml = QStringLiteral(
            "<node><cpu><nodes>1</nodes><sockets>1</sockets><cores>4</cores><threads>1</threads>"
            "<active>4</active><mhz>2000</mhz><model>t</model></cpu><memory>8388608</memory>"
            "<domain type='test'><name>alpha</name><uuid>%1</uuid><memory>131072</memory><vcpu>2</vcpu>"
            "<os><type>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='%2/alpha.qcow2'/>"
            "<target dev='vda' bus='virtio'/></disk>"
            "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='%3/setup.iso'/>"
            "<target dev='sda' bus='sata'/><readonly/></disk>"
            "<interface type='network'><mac address='%4'/><source network='default'/></interface>"
            "<graphics type='vnc' port='5901'/></devices></domain></node>")
                                .arg(uuidA, pool, iso, macA);
        QFile f(dir.filePath("node.xml"));
        f.open(QIODevice::WriteOnly);
        f.write(xml.toUtf8());
        return "test://" + dir.filePath("node.xml");
    }
};

struct Server {
    // More hosts after the fixture's own keep their disks in pools of `storage`.
    explicit Server(Host& host, const QStringList& moreHosts = {}, const mgmt::HostStorage& storage = {})
        : model(mgmt::Options{}, [&] {
            auto h = std::make_unique<mgmt::LibvirtHypervisor>(QStringList{host.nodeUri()} + moreHosts, 60'000);
            h->enableProvisioning(host.root, {}, storage);
            // This runs inside model's initializer, after hypervisor has already been set to
            // nullptr. That works only because hypervisor is declared before model.
            hypervisor = h.get();
            return h;
        }())
    {
        model.load(Model::demoData(), nullptr);
        // admin is still empty here, so call adds no session to the login itself.
        admin = call("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "1"}})
                    .data.toObject().value("sessionid").toString();
    }
    mgmt::Result call(const QString& method, Fields fields)
    {
        if (!admin.isEmpty())
            fields.prepend({"sessionid", admin});
        return model.console(method, fields, "127.0.0.1");
    }
    // The cast holds only because provisioning was enabled on a LibvirtProvisioning-backed
    // hypervisor in the constructor.
    mgmt::LibvirtProvisioning& prov() { return *static_cast<mgmt::LibvirtProvisioning*>(hypervisor->provisioning()); }
    // Keyed by VM name; if two entries share a name, QMap keeps the last one.
    QMap<QString, QJsonObject> list()
    {
        QMap<QString, QJsonObject> out;
        for (const auto& v : call("listvm", {{"user", "x"}}).data.toArray())
            out.insert(v.toObject().value("name").toString(), v.toObject());
        return out;
    }
    QMap<int, QJsonObject> disks(const QString& vm)
    {
        QMap<int, QJsonObject> out;
        for (const auto& v : call("MediumGet", {{"vmname", vm}}).data.toArray())
            out.insert(v.toObject().value("port").toInt(), v.toObject());
        return out;
    }
    // The id comes from list(); a name it lacks gives an empty id.
    void stop(const QString& vm) { ASSERT_TRUE(call("hardpoweroff", {{"id", list()[vm].value("id").toString()}}).ok()); }
    QJsonObject progress(const QString& id) { return call("progressget", {{"progress", id}}).data.toObject().value("info").toObject(); }

    mgmt::LibvirtHypervisor* hypervisor = nullptr;
    Model model;
    QString admin;
};

// GTEST_SKIP returns from the enclosing function, so this must be used directly in the test body.
#define NEED_QEMU_IMG() \
    if (!haveQemuImg()) \
    GTEST_SKIP() << "qemu-img is not installed (scripts/deps.sh installs it)"

}  // namespace provisioning_fixture
