// HttpRequest: one outbound HTTP request of a script, performed with cpr over
// libcurl and blocking until it ends. The method table, the header set the
// natives build, and the limits every request of the server runs under.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

enum class HttpMethod : int32_t
{
    Get = 0,
    Post = 1,
    Put = 2,
    Head = 3,
    Delete = 4,
    Patch = 5,
    Options = 6,
};

using HttpHeaderMap = std::map<std::string, std::string>;

struct HttpAnswer
{
    int64_t status = 0;
    std::string text;
};

// Total time of one request, connection included: below the 5 s call budget.
// HTTP.Request, which blocks inside a script call, waits no longer than what
// is left of that call's budget.
constexpr int32_t HttpRequestTimeoutMs = 4000;
// Far above any answer a script works with; a larger one is cut off and
// counts as no answer, so a hostile server cannot fill the server's memory.
constexpr size_t HttpMaxAnswerBytes = size_t{16} * 1024 * 1024;

// The exact lower-case script word; none for any other.
std::optional<HttpMethod> ParseHttpMethod(std::string_view word);
// "GET", "POST", ...; "UNK" for a value outside the table.
const char* HttpMethodName(HttpMethod method);

// Adds "content-type" unless the script gave that key written exactly so.
void PrepareHttpHeaders(HttpHeaderMap& headers, const std::string& contentType);
// False when a name or value holds CR, LF or NUL: libcurl would send them as
// they are, letting a script's text split one header into several.
bool AreHttpHeadersSafe(const HttpHeaderMap& headers);

// Only the given protocols (a libcurl list such as "http,https"), for the
// first URL and every redirect, and never a proxy from the environment: the
// server's requests go where their URL says.
void LimitCurlProtocols(CURL* handle, const char* protocols);

// Any thread. Status 0 and an empty text when no whole answer came within
// `timeoutMs` (more than 0).
HttpAnswer PerformHttpRequest(const std::string& url, HttpMethod method, const std::string& body,
                              const HttpHeaderMap& headers, int32_t timeoutMs = HttpRequestTimeoutMs);
