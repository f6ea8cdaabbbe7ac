/*
 * Carries out the management console's storage and machine requests on libvirt hosts: data disks,
 * new machines from templates or ISOs, copies, backups, restores, template export, shared folders,
 * renames and deletions. call() sends each method name to a handler. The first host (index 0)
 * works directly on files below the storage root, and the other hosts' disks are reached through
 * their libvirt storage pools by the remote* handlers. Every host step goes through onHost. Long
 * work becomes a Job that runs on its own thread in runCopies and is polled through progress();
 * copies and creations then need an end request (clonevmend, createvmend). Changing handlers take
 * changes_ before mutex_, running jobs are kept in a journal file so that a restart can clean up
 * after them, and the set-up steps of most handlers run with mutex_ released.
 */
#include "LibvirtProvisioning.h"
#include "DomainXml.h"
#include "Ova.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <libvirt/libvirt.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <libvirt/virterror.h>

namespace mgmt {

namespace {

// One MiB (1048576 bytes); used to report disk sizes in MB and to cap the size of the journal file
// that is read back.
const qint64 mib = qint64(1) << 20;

// A connection of a worker's own, so that a long copy holds up no request.
struct OwnConnection {
    virConnectPtr c = nullptr;
    QString error;
    // The open is bounded by timeoutMs. On failure c stays null and error holds the reason, so
    // every user tests the connection before use and supplies its own message when error is empty.
    OwnConnection(const QString& uri, int timeoutMs) { c = hostpool::openWithin(uri, timeoutMs, &error); }
    // Closes only a connection that was opened, so a failed open leaves nothing to release when a
    // worker's lambda returns.
    ~OwnConnection()
    {
        if (c)
            virConnectClose(c);
    }
};

// Copies and creations end with a second request that takes the result.
bool needsEnd(const QString& kind)
{
    // Only these two kinds stay open after their worker finishes, until an end request sets ended.
    // startJob, nameBusy and progress all treat a finished job of any other kind as over.
    return kind == QLatin1String("clonevm") || kind == QLatin1String("createvm");
}
// Disk sizes in requests are whole GiB: a request for 20 becomes 20 << 30 = 21474836480 bytes.
const qint64 gib = qint64(1) << 30;
// Upper bound for every size parseGB accepts, and for a template disk's virtual size.
const int maxDiskGB = 2048;
// Limit on jobs that have neither finished nor failed, checked through activeJobs before a long
// operation starts.
const int maxJobs = 100;

// Text of libvirt's last error on the calling thread, with a fixed fallback when libvirt has
// recorded none; callers use it right after the failing call.
QString lastError()
{
    const char* text = virGetLastErrorMessage();
    return QString::fromUtf8(text ? text : "unknown error");
}

// Every request that lacks a required field fails with badRequest and names the field.
Result missing(const char* name)
{
    return Result::failure(code::badRequest, QStringLiteral("缺少参数: %1").arg(QLatin1String(name)));
}

// The name is cut to 200 characters, so a long request value cannot swell the reply.
Result noMachine(const QString& name)
{
    return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name.left(200)));
}

// Used where a change needs the machine stopped; the client must shut it down and send the request
// again.
Result running(const QString& name)
{
    return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机").arg(name));
}

// Accepts only a whole number from 1 to maxDiskGB after trimming, so "0", "1.5" and "2049" fail.
// On failure *out is left untouched.
bool parseGB(const QString& text, int* out)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < 1 || n > maxDiskGB)
        return false;
    *out = n;
    return true;
}

// The same rule with bounds given by the caller, both inclusive. createvmend depends on *out
// staying untouched when the text is empty or bad, so that the job's values remain.
bool parseRange(const QString& text, int min, int max, int* out)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < min || n > max)
        return false;
    *out = n;
    return true;
}

// A new machine's name becomes file names in the pool.
bool validMachineName(const QString& name)
{
    // The first character must be a letter, digit or underscore, followed by up to 63 letters,
    // digits, underscores, dots or hyphens. A name is therefore 1 to 64 characters long, never
    // starts with a dot or hyphen and never holds a slash.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$"));
    return re.match(name).hasMatch();
}

// The domain by name, with its definition; nullptr when there is none.
struct Domain {
    virDomainPtr ptr = nullptr;
    XmlNode xml;
    bool active = false;
    // A Domain is built empty and filled by open(); callers build one on the stack inside a host
    // step.
    Domain() = default;
    // Not copyable: two copies would each free the same virDomainPtr in their destructors.
    Domain(const Domain&) = delete;
    // Frees the handle whenever one was found, including when open() failed later while reading or
    // parsing the XML.
    ~Domain()
    {
        if (ptr)
            virDomainFree(ptr);
    }
    // Returns false when safeElement refuses the name, when the host has no such domain, or when
    // the XML cannot be read or parsed. ptr may already be set in those cases and is released by
    // the destructor.
    bool open(virConnectPtr c, const QString& name)
    {
        // Names that are not one plain element never reach libvirt.
        if (!safeElement(name, 200))
            return false;
        // The lookup uses the exact name given, so the machine name in a request must match the
        // host's spelling.
        ptr = virDomainLookupByName(c, name.toUtf8().constData());
        if (!ptr)
            return false;
        // The inactive definition is read, so edits and redefinitions build on the persistent
        // configuration rather than on the state of a running guest.
        char* text = virDomainGetXMLDesc(ptr, VIR_DOMAIN_XML_INACTIVE);
        if (!text)
            return false;
        xml = XmlNode::parse(QString::fromUtf8(text));
        free(text);
        // virDomainIsActive returns -1 on error; only 1 counts as running, so an error is treated
        // as stopped.
        active = virDomainIsActive(ptr) == 1;
        // An empty root element name means the XML did not parse, and the Domain is then unusable
        // even though ptr is set.
        return !xml.name.isEmpty();
    }
};

// Whether the caller may see the machine: grants are kept by the domain's UUID.
bool visibleTo(const Domain& d, const QString& name, const Caller& caller)
{
    // The Machine built here carries only the UUID and the name, and mayUse decides from those two
    // alone.
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    virDomainGetUUIDString(d.ptr, uuid);
    Machine m;
    m.id = QString::fromLatin1(uuid);
    m.name = name;
    return caller.mayUse(m);
}

// Every file any domain of the host uses as a disk.
QStringList filesInUse(virConnectPtr c)
{
    // Paths are made absolute so that they compare with the absolute paths built from the pool
    // folder. Each listed domain is freed and the array released. A negative count from libvirt
    // leaves the loop unrun and gives an empty list.
    QStringList files;
    virDomainPtr* domains = nullptr;
    const int n = virConnectListAllDomains(c, &domains, 0);
    for (int i = 0; i < n; ++i) {
        if (char* text = virDomainGetXMLDesc(domains[i], VIR_DOMAIN_XML_INACTIVE)) {
            for (const auto& d : domainDisks(XmlNode::parse(QString::fromUtf8(text))))
                if (!d.source.isEmpty())
                    files << QFileInfo(d.source).absoluteFilePath();
            free(text);
        }
        virDomainFree(domains[i]);
    }
    free(domains);
    return files;
}

Result define(virConnectPtr c, const XmlNode& xml)
{
    // Defining XML with the name and UUID of an existing domain replaces that domain's persistent
    // definition. The handle libvirt returns is only freed.
    virDomainPtr d = virDomainDefineXML(c, xml.toString().toUtf8().constData());
    if (!d)
        return Result::failure(code::refused, lastError());
    virDomainFree(d);
    return Result::success();
}

// The machine's OS type where this server keeps it: the definition's description.
QString osOf(const XmlNode& xml)
{
    return xml.childText("description");
}

// The reply shape used after any change to a machine. When the domain cannot be opened, only the
// name comes back.
QJsonObject machineReply(virConnectPtr c, const QString& name)
{
    Domain d;
    if (!d.open(c, name))
        return QJsonObject{{"name", name}};
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    virDomainGetUUIDString(d.ptr, uuid);
    virDomainInfo info{};
    virDomainGetInfo(d.ptr, &info);
    // Loopback is the address for a URI without a host part. A URI that names a host, such as a
    // qemu+ssh one, reports that host instead.
    QString address = QStringLiteral("127.0.0.1");
    if (char* uri = virConnectGetURI(c)) {
        const QString host = QUrl(QString::fromUtf8(uri)).host();
        if (!host.isEmpty())
            address = host;
        free(uri);
    }
    // maxMem is in KiB, so 2097152 becomes "2048" MB. status is "1" only for a running domain, and
    // snapshot carries a fixed zero time stamp.
    return QJsonObject{{"name", name},
                       {"id", QString::fromLatin1(uuid)},
                       {"vmsip", address},
                       {"status", d.active ? "1" : "0"},
                       {"cpu", QString::number(info.nrVirtCpu)},
                       {"mem", QString::number(info.maxMem / 1024)},
                       {"os", osOf(d.xml)},
                       {"snapshot", QJsonObject{{"timeStamp", 0}}}};
}

// The domain that uses the file, empty when none does.
QString ownerOf(virConnectPtr c, const QString& path);

// A folder below a host's storage folder that can hold its machines' disks.
bool vmPoolElement(const QString& element)
{
    // Folders of the storage root that already have a fixed role. Any other element that
    // safeElement accepts may hold machine disks.
    static const QStringList others{"iso", "shares", "backup", "templates"};
    return safeElement(element) && !others.contains(element);
}

// A backup folder's time: written in UTC, so read in UTC whatever the
// server's own time zone is. 0 when the text is no such time.
qint64 backupSeconds(const QString& stamp)
{
    // The first eight characters are read as the date and the rest as the time, both in UTC. A
    // stamp of any length other than 14 characters, or one with an invalid date or time, gives 0.
    const QDateTime t(QDate::fromString(stamp.left(8), "yyyyMMdd"), QTime::fromString(stamp.mid(8), "HHmmss"), Qt::UTC);
    return stamp.size() == 14 && t.isValid() ? t.toSecsSinceEpoch() : 0;
}

}  // namespace

// One long operation. A handler sets it up under mutex_, then its worker runs it through
// runCopies. The atomics are read by progress() and by the busy checks without waiting for the
// worker. When work is set it does all the writing, and copies only list scratch files to remove
// on failure or after a restart.
struct LibvirtProvisioning::Job {
    QString id;
    QString kind;
    QString name;                  // the machine it works on, or the new one
    QString source;                // clone: the machine it copies
    QString user;
    struct Copy {
        QString from;
        QString to;                // written next to its final name first
        QString final;
    };
    // Each Copy is written to its to path and renamed to final when whole; restores use the disk
    // itself as final.
    QList<Copy> copies;
    XmlNode definition;            // clone: the source's definition
    std::function<bool(Job&, QString*)> work;   // in place of the copies
    OvfInfo ovf;                   // create: the template's machine
    QMap<QString, QString> newSources;   // clone: old disk file -> new one
    QString backupDir;
    // done and total are written by the worker and read by progress() as done * 100 / total.
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
    // Set by progress() or by the destructor. Every copy callback returns its negation, so a
    // running copy stops at its next chunk.
    std::atomic<bool> cancel{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
    bool ended = false;            // clonevmend took it
    // 0 is the first host; any other index makes writeJournal record hostUri, hostVolumes and
    // hostPool.
    int host = 0;                  // where the machine is
    QString volume;                // create on another host: the new disk
    QStringList hostVolumes;       // volumes it makes in its host's pool, gone after a restart
    QString hostUri;
    QString hostPool;              // the folder of the pool those volumes are in
    std::function<void()> discard; // removes what a finished, untaken job made on its host
    // Milliseconds since the epoch; startJob forgets a job that is over once this is more than an
    // hour old.
    qint64 startedMs = 0;
    QString error;                 // guarded by the provisioning's mutex_
    // The thread captures a reference to this Job, so the Job must stay in jobs_ until the thread
    // has been joined.
    std::thread worker;
};

// Single-host form: one host at loopback with an empty URI, and every step handed to the given
// callback.
LibvirtProvisioning::LibvirtProvisioning(const QString& storageRoot, OnHost onHost, const QString& domainType)
    : LibvirtProvisioning(storageRoot,
                          HostAccess{[] { return 1; }, [](int) { return QStringLiteral("127.0.0.1"); },
                                     [](int) { return QString(); },
                                     [onHost](int, const std::function<Result(virConnectPtr)>& step) {
                                         // The host index is dropped, since this form has only
                                         // host 0.
                                         return onHost(step);
                                     }},
                          domainType)
{
}

// Creates the fixed subfolders, then reads the saved pool folder, the other hosts' pool folders,
// the newest backup times and the journal. Last it registers the pool folder as a transient
// libvirt pool on the first host.
LibvirtProvisioning::LibvirtProvisioning(const QString& storageRoot, HostAccess hosts, const QString& domainType,
                                         const HostStorage& remote)
    : root_(QDir(storageRoot).absolutePath())
    , hosts_(std::move(hosts))
    , remote_(remote)
    , domainType_(domainType)
{
    // The folders are made first because canonicalFilePath below gives an empty string for a path
    // that does not exist.
    for (const char* sub : {"pool", "iso", "backup", "templates", "shares"})
        QDir().mkpath(root_ + '/' + QLatin1String(sub));
    // The canonical form resolves symbolic links, so later prefix tests compare against the real
    // path.
    root_ = QFileInfo(root_).canonicalFilePath();
    QFile vmpath(root_ + "/.vmpath");
    if (vmpath.open(QIODevice::ReadOnly)) {
        // Only the first line counts. A name that safeElement refuses, or one that is not an
        // existing folder, leaves poolName_ unchanged.
        const QString name = QString::fromUtf8(vmpath.readLine()).trimmed();
        if (safeElement(name) && QFileInfo(root_ + '/' + name).isDir())
            poolName_ = name;
    }
    // The VM path of each other host, by its address.
    QFile hostPaths(root_ + "/.vmpath-hosts");
    // A file of a megabyte or more is not read, and the other hosts then keep the default pool
    // folder.
    if (hostPaths.open(QIODevice::ReadOnly) && hostPaths.size() < 1024 * 1024) {
        const QJsonObject saved = QJsonDocument::fromJson(hostPaths.readAll()).object();
        // Host 0 is skipped because its folder comes from .vmpath. The entries are keyed by each
        // host's address.
        for (int host = 1, n = hosts_.count(); host < n; ++host) {
            const QString element = saved.value(hosts_.address(host)).toString();
            // "pool" is the default and is never stored; vmPoolOf falls back to it when a host has
            // no entry.
            if (vmPoolElement(element) && element != QLatin1String("pool"))
                hostPoolDirs_[host] = element;
        }
    }
    // The newest backup of each machine of each host, from the folder names.
    for (int host = 0, n = hosts_.count(); host < n; ++host) {
        // An empty folder means the host's address could not become a folder name, and no backups
        // are read for that host.
        const QString folder = backupFolder(host);
        for (const QString& dir : folder.isEmpty() ? QStringList() : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            // Folder names are NAME@stamp. lastIndexOf lets a name hold an '@' of its own:
            // "a@b@<stamp>" belongs to machine "a@b".
            const qsizetype at = dir.lastIndexOf('@');
            const qint64 t = backupSeconds(dir.mid(at + 1));
            // at > 0 drops folders that have no '@' or nothing before it.
            if (at > 0 && t > 0) {
                // operator[] starts a missing entry at 0, so max keeps the newest stamp of each
                // host and machine.
                qint64& newest = backups_[{host, dir.left(at)}];
                newest = std::max(newest, t);
            }
        }
    }
    // The journal is read only now because its cleanup checks files against poolName_, the
    // templates folder and the host backup folders set above.
    readJournal();
    // The first host's folder is its pool too while the server runs, so
    // that libvirt lists what the server writes there; nothing moves. Best
    // effort: the server works on these files directly. Transient, so that
    // no definition outlives a storage root that goes away.
    const QString poolFolder = root_ + '/' + poolName_;
    // The step's result is ignored. If no pool is had, firstPoolMade_ stays false and the
    // destructor leaves pools alone.
    onHost(0, [&](virConnectPtr c) -> Result {
        QString why;
        bool created = false;
        // created reports whether this call defined the pool. Only then is the pool destroyed at
        // shutdown, so a pool that existed before is kept.
        if (const hostpool::Pool p = hostpool::ensure(c, firstPoolName(), poolFolder, &why, false, &created); p) {
            // A refresh makes libvirt list files that were written to the folder before the server
            // started.
            virStoragePoolRefresh(p.ptr, 0);
            firstPoolMade_ = created;
        }
        return Result::success();
    });
}

QString LibvirtProvisioning::firstPoolName() const
{
    // The first host's pool name adds "-server" to remote_.name, so it differs from the names
    // vmPoolAt builds for the other hosts' pools.
    return remote_.name + "-server";
}

LibvirtProvisioning::~LibvirtProvisioning()
{
    // Only a pool this object defined is stopped. Being transient, it then disappears, and the
    // files in its folder are left as they are.
    if (firstPoolMade_)
        onHost(0, [&](virConnectPtr c) -> Result {
            if (const hostpool::Pool p(virStoragePoolLookupByName(c, firstPoolName().toUtf8().constData())); p)
                virStoragePoolDestroy(p.ptr);
            return Result::success();
        });
    // Every job is told to cancel before any is joined, so the workers stop in parallel rather
    // than one after another.
    for (auto& [id, job] : jobs_)
        job->cancel = true;
    // A job read from the journal has no thread and is skipped.
    for (auto& [id, job] : jobs_)
        if (job->worker.joinable())
            job->worker.join();
}

// setVmPath can change poolName_, so the name is read under mutex_ and a Folder built from it is
// returned.
Folder LibvirtProvisioning::pool() const
{
    std::lock_guard lock(mutex_);
    return Folder(root_ + '/' + poolName_);
}

// Empty when no host has the machine or its definition cannot be read. The empty vmsip lets
// hostOfMachine ask the hosts in index order.
QString LibvirtProvisioning::definitionOf(const QString& name)
{
    QString xml;
    const int host = hostOfMachine(name, {});
    if (host < 0)
        return xml;
    onHost(host, [&](virConnectPtr c) {
        Domain d;
        if (d.open(c, name))
            xml = d.xml.toString();
        return Result::success();
    });
    return xml;
}

// Polls every 10 ms, up to 6000 times (about a minute), then returns even if work remains.
void LibvirtProvisioning::waitIdle()
{
    for (int i = 0; i < 6000; ++i) {
        bool busy = false;
        {
            std::lock_guard lock(mutex_);
            // A job counts as busy only while its thread exists and it has neither finished nor
            // failed; jobs read from the journal have no thread.
            for (const auto& [id, job] : jobs_)
                busy = busy || (job->worker.joinable() && !job->finished && !job->failed);
        }
        if (!busy)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// runCopies copies these once under mutex_ when a job starts, so a change affects only jobs
// started later.
void LibvirtProvisioning::setCopyPace(qint64 chunkBytes, std::function<void()> onChunk)
{
    std::lock_guard lock(mutex_);
    chunkBytes_ = chunkBytes;
    onChunk_ = std::move(onChunk);
}

// Seconds since the epoch of the newest backup on the host with that address, or 0 when there is
// none. An empty address stands for the first host.
qint64 LibvirtProvisioning::lastBackup(const QString& machineName, const QString& hostAddress) const
{
    std::lock_guard lock(mutex_);
    qint64 newest = 0;
    for (int host = 0, n = hosts_.count(); host < n; ++host) {
        // A host is skipped unless its address matches, or unless it is host 0 and the address is
        // empty.
        if (hosts_.address(host) != hostAddress && !(host == 0 && hostAddress.isEmpty()))
            continue;
        if (const auto it = backups_.find({host, machineName}); it != backups_.end())
            newest = std::max(newest, it->second);
    }
    return newest;
}

// The first host's backups stay directly in backup/, where they always
// were; every other host's are in a folder of their own, so that machines
// of one name on two hosts never share them.
QString LibvirtProvisioning::backupFolder(int host) const
{
    // Host 0 and any negative index both use the plain backup folder.
    if (host <= 0)
        return root_ + "/backup";
    // The address is percent-encoded into one element, so "h:22" becomes "h%3A22". If safeElement
    // still refuses it, the host has no backup folder and remote backups are refused.
    const QString key = QString::fromLatin1(QUrl::toPercentEncoding(hosts_.address(host)));
    return safeElement(key) ? root_ + "/backup/hosts/" + key : QString();
}

// Returns nullopt for a method this class does not handle, so the caller can serve it elsewhere.
// poweron is only checked here, and it is passed on whenever no job blocks it.
std::optional<Result> LibvirtProvisioning::call(const QString& method, const Fields& fields, const Caller& caller)
{
    static const QStringList mine{"GetVMpath", "InfoVMpath", "SetVMpath", "MediumGet", "AddMediumDisk", "AddDiskToVM",
                                  "SetDisksize", "DeleteMediumDisk", "deletevm", "clonevm", "clonevmend", "backupvm",
                                  "restorevm", "ExportOVA", "OVAInfomationGet", "OVADelete", "createvm", "createvmend",
                                  "ISOCreateMachine", "FileShareGet", "FileShare", "FileShareRemove",
                                  "updatevm"};
    // poweron is not in the list: it is never answered here unless a job holds the machine.
    if (method == "poweron")
        return powerOnGuard(fields, caller);
    if (!mine.contains(method))
        return std::nullopt;
    // Four methods that only read are open to every caller; all the others need an admin.
    const bool adminOnly = method != "MediumGet" && method != "InfoVMpath" && method != "OVAInfomationGet"
                           && method != "FileShareGet";
    if (adminOnly && !caller.admin)
        return Result::failure(code::forbidden, QStringLiteral("只有管理员可以执行这个操作"));
    if (method == "GetVMpath")
        return getVmPath(fields);
    if (method == "InfoVMpath")
        return infoVmPath(fields);
    if (method == "SetVMpath")
        return setVmPath(fields);
    if (method == "MediumGet")
        return mediumGet(fields, caller);
    if (method == "AddMediumDisk")
        return addMediumDisk(fields);
    if (method == "AddDiskToVM")
        return addDiskToVm(fields);
    if (method == "SetDisksize")
        return setDisksize(fields);
    if (method == "DeleteMediumDisk")
        return deleteMediumDisk(fields);
    if (method == "deletevm")
        return deletevm(fields, caller);
    if (method == "clonevm")
        return clonevm(fields, caller);
    if (method == "clonevmend")
        return clonevmend(fields);
    if (method == "backupvm" || method == "restorevm")
        return backupRestore(method, fields, caller);
    if (method == "ExportOVA")
        return exportOva(fields, caller);
    if (method == "OVAInfomationGet")
        return ovaInfo();
    if (method == "OVADelete")
        return ovaDelete(fields);
    if (method == "createvm")
        return createvm(fields, caller);
    if (method == "createvmend")
        return createvmend(fields);
    if (method == "ISOCreateMachine")
        return isoCreate(fields);
    if (method == "FileShareGet")
        return fileShareGet(fields, caller);
    if (method == "FileShare" || method == "FileShareRemove")
        return fileShare(fields, method == "FileShare");
    if (method == "updatevm")
        return updatevm(fields, caller);
    return std::nullopt;
}

// A locked wrapper for callers outside the class, since nameBusy expects mutex_ to be held.
bool LibvirtProvisioning::nameReserved(const QString& name) const
{
    std::lock_guard lock(mutex_);
    return nameBusy(name);
}

// The caller holds mutex_. Unlike nameBusy it skips finished jobs, so a finished copy that waits
// for clonevmend does not block power-on. It returns the first matching kind, comparing names
// without regard to case.
QString LibvirtProvisioning::busyWith(const QString& name) const
{
    for (const auto& [id, job] : jobs_) {
        if (job->failed || job->cancel || job->finished)
            continue;
        if (job->name.compare(name, Qt::CaseInsensitive) == 0 || job->source.compare(name, Qt::CaseInsensitive) == 0)
            return job->kind;
    }
    return {};
}

// A machine whose disks are being copied, backed up or restored stays off
// until that is over: a running guest would change them under the copy.
std::optional<Result> LibvirtProvisioning::powerOnGuard(const Fields& fields, const Caller& caller)
{
    // An id that is empty or longer than a UUID string buffer is passed on without a lookup.
    const auto id = fieldValue(fields, "id");
    if (!id || id->isEmpty() || id->size() > VIR_UUID_STRING_BUFLEN)
        return std::nullopt;
    QString name;
    // The host is found before any lock is taken, because it asks the hosts one by one.
    const int host = hostOfId(*id);
    if (host < 0)
        return std::nullopt;
    onHost(host, [&](virConnectPtr c) -> Result {
        if (virDomainPtr p = virDomainLookupByUUIDString(c, id->toLatin1().constData())) {
            if (const char* n = virDomainGetName(p)) {
                Machine m;
                m.id = *id;
                m.name = QString::fromUtf8(n);
                // A machine the caller may not use leaves the name empty, so the request is passed
                // on unchanged.
                if (caller.mayUse(m))
                    name = m.name;
            }
            virDomainFree(p);
        }
        return Result::success();
    });
    if (name.isEmpty())
        return std::nullopt;
    // Jobs are read under mutex_ only after the host step has returned.
    std::lock_guard lock(mutex_);
    const QString kind = busyWith(name);
    if (kind.isEmpty())
        return std::nullopt;
    // Kinds without their own wording, such as createvm, fall to the last, general message.
    const QString what = kind == "clonevm"    ? QStringLiteral("正在复制")
                         : kind == "backupvm"  ? QStringLiteral("正在备份")
                         : kind == "restorevm" ? QStringLiteral("正在还原")
                         : kind == "ExportOVA" ? QStringLiteral("正在另存为模板")
                         : kind == "deletevm"  ? QStringLiteral("正在删除")
                                               : QStringLiteral("正在进行别的操作");
    return Result::failure(code::refused, QStringLiteral("计算机 %1 %2，完成后才能开机").arg(name, what));
}

// Name, processors and memory of a stopped machine: its definition changes
// and libvirt renames it; its backups follow the new name.
Result LibvirtProvisioning::updatevm(const Fields& fields, const Caller& caller)
{
    const auto id = fieldValue(fields, "id");
    if (!id)
        return missing("id");
    const auto newName = fieldValue(fields, "name");
    const auto cpuText = fieldValue(fields, "cpu");
    const auto memText = fieldValue(fields, "mem");
    // The trimmed name is checked here and used later, so " a " renames the machine to "a".
    if (newName && !validMachineName(newName->trimmed()))
        return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(newName->left(200)));
    // The host is found before changes_ is taken, since it asks the hosts.
    const int host = hostOfId(*id);
    if (host < 0)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(id->left(200)));
    // changes_ is held through the whole change, including moving backup folders, so that no other
    // change runs meanwhile.
    std::lock_guard changing(changes_);
    QString oldName, finalName;
    QJsonObject reply;
    // The host step runs without the state lock; the job list is read under it.
    const auto busy = [this](const QString& name) {
        std::lock_guard lock(mutex_);
        return nameBusy(name);
    };
    // The host step runs with mutex_ free; busy takes it only briefly for each check.
    const Result r = onHost(host, [&](virConnectPtr c) -> Result {
        // The lookup goes by UUID, so the request names the machine by id even across renames. An
        // id longer than a UUID string is not looked up and counts as not found.
        virDomainPtr p = id->size() <= VIR_UUID_STRING_BUFLEN ? virDomainLookupByUUIDString(c, id->toLatin1().constData())
                                                             : nullptr;
        if (p) {
            if (const char* n = virDomainGetName(p))
                oldName = QString::fromUtf8(n);
            virDomainFree(p);
        }
        Domain d;
        // A machine the caller may not use answers exactly like one that does not exist.
        if (oldName.isEmpty() || !d.open(c, oldName) || !visibleTo(d, oldName, caller))
            return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(id->left(200)));
        if (d.active)
            return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机").arg(oldName));
        if (busy(oldName))
            return Result::failure(code::refused, QStringLiteral("计算机 %1 正在进行别的操作").arg(oldName));
        virNodeInfo node{};
        if (virNodeGetInfo(c, &node) < 0)
            return Result::failure(code::refused, lastError());
        // Limits come from the host. cpus is at least 1. node.memory is in KiB, so 16777216 KiB
        // gives a limit of 16384 MB, capped at 4194304 MB.
        const int hostCpus = std::max(1, int(node.cpus));
        const int hostMemMB = int(std::min<qint64>(node.memory / 1024, 4 * 1024 * 1024));
        // 0 means unchanged: each value stays 0 unless its field is given and valid.
        int cpus = 0, memMB = 0;
        if (cpuText && !parseRange(*cpuText, 1, hostCpus, &cpus))
            return Result::failure(code::badRequest, QStringLiteral("处理器个数必须介于 1 和 %1 之间").arg(hostCpus));
        if (memText && !parseRange(*memText, 4, hostMemMB, &memMB))
            return Result::failure(code::badRequest, QStringLiteral("内存必须介于 4 和 %1 MB 之间").arg(hostMemMB));
        // Without a name field the old name is kept, and no rename happens.
        finalName = newName ? newName->trimmed() : oldName;
        const bool rename = finalName != oldName;
        if (rename) {
            // A domain found under the new name blocks the rename, unless the new name differs
            // from the old one only in case. A name taken by a job blocks it as well.
            virDomainPtr other = virDomainLookupByName(c, finalName.toUtf8().constData());
            if (other)
                virDomainFree(other);
            if ((other && finalName.compare(oldName, Qt::CaseInsensitive) != 0) || busy(finalName))
                return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(finalName));
        }
        if (cpus || memMB) {
            XmlNode xml = d.xml;
            // The current attribute is dropped and old text and children are cleared, so the new
            // count stands alone.
            if (cpus) {
                XmlNode& v = xml.ensure("vcpu");
                v.attrs.removeIf([](const auto& a) { return a.first == "current"; });
                v.text.clear();
                v.children.clear();
                xml.setChildText("vcpu", QString::number(cpus));
            }
            if (memMB) {
                for (const char* element : {"memory", "currentMemory"}) {
                    // currentMemory is rewritten only when the definition has it, while memory is
                    // always set. Both are in KiB with the unit stated, so 2048 MB becomes
                    // 2097152.
                    if (!xml.child(element) && QLatin1String(element) == QLatin1String("currentMemory"))
                        continue;
                    XmlNode& m = xml.ensure(element);
                    m.attrs = {{"unit", "KiB"}};
                    m.children.clear();
                    xml.setChildText(element, QString::number(qint64(memMB) * 1024));
                }
            }
            // The definition is written before the rename, so new CPU and memory values stay even
            // when the rename that follows fails.
            const Result def = define(c, xml);
            if (!def.ok())
                return def;
        }
        // virDomainRename works on the stopped domain checked above.
        if (rename && virDomainRename(d.ptr, finalName.toUtf8().constData(), 0) < 0)
            return Result::failure(code::refused, QStringLiteral("不能改名为 %1: %2").arg(finalName, lastError()));
        // The reply is read after the rename, under the final name.
        reply = machineReply(c, finalName);
        return Result::success();
    });
    if (!r.ok())
        return r;
    // The backup folders and the times in backups_ follow the name only once the host step has
    // succeeded.
    if (finalName != oldName) {
        // Backups are found by the machine's host and name.
        const QString dir = backupFolder(host);
        // The pattern matches NAME@*. The prefix test drops folders of another machine whose name
        // starts with NAME@, such as "a@b@<stamp>" when renaming "a".
        for (const QString& b : dir.isEmpty() ? QStringList() : QDir(dir).entryList({oldName + "@*"}, QDir::Dirs))
            if (b.left(b.lastIndexOf('@')) == oldName)
                QDir(dir).rename(b, finalName + b.mid(b.lastIndexOf('@')));
        std::lock_guard lock(mutex_);
        if (const auto it = backups_.find({host, oldName}); it != backups_.end()) {
            // The newest time moves to the new key, so lastBackup finds it under the new name.
            backups_[{host, finalName}] = it->second;
            backups_.erase(it);
        }
    }
    return Result::success(reply);
}

// A repeated end request for a job that has already ended answers with the machine again, so a
// client that lost the first reply can retry. It is called with changes_ held and mutex_ released.
std::optional<Result> LibvirtProvisioning::endedAgain(const QString& kind, const QString& name)
{
    for (const auto& [id, job] : jobs_) {
        if (job->kind != kind || job->name != name || !job->ended || job->failed || job->cancel)
            continue;
        QJsonObject reply;
        const Result r = onHost(job->host, [&](virConnectPtr c) -> Result {
            Domain d;
            if (!d.open(c, name))
                return noMachine(name);
            reply = machineReply(c, name);
            return Result::success();
        });
        if (r.ok())
            return Result::success(reply);
    }
    return std::nullopt;
}

// The host's folders below the storage root, one safe element per level.
Result LibvirtProvisioning::getVmPath(const Fields& fields)
{
    // A missing filepath lists the storage root itself.
    const QString path = fieldValue(fields, "filepath").value_or(QString()).trimmed();
    // A vmsip naming another host lists that host's pools instead. An unknown, empty or first-host
    // address stays here.
    if (const int host = hostNamed(fieldValue(fields, "vmsip").value_or(QString())); host > 0)
        return remoteVmPath(host, path);
    QString dir = root_;
    // Backslashes count as separators, and each element must pass Folder::resolve one level at a
    // time, so a path cannot step out of the storage root.
    for (const QString& part : QString(path).replace('\\', '/').split('/', Qt::SkipEmptyParts)) {
        Folder f(dir);
        QString why;
        const QString next = f.resolve(part, &why);
        if (next.isEmpty())
            return Result::failure(code::badRequest, why);
        dir = next;
    }
    if (!QFileInfo(dir).isDir())
        return Result::failure(code::notFound, QStringLiteral("没有这个目录: %1").arg(path.left(200)));
    QJsonArray list;
    for (const QFileInfo& fi : QDir(dir).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        QString why;
        // Entries that resolve refuses are left out of the listing.
        if (Folder(dir).resolve(fi.fileName(), &why).isEmpty())
            continue;
        list.append(QJsonObject{{"path", fi.fileName()}, {"type", fi.isDir() ? 0 : 1}});
        // At most 2000 entries, in name order.
        if (list.size() >= 2000)
            break;
    }
    return Result::success(list);
}

Result LibvirtProvisioning::infoVmPath(const Fields& fields)
{
    // Another host reports the folder of its current VM pool, creating the pools if needed.
    if (const int host = hostNamed(fieldValue(fields, "vmsip").value_or(QString())); host > 0) {
        QJsonObject reply;
        const Result r = onHost(host, [&](virConnectPtr c) -> Result {
            QString why;
            auto pools = poolsOf(c, host, &why);
            if (!pools)
                return Result::failure(code::refused, why);
            // folderOf gives the pool's full folder path, while the first host reports the bare
            // element name below.
            reply = QJsonObject{{"defaultMachineFolder", hostpool::folderOf(pools->vms)}};
            return Result::success();
        });
        return r.ok() ? Result::success(reply) : r;
    }
    // poolName_ is read under mutex_ because setVmPath changes it.
    std::lock_guard lock(mutex_);
    return Result::success(QJsonObject{{"defaultMachineFolder", poolName_}});
}

// The pool is one folder directly below the storage root.
Result LibvirtProvisioning::setVmPath(const Fields& fields)
{
    const auto path = fieldValue(fields, "VMapth");
    if (!path)
        return missing("VMapth");
    if (const int host = hostNamed(fieldValue(fields, "vmsip").value_or(QString())); host > 0)
        return remoteSetVmPath(host, *path);
    // Only the last element counts, after backslashes become slashes: "\pool2" and "/pool2" both
    // give "pool2".
    const QString name = QString(*path).replace('\\', '/').section('/', -1, -1, QString::SectionSkipEmpty);
    QString why;
    const QString dir = Folder(root_).resolve(name, &why);
    // At most one separator is allowed: "/pool2" and "x/pool2" both name pool2, and "a/b/c" is
    // refused.
    if (dir.isEmpty() || QString(*path).replace('\\', '/').count('/') > 1)
        return Result::failure(code::badRequest, why.isEmpty() ? QStringLiteral("目录不对: %1").arg(path->left(200)) : why);
    // iso, backup and templates have fixed roles and cannot become the pool.
    if (!QFileInfo(dir).isDir() || name == QLatin1String("iso") || name == QLatin1String("backup")
        || name == QLatin1String("templates"))
        return Result::failure(code::notFound, QStringLiteral("没有这个目录: %1").arg(name));
    // QSaveFile writes a temporary file and renames it on commit, so a failed write keeps the
    // previous choice on disk.
    QSaveFile f(root_ + "/.vmpath");
    if (!f.open(QIODevice::WriteOnly) || f.write(name.toUtf8() + '\n') < 0 || !f.commit())
        return Result::failure(code::refused, QStringLiteral("不能保存存储目录"));
    // poolName_ changes only after the file has been saved, so memory and disk agree.
    std::lock_guard lock(mutex_);
    poolName_ = name;
    return Result::success(QJsonObject{{"defaultMachineFolder", poolName_}});
}

Result LibvirtProvisioning::mediumGet(const Fields& fields, const Caller& caller)
{
    const auto name = fieldValue(fields, "vmname");
    if (!name)
        return missing("vmname");
    // Only host > 0 goes remote. A machine found nowhere (-1) stays on the first host, whose
    // Domain::open then reports it missing.
    if (const int host = hostOfMachine(*name, fieldValue(fields, "vmsip").value_or(QString())); host > 0)
        return remoteMediumGet(host, *name, caller);
    return onHost(0, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, *name))
            return noMachine(*name);
        if (!visibleTo(d, *name, caller))
            return noMachine(*name);
        QJsonArray list;
        for (const auto& disk : domainDisks(d.xml)) {
            qint64 logical = 0, used = 0;
            QString why;
            if (!disk.source.isEmpty() && !disk.optical) {
                // Data disks report virtual and allocated size from qemu-img, and an empty format
                // is read as raw. If qemu-img cannot read the image, both sizes stay 0.
                if (const auto info = qemuimg::info(disk.source, disk.format.isEmpty() ? "raw" : disk.format, &why)) {
                    logical = info->virtualBytes;
                    used = info->actualBytes;
                }
            } else if (!disk.source.isEmpty()) {
                // An optical medium reports its file size as both sizes.
                logical = used = QFileInfo(disk.source).size();
            }
            // logicalSize is whole MB as text, so 10737418240 bytes gives "10240"; size stays in
            // bytes as a number.
            list.append(QJsonObject{{"port", disk.port},
                                    {"name", QFileInfo(disk.source).fileName()},
                                    {"logicalSize", QString::number(logical / mib)},
                                    {"type", disk.optical ? "DVD" : "Normal"},
                                    {"location", disk.source},
                                    {"size", double(used)}});
        }
        return Result::success(list);
    });
}

// A new empty volume in the pool for the machine; it joins the definition
// with "AddDiskToVM".
Result LibvirtProvisioning::addMediumDisk(const Fields& fields)
{
    const auto name = fieldValue(fields, "vmname");
    const auto sizeText = fieldValue(fields, "hdsize");
    if (!name)
        return missing("vmname");
    if (!sizeText)
        return missing("hdsize");
    int gb = 0;
    if (!parseGB(*sizeText, &gb))
        return Result::failure(code::badRequest, QStringLiteral("硬盘大小必须介于 1 和 %1 GB 之间").arg(maxDiskGB));
    if (const int host = hostOfMachine(*name, fieldValue(fields, "vmsip").value_or(QString())); host > 0)
        return remoteAddMediumDisk(host, *name, gb);
    const Folder folder = pool();
    // The full requested size must be free in the pool folder before the image is made.
    if (qint64(gb) * gib > folder.bytesAvailable())
        return Result::failure(code::refused, QStringLiteral("存储空间不足: 需要 %1 GB").arg(gb));
    return onHost(0, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, *name))
            return noMachine(*name);
        QList<int> used;
        for (const auto& disk : domainDisks(d.xml))
            used << disk.port;
        // Ports 1 to 25, never 4. The first port that is free and has no file of its name yet
        // wins: with ports 0 and 1 in use, the disk gets port 2 and the file NAME-disk2.qcow2.
        for (int p = 1; p < 26; ++p) {
            if (p == 4 || used.contains(p))
                continue;
            QString why;
            const QString path = folder.resolve(QStringLiteral("%1-disk%2.qcow2").arg(*name).arg(p), &why);
            if (path.isEmpty())
                return Result::failure(code::badRequest, why);
            if (QFileInfo::exists(path))
                continue;   // made earlier and not attached yet: the next port
            if (!qemuimg::create(path, qint64(gb) * gib, &why))
                return Result::failure(code::refused, why);
            // The disk is not in the definition yet; the client passes this path and port to
            // AddDiskToVM.
            return Result::success(QJsonObject{{"diskfilepath", path}, {"diskport", p}});
        }
        return Result::failure(code::refused, QStringLiteral("没有空闲的硬盘接口"));
    });
}

Result LibvirtProvisioning::addDiskToVm(const Fields& fields)
{
    const auto name = fieldValue(fields, "vmname");
    const auto location = fieldValue(fields, "diskfilepath");
    const auto portText = fieldValue(fields, "diskport");
    if (!name)
        return missing("vmname");
    if (!location)
        return missing("diskfilepath");
    if (!portText)
        return missing("diskport");
    bool ok = false;
    const int port = portText->trimmed().toInt(&ok);
    // Port 0 is the system disk and port 4 is never handed out by addMediumDisk, so both are
    // refused along with anything outside 1 to 25.
    if (!ok || port < 1 || port > 25 || port == 4)
        return Result::failure(code::badRequest, QStringLiteral("硬盘接口不对: %1").arg(portText->left(20)));
    if (const int host = hostOfMachine(*name, fieldValue(fields, "vmsip").value_or(QString())); host > 0)
        return remoteAddDiskToVm(host, *name, *location, port);
    QString why;
    // The location must resolve inside the current pool folder.
    const QString path = pool().resolveLocation(*location, &why);
    if (path.isEmpty())
        return Result::failure(code::badRequest, why);
    // The file is opened as qcow2 only. An image with a backing file is refused, so the machine
    // never reads another file through it.
    const auto info = qemuimg::info(path, "qcow2", &why);
    if (!info)
        return Result::failure(code::notFound, QStringLiteral("没有这个硬盘文件: %1").arg(location->left(200)));
    if (info->hasBacking)
        return Result::failure(code::refused, QStringLiteral("硬盘文件依赖别的文件，不能使用: %1").arg(path));
    return onHost(0, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, *name))
            return noMachine(*name);
        // Any domain that already uses the file, this one included, blocks attaching it again.
        if (filesInUse(c).contains(path))
            return Result::failure(code::refused, QStringLiteral("硬盘文件已经在使用: %1").arg(path));
        for (const auto& disk : domainDisks(d.xml))
            if (disk.port == port)
                return Result::failure(code::refused, QStringLiteral("硬盘接口 %1 已经在使用").arg(port));
        // The new disk element is appended after the existing devices and uses a virtio target
        // derived from the port.
        XmlNode& disk = d.xml.ensure("devices").append("disk");
        disk.attrs = {{"type", "file"}, {"device", "disk"}};
        disk.append("driver").attrs = {{"name", "qemu"}, {"type", "qcow2"}};
        disk.append("source").attrs = {{"file", path}};
        disk.append("target").attrs = {{"dev", targetForPort(port)}, {"bus", "virtio"}};
        // A failed define leaves the host's definition as it was; the image file stays in the
        // pool.
        const Result r = define(c, d.xml);
        if (!r.ok())
            return r;
        // A running guest sees the disk from its next start.
        return Result::success(QJsonObject{{"appliesAtNextStart", d.active}});
    });
}

Result LibvirtProvisioning::setDisksize(const Fields& fields)
{
    const auto sizeText = fieldValue(fields, "disksize");
    const auto location = fieldValue(fields, "diskfile");
    if (!sizeText)
        return missing("disksize");
    if (!location)
        return missing("diskfile");
    int gb = 0;
    if (!parseGB(*sizeText, &gb))
        return Result::failure(code::badRequest, QStringLiteral("硬盘大小必须介于 1 和 %1 GB 之间").arg(maxDiskGB));
    // hostOfLocation falls back to 0. Only another host whose VM pool holds the location goes
    // remote.
    if (const int host = hostOfLocation(*location, fieldValue(fields, "vmsip").value_or(QString())); host > 0)
        return remoteSetDisksize(host, *location, gb);
    QString why;
    const QString path = pool().resolveLocation(*location, &why);
    if (path.isEmpty())
        return Result::failure(code::badRequest, why);
    return onHost(0, [&](virConnectPtr c) -> Result {
        // Only a disk of a machine on this host, never an ISO.
        virDomainPtr* domains = nullptr;
        // Scans every domain for a qcow2 data disk with exactly this path. The first owner found
        // is kept, and the remaining domains are only freed.
        const int n = virConnectListAllDomains(c, &domains, 0);
        QString owner;
        for (int i = 0; i < n; ++i) {
            if (owner.isEmpty())
                if (char* text = virDomainGetXMLDesc(domains[i], VIR_DOMAIN_XML_INACTIVE)) {
                    for (const auto& disk : domainDisks(XmlNode::parse(QString::fromUtf8(text))))
                        if (!disk.optical && disk.source == path && disk.format == QLatin1String("qcow2"))
                            owner = QString::fromUtf8(virDomainGetName(domains[i]));
                    free(text);
                }
            virDomainFree(domains[i]);
        }
        free(domains);
        if (owner.isEmpty())
            return Result::failure(code::notFound, QStringLiteral("没有这个硬盘文件: %1").arg(location->left(200)));
        Domain d;
        if (!d.open(c, owner))
            return noMachine(owner);
        QString why;
        const auto info = qemuimg::info(path, "qcow2", &why);
        if (!info)
            return Result::failure(code::refused, why);
        const qint64 bytes = qint64(gb) * gib;
        // The disk only grows: an equal size succeeds without change and a smaller one is refused.
        if (bytes < info->virtualBytes)
            return Result::failure(code::refused, QStringLiteral("硬盘容量不能调小"));
        // Only the growth beyond what the image already occupies must fit: growing an image that
        // uses 3 GiB to 20 GiB needs 17 GiB free.
        if (bytes - info->actualBytes > pool().bytesAvailable())
            return Result::failure(code::refused, QStringLiteral("存储空间不足: 需要 %1 GB").arg(gb));
        if (bytes == info->virtualBytes)
            return Result::success();
        // While the guest runs, libvirt resizes through the disk's target device, found by its
        // source path.
        if (d.active) {
            // The guest holds the image open: the hypervisor grows it.
            const QString target = [&] {
                for (const auto& disk : domainDisks(d.xml))
                    if (disk.source == path)
                        return disk.target;
                return QString();
            }();
            if (virDomainBlockResize(d.ptr, target.toUtf8().constData(), quint64(bytes), VIR_DOMAIN_BLOCK_RESIZE_BYTES) < 0)
                return Result::failure(code::refused, lastError());
            return Result::success();
        }
        // A stopped machine's image is resized directly with qemu-img.
        if (!qemuimg::resize(path, bytes, &why))
            return Result::failure(code::refused, why);
        return Result::success();
    });
}

// Detaches a data disk and deletes its volume; an unattached volume of the
// pool is deleted as well.
Result LibvirtProvisioning::deleteMediumDisk(const Fields& fields)
{
    const auto location = fieldValue(fields, "diskfilepath");
    if (!location)
        return missing("diskfilepath");
    if (const int host = hostOfLocation(*location, fieldValue(fields, "vmsip").value_or(QString())); host > 0)
        return remoteDeleteMediumDisk(host, *location);
    QString why;
    const QString path = pool().resolveLocation(*location, &why);
    if (path.isEmpty())
        return Result::failure(code::badRequest, why);
    return onHost(0, [&](virConnectPtr c) -> Result {
        // The owner is any domain whose disk, optical included, uses the file.
        const QString owner = ownerOf(c, path);
        if (!owner.isEmpty()) {
            Domain d;
            if (!d.open(c, owner))
                return noMachine(owner);
            // A matching optical disk or system disk stops the deletion before anything changes.
            for (const auto& disk : domainDisks(d.xml)) {
                if (disk.source != path)
                    continue;
                if (disk.optical)
                    return Result::failure(code::refused, QStringLiteral("光盘不能在这里删除"));
                if (disk.port == 0)
                    return Result::failure(code::refused, QStringLiteral("系统盘不允许删除"));
            }
            // The running check comes after the disk type checks, so a system disk is refused for
            // that reason even while the machine runs.
            if (d.active)
                return running(owner);
            XmlNode& devices = d.xml.ensure("devices");
            // Every disk element whose source file is the path is removed, and the definition is
            // then written back.
            std::erase_if(devices.children, [&](const XmlNode& x) {
                const XmlNode* s = x.child("source");
                return x.name == QLatin1String("disk") && s && s->attr("file") == path;
            });
            const Result r = define(c, d.xml);
            if (!r.ok())
                return r;
        } else if (!QFileInfo(path).isFile() || !qemuimg::info(path, "qcow2", &why)) {
            // Reached for a file that no domain uses and that is not a regular file opening as
            // qcow2.
            return Result::failure(code::notFound, QStringLiteral("没有这个硬盘文件: %1").arg(location->left(200)));
        }
        // The file is removed after the definition no longer names it. If removal fails, the disk
        // stays detached and the file stays.
        if (!QFile::remove(path))
            return Result::failure(code::refused, QStringLiteral("不能删除 %1").arg(path));
        return Result::success();
    });
}

// The caller holds changes_ and mutex_. Each call first drops jobs that are over and started more
// than an hour ago, then adds the new job and returns a reference that stays valid while the job
// is in jobs_.
LibvirtProvisioning::Job& LibvirtProvisioning::startJob(const QString& kind, const QString& name, const QString& user)
{
    // Operations that are over are answered for an hour, then forgotten.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        Job& j = *it->second;
        // A copy or creation is over only once ended, any other kind once finished, and any kind
        // once failed.
        const bool over = j.failed || (j.finished && (j.ended || !needsEnd(j.kind)));
        if (over && now - j.startedMs > 3600 * 1000) {
            if (j.worker.joinable())
                j.worker.join();   // past its last locked step: returns at once
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    auto job = std::make_unique<Job>();
    // The id joins the time in milliseconds and a running counter, so two jobs started in the same
    // millisecond still differ.
    job->id = QStringLiteral("lv-%1-%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(nextJob_++);
    job->kind = kind;
    job->name = name;
    job->user = user;
    job->startedMs = now;
    Job& ref = *job;
    jobs_[job->id] = std::move(job);
    return ref;
}

// Counts jobs whose work is not yet done. Jobs read from the journal are failed and do not count.
// The caller holds mutex_.
int LibvirtProvisioning::activeJobs() const
{
    int n = 0;
    for (const auto& [id, job] : jobs_)
        n += !job->finished && !job->failed;
    return n;
}

// The caller holds mutex_. A name stays taken from the start of its job until the end request for
// copies and creations, or until the job finishes for other kinds. Case is ignored, so "Web"
// blocks "web".
bool LibvirtProvisioning::nameBusy(const QString& name) const
{
    for (const auto& [id, job] : jobs_) {
        if (job->failed || job->cancel)
            continue;
        // Failed or cancelled jobs never hold a name.
        if (job->name.compare(name, Qt::CaseInsensitive) == 0 && !job->ended && (needsEnd(job->kind) || !job->finished))
            return true;
        // The source of a copy in progress is neither deleted nor restored under it.
        if (job->source.compare(name, Qt::CaseInsensitive) == 0 && !job->finished)
            return true;
    }
    return false;
}

// Undefines the machine and removes its volumes from the pool; an ISO, a
// template or a disk outside the pool stays.
Result LibvirtProvisioning::deletevm(const Fields& fields, const Caller& caller)
{
    const auto name = fieldValue(fields, "name");
    if (!name)
        return missing("name");
    // Looked up before the state lock: it asks the hosts.
    const int host = hostOfMachine(*name, fieldValue(fields, "vmsip").value_or(QString()));
    // changes_ keeps other changing requests out for the whole deletion.
    std::lock_guard changing(changes_);
    std::unique_lock jobsLock(mutex_);
    if (nameBusy(*name))
        return Result::failure(code::refused, QStringLiteral("计算机 %1 正在进行别的操作").arg(*name));
    // The pool folder is read under mutex_ and then used after the lock is released.
    const Folder folder(root_ + '/' + poolName_);
    jobsLock.unlock();
    // The machine on another host goes to remoteDeletevm. A machine found nowhere (-1) is looked
    // for on the first host, which reports it missing.
    const Result r = host > 0 ? remoteDeletevm(host, *name) : onHost(0, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, *name))
            return noMachine(*name);
        if (d.active)
            return running(*name);
        QStringList volumes;
        // Only non-optical disks whose files lie inside the pool folder are removed. ISOs,
        // templates and files outside the pool stay.
        for (const auto& disk : domainDisks(d.xml))
            if (!disk.optical && folder.contains(QFileInfo(disk.source).absoluteFilePath()))
                volumes << disk.source;
        // If undefining with managed save, snapshot metadata and NVRAM fails, a plain undefine is
        // tried before giving up.
        if (virDomainUndefineFlags(d.ptr, VIR_DOMAIN_UNDEFINE_MANAGED_SAVE | VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA
                                              | VIR_DOMAIN_UNDEFINE_NVRAM) < 0
            && virDomainUndefine(d.ptr) < 0)
            return Result::failure(code::refused, lastError());
        // Volumes another machine still uses are kept.
        const QStringList inUse = filesInUse(c);
        // The list of files in use is read after the undefine, so this machine's disks no longer
        // count; only another machine's use keeps a file.
        for (const QString& v : volumes)
            if (!inUse.contains(v))
                QFile::remove(v);
        return Result::success();
    });
    // mutex_ is taken again before the result is looked at, because startJob below needs it.
    jobsLock.lock();
    if (!r.ok())
        return r;
    // The deletion is already done; the finished job gives the client a progress id to poll like
    // the long operations.
    Job& job = startJob("deletevm", *name, caller.user);
    job.finished = true;
    return Result::success(QJsonObject{{"progress", job.id}});
}

Result LibvirtProvisioning::clonevm(const Fields& fields, const Caller& caller)
{
    const auto src = fieldValue(fields, "srcname");
    const auto dst = fieldValue(fields, "dstname");
    if (!src)
        return missing("srcname");
    if (!dst)
        return missing("dstname");
    if (!validMachineName(*dst))
        return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(dst->left(200)));
    // Looked up before the state lock: it asks the hosts.
    const int host = hostOfMachine(*src, fieldValue(fields, "srchost").value_or(QString()));
    // srchost only decides which host is asked first when finding the source.
    std::lock_guard changing(changes_);
    std::unique_lock jobsLock(mutex_);
    if (activeJobs() >= maxJobs)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    if (nameBusy(*dst))
        return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(*dst));
    // remoteClonevm receives the held jobsLock and releases and retakes it itself.
    if (host > 0)
        return remoteClonevm(host, *src, *dst, caller, jobsLock);
    const Folder folder(root_ + '/' + poolName_);
    XmlNode definition;
    QList<Job::Copy> copies;
    QMap<QString, QString> newSources;
    jobsLock.unlock();
    const Result r = onHost(0, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, *src))
            return noMachine(*src);
        if (d.active)
            return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机再复制").arg(*src));
        if (virDomainPtr other = virDomainLookupByName(c, dst->toUtf8().constData())) {
            virDomainFree(other);
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(*dst));
        }
        qint64 bytes = 0;
        for (const auto& disk : domainDisks(d.xml)) {
            if (disk.optical || disk.source.isEmpty())
                continue;
            const QString suffix = disk.format == QLatin1String("qcow2") ? ".qcow2" : ".img";
            // The system disk (port 0) becomes DST.qcow2 or DST.img, and other disks DST-diskN
            // with the same suffix: port 2 of a qcow2 machine copied to "b" becomes b-disk2.qcow2.
            const QString file = disk.port == 0 ? *dst + suffix : QStringLiteral("%1-disk%2%3").arg(*dst).arg(disk.port).arg(suffix);
            QString why;
            const QString to = folder.resolve(file, &why);
            if (to.isEmpty())
                return Result::failure(code::badRequest, why);
            if (QFileInfo::exists(to))
                return Result::failure(code::refused, QStringLiteral("文件已经存在: %1").arg(to));
            // Each copy is written to its .part name and renamed only when whole, and newSources
            // records where each old disk goes.
            copies.append({disk.source, to + ".part", to});
            newSources.insert(disk.source, to);
            // The space needed is the sum of the source files' sizes.
            bytes += QFileInfo(disk.source).size();
        }
        if (bytes > folder.bytesAvailable())
            return Result::failure(code::refused, QStringLiteral("存储空间不足"));
        definition = d.xml;
        return Result::success();
    });
    jobsLock.lock();
    if (!r.ok())
        return r;
    Job& job = startJob("clonevm", *dst, caller.user);
    job.source = *src;
    job.copies = copies;
    job.definition = definition;
    job.newSources = newSources;
    writeJournal();
    // The worker captures the Job by reference. Jobs are erased only by startJob after joining the
    // worker, so the reference outlives the thread.
    job.worker = std::thread([this, &job] { runCopies(job); });
    // On the first host the source and destination hosts are the same address.
    return Result::success(QJsonObject{{"progress", job.id}, {"dstname", *dst}, {"srchost", hosts_.address(0)}, {"dsthost", hosts_.address(0)}});
}

// Copies the job's files, each to its ".part" name and renamed when whole.
// Cancelled or failed, it removes everything it wrote.
void LibvirtProvisioning::runCopies(Job& job)
{
    // total is the sum of the source files' sizes; a job with work sets its own total.
    qint64 total = 0;
    for (const auto& c : job.copies)
        total += QFileInfo(c.from).size();
    job.total = total;
    // Pace settings are copied under mutex_ once, so the copy loop reads no shared state.
    qint64 chunkBytes = 0;
    std::function<void()> onChunk;
    {
        std::lock_guard lock(mutex_);
        chunkBytes = chunkBytes_;
        onChunk = onChunk_;
    }
    qint64 before = 0;
    QString error;
    bool ok = true;
    // A job with work does all its own writing, and the copy loop then runs over an empty list.
    if (job.work)
        ok = job.work(job, &error);
    for (const auto& c : job.work ? QList<Job::Copy>() : job.copies) {
        // A stale .part from an earlier attempt is removed before the copy starts.
        QFile::remove(c.to);
        // done is the bytes of the earlier files plus this file's progress. A false return after
        // cancel stops copyFile.
        ok = copyFile(c.from, c.to, [&](qint64 done, qint64) {
            job.done = before + done;
            if (onChunk && done > 0)
                onChunk();
            return !job.cancel.load();
        }, &error, chunkBytes);
        if (!ok)
            break;
        // before moves on by the written file's size: after a 2 GiB first disk, the second disk's
        // progress starts at 2 GiB.
        before += QFileInfo(c.to).size();
        // A restore replaces the disk in place only when the copy is whole.
        QFile::remove(c.final);
        if (!QFile::rename(c.to, c.final)) {
            error = QStringLiteral("不能改名为 %1").arg(c.final);
            ok = false;
            break;
        }
    }
    // A backup is complete only once domain.xml is written, and restores choose only folders that
    // have that file.
    if (ok && job.kind == "backupvm") {
        QSaveFile f(job.backupDir + "/domain.xml");
        ok = f.open(QIODevice::WriteOnly) && f.write(job.definition.toString().toUtf8()) >= 0 && f.commit();
        if (!ok)
            error = QStringLiteral("不能写备份的定义");
    }
    // The end state is set under mutex_, so progress and the busy checks see error and failed
    // together.
    std::lock_guard lock(mutex_);
    if (!ok) {
        // On failure every .part goes. Finals go too, except for a restore, whose finals are the
        // machine's own disks.
        for (const auto& c : job.copies) {
            QFile::remove(c.to);
            if (job.kind != "restorevm")
                QFile::remove(c.final);
        }
        // A failed backup removes its whole folder, so it is never found as the newest one.
        if (!job.backupDir.isEmpty())
            QDir(job.backupDir).removeRecursively();
        job.error = job.cancel ? QStringLiteral("操作已经取消") : error;
        job.failed = true;
    } else {
        if (job.kind == "backupvm") {
            const QString stamp = QFileInfo(job.backupDir).fileName().section('@', -1);
            // Only a successful backup updates the newest backup time, read back from the folder's
            // stamp.
            backups_[{job.host, job.name}] = backupSeconds(stamp);
        }
        job.done = job.total.load();
        job.finished = true;
    }
    // Rewritten so that the journal no longer lists this job.
    writeJournal();
}

Result LibvirtProvisioning::clonevmend(const Fields& fields)
{
    const auto dst = fieldValue(fields, "dstname");
    if (!dst)
        return missing("dstname");
    std::lock_guard changing(changes_);
    std::unique_lock lock(mutex_);
    // Only an unended, unfailed, uncancelled copy with this exact destination name matches; the
    // first one found is used.
    for (auto& [id, job] : jobs_) {
        if (job->kind != "clonevm" || job->name != *dst || job->ended || job->failed || job->cancel)
            continue;
        if (!job->finished)
            return Result::failure(code::refused, QStringLiteral("复制还没有完成: %1").arg(*dst));
        // The job stays: jobs leave only under changes_.
        lock.unlock();
        // The copy is a new machine: its own name, UUID, MAC addresses and console port.
        XmlNode xml = job->definition;
        xml.setChildText("name", *dst);
        // Removing uuid lets libvirt assign a new one, and removing mac lets it generate new
        // addresses, so the copy does not clash with its source.
        xml.removeChildren("uuid");
        XmlNode& devices = xml.ensure("devices");
        for (auto& dev : devices.children) {
            if (dev.name == QLatin1String("interface"))
                dev.removeChildren("mac");
            if (dev.name == QLatin1String("graphics")) {
                // A fixed VNC port and websocket are dropped and autoport set, so the two machines
                // never ask for the same port.
                dev.attrs.removeIf([](const auto& a) { return a.first == "port" || a.first == "websocket"; });
                dev.setAttr("autoport", "yes");
            }
            // Each disk whose source was copied points at its copy; optical disks keep their
            // source.
            if (dev.name == QLatin1String("disk"))
                if (XmlNode* s = dev.child("source"); s && job->newSources.contains(s->attr("file")))
                    s->setAttr("file", job->newSources.value(s->attr("file")));
        }
        QJsonObject reply;
        // The definition is written on the host where the copy was made.
        const Result r = onHost(job->host, [&](virConnectPtr c) -> Result {
            const Result def = define(c, xml);
            if (def.ok())
                reply = machineReply(c, *dst);
            return def;
        });
        lock.lock();
        // A failed define leaves the job unended, so the end request can be sent again.
        if (!r.ok())
            return r;
        job->ended = true;
        return Result::success(reply);
    }
    // No unended copy matched; an already ended one answers again through endedAgain.
    lock.unlock();
    if (auto again = endedAgain("clonevm", *dst))
        return *again;
    return Result::failure(code::notFound, QStringLiteral("没有正在复制的计算机: %1").arg(dst->left(200)));
}

// Backups: the stopped machine's disks and definition in
// backup/NAME@yyyyMMddHHmmss/; a restore copies the newest one's disks back.
Result LibvirtProvisioning::backupRestore(const QString& method, const Fields& fields, const Caller& caller)
{
    const auto name = fieldValue(fields, "name");
    if (!name)
        return missing("name");
    // Looked up before the state lock: it asks the hosts.
    const int host = hostOfMachine(*name, fieldValue(fields, "vmsip").value_or(QString()));
    std::lock_guard changing(changes_);
    std::unique_lock jobsLock(mutex_);
    if (activeJobs() >= maxJobs)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    if (nameBusy(*name))
        return Result::failure(code::refused, QStringLiteral("计算机 %1 正在进行别的操作").arg(*name));
    if (host > 0)
        return remoteBackupRestore(host, method, *name, caller, jobsLock);
    // The first host's backups are kept directly in backup/.
    const Folder backups(backupFolder(0));
    XmlNode definition;
    QList<Job::Copy> copies;
    QString backupDir;
    jobsLock.unlock();
    const Result r = onHost(0, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, *name))
            return noMachine(*name);
        if (d.active)
            return Result::failure(code::refused,
                                   QStringLiteral("计算机 %1 正在运行，请先关机再%2").arg(*name, method == "backupvm" ? "备份" : "还原"));
        if (method == "backupvm") {
            // The stamp is the current UTC time, read back by backupSeconds.
            const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMddHHmmss");
            QString why;
            backupDir = backups.resolve(*name + '@' + stamp, &why);
            if (backupDir.isEmpty())
                return Result::failure(code::badRequest, why);
            // An existing folder from the same second is refused, not reused.
            if (QFileInfo::exists(backupDir) || !QDir().mkdir(backupDir))
                return Result::failure(code::refused, QStringLiteral("不能建立备份目录 %1").arg(backupDir));
            // Backup files are named by port, diskN, so a restore pairs them with the disks on the
            // same ports.
            for (const auto& disk : domainDisks(d.xml))
                if (!disk.optical && !disk.source.isEmpty())
                    copies.append({disk.source, backupDir + QStringLiteral("/disk%1.part").arg(disk.port),
                                   backupDir + QStringLiteral("/disk%1").arg(disk.port)});
        } else {
            QString newest;
            // entryList sorts by name, and with fixed-width stamps the last match is the newest.
            // Only folders with a domain.xml count.
            for (const QString& dir : QDir(backups.root()).entryList({*name + "@*"}, QDir::Dirs, QDir::Name))
                if (dir.left(dir.lastIndexOf('@')) == *name && QFileInfo::exists(backups.root() + '/' + dir + "/domain.xml"))
                    newest = dir;
            if (newest.isEmpty())
                return Result::failure(code::notFound, QStringLiteral("计算机 %1 没有备份").arg(*name));
            for (const auto& disk : domainDisks(d.xml)) {
                // A disk whose port has no file in the backup is left as it is.
                const QString saved = backups.root() + '/' + newest + QStringLiteral("/disk%1").arg(disk.port);
                if (!disk.optical && QFileInfo::exists(saved))
                    copies.append({saved, disk.source + ".restore", disk.source});
            }
            if (copies.isEmpty())
                return Result::failure(code::notFound, QStringLiteral("备份里没有这台计算机的硬盘"));
        }
        // A backup writes this definition into domain.xml when its copies are whole.
        definition = d.xml;
        return Result::success();
    });
    jobsLock.lock();
    if (!r.ok())
        return r;
    Job& job = startJob(method, *name, caller.user);
    job.copies = copies;
    job.definition = definition;
    job.backupDir = backupDir;
    writeJournal();
    job.worker = std::thread([this, &job] { runCopies(job); });
    return Result::success(QJsonObject{{"progress", job.id}});
}

// An unknown id gives nullopt, so the caller can look for it elsewhere.
std::optional<Result> LibvirtProvisioning::progress(const QString& id, bool cancel, const Caller& caller)
{
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end())
        return std::nullopt;
    Job& job = *it->second;
    if (cancel) {
        // To a non-admin, another user's job looks missing.
        if (!caller.admin && job.user != caller.user)
            return Result::failure(code::notFound, QStringLiteral("没有这个操作: %1").arg(id));
        // Nothing is left to cancel once the job is taken, failed, or finished for a kind that
        // needs no end request.
        if (job.ended || job.failed || (job.finished && !needsEnd(job.kind)))
            return Result::success(QJsonObject{{"cancelled", false}});
        job.cancel = true;
        // A running worker sees cancel and cleans up for itself. A finished copy or creation that
        // nobody took is cleaned up here and marked failed.
        if (job.finished) {
            // A finished copy nobody took: its files go.
            for (const auto& c : job.copies)
                QFile::remove(c.final);
            if (job.discard)
                job.discard();
            job.failed = true;
            job.error = QStringLiteral("操作已经取消");
        }
        return Result::success(QJsonObject{{"cancelled", true}});
    }
    // A cancelled job answers as failed, with the cancel text when no error has been set yet.
    if (job.failed || job.cancel)
        return Result::failure(code::refused, job.error.isEmpty() ? QStringLiteral("操作已经取消") : job.error);
    const qint64 total = job.total;
    // Capped at 99 until finished: done 3 of total 4 gives 75, and a total of 0 gives 0.
    const int percent = job.finished ? 100 : total > 0 ? int(std::min<qint64>(99, job.done * 100 / total)) : 0;
    return Result::success(QJsonObject{
        {"info", QJsonObject{{"percent", percent}, {"completed", job.finished.load()}, {"operation", job.kind}}}});
}

// Operations that run are listed in the storage root, so that after a
// restart they answer as failed and their partial files are removed.
void LibvirtProvisioning::writeJournal()
{
    // The caller holds mutex_; only jobs still running are listed.
    QJsonArray list;
    for (const auto& [id, job] : jobs_) {
        if (job->finished || job->failed)
            continue;
        QJsonArray files;
        for (const auto& c : job->copies) {
            if (!c.to.isEmpty())
                files.append(c.to);
            // A restore's finals are the machine's disks and are never listed for removal.
            if (job->kind != "restorevm" && !c.final.isEmpty())
                files.append(c.final);
        }
        QJsonObject entry{{"id", job->id}, {"kind", job->kind}, {"name", job->name}, {"user", job->user},
                          {"files", files}, {"dir", job->backupDir}};
        // Jobs on another host also record its URI, the volume names and the pool folder, so that
        // a restart can remove the volumes.
        if (job->host > 0) {
            entry["host"] = job->hostUri;
            entry["volumes"] = QJsonArray::fromStringList(job->hostVolumes);
            entry["pool"] = job->hostPool;
        }
        list.append(entry);
    }
    // The whole list is rewritten each time through QSaveFile, so a failed write keeps the
    // previous journal.
    QSaveFile f(root_ + "/.operations");
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(list).toJson(QJsonDocument::Compact));
        f.commit();
    }
}

void LibvirtProvisioning::readJournal()
{
    QFile f(root_ + "/.operations");
    // A journal larger than 16 MB is not read.
    if (!f.open(QIODevice::ReadOnly) || f.size() > 16 * mib)
        return;
    const QJsonArray list = QJsonDocument::fromJson(f.readAll()).array();
    f.close();
    for (const auto& v : list) {
        const QJsonObject o = v.toObject();
        // Only files in the pool or a backup folder of ours are removed.
        for (const auto& file : o.value("files").toArray()) {
            const QString path = QFileInfo(file.toString()).absoluteFilePath();
            // A file is removed only when its path has no ".." step and lies in the pool, the
            // templates folder or below backup/.
            if (!path.contains("/../") && (Folder(root_ + '/' + poolName_).contains(path)
                                           || folder("templates").contains(path)
                                           || path.startsWith(root_ + "/backup/")))
                QFile::remove(path);
        }
        const QString dir = QFileInfo(o.value("dir").toString()).absoluteFilePath();
        // A backup folder is removed only when it lies inside one of the hosts' backup folders.
        for (int host = 0, n = hosts_.count(); host < n && !dir.isEmpty(); ++host)
            if (const QString backups = backupFolder(host); !backups.isEmpty() && Folder(backups).contains(dir)) {
                QDir(dir).removeRecursively();
                break;
            }
        // Volumes it was making on another host, if that host is still one of ours.
        const QString uri = o.value("host").toString();
        // Only hosts 1 and up are matched, and only the first whose URI matches; a host that is no
        // longer configured is skipped.
        for (int i = 1, n = hosts_.count(); i < n && !uri.isEmpty(); ++i) {
            if (hosts_.uri(i) != uri)
                continue;
            onHost(i, [&](virConnectPtr c) -> Result {
                QString why;
                // The pool the job wrote to, if it is one of ours; else the host's own.
                const QString folder = o.value("pool").toString();
                const QString element = QFileInfo(folder).fileName();
                // The recorded pool is used only when it is a VM pool element directly below
                // remote_.folder; otherwise the host's current VM pool is used.
                const PoolPlace place = folder == remote_.folder + '/' + element && vmPoolElement(element)
                                            ? vmPoolAt(element)
                                            : vmPoolOf(i);
                const hostpool::Pool vms = hostpool::ensure(c, place.name, place.folder, &why);
                for (const auto& v : o.value("volumes").toArray())
                    if (safeElement(v.toString()))
                        if (const auto vol = hostpool::byName(vms, v.toString()); vol)
                            hostpool::remove(vol, &why);
                return Result::success();
            });
            break;
        }
        // Each entry stays as a failed job, so a client polling its id learns the server
        // restarted. Entries without an id are dropped, and at most 1000 are kept.
        auto job = std::make_unique<Job>();
        job->id = o.value("id").toString();
        job->kind = o.value("kind").toString();
        job->name = o.value("name").toString();
        job->user = o.value("user").toString();
        job->failed = true;
        job->error = QStringLiteral("服务器重新启动，操作没有完成");
        if (!job->id.isEmpty() && jobs_.size() < 1000)
            jobs_[job->id] = std::move(job);
    }
    // Rewriting empties the journal, since every job read is now failed.
    writeJournal();
}

namespace {

// Hardware acceleration where this host can really open it (a container
// may show the device and still refuse it).
bool kvmUsable()
{
    const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The test is that KVM_CREATE_VM succeeds; the new VM's descriptor is closed at once.
    const int vm = ::ioctl(fd, KVM_CREATE_VM, 0);
    if (vm >= 0)
        ::close(vm);
    ::close(fd);
    return vm >= 0;
}

// The definition of a machine made here: one qcow2 system disk, an
// optional ISO in the drive (booted first), user-mode network, a VNC
// console on loopback.
XmlNode newDefinition(virConnectPtr c, const QString& name, const QString& os, int cpus, int memoryMB,
                      const QString& disk, const QString& iso, const QString& chosenType)
{
    const char* type = virConnectGetType(c);
    // A test-driver connection always gets type test. Otherwise a chosen type wins, then kvm when
    // usable, else qemu.
    const QString domainType = type && QString::fromLatin1(type).compare("test", Qt::CaseInsensitive) == 0 ? "test"
                               : !chosenType.isEmpty()                                                  ? chosenType
                               : kvmUsable()                                                            ? "kvm"
                                                                                                        : "qemu";
    XmlNode d;
    d.name = "domain";
    d.attrs = {{"type", domainType}};
    d.setChildText("name", name);
    d.setChildText("description", os);
    // memory is in KiB: 2048 MB becomes 2097152.
    d.setChildText("memory", QString::number(qint64(memoryMB) * 1024));
    d.setChildText("vcpu", QString::number(cpus));
    XmlNode& o = d.append("os");
    o.setChildText("type", "hvm");
    // With an ISO the cdrom boot entry comes first, so the installer starts, and the disk boot
    // follows.
    if (!iso.isEmpty())
        o.append("boot").attrs = {{"dev", "cdrom"}};
    o.append("boot").attrs = {{"dev", "hd"}};
    d.append("features").append("acpi");
    XmlNode& dev = d.append("devices");
    XmlNode& hd = dev.append("disk");
    hd.attrs = {{"type", "file"}, {"device", "disk"}};
    hd.append("driver").attrs = {{"name", "qemu"}, {"type", "qcow2"}};
    hd.append("source").attrs = {{"file", disk}};
    hd.append("target").attrs = {{"dev", targetForPort(0)}, {"bus", "virtio"}};
    if (!iso.isEmpty()) {
        XmlNode& cd = dev.append("disk");
        cd.attrs = {{"type", "file"}, {"device", "cdrom"}};
        cd.append("driver").attrs = {{"name", "qemu"}, {"type", "raw"}};
        cd.append("source").attrs = {{"file", iso}};
        // The CD sits on SATA as sda, while the system disk uses the virtio target for port 0.
        cd.append("target").attrs = {{"dev", "sda"}, {"bus", "sata"}};
        cd.append("readonly");
    }
    // User-mode networking needs no bridge on the host.
    dev.append("interface").attrs = {{"type", "user"}};
    dev.children.back().append("model").attrs = {{"type", "virtio"}};
    // autoport lets libvirt choose the VNC port, which listens only on 127.0.0.1.
    dev.append("graphics").attrs = {{"type", "vnc"}, {"autoport", "yes"}, {"listen", "127.0.0.1"}};
    return d;
}

// The console sends a template back as the list element it was given.
QString templatePath(const QString& field)
{
    // A JSON array field gives its first element, so ["a.ova"] gives "a.ova"; any other text is
    // used as it is.
    const QJsonDocument doc = QJsonDocument::fromJson(field.toUtf8());
    return doc.isArray() ? doc.array().at(0).toString() : field;
}

}  // namespace

// Saves a stopped machine as a template: its system disk converted to a
// stream-optimised VMDK and a descriptor with CPUs, memory and OS type.
Result LibvirtProvisioning::exportOva(const Fields& fields, const Caller& caller)
{
    const auto name = fieldValue(fields, "vmname");
    if (!name)
        return missing("vmname");
    // Looked up before the state lock: it asks the hosts.
    // A machine of another host: its disk comes here over a libvirt stream first.
    const int host = std::max(0, hostOfMachine(*name, fieldValue(fields, "vmsip").value_or(QString())));
    std::lock_guard changing(changes_);
    std::unique_lock jobsLock(mutex_);
    if (activeJobs() >= maxJobs)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    if (nameBusy(*name))
        return Result::failure(code::refused, QStringLiteral("计算机 %1 正在进行别的操作").arg(*name));
    const Folder templates = folder("templates");
    OvfInfo ovf;
    QString disk, format, ovaPath;
    jobsLock.unlock();
    const Result r = onHost(host, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, *name))
            return noMachine(*name);
        if (d.active)
            return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机再保存为模板").arg(*name));
        // The last non-optical port 0 disk is the system disk; an empty format is treated as raw.
        for (const auto& x : domainDisks(d.xml))
            if (x.port == 0 && !x.optical) {
                disk = x.source;
                format = x.format.isEmpty() ? "raw" : x.format;
            }
        if (disk.isEmpty())
            return Result::failure(code::refused, QStringLiteral("计算机 %1 没有系统盘").arg(*name));
        QString why;
        std::optional<ImageInfo> info;
        // The first host reads the image with qemu-img. Another host's volume gives capacity and
        // allocation from its pool, with no backing file assumed.
        if (host == 0) {
            info = qemuimg::info(disk, format, &why);
        } else if (const auto v = hostpool::info(hostpool::byPath(c, disk))) {
            info = ImageInfo{format, v->capacity, v->allocation, false};
        } else {
            why = QStringLiteral("硬盘不在存储池里: %1").arg(disk);
        }
        if (!info)
            return Result::failure(code::refused, why);
        virDomainInfo vi{};
        virDomainGetInfo(d.ptr, &vi);
        ovf.name = *name;
        ovf.osDescription = osOf(d.xml);
        ovf.cpus = std::max(1, int(vi.nrVirtCpu));
        // At least 1 CPU and 4 MB of memory are written to the descriptor.
        ovf.memoryMB = std::max<int>(4, int(vi.maxMem / 1024));
        ovf.capacityBytes = info->virtualBytes;
        ovf.diskHref = *name + "-disk1.vmdk";
        ovaPath = templates.resolve(*name + ".ova", &why);
        if (ovaPath.isEmpty())
            return Result::failure(code::badRequest, why);
        if (QFileInfo::exists(ovaPath))
            return Result::failure(code::refused, QStringLiteral("模板已经存在: %1").arg(ovaPath));
        // The space check uses the disk's allocated size.
        if (info->actualBytes > templates.bytesAvailable())
            return Result::failure(code::refused, QStringLiteral("存储空间不足"));
        return Result::success();
    });
    jobsLock.lock();
    if (!r.ok())
        return r;
    Job& job = startJob("ExportOVA", *name, caller.user);
    job.host = host;
    const QString vmdk = ovaPath + ".vmdk.part";
    const QString fetched = ovaPath + ".disk.part";
    // The three copies hold only scratch paths: the VMDK, the archive's .part with its final path,
    // and the fetched disk. runCopies removes them on failure, and the journal lists them.
    job.copies = {{QString(), vmdk, QString()}, {QString(), ovaPath + ".part", ovaPath}, {QString(), fetched, QString()}};
    const QString uri = host > 0 ? hosts_.uri(host) : QString();
    const int openMs = hosts_.openTimeoutMs;
    // Captures by value, so the lambda keeps its own paths and descriptor after the handler
    // returns.
    job.work = [=](Job& j, QString* error) {
        // For a local disk, total 2 and done 1 after conversion show 50%.
        j.total = 2;
        QString source = disk;
        if (host > 0) {
            OwnConnection own(uri, openMs);
            const hostpool::Volume v = own.c ? hostpool::byPath(own.c, disk) : hostpool::Volume();
            // The download is the first quarter; converting and packing follow.
            const auto report = [&](qint64 done, qint64 total) {
                // A 4 GiB disk gives a total of 16 GiB, while done counts only downloaded bytes.
                j.total = 4 * std::max<qint64>(total, 1);
                j.done = done;
                return !j.cancel.load();
            };
            if (!v || !hostpool::download(own.c, v, fetched, report, error)) {
                if (error->isEmpty())
                    *error = QStringLiteral("主机没有响应");
                return false;
            }
            source = fetched;
        }
        const bool converted = qemuimg::convert(source, format, vmdk, "vmdk", {"subformat=streamOptimized"}, error);
        if (host > 0)
            QFile::remove(fetched);
        if (!converted)
            return false;
        // After conversion: a quarter for a fetched disk (total/4), half for a local one (1 of 2).
        j.done = host > 0 ? j.total / 4 : 1;
        if (j.cancel)
            return false;
        const qint64 size = QFileInfo(vmdk).size();
        // Packing is the second half of a total of twice the VMDK's size.
        j.total = 2 * size;
        j.done = size;
        const bool ok = writeOva(ovaPath + ".part", *name + ".ovf", makeOvf(ovf, size), ovf.diskHref, vmdk,
                                 [&](qint64 done, qint64) {
                                     j.done = size + done;
                                     return !j.cancel.load();
                                 },
                                 error);
        // The intermediate VMDK goes whether packing worked or not; the archive gets its final
        // name only when whole.
        QFile::remove(vmdk);
        return ok && QFile::rename(ovaPath + ".part", ovaPath);
    };
    writeJournal();
    job.worker = std::thread([this, &job] { runCopies(job); });
    return Result::success(QJsonObject{{"progress", job.id}});
}

// The templates folder's archives whose descriptors read; others are left out.
Result LibvirtProvisioning::ovaInfo()
{
    const Folder templates = folder("templates");
    QJsonArray list;
    // Each entry is [path, [os, name, cpus, memory+"M"]]. Archives that do not read are skipped,
    // and at most 200 are listed.
    for (const QString& file : templates.entries({".ova"})) {
        QString why;
        const QString path = templates.resolve(file, &why);
        const auto ova = readOva(path, qint64(maxDiskGB) * gib, &why);
        if (!ova)
            continue;
        list.append(QJsonArray{path, QJsonArray{ova->ovf.osDescription, ova->ovf.name, QString::number(ova->ovf.cpus),
                                                QString::number(ova->ovf.memoryMB) + "M"}});
        if (list.size() >= 200)
            break;
    }
    return Result::success(list);
}

Result LibvirtProvisioning::ovaDelete(const Fields& fields)
{
    const auto field = fieldValue(fields, "OVApath");
    if (!field)
        return missing("OVApath");
    QString why;
    // Only a .ova file that resolves inside the templates folder can be deleted.
    const QString path = folder("templates").resolveLocation(templatePath(*field), &why);
    if (path.isEmpty() || !path.endsWith(".ova", Qt::CaseInsensitive))
        return Result::failure(code::badRequest, why.isEmpty() ? QStringLiteral("模板名不对") : why);
    if (!QFileInfo(path).isFile())
        return Result::failure(code::notFound, QStringLiteral("没有这个模板: %1").arg(path));
    if (!QFile::remove(path))
        return Result::failure(code::refused, QStringLiteral("不能删除 %1").arg(path));
    return Result::success();
}

// A new machine from a template (its disk converted into a qcow2 volume)
// or with an empty disk; "createvmend" defines it.
Result LibvirtProvisioning::createvm(const Fields& fields, const Caller& caller)
{
    const auto name = fieldValue(fields, "name");
    if (!name)
        return missing("name");
    if (!validMachineName(*name))
        return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(name->left(200)));
    // Defaults when a field is absent: 1 CPU, 2048 MB of memory and a 100 GB disk.
    int cpu = 1, mem = 2048, disk = 100;
    if (!parseRange(fieldValue(fields, "cpu").value_or("1"), 1, 256, &cpu))
        return Result::failure(code::badRequest, QStringLiteral("处理器个数不对"));
    if (!parseRange(fieldValue(fields, "mem").value_or("2048"), 4, 4 * 1024 * 1024, &mem))
        return Result::failure(code::badRequest, QStringLiteral("内存大小不对"));
    if (!parseGB(fieldValue(fields, "disksize").value_or("100"), &disk))
        return Result::failure(code::badRequest, QStringLiteral("硬盘大小必须介于 1 和 %1 GB 之间").arg(maxDiskGB));
    // On another host everything, template checks included, happens in remoteCreatevm.
    if (const int host = hostNamed(fieldValue(fields, "vmsip").value_or(QString())); host > 0)
        return remoteCreatevm(host, fields, *name, cpu, mem, disk, caller);
    const Folder target = pool();
    QString why;
    // The volume is NAME.qcow2 in the current pool.
    const QString volume = target.resolve(*name + ".qcow2", &why);
    if (volume.isEmpty())
        return Result::failure(code::badRequest, why);
    std::optional<OvaContents> ova;
    QString ovaPath;
    if (const auto field = fieldValue(fields, "OVApath")) {
        ovaPath = folder("templates").resolveLocation(templatePath(*field), &why);
        if (ovaPath.isEmpty())
            return Result::failure(code::badRequest, why);
        if (!QFileInfo(ovaPath).isFile())
            return Result::failure(code::notFound, QStringLiteral("没有这个模板: %1").arg(ovaPath));
        // The whole archive is checked before anything is written.
        ova = readOva(ovaPath, qint64(maxDiskGB) * gib, &why);
        if (!ova)
            return Result::failure(code::refused, why);
        // Both the packed disk and its virtual capacity must fit in the pool.
        if (ova->disk.size > target.bytesAvailable() || ova->ovf.capacityBytes > target.bytesAvailable())
            return Result::failure(code::refused, QStringLiteral("存储空间不足"));
    } else if (qint64(disk) * gib > target.bytesAvailable()) {
        return Result::failure(code::refused, QStringLiteral("存储空间不足: 需要 %1 GB").arg(disk));
    }
    std::lock_guard changing(changes_);
    std::unique_lock jobsLock(mutex_);
    if (activeJobs() >= maxJobs)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    // An existing NAME.qcow2 in the pool also counts as the name being taken.
    if (nameBusy(*name) || QFileInfo::exists(volume))
        return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(*name));
    jobsLock.unlock();
    // A defined domain of that name is looked for on the host with mutex_ released.
    const Result taken = onHost(0, [&](virConnectPtr c) -> Result {
        if (virDomainPtr other = virDomainLookupByName(c, name->toUtf8().constData())) {
            virDomainFree(other);
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(*name));
        }
        return Result::success();
    });
    jobsLock.lock();
    if (!taken.ok())
        return taken;
    Job& job = startJob("createvm", *name, caller.user);
    job.ovf.cpus = cpu;
    job.ovf.memoryMB = mem;
    job.ovf.osDescription = fieldValue(fields, "ostype").value_or(QString()).left(100);
    const QString vmdk = volume + ".vmdk.part";
    // The VMDK scratch file and the volume's .part are listed for cleanup, with the volume as the
    // second copy's final.
    job.copies = {{QString(), vmdk, QString()}, {QString(), volume + ".part", volume}};
    if (ova) {
        // The template's hardware unless the request names its own.
        job.ovf.osDescription = ova->ovf.osDescription;
        // A cpu or mem field in the request wins, and the template's value is used only when the
        // field is absent.
        if (!fieldValue(fields, "cpu"))
            job.ovf.cpus = ova->ovf.cpus;
        if (!fieldValue(fields, "mem"))
            job.ovf.memoryMB = ova->ovf.memoryMB;
        const OvaMember member = ova->disk;
        job.work = [=](Job& j, QString* error) {
            // Extraction fills the first half of a total of twice the member's size; conversion
            // reports no progress of its own.
            j.total = 2 * member.size;
            if (!extractMember(ovaPath, member, vmdk, [&](qint64 done, qint64) {
                    j.done = done;
                    return !j.cancel.load();
                }, error))
                return false;
            // The disk from outside is read as what it claims to be, nothing else.
            const auto info = qemuimg::info(vmdk, "vmdk", error);
            if (!info || info->hasBacking || info->virtualBytes > qint64(maxDiskGB) * gib) {
                if (info)
                    *error = QStringLiteral("模板的硬盘不对");
                QFile::remove(vmdk);
                return false;
            }
            // Cancel is checked once more before the conversion starts.
            const bool ok = !j.cancel && qemuimg::convert(vmdk, "vmdk", volume + ".part", "qcow2", {}, error);
            QFile::remove(vmdk);
            return ok && QFile::rename(volume + ".part", volume);
        };
    } else {
        const qint64 bytes = qint64(disk) * gib;
        job.work = [=](Job& j, QString* error) {
            // An empty disk has no measured progress and shows 0 until it is finished.
            j.total = 1;
            return qemuimg::create(volume + ".part", bytes, error) && QFile::rename(volume + ".part", volume);
        };
    }
    writeJournal();
    // The name stays taken in nameBusy until createvmend ends the job.
    job.worker = std::thread([this, &job] { runCopies(job); });
    return Result::success(QJsonObject{{"progress", job.id}, {"vmname", *name}});
}

Result LibvirtProvisioning::createvmend(const Fields& fields)
{
    const auto name = fieldValue(fields, "vmname");
    if (!name)
        return missing("vmname");
    std::lock_guard changing(changes_);
    std::unique_lock lock(mutex_);
    for (auto& [id, job] : jobs_) {
        if (job->kind != "createvm" || job->name != *name || job->ended || job->failed || job->cancel)
            continue;
        if (!job->finished)
            return Result::failure(code::refused, QStringLiteral("新建还没有完成: %1").arg(*name));
        // The job stays: jobs leave only under changes_.
        lock.unlock();
        // Values from the job, replaced by end request fields that parse and left as they are
        // otherwise.
        int cpu = job->ovf.cpus, mem = job->ovf.memoryMB, gb = 0;
        parseRange(fieldValue(fields, "cpu").value_or(""), 1, 256, &cpu);
        parseRange(fieldValue(fields, "mem").value_or(""), 4, 4 * 1024 * 1024, &mem);
        // A local volume is the second copy's final path; a remote one was recorded in
        // job->volume.
        const QString volume = job->host > 0 ? job->volume : job->copies.value(1).final;
        QString why;
        // A larger disk than the template's grows the volume; never smaller.
        const bool grow = parseGB(fieldValue(fields, "disksize").value_or(""), &gb);
        if (grow && job->host == 0)
            if (const auto info = qemuimg::info(volume, "qcow2", &why); info && qint64(gb) * gib > info->virtualBytes)
                if (!qemuimg::resize(volume, qint64(gb) * gib, &why))
                    return Result::failure(code::refused, why);
        QJsonObject reply;
        const Result r = onHost(job->host, [&](virConnectPtr c) -> Result {
            if (grow && job->host > 0) {
                QString why;
                const hostpool::Volume v = hostpool::byPath(c, volume);
                if (const auto i = hostpool::info(v); i && qint64(gb) * gib > i->capacity && !hostpool::grow(v, qint64(gb) * gib, &why))
                    return Result::failure(code::refused, why);
            }
            // The definition is built fresh without an ISO, with domainType_ as the chosen type.
            const Result def = define(c, newDefinition(c, *name, job->ovf.osDescription, cpu, mem, volume, {}, domainType_));
            if (def.ok())
                reply = machineReply(c, *name);
            return def;
        });
        lock.lock();
        if (!r.ok())
            return r;
        job->ended = true;
        return Result::success(reply);
    }
    lock.unlock();
    if (auto again = endedAgain("createvm", *name))
        return *again;
    return Result::failure(code::notFound, QStringLiteral("没有正在新建的计算机: %1").arg(name->left(200)));
}

// A new machine with an empty disk and the ISO in its drive, booting from it.
Result LibvirtProvisioning::isoCreate(const Fields& fields)
{
    // All five fields are required here, unlike createvm's defaults.
    const char* required[] = {"name", "mem", "OStype", "DVDpath", "hdsize"};
    for (const char* f : required)
        if (!fieldValue(fields, f))
            return missing(f);
    const QString name = *fieldValue(fields, "name");
    if (!validMachineName(name))
        return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(name.left(200)));
    int mem = 0, hd = 0;
    if (!parseRange(*fieldValue(fields, "mem"), 4, 4 * 1024 * 1024, &mem))
        return Result::failure(code::badRequest, QStringLiteral("内存大小不对"));
    if (!parseGB(*fieldValue(fields, "hdsize"), &hd))
        return Result::failure(code::badRequest, QStringLiteral("硬盘大小必须介于 1 和 %1 GB 之间").arg(maxDiskGB));
    // The picker's path: the ISO folder's name and the file, or the file alone.
    QStringList parts = fieldValue(fields, "DVDpath")->trimmed().replace('\\', '/').split('/', Qt::SkipEmptyParts);
    // "iso/x.iso" and "x.iso" both give "x.iso"; any other shape keeps more parts and is refused
    // below.
    if (parts.size() == 2 && parts.first() == QLatin1String("iso"))
        parts.removeFirst();
    // On another host only the file name is checked here; remoteIsoCreate looks it up in that
    // host's ISO pool.
    if (const int host = hostNamed(fieldValue(fields, "vmsip").value_or(QString())); host > 0) {
        if (parts.size() != 1 || !safeElement(parts.first()))
            return Result::failure(code::badRequest, QStringLiteral("镜像文件要在 iso 目录里"));
        // mutex_ stays held through remoteIsoCreate's host step.
        std::lock_guard jobsLock(mutex_);
        if (nameBusy(name))
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
        return remoteIsoCreate(host, name, *fieldValue(fields, "OStype"), mem, hd, parts.first());
    }
    QString why;
    // The ISO must resolve to one file directly in the iso folder.
    const QString iso = parts.size() == 1 ? folder("iso").resolve(parts.first(), &why) : QString();
    if (iso.isEmpty())
        return Result::failure(code::badRequest, why.isEmpty() ? QStringLiteral("镜像文件要在 iso 目录里") : why);
    if (!QFileInfo(iso).isFile())
        return Result::failure(code::notFound, QStringLiteral("没有这个镜像文件: %1").arg(parts.first()));
    const Folder target = pool();
    const QString volume = target.resolve(name + ".qcow2", &why);
    if (volume.isEmpty())
        return Result::failure(code::badRequest, why);
    if (qint64(hd) * gib > target.bytesAvailable())
        return Result::failure(code::refused, QStringLiteral("存储空间不足: 需要 %1 GB").arg(hd));
    std::lock_guard changing(changes_);
    std::unique_lock jobsLock(mutex_);
    if (nameBusy(name) || QFileInfo::exists(volume))
        return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
    jobsLock.unlock();
    return onHost(0, [&](virConnectPtr c) -> Result {
        if (virDomainPtr other = virDomainLookupByName(c, name.toUtf8().constData())) {
            virDomainFree(other);
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
        }
        QString why;
        // The image is made inside the host step under changes_, and it is removed again if define
        // fails.
        if (!qemuimg::create(volume, qint64(hd) * gib, &why))
            return Result::failure(code::refused, why);
        // One CPU; the ISO boots first.
        const Result def = define(c, newDefinition(c, name, *fieldValue(fields, "OStype"), 1, mem, volume, iso, domainType_));
        if (!def.ok()) {
            QFile::remove(volume);
            return def;
        }
        return Result::success(machineReply(c, name));
    });
}

Result LibvirtProvisioning::fileShareGet(const Fields& fields, const Caller& caller)
{
    const auto name = fieldValue(fields, "vmname");
    if (!name)
        return missing("vmname");
    // max(0, …): a machine found on no host is looked for on the first host, which reports it
    // missing.
    const int host = std::max(0, hostOfMachine(*name, fieldValue(fields, "vmsip").value_or(QString())));
    return onHost(host, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, *name))
            return noMachine(*name);
        if (!visibleTo(d, *name, caller))
            return noMachine(*name);
        QString hostPath, tag;
        // Only the first filesystem device counts.
        if (const XmlNode* devices = d.xml.child("devices"))
            for (const auto& dev : devices->children)
                if (dev.name == QLatin1String("filesystem") && hostPath.isEmpty()) {
                    if (const XmlNode* s = dev.child("source"))
                        hostPath = s->attr("dir");
                    if (const XmlNode* t = dev.child("target"))
                        tag = t->attr("dir");
                }
        // The path is reported relative to the storage root, or to remote_.folder on another host,
        // when it lies below it.
        const QString base = host == 0 ? root_ : remote_.folder;
        if (hostPath.startsWith(base + '/'))
            hostPath = hostPath.mid(base.size() + 1);
        return Result::success(QJsonObject{{"hostPath", hostPath}, {"name", tag}});
    });
}

// One shared folder per machine: a folder below the storage root's
// "shares" folder (on another host: a folder of its shares pool), exported
// as a 9p file system with the share name as tag.
Result LibvirtProvisioning::fileShare(const Fields& fields, bool set)
{
    const auto name = fieldValue(fields, "vmname");
    if (!name)
        return missing("vmname");
    const int host = std::max(0, hostOfMachine(*name, fieldValue(fields, "vmsip").value_or(QString())));
    QString dir, tag;
    QStringList parts;
    if (set) {
        const auto path = fieldValue(fields, "filepath");
        if (!path)
            return missing("filepath");
        // The path must start with "shares"; backslashes count as separators.
        parts = QString(*path).trimmed().replace('\\', '/').split('/', Qt::SkipEmptyParts);
        if (parts.isEmpty() || parts.first() != QLatin1String("shares"))
            return Result::failure(code::badRequest, QStringLiteral("共享目录要在 shares 目录里: %1").arg(path->left(200)));
        // On another host the share is "shares" itself or one folder in it, since its folders are
        // seen only as volumes of the shares pool.
        if (host > 0 && (parts.size() > 2 || (parts.size() == 2 && !safeElement(parts[1]))))
            return Result::failure(code::badRequest, QStringLiteral("这台主机的共享目录只能是 shares 里的一个目录: %1")
                                                         .arg(path->left(200)));
        if (host == 0) {
            dir = root_;
            // On the first host each element must pass Folder::resolve, starting from the storage
            // root.
            for (const QString& part : parts) {
                QString why;
                dir = Folder(dir).resolve(part, &why);
                if (dir.isEmpty())
                    return Result::failure(code::badRequest, why);
            }
            if (!QFileInfo(dir).isDir())
                return Result::failure(code::notFound, QStringLiteral("没有这个目录: %1").arg(path->left(200)));
        }
        // Without a name field the tag is the last element, so "shares/docs" gives "docs".
        tag = fieldValue(fields, "name").value_or(QString()).trimmed();
        if (tag.isEmpty())
            tag = parts.last();
        // The tag must be accepted by safeElement with a limit of 36.
        if (!safeElement(tag, 36))
            return Result::failure(code::badRequest, QStringLiteral("共享名不对: %1").arg(tag.left(200)));
    }
    const QString base = host == 0 ? root_ : remote_.folder;
    return onHost(host, [&](virConnectPtr c) -> Result {
        if (set && host > 0) {
            // Another host's folders are seen only through its shares pool.
            QString why;
            // The shares pool is made if missing and refreshed, so folders created since are seen.
            const hostpool::Pool shares = hostpool::ensure(c, remote_.name + "-shares", remote_.folder + "/shares", &why);
            if (!shares)
                return Result::failure(code::refused, why);
            virStoragePoolRefresh(shares.ptr, 0);
            dir = hostpool::folderOf(shares);
            if (parts.size() == 2) {
                // The subfolder must be a directory-type volume of the shares pool.
                const hostpool::Volume v = hostpool::byName(shares, parts[1]);
                virStorageVolInfo vi{};
                if (!v || virStorageVolGetInfo(v.ptr, &vi) != 0 || vi.type != VIR_STORAGE_VOL_DIR)
                    return Result::failure(code::notFound, QStringLiteral("没有这个目录: %1").arg(parts.join('/').left(200)));
                dir += '/' + parts[1];
            }
        }
        Domain d;
        if (!d.open(c, *name))
            return noMachine(*name);
        XmlNode& devices = d.xml.ensure("devices");
        // Any earlier filesystem device goes, so a machine has at most one share; a removal simply
        // adds none back.
        devices.removeChildren("filesystem");
        if (set) {
            XmlNode& fs = devices.append("filesystem");
            // Mapped access mode; the folder is the source and the tag is the target.
            fs.attrs = {{"type", "mount"}, {"accessmode", "mapped"}};
            fs.append("source").attrs = {{"dir", dir}};
            fs.append("target").attrs = {{"dir", tag}};
        }
        const Result r = define(c, d.xml);
        if (!r.ok())
            return r;
        // A running guest sees the change only from its next start.
        QJsonObject reply{{"appliesAtNextStart", d.active}};
        if (set) {
            reply["hostPath"] = dir.startsWith(base + '/') ? dir.mid(base.size() + 1) : dir;
            reply["name"] = tag;
        }
        return Result::success(reply);
    });
}

// ---------------------------------------------------------------- hosts

Result LibvirtProvisioning::onHost(int host, const std::function<Result(virConnectPtr)>& step)
{
    // Every host step of this class goes through hosts_.run with the host's index.
    return hosts_.run(host, step);
}

int LibvirtProvisioning::hostNamed(const QString& vmsip) const
{
    // An exact match on the trimmed address. An empty or unknown address gives 0, the first host.
    const QString wanted = vmsip.trimmed();
    const int n = hosts_.count();
    for (int i = 0; i < n && !wanted.isEmpty(); ++i)
        if (hosts_.address(i) == wanted)
            return i;
    return 0;
}

// Hosts whose address is the request's come first, then the others.
static QList<int> hostOrder(const HostAccess& hosts, const QString& vmsip)
{
    QList<int> first, rest;
    const int n = hosts.count();
    // Within each group the order follows the index: asking for host 2's address among three hosts
    // gives 2, 0, 1.
    for (int i = 0; i < n; ++i)
        (!vmsip.isEmpty() && hosts.address(i) == vmsip.trimmed() ? first : rest) << i;
    return first + rest;
}

int LibvirtProvisioning::hostOfMachine(const QString& name, const QString& vmsip)
{
    // -1 for a name safeElement refuses or that no host defines.
    if (!safeElement(name, 200))
        return -1;
    return firstHostWith(vmsip, [&](virConnectPtr c) { return virDomainLookupByName(c, name.toUtf8().constData()); });
}

int LibvirtProvisioning::hostOfId(const QString& id)
{
    // -1 for an empty id, one longer than a UUID string buffer, or one no host knows.
    if (id.isEmpty() || id.size() > VIR_UUID_STRING_BUFLEN)
        return -1;
    return firstHostWith({}, [&](virConnectPtr c) { return virDomainLookupByUUIDString(c, id.toLatin1().constData()); });
}

int LibvirtProvisioning::firstHostWith(const QString& vmsip, const std::function<virDomainPtr(virConnectPtr)>& lookup)
{
    // Each host is asked in turn and the search stops at the first that finds the domain; every
    // handle found is freed.
    for (const int i : hostOrder(hosts_, vmsip)) {
        bool found = false;
        onHost(i, [&](virConnectPtr c) -> Result {
            if (virDomainPtr d = lookup(c)) {
                found = true;
                virDomainFree(d);
            }
            return Result::success();
        });
        if (found)
            return i;
    }
    return -1;
}

std::optional<LibvirtProvisioning::HostPools> LibvirtProvisioning::poolsOf(virConnectPtr c, int host, QString* error)
{
    // Ensures the host's VM pool and ISO pool exist and refreshes both, so volumes written since
    // appear. nullopt with error set when either cannot be had.
    HostPools pools;
    const PoolPlace place = vmPoolOf(host);
    pools.vms = hostpool::ensure(c, place.name, place.folder, error);
    if (!pools.vms)
        return std::nullopt;
    pools.isos = hostpool::ensure(c, remote_.name + "-iso", remote_.folder + "/iso", error);
    if (!pools.isos)
        return std::nullopt;
    virStoragePoolRefresh(pools.vms.ptr, 0);
    virStoragePoolRefresh(pools.isos.ptr, 0);
    return pools;
}

namespace {

// The volume a location from a request names: one element, or a path whose
// folder is the pool's own.
hostpool::Volume volumeAt(const hostpool::Pool& pool, const QString& location, QString* why)
{
    // Either a bare name or a path whose folder is exactly the pool's folder: "<pool
    // folder>/a.qcow2" gives volume a.qcow2, and any other folder is refused.
    const QString text = QString(location).trimmed();
    const qsizetype cut = text.lastIndexOf('/');
    const QString name = text.mid(cut + 1);
    // The last element must also pass safeElement before it is looked up in the pool.
    if ((cut >= 0 && text.left(cut) != hostpool::folderOf(pool)) || !safeElement(name)) {
        *why = QStringLiteral("不在存储池里: %1").arg(text.left(200));
        return {};
    }
    hostpool::Volume v = hostpool::byName(pool, name);
    if (!v)
        *why = QStringLiteral("没有这个硬盘文件: %1").arg(text.left(200));
    return v;
}

// The domain that uses the file, empty when none does.
QString ownerOf(virConnectPtr c, const QString& path)
{
    // Any disk, optical included, counts; the first owner found is kept and the remaining domains
    // are only freed.
    virDomainPtr* domains = nullptr;
    const int n = virConnectListAllDomains(c, &domains, 0);
    QString owner;
    for (int i = 0; i < n; ++i) {
        if (owner.isEmpty())
            if (char* text = virDomainGetXMLDesc(domains[i], VIR_DOMAIN_XML_INACTIVE)) {
                for (const auto& disk : domainDisks(XmlNode::parse(QString::fromUtf8(text))))
                    if (disk.source == path)
                        owner = QString::fromUtf8(virDomainGetName(domains[i]));
                free(text);
            }
        virDomainFree(domains[i]);
    }
    free(domains);
    return owner;
}


}  // namespace

LibvirtProvisioning::PoolPlace LibvirtProvisioning::vmPoolAt(const QString& element) const
{
    // Pools other than the first keep a name of their own kind, clear of
    // the ISO and shares pools.
    const QString name = element == QLatin1String("pool") ? remote_.name : remote_.name + "-vm-" + element;
    // "pool" gives remote_.name and any other element "<name>-vm-<element>", each at
    // remote_.folder/element.
    return PoolPlace{name, remote_.folder + '/' + element};
}

LibvirtProvisioning::PoolPlace LibvirtProvisioning::vmPoolOf(int host) const
{
    // hostPoolDirs_ is read under its own mutex; a host without an entry uses "pool".
    std::lock_guard lock(hostPoolsMutex_);
    const auto it = hostPoolDirs_.find(host);
    return vmPoolAt(it == hostPoolDirs_.end() ? QStringLiteral("pool") : it->second);
}

bool LibvirtProvisioning::inVmPool(const QString& path, const hostpool::Pool& current) const
{
    // True for a file directly in the current VM pool's folder, or in any VM pool element folder
    // directly below remote_.folder, so disks made before a VM path change still count.
    const QString folder = QFileInfo(path).path();
    if (folder == hostpool::folderOf(current))
        return true;
    return QFileInfo(folder).path() == QDir::cleanPath(remote_.folder) && vmPoolElement(QFileInfo(folder).fileName());
}

hostpool::Volume LibvirtProvisioning::diskVolume(virConnectPtr c, const hostpool::Pool& current,
                                                 const QString& location, QString* why) const
{
    const QString text = location.trimmed();
    const qsizetype cut = text.lastIndexOf('/');
    // Relative text, or text in the current pool's folder, goes through volumeAt.
    if (cut < 0 || text.left(cut) == hostpool::folderOf(current) || !text.startsWith('/'))
        return volumeAt(current, text, why);
    hostpool::Volume v;
    // An absolute path must already be clean, end in an element safeElement accepts, and lie in a
    // VM pool folder.
    if (QDir::cleanPath(text) == text && safeElement(text.mid(cut + 1)) && inVmPool(text, current))
        v = hostpool::byPath(c, text);
    // The volume must be one of that folder's pool, not a file libvirt
    // happens to know by that path.
    if (v) {
        // The owning pool is looked up and its folder compared with the path's folder.
        const hostpool::Pool owner(virStoragePoolLookupByVolume(v.ptr));
        if (!owner || hostpool::folderOf(owner) != text.left(cut))
            v = {};
    }
    if (!v)
        *why = QStringLiteral("不在存储池里: %1").arg(text.left(200));
    return v;
}

// nullopt on success, with volume and info filled in; otherwise the failure to return.
std::optional<Result> LibvirtProvisioning::hostDisk(virConnectPtr c, int host, const QString& location,
                                                    hostpool::Volume* volume, hostpool::VolumeInfo* info)
{
    QString why;
    const auto pools = poolsOf(c, host, &why);
    if (!pools)
        return Result::failure(code::refused, why);
    *volume = diskVolume(c, pools->vms, location, &why);
    const auto i = hostpool::info(*volume);
    if (!i)
        return Result::failure(code::notFound, why);
    *info = *i;
    return std::nullopt;
}

Result LibvirtProvisioning::remoteVmPath(int host, const QString& path)
{
    const QStringList parts = QString(path).replace('\\', '/').split('/', Qt::SkipEmptyParts);
    return onHost(host, [&](virConnectPtr c) -> Result {
        QString why;
        auto pools = poolsOf(c, host, &why);
        if (!pools)
            return Result::failure(code::refused, why);
        QJsonArray list;
        const QString vmDir = QFileInfo(hostpool::folderOf(pools->vms)).fileName();
        // An empty path lists the three top folders: the VM pool's folder name, iso and shares.
        if (parts.isEmpty()) {
            for (const QString& dir : QStringList{vmDir, "iso", "shares"})
                list.append(QJsonObject{{"path", dir}, {"type", 0}});
            return Result::success(list);
        }
        const bool shares = parts[0] == QLatin1String("shares");
        // Only one level deep: the volumes of one top folder.
        if (parts.size() != 1 || (parts[0] != vmDir && parts[0] != QLatin1String("iso") && !shares))
            return Result::failure(code::notFound, QStringLiteral("没有这个目录: %1").arg(path.left(200)));
        hostpool::Pool sharesPool;
        if (shares) {
            sharesPool = hostpool::ensure(c, remote_.name + "-shares", remote_.folder + "/shares", &why);
            if (!sharesPool)
                return Result::failure(code::refused, why);
            virStoragePoolRefresh(sharesPool.ptr, 0);
        }
        const hostpool::Pool& pool = shares ? sharesPool : parts[0] == QLatin1String("iso") ? pools->isos : pools->vms;
        virStorageVolPtr* vols = nullptr;
        const int n = virStoragePoolListAllVolumes(pool.ptr, &vols, 0);
        QList<QPair<QString, int>> entries;
        for (int i = 0; i < n; ++i) {
            hostpool::Volume v(vols[i]);
            virStorageVolInfo vi{};
            const bool dir = virStorageVolGetInfo(v.ptr, &vi) == 0 && vi.type == VIR_STORAGE_VOL_DIR;
            // Names safeElement refuses are left out.
            if (const char* name = virStorageVolGetName(v.ptr); name && safeElement(QString::fromUtf8(name)))
                entries.append({QString::fromUtf8(name), dir ? 0 : 1});
        }
        free(vols);
        // Sorted by name and then type, with at most 2000 listed.
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, type] : entries.mid(0, 2000))
            list.append(QJsonObject{{"path", name}, {"type", type}});
        return Result::success(list);
    });
}

// Another host's VM path is one folder below its storage folder, made a
// directory pool of its own (defined and built when new); new disks go
// there, the disks already made stay where they are.
Result LibvirtProvisioning::remoteSetVmPath(int host, const QString& path)
{
    // A full path under remote_.folder is cut down to the element, and leading slashes are
    // dropped.
    QString text = QString(path).trimmed().replace('\\', '/');
    if (text.startsWith(remote_.folder + '/'))
        text = text.mid(remote_.folder.size() + 1);
    while (text.startsWith('/'))
        text = text.mid(1);
    if (!vmPoolElement(text))
        return Result::failure(code::badRequest, QStringLiteral("目录不对: %1").arg(path.left(200)));
    const PoolPlace place = vmPoolAt(text);
    std::lock_guard changing(changes_);
    const Result r = onHost(host, [&](virConnectPtr c) -> Result {
        QString why;
        const hostpool::Pool p = hostpool::ensure(c, place.name, place.folder, &why);
        if (!p)
            return Result::failure(code::refused, why);
        // A pool of that name already pointing at another folder is refused.
        if (hostpool::folderOf(p) != place.folder)
            return Result::failure(code::refused, QStringLiteral("存储池 %1 已经在别的目录: %2")
                                                      .arg(place.name, hostpool::folderOf(p)));
        virStoragePoolRefresh(p.ptr, 0);
        return Result::success();
    });
    if (!r.ok())
        return r;
    // The choice is recorded only after the host has accepted the pool.
    std::lock_guard lock(hostPoolsMutex_);
    if (text == QLatin1String("pool"))
        hostPoolDirs_.erase(host);
    else
        hostPoolDirs_[host] = text;
    // Called with hostPoolsMutex_ held, as saveHostPools expects.
    saveHostPools();
    return Result::success(QJsonObject{{"defaultMachineFolder", place.folder}});
}

// Under hostPoolsMutex_.
void LibvirtProvisioning::saveHostPools() const
{
    QJsonObject saved;
    // Keyed by address, as the constructor reads it back.
    for (const auto& [host, element] : hostPoolDirs_)
        saved[hosts_.address(host)] = element;
    QSaveFile f(root_ + "/.vmpath-hosts");
    if (f.open(QIODevice::WriteOnly))
        f.write(QJsonDocument(saved).toJson(QJsonDocument::Compact)), f.commit();
}

Result LibvirtProvisioning::remoteMediumGet(int host, const QString& name, const Caller& caller)
{
    return onHost(host, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, name) || !visibleTo(d, name, caller))
            return noMachine(name);
        QJsonArray list;
        for (const auto& disk : domainDisks(d.xml)) {
            qint64 logical = 0, used = 0;
            if (const auto i = hostpool::info(hostpool::byPath(c, disk.source))) {
                // An optical medium reports its allocation as its logical size; a disk in no pool
                // reports 0 for both.
                logical = disk.optical ? i->allocation : i->capacity;
                used = i->allocation;
            }
            list.append(QJsonObject{{"port", disk.port},
                                    {"name", QFileInfo(disk.source).fileName()},
                                    {"logicalSize", QString::number(logical / mib)},
                                    {"type", disk.optical ? "DVD" : "Normal"},
                                    {"location", disk.source},
                                    {"size", double(used)}});
        }
        return Result::success(list);
    });
}

Result LibvirtProvisioning::remoteAddMediumDisk(int host, const QString& name, int gb)
{
    return onHost(host, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, name))
            return noMachine(name);
        QString why;
        auto pools = poolsOf(c, host, &why);
        if (!pools)
            return Result::failure(code::refused, why);
        virStoragePoolInfo pi{};
        // The space check is skipped when the pool's info cannot be read.
        if (virStoragePoolGetInfo(pools->vms.ptr, &pi) == 0 && qint64(gb) * gib > qint64(pi.available))
            return Result::failure(code::refused, QStringLiteral("存储空间不足: 需要 %1 GB").arg(gb));
        QList<int> used;
        for (const auto& disk : domainDisks(d.xml))
            used << disk.port;
        for (int p = 1; p < 26; ++p) {
            const QString file = QStringLiteral("%1-disk%2.qcow2").arg(name).arg(p);
            // A port is skipped when it is 4, in use, or already has a volume of its name.
            if (p == 4 || used.contains(p) || hostpool::byName(pools->vms, file))
                continue;
            const hostpool::Volume v = hostpool::create(pools->vms, file, qint64(gb) * gib, "qcow2", &why);
            const auto i = hostpool::info(v);
            if (!i)
                return Result::failure(code::refused, why);
            return Result::success(QJsonObject{{"diskfilepath", i->path}, {"diskport", p}});
        }
        return Result::failure(code::refused, QStringLiteral("没有空闲的硬盘接口"));
    });
}

Result LibvirtProvisioning::remoteAddDiskToVm(int host, const QString& name, const QString& location, int port)
{
    return onHost(host, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, name))
            return noMachine(name);
        hostpool::Volume v;
        hostpool::VolumeInfo i;
        if (auto failed = hostDisk(c, host, location, &v, &i))
            return *failed;
        // Any domain that uses the volume's path blocks attaching it.
        if (!ownerOf(c, i.path).isEmpty())
            return Result::failure(code::refused, QStringLiteral("硬盘文件已经在使用: %1").arg(i.path));
        for (const auto& disk : domainDisks(d.xml))
            if (disk.port == port)
                return Result::failure(code::refused, QStringLiteral("硬盘接口 %1 已经在使用").arg(port));
        XmlNode& disk = d.xml.ensure("devices").append("disk");
        disk.attrs = {{"type", "file"}, {"device", "disk"}};
        disk.append("driver").attrs = {{"name", "qemu"}, {"type", "qcow2"}};
        disk.append("source").attrs = {{"file", i.path}};
        disk.append("target").attrs = {{"dev", targetForPort(port)}, {"bus", "virtio"}};
        const Result r = define(c, d.xml);
        if (!r.ok())
            return r;
        return Result::success(QJsonObject{{"appliesAtNextStart", d.active}});
    });
}

Result LibvirtProvisioning::remoteSetDisksize(int host, const QString& location, int gb)
{
    return onHost(host, [&](virConnectPtr c) -> Result {
        hostpool::Volume v;
        hostpool::VolumeInfo i;
        if (auto failed = hostDisk(c, host, location, &v, &i))
            return *failed;
        QString why;
        const QString owner = ownerOf(c, i.path);
        Domain d;
        // The volume must belong to a machine; an unattached one counts as not found.
        if (owner.isEmpty() || !d.open(c, owner))
            return Result::failure(code::notFound, QStringLiteral("没有这个硬盘文件: %1").arg(location.left(200)));
        const qint64 bytes = qint64(gb) * gib;
        // The disk only grows: equal sizes succeed without change.
        if (bytes < i.capacity)
            return Result::failure(code::refused, QStringLiteral("硬盘容量不能调小"));
        if (bytes == i.capacity)
            return Result::success();
        if (d.active) {
            QString target;
            for (const auto& disk : domainDisks(d.xml))
                if (disk.source == i.path)
                    target = disk.target;
            if (virDomainBlockResize(d.ptr, target.toUtf8().constData(), quint64(bytes), VIR_DOMAIN_BLOCK_RESIZE_BYTES) < 0)
                return Result::failure(code::refused, lastError());
            return Result::success();
        }
        // A stopped machine's volume is grown through the pool.
        if (!hostpool::grow(v, bytes, &why))
            return Result::failure(code::refused, why);
        return Result::success();
    });
}

Result LibvirtProvisioning::remoteDeleteMediumDisk(int host, const QString& location)
{
    return onHost(host, [&](virConnectPtr c) -> Result {
        hostpool::Volume v;
        hostpool::VolumeInfo i;
        if (auto failed = hostDisk(c, host, location, &v, &i))
            return *failed;
        QString why;
        if (const QString owner = ownerOf(c, i.path); !owner.isEmpty()) {
            Domain d;
            if (!d.open(c, owner))
                return noMachine(owner);
            for (const auto& disk : domainDisks(d.xml))
                if (disk.source == i.path && (disk.optical || disk.port == 0))
                    return Result::failure(code::refused, disk.optical ? QStringLiteral("光盘不能在这里删除")
                                                                      : QStringLiteral("系统盘不允许删除"));
            if (d.active)
                return running(owner);
            std::erase_if(d.xml.ensure("devices").children, [&](const XmlNode& x) {
                const XmlNode* s = x.child("source");
                return x.name == QLatin1String("disk") && s && s->attr("file") == i.path;
            });
            const Result r = define(c, d.xml);
            if (!r.ok())
                return r;
        }
        // A volume no domain uses is removed directly.
        if (!hostpool::remove(v, &why))
            return Result::failure(code::refused, why);
        return Result::success();
    });
}

// Undefines the machine and deletes its volumes in the host's VM pool;
// an ISO, or a volume another machine uses, stays.
Result LibvirtProvisioning::remoteDeletevm(int host, const QString& name)
{
    return onHost(host, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, name))
            return noMachine(name);
        if (d.active)
            return running(name);
        QString why;
        auto pools = poolsOf(c, host, &why);
        if (!pools)
            return Result::failure(code::refused, why);
        QStringList volumes;
        // Only non-optical disks in a VM pool are removed; ISOs and other files stay.
        for (const auto& disk : domainDisks(d.xml))
            if (!disk.optical && inVmPool(disk.source, pools->vms))
                volumes << disk.source;
        if (virDomainUndefineFlags(d.ptr, VIR_DOMAIN_UNDEFINE_MANAGED_SAVE | VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA
                                              | VIR_DOMAIN_UNDEFINE_NVRAM) < 0
            && virDomainUndefine(d.ptr) < 0)
            return Result::failure(code::refused, lastError());
        // After the undefine, a volume is removed only if no other domain names it and it still
        // resolves in a VM pool.
        for (const QString& path : volumes)
            if (ownerOf(c, path).isEmpty())
                if (const auto v = diskVolume(c, pools->vms, path, &why); v)
                    hostpool::remove(v, &why);
        return Result::success();
    });
}

// A copy on the machine's own host: the host copies each volume itself;
// progress is what the new volume holds so far.
Result LibvirtProvisioning::remoteClonevm(int host, const QString& src, const QString& dst, const Caller& caller,
                                          std::unique_lock<std::mutex>& jobsLock)
{
    XmlNode definition;
    QList<QPair<QString, QString>> plan;   // source volume path -> new volume name
    QMap<QString, QString> newSources;
    // The caller holds jobsLock; it is released for the host step and taken again before the job
    // is made.
    jobsLock.unlock();
    const Result r = onHost(host, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, src) || !visibleTo(d, src, caller))
            return noMachine(src);
        if (d.active)
            return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机再复制").arg(src));
        if (virDomainPtr other = virDomainLookupByName(c, dst.toUtf8().constData())) {
            virDomainFree(other);
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(dst));
        }
        QString why;
        auto pools = poolsOf(c, host, &why);
        if (!pools)
            return Result::failure(code::refused, why);
        const QString folder = hostpool::folderOf(pools->vms);
        qint64 bytes = 0;
        for (const auto& disk : domainDisks(d.xml)) {
            if (disk.optical || disk.source.isEmpty())
                continue;
            const auto from = hostpool::info(hostpool::byPath(c, disk.source));
            if (!from)
                return Result::failure(code::refused, QStringLiteral("硬盘不在存储池里: %1").arg(disk.source));
            const QString suffix = disk.format == QLatin1String("qcow2") ? ".qcow2" : ".img";
            const QString file = disk.port == 0 ? dst + suffix : QStringLiteral("%1-disk%2%3").arg(dst).arg(disk.port).arg(suffix);
            if (hostpool::byName(pools->vms, file))
                return Result::failure(code::refused, QStringLiteral("文件已经存在: %1").arg(file));
            plan.append({disk.source, file});
            newSources.insert(disk.source, folder + '/' + file);
            // The space needed is the sources' allocation, not their capacity.
            bytes += from->allocation;
        }
        virStoragePoolInfo pi{};
        if (virStoragePoolGetInfo(pools->vms.ptr, &pi) == 0 && bytes > qint64(pi.available))
            return Result::failure(code::refused, QStringLiteral("存储空间不足"));
        definition = d.xml;
        return Result::success();
    });
    jobsLock.lock();
    if (!r.ok())
        return r;
    Job& job = startJob("clonevm", dst, caller.user);
    job.host = host;
    job.source = src;
    job.definition = definition;
    job.newSources = newSources;
    const QString uri = hosts_.uri(host);
    const int openMs = hosts_.openTimeoutMs;
    const PoolPlace storage = vmPoolOf(host);
    QStringList names;
    for (const auto& p : plan)
        names << p.second;
    // Captures by value, so the lambda needs nothing from the handler once it returns.
    job.work = [uri, openMs, storage, plan](Job& j, QString* error) {
        OwnConnection own(uri, openMs);
        hostpool::Pool vms = own.c ? hostpool::ensure(own.c, storage.name, storage.folder, error) : hostpool::Pool();
        if (!vms) {
            if (error->isEmpty())
                *error = QStringLiteral("主机没有响应");
            return false;
        }
        qint64 total = 0;
        for (const auto& p : plan)
            if (const auto i = hostpool::info(hostpool::byPath(own.c, p.first)))
                total += std::max<qint64>(i->allocation, 1);
        // Each volume counts at least one byte, so total is never 0.
        j.total = std::max<qint64>(total, 1);
        qint64 before = 0;
        QStringList made;
        bool ok = true;
        for (const auto& p : plan) {
            const hostpool::Volume from = hostpool::byPath(own.c, p.first);
            const auto size = hostpool::info(from);
            // done is capped at the source's allocation, so one volume's copy never moves progress
            // past its share.
            ok = size && hostpool::copy(vms, from, p.second, [&](qint64 written) {
                     j.done = before + std::min(written, size->allocation);
                     return !j.cancel.load();
                 }, error);
            if (!ok)
                break;
            made << p.second;
            before += std::max<qint64>(size->allocation, 1);
        }
        // On failure the volumes finished in this run are removed.
        if (!ok)
            for (const QString& name : made)
                if (const auto v = hostpool::byName(vms, name); v)
                    hostpool::remove(v, error);
        return ok;
    };
    // Recorded for the journal, so a restart can remove the volumes.
    job.hostVolumes = names;
    job.hostUri = uri;
    job.hostPool = storage.folder;
    // progress calls this when a finished copy is cancelled before clonevmend.
    job.discard = [uri, openMs, storage, names] {
        OwnConnection own(uri, openMs);
        QString why;
        const hostpool::Pool vms = own.c ? hostpool::ensure(own.c, storage.name, storage.folder, &why)
                                         : hostpool::Pool();
        for (const QString& name : names)
            if (const auto v = hostpool::byName(vms, name); v)
                hostpool::remove(v, &why);
    };
    writeJournal();
    job.worker = std::thread([this, &job] { runCopies(job); });
    return Result::success(QJsonObject{{"progress", job.id}, {"dstname", dst}, {"srchost", hosts_.address(host)},
                                       {"dsthost", hosts_.address(host)}});
}

// A new machine on the host with an empty volume and the ISO of the host's
// ISO pool in its drive.
Result LibvirtProvisioning::remoteIsoCreate(int host, const QString& name, const QString& os, int mem, int gb,
                                            const QString& iso)
{
    return onHost(host, [&](virConnectPtr c) -> Result {
        if (virDomainPtr other = virDomainLookupByName(c, name.toUtf8().constData())) {
            virDomainFree(other);
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
        }
        QString why;
        auto pools = poolsOf(c, host, &why);
        if (!pools)
            return Result::failure(code::refused, why);
        // The ISO must be a volume of the host's ISO pool.
        const auto cd = hostpool::info(hostpool::byName(pools->isos, iso));
        if (!cd)
            return Result::failure(code::notFound, QStringLiteral("没有这个镜像文件: %1").arg(iso));
        virStoragePoolInfo pi{};
        if (virStoragePoolGetInfo(pools->vms.ptr, &pi) == 0 && qint64(gb) * gib > qint64(pi.available))
            return Result::failure(code::refused, QStringLiteral("存储空间不足: 需要 %1 GB").arg(gb));
        if (hostpool::byName(pools->vms, name + ".qcow2"))
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
        const hostpool::Volume v = hostpool::create(pools->vms, name + ".qcow2", qint64(gb) * gib, "qcow2", &why);
        const auto disk = hostpool::info(v);
        if (!disk)
            return Result::failure(code::refused, why);
        const Result def = define(c, newDefinition(c, name, os, 1, mem, disk->path, cd->path, domainType_));
        // A failed define removes the new volume again.
        if (!def.ok()) {
            hostpool::remove(v, &why);
            return def;
        }
        return Result::success(machineReply(c, name));
    });
}

// Backups of a machine on another host come to the server's backup folder
// over libvirt streams; a restore sends them back into a new volume first
// and replaces the disk only once that is whole.
Result LibvirtProvisioning::remoteBackupRestore(int host, const QString& method, const QString& name,
                                                const Caller& caller, std::unique_lock<std::mutex>& jobsLock)
{
    // A host without a backup folder cannot be backed up or restored.
    const QString folder = backupFolder(host);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return Result::failure(code::refused, QStringLiteral("不能建立主机 %1 的备份目录").arg(hosts_.address(host).left(200)));
    const Folder backups(folder);
    XmlNode definition;
    QList<QPair<QString, QString>> plan;   // volume path <-> local file
    QString backupDir;
    jobsLock.unlock();
    const Result r = onHost(host, [&](virConnectPtr c) -> Result {
        Domain d;
        if (!d.open(c, name))
            return noMachine(name);
        if (d.active)
            return Result::failure(code::refused,
                                   QStringLiteral("计算机 %1 正在运行，请先关机再%2").arg(name, method == "backupvm" ? "备份" : "还原"));
        if (method == "backupvm") {
            const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMddHHmmss");
            QString why;
            backupDir = backups.resolve(name + '@' + stamp, &why);
            if (backupDir.isEmpty())
                return Result::failure(code::badRequest, why);
            if (QFileInfo::exists(backupDir) || !QDir().mkdir(backupDir))
                return Result::failure(code::refused, QStringLiteral("不能建立备份目录 %1").arg(backupDir));
            // Backups are named diskN; the worker downloads to .part and renames when whole.
            for (const auto& disk : domainDisks(d.xml))
                if (!disk.optical && !disk.source.isEmpty())
                    plan.append({disk.source, backupDir + QStringLiteral("/disk%1").arg(disk.port)});
        } else {
            QString newest;
            for (const QString& dir : QDir(backups.root()).entryList({name + "@*"}, QDir::Dirs, QDir::Name))
                if (dir.left(dir.lastIndexOf('@')) == name && QFileInfo::exists(backups.root() + '/' + dir + "/domain.xml"))
                    newest = dir;
            if (newest.isEmpty())
                return Result::failure(code::notFound, QStringLiteral("计算机 %1 没有备份").arg(name));
            for (const auto& disk : domainDisks(d.xml)) {
                const QString saved = backups.root() + '/' + newest + QStringLiteral("/disk%1").arg(disk.port);
                if (!disk.optical && QFileInfo::exists(saved))
                    plan.append({disk.source, saved});
            }
            if (plan.isEmpty())
                return Result::failure(code::notFound, QStringLiteral("备份里没有这台计算机的硬盘"));
        }
        definition = d.xml;
        return Result::success();
    });
    jobsLock.lock();
    if (!r.ok())
        return r;
    Job& job = startJob(method, name, caller.user);
    job.host = host;
    job.definition = definition;
    job.backupDir = backupDir;
    const QString uri = hosts_.uri(host);
    const int openMs = hosts_.openTimeoutMs;
    const PoolPlace storage = vmPoolOf(host);
    const bool backup = method == "backupvm";
    // onChunk_ is read while the caller holds mutex_.
    const std::function<void()> onChunk = onChunk_;
    job.work = [uri, openMs, storage, plan, backup, onChunk](Job& j, QString* error) {
        OwnConnection own(uri, openMs);
        hostpool::Pool vms = own.c ? hostpool::ensure(own.c, storage.name, storage.folder, error) : hostpool::Pool();
        if (!vms) {
            if (error->isEmpty())
                *error = QStringLiteral("主机没有响应");
            return false;
        }
        qint64 total = 0;
        // Backup total is the volumes' allocation. Restore total is twice each file's size, since
        // the upload and the copy in the pool each fill half.
        for (const auto& p : plan)
            total += backup ? hostpool::info(hostpool::byPath(own.c, p.first)).value_or(hostpool::VolumeInfo{}).allocation
                            : 2 * QFileInfo(p.second).size();
        j.total = std::max<qint64>(total, 1);
        qint64 before = 0;
        for (const auto& p : plan) {
            const hostpool::Volume v = hostpool::byPath(own.c, p.first);
            if (!v && backup) {
                *error = QStringLiteral("硬盘不在存储池里: %1").arg(p.first);
                return false;
            }
            auto report = [&](qint64 done, qint64) {
                j.done = before + done;
                if (onChunk && done > 0)
                    onChunk();
                return !j.cancel.load();
            };
            if (backup) {
                // Each download is renamed only when whole, so the backup folder never holds a
                // partial diskN.
                if (!hostpool::download(own.c, v, p.second + ".part", report, error)
                    || !QFile::rename(p.second + ".part", p.second))
                    return false;
                before += QFileInfo(p.second).size();
                continue;
            }
            const qint64 size = QFileInfo(p.second).size();
            const QString volName = QFileInfo(p.first).fileName();
            // The staged volume is the disk's file name plus ".restore".
            const QString staged = volName + ".restore";
            // Back into the pool the disk is in, which may be an earlier one.
            // A disk that is gone comes back too, for example after a restore
            // that failed between removing the old disk and copying the new.
            const hostpool::Pool home(v ? virStoragePoolLookupByVolume(v.ptr)
                                        : virStoragePoolLookupByTargetPath(
                                              own.c, QFileInfo(p.first).absolutePath().toUtf8().constData()));
            if (!home) {
                *error = QStringLiteral("硬盘不在存储池里: %1").arg(p.first);
                return false;
            }
            // A staged volume left by an earlier attempt is removed first.
            if (const auto old = hostpool::byName(home, staged); old)
                hostpool::remove(old, error);
            // Made raw at the backup file's size; the upload then writes the file's bytes into it.
            const hostpool::Volume in = hostpool::create(home, staged, size, "raw", error);
            if (!in || !hostpool::upload(own.c, in, p.second, report, error)) {
                if (in)
                    hostpool::remove(in, error);
                return false;
            }
            // The old volume is removed, then the staged one is copied under the disk's name.
            before += size;
            // The disk is replaced only now that the whole backup is on the host.
            if ((v && !hostpool::remove(v, error))
                || !hostpool::copy(home, in, volName, [&](qint64 written) {
                       j.done = before + std::min(written, size);
                       return true;
                   }, error))
                return false;
            // The staged volume goes once the copy is made.
            hostpool::remove(in, error);
            before += size;
            virStoragePoolRefresh(home.ptr, 0);
        }
        virStoragePoolRefresh(vms.ptr, 0);
        return true;
    };
    writeJournal();
    job.worker = std::thread([this, &job] { runCopies(job); });
    return Result::success(QJsonObject{{"progress", job.id}});
}

// A creation on another host: a template's disk is converted here and sent
// into a new volume of the host's pool; an empty disk is made by the host.
Result LibvirtProvisioning::remoteCreatevm(int host, const Fields& fields, const QString& name, int cpu, int mem,
                                           int disk, const Caller& caller)
{
    std::optional<OvaContents> ova;
    QString ovaPath, why;
    if (const auto field = fieldValue(fields, "OVApath")) {
        ovaPath = folder("templates").resolveLocation(templatePath(*field), &why);
        if (ovaPath.isEmpty())
            return Result::failure(code::badRequest, why);
        if (!QFileInfo(ovaPath).isFile())
            return Result::failure(code::notFound, QStringLiteral("没有这个模板: %1").arg(ovaPath));
        ova = readOva(ovaPath, qint64(maxDiskGB) * gib, &why);
        if (!ova)
            return Result::failure(code::refused, why);
        // Room for twice the packed disk is needed in the templates folder: the extracted VMDK and
        // the converted qcow2.
        if (2 * ova->disk.size > folder("templates").bytesAvailable())
            return Result::failure(code::refused, QStringLiteral("服务器存储空间不足"));
    }
    const QString volName = name + ".qcow2";
    // mutex_ stays held through the host step below.
    std::lock_guard jobsLock(mutex_);
    if (activeJobs() >= maxJobs)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    if (nameBusy(name))
        return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
    QString volumePath;
    const Result taken = onHost(host, [&](virConnectPtr c) -> Result {
        if (virDomainPtr other = virDomainLookupByName(c, name.toUtf8().constData())) {
            virDomainFree(other);
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
        }
        QString why;
        auto pools = poolsOf(c, host, &why);
        if (!pools)
            return Result::failure(code::refused, why);
        if (hostpool::byName(pools->vms, volName))
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
        // A template needs the larger of its packed disk and its capacity; an empty disk needs its
        // full size.
        const qint64 need = ova ? std::max(ova->disk.size, ova->ovf.capacityBytes) : qint64(disk) * gib;
        virStoragePoolInfo pi{};
        if (virStoragePoolGetInfo(pools->vms.ptr, &pi) == 0 && need > qint64(pi.available))
            return Result::failure(code::refused, QStringLiteral("存储空间不足"));
        volumePath = hostpool::folderOf(pools->vms) + '/' + volName;
        return Result::success();
    });
    if (!taken.ok())
        return taken;
    Job& job = startJob("createvm", name, caller.user);
    job.host = host;
    job.volume = volumePath;
    job.ovf.cpus = cpu;
    job.ovf.memoryMB = mem;
    job.ovf.osDescription = fieldValue(fields, "ostype").value_or(QString()).left(100);
    const QString uri = hosts_.uri(host);
    const int openMs = hosts_.openTimeoutMs;
    const PoolPlace storage = vmPoolOf(host);
    // Scratch files are kept in the templates folder while the work runs.
    const QString scratch = folder("templates").root() + '/' + name + ".upload";
    job.copies = {{QString(), scratch + ".vmdk.part", QString()}, {QString(), scratch + ".qcow2.part", QString()}};
    std::optional<OvaMember> member;
    if (ova) {
        job.ovf.osDescription = ova->ovf.osDescription;
        if (!fieldValue(fields, "cpu"))
            job.ovf.cpus = ova->ovf.cpus;
        if (!fieldValue(fields, "mem"))
            job.ovf.memoryMB = ova->ovf.memoryMB;
        member = ova->disk;
    }
    const qint64 emptyBytes = qint64(disk) * gib;
    job.work = [=](Job& j, QString* error) {
        const QString vmdk = scratch + ".vmdk.part", local = scratch + ".qcow2.part";
        if (member) {
            // Extracting and converting here is the first half, sending the second.
            j.total = 2 * member->size;
            // Extraction shows up to a quarter (done / 2 of twice the size); conversion brings it
            // to half.
            if (!extractMember(ovaPath, *member, vmdk, [&](qint64 done, qint64) {
                    j.done = done / 2;
                    return !j.cancel.load();
                }, error))
                return false;
            const auto info = qemuimg::info(vmdk, "vmdk", error);
            if (!info || info->hasBacking || info->virtualBytes > qint64(maxDiskGB) * gib) {
                if (info)
                    *error = QStringLiteral("模板的硬盘不对");
                return false;
            }
            const bool converted = !j.cancel && qemuimg::convert(vmdk, "vmdk", local, "qcow2", {}, error);
            QFile::remove(vmdk);
            if (!converted)
                return false;
            j.done = member->size;
        }
        OwnConnection own(uri, openMs);
        hostpool::Pool vms = own.c ? hostpool::ensure(own.c, storage.name, storage.folder, error) : hostpool::Pool();
        if (!vms) {
            if (error->isEmpty())
                *error = QStringLiteral("主机没有响应");
            return false;
        }
        if (!member) {
            j.total = 1;
            // An empty disk is created directly in the host's pool.
            return bool(hostpool::create(vms, volName, emptyBytes, "qcow2", error));
        }
        const qint64 size = QFileInfo(local).size();
        // Made raw at the local file's size; the bytes uploaded are a qcow2 image, which the
        // refresh lets the pool see.
        const hostpool::Volume v = hostpool::create(vms, volName, size, "raw", error);
        const qint64 half = member->size;
        const bool sent = v && hostpool::upload(own.c, v, local, [&](qint64 done, qint64 total) {
                              // The upload maps onto the second half: half + done * half / total.
                              j.done = half + (total > 0 ? done * half / total : 0);
                              return !j.cancel.load();
                          }, error);
        QFile::remove(local);
        if (!sent) {
            if (v)
                hostpool::remove(v, error);
            return false;
        }
        // The host reads the volume again and sees the qcow2 image it now holds.
        virStoragePoolRefresh(vms.ptr, 0);
        return true;
    };
    job.hostVolumes = {volName};
    job.hostUri = uri;
    job.hostPool = storage.folder;
    job.discard = [uri, openMs, storage, volName] {
        OwnConnection own(uri, openMs);
        QString why;
        const hostpool::Pool vms = own.c ? hostpool::ensure(own.c, storage.name, storage.folder, &why)
                                         : hostpool::Pool();
        if (const auto v = hostpool::byName(vms, volName); v)
            hostpool::remove(v, &why);
    };
    writeJournal();
    job.worker = std::thread([this, &job] { runCopies(job); });
    return Result::success(QJsonObject{{"progress", job.id}, {"vmname", name}});
}

int LibvirtProvisioning::hostOfLocation(const QString& location, const QString& vmsip)
{
    QString why;
    // Resolved once against the first host's pool for the host 0 check.
    const QString local = pool().resolveLocation(location, &why);
    for (const int i : hostOrder(hosts_, vmsip)) {
        // The first host counts only when the location resolves in its pool and exists.
        if (i == 0) {
            if (!local.isEmpty() && QFileInfo::exists(local))
                return 0;
            continue;
        }
        bool found = false;
        onHost(i, [&](virConnectPtr c) -> Result {
            QString why;
            if (auto pools = poolsOf(c, i, &why))
                found = bool(diskVolume(c, pools->vms, location, &why));
            return Result::success();
        });
        if (found)
            return i;
    }
    // When nothing matches, 0 is returned, so the first host's handler reports the error.
    return 0;
}

}  // namespace mgmt
