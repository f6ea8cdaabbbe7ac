#pragma once
// Disks on a host the server reaches only through libvirt: a directory
// storage pool per folder, qcow2 volumes in it, copies made by the host
// itself and bytes carried over libvirt streams.
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <optional>

typedef struct _virConnect* virConnectPtr;
typedef struct _virStoragePool* virStoragePoolPtr;
typedef struct _virStorageVol* virStorageVolPtr;

namespace mgmt::hostpool {

// How long opening a connection to a host may take by default.
constexpr int defaultOpenTimeoutMs = 20'000;

// Opens a connection on a thread of its own and waits for it at most
// timeoutMs: a host that takes the connection and never answers would hold
// the caller for ever. A connection that opens after that is closed at
// once; while that thread still waits, `late` (when given) reads true.
virConnectPtr openWithin(const QString& uri, int timeoutMs, QString* error,
                         std::shared_ptr<std::atomic<bool>>* late = nullptr);

// Owns one pool or volume handle.
struct Pool {
    virStoragePoolPtr ptr = nullptr;
    Pool() = default;
    explicit Pool(virStoragePoolPtr p) : ptr(p) {}
    Pool(Pool&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
    Pool& operator=(Pool&& o) noexcept;
    ~Pool();
    explicit operator bool() const { return ptr != nullptr; }
};
struct Volume {
    virStorageVolPtr ptr = nullptr;
    Volume() = default;
    explicit Volume(virStorageVolPtr v) : ptr(v) {}
    Volume(Volume&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
    Volume& operator=(Volume&& o) noexcept;
    ~Volume();
    explicit operator bool() const { return ptr != nullptr; }
};

struct VolumeInfo {
    QString name;
    QString path;
    qint64 capacity = 0;     // what the guest sees
    qint64 allocation = 0;   // what the host has written
};

// The pool named `name`, or the pool that already has `path` as its
// folder; otherwise a directory pool is defined, its folder built and it
// is started. Left inactive pools are started.
// A transient pool (its folder must exist) lives only until it is stopped
// or the daemon restarts; `created` tells whether this call made it.
Pool ensure(virConnectPtr c, const QString& name, const QString& path, QString* error, bool persistent = true,
            bool* created = nullptr);
// The pool's folder.
QString folderOf(const Pool& pool);

// Volume XML from typed values; the name must already be one safe element.
QString volumeXml(const QString& name, qint64 capacity, const QString& format, qint64 allocation = 0);

Volume create(const Pool& pool, const QString& name, qint64 capacity, const QString& format, QString* error);
Volume byName(const Pool& pool, const QString& name);
Volume byPath(virConnectPtr c, const QString& path);
std::optional<VolumeInfo> info(const Volume& v);
// Grows only; a smaller size is refused before libvirt is asked.
bool grow(const Volume& v, qint64 capacity, QString* error);
bool remove(const Volume& v, QString* error);

// A full copy of `from` as a new volume `name` in `pool`, made by the host.
// poll is called about every pollMs with the new volume's bytes written so
// far (0 until it shows); returning false asks to stop: libvirt cannot stop
// a copy under way, so the copy is removed once the host is done with it.
bool copy(const Pool& pool, const Volume& from, const QString& name,
          const std::function<bool(qint64)>& poll, QString* error, int pollMs = 250);

// Bytes of a local file into the volume from its start (the volume must be
// at least as large), or the whole volume into a new local file.
// report(done, total) after every block; false stops with an error.
bool upload(virConnectPtr c, const Volume& v, const QString& file, const std::function<bool(qint64, qint64)>& report,
            QString* error);
bool download(virConnectPtr c, const Volume& v, const QString& file,
              const std::function<bool(qint64, qint64)>& report, QString* error);

}  // namespace mgmt::hostpool
