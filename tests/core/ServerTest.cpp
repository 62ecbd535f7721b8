#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/Server.h"

namespace
{
class ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QuitFlag = false;
    }
    void TearDown() override { QuitFlag = false; }

    LogCapture log;
};
}

TEST_F(ServerTest, StopWinsOverRestartInTheSameTick)
{
    Server server;
    server.RequestRestart();
    server.RequestStop("");
    server.Tick();
    EXPECT_TRUE(QuitFlag);
    EXPECT_EQ(log.Text(), "[Server] Restart server.\n[Server] Stop server.\n[Server] Stopped server.\n");
}

TEST_F(ServerTest, RestartRunsOnceAndClearsTheRequest)
{
    // Never started, so there is nothing to build again: only the request runs.
    Server server;
    server.RequestRestart();
    server.RequestRestart();
    server.Tick();
    EXPECT_FALSE(QuitFlag);
    EXPECT_EQ(log.Text(), "[Server] Restart server.\n[Server] Restart server.\n[Server] Stopped server.\n"
                         "[Server] Restarted server.\n");
}

TEST_F(ServerTest, AGoneServerIsNoLongerTheInstance)
{
    // Natives reach the server through the instance; once it is gone they
    // must find none instead of the freed one.
    auto first = std::make_unique<Server>();
    EXPECT_EQ(ServerInstance, first.get());
    auto second = std::make_unique<Server>();
    first.reset();
    EXPECT_EQ(ServerInstance, second.get());
    second.reset();
    EXPECT_EQ(ServerInstance, nullptr);
}
