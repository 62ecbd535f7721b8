#include <gtest/gtest.h>

#include "net/HttpConnection.h"

namespace
{
TEST(HttpConnectionTest, AConnectionIsClosedWhenItsTimeIsUp)
{
    const HttpTimeouts timeouts{2000, 10000, 2000};
    struct Case
    {
        const char* name;
        int64_t lastHeard;
        int64_t requestStart;
        int64_t drainStart;
        bool withWorker;
        int64_t now;
        bool expired;
    };
    const Case cases[] = {
        {"idle, within the silence", 0, -1, -1, false, 1999, false},
        {"idle, silent too long", 0, -1, -1, false, 2000, true},
        {"a request that trickles on", 9500, 0, -1, false, 9999, false},
        {"a request past its time, however lively", 9900, 0, -1, false, 10000, true},
        {"a request gone silent", 1000, 0, -1, false, 3000, true},
        {"draining, within its time", 5000, 0, 4000, false, 5999, false},
        {"draining past its time", 5999, 0, 4000, false, 6000, true},
        {"answered by a request thread, however long", 0, 0, -1, true, 1000000, false},
    };
    for (const Case& c : cases)
    {
        HttpConnection connection;
        connection.lastHeardMs = c.lastHeard;
        connection.requestStartMs = c.requestStart;
        connection.drainStartMs = c.drainStart;
        connection.withWorker = c.withWorker;
        EXPECT_EQ(HttpConnectionExpired(connection, c.now, timeouts), c.expired) << c.name;
    }
}
}
