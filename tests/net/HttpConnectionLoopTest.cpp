#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpConnectionLoop.h"
#include "net/HttpRouter.h"

namespace
{
constexpr const char* SlowAddress = "127.0.0.1";
constexpr const char* FreshAddress = "127.0.0.2";
const std::string Get = "GET /q HTTP/1.1\r\n\r\n";
const std::string GetFile = "GET /file HTTP/1.1\r\n\r\n";
// Far more than the sockets on the way take, so that a client that reads
// nothing keeps its answer going; read, it is gone in a moment.
constexpr uint64_t FileBytes = 32 << 20;

// One request thread, time limits far beyond the test's, real loopback
// sockets: whatever waits, only a whole request may take the thread.
class HttpConnectionLoopTest : public testing::Test
{
protected:
    void Start(size_t perAddress, size_t connections = 64, HttpConnectionLoop::AnswersAtOnce atOnce = {},
               size_t files = 64)
    {
        router.Get("/q", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("ok", "text/plain");
        });
        router.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(64 << 20, 'b'), "application/octet-stream");
        });
        router.Get("/held", [this](const httplib::Request&, httplib::Response& response) {
            held.wait();
            response.set_content("held", "text/plain");
        });
        router.Get("/file", [](const httplib::Request&, httplib::Response& response) {
            int fd = ::memfd_create("answer", MFD_CLOEXEC);
            ASSERT_EQ(::ftruncate(fd, FileBytes), 0);
            auto file = std::shared_ptr<const int>(new int(fd), [](const int* descriptor) {
                ::close(*descriptor);
                delete descriptor;
            });
            response.status = 200;
            response.set_header("Content-Length", std::to_string(FileBytes));
            HttpRouter::SendFile(std::move(file), 0, FileBytes);
        });
        HttpConnectionLimits limits;
        limits.connections = connections;
        limits.perAddress = perAddress;
        limits.files = files;
        limits.answersPerConnection = 100;
        limits.threads = 1;
        limits.timeouts = {600000, 600000, 600000, 600000, 600000};
        loop = std::make_unique<HttpConnectionLoop>(
            [this](httplib::Request request, bool close) { return router.Answer(std::move(request), close); },
            limits, std::move(atOnce));
        ASSERT_TRUE(loop->Bind("127.0.0.1", 0));
        port = loop->BoundPort();
        thread = std::thread([this] { loop->Run(); });
    }

    void TearDown() override
    {
        Release();
        if (loop)
            loop->Stop();
        if (thread.joinable())
            thread.join();
        for (int fd : sockets)
            ::close(fd);
    }

    int Connect(const char* from)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockets.push_back(fd);
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &address.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }

    static void Send(int fd, const std::string& bytes)
    {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The head of the next answer, up to its blank line; what came short of
    // it when the connection ends.
    static std::string Head(int fd)
    {
        std::string got;
        char byte;
        while (!got.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1)
            got.push_back(byte);
        return got;
    }

    // Whether the server closed the connection (not: whether the wait ran out).
    static bool Ended(int fd)
    {
        char byte;
        ssize_t got = ::recv(fd, &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    // Reads `bytes` bytes of an answer's body, all of them or false.
    static bool Drain(int fd, uint64_t bytes)
    {
        std::vector<char> buffer(1 << 20);
        while (bytes > 0)
        {
            ssize_t n = ::recv(fd, buffer.data(), std::min<uint64_t>(buffer.size(), bytes), 0);
            if (n <= 0)
                return false;
            bytes -= static_cast<uint64_t>(n);
        }
        return true;
    }

    // The bodies of the next `count` answers; fewer when the connection ends.
    static std::vector<std::string> Answers(int fd, size_t count)
    {
        std::vector<std::string> bodies;
        std::string got;
        char buffer[4096];
        while (bodies.size() < count)
        {
            size_t headEnd = got.find("\r\n\r\n");
            size_t length = got.find("Content-Length: ");
            if (headEnd != std::string::npos && length < headEnd)
            {
                size_t size = std::stoul(got.substr(length + 16));
                if (got.size() >= headEnd + 4 + size)
                {
                    bodies.push_back(got.substr(headEnd + 4, size));
                    got.erase(0, headEnd + 4 + size);
                    continue;
                }
            }
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return bodies;
    }

    void Release()
    {
        if (!released)
            release.set_value();
        released = true;
    }

    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    bool released = false;
    HttpRouter router;
    std::unique_ptr<HttpConnectionLoop> loop;
    std::thread thread;
    int port = 0;
    std::vector<int> sockets;
};

TEST_F(HttpConnectionLoopTest, ConnectionsThatWaitHoldNoRequestThread)
{
    Start(16);
    for (int i = 0; i < 4; ++i)
        Connect(SlowAddress);
    Send(Connect(SlowAddress), "GET /q HTTP/1.1\r\nX-Trickle: a");
    int answered = Connect(SlowAddress);
    Send(answered, Get);
    EXPECT_EQ(Answers(answered, 1), std::vector<std::string>{"ok"});

    int fresh = Connect(FreshAddress);
    Send(fresh, Get);
    EXPECT_EQ(Answers(fresh, 1), std::vector<std::string>{"ok"});
    // The connection that was answered is still there for its next request.
    Send(answered, Get);
    EXPECT_EQ(Answers(answered, 1), std::vector<std::string>{"ok"});
}

TEST_F(HttpConnectionLoopTest, RequestsSentTogetherAreAnsweredInTurn)
{
    Start(16);
    int fd = Connect(SlowAddress);
    Send(fd, Get + "GET /nothing HTTP/1.1\r\n\r\n" + Get);
    std::vector<std::string> answers = Answers(fd, 3);
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", "", "ok"}));
}

// A full table makes room for a newcomer: the connection of the address that
// holds the most, idle or unfinished the longest, goes; a connection whose
// answer is being sent keeps its place.
TEST_F(HttpConnectionLoopTest, AFullTableMakesRoomAtTheAddressThatHoldsTheMost)
{
    Start(3, 4);
    int sending = Connect(SlowAddress);
    int buffer = 4096;
    ::setsockopt(sending, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    Send(sending, "GET /big HTTP/1.1\r\n\r\n");
    char byte;
    ASSERT_EQ(::recv(sending, &byte, 1, 0), 1);
    int oldest = Connect(SlowAddress);
    int newer = Connect(SlowAddress);
    int other = Connect(FreshAddress);
    Send(other, Get);
    EXPECT_EQ(Answers(other, 1), std::vector<std::string>{"ok"});
    int refusedByAddress = Connect(SlowAddress);
    EXPECT_EQ(::recv(refusedByAddress, &byte, 1, 0), 0);

    int newcomer = Connect("127.0.0.3");
    Send(newcomer, Get);
    EXPECT_EQ(Answers(newcomer, 1), std::vector<std::string>{"ok"});
    EXPECT_EQ(::recv(oldest, &byte, 1, 0), 0);
    for (int fd : {newer, other})
    {
        Send(fd, Get);
        EXPECT_EQ(Answers(fd, 1), std::vector<std::string>{"ok"});
    }
    ASSERT_EQ(::recv(sending, &byte, 1, 0), 1);
}

TEST_F(HttpConnectionLoopTest, StopCutsAnAnswerThatWaitsOnItsClient)
{
    Start(16);
    int reader = Connect(SlowAddress);
    int buffer = 4096;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    Send(reader, "GET /big HTTP/1.1\r\n\r\n");
    char byte;
    ASSERT_EQ(::recv(reader, &byte, 1, 0), 1);
    loop->Stop();
    thread.join();
}

// An answer that waits on nothing is built by the listen thread itself: it
// comes while the only request thread is held, and requests sent together
// are still answered in turn, whichever way each one is built.
TEST_F(HttpConnectionLoopTest, AnswersThatWaitOnNothingNeedNoRequestThread)
{
    Start(16, 64, [](const httplib::Request& request) { return request.path != "/held"; });
    int holder = Connect(SlowAddress);
    Send(holder, "GET /held HTTP/1.1\r\n\r\n");
    int fd = Connect(FreshAddress);
    std::string pipelined;
    for (int i = 0; i < 20; ++i)
        pipelined += Get;
    Send(fd, Get + "GET /nothing HTTP/1.1\r\n\r\n" + pipelined);
    std::vector<std::string> expected(22, "ok");
    expected[1] = "";
    EXPECT_EQ(Answers(fd, 22), expected);
    Send(fd, "GET /held HTTP/1.1\r\n\r\n" + Get);
    Release();
    EXPECT_EQ(Answers(holder, 1), std::vector<std::string>{"held"});
    EXPECT_EQ(Answers(fd, 2), (std::vector<std::string>{"held", "ok"}));
}
}

namespace
{
// Connections that the table closes and whose clients come straight back must
// not push one another out: a newcomer of an address that holds as many as
// the others is closed, one of an address that holds less takes the place of
// the longest idle of those that hold the most, and then the table stands.
TEST_F(HttpConnectionLoopTest, ANewcomerTakesAPlaceOnlyWhereTheSharesGrowMoreEven)
{
    Start(16, 4);
    const char* other = "127.0.0.3";
    std::vector<int> held;
    for (const char* from : {SlowAddress, SlowAddress, FreshAddress, FreshAddress})
    {
        held.push_back(Connect(from));
        Send(held.back(), Get);
        ASSERT_EQ(Answers(held.back(), 1), std::vector<std::string>{"ok"});
    }
    int comesBack = Connect(SlowAddress);
    EXPECT_TRUE(Ended(comesBack));

    int fresh = Connect(other);
    Send(fresh, Get);
    EXPECT_EQ(Answers(fresh, 1), std::vector<std::string>{"ok"});
    EXPECT_TRUE(Ended(held[0]));
    // Now one address holds two and the others one each: a newcomer of
    // either of those is closed too.
    for (const char* from : {SlowAddress, other})
        EXPECT_TRUE(Ended(Connect(from))) << from;
    for (int fd : {held[1], held[2], held[3], fresh})
    {
        Send(fd, Get);
        EXPECT_EQ(Answers(fd, 1), std::vector<std::string>{"ok"});
    }
}

// Whether the listen thread builds the answers with files itself.
class HttpConnectionLoopFileTest : public HttpConnectionLoopTest, public testing::WithParamInterface<bool>
{
};

// The files that answers send have a bound below the table's: past it the
// client is told to come back, and the place is there again once a file is
// out; whichever thread built the answer.
TEST_P(HttpConnectionLoopFileTest, AFilePastTheBoundIsRefusedUntilOneIsOut)
{
    HttpConnectionLoop::AnswersAtOnce atOnce;
    if (GetParam())
        atOnce = [](const httplib::Request& request) { return request.path == "/file"; };
    Start(16, 64, atOnce, 1);
    int reading = Connect(SlowAddress);
    Send(reading, GetFile);
    ASSERT_TRUE(Head(reading).starts_with("HTTP/1.1 200"));

    int refused = Connect(FreshAddress);
    Send(refused, GetFile);
    std::string head = Head(refused);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << head;
    EXPECT_NE(head.find("Retry-After: 1\r\n"), std::string::npos) << head;
    EXPECT_TRUE(Ended(refused));

    // Its next request is read only once the file's answer is over.
    ASSERT_TRUE(Drain(reading, FileBytes));
    Send(reading, Get);
    EXPECT_EQ(Answers(reading, 1), std::vector<std::string>{"ok"});
    int next = Connect(FreshAddress);
    Send(next, GetFile);
    EXPECT_TRUE(Head(next).starts_with("HTTP/1.1 200"));
}

INSTANTIATE_TEST_SUITE_P(BuiltAtOnceOrNot, HttpConnectionLoopFileTest, testing::Bool());
}
