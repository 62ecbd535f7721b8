#include "net/HttpRequestReader.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/Utils.h"

namespace
{
struct Refusal
{
    int status;
    const char* reason;
};

constexpr std::array Refusals{
    Refusal{400, "Bad Request"},
    Refusal{413, "Payload Too Large"},
    Refusal{414, "URI Too Long"},
    Refusal{415, "Unsupported Media Type"},
    Refusal{431, "Request Header Fields Too Large"},
    Refusal{501, "Not Implemented"},
};

bool IsHeaderBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view TrimHeaderBlanks(std::string_view text)
{
    return HttpTrimBlanks(text);
}

bool SameText(std::string_view a, std::string_view b)
{
    return HttpSameText(a, b);
}

// A blank or a control character in a name would let a field such as
// "Content-Length : 5" or a folded line pass for something else.
bool IsFieldName(std::string_view name)
{
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f;
    });
}

// Numbers stop growing just above the largest one allowed, so that no
// length overflows and any length past the bound stays past it.
uint64_t Saturated(uint64_t value, int base, int digit, uint64_t cap)
{
    return std::min<uint64_t>(value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit), cap);
}

// The methods the library routes; any other is a request it cannot answer.
constexpr std::array<std::string_view, 10> RequestMethods{"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

bool HasToken(std::string_view list, std::string_view token)
{
    while (!list.empty())
    {
        size_t comma = list.find(',');
        if (SameText(TrimHeaderBlanks(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}
}

std::string_view HttpTrimBlanks(std::string_view text)
{
    while (!text.empty() && IsHeaderBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsHeaderBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool HttpSameText(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string HttpPercentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (plusIsSpace && text[i] == '+')
            out += ' ';
        else if (text[i] == '%' && i + 2 < text.size() && Utils::HexDigitValue(text[i + 1]) >= 0 &&
                 Utils::HexDigitValue(text[i + 2]) >= 0)
        {
            out += static_cast<char>(Utils::HexDigitValue(text[i + 1]) * 16 + Utils::HexDigitValue(text[i + 2]));
            i += 2;
        }
        else
            out += text[i];
    }
    return out;
}

HttpRequestReader::HttpRequestReader(HttpRequestLimits requestLimits) : limits(requestLimits)
{
}

HttpRequestReader::Progress HttpRequestReader::Add(std::string_view bytes)
{
    if (refusal == 0)
    {
        pending.append(bytes);
        while (stage != Stage::Done && refusal == 0 && Step())
        {
        }
        pending.erase(0, consumed);
        consumed = 0;
    }
    if (refusal != 0)
        return Progress::Refused;
    return stage == Stage::Done ? Progress::Complete : Progress::Reading;
}

bool HttpRequestReader::Started() const
{
    return headBytes > 0 || !pending.empty();
}

bool HttpRequestReader::TakeContinue()
{
    bool waitingForBody = stage == Stage::Body || stage == Stage::ChunkSize || stage == Stage::ChunkData;
    if (!expectsContinue || continueTaken || !waitingForBody)
        return false;
    continueTaken = true;
    return true;
}

httplib::Request HttpRequestReader::TakeRequest()
{
    httplib::Request whole = std::move(request);
    Reset();
    return whole;
}

std::string HttpRequestReader::RefusalAnswer() const
{
    const char* reason = "Bad Request";
    for (const Refusal& entry : Refusals)
        if (entry.status == refusal)
            reason = entry.reason;
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", refusal, reason);
}

bool HttpRequestReader::Step()
{
    std::string_view line;
    switch (stage)
    {
    case Stage::RequestLine:
        if (!NextLine(line, limits.lineBytes, 414, "a request line past the bound"))
            return false;
        // An empty line before a request is what some clients leave after a body.
        return line.empty() || OnRequestLine(line);
    case Stage::Fields:
        if (!NextLine(line, limits.lineBytes, 431, "a field line past the bound"))
            return false;
        return line.empty() ? OnHeadEnd() : OnField(line);
    case Stage::Body:
        return TakeBody(Stage::Done);
    case Stage::ChunkSize:
        return NextLine(line, limits.lineBytes, 400, "a chunk size line past the bound") && OnChunkSize(line);
    case Stage::ChunkData:
        return TakeBody(Stage::ChunkEnd);
    case Stage::ChunkEnd:
        if (!NextLine(line, limits.lineBytes, 400, "a chunk end line past the bound"))
            return false;
        stage = Stage::ChunkSize;
        return line.empty() || Refuse(400, "a chunk longer than its size");
    case Stage::Trailer:
        if (!NextLine(line, limits.lineBytes, 431, "a trailer line past the bound"))
            return false;
        // Trailer fields are bounded like the head's and dropped: no route
        // reads one.
        if (!line.empty())
            return CountField(line);
        stage = Stage::Done;
        return true;
    case Stage::Done:
        break;
    }
    return false;
}

// The next line without its end (LF, or CR LF); false while it has not all
// come, or when it is longer than `limit` (then the request is refused with
// `tooLong`). Lines of the head count towards the head's size.
bool HttpRequestReader::NextLine(std::string_view& line, size_t limit, int tooLong, const char* what)
{
    size_t end = pending.find('\n', consumed);
    size_t length = end == std::string::npos ? pending.size() - consumed : end - consumed + 1;
    if (length > limit)
        return Refuse(tooLong, what);
    if (end == std::string::npos)
        return false;
    line = std::string_view(pending).substr(consumed, end - consumed);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    consumed = end + 1;
    // A CR or a NUL inside a line would reach the routes in a method, target
    // or field value as a break that no client may send, and that a logger or
    // another reader of the head would take for the end of a line.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
        return Refuse(400, "a CR or NUL inside a line");
    if (stage == Stage::RequestLine || stage == Stage::Fields || stage == Stage::Trailer)
    {
        headBytes += length;
        if (headBytes > limits.headBytes)
            return Refuse(431, "a head past the bound");
    }
    return true;
}

// "METHOD target HTTP/1.x", one blank between each.
bool HttpRequestReader::OnRequestLine(std::string_view line)
{
    size_t firstBlank = line.find(' ');
    size_t lastBlank = line.rfind(' ');
    if (firstBlank == std::string_view::npos || lastBlank == firstBlank)
        return Refuse(400, "a malformed request line");
    std::string_view method = line.substr(0, firstBlank);
    std::string_view target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
    std::string_view version = line.substr(lastBlank + 1);
    if (std::find(RequestMethods.begin(), RequestMethods.end(), method) == RequestMethods.end())
        return Refuse(400, "an unknown method");
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return Refuse(400, "an unknown version");
    if (target.empty() || target.find(' ') != std::string_view::npos)
        return Refuse(400, "a malformed request target");
    request.method.assign(method);
    request.target.assign(target);
    request.version.assign(version);
    request.path = HttpPercentDecode(target.substr(0, target.find('?')), false);
    stage = Stage::Fields;
    return true;
}

bool HttpRequestReader::CountField(std::string_view line)
{
    if (++fields > limits.fields)
        return Refuse(431, "more fields than the bound");
    size_t colon = line.find(':');
    return (colon != std::string_view::npos && IsFieldName(line.substr(0, colon))) ||
           Refuse(400, "a malformed field");
}

// The fields that frame or encode the body are read here and not passed on:
// the request goes on framed by its length alone.
bool HttpRequestReader::OnField(std::string_view line)
{
    if (!CountField(line))
        return false;
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimHeaderBlanks(line.substr(colon + 1));
    if (SameText(name, "Content-Length"))
    {
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return Refuse(400, "a length that is no number");
        uint64_t given = 0;
        for (char c : value)
            given = Saturated(given, 10, c - '0', limits.bodyBytes + 1);
        if (hasLength && given != length)
            return Refuse(400, "two different lengths");
        hasLength = true;
        length = given;
    }
    else if (SameText(name, "Transfer-Encoding"))
    {
        // Only a plain chunked body is read; any other coding is one that
        // this server would have to undo first.
        unknownCoding = unknownCoding || chunked || !SameText(value, "chunked");
        chunked = true;
    }
    else if (SameText(name, "Content-Encoding"))
        encoded = encoded || !(value.empty() || SameText(value, "identity"));
    else if (SameText(name, "Expect") && SameText(value, "100-continue"))
        expectsContinue = true;
    else
    {
        if (SameText(name, "Connection"))
        {
            asksToClose = asksToClose || HasToken(value, "close");
            asksToStay = asksToStay || HasToken(value, "keep-alive");
        }
        // The value as sent: only the blanks between the colon and it go.
        std::string_view sent = line.substr(colon + 1);
        while (!sent.empty() && IsHeaderBlank(sent.front()))
            sent.remove_prefix(1);
        request.headers.emplace(std::string(name), std::string(sent));
    }
    return true;
}

bool HttpRequestReader::OnHeadEnd()
{
    // Both framings at once is how one request is smuggled inside another.
    if (chunked && hasLength)
        return Refuse(400, "both a length and chunks");
    if (unknownCoding)
        return Refuse(501, "a transfer coding other than chunked");
    // No route reads a compressed body, and inflating one first is how a
    // small request grows the server by a thousand times its size.
    if (encoded && (chunked || length > 0))
        return Refuse(415, "a compressed body");
    if (length > limits.bodyBytes)
        return Refuse(413, "a body past the bound");
    closeAfter = asksToClose || (request.version == "HTTP/1.0" && !asksToStay);
    bodyLeft = length;
    stage = chunked ? Stage::ChunkSize : length > 0 ? Stage::Body : Stage::Done;
    return true;
}

bool HttpRequestReader::OnChunkSize(std::string_view line)
{
    size_t digits = 0;
    uint64_t size = 0;
    for (; digits < line.size() && Utils::HexDigitValue(line[digits]) >= 0; ++digits)
        size = Saturated(size, 16, Utils::HexDigitValue(line[digits]), limits.bodyBytes + 1);
    std::string_view rest = TrimHeaderBlanks(line.substr(digits));
    if (digits == 0 || !(rest.empty() || rest.front() == ';'))
        return Refuse(400, "a malformed chunk size");
    if (size == 0)
    {
        stage = Stage::Trailer;
        return true;
    }
    if (size > limits.bodyBytes - request.body.size())
        return Refuse(413, "a body past the bound");
    bodyLeft = size;
    stage = Stage::ChunkData;
    return true;
}

// Takes what has come of the body or chunk; once it is all in, goes on to `next`.
bool HttpRequestReader::TakeBody(Stage next)
{
    size_t count = std::min(bodyLeft, pending.size() - consumed);
    request.body.append(pending, consumed, count);
    consumed += count;
    bodyLeft -= count;
    if (bodyLeft > 0)
        return false;
    stage = next;
    return true;
}

bool HttpRequestReader::Refuse(int status, const char* reason)
{
    refusal = status;
    refusalReason = reason;
    return false;
}

void HttpRequestReader::Reset()
{
    stage = Stage::RequestLine;
    request = httplib::Request();
    asksToClose = false;
    asksToStay = false;
    headBytes = 0;
    fields = 0;
    bodyLeft = 0;
    hasLength = false;
    length = 0;
    chunked = false;
    encoded = false;
    expectsContinue = false;
    continueTaken = false;
}
