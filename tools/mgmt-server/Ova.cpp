/*
 * Reads and writes OVA templates, which are tar archives holding an OVF descriptor and one disk
 * image. readOva walks the tar headers, checks each member, requires the descriptor to be the
 * first member, and passes it to parseOvf to get CPU count, memory, disk capacity and the disk's
 * member name. extractMember then copies that disk out using the offset and size recorded by
 * readOva. For export, makeOvf builds a descriptor from an OvfInfo. writeOva writes it and a disk
 * file as a two-member archive in the layout that readOva accepts.
 */
#include "Ova.h"
#include "Storage.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <fcntl.h>
#include <unistd.h>

namespace mgmt {

namespace {

// Tar headers and data are laid out in 512-byte blocks, and every member's data is padded up to a
// multiple of this.
const int block = 512;

// Parses a tar numeric field: it skips leading spaces, reads octal digits, and then allows only
// spaces or NULs. For example, "00000001750 " gives 1000. ok is false when there are no digits or
// any other byte is present, and the 2^50 guard stops the value from growing past that.
qint64 octal(const char* field, int length, bool* ok)
{
    qint64 n = 0;
    int i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (n > (qint64(1) << 50)) {
            *ok = false;
            return 0;
        }
        n = n * 8 + (field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i)
        if (field[i] != ' ' && field[i] != '\0') {
            *ok = false;
            return 0;
        }
    *ok = digits;
    return n;
}

// Header strings stop at the first NUL, or fill the whole field when there is none.
QString headerText(const char* field, int length)
{
    int n = 0;
    while (n < length && field[n])
        ++n;
    return QString::fromUtf8(field, n);
}

// The tar checksum is the byte sum of the 512-byte header with the 8-byte checksum field at
// 148..155 counted as spaces, compared with the octal value stored there.
bool checksumOk(const char* h)
{
    bool ok = false;
    const qint64 stored = octal(h + 148, 8, &ok);
    if (!ok)
        return false;
    qint64 sum = 0;
    for (int i = 0; i < block; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    return sum == stored;
}

// Writes value as zero-padded octal in length-1 digits followed by a NUL. For example, length 12
// holds 11 digits.
void putOctal(char* field, int length, qint64 value)
{
    const QByteArray text = QByteArray::number(value, 8).rightJustified(length - 1, '0');
    memcpy(field, text.constData(), size_t(length - 1));
    field[length - 1] = '\0';
}

// Builds a ustar header for a plain file with mode 0644, uid, gid and mtime 0, typeflag '0', and a
// name cut to 99 bytes so a NUL always follows it.
QByteArray header(const QString& name, qint64 size)
{
    QByteArray h(block, '\0');
    const QByteArray n = name.toUtf8().left(99);
    memcpy(h.data(), n.constData(), size_t(n.size()));
    putOctal(h.data() + 100, 8, 0644);
    putOctal(h.data() + 108, 8, 0);
    putOctal(h.data() + 116, 8, 0);
    putOctal(h.data() + 124, 12, size);
    putOctal(h.data() + 136, 12, 0);
    h[156] = '0';
    memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is summed while its own field holds spaces, matching checksumOk. It is then
    // stored as six digits, a NUL and a space.
    memset(h.data() + 148, ' ', 8);
    qint64 sum = 0;
    for (char c : h)
        sum += static_cast<unsigned char>(c);
    putOctal(h.data() + 148, 7, sum);
    h[155] = ' ';
    return h;
}

// Matches attributes by local name only, so the lookup works whatever namespace prefix the
// descriptor uses.
QString attrLocal(const QXmlStreamReader& r, const char* local)
{
    for (const auto& a : r.attributes())
        if (a.name() == QLatin1String(local))
            return a.value().toString();
    return {};
}

// "byte * 2^20" and friends: the factor the descriptor's units stand for.
qint64 unitFactor(const QString& units, qint64 fallback)
{
    // Spaces are stripped and case is lowered first, so "byte * 2^20" becomes "byte*2^20". Its
    // exponent "20" then gives 1<<20. Unknown units return -1, and empty units return the caller's
    // fallback.
    const QString u = QString(units).remove(' ').toLower();
    if (u.isEmpty())
        return fallback;
    if (u == "byte" || u == "bytes")
        return 1;
    if (u.startsWith("byte*2^")) {
        bool ok = false;
        const int e = u.mid(7).toInt(&ok);
        return ok && e >= 0 && e <= 40 ? qint64(1) << e : -1;
    }
    if (u == "kilobytes" || u == "kb")
        return 1024;
    if (u == "megabytes" || u == "mb")
        return qint64(1) << 20;
    if (u == "gigabytes" || u == "gb")
        return qint64(1) << 30;
    return -1;
}

}  // namespace

// Streams through the descriptor once, collecting File hrefs, Disk attributes and
// VirtualHardwareSection items. The disk and size checks run after the whole document has been
// read.
std::optional<OvfInfo> parseOvf(const QByteArray& descriptor, QString* error)
{
    QXmlStreamReader r(descriptor);
    OvfInfo info;
    QMap<QString, QString> fileHrefs;    // file id -> member
    QStringList diskFiles;
    QString capacity, capacityUnits;
    int disks = 0;
    int resourceType = 0;
    QString quantity, allocationUnits;
    bool inItem = false;
    // Holds the most recent start element's local name. It is cleared on every end element, so
    // text that follows a closing tag is not credited to it.
    QString element;
    while (!r.atEnd()) {
        const auto t = r.readNext();
        if (t == QXmlStreamReader::StartElement) {
            element = r.name().toString();
            // File ids map to hrefs so that the Disk's fileRef can be turned into an archive
            // member name after parsing.
            if (element == "File")
                fileHrefs.insert(attrLocal(r, "id"), attrLocal(r, "href"));
            else if (element == "Disk") {
                // Each Disk element is counted, but capacity and units keep only the last disk's
                // values. The check after the loop rejects anything other than exactly one disk.
                ++disks;
                diskFiles << attrLocal(r, "fileRef");
                capacity = attrLocal(r, "capacity");
                capacityUnits = attrLocal(r, "capacityAllocationUnits");
            } else if (element == "OperatingSystemSection")
                info.osId = attrLocal(r, "id");
            else if (element == "VirtualSystem" && info.name.isEmpty())
                info.name = attrLocal(r, "id");
            else if (element == "Item") {
                // Item fields are reset at each Item start so that values from one hardware item
                // never leak into the next.
                inItem = true;
                resourceType = 0;
                quantity.clear();
                allocationUnits.clear();
            }
        } else if (t == QXmlStreamReader::Characters && !r.isWhitespace()) {
            const QString text = r.text().toString().trimmed();
            // A Description is taken as the OS description only once an OperatingSystemSection id
            // has been seen, and only the first such text counts.
            if (element == "Description" && !inItem && info.osDescription.isEmpty() && !info.osId.isEmpty())
                info.osDescription = text;
            else if (element == "Name" && !inItem)
                info.name = text;
            else if (inItem && element == "ResourceType")
                resourceType = text.toInt();
            else if (inItem && element == "VirtualQuantity")
                quantity = text;
            else if (inItem && element == "AllocationUnits")
                allocationUnits = text;
        } else if (t == QXmlStreamReader::EndElement) {
            if (r.name() == QLatin1String("Item")) {
                inItem = false;
                bool ok = false;
                const qint64 q = quantity.toLongLong(&ok);
                // Resource type 3 is read as the CPU count. Values outside 1..256 are ignored
                // without an error, and cpus keeps its earlier value.
                if (ok && resourceType == 3 && q >= 1 && q <= 256)
                    info.cpus = int(q);
                if (ok && resourceType == 4) {
                    // Resource type 4 is memory, and units default to 2^20 when absent. For
                    // example, 4 with "byte*2^30" gives 4*2^30>>20 = 4096 MB. The q < 2^40/f test
                    // keeps q*f from overflowing and yields 0 otherwise, which then fails the 4
                    // MB..4 TiB range.
                    const qint64 f = unitFactor(allocationUnits, qint64(1) << 20);
                    const qint64 mb = f > 0 && q > 0 && q < (qint64(1) << 40) / f ? q * f >> 20 : 0;
                    if (mb < 4 || mb > 4 * 1024 * 1024) {
                        *error = QStringLiteral("模板的内存大小不对");
                        return std::nullopt;
                    }
                    info.memoryMB = int(mb);
                }
            }
            element.clear();
        }
    }
    if (r.hasError()) {
        *error = QStringLiteral("模板的描述文件不对: %1").arg(r.errorString());
        return std::nullopt;
    }
    // When no Disk was seen, diskFiles.value(0) is an empty string, so contains also fails for a
    // missing disk.
    if (disks != 1 || !fileHrefs.contains(diskFiles.value(0))) {
        *error = QStringLiteral("模板必须正好有一个硬盘");
        return std::nullopt;
    }
    info.diskHref = fileHrefs.value(diskFiles.value(0));
    bool ok = false;
    const qint64 c = capacity.toLongLong(&ok);
    const qint64 f = unitFactor(capacityUnits, 1);
    // Capacity must be positive with known units, and c*f is bounded at 2^50 bytes before
    // multiplying so that the product cannot overflow.
    if (!ok || c <= 0 || f <= 0 || c > (qint64(1) << 50) / f) {
        *error = QStringLiteral("模板的硬盘大小不对");
        return std::nullopt;
    }
    info.capacityBytes = c * f;
    // The name comes from VirtualSystem's id and is replaced by any Name text found outside an
    // Item; it is then cut to 64 characters.
    info.name = info.name.left(64);
    return info;
}

// Walks the archive header by header using the file size as a bound, so no member can claim data
// past the end of the file. Only member offsets and sizes are kept, with the descriptor as the
// single member read into memory.
std::optional<OvaContents> readOva(const QString& path, qint64 maxCapacity, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("不能读模板 %1").arg(path);
        return std::nullopt;
    }
    const qint64 fileSize = f.size();
    QList<OvaMember> members;
    QByteArray descriptor;
    qint64 pos = 0;
    while (true) {
        if (pos + block > fileSize) {
            *error = QStringLiteral("模板文件不完整");
            return std::nullopt;
        }
        f.seek(pos);
        const QByteArray h = f.read(block);
        if (h.size() != block) {
            *error = QStringLiteral("模板文件不完整");
            return std::nullopt;
        }
        // A block of all zeros marks the end of the archive. A file that ends before such a block
        // is reported as incomplete above.
        if (h.count('\0') == block)
            break;   // end of the archive
        if (!checksumOk(h.constData())) {
            *error = QStringLiteral("模板不是 tar 格式");
            return std::nullopt;
        }
        QString name = headerText(h.constData(), 100);
        // For ustar headers, a non-empty prefix field at 345 is joined to the 100-byte name with a
        // slash.
        if (h.mid(257, 5) == "ustar") {
            const QString prefix = headerText(h.constData() + 345, 155);
            if (!prefix.isEmpty())
                name = prefix + '/' + name;
        }
        bool ok = false;
        const qint64 size = octal(h.constData() + 124, 12, &ok);
        const char type = h.at(156);
        // The size must fit in the bytes left after this header. This also makes the later
        // position arithmetic stay inside the file.
        if (!ok || size < 0 || size > fileSize - pos - block) {
            *error = QStringLiteral("模板里 %1 的大小不对").arg(name.left(100));
            return std::nullopt;
        }
        if (type != '0' && type != '\0') {
            *error = QStringLiteral("模板里只能有普通文件: %1").arg(name.left(100));
            return std::nullopt;
        }
        if (!safeElement(name, 100)) {
            *error = QStringLiteral("模板里的文件名不对: %1").arg(name.left(100));
            return std::nullopt;
        }
        // Duplicate names are rejected so that the lookup of the disk member by name further down
        // can match only one member.
        for (const auto& m : members)
            if (m.name == name) {
                *error = QStringLiteral("模板里有重名的文件: %1").arg(name);
                return std::nullopt;
            }
        if (members.size() >= maxOvaMembers) {
            *error = QStringLiteral("模板里的文件太多");
            return std::nullopt;
        }
        const bool isDescriptor = name.endsWith(".ovf", Qt::CaseInsensitive);
        // The descriptor is accepted only as the first member. A later .ovf fails here because
        // members is already non-empty, and any other first member fails in the else branch.
        if (isDescriptor) {
            if (!members.isEmpty()) {
                *error = QStringLiteral("模板的描述文件必须唯一，并且在最前面");
                return std::nullopt;
            }
            if (size > maxDescriptorBytes) {
                *error = QStringLiteral("模板的描述文件太大");
                return std::nullopt;
            }
            // The file position sits just after this header, so this reads the descriptor's data
            // directly.
            descriptor = f.read(size);
        } else if (members.isEmpty()) {
            *error = QStringLiteral("模板的描述文件必须在最前面");
            return std::nullopt;
        }
        members.append({name, pos + block, size});
        // Skips the header plus the data rounded up to whole blocks. For example, size 1000 moves
        // pos forward by 512 + 1024.
        pos += block + (size + block - 1) / block * block;
    }
    if (members.isEmpty()) {
        *error = QStringLiteral("模板是空的");
        return std::nullopt;
    }
    const auto ovf = parseOvf(descriptor, error);
    if (!ovf)
        return std::nullopt;
    if (ovf->capacityBytes > maxCapacity) {
        *error = QStringLiteral("模板的硬盘太大: %1 GB").arg(ovf->capacityBytes >> 30);
        return std::nullopt;
    }
    OvaContents out;
    out.ovf = *ovf;
    for (const auto& m : members)
        if (m.name == ovf->diskHref)
            out.disk = m;
    // A disk member that is missing or has zero size is rejected, because the disk's data is what
    // gets extracted later.
    if (out.disk.name.isEmpty() || out.disk.size == 0) {
        *error = QStringLiteral("模板里没有它的硬盘 %1").arg(ovf->diskHref.left(100));
        return std::nullopt;
    }
    return out;
}

// Writes the subset of OVF that parseOvf reads back: one File/Disk pair linked by fileRef, a
// VirtualSystem id and Name, and CPU (type 3) and memory (type 4) Items. Memory is given in "byte
// * 2^20", so unitFactor turns it back into megabytes.
QByteArray makeOvf(const OvfInfo& info, qint64 diskFileBytes)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    const QString ovf = "http://schemas.dmtf.org/ovf/envelope/1";
    const QString rasd = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData";
    w.writeStartDocument();
    w.writeNamespace(ovf, "ovf");
    w.writeNamespace(rasd, "rasd");
    w.writeStartElement(ovf, "Envelope");
    w.writeAttribute(ovf, "version", "1.0");
    w.writeStartElement(ovf, "References");
    w.writeEmptyElement(ovf, "File");
    w.writeAttribute(ovf, "id", "file1");
    w.writeAttribute(ovf, "href", info.diskHref);
    w.writeAttribute(ovf, "size", QString::number(diskFileBytes));
    w.writeEndElement();
    w.writeStartElement(ovf, "DiskSection");
    w.writeTextElement(ovf, "Info", "Virtual disks");
    w.writeEmptyElement(ovf, "Disk");
    w.writeAttribute(ovf, "diskId", "vmdisk1");
    w.writeAttribute(ovf, "fileRef", "file1");
    w.writeAttribute(ovf, "capacity", QString::number(info.capacityBytes));
    w.writeAttribute(ovf, "capacityAllocationUnits", "byte");
    // No format identifier: the reader finds the disk's format from the disk itself.
    w.writeEndElement();
    w.writeStartElement(ovf, "VirtualSystem");
    w.writeAttribute(ovf, "id", info.name);
    w.writeTextElement(ovf, "Info", "A virtual machine");
    w.writeTextElement(ovf, "Name", info.name);
    w.writeStartElement(ovf, "OperatingSystemSection");
    // An empty OS id is written as "0".
    w.writeAttribute(ovf, "id", info.osId.isEmpty() ? "0" : info.osId);
    w.writeTextElement(ovf, "Info", "The guest operating system");
    w.writeTextElement(ovf, "Description", info.osDescription);
    w.writeEndElement();
    w.writeStartElement(ovf, "VirtualHardwareSection");
    w.writeTextElement(ovf, "Info", "Virtual hardware requirements");
    auto item = [&](int id, int type, const QString& name, qint64 quantity, const QString& units) {
        w.writeStartElement(ovf, "Item");
        if (!units.isEmpty())
            w.writeTextElement(rasd, "AllocationUnits", units);
        w.writeTextElement(rasd, "ElementName", name);
        w.writeTextElement(rasd, "InstanceID", QString::number(id));
        w.writeTextElement(rasd, "ResourceType", QString::number(type));
        w.writeTextElement(rasd, "VirtualQuantity", QString::number(quantity));
        w.writeEndElement();
    };
    item(1, 3, QStringLiteral("%1 virtual CPU").arg(info.cpus), info.cpus, "hertz * 10^6");
    item(2, 4, QStringLiteral("%1 MB of memory").arg(info.memoryMB), info.memoryMB, "byte * 2^20");
    // The disk Item, type 17, refers to the Disk element through HostResource and has no quantity.
    w.writeStartElement(ovf, "Item");
    w.writeTextElement(rasd, "ElementName", "disk1");
    w.writeTextElement(rasd, "HostResource", "ovf:/disk/vmdisk1");
    w.writeTextElement(rasd, "InstanceID", "3");
    w.writeTextElement(rasd, "ResourceType", "17");
    w.writeEndElement();
    w.writeEndElement();   // VirtualHardwareSection
    w.writeEndElement();   // VirtualSystem
    w.writeEndElement();   // Envelope
    w.writeEndDocument();
    return out;
}

// Copies one member's byte range from the archive into a new file. report is called with (done,
// total) before the first chunk and after each chunk; returning false stops the copy, and the
// partial file is then removed.
bool extractMember(const QString& ova, const OvaMember& member, const QString& dst,
                   const std::function<bool(qint64, qint64)>& report, QString* error)
{
    QFile in(ova);
    if (!in.open(QIODevice::ReadOnly) || !in.seek(member.offset)) {
        *error = QStringLiteral("不能读模板 %1").arg(ova);
        return false;
    }
    // O_EXCL makes the call fail if dst already exists, and O_NOFOLLOW refuses a symlink as the
    // last path element.
    const int fd = ::open(QFile::encodeName(dst).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = QStringLiteral("不能写 %1").arg(dst);
        return false;
    }
    QFile out;
    out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    qint64 done = 0;
    bool ok = report(0, member.size);
    while (ok && done < member.size) {
        // Reads at most 4 MiB at a time. An empty read before the member's size is reached is
        // treated as a failure.
        const QByteArray chunk = in.read(std::min<qint64>(member.size - done, qint64(4) << 20));
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
            *error = QStringLiteral("解开模板失败");
            ok = false;
            break;
        }
        done += chunk.size();
        ok = report(done, member.size);
    }
    out.close();
    if (!ok)
        QFile::remove(dst);
    return ok;
}

// Writes a new archive with the descriptor first and the disk second, each padded to whole blocks,
// followed by two zero blocks that mark the end. This is the order readOva requires.
bool writeOva(const QString& path, const QString& ovfName, const QByteArray& descriptor, const QString& diskName,
              const QString& diskFile, const std::function<bool(qint64, qint64)>& report, QString* error)
{
    QFile disk(diskFile);
    if (!disk.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("不能读 %1").arg(diskFile);
        return false;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = QStringLiteral("不能写 %1").arg(path);
        return false;
    }
    QFile out;
    out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    // Padding is (512 - size % 512) % 512 zero bytes. For example, size 1000 gets 24 bytes and
    // size 1024 gets none.
    auto pad = [&](qint64 size) { return out.write(QByteArray(int((block - size % block) % block), '\0')) >= 0; };
    bool ok = out.write(header(ovfName, descriptor.size())) == block && out.write(descriptor) == descriptor.size()
              && pad(descriptor.size()) && out.write(header(diskName, disk.size())) == block;
    const qint64 total = disk.size();
    qint64 done = 0;
    while (ok && done < total) {
        // The disk header uses disk.size() taken before the copy. The loop stops when that many
        // bytes are done or a read returns empty.
        const QByteArray chunk = disk.read(qint64(4) << 20);
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
            ok = false;
            break;
        }
        done += chunk.size();
        ok = report(done, total);
    }
    ok = ok && pad(total) && out.write(QByteArray(2 * block, '\0')) == 2 * block && out.flush();
    ::fsync(out.handle());
    out.close();
    if (!ok) {
        // A generic message is set only when error is still empty, so any message already in it is
        // kept. The partial file is then removed.
        if (error->isEmpty())
            *error = QStringLiteral("写模板失败");
        QFile::remove(path);
    }
    return ok;
}

}  // namespace mgmt
