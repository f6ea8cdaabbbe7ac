// Sessions, machines and power: the console's everyday methods.
#include "Model.h"
#include "RequiredField.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

namespace mgmt {

namespace {

QString newToken()
{
    QString s;
    for (int i = 0; i < 4; ++i)
        s += QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
    return s;
}

}  // namespace

Result Model::console(const QString& method, const Fields& fields, const QString& peer)
{
    return callAndPersist(&Model::consoleLocked, method, fields, peer);
}

Result Model::consoleLocked(const QString& method, const Fields& fields, const QString& peer)
{
    advance();
    current_ = nullptr;

    struct Entry {
        const char* name;
        Handler handler;
        bool needsSession;   // the clients send "sessionid" with this method
                             // (the record methods need it: only the administrator may call them)
    };
    static const Entry table[] = {
        {"login", &Model::login, false},
        {"logout", &Model::logout, false},
        {"listvm", &Model::listvm, true},
        {"HostDetailsGet", &Model::hostDetailsGet, false},
        {"MeminfoGet", &Model::meminfoGet, false},
        {"progressget", &Model::progressget, true},
        {"progresscancel", &Model::progresscancel, true},
        {"getvmruntimedata", &Model::getvmruntimedata, true},
        {"MachineEnumerateGuestProperties", &Model::guestProperties, true},
        {"cancreatevm", &Model::cancreatevm, true},
        {"checkmultivmname", &Model::checkmultivmname, true},
        {"clonevm", &Model::clonevm, true},
        {"clonevmend", &Model::clonevmend, true},
        {"createvm", &Model::createvm, true},
        {"createvmend", &Model::createvmend, true},
        {"deletevm", &Model::deletevm, true},
        {"ExportOVA", &Model::exportOva, true},
        {"OVAInfomationGet", &Model::ovaInfo, true},
        {"OVADelete", &Model::ovaDelete, false},
        {"GetOStype", &Model::getOsType, true},
        {"ISOCreateMachine", &Model::isoCreate, true},
        {"MediumGet", &Model::mediumGet, true},
        {"AddMediumDisk", &Model::addMediumDisk, true},
        {"AddDiskToVM", &Model::addDiskToVm, true},
        {"SetDisksize", &Model::setDisksize, true},
        {"DeleteMediumDisk", &Model::deleteMediumDisk, true},
        {"updatevm", &Model::updatevm, false},
        {"GetVMpath", &Model::getVmPath, false},
        {"InfoVMpath", &Model::infoVmPath, true},
        {"SetVMpath", &Model::setVmPath, true},
        {"FileShareGet", &Model::fileShareGet, true},
        {"FileShare", &Model::fileShare, true},
        {"FileShareRemove", &Model::fileShareRemove, true},
        {"getusers", &Model::getusers, true},
        {"adduser", &Model::adduser, true},
        {"updateuser", &Model::updateuser, true},
        {"delusers", &Model::delusers, true},
    };

    Result result;
    bool found = false;
    for (const auto& e : table) {
        if (method != QLatin1String(e.name))
            continue;
        found = true;
        // Methods whose callers send no session id are answered without one;
        // whenever a session id is sent it must be valid.
        const bool hasSession = fieldValue(fields, "sessionid").has_value();
        if (e.needsSession || (hasSession && e.handler != &Model::login && e.handler != &Model::logout)) {
            Session* s = nullptr;
            Result r = sessionFor(fields, "sessionid", consoleSessions_, &s);
            if (!r.ok()) {
                result = r;
                break;
            }
            current_ = s;
        }
        result = (this->*e.handler)(fields, peer);
        break;
    }
    if (!found) {
        if (method == "poweron" || method == "poweroff" || method == "hardpoweroff" || method == "reset"
            || method == "backupvm" || method == "restorevm") {
            Session* s = nullptr;
            result = sessionFor(fields, "sessionid", consoleSessions_, &s);
            if (result.ok()) {
                current_ = s;
                result = method.startsWith("backup") || method.startsWith("restore") ? backupRestore(method, fields)
                                                                                    : power(method, fields);
            }
        } else {
            result = Result::failure(code::badRequest, QStringLiteral("未知的方法: %1").arg(method));
        }
    }
    current_ = nullptr;
    return result;
}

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
    for (auto it = consoleSessions_.begin(); it != consoleSessions_.end();)
        it = now() - it->lastMs > limit ? consoleSessions_.erase(it) : std::next(it);

    for (auto it = consoleSessions_.begin(); it != consoleSessions_.end(); ++it) {
        if (it->user != user)
            continue;
        if (!force) {
            Result r = Result::failure(code::loggedInElsewhere, QStringLiteral("用户已经在其他地方登录"));
            r.data = QJsonObject{{"sip", it->peer}};
            return r;
        }
    }
    if (force)
        for (auto it = consoleSessions_.begin(); it != consoleSessions_.end();)
            it = it->user == user ? consoleSessions_.erase(it) : std::next(it);

    Session s{newToken(), user, peer, now()};
    consoleSessions_.insert(s.id, s);
    return Result::success(QJsonObject{{"sessionid", s.id}, {"user", user}});
}

Result Model::logout(const Fields& fields, const QString&)
{
    const QString id = fieldValue(fields, "sessionid").value_or(QString());
    consoleSessions_.remove(id);
    return Result::success();
}

bool Model::mayUse(const Machine& m) const
{
    if (!current_)
        return true;  // callers that send no session
    if (isAdmin())
        return true;
    for (const auto& u : users_)
        if (u.name == current_->user)
            return u.vmids.contains(m.id);
    return false;
}

QJsonObject Model::machineJson(const Machine& m) const
{
    return QJsonObject{{"name", m.name},
                       {"id", m.id},
                       {"vmsip", host_.address},
                       {"status", QString::number(m.status)},
                       {"cpu", QString::number(m.cpu)},
                       {"mem", QString::number(m.mem)},
                       {"os", m.os},
                       {"snapshot", QJsonObject{{"timeStamp", double(m.snapshotTime)}}}};
}

Result Model::listvm(const Fields&, const QString&)
{
    QJsonArray list;
    for (const auto& m : machines_)
        if (mayUse(m))
            list.append(machineJson(m));
    return Result::success(list);
}

int Model::freeMemoryMB() const
{
    int used = host_.baseUsedMB;
    for (const auto& m : machines_)
        if (m.status)
            used += m.mem;
    return qMax(0, host_.memorySize - used);
}

QJsonObject Model::hostDetails() const
{
    QJsonArray cpus;
    for (int i = 0; i < host_.cpus; ++i)
        cpus.append(QJsonObject{{"id", i}, {"description", QStringLiteral("Virtual CPU %1").arg(i)}});
    return QJsonObject{{"cpus", cpus}, {"memorySize", host_.memorySize}, {"memoryAvailable", freeMemoryMB()}};
}

Result Model::hostDetailsGet(const Fields&, const QString&)
{
    return Result::success(hostDetails());
}

Result Model::meminfoGet(const Fields&, const QString&)
{
    return Result::success(freeMemoryMB());
}

Machine* Model::machineById(const QString& id)
{
    for (auto& m : machines_)
        if (m.id == id)
            return &m;
    return nullptr;
}

Machine* Model::machineByName(const QString& name)
{
    for (auto& m : machines_)
        if (m.name == name)
            return &m;
    return nullptr;
}

Machine* Model::machineByIdOrName(const QString& key)
{
    if (Machine* m = machineById(key))
        return m;
    return machineByName(key);
}

Result Model::power(const QString& method, const Fields& fields)
{
    REQUIRE(id, "id");
    Machine* m = machineById(id);
    if (!m || !mayUse(*m))
        return Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(id));
    if (method == "poweron") {
        m->status = 1;
        m->stopAtMs = 0;
    } else if (method == "poweroff") {
        // The guest takes a moment to shut down.
        if (m->status && !m->stopAtMs)
            m->stopAtMs = now() + qint64(options_.opSeconds) * 1000;
    } else if (method == "hardpoweroff") {
        m->status = 0;
        m->stopAtMs = 0;
    } else if (method == "reset") {
        if (!m->status)
            return Result::failure(code::refused, QStringLiteral("计算机 %1 没有运行，不能重启").arg(m->name));
        m->stopAtMs = 0;
    }
    dirty_ = true;
    return Result::success(QJsonObject{{"id", m->id}, {"status", QString::number(m->status)}});
}

// Applies what the passage of time has done: finished guest shutdowns and
// long operations that reached 100 %.
void Model::advance()
{
    const qint64 t = now();
    for (auto& m : machines_) {
        if (m.stopAtMs && t >= m.stopAtMs) {
            m.status = 0;
            m.stopAtMs = 0;
            dirty_ = true;
        }
    }
    for (auto& b : boxes_) {
        for (auto& c : b.computers) {
            if (c.stopAtMs && t >= c.stopAtMs) {
                c.powerstatus = 0;
                c.stopAtMs = 0;
                dirty_ = true;
            }
        }
    }
    for (auto& op : operations_) {
        if (op.cancelled || op.finished || opPercent(op) < 100)
            continue;
        op.finished = true;
        Machine* m = machineById(op.machineId);
        if (op.kind == "deletevm") {
            if (m) {
                const QString id = m->id;
                machines_.removeIf([&](const Machine& x) { return x.id == id; });
                for (auto& u : users_)
                    u.vmids.removeAll(id);
            }
            op.ended = true;
        } else if (op.kind == "ExportOVA") {
            if (m) {
                QString folder = host_.defaultMachineFolder.isEmpty() ? QStringLiteral("D:") : host_.defaultMachineFolder;
                templates_.append({folder + "\\Templates\\" + m->name + ".ova", m->os, m->name, QString::number(m->cpu),
                                   QString::number(m->mem) + "M"});
            }
            op.ended = true;
        } else if (op.kind == "backupvm") {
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

int Model::opPercent(const Operation& op) const
{
    const qint64 span = qint64(options_.opSeconds) * 1000;
    if (span <= 0)
        return 100;
    const qint64 elapsed = now() - op.startMs;
    return int(std::clamp<qint64>(elapsed * 100 / span, 0, 100));
}

}  // namespace mgmt
