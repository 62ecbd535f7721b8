/*
 * Checks addresses as text, as socket addresses and as origins, then the 32-bit millisecond clock
 * and the library's start-up checks. No host is created: the address tests begin with text given
 * to SetHostIp and judge what comes back. The clock tests share one base, which TimeSet moves, so
 * each reading belongs to the set before it.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include "net/enet/ENet.h"
#include "net/enet/ENetAddress.h"

TEST(ENetAddressTest, IPv4PeersAreMapped)
{
    sockaddr_in6 socketAddress{};
    ENetAddress address;
    ASSERT_EQ(ENetAddress::SetHostIp(&address, "::ffff:192.0.2.7"), 0);
    address.port = 5000;
    address.ToSocketAddress(socketAddress);
    EXPECT_EQ(socketAddress.sin6_family, AF_INET6);
    // The address keeps its port in host order, and the socket address holds it in network order.
    EXPECT_EQ(ntohs(socketAddress.sin6_port), 5000);

    ENetAddress back;
    back.FromSocketAddress(socketAddress);
    EXPECT_TRUE(back.SameEndpoint(address));
    char text[64];
    ASSERT_EQ(ENetAddress::GetHostIp(&back, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "::ffff:192.0.2.7");
}

TEST(ENetAddressTest, TextConversions)
{
    ENetAddress address;
    // A bare dotted IPv4 address is refused just like plain nonsense; the mapped form is the one
    // taken.
    EXPECT_EQ(ENetAddress::SetHostIp(&address, "192.0.2.7"), -1);
    EXPECT_EQ(ENetAddress::SetHostIp(&address, "not an address"), -1);

    ASSERT_EQ(ENetAddress::SetHostIp(&address, "::ffff:255.255.255.255"), 0);
    // The text has 22 characters and needs one more byte for its ending null, so this buffer is
    // one short.
    char small[22];
    EXPECT_EQ(ENetAddress::GetHostIp(&address, small, sizeof(small)), -1);
    char fits[23];
    EXPECT_EQ(ENetAddress::GetHostIp(&address, fits, sizeof(fits)), 0);
    EXPECT_STREQ(fits, "::ffff:255.255.255.255");
}

// One origin is what one site holds: an IPv4 address, or an IPv6 /64.
TEST(ENetAddressTest, OriginsOfTheBoundsPerAddress)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        {"::ffff:192.0.2.7", "::ffff:192.0.3.7", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"2001:db8::1", "::ffff:32.1.13.184", false},
        {"::1", "::1", true},
        {"::1", "::ffff:127.0.0.1", false},
        {"fe80::1", "fe80::2", true},
    };
    for (const Case& c : cases)
    {
        ENetAddress a;
        ENetAddress b;
        ASSERT_EQ(ENetAddress::SetHostIp(&a, c.a), 0) << c.a;
        ASSERT_EQ(ENetAddress::SetHostIp(&b, c.b), 0) << c.b;
        // Unlike ports show that an origin leaves the port out.
        a.port = 1000;
        b.port = 2000;
        EXPECT_EQ(a.SameOrigin(b), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(b.SameOrigin(a), c.same) << c.b << " and " << c.a;
    }
}

TEST(ENetClockTest, ComparisonsSurviveTheWrap)
{
    // 0xFFFFFFFB lies 5 before the wrap and 5 lies 5 after it: 10 apart, in either order of the
    // arguments.
    EXPECT_EQ(ENet::TimeDifference(5, 0xFFFFFFFBu), 10u);
    EXPECT_EQ(ENet::TimeDifference(0xFFFFFFFBu, 5), 10u);
    EXPECT_TRUE(ENet::TimeLess(0xFFFFFFFFu, 3));
    EXPECT_TRUE(ENet::TimeGreaterEqual(3, 0xFFFFFFFFu));
    EXPECT_FALSE(ENet::TimeLess(100, 50));
}

TEST(ENetClockTest, SetMovesTheBase)
{
    // However long a busy machine stalls between two calls, it is far less
    // than a minute; a base that did not move is anywhere in 32 bits.
    constexpr uint32_t StallMs = 60'000;
    ENet::TimeSet(0xFFFFFF00u);
    uint32_t now = ENet::TimeGet();
    // The base is 256 ms short of the wrap, so a stall may carry the clock past zero; a plain
    // subtraction of the wrong sign would then fail.
    EXPECT_LT(ENet::TimeDifference(now, 0xFFFFFF00u), StallMs);
    ENet::TimeSet(0);
    EXPECT_LT(ENet::TimeGet(), StallMs);
}

TEST(ENetTest, VersionAndHooks)
{
    EXPECT_EQ(ENet::LinkedVersion(), 0x10312u);
    ENetCallbacks onlyMalloc;
    onlyMalloc.malloc = [](size_t size) { return ::operator new(size); };
    EXPECT_EQ(ENet::InitializeWithCallbacks(ENet::kVersion, &onlyMalloc), -1);
    // The same empty set is refused with the older version and taken with the current one, so the
    // version alone decides.
    ENetCallbacks none;
    EXPECT_EQ(ENet::InitializeWithCallbacks(ENet::MakeVersion(1, 2, 9), &none), -1);
    EXPECT_EQ(ENet::InitializeWithCallbacks(ENet::kVersion, &none), 0);
}
