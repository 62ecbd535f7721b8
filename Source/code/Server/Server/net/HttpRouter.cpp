#include "net/HttpRouter.h"

#include "net/HttpConnectionStream.h"

namespace
{
// The answer being built on this thread: the handlers the library calls get
// the request and the response only.
thread_local HttpBuiltAnswer* building = nullptr;
}

// On the way of an answer with content the library reads its own listening
// socket only to ask whether it is stopping. This router listens on no socket
// of the library's: any descriptor number but the invalid one means "serving".
HttpRouter::HttpRouter()
{
    svr_sock_ = 0;
}

HttpBuiltAnswer HttpRouter::Answer(httplib::Request request, bool close)
{
    HttpBuiltAnswer answer;
    answer.close = close;
    HttpConnectionStream stream(answer, request);
    HttpBuiltAnswer* outer = building;
    building = &answer;
    bool closed = false;
    process_request(stream, close, closed, [&request](httplib::Request& read) { read = std::move(request); });
    building = outer;
    return answer;
}

void HttpRouter::SendFile(std::shared_ptr<const int> file, uint64_t offset, uint64_t length)
{
    if (!building)
        return;
    building->file = std::move(file);
    building->fileOffset = offset;
    building->fileLength = length;
}
