/*
 * Exercises the client table: which id a new client gets, how it is found by id or by peer, and
 * what a snapshot lists. Each test gets its own server, whose settings hold the limit, and its own
 * manager. The limit is changed between calls, and the next creation must follow it.
 */
#include <gtest/gtest.h>

#include "core/Server.h"
#include "net/ClientManager.h"

namespace
{
class ClientManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.settings = std::make_unique<Settings>();
        server.settings->Set("maxplayers", 4, false);
    }

    // The ids of clients created for the given peers, 0 for none.
    std::vector<int> CreateFor(std::initializer_list<uint16_t> peerIds)
    {
        std::vector<int> ids;
        for (uint16_t peerId : peerIds)
        {
            Client* client = clients.Create(peerId);
            // Ids start at 1, so 0 cannot be mistaken for a client.
            ids.push_back(client ? client->id : 0);
        }
        return ids;
    }

    Server server;
    ClientManager clients;
};
}

TEST_F(ClientManagerTest, TakesTheLowestFreeIdUpToTheLimit)
{
    EXPECT_EQ(CreateFor({10, 11, 12, 13}), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(clients.Remove(3));
    EXPECT_FALSE(clients.Remove(3));
    // Id 3 is the only gap, so peer 20 takes it and peer 21 finds all four ids held.
    EXPECT_EQ(CreateFor({20, 21}), (std::vector<int>{3, 0}));

    // Lowering the limit keeps the clients but refuses new ones; raising it
    // gives the higher ids.
    server.settings->Set("maxplayers", 2, false);
    // Clients 2, 3 and 4 stay, already more than the limit of 2. Peer 22 still gets in because id
    // 1 is free: the limit bounds the ids handed out, not the count. Peer 23 then finds neither 1
    // nor 2 free.
    EXPECT_TRUE(clients.Remove(1));
    EXPECT_EQ(CreateFor({22, 23}), (std::vector<int>{1, 0}));
    server.settings->Set("maxplayers", 6, false);
    EXPECT_EQ(CreateFor({24}), (std::vector<int>{5}));
    EXPECT_EQ(clients.Count(), 5u);
}

TEST_F(ClientManagerTest, LookupsFollowCreationAndRemoval)
{
    Client* first = clients.Create(7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(clients.FindById(1), first);
    EXPECT_EQ(clients.FindByPeer(7), first);
    EXPECT_EQ(clients.FindById(2), nullptr);
    EXPECT_EQ(clients.FindByPeer(8), nullptr);

    EXPECT_TRUE(clients.Remove(1));
    EXPECT_EQ(clients.FindById(1), nullptr);
    EXPECT_EQ(clients.FindByPeer(7), nullptr);

    // The id comes back on another peer, and the peer with another id.
    clients.Create(9);
    // Peer 9 holds id 1 by now, so an entry left over from peer 7's first stay would give the
    // wrong client here.
    Client* second = clients.Create(7);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->id, 2);
    EXPECT_EQ(clients.FindByPeer(7), second);
    EXPECT_EQ(clients.FindById(1)->peerId, 9);
}

TEST_F(ClientManagerTest, SnapshotListsNamesInIdOrder)
{
    CreateFor({5, 6, 7});
    clients.SetName(*clients.FindById(3), "carol");
    clients.SetName(*clients.FindById(1), "alice");
    // The names were set for 3 before 1, and this leaves a gap between them, so the order can only
    // come from the ids.
    clients.Remove(2);
    ClientSnapshot snapshot = clients.GetSnapshot();
    EXPECT_EQ(snapshot.count, 2u);
    EXPECT_EQ(snapshot.names, (std::vector<std::pair<uint16_t, std::string>>{{1, "alice"}, {3, "carol"}}));
}

TEST_F(ClientManagerTest, NewClientStartsWithoutSessionOrName)
{
    Client* client = clients.Create(3);
    EXPECT_EQ(client->session, -1);
    EXPECT_EQ(client->playerIndex, -1);
    EXPECT_TRUE(client->available);
    EXPECT_EQ(client->name, "");
    EXPECT_EQ(client->relayToken, 0u);
}
