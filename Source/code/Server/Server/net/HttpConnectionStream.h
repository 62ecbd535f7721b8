// HttpConnectionStream: what the library reads one request from and writes
// its answer to. The listen thread has read the request whole, so reading
// never waits; the answer goes to the client's socket, and a write waits a
// bounded time whenever the client's window is full.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

struct HttpConnection;
class HttpRequestPool;

class HttpConnectionStream final : public httplib::Stream
{
public:
    static constexpr int WriteWaitMs = 5000;

    HttpConnectionStream(const HttpConnection& connection, std::string_view request, HttpRequestPool& pool);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    bool WaitWritable() const;

    const HttpConnection& connection;
    HttpRequestPool& pool;
    std::string_view request;
    size_t readAt = 0;
};
