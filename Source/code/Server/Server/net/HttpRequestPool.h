// HttpRequestPool: the threads that answer whole requests. As many answers
// run at once as threads are kept ready; an answer that waits on a slow
// client (its window full) does not count while it waits, and more threads
// are started for the requests that would wait behind it, up to a bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class HttpRequestPool
{
public:
    HttpRequestPool(size_t ready, size_t most);
    ~HttpRequestPool();
    HttpRequestPool(const HttpRequestPool&) = delete;
    HttpRequestPool& operator=(const HttpRequestPool&) = delete;

    void Enqueue(std::function<void()> task);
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
    void Work();
    bool MayRunAnother() const;
    void StartIfShort();

    size_t ready;
    size_t most;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    size_t idle = 0;
    size_t running = 0;
    size_t waitingOnClients = 0;
    bool stopping = false;
};
