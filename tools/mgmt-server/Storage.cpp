/*
 * Confines names taken from requests to fixed folders, runs the external qemu-img tool from an
 * argument vector with a time limit, and copies files chunk by chunk with progress reports. A
 * Folder fixes its root once at construction; resolve, resolveLocation and entries check names
 * against that root with safeElement and refuse links that lead out of it. Every qemuimg helper
 * goes through run, which turns a start failure, a timeout or a non-zero exit into false plus
 * error text. copyFile creates its destination exclusively and removes it on any failure or
 * cancel.
 */
#include "Storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mgmt {

bool safeElement(const QString& name, int maxLength)
{
    // Any leading dot is refused, so hidden names and names such as ..x never pass. ':' is refused
    // along with both separators.
    if (name.isEmpty() || name.size() > maxLength || name == QLatin1String(".") || name == QLatin1String("..")
        || name.startsWith('-') || name.startsWith('.'))
        return false;
    for (const QChar c : name)
        if (c == '/' || c == '\\' || c.unicode() < 0x20 || c.unicode() == 0x7f || c == ':')
            return false;
    return true;
}

Folder::Folder(const QString& root)
{
    // canonicalFilePath is empty when the root does not exist; the cleaned absolute path is used
    // instead, so later string comparisons work against a normalised path.
    const QString canonical = QFileInfo(root).canonicalFilePath();
    root_ = canonical.isEmpty() ? QDir::cleanPath(QFileInfo(root).absoluteFilePath()) : canonical;
}

bool Folder::contains(const QString& absolutePath) const
{
    // Only direct children count. For root /pool, /pool/a.img is inside, while /pool/sub/a.img and
    // /poolx/a.img are not.
    return isSet() && absolutePath.startsWith(root_ + '/') && !absolutePath.mid(root_.size() + 1).contains('/');
}

QString Folder::resolve(const QString& name, QString* why) const
{
    if (!isSet()) {
        *why = QStringLiteral("目录没有设置");
        return {};
    }
    if (!safeElement(name)) {
        *why = QStringLiteral("名称不对: %1").arg(name.left(64));
        return {};
    }
    const QString path = root_ + '/' + name;
    const QFileInfo fi(path);
    // Only a link is checked. A plain file, or a name that does not exist yet, is returned as is,
    // so callers may create it.
    if (fi.isSymLink()) {
        // A link may stay inside the folder, never lead out of it.
        const QString target = fi.canonicalFilePath();
        if (target.isEmpty() || !contains(target)) {
            *why = QStringLiteral("名称不对: %1").arg(name.left(64));
            return {};
        }
    }
    return path;
}

QString Folder::resolveLocation(const QString& location, QString* why) const
{
    const QString text = location.trimmed();
    if (!text.contains('/') && !text.contains('\\'))
        return resolve(text, why);
    // A path must name exactly this folder as its directory. For root /pool, /pool/a.img resolves
    // a.img, and /pool/../etc/x is refused. Text with only backslashes has no '/', so cut is
    // negative and it is refused here.
    const qsizetype cut = text.lastIndexOf('/');
    if (cut < 0 || QDir::cleanPath(text.left(cut)) != root_ || text.left(cut).contains(QLatin1String(".."))) {
        *why = QStringLiteral("不在存储目录里: %1").arg(text.left(200));
        return {};
    }
    return resolve(text.mid(cut + 1), why);
}

QStringList Folder::entries(const QStringList& suffixes) const
{
    QStringList out;
    if (!isSet())
        return out;
    QDir dir(root_);
    for (const QFileInfo& fi : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        QString why;
        // Listed names pass the same checks as a request would, so every returned entry can be
        // resolved again. Suffixes match case-insensitively, so .ISO matches .iso.
        if (!safeElement(fi.fileName()) || resolve(fi.fileName(), &why).isEmpty())
            continue;
        for (const QString& s : suffixes)
            if (fi.fileName().endsWith(s, Qt::CaseInsensitive)) {
                out << fi.fileName();
                break;
            }
    }
    return out;
}

qint64 Folder::bytesAvailable() const
{
    // Returns the bytes available to the current user on the filesystem that holds the root.
    return QStorageInfo(root_).bytesAvailable();
}

namespace qemuimg {

bool run(const QStringList& args, int timeoutMs, QByteArray* out, QString* error)
{
    QProcess p;
    p.setProgram(QStringLiteral("qemu-img"));
    p.setArguments(args);
    // Standard input is the null device, so the tool cannot block waiting for input.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForStarted(10'000)) {
        *error = QStringLiteral("qemu-img 不能启动: %1").arg(p.errorString());
        return false;
    }
    if (!p.waitForFinished(timeoutMs)) {
        // A process that runs past the limit is killed and waited for briefly so it does not
        // outlive the call.
        p.kill();
        p.waitForFinished(5000);
        *error = QStringLiteral("qemu-img 超时 (%1 s)").arg(timeoutMs / 1000);
        return false;
    }
    // Standard output is collected before the exit check. On failure, up to 500 characters of
    // standard error become the message.
    const QByteArray stdoutText = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString text = QString::fromUtf8(p.readAllStandardError()).trimmed();
        *error = QStringLiteral("qemu-img: %1").arg(text.left(500));
        return false;
    }
    if (out)
        *out = stdoutText;
    return true;
}

bool create(const QString& path, qint64 bytes, QString* error)
{
    // '--' ends the options, so a path is never read as one. The size is passed in bytes.
    return run({"create", "-q", "-f", "qcow2", "--", path, QString::number(bytes)}, quickMs, nullptr, error);
}

std::optional<ImageInfo> info(const QString& path, const QString& format, QString* error)
{
    QByteArray out;
    // -U: the image may be open in a running guest; only its header is read.
    if (!run({"info", "-U", "--output=json", "-f", format, "--", path}, quickMs, &out, error))
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    if (o.isEmpty()) {
        *error = QStringLiteral("qemu-img: 不能读懂 %1 的信息").arg(path);
        return std::nullopt;
    }
    ImageInfo i;
    i.format = o.value("format").toString();
    // JSON numbers arrive as doubles and are truncated to whole bytes; a missing key gives 0.
    i.virtualBytes = qint64(o.value("virtual-size").toDouble());
    i.actualBytes = qint64(o.value("actual-size").toDouble());
    // Either backing key marks an image that depends on another file.
    i.hasBacking = o.contains("backing-filename") || o.contains("full-backing-filename");
    return i;
}

bool resize(const QString& path, qint64 bytes, QString* error)
{
    return run({"resize", "-q", "-f", "qcow2", "--", path, QString::number(bytes)}, quickMs, nullptr, error);
}

bool convert(const QString& src, const QString& srcFormat, const QString& dst, const QString& dstFormat,
             const QStringList& dstOptions, QString* error)
{
    QStringList args{"convert", "-q", "-f", srcFormat, "-O", dstFormat};
    // Output options are joined into one -o argument, so {a=1, b=2} becomes -o a=1,b=2.
    if (!dstOptions.isEmpty())
        args << "-o" << dstOptions.join(',');
    args << "--" << src << dst;
    return run(args, convertMs, nullptr, error);
}

}  // namespace qemuimg

bool copyFile(const QString& src, const QString& dst, const std::function<bool(qint64, qint64)>& report,
              QString* error, qint64 chunkBytes)
{
    // O_NOFOLLOW refuses a source that is itself a symlink. fstat then rejects anything that is
    // not a regular file, and its size fixes the total that is reported.
    const int in = ::open(QFile::encodeName(src).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        *error = QStringLiteral("不能读 %1: %2").arg(src, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        *error = QStringLiteral("不是普通文件: %1").arg(src);
        return false;
    }
    // O_EXCL: never write through an existing name or a planted link.
    const int out = ::open(QFile::encodeName(dst).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        ::close(in);
        *error = QStringLiteral("不能写 %1: %2").arg(dst, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const qint64 total = st.st_size;
    qint64 done = 0;
    // The first report is (0, total); a false answer here cancels the copy before any byte is
    // copied.
    bool ok = report(0, total);
    // Chunks of 64 MiB keep the kernel's in-place copy fast and the progress
    // fresh (well under a second per chunk on any disk worth using).
    const size_t chunk = size_t(std::max<qint64>(chunkBytes, 4096));
    bool kernelCopy = true;
    std::vector<char> buffer;
    while (ok && done < total) {
        ssize_t n = -1;
        if (kernelCopy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, size_t(std::min<qint64>(chunk, total - done)), 0);
            // These errors mean a kernel copy is not possible between these files. The loop then
            // retries the same chunk with read and write, and the switch lasts for the rest of
            // this copy.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            // The 4 MiB buffer is allocated only on the fallback path.
            if (buffer.empty())
                buffer.resize(size_t(4) << 20);
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0) {
                ssize_t written = 0;
                while (written < n) {
                    const ssize_t w = ::write(out, buffer.data() + written, size_t(n - written));
                    if (w < 0) {
                        if (errno == EINTR)
                            continue;
                        n = -1;
                        break;
                    }
                    written += w;
                }
            }
        }
        if (n < 0) {
            // An interrupted call is retried and nothing is counted; any other error ends the
            // copy.
            if (errno == EINTR)
                continue;
            *error = QStringLiteral("复制 %1 失败: %2").arg(src, QString::fromLocal8Bit(std::strerror(errno)));
            ok = false;
            break;
        }
        if (n == 0)
            break;   // the source shrank under us: copy what is there
        // When each call copies its full request, a 100 MiB file with the default 64 MiB chunk
        // reports (64 MiB, 100 MiB) and then (100 MiB, 100 MiB).
        done += n;
        ok = report(done, total);
        if (!ok && error->isEmpty())
            *error = QStringLiteral("已取消");
    }
    // fsync runs before close, so a successful return means the data has reached the disk. A
    // failed close also counts as a write error.
    if (ok && ::fsync(out) != 0) {
        *error = QStringLiteral("写 %1 失败: %2").arg(dst, QString::fromLocal8Bit(std::strerror(errno)));
        ok = false;
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        *error = QStringLiteral("写 %1 失败").arg(dst);
        ok = false;
    }
    // Any failure or cancel after the destination was created removes it, so no partial file is
    // left under dst.
    if (!ok)
        QFile::remove(dst);
    return ok;
}

}  // namespace mgmt
