#include "net/HttpConnectionStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/HttpConnection.h"
#include "net/HttpRequestPool.h"

namespace
{
bool Writable(int fd, int waitMs)
{
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do
        ready = ::poll(&entry, 1, waitMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & POLLOUT) != 0 && (entry.revents & (POLLERR | POLLHUP)) == 0;
}
}

HttpConnectionStream::HttpConnectionStream(const HttpConnection& client, std::string_view whole,
                                           HttpRequestPool& requestPool)
    : connection(client), pool(requestPool), request(whole)
{
}

bool HttpConnectionStream::WaitWritable() const
{
    if (Writable(connection.fd, 0))
        return true;
    HttpRequestPool::ClientWait wait(pool);
    return Writable(connection.fd, WriteWaitMs);
}

bool HttpConnectionStream::is_readable() const
{
    return readAt < request.size();
}

bool HttpConnectionStream::is_writable() const
{
    return WaitWritable();
}

ssize_t HttpConnectionStream::read(char* ptr, size_t size)
{
    size_t count = std::min(size, request.size() - readAt);
    std::memcpy(ptr, request.data() + readAt, count);
    readAt += count;
    return static_cast<ssize_t>(count);
}

ssize_t HttpConnectionStream::write(const char* ptr, size_t size)
{
    while (true)
    {
        ssize_t sent = ::send(connection.fd, ptr, size, MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitWritable())
            return -1;
    }
}

void HttpConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    ip = connection.remoteIp;
    port = connection.remotePort;
}

void HttpConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    ip = connection.localIp;
    port = connection.localPort;
}

socket_t HttpConnectionStream::socket() const
{
    return connection.fd;
}
