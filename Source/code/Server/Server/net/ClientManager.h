// ClientManager: owns the clients, hands out client ids from 1 to the setting
// `maxplayers`, and finds a client by id or by peer id without a lock from any
// thread. Only the main thread changes the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/concurrent_unordered_map.h>

#include "net/Client.h"

struct ClientSnapshot
{
    size_t count = 0;
    std::vector<std::pair<uint16_t, std::string>> names;
};

class ClientManager
{
public:
    ClientManager() = default;
    ~ClientManager();
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // The client with the lowest free id, or null when every id up to
    // `maxplayers` is taken.
    Client* Create(uint16_t peerId);
    bool Remove(uint16_t id);
    Client* FindById(uint16_t id) const;
    Client* FindByPeer(uint16_t peerId) const;
    void SetName(Client& client, const std::string& name);
    // Moves the client to another session; without server sessions it is
    // told that session's host.
    void SetSession(uint16_t id, int32_t sessionId);
    ClientSnapshot GetSnapshot() const;

    // Main thread only: the table in ascending client id.
    const std::map<uint16_t, std::unique_ptr<Client>>& GetClients() const { return clients; }
    size_t Count() const { return clients.size(); }

private:
    // Entries are nulled, never erased: a lookup racing a removal sees the
    // client or null, never a freed slot of the map.
    using Index = tbb::concurrent_unordered_map<uint16_t, std::atomic<Client*>>;
    static Client* Find(const Index& index, uint16_t key);
    static void SetEntry(Index& index, uint16_t key, Client* client);

    std::map<uint16_t, std::unique_ptr<Client>> clients;
    Index byId;
    Index byPeer;
    mutable std::mutex lock;
};
