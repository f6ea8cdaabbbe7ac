#pragma once
// Real machines: the domains of one or more libvirt connections (each URI is
// one host). Requests answer from a copy that libvirt's domain events keep
// current, with a slow re-read of every host behind it; only the power verbs
// ask a host, and they hold no lock that a list request needs meanwhile.
#include "HostPool.h"
#include "Hypervisor.h"

#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mgmt {

struct HostStorage;

class LibvirtHypervisor : public Hypervisor {
public:
    // resyncMs: how often every host is read again in full. A host whose
    // connection gives no domain events is read every two seconds at most.
    // openTimeoutMs: how long opening a host's connection may take before
    // the host counts as not answering.
    explicit LibvirtHypervisor(const QStringList& uris, int resyncMs = 30'000,
                               int openTimeoutMs = hostpool::defaultOpenTimeoutMs);
    ~LibvirtHypervisor() override;

    QList<Machine> machines() const override;
    QList<HostInfo> hosts() const override;
    ConsolePort console(const Machine& m) const override;
    QList<QPair<QString, QString>> guestProperties(const Machine& m) const override;
    Result power(const QString& id, PowerVerb verb) override;
    quint64 version() const override;

    // Reads every host now (tests; the thread does it on its own).
    void resync();
    // Points host `index` at another URI, as when a host goes away and
    // comes back elsewhere (tests): the old connection is closed.
    void moveHost(int index, const QString& uri);

    // Called on every step on a host's connection while it is held, with
    // the host's index (tests: a host that is slow to answer).
    void setHostHook(std::function<void(int)> hook);

    // Disks, copies and backups: the first host's in the folders below
    // storageRoot, the other hosts' in their own storage pools.
    void enableProvisioning(const QString& storageRoot, const QString& domainType = {});
    void enableProvisioning(const QString& storageRoot, const QString& domainType, const HostStorage& remote);
    Provisioning* provisioning() override;

    struct HostState;
    struct Signals;

private:
    // Each host is read by a thread of its own: a slow host delays only
    // its own machines' news.
    void run(HostState& host);
    // The host's connection, held for one step.
    std::unique_lock<std::mutex> hold(HostState& host);
    void readHost(HostState& host);
    void readDomains(HostState& host, const QStringList& ids);
    // The reason when no connection came of it.
    QString openHost(HostState& host);
    void closeHost(HostState& host);

    std::vector<std::unique_ptr<HostState>> hosts_;
    std::unique_ptr<Provisioning> provisioning_;
    mutable std::mutex mutex_;      // guards what the hosts' states hold
    quint64 version_ = 1;           // under mutex_: counts changes to the machines
    std::shared_ptr<Signals> signals_;
    int resyncMs_;
    int openTimeoutMs_;
    std::vector<std::thread> threads_;
    std::mutex hookMutex_;
    std::function<void(int)> hook_;
};

}  // namespace mgmt
