// HttpRouter: the library's server, kept for its routing and its answers
// only. Connections are the endpoint's own (HttpConnectionLoop); the router
// builds the answer to one request that was read whole, on the thread that
// asks, and sends nothing itself.
#pragma once

#include <cstdint>
#include <memory>

#include <httplib.h>

#include "net/HttpBuiltAnswer.h"

class HttpRouter : public httplib::Server
{
public:
    HttpRouter();

    // The answer to `request`; with `close` it tells the client that the
    // connection ends after it.
    HttpBuiltAnswer Answer(httplib::Request request, bool close);
    // Called by a handler while it answers: after the head, the answer sends
    // `length` bytes of `file` from `offset`. The handler sets the length in
    // the head itself and leaves the body empty.
    static void SendFile(std::shared_ptr<const int> file, uint64_t offset, uint64_t length);
};
