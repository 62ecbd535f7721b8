/*
 * Exercises HTTP requests from the single helpers up to the script natives, with hand-made
 * performers standing in for the network wherever the queue is tested. A request enters through
 * Push, which counts it in the shared `pending`. ProcessPending then runs the performer and holds
 * the answers that have a callback, and DeliverResponses hands those on. The tests call these
 * steps themselves and in that order, so each bound (time per pass, bytes queued, bytes
 * undelivered) can be checked between two steps. The last fixture calls the natives from Lua and
 * looks at the results and error texts a script gets.
 */
#include <vector>

#include <gtest/gtest.h>

#include "TestClock.h"
#include "script/HttpRequest.h"
#include "script/HttpRequestQueue.h"
#include "script/LuaVMTestSupport.h"

namespace
{
using namespace ScriptTest;

TEST(HttpRequestTest, MethodWordsAreExactLowerCase)
{
    const std::pair<const char*, const char*> cases[] = {
        {"get", "GET"},   {"post", "POST"},   {"put", "PUT"},         {"head", "HEAD"},
        {"delete", "DELETE"}, {"patch", "PATCH"}, {"options", "OPTIONS"},
    };
    for (const auto& [word, name] : cases)
    {
        std::optional<HttpMethod> method = ParseHttpMethod(word);
        ASSERT_TRUE(method) << word;
        EXPECT_STREQ(HttpMethodName(*method), name);
    }
    for (const char* word : {"GET", "Get", "", "get ", "trace", "connect"})
        EXPECT_FALSE(ParseHttpMethod(word)) << word;
    // A value outside the seven methods still gives a printable text, not a null pointer.
    EXPECT_STREQ(HttpMethodName(static_cast<HttpMethod>(7)), "UNK");
}

TEST(HttpRequestTest, ContentTypeIsAddedUnlessWrittenExactlySo)
{
    HttpHeaderMap own{{"content-type", "text/own"}};
    PrepareHttpHeaders(own, "text/plain");
    EXPECT_EQ(own, (HttpHeaderMap{{"content-type", "text/own"}}));

    // The lookup goes by exact spelling, so a capitalised header does not count as the script's
    // own and both entries end up in the map.
    HttpHeaderMap capital{{"Content-Type", "text/own"}};
    PrepareHttpHeaders(capital, "text/plain");
    EXPECT_EQ(capital, (HttpHeaderMap{{"Content-Type", "text/own"}, {"content-type", "text/plain"}}));

    // An empty content type is still written as a header with an empty value.
    HttpHeaderMap none;
    PrepareHttpHeaders(none, "");
    EXPECT_EQ(none, (HttpHeaderMap{{"content-type", ""}}));
}

TEST(HttpRequestTest, HeadersWithLineBreaksOrZeroBytesAreRefused)
{
    // The strings with a zero byte are built with an explicit length, since a plain literal would
    // end at that byte and the case would test nothing. Names are checked as well as values, and
    // one bad header among good ones refuses the whole map.
    const std::pair<HttpHeaderMap, bool> cases[] = {
        {{{"X-A", "plain value: with colon"}}, true},
        {{{"X-A", ""}}, true},
        {{{"X-A", "a\r\nX-Injected: 1"}}, false},
        {{{"X-A", "a\nb"}}, false},
        {{{"X-A", "a\rb"}}, false},
        {{{"X-A", std::string("a\0b", 3)}}, false},
        {{{"X-A\r\nX-B", "v"}}, false},
        {{{std::string("X\0A", 3), "v"}}, false},
        {{{"X-A", "ok"}, {"X-B", "bad\n"}}, false},
    };
    for (const auto& [headers, safe] : cases)
        EXPECT_EQ(AreHttpHeadersSafe(headers), safe) << headers.begin()->first;
}

TEST(HttpRequestTest, SchemesOtherThanHttpAreNeverRead)
{
    // The file URL names a file that a Linux machine usually has, so a scheme let through by
    // mistake would show up as text in the answer.
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/x",
                            "dict://127.0.0.1:1/x", "not a url"})
    {
        HttpAnswer answer = PerformHttpRequest(url, HttpMethod::Get, "", {});
        EXPECT_EQ(answer.status, 0) << url;
        EXPECT_EQ(answer.text, "") << url;
    }
}

// A pass's budget is read from the server's clock, which stands still here
// unless a request takes time on it.
class HttpRequestQueueTest : public ::testing::Test
{
protected:
    // Makes a performer that notes the URL and moves the test clock on by `takesMs`, which is how
    // a request takes time here. It captures the fixture, so the queue must not outlive it.
    HttpRequestQueue::Performer Recording(int64_t takesMs = 0)
    {
        return [this, takesMs](const HttpRequestQueue::Request& request) {
            clock.Advance(takesMs);
            performed.push_back(request.url);
            return HttpAnswer{200, "body of " + request.url};
        };
    }

    TimerClock clock;
    std::atomic<uint32_t> pending{0};
    int wakes = 0;
    std::vector<std::string> performed;
};

TEST_F(HttpRequestQueueTest, RequestsRunInOrderAndCountAsPendingUntilPerformed)
{
    HttpRequestQueue queue(pending, [this] { ++wakes; }, Recording());
    for (const char* url : {"a", "b", "c"})
        queue.Push(url, HttpMethod::Get, "", {}, nullptr, nullptr);
    // Push performs nothing by itself: it raises the count and wakes the worker once for each
    // request.
    EXPECT_EQ(pending.load(), 3u);
    EXPECT_EQ(wakes, 3);
    queue.ProcessPending();
    EXPECT_EQ(performed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(pending.load(), 0u);
    // Without callbacks the answers are dropped: nothing to deliver, and no
    // engine is touched (there is none here).
    queue.DeliverResponses();
}

TEST_F(HttpRequestQueueTest, OnePassStopsStartingRequestsAfterItsBudget)
{
    // Declared outside the block because the message about dropped requests comes when the queue
    // is destroyed, at the end of that block.
    LogCapture log;
    {
        // With 400 ms for each request, the third starts at 800 ms and the fourth would start at
        // 1200 ms, past the budget. Two passes therefore perform 3 + 3 of the 8 and leave 2 to be
        // dropped.
        HttpRequestQueue queue(pending, nullptr, Recording(400));
        for (int i = 0; i < 8; ++i)
            queue.Push(std::to_string(i), HttpMethod::Get, "", {}, nullptr, nullptr);
        queue.ProcessPending();
        EXPECT_EQ(performed.size(), 3u);
        EXPECT_EQ(pending.load(), 5u);
        queue.ProcessPending();
        EXPECT_EQ(performed.size(), 6u);
    }
    EXPECT_TRUE(log.Contains("[HttpRequest] Dropped 2 requests of a removed resource")) << log.Text();
}

TEST_F(HttpRequestQueueTest, QueuedCopiesAreBoundedInBytes)
{
    HttpRequestQueue queue(pending, nullptr, Recording());
    // Two such bodies already add up to the whole bound, so the second Push is refused while the
    // first waits. A refused request is not counted as pending, and performing the first makes
    // room again.
    const std::string body(HttpRequestQueue::MaxQueuedBytes / 2, 'x');
    EXPECT_TRUE(queue.Push("a", HttpMethod::Post, body, {}, nullptr, nullptr));
    EXPECT_FALSE(queue.Push("b", HttpMethod::Post, body, {}, nullptr, nullptr));
    EXPECT_EQ(pending.load(), 1u);
    queue.ProcessPending();
    EXPECT_TRUE(queue.Push("c", HttpMethod::Post, body, {}, nullptr, nullptr));
    queue.ProcessPending();
    EXPECT_EQ(performed, (std::vector<std::string>{"a", "c"}));
}

// A handle of no engine: pushing it fails, as a handle of a gone engine would.
class ForeignHandle : public ScriptFunctionHandle
{
};

class HttpDeliveryTest : public LuaVMTest
{
protected:
    // Declared before `queue`, which refers to it: members are destroyed in reverse order, so the
    // queue goes first.
    std::atomic<uint32_t> pending{0};
    int performed = 0;
    // Each answer holds half of what the answers not yet delivered may hold.
    HttpRequestQueue queue{pending, nullptr, [this](const HttpRequestQueue::Request&) {
                               ++performed;
                               return HttpAnswer{200, std::string(HttpRequestQueue::MaxUndeliveredBytes / 2, 'y')};
                           }};
    std::shared_ptr<ForeignHandle> callback = std::make_shared<ForeignHandle>();
};

TEST_F(HttpDeliveryTest, UndeliveredAnswersHoldBackTheNextRequestAndFailedPushesAreLogged)
{
    // The fixture's clock stands still: however long the answers take to
    // make, the pass's time budget does not end it first.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue.Push("u", HttpMethod::Get, "", {}, &vm, callback));
    // Two answers of half the bound fill it, so the third request stays pending although there is
    // time left.
    queue.ProcessPending();
    EXPECT_EQ(performed, 2);
    EXPECT_EQ(pending.load(), 1u);
    queue.DeliverResponses();
    // One line for each of the two answers. A failed push still uses its answer up, which frees
    // the room that the third request needs.
    EXPECT_EQ(log.Count("[HttpRequest] Failed to push response function."), 2u);
    queue.ProcessPending();
    EXPECT_EQ(performed, 3);
}

TEST_F(HttpDeliveryTest, OrphanedQueueStillSendsWhatWaitsAndKeepsNoAnswer)
{
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(queue.Push("u", HttpMethod::Get, "", {}, &vm, callback));
    // The owner went: nobody takes answers any more, so none holds back the
    // requests that wait, and nothing new is queued.
    queue.Orphan();
    EXPECT_FALSE(queue.Push("late", HttpMethod::Get, "", {}, &vm, callback));
    // The predicate is asked whether to go on and stops the pass after three. Three answers of
    // half the bound would not fit if they were kept, so reaching the third shows that an orphaned
    // queue drops them.
    queue.ProcessPending([this] { return performed < 3; });
    EXPECT_EQ(performed, 3);
    EXPECT_EQ(pending.load(), 1u);
    queue.ProcessPending();
    EXPECT_EQ(performed, 4);
    EXPECT_EQ(pending.load(), 0u);
    queue.DeliverResponses();
    EXPECT_EQ(log.Count("[HttpRequest] Failed to push response function."), 0u);
}

class HttpNativesTest : public LuaVMTest
{
};

TEST_F(HttpNativesTest, RequestsThatAreNeverMadeAnswerZeroAndEmptyText)
{
    // 'GET' is not a method word, as these are lower case, so no request is made. The status must
    // still arrive as a Lua integer, not a float.
    EXPECT_EQ(CallText("local s, t = HTTP.Request('http://127.0.0.1:1/', 'GET', '', '', {}) "
                       "return s .. '|' .. t .. '|' .. math.type(s)"),
              "'0||integer'");
    EXPECT_EQ(CallText("local s, t = HTTP.Request('file:///etc/hostname', 'get', '', '', {}) return s .. '|' .. t"),
              "'0|'");
}

TEST_F(HttpNativesTest, BadArgumentsAreScriptErrors)
{
    // The doubled backslashes leave the escapes for Lua to read, so the line break and the zero
    // byte arise inside the script's own strings.
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP.Request('http://127.0.0.1:1/', 'get', '', '')", "bad argument #5"},
        {"HTTP.Request('http://127.0.0.1:1/', 'get', '', '', {X = {}})", "table of strings expected"},
        {"HTTP.Request('http://127.0.0.1:1/', 'get', '', 'a\\r\\nX-B: 1', {})", "must not hold CR, LF or NUL"},
        {"HTTP.Request('http://127.0.0.1:1/', 'get', '', '', {['X\\0'] = 'v'})", "must not hold CR, LF or NUL"},
        {"HTTP.RequestAsync('http://127.0.0.1:1/', 'get', '', '', {}, 'no function')", "bad argument #6"},
    };
    for (const auto& [code, error] : cases)
    {
        // pcall turns the script error into the text "false <message>", so one string shows both
        // that the call failed and why.
        std::string result = CallText(std::string("local ok, err = pcall(function() ") + code +
                                      " end) return tostring(ok) .. ' ' .. tostring(err)");
        EXPECT_NE(result.find("false"), std::string::npos) << code << " -> " << result;
        EXPECT_NE(result.find(error), std::string::npos) << code << " -> " << result;
    }
}
}
