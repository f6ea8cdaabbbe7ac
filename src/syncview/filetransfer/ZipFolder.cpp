/*
 * Converts a folder tree to a ZIP archive and back for folder transfers. PackFolder walks the
 * folder recursively, adds folders and regular files under paths relative to it, and writes the
 * archive only at zip_close. UnpackArchive first checks every entry name through EntryParts and
 * refuses the whole archive on any bad one. It then creates folders one level at a time through
 * EnsureRealDir and writes each file into a freshly created inode. Both functions keep the libzip
 * handle within the call and report failures through an optional error text.
 */
#include "syncview/filetransfer/ZipFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace ft {

namespace {

void SetError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// The parts of an archive entry name, or nothing when it could leave the
// target folder.
std::optional<QStringList> EntryParts(const char* rawName)
{
    // Backslashes count as separators too, so "a\..\b" is checked the same as "a/../b". Names that
    // are empty, start with a slash, or have ':' as second character (as in "C:x") are refused at
    // once.
    QString name = QString::fromUtf8(rawName).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || (name.size() > 1 && name[1] == QLatin1Char(':')))
        return std::nullopt;
    // Empty parts are dropped, so "a//b/" gives ["a", "b"] and a trailing slash leaves no empty
    // last part.
    QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& p : parts)
        if (p == QLatin1String("..") || p == QLatin1String(".") || p.contains(QChar(0)))
            return std::nullopt;
    if (parts.isEmpty())
        return std::nullopt;
    return parts;
}

// Creates dir when missing; refuses a symbolic link or a non-folder.
bool EnsureRealDir(const QByteArray& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder reports a link, not a folder,
    // and is refused; an existing real folder is accepted as it is.
    if (lstat(path.constData(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // mkdir creates one level only; callers walk each path from the root down, so the parent
    // exists by then.
    return mkdir(path.constData(), 0755) == 0;
}

} // namespace

bool PackFolder(const QString& folder, const QString& zipPath, QString* error)
{
    QFileInfo root(folder);
    if (!root.isDir()) {
        SetError(error, QStringLiteral("not a folder"));
        return false;
    }
    // Any old archive is removed first, so after a failure no earlier file at zipPath can pass for
    // a fresh result.
    QFile::remove(zipPath);
    int zerr = 0;
    zip_t* z = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!z) {
        SetError(error, QStringLiteral("cannot create the archive"));
        return false;
    }
    bool ok = true;
    QDir base(root.absoluteFilePath());
    // Without QDirIterator::FollowSymlinks the iterator does not descend into linked folders, and
    // the link entries themselves are skipped below.
    QDirIterator it(base.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (ok && it.hasNext()) {
        it.next();
        QFileInfo fi = it.fileInfo();
        if (fi.isSymLink())
            continue;      // never sends what lies outside the folder
        // Entry names are relative UTF-8 paths: folder "/home/u/docs" and file
        // "/home/u/docs/a/b.txt" give "a/b.txt".
        QByteArray rel = base.relativeFilePath(fi.absoluteFilePath()).toUtf8();
        if (fi.isDir()) {
            // Folders get their own entries so empty subfolders survive the round trip; a failing
            // add ends the walk through ok.
            ok = zip_dir_add(z, rel.constData(), ZIP_FL_ENC_UTF_8) >= 0;
            continue;
        }
        QByteArray path = QFile::encodeName(fi.absoluteFilePath());
        // Anything that is neither a folder nor a regular file (a pipe, a socket, a device), or
        // cannot be read, fails the whole pack instead of being skipped.
        if (!fi.isFile() || access(path.constData(), R_OK) != 0) {
            ok = false;
            break;
        }
        // libzip reads the source file only when zip_close writes the archive, so a file changed
        // or removed after this check shows up as a close failure.
        zip_source_t* src = zip_source_file(z, path.constData(), 0, -1);
        zip_int64_t idx = src ? zip_file_add(z, rel.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (idx < 0) {
            // After a failed add the source still belongs to this code and must be freed; after a
            // successful add libzip owns it.
            if (src)
                zip_source_free(src);
            ok = false;
            break;
        }
        zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 1);
    }
    if (!ok) {
        // zip_discard frees the handle without writing anything, and any partial file is removed.
        zip_discard(z);
        QFile::remove(zipPath);
        SetError(error, QStringLiteral("a file cannot be read"));
        return false;
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        QFile::remove(zipPath);
        SetError(error, QStringLiteral("cannot write the archive"));
        return false;
    }
    // With no entries at all, zip_close leaves no file, so a fixed 22-byte empty archive is
    // written and the caller always finds a file at zipPath. If that file cannot be opened, the
    // result is false with the error text left untouched.
    if (!QFileInfo::exists(zipPath)) {
        // An empty folder: libzip writes nothing for an empty archive.
        QFile f(zipPath);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        static const char emptyZip[22] = {'P', 'K', 5, 6};
        f.write(emptyZip, sizeof emptyZip);
    }
    return true;
}

bool UnpackArchive(const QString& zipPath, const QString& target, QString* error)
{
    int zerr = 0;
    zip_t* z = zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY, &zerr);
    if (!z) {
        SetError(error, QStringLiteral("not a readable archive"));
        return false;
    }
    // The guard discards the read-only handle on every return below.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* a) { zip_discard(a); });
    zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0) {
        SetError(error, QStringLiteral("not a readable archive"));
        return false;
    }
    // First pass: every name is checked before anything is written.
    std::vector<QStringList> parts;
    std::vector<bool> isDir;
    for (zip_int64_t i = 0; i < count; ++i) {
        // A null name or any refused name stops the run before the target folder is even created.
        const char* name = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        auto p = name ? EntryParts(name) : std::nullopt;
        if (!p) {
            SetError(error, QStringLiteral("an entry would leave the target folder"));
            return false;
        }
        size_t len = strlen(name);
        // A folder entry is recognised by its raw name ending in '/' or '\'. All of its parts
        // become folders, while a file's last part is its file name.
        isDir.push_back(len > 0 && (name[len - 1] == '/' || name[len - 1] == '\\'));
        parts.push_back(*p);
    }
    // cleanPath drops doubled and trailing slashes, so the joined paths read like
    // "<target>/a/b.txt".
    QByteArray root = QFile::encodeName(QDir::cleanPath(target));
    if (!EnsureRealDir(root)) {
        SetError(error, QStringLiteral("cannot create the target folder"));
        return false;
    }
    std::vector<char> buf(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
        const QStringList& p = parts[size_t(i)];
        QByteArray path = root;
        // For "a/b/c.txt" the folders "a" and "a/b" are ensured; for "a/b/" both parts are. Each
        // level is checked with lstat, so a symbolic link anywhere on the way stops the
        // extraction.
        int dirs = isDir[size_t(i)] ? p.size() : p.size() - 1;
        for (int k = 0; k < dirs; ++k) {
            path += '/' + QFile::encodeName(p[k]);
            if (!EnsureRealDir(path)) {
                SetError(error, QStringLiteral("a folder on the way cannot be used"));
                return false;
            }
        }
        if (isDir[size_t(i)])
            continue;
        path += '/' + QFile::encodeName(p.last());
        struct stat st;
        // A file already at the path is unlinked first; a folder with the file's name is refused
        // instead.
        if (lstat(path.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode) || unlink(path.constData()) != 0) {
                SetError(error, QStringLiteral("cannot replace a file"));
                return false;
            }
        }
        // A new inode: a hard or symbolic link that was there is replaced, never written through.
        int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // zip_fopen_index runs only when the open succeeded. A failed open leaves zf null, so ok
        // starts false and the error below is reported.
        zip_file_t* zf = fd >= 0 ? zip_fopen_index(z, zip_uint64_t(i), 0) : nullptr;
        bool ok = zf != nullptr;
        while (ok) {
            // Copies in 64 KiB chunks: zip_fread returns 0 at the end of the entry and a negative
            // value on error, and a short write also fails.
            zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            ok = write(fd, buf.data(), size_t(n)) == n;
        }
        if (zf)
            zip_fclose(zf);
        if (fd >= 0)
            close(fd);
        // Entries extracted before a failure stay on disk; a later entry with the same name
        // replaces an earlier one through the unlink above.
        if (!ok) {
            SetError(error, QStringLiteral("cannot extract a file"));
            return false;
        }
    }
    return true;
}

} // namespace ft
