#include "net/HttpRequestPool.h"

#include <algorithm>

HttpRequestPool::HttpRequestPool(size_t readyThreads, size_t mostThreads, size_t answersPerAddress)
    : ready(std::max<size_t>(1, readyThreads)),
      most(std::max(ready, mostThreads)),
      perAddress(std::max<size_t>(1, answersPerAddress))
{
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < ready; ++i)
        threads.emplace_back(&HttpRequestPool::Work, this);
}

HttpRequestPool::~HttpRequestPool()
{
    Shutdown();
}

void HttpRequestPool::Enqueue(const std::string& address, std::function<void()> task)
{
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        tasks.push_back({address, std::move(task)});
        StartIfShort();
    }
    wake.notify_one();
}

void HttpRequestPool::Shutdown()
{
    std::vector<std::thread> ending;
    std::deque<Task> dropped;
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

// The oldest task whose address has room for another answer.
std::deque<HttpRequestPool::Task>::iterator HttpRequestPool::NextToRun()
{
    return std::find_if(tasks.begin(), tasks.end(), [this](const Task& task) {
        auto running = runningByAddress.find(task.address);
        return running == runningByAddress.end() || running->second < perAddress;
    });
}

void HttpRequestPool::StartIfShort()
{
    if (idle == 0 && MayRunAnother() && threads.size() < most && NextToRun() != tasks.end())
        threads.emplace_back(&HttpRequestPool::Work, this);
}

void HttpRequestPool::Work()
{
    std::unique_lock lock(mutex);
    while (true)
    {
        ++idle;
        wake.wait(lock, [this] { return stopping || (MayRunAnother() && NextToRun() != tasks.end()); });
        --idle;
        if (stopping)
            return;
        auto next = NextToRun();
        Task task = std::move(*next);
        tasks.erase(next);
        ++running;
        ++runningByAddress[task.address];
        lock.unlock();
        task.run();
        lock.lock();
        --running;
        if (--runningByAddress[task.address] == 0)
            runningByAddress.erase(task.address);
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
