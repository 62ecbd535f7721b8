// HttpConnection: one client connection as the HTTP listen thread holds it,
// the time limits that decide when it is closed, and the key that groups the
// connections of one client for the per-address bounds.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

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

// Whether the listen thread closes a connection it holds at `nowMs`.
bool HttpConnectionExpired(const HttpConnection& connection, int64_t nowMs, const HttpTimeouts& timeouts);
// Since when the connection has been idle or its request unfinished: of the
// connections that may make room for a newcomer, the one of longest standing.
int64_t HttpConnectionStandingSince(const HttpConnection& connection);
// Whether a newcomer may take the connection's place: not while a request
// thread answers it or its answer goes out.
bool HttpConnectionMayMakeRoom(const HttpConnection& connection);

// The client behind an address, without the port: an IPv4 address (also when
// mapped into IPv6), or the /64 network of an IPv6 address, which one host
// commonly holds whole.
std::string HttpAddressKey(const sockaddr_storage& address);
