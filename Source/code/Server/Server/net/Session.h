// Session: one game session, the clients that play together peer to peer and
// which of them hosts the game. The session manager owns it; its members are
// the manager's clients, not its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

class Client;

struct Session
{
    static constexpr uint16_t NoHost = 65535;

    // The lowest-ping member that is ready (and available, when asked), the
    // member `without` left out; on equal pings the lowest client id.
    Client* FindBestHost(const std::function<uint32_t(const Client&)>& ping, bool availableOnly,
                         uint16_t without = NoHost) const;

    uint16_t gameHost = NoHost;
    int64_t hostClaimTime = -1;
    std::map<uint32_t, int32_t> votes;
    std::map<uint16_t, Client*> members;
    int64_t betterHostSince = -1;
    int64_t lastPingSwitch = 0;
};
