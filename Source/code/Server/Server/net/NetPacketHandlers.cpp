// The handlers of packets from clients, by packet id. The join handler is the
// one there is; every other id is reported as unknown.
#include <spdlog/spdlog.h>

#include "content/Resource.h"
#include "content/ResourceManager.h"
#include "core/Server.h"
#include "core/Utils.h"
#include "net/ClientManager.h"
#include "net/NetPacket.h"
#include "net/Network.h"
#include "net/enet/ENetPacket.h"

namespace
{
constexpr const char* SecondInstanceKickText =
    "This server doesn't allow several game instances on one PC (developer mode is off).";

void HandleClientInfo(Client& client, const ClientInfo& info)
{
    std::string name = Utils::EscapeLogText(info.name);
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
    ServerInstance->clientManager->SetName(client, info.name);
    BroadcastPacket(ClientJoined{client.id, info.name});
    if (ServerInstance->resourceManager)
        for (const auto& [name, resource] : ServerInstance->resourceManager->GetResources())
            if (resource->IsStarted())
                resource->SendStartPacket(client);
}

template <typename Record, typename Handler>
void Dispatch(Client& client, const msgpack::object& data, Handler handler)
{
    Record record;
    if (NetPacket::ReadRecord(data, record))
        handler(client, record);
}
}

namespace NetPacket
{
void Process(ENetPacket* packet, uint16_t peerId)
{
    Client* client = ServerInstance->clientManager->FindByPeer(peerId);
    if (client == nullptr)
    {
        spdlog::error("[NetPacket] Tried to unpack packet from unknown client.");
        return;
    }
    Parsed parsed;
    int32_t id = ReadHeader(packet->data, packet->dataLength, parsed);
    switch (id)
    {
    case ClientInfo::Id:
        Dispatch<ClientInfo>(*client, parsed.data, HandleClientInfo);
        break;
    default:
        spdlog::warn("[NetPacket] Unknown packet identifier: {}", id);
        break;
    }
}
}
