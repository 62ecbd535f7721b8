/*
 * Checks the relay's slots and tokens, its start and stop on a real UDP port, and the text form of
 * an endpoint. Slots can be opened without a started relay. The log is compared too, so tests
 * clear it before a step whose own lines matter.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "LogCapture.h"
#include "net/TakenPort.h"
#include "net/AddressResolve.h"
#include "net/NetRelay.h"

namespace
{
class NetRelayTest : public ::testing::Test
{
protected:
    LogCapture log;
};
}

TEST_F(NetRelayTest, TokensAreFreshAndNeverZero)
{
    NetRelay relay;
    std::set<uint64_t> tokens;
    // The set drops duplicates, so its size equals the slot count only if all tokens differ.
    for (uint32_t netId = 0; netId < NetRelay::SlotCount; ++netId)
        tokens.insert(relay.OpenSlot(netId));
    EXPECT_EQ(tokens.size(), NetRelay::SlotCount);
    EXPECT_FALSE(tokens.contains(0));
    // Opening a slot again replaces its token.
    EXPECT_FALSE(tokens.contains(relay.OpenSlot(5)));
    // An open slot has a token but is not bound yet.
    EXPECT_FALSE(relay.IsBound(5));
}

TEST_F(NetRelayTest, OutOfRangeSlotsAreRefused)
{
    NetRelay relay;
    // Zero is the answer for a failure, which is why a real token must not be zero.
    EXPECT_EQ(relay.OpenSlot(512), 0u);
    EXPECT_EQ(log.Text(), "[NetRelay] netID 512 is out of range (max 511).\n");
    log.Clear();
    relay.ReleaseSlot(600);
    EXPECT_FALSE(relay.IsBound(512));
    EXPECT_EQ(log.Text(), "");
}

TEST_F(NetRelayTest, StartsStopsAndReportsATakenPort)
{
    Endpoint endpoint;
    ASSERT_TRUE(AddressResolve::ResolveBindAddress("127.0.0.1", endpoint));
    int taken = -1;
    // The port stays occupied for as long as the descriptor in taken is open, so the first start
    // has to fail. Error 98 is "address already in use" on Linux.
    uint16_t port = TakenUdpPort(taken);
    NetRelay relay;
    EXPECT_FALSE(relay.Start(endpoint, port));
    EXPECT_NE(log.Text().find(fmt::format("[NetRelay] Failed to bind 127.0.0.1 (IPv4 only) port {} (error 98). Is "
                                         "another server already running on this port?",
                                         port)),
              std::string::npos);
    close(taken);

    log.Clear();
    // The same relay object can be started after a failed attempt, once the port is free.
    ASSERT_TRUE(relay.Start(endpoint, port));
    EXPECT_TRUE(relay.running);
    EXPECT_EQ(relay.port, port);
    relay.OpenSlot(1);
    relay.Stop();
    EXPECT_FALSE(relay.running);
    EXPECT_NE(log.Text().find("[NetRelay] Game relay stopped."), std::string::npos);
    // Stopping again is silent.
    log.Clear();
    relay.Stop();
    EXPECT_EQ(log.Text(), "");
}

TEST_F(NetRelayTest, FormatsEndpoints)
{
    sockaddr_in v4{};
    // Port and address are stored in network byte order, so FormatEndpoint has to turn them back.
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4000);
    v4.sin_addr.s_addr = htonl(0x7F000001);
    EXPECT_EQ(NetRelay::FormatEndpoint(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)), "127.0.0.1:4000");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(5);
    v6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(NetRelay::FormatEndpoint(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)), "[::1]:5");
    // Three bytes are too short for an IPv6 address, so the length is respected and not just the
    // family.
    EXPECT_EQ(NetRelay::FormatEndpoint(reinterpret_cast<sockaddr*>(&v6), 3), "<unknown>");
}
