/*
 * Runs the file-transfer side channel of an RFB session: calls from other threads are posted
 * through PostSelf to the session's thread, and every piece of transfer state is read and changed
 * there. Incoming messages reach DispatchTransferPacket, which routes each one to a handler by
 * type. A queue of rows is worked one item at a time. StartItem sends a download request or an
 * upload offer, the matching header or answer opens the file, and packets follow until EndDownload
 * or EndUpload closes it; NextItem then advances, and FinishQueue runs after the last item. Upload
 * blocks are pushed by a pacer thread that posts one block per tick, a 500 ms timer watches
 * downloads for a silent server, and ConnectionLost drops all state at once.
 */
#include "syncview/filetransfer/FileTransfer.h"
#include "syncview/filetransfer/ZipFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTimer>
#include <QtEndian>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

using namespace ft;

namespace {

// Longest data of a message that carries a name or two.
constexpr uint32_t kMaxNameData = 4096;
// Longest data of a message this viewer ignores.
constexpr uint32_t kMaxIgnored = 1u << 20;
// Longest checksum list: one per block of a file of 64 GiB.
constexpr uint32_t kMaxChecksums = 32u << 20;

// Builds status lines of the form " a < b > c"; for example Fmt3("File", "x", "ok") gives " File <
// x > ok".
QString Fmt3(const char* a, const QString& b, const char* c)
{
    return QStringLiteral(" %1 < %2 > %3").arg(QString::fromUtf8(a), b, QString::fromUtf8(c));
}

// Loops over pread until n bytes are in. An error or an early end of file returns false, so a file
// shorter than expected fails instead of leaving a half-filled buffer.
bool ReadAllAt(int fd, char* buf, size_t n, off_t at)
{
    while (n > 0) {
        ssize_t r = pread(fd, buf, n, at);
        if (r <= 0)
            return false;
        buf += r;
        n -= size_t(r);
        at += r;
    }
    return true;
}

// Same loop with pwrite at an explicit offset; a result of zero or less returns false.
bool WriteAll(int fd, const char* buf, size_t n, off_t at)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, buf, n, at);
        if (w <= 0)
            return false;
        buf += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

} // namespace

// The timeout is clamped to 1..60 seconds, so 0 becomes 1 and 300 becomes 60. The metatypes are
// registered so that Entry values can travel through queued signals. The lambdas capture only a
// weak pointer, so the connections never keep the transfer alive.
std::shared_ptr<FileTransfer> FileTransfer::Create(const std::shared_ptr<RfbSession>& session, int timeoutSeconds)
{
    qRegisterMetaType<ft::Entry>();
    qRegisterMetaType<QList<ft::Entry>>();
    std::shared_ptr<FileTransfer> ft(new FileTransfer(session, std::clamp(timeoutSeconds, 1, 60)));
    // From here on the session hands incoming file-transfer messages to this object.
    session->SetFileTransferHandler(ft);
    std::weak_ptr<FileTransfer> weak = ft;
    auto lost = [weak] {
        if (auto f = weak.lock())
            f->ConnectionLost();
    };
    // Emitted on the network thread, where the transfer state lives.
    QObject::connect(session.get(), &RfbSession::Closed, ft.get(), lost, Qt::DirectConnection);
    QObject::connect(session.get(), &RfbSession::Reconnecting, ft.get(), lost, Qt::DirectConnection);
    // A silent server must not leave a download hanging.
    auto* watch = new QTimer(ft.get());
    // The timer fires on the object's own thread. The silence check is posted to the session's
    // thread, because that is where the download state is kept.
    QObject::connect(watch, &QTimer::timeout, ft.get(), [weak] {
        if (auto f = weak.lock())
            f->PostSelf([](FileTransfer& self, RfbSession& s) { self.CheckSilence(s); });
    });
    // Silence is checked every 500 ms, so a timeout of N seconds trips between N and N + 0.5
    // seconds after the last packet.
    watch->start(500);
    return ft;
}

FileTransfer::FileTransfer(const std::shared_ptr<RfbSession>& session, int silenceSeconds)
    : m_session(session)
{
    m_silenceSeconds = silenceSeconds;
}

// The pacer is stopped first so that no tick can push a block while the descriptors are being
// closed.
FileTransfer::~FileTransfer()
{
    StopPacer();
    if (m_dl.fd >= 0)
        close(m_dl.fd);
    if (m_ul.fd >= 0)
        close(m_ul.fd);
}

// Only unregisters the handler and stops the pacer; open files stay open until the destructor
// runs.
void FileTransfer::Detach()
{
    StopPacer();
    if (auto s = m_session.lock())
        s->SetFileTransferHandler(nullptr);
}

// Runs fn later on the session's thread. If the session is already gone, fn is dropped; if this
// object dies before the job runs, the weak lock fails and fn is skipped. weak_from_this needs the
// object to be owned by a shared_ptr, which Create makes sure of.
void FileTransfer::PostSelf(std::function<void(FileTransfer&, RfbSession&)> fn)
{
    auto s = m_session.lock();
    if (!s)
        return;
    std::weak_ptr<FileTransfer> weak = weak_from_this();
    s->Post([weak, fn = std::move(fn)](RfbSession& session) {
        if (auto f = weak.lock())
            fn(*f, session);
    });
}

// Layout: byte 0 is the message type, byte 1 the transfer type, byte 2 the param, bytes 4..7 the
// size and bytes 8..11 the data length, all big-endian. The trailer follows the data but the
// length field does not count it; uploads use it for the high 32 bits of the size.
void FileTransfer::Send(RfbSession& s, uint8_t type, uint8_t param, int32_t size, const QByteArray& data,
                        const QByteArray& trailer)
{
    // Header and data in one typed write, so nothing comes between them.
    QByteArray m(kHeaderSize, '\0');
    uchar* p = reinterpret_cast<uchar*>(m.data());
    p[0] = rfb::rfbFileTransfer;
    p[1] = type;
    p[2] = param;
    qToBigEndian<qint32>(size, p + 4);
    qToBigEndian<quint32>(quint32(data.size()), p + 8);
    m += data;
    m += trailer;
    s.WriteExactMsg(m.constData(), int(m.size()), rfb::rfbFileTransfer);
}

// exchange makes the signal fire only on a real change, so two calls to SetBusy(true) in a row
// emit once.
void FileTransfer::SetBusy(bool b)
{
    if (m_busy.exchange(b) != b)
        emit BusyChanged(b);
}

// The length is checked before anything is allocated or read, so an oversized announcement throws
// ProtocolException instead.
QByteArray FileTransfer::ReadData(RfbSession& s, uint32_t len, uint32_t max)
{
    if (len > max)
        throw ProtocolException("file-transfer message too long");
    QByteArray b(int(len), '\0');
    s.ReadFully(b.data(), int(len));
    return b;
}

// ---------------------------------------------------------------------------
// Requests

void FileTransfer::SendAccessQuery()
{
    // The flag is set before the query goes out, so that an Abort reply from an old server can be
    // recognised as the answer (see the Abort case in DispatchTransferPacket). An Abort with param
    // 3 serves as the access query.
    m_accessAsked = true;
    PostSelf([](FileTransfer& f, RfbSession& s) { f.Send(s, Abort, 3, 0); });
}

void FileTransfer::RequestDrives()
{
    // Without access the request is dropped. A DirRequest with param 2 asks for the drive list,
    // which comes back as a DirPacket with param 3.
    PostSelf([](FileTransfer& f, RfbSession& s) {
        if (f.m_access) {
            f.SetBusy(true);
            f.Send(s, DirRequest, 2, 0);
        }
    });
}

void FileTransfer::RequestFolder(const QString& remoteDir)
{
    PostSelf([remoteDir](FileTransfer& f, RfbSession& s) {
        if (!f.m_access)
            return;
        f.SetBusy(true);
        // Remembered for later relisting, and as the listing path for version-1 servers, whose
        // listings do not name it.
        f.m_remoteDir = remoteDir;
        f.Send(s, DirRequest, 1, 0, Wire(remoteDir));
    });
}

void FileTransfer::StartDownloads(const QString& remoteDir, const QStringList& rows, const QString& localDir)
{
    if (rows.isEmpty())
        return;
    SetBusy(true);
    // The stop flags are cleared on the caller's thread before posting, so a Stop pressed after
    // this call, even before the job runs, still takes effect.
    m_stopQueue = m_stopDelete = false;
    PostSelf([=](FileTransfer& f, RfbSession& s) {
        // Queue fields: upload flag, source folder, destination folder, rows, position 0, running.
        f.m_queue = Queue{false, remoteDir, localDir, rows, 0, true};
        f.Line(QStringLiteral("Starting Transfer. Receiving %1 File(s)/Folder(s) from Remote Machine ").arg(rows.size()));
        emit f.StopShown(true);
        f.StartItem(s);
    });
}

void FileTransfer::StartUploads(const QString& localDir, const QStringList& rows, const QString& remoteDir)
{
    if (rows.isEmpty())
        return;
    SetBusy(true);
    m_stopQueue = m_stopDelete = false;
    PostSelf([=](FileTransfer& f, RfbSession& s) {
        f.m_queue = Queue{true, localDir, remoteDir, rows, 0, true};
        f.Line(QStringLiteral("Starting Transfer. Sending %1 File(s)/Folder(s) to Remote Machine").arg(rows.size()));
        emit f.StopShown(true);
        f.StartItem(s);
    });
}

void FileTransfer::CreateRemoteFolder(const QString& path)
{
    PostSelf([path](FileTransfer& f, RfbSession& s) { f.Send(s, Command, CmdCreate, 0, Wire(path)); });
}

void FileTransfer::DeleteRemote(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    SetBusy(true);
    PostSelf([paths](FileTransfer& f, RfbSession& s) {
        // One AnsDeleted answer is expected per path; the listing is refreshed after the last one.
        // A second DeleteRemote made before the first finishes overwrites the count.
        f.m_deletionsAwaited = int(paths.size());
        for (const QString& p : paths)
            f.Send(s, Command, CmdDelete, 0, Wire(p));
    });
}

void FileTransfer::RenameRemote(const QString& oldPath, const QString& newPath)
{
    // '*' separates the old and new names on the wire, so a name that contains it is refused
    // silently.
    if (oldPath.contains(QLatin1Char('*')) || newPath.contains(QLatin1Char('*')))
        return;
    PostSelf([=](FileTransfer& f, RfbSession& s) {
        f.Send(s, Command, CmdRename, 0, Wire(oldPath + QLatin1Char('*') + newPath));
    });
}

// Only raises the flags. A running download reacts at its next packet, an upload at its next
// block, and the queue stops at NextItem.
void FileTransfer::Stop()
{
    m_stopQueue = true;
    m_stopDelete = true;
    emit StopShown(false);
}

void FileTransfer::ResumeScreenIf(bool wasExclusive)
{
    // Acts only when exclusive mode was on before this call and is off now; the screen is then
    // asked for an update.
    if (!wasExclusive || IsExclusive())
        return;
    if (auto s = m_session.lock())
        s->PostUpdateTrigger();
}

void FileTransfer::SetWindowOpen(bool open)
{
    // Stored at once. Only a version-3 server with access is told about the window.
    m_windowOpen = open;
    PostSelf([open](FileTransfer& f, RfbSession& s) {
        if (f.m_version == 3 && f.m_access)
            f.Send(s, open ? WindowOpened : WindowClosed, 0, 0);
    });
}

// ---------------------------------------------------------------------------
// Incoming messages

void FileTransfer::DispatchTransferPacket(RfbSession& s)
{
    // The message-type byte has already been read by the caller, so every offset here is one less
    // than in Send: type at 0, param at 1, size at 3, length at 7.
    uint8_t hdr[kHeaderSize - 1];
    s.ReadFully(hdr, sizeof hdr);
    uint8_t type = hdr[0], param = hdr[1];
    int32_t size = qFromBigEndian<qint32>(hdr + 3);
    uint32_t len = qFromBigEndian<quint32>(hdr + 7);
    switch (type) {
    case DirPacket: OnDirPacket(s, param, len); break;
    case FileHeader: OnFileHeader(s, size, len); break;
    case FilePacket: OnFilePacket(s, size, len); break;
    // Any data is read and discarded, then the download is finished normally.
    case EndOfFile:
        ReadData(s, len, kMaxIgnored);
        EndDownload(s);
        break;
    case Abort:
        ReadData(s, len, kMaxIgnored);
        // An Abort ends a running download first, or else a running upload. Only when neither runs
        // and an access query is pending is it taken as an old server's access answer.
        if (m_dl.running) {
            m_error = true;
            EndDownload(s);
        } else if (m_ul.running) {
            m_error = true;
            EndUpload(s);
        } else if (m_accessAsked && !m_access) {
            // An old server answers the access query this way.
            m_version = 1;
            OnAccess(s, size);
        }
        break;
    case UploadAnswer: OnUploadAnswer(s, size, len); break;
    case CommandAnswer: OnCommandAnswer(s, param, size, len); break;
    case Checksums: OnChecksums(s, len); break;
    case AccessAnswer:
        ReadData(s, len, kMaxIgnored);
        OnAccess(s, size);
        break;
    case ProtocolVersion:
        ReadData(s, len, kMaxIgnored);
        // Versions outside 1..3 are ignored and the current one is kept.
        if (param >= 1 && param <= 3)
            m_version = param;
        break;
    default:
        // Requests of the other direction and unknown types: skipped.
        if (len > kMaxIgnored)
            throw ProtocolException("file-transfer message too long");
        s.SkipIn(len);
        break;
    }
}

void FileTransfer::OnAccess(RfbSession& s, int32_t size)
{
    m_accessAsked = false;
    // A size of -1 means access is denied. Any other value grants access; version 3 is then told
    // that the window is open, and the drive list is requested.
    if (size == -1) {
        m_access = false;
        SetBusy(false);
        emit AccessChanged(false);
        emit RemoteStatus(QStringLiteral(" > WARNING: File Transfer is Disabled on the Remote Machine"));
        Line(QStringLiteral("File Transfer permission denied: disabled or unknown user or version incompatibility"));
        return;
    }
    m_access = true;
    emit AccessChanged(true);
    if (m_version == 3)
        Send(s, WindowOpened, 0, 0);
    SetBusy(true);
    Send(s, DirRequest, 2, 0);
    Line(QStringLiteral(" Connected..."));
}

void FileTransfer::OnDirPacket(RfbSession& s, uint8_t param, uint32_t len)
{
    // Param 3 carries the drive list, param 0 ends a listing, and params 1 and 2 carry the
    // listing's path followed by its entries; any other param is read and dropped.
    if (param == 3) {
        QByteArray d = ReadData(s, len, kMaxDriveList);
        QList<Entry> drives = ParseDriveList(d);
        // The special folders are added for every server version except 1.
        if (m_version != 1)
            for (const char* special : {"My Documents", "Desktop", "Network Favorites"}) {
                Entry e;
                e.name = QString::fromLatin1(special);
                e.folder = true;
                e.typeText = QStringLiteral("Folder");
                drives.push_back(e);
            }
        // At drive level there is no current folder; FinishQueue and the command answers skip
        // relisting while it is empty.
        m_remoteDir.clear();
        emit RemoteDrives(drives);
        SetBusy(false);
        return;
    }
    if (param == 0) {
        ReadData(s, len, kMaxIgnored);
        // An end marker with no listing open is ignored.
        if (!m_listing.open)
            return;
        m_listing.open = false;
        emit RemoteListing(m_listing.path, m_listing.entries);
        emit RemoteStatus(QStringLiteral(" > %1 File(s)/Folder(s)").arg(m_listing.entries.size()));
        SetBusy(false);
        return;
    }
    if (param != 1 && param != 2) {
        ReadData(s, len, kMaxEntry);
        return;
    }
    if (!m_listing.open) {
        QByteArray path = ReadData(s, len, kMaxPath);
        // An empty path instead of a folder name means the drive has no media.
        if (len == 0) {
            emit RemoteListing(QString(), {});
            emit RemoteStatus(QStringLiteral(" > ERROR: Media is not present in the Remote Drive."));
            SetBusy(false);
            return;
        }
        // The path is cut at its first NUL, so "C:\dir" followed by NUL and more bytes gives
        // "C:\dir". For version 1 the folder remembered from the request is used instead.
        m_listing = Listing{true, m_version != 1 ? FromWire(path.left(path.indexOf('\0') < 0 ? path.size() : path.indexOf('\0'))) : m_remoteDir, {}};
        if (!m_listing.path.isEmpty())
            m_remoteDir = m_listing.path;
        emit RemoteStatus(QStringLiteral(" > Browsing The Remote Directory. Please Wait..."));
        return;
    }
    QByteArray raw = ReadData(s, len, kMaxEntry);
    auto e = ParseEntry(raw);
    if (!e) {
        // A cut-off entry: the listing is not trusted any further.
        m_listing.open = false;
        emit RemoteListing(m_listing.path, m_listing.entries);
        emit RemoteStatus(QStringLiteral(" > ERROR: Invalid directory listing from the Remote Machine."));
        Line(QStringLiteral("ERROR: Invalid directory listing from the Remote Machine."));
        SetBusy(false);
        return;
    }
    // The "." entry is left out of the listing.
    if (e->name == QLatin1String("."))
        return;
    // Caps the listing at one million entries; a longer one throws.
    if (m_listing.entries.size() >= 1000000)
        throw ProtocolException("directory listing too long");
    m_listing.entries.push_back(*e);
}

// ---------------------------------------------------------------------------
// Downloads

void FileTransfer::StartItem(RfbSession& s)
{
    // The error state is per item. At pos 2 of 5 rows the counter reads "File 3/5".
    m_error = false;
    m_abortSent = false;
    emit FileCounter(QStringLiteral("File %1/%2").arg(m_queue.pos + 1).arg(m_queue.rows.size()));
    const QString row = m_queue.rows.value(m_queue.pos);
    if (m_queue.upload) {
        OfferUpload(s, row);
        return;
    }
    // For version 1, a row that Unbracket accepts is sent with parentheses around its inner name
    // instead of the row itself.
    QString remote = m_queue.srcDir + (m_version == 1 && Unbracket(row) ? QStringLiteral("(%1)").arg(*Unbracket(row)) : row);
    // Only a header that arrives after this request is accepted (see OnFileHeader).
    m_dl.expected = true;
    m_dl.localDir = m_queue.dstDir;
    // A size field of 1 asks the server to compress.
    Send(s, DownloadRequest, 0, Compress(s) ? 1 : 0, Wire(remote));
}

bool FileTransfer::Compress(RfbSession& s) const
{
    // A rate of 0 or less means no measurement, and then no compression is asked for.
    int kbits = s.KbitsPerSecond();
    return kbits > 0 && kbits < m_compressBelowKbits;
}

// Refuses the header with a size of -1, marks the item as failed and moves to the next row.
void FileTransfer::RefuseHeader(RfbSession& s, const QString& line)
{
    Line(line);
    Send(s, FileHeader, 0, -1);
    m_error = true;
    m_dl.expected = false;
    NextItem(s);
}

void FileTransfer::OnFileHeader(RfbSession& s, int32_t size, uint32_t len)
{
    // The name and, for versions other than 1, the 4 extra bytes of high size are read first in
    // every case, so the stream stays in step even when the header is refused.
    QByteArray text = ReadData(s, len, kMaxNameData);
    int32_t high = 0;
    if (m_version != 1) {
        uchar h[4];
        s.ReadFully(h, 4);
        high = qFromBigEndian<qint32>(h);
    }
    QString name = FromWire(text.left(text.indexOf('\0') < 0 ? text.size() : text.indexOf('\0')));
    // A header outside a running download queue, or one that was not requested, is refused with
    // -1.
    if (!m_dl.expected || m_dl.running || !m_queue.running || m_queue.upload) {
        // A file nobody asked for is never written.
        Send(s, FileHeader, 0, -1);
        return;
    }
    if (size == -1 && (m_version == 1 || high == -1)) {
        Line(Fmt3(" ERROR: File", name, " is not accessible on Remote Machine"));
        m_error = true;
        m_dl.expected = false;
        NextItem(s);
        return;
    }
    // The text is "path,date", split at the last comma; with no comma there is no date and the
    // whole text is the path.
    int comma = name.lastIndexOf(QLatin1Char(','));
    QString date = comma >= 0 ? name.mid(comma + 1) : QString();
    QString remotePath = comma >= 0 ? name.left(comma) : name;
    QString leaf = RemoteLeaf(remotePath);
    // Example: high = 1 and size = 0 give 4294967296. The low half is taken as unsigned, so a size
    // of -2 supplies 0xFFFFFFFE.
    qint64 total = qint64((uint64_t(m_version != 1 ? uint32_t(high) : 0) << 32) | uint32_t(size));
    auto finalPath = LocalChild(m_dl.localDir, leaf);
    // The remote path must contain a backslash, the leaf must map to a local child of the target
    // folder, and a total with its top bit set comes out negative and is refused.
    if (!remotePath.contains(QLatin1Char('\\')) || !finalPath || total < 0) {
        RefuseHeader(s, Fmt3(" ERROR: File", remotePath, "Invalid remote file name") + QStringLiteral(" is not accessible on Remote Machine"));
        return;
    }
    QStorageInfo store(m_dl.localDir);
    // Compares KiB available with thousands of bytes needed: a file of 5,000,000 bytes needs at
    // least 5000 KiB free.
    if (!store.isValid() || store.bytesAvailable() / 1024 < total / 1000) {
        RefuseHeader(s, QStringLiteral(" ERROR: Insufficient free space on Local Drive for < %1 >").arg(*finalPath));
        return;
    }
    // A leaf with kDirPrefix is a packed folder. It is written straight to its final name, then
    // unpacked and deleted in EndDownload. Any other file goes to a kPartPrefix temporary that is
    // renamed at the end.
    bool packed = leaf.startsWith(QLatin1String(kDirPrefix));
    QString tempPath = packed ? *finalPath : *LocalChild(m_dl.localDir, QLatin1String(kPartPrefix) + leaf);
    m_dl.folderName.clear();
    if (packed) {
        QString inner = leaf.mid(int(strlen(kDirPrefix)));
        if (inner.endsWith(QLatin1String(".zip")))
            inner.chop(4);
        if (!SafeLocalName(inner)) {
            RefuseHeader(s, Fmt3(" ERROR: File", remotePath, "Invalid remote file name") + QStringLiteral(" is not accessible on Remote Machine"));
            return;
        }
        m_dl.folderName = inner;
    }
    Line(QStringLiteral(" Receiving File < %1 > (%2) <<<").arg(*finalPath, SizeText(uint64_t(total))));
    // Private, never through a link, never a file that has other names.
    QByteArray tp = QFile::encodeName(tempPath);
    // No O_TRUNC: an existing partial file is kept, and its size is used to resume the download.
    int fd = open(tp.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        RefuseHeader(s, Fmt3(" ERROR: File", *finalPath, "cannot be created on Local Machine"));
        return;
    }
    m_dl.fd = fd;
    m_dl.tempPath = tempPath;
    m_dl.finalPath = *finalPath;
    m_dl.dateText = date;
    m_dl.size = total;
    // Bytes already present from an earlier try; only these may be skipped.
    m_dl.existing = st.st_size;
    m_dl.done = m_dl.pos = 0;
    m_dl.packets = 0;
    // One adler32 per block, little-endian, for the bytes already present. With a block size of
    // 8192 and 100000 bytes present there are 13 sums, the last one over 1696 bytes, and the size
    // field is 12 * 4 + 1024 = 1072.
    if (m_dl.existing > 0 && m_version != 1) {
        // Resume: the sender skips the blocks that are already here.
        const int bs = BlockSize();
        qint64 blocks = (m_dl.existing + bs - 1) / bs;
        if (blocks <= qint64(kMaxChecksums / 4)) {
            QByteArray sums;
            sums.reserve(int(blocks * 4));
            std::vector<char> buf(static_cast<size_t>(bs));
            bool ok = true;
            for (qint64 b = 0; b < blocks && ok; ++b) {
                size_t n = size_t(std::min<qint64>(bs, m_dl.existing - b * bs));
                ok = ReadAllAt(fd, buf.data(), n, off_t(b * bs));
                uint32_t a = uint32_t(adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(buf.data()), uInt(n)));
                uchar le[4];
                qToLittleEndian<quint32>(a, le);
                sums.append(reinterpret_cast<const char*>(le), 4);
            }
            // The list goes out only if every block could be read; otherwise the server sends
            // every block in full.
            if (ok)
                Send(s, Checksums, 0, int32_t((m_dl.existing / bs) * 4 + 1024), sums);
        }
    }
    // Echoing the announced size accepts the file.
    Send(s, FileHeader, 0, size);
    m_dl.expected = false;
    m_dl.running = true;
    // The silence clock starts now, not at the previous file's last packet.
    m_fileStart = m_lastPacket = TickCount();
    m_lastPercent = -1;
    UpdateProgress(0, total);
}

void FileTransfer::OnFilePacket(RfbSession& s, int32_t size, uint32_t len)
{
    const int bs = BlockSize();
    // The size field is a mode: 2 means a skipped block with no data, where len is the block's
    // length; 1 means zlib data; anything else means raw data. Lengths are bounded before any byte
    // is read.
    if (size == 2) {
        if (len > uint32_t(bs))
            throw ProtocolException("file-transfer block too long");
    } else if (len > uint32_t(bs + 1024)) {
        throw ProtocolException("file-transfer block too long");
    }
    // Data is read even when no download runs, to stay in step.
    QByteArray data = size == 2 ? QByteArray() : ReadData(s, len, uint32_t(bs + 1024));
    if (!m_dl.running)
        return;
    m_lastPacket = TickCount();
    // Once an error is set, the next packet ends the download.
    if (m_error) {
        EndDownload(s);
        return;
    }
    qint64 n = len;
    if (size == 2) {
        // Only a block that is really here may be skipped.
        if (m_dl.pos + n > m_dl.existing || m_dl.pos + n > m_dl.size)
            m_error = true;
        else
            m_dl.pos += n;
    } else {
        if (size == 1) {
            // The output buffer holds bs + 1024 bytes; a block that inflates to more fails with an
            // error.
            QByteArray out(bs + 1024, '\0');
            uLongf outLen = uLongf(out.size());
            if (uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen, reinterpret_cast<const Bytef*>(data.constData()),
                           uLong(data.size())) != Z_OK)
                m_error = true;
            else
                data = out.left(int(outLen));
        }
        n = data.size();
        if (!m_error && m_dl.pos + n > m_dl.size)
            m_error = true;          // more than the header announced
        if (!m_error && !WriteAll(m_dl.fd, data.constData(), size_t(n), off_t(m_dl.pos)))
            m_error = true;
        if (!m_error)
            m_dl.pos += n;
    }
    // done counts bytes received or skipped, while pos is the file offset where the next block
    // goes.
    if (!m_error)
        m_dl.done += n;
    UpdateProgress(m_dl.pos, m_dl.size);
    // Version 1 needs a reply after every 11 packets: 0 to go on, -1 to stop. Later versions get a
    // single Abort on stop or error.
    if (m_version == 1) {
        if (++m_dl.packets >= 11) {
            m_dl.packets = 0;
            Send(s, FilePacket, 0, (m_stopQueue || m_error) ? -1 : 0);
        }
    } else if ((m_stopQueue || m_error) && !m_abortSent) {
        m_abortSent = true;
        Send(s, Abort, 3, 0);
    }
}

void FileTransfer::EndDownload(RfbSession& s)
{
    if (!m_dl.running)
        return;
    m_dl.running = false;
    // The file is cut to the bytes received, so a longer old partial file loses its stale tail;
    // after an error it is kept as it is for resume.
    if (!m_error)
        (void)!ftruncate(m_dl.fd, off_t(m_dl.pos));
    if (auto t = ParseDateText(m_dl.dateText)) {
        struct timeval tv[2];
        tv[0].tv_sec = tv[1].tv_sec = time_t(t->toSecsSinceEpoch());
        tv[0].tv_usec = tv[1].tv_usec = 0;
        futimes(m_dl.fd, tv);
    }
    close(m_dl.fd);
    m_dl.fd = -1;
    const QByteArray temp = QFile::encodeName(m_dl.tempPath);
    if (m_error) {
        Line(Fmt3("ERROR: Transfer of File", m_dl.finalPath, "failed on Remote Machine. Canceled."));
        // The partial file is deleted only for version 1 or after a user stop; otherwise it stays
        // for a later resume.
        if (m_version == 1 || m_stopDelete)
            unlink(temp.constData());
    } else if (!m_dl.folderName.isEmpty()) {
        QString target = *LocalChild(m_dl.localDir, m_dl.folderName);
        Line(QStringLiteral(" Decompressing Folder < %1 > after reception. Please Wait...").arg(m_dl.folderName));
        QString why;
        if (!UnpackArchive(m_dl.tempPath, target, &why)) {
            m_error = true;
            Line(QStringLiteral(" ERROR during decompression of received Remote Folder < %1 >. Aborted. (%2)").arg(m_dl.folderName, why));
        } else {
            Line(Fmt3("Remote Folder", m_dl.folderName, "successfully RECEIVED..."));
        }
        // The received archive is deleted whether or not it unpacked.
        unlink(temp.constData());
    } else if (rename(temp.constData(), QFile::encodeName(m_dl.finalPath).constData()) != 0) {
        m_error = true;
        Line(Fmt3(" ERROR: File", m_dl.finalPath, "cannot be created on Local Machine"));
    } else {
        Line(Fmt3("File", m_dl.finalPath, "successfully RECEIVED..."));
    }
    NextItem(s);
}

// ---------------------------------------------------------------------------
// Uploads

void FileTransfer::OfferUpload(RfbSession& s, const QString& row)
{
    // Each item starts with a fresh Upload; assigning it drops any earlier pack folder.
    QString path = m_queue.srcDir;
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    m_ul = Upload{};
    QString leafName;
    if (auto folder = Unbracket(row)) {
        QString folderPath = path + *folder;
        m_ul.packDir = std::make_unique<QTemporaryDir>();       // private (0700)
        leafName = QLatin1String(kDirPrefix) + *folder + QStringLiteral(".zip");
        Line(QStringLiteral(" Compressing Local Folder < %1 > for transfer. Please Wait...").arg(folderPath));
        QString archive = m_ul.packDir->isValid() ? m_ul.packDir->filePath(leafName) : QString();
        // A missing temporary folder, an unsafe folder name or a failed pack all fail the item and
        // move on.
        if (archive.isEmpty() || !SafeLocalName(*folder) || !PackFolder(folderPath, archive)) {
            Line(QStringLiteral(" ERROR during compression of Local Folder ( some files are protected) < %1 >. Transfer Aborted.").arg(folderPath));
            m_error = true;
            NextItem(s);
            return;
        }
        Line(Fmt3("Local Folder", folderPath, "successfully compressed."));
        m_ul.packed = true;
        m_ul.sourcePath = archive;
        m_ul.displayPath = folderPath;
    } else {
        leafName = row;
        m_ul.sourcePath = m_ul.displayPath = path + row;
    }
    QFileInfo fi(m_ul.sourcePath);
    if (!fi.isFile() || !fi.isReadable()) {
        Line(QStringLiteral(" ERROR: Access problem with file < %1 >").arg(m_ul.displayPath));
        m_error = true;
        NextItem(s);
        return;
    }
    m_ul.size = fi.size();
    Line(QStringLiteral(" Sending File < %1 > (%2) >>>").arg(m_ul.displayPath, SizeText(uint64_t(m_ul.size))));
    // The wire name is destination folder + leaf + "," + last-modified date in UTC.
    QString name = m_queue.dstDir + leafName + QLatin1Char(',') + DateText(fi.lastModified().toUTC());
    QByteArray high;
    if (m_version != 1) {
        uchar h[4];
        // The high half goes in the trailer and the low half in the size field: 5 GiB
        // (0x140000000) gives size 0x40000000 and high 1.
        qToBigEndian<quint32>(quint32(uint64_t(m_ul.size) >> 32), h);
        high = QByteArray(reinterpret_cast<const char*>(h), 4);
    }
    m_ul.offered = true;
    Send(s, UploadOffer, 0, int32_t(uint32_t(m_ul.size)), Wire(name), high);
}

void FileTransfer::OnUploadAnswer(RfbSession& s, int32_t size, uint32_t len)
{
    QByteArray name = ReadData(s, len, kMaxNameData);
    // Answers that nobody awaits are read and ignored.
    if (!m_ul.offered || m_ul.running)
        return;
    m_ul.offered = false;
    // Without access, or on an empty answer, the item is skipped and no error is set.
    if (!m_access || len == 0) {
        NextItem(s);
        return;
    }
    if (size == -1) {
        // The temporary prefix is removed from the name shown to the user.
        QString shown = FromWire(name).remove(QLatin1String(kPartPrefix));
        Line(Fmt3(" ERROR: File", shown, "cannot be created on Remote Machine"));
        Line(Fmt3("ERROR: -> This file", shown, "may be locked or the remote disk space insufficient"));
        m_error = true;
        NextItem(s);
        return;
    }
    // The file is opened only now, after the server has accepted it.
    m_ul.fd = open(QFile::encodeName(m_ul.sourcePath).constData(), O_RDONLY | O_CLOEXEC);
    if (m_ul.fd < 0) {
        Line(QStringLiteral(" ERROR: Access problem with file < %1 >").arg(m_ul.displayPath));
        m_error = true;
        NextItem(s);
        return;
    }
    m_error = false;
    m_ul.endReached = false;
    m_ul.compress = Compress(s) && m_version != 1;
    m_ul.running = true;
    m_fileStart = TickCount();
    m_lastPercent = -1;
    UpdateProgress(0, m_ul.size);
    // From here on the pacer drives the sending, one block per tick.
    StartPacer();
}

void FileTransfer::OnChecksums(RfbSession& s, uint32_t len)
{
    if (len > kMaxChecksums)
        throw ProtocolException("file-transfer checksum list too long");
    QByteArray d = ReadData(s, len, kMaxChecksums);
    // With a block size of 8192, a file of 100000 bytes allows at most 100000/8192 + 1 = 13 sums.
    const qint64 blocks = m_ul.size / BlockSize() + 1;
    // A list whose length is not a multiple of 4, or that is longer than the file, is dropped:
    // every block then goes out in full.
    if (len % 4 != 0 || qint64(len / 4) > blocks) {
        // Not a list for this file: every block goes out in full.
        Line(QStringLiteral("Ignoring an invalid checksum list from the Remote Machine"));
        m_ul.checksums.clear();
        return;
    }
    m_ul.checksums.resize(len / 4);
    for (uint32_t i = 0; i < len / 4; ++i)
        m_ul.checksums[i] = qFromLittleEndian<quint32>(d.constData() + i * 4);
}

void FileTransfer::PushUploadBlock(RfbSession& s)
{
    if (!m_ul.running)
        return;
    // After end of file or an error the upload ends on the following tick, not on the one that hit
    // it.
    if (m_ul.endReached || m_error) {
        EndUpload(s);
        return;
    }
    const int bs = BlockSize();
    QByteArray block(bs, '\0');
    ssize_t n = read(m_ul.fd, block.data(), size_t(bs));
    if (n < 0) {
        m_error = true;
        return;
    }
    if (n == 0) {
        m_ul.endReached = true;
        return;
    }
    block.truncate(int(n));
    const size_t index = size_t(m_ul.block++);
    // A sum of 0 means no sum is known, and the block is sent.
    uint32_t want = index < m_ul.checksums.size() ? m_ul.checksums[index] : 0;
    // When the server's sum matches, only a header with mode 2 and the block length is sent,
    // matching the receiver's skip path.
    if (want != 0 && want == uint32_t(adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(block.constData()), uInt(n)))) {
        QByteArray m(kHeaderSize, '\0');
        uchar* p = reinterpret_cast<uchar*>(m.data());
        p[0] = rfb::rfbFileTransfer;
        p[1] = FilePacket;
        qToBigEndian<qint32>(2, p + 4);
        qToBigEndian<quint32>(quint32(n), p + 8);
        s.WriteExactMsg(m.constData(), int(m.size()), rfb::rfbFileTransfer);
    } else if (m_ul.compress) {
        QByteArray out(bs + 1024, '\0');
        uLongf outLen = uLongf(out.size());
        if (compress(reinterpret_cast<Bytef*>(out.data()), &outLen, reinterpret_cast<const Bytef*>(block.constData()), uLong(n)) != Z_OK) {
            m_error = true;
            return;
        }
        // Room for the screen on a slow link.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The compressed form is used only when it is not larger than the block; otherwise the raw
        // block goes with mode 0.
        if (qint64(outLen) <= n)
            Send(s, FilePacket, 0, 1, out.left(int(outLen)));
        else
            Send(s, FilePacket, 0, 0, block);
    } else {
        Send(s, FilePacket, 0, 0, block);
    }
    m_ul.sent += n;
    UpdateProgress(m_ul.sent, m_ul.size);
    // A stop ends the upload right away, counted as an error.
    if (m_stopQueue) {
        m_error = true;
        EndUpload(s);
    }
}

void FileTransfer::EndUpload(RfbSession& s)
{
    if (!m_ul.running)
        return;
    m_ul.running = false;
    close(m_ul.fd);
    m_ul.fd = -1;
    // An error that comes after end of file still counts as success, but a user stop never does.
    bool ok = !m_error || m_ul.endReached;
    if (m_stopQueue)
        ok = false;
    if (ok) {
        Send(s, EndOfFile, 0, 0);
        if (m_ul.packed)
            Line(Fmt3("Local Folder", m_ul.displayPath, "successfully SENT."));
        else
            Line(Fmt3("File", m_ul.displayPath, "successfully SENT..."));
        m_error = false;
    } else {
        Send(s, Abort, 3, 0);
        Line(Fmt3("ERROR: Transfer of File", m_ul.displayPath, "failed on Local Machine. Canceled"));
        m_error = true;
    }
    // Dropping the temporary folder deletes the packed archive with it.
    m_ul.packDir.reset();          // the packed archive goes with its folder
    emit StopShown(!m_stopQueue);
    NextItem(s);
}

// ---------------------------------------------------------------------------
// Queue

void FileTransfer::NextItem(RfbSession& s)
{
    if (!m_queue.running)
        return;
    ++m_queue.pos;
    // The queue ends after the last row or at a stop, whichever comes first.
    if (m_queue.pos >= m_queue.rows.size() || m_stopQueue) {
        FinishQueue(s);
        return;
    }
    StartItem(s);
}

void FileTransfer::FinishQueue(RfbSession& s)
{
    m_queue.running = false;
    bool stopped = m_stopQueue;
    if (stopped)
        Line(QStringLiteral("Transfer interrupted by user"));
    else if (!m_error)
        Line(QStringLiteral("Transfer completed"));
    emit StopShown(false);
    emit QueueFinished(m_queue.upload, stopped, !m_error);
    SetBusy(false);
    // After an upload the remote folder is listed again so the new files show up.
    if (m_queue.upload && m_access && !m_remoteDir.isEmpty()) {
        SetBusy(true);
        Send(s, DirRequest, 1, 0, Wire(m_remoteDir));
    }
}

void FileTransfer::UpdateProgress(qint64 done, qint64 total)
{
    const int bs = BlockSize();
    // The percent counts whole blocks. With a block size of 8192 and a total of 81920 there are 10
    // blocks, so 40960 bytes done gives 50%. A file smaller than one block shows 0% until it is
    // complete, then 100%.
    qint64 blocksAll = std::max<qint64>(1, total / bs);
    int percent = int(std::min<qint64>(100, (done / bs) * 100 / blocksAll));
    if (total > 0 && done >= total)
        percent = 100;
    // Progress is emitted only when the percent changes.
    if (percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    // At least 1 ms, so the rate never divides by zero.
    double secs = std::max<double>(0.001, double(TickCount() - m_fileStart) / 1000.0);
    double kb = double(done) / 1024.0;
    emit Progress(done, total, percent, QString::asprintf("%d%% (%4.0f kb @ ~%4.0f kb/s)", percent, kb, kb / secs));
}

void FileTransfer::OnCommandAnswer(RfbSession& s, uint8_t param, int32_t size, uint32_t len)
{
    QByteArray raw = ReadData(s, len, kMaxNameData);
    // The name is cut at its first NUL.
    QString name = FromWire(raw.left(raw.indexOf('\0') < 0 ? raw.size() : raw.indexOf('\0')));
    auto relist = [&] {
        if (m_access && !m_remoteDir.isEmpty()) {
            SetBusy(true);
            Send(s, DirRequest, 1, 0, Wire(m_remoteDir));
        }
    };
    switch (param) {
    case AnsCreated:
        if (size == -1)
            Line(QStringLiteral("Unable to create the Folder < %1 > on the Remote Machine").arg(name));
        else {
            Line(QStringLiteral("Folder < %1 > has been created on the Remote Machine").arg(name));
            relist();
        }
        break;
    case AnsDeleted: {
        // The answer names a folder when its leaf passes Unbracket.
        bool folder = Unbracket(RemoteLeaf(name)).has_value();
        if (size == -1)
            Line(QStringLiteral("%1 < %2 > on the Remote Machine").arg(folder ? QStringLiteral("Unable to delete the folder") : QStringLiteral("Unable to delete the File"), name));
        else
            Line(QStringLiteral("%1 < %2 > has been deleted on the Remote Machine").arg(folder ? QStringLiteral("Folder") : QStringLiteral("File"), name));
        // Busy is cleared and the folder relisted only after the last awaited deletion.
        if (m_deletionsAwaited > 0 && --m_deletionsAwaited == 0) {
            SetBusy(false);
            relist();
        }
        break;
    }
    case AnsRenamed: {
        // Rename answers that are empty or longer than 520 bytes are ignored.
        if (len == 0 || len > 520)
            break;
        int star = name.indexOf(QLatin1Char('*'));
        if (size == -1 || star < 0)
            Line(Fmt3("ERROR: Rename failed for ", star < 0 ? QStringLiteral("selected file") : name.left(star), "on the Remote Machine"));
        else {
            Line(QStringLiteral(" Renamed REMOTE < %1 > to < %2 >").arg(name.left(star), name.mid(star + 1)));
            relist();
        }
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Upload pacing: a 1 ms tick; a slow send or a window in the background
// leaves room for screen updates.

void FileTransfer::StartPacer()
{
    // Does nothing while a pacer is running; a finished thread is joined before a new one starts.
    if (m_pacerRun)
        return;
    if (m_pacer.joinable())
        m_pacer.join();
    m_pacerRun = true;
    m_pacer = std::thread([this] {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        while (m_pacerRun) {
            next += std::chrono::milliseconds(1);
            auto now = clock::now();
            // A schedule that falls more than 20 ms behind is reset instead of firing a burst of
            // ticks.
            if (next < now - std::chrono::milliseconds(20))
                next = now;          // never catch up in a burst
            std::this_thread::sleep_until(next);
            auto start = clock::now();
            {
                std::lock_guard<std::mutex> g(m_tickLock);
                // Cleared before the post so that the wait below is for this tick alone.
                m_tickDone = false;
            }
            PostSelf([](FileTransfer& f, RfbSession& s) {
                f.PushUploadBlock(s);
                std::lock_guard<std::mutex> g(f.m_tickLock);
                // The tick itself stops the pacer once the upload no longer runs.
                if (!f.m_ul.running)
                    f.m_pacerRun = false;
                f.m_tickDone = true;
                f.m_tickCond.notify_all();
            });
            {
                std::unique_lock<std::mutex> g(m_tickLock);
                // Waits up to 500 ms, then up to 5 s more; after that the loop goes on even if the
                // tick is still pending.
                m_tickCond.wait_for(g, std::chrono::milliseconds(500), [this] { return m_tickDone || !m_pacerRun; });
                if (!m_tickDone) {
                    // The tick is still queued: wait for it before the next one.
                    m_tickCond.wait_for(g, std::chrono::seconds(5), [this] { return m_tickDone || !m_pacerRun; });
                }
            }
            auto took = clock::now() - start;
            // A tick over 200 ms pauses sending for 150 ms. A window in the background pauses 50
            // ms per block on versions other than 1. Both reset the schedule.
            if (took > std::chrono::milliseconds(200)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                next = clock::now();
            } else if (!m_inFront && m_version != 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                next = clock::now();
            }
            // The loop exits once the session is gone.
            if (m_session.expired())
                break;
        }
        m_pacerRun = false;
    });
}

void FileTransfer::StopPacer()
{
    m_pacerRun = false;
    m_tickCond.notify_all();
    // A thread cannot join itself, so a call made on the pacer's own thread detaches it instead.
    if (m_pacer.joinable() && m_pacer.get_id() != std::this_thread::get_id())
        m_pacer.join();
    else if (m_pacer.joinable())
        m_pacer.detach();
}

void FileTransfer::CheckSilence(RfbSession& s)
{
    // Only downloads are watched. With a 10 s timeout it trips once 10000 ms have passed since the
    // last packet.
    if (!m_dl.running || TickCount() - m_lastPacket < int64_t(m_silenceSeconds) * 1000)
        return;
    Line(QStringLiteral(" ERROR: no data from the Remote Machine for %1 seconds").arg(m_silenceSeconds.load()));
    m_error = true;
    // At most one Abort is sent per item.
    if (!m_abortSent) {
        m_abortSent = true;
        Send(s, Abort, 3, 0);
    }
    EndDownload(s);
}

void FileTransfer::ConnectionLost()
{
    // The partial download is closed but neither renamed nor deleted, so a later try can resume
    // it.
    if (m_dl.running) {
        m_dl.running = false;
        close(m_dl.fd);
        m_dl.fd = -1;
        Line(Fmt3("ERROR: Transfer of File", m_dl.finalPath, "failed: the connection was lost. The partial file is kept for resume."));
    }
    if (m_ul.running || m_ul.offered) {
        m_ul.running = m_ul.offered = false;
        if (m_ul.fd >= 0)
            close(m_ul.fd);
        m_ul.fd = -1;
        m_ul.packDir.reset();
        Line(Fmt3("ERROR: Transfer of File", m_ul.displayPath, "failed: the connection was lost."));
    }
    // The pacer is only asked to stop here, not joined.
    m_pacerRun = false;
    m_dl.expected = false;
    m_queue.running = false;
    m_listing.open = false;
    // Access is dropped, so the access query must be sent again after reconnecting.
    m_access = false;
    emit StopShown(false);
    emit AccessChanged(false);
    SetBusy(false);
}
