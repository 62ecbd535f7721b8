/*
 * Keeps which clients play in which session and which member hosts it. With server sessions on,
 * Join assigns a player index, Ready introduces the client to the other ready members, and the
 * server picks the host by ping, rechecking from Tick. RequestHost, ClaimHost and VoteHost instead
 * let clients settle the host, which the server records and announces. Sessions hold plain client
 * pointers, so Leave must run before a client is destroyed.
 */
#include "net/SessionManager.h"

#include <array>

#include <spdlog/spdlog.h>

#include "core/Server.h"
#include "core/Utils.h"

namespace
{
constexpr uint32_t NoPing = 4294967295u;
constexpr int64_t ClaimWindowMs = 4999;
constexpr int64_t ReadyRepeatMs = 1999;
constexpr int64_t TickIntervalMs = 1000;
constexpr uint32_t BetterPingMarginMs = 150;
constexpr int64_t BetterPingForMs = 30000;
constexpr int64_t PingSwitchIntervalMs = 120000;
constexpr size_t GamerInfoSize = 112;

// Names are chosen outside the server, so they are escaped before they enter a log line.
std::string Shown(const Client& client)
{
    return fmt::format("{}({})", Utils::EscapeLogText(client.name), client.id);
}

// 60 % of the members, rounded up, and never fewer than one.
int32_t VotesNeeded(size_t members)
{
    // Adding 4 before dividing by 5 rounds up in whole numbers: 3 members give 13 / 5 = 2, and 5
    // members give 19 / 5 = 3.
    int32_t needed = static_cast<int32_t>((members * 3 + 4) / 5);
    return needed < 1 ? 1 : needed;
}
}

SessionManager::SessionManager() : link(std::make_unique<SessionLink>())
{
}

SessionManager::SessionManager(std::unique_ptr<SessionLink> link) : link(std::move(link))
{
}

bool SessionManager::ServerSessionsEnabled() const
{
    return ServerInstance->settings->Get<bool>("serversessions");
}

const Session* SessionManager::Find(int32_t sessionId) const
{
    auto it = sessions.find(sessionId);
    return it == sessions.end() ? nullptr : it->second.get();
}

const Client* SessionManager::FindHost(int32_t sessionId) const
{
    const Session* session = Find(sessionId);
    return session ? FindMember(*session, session->gameHost) : nullptr;
}

void SessionManager::Join(Client& client, int32_t sessionId)
{
    // Saved before Leave, which resets the index to -1 when server sessions are on. A client that
    // moves thus keeps its index if the new session has it free.
    int32_t preferred = client.playerIndex;
    if (client.session != -1)
        Leave(client);
    client.sessionActive = false;

    // Looked up only after Leave: a client rejoining a session it was alone in has just caused
    // that session to be erased, and a fresh one is made here.
    std::unique_ptr<Session>& slot = sessions[sessionId];
    if (!slot)
        slot = std::make_unique<Session>();
    Session& session = *slot;
    session.members[client.id] = &client;
    client.session = sessionId;
    if (!ServerSessionsEnabled())
        return;

    client.playerIndex = GetFreeIndex(session, client, preferred);
    client.ready = false;
    if (client.playerIndex == -1)
        spdlog::error("[Session] Session {} is full (32 players), {} got no player index.", sessionId, Shown(client));
    Send(SessionJoined{sessionId, client.playerIndex}, client);
}

int32_t SessionManager::GetFreeIndex(const Session& session, const Client& client, int32_t preferred)
{
    std::array<bool, MaxPlayers> taken{};
    for (const auto& [id, member] : session.members)
    {
        // The client is already in members, and its own old index must not block it. Members
        // without an index carry -1, which would fall outside the array.
        if (member == &client || member->playerIndex < 0 || member->playerIndex >= MaxPlayers)
            continue;
        taken[member->playerIndex] = true;
    }
    if (preferred >= 0 && preferred < MaxPlayers && !taken[preferred])
        return preferred;
    for (int32_t index = 0; index < MaxPlayers; ++index)
    {
        if (!taken[index])
            return index;
    }
    return -1;
}

void SessionManager::Leave(Client& client)
{
    auto it = sessions.find(client.session);
    if (it == sessions.end())
        return;
    Session& session = *it->second;
    // Removed first, so that the notices and the election below see only those who stay.
    session.members.erase(client.id);
    session.votes.erase(client.id);
    bool wasHost = session.gameHost == client.id;

    if (ServerSessionsEnabled())
    {
        // The others were told of this client only once it was ready, so only then do they need to
        // hear that it left.
        if (client.ready)
            SendToMembers(PeerLeft{client.id}, session, true);
        client.ready = false;
        client.playerIndex = -1;
        if (wasHost)
        {
            // Cleared before the election. If that finds no one, no remaining member is ready, so
            // SetGameHost can return without a notice.
            session.gameHost = Session::NoHost;
            ElectHost(session, "host left");
        }
    }
    else if (wasHost)
    {
        session.gameHost = Session::NoHost;
        SendToMembers(HostVote{Session::NoHost, Session::NoHost}, session, false);
    }

    // The erase destroys the session, so the reference to it must not be used past this point.
    if (session.members.empty())
        sessions.erase(it);
    client.session = -1;
}

void SessionManager::RequestHost(int32_t sessionId, Client& sender)
{
    auto it = sessions.find(sessionId);
    if (it == sessions.end())
        return;
    Session& session = *it->second;
    int64_t now = link->NowMs();
    // A grant at 1000 ms makes requests up to 5999 ms conflict; at 6000 ms the next one is
    // considered. The value -1 means nothing was granted yet.
    if (session.hostClaimTime != -1 && now - session.hostClaimTime <= ClaimWindowMs)
    {
        Send(HostReply{"conflict"}, sender);
        return;
    }
    if (session.gameHost == Session::NoHost || IsHostStale(session))
    {
        // Granting only opens the waiting window. The host itself stays as it was until a claim or
        // vote sets it.
        session.hostClaimTime = now;
        Send(HostReply{"free"}, sender);
        spdlog::debug("[Session] Allowed {} to host session {}.", Shown(sender), sessionId);
        return;
    }
    Send(HostReply{"hosted"}, sender);
}

void SessionManager::ClaimHost(int32_t sessionId, Client& sender, uint32_t value)
{
    auto it = sessions.find(sessionId);
    if (it == sessions.end())
        return;
    Session& session = *it->second;
    // The sitting host's own claim changes nothing, even while it counts as stale; another
    // client's succeeds only when the host is missing or stale.
    if (session.gameHost == Session::NoHost || (session.gameHost != sender.id && IsHostStale(session)))
        TakeHost(session, sender, value);
}

void SessionManager::TakeHost(Session& session, Client& client, uint32_t value)
{
    client.hostValue = value;
    session.gameHost = client.id;
    SendToMembers(HostVote{client.id, value}, session, false);
}

void SessionManager::VoteHost(int32_t sessionId, const HostVote& packet)
{
    auto it = sessions.find(sessionId);
    if (it == sessions.end())
        return;
    Session& session = *it->second;
    // A candidate is a client id: only its low 16 bits name a member, and
    // only they may be tallied or announced.
    uint16_t candidate = static_cast<uint16_t>(packet.candidate);
    if (candidate == session.gameHost)
        return;
    Client* winner = FindMember(session, candidate);
    if (winner == nullptr)
        return;

    int32_t needed = VotesNeeded(session.members.size());
    auto [entry, created] = session.votes.try_emplace(candidate, 1);
    int32_t tally = ++entry->second;
    if (tally < needed)
        return;

    spdlog::info("[Session] {} won host vote for session {} ({}/{} votes).", Shown(*winner), sessionId, tally,
                 needed);
    // A decided vote also drops the tallies of the other candidates, so the next vote starts from
    // nothing.
    session.votes.clear();
    winner->hostValue = packet.value;
    session.gameHost = candidate;
    SendToMembers(HostVote{candidate, packet.value}, session, false);
}

void SessionManager::SetAvailable(Client& client, bool available)
{
    if (client.available == available)
        return;
    client.available = available;
    spdlog::debug("[Session] {} is {} to act as game host.", Shown(client), available ? "available" : "not available");
    // Lets the next Tick check every session at once, so an unavailable host is replaced without
    // waiting out the interval.
    nextTick = 0;
}

void SessionManager::Ready(Client& client, const PeerReady& packet)
{
    if (!ServerSessionsEnabled())
        return;
    auto it = sessions.find(client.session);
    if (it == sessions.end())
        return;
    Session& session = *it->second;
    if (packet.gamerInfo.size() != GamerInfoSize)
    {
        spdlog::warn("[Session] {} sent a gamer info of {} bytes, ignored.", Shown(client), packet.gamerInfo.size());
        return;
    }
    int64_t now = link->NowMs();
    // Only a client that is already ready is held back. Rejected packets leave lastReadyMs alone,
    // so a client with a wrong index may try again immediately.
    if (client.ready && now - client.lastReadyMs <= ReadyRepeatMs)
    {
        spdlog::warn("[Session] {} sent another ready after {} ms, ignored.", Shown(client), now - client.lastReadyMs);
        return;
    }
    // The index can differ when the packet was sent before the latest SessionJoined reached the
    // client; accepting it would have the two sides disagree on the player's index.
    if (packet.index != client.playerIndex)
    {
        spdlog::debug("[Session] {} is ready with index {}, but was assigned {}. Waiting for the next ready.",
                      Shown(client), packet.index, client.playerIndex);
        return;
    }

    client.lastReadyMs = now;
    client.hostValue = packet.value;
    client.gamerInfo = packet.gamerInfo;
    ++client.readyCount;
    client.ready = true;
    client.sessionActive = true;
    spdlog::debug("[Session] {} is ready in session {} with player index {}.", Shown(client), client.session,
                  client.playerIndex);

    // Built after the fields above are set, so the others receive the new values. Of two members,
    // the one that becomes ready later triggers the exchange in both directions; those not ready
    // yet are skipped until their own turn here.
    PeerInfo own{client.id, client.playerIndex, client.hostValue, client.readyCount, client.gamerInfo};
    for (const auto& [id, member] : session.members)
    {
        if (member == &client || !member->ready)
            continue;
        Send(PeerInfo{member->id, member->playerIndex, member->hostValue, member->readyCount, member->gamerInfo},
             client);
        Send(own, *member);
    }

    Client* host = FindMember(session, session.gameHost);
    // SetGameHost announces only changes, so a newcomer must be told of an existing host directly.
    // In the other branch the election always changes the host, since this client is ready and can
    // be picked, and the notice reaches it too.
    if (host != nullptr && host->ready)
        SendGameHost(session, client);
    else
        ElectHost(session, "no ready host");
}

void SessionManager::Tick()
{
    if (!ServerSessionsEnabled())
        return;
    int64_t now = link->NowMs();
    if (now < nextTick)
        return;
    // Counted from now rather than from the previous due time, so a delayed tick is not followed
    // by a burst of catch-up checks.
    nextTick = now + TickIntervalMs;
    for (auto& [id, session] : sessions)
        CheckSession(*session);
}

void SessionManager::CheckSession(Session& session)
{
    Client* host = FindMember(session, session.gameHost);
    if (host == nullptr || !host->ready)
    {
        ElectHost(session, "no ready host");
        return;
    }
    // When no other member is available either, ElectHost keeps this ready host and nothing is
    // announced.
    if (!host->available)
    {
        ElectHost(session, "host not available");
        return;
    }

    auto ping = [this](const Client& client) { return PingOf(client); };
    Client* better = session.FindBestHost(ping, true, host->id);
    uint32_t hostPing = PingOf(*host);
    uint32_t betterPing = better ? PingOf(*better) : NoPing;
    // Compared in 64 bits: a candidate ping near the top of the range must not
    // wrap round and look faster.
    if (better == nullptr || hostPing == NoPing || betterPing == NoPing ||
        static_cast<uint64_t>(hostPing) <= static_cast<uint64_t>(betterPing) + BetterPingMarginMs)
    {
        // Any check without a clear lead restarts the count. Against a candidate at 50 ms, a host
        // at 200 ms stays, as 200 <= 50 + 150; at 201 ms the lead begins to count.
        session.betterHostSince = -1;
        return;
    }
    int64_t now = link->NowMs();
    if (session.betterHostSince == -1)
    {
        // Only the start of the lead is stored, not who leads. Different members may lead in turn,
        // and the best one at the moment of the switch becomes host.
        session.betterHostSince = now;
        return;
    }
    // The lead must have lasted 30 seconds and the last switch for ping must be 120 seconds past.
    // Elections for other reasons do not touch lastPingSwitch.
    if (now - session.betterHostSince >= BetterPingForMs && now - session.lastPingSwitch >= PingSwitchIntervalMs)
    {
        session.lastPingSwitch = now;
        SetGameHost(session, better, "better ping");
    }
}

void SessionManager::ElectHost(Session& session, const std::string& reason)
{
    auto ping = [this](const Client& client) { return PingOf(client); };
    // The order is the best available ready member, then the current host if it is still ready,
    // then the best ready member whether available or not. An unknown ping is the largest 32-bit
    // value, so such a member is picked only when no one has a lower one.
    Client* pick = session.FindBestHost(ping, true);
    if (pick == nullptr)
    {
        Client* current = FindMember(session, session.gameHost);
        if (current != nullptr && current->ready)
            pick = current;
        else
            pick = session.FindBestHost(ping, false);
    }
    SetGameHost(session, pick, reason);
}

void SessionManager::SetGameHost(Session& session, Client* client, const std::string& reason)
{
    // Reset even when the host stays the same, so a lead measured before an election never counts
    // towards a later switch.
    session.betterHostSince = -1;
    if (client != nullptr)
    {
        if (session.gameHost == client->id)
            return;
        session.gameHost = client->id;
        spdlog::info("[Session] {} is the new game host ({}, ping {} ms).", Shown(*client), reason, PingOf(*client));
    }
    else
    {
        if (session.gameHost == Session::NoHost)
            return;
        session.gameHost = Session::NoHost;
        spdlog::info("[Session] Session has no game host anymore ({}).", reason);
    }
    SendToMembers(GameHost{session.gameHost}, session, true);
}

void SessionManager::SendGameHost(const Session& session, const Client& client)
{
    Send(GameHost{session.gameHost}, client);
}

bool SessionManager::IsHostStale(const Session& session) const
{
    const Client* host = FindMember(session, session.gameHost);
    // A missing host counts as stale, which also covers a stored id that no longer names a member.
    return host == nullptr || !link->IsResponsive(host->peerId, host->id);
}

Client* SessionManager::FindMember(const Session& session, uint16_t id) const
{
    // NoHost finds nobody as long as no client has id 65535, so callers can pass gameHost
    // unchecked.
    auto it = session.members.find(id);
    return it == session.members.end() ? nullptr : it->second;
}

uint32_t SessionManager::PingOf(const Client& client) const
{
    return link->GetPing(client.peerId);
}

// Encodes the record once and sends the same bytes to each recipient. With readyOnly set, members
// that have not completed Ready are left out.
template <typename Record>
void SessionManager::SendToMembers(const Record& record, const Session& session, bool readyOnly)
{
    msgpack::sbuffer bytes(NetPacket::EncodeBufferSize);
    NetPacket::Encode(record, bytes);
    for (const auto& [id, member] : session.members)
    {
        if (!readyOnly || member->ready)
            link->Send(member->peerId, bytes);
    }
}
