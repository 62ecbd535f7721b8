// HttpRequestReader: gathers one request of a connection as its bytes arrive,
// within bounds that no client can push: the length of a line, the number of
// header fields, the size of the head and the size of the decoded body,
// whatever its framing. It is the one parse of a request: a whole one comes out
// as the library's own request record, its fields as they were sent, for the
// routes and the mounts to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

struct HttpRequestLimits
{
    size_t lineBytes = 8 * 1024;
    size_t fields = 100;
    size_t headBytes = 64 * 1024;
    size_t bodyBytes = 16 * 1024;
};

class HttpRequestReader
{
public:
    enum class Progress
    {
        Reading,
        Complete,
        Refused,
    };

    explicit HttpRequestReader(HttpRequestLimits limits = {});

    // Takes the bytes that arrived (none to go on with those already held).
    // Bytes after a whole request are kept for the next one.
    Progress Add(std::string_view bytes);
    // Some byte of a request has come since the last one was taken.
    bool Started() const;
    // True once for a request whose head asked to hear that its body may come.
    bool TakeContinue();
    // The whole request: method, target, its path percent-decoded, version,
    // the fields other than those that framed or encoded the body (values as
    // sent, from the first byte after the colon's blanks) and the decoded
    // body. The reader goes on with the bytes it kept.
    httplib::Request TakeRequest();
    // Whether the connection ends after the answer to the request taken: it
    // asked for that, or spoke HTTP/1.0 without asking to stay.
    bool CloseAfter() const { return closeAfter; }
    // The answer to a refused request: its status, and the connection closes.
    int RefusalStatus() const { return refusal; }
    const char* RefusalReason() const { return refusalReason; }
    std::string RefusalAnswer() const;

private:
    enum class Stage
    {
        RequestLine,
        Fields,
        Body,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailer,
        Done,
    };

    bool Step();
    bool NextLine(std::string_view& line, size_t limit, int tooLong, const char* what);
    bool OnRequestLine(std::string_view line);
    bool OnField(std::string_view line);
    bool OnHeadEnd();
    bool OnChunkSize(std::string_view line);
    bool TakeBody(Stage next);
    bool CountField(std::string_view line);
    bool Refuse(int status, const char* reason);
    void Reset();

    HttpRequestLimits limits;
    std::string pending;  // bytes not yet read, from `consumed` on
    size_t consumed = 0;
    Stage stage = Stage::RequestLine;
    int refusal = 0;
    const char* refusalReason = "";

    httplib::Request request;
    bool closeAfter = false;
    bool asksToClose = false;
    bool asksToStay = false;
    size_t headBytes = 0;
    size_t fields = 0;
    size_t bodyLeft = 0;  // of the length, or of the current chunk
    bool hasLength = false;
    uint64_t length = 0;
    bool chunked = false;
    bool encoded = false;
    bool expectsContinue = false;
    bool continueTaken = false;
    bool unknownCoding = false;
};

// `text` with each "%" and two hexadecimal digits made the byte they name; with
// `plusIsSpace` (a query string's fields) "+" is a blank.
std::string HttpPercentDecode(std::string_view text, bool plusIsSpace);
// `text` without the blanks and tabs at either end.
std::string_view HttpTrimBlanks(std::string_view text);
// Equal but for the case of ASCII letters, as names and tokens are compared.
bool HttpSameText(std::string_view a, std::string_view b);
