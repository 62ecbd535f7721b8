#include "net/Client.h"

#include "core/Server.h"
#include "net/SessionManager.h"

Client::Client(uint16_t peerId, uint16_t id) : peerId(peerId), id(id)
{
    if (!ServerInstance->sessionManager)
        return;
    int32_t first = ServerInstance->settings->Get<bool>("joinsolosession") ? id : 0;
    ServerInstance->sessionManager->Join(*this, first);
}

// Without a session table (none yet, or torn down) there is nothing to leave.
Client::~Client()
{
    if (ServerInstance->sessionManager)
        ServerInstance->sessionManager->Leave(*this);
}
