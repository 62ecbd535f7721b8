#include "net/HttpRequestPool.h"

#include <algorithm>

HttpRequestPool::HttpRequestPool(size_t readyThreads, size_t mostThreads)
    : ready(std::max<size_t>(1, readyThreads)), most(std::max(ready, mostThreads))
{
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < ready; ++i)
        threads.emplace_back(&HttpRequestPool::Work, this);
}

HttpRequestPool::~HttpRequestPool()
{
    Shutdown();
}

void HttpRequestPool::Enqueue(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        tasks.push_back(std::move(task));
        StartIfShort();
    }
    wake.notify_one();
}

void HttpRequestPool::Shutdown()
{
    std::vector<std::thread> ending;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        ending.swap(threads);
        dropped.swap(tasks);
    }
    wake.notify_all();
    for (std::thread& thread : ending)
        thread.join();
}

// Answers are mostly work for a processor: more of them at once than
// threads kept ready would only take turns on the processors.
bool HttpRequestPool::MayRunAnother() const
{
    return running - waitingOnClients < ready;
}

void HttpRequestPool::StartIfShort()
{
    if (!tasks.empty() && idle == 0 && MayRunAnother() && threads.size() < most)
        threads.emplace_back(&HttpRequestPool::Work, this);
}

void HttpRequestPool::Work()
{
    std::unique_lock lock(mutex);
    while (true)
    {
        ++idle;
        wake.wait(lock, [this] { return stopping || (!tasks.empty() && MayRunAnother()); });
        --idle;
        if (stopping)
            return;
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        ++running;
        lock.unlock();
        task();
        lock.lock();
        --running;
    }
}

HttpRequestPool::ClientWait::ClientWait(HttpRequestPool& requestPool) : pool(requestPool)
{
    {
        std::lock_guard lock(pool.mutex);
        ++pool.waitingOnClients;
        pool.StartIfShort();
    }
    pool.wake.notify_one();
}

HttpRequestPool::ClientWait::~ClientWait()
{
    std::lock_guard lock(pool.mutex);
    --pool.waitingOnClients;
}
