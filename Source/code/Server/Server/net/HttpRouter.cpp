#include "net/HttpRouter.h"

// On the way of an answer the library reads its own listening socket only to
// ask whether it is stopping, so that a long answer ends. This router listens
// on no socket of the library's: any descriptor number but the invalid one
// means "serving".
HttpRouter::HttpRouter()
{
    svr_sock_ = 0;
}

bool HttpRouter::Answer(httplib::Stream& stream, bool lastOnConnection, bool& closed)
{
    return process_request(stream, lastOnConnection, closed, nullptr);
}

void HttpRouter::StopAnswers()
{
    svr_sock_ = INVALID_SOCKET;
}
