// Desktops, provisioning, disks, folders, shares and users.
#include "Model.h"
#include "Hypervisor.h"
#include "Provisioning.h"
#include "RequiredField.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>

namespace mgmt {

namespace {

// Handles machine creation, cloning, deletion and export, templates and OS types, disks, the host
// folder tree, shared folders and user accounts. Creation and cloning build a Machine with
// newMachine, whose id and console port are derived from the machines in sim_ and those pending in
// operations_, and park it in an operation; createvmend or clonevmend adds it to sim_->machineList
// only after that operation is finished. A disk is added in two steps: addMediumDisk reserves a
// file and port in sim_->unattachedMedia, and addDiskToVm attaches it. Paths are normalised by
// splitPath and looked up in sim_->files through findPath.
const int maxMachines = 500;
const int maxUsers = 500;
const int maxOperations = 1000;

// Machine and user names become folder and file names on the host: no
// separators, and no leading dot, so that "." and ".." never name a folder.
bool validName(const QString& name)
{
    // The first character excludes the dot and up to 63 more may follow, so names are 1 to 64
    // characters long; "pc01" and "a.b" pass, while ".a", "a/b" and a 65-character name fail.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$"));
    return re.match(name).hasMatch();
}

// A share's name as the guest sees it: one path element.
bool validShareName(const QString& name)
{
    // Any characters are allowed except the two separators and NUL, up to 255 of them, with "."
    // and ".." excluded.
    return !name.isEmpty() && name.size() <= 255 && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains('\\') && !name.contains('/') && !name.contains(QChar(0));
}

bool parseInt(const QString& text, int min, int max, int* out)
{
    bool ok = false;
    // Surrounding spaces are ignored. On a non-number or a value outside min..max, *out is left as
    // it was. Example: " 8 " with range 1..16 stores 8, while "17" stores nothing.
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < min || n > max)
        return false;
    *out = n;
    return true;
}

QStringList splitPath(const QString& path)
{
    // Both separators count and empty parts are dropped, so "D:/VMs//a/" gives D:, VMs and a;
    // joining the parts with a backslash gives the normalised form that the setters store.
    return QString(path).replace('/', '\\').split('\\', Qt::SkipEmptyParts);
}

QString fileName(const QString& path)
{
    const QStringList parts = splitPath(path);
    // An empty path, or one made only of separators, gives an empty name.
    return parts.isEmpty() ? QString() : parts.last();
}

}  // namespace

bool Model::nameTaken(const QString& name) const
{
    // A name clashes case-insensitively with existing machines and with the names held by
    // operations that are neither cancelled nor ended, so two pending creations cannot claim the
    // same name.
    for (const auto& m : hv_->machines())
        if (m.name.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    for (const auto& op : operations_)
        if (!op.cancelled && !op.ended && !op.name.isEmpty() && op.name.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    // Provisioning reservations are consulted only when there is no sim_.
    if (Provisioning* p = sim_ ? nullptr : hv_->provisioning())
        return p->nameReserved(name);
    return false;
}

QString Model::nextMachineId() const
{
    int top = 0;
    // An id that is not a number counts as 0. Example: machines 3 and 7 and a pending copy with id
    // 8 give "9".
    for (const auto& m : sim_->machineList)
        top = std::max(top, m.id.toInt());
    for (const auto& op : operations_)
        top = std::max(top, op.pending.id.toInt());
    return QString::number(top + 1);
}

int Model::nextVrdePort() const
{
    // Starts from 5000, so the first port handed out is 5001. Pending machines count as well, so
    // two creations in a row get different ports.
    int top = 5000;
    for (const auto& m : sim_->machineList)
        top = std::max(top, m.vrdePort);
    for (const auto& op : operations_)
        top = std::max(top, op.pending.vrdePort);
    return top + 1;
}

Machine Model::newMachine(const QString& name, const QString& os, int cpu, int mem, int diskGB) const
{
    Machine m;
    m.id = nextMachineId();
    m.name = name;
    m.os = os;
    m.cpu = cpu;
    m.mem = mem;
    m.vrdePort = nextVrdePort();
    // The MAC is the prefix 080027 followed by the id in six upper-case hex digits; id 10 gives
    // 08002700000A.
    m.mac = QStringLiteral("080027%1").arg(m.id.toInt(), 6, 16, QLatin1Char('0')).toUpper();
    // An empty default folder falls back to D:\VMs, and the system disk goes into a subfolder
    // named after the machine.
    const QString folder = sim_->host.defaultMachineFolder.isEmpty() ? QStringLiteral("D:\\VMs") : sim_->host.defaultMachineFolder;
    Disk system;
    // Port 0 marks the system disk, which deleteMediumDisk refuses to remove.
    system.port = 0;
    system.name = name + QStringLiteral(".vdi");
    system.location = folder + '\\' + name + '\\' + system.name;
    system.type = QStringLiteral("Normal");
    // Sizes are kept in MB, so 100 GB gives 102400; the used size always starts at 2 GiB.
    system.logicalSizeMB = qint64(diskGB) * 1024;
    system.usedBytes = qint64(2) * 1024 * 1024 * 1024;
    m.disks.append(system);
    return m;
}

const FileNode* Model::findPath(const QString& path) const
{
    const QStringList parts = splitPath(path);
    if (parts.isEmpty())
        return nullptr;
    // Each path element is matched case-insensitively against one level of sim_->files; the first
    // match wins and the walk descends into its children, while a missing element ends with
    // nullptr.
    const QList<FileNode>* level = &sim_->files;
    const FileNode* found = nullptr;
    for (const QString& part : parts) {
        found = nullptr;
        for (const auto& n : *level)
            if (n.name.compare(part, Qt::CaseInsensitive) == 0) {
                found = &n;
                break;
            }
        if (!found)
            return nullptr;
        level = &found->children;
    }
    // The result may be a file or a folder, so each caller checks isDir itself.
    return found;
}

Result Model::getvmruntimedata(const Fields& fields, const QString&)
{
    REQUIRE(name, "vmname");
    const auto m = visibleMachine(name);
    // Besides passing visibleMachine, the stored name must match exactly, case included.
    if (!m || m->name != name)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    const ConsolePort console = hv_->console(*m);
    // The port is reported as 0 whenever the console is not active.
    QJsonObject info{{"active", console.active}, {"port", console.active ? console.port : 0}};
    // Only a console that speaks something else names its protocol.
    if (!console.protocol.isEmpty())
        info["protocol"] = console.protocol;
    // Only status 1 counts as Running; any other value reads as PoweredOff.
    return Result::success(QJsonObject{{"name", m->name},
                                       {"state", m->status == 1 ? "Running" : "PoweredOff"},
                                       {"VRDEServerInfo", info}});
}

Result Model::guestProperties(const Fields& fields, const QString&)
{
    REQUIRE(name, "vm");
    const QString pattern = fieldValue(fields, "pattern").value_or(QString());
    const auto m = visibleMachine(name);
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    const QList<QPair<QString, QString>> props = hv_->guestProperties(*m);
    QRegularExpression re;
    if (!pattern.isEmpty()) {
        // Patterns use "*" and "?" wildcards, "|" separates alternatives.
        QStringList alternatives;
        for (const QString& p : pattern.split('|')) {
            QString rx;
            // Every character other than * and ? is escaped so that it matches literally. Example:
            // "Net*|Os?" becomes ^(?:Net.*|Os.)$.
            for (const QChar c : p)
                rx += c == '*' ? QStringLiteral(".*") : c == '?' ? QStringLiteral(".") : QRegularExpression::escape(c);
            alternatives << rx;
        }
        // The anchors make each alternative match the whole property name, not just part of it.
        re.setPattern("^(?:" + alternatives.join('|') + ")$");
    }
    QJsonArray names, values;
    for (const auto& p : props) {
        if (!pattern.isEmpty() && !re.match(p.first).hasMatch())
            continue;
        names.append(p.first);
        values.append(p.second);
    }
    // The reply is two parallel arrays, names then values, in the order that hv_->guestProperties
    // gave; an empty pattern keeps every property.
    return Result::success(QJsonArray{names, values});
}

Result Model::cancreatevm(const Fields&, const QString&)
{
    REQUIRE_ADMIN();
    // Only the machine count and free memory are checked here.
    if (hv_->machines().size() >= maxMachines)
        return Result::failure(code::refused, QStringLiteral("计算机数量已达上限"));
    if (freeMemoryMB() < 128)
        return Result::failure(code::refused, QStringLiteral("服务器内存不足，不能新建计算机"));
    // New machines go to the first host.
    const QList<HostInfo> hosts = hv_->hosts();
    // The address comes from sim_ when there is one, else from the first host, else 127.0.0.1.
    const QString address = sim_ ? sim_->host.address : hosts.isEmpty() ? QStringLiteral("127.0.0.1") : hosts.first().address;
    return Result::success(QJsonObject{{"vmsip", address}, {"hostDetails", hostDetails()}});
}

Result Model::checkmultivmname(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "name");
    REQUIRE(countText, "newvmcount");
    int count = 0;
    // With the count limited to 1..99, the suffix below is always exactly two digits.
    if (!parseInt(countText, 1, 99, &count))
        return Result::failure(code::badRequest, QStringLiteral("计算机个数不对: %1").arg(countText));
    if (!validName(name))
        return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(name));
    QStringList taken;
    for (int k = 1; k <= count; ++k) {
        // Each candidate is the base name plus a zero-padded number: "pc" with count 3 checks
        // pc01, pc02 and pc03.
        const QString candidate = name + QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0'));
        if (nameTaken(candidate))
            taken << candidate;
    }
    // All clashing names are reported together, separated by commas.
    if (!taken.isEmpty())
        return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(taken.join(',')));
    return Result::success();
}

Result Model::clonevm(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(srcname, "srcname");
    REQUIRE(dstname, "dstname");
    Machine* src = machineByName(srcname);
    if (!src)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(srcname));
    if (!validName(dstname))
        return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(dstname));
    if (nameTaken(dstname))
        return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(dstname));
    // Both the operation list (1000) and the machine count (500) are capped before anything is
    // built.
    if (operations_.size() >= maxOperations || sim_->machineList.size() >= maxMachines)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    // The copy gets a fresh id, port and MAC from newMachine; its generated system disk serves
    // only to find the new machine's folder.
    Machine copy = newMachine(dstname, src->os, src->cpu, src->mem, 0);
    // Dropping the last path element leaves the folder, so D:\VMs\pc01\pc01.vdi gives D:\VMs\pc01.
    const QString folder = splitPath(copy.disks.first().location).mid(0, splitPath(copy.disks.first().location).size() - 1).join('\\');
    copy.disks.clear();
    for (Disk d : src->disks) {
        // Port 4 holds the optical image, which the copy shares unchanged. Every other disk is
        // renamed by replacing the source name with the new one and placed in the new folder, so
        // base.vdi of machine base becomes pc01.vdi.
        if (d.port != 4) {
            d.name = QString(d.name).replace(src->name, dstname);
            d.location = folder + '\\' + d.name;
        }
        copy.disks.append(d);
    }
    const QString srcId = src->id;
    Operation& op = startOperation("clonevm");
    op.machineId = srcId;
    op.name = dstname;
    // The machine waits inside the operation, where nameTaken and nextMachineId see it until
    // clonevmend adds it to the list.
    op.pending = copy;
    return Result::success(QJsonObject{{"progress", op.id},
                                       {"dstname", dstname},
                                       {"srchost", sim_->host.address},
                                       {"dsthost", sim_->host.address}});
}

Result Model::clonevmend(const Fields& fields, const QString&)
{
    REQUIRE(dstname, "dstname");
    for (auto& op : operations_) {
        // Only a live clone of exactly this name is considered; after a cancellation the request
        // ends in notFound.
        if (op.kind != "clonevm" || op.name != dstname || op.cancelled || op.ended)
            continue;
        // Until the operation is finished the request is refused and can be repeated.
        if (!op.finished)
            return Result::failure(code::refused, QStringLiteral("复制还没有完成: %1").arg(dstname));
        sim_->machineList.append(op.pending);
        // Marking the operation ended makes a second clonevmend for this name answer notFound and
        // removes it from nameTaken's operation check.
        op.ended = true;
        dirty_ = true;
        return Result::success(machineJson(op.pending));
    }
    return Result::failure(code::notFound, QStringLiteral("没有正在复制的计算机: %1").arg(dstname));
}

Result Model::createvm(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "name");
    // These defaults apply only when a field is missing; a value that is present but out of range
    // fails.
    int cpu = 1, mem = 2048, disk = 100;
    if (!parseInt(fieldValue(fields, "cpu").value_or("1"), 1, sim_->host.cpus, &cpu))
        return Result::failure(code::badRequest, QStringLiteral("处理器个数必须介于 1 和 %1 之间").arg(sim_->host.cpus));
    if (!parseInt(fieldValue(fields, "mem").value_or("2048"), 4, sim_->host.memorySize, &mem))
        return Result::failure(code::badRequest, QStringLiteral("内存必须介于 4 和 %1 MB 之间").arg(sim_->host.memorySize));
    if (!parseInt(fieldValue(fields, "disksize").value_or("100"), 1, 2048, &disk))
        return Result::failure(code::badRequest, QStringLiteral("硬盘大小必须介于 1 和 2048 GB 之间"));
    if (!validName(name))
        return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(name));
    if (nameTaken(name))
        return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
    if (operations_.size() >= maxOperations || sim_->machineList.size() >= maxMachines)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));

    QString os;
    if (const auto ova = fieldValue(fields, "OVApath")) {
        // The console sends the template element back as JSON text; a plain path is accepted too.
        QString path = *ova;
        const QJsonDocument doc = QJsonDocument::fromJson(ova->toUtf8());
        // Only the first array element is used as the path, and templates match on the exact path.
        if (doc.isArray())
            path = doc.array().at(0).toString();
        const auto t = std::find_if(templates_.begin(), templates_.end(), [&](const Template& x) { return x.path == path; });
        if (t == templates_.end())
            return Result::failure(code::notFound, QStringLiteral("没有这个模板: %1").arg(path));
        os = t->os;
    } else {
        // "0" and "1" are fixed Windows 7 types; any other value must be an id in osTypes_.
        const QString type = fieldValue(fields, "ostype").value_or("0");
        if (type == "0")
            os = QStringLiteral("Windows 7 (32 bit)");
        else if (type == "1")
            os = QStringLiteral("Windows 7 (64 bit)");
        else {
            const auto t = std::find_if(osTypes_.begin(), osTypes_.end(), [&](const OsType& x) { return x.id == type; });
            if (t == osTypes_.end())
                return Result::failure(code::badRequest, QStringLiteral("操作系统类型不对: %1").arg(type));
            os = t->description;
        }
    }
    // The disk size here is the system disk's, in GB, and the machine waits in the operation just
    // as in clonevm.
    Machine m = newMachine(name, os, cpu, mem, disk);
    Operation& op = startOperation("createvm");
    op.name = name;
    op.pending = m;
    return Result::success(QJsonObject{{"progress", op.id}, {"vmname", name}});
}

Result Model::createvmend(const Fields& fields, const QString&)
{
    REQUIRE(name, "vmname");
    for (auto& op : operations_) {
        if (op.kind != "createvm" || op.name != name || op.cancelled || op.ended)
            continue;
        if (!op.finished)
            return Result::failure(code::refused, QStringLiteral("新建还没有完成: %1").arg(name));
        // The closing request may still change the sizes. cpu, mem and disksize replace the
        // pending values when they are valid and are skipped otherwise, because the empty default
        // never parses.
        Machine m = op.pending;
        int n = 0;
        if (parseInt(fieldValue(fields, "cpu").value_or(""), 1, sim_->host.cpus, &n))
            m.cpu = n;
        if (parseInt(fieldValue(fields, "mem").value_or(""), 4, sim_->host.memorySize, &n))
            m.mem = n;
        // The first disk is the system disk that newMachine created; 50 gives 51200 MB.
        if (parseInt(fieldValue(fields, "disksize").value_or(""), 1, 2048, &n) && !m.disks.isEmpty())
            m.disks.first().logicalSizeMB = qint64(n) * 1024;
        sim_->machineList.append(m);
        op.ended = true;
        dirty_ = true;
        return Result::success(machineJson(m));
    }
    return Result::failure(code::notFound, QStringLiteral("没有正在新建的计算机: %1").arg(name));
}

Result Model::deletevm(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "name");
    Machine* m = machineByName(name);
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    // Any nonzero status counts as running.
    if (m->status)
        return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机").arg(name));
    // At most one live delete per machine. This call only registers the operation, and the machine
    // stays in the list.
    for (const auto& op : operations_)
        if (op.kind == "deletevm" && op.machineId == m->id && !op.cancelled && !op.ended)
            return Result::failure(code::refused, QStringLiteral("计算机 %1 正在删除").arg(name));
    if (operations_.size() >= maxOperations)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    const QString id = m->id;
    Operation& op = startOperation("deletevm");
    op.machineId = id;
    return Result::success(QJsonObject{{"progress", op.id}});
}

Result Model::exportOva(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "vmname");
    Machine* m = machineByName(name);
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    if (m->status)
        return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机").arg(name));
    // A new export is also refused once 200 templates exist.
    if (operations_.size() >= maxOperations || templates_.size() >= 200)
        return Result::failure(code::refused, QStringLiteral("正在进行的操作太多"));
    const QString id = m->id;
    Operation& op = startOperation("ExportOVA");
    op.machineId = id;
    return Result::success(QJsonObject{{"progress", op.id}});
}

Result Model::ovaInfo(const Fields&, const QString&)
{
    QJsonArray list;
    // Each template becomes [path, [os, name, cpu, memory]]; the path in first place is what
    // createvm and ovaDelete read back from an array.
    for (const auto& t : templates_)
        list.append(QJsonArray{t.path, QJsonArray{t.os, t.name, t.cpu, t.memory}});
    return Result::success(list);
}

Result Model::ovaDelete(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(ova, "OVApath");
    QString path = ova;
    const QJsonDocument doc = QJsonDocument::fromJson(ova.toUtf8());
    if (doc.isArray())
        path = doc.array().at(0).toString();
    const qsizetype before = templates_.size();
    // Every template with that exact path is removed, and the size comparison tells whether any
    // was.
    templates_.removeIf([&](const Template& t) { return t.path == path; });
    if (templates_.size() == before)
        return Result::failure(code::notFound, QStringLiteral("没有这个模板: %1").arg(path));
    dirty_ = true;
    return Result::success();
}

Result Model::getOsType(const Fields&, const QString&)
{
    QJsonObject families;
    for (const auto& t : osTypes_) {
        // QJsonObject::value returns a copy, so the family's array is read, extended and written
        // back; types keep their list order within a family.
        QJsonArray list = families.value(t.familyId).toArray();
        list.append(t.toJson());
        families[t.familyId] = list;
    }
    return Result::success(families);
}

Result Model::isoCreate(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "name");
    REQUIRE(memText, "mem");
    REQUIRE(osId, "OStype");
    REQUIRE(dvd, "DVDpath");
    REQUIRE(hdText, "hdsize");
    int mem = 0, hd = 0;
    // Unlike createvm, no operation is started; the machine is added at once.
    if (!validName(name))
        return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(name));
    if (nameTaken(name))
        return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(name));
    if (!parseInt(memText, 4, sim_->host.memorySize, &mem))
        return Result::failure(code::badRequest, QStringLiteral("内存必须介于 4 和 %1 MB 之间").arg(sim_->host.memorySize));
    if (!parseInt(hdText, 1, 2048, &hd))
        return Result::failure(code::badRequest, QStringLiteral("硬盘大小必须介于 1 和 2048 GB 之间"));
    const auto t = std::find_if(osTypes_.begin(), osTypes_.end(), [&](const OsType& x) { return x.id == osId; });
    if (t == osTypes_.end())
        return Result::failure(code::badRequest, QStringLiteral("操作系统类型不对: %1").arg(osId));
    const FileNode* image = findPath(dvd);
    // The DVD path must name an existing file in sim_->files, not a folder.
    if (!image || image->isDir)
        return Result::failure(code::notFound, QStringLiteral("没有这个镜像文件: %1").arg(dvd));
    if (sim_->machineList.size() >= maxMachines)
        return Result::failure(code::refused, QStringLiteral("计算机数量已达上限"));
    // The request carries no processor count, so the machine gets one.
    Machine m = newMachine(name, t->description, 1, mem, hd);
    Disk optical;
    // Port 4 is the optical slot that the disk methods skip, and its size is fixed at 3100 MB.
    optical.port = 4;
    optical.name = image->name;
    // The image location is stored in normalised form.
    optical.location = splitPath(dvd).join('\\');
    optical.type = QStringLiteral("DVD");
    optical.logicalSizeMB = 3100;
    optical.usedBytes = qint64(3100) * 1024 * 1024;
    m.disks.append(optical);
    sim_->machineList.append(m);
    dirty_ = true;
    return Result::success(machineJson(m));
}

Result Model::mediumGet(const Fields& fields, const QString&)
{
    REQUIRE(name, "vmname");
    // Accepts an id or a name; machines the caller may not use answer as not found.
    Machine* m = machineByIdOrName(name);
    if (!m || !mayUse(*m))
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    QJsonArray list;
    // logicalSize is sent as a string and the used size as a JSON number.
    for (const auto& d : m->disks)
        list.append(QJsonObject{{"port", d.port},
                                {"name", d.name},
                                {"logicalSize", QString::number(d.logicalSizeMB)},
                                {"type", d.type},
                                {"location", d.location},
                                {"size", double(d.usedBytes)}});
    return Result::success(list);
}

Result Model::addMediumDisk(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "vmname");
    REQUIRE(sizeText, "hdsize");
    int size = 0;
    if (!parseInt(sizeText, 1, 2048, &size))
        return Result::failure(code::badRequest, QStringLiteral("硬盘大小必须介于 1 和 2048 GB 之间"));
    Machine* m = machineByIdOrName(name);
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    QList<int> used;
    // Ports in use are those of the attached disks and of any files already reserved for this
    // machine in unattachedMedia, whose port sits in the high 32 bits.
    for (const auto& d : m->disks)
        used << d.port;
    for (auto it = sim_->unattachedMedia.begin(); it != sim_->unattachedMedia.end(); ++it)
        if (it->first == m->id)
            used << int(it->second >> 32);
    int port = -1;
    // The lowest free port from 1 to 29 is taken, skipping 4, and 0 is never offered. Example:
    // disks on 0, 1 and 4 plus a reservation on 2 give port 3.
    for (int p = 1; p < 30; ++p)
        if (p != 4 && !used.contains(p)) {
            port = p;
            break;
        }
    // Also refused when 100 reservations exist across all machines.
    if (port < 0 || sim_->unattachedMedia.size() >= 100)
        return Result::failure(code::refused, QStringLiteral("没有空闲的硬盘接口"));
    // With no disks, a dummy last element lets the default folder plus machine name survive the
    // removeLast below.
    QStringList folder = splitPath(m->disks.isEmpty() ? sim_->host.defaultMachineFolder + "\\" + m->name + "\\x"
                                                      : m->disks.first().location);
    if (!folder.isEmpty())
        folder.removeLast();
    // Example: system disk D:\VMs\pc01\pc01.vdi and port 3 give D:\VMs\pc01\pc01-disk3.vdi, and
    // port 3 with 10 GB is stored as (3 << 32) | 10240.
    const QString location = folder.join('\\') + '\\' + m->name + QStringLiteral("-disk%1.vdi").arg(port);
    // The port travels with the size: high 32 bits port, low 32 bits MB.
    sim_->unattachedMedia.insert(location, {m->id, (qint64(port) << 32) | qint64(size) * 1024});
    return Result::success(QJsonObject{{"diskfilepath", location}, {"diskport", port}});
}

Result Model::addDiskToVm(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "vmname");
    REQUIRE(location, "diskfilepath");
    REQUIRE(portText, "diskport");
    Machine* m = machineByIdOrName(name);
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    const auto it = sim_->unattachedMedia.find(location);
    // The file must have been reserved for this same machine.
    if (it == sim_->unattachedMedia.end() || it->first != m->id)
        return Result::failure(code::notFound, QStringLiteral("没有这个硬盘文件: %1").arg(location));
    int port = 0;
    // The port in the request is checked on its own: it must be 1 to 29, not 4, and free on the
    // machine.
    if (!parseInt(portText, 1, 29, &port) || port == 4)
        return Result::failure(code::badRequest, QStringLiteral("硬盘接口不对: %1").arg(portText));
    for (const auto& d : m->disks)
        if (d.port == port)
            return Result::failure(code::refused, QStringLiteral("硬盘接口 %1 已经在使用").arg(port));
    if (m->status)
        return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机").arg(m->name));
    Disk d;
    d.port = port;
    d.name = fileName(location);
    d.location = location;
    d.type = QStringLiteral("Normal");
    // The low 32 bits hold the size in MB.
    d.logicalSizeMB = it->second & 0xffffffffLL;
    d.usedBytes = 2 * 1024 * 1024;
    m->disks.append(d);
    // Sorting by port keeps the port-0 system disk first, which addMediumDisk reads through
    // first() to find the folder.
    std::sort(m->disks.begin(), m->disks.end(), [](const Disk& a, const Disk& b) { return a.port < b.port; });
    // The reservation is used up, so the same file cannot be attached twice.
    sim_->unattachedMedia.erase(it);
    dirty_ = true;
    return Result::success();
}

Result Model::setDisksize(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(sizeText, "disksize");
    REQUIRE(location, "diskfile");
    int size = 0;
    if (!parseInt(sizeText, 1, 2048, &size))
        return Result::failure(code::badRequest, QStringLiteral("硬盘大小必须介于 1 和 2048 GB 之间"));
    for (auto& m : sim_->machineList) {
        for (auto& d : m.disks) {
            // Optical images are skipped, and the location must match exactly, case included.
            if (d.location != location || d.port == 4)
                continue;
            // Disks only grow. Asking 50 GB for a 100 GB disk compares 51200 with 102400 and is
            // refused, while the same size is accepted.
            if (qint64(size) * 1024 < d.logicalSizeMB)
                return Result::failure(code::refused, QStringLiteral("硬盘容量不能调小"));
            d.logicalSizeMB = qint64(size) * 1024;
            dirty_ = true;
            return Result::success();
        }
    }
    return Result::failure(code::notFound, QStringLiteral("没有这个硬盘文件: %1").arg(location));
}

Result Model::deleteMediumDisk(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(location, "diskfilepath");
    for (auto& m : sim_->machineList) {
        for (qsizetype i = 0; i < m.disks.size(); ++i) {
            const Disk& d = m.disks.at(i);
            if (d.location != location || d.port == 4)
                continue;
            // The system disk is refused before the machine's running state is checked.
            if (d.port == 0)
                return Result::failure(code::refused, QStringLiteral("系统盘不允许删除"));
            if (m.status)
                return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机").arg(m.name));
            m.disks.removeAt(i);
            dirty_ = true;
            return Result::success();
        }
    }
    // A file attached to no machine may still be a reservation, and removing one answers success.
    if (sim_->unattachedMedia.remove(location))
        return Result::success();
    return Result::failure(code::notFound, QStringLiteral("没有这个硬盘文件: %1").arg(location));
}

Result Model::updatevm(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(id, "id");
    Machine* m = machineById(id);
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(id));
    if (m->status)
        return Result::failure(code::refused, QStringLiteral("计算机 %1 正在运行，请先关机").arg(m->name));
    // Edits go into a copy, so a rejected field leaves the machine untouched; parseInt writes
    // straight into the copy's fields.
    Machine changed = *m;
    if (const auto name = fieldValue(fields, "name")) {
        const QString n = name->trimmed();
        if (!validName(n))
            return Result::failure(code::badRequest, QStringLiteral("计算机名格式不对: %1").arg(n));
        // A change of case only, such as pc01 to PC01, skips the clash check, which would
        // otherwise find the machine itself.
        if (n.compare(m->name, Qt::CaseInsensitive) != 0 && nameTaken(n))
            return Result::failure(code::refused, QStringLiteral("计算机名已经存在: %1").arg(n));
        changed.name = n;
    }
    if (const auto cpu = fieldValue(fields, "cpu"))
        if (!parseInt(*cpu, 1, sim_->host.cpus, &changed.cpu))
            return Result::failure(code::badRequest, QStringLiteral("处理器个数必须介于 1 和 %1 之间").arg(sim_->host.cpus));
    if (const auto mem = fieldValue(fields, "mem"))
        if (!parseInt(*mem, 4, sim_->host.memorySize, &changed.mem))
            return Result::failure(code::badRequest, QStringLiteral("内存必须介于 4 和 %1 MB 之间").arg(sim_->host.memorySize));
    *m = changed;
    dirty_ = true;
    return Result::success(machineJson(*m));
}

Result Model::getVmPath(const Fields& fields, const QString&)
{
    // An empty path lists the top level of sim_->files, and a path to a file yields an empty list.
    const QString path = fieldValue(fields, "filepath").value_or(QString()).trimmed();
    const QList<FileNode>* level = &sim_->files;
    if (!path.isEmpty()) {
        const FileNode* node = findPath(path);
        if (!node)
            return Result::failure(code::notFound, QStringLiteral("没有这个目录: %1").arg(path));
        if (!node->isDir)
            return Result::success(QJsonArray());
        level = &node->children;
    }
    QJsonArray list;
    // Only element names are listed, with type 0 for a folder and 1 for a file.
    for (const auto& n : *level)
        list.append(QJsonObject{{"path", n.name}, {"type", n.isDir ? 0 : 1}});
    return Result::success(list);
}

Result Model::infoVmPath(const Fields&, const QString&)
{
    return Result::success(QJsonObject{{"defaultMachineFolder", sim_->host.defaultMachineFolder}});
}

Result Model::setVmPath(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(path, "VMapth");
    const FileNode* node = findPath(path);
    if (!node || !node->isDir)
        return Result::failure(code::notFound, QStringLiteral("没有这个目录: %1").arg(path));
    // The folder is stored in normalised form, with backslashes and no empty elements.
    sim_->host.defaultMachineFolder = splitPath(path).join('\\');
    dirty_ = true;
    return Result::success(QJsonObject{{"defaultMachineFolder", sim_->host.defaultMachineFolder}});
}

Result Model::fileShareGet(const Fields& fields, const QString&)
{
    REQUIRE(name, "vmname");
    Machine* m = machineByIdOrName(name);
    if (!m || !mayUse(*m))
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    return Result::success(QJsonObject{{"hostPath", m->shareHostPath}, {"name", m->shareName}});
}

Result Model::fileShare(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "vmname");
    REQUIRE(path, "filepath");
    Machine* m = machineByIdOrName(name);
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    const FileNode* node = findPath(path);
    if (!node || !node->isDir)
        return Result::failure(code::notFound, QStringLiteral("没有这个目录: %1").arg(path));
    QString shareName = fieldValue(fields, "name").value_or(QString()).trimmed();
    // When no share name is given, the folder's own name is used.
    if (shareName.isEmpty())
        shareName = node->name;
    if (!validShareName(shareName))
        return Result::failure(code::badRequest, QStringLiteral("共享名不对: %1").arg(shareName));
    // A machine holds one share, and a new one replaces the old.
    m->shareHostPath = splitPath(path).join('\\');
    m->shareName = shareName;
    dirty_ = true;
    return Result::success(QJsonObject{{"hostPath", m->shareHostPath}, {"name", m->shareName}});
}

Result Model::fileShareRemove(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(name, "vmname");
    Machine* m = machineByIdOrName(name);
    if (!m)
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(name));
    // The share is cleared whether or not one was set.
    m->shareHostPath.clear();
    m->shareName.clear();
    dirty_ = true;
    return Result::success();
}

Result Model::getusers(const Fields&, const QString&)
{
    REQUIRE_ADMIN();
    QJsonArray list;
    // Granted ids are joined with commas, the same form that adduser and updateuser read.
    for (const auto& u : users_)
        list.append(QJsonObject{{"user", u.name}, {"vmid", u.vmids.join(',')}});
    return Result::success(list);
}

namespace {
QStringList knownIds(const QString& text, const QList<Machine>& machines)
{
    QStringList ids;
    // Ids are trimmed, kept once in order of first appearance, and dropped unless a machine has
    // that id. Example: "3, 5,3,99" with machines 3 and 5 gives 3 and 5.
    for (const QString& id : text.split(',', Qt::SkipEmptyParts)) {
        const QString t = id.trimmed();
        if (!ids.contains(t) && std::any_of(machines.begin(), machines.end(), [&](const Machine& m) { return m.id == t; }))
            ids << t;
    }
    return ids;
}
}  // namespace

Result Model::adduser(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(user, "user");
    REQUIRE(pass, "pass");
    if (!validName(user))
        return Result::failure(code::badRequest, QStringLiteral("用户名格式不对: %1").arg(user));
    // An empty password is refused even when the field is present.
    if (pass.isEmpty())
        return Result::failure(code::badRequest, QStringLiteral("密码不能为空"));
    // Duplicates are found case-insensitively, so Bob is refused when bob exists.
    if (std::any_of(users_.begin(), users_.end(), [&](const User& u) { return u.name.compare(user, Qt::CaseInsensitive) == 0; }))
        return Result::failure(code::refused, QStringLiteral("用户已经存在: %1").arg(user));
    if (users_.size() >= maxUsers)
        return Result::failure(code::refused, QStringLiteral("用户数量已达上限"));
    // The password is stored only as its hash, and the grants keep only ids of existing machines.
    users_.append({user, hashPassword(pass), knownIds(fieldValue(fields, "vmid").value_or(QString()), hv_->machines())});
    dirty_ = true;
    return Result::success();
}

Result Model::updateuser(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(user, "user");
    const QString pass = fieldValue(fields, "pass").value_or(QString());
    const QString change = fieldValue(fields, "ischangepass").value_or("0").trimmed();
    // "1", "-1" and "true" in any case mean change; anything else, including a missing field,
    // keeps the old hash.
    const bool changePass = change == "-1" || change == "1" || change.compare("true", Qt::CaseInsensitive) == 0;
    // The user is found by exact name, case included, unlike adduser's case-insensitive clash
    // check.
    const auto u = std::find_if(users_.begin(), users_.end(), [&](const User& x) { return x.name == user; });
    if (u == users_.end())
        return Result::failure(code::notFound, QStringLiteral("没有这个用户: %1").arg(user));
    if (changePass && pass.isEmpty())
        return Result::failure(code::badRequest, QStringLiteral("密码不能为空"));
    if (changePass)
        u->passHash = hashPassword(pass);
    // The administrator uses every machine and has no grants. For the others
    // a missing list means that no machine is granted any more.
    if (u->name != "admin")
        u->vmids = knownIds(fieldValue(fields, "vmid").value_or(QString()), hv_->machines());
    dirty_ = true;
    return Result::success();
}

Result Model::delusers(const Fields& fields, const QString&)
{
    REQUIRE_ADMIN();
    REQUIRE(list, "users");
    // Empty elements are skipped, and names are not trimmed.
    const QStringList names = list.split(',', Qt::SkipEmptyParts);
    // Naming admin refuses the whole request.
    if (names.contains("admin"))
        return Result::failure(code::refused, QStringLiteral("不能删除管理员 admin"));
    QStringList missing;
    for (const QString& n : names)
        if (std::none_of(users_.begin(), users_.end(), [&](const User& u) { return u.name == n; }))
            missing << n;
    // If any name is unknown, nothing is deleted and every unknown name is reported.
    if (!missing.isEmpty())
        return Result::failure(code::notFound, QStringLiteral("没有这些用户: %1").arg(missing.join(',')));
    users_.removeIf([&](const User& u) { return names.contains(u.name); });
    // Their sessions end with them.
    for (auto it = consoleSessions_.begin(); it != consoleSessions_.end();)
        it = names.contains(it->user) ? consoleSessions_.erase(it) : std::next(it);
    dirty_ = true;
    return Result::success();
}

}  // namespace mgmt
