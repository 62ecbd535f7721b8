#include "net/HttpConnection.h"

#include <netinet/in.h>

#include <cstring>

bool HttpConnectionExpired(const HttpConnection& connection, int64_t nowMs, const HttpTimeouts& timeouts)
{
    switch (connection.state)
    {
    case HttpConnectionState::Reading:
        if (connection.requestStartMs >= 0 && nowMs - connection.requestStartMs >= timeouts.requestMs)
            return true;
        return nowMs - connection.lastHeardMs >= timeouts.silenceMs;
    case HttpConnectionState::Answering:
        return nowMs - connection.stateSinceMs >= timeouts.answerMs;
    case HttpConnectionState::Sending:
        return nowMs - connection.stateSinceMs >= timeouts.sendStallMs;
    case HttpConnectionState::Draining:
        return nowMs - connection.stateSinceMs >= timeouts.drainMs;
    }
    return true;
}

int64_t HttpConnectionStandingSince(const HttpConnection& connection)
{
    if (connection.state == HttpConnectionState::Reading)
        return connection.requestStartMs >= 0 ? connection.requestStartMs : connection.lastHeardMs;
    return connection.stateSinceMs;
}

bool HttpConnectionMayMakeRoom(const HttpConnection& connection)
{
    return connection.state != HttpConnectionState::Answering && connection.state != HttpConnectionState::Sending;
}

std::string HttpAddressKey(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
    {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        const auto* bytes = reinterpret_cast<const char*>(&in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6))
            return std::string(bytes + 12, 4);
        return std::string(bytes, 8);
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    return std::string(reinterpret_cast<const char*>(&in4), sizeof(in4));
}
