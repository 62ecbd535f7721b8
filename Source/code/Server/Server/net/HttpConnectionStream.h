// HttpConnectionStream: what the library reads one request from and writes its
// answer to, while a request thread answers. The request itself was read and
// parsed by the listen thread; the library, which routes only behind a reading
// of its own, reads one fixed request line here and is handed the parsed
// request in its place. What it writes goes into the answer's buffer, never to
// the client's socket: the listen thread sends it.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

struct HttpBuiltAnswer;

class HttpConnectionStream final : public httplib::Stream
{
public:
    HttpConnectionStream(HttpBuiltAnswer& answer, const httplib::Request& request);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    HttpBuiltAnswer& answer;
    const httplib::Request& request;
    size_t readAt = 0;
};
