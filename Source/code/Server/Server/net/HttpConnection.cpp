/*
 * Judges connections by their state and stamped times: which have run out of time, and which gives
 * up its place to a newcomer. Nothing here closes or changes a connection; the listen loop acts on
 * the results. The address key ties the two together, as the loop counts connections under it and
 * the choice compares those counts.
 */
#include "net/HttpConnection.h"

#include <netinet/in.h>

#include <cstring>
#include <utility>

bool HttpConnectionExpired(const HttpConnection& connection, int64_t nowMs, const HttpTimeouts& timeouts)
{
    switch (connection.state)
    {
    case HttpConnectionState::Reading:
        // Bounds a client that trickles: one byte a second never reaches 2000 ms of silence, but
        // ends at 10000 ms. The -1 of an unstarted request must not enter the subtraction.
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
    // The loop's idle counts follow this same split, so both must change together.
    return connection.state != HttpConnectionState::Answering && connection.state != HttpConnectionState::Sending;
}

HttpConnection* HttpChooseToMakeRoom(const HttpConnections& connections, const HttpAddressCounts& addresses,
                                     size_t held)
{
    HttpConnection* chosen = nullptr;
    size_t chosenHeld = 0;
    // Of two that stood as long, the one accepted first.
    auto standing = [](const HttpConnection& c) { return std::pair(HttpConnectionStandingSince(c), c.id); };
    for (const auto& [id, connection] : connections)
    {
        if (!HttpConnectionMayMakeRoom(*connection))
            continue;
        auto count = addresses.find(connection->peer);
        size_t its = count == addresses.end() ? 0 : count->second;
        if (!chosen || its > chosenHeld || (its == chosenHeld && standing(*connection) < standing(*chosen)))
        {
            chosen = connection.get();
            chosenHeld = its;
        }
    }
    // With `held` 3, a holder of 5 gives one up and both have 4; a holder of 4 would merely swap
    // shares.
    return chosen && chosenHeld >= held + 2 ? chosen : nullptr;
}

std::string HttpAddressKey(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
    {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        const auto* bytes = reinterpret_cast<const char*>(&in6);
        // Without this, all mapped IPv4 clients would share one key, their first eight bytes being
        // zero.
        if (IN6_IS_ADDR_V4MAPPED(&in6))
            return std::string(bytes + 12, 4);
        return std::string(bytes, 8);
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    return std::string(reinterpret_cast<const char*>(&in4), sizeof(in4));
}
