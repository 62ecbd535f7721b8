/*
 * Plays the client's socket in memory: reads come from a constant request, writes grow the
 * answer's buffer, and both addresses come from the parsed request.
 */
#include "net/HttpConnectionStream.h"

#include <algorithm>
#include <cstring>

#include "net/HttpBuiltAnswer.h"

namespace
{
constexpr std::string_view PlaceholderRequest = "GET / HTTP/1.1\r\n\r\n";
}

// Both arguments are kept by reference, so they must outlive the stream.
HttpConnectionStream::HttpConnectionStream(HttpBuiltAnswer& built, const httplib::Request& parsed)
    : answer(built), request(parsed)
{
}

bool HttpConnectionStream::is_readable() const
{
    return readAt < PlaceholderRequest.size();
}

bool HttpConnectionStream::is_writable() const
{
    return true;
}

ssize_t HttpConnectionStream::read(char* ptr, size_t size)
{
    // Of the 18 bytes, reads of 10 return 10, then 8, then 0, which tells the caller that the
    // stream has ended.
    size_t count = std::min(size, PlaceholderRequest.size() - readAt);
    std::memcpy(ptr, PlaceholderRequest.data() + readAt, count);
    readAt += count;
    return static_cast<ssize_t>(count);
}

ssize_t HttpConnectionStream::write(const char* ptr, size_t size)
{
    answer.bytes.append(ptr, size);
    return static_cast<ssize_t>(size);
}

void HttpConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    ip = request.remote_addr;
    port = request.remote_port;
}

void HttpConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    ip = request.local_addr;
    port = request.local_port;
}

socket_t HttpConnectionStream::socket() const
{
    return INVALID_SOCKET;
}
