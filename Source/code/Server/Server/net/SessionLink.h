// SessionLink: what the session manager learns from and hands to the network:
// pings, how recently a host was heard from, relay registration, the clock, and
// the packets it sends. The server's link reads the live components; tests put
// their own in its place.
#pragma once

#include <cstdint>

#include <msgpack.hpp>

class SessionLink
{
public:
    virtual ~SessionLink() = default;

    virtual int64_t NowMs() const;
    // 4294967295 while the transport has no round-trip time for the peer.
    virtual uint32_t GetPing(uint16_t peerId) const;
    // Whether the peer acknowledged something within the last second and its
    // client is registered on the relay.
    virtual bool IsResponsive(uint16_t peerId, uint16_t clientId) const;
    virtual void Send(uint16_t peerId, const msgpack::sbuffer& bytes);
};
