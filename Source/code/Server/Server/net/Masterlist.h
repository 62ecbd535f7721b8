// Masterlist: announces the server to the master list. The schedule, the
// reading of replies and the choice of address family run on the main thread;
// only the request itself runs on the HTTP client's thread pool, and its
// result comes back through the shared inbox.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "net/ServerFigures.h"

// The server figures the heartbeat carries: those server browsers see, the
// game port and the listing key.
struct HeartbeatFigures
{
    int32_t port = 0;
    ServerFigures info;
    std::string key;
};

class Masterlist
{
public:
    struct Result
    {
        int family = 0;
        int64_t status = 0;
        std::string body;
        std::string error;
    };

    // Shared with every request in flight, so that a request ending while the
    // process exits writes into memory that is still there.
    class Inbox
    {
    public:
        void Put(Result result);
        std::optional<Result> Take();

    private:
        std::mutex mutex;
        std::optional<Result> result;
    };

    using Clock = std::function<int64_t()>;
    using Transport = std::function<void(std::string body, int family, std::shared_ptr<Inbox> inbox)>;

    Masterlist();
    Masterlist(Clock clock, Transport transport);

    // Every tick: reads `listed` and `hostaddress` from the settings.
    void Update();
    void Update(bool listed, const std::string& hostAddress);
    void HandleResponse(const Result& result, int64_t now);

    int64_t NextSendMs() const { return nextSend; }
    int64_t IntervalMs() const { return interval; }
    int CurrentFamily() const { return family; }
    bool InFlight() const { return inFlight; }
    bool FamilyEnabled(int which) const { return enabled[which]; }

    static std::string BuildBody(const HeartbeatFigures& figures);
    static HeartbeatFigures CollectFigures();
    // Joins the HTTP client's thread pool; a request still running ends first.
    static void JoinRequests();

private:
    void Init(const std::string& hostAddress);
    void Send(int64_t now);
    void HandleUnreachable(const Result& result, int64_t now);
    void HandleRefusal(const Result& result, const std::string& code, const std::string& message, int64_t now);
    void Report(int which, int kind, spdlog::level::level_enum level, const std::string& text);
    void SwitchFamily(int which, int64_t now);
    void ReportNextSend(int64_t now) const;

    Clock clock;
    Transport transport;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    bool initialized = false;
    std::array<bool, 2> enabled{true, true};
    int family = 0;
    int familyFailures = 0;
    bool inFlight = false;
    int64_t sentAt = 0;
    int64_t nextSend = 0;
    int64_t interval = 30000;
    int failures = 0;
    std::array<std::pair<int, std::string>, 2> reports{};
};
