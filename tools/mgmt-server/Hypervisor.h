#pragma once
// Where the machines live: their list, power, host figures and consoles.
// The server's own records (users, grants, sessions, templates, boxes) stay
// in the model; a Hypervisor only answers for machines and their hosts.
#include "Model.h"

#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace mgmt {

struct HostInfo {
    QString address;            // "vmsip" of the host's machines
    int cpus = 0;
    int memorySizeMB = 0;
    int memoryAvailableMB = 0;
    bool reachable = true;
};

// The console of a running machine: the port and, when it is not the
// remote display protocol the console speaks by default, its name.
struct ConsolePort {
    bool active = false;
    int port = 0;
    QString protocol;
};

enum class PowerVerb { On, Off, HardOff, Reset };

class SimulatedHypervisor;
class Provisioning;

class Hypervisor {
public:
    virtual ~Hypervisor() = default;

    // Answered from what the implementation keeps: none of these waits on a
    // host, so a list request from many consoles stays fast.
    virtual QList<Machine> machines() const = 0;
    virtual QList<HostInfo> hosts() const = 0;
    virtual ConsolePort console(const Machine& m) const = 0;
    // Guest properties as name/value pairs in the order the guest reports them.
    virtual QList<QPair<QString, QString>> guestProperties(const Machine& m) const = 0;

    // Changes whenever what machines() returns may have changed; 0 when the
    // implementation does not count (the caller then reads afresh).
    virtual quint64 version() const { return 0; }

    // Asks the machine's host; a refusal comes back with the host's text.
    virtual Result power(const QString& id, PowerVerb verb) = 0;

    // Applies what the passage of time has done. True when a machine changed.
    virtual bool advance(qint64 nowMs) { (void)nowMs; return false; }

    // The machine records a simulated host keeps itself (provisioning,
    // disks, folders); none where the machines are real.
    virtual SimulatedHypervisor* simulated() { return nullptr; }
    // Creating, copying and changing machines on real hosts; none where
    // the records are simulated or not enabled.
    virtual Provisioning* provisioning() { return nullptr; }

    std::optional<Machine> machine(const QString& idOrName) const
    {
        const QList<Machine> all = machines();
        for (const auto& m : all)
            if (m.id == idOrName)
                return m;
        for (const auto& m : all)
            if (m.name == idOrName)
                return m;
        return std::nullopt;
    }
};

// Today's model of one host: machines, their disks and the host's folder
// tree held in memory and changed by the provisioning methods. Not
// thread-safe on its own: the model calls it under its lock.
class SimulatedHypervisor : public Hypervisor {
public:
    SimulatedHypervisor(std::function<qint64()> nowMs, int opSeconds)
        : now_(std::move(nowMs)), opSeconds_(opSeconds)
    {
    }

    QList<Machine> machines() const override { return machineList; }
    QList<HostInfo> hosts() const override;
    ConsolePort console(const Machine& m) const override;
    QList<QPair<QString, QString>> guestProperties(const Machine& m) const override;
    Result power(const QString& id, PowerVerb verb) override;
    bool advance(qint64 nowMs) override;
    SimulatedHypervisor* simulated() override { return this; }

    void setOpSeconds(int seconds) { opSeconds_ = seconds; }
    int freeMemoryMB() const;

    Host host;
    QList<Machine> machineList;
    QList<FileNode> files;
    QMap<QString, QPair<QString, qint64>> unattachedMedia;  // location -> (machine id, MB)

private:
    std::function<qint64()> now_;
    int opSeconds_;
};

}  // namespace mgmt
