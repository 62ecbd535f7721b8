#include "net/HttpConnectionLoop.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "net/AddressResolve.h"
#include "net/HttpConnectionStream.h"

namespace
{
constexpr int SweepPeriodMs = 100;
// Out of descriptors, the listening socket stays readable and accepting
// fails at once: it rests this long instead of spinning.
constexpr int64_t AcceptPauseMs = 100;
constexpr int AcceptsPerWake = 64;
constexpr size_t ReceiveBytes = 16 * 1024;
constexpr std::string_view ContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

void SetOption(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof(value));
}

// The address alone, without the port: the key of the per-address bound.
std::string AddressKey(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
    {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof(in6.sin6_addr));
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    return std::string(reinterpret_cast<const char*>(&in4.sin_addr), sizeof(in4.sin_addr));
}

int PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool IsOutOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}

HttpConnectionLoop::HttpConnectionLoop(Answer answerRequest, HttpConnectionLimits connectionLimits)
    : answer(std::move(answerRequest)), limits(connectionLimits)
{
    pollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HttpConnectionLoop::~HttpConnectionLoop()
{
    EndAll();
    for (int fd : {pollFd, wakeFd})
        if (fd >= 0)
            ::close(fd);
}

bool HttpConnectionLoop::Bind(const std::string& host, int port)
{
    if (stopping || pollFd < 0 || wakeFd < 0)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &results) != 0)
        return false;
    for (addrinfo* result = results; result && listenFd < 0; result = result->ai_next)
    {
        int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, result->ai_protocol);
        if (fd < 0)
            continue;
        // Connections of an earlier endpoint that linger in TIME_WAIT do not
        // hold the port, but a socket that listens on it does: no port is
        // shared with another server.
        SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        if (result->ai_family == AF_INET6)
            SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        if (::bind(fd, result->ai_addr, result->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0)
            listenFd = fd;
        else
            ::close(fd);
    }
    ::freeaddrinfo(results);
    return listenFd >= 0;
}

int HttpConnectionLoop::BoundPort() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (listenFd < 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return PortOf(address);
}

bool HttpConnectionLoop::Run()
{
    if (listenFd < 0)
        return false;
    pool = std::make_unique<HttpRequestPool>(limits.readyThreads, limits.mostThreads, limits.answersPerAddress);
    Watch(listenFd, true);
    Watch(wakeFd, true);
    bool failed = false;
    std::array<epoll_event, 64> events{};
    while (!stopping)
    {
        int waitMs = connections.empty() && acceptPausedUntilMs < 0 ? -1 : SweepPeriodMs;
        int count = ::epoll_wait(pollFd, events.data(), static_cast<int>(events.size()), waitMs);
        if (count < 0 && errno != EINTR)
        {
            spdlog::error("[HttpServer] Waiting for connections failed: {}", std::strerror(errno));
            failed = true;
            break;
        }
        nowMs = Utils::GetTimeMs();
        for (int i = 0; i < count; ++i)
        {
            int fd = events[static_cast<size_t>(i)].data.fd;
            if (fd == listenFd)
                Accept();
            else if (fd == wakeFd)
                TakeBack();
            else if (auto it = connections.find(fd); it != connections.end() && !it->second->withWorker)
                Receive(*it->second);
        }
        if (nowMs >= nextSweepMs)
            Sweep();
    }
    EndAll();
    return !failed;
}

void HttpConnectionLoop::Stop()
{
    stopping = true;
    Wake();
}

void HttpConnectionLoop::Accept()
{
    for (int i = 0; i < AcceptsPerWake; ++i)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
        {
            if (!Admit(fd, address, length))
                ::close(fd);
            continue;
        }
        if (IsOutOfResources(errno))
        {
            Watch(listenFd, false);
            acceptPausedUntilMs = nowMs + AcceptPauseMs;
        }
        // Other errors are those of the one connection that failed.
        if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
            return;
    }
}

bool HttpConnectionLoop::Admit(int fd, const sockaddr_storage& address, socklen_t length)
{
    std::string key = AddressKey(address);
    auto held = heldByAddress.find(key);
    if (connections.size() >= limits.connections ||
        (held != heldByAddress.end() && held->second >= limits.perAddress))
    {
        spdlog::debug("[HttpServer] Refused a connection of {}: {} held, {} of them its own.",
                      AddressResolve::FormatNumericHost(reinterpret_cast<const sockaddr*>(&address), length),
                      connections.size(), held == heldByAddress.end() ? 0 : held->second);
        return false;
    }
    auto connection = std::make_unique<HttpConnection>();
    connection->fd = fd;
    connection->reader = HttpRequestReader(limits.request);
    connection->remoteIp = AddressResolve::FormatNumericHost(reinterpret_cast<const sockaddr*>(&address), length);
    connection->remotePort = PortOf(address);
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
    {
        connection->localIp = AddressResolve::FormatNumericHost(reinterpret_cast<const sockaddr*>(&local), localLength);
        connection->localPort = PortOf(local);
    }
    connection->lastHeardMs = nowMs;
    // An answer goes out in two writes (head, then body); without this the
    // body waits for the client's delayed acknowledgement of the head.
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    ++heldByAddress[key];
    connection->peer = std::move(key);
    connections.emplace(fd, std::move(connection));
    Watch(fd, true);
    return true;
}

void HttpConnectionLoop::Receive(HttpConnection& connection)
{
    std::array<char, ReceiveBytes> buffer;
    ssize_t got = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0)
    {
        Close(connection.fd);
        return;
    }
    connection.lastHeardMs = nowMs;
    if (connection.drainStartMs < 0)
        OnProgress(connection, connection.reader.Add(std::string_view(buffer.data(), static_cast<size_t>(got))));
}

void HttpConnectionLoop::OnProgress(HttpConnection& connection, HttpRequestReader::Progress progress)
{
    if (connection.requestStartMs < 0 && connection.reader.Started())
        connection.requestStartMs = nowMs;
    if (progress == HttpRequestReader::Progress::Complete)
        Dispatch(connection);
    else if (progress == HttpRequestReader::Progress::Refused)
        Refuse(connection);
    else if (connection.reader.TakeContinue())
        ::send(connection.fd, ContinueAnswer.data(), ContinueAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void HttpConnectionLoop::Dispatch(HttpConnection& connection)
{
    Watch(connection.fd, false);
    connection.withWorker = true;
    connection.requestStartMs = -1;
    HttpConnection* target = &connection;
    pool->Enqueue(connection.peer, [this, target, request = connection.reader.TakeRequest()] { Serve(*target, request); });
}

// A request thread. The connection is its own until it is handed back.
void HttpConnectionLoop::Serve(HttpConnection& connection, const std::string& request)
{
    bool last = ++connection.answered >= limits.answersPerConnection;
    bool closed = false;
    bool written = false;
    try
    {
        HttpConnectionStream stream(connection, request, *pool);
        written = answer(stream, last, closed);
    }
    catch (const std::exception& exception)
    {
        spdlog::error("[HttpServer] Answering a request failed: {}", exception.what());
    }
    bool keep = written && !closed && !last;
    if (!keep || connection.reader.Started())
    {
        // To be closed, or with bytes of a next request to read as the
        // listen thread reads any.
        HandBack(connection, keep);
        return;
    }
    // The usual way back, without waking the listen thread: the connection
    // is watched again first, and until it is released the listen thread
    // passes over its events, which come again.
    connection.lastHeardMs = Utils::GetTimeMs();
    Watch(connection.fd, true);
    connection.withWorker.store(false, std::memory_order_release);
}

void HttpConnectionLoop::HandBack(HttpConnection& connection, bool keep)
{
    {
        std::lock_guard lock(returnedMutex);
        returned.emplace_back(&connection, keep);
    }
    Wake();
}

void HttpConnectionLoop::Wake()
{
    uint64_t one = 1;
    // Only a full counter refuses the write, and a full one wakes the loop too.
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof(one));
}

void HttpConnectionLoop::TakeBack()
{
    uint64_t signals = 0;
    [[maybe_unused]] ssize_t got = ::read(wakeFd, &signals, sizeof(signals));
    std::vector<std::pair<HttpConnection*, bool>> back;
    {
        std::lock_guard lock(returnedMutex);
        back.swap(returned);
    }
    for (auto [connection, keep] : back)
    {
        connection->withWorker.store(false, std::memory_order_relaxed);
        if (!keep)
        {
            Close(connection->fd);
            continue;
        }
        connection->lastHeardMs = nowMs;
        Watch(connection->fd, true);
        // A request may have come whole before its predecessor's answer.
        OnProgress(*connection, connection->reader.Add({}));
    }
}

// The refusal is written, the sending half closed, and what the client still
// sends is read and dropped for a while: closing at once, with its bytes
// unread, would reset the connection and lose the refusal on the way.
void HttpConnectionLoop::Refuse(HttpConnection& connection)
{
    std::string refusal = connection.reader.RefusalAnswer();
    ::send(connection.fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(connection.fd, SHUT_WR);
    connection.drainStartMs = nowMs;
}

void HttpConnectionLoop::Close(int fd)
{
    auto it = connections.find(fd);
    if (it == connections.end())
        return;
    auto held = heldByAddress.find(it->second->peer);
    if (held != heldByAddress.end() && --held->second == 0)
        heldByAddress.erase(held);
    connections.erase(it);
    ::close(fd);
}

void HttpConnectionLoop::Sweep()
{
    nextSweepMs = nowMs + SweepPeriodMs;
    if (acceptPausedUntilMs >= 0 && nowMs >= acceptPausedUntilMs)
    {
        acceptPausedUntilMs = -1;
        Watch(listenFd, true);
    }
    std::vector<int> expired;
    for (const auto& [fd, connection] : connections)
        if (HttpConnectionExpired(*connection, nowMs, limits.timeouts))
            expired.push_back(fd);
    for (int fd : expired)
        Close(fd);
}

void HttpConnectionLoop::Watch(int fd, bool watched)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(pollFd, watched ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &event);
}

// The answers still being written are cut, and the request threads end
// before any connection is closed under them.
void HttpConnectionLoop::EndAll()
{
    if (listenFd >= 0)
    {
        ::close(listenFd);
        listenFd = -1;
    }
    for (const auto& [fd, connection] : connections)
        if (connection->withWorker)
            ::shutdown(fd, SHUT_RDWR);
    if (pool)
        pool->Shutdown();
    for (const auto& [fd, connection] : connections)
        ::close(fd);
    connections.clear();
    heldByAddress.clear();
    returned.clear();
}
