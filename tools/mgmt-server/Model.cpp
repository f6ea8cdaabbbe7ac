#include "Model.h"
#include "Hypervisor.h"

#include <cstdio>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>

namespace mgmt {

namespace {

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

QString strOf(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(static_cast<qint64>(v.toDouble()));
    return {};
}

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

}  // namespace

Model::Model(Options options, std::unique_ptr<Hypervisor> hypervisor)
    : options_(std::move(options))
    , clock_([] { return QDateTime::currentMSecsSinceEpoch(); })
    , hv_(std::move(hypervisor))
{
    if (!hv_)
        hv_ = std::make_unique<SimulatedHypervisor>([this] { return now(); }, options_.opSeconds);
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
    const qsizetype colon = stored.indexOf(':');
    if (colon <= 0)
        return false;
    return hashPassword(password, stored.left(colon)) == stored;
}

bool Model::load(const QByteArray& json, QString* error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (!doc.isObject()) {
        if (error)
            *error = pe.error != QJsonParseError::NoError ? pe.errorString() : QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject root = doc.object();
    std::lock_guard lock(mutex_);

    // A real hypervisor knows its machines and hosts; the data set's are
    // the simulated host's.
    SimulatedHypervisor unused([] { return qint64(0); }, 0);
    SimulatedHypervisor* sim = sim_ ? sim_ : &unused;
    const QJsonObject h = root.value("host").toObject();
    sim->host = Host{};
    if (h.contains("address"))
        sim->host.address = h.value("address").toString();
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
        u.passHash = o.contains("passHash") ? o.value("passHash").toString()
                                            : hashPassword(o.value("pass").toString());
        u.vmids = o.value("vmid").toString().split(',', Qt::SkipEmptyParts);
        users_.append(u);
    }
    if (std::none_of(users_.begin(), users_.end(), [](const User& u) { return u.name == "admin"; })) {
        if (error)
            *error = QStringLiteral("the data set has no user \"admin\"");
        return false;
    }

    sim->machineList.clear();
    for (const auto& v : root.value("machines").toArray()) {
        const QJsonObject o = v.toObject();
        Machine m;
        m.id = strOf(o.value("id"));
        m.name = o.value("name").toString();
        if (m.id.isEmpty() || m.name.isEmpty())
            continue;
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
            disk.logicalSizeMB = int64Of(d.value("logicalSize"));
            disk.usedBytes = int64Of(d.value("size"));
            m.disks.append(disk);
        }
        const QJsonObject share = o.value("share").toObject();
        m.shareHostPath = share.value("hostPath").toString();
        m.shareName = share.value("name").toString();
        sim->machineList.append(m);
    }

    templates_.clear();
    for (const auto& v : root.value("templates").toArray()) {
        const QJsonObject o = v.toObject();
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

    consoleSessions_.clear();
    portSessions_.clear();
    operations_.clear();
    sim->unattachedMedia.clear();
    return true;
}

QByteArray Model::save() const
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
    for (const auto& m : sim->machineList) {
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
        machines.append(QJsonObject{{"id", m.id},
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
                                    {"share", QJsonObject{{"hostPath", m.shareHostPath}, {"name", m.shareName}}}});
    }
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
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool Model::attachStateFile(QString* error)
{
    if (options_.statePath.isEmpty())
        return true;
    QFile f(options_.statePath);
    if (f.exists()) {
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = f.errorString();
            return false;
        }
        const QByteArray text = f.readAll();
        QString why;
        if (!load(text, &why)) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(options_.statePath, why);
            return false;
        }
        return true;
    }
    quint64 change = 0;
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
        change = noteChanges();
    }
    persistThrough(change);
    return true;
}

Result Model::callAndPersist(MethodCall call, const QString& method, const Fields& fields, const QString& peer)
{
    quint64 change = 0;
    Result result;
    {
        std::lock_guard lock(mutex_);
        result = (this->*call)(method, fields, peer);
        change = noteChanges();
    }
    persistThrough(change);
    return result;
}

quint64 Model::noteChanges()
{
    if (dirty_) {
        dirty_ = false;
        ++changeCount_;
    }
    return changeCount_;
}

// Writes the state file as a whole (temporary file, then rename) so that a
// crash or a full disk never leaves half a file behind. A caller returns only
// once its change is on disk, but writing happens outside the model's lock and
// one write covers every change made while the one before it was running: a
// whole-file write per change under the lock let a few hundred clients queue
// for the disk.
void Model::persistThrough(quint64 change)
{
    if (options_.statePath.isEmpty())
        return;
    std::lock_guard writing(persistMutex_);
    if (savedChange_ >= change)
        return;
    QByteArray text;
    quint64 covered = 0;
    {
        std::lock_guard lock(mutex_);
        covered = noteChanges();
        text = save();
    }
    if (writeStateFile(text))
        savedChange_ = covered;
}

bool Model::writeStateFile(const QByteArray& text) const
{
    QSaveFile f(options_.statePath);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Every step checked: the file device keeps a failed flush to itself,
    // and committing then would replace the file with the part written.
    if (f.write(text) != text.size() || !f.flush()) {
        f.cancelWriting();
        std::fprintf(stderr, "mgmt-server: cannot save the state file %s: %s\n", qPrintable(options_.statePath),
                     qPrintable(f.errorString()));
        return false;
    }
    return f.commit();
}

}  // namespace mgmt
