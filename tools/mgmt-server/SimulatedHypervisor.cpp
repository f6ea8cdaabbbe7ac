/*
 * Simulates one host and its machines in memory. A power request changes a machine's status at
 * once, except a soft power-off, which only sets a stop time that advance later turns into a stop.
 * Free memory, the console port and the guest properties are all derived from each machine's
 * current status, so they follow power changes with no further bookkeeping.
 */
#include "Hypervisor.h"

namespace mgmt {

// Reports exactly one host, built from the simulated host's settings, with free memory computed at
// each call.
QList<HostInfo> SimulatedHypervisor::hosts() const
{
    return {HostInfo{host.address, host.cpus, host.memorySize, freeMemoryMB(), true}};
}

// Free memory is the host total minus a fixed base use and the memory of each running machine,
// floored at zero. For example, 8192 total, 512 base and two running machines of 2048 each give
// 3584.
int SimulatedHypervisor::freeMemoryMB() const
{
    int used = host.baseUsedMB;
    for (const auto& m : machineList)
        if (m.status)
            used += m.mem;
    return qMax(0, host.memorySize - used);
}

ConsolePort SimulatedHypervisor::console(const Machine& m) const
{
    // A stopped machine, or one without a positive port, yields a console marked unusable with
    // port 0.
    const int port = m.status ? m.vrdePort : 0;
    return ConsolePort{m.status && port > 0, port, {}};
}

QList<QPair<QString, QString>> SimulatedHypervisor::guestProperties(const Machine& m) const
{
    QList<QPair<QString, QString>> props;
    // A stopped guest reports no properties at all.
    if (!m.status)
        return props;
    auto add = [&](const QString& key, const QString& value) { props.append(qMakePair(key, value)); };
    add(QStringLiteral("/VirtualBox/GuestInfo/OS/Product"), m.os);
    add(QStringLiteral("/VirtualBox/GuestInfo/Net/Count"), "1");
    add(QStringLiteral("/VirtualBox/GuestInfo/Net/0/MAC"), m.mac);
    // Without guest additions (no guest address) there is no IPv4 entry.
    if (!m.guestIp.isEmpty()) {
        add(QStringLiteral("/VirtualBox/GuestInfo/Net/0/V4/IP"), m.guestIp);
        add(QStringLiteral("/VirtualBox/GuestInfo/Net/0/V4/Netmask"), "255.0.0.0");
    }
    add(QStringLiteral("/VirtualBox/GuestInfo/Net/0/Status"), m.guestIp.isEmpty() ? "Down" : "Up");
    return props;
}

Result SimulatedHypervisor::power(const QString& id, PowerVerb verb)
{
    // This is a linear search; if ids repeat, the last match wins.
    Machine* m = nullptr;
    for (auto& x : machineList)
        if (x.id == id)
            m = &x;
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(id));
    switch (verb) {
    // Powering on also cancels any pending soft stop.
    case PowerVerb::On:
        m->status = 1;
        m->stopAtMs = 0;
        break;
    // A second soft power-off while one is pending keeps the first deadline; a stopped machine
    // gets no deadline.
    case PowerVerb::Off:
        // The guest takes a moment to shut down.
        if (m->status && !m->stopAtMs)
            m->stopAtMs = now_() + qint64(opSeconds_) * 1000;
        break;
    case PowerVerb::HardOff:
        m->status = 0;
        m->stopAtMs = 0;
        break;
    case PowerVerb::Reset:
        if (!m->status)
            return Result::failure(code::refused, QStringLiteral("计算机 %1 没有运行，不能重启").arg(m->name));
        // Reset leaves a running machine running and cancels any pending soft stop.
        m->stopAtMs = 0;
        break;
    }
    return Result::success(QJsonObject{{"id", m->id}, {"status", QString::number(m->status)}});
}

// Called with the current time, this stops each machine whose soft-off deadline has passed. It
// returns whether any machine stopped, so the caller knows the state changed.
bool SimulatedHypervisor::advance(qint64 nowMs)
{
    bool changed = false;
    for (auto& m : machineList) {
        if (m.stopAtMs && nowMs >= m.stopAtMs) {
            m.status = 0;
            m.stopAtMs = 0;
            changed = true;
        }
    }
    return changed;
}

}  // namespace mgmt
