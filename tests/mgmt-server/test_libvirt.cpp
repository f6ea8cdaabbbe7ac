// The console's machine methods against real libvirt connections: the test
// driver (no daemon) with node files of our own, two hosts and one that
// does not answer.
#include "LibvirtHypervisor.h"
#include "Provisioning.h"
#include "Model.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>

#include <condition_variable>
#include <future>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <optional>
#include <set>
#include <thread>

using mgmt::Fields;
using mgmt::Model;

namespace {

QString nodeFile(const QTemporaryDir& dir, const QString& name, int memoryMB,
                 const QList<std::tuple<QString, QString, int, int>>& domains)
{
    QString xml = QStringLiteral("<node><cpu><nodes>1</nodes><sockets>1</sockets><cores>4</cores><threads>1</threads>"
                                 "<active>4</active><mhz>2000</mhz><model>t</model></cpu>"
                                 "<memory>%1</memory>").arg(qint64(memoryMB) * 1024);
    for (const auto& [domain, uuid, memMB, vnc] : domains)
        xml += QStringLiteral("<domain type='test'><name>%1</name><uuid>%2</uuid><memory>%3</memory><vcpu>2</vcpu>"
                              "<os><type>hvm</type></os><devices><graphics type='vnc' port='%4'/></devices></domain>")
                   .arg(domain, uuid).arg(qint64(memMB) * 1024).arg(vnc);
    xml += "</node>";
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(xml.toUtf8());
    return QStringLiteral("test://") + path;
}

struct Server {
    explicit Server(const QStringList& uris)
        : model(mgmt::Options{}, [&] {
            auto h = std::make_unique<mgmt::LibvirtHypervisor>(uris, 60'000);
            hypervisor = h.get();
            return h;
        }())
    {
        model.load(Model::demoData(), nullptr);
        admin = login("admin", "admin");
    }
    mgmt::Result call(const QString& method, const Fields& fields) { return model.console(method, fields, "127.0.0.1"); }
    QString login(const QString& u, const QString& p)
    {
        return call("login", {{"u", u}, {"p", p}, {"c", "1"}, {"forceLogin", "1"}}).data.toObject().value("sessionid").toString();
    }
    QMap<QString, QJsonObject> list(const QString& session)
    {
        QMap<QString, QJsonObject> out;
        for (const auto& v : call("listvm", {{"sessionid", session}, {"user", "x"}}).data.toArray())
            out.insert(v.toObject().value("name").toString(), v.toObject());
        return out;
    }
    mgmt::LibvirtHypervisor* hypervisor = nullptr;
    Model model;
    QString admin;
};

const QString uuidA = "11111111-2222-3333-4444-555555555501";
const QString uuidB = "11111111-2222-3333-4444-555555555502";
const QString uuidC = "11111111-2222-3333-4444-555555555503";

}  // namespace

TEST(MgmtLibvirt, TwoHostsListPowerAndConsoles)
{
    QTemporaryDir dir;
    const QString one = nodeFile(dir, "one.xml", 8192, {{"alpha", uuidA, 128, 5901}, {"beta", uuidB, 64, 5902}});
    const QString two = nodeFile(dir, "two.xml", 4096, {{"gamma", uuidC, 96, 5903}});
    Server s({one, two, "test:///" + dir.filePath("gone.xml")});
    ASSERT_FALSE(s.admin.isEmpty());

    auto machines = s.list(s.admin);
    ASSERT_EQ(machines.keys(), QStringList({"alpha", "beta", "gamma"}));
    EXPECT_EQ(machines["alpha"].value("id").toString(), uuidA);
    EXPECT_EQ(machines["alpha"].value("mem").toString(), "128");
    EXPECT_EQ(machines["alpha"].value("cpu").toString(), "2");
    EXPECT_EQ(machines["alpha"].value("vmsip").toString(), "127.0.0.1");
    EXPECT_EQ(machines["gamma"].value("status").toString(), "1");

    // Both answering hosts count; the one that does not answer adds nothing.
    const QJsonObject details = s.call("HostDetailsGet", {{"vmsip", "127.0.0.1"}}).data.toObject();
    EXPECT_EQ(details.value("cpus").toArray().size(), 8);
    EXPECT_EQ(details.value("memorySize").toInt(), 8192 + 4096);

    // The console of a running machine is its VNC port, named as such.
    const QJsonObject rt = s.call("getvmruntimedata", {{"sessionid", s.admin}, {"vmsip", "127.0.0.1"}, {"vmname", "gamma"}})
                               .data.toObject().value("VRDEServerInfo").toObject();
    EXPECT_EQ(rt.value("port").toInt(), 5903);
    EXPECT_EQ(rt.value("protocol").toString(), "vnc");
    EXPECT_TRUE(rt.value("active").toBool());

    struct Step {
        const char* verb;
        const QString& id;
        const char* error;
        const char* status;   // in the list afterwards
    } steps[] = {
        {"hardpoweroff", uuidA, "0", "0"},
        {"reset", uuidA, "3", "0"},         // libvirt refuses: not running
        {"poweron", uuidA, "0", "1"},
        {"poweron", uuidA, "3", "1"},       // already running
        {"reset", uuidA, "0", "1"},
        {"poweroff", uuidC, "0", "0"},      // the test driver's guest stops at once
        {"poweron", uuidC, "0", "1"},
    };
    for (const auto& step : steps) {
        const auto r = s.call(step.verb, {{"sessionid", s.admin}, {"vmsip", "127.0.0.1"}, {"id", step.id}});
        EXPECT_EQ(r.error, step.error) << step.verb << " " << r.desc.toStdString();
        if (!r.ok()) {
            EXPECT_FALSE(r.desc.isEmpty()) << step.verb;   // libvirt's own text
        }
        const QString name = step.id == uuidA ? "alpha" : "gamma";
        EXPECT_EQ(s.list(s.admin)[name].value("status").toString(), step.status) << step.verb;
    }

    // Records that libvirt keeps are not changed through the simulated methods.
    EXPECT_EQ(s.call("updatevm", {{"sessionid", s.admin}, {"vmsip", "127.0.0.1"}, {"id", uuidB}, {"mem", "32"}}).error, "3");
}

TEST(MgmtLibvirt, NormalUsersSeeAndPowerOnlyTheirGrants)
{
    QTemporaryDir dir;
    Server s({nodeFile(dir, "one.xml", 8192, {{"alpha", uuidA, 128, 5901}, {"beta", uuidB, 64, 5902}})});
    ASSERT_TRUE(s.call("adduser", {{"sessionid", s.admin}, {"user", "bob"}, {"pass", "pw"}, {"vmid", uuidB + ",nonesuch"}}).ok());
    const QString bob = s.login("bob", "pw");
    EXPECT_EQ(s.list(bob).keys(), QStringList({"beta"}));
    EXPECT_EQ(s.call("hardpoweroff", {{"sessionid", bob}, {"vmsip", "127.0.0.1"}, {"id", uuidA}}).error, "2");
    EXPECT_EQ(s.list(s.admin)["alpha"].value("status").toString(), "1");
    EXPECT_EQ(s.call("hardpoweroff", {{"sessionid", bob}, {"vmsip", "127.0.0.1"}, {"id", uuidB}}).error, "0");
    EXPECT_EQ(s.call("getvmruntimedata", {{"sessionid", bob}, {"vmsip", "127.0.0.1"}, {"vmname", "alpha"}}).error, "2");
}

// Names that are not one plain domain name never reach libvirt as ids.
TEST(MgmtLibvirt, OddIdsAreRefused)
{
    QTemporaryDir dir;
    Server s({nodeFile(dir, "one.xml", 8192, {{"alpha", uuidA, 128, 5901}})});
    for (const QString& id : {QString(), QStringLiteral("alpha"), QStringLiteral("../x"), QString(5000, 'a'),
                             QStringLiteral("<x/>"), uuidA.toUpper() + "0"}) {
        const auto r = s.call("poweron", {{"sessionid", s.admin}, {"vmsip", "127.0.0.1"}, {"id", id}});
        EXPECT_NE(r.error, "0") << id.left(20).toStdString();
    }
}

// A host that goes away: its machines stay in the list as unknown (neither
// "0" nor "1"), its figures leave the totals, its machines cannot be
// powered; when it answers again, everything is back.
TEST(MgmtLibvirt, HostThatDisappearsIsListedAsUnknown)
{
    QTemporaryDir dir;
    const QString one = nodeFile(dir, "one.xml", 8192, {{"alpha", uuidA, 128, 5901}});
    const QString two = nodeFile(dir, "two.xml", 4096, {{"gamma", uuidC, 96, 5903}});
    Server s({one, two});
    ASSERT_EQ(s.list(s.admin).size(), 2);
    s.hypervisor->moveHost(1, "test:///" + dir.filePath("missing.xml"));
    s.hypervisor->resync();
    const auto machines = s.list(s.admin);
    ASSERT_EQ(machines.keys(), QStringList({"alpha", "gamma"}));
    EXPECT_EQ(machines["gamma"].value("status").toString(), "-1");
    EXPECT_EQ(machines["alpha"].value("status").toString(), "1");
    EXPECT_EQ(s.call("HostDetailsGet", {{"vmsip", "127.0.0.1"}}).data.toObject().value("memorySize").toInt(), 8192);
    const auto r = s.call("hardpoweroff", {{"sessionid", s.admin}, {"vmsip", "127.0.0.1"}, {"id", uuidC}});
    EXPECT_EQ(r.error, "3");
    EXPECT_FALSE(r.desc.isEmpty());

    s.hypervisor->moveHost(1, two);
    s.hypervisor->resync();
    EXPECT_EQ(s.list(s.admin)["gamma"].value("status").toString(), "1");
    EXPECT_EQ(s.call("HostDetailsGet", {{"vmsip", "127.0.0.1"}}).data.toObject().value("memorySize").toInt(), 8192 + 4096);
}

namespace {

// Holds every power call until the test lets it go, as a host that is slow
// to answer does.
class GatedPower : public mgmt::Hypervisor {
public:
    explicit GatedPower(std::unique_ptr<mgmt::Hypervisor> inner) : inner_(std::move(inner)) {}
    QList<mgmt::Machine> machines() const override { return inner_->machines(); }
    QList<mgmt::HostInfo> hosts() const override { return inner_->hosts(); }
    mgmt::ConsolePort console(const mgmt::Machine& m) const override { return inner_->console(m); }
    QList<QPair<QString, QString>> guestProperties(const mgmt::Machine& m) const override
    {
        return inner_->guestProperties(m);
    }
    mgmt::Result power(const QString& id, mgmt::PowerVerb verb) override
    {
        entered.set_value();
        gate.get_future().wait();
        return inner_->power(id, verb);
    }
    std::promise<void> entered;
    std::promise<void> gate;

private:
    std::unique_ptr<mgmt::Hypervisor> inner_;
};

// Polls until `want` holds, for a few seconds at most. libvirt's event
// loop runs on GLib's default context, which the test program's Qt loop
// owns: it is turned meanwhile (the server itself has no Qt loop).
bool eventually(const std::function<bool()>& want)
{
    for (int i = 0; i < 250; ++i) {
        if (want())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return want();
}

}  // namespace

// A power call that waits on its host holds up no other console: the list
// is answered meanwhile, and the call still ends with the host's answer.
TEST(MgmtLibvirt, ListIsAnsweredWhileAHostIsSlowToPower)
{
    QTemporaryDir dir;
    auto gated = std::make_unique<GatedPower>(std::make_unique<mgmt::LibvirtHypervisor>(
        QStringList{nodeFile(dir, "one.xml", 8192, {{"alpha", uuidA, 128, 5901}})}, 60'000));
    GatedPower* host = gated.get();
    Model model(mgmt::Options{}, std::move(gated));
    model.load(Model::demoData(), nullptr);
    const QString admin = model.console("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "1"}}, "127.0.0.1")
                              .data.toObject().value("sessionid").toString();
    ASSERT_FALSE(admin.isEmpty());
    auto listStatus = [&] {
        const QJsonArray all = model.console("listvm", {{"sessionid", admin}, {"user", "admin"}}, "127.0.0.1").data.toArray();
        return all.size() == 1 ? all[0].toObject().value("status").toString() : QString("?");
    };

    auto powering = std::async(std::launch::async, [&] {
        return model.console("hardpoweroff", {{"sessionid", admin}, {"vmsip", "127.0.0.1"}, {"id", uuidA}}, "127.0.0.1");
    });
    ASSERT_EQ(host->entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto listing = std::async(std::launch::async, listStatus);
    const bool answered = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    host->gate.set_value();
    EXPECT_TRUE(answered) << "the list waited for the power call";
    EXPECT_EQ(listing.get(), "1");
    const auto r = powering.get();
    EXPECT_EQ(r.error, "0") << r.desc.toStdString();
    EXPECT_EQ(listStatus(), "0");
}

// Changes made on the host by someone else reach the list through libvirt's
// events, long before the next full read (a minute here).
TEST(MgmtLibvirt, HostEventsKeepTheListCurrent)
{
    Server s({"test:///default"});
    ASSERT_FALSE(s.admin.isEmpty());
    virConnectPtr other = virConnectOpen("test:///default");
    ASSERT_NE(other, nullptr);
    const QString name = QStringLiteral("evt-%1").arg(QCoreApplication::applicationPid());
    const QByteArray xml = QStringLiteral("<domain type='test'><name>%1</name><memory>65536</memory><vcpu>1</vcpu>"
                                          "<os><type>hvm</type></os></domain>").arg(name).toUtf8();
    auto domain = [&](const QString& n) { return virDomainLookupByName(other, n.toUtf8().constData()); };
    auto run = [&](const QString& n, int (*verb)(virDomainPtr)) {
        virDomainPtr d = domain(n);
        const int rc = d ? verb(d) : -1;
        if (d)
            virDomainFree(d);
        return rc;
    };
    struct Step {
        const char* what;
        std::function<int()> act;
        QString machine;
        QString status;   // empty: not listed
    } steps[] = {
        {"destroy", [&] { return run("test", virDomainDestroy); }, "test", "0"},
        {"start", [&] { return run("test", virDomainCreate); }, "test", "1"},
        {"define", [&] {
             virDomainPtr d = virDomainDefineXML(other, xml.constData());
             if (d)
                 virDomainFree(d);
             return d ? 0 : -1;
         }, name, "0"},
        {"start new", [&] { return run(name, virDomainCreate); }, name, "1"},
        {"stop new", [&] { return run(name, virDomainDestroy); }, name, "0"},
        {"undefine", [&] { return run(name, virDomainUndefine); }, name, ""},
    };
    for (auto& step : steps) {
        ASSERT_EQ(step.act(), 0) << step.what;
        const bool seen = eventually([&] {
            const auto all = s.list(s.admin);
            return step.status.isEmpty() ? !all.contains(step.machine)
                                         : all.value(step.machine).value("status").toString() == step.status;
        });
        EXPECT_TRUE(seen) << step.what;
    }
    virConnectClose(other);
}

// A host's odd console ports: only a port a client can reach is offered.
TEST(MgmtLibvirt, OddConsolePortsAreNotOffered)
{
    const struct {
        const char* port;
        int offered;   // 0: no console offered
    } cases[] = {
        {"5901", 5901}, {"65535", 65535}, {"65536", 0}, {"2147483647", 0}, {"-1", 0}, {"0", 0},
        {"99999999999", 0}, {"59x1", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        QString uri = nodeFile(dir, "one.xml", 8192, {{"alpha", uuidA, 128, 1}});
        QFile f(uri.mid(QStringLiteral("test://").size()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray xml = f.readAll();
        f.close();
        xml.replace("port='1'", QByteArray("port='") + c.port + "'");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(xml);
        f.close();
        Server s({uri});
        const auto r = s.call("getvmruntimedata", {{"sessionid", s.admin}, {"vmsip", "127.0.0.1"}, {"vmname", "alpha"}});
        if (!r.ok()) {
            // The driver itself refused the definition: nothing is offered.
            EXPECT_EQ(c.offered, 0) << c.port;
            continue;
        }
        const QJsonObject rt = r.data.toObject().value("VRDEServerInfo").toObject();
        EXPECT_EQ(rt.value("port").toInt(), c.offered) << c.port;
        EXPECT_EQ(rt.value("active").toBool(), c.offered != 0) << c.port;
    }
}

namespace {

// A host that does not answer: every step on host 0's connection waits
// until the test opens the gate (a minute at most).
struct HostGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = true;
    std::set<std::thread::id> inside;   // threads that reached the host
    std::optional<std::thread::id> only;   // the one thread held; others pass

    void holdOnly(std::thread::id who)
    {
        std::lock_guard lock(mutex);
        only = who;
    }
    void pass(int host)
    {
        if (host != 0)
            return;
        std::unique_lock lock(mutex);
        // The host's own reader passes: only the change under test is held.
        if (!only || *only != std::this_thread::get_id())
            return;
        inside.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return !closed; });
    }
    bool reached(std::thread::id who)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside.count(who) > 0; });
    }
    void open()
    {
        std::lock_guard lock(mutex);
        closed = false;
        changed.notify_all();
    }
};

}  // namespace

// While one host is held up in a change (a definition, a power verb), the
// read-only requests and changes on another host are answered from what
// the server keeps; a second change on the held host waits its turn.
TEST(MgmtLibvirt, SlowHostHoldsUpNoOtherRequest)
{
    QTemporaryDir dir;
    const QString uuidD = "11111111-2222-3333-4444-555555555504";
    const QString one = nodeFile(dir, "one.xml", 8192, {{"alpha", uuidA, 128, 5901}, {"delta", uuidD, 64, 5904}});
    const QString two = nodeFile(dir, "two.xml", 4096, {{"gamma", uuidC, 96, 5903}});
    Server s({one, two});
    s.hypervisor->enableProvisioning(dir.filePath("storage"));
    ASSERT_FALSE(s.admin.isEmpty());
    auto call = [&](const QString& method, Fields fields) {
        fields.prepend({"sessionid", s.admin});
        return s.call(method, fields);
    };
    // A finished operation whose progress is asked while the host is held.
    ASSERT_EQ(call("hardpoweroff", {{"vmsip", "127.0.0.1"}, {"id", uuidD}}).error, "0");
    const auto deleted = call("deletevm", {{"name", "delta"}});
    ASSERT_EQ(deleted.error, "0") << deleted.desc.toStdString();
    const QString op = deleted.data.toObject().value("progress").toString();
    ASSERT_FALSE(op.isEmpty());

    // The host's news so far is taken in before it is held.
    ASSERT_TRUE(eventually([&] { return !s.list(s.admin).contains("delta"); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    HostGate gate;
    s.hypervisor->setHostHook([&](int host) { gate.pass(host); });
    std::promise<std::thread::id> changer;
    auto held = std::async(std::launch::async, [&] {
        gate.holdOnly(std::this_thread::get_id());
        changer.set_value(std::this_thread::get_id());
        return call("deletevm", {{"name", "alpha"}});
    });
    const bool hostHeld = gate.reached(changer.get_future().get());
    auto second = std::async(std::launch::async, [&] {
        return call("hardpoweroff", {{"vmsip", "127.0.0.1"}, {"id", uuidA}});
    });

    struct Case {
        const char* method;
        Fields fields;
        std::function<bool(const mgmt::Result&)> good;
    };
    const QList<Case> cases = {
        {"listvm", {{"user", "admin"}}, [](const auto& r) { return r.ok() && r.data.toArray().size() == 2; }},
        {"login", {{"u", "user1"}, {"p", "user1"}, {"c", "1"}, {"forceLogin", "1"}},
         [](const auto& r) { return r.ok() && !r.data.toObject().value("sessionid").toString().isEmpty(); }},
        {"progressget", {{"progress", op}},
         [](const auto& r) { return r.ok() && r.data.toObject().value("info").toObject().value("percent").toInt() == 100; }},
        {"progresscancel", {{"progress", "lv-none"}}, [](const auto& r) { return r.error == "2"; }},
        {"HostDetailsGet", {{"vmsip", "127.0.0.1"}},
         [](const auto& r) { return r.data.toObject().value("memorySize").toInt() == 8192 + 4096; }},
        {"MeminfoGet", {{"vmsip", "127.0.0.1"}}, [](const auto& r) { return r.ok(); }},
        {"getvmruntimedata", {{"vmsip", "127.0.0.1"}, {"vmname", "gamma"}},
         [](const auto& r) { return r.data.toObject().value("VRDEServerInfo").toObject().value("port").toInt() == 5903; }},
        {"MachineEnumerateGuestProperties", {{"vmsip", "127.0.0.1"}, {"vm", "gamma"}},
         [](const auto& r) { return r.ok(); }},
        {"checkmultivmname", {{"name", "omega"}, {"newvmcount", "2"}}, [](const auto& r) { return r.ok(); }},
        // A change on the other host.
        {"hardpoweroff", {{"vmsip", "127.0.0.1"}, {"id", uuidC}}, [](const auto& r) { return r.ok(); }},
    };
    QStringList late, wrong;
    for (const auto& c : cases) {
        auto answer = std::async(std::launch::async, [&] { return call(c.method, c.fields); });
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            late << c.method;
            continue;
        }
        const auto r = answer.get();
        if (!c.good(r))
            wrong << QStringLiteral("%1: %2 %3").arg(c.method, r.error, r.desc);
    }
    const bool secondWaited = second.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
    gate.open();
    EXPECT_TRUE(hostHeld) << "the change never reached the host";
    EXPECT_TRUE(late.isEmpty()) << "waited on the held host: " << late.join(", ").toStdString();
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join("; ").toStdString();
    EXPECT_TRUE(secondWaited) << "a second change on the held host did not wait for the first";
    // Both changes end with the host's answers, one after the other. The
    // held change asks the host twice (which host holds the machine, then the
    // change itself), so the power-off may come in between: then the delete
    // finds alpha stopped and removes it.
    const auto first = held.get();
    EXPECT_EQ(second.get().error, "0");
    if (first.error == "3") {   // alpha was still running when the delete asked
        EXPECT_EQ(s.list(s.admin).value("alpha").value("status").toString(), "0");
    } else {
        EXPECT_EQ(first.error, "0") << first.desc.toStdString();
        EXPECT_TRUE(eventually([&] { return !s.list(s.admin).contains("alpha"); }));
    }
    EXPECT_EQ(s.list(s.admin).value("gamma").value("status").toString(), "0");
    s.hypervisor->setHostHook({});
}

// A host whose libvirt never answers (a listener that takes the connection
// and says nothing): the server still starts, and the other host's
// machines are listed and powered meanwhile.
TEST(MgmtLibvirt, AHostThatNeverAnswersHoldsUpNeitherTheStartNorTheOthers)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const QString silent = QStringLiteral("qemu+tcp://127.0.0.1:%1/system").arg(ntohs(addr.sin_port));

    QTemporaryDir dir;
    const QString two = nodeFile(dir, "two.xml", 4096, {{"gamma", uuidC, 96, 5903}});
    auto starting = std::async(std::launch::async, [&] { return std::make_unique<Server>(QStringList{silent, two}); });
    const bool started = starting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    std::unique_ptr<Server> s;
    if (started) {
        s = starting.get();
        const auto machines = s->list(s->admin);
        EXPECT_EQ(machines.keys(), QStringList{"gamma"});
        EXPECT_EQ(s->call("hardpoweroff", {{"sessionid", s->admin}, {"vmsip", "127.0.0.1"}, {"id", uuidC}}).error, "0");
        EXPECT_EQ(s->list(s->admin).value("gamma").value("status").toString(), "0");
    }
    // The silent host goes away, so that its reader can end.
    ::close(listener);
    EXPECT_TRUE(started) << "the start waited for the host that does not answer";
    s.reset();
    if (!started)
        starting.get();
}
