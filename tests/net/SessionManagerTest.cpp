/*
 * Runs SessionManager on a fake link, so time, pings and liveness change only when a test changes
 * them and each packet is kept as text. Clients join, move and leave through ClientManager, which
 * passes this on to the sessions; votes, claims, readies and ticks are called directly. The tests
 * then compare the state of Session and Client, the packets and the log. Sending starts as soon as
 * a client is added, so a test empties the list with TakeSent before the step it wants to look at.
 */
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/Server.h"
#include "net/ClientManager.h"
#include "net/SessionManager.h"

namespace
{
// The answer for a peer without a measured ping. As the largest 32-bit value it ranks behind every
// real ping.
constexpr uint32_t Unknown = 4294967295u;

// Stands in for the network: pings and liveness as the test sets them, a clock
// the test moves, and every packet kept as "peer id [fields]".
class FakeLink : public SessionLink
{
public:
    int64_t NowMs() const override { return now; }
    uint32_t GetPing(uint16_t peerId) const override
    {
        auto it = pings.find(peerId);
        return it == pings.end() ? Unknown : it->second;
    }
    // Nobody is responsive until a test says so, so a host counts as stale by default.
    bool IsResponsive(uint16_t peerId, uint16_t) const override { return responsive.contains(peerId); }
    void Send(uint16_t peerId, const msgpack::sbuffer& bytes) override
    {
        // The bytes are unpacked again, so "101 18 [0,0]" reads as peer 101, packet id 18
        // (SessionJoined), session 0 and index 0.
        NetPacket::Parsed parsed;
        int32_t id = NetPacket::ReadHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), parsed);
        std::ostringstream fields;
        fields << parsed.data;
        sent.push_back(fmt::format("{} {} {}", peerId, id, fields.str()));
    }

    int64_t now = 100000;
    std::map<uint16_t, uint32_t> pings;
    std::set<uint16_t> responsive;
    std::vector<std::string> sent;
};

// Client n is on peer 100 + n while none left, so the packets show who got
// them.
class SessionManagerTest : public ::testing::Test
{
protected:
    // Some tests also call this inside a loop to begin each case afresh, so it first drops the
    // managers of the case before and restarts the peer numbers. References to clients from an
    // earlier case are invalid afterwards.
    void SetUp() override
    {
        server.clientManager.reset();
        server.sessionManager.reset();
        nextPeer = 101;
        server.settings = std::make_unique<Settings>();
        // More than the 32 player indexes of a session, so a test can have a client that gets
        // none.
        server.settings->Set("maxplayers", 40, false);
        auto fake = std::make_unique<FakeLink>();
        // Taken before the move, because the manager owns the link from then on. The pointer is
        // valid only as long as that manager lives.
        link = fake.get();
        server.sessionManager = std::make_unique<SessionManager>(std::move(fake));
        server.clientManager = std::make_unique<ClientManager>();
    }

    SessionManager& Sessions() { return *server.sessionManager; }
    Client& Add()
    {
        Client* client = server.clientManager->Create(nextPeer++);
        EXPECT_NE(client, nullptr);
        return *client;
    }
    std::vector<Client*> AddMany(int count)
    {
        std::vector<Client*> added;
        for (int i = 0; i < count; ++i)
            added.push_back(&Add());
        return added;
    }
    // Pings are stored by peer id, not by client id, just as the link is asked for them.
    void Ping(const Client& client, uint32_t ms) { link->pings[client.peerId] = ms; }
    // Sends a ready with the client's own index and the accepted gamer info size of 112 bytes. The
    // result tells whether it was taken, which shows in the count going up.
    bool MakeReady(Client& client, uint32_t value = 7)
    {
        uint32_t before = client.readyCount;
        Sessions().Ready(client, PeerReady{value, client.playerIndex, Bytes(112, 0x5A)});
        return client.readyCount > before;
    }
    uint16_t HostOf(int32_t sessionId)
    {
        const Session* session = Sessions().Find(sessionId);
        // A session that does not exist gives the same answer as one without a host; tests that
        // must tell them apart use Find.
        return session ? session->gameHost : Session::NoHost;
    }
    std::vector<std::string> TakeSent()
    {
        std::vector<std::string> sent = std::move(link->sent);
        // A moved-from vector is valid but its content is not specified, so it is emptied
        // explicitly.
        link->sent.clear();
        return sent;
    }

    LogCapture log;
    Server server;
    FakeLink* link = nullptr;
    uint16_t nextPeer = 101;
};
}

TEST_F(SessionManagerTest, JoinHandsOutFreeIndexesAndTellsTheClient)
{
    // One client more than there are indexes: it becomes a member all the same, with index -1.
    std::vector<Client*> clients = AddMany(33);
    EXPECT_EQ(clients[0]->session, 0);
    EXPECT_EQ(clients[0]->playerIndex, 0);
    EXPECT_EQ(clients[31]->playerIndex, 31);
    EXPECT_EQ(clients[32]->playerIndex, -1);
    EXPECT_TRUE(log.Contains("[Session] Session 0 is full (32 players), (33) got no player index."));
    std::vector<std::string> sent = TakeSent();
    EXPECT_EQ(sent.front(), "101 18 [0,0]");
    EXPECT_EQ(sent.back(), "133 18 [0,-1]");
    EXPECT_EQ(Sessions().Find(0)->members.size(), 33u);

    // A freed index goes to the next one in; the full client still has none.
    server.clientManager->Remove(5);
    EXPECT_EQ(clients[32]->playerIndex, -1);
    // Client 5 held index 4, so that is the lowest free one.
    EXPECT_EQ(Add().playerIndex, 4);
}

TEST_F(SessionManagerTest, MovedClientKeepsItsIndexWhereFree)
{
    std::vector<Client*> clients = AddMany(3);
    // Clients 1 and 3 bring indexes 0 and 2 along and leave 1 free in session 9, where client 2
    // then fits with its own.
    server.clientManager->SetSession(1, 9);
    server.clientManager->SetSession(3, 9);
    EXPECT_EQ(clients[0]->playerIndex, 0);
    EXPECT_EQ(clients[2]->playerIndex, 2);
    server.clientManager->SetSession(2, 9);
    EXPECT_EQ(clients[1]->playerIndex, 1);
    Client& fourth = Add();
    EXPECT_EQ(fourth.playerIndex, 0);
    // Its index 0 is taken in session 9: it gets the lowest free one there.
    server.clientManager->SetSession(4, 9);
    EXPECT_EQ(fourth.playerIndex, 3);
    // The last member has moved out, and an empty session is removed.
    EXPECT_EQ(Sessions().Find(0), nullptr);
    EXPECT_EQ(Sessions().Find(9)->members.size(), 4u);
}

TEST_F(SessionManagerTest, VotesNeededAreSixtyPercentRoundedUp)
{
    struct Case
    {
        int members;
        int votesToWin;
    };
    // The first vote already tallies 2.
    for (Case c : {Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{5, 2}, Case{10, 5}, Case{32, 19}})
    {
        SCOPED_TRACE(c.members);
        SetUp();
        AddMany(c.members);
        HostVote vote{1, 42};
        int cast = 0;
        // The limit of 40 ends the loop if no vote ever wins.
        while (HostOf(0) != 1 && cast < 40)
        {
            Sessions().VoteHost(0, vote);
            ++cast;
        }
        EXPECT_EQ(cast, c.votesToWin);
        // A won vote clears the tallies, and the value sent with it becomes the host value of the
        // winner.
        EXPECT_TRUE(Sessions().Find(0)->votes.empty());
        EXPECT_EQ(server.clientManager->FindById(1)->hostValue, 42u);
    }
}

TEST_F(SessionManagerTest, WonVoteIsAnnouncedToEveryMemberWithTheLowBits)
{
    server.settings->Set("serversessions", false, false);
    AddMany(3);
    TakeSent();
    // 65537 names client 1: only the low 16 bits are a client id.
    Sessions().VoteHost(0, HostVote{65537, 9});
    // Three members need 1.8, rounded up to 2, so the single vote wins.
    EXPECT_EQ(HostOf(0), 1);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"101 5 [1,9]", "102 5 [1,9]", "103 5 [1,9]"}));
    EXPECT_TRUE(log.Contains("[Session] (1) won host vote for session 0 (2/2 votes)."));
}

TEST_F(SessionManagerTest, VotesForTheHostOrAStrangerCountNothing)
{
    AddMany(5);
    // Five members need a tally of 3. The first vote gives 2, and the next three calls name a
    // client that is not there, no client and a session that does not exist, so the tally stays at
    // 2 until the second real vote.
    Sessions().VoteHost(0, HostVote{2, 0});
    EXPECT_EQ(Sessions().Find(0)->votes, (std::map<uint32_t, int32_t>{{2, 2}}));
    Sessions().VoteHost(0, HostVote{9, 0});
    Sessions().VoteHost(0, HostVote{Session::NoHost, 0});
    Sessions().VoteHost(7, HostVote{2, 0});
    EXPECT_EQ(Sessions().Find(0)->votes, (std::map<uint32_t, int32_t>{{2, 2}}));
    Sessions().VoteHost(0, HostVote{2, 0});
    EXPECT_EQ(HostOf(0), 2);
    // Client 2 is the host by now, so a vote for it does not open a tally.
    Sessions().VoteHost(0, HostVote{2, 0});
    EXPECT_TRUE(Sessions().Find(0)->votes.empty());

    // A leaving candidate takes its tally with it.
    Sessions().VoteHost(0, HostVote{3, 0});
    server.clientManager->Remove(3);
    EXPECT_TRUE(Sessions().Find(0)->votes.empty());
}

TEST_F(SessionManagerTest, ElectionRanksReadinessAvailabilityAndPing)
{
    struct Member
    {
        bool ready;
        bool available;
        uint32_t ping;
    };
    struct Case
    {
        const char* name;
        std::vector<Member> members;
        uint16_t host;
    };
    // The order of the rules: only ready members can host, available ones go before the others,
    // then the lower ping wins and last the lower id. A ready member with an unknown ping still
    // beats one that is not ready at 5 ms.
    const std::vector<Case> cases = {
        {"lowest ping among ready and available", {{true, true, 80}, {true, true, 30}, {true, true, 50}}, 2},
        {"equal pings: lowest id", {{true, true, 40}, {true, true, 40}}, 1},
        {"unknown ping loses", {{true, true, Unknown}, {true, true, 900}}, 2},
        {"unknown ping wins alone", {{true, true, Unknown}, {false, true, 5}}, 1},
        {"unavailable only when nobody is available", {{true, false, 10}, {true, true, 300}}, 2},
        {"nobody available: lowest ping of the ready", {{true, false, 90}, {true, false, 20}}, 2},
        {"not ready never hosts", {{false, true, 1}, {true, true, 500}}, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<Client*> clients = AddMany(static_cast<int>(c.members.size()));
        // The fields are set directly because Ready would already elect the first client that
        // sends one. This way the tick judges all members at once.
        for (size_t i = 0; i < clients.size(); ++i)
        {
            Ping(*clients[i], c.members[i].ping);
            clients[i]->available = c.members[i].available;
            clients[i]->ready = c.members[i].ready;
        }
        Sessions().Tick();
        EXPECT_EQ(HostOf(0), c.host);
    }
}

TEST_F(SessionManagerTest, ReadyHostStaysWhenNobodyIsAvailable)
{
    std::vector<Client*> clients = AddMany(2);
    Ping(*clients[0], 200);
    Ping(*clients[1], 20);
    // Client 1 becomes host as the first ready one, and the lower ping of client 2 does not
    // replace it at once.
    MakeReady(*clients[0]);
    MakeReady(*clients[1]);
    EXPECT_EQ(HostOf(0), 1);
    // When neither is available the sitting host stays, although a fresh election would pick
    // client 2 with 20 ms.
    clients[0]->available = false;
    clients[1]->available = false;
    Sessions().Tick();
    EXPECT_EQ(HostOf(0), 1);
}

TEST_F(SessionManagerTest, ReadyExchangesPeerInfoAndTellsTheHost)
{
    std::vector<Client*> clients = AddMany(3);
    Ping(*clients[0], 50);
    TakeSent();
    ASSERT_TRUE(MakeReady(*clients[0], 11));
    EXPECT_TRUE(log.Contains("[Session] (1) is the new game host (no ready host, ping 50 ms)."));
    // The only ready client gets packet 22 (GameHost) with its own id. The other two are not ready
    // and hear nothing.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"101 22 [1]"}));
    EXPECT_TRUE(clients[0]->sessionActive);

    // Packet 20 (PeerInfo) goes both ways between the ready clients 1 and 3, and client 2 is left
    // out. The newcomer is then told who the host is.
    ASSERT_TRUE(MakeReady(*clients[2], 33));
    std::vector<std::string> sent = TakeSent();
    ASSERT_EQ(sent.size(), 3u);
    // Only the start is compared; the rest is the gamer info.
    EXPECT_TRUE(sent[0].starts_with("103 20 [1,0,11,1,")) << sent[0];
    EXPECT_TRUE(sent[1].starts_with("101 20 [3,2,33,1,")) << sent[1];
    EXPECT_EQ(sent[2], "103 22 [1]");
}

TEST_F(SessionManagerTest, RefusedReadiesChangeNothing)
{
    struct Case
    {
        const char* name;
        int32_t index;
        size_t infoSize;
        int64_t after;
        const char* line;
    };
    // The cases for size and index wait 5000 ms, well past the repeat limit, so that limit cannot
    // be the reason for the refusal.
    const std::vector<Case> cases = {
        {"short gamer info", 0, 111, 5000, "[Session] (1) sent a gamer info of 111 bytes, ignored."},
        {"long gamer info", 0, 113, 5000, "[Session] (1) sent a gamer info of 113 bytes, ignored."},
        {"repeat within 1999 ms", 0, 112, 1999, "[Session] (1) sent another ready after 1999 ms, ignored."},
        {"wrong index", 3, 112, 5000,
         "[Session] (1) is ready with index 3, but was assigned 0. Waiting for the next ready."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetUp();
        Client& client = Add();
        ASSERT_TRUE(MakeReady(client, 1));
        link->now += c.after;
        TakeSent();
        // The value 2 must not appear anywhere: the count and the host value stay at 1 from the
        // first ready.
        Sessions().Ready(client, PeerReady{2, c.index, Bytes(c.infoSize, 1)});
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(client.readyCount, 1u);
        EXPECT_EQ(client.hostValue, 1u);
        EXPECT_TRUE(TakeSent().empty());
    }
    SetUp();
    Client& client = Add();
    ASSERT_TRUE(MakeReady(client, 1));
    // The limit is inclusive: 1999 ms after the last ready is too early, 2000 ms is enough.
    link->now += 2000;
    EXPECT_TRUE(MakeReady(client, 3));
    EXPECT_EQ(client.readyCount, 2u);
}

TEST_F(SessionManagerTest, ReadyNeedsServerSessions)
{
    server.settings->Set("serversessions", false, false);
    Client& client = Add();
    // Without server sessions no index is given out and no SessionJoined is sent, and neither a
    // ready nor a tick makes a host.
    EXPECT_EQ(client.playerIndex, -1);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_FALSE(MakeReady(client));
    link->now += 5000;
    Sessions().Tick();
    EXPECT_EQ(HostOf(0), Session::NoHost);
}

TEST_F(SessionManagerTest, LeavingHostIsReplacedAndReadyPeersAreTold)
{
    std::vector<Client*> clients = AddMany(3);
    Ping(*clients[0], 10);
    Ping(*clients[1], 60);
    // Client 3 has no ping set and so ranks last, which makes client 2 the next choice.
    for (Client* client : clients)
        MakeReady(*client);
    EXPECT_EQ(HostOf(0), 1);
    TakeSent();
    server.clientManager->Remove(1);
    EXPECT_EQ(HostOf(0), 2);
    // Each remaining ready client first hears that the peer left (21) and then who hosts now (22),
    // so the new host is never announced before the old one is gone.
    EXPECT_EQ(TakeSent(),
              (std::vector<std::string>{"102 21 [1]", "103 21 [1]", "102 22 [2]", "103 22 [2]"}));
    EXPECT_TRUE(log.Contains("[Session] (2) is the new game host (host left, ping 60 ms)."));

    server.clientManager->Remove(2);
    server.clientManager->Remove(3);
    EXPECT_EQ(Sessions().Find(0), nullptr);
}

TEST_F(SessionManagerTest, LeavingHostWithoutServerSessionsClearsTheHost)
{
    server.settings->Set("serversessions", false, false);
    AddMany(3);
    Sessions().ClaimHost(0, *server.clientManager->FindById(2), 77);
    EXPECT_EQ(HostOf(0), 2);
    TakeSent();
    server.clientManager->Remove(2);
    EXPECT_EQ(HostOf(0), Session::NoHost);
    // With the setting off no successor is elected. The members get packet 5 (HostVote) with 65535
    // in both fields, meaning that there is no host.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"101 5 [65535,65535]", "103 5 [65535,65535]"}));
}

TEST_F(SessionManagerTest, HostRequestsShareOneClaimWindow)
{
    std::vector<Client*> clients = AddMany(2);
    // The allowed request opens a window of 5000 ms. At 4999 ms another one is a conflict, at 5000
    // ms the next is free and opens a new window, which is over when the claim comes at 10000 ms.
    Sessions().RequestHost(0, *clients[0]);
    link->now += 4999;
    Sessions().RequestHost(0, *clients[0]);
    link->now += 1;
    // No host yet: judged again, and free again.
    Sessions().RequestHost(0, *clients[1]);
    link->now += 5000;
    Sessions().ClaimHost(0, *clients[1], 5);
    link->responsive.insert(clients[1]->peerId);
    // The host answers, so the reply is "hosted", and this does not open a window: the request
    // right after it is already free.
    Sessions().RequestHost(0, *clients[0]);
    // The host stops answering: it is stale, so the host is free to take.
    link->responsive.clear();
    Sessions().RequestHost(0, *clients[0]);
    // A session that does not exist gives no reply at all.
    Sessions().RequestHost(7, *clients[0]);
    std::vector<std::string> replies;
    for (const std::string& line : TakeSent())
    {
        // Keeps packet 8 (HostReply) and leaves out the announcement the claim has sent to all
        // members.
        if (line.find(" 8 ") != std::string::npos)
            replies.push_back(line);
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"101 8 [\"free\"]", "101 8 [\"conflict\"]", "102 8 [\"free\"]",
                                                 "101 8 [\"hosted\"]", "101 8 [\"free\"]"}));
    EXPECT_TRUE(log.Contains("[Session] Allowed (1) to host session 0."));
}

TEST_F(SessionManagerTest, ClaimsTakeAFreeOrStaleHostOnly)
{
    std::vector<Client*> clients = AddMany(3);
    TakeSent();
    // A claim needs no request before it. It sets the host and its value and is told to all
    // members, the claimer included.
    Sessions().ClaimHost(0, *clients[0], 21);
    EXPECT_EQ(HostOf(0), 1);
    EXPECT_EQ(clients[0]->hostValue, 21u);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"101 5 [1,21]", "102 5 [1,21]", "103 5 [1,21]"}));

    link->responsive.insert(clients[0]->peerId);
    // The host is responsive now, so a claim by another member changes nothing.
    Sessions().ClaimHost(0, *clients[1], 22);
    EXPECT_EQ(HostOf(0), 1);
    link->responsive.clear();
    // A stale host may not claim again for itself; another member may.
    Sessions().ClaimHost(0, *clients[0], 23);
    EXPECT_EQ(clients[0]->hostValue, 21u);
    Sessions().ClaimHost(0, *clients[2], 24);
    EXPECT_EQ(HostOf(0), 3);
    EXPECT_EQ(clients[2]->hostValue, 24u);
}

TEST_F(SessionManagerTest, FasterHostTakesOverOnlyAfterThirtySecondsAndOncePerTwoMinutes)
{
    std::vector<Client*> clients = AddMany(2);
    Ping(*clients[0], 200);
    Ping(*clients[1], 50);
    // Keeps client 2 out of the choice while both get ready, so client 1 is the host at the start.
    clients[1]->available = false;
    MakeReady(*clients[0]);
    MakeReady(*clients[1]);
    clients[1]->available = true;
    ASSERT_EQ(HostOf(0), 1);

    auto tickFor = [&](int64_t ms) {
        // Moves in steps of one second, because the lead of a faster client has to be seen by
        // ticks along the way and not just at the end.
        for (int64_t elapsed = 0; elapsed < ms; elapsed += 1000)
        {
            link->now += 1000;
            Sessions().Tick();
        }
    };
    // Exactly 150 ms faster is not faster enough.
    Ping(*clients[1], 50);
    Ping(*clients[0], 200);
    tickFor(40000);
    EXPECT_EQ(HostOf(0), 1);

    // 201 - 50 = 151 ms is just over the limit. The first tick notices the lead at 1 s, so after
    // 30 ticks it has lasted 29 s, and the 31st completes the 30 s.
    Ping(*clients[0], 201);
    tickFor(30000);
    EXPECT_EQ(HostOf(0), 1);
    tickFor(1000);
    EXPECT_EQ(HostOf(0), 2);
    EXPECT_TRUE(log.Contains("[Session] (2) is the new game host (better ping, ping 50 ms)."));

    // Back the other way, but the last switch was less than 120 s ago.
    Ping(*clients[0], 10);
    Ping(*clients[1], 300);
    tickFor(100000);
    EXPECT_EQ(HostOf(0), 2);
    tickFor(20000);
    EXPECT_EQ(HostOf(0), 1);
}

TEST_F(SessionManagerTest, AvailabilityChangeRunsTheNextTickAtOnce)
{
    std::vector<Client*> clients = AddMany(2);
    Ping(*clients[0], 10);
    Ping(*clients[1], 90);
    MakeReady(*clients[0]);
    MakeReady(*clients[1]);
    Sessions().Tick();
    ASSERT_EQ(HostOf(0), 1);

    // Only 10 ms after the last tick an ordinary one would be too early to judge the host again.
    // The change of availability lifts that wait.
    link->now += 10;
    Sessions().SetAvailable(*clients[0], false);
    EXPECT_TRUE(log.Contains("[Session] (1) is not available to act as game host."));
    Sessions().Tick();
    EXPECT_EQ(HostOf(0), 2);
    EXPECT_TRUE(log.Contains("[Session] (2) is the new game host (host not available, ping 90 ms)."));

    log.Clear();
    // Setting the value the client already has is not a change and is not logged.
    Sessions().SetAvailable(*clients[0], false);
    EXPECT_EQ(log.Text(), "");
}

TEST_F(SessionManagerTest, FirstSessionAndMovesFollowTheSettings)
{
    server.settings->Set("joinsolosession", true, false);
    std::vector<Client*> clients = AddMany(2);
    // With this setting each newcomer starts alone, in a session numbered like its client id.
    EXPECT_EQ(clients[0]->session, 1);
    EXPECT_EQ(clients[1]->session, 2);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"101 18 [1,0]", "102 18 [2,0]"}));

    // A move to the session the client is in, or of a client that is not
    // there, does nothing.
    server.clientManager->SetSession(1, 1);
    server.clientManager->SetSession(9, 1);
    EXPECT_TRUE(TakeSent().empty());
    server.clientManager->SetSession(2, 1);
    // Index 0 is taken by client 1 in session 1, so client 2 gets 1 there, and only the client
    // that moved is told.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"102 18 [1,1]"}));
    EXPECT_EQ(Sessions().Find(1)->members.size(), 2u);
    EXPECT_EQ(Sessions().Find(2), nullptr);
    EXPECT_FALSE(clients[1]->sessionActive);
}
