// The port client's methods ("/vt.php") and the two cloud services.
#include "Model.h"
#include "Hypervisor.h"

#include <QJsonArray>
#include <QRandomGenerator>

namespace mgmt {

// Serves the port client's requests and the two plain-text cloud lookups. port hands each request
// to portLocked through callAndPersist. portLocked dispatches by method name and, for every method
// but login and logout, first resolves session_id against portSessions_ and makes that session
// current for the handler. The session-bound handlers read the first box's computers, found by
// numeric computer_id through computerFor, and power requests change those records and set dirty_.
// desktops, cloudDirectory and cloudPort take mutex_ themselves and read machines and boxes
// without any session.
Result Model::port(const QString& method, const Fields& fields, const QString& peer)
{
    return callAndPersist([&] { return portLocked(method, fields, peer); });
}

Result Model::portLocked(const QString& method, const Fields& fields, const QString& peer)
{
    advance();
    // current_ is cleared on entry and again on exit, so the session set for one request never
    // carries into the next one or into login.
    current_ = nullptr;
    Result result;
    if (method == "login") {
        result = portLogin(fields, peer);
    } else if (method == "logout") {
        result = portLogout(fields, peer);
    } else if (method == "get_computers" || method == "session_is_timeout" || method == "poweron"
               || method == "poweroff" || method == "hardpoweroff" || method == "reset"
               || method == "querycomputerFT" || method == "get_ports") {
        // sessionFor checks session_id against portSessions_ and fills s. Only when that succeeds
        // is the box list checked, and an empty one fails here because every handler below reads
        // boxes_.first().
        Session* s = nullptr;
        result = sessionFor(fields, "session_id", portSessions_, &s);
        if (result.ok() && boxes_.isEmpty())
            result = Result::failure(code::notFound, QStringLiteral("没有设备"));
        if (result.ok()) {
            current_ = s;
            // The four power methods, poweron, poweroff, hardpoweroff and reset, all fall through
            // to portPower at the end of this chain.
            if (method == "get_computers")
                result = getComputers(fields, peer);
            else if (method == "session_is_timeout")
                result = sessionIsTimeout(fields, peer);
            else if (method == "querycomputerFT")
                result = queryComputerFT(fields, peer);
            else if (method == "get_ports")
                result = getPorts(fields, peer);
            else
                result = portPower(method, fields);
        }
    } else {
        // Any other method name is a badRequest that names the method.
        result = Result::failure(code::badRequest, QStringLiteral("未知的方法: %1").arg(method));
    }
    current_ = nullptr;
    return result;
}

Result Model::portLogin(const Fields& fields, const QString& peer)
{
    const auto user = fieldValue(fields, "u");
    const auto pass = fieldValue(fields, "p");
    if (!user || !pass)
        return Result::failure(code::badRequest, QStringLiteral("缺少参数: u, p"));
    // The user name must match exactly, case included, and an unknown name and a wrong password
    // get the same wrongLogin answer.
    const auto u = std::find_if(users_.begin(), users_.end(), [&](const User& x) { return x.name == *user; });
    if (u == users_.end() || !checkPassword(u->passHash, *pass))
        return Result::failure(code::wrongLogin, QStringLiteral("用户名或密码错误"));
    // Login needs a box because the reply names the first one.
    if (boxes_.isEmpty())
        return Result::failure(code::notFound, QStringLiteral("没有设备"));
    // Expired sessions go; the port client cannot force a login, so several
    // sessions of one user may exist side by side.
    const qint64 limit = qint64(options_.sessionTimeoutSeconds) * 1000;
    // Idle sessions are pruned first. The timeout is widened to qint64 before multiplying so that
    // large values cannot overflow int. Example: 1800 seconds gives a limit of 1800000 ms, so a
    // session last used 1800001 ms ago is erased.
    for (auto it = portSessions_.begin(); it != portSessions_.end();)
        it = now() - it->lastMs > limit ? portSessions_.erase(it) : std::next(it);
    // The cap is checked after pruning, so expired sessions never block a login; with 1001 live
    // sessions the next login is refused.
    if (portSessions_.size() > 1000)
        return Result::failure(code::refused, QStringLiteral("登录的会话太多"));
    QString id;
    // Four 32-bit random numbers, each written in hex and left-padded with zeros to 8 digits, make
    // a 32-character id; 0x1a, for example, becomes 0000001a.
    for (int i = 0; i < 4; ++i)
        id += QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
    portSessions_.insert(id, Session{id, *user, peer, now()});
    const Box& box = boxes_.first();
    return Result::success(QJsonObject{{"sessionId", id}, {"deviceId", box.id}, {"boxType", box.type}});
}

Result Model::portLogout(const Fields& fields, const QString&)
{
    // An unknown or missing id changes nothing and still answers success, so logout never fails.
    portSessions_.remove(fieldValue(fields, "session_id").value_or(QString()));
    return Result::success();
}

Result Model::getComputers(const Fields&, const QString&)
{
    QJsonArray list;
    // Only the first box's computers are listed; portLocked has already made sure that a box
    // exists.
    for (const auto& c : boxes_.first().computers)
        list.append(QJsonObject{{"id", c.id},
                                {"name", c.name},
                                {"ip", c.ip},
                                {"vncport", c.vncport},
                                {"rdpport", c.rdpport},
                                {"powerstatus", c.powerstatus}});
    return Result::success(list);
}

Result Model::sessionIsTimeout(const Fields&, const QString&)
{
    QJsonArray states;
    // Lists the same computers as get_computers, reduced to id and power state and nested under
    // the key powerstatus.
    for (const auto& c : boxes_.first().computers)
        states.append(QJsonObject{{"cid", c.id}, {"powerstatus", c.powerstatus}});
    return Result::success(QJsonObject{{"powerstatus", states}});
}

BoxComputer* Model::computerFor(const Fields& fields, Result* error)
{
    // On failure the error goes into *error and nullptr is returned; each caller passes that error
    // back unchanged.
    const auto id = fieldValue(fields, "computer_id");
    if (!id) {
        *error = Result::failure(code::badRequest, QStringLiteral("缺少参数: computer_id"));
        return nullptr;
    }
    bool ok = false;
    // A computer_id that is not an integer leaves ok false, so no computer matches and the answer
    // is notFound rather than badRequest, as for "abc".
    const int n = id->toInt(&ok);
    for (auto& c : boxes_.first().computers)
        if (ok && c.id == n)
            return &c;
    *error = Result::failure(code::notFound, QStringLiteral("没有这台计算机: %1").arg(*id));
    return nullptr;
}

Result Model::portPower(const QString& method, const Fields& fields)
{
    Result error;
    BoxComputer* c = computerFor(fields, &error);
    if (!c)
        return error;
    if (method == "poweron") {
        // poweron takes effect at once and drops any pending stop.
        c->powerstatus = 1;
        c->stopAtMs = 0;
    } else if (method == "poweroff") {
        // A soft poweroff only schedules the stop opSeconds from now, and only if the computer
        // runs and no stop is pending, so repeated calls keep the first deadline. Example:
        // opSeconds 5 at now 1000 gives stopAtMs 6000.
        if (c->powerstatus && !c->stopAtMs)
            c->stopAtMs = now() + qint64(options_.opSeconds) * 1000;
    } else if (method == "hardpoweroff") {
        c->powerstatus = 0;
        c->stopAtMs = 0;
    } else if (method == "reset") {
        // reset changes no state. It refuses a computer that is off and otherwise only reports the
        // current status.
        if (!c->powerstatus)
            return Result::failure(code::refused, QStringLiteral("计算机 %1 没有运行，不能重启").arg(c->name));
    }
    // Every accepted power request marks the model dirty, reset included.
    dirty_ = true;
    return Result::success(QJsonObject{{"cid", c->id}, {"powerstatus", c->powerstatus}});
}

Result Model::queryComputerFT(const Fields& fields, const QString&)
{
    Result error;
    BoxComputer* c = computerFor(fields, &error);
    if (!c)
        return error;
    return Result::success(QJsonObject{{"filetransfer", c->filetransfer}});
}

Result Model::getPorts(const Fields& fields, const QString&)
{
    Result error;
    BoxComputer* c = computerFor(fields, &error);
    if (!c)
        return error;
    QJsonArray ports;
    // Each mapping becomes an object with the computer port and its local port.
    for (const auto& p : c->ports)
        ports.append(QJsonObject{{"cport", p.cport}, {"localport", p.localport}});
    return Result::success(ports);
}

QList<Desktop> Model::desktops() const
{
    // Collects viewable desktops: running hypervisor machines with a guest address, on port 5900,
    // then powered-on box computers with a VNC port, reached through their box's cloud server.
    std::lock_guard lock(mutex_);
    QList<Desktop> list;
    for (const auto& m : hv_->machines())
        if (m.status == 1 && !m.guestIp.isEmpty())
            list.append({m.name, m.guestIp, 5900});
    for (const auto& b : boxes_)
        for (const auto& c : b.computers)
            if (c.powerstatus && c.vncport > 0)
                list.append({c.name, b.cloudServer, c.vncport});
    return list;
}

QString Model::cloudDirectory(const Fields& fields)
{
    std::lock_guard lock(mutex_);
    // Any method other than querybox gets an empty string, as does an empty or unknown boxid.
    if (fieldValue(fields, "method").value_or(QString()) != "querybox")
        return {};
    const QString id = fieldValue(fields, "boxid").value_or(QString()).trimmed();
    // Box ids match case-insensitively after trimming. The answer is the cloud server, a literal
    // x, the box address and 1 or 0 for port forwarding, joined by colons.
    for (const auto& b : boxes_)
        if (!id.isEmpty() && b.id.compare(id, Qt::CaseInsensitive) == 0)
            return QStringLiteral("%1:x:%2:%3").arg(b.cloudServer, b.address, b.portForward ? "1" : "0");
    return {};
}

QString Model::cloudPort(const Fields& fields)
{
    std::lock_guard lock(mutex_);
    // Every answer is plain text: a port number on success, a message otherwise.
    if (fieldValue(fields, "method").value_or(QString()) != "getport")
        return QStringLiteral("未知的请求。");
    const QString id = fieldValue(fields, "boxid").value_or(QString()).trimmed();
    const QString boxPort = fieldValue(fields, "boxport").value_or(QString()).trimmed();
    for (const auto& b : boxes_) {
        if (id.isEmpty() || b.id.compare(id, Qt::CaseInsensitive) != 0)
            continue;
        if (!b.portForward)
            return QStringLiteral("设备 %1 没有开通云端口转发。").arg(b.id);
        // boxport is looked up as trimmed text, so "80" and "080" are different keys.
        const auto it = b.cloudPorts.find(boxPort);
        if (it == b.cloudPorts.end())
            return QStringLiteral("设备 %1 的端口 %2 没有映射到云服务器。").arg(b.id, boxPort);
        // 0 stands for this server's own HTTPS port: the box's management service.
        const int port = it.value() == 0 ? options_.httpsPort : it.value();
        // Ends here for a negative mapping, or for a zero mapping while httpsPort is not positive.
        // Example: mapping 0 with httpsPort 8443 answers "8443".
        if (port <= 0)
            return QStringLiteral("设备 %1 的端口 %2 没有映射到云服务器。").arg(b.id, boxPort);
        return QString::number(port);
    }
    // Reached when boxid matches no box, an empty boxid included.
    return QStringLiteral("没有找到设备 %1。").arg(id);
}

}  // namespace mgmt
