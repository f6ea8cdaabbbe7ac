/*
 * Tests the Model on its demo data: a save and reload reproduce the same bytes, a JSON state file
 * is imported into the store with its records and sessions, data without an administrator is
 * refused, and passwords are stored as salted hashes. The later tests swap in a clock the test
 * moves, so long operations, guest shutdowns, backups and restores can be checked at set points.
 * ClockedModel shares that setup: it puts the clock in, loads the demo data and logs the
 * administrator in on both the console and the port methods.
 */
#include "Model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using mgmt::Fields;
using mgmt::Model;

TEST(MgmtModel, SavedStateReadsBackUnchanged)
{
    Model first({});
    QString why;
    ASSERT_TRUE(first.load(Model::demoData(), &why)) << why.toStdString();
    // The first save is the reference, and the second model's save must match it byte for byte, so
    // the saved form is stable across a round trip.
    const QByteArray saved = first.save();
    Model second({});
    ASSERT_TRUE(second.load(saved, &why)) << why.toStdString();
    EXPECT_EQ(second.save(), saved);
    // Every part of the data set is kept.
    const QJsonObject root = QJsonDocument::fromJson(saved).object();
    // Each of these arrays must be non-empty, so the demo data fills every part of the data set.
    for (const char* key : {"users", "machines", "templates", "osTypes", "files", "boxes"})
        EXPECT_FALSE(root.value(key).toArray().isEmpty()) << key;
}

// A JSON state file is imported into the store with every record, and the
// store reads back the same records (and the sessions) on the next start.
TEST(MgmtModel, JsonImportKeepsEveryRecord)
{
    QTemporaryDir dir;
    mgmt::Options o;
    o.statePath = dir.filePath("state.json");
    QByteArray original;
    {
        Model m(o);
        ASSERT_TRUE(m.load(Model::demoData(), nullptr));
        const QString admin = m.console("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}}, "127.0.0.1")
                                  .data.toObject().value("sessionid").toString();
        // Adding a user, renaming a machine and sharing a file make the saved state differ from
        // the plain demo data.
        ASSERT_TRUE(m.console("adduser", {{"sessionid", admin}, {"user", "ann"}, {"pass", "x"}, {"vmid", "3,1"}}, "h").ok());
        ASSERT_TRUE(m.console("updatevm", {{"sessionid", admin}, {"vmsip", "h"}, {"id", "3"}, {"name", "dev3"}}, "h").ok());
        ASSERT_TRUE(m.console("FileShare", {{"sessionid", admin}, {"vmsip", "h"}, {"vmname", "3"},
                                            {"filepath", "D:\\Shared\\Software"}, {"name", "sw"}}, "h").ok());
        original = m.save();
    }
    QFile f(o.statePath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(original);
    f.close();

    QString admin;
    {
        Model imported(o);
        ASSERT_TRUE(imported.load(Model::demoData(), nullptr));
        QString why;
        // Loading the demo data comes first, and attaching the state file must then give exactly
        // the saved records instead.
        ASSERT_TRUE(imported.attachStateFile(&why)) << why.toStdString();
        EXPECT_EQ(imported.save(), original);
        // This session is taken from the imported model and used against the next one, so getusers
        // succeeding shows that sessions survive a restart.
        admin = imported.console("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}}, "h")
                    .data.toObject().value("sessionid").toString();
    }
    Model reread(o);
    ASSERT_TRUE(reread.load(Model::demoData(), nullptr));
    QString why;
    ASSERT_TRUE(reread.attachStateFile(&why)) << why.toStdString();
    EXPECT_EQ(reread.save(), original);
    const auto users = reread.console("getusers", {{"sessionid", admin}}, "h");
    EXPECT_TRUE(users.ok()) << users.desc.toStdString();
    // After the import, the original JSON is kept next to the state path with this suffix, and its
    // bytes are unchanged.
    QFile kept(o.statePath + ".json-imported");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), original);
}

TEST(MgmtModel, RefusesDataWithoutAdministrator)
{
    Model m({});
    QString why;
    // This user list has no administrator. The array "[1,2]" is not an object, and the empty input
    // has nothing in it, so all three loads fail.
    EXPECT_FALSE(m.load(R"({"users":[{"user":"bob","pass":"x"}]})", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_FALSE(m.load("[1,2]", &why));
    EXPECT_FALSE(m.load("", &why));
}

TEST(MgmtModel, PasswordsAreSaltedHashes)
{
    // Each hash carries its own salt, so two hashes of the same password differ, yet both check
    // true. The check is case-sensitive, and an empty hash matches nothing, not even an empty
    // password.
    const QString a = Model::hashPassword("secret");
    const QString b = Model::hashPassword("secret");
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.contains("secret"));
    EXPECT_TRUE(Model::checkPassword(a, "secret"));
    EXPECT_TRUE(Model::checkPassword(b, "secret"));
    EXPECT_FALSE(Model::checkPassword(a, "Secret"));
    EXPECT_FALSE(Model::checkPassword("", ""));
}

TEST(MgmtModel, LongOperationFollowsTheClock)
{
    // The clock reads in milliseconds: with opSeconds 10, 4'000 ms later is 4 of 10 seconds, or 40
    // percent.
    qint64 now = 1'000'000;
    mgmt::Options o;
    o.opSeconds = 10;
    Model m(o);
    m.setClock([&] { return now; });
    ASSERT_TRUE(m.load(Model::demoData(), nullptr));
    const QString session = m.console("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "0"}}, "127.0.0.1")
                                .data.toObject().value("sessionid").toString();
    const QString progress = m.console("deletevm", {{"sessionid", session}, {"vmsip", "h"}, {"name", "xp-lab"}}, "127.0.0.1")
                                 .data.toObject().value("progress").toString();
    ASSERT_FALSE(progress.isEmpty());
    auto info = [&] {
        return m.console("progressget", {{"sessionid", session}, {"progress", progress}, {"vmsip", "h"}}, "127.0.0.1")
            .data.toObject().value("info").toObject();
    };
    auto listed = [&] {
        QStringList names;
        for (const auto& v : m.console("listvm", {{"sessionid", session}, {"user", "admin"}}, "127.0.0.1").data.toArray())
            names << v.toObject().value("name").toString();
        return names.contains("xp-lab");
    };
    // At 4 s the delete is 40 percent done and the machine is still listed. After 6 s more it is
    // 100 percent, marked completed, and xp-lab is gone from the list.
    now += 4'000;
    EXPECT_EQ(info().value("percent").toInt(), 40);
    EXPECT_FALSE(info().value("completed").toBool());
    EXPECT_TRUE(listed());
    now += 6'000;
    EXPECT_EQ(info().value("percent").toInt(), 100);
    EXPECT_TRUE(info().value("completed").toBool());
    EXPECT_FALSE(listed());
}

namespace {

// A demo model on a clock that the test moves, with a console and a port
// client session of the administrator.
struct ClockedModel {
    explicit ClockedModel(int opSeconds)
        : model([&] {
            mgmt::Options o;
            o.opSeconds = opSeconds;
            return o;
        }())
    {
        // The lambda reads now each time it is called, so a test moves the model's time by
        // changing now.
        model.setClock([this] { return now; });
        model.load(Model::demoData(), nullptr);
        session = console("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "0"}})
                      .data.toObject().value("sessionid").toString();
        // The port login answers with "sessionId" in camel case, where the console uses
        // "sessionid".
        portSession = model.port("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"isproxy", "0"}}, "127.0.0.1")
                          .data.toObject().value("sessionId").toString();
    }
    mgmt::Result console(const QString& method, const Fields& fields) { return model.console(method, fields, "127.0.0.1"); }
    QJsonObject machine(const QString& name)
    {
        for (const auto& v : console("listvm", {{"sessionid", session}, {"user", "admin"}}).data.toArray())
            if (v.toObject().value("name").toString() == name)
                return v.toObject();
        return {};
    }
    int computerPower(int id)
    {
        for (const auto& v : model.port("get_computers", {{"session_id", portSession}}, "127.0.0.1").data.toArray())
            if (v.toObject().value("id").toInt() == id)
                return v.toObject().value("powerstatus").toInt();
        // -1 means no computer with this id was listed.
        return -1;
    }

    qint64 now = 1'000'000'000;
    Model model;
    QString session;
    QString portSession;
};

}  // namespace

TEST(MgmtModel, GuestShutdownTakesTheOperationTime)
{
    ClockedModel c(5);
    ASSERT_FALSE(c.session.isEmpty());
    ASSERT_FALSE(c.portSession.isEmpty());
    // A guest shutdown from either interface takes the full 5 s. At 4.9 s the machine still
    // reports 1, and at 5.1 s it reports 0 on both sides.
    ASSERT_TRUE(c.console("poweroff", {{"sessionid", c.session}, {"vmsip", "h"}, {"id", "1"}}).ok());
    ASSERT_TRUE(c.model.port("poweroff", {{"session_id", c.portSession}, {"computer_id", "1"}}, "127.0.0.1").ok());
    c.now += 4'900;
    EXPECT_EQ(c.machine("win7-01").value("status").toString(), "1");
    EXPECT_EQ(c.computerPower(1), 1);
    c.now += 200;
    EXPECT_EQ(c.machine("win7-01").value("status").toString(), "0");
    EXPECT_EQ(c.computerPower(1), 0);
}

TEST(MgmtModel, BackupAndRestoreTakeEffectWhenComplete)
{
    ClockedModel c(10);
    auto start = [&](const QString& method, const QString& name) {
        return c.console(method, {{"sessionid", c.session}, {"vmsip", "h"}, {"name", name}})
            .data.toObject().value("progress").toString();
    };
    auto stamp = [&](const QString& name) {
        return c.machine(name).value("snapshot").toObject().value("timeStamp").toInteger();
    };
    // The stamp is taken before the backup that gets cancelled, to show the cancel leaves it as it
    // was.
    const qint64 devStamp = stamp("win10-dev");
    const QString backup = start("backupvm", "win7-02");
    const QString restore = start("restorevm", "win7-01");
    const QString cancelled = start("backupvm", "win10-dev");
    ASSERT_FALSE(backup.isEmpty());
    ASSERT_FALSE(restore.isEmpty());
    ASSERT_FALSE(cancelled.isEmpty());
    // A backup of an unknown machine is refused outright and starts no progress.
    EXPECT_FALSE(c.console("backupvm", {{"sessionid", c.session}, {"vmsip", "h"}, {"name", "no-such-vm"}}).ok());

    // Halfway through the 10 s, the backup reads 50 percent but has no stamp yet, and the restore
    // has not yet stopped win7-01.
    c.now += 5'000;
    const auto half = c.console("progressget", {{"sessionid", c.session}, {"progress", backup}, {"vmsip", "h"}});
    EXPECT_EQ(half.data.toObject().value("info").toObject().value("percent").toInt(), 50);
    EXPECT_EQ(stamp("win7-02"), 0);
    EXPECT_EQ(c.machine("win7-01").value("status").toString(), "1");
    ASSERT_TRUE(c.console("progresscancel", {{"sessionid", c.session}, {"vmsip", "h"}, {"progress", cancelled}}).ok());

    c.now += 5'000;
    // On completion the snapshot stamp equals the clock in seconds (now / 1000), the restore
    // leaves win7-01 stopped, and the cancelled backup changed nothing.
    EXPECT_EQ(stamp("win7-02"), c.now / 1000);
    EXPECT_EQ(c.machine("win7-01").value("status").toString(), "0");
    EXPECT_EQ(stamp("win10-dev"), devStamp);
}
