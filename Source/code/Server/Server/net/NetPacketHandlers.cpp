// The handlers of packets from clients: one table from packet id to the
// record's reader and the handler, one lookup per packet. An id without an
// entry (the ids only the server sends among them) is reported as unknown.
#include <optional>

#include <spdlog/spdlog.h>

#include "content/Resource.h"
#include "content/ResourceManager.h"
#include "core/Server.h"
#include "net/NetContentPublisher.h"
#include "core/Utils.h"
#include "net/Client.h"
#include "net/ClientManager.h"
#include "net/NetGameEvent.h"
#include "net/NetPacket.h"
#include "net/Network.h"
#include "net/SessionManager.h"
#include "net/enet/ENetPacket.h"

namespace
{
constexpr const char* SecondInstanceKickText =
    "This server doesn't allow several game instances on one PC (developer mode is off).";
constexpr int64_t ServerTimeOffset = 1000000;

// Set by the first TimeSync of the process and kept across restarts, so that
// the clock clients synchronise to never jumps back.
std::optional<int64_t> timeSyncBase;

void HandleClientInfo(Client& client, const ClientInfo& info)
{
    // Every other client receives the name, and strict decoders refuse a text
    // that is not UTF-8.
    std::string stored = Utils::ToValidUtf8(info.name);
    std::string name = Utils::EscapeLogText(stored);
    spdlog::debug("[Debug] ClientInfo Packet: {}, instance {}", name, info.instance);
    if (info.instance != 1)
    {
        if (!ServerInstance->settings->Get<bool>("developer"))
        {
            spdlog::warn("[NetPacket] Rejected {} (peer {}): game client instance {} needs developer mode.", name,
                         client.peerId, info.instance);
            ServerInstance->network->QueueKick(client.peerId, SecondInstanceKickText);
            return;
        }
        spdlog::info("[NetPacket] {} joins as game client instance {} (developer mode).", name, info.instance);
    }
    ServerInstance->clientManager->SetName(client, stored);
    BroadcastPacket(ClientJoined{client.id, stored});
    if (ServerInstance->resourceManager)
        for (const auto& [name, resource] : ServerInstance->resourceManager->GetResources())
            if (resource->IsStarted())
                NetContentPublisher::SendResourceStart(*resource, client.peerId);
}

// A payload that is no argument list has been warned about by Unpack; the
// event still goes out, with no arguments.
void HandleEventTrigger(Client& client, const EventTrigger& trigger)
{
    spdlog::debug("[Debug] EventTrigger Packet: {}", Utils::EscapeLogText(trigger.name));
    ScriptContext::ArgumentList args;
    args.Unpack(trigger.payload.data(), trigger.payload.size());
    if (ServerInstance->resourceManager)
        ServerInstance->resourceManager->QueueEvent(trigger.name, args, client.id, true);
}

// Relayed as it came, without the sender's name, whatever the setting `chat`
// says: the game shows it, the server only passes it on.
void HandleChatMessage(Client&, const ChatMessage& message)
{
    spdlog::debug("[Debug] ChatMessage Packet: {}", Utils::EscapeLogText(message.text));
    BroadcastPacket(ChatMessage{message.text});
}

// Called whatever `serversessions` says: the session manager decides what
// each packet means in either mode.
void HandleHostVote(Client& client, const HostVote& vote)
{
    spdlog::debug("[Debug] HostVote Packet: {}, {}", vote.candidate, vote.value);
    ServerInstance->sessionManager->VoteHost(client.session, vote);
}

void HandleHostClaim(Client& client, const HostClaim& claim)
{
    ServerInstance->sessionManager->ClaimHost(client.session, client, claim.value);
}

void HandleHostRequest(Client& client, const HostRequest&)
{
    spdlog::debug("[Debug] HostRequest Packet");
    ServerInstance->sessionManager->RequestHost(client.session, client);
}

void HandlePeerReady(Client& client, const PeerReady& ready)
{
    spdlog::debug("[Debug] PeerReady Packet: {}, {}", ready.value, ready.index);
    ServerInstance->sessionManager->Ready(client, ready);
}

void HandleHostAvailability(Client& client, const HostAvailability& availability)
{
    ServerInstance->sessionManager->SetAvailable(client, availability.available);
}

void HandleSessionActive(Client& client, const SessionActive& record)
{
    spdlog::debug("[Debug] SessionActive Packet: {}", record.active);
    client.sessionActive = record.active;
}

// The packet's own sender field is not believed: the event comes from the
// client whose connection carried it.
void HandleGameEvent(Client& client, const GameEvent& record)
{
    spdlog::trace("[Debug] GameEvent Packet: {}, {}, {}, {}", client.id, record.target, record.type,
                  record.eventId);
    NetGameEvent::Handle(GameEventData{client.id, record.target, record.type, record.eventId, record.flag,
                                       record.extra, record.bitCount, record.payload});
}

void HandleTimeSync(Client& client, const TimeSync& sync)
{
    int64_t now = Utils::GetTimeMs();
    if (!timeSyncBase)
        timeSyncBase = now;
    auto serverTime = static_cast<uint32_t>(static_cast<uint64_t>(now - *timeSyncBase + ServerTimeOffset));
    SendPacket(TimeSyncReply{sync.clientTime, serverTime}, client.peerId, false);
}

using PacketHandler = void (*)(Client& client, const msgpack::object& data);

template <typename Record, void (*Handler)(Client&, const Record&)>
void ReadAndHandle(Client& client, const msgpack::object& data)
{
    Record record;
    if (NetPacket::ReadRecord(data, record))
        Handler(client, record);
}

struct HandlerEntry
{
    int32_t id;
    PacketHandler handle;
};

constexpr HandlerEntry Handlers[] = {
    {ClientInfo::Id, ReadAndHandle<ClientInfo, HandleClientInfo>},
    {HostVote::Id, ReadAndHandle<HostVote, HandleHostVote>},
    {HostClaim::Id, ReadAndHandle<HostClaim, HandleHostClaim>},
    {HostRequest::Id, ReadAndHandle<HostRequest, HandleHostRequest>},
    {EventTrigger::Id, ReadAndHandle<EventTrigger, HandleEventTrigger>},
    {ChatMessage::Id, ReadAndHandle<ChatMessage, HandleChatMessage>},
    {SessionActive::Id, ReadAndHandle<SessionActive, HandleSessionActive>},
    {GameEvent::Id, ReadAndHandle<GameEvent, HandleGameEvent>},
    {PeerReady::Id, ReadAndHandle<PeerReady, HandlePeerReady>},
    {TimeSync::Id, ReadAndHandle<TimeSync, HandleTimeSync>},
    {HostAvailability::Id, ReadAndHandle<HostAvailability, HandleHostAvailability>},
};

PacketHandler FindHandler(int32_t id)
{
    for (const HandlerEntry& entry : Handlers)
        if (entry.id == id)
            return entry.handle;
    return nullptr;
}
}

namespace NetPacket
{
void Process(ENetPacket* packet, Client* client)
{
    if (client == nullptr)
    {
        spdlog::error("[NetPacket] Tried to unpack packet from unknown client.");
        return;
    }
    Parsed parsed;
    int32_t id = ReadHeader(packet->data, packet->dataLength, parsed);
    PacketHandler handle = FindHandler(id);
    if (handle == nullptr)
    {
        spdlog::warn("[NetPacket] Unknown packet identifier: {}", id);
        return;
    }
    handle(*client, parsed.data);
}
}
