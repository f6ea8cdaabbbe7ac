#pragma once
// Provisioning on libvirt hosts: disks are qcow2 volumes in a directory
// pool of the machine's host, definitions go through libvirt, copies and
// backups run on worker threads with progress from the bytes copied.
//
// The storage root on the server holds the folders the requests may name:
//   pool/ (the first host's default "VM path"), iso/, backup/, templates/
// The first host is this server's own: its disks are files below the root.
// Every other host keeps its disks in pools of its own (HostStorage) and is
// reached only through libvirt; its backups come to the server's backup/.
#include "Provisioning.h"
#include "HostPool.h"
#include "Storage.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

typedef struct _virConnect* virConnectPtr;
typedef struct _virDomain* virDomainPtr;

namespace mgmt {

struct XmlNode;

// The pools of the hosts after the first: the VM pool at folder + "/pool"
// and the ISO pool (name + "-iso") at folder + "/iso".
struct HostStorage {
    QString name = QStringLiteral("vmpool");
    QString folder = QStringLiteral("/var/lib/libvirt/vmpool");
};

struct HostAccess {
    std::function<int()> count;
    std::function<QString(int)> address;   // what replies call "vmsip"
    std::function<QString(int)> uri;
    // Runs a step on the host's connection, one at a time, and reads the
    // host again afterwards.
    std::function<Result(int, const std::function<Result(virConnectPtr)>&)> run;
    // How long the copies' own connections may take to open.
    int openTimeoutMs = hostpool::defaultOpenTimeoutMs;
};

class LibvirtProvisioning : public Provisioning {
public:
    using OnHost = std::function<Result(const std::function<Result(virConnectPtr)>&)>;

    // domainType: "kvm" or "qemu" for new machines; empty picks kvm where
    // this host can create a KVM machine.
    LibvirtProvisioning(const QString& storageRoot, HostAccess hosts, const QString& domainType = {},
                        const HostStorage& remote = {});
    // One host only.
    LibvirtProvisioning(const QString& storageRoot, OnHost onHost, const QString& domainType = {});
    ~LibvirtProvisioning() override;

    std::optional<Result> call(const QString& method, const Fields& fields, const Caller& caller) override;
    std::optional<Result> progress(const QString& id, bool cancel, const Caller& caller) override;
    qint64 lastBackup(const QString& machineName, const QString& hostAddress) const override;
    bool nameReserved(const QString& name) const override;

    Folder pool() const;
    // The machine's stored definition, empty when there is none.
    QString definitionOf(const QString& name);
    // Waits until no worker runs (tests).
    void waitIdle();
    // Copies in chunks of this size and calls onChunk after each; transfers
    // to and from other hosts call it after each block (tests).
    void setCopyPace(qint64 chunkBytes, std::function<void()> onChunk);

    struct Job;

private:
    Result getVmPath(const Fields&);
    Result infoVmPath(const Fields&);
    Result setVmPath(const Fields&);
    Result mediumGet(const Fields&, const Caller&);
    Result addMediumDisk(const Fields&);
    Result addDiskToVm(const Fields&);
    Result setDisksize(const Fields&);
    Result deleteMediumDisk(const Fields&);
    Result deletevm(const Fields&, const Caller&);
    Result clonevm(const Fields&, const Caller&);
    Result clonevmend(const Fields&);
    Result backupRestore(const QString& method, const Fields&, const Caller&);
    Result exportOva(const Fields&, const Caller&);
    Result ovaInfo();
    Result ovaDelete(const Fields&);
    Result createvm(const Fields&, const Caller&);
    Result createvmend(const Fields&);
    Result isoCreate(const Fields&);
    Result fileShareGet(const Fields&, const Caller&);
    Result fileShare(const Fields&, bool set);
    Result updatevm(const Fields&, const Caller&);
    std::optional<Result> powerOnGuard(const Fields&, const Caller&);
    // The end of a creation or copy asked again (the console repeats a
    // request it got no answer to): the machine it defined.
    std::optional<Result> endedAgain(const QString& kind, const QString& name);
    Folder folder(const char* sub) const { return Folder(root_ + '/' + QLatin1String(sub)); }

    Job& startJob(const QString& kind, const QString& name, const QString& user);
    void runCopies(Job& job);
    void writeJournal();
    void readJournal();
    bool nameBusy(const QString& name) const;
    // The kind of the operation under way on the machine, empty when none.
    QString busyWith(const QString& name) const;
    int activeJobs() const;

    // The host a request means: the one holding the machine (the request's
    // "vmsip" is asked first), -1 when none does.
    int hostOfMachine(const QString& name, const QString& vmsip);
    int hostOfId(const QString& id);
    // The first host, in the order vmsip suggests, where lookup finds a domain.
    int firstHostWith(const QString& vmsip, const std::function<virDomainPtr(virConnectPtr)>& lookup);
    // The host whose pool holds the disk a location names.
    int hostOfLocation(const QString& location, const QString& vmsip);
    // The host a creation names by address; the first host without one.
    int hostNamed(const QString& vmsip) const;
    Result onHost(int host, const std::function<Result(virConnectPtr)>& step);
    Result remoteMediumGet(int host, const QString& name, const Caller&);
    Result remoteAddMediumDisk(int host, const QString& name, int gb);
    Result remoteAddDiskToVm(int host, const QString& name, const QString& location, int port);
    Result remoteSetDisksize(int host, const QString& location, int gb);
    Result remoteDeleteMediumDisk(int host, const QString& location);
    Result remoteDeletevm(int host, const QString& name);
    // Called with the state lock held in jobsLock; it is let go while the host works.
    Result remoteClonevm(int host, const QString& src, const QString& dst, const Caller&,
                         std::unique_lock<std::mutex>& jobsLock);
    Result remoteBackupRestore(int host, const QString& method, const QString& name, const Caller&,
                               std::unique_lock<std::mutex>& jobsLock);
    Result remoteIsoCreate(int host, const QString& name, const QString& os, int mem, int gb, const QString& iso);
    Result remoteVmPath(int host, const QString& path);
    Result remoteCreatevm(int host, const Fields&, const QString& name, int cpu, int mem, int disk, const Caller&);
    // The host's pools, defined and started when absent.
    struct HostPools {
        hostpool::Pool vms;
        hostpool::Pool isos;
    };
    std::optional<HostPools> poolsOf(virConnectPtr c, int host, QString* error);
    // Where the host's VM pool is: the folder the VM path names below the
    // host's storage folder, "pool" unless it was changed.
    struct PoolPlace {
        QString name;
        QString folder;
    };
    PoolPlace vmPoolOf(int host) const;
    PoolPlace vmPoolAt(const QString& element) const;
    // Whether a volume path lies in a VM pool of ours: the current one, or
    // one the VM path named before (its disks stay there).
    bool inVmPool(const QString& path, const hostpool::Pool& current) const;
    // The disk volume a location names: one of the current VM pool, or a
    // full path into an earlier one.
    hostpool::Volume diskVolume(virConnectPtr c, const hostpool::Pool& current, const QString& location,
                                QString* why) const;
    // The pools, the disk volume a location names and its figures; the
    // failure to answer with when there is no such disk.
    std::optional<Result> hostDisk(virConnectPtr c, int host, const QString& location, hostpool::Volume* volume,
                                   hostpool::VolumeInfo* info);
    Result remoteSetVmPath(int host, const QString& path);
    void saveHostPools() const;

    QString firstPoolName() const;
    // Where the host's backups are kept; empty when its address makes no folder name.
    QString backupFolder(int host) const;

    QString root_;
    HostAccess hosts_;
    bool firstPoolMade_ = false;
    HostStorage remote_;
    QString domainType_;
    // One change at a time, held across its host steps; mutex_ is never
    // held across one, so that progress and backup times answer at once.
    // Jobs join or leave jobs_ only under both.
    std::mutex changes_;
    mutable std::mutex mutex_;       // guards jobs_, poolName_, backups_
    QString poolName_ = QStringLiteral("pool");
    std::map<QString, std::unique_ptr<Job>> jobs_;
    // Taken inside host steps, which may run under mutex_: a lock of its own.
    mutable std::mutex hostPoolsMutex_;
    std::map<int, QString> hostPoolDirs_;   // host -> its VM path when not "pool"; under hostPoolsMutex_
    std::map<std::pair<int, QString>, qint64> backups_;   // (host, machine name) -> newest backup time
    int nextJob_ = 1;
    qint64 chunkBytes_ = qint64(64) << 20;
    std::function<void()> onChunk_;
};

}  // namespace mgmt
