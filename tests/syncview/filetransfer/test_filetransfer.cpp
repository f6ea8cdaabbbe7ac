// The file-transfer engine against a scripted file-transfer server:
// listings, downloads and uploads of files and folders, resume, remote
// commands, and hostile servers.

#include "FtTestUtil.h"

#include "syncview/filetransfer/ZipFolder.h"

#include <QDirIterator>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

using namespace ft;

namespace {

// The same big-endian encoder as the server's, used for trailers built here.
QByteArray Be32(uint32_t v)
{
    uchar b[4];
    qToBigEndian<quint32>(v, b);
    return QByteArray(reinterpret_cast<char*>(b), 4);
}

// A download answered by the given header and, once the viewer accepts,
// the given bytes.
void ScriptDownload(FtServer& server, const QByteArray& header, const QByteArray& body)
{
    // Answers the viewer's download request with header in place of any real file. Once the viewer
    // accepts (a FileHeader whose size is not -1), it sends body. Every other message gets the
    // default answer.
    server.hook = [header, body](FtServer& s, const FtServer::Msg& m) {
        if (m.type == DownloadRequest) {
            s.send(header);
            return true;
        }
        if (m.type == FileHeader && m.size != -1) {
            s.send(body);
            return true;
        }
        return false;
    };
}

QByteArray Header(const QString& remoteName, int64_t size)
{
    // Builds a FileHeader with a fixed date text, splitting the size into the low 32 bits and a
    // trailer holding the high 32 bits, as the server does.
    return FtServer::message(FileHeader, 0, int32_t(uint32_t(size)), (remoteName + ",03/04/2021 05:06").toUtf8(),
                             Be32(uint32_t(uint64_t(size) >> 32)));
}

// Every file under dir, relative path -> content.
QMap<QString, QByteArray> Tree(const QString& dir)
{
    // Keys are paths relative to dir, hidden files included. Empty folders leave no key, so they
    // need checking on their own.
    QMap<QString, QByteArray> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString p = it.next();
        out[QDir(dir).relativeFilePath(p)] = ReadFile(p);
    }
    return out;
}

void MakeTree(const QString& dir)
{
    // Covers a hidden file, a 30000-byte noise file that spans several blocks, an empty file and
    // an empty folder.
    WriteFile(dir + "/a.txt", "alpha");
    WriteFile(dir + "/.hidden", "h");
    WriteFile(dir + "/sub/b.bin", Noise(30000, 7));
    WriteFile(dir + "/sub/deeper/c.txt", "");
    QDir().mkpath(dir + "/empty");
}

QByteArray ZipWith(const QList<QPair<QByteArray, QByteArray>>& entries)
{
    QTemporaryDir tmp;
    QString path = tmp.filePath("z.zip");
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE, &err);
    // The sources are read at zip_close; the entries outlive it.
    for (const auto& e : entries) {
        // freep 0 leaves the bytes owned by entries, and entries outlives zip_close.
        zip_source_t* src = zip_source_buffer(z, e.second.constData(), zip_uint64_t(e.second.size()), 0);
        // ZIP_FL_ENC_RAW stores names byte for byte, so names such as "..\evil.txt" and
        // "C:/evil.txt" go in exactly as written.
        zip_file_add(z, e.first.constData(), src, ZIP_FL_ENC_RAW);
    }
    zip_close(z);
    return ReadFile(path);
}

} // namespace

// ---------------------------------------------------------------------------
// Formats

TEST(FtFormat, SizeTextUnits)
{
    // The unit changes only above 1024 of the smaller one. 1024 stays "1024 bytes", 1025 becomes
    // 1.00 Kb, 1536/1024 gives 1.50 Kb, and 1048576 is still 1024.00 Kb.
    struct { uint64_t size; const char* text; } rows[] = {
        {0, "0 bytes"}, {1024, "1024 bytes"}, {1025, "1.00 Kb"}, {1536, "1.50 Kb"},
        {1048576, "1024.00 Kb"}, {1048577, "1.00 Mb"}, {5u * 1048576 + 524288, "5.50 Mb"},
        {3ull << 30, "3.00 Gb"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(SizeText(r.size).toStdString(), r.text) << r.size;
}

TEST(FtFormat, HostileDirectoryEntriesAndDates)
{
    Entry e;
    e.name = "file.txt";
    e.size = 5000000000LL;
    e.modified = QDateTime(QDate(2020, 2, 3), QTime(4, 5), Qt::UTC);
    // A size over 4 GiB and a UTC date must survive a build-then-parse round trip.
    auto back = ParseEntry(BuildEntry(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, e.name);
    EXPECT_EQ(back->size, e.size);
    EXPECT_EQ(back->modified, e.modified);
    EXPECT_FALSE(back->folder);

    QByteArray noNul = BuildEntry(e);
    // Fills 260 bytes from offset 44 with 'x', so the name has no terminating zero, as its row
    // says.
    noNul.replace(44, 260, QByteArray(260, 'x'));
    struct { const char* what; QByteArray data; } bad[] = {
        {"empty", {}}, {"header only", QByteArray(44, '\0')}, {"name without its end", noNul},
        {"empty name", QByteArray(320, '\0')}, {"too long", QByteArray(400, 'a')},
    };
    for (const auto& b : bad)
        EXPECT_FALSE(ParseEntry(b.data)) << b.what;

    // The rejected forms are empty text, month 13, one-digit fields, February 30 and letters. The
    // month comes first, as the round trip of 12/31/1999 shows.
    for (const char* d : {"", "13/01/2020 00:00", "1/2/2020 10:10", "02/30/2020 10:10", "ab/cd/efgh ij:kl"})
        EXPECT_FALSE(ParseDateText(d)) << d;
    EXPECT_EQ(DateText(*ParseDateText("12/31/1999 23:59")), "12/31/1999 23:59");
}

TEST(FtFormat, NamesFromTheServerStayInTheFolder)
{
    // Refuses empty names, dot names, either separator and a newline. "..a" is a plain name and is
    // accepted.
    for (const char* bad : {"", ".", "..", "a/b", "../x", "/etc/passwd", "a\\b", "x\ny"})
        EXPECT_FALSE(LocalChild("/tmp/d", QString::fromUtf8(bad))) << bad;
    EXPECT_EQ(*LocalChild("/tmp/d", "..a"), "/tmp/d/..a");
    EXPECT_EQ(RemoteLeaf("C:\\dir\\f.txt"), "f.txt");
    EXPECT_EQ(RemoteParent("C:\\a\\b\\"), "C:\\a\\");
}

TEST(FtZip, PackAndUnpackKeepEveryFile)
{
    QTemporaryDir src, dst;
    MakeTree(src.path());
    QString zip = dst.filePath("p.zip");
    ASSERT_TRUE(PackFolder(src.path(), zip));
    ASSERT_TRUE(UnpackArchive(zip, dst.filePath("out")));
    EXPECT_EQ(Tree(dst.filePath("out")), Tree(src.path()));
    EXPECT_TRUE(QFileInfo(dst.filePath("out/empty")).isDir());
}

TEST(FtZip, EscapingEntriesRefuseTheWholeArchive)
{
    struct { const char* what; QByteArray entry; } rows[] = {
        {"parent", "../evil.txt"}, {"deep parent", "ok/../../evil.txt"}, {"absolute", "/tmp/evil-ft.txt"},
        {"backslash parent", "..\\evil.txt"}, {"drive", "C:/evil.txt"},
    };
    // Each archive holds a good entry before the bad one. The good one must not appear either,
    // which means the whole archive is checked before anything is written.
    for (const auto& r : rows) {
        QTemporaryDir base;
        QString zip = base.filePath("z.zip");
        WriteFile(zip, ZipWith({{"first.txt", "1"}, {r.entry, "evil"}}));
        EXPECT_FALSE(UnpackArchive(zip, base.filePath("target/out"))) << r.what;
        EXPECT_FALSE(QFileInfo::exists(base.filePath("target/out/first.txt"))) << r.what << ": written before the check";
        EXPECT_FALSE(QFileInfo::exists(base.filePath("evil.txt"))) << r.what;
        EXPECT_FALSE(QFileInfo::exists(base.filePath("target/evil.txt"))) << r.what;
    }
    EXPECT_FALSE(QFileInfo::exists("/tmp/evil-ft.txt"));
}

TEST(FtZip, ASymbolicLinkInTheTargetIsNotFollowed)
{
    QTemporaryDir base, outside;
    QDir().mkpath(base.filePath("out"));
    // out/link points outside the target; an entry that goes through it must be refused, with
    // nothing written outside.
    ASSERT_EQ(symlink(QFile::encodeName(outside.path()).constData(), QFile::encodeName(base.filePath("out/link")).constData()), 0);
    WriteFile(base.filePath("z.zip"), ZipWith({{"link/evil.txt", "evil"}}));
    EXPECT_FALSE(UnpackArchive(base.filePath("z.zip"), base.filePath("out")));
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::Files).isEmpty());

    // A file that is a link is replaced, not written through.
    WriteFile(outside.filePath("victim"), "keep");
    ASSERT_EQ(symlink(QFile::encodeName(outside.filePath("victim")).constData(), QFile::encodeName(base.filePath("out/f")).constData()), 0);
    WriteFile(base.filePath("z2.zip"), ZipWith({{"f", "new"}}));
    EXPECT_TRUE(UnpackArchive(base.filePath("z2.zip"), base.filePath("out")));
    EXPECT_EQ(ReadFile(outside.filePath("victim")), "keep");
    EXPECT_EQ(ReadFile(base.filePath("out/f")), "new");
}

// ---------------------------------------------------------------------------
// Against the scripted server

TEST(FtSession, AccessDrivesAndFolderListing)
{
    FtRig rig;
    WriteFile(rig.remote.filePath("docs/one.txt"), "12345");
    QDir().mkpath(rig.remote.filePath("docs/inner"));
    // Start waits for the drive list, so access and the version are settled by the time it
    // returns.
    ASSERT_TRUE(rig.Start());
    EXPECT_TRUE(rig.access);
    EXPECT_EQ(rig.ft->Version(), 3);
    EXPECT_TRUE(rig.HistoryHas(" Connected..."));
    QStringList drives;
    for (const Entry& d : rig.drives)
        drives << d.RowText() + " - " + d.typeText;
    // The server answers with two drives. The three folder rows come from the engine, which the
    // old-server case confirms by showing only two.
    EXPECT_EQ(drives, QStringList({"[ C: ] - Local Disk", "[ D: ] - CD-ROM", "[ My Documents ] - Folder",
                                   "[ Desktop ] - Folder", "[ Network Favorites ] - Folder"}));

    ASSERT_TRUE(rig.List("C:\\docs\\"));
    EXPECT_EQ(rig.listingPath, "C:\\docs\\");
    QStringList rows;
    for (const Entry& e : rig.listing)
        rows << e.RowText() + "|" + (e.folder ? QString() : SizeText(uint64_t(e.size)));
    rows.sort();
    // ".." is listed but "." is not, and the status counts all three rows.
    EXPECT_EQ(rows, QStringList({"[ .. ]|", "[ inner ]|", "one.txt|5 bytes"}));
    EXPECT_EQ(rig.remoteStatus, " > 3 File(s)/Folder(s)");

    // The server's bare DirPacket for a missing folder becomes the media error.
    ASSERT_TRUE(rig.List("C:\\missing\\"));
    EXPECT_EQ(rig.remoteStatus, " > ERROR: Media is not present in the Remote Drive.");
}

TEST(FtSession, RefusedAccessAndOldServer)
{
    {
        FtRig rig;
        rig.server->refuseAccess = true;
        // Start(false) returns after the access answer without waiting for drives.
        ASSERT_TRUE(rig.Start(false));
        EXPECT_FALSE(rig.access);
        EXPECT_TRUE(rig.HistoryHas("File Transfer permission denied"));
        EXPECT_EQ(rig.remoteStatus, " > WARNING: File Transfer is Disabled on the Remote Machine");
    }
    {
        FtRig rig;
        rig.server->oldServer = true;
        ASSERT_TRUE(rig.Start());
        EXPECT_EQ(rig.ft->Version(), 1);
        EXPECT_EQ(rig.ft->BlockSize(), 4096);
        EXPECT_EQ(rig.drives.size(), 2);      // no special folders
    }
}

TEST(FtSession, DownloadFilesAndAFolderByteForByte)
{
    FtRig rig;
    // Five blocks plus 123 bytes make six blocks in all. "[ tree ]" asks for a folder, which is
    // served as a zip and unpacked.
    const QByteArray big = Noise(8192 * 5 + 123, 1);
    WriteFile(rig.remote.filePath("dir/big.bin"), big);
    WriteFile(rig.remote.filePath("dir/zero"), "");
    MakeTree(rig.remote.filePath("dir/tree"));
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Download({"big.bin", "zero", "[ tree ]"}, "C:\\dir\\"));
    EXPECT_TRUE(rig.lastOk);
    EXPECT_EQ(ReadFile(rig.local.filePath("big.bin")), big);
    EXPECT_TRUE(QFileInfo(rig.local.filePath("zero")).isFile());
    EXPECT_EQ(QFileInfo(rig.local.filePath("zero")).size(), 0);
    EXPECT_EQ(Tree(rig.local.filePath("tree")), Tree(rig.remote.filePath("dir/tree")));
    // Nothing left behind: no partial files, no archive.
    EXPECT_EQ(QDir(rig.local.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"big.bin", "tree", "zero"}));
    EXPECT_TRUE(rig.HistoryHas("successfully RECEIVED..."));
    EXPECT_TRUE(rig.history.last().contains("Transfer completed"));
    // The date of the header, read as UTC.
    QDateTime remoteTime = QFileInfo(rig.remote.filePath("dir/big.bin")).lastModified().toUTC();
    QDateTime localTime = QFileInfo(rig.local.filePath("big.bin")).lastModified().toUTC();
    // Compared as date text, to the minute, which is all the header carries.
    EXPECT_EQ(DateText(localTime), DateText(remoteTime));
}

TEST(FtSession, UploadFilesAndAFolderByteForByte)
{
    FtRig rig;
    // Seven blocks plus 5 bytes make eight blocks.
    const QByteArray data = Noise(8192 * 7 + 5, 2);
    WriteFile(rig.local.filePath("up.bin"), data);
    MakeTree(rig.local.filePath("folder"));
    QDir().mkpath(rig.remote.filePath("target"));
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.List("C:\\target\\"));
    ASSERT_TRUE(rig.Upload({"up.bin", "[ folder ]"}, "C:\\target\\"));
    EXPECT_TRUE(rig.lastOk) << rig.history.join('\n').toStdString();
    EXPECT_EQ(ReadFile(rig.remote.filePath("target/up.bin")), data);
    EXPECT_EQ(Tree(rig.remote.filePath("target/folder")), Tree(rig.local.filePath("folder")));
    EXPECT_TRUE(rig.HistoryHas("successfully SENT"));
    // One EndOfFile for the file and one for the folder's archive.
    EXPECT_EQ(rig.server->count(EndOfFile), 2);
    // The remote folder is listed again at the end.
    EXPECT_TRUE(WaitUntil([&] { return rig.listing.size() == 3; }));
}

TEST(FtSession, ResumedDownloadSkipsTheBlocksAlreadyThere)
{
    FtRig rig;
    const QByteArray data = Noise(8192 * 10, 3);
    WriteFile(rig.remote.filePath("r.bin"), data);
    // Five whole blocks and half of the sixth are here from an earlier try.
    WriteFile(rig.local.filePath("!LMVWPFT-r.bin"), data.left(8192 * 5 + 4000));
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Download({"r.bin"}));
    EXPECT_TRUE(rig.lastOk);
    EXPECT_EQ(ReadFile(rig.local.filePath("r.bin")), data);
    // The partial holds five whole blocks and 4000 bytes, so the viewer sends six sums. The sixth
    // covers a half block and cannot match, so blocks 0 to 4 go as skips and blocks 5 to 9 go raw.
    EXPECT_EQ(rig.server->skippedBlocksSent.load(), 5);
    EXPECT_EQ(rig.server->rawBlocksSent.load(), 5);
    EXPECT_FALSE(QFileInfo::exists(rig.local.filePath("!LMVWPFT-r.bin")));
    auto sums = rig.server->count(Checksums);
    EXPECT_EQ(sums, 1);
}

TEST(FtSession, ResumedUploadSendsOnlyTheChangedBlocks)
{
    FtRig rig;
    const QByteArray data = Noise(8192 * 6, 4);
    WriteFile(rig.local.filePath("u.bin"), data);
    QByteArray partial = data.left(8192 * 4);
    partial[8192 * 2 + 10] = char(partial[8192 * 2 + 10] ^ 0x55);    // one changed block
    WriteFile(rig.remote.filePath("!LMVWPFT-u.bin"), partial);
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Upload({"u.bin"}));
    EXPECT_TRUE(rig.lastOk);
    EXPECT_EQ(ReadFile(rig.remote.filePath("u.bin")), data);
    // The server sends four sums for the partial. Blocks 0, 1 and 3 match and are skipped; block 2
    // (changed) and blocks 4 and 5 (beyond the partial) go raw. EndOfFile then leaves six blocks.
    EXPECT_EQ(rig.server->skippedBlocksReceived.load(), 3);
    EXPECT_EQ(rig.server->rawBlocksReceived.load(), 3);
}

TEST(FtSession, CreateDeleteAndRenameRemote)
{
    FtRig rig;
    WriteFile(rig.remote.filePath("w/old.txt"), "x");
    WriteFile(rig.remote.filePath("w/gone.txt"), "x");
    WriteFile(rig.remote.filePath("w/gonedir/f"), "x");
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.List("C:\\w\\"));

    // Each remote command is followed by a fresh listing, so the wait is for the count to move and
    // the engine to go idle.
    int before = rig.listings;
    rig.ft->CreateRemoteFolder("C:\\w\\made");
    ASSERT_TRUE(WaitUntil([&] { return rig.listings > before && !rig.ft->Busy(); }));
    EXPECT_TRUE(QFileInfo(rig.remote.filePath("w/made")).isDir());
    EXPECT_TRUE(rig.HistoryHas("Folder < C:\\w\\made > has been created on the Remote Machine"));

    before = rig.listings;
    rig.ft->RenameRemote("C:\\w\\old.txt", "C:\\w\\new.txt");
    ASSERT_TRUE(WaitUntil([&] { return rig.listings > before && !rig.ft->Busy(); }));
    EXPECT_TRUE(QFileInfo(rig.remote.filePath("w/new.txt")).isFile());
    EXPECT_TRUE(rig.HistoryHas(" Renamed REMOTE < C:\\w\\old.txt > to < C:\\w\\new.txt >"));

    before = rig.listings;
    rig.ft->DeleteRemote({"C:\\w\\gone.txt", "C:\\w\\gonedir"});
    ASSERT_TRUE(WaitUntil([&] { return rig.listings > before && !rig.ft->Busy(); }));
    EXPECT_FALSE(QFileInfo::exists(rig.remote.filePath("w/gone.txt")));
    EXPECT_FALSE(QFileInfo::exists(rig.remote.filePath("w/gonedir")));
    EXPECT_TRUE(rig.HistoryHas("File < C:\\w\\gone.txt > has been deleted on the Remote Machine"));

    rig.ft->RenameRemote("C:\\w\\missing", "C:\\w\\other");
    // The failed rename is waited on through its history line alone.
    ASSERT_TRUE(WaitUntil([&] { return rig.HistoryHas("ERROR: Rename failed for  < C:\\w\\missing > on the Remote Machine"); }));
    QStringList names;
    for (const Entry& e : rig.listing)
        names << e.RowText();
    names.sort();
    // The listing from the delete still shows made and new.txt.
    EXPECT_EQ(names, QStringList({"[ .. ]", "[ made ]", "new.txt"}));
}

// A hostile download: the failure is in the history, the partial file is
// where it belongs, nothing is written outside the target folder and the
// session goes on (a listing still works).
TEST(FtSession, HostileDownloadsStopWithAMessage)
{
    // block is 1000 bytes, twice the 500 that the header in "block beyond the size" claims. In
    // "skip of a block that is not here", byte 11, the low byte of the length, makes the
    // length-only packet claim 100 bytes that no partial file holds. In the last case, cutting the
    // prefix and ".zip" from "!LMVWDIR-...zip" leaves "..".
    const QByteArray block = Noise(1000, 9);
    struct Case {
        const char* what;
        QByteArray header;
        QByteArray body;
        const char* line;
        // Lists what may stay in the target, such as the partial file kept for a later resume.
        QStringList leftInTarget;
    } cases[] = {
        {"dot-dot name", Header("C:\\..", 10), {}, "Invalid remote file name", {}},
        {"name with a slash", Header("C:\\a\\../../evil.txt", 10), {}, "Invalid remote file name", {}},
        {"absolute name", Header("C:\\/tmp/evil-ft-abs", 10), {}, "Invalid remote file name", {}},
        {"no folder part", Header("evil", 10), {}, "Invalid remote file name", {}},
        {"not accessible", FtServer::message(FileHeader, 0, -1, "C:\\f,", Be32(0xFFFFFFFF)), {}, "is not accessible on Remote Machine", {}},
        {"block beyond the size", Header("C:\\f.bin", 500),
         FtServer::message(FilePacket, 0, 0, block) + FtServer::message(EndOfFile, 0, 0), "failed on Remote Machine", {"!LMVWPFT-f.bin"}},
        {"bad compressed block", Header("C:\\f.bin", 5000),
         FtServer::message(FilePacket, 0, 1, "not zlib at all") + FtServer::message(EndOfFile, 0, 0), "failed on Remote Machine", {"!LMVWPFT-f.bin"}},
        {"skip of a block that is not here", Header("C:\\f.bin", 5000),
         [] { QByteArray m = FtServer::message(FilePacket, 0, 2); m[11] = char(100); return m; }() + FtServer::message(EndOfFile, 0, 0),
         "failed on Remote Machine", {"!LMVWPFT-f.bin"}},
        {"server abort", Header("C:\\f.bin", 5000),
         FtServer::message(FilePacket, 0, 0, block) + FtServer::message(Abort, 0, 0), "failed on Remote Machine", {"!LMVWPFT-f.bin"}},
        {"escaping archive entry", Header("C:\\!LMVWDIR-pkg.zip", ZipWith({{"ok.txt", "1"}, {"../evil.txt", "x"}}).size()),
         FtServer::message(FilePacket, 0, 0, ZipWith({{"ok.txt", "1"}, {"../evil.txt", "x"}})) + FtServer::message(EndOfFile, 0, 0),
         "ERROR during decompression of received Remote Folder", {}},
        {"archive named with dot-dot", Header("C:\\!LMVWDIR-...zip", 22), {}, "Invalid remote file name", {}},
    };
    // Each case gets a fresh rig. The target sits inside outer, so anything written beside it
    // shows up in outer's list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir outer;
        FtRig rig;
        QString target = outer.filePath("target");
        QDir().mkpath(target);
        ScriptDownload(*rig.server, c.header, c.body);
        ASSERT_TRUE(rig.Start());
        int before = rig.finished;
        // The row "f.bin" is requested whatever name the scripted header then gives.
        rig.ft->StartDownloads("C:\\", {"f.bin"}, target);
        ASSERT_TRUE(WaitUntil([&] { return rig.finished > before; }));
        EXPECT_TRUE(rig.HistoryHas(c.line)) << rig.history.join('\n').toStdString();
        EXPECT_FALSE(rig.lastOk);
        EXPECT_FALSE(rig.HistoryHas("Transfer completed"));
        EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), c.leftInTarget);
        EXPECT_EQ(QDir(outer.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({"target"}));
        EXPECT_FALSE(QFileInfo::exists("/tmp/evil-ft-abs"));
        // The hook is cleared so the listing gets the default answer, which shows the session
        // survived.
        rig.server->clearHook();
        EXPECT_TRUE(rig.List("C:\\")) << "the session goes on";
    }
}

TEST(FtSession, HostileListingsAndUnaskedFiles)
{
    FtRig rig;
    ASSERT_TRUE(rig.Start());
    // A cut-off entry ends the listing with an error.
    rig.server->hook = [](FtServer& s, const FtServer::Msg& m) {
        if (m.type != DirRequest)
            return false;
        // A path packet followed by a file entry of only 30 bytes.
        s.send(FtServer::message(DirPacket, 1, 0, "C:\\x\\") + FtServer::message(DirPacket, 2, 0, QByteArray(30, 'a')));
        return true;
    };
    ASSERT_TRUE(rig.List("C:\\x\\"));
    EXPECT_EQ(rig.remoteStatus, " > ERROR: Invalid directory listing from the Remote Machine.");

    // A file nobody asked for is refused and not written.
    rig.server->clearHook();
    // Returns false, so the normal listing still follows the unasked header.
    rig.server->hook = [](FtServer& s, const FtServer::Msg& m) {
        if (m.type == DirRequest)
            s.send(Header("C:\\pushed.txt", 3));
        return false;
    };
    ASSERT_TRUE(rig.List("C:\\"));
    // The viewer's refusal comes back to the server as a FileHeader with size -1.
    ASSERT_TRUE(WaitUntil([&] { return rig.server->count(FileHeader, -1, -1) == 1; }));
    EXPECT_TRUE(QDir(rig.local.path()).isEmpty());
}

TEST(FtSession, HugeLengthsEndTheSessionWithoutAllocating)
{
    for (auto msg : {FtServer::message(FilePacket, 0, 0) , FtServer::message(DirPacket, 3, 0), FtServer::message(Checksums, 0, 0)}) {
        // Bytes 8 to 11 are the length field, so each message claims 0x7FFFFFF0 bytes yet carries
        // none.
        qToBigEndian<quint32>(0x7FFFFFF0u, reinterpret_cast<uchar*>(msg.data()) + 8);
        FtRig rig;
        ASSERT_TRUE(rig.Start());
        rig.server->hook = [msg](FtServer& s, const FtServer::Msg& m) {
            if (m.type == DirRequest)
                s.send(msg);
            // Returning true for DirRequest means only the hostile message answers the request.
            return m.type == DirRequest;
        };
        rig.ft->RequestFolder("C:\\");
        // The connection is dropped (the engine hears of it), nothing is allocated for the length.
        EXPECT_TRUE(WaitUntil([&] { return !rig.ft->AccessGranted(); }));
        EXPECT_FALSE(rig.ft->Busy());
    }
}

TEST(FtSession, ConnectionLostMidDownloadKeepsThePartialFile)
{
    FtRig rig;
    const QByteArray data = Noise(8192 * 20, 5);
    WriteFile(rig.remote.filePath("cut.bin"), data);
    // Six whole blocks pass before the cut, so the partial holds exactly 8192*6 bytes and no final
    // file appears.
    rig.server->closeAfterBytes = 8192 * 6;
    ASSERT_TRUE(rig.Start());
    rig.ft->StartDownloads("C:\\", {"cut.bin"}, rig.local.path());
    ASSERT_TRUE(WaitUntil([&] { return rig.HistoryHas("the connection was lost"); }));
    EXPECT_FALSE(QFileInfo::exists(rig.local.filePath("cut.bin")));
    EXPECT_EQ(ReadFile(rig.local.filePath("!LMVWPFT-cut.bin")), data.left(8192 * 6));
    EXPECT_FALSE(rig.ft->Busy());
}

TEST(FtSession, ASilentServerEndsTheDownloadAndTheSessionGoesOn)
{
    FtRig rig;
    // The header claims 20000 bytes but only 8192 ever come. With m_silenceSeconds at 1, the
    // engine gives up after a second of silence.
    ScriptDownload(*rig.server, Header("C:\\quiet.bin", 20000), FtServer::message(FilePacket, 0, 0, Noise(8192, 3)));
    ASSERT_TRUE(rig.Start());
    rig.ft->m_silenceSeconds = 1;
    ASSERT_TRUE(rig.Download({"quiet.bin"}));
    EXPECT_TRUE(rig.HistoryHas("no data from the Remote Machine for 1 seconds"));
    EXPECT_TRUE(rig.HistoryHas("failed on Remote Machine"));
    EXPECT_EQ(ReadFile(rig.local.filePath("!LMVWPFT-quiet.bin")), Noise(8192, 3));   // kept for resume
    EXPECT_EQ(rig.server->count(Abort, 3), 2);      // the access query and the abort
    rig.server->clearHook();
    EXPECT_TRUE(rig.List("C:\\"));
}

TEST(FtSession, StopDuringADownloadSendsOneAbortAndRemovesThePartialFile)
{
    FtRig rig;
    const QByteArray data = Noise(8192 * 4, 6);
    WriteFile(rig.remote.filePath("s.bin"), data);
    // The server waits for the stop before it sends the rest.
    std::atomic<bool>* stopNow = new std::atomic<bool>(false);
    rig.server->hook = [&rig, data, stopNow](FtServer& s, const FtServer::Msg& m) {
        if (m.type == DownloadRequest) {
            s.send(Header("C:\\s.bin", data.size()));
            return true;
        }
        if (m.type == FileHeader && m.size != -1) {
            s.send(FtServer::message(FilePacket, 0, 0, data.left(8192)));
            // Stop is queued to context on the test thread. The hook then waits up to 5 s for
            // stopNow before sending a second block, so the engine's abort is read only after the
            // hook returns.
            QMetaObject::invokeMethod(&rig.context, [&rig] { rig.ft->Stop(); });
            for (int i = 0; i < 500 && !stopNow->load(); ++i)
                QThread::msleep(10);
            s.send(FtServer::message(FilePacket, 0, 0, data.mid(8192, 8192)));
            return true;
        }
        // The engine's abort after a file header gets an abort back. The access-query abort before
        // any header gets the default answer.
        if (m.type == Abort && m.param == 3 && s.count(FileHeader) > 0) {
            s.send(FtServer::message(Abort, 0, 0));
            return true;
        }
        return false;
    };
    ASSERT_TRUE(rig.Start());
    rig.ft->StartDownloads("C:\\", {"s.bin"}, rig.local.path());
    // Waits until the header has gone out and the engine reports itself busy.
    ASSERT_TRUE(WaitUntil([&] { return rig.ft->Busy() && rig.server->count(FileHeader) == 1; }));
    stopNow->store(true);
    ASSERT_TRUE(WaitUntil([&] { return rig.finished > 0; }));
    EXPECT_EQ(rig.server->count(Abort, 3) - 1, 1);        // the access query is the other one
    EXPECT_TRUE(rig.HistoryHas("Transfer interrupted by user"));
    EXPECT_TRUE(QDir(rig.local.path()).isEmpty());
    rig.server->clearHook();
    delete stopNow;
}

TEST(FtSession, AnInvalidChecksumListIsIgnoredOnUpload)
{
    FtRig rig;
    const QByteArray data = Noise(8192 * 2, 8);
    WriteFile(rig.local.filePath("c.bin"), data);
    rig.server->hook = [](FtServer& s, const FtServer::Msg& m) {
        if (m.type == UploadOffer)
            s.send(FtServer::message(Checksums, 0, 0, QByteArray(4 * 50, '\x01')));   // 50 sums for 3 blocks
        return false;
    };
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Upload({"c.bin"}));
    EXPECT_TRUE(rig.lastOk);
    EXPECT_EQ(ReadFile(rig.remote.filePath("c.bin")), data);
    EXPECT_TRUE(rig.HistoryHas("invalid checksum list"));
}

TEST(FtSession, AFolderWithAnUnreadableFileIsNotSent)
{
    FtRig rig;
    ASSERT_TRUE(rig.Start());
    WriteFile(rig.local.filePath("prot/secret"), "x");
    // Mode 0 makes the file unreadable unless the process can read everything, which the access()
    // call checks.
    chmod(QFile::encodeName(rig.local.filePath("prot/secret")).constData(), 0);
    if (access(QFile::encodeName(rig.local.filePath("prot/secret")).constData(), R_OK) == 0)
        GTEST_SKIP() << "running with rights that read everything";
    ASSERT_TRUE(rig.Upload({"[ prot ]"}));
    EXPECT_TRUE(rig.HistoryHas("ERROR during compression of Local Folder ( some files are protected)"));
    EXPECT_FALSE(rig.lastOk);
    // The server records exactly one UploadOffer.
    EXPECT_EQ(rig.server->count(UploadOffer), 1);
}
