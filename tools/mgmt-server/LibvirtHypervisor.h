#pragma once
// Real machines: the domains of one or more libvirt connections (each URI is
// one host). A background thread keeps the list, states, figures, consoles
// and guest addresses; requests answer from that copy and never wait on a
// host, except the power verbs, which ask the host and refresh the machine.
#include "Hypervisor.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mgmt {

class LibvirtHypervisor : public Hypervisor {
public:
    // resyncMs: how often every host is read again.
    explicit LibvirtHypervisor(const QStringList& uris, int resyncMs = 2000);
    ~LibvirtHypervisor() override;

    QList<Machine> machines() const override;
    QList<HostInfo> hosts() const override;
    ConsolePort console(const Machine& m) const override;
    QList<QPair<QString, QString>> guestProperties(const Machine& m) const override;
    Result power(const QString& id, PowerVerb verb) override;

    // Reads every host now (tests; the thread does it on its own).
    void resync();
    // Points host `index` at another URI, as when a host goes away and
    // comes back elsewhere (tests): the old connection is closed.
    void moveHost(int index, const QString& uri);

    // Disks, copies and backups on the first host, in the folders below
    // storageRoot.
    void enableProvisioning(const QString& storageRoot, const QString& domainType = {});
    Provisioning* provisioning() override;

    struct HostState;

private:
    void run();
    void readHost(HostState& host);

    std::vector<std::unique_ptr<HostState>> hosts_;
    std::unique_ptr<Provisioning> provisioning_;
    mutable std::mutex mutex_;      // guards what the hosts' states hold
    std::mutex connectionMutex_;    // one caller at a time on the connections
    std::condition_variable wake_;
    bool stopping_ = false;
    int resyncMs_;
    std::thread thread_;
};

}  // namespace mgmt
