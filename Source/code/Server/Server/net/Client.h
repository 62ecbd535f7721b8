// Client: one connected player, the server's record of an ENet peer that got a
// client id. Scripts, clients and log lines name it by its id; the transport
// by its peer id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Client
{
public:
    // Joins the client's first session: its own with `joinsolosession`, else
    // the shared session 0. The destructor leaves it.
    Client(uint16_t peerId, uint16_t id);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    uint16_t peerId = 0;
    int32_t session = -1;
    bool sessionActive = false;
    uint16_t id = 0;
    uint32_t hostValue = 0;
    std::string name;
    std::string ip;
    uint64_t relayToken = 0;
    int32_t playerIndex = -1;
    bool ready = false;
    bool available = true;
    int64_t lastReadyMs = 0;
    uint32_t readyCount = 0;
    std::vector<uint8_t> gamerInfo;
};
