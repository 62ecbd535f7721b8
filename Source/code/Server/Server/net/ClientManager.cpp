/*
 * Owns the connected clients in a map by id and keeps two indexes of pointers, by id and by peer
 * id, for lookups that take no lock. The lock covers changes to the map and to names against
 * GetSnapshot, which copies from both. Create, Remove and SetSession search the map without it, so
 * all changes to the map must come from one thread.
 */
#include "net/ClientManager.h"

#include "core/Server.h"
#include "net/NetGameEvent.h"
#include "net/NetPacket.h"
#include "net/SessionManager.h"

ClientManager::~ClientManager()
{
    for (auto& [id, client] : clients)
    {
        SetEntry(byId, id, nullptr);
        SetEntry(byPeer, client->peerId, nullptr);
        NetGameEvent::ForgetClient(id);
    }
    // Taken out under the lock, destroyed outside it: each client leaves its
    // session on the way, and the lock is never held across another component.
    std::map<uint16_t, std::unique_ptr<Client>> leaving;
    {
        std::lock_guard guard(lock);
        leaving.swap(clients);
    }
}

Client* ClientManager::Create(uint16_t peerId)
{
    int maxPlayers = ServerInstance->settings->Get<int>("maxplayers");
    // The lowest free id from 1 up is taken: with 1 and 3 in use the next is 2. With maxplayers 2
    // and both ids used it reaches 3, and the client is refused.
    uint16_t id = 1;
    while (clients.contains(id))
        ++id;
    if (id > maxPlayers)
        return nullptr;

    auto client = std::make_unique<Client>(peerId, id);
    Client* created = client.get();
    {
        std::lock_guard guard(lock);
        clients.emplace(id, std::move(client));
    }
    SetEntry(byId, id, created);
    SetEntry(byPeer, peerId, created);
    return created;
}

bool ClientManager::Remove(uint16_t id)
{
    auto it = clients.find(id);
    if (it == clients.end())
        return false;
    // Lookups must stop finding the client before it is destroyed.
    SetEntry(byId, id, nullptr);
    SetEntry(byPeer, it->second->peerId, nullptr);
    NetGameEvent::ForgetClient(id);
    // Declared outside the locked block, so the client's destructor, which leaves the session,
    // runs after the unlock.
    std::unique_ptr<Client> removed;
    {
        std::lock_guard guard(lock);
        removed = std::move(it->second);
        clients.erase(it);
    }
    return true;
}

Client* ClientManager::FindById(uint16_t id) const
{
    return Find(byId, id);
}

Client* ClientManager::FindByPeer(uint16_t peerId) const
{
    return Find(byPeer, peerId);
}

void ClientManager::SetName(Client& client, const std::string& name)
{
    std::lock_guard guard(lock);
    client.name = name;
}

void ClientManager::SetSession(uint16_t id, int32_t sessionId)
{
    auto it = clients.find(id);
    if (it == clients.end() || it->second->session == sessionId)
        return;
    Client& client = *it->second;
    SessionManager& sessions = *ServerInstance->sessionManager;
    sessions.Join(client, sessionId);
    // The host is announced only when server sessions are off; a default SessionInfo then stands
    // for a session without one.
    if (sessions.ServerSessionsEnabled())
        return;
    const Client* host = sessions.FindHost(sessionId);
    SendPacket(host ? SessionInfo{host->id, host->hostValue} : SessionInfo{}, client.peerId);
}

ClientSnapshot ClientManager::GetSnapshot() const
{
    std::lock_guard guard(lock);
    ClientSnapshot snapshot;
    snapshot.count = clients.size();
    snapshot.names.reserve(clients.size());
    for (const auto& [id, client] : clients)
        snapshot.names.emplace_back(id, client->name);
    return snapshot;
}

Client* ClientManager::Find(const Index& index, uint16_t key)
{
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second.load();
}

// A removed client's entry is set to null, not erased, so the index grows only when a key is first
// used, and Find answers null for cleared and unknown keys alike.
void ClientManager::SetEntry(Index& index, uint16_t key, Client* client)
{
    auto it = index.find(key);
    if (it != index.end())
        it->second.store(client);
    else
        index.emplace(key, client);
}
