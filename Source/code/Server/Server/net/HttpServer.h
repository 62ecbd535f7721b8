// HttpServer: the HTTP endpoint on the game's port number. It answers the join
// manifest, the server-browser query and the diagnostics route, and serves the
// folders mounted on it. The listen thread binds, accepts and reads requests
// (HttpConnectionLoop); whole requests are answered on its pool of request
// threads by the library's routing (HttpRouter).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "net/HttpConnectionLoop.h"
#include "net/HttpMountTable.h"

class HttpRouter;
class Settings;

namespace httplib
{
struct Request;
struct Response;
}

class HttpServer
{
public:
    // The settings outlive the endpoint: the server owns both.
    explicit HttpServer(const Settings& settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Main thread. After it returns no handler runs.
    void Stop();
    bool Mount(const std::string& prefix, const std::filesystem::path& folder);
    bool Unmount(const std::string& prefix);

private:
    void Listen();
    void RegisterRoutes();
    bool ServeMountedFile(const httplib::Request& request, httplib::Response& response) const;
    bool AnswersAtOnce(const httplib::Request& request) const;

    const Settings& settings;
    const HttpConnectionLimits limits;
    std::unique_ptr<HttpRouter> router;
    HttpMountTable mounts;
    HttpConnectionLoop connections;
    std::thread listenThread;
    std::atomic<bool> stopping{false};
};
