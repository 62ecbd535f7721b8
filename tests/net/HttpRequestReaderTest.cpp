/*
 * Feeds raw bytes to the request reader and checks what comes out: a whole request, a refusal with
 * its status, or a wish for more. Add takes bytes and reports the progress; once it says Complete,
 * TakeRequest hands the request over and readies the reader for the next, whose bytes may have
 * come already. The tests cover body framing, the bounds on size, input split at every byte, the
 * interim answer to a waiting client, and when the connection must end.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/HttpRequestReader.h"

namespace
{
using namespace std::string_literals;
using Progress = HttpRequestReader::Progress;

std::string Repeat(const std::string& line, int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += line;
    return lines;
}

struct Outcome
{
    Progress progress;
    int status;           // of a refusal
    std::string request;  // as passed on, when complete
};

// The request line, each field as "name: value" (the library keeps them by name), a blank
// line and the body.
std::string Describe(const httplib::Request& request)
{
    std::string text = request.method + " " + request.target + " " + request.version + "\r\n";
    for (const auto& [name, value] : request.headers)
        text += name + ": " + value + "\r\n";
    return text + "\r\n" + request.body;
}

// Gives the reader all the bytes in one call. Whatever is not Complete, Reading included, returns
// with an empty request, so the callers check progress as well as the rest.
Outcome Read(const std::string& bytes, HttpRequestLimits limits = {})
{
    HttpRequestReader reader(limits);
    Progress progress = reader.Add(bytes);
    if (progress == Progress::Complete)
        return {progress, 0, Describe(reader.TakeRequest())};
    return {progress, reader.RefusalStatus(), ""};
}

TEST(HttpRequestReaderTest, WholeRequestsComeWithoutTheFieldsThatFramedTheirBody)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string request;
    };
    // Content-Length, Transfer-Encoding and Content-Encoding are gone from what is passed on,
    // since the body is already plain and whole. Two equal lengths are accepted. Chunk sizes are
    // hexadecimal, and both the extension after the semicolon and the trailer field are dropped: 5
    // and 6 bytes make the 11 of "hello world". A gzip coding is let through only where there is
    // no body to unpack.
    const Case cases[] = {
        {"no body", "GET /q HTTP/1.1\r\nHost: x\r\n\r\n", "GET /q HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"bare line feeds", "GET /q HTTP/1.1\nHost: x\n\n", "GET /q HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a blank line before", "\r\nGET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},
        {"length", "POST / HTTP/1.1\r\ncontent-length: 5\r\nA: b\r\n\r\nhello",
         "POST / HTTP/1.1\r\nA: b\r\n\r\nhello"},
        {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length:2\r\n\r\nhi",
         "POST / HTTP/1.1\r\n\r\nhi"},
        {"chunks, extensions and a trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nT: 1\r\n\r\n",
         "POST / HTTP/1.1\r\n\r\nhello world"},
        {"a compressed empty body", "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
         "POST / HTTP/1.1\r\n\r\n"},
        {"the identity coding", "POST / HTTP/1.1\r\nContent-Encoding: identity\r\nContent-Length: 1\r\n\r\nx",
         "POST / HTTP/1.1\r\n\r\nx"},
        {"a body at the bound", "POST / HTTP/1.1\r\nContent-Length: 16384\r\n\r\n" + std::string(16384, 'b'),
         "POST / HTTP/1.1\r\n\r\n" + std::string(16384, 'b')},
    };
    for (const Case& c : cases)
    {
        Outcome outcome = Read(c.bytes);
        EXPECT_EQ(outcome.progress, Progress::Complete) << c.name;
        EXPECT_EQ(outcome.request, c.request) << c.name;
    }
}

TEST(HttpRequestReaderTest, RequestsPastABoundOrFramedAmissAreRefused)
{
    // Several cases end right after the head: the refusal must come from the fields alone, without
    // waiting for a body that is never sent here.
    const std::string post = "POST / HTTP/1.1\r\n";
    struct Case
    {
        const char* name;
        std::string bytes;
        int status;
    };
    // The body bound lies between 16384 bytes, accepted above, and 16385. For chunks it holds for
    // the sum: hexadecimal 4000 is 16384, so the next size line, announcing 1, is already too
    // much. Nine fields of 8005 bytes each pass singly but make a head of over 72000. A hundred
    // trailer fields and the Transfer-Encoding field make 101, the number refused in a head. The
    // literals with the s suffix keep their embedded NUL; as plain C strings they would end there.
    const Case cases[] = {
        {"a length past the bound", post + "Content-Length: 16385\r\n\r\n", 413},
        {"a length past any number", post + "Content-Length: 99999999999999999999999999\r\n\r\n", 413},
        {"chunks past the bound", post + "Transfer-Encoding: chunked\r\n\r\n4000\r\n" + std::string(16384, 'c') +
                                      "\r\n1\r\n",
         413},
        {"a chunk size past any number", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\n", 413},
        {"a compressed body", post + "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", 415},
        {"compressed chunks", post + "Transfer-Encoding: chunked\r\nContent-Encoding: br\r\n\r\n", 415},
        {"both framings", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
        {"a length that is no number", post + "Content-Length: 3, 3\r\n\r\n", 400},
        {"another transfer coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"a chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"a chunk too long for its size", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400},
        {"a field without a colon", post + "Host\r\n\r\n", 400},
        {"a blank before the colon", post + "Content-Length : 5\r\n\r\n", 400},
        {"a folded line", post + "A: b\r\n c\r\n\r\n", 400},
        {"a CR inside a field value", post + "A: b\rX-Injected: c\r\n\r\n", 400},
        {"a NUL inside a field value", post + "A: b\0c\r\n\r\n"s, 400},
        {"a CR inside the target", "GET /a\rb HTTP/1.1\r\n\r\n", 400},
        {"a NUL inside the target", "GET /client?\0 HTTP/1.1\r\n\r\n"s, 400},
        {"a CR inside a chunk size line", post + "Transfer-Encoding: chunked\r\n\r\n1;a\rb\r\nx\r\n", 400},
        {"a CR inside a trailer", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: a\rb\r\n\r\n", 400},
        {"a request line too long", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"a field too long", post + "A: " + std::string(8192, 'a') + "\r\n\r\n", 431},
        {"too many fields", post + Repeat("F: v\r\n", 101) + "\r\n", 431},
        {"a head too large", post + Repeat("F: " + std::string(8000, 'v') + "\r\n", 9) + "\r\n", 431},
        {"too many trailer fields", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + Repeat("T: v\r\n", 100), 431},
    };
    for (const Case& c : cases)
    {
        Outcome outcome = Read(c.bytes);
        EXPECT_EQ(outcome.progress, Progress::Refused) << c.name;
        EXPECT_EQ(outcome.status, c.status) << c.name;
    }
}

// A line that never ends and a body that never ends are refused once they
// pass their bound, not when they end: what is held stays small.
TEST(HttpRequestReaderTest, EndlessInputIsRefusedAtItsBound)
{
    struct Case
    {
        const char* name;
        std::string start;
        std::string piece;
        int status;
    };
    // The pieces repeat without ever finishing the request. Each chunk piece is 22 bytes long but
    // carries 16 of body, so 1024 of them fill the bound of 16384 and the next is refused, after
    // some 22600 bytes fed.
    const Case cases[] = {
        {"request line", "GET /", "a", 414},
        {"field", "GET / HTTP/1.1\r\nA: ", "a", 431},
        {"fields", "GET / HTTP/1.1\r\n", "F: v\r\n", 431},
        {"blank lines", "", "\r\n", 431},
        {"chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "10\r\n0123456789abcdef\r\n", 413},
        {"chunk extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;", "e", 400},
    };
    for (const Case& c : cases)
    {
        HttpRequestReader reader;
        Progress progress = reader.Add(c.start);
        size_t fed = c.start.size();
        // The megabyte is a stop for the test itself: a reader that never refused would fail the
        // checks below instead of looping forever.
        while (progress == Progress::Reading && fed < 1024 * 1024)
        {
            progress = reader.Add(c.piece);
            fed += c.piece.size();
        }
        EXPECT_EQ(progress, Progress::Refused) << c.name;
        EXPECT_EQ(reader.RefusalStatus(), c.status) << c.name;
        // The piece that brought the refusal is counted too. The margin leaves room for the
        // largest bound, that on the whole head.
        EXPECT_LE(fed, 80 * 1024u) << c.name;
    }
}

TEST(HttpRequestReaderTest, ARequestComesWholeHoweverItsBytesArrive)
{
    const std::string first = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    const std::string second = "GET /b HTTP/1.1\r\n\r\n";
    HttpRequestReader reader;
    EXPECT_FALSE(reader.Started());
    Progress progress = Progress::Reading;
    // Two requests go in one byte at a time. Once the first is complete its progress is kept,
    // while the bytes of the second are still added and must wait inside the reader. Each view
    // points at the loop's own variable, so the reader has to copy what it keeps.
    for (char byte : first + second)
        if (progress == Progress::Reading)
            progress = reader.Add(std::string_view(&byte, 1));
        else
            reader.Add(std::string_view(&byte, 1));
    EXPECT_TRUE(reader.Started());
    ASSERT_EQ(progress, Progress::Complete);
    EXPECT_EQ(Describe(reader.TakeRequest()), "POST /a HTTP/1.1\r\n\r\nabc");
    // The request sent before its predecessor's answer was kept.
    ASSERT_EQ(reader.Add({}), Progress::Complete);
    EXPECT_EQ(Describe(reader.TakeRequest()), "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(reader.Started());
    // Both requests are taken and no byte is left over, so the reader is back at its start.
    EXPECT_EQ(reader.Add({}), Progress::Reading);
}

TEST(HttpRequestReaderTest, AClientThatWaitsToSendItsBodyIsToldOnce)
{
    HttpRequestReader reader;
    EXPECT_EQ(reader.Add("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"), Progress::Reading);
    // The head is complete and the body is not, so the client has to be told to go on. Asking
    // clears the mark, which keeps the interim answer from being sent twice.
    EXPECT_TRUE(reader.TakeContinue());
    EXPECT_FALSE(reader.TakeContinue());
    EXPECT_EQ(reader.Add("ok"), Progress::Complete);
    // The field is not passed on: the library would answer it a second time.
    EXPECT_EQ(Describe(reader.TakeRequest()), "POST / HTTP/1.1\r\n\r\nok");

    // Here the body came along with the head, so there is nothing left to wait for and no interim
    // answer is due. The same reader serves again after TakeRequest.
    EXPECT_EQ(reader.Add("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"),
              Progress::Complete);
    EXPECT_FALSE(reader.TakeContinue());
}

TEST(HttpRequestReaderTest, ARefusalClosesTheConnection)
{
    HttpRequestReader reader;
    // The field has no line end yet; its length alone brings the refusal.
    ASSERT_EQ(reader.Add("GET / HTTP/1.1\r\nA: " + std::string(9000, 'a')), Progress::Refused);
    EXPECT_EQ(reader.RefusalAnswer(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // A refusal is final: the end of the line and of the head, coming late, do not revive the
    // request.
    EXPECT_EQ(reader.Add("\r\n\r\n"), Progress::Refused);
}
// What the routes compare is what the client sent: no value is decoded or
// cut, only the blanks after the colon go; the path is decoded, the target
// kept as sent.
TEST(HttpRequestReaderTest, FieldValuesAreKeptAsSent)
{
    // The tab and the blank after the colon go, while the blank at the end of the value stays. A
    // field with nothing after its colon is kept with an empty value.
    Outcome outcome = Read("GET /a%2Fb%20c?x=%41+1 HTTP/1.1\r\nUser-Agent: Brindlewick%2F1\r\n"
                           "X-Stats-Token:\t s3cr%41t \r\nA:\r\n\r\n");
    ASSERT_EQ(outcome.progress, Progress::Complete);
    // A comes first here although it was sent last, because the fields are listed by name.
    EXPECT_EQ(outcome.request, "GET /a%2Fb%20c?x=%41+1 HTTP/1.1\r\nA: \r\nUser-Agent: Brindlewick%2F1\r\n"
                               "X-Stats-Token: s3cr%41t \r\n\r\n");
    HttpRequestReader reader;
    // Only well-formed escapes are decoded: %2F becomes a slash and %20 a blank, while %zz and the
    // cut-off %4 stay as they are, and a plus is not a blank in a path. Names are matched without
    // regard to case, and of two equal ones the lookup gives the first sent.
    ASSERT_EQ(reader.Add("GET /a%2Fb%20c+d%zz%4 HTTP/1.1\r\nuser-agent: one\r\nUser-Agent: two\r\n\r\n"),
              Progress::Complete);
    httplib::Request request = reader.TakeRequest();
    EXPECT_EQ(request.path, "/a/b c+d%zz%4");
    EXPECT_EQ(request.get_header_value("User-Agent"), "one");
}

TEST(HttpRequestReaderTest, TheConnectionEndsWhenTheRequestAsks)
{
    struct Case
    {
        const char* version;
        const char* connection;
        bool close;
    };
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. The field is
    // a list of words compared whole and without regard to case, so "keep-alive, Close" closes but
    // "closed" does not. A null pointer means the field is not sent.
    const Case cases[] = {
        {"HTTP/1.1", nullptr, false},          {"HTTP/1.1", "close", true},
        {"HTTP/1.1", "keep-alive, Close", true}, {"HTTP/1.1", "closed", false},
        {"HTTP/1.0", nullptr, true},           {"HTTP/1.0", "Keep-Alive", false},
    };
    for (const Case& c : cases)
    {
        std::string head = std::string("GET / ") + c.version + "\r\n";
        if (c.connection)
            head += std::string("Connection: ") + c.connection + "\r\n";
        HttpRequestReader reader;
        ASSERT_EQ(reader.Add(head + "\r\n"), Progress::Complete) << head;
        EXPECT_EQ(reader.CloseAfter(), c.close) << head;
    }
}

TEST(HttpRequestReaderTest, RequestLinesThatAreNoneAreRefused)
{
    // The line must be a known method in capitals, a target and a version, parted by single
    // blanks. Blank lines before it are tolerated, as shown above, but a blank in front of the
    // method is not. A version outside HTTP/1 gets the same 400 as the rest.
    for (const char* line : {"get / HTTP/1.1", "BREW / HTTP/1.1", "GET / HTTP/2.0", "GET /", "GET  / HTTP/1.1",
                             "GET / x HTTP/1.1", " GET / HTTP/1.1"})
    {
        Outcome outcome = Read(std::string(line) + "\r\n\r\n");
        EXPECT_EQ(outcome.progress, Progress::Refused) << line;
        EXPECT_EQ(outcome.status, 400) << line;
    }
}
}
