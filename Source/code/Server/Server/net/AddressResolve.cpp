// AddressResolve: the accepted forms of `hostaddress` and their resolution.
#include "net/AddressResolve.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/Utils.h"

namespace
{
std::string_view TrimSpaces(std::string_view text)
{
    // std::isspace is undefined for negative values, which a char from 0x80 up may be, hence the
    // cast.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view StripBrackets(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
    return text;
}

bool IsIPv6Wildcard(const Endpoint& endpoint)
{
    if (endpoint.family != AF_INET6)
        return false;
    const auto* address = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
    return IN6_IS_ADDR_UNSPECIFIED(&address->sin6_addr);
}

// Leaves the address bytes alone: they must already be zero, which is the IPv6 wildcard `::`.
// ResolveBindAddress sees to that by resetting the endpoint first.
void SetWildcard(Endpoint& endpoint)
{
    auto* address = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    address->sin6_family = AF_INET6;
    endpoint.family = AF_INET6;
    endpoint.dualStack = true;
    endpoint.length = sizeof(sockaddr_in6);
    endpoint.description = ":: (dual-stack, all interfaces)";
}
}

void Endpoint::ToENetAddress(ENetAddress& out) const
{
    // A family other than the two below leaves the host all zero.
    std::memset(out.host, 0, sizeof(out.host));
    if (family == AF_INET6)
    {
        const auto* address6 = reinterpret_cast<const sockaddr_in6*>(&address);
        std::memcpy(out.host, &address6->sin6_addr, sizeof(out.host));
    }
    else if (family == AF_INET)
    {
        const auto* address4 = reinterpret_cast<const sockaddr_in*>(&address);
        out.host[10] = 0xFF;
        out.host[11] = 0xFF;
        std::memcpy(out.host + 12, &address4->sin_addr, 4);
    }
}

namespace AddressResolve
{
// Empty text, `any` in whatever case and `::` skip the resolver and stand for every interface;
// other text may be a name or a numeric address, with or without brackets. On failure the endpoint
// keeps its reset values, not those the caller passed in.
bool ResolveBindAddress(std::string_view hostAddress, Endpoint& endpoint)
{
    endpoint = Endpoint();
    std::string_view trimmed = TrimSpaces(hostAddress);
    if (trimmed.empty() || Utils::ToLowerAscii(trimmed) == "any" || trimmed == "::" || trimmed == "[::]")
    {
        SetWildcard(endpoint);
        return true;
    }

    std::string host(StripBrackets(trimmed));
    if (!ResolveUdpEndpoint(host, AI_PASSIVE, "hostaddress", endpoint))
        return false;

    endpoint.dualStack = IsIPv6Wildcard(endpoint);
    endpoint.description = FormatNumericHost(reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length);
    if (endpoint.family == AF_INET)
        endpoint.description += " (IPv4 only)";
    else
        endpoint.description += endpoint.dualStack ? " (dual-stack)" : " (IPv6 only)";
    return true;
}

// Takes the first IPv4 or IPv6 result in the resolver's order and fills only address, length and
// family; dualStack and description are left to the caller. The port stays 0, as no service is
// asked for, and nothing is written on failure. A name lookup may block.
bool ResolveUdpEndpoint(const std::string& host, int flags, std::string_view label, Endpoint& endpoint)
{
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    int code = getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (code != 0 || results == nullptr)
    {
        if (results != nullptr)
            freeaddrinfo(results);
        spdlog::error("[AddressResolve] {} '{}' cannot be resolved (getaddrinfo {}).", label, host, code);
        return false;
    }
    for (addrinfo* result = results; result != nullptr; result = result->ai_next)
    {
        if (result->ai_family != AF_INET && result->ai_family != AF_INET6)
            continue;
        size_t length = std::min<size_t>(result->ai_addrlen, sizeof(endpoint.address));
        std::memcpy(&endpoint.address, result->ai_addr, length);
        endpoint.length = static_cast<socklen_t>(length);
        endpoint.family = result->ai_family;
        freeaddrinfo(results);
        return true;
    }
    freeaddrinfo(results);
    spdlog::error("[AddressResolve] {} '{}' yielded no usable address.", label, host);
    return false;
}

// NI_NUMERICHOST prints the address itself, without a reverse name lookup.
std::string FormatNumericHost(const sockaddr* address, socklen_t length)
{
    char buffer[1025];
    if (getnameinfo(address, length, buffer, sizeof(buffer), nullptr, 0, NI_NUMERICHOST) != 0)
        return "<unknown>";
    return buffer;
}

// Unlike in ResolveBindAddress, empty text is an error, `any` gets no special meaning, and the
// endpoint is not reset, so a failure leaves it as it was.
bool ResolveServerAddress(std::string_view text, Endpoint& endpoint)
{
    std::string_view trimmed = TrimSpaces(text);
    if (trimmed.empty())
    {
        spdlog::error("[AddressResolve] No server address configured.");
        return false;
    }
    std::string host(StripBrackets(trimmed));
    if (!ResolveUdpEndpoint(host, 0, "server address", endpoint))
        return false;
    endpoint.dualStack = false;
    std::string numeric = FormatNumericHost(reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length);
    endpoint.description = endpoint.family == AF_INET6 ? "[" + numeric + "] (IPv6)" : numeric + " (IPv4)";
    return true;
}
}
