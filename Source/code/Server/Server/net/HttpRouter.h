// HttpRouter: the library's server, kept for its routing and its answers
// only. Connections are the endpoint's own (HttpConnectionLoop); the router
// answers one request that was read whole, on the thread that asks.
#pragma once

#include <httplib.h>

class HttpRouter : public httplib::Server
{
public:
    HttpRouter();

    // Answers the request that `stream` holds. `lastOnConnection` makes the
    // answer close the connection; `closed` tells that the request asked for
    // that. False when the answer could not be written whole.
    bool Answer(httplib::Stream& stream, bool lastOnConnection, bool& closed);
    // An answer in progress stops at its next piece of content.
    void StopAnswers();
};
