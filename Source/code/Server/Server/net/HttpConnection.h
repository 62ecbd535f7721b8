// HttpConnection: one client connection as the HTTP listen thread holds it,
// the time limits that decide when it is closed, the key that groups the
// connections of one client for the per-address bounds, and whose place a
// newcomer takes when the table of connections is full.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/HttpBuiltAnswer.h"
#include "net/HttpRequestReader.h"

struct HttpTimeouts
{
    // A connection that sends nothing for this long is closed, between
    // requests as within one.
    int64_t silenceMs = 2000;
    // The whole of a request, head and body, from its first byte.
    int64_t requestMs = 10000;
    // A whole request waiting for its turn and its answer, from its last byte.
    int64_t answerMs = 10000;
    // An answer whose client takes no byte of it for this long is cut.
    int64_t sendStallMs = 5000;
    // How long a refused request's remaining bytes are read and dropped, so
    // that its client sees the refusal rather than a reset connection.
    int64_t drainMs = 2000;
};

enum class HttpConnectionState
{
    Reading,   // between requests, or within one
    Answering, // queued for a request thread, or with one
    Sending,   // the answer goes out as the client takes it
    Draining,  // refused, reading what is left
};

struct HttpConnection
{
    uint64_t id = 0;
    int fd = -1;
    std::string peer;  // HttpAddressKey, the key of the per-address bounds
    std::string remoteIp;
    int remotePort = 0;
    std::string localIp;
    int localPort = 0;

    HttpConnectionState state = HttpConnectionState::Reading;
    uint32_t watched = 0;  // the events asked for, 0 while not watched
    HttpRequestReader reader;
    HttpBuiltAnswer answer;
    int64_t lastHeardMs = 0;      // accepted, a byte came, or an answer ended
    int64_t requestStartMs = -1;  // first byte of the request being read
    int64_t stateSinceMs = 0;     // the request came whole, the refusal, the last byte sent
    unsigned answered = 0;
    // A send loop sends its answer, and the listen thread keeps off until
    // the loop hands it back.
    bool withSender = false;
};

using HttpConnections = std::unordered_map<uint64_t, std::unique_ptr<HttpConnection>>;
// The connections held by each HttpAddressKey.
using HttpAddressCounts = std::unordered_map<std::string, size_t>;

// Whether the listen thread closes a connection it holds at `nowMs`.
bool HttpConnectionExpired(const HttpConnection& connection, int64_t nowMs, const HttpTimeouts& timeouts);
// Since when the connection has been idle or its request unfinished: of the
// connections that may make room for a newcomer, the one of longest standing.
int64_t HttpConnectionStandingSince(const HttpConnection& connection);
// Whether a newcomer may take the connection's place: not while a request
// thread answers it or its answer goes out.
bool HttpConnectionMayMakeRoom(const HttpConnection& connection);

// The table is full, and a newcomer comes from an address that holds `held`
// connections: the connection that gives up its place, null when none does.
// It is the one of longest standing, idle or unfinished, of the address that
// holds the most, and only when that address holds at least two more than
// the newcomer's. So each place that changes hands leaves the shares more
// even, and a client whose connection was closed and who comes straight back
// can push out no connection of an address that holds as many as its own or
// fewer: a storm of newcomers ends in the refusal of the newcomers of those
// that hold the most, not in the table churning, and a fresh address's
// connection keeps its place.
HttpConnection* HttpChooseToMakeRoom(const HttpConnections& connections, const HttpAddressCounts& addresses,
                                     size_t held);

// The client behind an address, without the port: an IPv4 address (also when
// mapped into IPv6), or the /64 network of an IPv6 address, which one host
// commonly holds whole.
std::string HttpAddressKey(const sockaddr_storage& address);
