/*
 * Answers from the live clock, network and relay. Without a network, pings come back as NoPing and
 * no host counts as responsive.
 */
#include "net/SessionLink.h"

#include "core/Server.h"
#include "core/Utils.h"
#include "net/NetPacket.h"
#include "net/Network.h"
#include "net/enet/ENet.h"

namespace
{
constexpr uint32_t StaleAfterMs = 1000;
}

int64_t SessionLink::NowMs() const
{
    return Utils::GetTimeMs();
}

uint32_t SessionLink::GetPing(uint16_t peerId) const
{
    if (!ServerInstance->network)
        return Network::NoPing;
    return ServerInstance->network->GetPing(peerId);
}

bool SessionLink::IsResponsive(uint16_t peerId, uint16_t clientId) const
{
    const Network* network = ServerInstance->network.get();
    if (network == nullptr)
        return false;
    uint32_t lastReceive = network->GetLastReceiveTime(peerId);
    // A time of 0 counts as never heard from, whatever the clock says. An age of 999 ms still
    // passes, 1000 does not.
    if (lastReceive == 0 || ENet::TimeDifference(ENet::TimeGet(), lastReceive) >= StaleAfterMs)
        return false;
    return network->relay.IsBound(clientId);
}

void SessionLink::Send(uint16_t peerId, const msgpack::sbuffer& bytes)
{
    NetPacket::Queue(peerId, bytes, true);
}
