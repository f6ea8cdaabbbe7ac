/*
 * Wraps libvirt storage calls: opening a connection within a time limit, owning pool and volume
 * handles, finding or making a directory pool, and creating, growing, copying, deleting, uploading
 * and downloading volumes. Pool and Volume free their handle when destroyed or overwritten; the
 * free functions only borrow them. Failures return false, an empty handle or nullptr and write a
 * text through the error pointer without checking it, so callers pass a non-null pointer.
 * Transfers call a progress callback on the calling thread, and a false return from it cancels the
 * transfer.
 */
#include "HostPool.h"
#include "DomainXml.h"

#include <QFile>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mgmt::hostpool {

namespace {

// Reads libvirt's last error for the calling thread, with a fixed text when there is none.
QString lastError()
{
    const char* text = virGetLastErrorMessage();
    return QString::fromUtf8(text ? text : "unknown error");
}

// Transfers move data in blocks of 1 << 20 = 1048576 bytes.
const size_t blockBytes = size_t(1) << 20;

}  // namespace

// virConnectOpen can block, so it runs on a detached thread and the caller waits at most
// timeoutMs. The state is shared through shared_ptr because that thread may outlive this call.
virConnectPtr openWithin(const QString& uri, int timeoutMs, QString* error, std::shared_ptr<std::atomic<bool>>* late)
{
    struct Opening {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        virConnectPtr conn = nullptr;
        QString error;
    };
    auto opening = std::make_shared<Opening>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::thread([opening, running, target = uri.toUtf8()] {
        virConnectPtr c = virConnectOpen(target.constData());
        const QString why = c ? QString() : lastError();
        {
            std::lock_guard lock(opening->mutex);
            // After a timeout nobody reads the result, so a connection that arrives late is closed
            // here.
            if (opening->abandoned) {
                if (c)
                    virConnectClose(c);
            } else {
                opening->conn = c;
                opening->error = why;
                opening->finished = true;
            }
        }
        opening->done.notify_all();
        *running = false;
    }).detach();
    std::unique_lock lock(opening->mutex);
    // A negative timeout is treated as 0, which succeeds only if the open has already finished;
    // the predicate also covers spurious wakeups.
    if (!opening->done.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return opening->finished; })) {
        // Abandoned is set under the same lock the thread takes, so the thread either stored its
        // result before this point or will see the flag. The message rounds the seconds up: 2500
        // ms shows 3.
        opening->abandoned = true;
        *error = QStringLiteral("主机 %1 秒内没有回应连接").arg((timeoutMs + 999) / 1000);
        // late receives the flag the thread clears when it ends, so a caller can tell when the
        // abandoned open is over.
        if (late)
            *late = running;
        return nullptr;
    }
    if (!opening->conn)
        *error = opening->error;
    return opening->conn;
}

// Frees the held handle before taking o's and leaves o empty, so its destructor frees nothing;
// self-assignment does nothing.
Pool& Pool::operator=(Pool&& o) noexcept
{
    if (this != &o) {
        if (ptr)
            virStoragePoolFree(ptr);
        ptr = std::exchange(o.ptr, nullptr);
    }
    return *this;
}

Pool::~Pool()
{
    if (ptr)
        virStoragePoolFree(ptr);
}

Volume& Volume::operator=(Volume&& o) noexcept
{
    if (this != &o) {
        if (ptr)
            virStorageVolFree(ptr);
        ptr = std::exchange(o.ptr, nullptr);
    }
    return *this;
}

Volume::~Volume()
{
    if (ptr)
        virStorageVolFree(ptr);
}

// Reads the pool's target path from its XML description and frees libvirt's text. An empty pool or
// a failed description gives an empty string.
QString folderOf(const Pool& pool)
{
    if (!pool)
        return {};
    char* text = virStoragePoolGetXMLDesc(pool.ptr, 0);
    if (!text)
        return {};
    const XmlNode xml = XmlNode::parse(QString::fromUtf8(text));
    free(text);
    const XmlNode* target = xml.child("target");
    return target ? target->childText("path").trimmed() : QString();
}

// Looks the pool up by name, else adopts a pool whose folder equals path, else defines a new dir
// pool, and finally starts it if needed. *created becomes true only when this call made the pool.
Pool ensure(virConnectPtr c, const QString& name, const QString& path, QString* error, bool persistent, bool* created)
{
    if (created)
        *created = false;
    Pool pool(virStoragePoolLookupByName(c, name.toUtf8().constData()));
    if (!pool) {
        // A pool someone else defined for the same folder serves as well:
        // libvirt refuses a second one there.
        virStoragePoolPtr* all = nullptr;
        const int n = virConnectListAllStoragePools(c, &all, 0);
        for (int i = 0; i < n; ++i) {
            // Handles that are not taken are freed at the end of their iteration, and later
            // matches are skipped. A failing list call returns a negative count, which skips the
            // loop; folders are compared as exact text, so "/srv/vm" and "/srv/vm/" differ.
            Pool p(all[i]);
            if (!pool && !path.isEmpty() && folderOf(p) == path)
                pool = std::move(p);
        }
        free(all);
    }
    if (!pool) {
        XmlNode xml;
        xml.name = "pool";
        xml.attrs = {{"type", "dir"}};
        xml.setChildText("name", name);
        xml.ensure("target").setChildText("path", path);
        // A transient pool is defined and started in one call, so it returns here without the
        // start step below.
        if (!persistent) {
            pool = Pool(virStoragePoolCreateXML(c, xml.toString().toUtf8().constData(), 0));
            if (!pool)
                *error = QStringLiteral("不能建立存储池 %1: %2").arg(name, lastError());
            else if (created)
                *created = true;
            return pool;
        }
        pool = Pool(virStoragePoolDefineXML(c, xml.toString().toUtf8().constData(), 0));
        if (!pool) {
            *error = QStringLiteral("不能建立存储池 %1: %2").arg(name, lastError());
            return {};
        }
        // Build makes the target directory; if that fails, the definition is removed again so no
        // pool without its directory remains.
        if (virStoragePoolBuild(pool.ptr, 0) < 0) {
            *error = QStringLiteral("不能建立存储池 %1 的目录: %2").arg(name, lastError());
            virStoragePoolUndefine(pool.ptr);
            return {};
        }
        virStoragePoolSetAutostart(pool.ptr, 1);
        if (created)
            *created = true;
    }
    // Pools found by name or folder, and newly defined ones, are started here when inactive.
    if (virStoragePoolIsActive(pool.ptr) != 1 && virStoragePoolCreate(pool.ptr, 0) < 0) {
        *error = QStringLiteral("不能启动存储池 %1: %2").arg(name, lastError());
        return {};
    }
    return pool;
}

// Capacity and allocation are written as byte counts, and the format goes into the type attribute
// of target/format.
QString volumeXml(const QString& name, qint64 capacity, const QString& format, qint64 allocation)
{
    XmlNode xml;
    xml.name = "volume";
    xml.setChildText("name", name);
    XmlNode& cap = xml.append("capacity");
    cap.attrs = {{"unit", "bytes"}};
    cap.children.push_back(XmlNode{{}, {}, QString::number(capacity), {}});
    XmlNode& alloc = xml.append("allocation");
    alloc.attrs = {{"unit", "bytes"}};
    alloc.children.push_back(XmlNode{{}, {}, QString::number(allocation), {}});
    xml.ensure("target").append("format").attrs = {{"type", format}};
    return xml.toString();
}

Volume create(const Pool& pool, const QString& name, qint64 capacity, const QString& format, QString* error)
{
    Volume v(virStorageVolCreateXML(pool.ptr, volumeXml(name, capacity, format).toUtf8().constData(), 0));
    if (!v)
        *error = QStringLiteral("不能建立硬盘 %1: %2").arg(name, lastError());
    return v;
}

// Returns an empty Volume for an empty pool or a failed lookup; copy calls it repeatedly while the
// new volume may not exist yet.
Volume byName(const Pool& pool, const QString& name)
{
    if (!pool)
        return {};
    virResetLastError();
    return Volume(virStorageVolLookupByName(pool.ptr, name.toUtf8().constData()));
}

Volume byPath(virConnectPtr c, const QString& path)
{
    return Volume(virStorageVolLookupByPath(c, path.toUtf8().constData()));
}

std::optional<VolumeInfo> info(const Volume& v)
{
    if (!v)
        return std::nullopt;
    virStorageVolInfo vi{};
    if (virStorageVolGetInfo(v.ptr, &vi) < 0)
        return std::nullopt;
    VolumeInfo out;
    out.capacity = qint64(vi.capacity);
    out.allocation = qint64(vi.allocation);
    if (const char* n = virStorageVolGetName(v.ptr))
        out.name = QString::fromUtf8(n);
    if (char* p = virStorageVolGetPath(v.ptr)) {
        out.path = QString::fromUtf8(p);
        free(p);
    }
    return out;
}

// Only enlarges. A smaller capacity fails, and an equal one succeeds without calling libvirt: 10
// GiB asked of a 10 GiB volume returns true at once.
bool grow(const Volume& v, qint64 capacity, QString* error)
{
    const auto now = info(v);
    if (!now) {
        *error = lastError();
        return false;
    }
    if (capacity < now->capacity) {
        *error = QStringLiteral("硬盘容量不能调小");
        return false;
    }
    if (capacity == now->capacity)
        return true;
    if (virStorageVolResize(v.ptr, quint64(capacity), 0) < 0) {
        *error = QStringLiteral("不能调整硬盘大小: %1").arg(lastError());
        return false;
    }
    return true;
}

bool remove(const Volume& v, QString* error)
{
    if (virStorageVolDelete(v.ptr, 0) < 0) {
        *error = QStringLiteral("不能删除硬盘: %1").arg(lastError());
        return false;
    }
    return true;
}

// The host's copy cannot be interrupted, so a false from poll is only remembered. Once the copy
// ends, the new volume is deleted and the cancel text is reported.
bool copy(const Pool& pool, const Volume& from, const QString& name,
          const std::function<bool(qint64)>& poll, QString* error, int pollMs)
{
    const auto source = info(from);
    if (!source) {
        *error = lastError();
        return false;
    }
    // Format and size come from one description: right after an upload the
    // host looks at the volume again and may then see another format with
    // another size, and a size from before with a format from after cuts the
    // copy short.
    QString format = QStringLiteral("qcow2");
    // Keeps the info capacity unless the XML gives a positive count in bytes or with no unit; any
    // other unit is ignored.
    qint64 capacity = source->capacity;
    if (char* text = virStorageVolGetXMLDesc(from.ptr, 0)) {
        const XmlNode xml = XmlNode::parse(QString::fromUtf8(text));
        free(text);
        if (const XmlNode* t = xml.child("target"))
            if (const XmlNode* f = t->child("format"); f && !f->attr("type").isEmpty())
                format = f->attr("type");
        const XmlNode* c = xml.child("capacity");
        bool ok = false;
        const qint64 described = xml.childText("capacity").toLongLong(&ok);
        if (c && (c->attr("unit").isEmpty() || c->attr("unit") == "bytes") && ok && described > 0)
            capacity = described;
    }
    const QByteArray xml = volumeXml(name, capacity, format).toUtf8();
    // The host answers a connection's calls one after another while it
    // copies: the new volume is watched through a second connection.
    virConnectPtr watcher = nullptr;
    if (char* uri = virConnectGetURI(virStoragePoolGetConnect(pool.ptr))) {
        QString ignored;   // without it the copy is watched on its own connection
        watcher = openWithin(QString::fromUtf8(uri), defaultOpenTimeoutMs, &ignored);
        free(uri);
    }
    // With no second connection, watched is empty and the loop queries pool on the copying
    // connection.
    const Pool watched(watcher ? virStoragePoolLookupByName(watcher, virStoragePoolGetName(pool.ptr)) : nullptr);
    std::atomic<bool> done{false};
    virStorageVolPtr made = nullptr;
    QString copyError;
    // The call returns only when the host has copied everything.
    std::thread worker([&] {
        made = virStorageVolCreateXMLFrom(pool.ptr, xml.constData(), from.ptr, 0);
        if (!made)
            copyError = lastError();
        done = true;
    });
    bool stopped = false;
    // Each turn sleeps first, so a copy done within one period is never polled. Until the new
    // volume appears, poll is called with 0.
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
        if (done)
            break;
        qint64 written = 0;
        if (const Volume v = byName(watched ? watched : pool, name); v)
            if (const auto i = info(v))
                written = i->allocation;
        // Once poll has asked to stop, it is not called again during the copy.
        if (!stopped && !poll(written))
            stopped = true;
    }
    worker.join();
    // result takes ownership of made, so the new volume's handle is freed on every return below.
    Volume result(made);
    if (watched.ptr)
        virStoragePoolFree(std::exchange(const_cast<Pool&>(watched).ptr, nullptr));
    if (watcher)
        virConnectClose(watcher);
    if (!result) {
        *error = QStringLiteral("不能复制硬盘: %1").arg(copyError);
        return false;
    }
    // A last poll with the source's allocation reports completion and can still cancel; a failure
    // to delete the cancelled copy is ignored.
    if (stopped || !poll(source->allocation)) {
        QString ignored;
        remove(result, &ignored);
        *error = QStringLiteral("已取消");
        return false;
    }
    return true;
}

bool upload(virConnectPtr c, const Volume& v, const QString& file, const std::function<bool(qint64, qint64)>& report,
            QString* error)
{
    // O_NOFOLLOW fails when the last part of the name is a symbolic link, and S_ISREG rejects
    // directories, devices and pipes.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        *error = QStringLiteral("不能读 %1").arg(file);
        return false;
    }
    const qint64 total = st.st_size;
    const auto target = info(v);
    // A volume smaller than the file, or one whose info cannot be read, is refused before any
    // transfer starts.
    if (!target || target->capacity < total) {
        ::close(fd);
        *error = QStringLiteral("硬盘比文件小: %1").arg(file);
        return false;
    }
    virStreamPtr stream = virStreamNew(c, 0);
    bool ok = stream && virStorageVolUpload(v.ptr, stream, 0, quint64(total), 0) == 0;
    if (!ok)
        *error = QStringLiteral("不能上传到主机: %1").arg(lastError());
    std::vector<char> buffer(blockBytes);
    qint64 done = 0;
    while (ok && done < total) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Reaching end of file before total bytes, e.g. when the file shrank after fstat, counts
        // as a read failure.
        if (n <= 0) {
            *error = QStringLiteral("读 %1 失败").arg(file);
            ok = false;
            break;
        }
        // virStreamSend can take fewer bytes than offered, so the rest of the block is sent until
        // all n are out.
        for (ssize_t sent = 0; ok && sent < n;) {
            const int s = virStreamSend(stream, buffer.data() + sent, size_t(n - sent));
            if (s < 0) {
                *error = QStringLiteral("上传失败: %1").arg(lastError());
                ok = false;
            } else {
                sent += s;
            }
        }
        // A block counts only when all of it went out; for a 2.5 MiB file, report sees 1048576,
        // 2097152 and 2621440.
        done += ok ? n : 0;
        if (ok && !report(done, total)) {
            *error = QStringLiteral("已取消");
            ok = false;
        }
    }
    ::close(fd);
    // The stream is finished only on success and aborted otherwise; the file is already closed
    // here.
    if (stream) {
        if (ok && virStreamFinish(stream) < 0) {
            *error = QStringLiteral("上传失败: %1").arg(lastError());
            ok = false;
        }
        if (!ok)
            virStreamAbort(stream);
        virStreamFree(stream);
    }
    return ok;
}

bool download(virConnectPtr c, const Volume& v, const QString& file,
              const std::function<bool(qint64, qint64)>& report, QString* error)
{
    const auto source = info(v);
    if (!source) {
        *error = lastError();
        return false;
    }
    // O_EXCL: never write through an existing name or a planted link.
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = QStringLiteral("不能写 %1: %2").arg(file, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The file's length on the host, not the guest's size: a qcow2 volume
    // is carried as the file it is.
    qint64 total = 0;
    if (char* text = virStorageVolGetXMLDesc(v.ptr, 0)) {
        const XmlNode xml = XmlNode::parse(QString::fromUtf8(text));
        free(text);
        total = xml.childText("physical").trimmed().toLongLong();
    }
    virStreamPtr stream = virStreamNew(c, 0);
    bool ok = stream && virStorageVolDownload(v.ptr, stream, 0, 0, 0) == 0;
    if (!ok)
        *error = QStringLiteral("不能从主机下载: %1").arg(lastError());
    std::vector<char> buffer(blockBytes);
    qint64 done = 0;
    while (ok) {
        // A return of 0 means the host has sent everything.
        const int n = virStreamRecv(stream, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            *error = QStringLiteral("下载失败: %1").arg(lastError());
            ok = false;
            break;
        }
        // Writes can be partial or interrupted, so the loop writes the rest of the block and
        // retries on EINTR.
        for (int written = 0; ok && written < n;) {
            const ssize_t w = ::write(fd, buffer.data() + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                *error = QStringLiteral("写 %1 失败").arg(file);
                ok = false;
            } else {
                written += int(w);
            }
        }
        done += n;
        // The reported total never falls below done; with no "physical" value (total 0), report
        // sees (done, done).
        if (ok && !report(done, std::max(total, done))) {
            *error = QStringLiteral("已取消");
            ok = false;
        }
    }
    if (stream) {
        if (ok && virStreamFinish(stream) < 0) {
            *error = QStringLiteral("下载失败: %1").arg(lastError());
            ok = false;
        }
        if (!ok)
            virStreamAbort(stream);
        virStreamFree(stream);
    }
    // fsync pushes the data to storage before success is reported, and a failure there fails the
    // download.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    ::close(fd);
    // A failed or cancelled download leaves no partial file behind.
    if (!ok)
        QFile::remove(file);
    return ok;
}

}  // namespace mgmt::hostpool
