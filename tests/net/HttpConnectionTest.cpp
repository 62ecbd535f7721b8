/*
 * Checks the rules that decide which connections stay open: when one has outlived its time, which
 * client an address is counted under, and whose place a newcomer takes. Each test walks a table of
 * cases and labels a failure from the case itself. The times are plain numbers in the tables, so
 * no clock or socket takes part and a limit can be tried on its exact millisecond.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

#include "net/HttpConnection.h"

namespace
{
using Stage = HttpConnectionState;

TEST(HttpConnectionTest, AConnectionIsClosedWhenItsTimeIsUp)
{
    // The cases below bear out 2000 ms of silence while reading, 10000 for a whole request, 10000
    // while answering, 5000 while sending and 2000 for a drain.
    const HttpTimeouts timeouts{2000, 10000, 10000, 5000, 2000};
    struct Case
    {
        const char* name;
        Stage state;
        int64_t lastHeard;
        int64_t requestStart;
        int64_t stateSince;
        int64_t now;
        bool expired;
    };
    // Time is up when the limit is reached, not passed: silence since 0 is allowed at 1999 and
    // over at 2000. A request being read is held to two limits: begun at 0 and heard at 9900 it
    // ends at 10000, but last heard at 1000 it ends at 3000 already. A start of -1 means no
    // request has begun. Later states count from stateSince, so bytes heard at 5999 do not prolong
    // a drain begun at 4000.
    const Case cases[] = {
        {"idle, within the silence", Stage::Reading, 0, -1, 0, 1999, false},
        {"idle, silent too long", Stage::Reading, 0, -1, 0, 2000, true},
        {"a request that trickles on", Stage::Reading, 9500, 0, 0, 9999, false},
        {"a request past its time, however lively", Stage::Reading, 9900, 0, 0, 10000, true},
        {"a request gone silent", Stage::Reading, 1000, 0, 0, 3000, true},
        {"queued for a thread, within its time", Stage::Answering, 0, -1, 1000, 10999, false},
        {"queued for a thread too long", Stage::Answering, 0, -1, 1000, 11000, true},
        {"sending, the client took a byte lately", Stage::Sending, 0, -1, 6000, 10999, false},
        {"sending, the client took nothing for long", Stage::Sending, 0, -1, 6000, 11000, true},
        {"draining, within its time", Stage::Draining, 5000, 0, 4000, 5999, false},
        {"draining past its time", Stage::Draining, 5999, 0, 4000, 6000, true},
    };
    for (const Case& c : cases)
    {
        HttpConnection connection;
        connection.state = c.state;
        connection.lastHeardMs = c.lastHeard;
        connection.requestStartMs = c.requestStart;
        connection.stateSinceMs = c.stateSince;
        EXPECT_EQ(HttpConnectionExpired(connection, c.now, timeouts), c.expired) << c.name;
    }
}

// Tries the text as IPv4 first and then as IPv6. The storage starts zeroed, so the port stays 0
// and two addresses differ only in family and address bytes. Text that is neither fails the
// running test without stopping it.
sockaddr_storage Address(const char* text)
{
    sockaddr_storage address{};
    if (::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1)
        address.ss_family = AF_INET;
    else
    {
        EXPECT_EQ(::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr), 1) << text;
        address.ss_family = AF_INET6;
    }
    return address;
}

// One host commonly holds a whole IPv6 /64; an IPv4 client seen through a
// dual-stack socket is the same client as seen through an IPv4 one.
TEST(HttpConnectionTest, ClientsAreKeyedByIpv4AddressOrIpv6Network)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        {"::1", "0.0.0.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpAddressKey(Address(c.a)) == HttpAddressKey(Address(c.b)), c.same) << c.a << " " << c.b;
}
}

// Whose place a newcomer takes: only a place that leaves the shares more even
// changes hands, so connections closed to make room and opened again at once
// cannot push one another out, nor a fresh address's one.
TEST(HttpConnectionTest, ANewcomerTakesAPlaceOnlyFromAnAddressHoldingTwoMore)
{
    struct Held
    {
        uint64_t id;
        const char* peer;
        Stage state;
        int64_t since;  // idle, or its request begun, since
    };
    struct Case
    {
        const char* name;
        std::vector<Held> table;
        size_t newcomerHolds;
        uint64_t gives;  // 0: none does
    };
    // The giver must hold at least two more than the newcomer's address: 3 against 1 becomes 2 and
    // 2, while 3 against 2 would only swap the counts. Answering and sending connections count
    // towards the holding but are passed over. So with all three of a's busy, b's two suffice
    // against 0, and 4, idle since 50, goes before 5, idle since 60; against 1 they do not
    // suffice.
    const Case cases[] = {
        {"a fresh address takes the longest idle of the address that holds the most",
         {{1, "a", Stage::Reading, 30}, {2, "a", Stage::Reading, 10}, {3, "b", Stage::Reading, 0}},
         0,
         2},
        {"of two that stood as long, the one accepted first",
         {{5, "a", Stage::Reading, 10}, {4, "a", Stage::Reading, 10}},
         0,
         4},
        {"an address that holds one more keeps its places",
         {{1, "a", Stage::Reading, 0}, {2, "a", Stage::Reading, 0}, {3, "a", Stage::Reading, 0}},
         2,
         0},
        {"an address that holds two more gives one",
         {{1, "a", Stage::Reading, 0}, {2, "a", Stage::Reading, 0}, {3, "a", Stage::Reading, 0}},
         1,
         1},
        {"the lone connection of each address keeps its place",
         {{1, "a", Stage::Reading, 0}, {2, "b", Stage::Reading, 0}, {3, "c", Stage::Reading, 0}},
         0,
         0},
        {"a refused request's drain may go",
         {{1, "a", Stage::Draining, 0}, {2, "a", Stage::Answering, 0}},
         0,
         1},
        {"answers being built or sent keep their places, whoever holds the most",
         {{1, "a", Stage::Answering, 0}, {2, "a", Stage::Sending, 0}, {3, "a", Stage::Sending, 0},
          {4, "b", Stage::Reading, 50}, {5, "b", Stage::Reading, 60}},
         0,
         4},
        {"the address that holds the most gives nothing while all of its are busy, nor one that holds too few",
         {{1, "a", Stage::Sending, 0}, {2, "a", Stage::Sending, 0}, {3, "a", Stage::Sending, 0},
          {4, "b", Stage::Reading, 0}, {5, "b", Stage::Reading, 0}},
         1,
         0},
    };
    for (const Case& c : cases)
    {
        HttpConnections connections;
        HttpAddressCounts addresses;
        for (const Held& held : c.table)
        {
            auto connection = std::make_unique<HttpConnection>();
            connection->id = held.id;
            connection->peer = held.peer;
            connection->state = held.state;
            connection->lastHeardMs = held.since;
            connection->stateSinceMs = held.since;
            // Counted from the same table, so the counts agree with the connections. The newcomer
            // is in neither and enters only as newcomerHolds.
            ++addresses[held.peer];
            connections.emplace(held.id, std::move(connection));
        }
        HttpConnection* chosen = HttpChooseToMakeRoom(connections, addresses, c.newcomerHolds);
        // The ids in the tables start at 1, which leaves 0 free to mean that no connection was
        // chosen.
        EXPECT_EQ(chosen ? chosen->id : 0, c.gives) << c.name;
    }
}
