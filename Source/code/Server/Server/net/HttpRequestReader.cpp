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
    while (!text.empty() && IsHeaderBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsHeaderBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Lower(x) == Lower(y);
           });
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

std::string HttpRequestReader::TakeRequest()
{
    std::string request = std::move(head);
    request += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    request += body;
    Reset();
    return request;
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
        if (!NextLine(line, limits.lineBytes, 414))
            return false;
        // An empty line before a request is what some clients leave after a body.
        return line.empty() || OnRequestLine(line);
    case Stage::Fields:
        if (!NextLine(line, limits.lineBytes, 431))
            return false;
        return line.empty() ? OnHeadEnd() : OnField(line);
    case Stage::Body:
        return TakeBody(Stage::Done);
    case Stage::ChunkSize:
        return NextLine(line, limits.lineBytes, 400) && OnChunkSize(line);
    case Stage::ChunkData:
        return TakeBody(Stage::ChunkEnd);
    case Stage::ChunkEnd:
        if (!NextLine(line, limits.lineBytes, 400))
            return false;
        stage = Stage::ChunkSize;
        return line.empty() || Refuse(400);
    case Stage::Trailer:
        if (!NextLine(line, limits.lineBytes, 431))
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
bool HttpRequestReader::NextLine(std::string_view& line, size_t limit, int tooLong)
{
    size_t end = pending.find('\n', consumed);
    size_t length = end == std::string::npos ? pending.size() - consumed : end - consumed + 1;
    if (length > limit)
        return Refuse(tooLong);
    if (end == std::string::npos)
        return false;
    line = std::string_view(pending).substr(consumed, end - consumed);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    consumed = end + 1;
    if (stage == Stage::RequestLine || stage == Stage::Fields || stage == Stage::Trailer)
    {
        headBytes += length;
        if (headBytes > limits.headBytes)
            return Refuse(431);
    }
    return true;
}

bool HttpRequestReader::OnRequestLine(std::string_view line)
{
    head.assign(line);
    head += "\r\n";
    stage = Stage::Fields;
    return true;
}

bool HttpRequestReader::CountField(std::string_view line)
{
    if (++fields > limits.fields)
        return Refuse(431);
    size_t colon = line.find(':');
    return (colon != std::string_view::npos && IsFieldName(line.substr(0, colon))) || Refuse(400);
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
            return Refuse(400);
        uint64_t given = 0;
        for (char c : value)
            given = Saturated(given, 10, c - '0', limits.bodyBytes + 1);
        if (hasLength && given != length)
            return Refuse(400);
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
        head.append(line);
        head += "\r\n";
    }
    return true;
}

bool HttpRequestReader::OnHeadEnd()
{
    // Both framings at once is how one request is smuggled inside another.
    if (chunked && hasLength)
        return Refuse(400);
    if (unknownCoding)
        return Refuse(501);
    // No route reads a compressed body, and inflating one first is how a
    // small request grows the server by a thousand times its size.
    if (encoded && (chunked || length > 0))
        return Refuse(415);
    if (length > limits.bodyBytes)
        return Refuse(413);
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
        return Refuse(400);
    if (size == 0)
    {
        stage = Stage::Trailer;
        return true;
    }
    if (size > limits.bodyBytes - body.size())
        return Refuse(413);
    bodyLeft = size;
    stage = Stage::ChunkData;
    return true;
}

// Takes what has come of the body or chunk; once it is all in, goes on to `next`.
bool HttpRequestReader::TakeBody(Stage next)
{
    size_t count = std::min(bodyLeft, pending.size() - consumed);
    body.append(pending, consumed, count);
    consumed += count;
    bodyLeft -= count;
    if (bodyLeft > 0)
        return false;
    stage = next;
    return true;
}

bool HttpRequestReader::Refuse(int status)
{
    refusal = status;
    return false;
}

void HttpRequestReader::Reset()
{
    stage = Stage::RequestLine;
    head.clear();
    body.clear();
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
