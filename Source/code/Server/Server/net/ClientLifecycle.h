// ClientLifecycle: the life of a client on the main thread. A connection gets a
// client, its relay slot and the welcome packet built from the settings; a
// disconnection tells the scripts and the other clients, frees the slot and
// removes the client.
#pragma once

#include <cstdint>
#include <string>

#include "net/NetQueueItems.h"

class Client;
class NetRelay;

class ClientLifecycle
{
public:
    explicit ClientLifecycle(NetRelay& relay) : relay(relay) {}

    // The welcomed client of a new connection, or null when no client id is
    // free (the peer then stays connected without a client).
    Client* Arrive(const ConnectEvent& event);
    void Leave(Client& client, uint32_t data);

private:
    void Welcome(Client& client);
    void RaisePlayerDisconnect(uint16_t id, const std::string& name, uint32_t data);

    NetRelay& relay;
};
