// Sessions, machines and power: the console's everyday methods.
#include "Model.h"
#include "Hypervisor.h"
#include "Provisioning.h"
#include "RequiredField.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

namespace mgmt {

namespace {

// Builds a session id from four 32-bit values of the system random generator. Each value is
// written in hex and left-padded with zeros to 8 digits, so the id is always 32 hex characters;
// for example, 0x1a2b becomes "00001a2b".
QString newToken()
{
    QString s;
    for (int i = 0; i < 4; ++i)
        s += QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
    return s;
}

}  // namespace

// Each pass runs consoleLocked under the lock through callAndPersist. During that call, deferred_
// points at the local `later`, so a handler can leave host work to be run once the lock is
// released. If that work has no answer, the second pass sets provisioningAsked, so the method is
// handled under the lock instead. The final failure is reached only when both passes deferred work
// and neither produced an answer.
Result Model::console(const QString& method, const Fields& fields, const QString& peer)
{
    // A second pass under the lock when the host's provisioning had no
    // answer for the method.
    bool provisioningAsked = false;
    for (int pass = 0; pass < 2; ++pass) {
        HostWork later;
        Result r = callAndPersist([&] {
            // deferred_ is reset before the lambda returns. `later` is recreated on every pass, so
            // nothing may write into it after the locked call ends.
            deferred_ = &later;
            Result checked = consoleLocked(method, fields, peer, provisioningAsked);
            deferred_ = nullptr;
            return checked;
        });
        // A failure, or a call that deferred nothing, is the reply as it stands.
        if (!r.ok() || !later)
            return r;
        // This runs outside the lock. Its answer is returned directly and does not pass through
        // callAndPersist again.
        if (auto answer = later())
            return *answer;
        provisioningAsked = true;
    }
    return Result::failure(code::badRequest, QStringLiteral("未知的方法: %1").arg(method));
}

// advance runs first, so that finished shutdowns and completed operations are applied before any
// handler reads the state. current_ is cleared on every exit, because it points into a session map
// that later calls may erase from.
Result Model::consoleLocked(const QString& method, const Fields& fields, const QString& peer, bool provisioningAsked)
{
    advance();
    current_ = nullptr;

    // Who may call a method: anyone (logging in and out, the two host
    // queries), any valid session, or the administrator's session only
    // (everything that changes machines, templates, folders or users).
    enum class Access { Anyone, Session, Admin };
    // Records: the method works on machine records, disks and folders that
    // only a simulated host keeps.
    enum Needs { Any, Records };
    struct Entry {
        const char* name;
        Handler handler;
        Access access;
        Needs needs = Any;
    };
    // Method names are unique, and the lookup below compares them exactly, case included.
    static const Entry table[] = {
        {"login", &Model::login, Access::Anyone},
        {"logout", &Model::logout, Access::Anyone},
        {"listvm", &Model::listvm, Access::Session},
        {"HostDetailsGet", &Model::hostDetailsGet, Access::Anyone},
        {"MeminfoGet", &Model::meminfoGet, Access::Anyone},
        {"progressget", &Model::progressget, Access::Session},
        {"progresscancel", &Model::progresscancel, Access::Session},
        {"getvmruntimedata", &Model::getvmruntimedata, Access::Session},
        {"MachineEnumerateGuestProperties", &Model::guestProperties, Access::Session},
        {"cancreatevm", &Model::cancreatevm, Access::Admin},
        {"checkmultivmname", &Model::checkmultivmname, Access::Admin},
        {"clonevm", &Model::clonevm, Access::Admin, Records},
        {"clonevmend", &Model::clonevmend, Access::Admin, Records},
        {"createvm", &Model::createvm, Access::Admin, Records},
        {"createvmend", &Model::createvmend, Access::Admin, Records},
        {"deletevm", &Model::deletevm, Access::Admin, Records},
        {"ExportOVA", &Model::exportOva, Access::Admin, Records},
        {"OVAInfomationGet", &Model::ovaInfo, Access::Session},
        {"OVADelete", &Model::ovaDelete, Access::Admin},
        {"GetOStype", &Model::getOsType, Access::Session},
        {"ISOCreateMachine", &Model::isoCreate, Access::Admin, Records},
        {"MediumGet", &Model::mediumGet, Access::Session, Records},
        {"AddMediumDisk", &Model::addMediumDisk, Access::Admin, Records},
        {"AddDiskToVM", &Model::addDiskToVm, Access::Admin, Records},
        {"SetDisksize", &Model::setDisksize, Access::Admin, Records},
        {"DeleteMediumDisk", &Model::deleteMediumDisk, Access::Admin, Records},
        {"updatevm", &Model::updatevm, Access::Admin, Records},
        // The host's folder tree is for the administrator's dialogs only.
        {"GetVMpath", &Model::getVmPath, Access::Admin, Records},
        {"InfoVMpath", &Model::infoVmPath, Access::Session, Records},
        {"SetVMpath", &Model::setVmPath, Access::Admin, Records},
        {"FileShareGet", &Model::fileShareGet, Access::Session, Records},
        {"FileShare", &Model::fileShare, Access::Admin, Records},
        {"FileShareRemove", &Model::fileShareRemove, Access::Admin, Records},
        {"getusers", &Model::getusers, Access::Admin},
        {"adduser", &Model::adduser, Access::Admin},
        {"updateuser", &Model::updateuser, Access::Admin},
        {"delusers", &Model::delusers, Access::Admin},
    };

    // Granted machines are powered by their users; backups and restores
    // are the administrator's (the method checks).
    const bool powerMethod = method == "poweron" || method == "poweroff" || method == "hardpoweroff"
                             || method == "reset" || method == "backupvm" || method == "restorevm";
    const Entry* entry = nullptr;
    for (const auto& e : table)
        if (method == QLatin1String(e.name))
            entry = &e;
    // An unknown name is refused before any session check, so no session is touched.
    if (!entry && !powerMethod) {
        current_ = nullptr;
        return Result::failure(code::badRequest, QStringLiteral("未知的方法: %1").arg(method));
    }

    Result result;
    // The power, backup and restore verbs have no table entry and need a valid session; their
    // handlers check the remaining permissions.
    const Access access = entry ? entry->access : Access::Session;
    // A session id sent with a method that needs none must still be valid.
    const bool checkSession = access != Access::Anyone
                              || (fieldValue(fields, "sessionid").has_value() && entry->handler != &Model::login
                                  && entry->handler != &Model::logout);
    // For example, HostDetailsGet sent with an expired sessionid gets 1002 instead of the host
    // figures. entry is dereferenced only when access is Anyone, and only a table entry can have
    // that access.
    if (checkSession) {
        Session* s = nullptr;
        // A valid session also has its lastMs refreshed here, which starts its timeout again.
        result = sessionFor(fields, "sessionid", consoleSessions_, &s);
        if (result.ok()) {
            current_ = s;
            if (access == Access::Admin && !isAdmin())
                result = Result::failure(code::forbidden, QStringLiteral("只有管理员可以执行这个操作"));
        }
    }
    // Among the untabled verbs, only backups and restores count as record methods; plain power
    // verbs work on real hosts too.
    const bool records = entry ? entry->needs == Records : method.startsWith("backup") || method.startsWith("restore");
    // Real hosts with provisioning enabled answer the record and template methods themselves.
    if (result.ok() && !sim_ && !provisioningAsked && deferred_)
        if (Provisioning* p = hv_->provisioning()) {
            *deferred_ = [p, method, fields, who = caller()] { return p->call(method, fields, who); };
            // The handler is not run here. The closure carries a copy of the caller from caller(),
            // not the session pointer, so current_ can be cleared. The success returned makes
            // console run the closure after the lock is released.
            current_ = nullptr;
            return result;
        }
    // Real hosts land here on the second pass, or when they have no provisioning; their record
    // methods are then refused with code 3.
    if (result.ok() && records && !sim_)
        result = Result::failure(code::refused, QStringLiteral("这台服务器上的计算机由虚拟化主机管理，不能在这里修改"));
    // Dispatch order: first a table handler, then backup or restore, and otherwise one of the
    // power verbs.
    if (result.ok()) {
        if (entry)
            result = (this->*entry->handler)(fields, peer);
        else if (method.startsWith("backup") || method.startsWith("restore"))
            result = backupRestore(method, fields);
        else
            result = power(method, fields);
    }
    current_ = nullptr;
    return result;
}

// A missing, empty, unknown or expired id all give 1002; an expired session is also erased. For
// example, with a 600 s timeout and lastMs 1000, a call at 601000 is still valid, while one at
// 601001 is not. *out points into the map and is valid only until that map changes.
Result Model::sessionFor(const Fields& fields, const QString& key, QMap<QString, Session>& table, Session** out)
{
    const auto id = fieldValue(fields, key);
    if (!id || id->isEmpty())
        return Result::failure(code::sessionTimeout, QStringLiteral("缺少会话编号 (%1)").arg(key));
    auto it = table.find(*id);
    if (it == table.end())
        return Result::failure(code::sessionTimeout, QStringLiteral("会话已超时，请重新登录"));
    if (now() - it->lastMs > qint64(options_.sessionTimeoutSeconds) * 1000) {
        table.erase(it);
        return Result::failure(code::sessionTimeout, QStringLiteral("会话已超时，请重新登录"));
    }
    it->lastMs = now();
    *out = &it.value();
    return Result::success();
}

// An unknown user and a wrong password give the same 1001 reply. forceLogin counts only when it is
// "1" after trimming.
Result Model::login(const Fields& fields, const QString& peer)
{
    REQUIRE(user, "u");
    REQUIRE(pass, "p");
    const bool force = fieldValue(fields, "forceLogin").value_or(QString()).trimmed() == "1";
    const auto u = std::find_if(users_.begin(), users_.end(), [&](const User& x) { return x.name == user; });
    if (u == users_.end() || !checkPassword(u->passHash, pass))
        return Result::failure(code::wrongLogin, QStringLiteral("用户名或密码错误"));

    // Drop sessions that have timed out so that they do not count as a login elsewhere.
    const qint64 limit = qint64(options_.sessionTimeoutSeconds) * 1000;
    // Expired sessions of every user are purged first, so a stale login cannot cause a 1003.
    for (auto it = consoleSessions_.begin(); it != consoleSessions_.end();)
        it = now() - it->lastMs > limit ? consoleSessions_.erase(it) : std::next(it);

    // Without forceLogin, any live session of the same user refuses the login. The refusal carries
    // that session's peer address as "sip".
    for (auto it = consoleSessions_.begin(); it != consoleSessions_.end(); ++it) {
        if (it->user != user)
            continue;
        if (!force) {
            Result r = Result::failure(code::loggedInElsewhere, QStringLiteral("用户已经在其他地方登录"));
            r.data = QJsonObject{{"sip", it->peer}};
            return r;
        }
    }
    // A forced login drops all of the user's sessions; their old ids then get 1002.
    if (force)
        for (auto it = consoleSessions_.begin(); it != consoleSessions_.end();)
            it = it->user == user ? consoleSessions_.erase(it) : std::next(it);

    // The peer is stored so that a later conflicting login can report it.
    Session s{newToken(), user, peer, now()};
    consoleSessions_.insert(s.id, s);
    return Result::success(QJsonObject{{"sessionid", s.id}, {"user", user}});
}

// No session check is made, and the reply is success even for an absent or unknown id.
Result Model::logout(const Fields& fields, const QString&)
{
    const QString id = fieldValue(fields, "sessionid").value_or(QString());
    consoleSessions_.remove(id);
    return Result::success();
}

// Only the first user record with the session's name decides. A session whose user has no record
// may use nothing, and the administrator may use every machine.
bool Model::mayUse(const Machine& m) const
{
    if (!current_)
        return false;
    if (isAdmin())
        return true;
    for (const auto& u : users_)
        if (u.name == current_->user)
            return u.vmids.contains(m.id);
    return false;
}

// What the current session may do, copied: it is asked after the lock is released.
Caller Model::caller() const
{
    const bool known = current_ != nullptr;
    const bool admin = isAdmin();
    QStringList grants;
    if (known && !admin)
        for (const auto& u : users_)
            if (u.name == current_->user)
                grants = u.vmids;
    // The lambda applies the same rule as mayUse, but only from captured copies. It therefore
    // stays valid after the lock is released and after users_ changes.
    return Caller{known ? current_->user : QString(), admin,
                  [known, admin, grants](const Machine& m) { return known && (admin || grants.contains(m.id)); }};
}

// Numbers are sent as strings, and the timestamp as a double. vmsip falls back to the simulated
// host's address only for simulated machines. A real host without provisioning shows the record's
// snapshotTime.
QJsonObject Model::machineJson(const Machine& m) const
{
    // On real hosts the time of the newest backup stands where a simulated
    // host keeps its snapshot time.
    const Provisioning* p = sim_ ? nullptr : hv_->provisioning();
    const qint64 snapshot = p ? p->lastBackup(m.name, m.hostAddress) : m.snapshotTime;
    return QJsonObject{{"name", m.name},
                       {"id", m.id},
                       {"vmsip", m.hostAddress.isEmpty() && sim_ ? sim_->host.address : m.hostAddress},
                       {"status", QString::number(m.status)},
                       {"cpu", QString::number(m.cpu)},
                       {"mem", QString::number(m.mem)},
                       {"os", m.os},
                       {"snapshot", QJsonObject{{"timeStamp", double(snapshot)}}}};
}

Result Model::listvm(const Fields&, const QString&)
{
    // A version of zero means no caching: the list is built again for every call. A nonzero
    // version rebuilds listAll_ and its compact text only when it differs from the cached one.
    if (const quint64 version = hv_->version()) {
        if (version != listVersion_) {
            listAll_ = QJsonArray();
            listIds_.clear();
            for (const auto& m : hv_->machines()) {
                listAll_.append(machineJson(m));
                listIds_.append(m.id);
            }
            listAllText_ = QJsonDocument(listAll_).toJson(QJsonDocument::Compact);
            listVersion_ = version;
        }
        // The administrator gets the whole cached array, plus the prewritten text, so it is not
        // serialized again.
        if (isAdmin()) {
            Result r = Result::success(listAll_);
            r.dataText = listAllText_;
            return r;
        }
        QJsonArray mine;
        // listIds_ runs parallel to listAll_, index for index. A Machine holding only the id is
        // enough here, because mayUse reads nothing but m.id.
        for (qsizetype i = 0; i < listIds_.size(); ++i) {
            Machine m;
            m.id = listIds_.at(i);
            if (mayUse(m))
                mine.append(listAll_.at(i));
        }
        return Result::success(mine);
    }
    QJsonArray list;
    for (const auto& m : hv_->machines())
        if (mayUse(m))
            list.append(machineJson(m));
    return Result::success(list);
}

int Model::freeMemoryMB() const
{
    // Every host is summed, reachable or not, unlike hostDetails, which skips unreachable ones.
    int free = 0;
    for (const auto& h : hv_->hosts())
        free += h.memoryAvailableMB;
    return free;
}

// The figures of every host that answers, added up: the console shows one
// server.
QJsonObject Model::hostDetails() const
{
    int cpuCount = 0;
    int memory = 0;
    int available = 0;
    for (const auto& h : hv_->hosts()) {
        if (!h.reachable)
            continue;
        cpuCount += h.cpus;
        memory += h.memorySizeMB;
        available += h.memoryAvailableMB;
    }
    QJsonArray cpus;
    // The CPU list is made up from the count alone. For example, hosts with 8 and 4 CPUs give 12
    // entries, with ids 0 to 11.
    for (int i = 0; i < cpuCount; ++i)
        cpus.append(QJsonObject{{"id", i}, {"description", QStringLiteral("Virtual CPU %1").arg(i)}});
    return QJsonObject{{"cpus", cpus}, {"memorySize", memory}, {"memoryAvailable", available}};
}

Result Model::hostDetailsGet(const Fields&, const QString&)
{
    return Result::success(hostDetails());
}

Result Model::meminfoGet(const Fields&, const QString&)
{
    return Result::success(freeMemoryMB());
}

// Only a simulated host has records. The pointer refers into sim_->machineList and is invalidated
// when a machine is removed.
Machine* Model::machineById(const QString& id)
{
    if (!sim_)
        return nullptr;
    for (auto& m : sim_->machineList)
        if (m.id == id)
            return &m;
    return nullptr;
}

Machine* Model::machineByName(const QString& name)
{
    if (!sim_)
        return nullptr;
    for (auto& m : sim_->machineList)
        if (m.name == name)
            return &m;
    return nullptr;
}

Machine* Model::machineByIdOrName(const QString& key)
{
    // The id is tried first, so a name that equals another machine's id resolves to that other
    // machine.
    if (Machine* m = machineById(key))
        return m;
    return machineByName(key);
}

// A machine the current session may see, by id or else by name.
std::optional<Machine> Model::visibleMachine(const QString& idOrName) const
{
    // A machine that does not exist and one the session may not use both give nullopt.
    const auto m = hv_->machine(idOrName);
    if (!m || !mayUse(*m))
        return std::nullopt;
    return m;
}

Result Model::power(const QString& method, const Fields& fields)
{
    REQUIRE(id, "id");
    const auto m = hv_->machine(id);
    // m->id must equal the field, so a name that resolves to a machine is still rejected. Missing
    // and forbidden machines get the same code 2 reply.
    if (!m || m->id != id || !mayUse(*m))
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(id));
    // Only "reset" reaches the last branch, because consoleLocked admits just these verbs and
    // sends backups and restores elsewhere.
    const PowerVerb verb = method == "poweron"        ? PowerVerb::On
                           : method == "poweroff"     ? PowerVerb::Off
                           : method == "hardpoweroff" ? PowerVerb::HardOff
                                                      : PowerVerb::Reset;
    // On a real host, the power call is queued to run after the lock. The success returned here is
    // then replaced by hv->power's own result, and dirty_ is not set on this path.
    if (!sim_ && deferred_) {
        *deferred_ = [hv = hv_.get(), id = m->id, verb]() -> std::optional<Result> { return hv->power(id, verb); };
        return Result::success();
    }
    Result r = hv_->power(m->id, verb);
    if (r.ok())
        dirty_ = true;
    return r;
}

// Applies what the passage of time has done: finished guest shutdowns and
// long operations that reached 100 %.
void Model::advance()
{
    // One time value is used for every effect in this pass.
    const qint64 t = now();
    if (hv_->advance(t))
        dirty_ = true;
    for (auto& b : boxes_) {
        for (auto& c : b.computers) {
            // A stopAtMs of zero means no shutdown is pending; the computer powers off once t
            // reaches the stored time.
            if (c.stopAtMs && t >= c.stopAtMs) {
                c.powerstatus = 0;
                c.stopAtMs = 0;
                dirty_ = true;
            }
        }
    }
    for (auto& op : operations_) {
        // finished makes each operation's effect apply at most once, and cancelled operations are
        // never applied. On real hosts machineById gives null, so no record changes happen. Other
        // kinds, such as clonevm and createvm, are only marked finished here, and their ended flag
        // stays false.
        if (op.cancelled || op.finished || opPercent(op) < 100)
            continue;
        op.finished = true;
        Machine* m = machineById(op.machineId);
        if (op.kind == "deletevm") {
            if (m) {
                const QString id = m->id;
                sim_->machineList.removeIf([&](const Machine& x) { return x.id == id; });
                for (auto& u : users_)
                    u.vmids.removeAll(id);
            }
            op.ended = true;
        } else if (op.kind == "ExportOVA") {
            if (m) {
                // For example, a machine "web" with 2 CPUs and 2048 MB, and no default folder,
                // becomes "D:\Templates\web.ova" with memory "2048M".
                QString folder = sim_->host.defaultMachineFolder.isEmpty() ? QStringLiteral("D:") : sim_->host.defaultMachineFolder;
                templates_.append({folder + "\\Templates\\" + m->name + ".ova", m->os, m->name, QString::number(m->cpu),
                                   QString::number(m->mem) + "M"});
            }
            op.ended = true;
        } else if (op.kind == "backupvm") {
            // snapshotTime is kept in seconds, while t is in milliseconds.
            if (m)
                m->snapshotTime = t / 1000;
            op.ended = true;
        } else if (op.kind == "restorevm") {
            if (m) {
                m->status = 0;
                m->stopAtMs = 0;
            }
            op.ended = true;
        }
        dirty_ = true;
    }
    // Forget operations nobody asked about for an hour.
    operations_.removeIf([&](const Operation& op) { return t - op.startMs > 3600 * 1000; });
}

// Progress grows linearly over opSeconds. For example, with 5 s and 2500 ms elapsed, it is 50. A
// span of zero or less gives 100 at once, and a clock that moved backwards is clamped to 0.
int Model::opPercent(const Operation& op) const
{
    const qint64 span = qint64(options_.opSeconds) * 1000;
    if (span <= 0)
        return 100;
    const qint64 elapsed = now() - op.startMs;
    return int(std::clamp<qint64>(elapsed * 100 / span, 0, 100));
}

}  // namespace mgmt
