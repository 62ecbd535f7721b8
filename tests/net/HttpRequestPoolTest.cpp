/*
 * Checks the order in which a pool's single worker serves queued tasks, and which tasks can still
 * be cancelled. The first task blocks the worker while the rest are queued, so the order does not
 * depend on timing. One mutex guards the flags and the list of names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/HttpRequestPool.h"

namespace
{
// One thread, held until the others are queued: then the queue is served one
// task of each address in turn, whatever order they came in, and a cancelled
// task never runs.
TEST(HttpRequestPoolTest, AddressesAreServedInTurn)
{
    HttpRequestPool pool(1);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool holding = false;
    std::vector<std::string> order;
    pool.Enqueue("hold", 1, [&] {
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    {
        std::unique_lock lock(mutex);
        // Only once the first task is running is it certain that the worker is taken and that the
        // later tasks will wait.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
    }
    uint64_t id = 2;
    auto add = [&](const std::string& address, const std::string& name) {
        pool.Enqueue(address, id++, [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            changed.notify_all();
        });
    };
    for (int i = 1; i <= 4; ++i)
        add("a", "a" + std::to_string(i));
    add("b", "b1");
    add("c", "c1");
    add("c", "c2");
    // Read before add uses and raises the id, so this is the one d1 gets: 9, after seven tasks
    // numbered from 2.
    uint64_t cancelled = id;
    add("d", "d1");
    add("b", "b2");
    EXPECT_TRUE(pool.Cancel("d", cancelled));
    EXPECT_FALSE(pool.Cancel("d", cancelled));
    // This task has already begun, so it is no longer there to cancel.
    EXPECT_FALSE(pool.Cancel("hold", 1));

    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    // Eight are left: four of a, two of b and two of c. The rounds are a1 b1 c1, then a2 b2 c2,
    // then a alone.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 8; }));
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "a4"}));
    lock.unlock();
    // The tasks refer to locals declared after the pool, which are destroyed before it, so the
    // pool is shut down while they still exist.
    pool.Shutdown();
}
}
