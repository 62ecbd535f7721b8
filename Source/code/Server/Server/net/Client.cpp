#include "net/Client.h"

// The server keeps no session table: a client stays in no session (-1).
Client::Client(uint16_t peerId, uint16_t id) : peerId(peerId), id(id)
{
}
