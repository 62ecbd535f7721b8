#include "net/HttpServer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

#include "content/AddonManager.h"
#include "content/ResourceManager.h"
#include "core/Server.h"
#include "core/Utils.h"
#include "net/ClientManager.h"
#include "net/HttpByteRange.h"
#include "net/HttpRouter.h"
#include "net/HttpRoutes.h"
#include "net/ServerFigures.h"

namespace
{
constexpr const char* ClientRoute = "/client";
constexpr const char* QueryRoute = "/query";
constexpr const char* StatsRoute = "/stats";
constexpr std::array RoutePaths{ClientRoute, QueryRoute, StatsRoute};

bool IsMountMethod(const std::string& method)
{
    return method == "GET" || method == "HEAD";
}

HttpConnectionLimits EndpointLimits()
{
    HttpConnectionLimits limits;
    // As many threads as the library's own pool would keep: an answer is
    // built without waiting on its client, so more would only take turns.
    unsigned processors = std::thread::hardware_concurrency();
    limits.threads = std::max<size_t>(8, processors > 1 ? processors - 1 : 0);
    // Sending a file is copying it into the kernel: one loop a processor.
    limits.senders = std::max<size_t>(1, processors > 1 ? processors - 1 : 1);
    // Half the process's descriptors at most, so that files, databases and
    // the game's sockets keep theirs however many clients come.
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        limits.connections = std::max<size_t>(64, descriptors.rlim_cur / 2);
    // Half the table more for the files the answers send: so the endpoint
    // holds at most three quarters of the descriptors, and connections whose
    // files go to clients that read nothing leave half the table to others.
    limits.files = limits.connections / 2;
    return limits;
}

struct ContentType
{
    std::string_view extension;
    const char* type;
};

constexpr std::array ContentTypes{
    ContentType{".css", "text/css"},          ContentType{".csv", "text/csv"},
    ContentType{".htm", "text/html"},         ContentType{".html", "text/html"},
    ContentType{".js", "text/javascript"},    ContentType{".mjs", "text/javascript"},
    ContentType{".txt", "text/plain"},        ContentType{".vtt", "text/vtt"},
    ContentType{".apng", "image/apng"},       ContentType{".avif", "image/avif"},
    ContentType{".bmp", "image/bmp"},         ContentType{".gif", "image/gif"},
    ContentType{".png", "image/png"},         ContentType{".svg", "image/svg+xml"},
    ContentType{".webp", "image/webp"},       ContentType{".ico", "image/x-icon"},
    ContentType{".tif", "image/tiff"},        ContentType{".tiff", "image/tiff"},
    ContentType{".jpg", "image/jpeg"},        ContentType{".jpeg", "image/jpeg"},
    ContentType{".mp4", "video/mp4"},         ContentType{".mpeg", "video/mpeg"},
    ContentType{".webm", "video/webm"},       ContentType{".mp3", "audio/mp3"},
    ContentType{".mpga", "audio/mpeg"},       ContentType{".weba", "audio/webm"},
    ContentType{".wav", "audio/wave"},        ContentType{".otf", "font/otf"},
    ContentType{".ttf", "font/ttf"},          ContentType{".woff", "font/woff"},
    ContentType{".woff2", "font/woff2"},      ContentType{".7z", "application/x-7z-compressed"},
    ContentType{".atom", "application/atom+xml"}, ContentType{".pdf", "application/pdf"},
    ContentType{".json", "application/json"}, ContentType{".rss", "application/rss+xml"},
    ContentType{".tar", "application/x-tar"}, ContentType{".xht", "application/xhtml+xml"},
    ContentType{".xhtml", "application/xhtml+xml"}, ContentType{".xslt", "application/xslt+xml"},
    ContentType{".xml", "application/xml"},   ContentType{".gz", "application/gzip"},
    ContentType{".zip", "application/zip"},  ContentType{".wasm", "application/wasm"},
};

const char* ContentTypeOf(const std::string& path)
{
    std::string_view view = path;
    for (const ContentType& entry : ContentTypes)
        if (view.size() > entry.extension.size() && view.ends_with(entry.extension))
            return entry.type;
    return "application/octet-stream";
}

void SetJson(httplib::Response& response, const std::string& body)
{
    response.status = 200;
    response.set_content(body, "application/json");
}

void Refuse(const httplib::Request& request, httplib::Response& response, int status, const char* reason)
{
    spdlog::debug("[HttpServer] Refused {} to {}: {}.", Utils::ToValidUtf8(request.path), request.remote_addr, reason);
    response.status = status;
}

// The header's value as sent: the library looks names up ignoring case and
// gives the first.
bool HasClientUserAgent(const httplib::Request& request)
{
    return request.has_header("User-Agent") && request.get_header_value("User-Agent") == HttpRoutes::ClientUserAgent;
}

void AnswerClient(const httplib::Request& request, httplib::Response& response)
{
    if (!HasClientUserAgent(request))
        return Refuse(request, response, 404, "not the game's User-Agent");
    Server& server = *ServerInstance;
    ClientSnapshot clients = server.clientManager ? server.clientManager->GetSnapshot() : ClientSnapshot{};
    std::string error = HttpRoutes::JoinError(HttpRoutes::QueryParameter(request.target, "version"), clients.count,
                                              server.settings->Get<int>("maxplayers"));
    std::vector<ResourceRow> rows;
    if (server.resourceManager)
        rows = server.resourceManager->GetResourceRows();
    std::vector<AddonRow> addons;
    if (server.addonManager)
        addons = server.addonManager->GetAddonRows();
    SetJson(response, HttpRoutes::ManifestJson(error, server.settings->Get<std::string>("hostname"), rows, addons));
}

void AnswerQuery(const httplib::Request& request, httplib::Response& response)
{
    if (!HasClientUserAgent(request))
        return Refuse(request, response, 404, "not the game's User-Agent");
    SetJson(response, HttpRoutes::QueryJson(CollectServerFigures()));
}

void AnswerStats(const std::string& token, const httplib::Request& request, httplib::Response& response)
{
    if (!request.has_header("X-Stats-Token") ||
        !HttpRoutes::TokenMatches(request.get_header_value("X-Stats-Token"), token))
        return Refuse(request, response, 401, "no matching X-Stats-Token");
    SetJson(response, HttpRoutes::StatsJson(ServerInstance->GetStats(), ServerVersion));
}

// Sets the status and "Content-Range" for the part of a file of `size` bytes
// that the request asks for; none when no part can be sent.
std::optional<HttpByteRange> ChoosePart(const httplib::Request& request, httplib::Response& response, uint64_t size)
{
    // A validator of an earlier copy cannot match, since this endpoint gives
    // none: the client gets the whole file rather than a part of another one.
    HttpByteRange range = request.has_header("If-Range") || !request.has_header("Range")
                              ? HttpByteRange{}
                              : ChooseByteRange(request.get_header_value("Range"), size);
    switch (range.kind)
    {
    case HttpByteRange::Kind::Unsatisfiable:
        response.status = 416;
        response.set_header("Content-Range", fmt::format("bytes */{}", size));
        return std::nullopt;
    case HttpByteRange::Kind::Part:
        response.status = 206;
        response.set_header("Content-Range",
                            fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
        return range;
    case HttpByteRange::Kind::Whole:
        break;
    }
    response.status = 200;
    return HttpByteRange{HttpByteRange::Kind::Whole, 0, size};
}

void SendPart(const httplib::Request& request, httplib::Response& response, std::shared_ptr<const int> fd,
              HttpByteRange part, const char* type)
{
    response.set_header("Content-Type", type);
    response.set_header("Content-Length", std::to_string(part.length));
    if (request.method != "HEAD")
        HttpRouter::SendFile(std::move(fd), part.first, part.length);
}

void AnswerException(const httplib::Request& request, httplib::Response& response, std::exception_ptr thrown)
{
    std::string path = Utils::ToValidUtf8(request.path);
    try
    {
        std::rethrow_exception(thrown);
    }
    catch (const std::exception& exception)
    {
        spdlog::error("[HttpServer] Exception in {}: {}", path, exception.what());
    }
    catch (...)
    {
        spdlog::error("[HttpServer] Unknown exception in {}.", path);
    }
    // The library would otherwise send the exception's text in a header.
    response.status = 500;
    response.headers.clear();
    response.body.clear();
}
}

HttpServer::HttpServer(const Settings& serverSettings)
    : settings(serverSettings),
      limits(EndpointLimits()),
      router(std::make_unique<HttpRouter>()),
      connections([this](httplib::Request request, bool close) { return router->Answer(std::move(request), close); },
                  limits, [this](const httplib::Request& request) { return AnswersAtOnce(request); })
{
    if (!router->is_valid())
    {
        spdlog::error("[HttpServer] Failed to create HTTP Server.");
        return;
    }
    listenThread = std::thread(&HttpServer::Listen, this);
    spdlog::info("[HttpServer] Created HTTP Server.");
}

HttpServer::~HttpServer()
{
    Stop();
}

void HttpServer::RegisterRoutes()
{
    router->Post(ClientRoute, AnswerClient);
    router->Get(QueryRoute, AnswerQuery);
    std::string token = settings.Get<std::string>("statstoken");
    if (!token.empty())
    {
        router->Get(StatsRoute, [token](const httplib::Request& request, httplib::Response& response) {
            AnswerStats(token, request, response);
        });
        spdlog::info("[HttpServer] Diagnostics available on {} (X-Stats-Token required).", StatsRoute);
    }
    router->set_exception_handler(AnswerException);
    router->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        return ServeMountedFile(request, response) ? httplib::Server::HandlerResponse::Handled
                                                   : httplib::Server::HandlerResponse::Unhandled;
    });
    // The connections bound what reaches the library already; these keep its
    // own answers in line with them (the "Keep-Alive" header, a body's limit).
    router->set_payload_max_length(limits.request.bodyBytes);
    router->set_keep_alive_timeout(limits.timeouts.silenceMs / 1000);
    router->set_keep_alive_max_count(limits.answersPerConnection);
}

void HttpServer::Listen()
{
    RegisterRoutes();
    int port = settings.Get<int>("port");
    std::string hostAddress = settings.Get<std::string>("hostaddress");
    spdlog::info("[HttpServer] HTTP Server listening now on port {}.", port);
    bool served = connections.Bind(hostAddress, port) && connections.Run();
    if (!served && !stopping)
        spdlog::error("[HttpServer] Failed to listen on {}:{}.", hostAddress, port);
}

void HttpServer::Stop()
{
    stopping = true;
    connections.Stop();
    if (listenThread.joinable())
        listenThread.join();
}

bool HttpServer::Mount(const std::string& prefix, const std::filesystem::path& folder)
{
    return mounts.Add(prefix, folder);
}

bool HttpServer::Unmount(const std::string& prefix)
{
    return mounts.Remove(prefix);
}

bool HttpServer::ServeMountedFile(const httplib::Request& request, httplib::Response& response) const
{
    if (!IsMountMethod(request.method))
        return false;
    HttpMountedFile file = mounts.Open(request.path);
    if (file.fd < 0)
        return false;
    // The file is streamed from the descriptor opened and checked above, so
    // neither a large file nor a link swapped in later changes what is sent.
    auto fd = std::shared_ptr<const int>(new int(file.fd), [](const int* descriptor) {
        ::close(*descriptor);
        delete descriptor;
    });
    if (std::optional<HttpByteRange> part = ChoosePart(request, response, file.size))
        SendPart(request, response, std::move(fd), *part, ContentTypeOf(file.path));
    return true;
}

// A mounted file's answer runs no script and waits on nothing but the local
// file system: the listen thread builds it. A path below a mount that names
// no file is answered by the routing, so the routes' own paths are left to
// the request threads, whatever is mounted.
bool HttpServer::AnswersAtOnce(const httplib::Request& request) const
{
    if (!IsMountMethod(request.method) ||
        std::find(RoutePaths.begin(), RoutePaths.end(), request.path) != RoutePaths.end())
        return false;
    return mounts.Covers(request.path);
}
