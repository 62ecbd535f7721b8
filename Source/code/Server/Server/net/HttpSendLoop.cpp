/*
 * Sends built answers, first the bytes in memory and then a range of a file, from one thread that
 * waits on many sockets with epoll. Take queues a connection under the mutex; Run moves the queue
 * out, and Adopt registers each connection and gives it a first turn. Each later turn goes through
 * Advance to HttpSendAnswer, which keeps its place in the answer itself. Release ends the loop's
 * hold on a connection and reports it through the callback, whether it was sent, failed or
 * stalled.
 */
#include "net/HttpSendLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "core/Utils.h"

namespace
{
constexpr int StallSweepPeriodMs = 100;

bool SocketIsFull(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// What stopped a send call; none when its bytes went out.
std::optional<HttpSendProgress> Stopped(ssize_t sent, size_t& budget, HttpConnection& connection, int64_t nowMs)
{
    // errno is still that of the send call here, so nothing may come between the call and this
    // test. The callers deal with EINTR before they ask.
    if (sent < 0)
        return SocketIsFull(errno) ? HttpSendProgress::More : HttpSendProgress::Failed;
    budget -= static_cast<size_t>(sent);
    // Only bytes that went out move this time on; Sweep measures a stall from it.
    connection.stateSinceMs = nowMs;
    return std::nullopt;
}
}

HttpSendProgress HttpSendAnswer(HttpConnection& connection, int64_t nowMs, size_t share)
{
    HttpBuiltAnswer& out = connection.answer;
    // Head and file share one budget: with a share of 1000 and 200 bytes in memory, the file gets
    // at most 800 in this turn.
    size_t budget = share;
    while (out.bytesSent < out.bytes.size())
    {
        if (budget == 0)
            return HttpSendProgress::More;
        size_t count = std::min(out.bytes.size() - out.bytesSent, budget);
        // MSG_MORE tells the kernel that file bytes follow, so it can fill packets with both
        // instead of sending a short one for the head. MSG_NOSIGNAL turns a closed peer into an
        // error rather than a SIGPIPE.
        int more = out.fileLength > 0 ? MSG_MORE : 0;
        ssize_t sent = ::send(connection.fd, out.bytes.data() + out.bytesSent, count, MSG_NOSIGNAL | more);
        if (sent < 0 && errno == EINTR)
            continue;
        if (std::optional<HttpSendProgress> stopped = Stopped(sent, budget, connection, nowMs))
            return *stopped;
        out.bytesSent += static_cast<size_t>(sent);
    }
    while (out.fileSent < out.fileLength)
    {
        if (budget == 0)
            return HttpSendProgress::More;
        // sendfile moves this local offset and leaves the descriptor's own position alone, so
        // answers that share one open file do not disturb each other. It is worked out again from
        // fileSent on each round.
        auto offset = static_cast<off_t>(out.fileOffset + out.fileSent);
        size_t count = static_cast<size_t>(std::min<uint64_t>(out.fileLength - out.fileSent, budget));
        ssize_t sent = ::sendfile(connection.fd, *out.file, &offset, count);
        if (sent < 0 && errno == EINTR)
            continue;
        // The file shrank under the answer, whose length was promised.
        if (sent == 0)
            return HttpSendProgress::Failed;
        if (std::optional<HttpSendProgress> stopped = Stopped(sent, budget, connection, nowMs))
            return *stopped;
        out.fileSent += static_cast<uint64_t>(sent);
    }
    return HttpSendProgress::Done;
}

HttpSendLoop::HttpSendLoop(Finished whenFinished, int64_t stallLimitMs)
    : finished(std::move(whenFinished)), stallMs(stallLimitMs)
{
    pollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    // A null pointer marks the wake descriptor, as connections are registered with their own
    // address.
    event.data.ptr = nullptr;
    ::epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeFd, &event);
    // Started last, because Run uses both descriptors at once.
    thread = std::thread(&HttpSendLoop::Run, this);
}

HttpSendLoop::~HttpSendLoop()
{
    // The thread must have ended before the descriptors it waits on are closed.
    Stop();
    for (int fd : {pollFd, wakeFd})
        if (fd >= 0)
            ::close(fd);
}

void HttpSendLoop::Take(HttpConnection& connection)
{
    {
        std::lock_guard lock(mutex);
        arriving.push_back(&connection);
    }
    Wake();
}

// May be called again, as the destructor does, since a joined thread is no longer joinable. It
// must not be called from the Finished callback, which runs on the very thread that is joined
// here.
void HttpSendLoop::Stop()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    Wake();
    if (thread.joinable())
        thread.join();
}

void HttpSendLoop::Wake()
{
    uint64_t one = 1;
    // Only a full counter refuses the write, and a full one wakes the loop too.
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof(one));
}

void HttpSendLoop::Run()
{
    std::array<epoll_event, 64> events{};
    while (true)
    {
        // The timeout is there for the stall sweep, so it is needed only while something is being
        // sent.
        int count = ::epoll_wait(pollFd, events.data(), static_cast<int>(events.size()),
                                 sending.empty() ? -1 : StallSweepPeriodMs);
        nowMs = Utils::GetTimeMs();
        std::vector<HttpConnection*> taken;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            taken.swap(arriving);
        }
        for (int i = 0; i < count; ++i)
        {
            if (events[static_cast<size_t>(i)].data.ptr == nullptr)
            {
                uint64_t signals = 0;
                [[maybe_unused]] ssize_t got = ::read(wakeFd, &signals, sizeof(signals));
                continue;
            }
            auto* connection = static_cast<HttpConnection*>(events[static_cast<size_t>(i)].data.ptr);
            if (sending.count(connection->id))
                Advance(*connection);
        }
        Adopt(std::move(taken));
        if (nowMs >= nextSweepMs)
            Sweep();
    }
}

void HttpSendLoop::Adopt(std::vector<HttpConnection*> connections)
{
    for (HttpConnection* connection : connections)
    {
        epoll_event event{};
        // Level-triggered: a connection whose share ran out while its socket still has room is
        // reported again by the next wait.
        event.events = EPOLLOUT;
        event.data.ptr = connection;
        ::epoll_ctl(pollFd, EPOLL_CTL_ADD, connection->fd, &event);
        sending.emplace(connection->id, connection);
        // The first turn does not wait for an event, so a short answer may finish here. The
        // connection is registered and in `sending` by now, as Release undoes both.
        Advance(*connection);
    }
}

void HttpSendLoop::Advance(HttpConnection& connection)
{
    HttpSendProgress progress = HttpSendAnswer(connection, nowMs);
    if (progress != HttpSendProgress::More)
        Release(connection, progress == HttpSendProgress::Done);
}

// The callback comes last because it gives the connection back to the listen thread; this loop
// must not touch it afterwards.
void HttpSendLoop::Release(HttpConnection& connection, bool sent)
{
    ::epoll_ctl(pollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
    sending.erase(connection.id);
    finished(connection, sent);
}

void HttpSendLoop::Sweep()
{
    nextSweepMs = nowMs + StallSweepPeriodMs;
    // Gathered first and released afterwards, since Release erases from the map that is being
    // walked.
    std::vector<HttpConnection*> stalled;
    // With a limit of 1000 ms and the last progress at 5000, the answer is cut by the first sweep
    // at 6000 or later.
    for (const auto& [id, connection] : sending)
        if (nowMs - connection->stateSinceMs >= stallMs)
            stalled.push_back(connection);
    for (HttpConnection* connection : stalled)
        Release(*connection, false);
}
