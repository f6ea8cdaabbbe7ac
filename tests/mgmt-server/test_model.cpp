#include "Model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using mgmt::Fields;
using mgmt::Model;

TEST(MgmtModel, SavedStateReadsBackUnchanged)
{
    Model first({});
    QString why;
    ASSERT_TRUE(first.load(Model::demoData(), &why)) << why.toStdString();
    const QByteArray saved = first.save();
    Model second({});
    ASSERT_TRUE(second.load(saved, &why)) << why.toStdString();
    EXPECT_EQ(second.save(), saved);
    // Every part of the data set is kept.
    const QJsonObject root = QJsonDocument::fromJson(saved).object();
    for (const char* key : {"users", "machines", "templates", "osTypes", "files", "boxes"})
        EXPECT_FALSE(root.value(key).toArray().isEmpty()) << key;
}

TEST(MgmtModel, RefusesDataWithoutAdministrator)
{
    Model m({});
    QString why;
    EXPECT_FALSE(m.load(R"({"users":[{"user":"bob","pass":"x"}]})", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_FALSE(m.load("[1,2]", &why));
    EXPECT_FALSE(m.load("", &why));
}

TEST(MgmtModel, PasswordsAreSaltedHashes)
{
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
    now += 4'000;
    EXPECT_EQ(info().value("percent").toInt(), 40);
    EXPECT_FALSE(info().value("completed").toBool());
    EXPECT_TRUE(listed());
    now += 6'000;
    EXPECT_EQ(info().value("percent").toInt(), 100);
    EXPECT_TRUE(info().value("completed").toBool());
    EXPECT_FALSE(listed());
}
