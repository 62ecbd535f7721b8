#include "net/HttpConnection.h"

bool HttpConnectionExpired(const HttpConnection& connection, int64_t nowMs, const HttpTimeouts& timeouts)
{
    if (connection.withWorker)
        return false;
    if (connection.drainStartMs >= 0)
        return nowMs - connection.drainStartMs >= timeouts.drainMs;
    if (connection.requestStartMs >= 0 && nowMs - connection.requestStartMs >= timeouts.requestMs)
        return true;
    return nowMs - connection.lastHeardMs >= timeouts.silenceMs;
}
