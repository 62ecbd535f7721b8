// AddressResolve: turns the `hostaddress` text into the socket address that the
// game sockets bind, with its family, dual-stack mode and a text for log lines.
// Free functions without state, safe on any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "net/enet/ENetAddress.h"

struct Endpoint
{
    int family = AF_INET6;
    bool dualStack = true;
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string description;

    // Fills `host` (IPv4 as ::ffff:a.b.c.d); `port` and `scopeId` are the caller's.
    void ToENetAddress(ENetAddress& out) const;
};

namespace AddressResolve
{
bool ResolveBindAddress(std::string_view hostAddress, Endpoint& endpoint);
bool ResolveUdpEndpoint(const std::string& host, int flags, std::string_view label, Endpoint& endpoint);
std::string FormatNumericHost(const sockaddr* address, socklen_t length);
// A server address given as text, brackets optional; never dual-stack.
bool ResolveServerAddress(std::string_view text, Endpoint& endpoint);
}
