// ENetAddress: conversions between the transport address, socket addresses and text.
#include "net/enet/ENetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// Turns the 16 address bytes into text, socket addresses and comparison keys, and back. Name
// lookups fall back on the numeric form in both directions: GetHost ends in GetHostIp, SetHost in
// SetHostIp. The text setters leave the port alone, so a caller sets it separately. Comparisons
// build on one another, from the bare host up to host with port, or to the origin.
int ENetAddress::GetHostIp(const ENetAddress* address, char* buffer, size_t size)
{
    if (inet_ntop(AF_INET6, address->host, buffer, static_cast<socklen_t>(size)) == nullptr)
        return -1;
    return 0;
}

int ENetAddress::GetHost(const ENetAddress* address, char* buffer, size_t size)
{
    sockaddr_in6 socketAddress{};
    address->ToSocketAddress(socketAddress);
    int result = getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress), buffer,
                             static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD);
    if (result == 0)
    {
        // A result that fills the buffer without a terminator counts as a failure, since callers
        // read it as a C string.
        if (buffer != nullptr && size > 0 && std::memchr(buffer, '\0', size) == nullptr)
            return -1;
        return 0;
    }
    // Only a missing name leads to the numeric text; other lookup errors are reported as -1.
    if (result != EAI_NONAME)
        return -1;
    return GetHostIp(address, buffer, size);
}

int ENetAddress::SetHostIp(ENetAddress* address, const char* text)
{
    return inet_pton(AF_INET6, text, address->host) == 1 ? 0 : -1;
}

int ENetAddress::SetHost(ENetAddress* address, const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    addrinfo* results = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &results) == 0)
    {
        for (addrinfo* result = results; result != nullptr; result = result->ai_next)
        {
            // IPv4 results are passed over, as they are not converted to mapped form: a name with
            // IPv4 addresses alone reaches SetHostIp and ends in -1.
            if (result->ai_family != AF_INET6 || result->ai_addrlen < sizeof(sockaddr_in6))
                continue;
            const auto* found = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
            std::memcpy(address->host, &found->sin6_addr, sizeof(address->host));
            address->scopeId = static_cast<uint16_t>(found->sin6_scope_id);
            freeaddrinfo(results);
            return 0;
        }
        freeaddrinfo(results);
    }
    return SetHostIp(address, name);
}

void ENetAddress::ToSocketAddress(sockaddr_in6& out) const
{
    std::memset(&out, 0, sizeof(out));
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
    out.sin6_flowinfo = 0;
    std::memcpy(&out.sin6_addr, host, sizeof(host));
    out.sin6_scope_id = scopeId;
}

void ENetAddress::FromSocketAddress(const sockaddr_in6& in)
{
    std::memcpy(host, &in.sin6_addr, sizeof(host));
    port = ntohs(in.sin6_port);
    scopeId = static_cast<uint16_t>(in.sin6_scope_id);
}

bool ENetAddress::SameHost(const ENetAddress& other) const
{
    return std::memcmp(host, other.host, sizeof(host)) == 0;
}

bool ENetAddress::IsIPv4Mapped() const
{
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(host, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

ENetAddress::OriginKey ENetAddress::Origin() const
{
    constexpr size_t kIPv6PrefixBytes = 8;
    OriginKey origin{};
    // A mapped address needs all 16 bytes: its first 8 are zero, so the short prefix would put
    // every IPv4 peer into one origin. For IPv6, 2001:db8:1:2::5 and 2001:db8:1:2::9 give the same
    // key.
    std::memcpy(origin.data(), host, IsIPv4Mapped() ? sizeof(host) : kIPv6PrefixBytes);
    return origin;
}

bool ENetAddress::SameOrigin(const ENetAddress& other) const
{
    return Origin() == other.Origin();
}

bool ENetAddress::SameEndpoint(const ENetAddress& other) const
{
    return port == other.port && SameHost(other);
}
