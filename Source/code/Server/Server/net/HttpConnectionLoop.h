// HttpConnectionLoop: the HTTP endpoint's connections. The listen thread
// accepts them, reads each request whole within the bounds of
// HttpRequestReader and the time limits of HttpTimeouts, and holds every
// connection that waits between requests; only a whole request takes one of
// the pool's request threads, which answers it and hands the connection
// back. So a client that trickles its request, or keeps its connection open
// and silent, holds no thread. One address holds a bounded number of
// connections and of answers in progress, all clients together a bounded
// number of connections.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/HttpConnection.h"
#include "net/HttpRequestPool.h"
#include "net/HttpRequestReader.h"

namespace httplib
{
class Stream;
}

struct HttpConnectionLimits
{
    size_t connections = 1024;
    size_t perAddress = 128;
    size_t answersPerAddress = 8;
    unsigned answersPerConnection = 5;
    size_t readyThreads = 8;
    size_t mostThreads = 32;
    HttpTimeouts timeouts;
    HttpRequestLimits request;
};

class HttpConnectionLoop
{
public:
    // Runs on a request thread: answers the request `stream` holds; false
    // when the answer could not be written whole.
    using Answer = std::function<bool(httplib::Stream& stream, bool lastOnConnection, bool& closed)>;

    HttpConnectionLoop(Answer answer, HttpConnectionLimits limits);
    ~HttpConnectionLoop();
    HttpConnectionLoop(const HttpConnectionLoop&) = delete;
    HttpConnectionLoop& operator=(const HttpConnectionLoop&) = delete;

    // Listen thread: binds `host` (resolved as given, the first address that
    // binds) on `port`, a port no other socket holds.
    bool Bind(const std::string& host, int port);
    // The port bound, 0 before: the one the system chose when given port 0.
    int BoundPort() const;
    // Listen thread: serves until Stop; false when it could not go on.
    // Before it returns every request thread has ended.
    bool Run();
    // Any thread. A later Bind fails; Run returns soon, cutting the answers
    // still being written.
    void Stop();

private:
    void Accept();
    bool Admit(int fd, const sockaddr_storage& address, socklen_t length);
    void Receive(HttpConnection& connection);
    void OnProgress(HttpConnection& connection, HttpRequestReader::Progress progress);
    void Dispatch(HttpConnection& connection);
    void Serve(HttpConnection& connection, const std::string& request);
    void HandBack(HttpConnection& connection, bool keep);
    void TakeBack();
    void Wake();
    void Refuse(HttpConnection& connection);
    void Close(int fd);
    void Sweep();
    void Watch(int fd, bool watched);
    void EndAll();

    Answer answer;
    HttpConnectionLimits limits;
    int listenFd = -1;
    int pollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    int64_t nowMs = 0;
    int64_t nextSweepMs = 0;
    int64_t acceptPausedUntilMs = -1;

    // Listen thread only, but for a connection a request thread answers:
    // that one is the request thread's until it is handed back.
    std::unordered_map<int, std::unique_ptr<HttpConnection>> connections;
    std::unordered_map<std::string, size_t> heldByAddress;

    std::mutex returnedMutex;
    std::vector<std::pair<HttpConnection*, bool>> returned;  // connection, keep it open
    std::unique_ptr<HttpRequestPool> pool;
};
