// SessionManager: the table of game sessions. Every client is in one session
// from its creation to its removal; with the setting `serversessions` on, the
// server hands out player indexes, exchanges the ready members' gamer info and
// elects each session's game host itself, re-checking once a second. Host
// requests, claims and votes from clients count in both modes. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/Client.h"
#include "net/NetPacket.h"
#include "net/Session.h"
#include "net/SessionLink.h"

class Client;

class SessionManager
{
public:
    static constexpr int32_t MaxPlayers = 32;

    SessionManager();
    explicit SessionManager(std::unique_ptr<SessionLink> link);
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    void Join(Client& client, int32_t sessionId);
    void Leave(Client& client);
    void RequestHost(int32_t sessionId, Client& sender);
    void ClaimHost(int32_t sessionId, Client& sender, uint32_t value);
    void VoteHost(int32_t sessionId, const HostVote& packet);
    void SetAvailable(Client& client, bool available);
    void Ready(Client& client, const PeerReady& packet);
    void Tick();
    bool ServerSessionsEnabled() const;

    // Null when no client is in that session.
    const Session* Find(int32_t sessionId) const;
    // The session's game host, null when it has none.
    const Client* FindHost(int32_t sessionId) const;

private:
    static int32_t GetFreeIndex(const Session& session, const Client& client, int32_t preferred);
    void ElectHost(Session& session, const std::string& reason);
    bool IsHostStale(const Session& session) const;
    void TakeHost(Session& session, Client& client, uint32_t value);
    void SetGameHost(Session& session, Client* client, const std::string& reason);
    void SendGameHost(const Session& session, const Client& client);
    void CheckSession(Session& session);
    Client* FindMember(const Session& session, uint16_t id) const;
    uint32_t PingOf(const Client& client) const;

    template <typename Record>
    void Send(const Record& record, const Client& client)
    {
        msgpack::sbuffer bytes(NetPacket::EncodeBufferSize);
        NetPacket::Encode(record, bytes);
        link->Send(client.peerId, bytes);
    }
    template <typename Record>
    void SendToMembers(const Record& record, const Session& session, bool readyOnly);

    std::map<int32_t, std::unique_ptr<Session>> sessions;
    int64_t nextTick = 0;
    std::unique_ptr<SessionLink> link;
};
