// mgmt-server against a damaged state file, a full disk and a crowd of
// console clients.
#include "MgmtServer.h"
#include "RawClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using testsupport::MgmtServer;
using testsupport::MgmtServerOptions;

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A state file (a database) as the server writes it, from a run of its own.
QByteArray freshState(const QTemporaryDir& dir)
{
    MgmtServerOptions o;
    o.stateFile = dir.filePath("fresh.json");
    MgmtServer s(o);
    s.stop();
    const QByteArray state = readFile(o.stateFile);
    QFile::remove(o.stateFile);
    return state;
}

}  // namespace

// A state file that cannot be read as one is refused with a message naming
// it, and left exactly as it was.
TEST(MgmtServerFaults, DamagedStateFileIsRefusedAndKept)
{
    QTemporaryDir dir;
    const QByteArray good = freshState(dir);
    ASSERT_GT(good.size(), 100);
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", ""},
        {"cut in half", good.left(good.size() / 2)},
        {"cut before the last brace", good.left(good.lastIndexOf('}'))},
        {"garbage", QByteArray("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16) + QByteArray(4000, '\xff')},
        {"zeros", QByteArray(8192, '\0')},
        {"a list", "[1, 2, 3]"},
        {"text", "state: fine\n"},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath("state.json");
        ASSERT_TRUE(writeFile(path, c.bytes));
        MgmtServerOptions o;
        o.stateFile = path;
        MgmtServer s(o);
        EXPECT_FALSE(s.isRunning()) << c.name;
        EXPECT_TRUE(s.errorText().contains("state file")) << c.name << ": " << s.errorText().toStdString();
        EXPECT_EQ(readFile(path), c.bytes) << c.name;
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"state.json"})) << c.name;
        QFile::remove(path);
    }
}

// With the disk full, a change cannot be saved: it is refused with a
// message instead of being answered as done, the server keeps running, and
// the store holds every change that was acknowledged and none that was not.
TEST(MgmtServerFaults, FullDiskRefusesTheChangeAndKeepsTheStore)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("state.db");
    ASSERT_TRUE(writeFile(path, freshState(dir)));

    MgmtServerOptions o;
    o.stateFile = path;
    o.fileSizeLimit = 64 * 1024;   // room for a few changes in the write-ahead log
    MgmtServer s(o);
    ASSERT_TRUE(s.isRunning()) << s.errorText().toStdString();
    const QString admin = s.login("admin", "admin");
    ASSERT_FALSE(admin.isEmpty());
    QStringList acknowledged;
    QString refused;
    QString description;
    for (int i = 0; i < 500 && refused.isEmpty(); ++i) {
        const QString user = QStringLiteral("erin%1").arg(i);
        const auto r = s.call("adduser", {{"sessionid", admin}, {"user", user}, {"pass", "pw"}, {"vmid", "1"}});
        if (r.value("error").toString() == "0") {
            acknowledged << user;
        } else {
            refused = user;
            description = r.value("errordesc").toString();
        }
    }
    ASSERT_FALSE(refused.isEmpty());
    EXPECT_FALSE(description.isEmpty());
    EXPECT_TRUE(s.isRunning());
    EXPECT_EQ(s.stop(), 0);

    MgmtServerOptions roomy;
    roomy.stateFile = path;
    MgmtServer again(roomy);
    ASSERT_TRUE(again.isRunning()) << again.errorText().toStdString();
    QStringList users;
    for (const auto& v : again.call("getusers", {{"sessionid", again.login("admin", "admin")}}).value("data").toArray())
        users << v.toObject().value("user").toString();
    for (const auto& user : acknowledged)
        EXPECT_TRUE(users.contains(user)) << user.toStdString();
    EXPECT_FALSE(users.contains(refused));
}

// 200 consoles at once for a minute, each changing its own user again and
// again: every change that was acknowledged is in the state, also after a
// restart, and no call went unanswered.
TEST(MgmtServerFaults, TwoHundredConsolesForAMinuteLoseNothing)
{
    QTemporaryDir dir;
    MgmtServerOptions o;
    o.stateFile = dir.filePath("state.json");
    auto s = std::make_unique<MgmtServer>(o);
    ASSERT_TRUE(s->isRunning()) << s->errorText().toStdString();
    const QByteArray admin = s->login("admin", "admin").toUtf8();
    ASSERT_FALSE(admin.isEmpty());
    const int port = s->port();

    const int clients = 200;
    const QStringList grants{"1", "2", "3", "4", "5", "1,2", "2,3", "3,4,5"};
    std::vector<QString> lastGrant(clients);
    std::atomic<int> unanswered{0}, refused{0}, calls{0};
    std::vector<std::thread> threads;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const QByteArray user = "c" + QByteArray::number(i);
            const QByteArray session = "sessionid=" + admin;
            auto call = [&](const QByteArray& method, const QByteArray& body) {
                ++calls;
                // Generous: under a sanitizer on a busy machine a call may wait long for the lock.
                const QJsonObject r = testsupport::rawConsoleCall(port, method, session + "&" + body, 60000);
                if (r.isEmpty())
                    ++unanswered;
                else if (r.value("error").toString() != "0")
                    ++refused;
                return r.value("error").toString() == "0";
            };
            if (!call("adduser", "user=" + user + "&pass=pw&vmid=1"))
                return;
            lastGrant[size_t(i)] = "1";
            for (int round = 0; clock.elapsed() < 60000 && round < 10000; ++round) {
                const QString grant = grants[(i + round) % grants.size()];
                if (call("updateuser", "user=" + user + "&pass=&ischangepass=0&vmid=" + grant.toUtf8().toPercentEncoding()))
                    lastGrant[size_t(i)] = grant;
                call(round % 2 ? "listvm" : "getusers", round % 2 ? "user=admin" : "");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(unanswered, 0) << "of " << calls << " calls";
    EXPECT_EQ(refused, 0) << "of " << calls << " calls";
    RecordProperty("calls", calls.load());

    auto check = [&](const MgmtServer& server, const char* when) {
        const QString id = server.login("admin", "admin");
        const QJsonArray users = server.call("getusers", {{"sessionid", id}}).value("data").toArray();
        QHash<QString, QString> grantOf;
        for (const auto& v : users)
            grantOf[v.toObject().value("user").toString()] = v.toObject().value("vmid").toString();
        for (int i = 0; i < clients; ++i) {
            const QString user = "c" + QString::number(i);
            ASSERT_TRUE(grantOf.contains(user)) << when << ": " << user.toStdString();
            EXPECT_EQ(grantOf.value(user), lastGrant[size_t(i)]) << when << ": " << user.toStdString();
        }
    };
    check(*s, "running");
    EXPECT_EQ(s->stop(), 0);
    s = std::make_unique<MgmtServer>(o);
    ASSERT_TRUE(s->isRunning()) << s->errorText().toStdString();
    check(*s, "after a restart");
}
