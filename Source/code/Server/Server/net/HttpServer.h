// HttpServer: the HTTP endpoint on the game's port number. It answers the join
// manifest, the server-browser query and the diagnostics route, and serves the
// folders mounted on it. Requests run on the library's pool of threads; the
// listen thread binds and accepts.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/HttpMountTable.h"

class Settings;

namespace httplib
{
class Server;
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

    const Settings& settings;
    std::unique_ptr<httplib::Server> server;
    HttpMountTable mounts;
    std::thread listenThread;
    // The library drops a stop that comes before its accept loop runs; the
    // flag keeps a late bind from happening at all, and Stop repeats the
    // library's stop until the loop has ended.
    std::mutex listenMutex;
    bool stopping = false;
    std::atomic<bool> listenEnded{false};
};
