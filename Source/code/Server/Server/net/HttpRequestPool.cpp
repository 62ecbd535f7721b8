/*
 * Worker threads take tasks from per-address queues, all under one mutex that is released while a
 * task runs. An address stands in `turns` once while its queue in `waiting` holds tasks, and in
 * neither otherwise; adding, cancelling and taking keep the two in step.
 */
#include "net/HttpRequestPool.h"

#include <algorithm>

HttpRequestPool::HttpRequestPool(size_t count)
{
    std::lock_guard lock(mutex);
    // A count of 0 still starts one thread, or no task would ever run.
    for (size_t i = 0; i < std::max<size_t>(1, count); ++i)
        threads.emplace_back(&HttpRequestPool::Work, this);
}

HttpRequestPool::~HttpRequestPool()
{
    Shutdown();
}

void HttpRequestPool::Enqueue(const std::string& address, uint64_t id, std::function<void()> task)
{
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        std::deque<Task>& queue = waiting[address];
        if (queue.empty())
            turns.push_back(address);
        queue.push_back({id, std::move(task)});
    }
    wake.notify_one();
}

bool HttpRequestPool::Cancel(const std::string& address, uint64_t id)
{
    std::lock_guard lock(mutex);
    auto queue = waiting.find(address);
    if (queue == waiting.end())
        return false;
    auto task = std::find_if(queue->second.begin(), queue->second.end(), [id](const Task& t) { return t.id == id; });
    if (task == queue->second.end())
        return false;
    queue->second.erase(task);
    if (queue->second.empty())
    {
        // Both entries go together: TakeNext uses the queue of the address in front without
        // checking that it exists.
        waiting.erase(queue);
        turns.erase(std::find(turns.begin(), turns.end(), address));
    }
    return true;
}

void HttpRequestPool::Shutdown()
{
    // Joining happens after the lock is released, because workers need it to see `stopping`. A
    // second call finds no threads left to join.
    std::vector<std::thread> ending;
    std::unordered_map<std::string, std::deque<Task>> dropped;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        ending.swap(threads);
        dropped.swap(waiting);
        turns.clear();
    }
    wake.notify_all();
    for (std::thread& thread : ending)
        thread.join();
}

// The first task of the address whose turn it is; the address goes to the
// back of the turns while it has more.
HttpRequestPool::Task HttpRequestPool::TakeNext()
{
    // Needs the mutex held and a turn waiting. With a1 and a2 queued for A, then b1 for B, the
    // order is a1, b1, a2.
    std::string address = std::move(turns.front());
    turns.pop_front();
    auto queue = waiting.find(address);
    Task task = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty())
        waiting.erase(queue);
    else
        turns.push_back(std::move(address));
    return task;
}

void HttpRequestPool::Work()
{
    std::unique_lock lock(mutex);
    while (true)
    {
        wake.wait(lock, [this] { return stopping || !turns.empty(); });
        if (stopping)
            return;
        Task task = TakeNext();
        lock.unlock();
        task.run();
        // Frees what the task captured before the mutex is taken again.
        task.run = nullptr;
        lock.lock();
    }
}
