// HttpRequestPool: the threads that answer whole requests. As many answers
// run at once as threads are kept ready; an answer that waits on a slow
// client (its window full) does not count while it waits, and more threads
// are started for the requests that would wait behind it, up to a bound. The
// answers to one address that run at once are bounded too, so that clients
// of one address that read slowly hold a few threads, not every one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class HttpRequestPool
{
public:
    HttpRequestPool(size_t ready, size_t most, size_t perAddress);
    ~HttpRequestPool();
    HttpRequestPool(const HttpRequestPool&) = delete;
    HttpRequestPool& operator=(const HttpRequestPool&) = delete;

    void Enqueue(const std::string& address, std::function<void()> task);
    // Waits for the tasks that run; those still waiting are dropped unrun.
    void Shutdown();

    // Marks a running task's wait on its client, for as long as it lives.
    class ClientWait
    {
    public:
        explicit ClientWait(HttpRequestPool& pool);
        ~ClientWait();
        ClientWait(const ClientWait&) = delete;
        ClientWait& operator=(const ClientWait&) = delete;

    private:
        HttpRequestPool& pool;
    };

private:
    struct Task
    {
        std::string address;
        std::function<void()> run;
    };

    void Work();
    bool MayRunAnother() const;
    std::deque<Task>::iterator NextToRun();
    void StartIfShort();

    size_t ready;
    size_t most;
    size_t perAddress;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::unordered_map<std::string, size_t> runningByAddress;
    std::vector<std::thread> threads;
    size_t idle = 0;
    size_t running = 0;
    size_t waitingOnClients = 0;
    bool stopping = false;
};
