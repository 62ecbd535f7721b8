/*
 * Drives the heartbeat schedule of Masterlist with its clock and its sender replaced by lambdas,
 * so no time passes and nothing leaves the process. Update sends a heartbeat when one is due and
 * hands the sender an inbox. A test puts a Result into that inbox and calls Update again, and this
 * second tick reads the reply and sets the interval, the next send time and the family to use. The
 * tests then compare those values, or the captured log lines, so the clock must be moved before
 * the tick that is meant to see it.
 */
#include "net/Masterlist.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "LogCapture.h"

namespace
{
// A heartbeat schedule on a clock the test moves, with every send recorded
// instead of leaving the process.
struct Harness
{
    int64_t now = 1000000;
    std::vector<int> sentFamilies;
    std::shared_ptr<Masterlist::Inbox> inbox;
    // Both lambdas reach the members above through this, so those members are declared before the
    // list and a Harness must stay where it was made: a copy would still write into the first one.
    Masterlist list{[this] { return now; },
                    [this](std::string, int family, std::shared_ptr<Masterlist::Inbox> shared) {
                        // Family 0 is IPv4 and 1 is IPv6, as the log lines checked further down
                        // show.
                        sentFamilies.push_back(family);
                        inbox = std::move(shared);
                    }};
    std::string host;

    // The first tick runs here, so a heartbeat is already in flight when a test starts and Reply
    // can be called at once.
    explicit Harness(std::string hostAddress = "127.0.0.1") : host(std::move(hostAddress)) { list.Update(true, host); }

    // Delivers a reply to the heartbeat in flight and runs the next tick.
    void Reply(int64_t status, const std::string& body, std::string error = {})
    {
        // The result carries the family of the last send. A status of 0 with an error text stands
        // for a request that got no HTTP answer.
        inbox->Put(Masterlist::Result{sentFamilies.back(), status, body, std::move(error)});
        list.Update(true, host);
    }
    // Moves the clock to the next send and runs the tick that sends it.
    void AdvanceToNextSend()
    {
        // The send is due at exactly this millisecond, so no extra step is needed. Reply would
        // otherwise answer a heartbeat that was never sent.
        now = list.NextSendMs();
        list.Update(true, host);
    }
};
}

TEST(MasterlistTest, FirstTickSendsAndOnlyOneHeartbeatIsInFlight)
{
    Harness h;
    ASSERT_EQ(h.sentFamilies.size(), 1u);
    // The limit is inclusive: at 59999 ms the open heartbeat still blocks the next one, although
    // the 30 s interval is long over, and at 60000 ms the second goes out.
    h.now += 59999;
    h.list.Update(true, h.host);
    EXPECT_EQ(h.sentFamilies.size(), 1u);
    h.now += 1;
    h.list.Update(true, h.host);
    EXPECT_EQ(h.sentFamilies.size(), 2u) << "a heartbeat unanswered for 60 s counts as lost";
}

TEST(MasterlistTest, ListedOffSendsNothing)
{
    int64_t now = 0;
    int sends = 0;
    Masterlist list([&] { return now; }, [&](std::string, int, std::shared_ptr<Masterlist::Inbox>) { ++sends; });
    list.Update(false, "127.0.0.1");
    EXPECT_EQ(sends, 0);
    EXPECT_FALSE(list.InFlight());
}

TEST(MasterlistTest, IntervalFromTheReplyIsClamped)
{
    struct Case
    {
        const char* interval;
        int64_t expectedMs;
    };
    // Whole numbers are clamped to 10 to 600 seconds, so 5, 0 and -3 all give 10000 ms and 700
    // gives 600000. Fractions, text, exponent notation and numbers above the 32-bit range are no
    // valid interval and leave the default of 30000 ms. The last two rows sit on either side of
    // that range.
    const Case cases[] = {
        {"5", 10000},    {"10", 10000},    {"11", 11000},     {"700", 600000},
        {"0", 10000},    {"-3", 10000},    {"30.5", 30000},   {"\"20\"", 30000},
        {"1e2", 30000},  {"2147483648", 30000}, {"2147483647", 600000},
    };
    for (const Case& c : cases)
    {
        Harness h;
        int64_t sentAt = h.now;
        // The reply arrives 250 ms after the send. With interval 11 the next send is at 1000000 +
        // 11000 = 1011000, not 1011250, so a slow answer does not stretch the schedule.
        h.now += 250;
        h.Reply(200, std::string(R"({"listed":true,"verified":true,"interval":)") + c.interval + "}");
        EXPECT_EQ(h.list.IntervalMs(), c.expectedMs) << c.interval;
        EXPECT_EQ(h.list.NextSendMs(), sentAt + c.expectedMs) << "counted from the send: " << c.interval;
    }
}

TEST(MasterlistTest, RefusalsDelayByTheirCode)
{
    struct Case
    {
        int64_t status;
        const char* body;
        int64_t delayMs;
        const char* line;
    };
    // Only the code "banned" gives the long delay here; an unknown code, a missing one or an
    // unreadable body gives 300 s. A status of 200 is a refusal too when "listed" is absent, is
    // not a boolean, or the body is no object. The message is used wherever it is present, even
    // without a code.
    const Case cases[] = {
        {403, "not json", 300000, "The server list refused this server (HTTP 403). No details given."},
        {403, R"({"error":{"code":"banned","message":"Cheats."}})", 600000,
         "The server list refused this server (HTTP 403). Cheats."},
        {429, R"({"error":{"code":"slow"}})", 300000, "The server list refused this server (HTTP 429). No details given."},
        {200, R"({"interval":20})", 300000, "The server list refused this server (HTTP 200). No details given."},
        {200, R"({"listed":"yes","error":{"message":"Bad."}})", 300000,
         "The server list refused this server (HTTP 200). Bad."},
        {200, "\xEF\xBB\xBF[1]", 300000, "The server list refused this server (HTTP 200). No details given."},
    };
    for (const Case& c : cases)
    {
        LogCapture log;
        Harness h;
        h.now += 100;
        h.Reply(c.status, c.body);
        // Unlike a good reply, a refusal counts from its arrival: 1000100 + 300000 = 1300100.
        EXPECT_EQ(h.list.NextSendMs(), h.now + c.delayMs) << c.body;
        EXPECT_TRUE(log.Contains(std::string("[MasterList] ") + c.line)) << log.Text();
        EXPECT_EQ(h.list.IntervalMs(), 30000) << "a refusal keeps the interval";
    }
}

TEST(MasterlistTest, ByteOrderMarkIsSkipped)
{
    Harness h;
    // The three bytes before the brace are the UTF-8 byte order mark, which is not part of JSON
    // and would make a strict parser refuse the body.
    h.Reply(200, "\xEF\xBB\xBF{\"listed\":true,\"interval\":15}");
    EXPECT_EQ(h.list.IntervalMs(), 15000);
}

TEST(MasterlistTest, BackOffWithOneFamilyGrowsAndNeverSwitches)
{
    LogCapture log;
    Harness h("127.0.0.1");
    EXPECT_FALSE(h.list.FamilyEnabled(1));
    // The wait doubles from 30 s and is capped at 300 s: after 240 s the next step would be 480 s
    // and is cut.
    const int64_t delays[] = {30000, 60000, 120000, 240000, 300000, 300000};
    for (int64_t delay : delays)
    {
        h.Reply(0, "", "Couldn't connect to server");
        EXPECT_EQ(h.list.NextSendMs() - h.now, delay);
        EXPECT_EQ(h.list.CurrentFamily(), 0);
        h.AdvanceToNextSend();
    }
    EXPECT_EQ(log.Count("Could not reach the server list over IPv4 (Couldn't connect to server). Trying again."), 1u)
        << "the same outcome is logged once";
    // A 503 is handled as an unreachable list, not as a refusal like 403. Its text differs from
    // the earlier error, so it is logged although the outcome before it was a failure as well.
    h.Reply(503, "");
    EXPECT_TRUE(log.Contains("Could not reach the server list over IPv4 (HTTP 503). Trying again."));
}

TEST(MasterlistTest, DualStackSwitchesAfterTwoFailuresAndRestartsTheBackOff)
{
    LogCapture log;
    // The unspecified IPv6 address enables both families, and the first heartbeat goes over IPv4.
    Harness h("::");
    h.Reply(0, "", "timeout");
    h.AdvanceToNextSend();
    h.Reply(0, "", "timeout");
    EXPECT_EQ(h.list.CurrentFamily(), 1);
    EXPECT_LE(h.list.NextSendMs() - h.now, 30000);
    EXPECT_TRUE(log.Contains("[MasterList] Announcing over IPv6 from now on."));
    h.AdvanceToNextSend();
    EXPECT_EQ(h.sentFamilies.back(), 1);
    h.Reply(0, "", "timeout");
    // This is the third failure in a row. Without the restart the wait would be 120 s, following
    // 30 s and 60 s.
    EXPECT_EQ(h.list.NextSendMs() - h.now, 30000) << "the back-off starts again";
    EXPECT_TRUE(log.Contains("Could not reach the server list over IPv6 (timeout). Trying again."));
}

TEST(MasterlistTest, IPv6OnlyAddressAnnouncesOverIPv6)
{
    // Family 0 is off for this address, so even the first heartbeat, sent by the constructor, uses
    // family 1.
    Harness h("::1");
    EXPECT_EQ(h.sentFamilies.back(), 1);
    EXPECT_FALSE(h.list.FamilyEnabled(0));
}

TEST(MasterlistTest, NotListedTwiceSwitchesFamilyAndListedResetsTheCount)
{
    Harness h("::");
    // The count of replies without a listing goes 1, back to 0, 1 and then 2, and the switch comes
    // at 2.
    h.Reply(200, R"({"listed":false})");
    h.AdvanceToNextSend();
    h.Reply(200, R"({"listed":true})");
    h.AdvanceToNextSend();
    h.Reply(200, R"({"listed":false})");
    EXPECT_EQ(h.list.CurrentFamily(), 0) << "a listed reply between the two resets the count";
    h.AdvanceToNextSend();
    h.Reply(200, R"({"listed":false})");
    EXPECT_EQ(h.list.CurrentFamily(), 1);
}

TEST(MasterlistTest, RefusalNeitherCountsNorResetsTowardsASwitch)
{
    Harness h("::");
    h.Reply(200, R"({"listed":false})");
    h.AdvanceToNextSend();
    // If the 403 cleared the count, the last reply would be the first one again and the family
    // would still be 0.
    h.Reply(403, "{}");
    h.AdvanceToNextSend();
    h.Reply(200, R"({"listed":false})");
    EXPECT_EQ(h.list.CurrentFamily(), 1);
}

TEST(MasterlistTest, ListedLinesAndTheirDeduplication)
{
    LogCapture log;
    Harness h;
    // Just the start of the line, enough for Count to find it; what follows is not compared.
    const std::string plain = "This server is on the server list (IPv4). Add a listing key from ";
    h.Reply(200, R"({"listed":true})");
    h.AdvanceToNextSend();
    h.Reply(200, R"({"listed":true})");
    EXPECT_EQ(log.Count(plain), 1u);
    h.AdvanceToNextSend();
    // A new reason makes a new text, so it is logged although the server was listed before as
    // well.
    h.Reply(200, R"({"listed":true,"reason":{"message":"Key expired."}})");
    h.AdvanceToNextSend();
    h.Reply(200, R"({"listed":true,"reason":{"message":"Key revoked."}})");
    EXPECT_TRUE(log.Contains("This server is on the server list (IPv4), but without its check mark. Key expired."));
    EXPECT_TRUE(log.Contains("This server is on the server list (IPv4), but without its check mark. Key revoked."));
    h.AdvanceToNextSend();
    h.Reply(200, R"({"listed":true,"verified":true})");
    EXPECT_TRUE(log.Contains("This server is on the server list with its check mark (IPv4)."));
    h.AdvanceToNextSend();
    h.Reply(200, R"({"listed":false})");
    EXPECT_TRUE(log.Contains("This server is not on the server list. The server list gave no reason."));
}

TEST(MasterlistTest, LateResultOfALostHeartbeatIsHandled)
{
    Harness h;
    // Holding the pointer keeps the inbox of the first heartbeat at hand after the second send has
    // replaced h.inbox.
    std::shared_ptr<Masterlist::Inbox> first = h.inbox;
    h.now += 60000;
    h.list.Update(true, h.host);
    ASSERT_EQ(h.sentFamilies.size(), 2u);
    first->Put(Masterlist::Result{0, 200, R"({"listed":true,"interval":45})", {}});
    first->Put(Masterlist::Result{0, 200, R"({"listed":true,"interval":50})", {}});
    h.list.Update(true, h.host);
    EXPECT_EQ(h.list.IntervalMs(), 50000) << "only the later of two waiting results is handled";
    // The late result also ends the wait for the second heartbeat, so the schedule goes on from
    // it.
    EXPECT_FALSE(h.list.InFlight());
}

TEST(MasterlistTest, BodyCarriesTheFiguresInOrderAndTheKeyOnlyWhenSet)
{
    HeartbeatFigures figures;
    figures.port = 9999;
    figures.info.name = "Test \"server\"";
    figures.info.episode = 2;
    figures.info.players = 2;
    figures.info.maxplayers = 32;
    figures.info.playerlist = {"Ann", "Bob"};
    figures.info.resources = {"race"};
    figures.info.downloadSize = 1234;
    // The comparison is on the exact text, so it pins the field order, the escaped quotes and the
    // empty "addons" array for a list that was not filled.
    EXPECT_EQ(Masterlist::BuildBody(figures),
              R"({"port":9999,"version":"2.6.1","name":"Test \"server\"","episode":2,"players":2,"maxPlayers":32,)"
              R"("playerList":["Ann","Bob"],"resources":["race"],"addons":[],"downloadSize":1234})");
    figures.key = "secret-key";
    rapidjson::Document document;
    document.Parse(Masterlist::BuildBody(figures).c_str());
    ASSERT_TRUE(document.IsObject());
    // The key is looked up by name, so its place in the body is left open.
    EXPECT_STREQ(document["key"].GetString(), "secret-key");
}

TEST(MasterlistTest, DeeplyNestedReplyIsARefusal)
{
    LogCapture log;
    Harness h;
    // A parser that calls itself for each level would use up the stack on a million open arrays.
    // The body has to end as an ordinary refusal instead.
    h.Reply(200, std::string(1000000, '['));
    EXPECT_TRUE(log.Contains("The server list refused this server (HTTP 200). No details given."));
    h.AdvanceToNextSend();
    // The "listed" value comes before the broken part, but a body that does not parse as a whole
    // counts for nothing, so the refusal delay of 300 s applies.
    h.Reply(200, "{\"listed\":true,\"reason\":" + std::string(500000, '[') + "}");
    EXPECT_EQ(h.list.NextSendMs(), h.now + 300000);
}
