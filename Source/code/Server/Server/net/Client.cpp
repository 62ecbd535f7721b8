#include "net/Client.h"

// Sessions join here once the session table exists; until then a client is in
// no session.
Client::Client(uint16_t peerId, uint16_t id) : peerId(peerId), id(id)
{
}
