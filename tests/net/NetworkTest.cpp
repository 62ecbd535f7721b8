/*
 * Starts a real Network with settings that keep its worker from getting a transport, and checks
 * that calls from outside still return. The settings must be in place before the Network is made.
 * The failure happens on the worker's thread, so a test waits for its log line before it goes on.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "LogCapture.h"
#include "WaitUntil.h"
#include "net/TakenPort.h"
#include "core/Server.h"
#include "net/NetPacket.h"
#include "net/Network.h"

namespace
{

class NetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.settings = std::make_unique<Settings>();
        server.settings->Set<std::string>("hostaddress", "127.0.0.1", false);
    }
    void TearDown() override
    {
        // Ends the network while the settings, the other parts of the server and the log capture
        // still exist.
        server.network.reset();
    }

    bool WaitForLog(const std::string& text)
    {
        return WaitUntil([&] { return log.Contains(text); });
    }

    LogCapture log;
    Server server;
};
}

TEST_F(NetworkTest, SendsAreDroppedOnceTheWorkerEndedWithoutTransport)
{
    int taken = -1;
    // The descriptor keeps the port occupied until the end of the test, so the worker cannot open
    // its host on it.
    server.settings->Set("port", static_cast<int>(TakenUdpPort(taken)), false);
    server.network = std::make_unique<Network>();
    ASSERT_TRUE(WaitForLog("[Network] Failed to create ENet server host."));
    // The worker closes the queue just after its log line.
    ASSERT_TRUE(WaitUntil([&] { return server.network->IsClosed(); }));
    for (int i = 0; i < 100; ++i)
    {
        SendPacket(ChatMessage{"lost"}, 0);
        BroadcastPacket(ChatMessage{"lost"});
    }
    server.network->QueueKick(0, "");
    // Two hundred messages and a kick were handed over, and a closed queue keeps none of them.
    EXPECT_EQ(server.network->GetStats().outgoingQueued, 0);
    server.network.reset();
    close(taken);
}

TEST_F(NetworkTest, PeerTablesAnswerForUnknownPeers)
{
    server.settings->Set("hostaddress", std::string("not an address"), false);
    server.network = std::make_unique<Network>();
    ASSERT_TRUE(WaitForLog("[Network] Invalid 'hostaddress'."));
    // No peer ever connects here, so each query has to answer with its default, also for an id as
    // high as 4096.
    EXPECT_EQ(server.network->GetPing(3), Network::NoPing);
    EXPECT_EQ(server.network->GetLastReceiveTime(4096), 0u);
    EXPECT_EQ(server.network->GetLastReceiveTime(0), 0u);
    NetStats stats = server.network->GetStats();
    EXPECT_EQ(stats.peakRoundTripMs, 0u);
    EXPECT_EQ(stats.sentPackets, 0u);
}
