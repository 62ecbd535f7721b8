// HttpConnection: one client connection as the HTTP listen thread holds it,
// and the time limits that decide when it is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "net/HttpRequestReader.h"

struct HttpTimeouts
{
    // A connection that sends nothing for this long is closed, between
    // requests as within one.
    int64_t silenceMs = 2000;
    // The whole of a request, head and body, from its first byte.
    int64_t requestMs = 10000;
    // How long a refused request's remaining bytes are read and dropped, so
    // that its client sees the refusal rather than a reset connection.
    int64_t drainMs = 2000;
};

struct HttpConnection
{
    int fd = -1;
    std::string peer;  // the address bytes, the key of the per-address bound
    std::string remoteIp;
    int remotePort = 0;
    std::string localIp;
    int localPort = 0;

    HttpRequestReader reader;
    int64_t lastHeardMs = 0;       // accepted, a byte came, or an answer ended
    int64_t requestStartMs = -1;   // first byte of the request being read
    int64_t drainStartMs = -1;     // refused, reading what is left
    unsigned answered = 0;
    // A request thread answers, and the listen thread keeps off. Set by the
    // listen thread; cleared by the request thread as its last touch.
    std::atomic<bool> withWorker{false};
};

// Whether the listen thread closes a connection it holds at `nowMs`.
bool HttpConnectionExpired(const HttpConnection& connection, int64_t nowMs, const HttpTimeouts& timeouts);
