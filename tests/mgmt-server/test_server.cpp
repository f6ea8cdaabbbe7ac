// Drives mgmt-server over loopback HTTP and HTTPS as the console and the
// port client do.
#include "MgmtServer.h"
#include "Model.h"
#include "RawClient.h"

#include <QFile>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <memory>
#include <vector>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using testsupport::MgmtServer;
using testsupport::MgmtServerOptions;
using Fields = QList<QPair<QString, QString>>;

namespace {

// Returns the reply's "error" member as text. A missing or non-string member gives an empty
// string, so comparisons with codes such as "0" or "1001" then fail visibly instead of crashing.
QString err(const QJsonObject& reply)
{
    return reply.value("error").toString();
}

// A reply whose "data" is missing or is an array yields an empty object, so chained value()
// lookups give undefined values rather than errors.
QJsonObject dataObj(const QJsonObject& reply)
{
    return reply.value("data").toObject();
}

// Keeps the order in which the server listed the machines, because several tests compare against
// an exact ordered list.
QStringList names(const QJsonObject& listvmReply)
{
    QStringList list;
    for (const auto& v : listvmReply.value("data").toArray())
        list << v.toObject().value("name").toString();
    return list;
}

// Returns the first entry with that name, or an empty object when none matches. Lookups on the
// empty object then yield empty strings, and the expectations report them as mismatches.
QJsonObject machine(const QJsonObject& listvmReply, const QString& name)
{
    for (const auto& v : listvmReply.value("data").toArray())
        if (v.toObject().value("name").toString() == name)
            return v.toObject();
    return {};
}

// Polls "progressget" until the operation reports completion (bounded).
QJsonObject pollUntilDone(const MgmtServer& s, const QString& session, const QString& progress)
{
    // Holds the last "info" seen, so a caller still gets the final state when the bound runs out
    // and must check "completed" itself.
    QJsonObject info;
    // 300 rounds of 50 ms each bound the wait to about 15 s, plus the time of the calls
    // themselves.
    for (int i = 0; i < 300; ++i) {
        const auto r = s.call("progressget", {{"sessionid", session}, {"progress", progress}, {"vmsip", "127.0.0.1"}});
        info = dataObj(r).value("info").toObject();
        if (info.value("completed").toBool())
            break;
        QTest::qWait(50);
    }
    return info;
}

// Builds the request by hand so the target reaches the server byte for byte, with nothing
// normalised by a client library. An empty result means the connection failed within 5 s.
QByteArray rawPost(int port, const QByteArray& target, const QByteArray& body)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(5000))
        return {};
    // "Connection: close" makes the server end the connection after replying, which is what ends
    // the read loop below.
    socket.write("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray reply;
    // Reads until the peer closes or 5 s pass without new data.
    while (socket.waitForReadyRead(5000))
        reply += socket.readAll();
    // Picks up any bytes that arrived after the last wait gave up.
    return reply + socket.readAll();
}

// Posts a login whose fields follow the padding, sent with a length or in
// chunks, and returns the raw reply. Sending stops once a reply has come.
QByteArray rawForm(int port, const QByteArray& body, bool chunked)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(5000))
        return {};
    socket.write("POST /vm/vt4.php?method=login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\n"
                 + (chunked ? QByteArray("Transfer-Encoding: chunked\r\n\r\n")
                            : "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"));
    QByteArray reply;
    // 64 KiB pieces: a 1 MiB + 1 byte body goes out as 16 full pieces and a final 1-byte piece,
    // unless the server answers earlier.
    const qsizetype piece = 64 * 1024;
    // The loop also stops once any reply has arrived, because a server that refuses an oversized
    // body may answer and close before the rest is sent.
    for (qsizetype at = 0; at < body.size() && reply.isEmpty(); at += piece) {
        const QByteArray part = body.mid(at, piece);
        // In chunked mode each piece is framed as its length in hex, CRLF, the data, CRLF. A full
        // piece of 65536 bytes gets the prefix "10000".
        socket.write(chunked ? QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n" : part);
        socket.waitForBytesWritten(5000);
        // A zero timeout only checks for bytes already waiting, so sending is never held up here.
        if (socket.waitForReadyRead(0))
            reply += socket.readAll();
    }
    // The zero-length chunk ends a chunked body. It is sent only when the server has not already
    // answered.
    if (chunked && reply.isEmpty())
        socket.write("0\r\n\r\n");
    while (socket.waitForReadyRead(5000))
        reply += socket.readAll();
    return reply + socket.readAll();
}

// Declares and starts a server with the given options, or defaults when none are given.
// ASSERT_TRUE returns from the test at once if startup failed and prints the server's error text.
// Because of that return, the macro can only be used in functions returning void.
#define START(server, ...)                                                  \
    MgmtServer server{__VA_ARGS__};                                         \
    ASSERT_TRUE(server.isRunning()) << server.errorText().toStdString()

}  // namespace

TEST(MgmtServerLogin, OutcomesAndForcedLogin)
{
    START(s);
    struct Case {
        const char* user;
        const char* pass;
    } wrong[] = {{"admin", "nope"}, {"nobody", "admin"}, {"Admin", "admin"}, {"admin", ""}};
    for (const auto& c : wrong)
        EXPECT_EQ(err(s.call("login", {{"u", c.user}, {"p", c.pass}, {"c", "1"}, {"forceLogin", "0"}})), "1001") << c.user;

    const auto first = s.call("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "0"}});
    ASSERT_EQ(err(first), "0");
    const QString firstId = dataObj(first).value("sessionid").toString();
    // Session ids are expected to be at least 16 characters long.
    EXPECT_GE(firstId.size(), 16);

    const auto again = s.call("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "0"}});
    // A second login without forcing is refused with 1003 while the first session lives. The reply
    // names the address of the holding session in "sip".
    EXPECT_EQ(err(again), "1003");
    EXPECT_EQ(dataObj(again).value("sip").toString(), "127.0.0.1");

    const auto forced = s.call("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "1"}});
    ASSERT_EQ(err(forced), "0");
    const QString forcedId = dataObj(forced).value("sessionid").toString();
    EXPECT_NE(forcedId, firstId);
    // The forced login ends the other session.
    EXPECT_EQ(err(s.call("listvm", {{"sessionid", firstId}, {"user", "admin"}})), "1002");
    EXPECT_EQ(err(s.call("listvm", {{"sessionid", forcedId}, {"user", "admin"}})), "0");

    // After logout the user may log in again without forcing.
    EXPECT_EQ(err(s.call("logout", {{"sessionid", forcedId}})), "0");
    EXPECT_EQ(err(s.call("listvm", {{"sessionid", forcedId}, {"user", "admin"}})), "1002");
    EXPECT_EQ(err(s.call("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "0"}})), "0");

    // The request log shows the fields in the order sent.
    const auto logins = s.requestLog("login");
    ASSERT_FALSE(logins.isEmpty());
    EXPECT_EQ(logins.first().path, "/vm/vt4.php");
    // The field names must appear in the order they were sent, which rules out storage in a sorted
    // map.
    EXPECT_EQ(logins.first().fieldNames(), QStringList({"u", "p", "c", "forceLogin"}));
}

TEST(MgmtServerLogin, IdleSessionTimesOut)
{
    MgmtServerOptions o;
    // The session timeout is set short so the test can wait it out.
    o.sessionTimeout = 2;
    START(s, o);
    const QString id = s.login("user1", "user1");
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(err(s.call("listvm", {{"sessionid", id}, {"user", "user1"}})), "0");
    // 3.5 s of idling must outlast the timeout set above, so the next call finds the session
    // expired.
    QTest::qWait(3500);
    const auto late = s.call("listvm", {{"sessionid", id}, {"user", "user1"}});
    EXPECT_EQ(err(late), "1002");
    EXPECT_FALSE(late.value("errordesc").toString().isEmpty());
    // A timed-out session is no login elsewhere.
    EXPECT_EQ(err(s.call("login", {{"u", "user1"}, {"p", "user1"}, {"c", "1"}, {"forceLogin", "0"}})), "0");
}

TEST(MgmtServerMachines, ListPerUserWithStringMembers)
{
    START(s);
    const auto admin = s.call("listvm", {{"sessionid", s.login("admin", "admin")}, {"user", "admin"}});
    ASSERT_EQ(err(admin), "0");
    // The demo data gives the administrator all five machines in this order. user1 sees only the
    // two machines granted to it.
    EXPECT_EQ(names(admin), QStringList({"win7-01", "win7-02", "win10-dev", "xp-lab", "ubuntu-01"}));
    const auto user1 = s.call("listvm", {{"sessionid", s.login("user1", "user1")}, {"user", "user1"}});
    EXPECT_EQ(names(user1), QStringList({"win7-01", "win10-dev"}));

    const QJsonObject m = machine(admin, "win7-01");
    // The console expects these members as JSON strings, even the numeric ones, so a number here
    // would fail.
    for (const char* key : {"name", "id", "vmsip", "status", "cpu", "mem", "os"})
        EXPECT_TRUE(m.value(key).isString()) << key;
    EXPECT_EQ(m.value("status").toString(), "1");
    EXPECT_EQ(machine(admin, "xp-lab").value("status").toString(), "0");
    // The snapshot time stamp must be a plausible positive number, read as an integer.
    EXPECT_GT(m.value("snapshot").toObject().value("timeStamp").toInteger(), 100);
}

TEST(MgmtServerMachines, PowerAndHostMemory)
{
    MgmtServerOptions o;
    // With a 60 s operation time a soft power-off stays pending, so win7-01 still reads as running
    // right after the call.
    o.opSeconds = 60;  // a guest shutdown outlasts the test
    START(s, o);
    const QString id = s.login("admin", "admin");
    auto list = [&] { return s.call("listvm", {{"sessionid", id}, {"user", "admin"}}); };
    // Returns -1 when "data" is missing or not numeric, which no real memory figure can match.
    auto freeMem = [&] { return s.call("MeminfoGet", {{"vmsip", "127.0.0.1"}}).value("data").toInt(-1); };

    const auto host = dataObj(s.call("HostDetailsGet", {{"vmsip", "127.0.0.1"}}));
    EXPECT_EQ(host.value("cpus").toArray().size(), 8);
    EXPECT_EQ(host.value("memorySize").toInt(), 32768);
    const int before = freeMem();

    // Shutting down takes a moment; power off is at once.
    EXPECT_EQ(err(s.call("poweroff", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "1"}})), "0");
    EXPECT_EQ(machine(list(), "win7-01").value("status").toString(), "1");
    EXPECT_EQ(err(s.call("hardpoweroff", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "2"}})), "0");
    EXPECT_EQ(machine(list(), "win7-02").value("status").toString(), "0");
    // A hard power-off of machine 2 returns its memory to the host at once. The free figure must
    // rise by exactly 4096 from the value read before.
    EXPECT_EQ(freeMem(), before + 4096);

    EXPECT_EQ(err(s.call("poweron", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "4"}})), "0");
    EXPECT_EQ(machine(list(), "xp-lab").value("status").toString(), "1");
    // Resetting a stopped machine is refused with a reason.
    const auto reset = s.call("reset", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "3"}});
    EXPECT_NE(err(reset), "0");
    EXPECT_FALSE(reset.value("errordesc").toString().isEmpty());

    // A user cannot touch a machine that is not granted.
    const QString user1 = s.login("user1", "user1");
    // user1 is granted machines 1 and 3 in the demo data, so machine 2 is refused. The next line
    // confirms its state did not change.
    EXPECT_NE(err(s.call("poweron", {{"sessionid", user1}, {"vmsip", "127.0.0.1"}, {"id", "2"}})), "0");
    EXPECT_EQ(machine(list(), "win7-02").value("status").toString(), "0");
}

TEST(MgmtServerMachines, GuestPropertyLayout)
{
    START(s);
    const QString id = s.login("admin", "admin");
    // The reply's "data" is a pair of parallel arrays: the first holds property keys and the
    // second the values at the same positions.
    auto props = [&](const QString& vm) {
        return s.call("MachineEnumerateGuestProperties",
                      {{"sessionid", id}, {"vm", vm}, {"vmsip", "127.0.0.1"}, {"pattern", "/VirtualBox/GuestInfo/Net/*"}})
            .value("data")
            .toArray();
    };
    const QString ipKey = "/VirtualBox/GuestInfo/Net/0/V4/IP";

    const QJsonArray running = props("win7-01");
    ASSERT_EQ(running.size(), 2);
    const QJsonArray keys = running.at(0).toArray();
    const QJsonArray values = running.at(1).toArray();
    ASSERT_EQ(keys.size(), values.size());
    // indexOf gives -1 when the key is absent, which the assertion below turns into a failure
    // before values.at() is used.
    const qsizetype at = keys.toVariantList().indexOf(ipKey);
    ASSERT_GE(at, 0);
    EXPECT_EQ(values.at(at).toString(), "127.0.0.2");
    // Every returned key must lie under the requested pattern prefix.
    for (const auto& k : keys)
        EXPECT_TRUE(k.toString().startsWith("/VirtualBox/GuestInfo/Net/")) << k.toString().toStdString();

    // Stopped, or running without guest additions: no address.
    for (const char* vm : {"win10-dev", "ubuntu-01"}) {
        const QJsonArray data = props(vm);
        // Even with no guest address, the reply keeps the two-array shape.
        ASSERT_EQ(data.size(), 2) << vm;
        EXPECT_FALSE(data.at(0).toArray().toVariantList().contains(ipKey)) << vm;
    }

    const auto rt = dataObj(s.call("getvmruntimedata", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "win7-01"}}));
    // A running machine reports its remote display port.
    EXPECT_EQ(rt.value("VRDEServerInfo").toObject().value("port").toInt(), 5001);
    const auto stopped = dataObj(s.call("getvmruntimedata", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "xp-lab"}}));
    // toInt(-1) tells an absent port, which would give -1, from the expected 0 of a stopped
    // machine.
    EXPECT_EQ(stopped.value("VRDEServerInfo").toObject().value("port").toInt(-1), 0);
}

TEST(MgmtServerOperations, CopyCompletesAndAppearsOnlyWhenFinished)
{
    MgmtServerOptions o;
    // One second per operation keeps the copy short, while still giving a window where it is
    // running.
    o.opSeconds = 1;
    START(s, o);
    const QString id = s.login("admin", "admin");
    const auto clone = s.call("clonevm", {{"sessionid", id}, {"srchost", "127.0.0.1"}, {"srcname", "win10-dev"}, {"dstname", "web01"}});
    ASSERT_EQ(err(clone), "0");
    const QString progress = dataObj(clone).value("progress").toString();
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(dataObj(clone).value("dstname").toString(), "web01");
    // While the copy runs, the destination is reserved but not yet listed.
    EXPECT_FALSE(names(s.call("listvm", {{"sessionid", id}, {"user", "admin"}})).contains("web01"));
    // The name is taken while the copy runs.
    EXPECT_NE(err(s.call("checkmultivmname", {{"sessionid", id}, {"name", "web"}, {"newvmcount", "2"}})), "0");

    const QJsonObject info = pollUntilDone(s, id, progress);
    EXPECT_TRUE(info.value("completed").toBool());
    EXPECT_EQ(info.value("percent").toInt(), 100);
    // Completion alone does not add the machine. Only the clonevmend call below does.
    EXPECT_FALSE(names(s.call("listvm", {{"sessionid", id}, {"user", "admin"}})).contains("web01"));

    const auto end = s.call("clonevmend", {{"sessionid", id}, {"srchost", "127.0.0.1"}, {"dsthost", "127.0.0.1"},
                                           {"srcname", "win10-dev"}, {"dstname", "web01"}});
    ASSERT_EQ(err(end), "0");
    const QJsonObject copy = machine(s.call("listvm", {{"sessionid", id}, {"user", "admin"}}), "web01");
    // The copy takes its CPU count from the source, win10-dev, and starts stopped.
    EXPECT_EQ(copy.value("cpu").toString(), "4");
    EXPECT_EQ(copy.value("status").toString(), "0");
    // Finishing twice adds nothing.
    EXPECT_NE(err(s.call("clonevmend", {{"sessionid", id}, {"srchost", "127.0.0.1"}, {"dsthost", "127.0.0.1"},
                                        {"srcname", "win10-dev"}, {"dstname", "web01"}})), "0");
    // After a refused second finish, the copy is listed exactly once.
    EXPECT_EQ(names(s.call("listvm", {{"sessionid", id}, {"user", "admin"}})).count("web01"), 1);
}

TEST(MgmtServerOperations, CancelUndoes)
{
    MgmtServerOptions o;
    // With 120 s operations, every progress stays open, so cancelling always meets a running
    // operation.
    o.opSeconds = 120;  // nothing completes on its own during the test
    START(s, o);
    const QString id = s.login("admin", "admin");
    auto list = [&] { return names(s.call("listvm", {{"sessionid", id}, {"user", "admin"}})); };

    const auto del = s.call("deletevm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"name", "xp-lab"}});
    ASSERT_EQ(err(del), "0");
    const QString delProgress = dataObj(del).value("progress").toString();
    const auto running = dataObj(s.call("progressget", {{"sessionid", id}, {"progress", delProgress}, {"vmsip", "127.0.0.1"}}));
    EXPECT_FALSE(running.value("info").toObject().value("completed").toBool());
    // Cancelling a deletion restores the machine. Afterwards its progress id is no longer known to
    // progressget.
    EXPECT_EQ(err(s.call("progresscancel", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"progress", delProgress}})), "0");
    EXPECT_TRUE(list().contains("xp-lab"));
    EXPECT_NE(err(s.call("progressget", {{"sessionid", id}, {"progress", delProgress}, {"vmsip", "127.0.0.1"}})), "0");

    const auto create = s.call("createvm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"name", "new-pc"}, {"ostype", "1"},
                                            {"cpu", "2"}, {"mem", "4096"}, {"disksize", "200"}});
    ASSERT_EQ(err(create), "0");
    const QString createProgress = dataObj(create).value("progress").toString();
    EXPECT_EQ(err(s.call("progresscancel", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"progress", createProgress}})), "0");
    // Once creation is cancelled, createvmend is refused and no machine appears.
    EXPECT_NE(err(s.call("createvmend", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "new-pc"},
                                         {"cpu", "2"}, {"mem", "4096"}, {"disksize", "200"}})), "0");
    EXPECT_FALSE(list().contains("new-pc"));
    // The cancelled name is free again.
    EXPECT_EQ(err(s.call("checkmultivmname", {{"sessionid", id}, {"name", "new-pc"}, {"newvmcount", "1"}})), "0");

    // A cancel without a progress id (a desktop being opened) is harmless.
    EXPECT_EQ(err(s.call("progresscancel", {{"sessionid", id}, {"progress", ""}})), "0");
}

TEST(MgmtServerOperations, TemplateExportAndCreation)
{
    MgmtServerOptions o;
    o.opSeconds = 1;
    START(s, o);
    const QString id = s.login("admin", "admin");
    const auto exp = s.call("ExportOVA", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "win10-dev"}});
    ASSERT_EQ(err(exp), "0");
    EXPECT_TRUE(pollUntilDone(s, id, dataObj(exp).value("progress").toString()).value("completed").toBool());

    const QJsonArray templates = s.call("OVAInfomationGet", {{"sessionid", id}, {"vmsip", "127.0.0.1"}}).value("data").toArray();
    QJsonArray exported;
    // Each template is an array whose element 1 is itself an array: index 0 holds the OS
    // description and index 1 the name of the source machine.
    for (const auto& t : templates)
        if (t.toArray().at(1).toArray().at(1).toString() == "win10-dev")
            exported = t.toArray();
    ASSERT_FALSE(exported.isEmpty());
    EXPECT_EQ(exported.at(1).toArray().at(0).toString(), "Windows 10 (64 bit)");

    // The console sends the template element back as JSON text.
    const QString ova = QString::fromUtf8(QJsonDocument(exported).toJson(QJsonDocument::Compact));
    const auto create = s.call("createvm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"name", "from-tpl"}, {"OVApath", ova},
                                            {"cpu", "2"}, {"mem", "2048"}, {"disksize", "100"}});
    ASSERT_EQ(err(create), "0");
    EXPECT_TRUE(pollUntilDone(s, id, dataObj(create).value("progress").toString()).value("completed").toBool());
    ASSERT_EQ(err(s.call("createvmend", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "from-tpl"},
                                         {"cpu", "3"}, {"mem", "3072"}, {"disksize", "100"}, {"OVApath", ova}})), "0");
    const QJsonObject m = machine(s.call("listvm", {{"sessionid", id}, {"user", "admin"}}), "from-tpl");
    EXPECT_EQ(m.value("os").toString(), "Windows 10 (64 bit)");
    EXPECT_EQ(m.value("cpu").toString(), "3");

    EXPECT_EQ(err(s.call("OVADelete", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"OVApath", ova}})), "0");
    // Deleting by the JSON text of the entry removes exactly one template.
    EXPECT_EQ(s.call("OVAInfomationGet", {{"sessionid", id}, {"vmsip", "127.0.0.1"}}).value("data").toArray().size(),
              templates.size() - 1);
}

TEST(MgmtServerProvisioning, DisksFoldersAndShares)
{
    START(s);
    const QString id = s.login("admin", "admin");
    auto disks = [&] {
        return s.call("MediumGet", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "win10-dev"}}).value("data").toArray();
    };
    // The machine starts with its system disk alone. Its location is kept to show below that the
    // system disk cannot be deleted.
    ASSERT_EQ(disks().size(), 1);
    const QString system = disks().at(0).toObject().value("location").toString();

    // Adding a disk takes two steps: AddMediumDisk creates the file and proposes a port, then
    // AddDiskToVM attaches it with that path and port.
    const auto added = dataObj(s.call("AddMediumDisk", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "win10-dev"}, {"hdsize", "50"}}));
    const QString path = added.value("diskfilepath").toString();
    ASSERT_FALSE(path.isEmpty());
    ASSERT_EQ(err(s.call("AddDiskToVM", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "win10-dev"},
                                         {"diskfilepath", path}, {"diskport", QString::number(added.value("diskport").toInt())}})), "0");
    ASSERT_EQ(disks().size(), 2);
    // hdsize 50 is reported as logicalSize "51200", that is 50 × 1024, as a string.
    EXPECT_EQ(disks().at(1).toObject().value("logicalSize").toString(), "51200");

    struct Case {
        const char* method;
        Fields fields;
        bool ok;
    } cases[] = {
        {"SetDisksize", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"disksize", "40"}, {"diskfile", path}}, false},
        {"SetDisksize", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"disksize", "60"}, {"diskfile", path}}, true},
        {"DeleteMediumDisk", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"diskfilepath", system}}, false},
        {"DeleteMediumDisk", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"diskfilepath", path}}, true},
        {"SetVMpath", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"VMapth", "C:\\readme.txt"}}, false},
        {"SetVMpath", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"VMapth", "D:\\Shared"}}, true},
        {"FileShare", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "3"}, {"filepath", "D:\\Nowhere"}, {"name", "x"}}, false},
        {"FileShare", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "3"}, {"filepath", "D:\\Shared\\Software"}, {"name", "Software"}}, true},
        {"updatevm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "1"}, {"mem", "1024"}}, false},  // running
        {"updatevm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "3"}, {"name", "xp-lab"}}, false},  // name taken
        {"updatevm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "3"}, {"mem", "6144"}}, true},
    };
    for (const auto& c : cases) {
        const auto r = s.call(c.method, c.fields);
        // Streams the server's errordesc into the failure message, to show why an unexpected
        // refusal happened.
        EXPECT_EQ(err(r) == "0", c.ok) << c.method << " " << r.value("errordesc").toString().toStdString();
        if (!c.ok) {
            EXPECT_FALSE(r.value("errordesc").toString().isEmpty()) << c.method;
        }
    }
    // The only disk added above was deleted by the cases, so the system disk is again the only
    // one.
    EXPECT_EQ(disks().size(), 1);
    EXPECT_EQ(dataObj(s.call("InfoVMpath", {{"sessionid", id}, {"vmsip", "127.0.0.1"}})).value("defaultMachineFolder").toString(), "D:\\Shared");
    EXPECT_EQ(dataObj(s.call("FileShareGet", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "3"}})).value("hostPath").toString(),
              "D:\\Shared\\Software");
    EXPECT_EQ(err(s.call("FileShareRemove", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "3"}})), "0");
    EXPECT_EQ(dataObj(s.call("FileShareGet", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "3"}})).value("hostPath").toString(), "");
    EXPECT_EQ(machine(s.call("listvm", {{"sessionid", id}, {"user", "admin"}}), "win10-dev").value("mem").toString(), "6144");
}

TEST(MgmtServerProvisioning, BrowsingOsTypesAndIsoCreation)
{
    START(s);
    const QString id = s.login("admin", "admin");
    auto entries = [&](const QString& path) {
        // Maps each entry name to its type. The checks below treat 0 as a folder and 1 as a file.
        QMap<QString, int> out;
        for (const auto& v : s.call("GetVMpath", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"filepath", path}}).value("data").toArray())
            out.insert(v.toObject().value("path").toString(), v.toObject().value("type").toInt());
        return out;
    };
    const auto top = entries("");
    EXPECT_TRUE(top.contains("C:") && top.contains("D:"));
    EXPECT_EQ(top.value("C:"), 0);
    const auto iso = entries("C:\\ISO");
    // A default of -1 tells a missing image apart from an image of the wrong type.
    EXPECT_EQ(iso.value("win7_sp1_x64.iso", -1), 1);

    const QJsonObject families = dataObj(s.call("GetOStype", {{"sessionid", id}, {"vmsip", "127.0.0.1"}}));
    QSet<QString> descriptions;
    bool has64 = false;
    // "data" is an object of OS families, each holding an array of OS types with the eight members
    // checked below.
    for (const auto& family : families)
        for (const auto& t : family.toArray()) {
            const QJsonObject o = t.toObject();
            for (const char* k : {"familyId", "familyDescription", "id", "description", "is64Bit", "recommendedRAM",
                                  "recommendedHDD", "supported"})
                EXPECT_TRUE(o.contains(k)) << k;
            if (o.value("familyDescription").toString() == "Microsoft Windows") {
                descriptions.insert(o.value("description").toString());
                has64 |= o.value("is64Bit").toBool();
            }
        }
    EXPECT_TRUE(descriptions.contains("Windows 7 (32 bit)"));
    EXPECT_TRUE(has64);

    const Fields base{{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"name", "iso-pc"}, {"mem", "2048"},
                      {"OStype", "Windows7_64"}, {"DVDpath", "C:\\ISO\\win7_sp1_x64.iso"}, {"hdsize", "40"}};
    Fields badPath = base;
    // Index 5 is DVDpath in the order of base above, so reordering base would change a different
    // field here.
    badPath[5].second = "C:\\ISO\\missing.iso";
    EXPECT_NE(err(s.call("ISOCreateMachine", badPath)), "0");
    ASSERT_EQ(err(s.call("ISOCreateMachine", base)), "0");
    const QJsonObject m = machine(s.call("listvm", {{"sessionid", id}, {"user", "admin"}}), "iso-pc");
    EXPECT_EQ(m.value("os").toString(), "Windows 7 (64 bit)");
    const QJsonArray disks = s.call("MediumGet", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "iso-pc"}}).value("data").toArray();
    ASSERT_EQ(disks.size(), 2);
    // The ISO image is attached as a second medium at port 4, after the new hard disk.
    EXPECT_EQ(disks.at(1).toObject().value("port").toInt(), 4);
    EXPECT_EQ(disks.at(1).toObject().value("name").toString(), "win7_sp1_x64.iso");
}

// Names from users become folder and file names on the host: none of them
// may name a parent folder or carry a separator.
TEST(MgmtServerProvisioning, NamesNeverLeaveTheirFolder)
{
    START(s);
    const QString id = s.login("admin", "admin");
    const QString ova = "D:\\Templates\\win7-base.ova";
    // Covers parent and current folder names, a leading dot, both separator kinds, a drive name,
    // and the empty name. Each must be refused by all three creating or renaming methods.
    for (const char* bad : {"..", ".", ".hidden", "a\\..\\b", "../x", "a/b", "C:", ""}) {
        const QString n = QString::fromUtf8(bad);
        EXPECT_NE(err(s.call("createvm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"name", n}, {"OVApath", ova}})), "0") << bad;
        EXPECT_NE(err(s.call("ISOCreateMachine", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"name", n}, {"mem", "1024"},
                                                  {"OStype", "Windows7"}, {"DVDpath", "C:\\ISO\\win7_sp1_x86.iso"},
                                                  {"hdsize", "40"}})), "0") << bad;
        EXPECT_NE(err(s.call("updatevm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "3"}, {"name", n}})), "0") << bad;
    }
    // Share names are checked the same way for dots and separators.
    for (const char* bad : {"..", ".", "a\\b", "a/b"})
        EXPECT_NE(err(s.call("FileShare", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"vmname", "3"},
                                           {"filepath", "D:\\Shared\\Software"}, {"name", bad}})), "0") << bad;
    // Listing a path through ".." finds nothing.
    EXPECT_NE(err(s.call("GetVMpath", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"filepath", "D:\\VMs\\..\\..\\C:"}})), "0");
    // Names with a dot inside stay allowed.
    EXPECT_EQ(err(s.call("updatevm", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"id", "3"}, {"name", "pc.01"}})), "0");
}

// The demo host tree is large enough to browse: some hundreds of folders,
// images in several places, one folder with thousands of entries.
TEST(MgmtServerProvisioning, DemoHostTreeIsRealistic)
{
    START(s);
    const QString id = s.login("admin", "admin");
    int folders = 0;
    int images = 0;
    // Breadth-first walk starting from the empty path, which lists the drives.
    QStringList queue{""};
    // The cap of 5000 folders keeps the walk bounded whatever the tree holds.
    while (!queue.isEmpty() && folders < 5000) {
        const QString path = queue.takeFirst();
        for (const auto& v : s.call("GetVMpath", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"filepath", path}}).value("data").toArray()) {
            const QJsonObject o = v.toObject();
            const QString name = o.value("path").toString();
            if (o.value("type").toInt() == 0) {
                ++folders;
                if (path != "E:\\Archive")   // thousands of empty folders: counted, not walked
                    queue << (path.isEmpty() ? name : path + "\\" + name);
            } else if (name.endsWith(".iso", Qt::CaseInsensitive)) {
                ++images;
            }
        }
    }
    EXPECT_GE(folders, 300);
    EXPECT_GE(images, 8);
    // The archive folder holds exactly 2000 entries, all returned in one reply.
    EXPECT_EQ(s.call("GetVMpath", {{"sessionid", id}, {"vmsip", "127.0.0.1"}, {"filepath", "E:\\Archive"}}).value("data").toArray().size(), 2000);
}

TEST(MgmtServerUsers, ManageUsersAndGrants)
{
    START(s);
    const QString admin = s.login("admin", "admin");
    // Grants are a comma-separated list of machine ids. 2 and 4 map to win7-02 and xp-lab in the
    // demo data.
    ASSERT_EQ(err(s.call("adduser", {{"sessionid", admin}, {"user", "bob"}, {"pass", "pw"}, {"vmid", "2,4"}})), "0");
    // Adding an existing user name is refused even with another password.
    EXPECT_NE(err(s.call("adduser", {{"sessionid", admin}, {"user", "bob"}, {"pass", "x"}})), "0");
    const QString bob = s.login("bob", "pw");
    ASSERT_FALSE(bob.isEmpty());
    EXPECT_EQ(names(s.call("listvm", {{"sessionid", bob}, {"user", "bob"}})), QStringList({"win7-02", "xp-lab"}));
    // Only the administrator manages users.
    EXPECT_EQ(err(s.call("getusers", {{"sessionid", bob}})), "4");

    // Without a vmid line the grants are cleared; without ischangepass the password stays.
    ASSERT_EQ(err(s.call("updateuser", {{"sessionid", admin}, {"user", "bob"}, {"pass", ""}, {"ischangepass", "0"}})), "0");
    EXPECT_TRUE(names(s.call("listvm", {{"sessionid", bob}, {"user", "bob"}})).isEmpty());
    // ischangepass "-1" makes the new password take effect. The vmid line replaces the grants with
    // machine 3 alone.
    ASSERT_EQ(err(s.call("updateuser", {{"sessionid", admin}, {"user", "bob"}, {"pass", "new"}, {"ischangepass", "-1"}, {"vmid", "3"}})), "0");
    // The old password now fails even with forceLogin, so the failure is about credentials and not
    // about an open session.
    EXPECT_EQ(err(s.call("login", {{"u", "bob"}, {"p", "pw"}, {"c", "1"}, {"forceLogin", "1"}})), "1001");
    EXPECT_FALSE(s.login("bob", "new").isEmpty());

    QMap<QString, QString> users;
    for (const auto& v : s.call("getusers", {{"sessionid", admin}}).value("data").toArray())
        users.insert(v.toObject().value("user").toString(), v.toObject().value("vmid").toString());
    EXPECT_EQ(users.value("bob"), "3");
    EXPECT_EQ(users.value("user1"), "1,3");

    // A list that includes the administrator is refused as a whole. The next call can only succeed
    // because bob is still present.
    EXPECT_NE(err(s.call("delusers", {{"sessionid", admin}, {"users", "bob,admin"}})), "0");
    ASSERT_EQ(err(s.call("delusers", {{"sessionid", admin}, {"users", "bob,user1"}})), "0");
    EXPECT_EQ(err(s.call("login", {{"u", "bob"}, {"p", "new"}, {"c", "1"}, {"forceLogin", "1"}})), "1001");
    EXPECT_FALSE(s.login("admin", "admin").isEmpty());
}

// Methods that change machines, templates, folders or users take the
// administrator's session; the rest take a session; without one, or with a
// normal user's, nothing changes.
TEST(MgmtServerUsers, AdministratorMethodsRefuseOthers)
{
    START(s);
    const QString admin = s.login("admin", "admin");
    ASSERT_EQ(err(s.call("adduser", {{"sessionid", admin}, {"user", "bob"}, {"pass", "pw"}, {"vmid", "3"}})), "0");
    const QString bob = s.login("bob", "pw");
    ASSERT_FALSE(bob.isEmpty());
    const QString ova = "D:\\Templates\\win7-base.ova";
    struct Case {
        const char* method;
        Fields fields;   // after "sessionid"
        bool admin;      // the administrator's alone; otherwise any session
    } cases[] = {
        {"updatevm", {{"vmsip", "127.0.0.1"}, {"id", "3"}, {"name", "taken-over"}, {"mem", "1024"}}, true},
        {"OVADelete", {{"vmsip", "127.0.0.1"}, {"OVApath", ova}}, true},
        {"GetVMpath", {{"vmsip", "127.0.0.1"}, {"filepath", ""}}, true},
        {"SetVMpath", {{"vmsip", "127.0.0.1"}, {"VMapth", "D:\\Shared"}}, true},
        {"deletevm", {{"vmsip", "127.0.0.1"}, {"name", "win10-dev"}}, true},
        {"clonevm", {{"vmsip", "127.0.0.1"}, {"srcname", "win10-dev"}, {"dstname", "x"}}, true},
        {"ExportOVA", {{"vmsip", "127.0.0.1"}, {"vmname", "win10-dev"}}, true},
        {"AddMediumDisk", {{"vmsip", "127.0.0.1"}, {"vmname", "win10-dev"}, {"hdsize", "5"}}, true},
        {"FileShare", {{"vmsip", "127.0.0.1"}, {"vmname", "3"}, {"filepath", "D:\\Shared"}, {"name", "s"}}, true},
        {"backupvm", {{"vmsip", "127.0.0.1"}, {"name", "win10-dev"}}, true},
        {"getusers", {}, true},
        {"adduser", {{"user", "eve"}, {"pass", "x"}}, true},
        {"listvm", {{"user", "x"}}, false},
        {"poweron", {{"vmsip", "127.0.0.1"}, {"id", "3"}}, false},
        {"getvmruntimedata", {{"vmsip", "127.0.0.1"}, {"vmname", "win10-dev"}}, false},
        {"MachineEnumerateGuestProperties", {{"vmsip", "127.0.0.1"}, {"vm", "win10-dev"}}, false},
        {"OVAInfomationGet", {{"vmsip", "127.0.0.1"}}, false},
        {"MediumGet", {{"vmsip", "127.0.0.1"}, {"vmname", "win10-dev"}}, false},
        {"progressget", {{"vmsip", "127.0.0.1"}, {"progress", "op-1"}}, false},
    };
    // Counts the templates through the administrator's session, so the count does not depend on
    // bob's rights.
    auto templates = [&] {
        return s.call("OVAInfomationGet", {{"sessionid", admin}, {"vmsip", "127.0.0.1"}}).value("data").toArray().size();
    };
    const auto before = s.call("listvm", {{"sessionid", admin}, {"user", "admin"}});
    const auto templatesBefore = templates();
    for (const auto& c : cases) {
        // No session at all, and an unknown one.
        EXPECT_EQ(err(s.call(c.method, c.fields)), "1002") << c.method;
        // Prepends the session field to the case's own fields, giving the order the console sends.
        EXPECT_EQ(err(s.call(c.method, Fields{{"sessionid", "no-such-session"}} + c.fields)), "1002") << c.method;
        const auto r = s.call(c.method, Fields{{"sessionid", bob}} + c.fields);
        // Administrator-only methods must answer 4 to bob. The others may still fail for other
        // reasons, but not with 4 or 1002.
        if (c.admin) {
            EXPECT_EQ(err(r), "4") << c.method;
        } else {
            EXPECT_NE(err(r), "4") << c.method;
            EXPECT_NE(err(r), "1002") << c.method;
        }
    }
    // bob's poweron case may have started machine 3. It must be stopped again because updatevm
    // refuses running machines, and the call below depends on that.
    s.call("hardpoweroff", {{"sessionid", admin}, {"vmsip", "127.0.0.1"}, {"id", "3"}});
    EXPECT_EQ(names(s.call("listvm", {{"sessionid", admin}, {"user", "admin"}})), names(before));
    EXPECT_EQ(machine(s.call("listvm", {{"sessionid", admin}, {"user", "admin"}}), "win10-dev").value("mem"),
              machine(before, "win10-dev").value("mem"));
    EXPECT_EQ(templates(), templatesBefore);
    // admin, user1 and bob: eve from the adduser case must not have been added.
    EXPECT_EQ(s.call("getusers", {{"sessionid", admin}}).value("data").toArray().size(), 3);
    // The host queries and logging in need no session.
    EXPECT_EQ(err(s.call("HostDetailsGet", {{"vmsip", "127.0.0.1"}})), "0");
    EXPECT_EQ(err(s.call("MeminfoGet", {{"vmsip", "127.0.0.1"}})), "0");
    // The administrator's session is still accepted.
    EXPECT_EQ(err(s.call("updatevm", {{"sessionid", admin}, {"vmsip", "127.0.0.1"}, {"id", "3"}, {"mem", "1024"}})), "0");
    EXPECT_EQ(err(s.call("OVADelete", {{"sessionid", admin}, {"vmsip", "127.0.0.1"}, {"OVApath", ova}})), "0");
    EXPECT_EQ(templates(), templatesBefore - 1);
}

// The request log is the server user's alone and shows no password.
TEST(MgmtServerLog, PrivateFileWithoutPasswords)
{
    START(s);
    EXPECT_FALSE(s.login("admin", "admin").isEmpty());
    // A forced login with a wrong password also gets logged, which is where a leak of
    // "wrong-secret" would show.
    s.call("login", {{"u", "admin"}, {"p", "wrong-secret"}, {"c", "1"}, {"forceLogin", "1"}});
    const QString admin = s.login("admin", "admin");
    s.call("adduser", {{"sessionid", admin}, {"user", "dave"}, {"pass", "dave-secret"}});
    // Field names that differ from "pass" must also be masked in the log.
    s.call("updateuser", {{"sessionid", admin}, {"user", "dave"}, {"Pass", "x"}, {"pwd", "y"}, {"password", "z"}});
    QFile f(s.requestLogPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // No group or other permission bits may be set on the request log.
    EXPECT_EQ(f.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    const QByteArray text = f.readAll();
    // The first entry would be how the real password field looks if it were logged in clear.
    for (const char* secret : {"[\"p\",\"admin\"]", "wrong-secret", "dave-secret", "\"x\"", "\"y\"", "\"z\""})
        EXPECT_FALSE(text.contains(secret)) << secret;
    const auto logins = s.requestLog("login");
    // Two logins via s.login plus the failed one above make at least three.
    ASSERT_GE(logins.size(), 3);
    for (const auto& r : logins) {
        EXPECT_EQ(r.field("u"), "admin");
        EXPECT_EQ(r.field("p"), "***");
    }
}

TEST(MgmtServerInput, PercentDecodingOfValues)
{
    START(s);
    const QString admin = s.login("admin", "admin");
    // The password holds every character that form encoding treats specially: &, =, +, space and
    // %.
    const QString password = "a&b=c+d %e";
    ASSERT_EQ(err(s.call("adduser", {{"sessionid", admin}, {"user", "carol"}, {"pass", password}})), "0");
    const auto added = s.requestLog("adduser");
    ASSERT_EQ(added.size(), 1);
    // The log keeps the field but not the password.
    EXPECT_EQ(added.first().field("pass"), "***");
    EXPECT_EQ(added.first().fieldNames(), QStringList({"sessionid", "user", "pass"}));

    EXPECT_FALSE(s.login("carol", password).isEmpty());
    // Each wrong variant differs in one decoding step: truncated at the &, "+" read as a space, or
    // a space read as "+".
    for (const QString& wrong : {QString("a"), QString("a&b=c d %e"), QString("a&b=c+d+%e")})
        EXPECT_EQ(err(s.call("login", {{"u", "carol"}, {"p", wrong}, {"c", "1"}, {"forceLogin", "1"}})), "1001")
            << wrong.toStdString();
    // A raw "+" in the body is a blank.
    const auto raw = s.post("/vm/vt4.php?method=login", "u=carol&p=a%26b%3Dc%2Bd+%25e&c=1&forceLogin=1");
    EXPECT_EQ(err(raw.json), "0");
}

TEST(MgmtServerInput, BadInputIsAnsweredWithoutCrash)
{
    START(s);
    // Used only as a block of arbitrary bytes. sizeof minus one leaves out the terminating NUL but
    // keeps the embedded zero byte, because the length is passed explicitly.
    static const char junk[] = "\x00\xff\xfe=\x01&&&==";
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        QByteArray type;
        int status;
    } cases[] = {
        {"non-form body", "/vm/vt4.php?method=login", R"({"u":"admin"})", "application/json", 400},
        {"bad escape in body", "/vm/vt4.php?method=login", "u=%zz&p=1", "application/x-www-form-urlencoded", 400},
        {"cut escape", "/vm/vt4.php?method=login", "u=admin&p=%4", "application/x-www-form-urlencoded", 400},
        {"huge body", "/vm/vt4.php?method=login", QByteArray(1024 * 1024 + 10, 'a'), "application/x-www-form-urlencoded", 413},
        {"unknown path", "/nothing.php", "a=1", "application/x-www-form-urlencoded", 404},
        {"binary junk", "/vt.php?method=login", QByteArray(junk, sizeof(junk) - 1), "application/x-www-form-urlencoded", 200},
    };
    for (const auto& c : cases) {
        const auto r = s.post(c.path, c.body, false, c.type);
        EXPECT_EQ(r.status, c.status) << c.name;
    }
    // Sent raw: an HTTP client library would repair the escape in the query.
    EXPECT_TRUE(rawPost(s.port(), "/vm/vt4.php?method=log%g1", "u=admin").startsWith("HTTP/1.1 400"));

    const auto unknown = s.call("noSuchMethod", {{"sessionid", "x"}});
    // An unknown method answers error "1" with a description.
    EXPECT_EQ(err(unknown), "1");
    EXPECT_FALSE(unknown.value("errordesc").toString().isEmpty());
    const auto missing = s.call("login", {{"u", "admin"}});
    EXPECT_EQ(err(missing), "1");
    // A login missing the "p" field names that field in its description.
    EXPECT_TRUE(missing.value("errordesc").toString().contains("p"));
    const auto wrongSession = s.call("listvm", {{"sessionid", "not-a-session"}, {"user", "admin"}});
    EXPECT_EQ(err(wrongSession), "1002");
    EXPECT_FALSE(wrongSession.value("errordesc").toString().isEmpty());

    // Refused requests carry their text where each client looks for it.
    const auto consoleRefused = s.post("/vm/vt4.php?method=login", "u=%zz");
    EXPECT_EQ(consoleRefused.status, 400);
    EXPECT_FALSE(consoleRefused.json.value("errordesc").toString().isEmpty());
    const auto portRefused = s.post("/vt.php?method=login", "u=%zz");
    EXPECT_EQ(portRefused.status, 400);
    // The port client looks for the refusal text in "data" and the console in "errordesc", so each
    // path fills a different member.
    EXPECT_FALSE(portRefused.json.value("data").toString().isEmpty());

    // Still serving, and it ends cleanly on SIGTERM.
    EXPECT_FALSE(s.login("admin", "admin").isEmpty());
    EXPECT_TRUE(s.isRunning());
    // stop() returns the exit code. 0 means the server shut down cleanly on the signal.
    EXPECT_EQ(s.stop(), 0);
}

TEST(MgmtServerInput, BodiesUpToOneMebibyteAreRead)
{
    START(s);
    // This field string is 33 bytes long.
    const QByteArray fields = "&u=admin&p=admin&c=1&forceLogin=1";
    // Builds a body of exactly size bytes: for 8193, the padding is 8193 − 4 − 33 = 8156 bytes,
    // placed between "pad=" and the fields.
    auto body = [&](qsizetype size) { return "pad=" + QByteArray(size - 4 - fields.size(), 'a') + fields; };
    const qsizetype mib = 1024 * 1024;
    struct Case {
        const char* name;
        qsizetype size;
        bool chunked;
        int status;
    } cases[] = {
        {"just over 8 KiB", 8 * 1024 + 1, false, 200},
        {"100 KiB in chunks", 100 * 1024, true, 200},
        {"exactly 1 MiB", mib, false, 200},
        {"exactly 1 MiB in chunks", mib, true, 200},
        {"1 MiB and a byte", mib + 1, false, 413},
        {"2 MiB in chunks", 2 * mib, true, 413},
    };
    for (const auto& c : cases) {
        const QByteArray reply = rawForm(s.port(), body(c.size), c.chunked);
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 " + QByteArray::number(c.status) + " "))
            << c.name << ": " << reply.left(60).toStdString();
        // The fields after the padding were read.
        if (c.status == 200) {
            // Success can only come from reading the login fields, which sit after the padding at
            // the very end of the body.
            EXPECT_TRUE(reply.contains("\"error\":\"0\"")) << c.name;
        }
    }
    // The refused oversized bodies must leave the server still able to serve logins.
    EXPECT_FALSE(s.login("admin", "admin").isEmpty());
}

TEST(MgmtServerInput, ManyClientsAtOnceAreAllAnswered)
{
    START(s);
    const QString id = s.login("admin", "admin");
    // Separate managers: separate connections, as nested console calls make.
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    std::vector<QNetworkReply*> replies;
    // 24 managers open 24 separate connections, all posted before any reply is awaited.
    for (int i = 0; i < 24; ++i) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        QNetworkRequest request(QUrl(s.baseUrl() + "/vm/vt4.php?method=listvm"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded; charset=UTF-8");
        replies.push_back(managers.back()->post(request, "sessionid=" + id.toUtf8() + "&user=admin"));
    }
    for (QNetworkReply* r : replies) {
        // Each reply gets up to 20 s. ASSERT_TRUE ends the test at the first one that does not
        // finish.
        ASSERT_TRUE(QTest::qWaitFor([r] { return r->isFinished(); }, 20000));
        EXPECT_EQ(r->error(), QNetworkReply::NoError);
        // Each of the concurrent listings must return all five of the administrator's machines.
        EXPECT_EQ(QJsonDocument::fromJson(r->readAll()).object().value("data").toArray().size(), 5);
        r->deleteLater();
    }
}

TEST(MgmtServerState, ChangesSurviveARestart)
{
    QTemporaryDir dir;
    MgmtServerOptions o;
    o.stateFile = dir.filePath("state.json");
    {
        START(s, o);
        const QString admin = s.login("admin", "admin");
        ASSERT_EQ(err(s.call("adduser", {{"sessionid", admin}, {"user", "dave"}, {"pass", "pw"}, {"vmid", "1"}})), "0");
        // The machine is powered off first because updatevm refuses a running machine.
        ASSERT_EQ(err(s.call("hardpoweroff", {{"sessionid", admin}, {"vmsip", "127.0.0.1"}, {"id", "1"}})), "0");
        ASSERT_EQ(err(s.call("updatevm", {{"sessionid", admin}, {"vmsip", "127.0.0.1"}, {"id", "1"}, {"name", "renamed"}})), "0");
        EXPECT_EQ(s.stop(), 0);
    }
    QFile state(o.stateFile);
    ASSERT_TRUE(state.exists());
    // The state file must not be readable by group or others.
    EXPECT_EQ(state.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_FALSE(state.readAll().contains("\"pw\""));  // no passwords in clear
    state.close();
    // Only state.json may remain in the folder, with no other file left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"state.json"}));

    START(again, o);
    const QString dave = again.login("dave", "pw");
    ASSERT_FALSE(dave.isEmpty());
    const auto list = again.call("listvm", {{"sessionid", dave}, {"user", "dave"}});
    // dave was granted machine 1 only, so after the restart he sees the renamed machine, still
    // stopped.
    EXPECT_EQ(names(list), QStringList({"renamed"}));
    EXPECT_EQ(machine(list, "renamed").value("status").toString(), "0");
}

// Sessions and users are kept in the store: after a restart everyone stays
// logged in.
TEST(MgmtServerState, RestartKeepsSessionsAndUsers)
{
    QTemporaryDir dir;
    MgmtServerOptions o;
    o.stateFile = dir.filePath("state.db");
    START(s, o);
    const QString admin = s.login("admin", "admin");
    ASSERT_EQ(err(s.call("adduser", {{"sessionid", admin}, {"user", "dave"}, {"pass", "pw"}, {"vmid", "1,3"}})), "0");
    const QString dave = s.login("dave", "pw");
    ASSERT_FALSE(dave.isEmpty());
    ASSERT_EQ(s.stop(), 0);
    // restart() starts the server again with the same options and so the same state file.
    ASSERT_TRUE(s.restart()) << s.errorText().toStdString();
    // Both sessions created before the restart must still be valid. dave's grants 1 and 3 map to
    // these two machines.
    EXPECT_EQ(names(s.call("listvm", {{"sessionid", dave}, {"user", "dave"}})), QStringList({"win7-01", "win10-dev"}));
    EXPECT_EQ(err(s.call("getusers", {{"sessionid", admin}})), "0");
    EXPECT_EQ(err(s.call("listvm", {{"sessionid", "not-a-session"}, {"user", "dave"}})), "1002");
    // Logging out is kept as well.
    ASSERT_EQ(err(s.call("logout", {{"sessionid", dave}})), "0");
    ASSERT_EQ(s.stop(), 0);
    ASSERT_TRUE(s.restart()) << s.errorText().toStdString();
    // The logout recorded before the restart must still hold, while a fresh login works.
    EXPECT_EQ(err(s.call("listvm", {{"sessionid", dave}, {"user", "dave"}})), "1002");
    EXPECT_FALSE(s.login("dave", "pw").isEmpty());
}

// Killed in the middle of a burst of changes from several clients: every
// change that was answered with success is there after the restart.
TEST(MgmtServerState, KilledDuringABurstLosesNoAcknowledgedChange)
{
    QTemporaryDir dir;
    MgmtServerOptions o;
    o.stateFile = dir.filePath("state.db");
    START(s, o);
    const QByteArray admin = s.login("admin", "admin").toUtf8();
    ASSERT_FALSE(admin.isEmpty());
    const int port = s.port();
    // Each client adds users named "k<client>x<index>", so no two requests ever add the same name.
    const int clients = 4;
    std::vector<QStringList> acknowledged(clients);
    std::atomic<bool> stop{false};
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                const QByteArray name = "k" + QByteArray::number(c) + "x" + QByteArray::number(i);
                const QJsonObject r = testsupport::rawConsoleCall(
                    port, "adduser", "sessionid=" + admin + "&user=" + name + "&pass=pw&vmid=1", 5000);
                // Only adds the server confirmed with error "0" are recorded and then required
                // after the restart.
                if (r.value("error").toString() == "0") {
                    acknowledged[c] << QString::fromLatin1(name);
                    ++total;
                }
            }
        });
    }
    // Waits up to 200 × 25 ms = 5 s, or until 40 adds are confirmed, so the kill lands in the
    // middle of the burst.
    for (int i = 0; i < 200 && total < 40; ++i)
        QTest::qWait(25);
    s.kill();
    // Set after the kill, so the threads keep sending right up to the moment the process dies.
    // Calls in flight then end by failure or timeout.
    stop = true;
    for (auto& t : threads)
        t.join();
    // Without at least one confirmed add, the check below would prove nothing.
    ASSERT_GE(total.load(), 1);
    ASSERT_TRUE(s.restart()) << s.errorText().toStdString();
    QSet<QString> users;
    for (const auto& v : s.call("getusers", {{"sessionid", QString::fromLatin1(admin)}}).value("data").toArray())
        users.insert(v.toObject().value("user").toString());
    int missing = 0;
    for (const auto& list : acknowledged)
        for (const auto& name : list)
            missing += users.contains(name) ? 0 : 1;
    EXPECT_EQ(missing, 0) << "of " << total.load();
}

// A state file of the JSON form is imported once: the server keeps its
// records in a database at that path and the JSON file stays beside it.
TEST(MgmtServerState, JsonStateFileIsImportedOnce)
{
    QTemporaryDir dir;
    MgmtServerOptions o;
    o.stateFile = dir.filePath("state.json");
    QByteArray json = mgmt::Model::demoData();
    QJsonObject root = QJsonDocument::fromJson(json).object();
    ASSERT_FALSE(root.isEmpty());
    QJsonArray users = root.value("users").toArray();
    // A user added to the demo JSON shows whether the import really read this file and not the
    // built-in demo data.
    users.append(QJsonObject{{"user", "zoe"}, {"pass", "zoe-pw"}, {"vmid", "2,4"}});
    root["users"] = users;
    json = QJsonDocument(root).toJson();
    QFile f(o.stateFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(json);
    f.close();

    START(s, o);
    const QString zoe = s.login("zoe", "zoe-pw");
    ASSERT_FALSE(zoe.isEmpty());
    EXPECT_EQ(names(s.call("listvm", {{"sessionid", zoe}, {"user", "zoe"}})), QStringList({"win7-02", "xp-lab"}));
    ASSERT_EQ(s.stop(), 0);
    // After the import, the original JSON bytes are kept unchanged under this suffix, and the
    // database takes the original path.
    QFile kept(o.stateFile + ".json-imported");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), json);
    QFile db(o.stateFile);
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    // The first 16 bytes of an SQLite database file are this header.
    EXPECT_EQ(db.read(16), QByteArray("SQLite format 3\0", 16));
    db.close();
    EXPECT_EQ(db.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    // Once: the next start reads the database and keeps the session.
    ASSERT_TRUE(s.restart()) << s.errorText().toStdString();
    // After the restart, zoe's session is still valid, which shows the data comes from the
    // database and not from a second import.
    EXPECT_EQ(err(s.call("listvm", {{"sessionid", zoe}, {"user", "zoe"}})), "0");
}

// A server of real machines has no built-in password: the administrator's
// comes from a file, or is drawn at random and printed once.
TEST(MgmtServerLibvirt, NoBuiltInPassword)
{
    QTemporaryDir dir;
    const QString node = dir.filePath("node.xml");
    QFile n(node);
    ASSERT_TRUE(n.open(QIODevice::WriteOnly));
    // A node description for the libvirt test driver with a single domain, vm1.
    n.write("<node><cpu><nodes>1</nodes><sockets>1</sockets><cores>2</cores><threads>1</threads><active>2</active>"
            "<mhz>2000</mhz><model>t</model></cpu><memory>4194304</memory><domain type='test'><name>vm1</name>"
            "<memory>65536</memory><vcpu>1</vcpu><os><type>hvm</type></os></domain></node>");
    n.close();
    const QString passFile = dir.filePath("admin-pass");
    QFile p(passFile);
    ASSERT_TRUE(p.open(QIODevice::WriteOnly));
    p.write("from-the-file\n");
    p.close();

    MgmtServerOptions o;
    o.extraArgs = QStringList{"--libvirt", "test://" + node, "--admin-password-file", passFile};
    {
        START(s, o);
        // Neither demo account may log in against real machines.
        EXPECT_EQ(err(s.call("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "1"}})), "1001");
        EXPECT_EQ(err(s.call("login", {{"u", "user1"}, {"p", "user1"}, {"c", "1"}, {"forceLogin", "1"}})), "1001");
        const QString admin = s.login("admin", "from-the-file");
        ASSERT_FALSE(admin.isEmpty());
        EXPECT_EQ(names(s.call("listvm", {{"sessionid", admin}, {"user", "admin"}})), QStringList({"vm1"}));
    }

    // Random: printed at the first start of a store, never again.
    const QString state = dir.filePath("state.db");
    // Runs the program directly rather than through MgmtServer, so its standard output can be
    // read. It reads for at most 50 × 100 ms, or until the "listening on" line appears.
    auto firstLine = [&] {
        QProcess server;
        server.start(MgmtServer::program(), {"--libvirt", "test://" + node, "--state", state, "--http", "127.0.0.1:0"});
        EXPECT_TRUE(server.waitForReadyRead(10000));
        QByteArray out;
        for (int i = 0; i < 50 && !out.contains("listening on"); ++i) {
            server.waitForReadyRead(100);
            out += server.readAllStandardOutput();
        }
        server.terminate();
        server.waitForFinished(5000);
        return QString::fromUtf8(out);
    };
    const QString first = firstLine();
    // Captures the text after "password " up to the next space.
    const QRegularExpression re("password (\\S+) ");
    const auto match = re.match(first);
    ASSERT_TRUE(match.hasMatch()) << first.toStdString();
    EXPECT_NE(match.captured(1), "admin");
    EXPECT_GE(match.captured(1).size(), 12);
    // A second start with the same store prints no password.
    EXPECT_FALSE(firstLine().contains("password"));
}

TEST(MgmtServerState, UnreadableStateFileIsLeftAlone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("state.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{ not json");
    f.close();
    MgmtServerOptions o;
    o.stateFile = path;
    // Constructed without START because this start is expected to fail.
    MgmtServer s(o);
    EXPECT_FALSE(s.isRunning());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The unreadable file must be left byte for byte as it was written.
    EXPECT_EQ(f.readAll(), QByteArray("{ not json"));
}

TEST(MgmtServerPortClient, LoginComputersPowerAndPortsOverHttps)
{
    MgmtServerOptions o;
    o.https = true;
    START(s, o);
    ASSERT_GT(s.httpsPort(), 0);
    EXPECT_EQ(err(s.portCall("login", {{"u", "admin"}, {"p", "bad"}, {"c", "1"}, {"isproxy", "0"}})), "1001");
    // The port client's login names its session "sessionId". Later calls send it as "session_id".
    const auto login = s.portCall("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"isproxy", "-1"}});
    ASSERT_EQ(err(login), "0");
    const QString id = dataObj(login).value("sessionId").toString();
    EXPECT_FALSE(id.isEmpty());
    EXPECT_EQ(dataObj(login).value("deviceId").toString(), "ZT0001");
    EXPECT_FALSE(dataObj(login).value("boxType").toString().isEmpty());

    const QJsonArray computers = s.portCall("get_computers", {{"session_id", id}}).value("data").toArray();
    ASSERT_GE(computers.size(), 2);
    const QJsonObject first = computers.at(0).toObject();
    // Unlike the console replies, the port client gets numbers for id and powerstatus.
    EXPECT_TRUE(first.value("id").isDouble() && first.value("powerstatus").isDouble() && first.value("name").isString());
    QStringList ips;
    for (const auto& c : computers)
        ips << c.toObject().value("ip").toString();
    // A machine with no address reports the string "null" as its ip.
    EXPECT_TRUE(ips.contains("null"));

    ASSERT_EQ(err(s.portCall("poweron", {{"session_id", id}, {"computer_id", "3"}})), "0");
    int state3 = -1;
    // session_is_timeout also carries each machine's power state, keyed by "cid".
    for (const auto& v : dataObj(s.portCall("session_is_timeout", {{"session_id", id}})).value("powerstatus").toArray())
        if (v.toObject().value("cid").toInt() == 3)
            state3 = v.toObject().value("powerstatus").toInt();
    EXPECT_EQ(state3, 1);

    const QJsonArray ports = s.portCall("get_ports", {{"session_id", id}, {"computer_id", "1"}}).value("data").toArray();
    ASSERT_FALSE(ports.isEmpty());
    // The first forwarded port of machine 1 is the remote desktop port, given as a string, and its
    // local port is a string as well.
    EXPECT_EQ(ports.at(0).toObject().value("cport").toString(), "3389");
    EXPECT_TRUE(ports.at(0).toObject().value("localport").isString());
    EXPECT_EQ(dataObj(s.portCall("querycomputerFT", {{"session_id", id}, {"computer_id", "1"}})).value("filetransfer").toString(), "1");

    // Failures carry their text in "data".
    const auto missing = s.portCall("poweron", {{"session_id", id}, {"computer_id", "99"}});
    EXPECT_NE(err(missing), "0");
    EXPECT_FALSE(missing.value("data").toString().isEmpty());
    // An unknown session gives 1002 on the port client path too.
    EXPECT_EQ(err(s.portCall("get_computers", {{"session_id", "stale"}})), "1002");
}

TEST(MgmtServerCloud, DirectoryAndPortService)
{
    MgmtServerOptions o;
    o.https = true;
    START(s, o);
    struct Case {
        const char* path;
        const char* body;
        QString expected;   // exact reply; "*" = any text that is not a number
    } cases[] = {
        {"/wol.php", "method=querybox&boxid=ZT0001", "127.0.0.1:x:127.0.0.1:1"},
        {"/wol.php", "method=querybox&boxid=ZT0002", "127.0.0.1:x:127.0.0.1:0"},
        {"/wol.php", "method=querybox&boxid=NOPE", ""},
        {"/wolservices/wolservices.php", "method=getport&boxid=ZT0001&boxport=443", QString::number(s.httpsPort())},
        {"/wolservices/wolservices.php", "method=getport&boxid=ZT0001&boxport=15900", "5911"},
        {"/wolservices/wolservices.php", "method=getport&boxid=ZT0001&boxport=9999", "*"},
        {"/wolservices/wolservices.php", "method=getport&boxid=ZT0002&boxport=443", "*"},
    };
    for (const auto& c : cases) {
        const auto r = s.post(c.path, c.body, true, "application/x-www-form-urlencoded");
        ASSERT_EQ(r.status, 200) << c.path << " " << r.errorText.toStdString();
        const QString text = QString::fromUtf8(r.body);
        if (c.expected == "*") {
            bool number = false;
            // toInt sets number to false when the text is not a whole number.
            text.toInt(&number);
            EXPECT_FALSE(number) << c.body;
            EXPECT_FALSE(text.trimmed().isEmpty()) << c.body;
        } else {
            EXPECT_EQ(text, c.expected) << c.body;
        }
    }
}

TEST(MgmtServerProcess, ExitsWithZeroOnInterruptAndTerminate)
{
    // START sits inside the loop body, so each signal gets a fresh server. Each server object ends
    // with its iteration.
    for (const int sig : {SIGINT, SIGTERM}) {
        START(s);
        EXPECT_FALSE(s.login("admin", "admin").isEmpty());
        // The signal goes straight to the server's process id rather than through the stop()
        // helper.
        ASSERT_EQ(::kill(pid_t(s.processId()), sig), 0);
        EXPECT_EQ(s.waitForExit(5000), 0) << "signal " << sig;
    }
}

TEST(MgmtServerProcess, RefusesBadCommandLines)
{
    QTemporaryDir dir;
    struct Case {
        QStringList args;
        int code;
        const char* says;
    } cases[] = {
        {{"--bogus"}, 2, "bad argument"},
        {{"--http", "localhost"}, 2, "bad argument"},
        {{"--http", "127.0.0.1:70000"}, 2, "bad argument"},
        {{"--session-timeout", "-5"}, 2, "bad argument"},
        {{"--op-seconds"}, 2, "bad argument"},
        {{"--demo", "--data", dir.filePath("x.json")}, 2, "exclude"},
        {{"--https", "127.0.0.1:0"}, 2, "--cert"},
        {{"--data", dir.filePath("missing.json"), "--http", "127.0.0.1:0"}, 1, "cannot read"},
        {{"--http", "127.0.0.1:0", "--https", "127.0.0.1:0", "--cert", dir.filePath("no.crt"), "--key",
          dir.filePath("no.key")}, 1, "certificate"},
    };
    // Each case runs the program directly and checks the exit code and a fragment of its standard
    // error.
    for (const auto& c : cases) {
        QProcess p;
        p.start(MgmtServer::program(), c.args);
        const QString line = c.args.join(' ');
        ASSERT_TRUE(p.waitForFinished(10000)) << line.toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << line.toStdString();
        EXPECT_EQ(p.exitCode(), c.code) << line.toStdString();
        const QString text = QString::fromUtf8(p.readAllStandardError());
        EXPECT_TRUE(text.contains(c.says)) << line.toStdString() << ": " << text.toStdString();
    }

    // An address that is taken.
    START(s);
    QProcess second;
    // A second server asked for the address the first already holds must exit with 1.
    second.start(MgmtServer::program(), {"--demo", "--http", s.host()});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(second.readAllStandardError()).contains("cannot listen"));
}

TEST(MgmtServerInput, EveryMethodAnswersOddFieldValues)
{
    MgmtServerOptions o;
    // With no operation time, progress ends at once, so calls to the *end methods meet completed
    // operations and run their own code.
    o.opSeconds = 0;  // operations complete at once, so their endings run too
    START(s, o);
    const QStringList console{
        "login", "logout", "listvm", "HostDetailsGet", "MeminfoGet", "poweron", "poweroff", "hardpoweroff", "reset",
        "backupvm", "restorevm", "progressget", "progresscancel", "getvmruntimedata", "MachineEnumerateGuestProperties",
        "cancreatevm", "checkmultivmname", "clonevm", "clonevmend", "createvm", "createvmend", "deletevm", "ExportOVA",
        "OVAInfomationGet", "OVADelete", "GetOStype", "ISOCreateMachine", "MediumGet", "AddMediumDisk", "AddDiskToVM",
        "SetDisksize", "DeleteMediumDisk", "updatevm", "GetVMpath", "InfoVMpath", "SetVMpath", "FileShareGet",
        "FileShare", "FileShareRemove", "getusers", "adduser", "updateuser", "delusers"};
    // "logout" last: it ends the session that the others use.
    const QStringList port{"login", "get_computers", "session_is_timeout", "poweron", "poweroff",
                           "hardpoweroff", "reset", "querycomputerFT", "get_ports", "logout"};
    const QStringList names{"vmsip", "name", "id", "vmname", "vm", "pattern", "progress", "srchost", "srcname",
                            "dstname", "dsthost", "OVApath", "cpu", "mem", "disksize", "ostype", "OStype", "DVDpath",
                            "hdsize", "newvmcount", "diskfilepath", "diskport", "diskfile", "filepath", "VMapth",
                            "user", "pass", "ischangepass", "vmid", "u", "p", "c", "forceLogin", "isproxy",
                            "computer_id"};
    // The values include the empty string, a 20-digit number beyond the 64-bit range, a machine
    // name, paths, JSON text, pattern characters, 3000 characters, and non-ASCII UTF-8 text.
    const QStringList values{"", "0", "-1", "4", "99999999999999999999", "win7-02", "C:\\ISO\\win7_sp1_x64.iso",
                             "D:\\", "[\"x\",[1,2]]", "*?|[(", QString(3000, 'x'), QString::fromUtf8("计算机\xF0\x9F\x98\x80")};
    for (const QString& value : values) {
        for (const QString& method : console) {
            // A fresh login for every call, because "login" or "logout" earlier in the list may
            // have ended the previous session.
            Fields fields{{"sessionid", s.login("admin", "admin")}};
            // Every field name gets the same value, so each method meets the odd value in
            // whichever fields it reads.
            for (const QString& n : names)
                fields.append({n, value});
            const auto r = s.call(method, fields);
            // ASSERT_TRUE stops at the first reply that lacks a string "error" member, naming the
            // method and the start of the value.
            ASSERT_TRUE(r.value("error").isString()) << method.toStdString() << " " << value.left(20).toStdString();
            if (err(r) != "0") {
                EXPECT_FALSE(r.value("errordesc").toString().isEmpty()) << method.toStdString();
            }
        }
        // A port client session is made once per value through the raw post.
        const QString portSession = dataObj(s.post("/vt.php?method=login", "u=admin&p=admin&c=1&isproxy=0").json)
                                        .value("sessionId").toString();
        for (const QString& method : port) {
            Fields fields{{"session_id", portSession}};
            for (const QString& n : names)
                fields.append({n, value});
            QByteArray body;
            // The body is built by hand with both names and values percent-encoded, because post()
            // sends the body as given.
            for (const auto& f : fields)
                body += (body.isEmpty() ? "" : "&") + f.first.toUtf8().toPercentEncoding() + '='
                        + f.second.toUtf8().toPercentEncoding();
            const auto reply = s.post("/vt.php?method=" + method, body);
            // Every port client method must answer 200 with a string error code, whatever the
            // values.
            ASSERT_EQ(reply.status, 200) << method.toStdString();
            ASSERT_TRUE(reply.json.value("error").isString()) << method.toStdString();
        }
    }
    EXPECT_TRUE(s.isRunning());
    EXPECT_EQ(s.stop(), 0);
}

// A test program that dies (an abort, a crash, a time-out kill) takes the
// server it started with it.
TEST(MgmtServerFixture, ServerEndsWhenTheTestProgramDies)
{
    // The "threadsafe" style runs the dying statement in a freshly started copy of this program,
    // which is a child of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying program is a child of this one, started afresh: it finds the
    // file by the pid of this one.
    auto pidFile = [](qint64 testPid) { return QDir::temp().filePath(QString("zantro-fixture-%1.pid").arg(testPid)); };
    // Removes a file left by an earlier run with the same pid.
    QFile::remove(pidFile(getpid()));
    EXPECT_EXIT(
        {
            MgmtServer s;
            QFile f(pidFile(getppid()));
            if (s.isRunning() && f.open(QIODevice::WriteOnly))
                f.write(QByteArray::number(s.processId()));
            f.close();
            std::abort();
        },
        testing::KilledBySignal(SIGABRT), "");
    QFile f(pidFile(getpid()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // An empty or unreadable file gives 0, which the next assertion rejects.
    const pid_t pid = pid_t(f.readAll().toLongLong());
    f.remove();
    ASSERT_GT(pid, 0);
    // The server counts as gone when its /proc entry is missing or its state is "Z", meaning it
    // has ended but its parent has not yet reaped it.
    auto gone = [pid] {
        QFile stat(QString("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray text = stat.readAll();
        // The state follows ") " after the command name. lastIndexOf is used because the name may
        // itself contain ")". For example, "1234 (mgmt-server) Z" gives "Z".
        return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";  // ended, not yet reaped
    };
    EXPECT_TRUE(QTest::qWaitFor(gone, 5000)) << "mgmt-server " << pid << " outlived its test program";
    // Kills a server that outlived the child, so that no process is left running after the test.
    if (!gone())
        ::kill(pid, SIGKILL);
}
