/*
 * Turns a script's method word, headers and body into one blocking cpr request and its outcome
 * into a status and a text. Callers parse the method and prepare and check the headers first,
 * since the request itself repeats none of these checks. The body is collected by a write callback
 * that enforces the size limit, and any transport error discards what had arrived. Nothing is
 * shared between calls except a constant table.
 */
#include "script/HttpRequest.h"

#include <array>

#include <cpr/cpr.h>
#include <spdlog/spdlog.h>

#include "core/Utils.h"

namespace
{
struct MethodEntry
{
    HttpMethod method;
    const char* word;
    const char* name;
};

// Searched from either side: by word for scripts, by value for log names. A new method needs a row
// here, the array size raised and a case in Send.
constexpr std::array<MethodEntry, 7> Methods = {{
    {HttpMethod::Get, "get", "GET"},
    {HttpMethod::Post, "post", "POST"},
    {HttpMethod::Put, "put", "PUT"},
    {HttpMethod::Head, "head", "HEAD"},
    {HttpMethod::Delete, "delete", "DELETE"},
    {HttpMethod::Patch, "patch", "PATCH"},
    {HttpMethod::Options, "options", "OPTIONS"},
}};

bool IsSafeHeaderText(std::string_view text)
{
    // The length 3 is given explicitly because a view built from the bare literal would end at the
    // NUL and leave it out of the search.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

cpr::Response Send(cpr::Session& session, HttpMethod method)
{
    switch (method)
    {
    case HttpMethod::Get: return session.Get();
    case HttpMethod::Post: return session.Post();
    case HttpMethod::Put: return session.Put();
    case HttpMethod::Head: return session.Head();
    case HttpMethod::Delete: return session.Delete();
    case HttpMethod::Patch: return session.Patch();
    case HttpMethod::Options: return session.Options();
    }
    return {};
}
}

// Compares byte for byte: "get" gives Get, while "GET" or "Get" gives nothing.
std::optional<HttpMethod> ParseHttpMethod(std::string_view word)
{
    for (const MethodEntry& entry : Methods)
        if (word == entry.word)
            return entry.method;
    return std::nullopt;
}

const char* HttpMethodName(HttpMethod method)
{
    for (const MethodEntry& entry : Methods)
        if (entry.method == method)
            return entry.name;
    return "UNK";
}

void PrepareHttpHeaders(HttpHeaderMap& headers, const std::string& contentType)
{
    // emplace leaves an existing key alone. The map is case-sensitive, so a script's
    // "Content-Type" stays beside the added key until PerformHttpRequest merges the two.
    headers.emplace("content-type", contentType);
}

bool AreHttpHeadersSafe(const HttpHeaderMap& headers)
{
    for (const auto& [name, value] : headers)
        if (!IsSafeHeaderText(name) || !IsSafeHeaderText(value))
            return false;
    return true;
}

// Must run before the transfer starts. The "*" matches every host, which overrides proxy variables
// in the environment.
void LimitCurlProtocols(CURL* handle, const char* protocols)
{
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
}

HttpAnswer PerformHttpRequest(const std::string& url, HttpMethod method, const std::string& body,
                              const HttpHeaderMap& headers, int32_t timeoutMs)
{
    // Script texts may hold line breaks and megabytes: escaped and cut.
    spdlog::trace("[HttpRequest] Post to {} with method {}: {}", Utils::EscapeLogText(url), HttpMethodName(method),
                  Utils::EscapeLogText(body));
    // A session for each call keeps requests on different threads apart, at the price of a new
    // connection every time.
    cpr::Session session;
    session.SetUrl(cpr::Url{url});
    // The header set ignores case: inserted in byte order, the first of equal
    // names wins, so a script's "Content-Type" beats the added "content-type".
    cpr::Header set;
    for (const auto& entry : headers)
        set.insert(entry);
    session.SetHeader(set);
    session.SetBody(cpr::Body{body});
    session.SetTimeout(cpr::Timeout{timeoutMs});
    LimitCurlProtocols(session.GetCurlHolder()->handle, "http,https");
    std::string text;
    // With this callback the body lands in `text`, not in the response. Returning false aborts the
    // transfer, which then counts as an error below. Exactly 16777216 bytes still pass; one more
    // does not.
    session.SetWriteCallback(cpr::WriteCallback{[&text](const std::string_view& data, intptr_t) {
        if (text.size() + data.size() > HttpMaxAnswerBytes)
            return false;
        text.append(data);
        return true;
    }});
    cpr::Response response = Send(session, method);
    // A time-out or a cut-off mid-body keeps the real status: half an answer
    // is no answer.
    if (response.error.code != cpr::ErrorCode::OK)
    {
        spdlog::debug("[HttpRequest] {} request got no answer: {}", HttpMethodName(method), response.error.message);
        return {};
    }
    // An HTTP error such as 404 that arrived whole is an answer too and keeps its status and text.
    return {response.status_code, std::move(text)};
}
