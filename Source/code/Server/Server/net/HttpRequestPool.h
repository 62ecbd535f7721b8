// HttpRequestPool: the threads that build answers to whole requests. An answer
// is built without waiting on its client (the listen thread sends it), so a
// fixed number of threads serves them. Waiting requests are served address by
// address in turn: one address's many requests wait behind each other, not in
// front of another address's one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    explicit HttpRequestPool(size_t threads);
    ~HttpRequestPool();
    HttpRequestPool(const HttpRequestPool&) = delete;
    HttpRequestPool& operator=(const HttpRequestPool&) = delete;

    // `id` names the task for Cancel.
    void Enqueue(const std::string& address, uint64_t id, std::function<void()> task);
    // Drops a task that has not started; false when it has, or is unknown.
    bool Cancel(const std::string& address, uint64_t id);
    // Waits for the tasks that run; those still waiting are dropped unrun.
    void Shutdown();

private:
    struct Task
    {
        uint64_t id;
        std::function<void()> run;
    };

    void Work();
    Task TakeNext();

    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<std::string, std::deque<Task>> waiting;
    std::deque<std::string> turns;  // the addresses with waiting tasks, in the order they are served
    std::vector<std::thread> threads;
    bool stopping = false;
};
