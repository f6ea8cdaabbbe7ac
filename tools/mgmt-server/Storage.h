#pragma once
// Disk images on the host: a folder whose entries are named by requests
// (the storage pool, the ISO, backup and template folders) and qemu-img
// run from an argument vector with a time limit.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace mgmt {

// One plain path element: not empty, bounded, no separator, no "." or "..",
// no leading "-" (it would read as an option), no control characters.
bool safeElement(const QString& name, int maxLength = 128);

class Folder {
public:
    Folder() = default;
    explicit Folder(const QString& root);

    bool isSet() const { return !root_.isEmpty(); }
    QString root() const { return root_; }
    // The absolute path of `name` inside the folder, or empty with the
    // reason. A name that is a symlink leading out of the folder is refused.
    QString resolve(const QString& name, QString* why) const;
    // A location from a request: a bare name, or a path whose folder is
    // this one (what the replies hand out).
    QString resolveLocation(const QString& location, QString* why) const;
    bool contains(const QString& absolutePath) const;
    QStringList entries(const QStringList& suffixes) const;
    qint64 bytesAvailable() const;

private:
    QString root_;   // canonical, without a trailing separator
};

struct ImageInfo {
    QString format;
    qint64 virtualBytes = 0;
    qint64 actualBytes = 0;
    bool hasBacking = false;
};

namespace qemuimg {
// Time limits: metadata calls are quick; conversions scale with the data.
constexpr int quickMs = 30'000;
constexpr int convertMs = 3600'000;

bool run(const QStringList& args, int timeoutMs, QByteArray* out, QString* error);
bool create(const QString& path, qint64 bytes, QString* error);
// The format is always named: a raw image is never probed as something else.
std::optional<ImageInfo> info(const QString& path, const QString& format, QString* error);
bool resize(const QString& path, qint64 bytes, QString* error);
bool convert(const QString& src, const QString& srcFormat, const QString& dst, const QString& dstFormat,
             const QStringList& dstOptions, QString* error);
}  // namespace qemuimg

// Copies src into a new file dst, reporting (done, total) after every chunk;
// when report returns false the copy stops and dst is removed.
bool copyFile(const QString& src, const QString& dst, const std::function<bool(qint64, qint64)>& report,
              QString* error, qint64 chunkBytes = qint64(64) << 20);

}  // namespace mgmt
