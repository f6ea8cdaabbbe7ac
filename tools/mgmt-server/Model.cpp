/*
 * Holds the server's state (host, users, machines, templates, OS types, files, boxes, sessions,
 * operations) and moves it between a JSON data set, in-memory members and a Store of table rows.
 * loadRoot reads a JSON root into the members and into the simulated hypervisor, and saveRoot
 * writes the same shape back. storeImage flattens the state into Store tables, and restoreImage
 * rebuilds a JSON root from them, passes it to loadRoot, then re-adds sessions and operations.
 * attachStateFile picks or imports the state file at start. callAndPersist runs each change under
 * mutex_ and writes it out, rolling memory back when the write fails.
 */
#include "Model.h"
#include "Hypervisor.h"

#include <algorithm>
#include <cstdio>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

namespace mgmt {

namespace {

// Accepts numbers, numeric strings and bools, so "12" gives 12, true gives 1, and "x", null or an
// object give the fallback.
int intOf(const QJsonValue& v, int fallback = 0)
{
    if (v.isDouble())
        return v.toInt(fallback);
    if (v.isString()) {
        bool ok = false;
        const int n = v.toString().toInt(&ok);
        return ok ? n : fallback;
    }
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    return fallback;
}

// Unlike intOf, a bool is not accepted here and gives the fallback; a double is truncated toward
// zero by the cast, so 2.9 gives 2.
qint64 int64Of(const QJsonValue& v, qint64 fallback = 0)
{
    if (v.isDouble())
        return static_cast<qint64>(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        return ok ? n : fallback;
    }
    return fallback;
}

// Numbers come back as integer text, so 42.0 gives "42" and 3.7 gives "3"; any other type gives an
// empty string, which loadRoot treats as a missing id.
QString strOf(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(static_cast<qint64>(v.toDouble()));
    return {};
}

// A node is a directory unless "file" is true, so a missing "file" key means directory. Below
// depth 32 children are dropped and the node stays as an empty directory, which bounds the
// recursion on deeply nested input.
FileNode nodeFromJson(const QJsonObject& o, int depth)
{
    FileNode n;
    n.name = o.value("name").toString();
    n.isDir = !o.value("file").toBool();
    if (n.isDir && depth < 32)
        for (const auto& c : o.value("children").toArray())
            n.children.append(nodeFromJson(c.toObject(), depth + 1));
    return n;
}

// Mirrors nodeFromJson: files carry "file": true and no children, and directories always get a
// "children" array, even an empty one.
QJsonObject nodeToJson(const FileNode& n)
{
    QJsonObject o{{"name", n.name}};
    if (!n.isDir) {
        o["file"] = true;
        return o;
    }
    QJsonArray children;
    for (const auto& c : n.children)
        children.append(nodeToJson(c));
    o["children"] = children;
    return o;
}

// Values are normalized on the way in: status becomes 0 or 1, cpu is at least 1 (default 1) and
// mem at least 4 (default 2048), so a mem of "2" loads as 4. Because the id goes through strOf, a
// numeric id such as 7 becomes "7".
Machine machineFromJson(const QJsonObject& o)
{
    Machine m;
    m.id = strOf(o.value("id"));
    m.name = o.value("name").toString();
    m.os = o.value("os").toString();
    m.status = intOf(o.value("status")) != 0 ? 1 : 0;
    m.cpu = qMax(1, intOf(o.value("cpu"), 1));
    m.mem = qMax(4, intOf(o.value("mem"), 2048));
    m.snapshotTime = int64Of(o.value("snapshotTime"));
    m.vrdePort = intOf(o.value("vrdePort"));
    m.guestIp = o.value("guestIp").toString();
    m.mac = o.value("mac").toString();
    for (const auto& dv : o.value("disks").toArray()) {
        const QJsonObject d = dv.toObject();
        Disk disk;
        disk.port = intOf(d.value("port"));
        disk.name = d.value("name").toString();
        disk.location = d.value("location").toString();
        disk.type = d.value("type").toString();
        // The JSON "logicalSize" key feeds logicalSizeMB and "size" feeds usedBytes; machineToJson
        // writes them back under the same keys.
        disk.logicalSizeMB = int64Of(d.value("logicalSize"));
        disk.usedBytes = int64Of(d.value("size"));
        m.disks.append(disk);
    }
    const QJsonObject share = o.value("share").toObject();
    m.shareHostPath = share.value("hostPath").toString();
    m.shareName = share.value("name").toString();
    return m;
}

QJsonObject machineToJson(const Machine& m)
{
    // 64-bit figures are written as doubles, because QJsonValue holds numbers as double.
    QJsonArray disks;
    for (const auto& d : m.disks)
        disks.append(QJsonObject{{"port", d.port},
                                 {"name", d.name},
                                 {"location", d.location},
                                 {"type", d.type},
                                 {"logicalSize", double(d.logicalSizeMB)},
                                 {"size", double(d.usedBytes)}});
    // A guest shutdown in progress is saved as done.
    const int status = m.stopAtMs ? 0 : m.status;
    // The keys match the ones machineFromJson reads, so a saved machine reloads with the same
    // values; stopAtMs is not saved.
    return QJsonObject{{"id", m.id},
                       {"name", m.name},
                       {"os", m.os},
                       {"status", status},
                       {"cpu", m.cpu},
                       {"mem", m.mem},
                       {"snapshotTime", double(m.snapshotTime)},
                       {"vrdePort", m.vrdePort},
                       {"guestIp", m.guestIp},
                       {"mac", m.mac},
                       {"disks", disks},
                       {"share", QJsonObject{{"hostPath", m.shareHostPath}, {"name", m.shareName}}}};
}

}  // namespace

// Without a hypervisor a simulated one is built that reads time through now(), so a clock set
// later with setClock reaches it as well.
Model::Model(Options options, std::unique_ptr<Hypervisor> hypervisor)
    : options_(std::move(options))
    , clock_([] { return QDateTime::currentMSecsSinceEpoch(); })
    , hv_(std::move(hypervisor))
{
    if (!hv_)
        hv_ = std::make_unique<SimulatedHypervisor>([this] { return now(); }, options_.opSeconds);
    // sim_ is whatever the hypervisor reports; loadRoot and saveRoot fall back to a throwaway
    // simulated hypervisor when it is null.
    sim_ = hv_->simulated();
}

Model::Model(Options options)
    : Model(std::move(options), nullptr)
{
}

Model::~Model() = default;

void Model::setHttpsPort(int port)
{
    std::lock_guard lock(mutex_);
    options_.httpsPort = port;
}

void Model::setClock(std::function<qint64()> nowMs)
{
    std::lock_guard lock(mutex_);
    clock_ = std::move(nowMs);
}

qint64 Model::now() const
{
    return clock_();
}

// The stored form is "salt:hex" of SHA-256 over salt + password in UTF-8. An empty salt draws a
// fresh random 64-bit value written in hex, so it never contains a colon.
QString Model::hashPassword(const QString& password, const QString& salt)
{
    QString s = salt;
    if (s.isEmpty())
        s = QString::number(QRandomGenerator::system()->generate64(), 16);
    const QByteArray digest = QCryptographicHash::hash((s + password).toUtf8(), QCryptographicHash::Sha256);
    return s + ':' + QString::fromLatin1(digest.toHex());
}

bool Model::checkPassword(const QString& stored, const QString& password)
{
    // The text before the first colon is the salt; a missing colon or an empty salt (colon at 0)
    // fails at once.
    const qsizetype colon = stored.indexOf(':');
    if (colon <= 0)
        return false;
    // Re-hashing with the stored salt must reproduce the whole stored string.
    return hashPassword(password, stored.left(colon)) == stored;
}

bool Model::checkLogin(const QString& user, const QString& password) const
{
    std::lock_guard lock(mutex_);
    // The first user with this name decides; an unknown user fails.
    for (const auto& u : users_)
        if (u.name == user)
            return checkPassword(u.passHash, password);
    return false;
}

bool Model::load(const QByteArray& json, QString* error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (!doc.isObject()) {
        // Qt's parse message when the text is not valid JSON, or a fixed message when it parses
        // but is not an object; the members are left untouched either way.
        if (error)
            *error = pe.error != QJsonParseError::NoError ? pe.errorString() : QStringLiteral("not a JSON object");
        return false;
    }
    std::lock_guard lock(mutex_);
    return loadRoot(doc.object(), error);
}

bool Model::loadRoot(const QJsonObject& root, QString* error)
{

    // A real hypervisor knows its machines and hosts; the data set's are
    // the simulated host's.
    SimulatedHypervisor unused([] { return qint64(0); }, 0);
    SimulatedHypervisor* sim = sim_ ? sim_ : &unused;
    const QJsonObject h = root.value("host").toObject();
    // Reset first so keys absent from the data set take the defaults below rather than older
    // values.
    sim->host = Host{};
    if (h.contains("address"))
        sim->host.address = h.value("address").toString();
    // Bounded to 1..1024 with a default of 8; memorySize is at least 256 (default 32768) and
    // baseUsedMB at least 0 (default 2048).
    sim->host.cpus = qBound(1, intOf(h.value("cpus"), 8), 1024);
    sim->host.memorySize = qMax(256, intOf(h.value("memorySize"), 32768));
    sim->host.baseUsedMB = qMax(0, intOf(h.value("baseUsedMB"), 2048));
    sim->host.defaultMachineFolder = h.value("defaultMachineFolder").toString();

    users_.clear();
    for (const auto& v : root.value("users").toArray()) {
        const QJsonObject o = v.toObject();
        User u;
        u.name = o.value("user").toString();
        if (u.name.isEmpty())
            continue;
        // A stored hash wins; otherwise a plain "pass" is hashed with a fresh salt, so saving
        // afterwards writes only the hash.
        u.passHash = o.contains("passHash") ? o.value("passHash").toString()
                                            : hashPassword(o.value("pass").toString());
        // "a,,b" gives the two ids a and b, because empty parts are skipped.
        u.vmids = o.value("vmid").toString().split(',', Qt::SkipEmptyParts);
        users_.append(u);
    }
    // Without a user named "admin" the load fails.
    if (std::none_of(users_.begin(), users_.end(), [](const User& u) { return u.name == "admin"; })) {
        if (error)
            *error = QStringLiteral("the data set has no user \"admin\"");
        return false;
    }

    sim->machineList.clear();
    for (const auto& v : root.value("machines").toArray()) {
        Machine m = machineFromJson(v.toObject());
        // Machines lacking an id or a name are dropped silently.
        if (m.id.isEmpty() || m.name.isEmpty())
            continue;
        sim->machineList.append(m);
    }

    templates_.clear();
    for (const auto& v : root.value("templates").toArray()) {
        const QJsonObject o = v.toObject();
        // cpu and memory go through strOf and stay text, so 2 and "2" both load as "2".
        templates_.append({o.value("path").toString(), o.value("os").toString(), o.value("name").toString(),
                           strOf(o.value("cpu")), strOf(o.value("memory"))});
    }

    osTypes_.clear();
    for (const auto& v : root.value("osTypes").toArray()) {
        const QJsonObject o = v.toObject();
        OsType t;
        t.familyId = o.value("familyId").toString();
        t.familyDescription = o.value("familyDescription").toString();
        t.id = o.value("id").toString();
        t.description = o.value("description").toString();
        t.is64Bit = o.value("is64Bit").toBool();
        t.recommendedRAM = intOf(o.value("recommendedRAM"));
        t.recommendedHDD = intOf(o.value("recommendedHDD"));
        // supported defaults to 1 when absent, unlike the other counts, which default to 0.
        t.supported = intOf(o.value("supported"), 1);
        osTypes_.append(t);
    }

    sim->files.clear();
    for (const auto& v : root.value("files").toArray())
        sim->files.append(nodeFromJson(v.toObject(), 0));

    boxes_.clear();
    for (const auto& v : root.value("boxes").toArray()) {
        const QJsonObject o = v.toObject();
        Box b;
        b.id = o.value("id").toString();
        b.type = o.value("type").toString();
        b.cloudServer = o.value("cloudServer").toString();
        b.address = o.value("address").toString();
        // Port forwarding defaults to on when the key is absent.
        b.portForward = o.value("portForward").toBool(true);
        const QJsonObject cp = o.value("cloudPorts").toObject();
        for (auto it = cp.begin(); it != cp.end(); ++it)
            b.cloudPorts.insert(it.key(), intOf(it.value()));
        for (const auto& cv : o.value("computers").toArray()) {
            const QJsonObject c = cv.toObject();
            BoxComputer pc;
            pc.id = intOf(c.value("id"));
            pc.name = c.value("name").toString();
            pc.ip = c.value("ip").toString();
            pc.vncport = intOf(c.value("vncport"));
            pc.rdpport = intOf(c.value("rdpport"));
            pc.powerstatus = intOf(c.value("powerstatus"));
            pc.filetransfer = strOf(c.value("filetransfer"));
            for (const auto& pv : c.value("ports").toArray()) {
                const QJsonObject p = pv.toObject();
                pc.ports.append({strOf(p.value("cport")), strOf(p.value("localport"))});
            }
            b.computers.append(pc);
        }
        boxes_.append(b);
    }

    // Sessions, operations and unattached media are not part of the data set and always start
    // empty; restoreImage adds sessions and operations back after this returns.
    consoleSessions_.clear();
    portSessions_.clear();
    operations_.clear();
    sim->unattachedMedia.clear();
    return true;
}

QByteArray Model::save() const
{
    return QJsonDocument(saveRoot()).toJson(QJsonDocument::Indented);
}

// Writes the shape loadRoot reads, with users carrying only passHash, never a plain password;
// sessions and operations are left out, and storeImage holds them.
QJsonObject Model::saveRoot() const
{
    QJsonObject root;
    const SimulatedHypervisor unused([] { return qint64(0); }, 0);
    const SimulatedHypervisor* sim = sim_ ? sim_ : &unused;
    root["host"] = QJsonObject{{"address", sim->host.address},
                               {"cpus", sim->host.cpus},
                               {"memorySize", sim->host.memorySize},
                               {"baseUsedMB", sim->host.baseUsedMB},
                               {"defaultMachineFolder", sim->host.defaultMachineFolder}};
    QJsonArray users;
    for (const auto& u : users_)
        users.append(QJsonObject{{"user", u.name}, {"passHash", u.passHash}, {"vmid", u.vmids.join(',')}});
    root["users"] = users;

    QJsonArray machines;
    for (const auto& m : sim->machineList)
        machines.append(machineToJson(m));
    root["machines"] = machines;

    QJsonArray templates;
    for (const auto& t : templates_)
        templates.append(QJsonObject{{"path", t.path}, {"os", t.os}, {"name", t.name}, {"cpu", t.cpu}, {"memory", t.memory}});
    root["templates"] = templates;

    QJsonArray osTypes;
    for (const auto& t : osTypes_)
        osTypes.append(t.toJson());
    root["osTypes"] = osTypes;

    QJsonArray files;
    for (const auto& f : sim->files)
        files.append(nodeToJson(f));
    root["files"] = files;

    QJsonArray boxes;
    for (const auto& b : boxes_) {
        QJsonObject cloudPorts;
        for (auto it = b.cloudPorts.begin(); it != b.cloudPorts.end(); ++it)
            cloudPorts[it.key()] = it.value();
        QJsonArray computers;
        for (const auto& c : b.computers) {
            QJsonArray ports;
            for (const auto& p : c.ports)
                ports.append(QJsonObject{{"cport", p.cport}, {"localport", p.localport}});
            computers.append(QJsonObject{{"id", c.id},
                                         {"name", c.name},
                                         {"ip", c.ip},
                                         {"vncport", c.vncport},
                                         {"rdpport", c.rdpport},
                                         {"powerstatus", c.stopAtMs ? 0 : c.powerstatus},
                                         {"filetransfer", c.filetransfer},
                                         {"ports", ports}});
        }
        boxes.append(QJsonObject{{"id", b.id},
                                 {"type", b.type},
                                 {"cloudServer", b.cloudServer},
                                 {"address", b.address},
                                 {"portForward", b.portForward},
                                 {"cloudPorts", cloudPorts},
                                 {"computers", computers}});
    }
    root["boxes"] = boxes;
    return root;
}

namespace {

// Anything that is not an array is written as an object, so a scalar or null gives "{}".
QString compact(const QJsonValue& v)
{
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}

// The inverse of compact; text that does not parse gives an empty object.
QJsonValue parsed(const QString& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// Rows of a table in their "position" column's order.
QList<Store::Row> ordered(const Store::Rows& rows, int positionColumn)
{
    // stable_sort keeps rows with equal positions in the order values() returned them.
    QList<Store::Row> list = rows.values();
    std::stable_sort(list.begin(), list.end(), [&](const Store::Row& a, const Store::Row& b) {
        return a.value(positionColumn).toLongLong() < b.value(positionColumn).toLongLong();
    });
    return list;
}

// A session's time is written when it moved on by a minute: a restart may
// end a session up to a minute early, and a request that only reads writes
// nothing.
constexpr qint64 sessionGrainMs = 60'000;

}  // namespace

// The sessions table is always built; full adds every other table, and callAndPersist asks for
// that only after a change marked dirty_.
Store::Image Model::storeImage(bool full) const
{
    Store::Image image;
    Store::Rows sessions;
    auto addSessions = [&](const QMap<QString, Session>& table, const QString& kind) {
        for (const auto& s : table)
            sessions.insert(s.id, Store::Row{s.id, kind, s.user, s.peer, s.lastMs - s.lastMs % sessionGrainMs});
    };
    addSessions(consoleSessions_, QStringLiteral("console"));
    addSessions(portSessions_, QStringLiteral("port"));
    image.insert(QStringLiteral("sessions"), sessions);
    if (!full)
        return image;

    const QJsonObject root = saveRoot();
    Store::Rows meta;
    // host, osTypes and files are each kept whole as one compact JSON text in meta, keyed by their
    // name.
    for (const char* key : {"host", "osTypes", "files"})
        meta.insert(key, Store::Row{QString::fromLatin1(key), compact(root.value(key))});
    meta.insert("nextOperation", Store::Row{QStringLiteral("nextOperation"), QString::number(nextOperation_)});
    image.insert(QStringLiteral("meta"), meta);

    Store::Rows users, grants;
    for (qint64 i = 0; i < users_.size(); ++i) {
        const User& u = users_.at(i);
        // Rows are {name, position, hash}; the position lets restoreImage bring users back in the
        // same order.
        users.insert(u.name, Store::Row{u.name, i, u.passHash});
        for (qint64 k = 0; k < u.vmids.size(); ++k) {
            // One grant row per machine id, with its position among that user's ids; the key comes
            // from Store::keyOf for that table's definition.
            const Store::Row row{u.name, k, u.vmids.at(k)};
            grants.insert(Store::keyOf(Store::tables().at(2), row), row);
        }
    }
    image.insert(QStringLiteral("users"), users);
    image.insert(QStringLiteral("grants"), grants);

    Store::Rows machines;
    const QJsonArray machineList = root.value("machines").toArray();
    for (qint64 i = 0; i < machineList.size(); ++i) {
        const QJsonObject m = machineList.at(i).toObject();
        const QString id = m.value("id").toString();
        // Rows are {id, position, machine JSON}, keyed by machine id.
        machines.insert(id, Store::Row{id, i, compact(m)});
    }
    image.insert(QStringLiteral("machines"), machines);

    for (const char* table : {"templates", "boxes"}) {
        Store::Rows rows;
        const QJsonArray list = root.value(table).toArray();
        for (qint64 i = 0; i < list.size(); ++i)
            rows.insert(QString::number(i), Store::Row{i, compact(list.at(i))});
        image.insert(QString::fromLatin1(table), rows);
    }

    Store::Rows operations;
    for (qint64 i = 0; i < operations_.size(); ++i) {
        const Operation& op = operations_.at(i);
        const QJsonObject o{{"id", op.id},
                            {"user", op.user},
                            {"kind", op.kind},
                            {"machineId", op.machineId},
                            {"name", op.name},
                            {"startMs", double(op.startMs)},
                            {"cancelled", op.cancelled},
                            {"finished", op.finished},
                            {"ended", op.ended},
                            {"pending", machineToJson(op.pending)}};
        // The pending machine goes through machineToJson, so its stopAtMs is dropped like any
        // saved machine's.
        operations.insert(op.id, Store::Row{op.id, i, compact(o)});
    }
    image.insert(QStringLiteral("operations"), operations);
    return image;
}

// Builds a JSON root in loadRoot's shape from the tables, loads it, then re-adds the sessions and
// operations that loadRoot cleared.
bool Model::restoreImage(const Store::Image& image, QString* error)
{
    const Store::Rows meta = image.value("meta");
    QJsonObject root;
    for (const char* key : {"host", "osTypes", "files"})
        if (meta.contains(key))
            root[key] = parsed(meta.value(key).value(1).toString());
    QMap<QString, QStringList> grants;
    // Grants are grouped per user in their position order and joined with commas below, which
    // loadRoot splits again.
    for (const auto& row : ordered(image.value("grants"), 1))
        grants[row.value(0).toString()] << row.value(2).toString();
    QJsonArray users;
    for (const auto& row : ordered(image.value("users"), 1))
        users.append(QJsonObject{{"user", row.value(0).toString()},
                                 {"passHash", row.value(2).toString()},
                                 {"vmid", grants.value(row.value(0).toString()).join(',')}});
    root["users"] = users;
    QJsonArray machines;
    for (const auto& row : ordered(image.value("machines"), 1))
        machines.append(parsed(row.value(2).toString()));
    root["machines"] = machines;
    for (const char* table : {"templates", "boxes"}) {
        QJsonArray list;
        for (const auto& row : ordered(image.value(table), 0))
            list.append(parsed(row.value(1).toString()));
        root[table] = list;
    }
    // loadRoot's rules apply here too, so an image without an "admin" user fails.
    if (!loadRoot(root, error))
        return false;

    for (const auto& row : image.value("sessions")) {
        const Session s{row.value(0).toString(), row.value(2).toString(), row.value(3).toString(),
                        row.value(4).toLongLong()};
        (row.value(1).toString() == QLatin1String("port") ? portSessions_ : consoleSessions_).insert(s.id, s);
    }
    for (const auto& row : ordered(image.value("operations"), 1)) {
        const QJsonObject o = parsed(row.value(2).toString()).toObject();
        Operation op;
        op.id = o.value("id").toString();
        op.user = o.value("user").toString();
        op.kind = o.value("kind").toString();
        op.machineId = o.value("machineId").toString();
        op.name = o.value("name").toString();
        op.startMs = int64Of(o.value("startMs"));
        op.cancelled = o.value("cancelled").toBool();
        op.finished = o.value("finished").toBool();
        op.ended = o.value("ended").toBool();
        op.pending = machineFromJson(o.value("pending").toObject());
        operations_.append(op);
    }
    // At least 1, so a missing or unparsable counter restarts numbering at 1.
    nextOperation_ = qMax(1, meta.value("nextOperation").value(1).toString().toInt());
    return true;
}

bool Model::openStore(const QString& path, bool fresh, QString* error)
{
    // store_ is replaced only when every step succeeds; on failure the previous store stays.
    auto store = std::make_unique<Store>();
    if (!store->open(path, error))
        return false;
    if (fresh) {
        // A fresh store receives the current in-memory state as a full image.
        if (!store->write(storeImage(true), error))
            return false;
    } else {
        Store::Image image;
        if (!store->read(&image, error))
            return false;
        if (image.value("users").isEmpty()) {
            // Created but never filled (a first start that stopped early).
            if (!store->write(storeImage(true), error))
                return false;
        } else if (!restoreImage(image, error)) {
            return false;
        }
    }
    store_ = std::move(store);
    return true;
}

// Handles three cases: an existing database is opened, a JSON state file (or an interrupted
// import) is imported, and no file at all gets a new store filled with the current state. An empty
// path means nothing is persisted.
bool Model::attachStateFile(QString* error)
{
    const QString path = options_.statePath;
    if (path.isEmpty())
        return true;
    const QString imported = path + QStringLiteral(".json-imported");
    const QString importing = path + QStringLiteral(".importing");
    auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    };
    std::lock_guard lock(mutex_);
    QString why;
    // A file that exists but is not a database falls through to the JSON import.
    if (QFile::exists(path) && Store::isDatabase(path)) {
        if (!openStore(path, false, &why))
            return fail(why);
        return true;
    }
    // A state file of the JSON form, or one whose import stopped between
    // its two renames: imported into a new store beside it, which then takes
    // its place; the JSON file stays as PATH.json-imported.
    const bool resumed = !QFile::exists(path) && QFile::exists(imported);
    // When an import stopped after renaming PATH away, the JSON is read from PATH.json-imported
    // and the first rename is skipped below.
    const QString source = resumed ? imported : path;
    if (QFile::exists(source)) {
        QFile f(source);
        if (!f.open(QIODevice::ReadOnly))
            return fail(f.errorString());
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
        if (!doc.isObject())
            return fail(QStringLiteral("neither a database nor a JSON state file"));
        if (!loadRoot(doc.object(), &why))
            return fail(why);
        // Leftovers of an earlier attempt at PATH.importing, including the files with these
        // suffixes, are removed so the new store starts empty.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(importing + QLatin1String(suffix));
        {
            Store fresh;
            if (!fresh.open(importing, &why) || !fresh.write(storeImage(true), &why)) {
                for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                    QFile::remove(importing + QLatin1String(suffix));
                return fail(QStringLiteral("cannot import into a new store: %1").arg(why));
            }
        }
        // PATH moves to PATH.json-imported first, then PATH.importing becomes PATH. A stop between
        // the two leaves only the .json-imported file, which the next start resumes from.
        if ((!resumed && !QFile::rename(path, imported)) || !QFile::rename(importing, path))
            return fail(QStringLiteral("cannot put the imported store in place"));
        std::fprintf(stderr, "mgmt-server: imported the state file %s into a database; the JSON file is kept as %s\n",
                     qPrintable(path), qPrintable(imported));
        if (!openStore(path, false, &why))
            return fail(why);
        return true;
    }
    // No state file yet: a new store is created holding the current in-memory state.
    if (!openStore(path, true, &why))
        return fail(why);
    return true;
}

// The call runs under mutex_, and the dirty_ flag it leaves decides between a full image and a
// sessions-only one. The flag is cleared even when there is no store, so the next call starts
// clean.
Result Model::callAndPersist(const std::function<Result()>& call)
{
    std::lock_guard lock(mutex_);
    Result result = call();
    const bool full = dirty_;
    dirty_ = false;
    if (!store_)
        return result;
    QString why;
    if (store_->write(storeImage(full), &why))
        return result;
    // Not on disk: back to what the store holds, and the caller hears so.
    std::fprintf(stderr, "mgmt-server: cannot save a change to %s: %s\n", qPrintable(options_.statePath),
                 qPrintable(why));
    QString ignored;
    // On a failed write, memory is rolled back to the last committed image, and the call's own
    // result is replaced by a refused failure carrying the reason.
    restoreImage(store_->committed(), &ignored);
    return Result::failure(code::refused, QStringLiteral("不能保存这次修改: %1").arg(why));
}

}  // namespace mgmt
