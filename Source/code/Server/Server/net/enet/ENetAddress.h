// ENetAddress: the transport's address, always IPv6, so that one socket serves
// IPv6 peers and IPv4 peers (the latter as ::ffff:a.b.c.d).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct sockaddr_in6;

struct ENetAddress
{
    uint8_t host[16] = {};
    uint16_t port = 0;
    uint16_t scopeId = 0;

    // Numeric IPv6 text of `host`; -1 when it cannot be converted or does not fit.
    static int GetHostIp(const ENetAddress* address, char* buffer, size_t size);
    // Reverse lookup of `host`; the numeric text when no name is found.
    static int GetHost(const ENetAddress* address, char* buffer, size_t size);
    // Only IPv6 literals are taken: an IPv4 peer is written ::ffff:a.b.c.d.
    static int SetHostIp(ENetAddress* address, const char* text);
    // The first IPv6 address of a name lookup, else the text as an IPv6 literal.
    static int SetHost(ENetAddress* address, const char* name);

    void ToSocketAddress(sockaddr_in6& out) const;
    void FromSocketAddress(const sockaddr_in6& in);
    bool SameEndpoint(const ENetAddress& other) const;
    bool SameHost(const ENetAddress& other) const;
    // The place an address comes from, for the bounds a host keeps per
    // address: an IPv4 address, or the /64 of an IPv6 one (the rest zero),
    // the block one site is given, so that one host's many addresses count once.
    using OriginKey = std::array<uint8_t, 16>;
    OriginKey Origin() const;
    bool SameOrigin(const ENetAddress& other) const;
    bool IsIPv4Mapped() const;
};
