/*
 * Sends a heartbeat over one address family at a time and turns each reply into the time of the
 * next send and, when the outcome changes, a log line. Update first empties the inbox, then
 * decides whether to send; the transport posts on a pool thread and leaves its Result in that
 * inbox. No reply or a 5xx status backs off, a 200 with a boolean "listed" sets the interval, and
 * other answers count as refusals. Two failures on one family move the heartbeat to the other,
 * unless Init has ruled that one out.
 */
#include "net/Masterlist.h"

#include <algorithm>
#include <string_view>

#include <cpr/cpr.h>
#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <spdlog/spdlog.h>

#include "content/Resource.h"
#include "content/ResourceManager.h"
#include "core/Server.h"
#include "core/Utils.h"
#include "net/AddressResolve.h"
#include "net/ClientManager.h"
#include "script/HttpRequest.h"

namespace
{
constexpr const char* HeartbeatPath = "/v1/servers/heartbeat";
constexpr const char* FamilyNames[2] = {"IPv4", "IPv6"};
// Past this age a request is given up; otherwise a result that never came would keep inFlight set
// and stop the heartbeat for good.
constexpr int64_t LostAfterMs = 60000;
// Far above any reply the list gives; a larger one is cut off as a failure.
constexpr size_t MaxReplyBytes = 65536;
constexpr int64_t MinIntervalMs = 10000;
constexpr int64_t MaxIntervalMs = 600000;
constexpr int64_t RefusedDelayMs = 300000;
constexpr int64_t BannedDelayMs = 600000;
constexpr int64_t SwitchDelayMs = 30000;
// Indexed by the failures before this one: the first waits 30 s, the third 120 s, the fifth and
// later 300 s.
constexpr std::array<int64_t, 5> BackOffMs = {30000, 60000, 120000, 240000, 300000};

// None equals the zero a fresh report slot starts with, so the first real report differs from it
// and gets logged.
enum ReportKind
{
    None = 0,
    Listed = 1,
    NotListed = 2,
    Refused = 3,
    Unreachable = 4,
};

// The task owns the body and a share of the inbox and holds no reference to the Masterlist, so it
// can outlast it.
void SendOverHttps(std::string body, int family, std::shared_ptr<Masterlist::Inbox> inbox)
{
    (void)cpr::async([body = std::move(body), family, inbox = std::move(inbox)]() {
        cpr::Session session;
        session.SetUrl(cpr::Url{std::string(BWK_MASTERLIST_URL) + HeartbeatPath});
        session.SetHeader(cpr::Header{{"Content-Type", "application/json"},
                                      {"User-Agent", std::string("Brindlewick-Server/") + ServerVersion}});
        session.SetBody(cpr::Body{body});
        session.SetConnectTimeout(cpr::ConnectTimeout{5000});
        // Well below LostAfterMs, so a slow request normally reports its own time-out before
        // Update gives it up.
        session.SetTimeout(cpr::Timeout{10000});
        // The body carries the listing key: it goes to the configured host only.
        session.SetRedirect(cpr::Redirect{false});
        if (!std::string_view(BWK_MASTERLIST_CA_FILE).empty())
            session.SetSslOptions(cpr::Ssl(cpr::ssl::CaInfo{BWK_MASTERLIST_CA_FILE}));
        CURL* handle = session.GetCurlHolder()->handle;
        // Pins the request to one family; with a free choice the result could be booked under a
        // family that was not used.
        curl_easy_setopt(handle, CURLOPT_IPRESOLVE, family == 0 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
        LimitCurlProtocols(handle, "https");
        std::string reply;
        // Returning false makes curl abort the transfer, which ends in the error branch below. The
        // size is checked before appending, so the reply never grows past the limit. Post blocks
        // until done, so the reference to the local string stays valid.
        session.SetWriteCallback(cpr::WriteCallback{[&reply](const std::string_view& data, intptr_t) {
            if (reply.size() + data.size() > MaxReplyBytes)
                return false;
            reply.append(data);
            return true;
        }});
        cpr::Response response = session.Post();

        // Status stays 0 unless the whole reply arrived, and HandleResponse takes 0 as
        // unreachable.
        Masterlist::Result result;
        result.family = family;
        // A reply cut off half-way (time-out, oversized) keeps its real status:
        // it counts as no reply, never as an answer read from half a body.
        if (response.error.code == cpr::ErrorCode::OK)
        {
            result.status = response.status_code;
            result.body = std::move(reply);
        }
        else
            result.error = response.error.message.empty() ? "request failed" : response.error.message;
        inbox->Put(std::move(result));
    });
}

// Reads object[outer][inner]; a missing or wrongly typed step gives an empty string. Types are
// checked before each lookup because FindMember needs an object.
std::string StringMember(const rapidjson::Value& object, const char* outer, const char* inner)
{
    if (!object.IsObject())
        return {};
    auto found = object.FindMember(outer);
    if (found == object.MemberEnd() || !found->value.IsObject())
        return {};
    auto member = found->value.FindMember(inner);
    if (member == found->value.MemberEnd() || !member->value.IsString())
        return {};
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// Needs an object. On a missing or non-boolean member `out` keeps the caller's default.
bool BoolMember(const rapidjson::Value& object, const char* name, bool& out)
{
    auto found = object.FindMember(name);
    if (found == object.MemberEnd() || !found->value.IsBool())
        return false;
    out = found->value.GetBool();
    return true;
}

void WriteStrings(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* key,
                  const std::vector<std::string>& values)
{
    writer.Key(key);
    writer.StartArray();
    for (const std::string& value : values)
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    writer.EndArray();
}
}

void Masterlist::Inbox::Put(Result fresh)
{
    std::lock_guard guard(mutex);
    // There is one slot: a newer result replaces one not yet taken.
    result = std::move(fresh);
}

std::optional<Masterlist::Result> Masterlist::Inbox::Take()
{
    std::lock_guard guard(mutex);
    std::optional<Result> taken = std::move(result);
    // A moved-from optional still holds a value, so without the reset the same status would be
    // handled again on every tick.
    result.reset();
    return taken;
}

Masterlist::Masterlist() : Masterlist(Utils::GetTimeMs, SendOverHttps) {}

Masterlist::Masterlist(Clock clock, Transport transport) : clock(std::move(clock)), transport(std::move(transport)) {}

void Masterlist::Update()
{
    if (!ServerInstance || !ServerInstance->settings)
        return;
    const Settings& settings = *ServerInstance->settings;
    if (!settings.Get<bool>("listed"))
        return;
    Update(true, settings.Get<std::string>("hostaddress"));
}

void Masterlist::Update(bool listed, const std::string& hostAddress)
{
    if (!listed)
        return;
    // The bind address is read once, on the first listed tick; later changes to it do not alter
    // the families.
    if (!initialized)
        Init(hostAddress);
    int64_t now = clock();
    // Taken before the inFlight check, so a reply frees the way for a send in the same tick if its
    // new nextSend is already due.
    if (std::optional<Result> result = inbox->Take())
    {
        inFlight = false;
        HandleResponse(*result, now);
    }
    if (inFlight)
    {
        if (now - sentAt < LostAfterMs)
            return;
        inFlight = false;
    }
    // nextSend starts at 0, so the first listed tick sends without waiting.
    if (now >= nextSend)
        Send(now);
}

void Masterlist::Init(const std::string& hostAddress)
{
    initialized = true;
    Endpoint endpoint;
    // A failed lookup or a dual-stack socket leaves both families enabled, starting with IPv4. The
    // body names a port but no address, so a single-family server announces over the family it
    // listens on.
    if (!AddressResolve::ResolveBindAddress(hostAddress, endpoint) || endpoint.dualStack)
        return;
    if (endpoint.family == AF_INET)
    {
        enabled[1] = false;
        family = 0;
    }
    else
    {
        enabled[0] = false;
        family = 1;
    }
}

void Masterlist::Send(int64_t now)
{
    int sentFamily = family;
    std::string body = BuildBody(CollectFigures());
    inFlight = true;
    sentAt = now;
    // Provisional: a reply overwrites it. If the request is lost instead, 60 s have passed by
    // then, so with a 30 s interval the next send follows at once.
    nextSend = now + interval;
    transport(std::move(body), sentFamily, inbox);
}

void Masterlist::HandleResponse(const Result& result, int64_t now)
{
    // Redirects and 4xx replies are answers from the list, so they go on to the refusal path
    // below.
    if (result.status <= 0 || result.status >= 500)
    {
        HandleUnreachable(result, now);
        ReportNextSend(now);
        return;
    }
    // An answer of any kind restarts the back-off, but familyFailures is cleared only by a listing
    // or a switch.
    failures = 0;
    std::string_view text = result.body;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    rapidjson::Document document;
    // Iterative: a deeply nested reply must not exhaust the main thread's stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    bool parsed = !document.HasParseError() && document.IsObject();
    bool listed = false;
    // A 200 without a usable "listed" falls through to HandleRefusal.
    if (result.status == 200 && parsed && BoolMember(document, "listed", listed))
    {
        const rapidjson::Value& root = document;
        auto found = root.FindMember("interval");
        // Seconds become milliseconds within bounds: 5 gives 10000, 45 gives 45000, 3600 gives
        // 600000. Widening before the multiplication prevents overflow; a missing or non-integer
        // value keeps the current interval.
        if (found != root.MemberEnd() && found->value.IsInt())
            interval = std::max(std::min(int64_t{found->value.GetInt()} * 1000, MaxIntervalMs), MinIntervalMs);
        // Counted from the send, so the reply's delay does not stretch the period: sent at 100000
        // and answered at 102000, a 30 s interval gives 130000.
        nextSend = sentAt + interval;
        const char* name = FamilyNames[result.family];
        std::string reason = StringMember(document, "reason", "message");
        if (listed)
        {
            familyFailures = 0;
            // Forgets the other family's last message, so the same trouble there is logged anew if
            // it returns.
            reports[1 - result.family] = {None, {}};
            bool verified = false;
            BoolMember(document, "verified", verified);
            if (verified)
                Report(result.family, Listed, spdlog::level::info,
                       fmt::format("This server is on the server list with its check mark ({}).", name));
            else if (!reason.empty())
                Report(result.family, Listed, spdlog::level::warn,
                       fmt::format("This server is on the server list ({}), but without its check mark. {}", name,
                                   reason));
            else
                Report(result.family, Listed, spdlog::level::info,
                       fmt::format("This server is on the server list ({}). Add a listing key from {} to get a check "
                                   "mark and describe it.",
                                   name, BWK_MASTERLIST_PORTAL));
        }
        else
        {
            Report(result.family, NotListed, spdlog::level::warn,
                   fmt::format("This server is not on the server list. {}",
                               reason.empty() ? "The server list gave no reason." : reason));
            // Must follow the nextSend assignment, which a switch may bring forward.
            SwitchFamily(result.family, now);
        }
        ReportNextSend(now);
        return;
    }
    std::string code = parsed ? StringMember(document, "error", "code") : std::string();
    std::string message = parsed ? StringMember(document, "error", "message") : std::string();
    HandleRefusal(result, code, message.empty() ? "No details given." : message, now);
    ReportNextSend(now);
}

void Masterlist::HandleUnreachable(const Result& result, int64_t now)
{
    nextSend = now + BackOffMs[std::min<size_t>(failures, BackOffMs.size() - 1)];
    // Stops at the table's size, so a long outage cannot overflow the counter.
    failures = std::min(failures + 1, static_cast<int>(BackOffMs.size()));
    std::string detail = result.status != 0 ? fmt::format("HTTP {}", result.status) : result.error;
    Report(result.family, Unreachable, spdlog::level::warn,
           fmt::format("Could not reach the server list over {} ({}). Trying again.", FamilyNames[result.family],
                       detail));
    // On a second failure the 60 s back-off just set is cut to 30 s by the switch, and failures
    // returns to 0.
    SwitchFamily(result.family, now);
}

void Masterlist::HandleRefusal(const Result& result, const std::string& code, const std::string& message,
                               int64_t now)
{
    // A refusal neither counts against the family nor changes the interval.
    nextSend = now + (code == "banned" ? BannedDelayMs : RefusedDelayMs);
    Report(result.family, Refused, spdlog::level::err,
           fmt::format("The server list refused this server (HTTP {}). {}", result.status, message));
}

void Masterlist::Report(int which, int kind, spdlog::level::level_enum level, const std::string& text)
{
    auto& slot = reports[which];
    // Each family remembers its last message: repeated HTTP 503 failures log once, while a
    // following HTTP 502 logs again.
    if (slot.first == kind && slot.second == text)
        return;
    spdlog::log(level, "[MasterList] {}", text);
    slot = {kind, text};
}

void Masterlist::SwitchFamily(int which, int64_t now)
{
    int other = 1 - which;
    // A late result for a family already left does not count against the current one.
    if (which != family || !enabled[other])
        return;
    // The first failure is just counted; the second passes this test and switches.
    if (familyFailures++ == 0)
        return;
    familyFailures = 0;
    family = other;
    failures = 0;
    // Only ever brings the send forward: a wait of 600 s shrinks to 30 s, a shorter one stays.
    nextSend = std::min(nextSend, now + SwitchDelayMs);
    spdlog::debug("[MasterList] Announcing over {} from now on.", FamilyNames[family]);
}

void Masterlist::ReportNextSend(int64_t now) const
{
    spdlog::debug("[MasterList] Next heartbeat over {} in {} ms.", FamilyNames[family], nextSend - now);
}

std::string Masterlist::BuildBody(const HeartbeatFigures& figures)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("port");
    writer.Int(figures.port);
    writer.Key("version");
    writer.String(ServerVersion);
    writer.Key("name");
    writer.String(figures.info.name.data(), static_cast<rapidjson::SizeType>(figures.info.name.size()));
    writer.Key("episode");
    writer.Int(figures.info.episode);
    writer.Key("players");
    writer.Uint64(figures.info.players);
    writer.Key("maxPlayers");
    writer.Int(figures.info.maxplayers);
    WriteStrings(writer, "playerList", figures.info.playerlist);
    WriteStrings(writer, "resources", figures.info.resources);
    WriteStrings(writer, "addons", figures.info.addons);
    writer.Key("downloadSize");
    writer.Uint64(figures.info.downloadSize);
    // Without a listing key the member is left out rather than sent empty.
    if (!figures.key.empty())
    {
        writer.Key("key");
        writer.String(figures.key.data(), static_cast<rapidjson::SizeType>(figures.key.size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Without a server or its settings the port stays 0 and the key empty.
HeartbeatFigures Masterlist::CollectFigures()
{
    HeartbeatFigures figures;
    figures.info = CollectServerFigures();
    if (ServerInstance && ServerInstance->settings)
    {
        figures.port = ServerInstance->settings->Get<int>("port");
        figures.key = ServerInstance->settings->Get<std::string>("listingkey");
    }
    return figures;
}

void Masterlist::JoinRequests()
{
    // The request's 10 s time-out bounds how long a running one can hold this up.
    cpr::async::cleanup();
}
