#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/Server.h"

namespace
{
class ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        logger->set_pattern("%v");
        spdlog::set_default_logger(logger);
        QuitFlag = false;
    }
    void TearDown() override
    {
        spdlog::set_default_logger(previous);
        QuitFlag = false;
    }

    std::ostringstream log;
    std::shared_ptr<spdlog::logger> previous;
};
}

TEST_F(ServerTest, StopWinsOverRestartInTheSameTick)
{
    Server server;
    server.RequestRestart();
    server.RequestStop("");
    server.Tick();
    EXPECT_TRUE(QuitFlag);
    EXPECT_EQ(log.str(), "[Server] Restart server.\n[Server] Stop server.\n[Server] Stopped server.\n");
}

TEST_F(ServerTest, RestartRunsOnceAndClearsTheRequest)
{
    // Never started, so there is nothing to build again: only the request runs.
    Server server;
    server.RequestRestart();
    server.RequestRestart();
    server.Tick();
    EXPECT_FALSE(QuitFlag);
    EXPECT_EQ(log.str(), "[Server] Restart server.\n[Server] Restart server.\n[Server] Stopped server.\n"
                         "[Server] Restarted server.\n");
}
