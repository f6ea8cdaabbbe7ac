#include "MgmtServer.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using testsupport::MgmtServer;
using testsupport::MgmtServerOptions;

TEST(MgmtServerLogin, Outcomes)
{
    MgmtServer server;
    ASSERT_TRUE(server.isRunning()) << server.errorText().toStdString();
    const auto wrong = server.call("login", {{"u", "admin"}, {"p", "nope"}, {"c", "1"}, {"forceLogin", "0"}});
    EXPECT_EQ(wrong.value("error").toString(), "1001");
    const auto first = server.call("login", {{"u", "admin"}, {"p", "admin"}, {"c", "1"}, {"forceLogin", "0"}});
    EXPECT_EQ(first.value("error").toString(), "0");
    EXPECT_FALSE(first.value("data").toObject().value("sessionid").toString().isEmpty());
}
