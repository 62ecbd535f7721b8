#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "net/HttpRequestPool.h"

namespace
{
// One thread kept ready, three at most, two answers of one address at once.
// Answers that wait on their clients make room for more threads; the third
// answer of the address that holds two waits, another address's does not.
TEST(HttpRequestPoolTest, AnswersThatWaitOnClientsMakeRoomButOneAddressHoldsFew)
{
    HttpRequestPool pool(1, 3, 2);
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> started;
    bool released = false;
    auto note = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        started.insert(name);
        changed.notify_all();
    };
    auto waitsOnClient = [&](const std::string& name) {
        return [&, name] {
            HttpRequestPool::ClientWait wait(pool);
            note(name);
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return released; });
        };
    };
    pool.Enqueue("a", waitsOnClient("a1"));
    pool.Enqueue("a", waitsOnClient("a2"));
    pool.Enqueue("a", waitsOnClient("a3"));
    pool.Enqueue("b", [&] { note("b1"); });

    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() == 3; }));
    EXPECT_EQ(started, (std::set<std::string>{"a1", "a2", "b1"}));
    released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() == 4; }));
    lock.unlock();
    pool.Shutdown();
}
}
