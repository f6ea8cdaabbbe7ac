/*
 * Plays the server end of an RFB session on a loopback port. The constructor binds and listens.
 * start() runs run() on a thread that accepts one viewer, does the handshake and then reads viewer
 * messages one at a time. Screen messages are skipped by their fixed lengths and counted. Type-7
 * file-transfer messages are recorded in m_received, offered to the test's hook, and otherwise
 * answered by handleFt against a folder under m_root that stands for drive C:. Downloads go
 * through sendFile, which reads the viewer's answer itself and then streams blocks as raw,
 * compressed or length-only skips matched against the viewer's checksums; uploads are written to a
 * partial file that is moved into place at end of file. m_lock guards the record, the first
 * failure text and the hook, so tests can read results from another thread; socket and transfer
 * state belong to the server thread, and the destructor closes them only after joining it.
 */
#include "FtServer.h"

#include "syncview/filetransfer/FtFormat.h"
#include "syncview/filetransfer/ZipFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Encodes v as four big-endian bytes, the byte order of every size and length field this server
// writes; 8 becomes 00 00 00 08.
QByteArray be32(uint32_t v)
{
    uchar b[4];
    qToBigEndian<quint32>(v, b);
    return QByteArray(reinterpret_cast<char*>(b), 4);
}
} // namespace

// The zeroed address leaves port 0, so the kernel picks a free loopback port, and getsockname
// reads it back so port() is known before start(). The backlog of 1 fits run(), which accepts a
// single viewer.
FtServer::FtServer(const QString& root) : m_root(root)
{
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_listen, 1);
    socklen_t l = sizeof a;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &l);
    m_port = ntohs(a.sin_port);
}

// Raising m_stop ends run() and readExact within one poll slice of at most 100 ms, unless a hook
// blocks. The descriptors are closed only after the join, so the thread never reads from a closed
// one.
FtServer::~FtServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        close(m_fd);
    if (m_upFd >= 0)
        close(m_upFd);
    close(m_listen);
}

// Call once, after the knobs are set: the thread reads version, blockSize, closeAfterBytes and the
// other knobs without the lock.
void FtServer::start() { m_thread = std::thread([this] { run(); }); }

// Only the first failure is kept, so a later error that follows from it does not hide the cause.
void FtServer::fail(const QString& why)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_failure.isEmpty())
        m_failure = why;
}

QString FtServer::failure() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_failure;
}

std::vector<FtServer::Msg> FtServer::received() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_received;
}

// A negative param or a size of INT32_MIN matches any value. For example, count(FileHeader, -1,
// -1) counts FileHeader messages of any param whose size is -1. Each call works on a fresh copy
// taken under the lock.
int FtServer::count(uint8_t type, int param, int size) const
{
    int n = 0;
    for (const Msg& m : received())
        if (m.type == type && (param < 0 || m.param == param) && (size == INT32_MIN || m.size == size))
            ++n;
    return n;
}

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE. Any error or zero write drops the rest of the bytes silently.
void FtServer::send(const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0 && m_fd >= 0) {
        ssize_t w = ::send(m_fd, p, size_t(left), MSG_NOSIGNAL);
        if (w <= 0)
            return;
        p += w;
        left -= w;
    }
}

// Frames a type-7 message in this order: the byte 7, type, param, a zero byte, the big-endian
// size, then the big-endian length of data only. The trailer follows and is not counted.
// message(Abort, 0, 0) is therefore 12 bytes, and 5 bytes of data make 17 plus any trailer.
QByteArray FtServer::message(uint8_t type, uint8_t param, int32_t size, const QByteArray& data, const QByteArray& trailer)
{
    QByteArray m;
    m += char(7);
    m += char(type);
    m += char(param);
    m += char(0);
    m += be32(uint32_t(size));
    m += be32(uint32_t(data.size()));
    return m + data + trailer;
}

// Drops a leading "C:" in either case, turns backslashes into slashes and cleans the result under
// m_root. For example, "C:\docs\" becomes root/docs, because cleanPath removes the trailing slash.
QString FtServer::localPath(const QString& remote) const
{
    QString r = remote;
    if (r.startsWith(QLatin1String("C:"), Qt::CaseInsensitive))
        r = r.mid(2);
    r.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(m_root + QLatin1Char('/') + r);
}

// shutdown before close lets the viewer see the end of the stream at once. Setting m_fd to -1 is
// what send, readExact and run test in order to stop.
void FtServer::closeConnection()
{
    if (m_fd >= 0) {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_fd = -1;
    }
}

// Polls in slices of at most 100 ms so m_stop is seen quickly. Only idle slices are taken off
// timeoutMs, and it never resets, so the default gives up after 10 s of silence in total, however
// the data trickles in. A closed peer (recv returns 0) or an error fails at once.
bool FtServer::readExact(void* buf, int n, int timeoutMs)
{
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        if (m_fd < 0 || m_stop)
            return false;
        pollfd pf{m_fd, POLLIN, 0};
        int r = poll(&pf, 1, std::min(timeoutMs, 100));
        if (r == 0) {
            timeoutMs -= 100;
            if (timeoutMs <= 0)
                return false;
            continue;
        }
        ssize_t got = recv(m_fd, p, size_t(n), 0);
        if (got <= 0)
            return false;
        p += got;
        n -= int(got);
    }
    return true;
}

// Sends the RFB 3.8 version string and reads the viewer's 12-byte version. It then sends a
// two-byte security offer, reads one byte, sends a zero result, reads one more byte and sends a
// fixed server-init. The viewer's replies are read but not checked.
bool FtServer::handshake()
{
    send("RFB 003.008\n");
    char v[12];
    if (!readExact(v, 12))
        return false;
    send(QByteArray("\x01\x01", 2));
    char c;
    if (!readExact(&c, 1))
        return false;
    send(be32(0));
    if (!readExact(&c, 1))
        return false;
    QByteArray init = QByteArray("\x00\x04\x00\x02", 4);
    init += QByteArray("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
    // The name length 8 matches the eight characters of "scripted".
    init += be32(8) + QByteArray("scripted");
    send(init);
    return true;
}

void FtServer::run()
{
    // Waits up to 20 s, in 100 ms steps, for the one viewer. Without a connection or a completed
    // handshake it records "no handshake" and ends.
    for (int waited = 0; waited < 20000 && !m_stop; waited += 100) {
        pollfd pf{m_listen, POLLIN, 0};
        if (poll(&pf, 1, 100) > 0) {
            m_fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            break;
        }
    }
    if (m_fd < 0 || !handshake()) {
        fail(QStringLiteral("no handshake"));
        return;
    }
    while (!m_stop && m_fd >= 0) {
        pollfd pf{m_fd, POLLIN, 0};
        // The 100 ms timeout keeps m_stop checked while the viewer is quiet; readable input goes
        // to handleOne until it returns false.
        if (poll(&pf, 1, 100) <= 0)
            continue;
        if (!handleOne())
            break;
    }
}

// One message of the viewer.
bool FtServer::handleOne()
{
    // Non-file messages are read by their fixed lengths and thrown away. For types 3 to 5 the
    // counter increment yields a nonzero value, so the && stays true. A false return ends run().
    uint8_t type;
    if (!readExact(&type, 1))
        return false;
    char skip[64];
    switch (type) {
    case 0: return readExact(skip, 19);
    case 2: {
        char h[3];
        if (!readExact(h, 3))
            return false;
        // The last two header bytes give the count of four-byte entries that follow; 00 03 means
        // 12 more bytes.
        int n = (uchar(h[1]) << 8) | uchar(h[2]);
        QByteArray b(n * 4, '\0');
        return readExact(b.data(), int(b.size()));
    }
    case 3: return readExact(skip, 9) && ++updateRequests;
    case 4: return readExact(skip, 7) && ++keyEvents;
    case 5: return readExact(skip, 5) && ++pointerEvents;
    case 6: {
        char h[7];
        if (!readExact(h, 7))
            return false;
        // The signed length at offset 3 counts the bytes that follow. Its magnitude is read, so a
        // negative length is drained as well.
        int32_t len = qFromBigEndian<qint32>(h + 3);
        QByteArray b(std::abs(len), '\0');
        return readExact(b.data(), int(b.size()));
    }
    case 7: {
        // The 11 bytes after the type byte are: the file-transfer type, param, one unused byte,
        // the big-endian size at offset 3 and the data length at offset 7.
        uchar h[11];
        if (!readExact(h, 11))
            return false;
        Msg m;
        m.type = h[0];
        m.param = h[1];
        m.size = qFromBigEndian<qint32>(h + 3);
        uint32_t len = qFromBigEndian<quint32>(h + 7);
        // A length above 64 MiB ends the session with a failure instead of allocating that much.
        if (len > (64u << 20)) {
            fail(QStringLiteral("huge length from the viewer"));
            return false;
        }
        m.length = len;
        // A block that is already there comes as its length alone.
        const bool lengthOnly = m.type == ft::FilePacket && m.size == 2;
        // A length-only packet has no payload to read, but m.length still holds the block size
        // that moves the upload position forward.
        m.data.resize(lengthOnly ? 0 : int(len));
        if (!readExact(m.data.data(), int(m.data.size())))
            return false;
        // Unless the version knob is 1, an upload offer carries four more bytes after its data,
        // which are kept in trailer.
        if (m.type == ft::UploadOffer && version != 1) {
            m.trailer.resize(4);
            if (!readExact(m.trailer.data(), 4))
                return false;
        }
        // The hook is copied under m_lock, so clearHook on the test thread cannot change it in the
        // middle of a call.
        std::function<bool(FtServer&, const Msg&)> current;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Blocks are counted, not kept.
            if (m.type != ft::FilePacket)
                m_received.push_back(m);
            else
                m_received.push_back(Msg{m.type, m.param, m.size, m.length, {}, {}});
            current = hook;
        }
        // Called outside the lock: a hook sends and counts.
        if (!current || !current(*this, m))
            handleFt(m);
        return true;
    }
    default:
        // Any other viewer type is recorded as a failure and ends the connection loop.
        fail(QStringLiteral("unexpected viewer message %1").arg(type));
        return false;
    }
}

// Holds the default answers. State for a download (m_checksums, m_abortSeen) and for an upload
// (m_upFd, m_upPos, the two paths) lasts across calls.
void FtServer::handleFt(const Msg& m)
{
    switch (m.type) {
    case ft::Abort:
        // An abort during an upload only drops that upload. Otherwise it marks the abort for
        // sendFile's block loop and is answered as the access query: with an abort when oldServer
        // is set, or else with the protocol version and an access answer of -1 (refused) or 0.
        if (m_upFd >= 0) {
            close(m_upFd);
            m_upFd = -1;
            uploadAborted = true;
            return;
        }
        m_abortSeen = true;
        if (oldServer) {
            send(message(ft::Abort, 0, 0));
            return;
        }
        send(message(ft::ProtocolVersion, uint8_t(version), 0));
        send(message(ft::AccessAnswer, 0, refuseAccess ? -1 : 0));
        return;
    case ft::DirRequest:
        // Param 2 asks for the drive list, which gets a fixed eight-byte list naming two drives;
        // any other param lists the folder named in the data.
        if (m.param == 2)
            send(message(ft::DirPacket, 3, 0, QByteArray("C:l\0D:c\0", 8)));
        else
            sendListing(QString::fromUtf8(m.data));
        return;
    case ft::DownloadRequest:
        // A size of 1 in the request asks for compressed blocks.
        sendFile(QString::fromUtf8(m.data), m.size == 1);
        return;
    case ft::Checksums:
        // Each four bytes form one little-endian Adler-32 sum, one per block. A tail shorter than
        // four bytes is ignored, so 10 bytes give two sums.
        m_checksums.clear();
        for (int i = 0; i + 4 <= m.data.size(); i += 4)
            m_checksums.push_back(qFromLittleEndian<quint32>(m.data.constData() + i));
        return;
    case ft::UploadOffer: {
        QString text = QString::fromUtf8(m.data);
        // The offer text is the path, a comma and a date. The path is everything before the last
        // comma, so commas inside the name survive.
        QString path = text.left(text.lastIndexOf(QLatin1Char(',')));
        m_upFinal = localPath(path);
        QFileInfo fi(m_upFinal);
        // The partial file sits beside the target, with kPartPrefix in front of the name.
        m_upTemp = fi.path() + QLatin1Char('/') + QLatin1String(ft::kPartPrefix) + fi.fileName();
        QFile partial(m_upTemp);
        // An existing partial file is answered with the Adler-32 sums of its blockSize chunks, the
        // last one possibly short. The viewer can then send length-only packets for blocks that
        // match.
        if (partial.open(QIODevice::ReadOnly)) {
            QByteArray sums;
            while (!partial.atEnd()) {
                QByteArray block = partial.read(blockSize);
                uchar le[4];
                qToLittleEndian<quint32>(quint32(adler32(1, reinterpret_cast<const Bytef*>(block.constData()), uInt(block.size()))), le);
                sums.append(reinterpret_cast<char*>(le), 4);
            }
            send(message(ft::Checksums, 0, 0, sums));
        }
        // Opened without O_TRUNC so the partial bytes stay in place for skipped blocks. Writing
        // starts at 0, and EndOfFile trims anything beyond the end. The answer echoes the path,
        // with size -1 when the open failed.
        m_upFd = open(QFile::encodeName(m_upTemp).constData(), O_RDWR | O_CREAT, 0644);
        m_upPos = 0;
        uploadFinished = uploadAborted = false;
        send(message(ft::UploadAnswer, 0, m_upFd < 0 ? -1 : 0, path.toUtf8()));
        return;
    }
    case ft::FilePacket: {
        if (m_upFd < 0)
            return;
        // A skipped block is already in the partial file at this offset, so only the position
        // moves, by the length its header carried.
        if (m.size == 2) {
            skippedBlocksReceived++;
            m_upPos += m.length;
            return;
        }
        QByteArray data = m.data;
        // Size 1 marks a zlib block. The output buffer is blockSize plus 1024, and n comes back as
        // the number of bytes produced.
        if (m.size == 1) {
            QByteArray out(blockSize + 1024, '\0');
            uLongf n = uLongf(out.size());
            uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()));
            data = out.left(int(n));
        }
        rawBlocksReceived++;
        bytesReceived += data.size();
        // pwrite at m_upPos puts each block at its own offset, whatever was skipped before it.
        if (pwrite(m_upFd, data.constData(), size_t(data.size()), m_upPos) != data.size())
            fail(QStringLiteral("upload write"));
        m_upPos += data.size();
        return;
    }
    case ft::EndOfFile: {
        if (m_upFd < 0)
            return;
        // Truncating to m_upPos cuts away the tail of a partial file that was longer than the
        // upload, such as a four-block partial of a three-block file.
        if (ftruncate(m_upFd, m_upPos) != 0)
            fail(QStringLiteral("truncate"));
        close(m_upFd);
        m_upFd = -1;
        QFileInfo fi(m_upFinal);
        // A folder arrives as an archive named kDirPrefix, then the name, then ".zip". Cutting the
        // first nine characters and the last four turns "!LMVWDIR-folder.zip" into folder, which
        // is unpacked beside the archive before the archive is removed.
        if (fi.fileName().startsWith(QLatin1String(ft::kDirPrefix))) {
            QString name = fi.fileName().mid(9);
            name.chop(4);
            if (!ft::UnpackArchive(m_upTemp, fi.path() + QLatin1Char('/') + name))
                fail(QStringLiteral("unpack of an uploaded folder"));
            QFile::remove(m_upTemp);
        } else {
            // The old target is removed first because QFile::rename does not overwrite an existing
            // file.
            QFile::remove(m_upFinal);
            QFile::rename(m_upTemp, m_upFinal);
        }
        uploadFinished = true;
        return;
    }
    case ft::Command: {
        // Each command is answered with CommandAnswer, which carries the request data back with
        // size 0 on success or -1 on failure. A rename takes "old*new" and fails unless the text
        // splits into exactly two parts.
        QString text = QString::fromUtf8(m.data);
        if (m.param == ft::CmdCreate) {
            bool ok = QDir().mkdir(localPath(text));
            send(message(ft::CommandAnswer, ft::AnsCreated, ok ? 0 : -1, m.data));
        } else if (m.param == ft::CmdDelete) {
            QFileInfo fi(localPath(text));
            // Folders are deleted together with their contents.
            bool ok = fi.isDir() ? QDir(fi.filePath()).removeRecursively() : QFile::remove(fi.filePath());
            send(message(ft::CommandAnswer, ft::AnsDeleted, ok ? 0 : -1, m.data));
        } else if (m.param == ft::CmdRename) {
            QStringList parts = text.split(QLatin1Char('*'));
            bool ok = parts.size() == 2 && QFile::rename(localPath(parts[0]), localPath(parts[1]));
            send(message(ft::CommandAnswer, ft::AnsRenamed, ok ? 0 : -1, m.data));
        }
        return;
    }
    default:
        return;
    }
}

void FtServer::sendListing(const QString& remote)
{
    // A missing folder gets one bare DirPacket with param 1. Otherwise the sequence is: a packet
    // with the path, then "." added by hand, then each entry (param 1 for folders, 2 for files),
    // then an empty param-0 packet that ends the listing.
    QFileInfo dir(localPath(remote));
    if (!dir.isDir()) {
        send(message(ft::DirPacket, 1, 0));
        return;
    }
    send(message(ft::DirPacket, 1, 0, remote.toUtf8()));
    // NoDot drops "." but keeps "..", which is therefore sent among the entries. Hidden entries
    // are included, and the order is by name.
    QFileInfoList list = QDir(dir.filePath()).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDot, QDir::Name);
    ft::Entry dot;
    dot.name = QStringLiteral(".");
    dot.folder = true;
    send(message(ft::DirPacket, 1, 0, ft::BuildEntry(dot)));
    for (const QFileInfo& fi : list) {
        ft::Entry e;
        e.name = fi.fileName();
        e.folder = fi.isDir();
        e.size = fi.isDir() ? 0 : fi.size();
        e.modified = fi.lastModified().toUTC();
        send(message(ft::DirPacket, e.folder ? 1 : 2, 0, ft::BuildEntry(e)));
    }
    send(message(ft::DirPacket, 0, 0));
}

void FtServer::sendFile(const QString& remote, bool compressBlocks)
{
    QString path = localPath(remote);
    QString wireName = remote;
    std::unique_ptr<QTemporaryDir> packDir;
    QString leaf = ft::RemoteLeaf(remote);
    // A bracketed leaf names a folder. It is packed into a zip inside a temporary directory, which
    // packDir keeps alive until return, and is offered in the same remote folder as kDirPrefix,
    // the name and ".zip".
    if (auto folder = ft::Unbracket(leaf)) {
        packDir = std::make_unique<QTemporaryDir>();
        QString zip = packDir->filePath(QStringLiteral("f.zip"));
        // The appended backslash makes RemoteParent return the folder that holds the bracketed
        // leaf; the bare folder name is then added to it.
        path = localPath(ft::RemoteParent(remote + QLatin1Char('\\')) + *folder);
        if (!ft::PackFolder(path, zip)) {
            // A refusal is sent as size -1 with an all-ones trailer and the requested name.
            send(message(ft::FileHeader, 0, -1, remote.toUtf8(), be32(0xFFFFFFFF)));
            return;
        }
        path = zip;
        wireName = remote.left(remote.size() - leaf.size()) + QLatin1String(ft::kDirPrefix) + *folder + QStringLiteral(".zip");
    }
    QFile f(path);
    if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
        send(message(ft::FileHeader, 0, -1, remote.toUtf8(), be32(0xFFFFFFFF)));
        return;
    }
    const qint64 size = f.size();
    m_checksums.clear();
    m_abortSeen = false;
    QByteArray name = (wireName + QLatin1Char(',') + ft::DateText(QFileInfo(path).lastModified().toUTC())).toUtf8();
    // The size is split: the low 32 bits go in the size field and the high 32 bits in the trailer.
    // For example, 5000000000 gives size 0x2A05F200 and trailer 1.
    send(message(ft::FileHeader, 0, int32_t(uint32_t(size)), name, be32(uint32_t(uint64_t(size) >> 32))));
    // The answer, maybe after the checksums of a partial file.
    for (;;) {
        // Reads type-7 messages here rather than through handleOne, so the hook does not see them.
        // Checksums are stored, other types are skipped, and a FileHeader answer of -1 means the
        // viewer declined.
        uint8_t type;
        if (!readExact(&type, 1))
            return;
        if (type != 7) {
            fail(QStringLiteral("viewer message %1 while waiting for the header answer").arg(type));
            return;
        }
        uchar h[11];
        if (!readExact(h, 11))
            return;
        uint32_t len = qFromBigEndian<quint32>(h + 7);
        QByteArray data(int(len), '\0');
        if (!readExact(data.data(), int(len)))
            return;
        Msg m{h[0], h[1], qFromBigEndian<qint32>(h + 3), len, data, {}};
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_received.push_back(m);
        }
        if (m.type == ft::Checksums) {
            handleFt(m);
            continue;
        }
        if (m.type != ft::FileHeader)
            continue;
        if (m.size == -1)
            return;
        break;
    }
    // sent counts file bytes, and block indexes m_checksums. A zero-byte file skips the loop and
    // goes straight to EndOfFile.
    int64_t sent = 0;
    for (int64_t block = 0; sent < size; ++block) {
        // The viewer may abort between blocks.
        pollfd pf{m_fd, POLLIN, 0};
        // A poll with no timeout passes viewer messages that are already waiting to handleOne (an
        // abort sets m_abortSeen) without slowing the transfer.
        while (m_fd >= 0 && poll(&pf, 1, 0) > 0 && !m_abortSeen)
            if (!handleOne())
                return;
        if (m_abortSeen) {
            send(message(ft::Abort, 0, 0));
            return;
        }
        QByteArray data = f.read(blockSize);
        if (data.isEmpty())
            break;
        // The connection is cut before the block that would cross closeAfterBytes. With 8192-byte
        // blocks and a limit of 49152, the seventh block would reach 57344, so exactly six whole
        // blocks arrive.
        if (closeAfterBytes >= 0 && sent + data.size() > closeAfterBytes) {
            closeConnection();
            return;
        }
        uint32_t sum = uint32_t(adler32(1, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
        // A block whose Adler-32 equals the viewer's sum at the same index is sent as a header
        // only. The block's length is patched into bytes 8 to 11 with no data after it, the form
        // handleOne reads as length-only.
        if (size_t(block) < m_checksums.size() && m_checksums[size_t(block)] == sum) {
            skippedBlocksSent++;
            QByteArray m = message(ft::FilePacket, 0, 2);
            qToBigEndian<quint32>(quint32(data.size()), reinterpret_cast<uchar*>(m.data()) + 8);
            send(m);
        } else if (compressBlocks) {
            // Compressed into a buffer of blockSize plus 1024; n becomes the compressed length,
            // which is sent with size 1.
            QByteArray out(blockSize + 1024, '\0');
            uLongf n = uLongf(out.size());
            compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()));
            compressedBlocksSent++;
            send(message(ft::FilePacket, 0, 1, out.left(int(n))));
        } else {
            rawBlocksSent++;
            send(message(ft::FilePacket, 0, 0, data));
        }
        sent += data.size();
    }
    send(message(ft::EndOfFile, 0, 0));
}

// Uses the same lock as the copy in handleOne, so a hook already running finishes with its copy
// and the next message sees no hook.
void FtServer::clearHook()
{
    std::lock_guard<std::mutex> g(m_lock);
    hook = nullptr;
}
