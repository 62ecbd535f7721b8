// HttpSendLoop: a thread that sends the files of answers as their clients take
// the bytes, for the listen thread, which hands it each answer with a file part
// of some size and goes on with the other connections. Several of them send at
// once, as a fast server's workers do; none waits on any one client: a client
// that takes nothing for the stall limit has its answer cut.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/HttpConnection.h"

enum class HttpSendProgress
{
    Done,
    More,    // the socket takes no more now, or the turn's share went out
    Failed,  // the connection failed, or the file ended before its length
};

// What one connection may send in one turn, so that a fast reader of a large
// file does not hold up the others of its loop.
constexpr size_t HttpSendBytesPerTurn = 1024 * 1024;

// Sends what the connection's socket takes of its answer, up to `share`
// bytes, noting the time of progress in `stateSinceMs`.
HttpSendProgress HttpSendAnswer(HttpConnection& connection, int64_t nowMs, size_t share = HttpSendBytesPerTurn);

class HttpSendLoop
{
public:
    // Runs on the send thread when an answer is out or was cut: the
    // connection is the listen thread's again.
    using Finished = std::function<void(HttpConnection& connection, bool sent)>;

    HttpSendLoop(Finished finished, int64_t stallMs);
    ~HttpSendLoop();
    HttpSendLoop(const HttpSendLoop&) = delete;
    HttpSendLoop& operator=(const HttpSendLoop&) = delete;

    // Listen thread: the connection is this loop's until it is finished.
    void Take(HttpConnection& connection);
    // Ends the thread; the connections it held are not finished.
    void Stop();

private:
    void Run();
    void Adopt(std::vector<HttpConnection*> connections);
    void Advance(HttpConnection& connection);
    void Release(HttpConnection& connection, bool sent);
    void Sweep();
    void Wake();

    Finished finished;
    int64_t stallMs;
    int pollFd = -1;
    int wakeFd = -1;
    int64_t nowMs = 0;
    int64_t nextSweepMs = 0;
    bool stopping = false;  // under the mutex
    std::mutex mutex;
    std::vector<HttpConnection*> arriving;
    std::unordered_map<uint64_t, HttpConnection*> sending;  // the send thread's only
    std::thread thread;
};
