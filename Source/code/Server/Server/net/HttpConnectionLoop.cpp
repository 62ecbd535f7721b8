#include "net/HttpConnectionLoop.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
// The listen thread sends the head and the start of every answer at once, so
// that no hop stands between a request and its first bytes; it sends no more
// of a large file itself, so that a flood of downloads costs it little. An
// answer with at least this much of its file left goes on from a send loop;
// a smaller rest from the listen thread, as the socket takes it.
constexpr size_t FirstShareBytes = 64 * 1024;
constexpr uint64_t HandedOverBytes = 256 * 1024;
constexpr std::string_view ContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view BusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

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

bool IsOutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

int OpenSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A request thread offers an answer held in memory to the socket once,
// without waiting: the client has it without a turn of the listen thread in
// between, and what the socket does not take the listen thread sends. The
// socket stays open while a request thread answers: the listen thread closes
// no connection whose answer is being built.
void OfferToSocket(int fd, HttpBuiltAnswer& built)
{
    if (built.file || built.bytes.empty())
        return;
    ssize_t sent = ::send(fd, built.bytes.data(), built.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0)
        built.bytesSent = static_cast<size_t>(sent);
}
}

HttpConnectionLoop::HttpConnectionLoop(Answer answerRequest, HttpConnectionLimits connectionLimits,
                                       AnswersAtOnce answeredAtOnce)
    : answer(std::move(answerRequest)), answersAtOnce(std::move(answeredAtOnce)), limits(connectionLimits)
{
    pollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    spareFd = OpenSpare();
    idleHolders.assign(limits.perAddress + 1, 0);
}

HttpConnectionLoop::~HttpConnectionLoop()
{
    EndAll();
    for (int fd : {pollFd, wakeFd, spareFd})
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
    for (size_t i = 0; i < limits.senders; ++i)
        senders.push_back(std::make_unique<HttpSendLoop>(
            [this](HttpConnection& connection, bool done) {
                bool first;
                {
                    std::lock_guard lock(returnedMutex);
                    first = returned.empty() && sent.empty();
                    sent.emplace_back(connection.id, done);
                }
                if (first)
                    Wake();
            },
            limits.timeouts.sendStallMs));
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
            // Copied out: the kernel's record is packed, its fields unaligned.
            uint64_t id = events[static_cast<size_t>(i)].data.u64;
            uint32_t happened = events[static_cast<size_t>(i)].events;
            if (id == ListenId)
                Accept();
            else if (id == WakeId)
                TakeBack();
            else if (auto it = connections.find(id); it != connections.end())
                OnEvent(*it->second, happened);
        }
        ResumeReading();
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
            if (!Admit(fd, address, length, false))
                ::close(fd);
            continue;
        }
        // Left waiting, the newcomers would fill the kernel's queue, and a
        // fresh client's connect would wait for its retries behind them.
        if (IsOutOfDescriptors(errno) && AcceptWithSpare())
            continue;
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

// Out of descriptors, the table is full as good as, whatever it counts (the
// rest of the process holds descriptors too): the spare one is given up for a
// newcomer, which takes another connection's place or is closed, and is
// taken again. False when there was no spare to give up, or it could not be
// taken again; then errno tells why accepting failed.
bool HttpConnectionLoop::AcceptWithSpare()
{
    if (spareFd < 0)
    {
        spareFd = OpenSpare();
        errno = EMFILE;
        return false;
    }
    ::close(spareFd);
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int error = fd < 0 ? errno : EMFILE;
    if (fd >= 0 && !Admit(fd, address, length, true))
        ::close(fd);
    spareFd = OpenSpare();
    errno = error;
    return fd >= 0 && spareFd >= 0;
}

bool HttpConnectionLoop::Admit(int fd, const sockaddr_storage& address, socklen_t length, bool outOfDescriptors)
{
    std::string key = HttpAddressKey(address);
    std::string ip = AddressResolve::FormatNumericHost(reinterpret_cast<const sockaddr*>(&address), length);
    auto held = addresses.find(key);
    if (held != addresses.end() && held->second >= limits.perAddress)
    {
        spdlog::debug("[HttpServer] Refused a connection of {}: its address holds {}.", ip, held->second);
        return false;
    }
    size_t itsShare = held == addresses.end() ? 0 : held->second;
    if ((outOfDescriptors || connections.size() >= limits.connections) && !MakeRoom(itsShare))
    {
        spdlog::debug("[HttpServer] Refused a connection of {}: all {} held are busy or of addresses that hold "
                      "less than two more than its {}.",
                      ip, connections.size(), itsShare);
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
    Recount(key, 1, 1);
    connection->peer = std::move(key);
    HttpConnection& added = *connection;
    connections.emplace(added.id, std::move(connection));
    Watch(added, EPOLLIN);
    return true;
}

// The table is full and a newcomer comes from an address that holds `held`.
// Answers being built or sent keep their places; their time limits bound
// them, and the bound on files keeps them from taking every place.
bool HttpConnectionLoop::MakeRoom(size_t held)
{
    // Most newcomers of a full table are refused: that costs no walk over it.
    if (MostHeldWithIdle() < held + 2)
        return false;
    HttpConnection* chosen = HttpChooseToMakeRoom(connections, addresses, held);
    if (!chosen)
        return false;
    spdlog::debug("[HttpServer] Closed a connection of {} to make room: its address holds {}.", chosen->remoteIp,
                  addresses.at(chosen->peer));
    Close(chosen->id);
    return true;
}

// The file was opened by the request thread: past the bound it is closed
// again, at once, and its client is told to come back.
void HttpConnectionLoop::TakeFile(HttpConnection& connection)
{
    if (!connection.answer.file)
        return;
    if (files < limits.files)
    {
        ++files;
        return;
    }
    spdlog::debug("[HttpServer] Refused a file to {}: {} files are being sent.", connection.remoteIp, files);
    connection.answer = HttpBuiltAnswer{};
    connection.answer.bytes = BusyAnswer;
    connection.answer.close = true;
}

// An address gains or loses a connection, or one of its connections turns
// busy or idle: `idleHolders` counts by what they hold the addresses with a
// connection that may make room, so that a newcomer whose address holds as
// much as any of those is refused at a glance.
void HttpConnectionLoop::Recount(const std::string& key, int connectionsBy, int idleBy)
{
    size_t& held = addresses[key];
    size_t& its = idle[key];
    if (its > 0)
        --idleHolders[held];
    held = static_cast<size_t>(static_cast<ptrdiff_t>(held) + connectionsBy);
    its = static_cast<size_t>(static_cast<ptrdiff_t>(its) + idleBy);
    if (its > 0)
        ++idleHolders[held];
    else
        idle.erase(key);
    if (held == 0)
        addresses.erase(key);
}

size_t HttpConnectionLoop::MostHeldWithIdle() const
{
    for (size_t held = idleHolders.size(); held-- > 0;)
        if (idleHolders[held] > 0)
            return held;
    return 0;
}

void HttpConnectionLoop::GiveBackFile(HttpConnection& connection)
{
    if (connection.answer.file)
        --files;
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
// answered, so one address has at most one request queued or being answered
// on each of its connections.
void HttpConnectionLoop::Dispatch(HttpConnection& connection)
{
    Watch(connection, 0);
    Recount(connection.peer, 0, -1);
    connection.state = HttpConnectionState::Answering;
    connection.stateSinceMs = nowMs;
    connection.requestStartMs = -1;
    StartAnswer(connection);
}

void HttpConnectionLoop::StartAnswer(HttpConnection& connection)
{
    bool close = ++connection.answered >= limits.answersPerConnection || connection.reader.CloseAfter();
    httplib::Request request = connection.reader.TakeRequest();
    request.remote_addr = connection.remoteIp;
    request.remote_port = connection.remotePort;
    request.local_addr = connection.localIp;
    request.local_port = connection.localPort;
    // Handing the request to a request thread and its answer back costs two
    // wake-ups before the first byte goes out; an answer that waits on
    // nothing is cheaper built here. Its connection's next request is read
    // after it, so a client has at most one such answer built at a time.
    if (answersAtOnce && answersAtOnce(request))
    {
        StartSending(connection, Build(std::move(request), close));
        return;
    }
    auto task = [this, id = connection.id, fd = connection.fd, request = std::move(request), close]() mutable {
        HttpBuiltAnswer built = Build(std::move(request), close);
        OfferToSocket(fd, built);
        bool first;
        {
            std::lock_guard lock(returnedMutex);
            first = returned.empty() && sent.empty();
            returned.emplace_back(id, std::move(built));
        }
        // The listen thread takes all that came back at once: one wake-up
        // for those that came before it did.
        if (first)
            Wake();
    };
    pool->Enqueue(connection.peer, connection.id, std::move(task));
}

HttpBuiltAnswer HttpConnectionLoop::Build(httplib::Request request, bool close) const
{
    try
    {
        return answer(std::move(request), close);
    }
    catch (const std::exception& exception)
    {
        spdlog::error("[HttpServer] Answering a request failed: {}", exception.what());
    }
    HttpBuiltAnswer failed;
    failed.close = true;
    return failed;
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
    std::vector<std::pair<uint64_t, bool>> sentBack;
    {
        std::lock_guard lock(returnedMutex);
        back.swap(returned);
        sentBack.swap(sent);
    }
    for (auto& [id, built] : back)
    {
        // A connection closed while its request was queued is gone, its
        // place in its address's count given back then.
        auto it = connections.find(id);
        if (it != connections.end() && it->second->state == HttpConnectionState::Answering)
            StartSending(*it->second, std::move(built));
    }
    for (auto [id, sent] : sentBack)
    {
        HttpConnection& connection = *connections.at(id);
        connection.withSender = false;
        if (sent)
            FinishAnswer(connection);
        else
            Close(id);
    }
}

void HttpConnectionLoop::StartSending(HttpConnection& connection, HttpBuiltAnswer built)
{
    connection.answer = std::move(built);
    TakeFile(connection);
    connection.state = HttpConnectionState::Sending;
    connection.stateSinceMs = nowMs;
    Send(connection, FirstShareBytes);
}

void HttpConnectionLoop::Send(HttpConnection& connection, size_t share)
{
    switch (HttpSendAnswer(connection, nowMs, share))
    {
    case HttpSendProgress::Done:
        FinishAnswer(connection);
        break;
    case HttpSendProgress::Failed:
        Close(connection.id);
        break;
    case HttpSendProgress::More:
        if (connection.answer.fileLength - connection.answer.fileSent >= HandedOverBytes && !senders.empty())
        {
            HandOver(connection);
            break;
        }
        // The rest goes when the socket takes more, or with the next round
        // of events when a turn's share went out.
        Watch(connection, EPOLLOUT);
        break;
    }
}

void HttpConnectionLoop::HandOver(HttpConnection& connection)
{
    Watch(connection, 0);
    connection.withSender = true;
    senders[connection.id % senders.size()]->Take(connection);
}

void HttpConnectionLoop::FinishAnswer(HttpConnection& connection)
{
    bool close = connection.answer.close;
    GiveBackFile(connection);
    connection.answer = HttpBuiltAnswer{};
    if (close)
    {
        Close(connection.id);
        return;
    }
    connection.state = HttpConnectionState::Reading;
    Recount(connection.peer, 0, 1);
    connection.lastHeardMs = nowMs;
    Watch(connection, EPOLLIN);
    // A request may have come whole before its predecessor's answer.
    resumed.push_back(connection.id);
}

// Taken after each round of events rather than from FinishAnswer itself: a
// run of pipelined requests answered at once is then a loop, not a recursion.
void HttpConnectionLoop::ResumeReading()
{
    while (!resumed.empty())
    {
        std::vector<uint64_t> ids;
        ids.swap(resumed);
        for (uint64_t id : ids)
        {
            auto it = connections.find(id);
            if (it != connections.end() && it->second->state == HttpConnectionState::Reading)
                OnProgress(*it->second, it->second->reader.Add({}));
        }
    }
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
    GiveBackFile(connection);
    Recount(connection.peer, -1, HttpConnectionMayMakeRoom(connection) ? -1 : 0);
    Watch(connection, 0);
    ::close(connection.fd);
    connections.erase(it);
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
        if (!connection->withSender && HttpConnectionExpired(*connection, nowMs, limits.timeouts))
            expired.push_back(id);
    // One whose answer is being built keeps its socket until the answer comes
    // back, which it does without waiting on anything; a queued one is dropped.
    std::erase_if(expired, [this](uint64_t id) {
        const HttpConnection& connection = *connections.at(id);
        return connection.state == HttpConnectionState::Answering && !pool->Cancel(connection.peer, id);
    });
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

// The request threads and the send loops end before the connections close:
// an answer still being built finds none when it comes back.
void HttpConnectionLoop::EndAll()
{
    if (listenFd >= 0)
    {
        ::close(listenFd);
        listenFd = -1;
    }
    if (pool)
        pool->Shutdown();
    for (const auto& sender : senders)
        sender->Stop();
    for (const auto& [id, connection] : connections)
        ::close(connection->fd);
    connections.clear();
    addresses.clear();
    idle.clear();
    std::fill(idleHolders.begin(), idleHolders.end(), 0);
    files = 0;
    returned.clear();
    sent.clear();
    resumed.clear();
    senders.clear();
}
