#include "LibvirtHypervisor.h"
#include "DomainXml.h"
#include "HostPool.h"
#include "LibvirtProvisioning.h"

#include <QSet>
#include <QUrl>
#include <QXmlStreamReader>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>

namespace mgmt {

struct LibvirtHypervisor::HostState {
    int index = 0;
    QString uri;
    QString address;
    // One caller at a time on this host's connection; a slow host holds up
    // only its own callers.
    std::mutex connection;
    // Guarded by `connection`:
    virConnectPtr conn = nullptr;
    quint64 generation = 0;         // which connection an event belongs to
    int eventId = -1;
    bool closeCallback = false;
    // The close callback's target: ours, freed once it is unregistered (a
    // driver without close callbacks accepts one and never frees it).
    void* closeTarget = nullptr;
    bool reported = false;          // its failure is in the log once
    std::shared_ptr<std::atomic<bool>> lateOpen;   // an open that outlived its time limit still runs
    qint64 retryAtMs = 0;
    int backoffMs = 1000;
    // Written under `connection`, read by the host's thread before it takes it.
    std::atomic<qint64> nextReadMs{0};
    // Guarded by the hypervisor's mutex_:
    HostInfo info;
    QList<Machine> machines;
    QMap<QString, int> vncPorts;    // machine id -> port, -1 when none
};

// What libvirt's event thread hands to the reading thread.
struct LibvirtHypervisor::Signals {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    QMap<int, QSet<QString>> changed;   // host -> ids of domains an event named
    QMap<int, quint64> dropped;         // host -> generation of a connection that closed
    int firstReads = 0;                 // hosts read once since the start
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
            return ok && port > 0 && port <= 65535 ? port : -1;
        }
    }
    return -1;
}

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Domain events and connection keep-alives need libvirt's event loop: one
// per process, started before the first connection opens.
void startEventLoop()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (virEventRegisterDefaultImpl() < 0)
            return;
        std::thread([] {
            for (;;)
                if (virEventRunDefaultImpl() < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }).detach();
    });
}

// Held by libvirt for one registration; freed by libvirt when it ends.
struct EventTarget {
    std::shared_ptr<LibvirtHypervisor::Signals> to;
    int host;
    quint64 generation;
};

void freeTarget(void* opaque)
{
    delete static_cast<EventTarget*>(opaque);
}

int onLifecycle(virConnectPtr, virDomainPtr domain, int, int, void* opaque)
{
    const auto* t = static_cast<EventTarget*>(opaque);
    char uuid[VIR_UUID_STRING_BUFLEN];
    if (virDomainGetUUIDString(domain, uuid) != 0)
        return 0;
    {
        std::lock_guard lock(t->to->mutex);
        t->to->changed[t->host].insert(QString::fromLatin1(uuid));
    }
    t->to->wake.notify_all();
    return 0;
}

void onClose(virConnectPtr, int, void* opaque)
{
    const auto* t = static_cast<EventTarget*>(opaque);
    {
        std::lock_guard lock(t->to->mutex);
        t->to->dropped[t->host] = t->generation;
    }
    t->to->wake.notify_all();
}

// One domain as a machine of the host at `address`; false when libvirt
// cannot describe it (it went away meanwhile).
bool readDomain(virDomainPtr d, const QString& address, Machine* m, int* port)
{
    char uuid[VIR_UUID_STRING_BUFLEN];
    virDomainInfo info;
    if (virDomainGetUUIDString(d, uuid) != 0 || virDomainGetInfo(d, &info) != 0)
        return false;
    m->id = QString::fromLatin1(uuid);
    m->name = QString::fromUtf8(virDomainGetName(d));
    m->hostAddress = address;
    // A QEMU that died is shut off (or crashed) to libvirt: stopped here.
    m->status = info.state == VIR_DOMAIN_RUNNING || info.state == VIR_DOMAIN_BLOCKED || info.state == VIR_DOMAIN_PAUSED
                    ? 1
                    : 0;
    m->cpu = info.nrVirtCpu;
    m->mem = int(info.maxMem / 1024);
    *port = -1;
    if (char* xml = virDomainGetXMLDesc(d, 0)) {
        const QString text = QString::fromUtf8(xml);
        *port = vncPort(text);
        // Machines made here keep their OS type in the description.
        m->os = XmlNode::parse(text).childText("description");
        free(xml);
    }
    if (m->status == 1) {
        virDomainInterfacePtr* ifaces = nullptr;
        const int n = virDomainInterfaceAddresses(d, &ifaces, VIR_DOMAIN_INTERFACE_ADDRESSES_SRC_LEASE, 0);
        for (int k = 0; k < n; ++k) {
            if (m->mac.isEmpty() && ifaces[k]->hwaddr)
                m->mac = QString::fromLatin1(ifaces[k]->hwaddr);
            for (unsigned a = 0; a < ifaces[k]->naddrs && m->guestIp.isEmpty(); ++a)
                if (ifaces[k]->addrs[a].type == VIR_IP_ADDR_TYPE_IPV4)
                    m->guestIp = QString::fromLatin1(ifaces[k]->addrs[a].addr);
            virDomainInterfaceFree(ifaces[k]);
        }
        free(ifaces);
    }
    return true;
}

}  // namespace

LibvirtHypervisor::LibvirtHypervisor(const QStringList& uris, int resyncMs, int openTimeoutMs)
    : signals_(std::make_shared<Signals>())
    , resyncMs_(resyncMs)
    , openTimeoutMs_(openTimeoutMs)
{
    virSetErrorFunc(nullptr, quietErrors);
    startEventLoop();
    for (const QString& uri : uris) {
        auto h = std::make_unique<HostState>();
        h->index = int(hosts_.size());
        h->uri = uri;
        h->address = addressOf(uri);
        h->info.address = h->address;
        h->info.reachable = false;
        hosts_.push_back(std::move(h));
    }
    // Every host is read at once by its own thread; the start waits for them
    // a while, but not for a host that does not answer.
    for (auto& h : hosts_)
        threads_.emplace_back([this, host = h.get()] { run(*host); });
    std::unique_lock lock(signals_->mutex);
    signals_->wake.wait_for(lock, std::chrono::seconds(10),
                            [&] { return signals_->firstReads == int(hosts_.size()); });
}

LibvirtHypervisor::~LibvirtHypervisor()
{
    provisioning_.reset();
    {
        std::lock_guard lock(signals_->mutex);
        signals_->stopping = true;
    }
    signals_->wake.notify_all();
    for (auto& t : threads_)
        t.join();
    for (auto& h : hosts_) {
        std::lock_guard connection(h->connection);
        closeHost(*h);
    }
}

std::unique_lock<std::mutex> LibvirtHypervisor::hold(HostState& h)
{
    std::unique_lock connection(h.connection);
    std::function<void(int)> hook;
    {
        std::lock_guard lock(hookMutex_);
        hook = hook_;
    }
    if (hook)
        hook(h.index);
    return connection;
}

void LibvirtHypervisor::setHostHook(std::function<void(int)> hook)
{
    std::lock_guard lock(hookMutex_);
    hook_ = std::move(hook);
}

// Waits for the host's events, its closed connection and its due re-read.
void LibvirtHypervisor::run(HostState& h)
{
    const auto tick = std::chrono::milliseconds(qMin(resyncMs_, 2000));
    {
        const auto connection = hold(h);
        readHost(h);
    }
    std::unique_lock lock(signals_->mutex);
    ++signals_->firstReads;
    signals_->wake.notify_all();
    while (!signals_->stopping) {
        signals_->wake.wait_for(lock, tick, [&] {
            return signals_->stopping || signals_->changed.contains(h.index) || signals_->dropped.contains(h.index);
        });
        if (signals_->stopping)
            break;
        const QSet<QString> changed = signals_->changed.take(h.index);
        const std::optional<quint64> dropped =
            signals_->dropped.contains(h.index) ? std::optional(signals_->dropped.take(h.index)) : std::nullopt;
        lock.unlock();
        // Nothing to do takes no hold on the connection, which a slow step may have.
        if (dropped || !changed.isEmpty() || nowMs() >= h.nextReadMs) {
            const auto connection = hold(h);
            if (dropped && *dropped == h.generation && h.conn) {
                if (!h.reported)
                    std::fprintf(stderr, "mgmt-server: the connection to host %s closed\n", qPrintable(h.uri));
                h.reported = true;
                closeHost(h);
                h.retryAtMs = nowMs() + h.backoffMs;
                h.backoffMs = qMin(h.backoffMs * 2, 60'000);
                std::lock_guard state(mutex_);
                ++version_;
                h.info.reachable = false;
                h.info.memoryAvailableMB = 0;
                for (auto& m : h.machines)
                    m.status = -1;
            }
            if (h.conn && !changed.isEmpty())
                readDomains(h, changed.values());
            if (nowMs() >= h.nextReadMs)
                readHost(h);
        }
        lock.lock();
    }
}

void LibvirtHypervisor::resync()
{
    for (auto& h : hosts_) {
        const auto connection = hold(*h);
        readHost(*h);
    }
}

void LibvirtHypervisor::enableProvisioning(const QString& storageRoot, const QString& domainType)
{
    enableProvisioning(storageRoot, domainType, HostStorage{});
}

void LibvirtHypervisor::enableProvisioning(const QString& storageRoot, const QString& domainType,
                                           const HostStorage& remote)
{
    HostAccess access;
    access.openTimeoutMs = openTimeoutMs_;
    access.count = [this] { return int(hosts_.size()); };
    access.address = [this](int i) { return hosts_.at(size_t(i))->address; };
    access.uri = [this](int i) {
        HostState& h = *hosts_.at(size_t(i));
        std::lock_guard connection(h.connection);
        return h.uri;
    };
    access.run = [this](int i, const auto& step) {
        HostState& h = *hosts_.at(size_t(i));
        const auto connection = hold(h);
        if (!h.conn)
            return Result::failure(code::refused, QStringLiteral("主机 %1 没有响应").arg(h.address));
        Result r = step(h.conn);
        readHost(h);
        return r;
    };
    provisioning_ = std::make_unique<LibvirtProvisioning>(storageRoot, std::move(access), domainType, remote);
}

Provisioning* LibvirtHypervisor::provisioning()
{
    return provisioning_.get();
}

void LibvirtHypervisor::moveHost(int index, const QString& uri)
{
    HostState& h = *hosts_.at(size_t(index));
    std::lock_guard connection(h.connection);
    closeHost(h);
    h.uri = uri;
    h.retryAtMs = 0;
}

// Under the host's connection lock, which it holds for the open's time
// limit at most.
QString LibvirtHypervisor::openHost(HostState& h)
{
    // One open at a time per host: the one that outlived its limit is let be.
    if (h.lateOpen && *h.lateOpen)
        return QStringLiteral("主机还没有回应上一次连接");
    h.lateOpen.reset();
    QString why;
    h.conn = hostpool::openWithin(h.uri, openTimeoutMs_, &why, &h.lateOpen);
    if (!h.conn)
        return why;
    ++h.generation;
    auto* lifecycle = new EventTarget{signals_, h.index, h.generation};
    h.eventId = virConnectDomainEventRegisterAny(h.conn, nullptr, VIR_DOMAIN_EVENT_ID_LIFECYCLE,
                                                 VIR_DOMAIN_EVENT_CALLBACK(onLifecycle), lifecycle, freeTarget);
    if (h.eventId < 0)
        delete lifecycle;
    auto* close = new EventTarget{signals_, h.index, h.generation};
    h.closeCallback = virConnectRegisterCloseCallback(h.conn, onClose, close, nullptr) == 0;
    if (h.closeCallback)
        h.closeTarget = close;
    else
        delete close;
    // A remote host that stops answering is noticed within half a minute.
    virConnectSetKeepAlive(h.conn, 5, 5);
    virResetLastError();
    return {};
}

// Under the host's connection lock.
void LibvirtHypervisor::closeHost(HostState& h)
{
    if (!h.conn)
        return;
    if (h.eventId >= 0)
        virConnectDomainEventDeregisterAny(h.conn, h.eventId);
    if (h.closeCallback)
        virConnectUnregisterCloseCallback(h.conn, onClose);
    h.eventId = -1;
    h.closeCallback = false;
    freeTarget(h.closeTarget);
    h.closeTarget = nullptr;
    virConnectClose(h.conn);
    h.conn = nullptr;
}

// Reads one host's node figures and domains into its state. A host that
// does not answer keeps its machines, shown as unknown, and is tried again
// with a growing pause. Under the host's connection lock.
void LibvirtHypervisor::readHost(HostState& h)
{
    auto unreachable = [&](const QString& why) {
        if (!h.reported)
            std::fprintf(stderr, "mgmt-server: host %s does not answer: %s\n", qPrintable(h.uri), qPrintable(why));
        h.reported = true;
        closeHost(h);
        h.retryAtMs = nowMs() + h.backoffMs;
        h.backoffMs = qMin(h.backoffMs * 2, 60'000);
        std::lock_guard lock(mutex_);
        ++version_;
        h.info.reachable = false;
        h.info.memoryAvailableMB = 0;
        for (auto& m : h.machines)
            m.status = -1;
    };
    if (!h.conn) {
        if (nowMs() < h.retryAtMs)
            return;
        const QString why = openHost(h);
        if (!h.conn) {
            unreachable(why);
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
        Machine m;
        int port = -1;
        if (readDomain(domains[i], h.address, &m, &port)) {
            ports.insert(m.id, port);
            machines.append(m);
        }
        virDomainFree(domains[i]);
    }
    free(domains);

    h.reported = false;
    h.backoffMs = 1000;
    // With events the full read only catches what they may have missed.
    h.nextReadMs = nowMs() + (h.eventId >= 0 ? resyncMs_ : qMin(resyncMs_, 2000));
    std::lock_guard lock(mutex_);
    ++version_;
    h.info = HostInfo{h.address, int(node.cpus), int(node.memory / 1024), int(freeBytes / (1024 * 1024)), true};
    h.machines = machines;
    h.vncPorts = ports;
}

// Reads the named domains again, as an event or a power call asks; a
// domain that no longer exists leaves the list. Under the host's
// connection lock.
void LibvirtHypervisor::readDomains(HostState& h, const QStringList& ids)
{
    for (const QString& id : ids) {
        Machine m;
        int port = -1;
        bool gone = false;
        bool read = false;
        if (virDomainPtr d = virDomainLookupByUUIDString(h.conn, id.toLatin1().constData())) {
            read = readDomain(d, h.address, &m, &port);
            virDomainFree(d);
        } else {
            gone = virGetLastErrorCode() == VIR_ERR_NO_DOMAIN;
        }
        std::lock_guard lock(mutex_);
        ++version_;
        const auto at = std::find_if(h.machines.begin(), h.machines.end(), [&](const Machine& x) { return x.id == id; });
        if (gone) {
            if (at != h.machines.end())
                h.machines.erase(at);
            h.vncPorts.remove(id);
        } else if (read) {
            if (at != h.machines.end())
                *at = m;
            else
                h.machines.append(m);
            h.vncPorts.insert(id, port);
        }
    }
}

QList<Machine> LibvirtHypervisor::machines() const
{
    std::lock_guard lock(mutex_);
    QList<Machine> all;
    for (const auto& h : hosts_)
        all += h->machines;
    return all;
}

quint64 LibvirtHypervisor::version() const
{
    std::lock_guard lock(mutex_);
    return version_;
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
    HostState* h = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (auto& host : hosts_)
            for (const auto& m : host->machines)
                if (m.id == id)
                    h = host.get();
    }
    if (!h)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(id));
    const auto connection = hold(*h);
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
    readDomains(*h, {id});
    if (rc < 0)
        return Result::failure(code::refused, why);
    std::lock_guard lock(mutex_);
    for (const auto& m : h->machines)
        if (m.id == id)
            return Result::success(QJsonObject{{"id", m.id}, {"status", QString::number(m.status)}});
    return Result::success(QJsonObject{{"id", id}});
}

}  // namespace mgmt
