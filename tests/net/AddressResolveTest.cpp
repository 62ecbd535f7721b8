/*
 * Checks how text becomes an endpoint to bind or to connect to, against the values each input must
 * give. Accepted bind texts are also turned into an ENet address, whose host is printed back to
 * show the form the transport gets. Refused texts run on an endpoint that already holds a result,
 * so that leftovers of the earlier call would show.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "net/AddressResolve.h"

namespace
{
std::string HostText(const ENetAddress& address)
{
    char text[64];
    return ENetAddress::GetHostIp(&address, text, sizeof(text)) == 0 ? text : "?";
}
}

TEST(AddressResolveTest, AcceptedForms)
{
    struct Case
    {
        const char* text;
        // -1 marks a text whose family depends on the machine, such as localhost: only its success
        // is checked.
        int family;
        bool dualStack;
        const char* description;
        const char* transportHost;
    };
    const Case cases[] = {
        {"", AF_INET6, true, ":: (dual-stack, all interfaces)", "::"},
        {"  Any \t", AF_INET6, true, ":: (dual-stack, all interfaces)", "::"},
        {"::", AF_INET6, true, ":: (dual-stack, all interfaces)", "::"},
        {"[::]", AF_INET6, true, ":: (dual-stack, all interfaces)", "::"},
        {"0:0::0", AF_INET6, true, ":: (dual-stack)", "::"},
        {"127.0.0.1", AF_INET, false, "127.0.0.1 (IPv4 only)", "::ffff:127.0.0.1"},
        {"0.0.0.0", AF_INET, false, "0.0.0.0 (IPv4 only)", "::ffff:0.0.0.0"},
        {"::1", AF_INET6, false, "::1 (IPv6 only)", "::1"},
        {"[::1]", AF_INET6, false, "::1 (IPv6 only)", "::1"},
        {"localhost", -1, false, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        Endpoint endpoint;
        ASSERT_TRUE(AddressResolve::ResolveBindAddress(c.text, endpoint)) << c.text;
        if (c.family < 0)
            continue;
        EXPECT_EQ(endpoint.family, c.family) << c.text;
        EXPECT_EQ(endpoint.dualStack, c.dualStack) << c.text;
        EXPECT_EQ(endpoint.description, c.description) << c.text;
        // The sizes of sockaddr_in6 and sockaddr_in on Linux.
        EXPECT_EQ(endpoint.length, c.family == AF_INET6 ? 28u : 16u) << c.text;
        ENetAddress address;
        // Set before the conversion, to show that it fills in the host and leaves the port alone.
        address.port = 9999;
        endpoint.ToENetAddress(address);
        EXPECT_EQ(HostText(address), c.transportHost) << c.text;
        EXPECT_EQ(address.port, 9999) << c.text;
    }
}

TEST(AddressResolveTest, FailuresLeaveTheInitialEndpoint)
{
    for (const char* text : {"[ :: ]", "no.such.host.invalid", "256.1.1.1", "[::1"})
    {
        Endpoint endpoint;
        // Without this first success, a failure that never touched the endpoint would pass as
        // well: IPv4 sets another family, length and description than the initial ones.
        ASSERT_TRUE(AddressResolve::ResolveBindAddress("127.0.0.1", endpoint));
        EXPECT_FALSE(AddressResolve::ResolveBindAddress(text, endpoint)) << text;
        EXPECT_EQ(endpoint.family, AF_INET6) << text;
        EXPECT_TRUE(endpoint.dualStack) << text;
        EXPECT_EQ(endpoint.length, 0u) << text;
        EXPECT_TRUE(endpoint.description.empty()) << text;
    }
}

TEST(AddressResolveTest, ServerAddress)
{
    Endpoint endpoint;
    // Blank text means all interfaces when binding, but it names no server to reach, so here it is
    // refused.
    EXPECT_FALSE(AddressResolve::ResolveServerAddress("  ", endpoint));
    ASSERT_TRUE(AddressResolve::ResolveServerAddress("[::1]", endpoint));
    EXPECT_EQ(endpoint.description, "[::1] (IPv6)");
    EXPECT_FALSE(endpoint.dualStack);
    ASSERT_TRUE(AddressResolve::ResolveServerAddress("127.0.0.1", endpoint));
    EXPECT_EQ(endpoint.description, "127.0.0.1 (IPv4)");
}
