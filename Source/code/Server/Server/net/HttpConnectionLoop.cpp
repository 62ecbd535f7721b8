#include "net/HttpConnectionLoop.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "net/AddressResolve.h"

namespace
{
constexpr uint64_t ListenId = 0;
constexpr uint64_t WakeId = 1;
constexpr int SweepPeriodMs = 100;
// Out of descriptors, the listening socket stays readable and accepting
// fails at once: it rests this long instead of spinning.
constexpr int64_t AcceptPauseMs = 100;
constexpr int AcceptsPerWake = 64;
constexpr size_t ReceiveBytes = 16 * 1024;
// What one connection may send in one turn of the loop, so that a fast
// reader of a large file does not hold up the others.
constexpr size_t SendBytesPerTurn = 1024 * 1024;
constexpr std::string_view ContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

void SetOption(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof(value));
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

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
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
    pool = std::make_unique<HttpRequestPool>(limits.threads);
    for (auto [fd, id] : {std::pair{listenFd, ListenId}, std::pair{wakeFd, WakeId}})
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = id;
        ::epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event);
    }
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
            const epoll_event& event = events[static_cast<size_t>(i)];
            if (event.data.u64 == ListenId)
                Accept();
            else if (event.data.u64 == WakeId)
                TakeBack();
            else if (auto it = connections.find(event.data.u64); it != connections.end())
                OnEvent(*it->second, event.events);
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
            ::epoll_ctl(pollFd, EPOLL_CTL_DEL, listenFd, nullptr);
            acceptPausedUntilMs = nowMs + AcceptPauseMs;
        }
        // Other errors are those of the one connection that failed.
        if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
            return;
    }
}

bool HttpConnectionLoop::Admit(int fd, const sockaddr_storage& address, socklen_t length)
{
    std::string key = HttpAddressKey(address);
    std::string ip = AddressResolve::FormatNumericHost(reinterpret_cast<const sockaddr*>(&address), length);
    auto held = addresses.find(key);
    if (held != addresses.end() && held->second.connections >= limits.perAddress)
    {
        spdlog::debug("[HttpServer] Refused a connection of {}: its address holds {}.", ip, held->second.connections);
        return false;
    }
    if (connections.size() >= limits.connections && !MakeRoom())
    {
        spdlog::debug("[HttpServer] Refused a connection of {}: all {} held are busy.", ip, connections.size());
        return false;
    }
    auto connection = std::make_unique<HttpConnection>();
    connection->id = nextId++;
    connection->fd = fd;
    connection->reader = HttpRequestReader(limits.request);
    connection->remoteIp = std::move(ip);
    connection->remotePort = PortOf(address);
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
    {
        connection->localIp = AddressResolve::FormatNumericHost(reinterpret_cast<const sockaddr*>(&local), localLength);
        connection->localPort = PortOf(local);
    }
    connection->lastHeardMs = nowMs;
    // The last piece of an answer goes out at once, not after the client's
    // delayed acknowledgement of the piece before.
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    ++addresses[key].connections;
    connection->peer = std::move(key);
    HttpConnection& added = *connection;
    connections.emplace(added.id, std::move(connection));
    Watch(added, EPOLLIN);
    return true;
}

// The table is full: the connection that stood longest, idle or unfinished,
// of the address that holds the most goes. Answers being built or sent keep
// their places; their time limits bound them.
bool HttpConnectionLoop::MakeRoom()
{
    HttpConnection* chosen = nullptr;
    size_t chosenHeld = 0;
    for (const auto& [id, connection] : connections)
    {
        if (!HttpConnectionMayMakeRoom(*connection))
            continue;
        size_t held = addresses[connection->peer].connections;
        // Of two that stood as long, the one accepted first.
        auto standing = [](const HttpConnection& c) { return std::pair(HttpConnectionStandingSince(c), c.id); };
        if (!chosen || held > chosenHeld || (held == chosenHeld && standing(*connection) < standing(*chosen)))
        {
            chosen = connection.get();
            chosenHeld = held;
        }
    }
    if (!chosen)
        return false;
    spdlog::debug("[HttpServer] Closed a connection of {} to make room: its address holds {}.", chosen->remoteIp,
                  chosenHeld);
    Close(chosen->id);
    return true;
}

void HttpConnectionLoop::OnEvent(HttpConnection& connection, uint32_t events)
{
    if (connection.state == HttpConnectionState::Sending)
    {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            Send(connection);
    }
    else if (connection.state == HttpConnectionState::Reading || connection.state == HttpConnectionState::Draining)
        Receive(connection);
}

void HttpConnectionLoop::Receive(HttpConnection& connection)
{
    std::array<char, ReceiveBytes> buffer;
    ssize_t got = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && (WouldBlock(errno) || errno == EINTR))
        return;
    if (got <= 0)
    {
        Close(connection.id);
        return;
    }
    connection.lastHeardMs = nowMs;
    if (connection.state == HttpConnectionState::Reading)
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

// A whole request: nothing more is read from the connection until it is
// answered. It is answered at once unless its address has its bound of
// requests being answered; then it waits for its turn among them.
void HttpConnectionLoop::Dispatch(HttpConnection& connection)
{
    Watch(connection, 0);
    connection.state = HttpConnectionState::Waiting;
    connection.stateSinceMs = nowMs;
    connection.requestStartMs = -1;
    AddressLoad& load = addresses[connection.peer];
    if (load.answering >= limits.answersPerAddress)
        load.waiting.push_back(connection.id);
    else
        StartAnswer(connection, load);
}

void HttpConnectionLoop::StartAnswer(HttpConnection& connection, AddressLoad& load)
{
    ++load.answering;
    connection.state = HttpConnectionState::Answering;
    bool close = ++connection.answered >= limits.answersPerConnection || connection.reader.CloseAfter();
    httplib::Request request = connection.reader.TakeRequest();
    request.remote_addr = connection.remoteIp;
    request.remote_port = connection.remotePort;
    request.local_addr = connection.localIp;
    request.local_port = connection.localPort;
    pool->Enqueue(connection.peer, connection.id, [this, id = connection.id, request = std::move(request), close]() mutable {
        HttpBuiltAnswer built;
        try
        {
            built = answer(std::move(request), close);
        }
        catch (const std::exception& exception)
        {
            spdlog::error("[HttpServer] Answering a request failed: {}", exception.what());
            built = HttpBuiltAnswer{};
            built.close = true;
        }
        {
            std::lock_guard lock(returnedMutex);
            returned.emplace_back(id, std::move(built));
        }
        Wake();
    });
}

void HttpConnectionLoop::AnswerNextWaiting(const std::string& peer)
{
    auto load = addresses.find(peer);
    while (load != addresses.end() && load->second.answering < limits.answersPerAddress &&
           !load->second.waiting.empty())
    {
        uint64_t id = load->second.waiting.front();
        load->second.waiting.pop_front();
        auto next = connections.find(id);
        if (next != connections.end() && next->second->state == HttpConnectionState::Waiting)
            StartAnswer(*next->second, load->second);
    }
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
    std::vector<std::pair<uint64_t, HttpBuiltAnswer>> back;
    {
        std::lock_guard lock(returnedMutex);
        back.swap(returned);
    }
    for (auto& [id, built] : back)
    {
        // A connection closed while it was answered is gone, its place in
        // its address's count given back then.
        auto it = connections.find(id);
        if (it == connections.end() || it->second->state != HttpConnectionState::Answering)
            continue;
        HttpConnection& connection = *it->second;
        --addresses[connection.peer].answering;
        connection.answer = std::move(built);
        connection.state = HttpConnectionState::Sending;
        connection.stateSinceMs = nowMs;
        std::string peer = connection.peer;
        Send(connection);
        AnswerNextWaiting(peer);
    }
}

void HttpConnectionLoop::Send(HttpConnection& connection)
{
    bool blocked = false;
    if (!SendSome(connection, blocked))
    {
        Close(connection.id);
        return;
    }
    HttpBuiltAnswer& out = connection.answer;
    if (out.bytesSent == out.bytes.size() && out.fileSent == out.fileLength)
    {
        FinishAnswer(connection);
        return;
    }
    // Blocked or not, the rest goes when the socket takes more: a turn's
    // share sent, the next comes with the next round of events.
    Watch(connection, EPOLLOUT);
}

// Sends what the socket takes, up to a turn's share; false when the
// connection failed or the file ended early.
bool HttpConnectionLoop::SendSome(HttpConnection& connection, bool& blocked)
{
    HttpBuiltAnswer& out = connection.answer;
    size_t budget = SendBytesPerTurn;
    while (out.bytesSent < out.bytes.size() && budget > 0)
    {
        size_t count = std::min(out.bytes.size() - out.bytesSent, budget);
        int more = out.fileLength > 0 ? MSG_MORE : 0;
        ssize_t sent = ::send(connection.fd, out.bytes.data() + out.bytesSent, count, MSG_NOSIGNAL | more);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return (blocked = WouldBlock(errno));
        out.bytesSent += static_cast<size_t>(sent);
        budget -= static_cast<size_t>(sent);
        connection.stateSinceMs = nowMs;
    }
    while (out.bytesSent == out.bytes.size() && out.fileSent < out.fileLength && budget > 0)
    {
        auto offset = static_cast<off_t>(out.fileOffset + out.fileSent);
        size_t count = static_cast<size_t>(std::min<uint64_t>(out.fileLength - out.fileSent, budget));
        ssize_t sent = ::sendfile(connection.fd, *out.file, &offset, count);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return (blocked = WouldBlock(errno));
        // The file shrank under the answer: its length was promised.
        if (sent == 0)
            return false;
        out.fileSent += static_cast<uint64_t>(sent);
        budget -= static_cast<size_t>(sent);
        connection.stateSinceMs = nowMs;
    }
    return true;
}

void HttpConnectionLoop::FinishAnswer(HttpConnection& connection)
{
    bool close = connection.answer.close;
    connection.answer = HttpBuiltAnswer{};
    if (close)
    {
        Close(connection.id);
        return;
    }
    connection.state = HttpConnectionState::Reading;
    connection.lastHeardMs = nowMs;
    Watch(connection, EPOLLIN);
    // A request may have come whole before its predecessor's answer.
    OnProgress(connection, connection.reader.Add({}));
}

// The refusal is written, the sending half closed, and what the client still
// sends is read and dropped for a while: closing at once, with its bytes
// unread, would reset the connection and lose the refusal on the way.
void HttpConnectionLoop::Refuse(HttpConnection& connection)
{
    spdlog::debug("[HttpServer] Refused a request of {}: {} ({}).", connection.remoteIp,
                  connection.reader.RefusalReason(), connection.reader.RefusalStatus());
    std::string refusal = connection.reader.RefusalAnswer();
    ::send(connection.fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(connection.fd, SHUT_WR);
    connection.state = HttpConnectionState::Draining;
    connection.stateSinceMs = nowMs;
}

void HttpConnectionLoop::Close(uint64_t id)
{
    auto it = connections.find(id);
    if (it == connections.end())
        return;
    HttpConnection& connection = *it->second;
    std::string peer = connection.peer;
    AddressLoad& load = addresses[peer];
    if (connection.state == HttpConnectionState::Answering)
    {
        // Queued, it is dropped; with a thread, its answer finds no connection.
        pool->Cancel(peer, id);
        --load.answering;
    }
    else if (auto waiting = std::find(load.waiting.begin(), load.waiting.end(), id); waiting != load.waiting.end())
        load.waiting.erase(waiting);
    --load.connections;
    Watch(connection, 0);
    ::close(connection.fd);
    connections.erase(it);
    if (load.connections == 0)
        addresses.erase(peer);
    else
        AnswerNextWaiting(peer);
}

void HttpConnectionLoop::Sweep()
{
    nextSweepMs = nowMs + SweepPeriodMs;
    if (acceptPausedUntilMs >= 0 && nowMs >= acceptPausedUntilMs)
    {
        acceptPausedUntilMs = -1;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = ListenId;
        ::epoll_ctl(pollFd, EPOLL_CTL_ADD, listenFd, &event);
    }
    std::vector<uint64_t> expired;
    for (const auto& [id, connection] : connections)
        if (HttpConnectionExpired(*connection, nowMs, limits.timeouts))
            expired.push_back(id);
    for (uint64_t id : expired)
        Close(id);
}

// A connection that waits for its answer is not watched at all: a closed
// socket would otherwise be reported over and over until it is answered.
void HttpConnectionLoop::Watch(HttpConnection& connection, uint32_t events)
{
    if (connection.watched == events)
        return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = connection.id;
    int operation = events == 0 ? EPOLL_CTL_DEL : connection.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    ::epoll_ctl(pollFd, operation, connection.fd, &event);
    connection.watched = events;
}

// The request threads end before the connections close: an answer still
// being built finds none when it comes back.
void HttpConnectionLoop::EndAll()
{
    if (listenFd >= 0)
    {
        ::close(listenFd);
        listenFd = -1;
    }
    if (pool)
        pool->Shutdown();
    for (const auto& [id, connection] : connections)
        ::close(connection->fd);
    connections.clear();
    addresses.clear();
    returned.clear();
}
