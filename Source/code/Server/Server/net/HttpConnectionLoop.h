// HttpConnectionLoop: the HTTP endpoint's connections. The listen thread
// accepts them, reads each request whole within the bounds of
// HttpRequestReader and the time limits of HttpTimeouts, hands whole requests
// to the pool of request threads, which only build the answers, and sends each
// answer as its client takes the bytes. So a client that trickles its request,
// keeps its connection silent or reads nothing holds its connection's place
// and bounded buffers, and no thread. Files of some size go out from send
// loops (HttpSendLoop), several at once. One address (IPv6: one /64) holds a
// bounded number of connections, each with at most one request queued or
// being answered, and the queue is served address by address in turn. When
// the table of all connections is full, a newcomer takes the place of an idle
// or unfinished connection of the address that holds the most where that
// leaves the shares more even, and is closed otherwise (HttpChooseToMakeRoom).
// The files that answers send have a bound of their own below the table's,
// so that the process is seldom out of descriptors, and answers whose files
// are sent to clients that read nothing can never hold every place.
// A request whose answer needs no script and waits on nothing (a mounted
// file) is answered by the listen thread at once, without the hop to a
// request thread and back.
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

#include "net/HttpBuiltAnswer.h"
#include "net/HttpConnection.h"
#include "net/HttpRequestPool.h"
#include "net/HttpRequestReader.h"
#include "net/HttpSendLoop.h"

struct HttpConnectionLimits
{
    size_t connections = 1024;
    size_t perAddress = 128;
    // Files being sent at once; an answer past it is "503 Service Unavailable".
    size_t files = 512;
    unsigned answersPerConnection = 5;
    size_t threads = 8;
    // Threads that send the files of answers beside the listen thread.
    size_t senders = 2;
    HttpTimeouts timeouts;
    HttpRequestLimits request;
};

class HttpConnectionLoop
{
public:
    // Runs on a request thread: the answer to `request`, which ends its
    // connection when `close` is set.
    using Answer = std::function<HttpBuiltAnswer(httplib::Request request, bool close)>;
    // Runs on the listen thread: whether `answer` may build the answer to
    // `request` there, at once. Only for answers that run no script and wait
    // on nothing but the local file system.
    using AnswersAtOnce = std::function<bool(const httplib::Request& request)>;

    HttpConnectionLoop(Answer answer, HttpConnectionLimits limits, AnswersAtOnce answersAtOnce = {});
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
    // still being sent.
    void Stop();

private:
    void Accept();
    bool AcceptWithSpare();
    bool Admit(int fd, const sockaddr_storage& address, socklen_t length, bool outOfDescriptors);
    bool MakeRoom(size_t held);
    void TakeFile(HttpConnection& connection);
    void GiveBackFile(HttpConnection& connection);
    void Recount(const std::string& key, int connectionsBy, int idleBy);
    size_t MostHeldWithIdle() const;
    void OnEvent(HttpConnection& connection, uint32_t events);
    void Receive(HttpConnection& connection);
    void OnProgress(HttpConnection& connection, HttpRequestReader::Progress progress);
    void Dispatch(HttpConnection& connection);
    void StartAnswer(HttpConnection& connection);
    HttpBuiltAnswer Build(httplib::Request request, bool close) const;
    void TakeBack();
    void StartSending(HttpConnection& connection, HttpBuiltAnswer built);
    void Send(HttpConnection& connection, size_t share = HttpSendBytesPerTurn);
    void HandOver(HttpConnection& connection);
    void FinishAnswer(HttpConnection& connection);
    void ResumeReading();
    void Wake();
    void Refuse(HttpConnection& connection);
    void Close(uint64_t id);
    void Sweep();
    void Watch(HttpConnection& connection, uint32_t events);
    void EndAll();

    Answer answer;
    AnswersAtOnce answersAtOnce;
    HttpConnectionLimits limits;
    int listenFd = -1;
    int pollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    int64_t nowMs = 0;
    int64_t nextSweepMs = 0;
    int64_t acceptPausedUntilMs = -1;
    uint64_t nextId = 2;  // 0 and 1 name the listening socket and the wake-up

    // Listen thread only: request threads get a request and give an answer.
    HttpConnections connections;
    HttpAddressCounts addresses;
    // By HttpAddressKey, its connections that may make room (idle or
    // unfinished, HttpConnectionMayMakeRoom); and by what they hold, how
    // many addresses have such a connection.
    HttpAddressCounts idle;
    std::vector<size_t> idleHolders;
    size_t files = 0;  // held by the answers of the connections
    // Held open for the moment the process is out of descriptors: given up,
    // it lets the newcomer be accepted and weighed like any other.
    int spareFd = -1;
    std::vector<uint64_t> resumed;  // connections reading again after an answer

    std::mutex returnedMutex;
    std::vector<std::pair<uint64_t, HttpBuiltAnswer>> returned;  // connection id, its answer
    std::vector<std::pair<uint64_t, bool>> sent;                // connection id, its answer sent whole
    std::unique_ptr<HttpRequestPool> pool;
    std::vector<std::unique_ptr<HttpSendLoop>> senders;
};
