#include "LibvirtHypervisor.h"
#include "LibvirtProvisioning.h"

#include <QUrl>
#include <QXmlStreamReader>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cstdio>

namespace mgmt {

struct LibvirtHypervisor::HostState {
    QString uri;
    QString address;
    virConnectPtr conn = nullptr;
    bool reported = false;          // its failure is in the log once
    qint64 retryAtMs = 0;
    int backoffMs = 1000;
    // Guarded by the hypervisor's mutex_:
    HostInfo info;
    QList<Machine> machines;
    QMap<QString, int> vncPorts;    // machine id -> port, -1 when none
};

namespace {

void quietErrors(void*, virErrorPtr) {}

QString lastError()
{
    const char* text = virGetLastErrorMessage();
    return QString::fromUtf8(text ? text : "unknown error");
}

// The host part of a connection URI; a local URI is this server's host.
QString addressOf(const QString& uri)
{
    const QString host = QUrl(uri).host();
    return host.isEmpty() ? QStringLiteral("127.0.0.1") : host;
}

// The VNC port of a domain definition, -1 without a VNC console.
int vncPort(const QString& xml)
{
    QXmlStreamReader r(xml);
    while (!r.atEnd()) {
        if (r.readNext() == QXmlStreamReader::StartElement && r.name() == QLatin1String("graphics")
            && r.attributes().value("type") == QLatin1String("vnc")) {
            bool ok = false;
            const int port = r.attributes().value("port").toInt(&ok);
            return ok ? port : -1;
        }
    }
    return -1;
}

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LibvirtHypervisor::LibvirtHypervisor(const QStringList& uris, int resyncMs)
    : resyncMs_(resyncMs)
{
    virSetErrorFunc(nullptr, quietErrors);
    for (const QString& uri : uris) {
        auto h = std::make_unique<HostState>();
        h->uri = uri;
        h->address = addressOf(uri);
        h->info.address = h->address;
        h->info.reachable = false;
        hosts_.push_back(std::move(h));
    }
    resync();
    thread_ = std::thread([this] { run(); });
}

LibvirtHypervisor::~LibvirtHypervisor()
{
    provisioning_.reset();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (auto& h : hosts_)
        if (h->conn)
            virConnectClose(h->conn);
}

void LibvirtHypervisor::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(resyncMs_));
        if (stopping_)
            break;
        lock.unlock();
        resync();
        lock.lock();
    }
}

void LibvirtHypervisor::resync()
{
    std::lock_guard connections(connectionMutex_);
    for (auto& h : hosts_)
        readHost(*h);
}

void LibvirtHypervisor::enableProvisioning(const QString& storageRoot, const QString& domainType)
{
    provisioning_ = std::make_unique<LibvirtProvisioning>(storageRoot, [this](const auto& step) {
        std::lock_guard connections(connectionMutex_);
        HostState& h = *hosts_.front();
        if (!h.conn)
            return Result::failure(code::refused, QStringLiteral("主机 %1 没有响应").arg(h.address));
        Result r = step(h.conn);
        readHost(h);
        return r;
    }, domainType);
}

Provisioning* LibvirtHypervisor::provisioning()
{
    return provisioning_.get();
}

void LibvirtHypervisor::moveHost(int index, const QString& uri)
{
    std::lock_guard connections(connectionMutex_);
    HostState& h = *hosts_.at(size_t(index));
    if (h.conn)
        virConnectClose(h.conn);
    h.conn = nullptr;
    h.uri = uri;
    h.retryAtMs = 0;
}

// Reads one host's node figures and domains into its state. A host that
// does not answer keeps its machines, shown as unknown, and is tried again
// with a growing pause.
void LibvirtHypervisor::readHost(HostState& h)
{
    auto unreachable = [&](const QString& why) {
        if (!h.reported)
            std::fprintf(stderr, "mgmt-server: host %s does not answer: %s\n", qPrintable(h.uri), qPrintable(why));
        h.reported = true;
        if (h.conn) {
            virConnectClose(h.conn);
            h.conn = nullptr;
        }
        h.retryAtMs = nowMs() + h.backoffMs;
        h.backoffMs = qMin(h.backoffMs * 2, 60'000);
        std::lock_guard lock(mutex_);
        h.info.reachable = false;
        h.info.memoryAvailableMB = 0;
        for (auto& m : h.machines)
            m.status = -1;
    };
    if (!h.conn) {
        if (nowMs() < h.retryAtMs)
            return;
        h.conn = virConnectOpen(h.uri.toUtf8().constData());
        if (!h.conn) {
            unreachable(lastError());
            return;
        }
    }
    virNodeInfo node;
    if (virNodeGetInfo(h.conn, &node) < 0 || virConnectIsAlive(h.conn) != 1) {
        unreachable(lastError());
        return;
    }
    const unsigned long long freeBytes = virNodeGetFreeMemory(h.conn);

    virDomainPtr* domains = nullptr;
    const int count = virConnectListAllDomains(h.conn, &domains, 0);
    if (count < 0) {
        unreachable(lastError());
        return;
    }
    QList<Machine> machines;
    QMap<QString, int> ports;
    for (int i = 0; i < count; ++i) {
        virDomainPtr d = domains[i];
        char uuid[VIR_UUID_STRING_BUFLEN];
        virDomainInfo info;
        if (virDomainGetUUIDString(d, uuid) == 0 && virDomainGetInfo(d, &info) == 0) {
            Machine m;
            m.id = QString::fromLatin1(uuid);
            m.name = QString::fromUtf8(virDomainGetName(d));
            m.hostAddress = h.address;
            m.status = info.state == VIR_DOMAIN_RUNNING || info.state == VIR_DOMAIN_BLOCKED
                               || info.state == VIR_DOMAIN_PAUSED
                           ? 1
                           : 0;
            m.cpu = info.nrVirtCpu;
            m.mem = int(info.maxMem / 1024);
            if (char* xml = virDomainGetXMLDesc(d, 0)) {
                ports.insert(m.id, vncPort(QString::fromUtf8(xml)));
                free(xml);
            }
            if (m.status == 1) {
                virDomainInterfacePtr* ifaces = nullptr;
                const int n = virDomainInterfaceAddresses(d, &ifaces, VIR_DOMAIN_INTERFACE_ADDRESSES_SRC_LEASE, 0);
                for (int k = 0; k < n; ++k) {
                    if (m.mac.isEmpty() && ifaces[k]->hwaddr)
                        m.mac = QString::fromLatin1(ifaces[k]->hwaddr);
                    for (unsigned a = 0; a < ifaces[k]->naddrs && m.guestIp.isEmpty(); ++a)
                        if (ifaces[k]->addrs[a].type == VIR_IP_ADDR_TYPE_IPV4)
                            m.guestIp = QString::fromLatin1(ifaces[k]->addrs[a].addr);
                    virDomainInterfaceFree(ifaces[k]);
                }
                free(ifaces);
            }
            machines.append(m);
        }
        virDomainFree(d);
    }
    free(domains);

    h.reported = false;
    h.backoffMs = 1000;
    std::lock_guard lock(mutex_);
    h.info = HostInfo{h.address, int(node.cpus), int(node.memory / 1024), int(freeBytes / (1024 * 1024)), true};
    h.machines = machines;
    h.vncPorts = ports;
}

QList<Machine> LibvirtHypervisor::machines() const
{
    std::lock_guard lock(mutex_);
    QList<Machine> all;
    for (const auto& h : hosts_)
        all += h->machines;
    return all;
}

QList<HostInfo> LibvirtHypervisor::hosts() const
{
    std::lock_guard lock(mutex_);
    QList<HostInfo> all;
    for (const auto& h : hosts_)
        all.append(h->info);
    return all;
}

ConsolePort LibvirtHypervisor::console(const Machine& m) const
{
    std::lock_guard lock(mutex_);
    for (const auto& h : hosts_) {
        const int port = h->vncPorts.value(m.id, -1);
        if (h->vncPorts.contains(m.id))
            return ConsolePort{m.status == 1 && port > 0, port > 0 ? port : 0, QStringLiteral("vnc")};
    }
    return ConsolePort{false, 0, QStringLiteral("vnc")};
}

// The guest address where the console reads it.
QList<QPair<QString, QString>> LibvirtHypervisor::guestProperties(const Machine& m) const
{
    QList<QPair<QString, QString>> props;
    if (m.status != 1)
        return props;
    props.append({QStringLiteral("/VirtualBox/GuestInfo/Net/Count"), QStringLiteral("1")});
    if (!m.mac.isEmpty())
        props.append({QStringLiteral("/VirtualBox/GuestInfo/Net/0/MAC"), m.mac});
    if (!m.guestIp.isEmpty())
        props.append({QStringLiteral("/VirtualBox/GuestInfo/Net/0/V4/IP"), m.guestIp});
    props.append({QStringLiteral("/VirtualBox/GuestInfo/Net/0/Status"), m.guestIp.isEmpty() ? "Down" : "Up"});
    return props;
}

Result LibvirtHypervisor::power(const QString& id, PowerVerb verb)
{
    std::lock_guard connections(connectionMutex_);
    for (auto& h : hosts_) {
        bool here = false;
        {
            std::lock_guard lock(mutex_);
            for (const auto& m : h->machines)
                here = here || m.id == id;
        }
        if (!here)
            continue;
        if (!h->conn)
            return Result::failure(code::refused, QStringLiteral("主机 %1 没有响应").arg(h->address));
        virDomainPtr d = virDomainLookupByUUIDString(h->conn, id.toLatin1().constData());
        if (!d)
            return Result::failure(code::notFound, lastError());
        int rc = 0;
        switch (verb) {
        case PowerVerb::On: rc = virDomainCreate(d); break;
        case PowerVerb::Off: rc = virDomainShutdown(d); break;
        case PowerVerb::HardOff: rc = virDomainDestroy(d); break;
        case PowerVerb::Reset: rc = virDomainReset(d, 0); break;
        }
        const QString why = rc < 0 ? lastError() : QString();
        virDomainFree(d);
        readHost(*h);
        if (rc < 0)
            return Result::failure(code::refused, why);
        std::lock_guard lock(mutex_);
        for (const auto& m : h->machines)
            if (m.id == id)
                return Result::success(QJsonObject{{"id", m.id}, {"status", QString::number(m.status)}});
        return Result::success(QJsonObject{{"id", id}});
    }
    return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(id));
}

}  // namespace mgmt
