// ENetProtocol: the command size table of the wire format.
#include "net/enet/ENetProtocol.h"

#include <cstring>

namespace
{
constexpr size_t kCommandSizes[ENET_PROTOCOL_COMMAND_COUNT] = {
    0,  // none
    8,  // acknowledge
    48, // connect
    44, // verify connect
    8,  // disconnect
    4,  // ping
    6,  // send reliable
    8,  // send unreliable
    24, // send fragment
    8,  // send unsequenced
    12, // bandwidth limit
    16, // throttle configure
    24, // send unreliable fragment
};
}

size_t ENetCommandSize(uint8_t commandByte)
{
    uint8_t number = commandByte & ENET_PROTOCOL_COMMAND_MASK;
    return number < ENET_PROTOCOL_COMMAND_COUNT ? kCommandSizes[number] : 0;
}

ENetProtocol ENetProtocol::FromWire(const uint8_t* data, size_t size)
{
    ENetProtocol command;
    std::memcpy(command.bytes, data, size < kMaximumSize ? size : kMaximumSize);
    return command;
}
