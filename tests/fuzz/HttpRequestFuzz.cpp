// The bytes an HTTP client sends on one connection, read request after
// request. The first input byte picks how the rest arrives (in one piece, or
// in pieces of a few bytes), the rest is the stream. Whatever it holds:
// - the requests and the refusal read are the same however the bytes were cut;
// - every request keeps inside the bounds, its method, version and target
//   are ones a route can take, and no field of its head holds a CR, an LF or
//   a NUL, which would let the routes see another head than the one sent;
// - a request that asks to close its connection, or speaks HTTP/1.0 and says
//   nothing, closes it;
// - a request written out again in plain framing reads back the same;
// - a range asked for lies inside the file, whatever the file's size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "net/HttpByteRange.h"
#include "net/HttpRequestReader.h"

namespace
{
// Small bounds, so that inputs of a few hundred bytes meet each of them.
constexpr HttpRequestLimits Limits{64, 6, 256, 128};
constexpr size_t MaxRequests = 64;

struct Stream
{
    std::vector<httplib::Request> requests;
    std::vector<bool> closeAfter;
    int refusal = 0;
    std::string refusalAnswer;
};

// Takes each request the reader holds whole, going on with the bytes it kept.
void TakeWhole(HttpRequestReader& reader, HttpRequestReader::Progress progress, Stream& stream)
{
    while (progress == HttpRequestReader::Progress::Complete && stream.requests.size() < MaxRequests)
    {
        stream.requests.push_back(reader.TakeRequest());
        stream.closeAfter.push_back(reader.CloseAfter());
        progress = reader.Add({});
    }
    if (progress == HttpRequestReader::Progress::Refused)
    {
        stream.refusal = reader.RefusalStatus();
        stream.refusalAnswer = reader.RefusalAnswer();
    }
}

// `pieceBytes` 0 gives the bytes in one piece.
Stream Read(std::string_view bytes, size_t pieceBytes)
{
    HttpRequestReader reader(Limits);
    Stream stream;
    size_t piece = pieceBytes == 0 ? bytes.size() : pieceBytes;
    for (size_t at = 0; at < bytes.size() && stream.refusal == 0 && stream.requests.size() < MaxRequests; at += piece)
        TakeWhole(reader, reader.Add(bytes.substr(at, piece)), stream);
    if (bytes.empty())
        TakeWhole(reader, reader.Add({}), stream);
    return stream;
}

bool SameRequest(const httplib::Request& a, const httplib::Request& b)
{
    return a.method == b.method && a.target == b.target && a.path == b.path && a.version == b.version &&
           a.body == b.body && std::equal(a.headers.begin(), a.headers.end(), b.headers.begin(), b.headers.end());
}

bool SameStream(const Stream& a, const Stream& b)
{
    if (a.refusal != b.refusal || a.closeAfter != b.closeAfter || a.requests.size() != b.requests.size())
        return false;
    for (size_t i = 0; i < a.requests.size(); ++i)
        if (!SameRequest(a.requests[i], b.requests[i]))
            return false;
    return true;
}

bool HasHeadBreak(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void CheckRequest(const httplib::Request& request)
{
    FuzzSupport::Check(request.version == "HTTP/1.1" || request.version == "HTTP/1.0", "an unknown version");
    FuzzSupport::Check(!request.method.empty() && !request.target.empty(), "an empty method or target");
    FuzzSupport::Check(!HasHeadBreak(request.method) && !HasHeadBreak(request.target), "a break in the request line");
    FuzzSupport::Check(request.path.size() <= request.target.size(), "the path grew in decoding");
    FuzzSupport::Check(request.body.size() <= Limits.bodyBytes, "a body past the bound");
    FuzzSupport::Check(request.headers.size() <= Limits.fields, "more fields than the bound");
    for (const auto& [name, value] : request.headers)
    {
        FuzzSupport::Check(!name.empty() && !HasHeadBreak(name) && !HasHeadBreak(value), "a break in a field");
        for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Content-Encoding"})
            FuzzSupport::Check(!HttpSameText(name, framing), "a framing field was passed on");
    }
}

// A client that asks to close, or speaks HTTP/1.0 and says nothing, gets its
// connection closed after the answer; one of HTTP/1.1 that says nothing keeps it.
void CheckClose(const httplib::Request& request, bool closeAfter)
{
    if (!request.has_header("Connection"))
        FuzzSupport::Check(closeAfter == (request.version == "HTTP/1.0"), "a connection closes against its version");
    else if (HttpSameText(HttpTrimBlanks(request.get_header_value("Connection")), "close"))
        FuzzSupport::Check(closeAfter, "a connection asked to close stays");
}

void CheckRanges(const httplib::Request& request)
{
    if (!request.has_header("Range"))
        return;
    std::string header = request.get_header_value("Range");
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{1} << 40, UINT64_MAX})
    {
        HttpByteRange range = ChooseByteRange(header, size);
        if (range.kind == HttpByteRange::Kind::Part)
            FuzzSupport::Check(range.length > 0 && range.first < size && range.length <= size - range.first,
                               "a range outside the file");
    }
}

// The request in plain framing: its fields as read, the body by its length.
// Lines end in a bare LF and have no blank after the colon, so that the
// written head is never longer than the one read and meets no bound it did not.
std::string Written(const httplib::Request& request)
{
    std::string bytes = request.method + " " + request.target + " " + request.version + "\n";
    for (const auto& [name, value] : request.headers)
        bytes += name + ":" + value + "\n";
    if (!request.body.empty())
        bytes += "Content-Length:" + std::to_string(request.body.size()) + "\n";
    return bytes + "\n" + request.body;
}

void CheckWrittenAgain(const httplib::Request& request, bool closeAfter)
{
    Stream again = Read(Written(request), 0);
    FuzzSupport::Check(again.refusal == 0 && again.requests.size() == 1, "a request written again is not read");
    FuzzSupport::Check(SameRequest(again.requests[0], request), "a request changed on its way back");
    FuzzSupport::Check(again.closeAfter[0] == closeAfter, "a request written again closes otherwise");
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view bytes = FuzzSupport::Text(data + 1, size - 1);
    size_t pieceBytes = data[0] % 8;

    Stream whole = Read(bytes, 0);
    FuzzSupport::Check(SameStream(whole, Read(bytes, pieceBytes)), "the bytes read otherwise when cut");
    for (size_t i = 0; i < whole.requests.size(); ++i)
    {
        CheckRequest(whole.requests[i]);
        CheckClose(whole.requests[i], whole.closeAfter[i]);
        CheckRanges(whole.requests[i]);
        CheckWrittenAgain(whole.requests[i], whole.closeAfter[i]);
    }
    if (whole.refusal != 0)
    {
        FuzzSupport::Check(whole.refusal >= 400 && whole.refusal < 600, "a refusal that is no error");
        FuzzSupport::Check(whole.refusalAnswer.rfind("HTTP/1.1 " + std::to_string(whole.refusal) + " ", 0) == 0,
                           "a refusal answers another status");
    }
    return 0;
}
