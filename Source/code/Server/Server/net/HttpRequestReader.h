// HttpRequestReader: gathers one request of a connection as its bytes arrive,
// within bounds that no client can push: the length of a line, the number of
// header fields, the size of the head and the size of the decoded body,
// whatever its framing. A whole request comes out framed by its length alone,
// so that the library that answers it reads a bounded buffer and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    // The whole request: its request line and fields, without those that
    // framed or encoded its body, then "Content-Length" and the decoded body.
    // The reader goes on with the bytes it kept.
    std::string TakeRequest();
    // The answer to a refused request: its status, and the connection closes.
    int RefusalStatus() const { return refusal; }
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
    bool NextLine(std::string_view& line, size_t limit, int tooLong);
    bool OnRequestLine(std::string_view line);
    bool OnField(std::string_view line);
    bool OnHeadEnd();
    bool OnChunkSize(std::string_view line);
    bool TakeBody(Stage next);
    bool CountField(std::string_view line);
    bool Refuse(int status);
    void Reset();

    HttpRequestLimits limits;
    std::string pending;  // bytes not yet read, from `consumed` on
    size_t consumed = 0;
    Stage stage = Stage::RequestLine;
    int refusal = 0;

    std::string head;  // the request line and the fields passed on
    std::string body;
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
