// ResourceBackground: what a resource has the resource worker do for it, its
// outbound HTTP requests and its database's jobs, with the count of what of
// them waits. The resource and the worker share it: a resource that goes hands
// it over, and the worker, which may be inside a request or a statement of it
// then, finishes that one and what was queued in one last pass, delivers none
// of the answers, and closes the database as the last owner. So the main thread
// never waits for the worker to leave a resource.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "script/Database.h"
#include "script/HttpRequestQueue.h"

class ResourceBackground
{
public:
    // `wake` tells the worker that work is waiting.
    explicit ResourceBackground(std::function<void()> wake);
    ResourceBackground(const ResourceBackground&) = delete;
    ResourceBackground& operator=(const ResourceBackground&) = delete;

    // Main thread. The database of the resource's scripts, or null.
    Database* GetDatabase() const { return database.get(); }
    // Main thread: a share of the database, which a callback that closes it
    // while its results are delivered does not end under the delivery.
    std::shared_ptr<Database> ShareDatabase() const { return database; }
    // Main thread: replaces the database (null drops it). The old one runs no
    // more jobs; it is closed at once, or by the worker when it leaves the
    // statement it is in. Never waits.
    void SetDatabase(std::unique_ptr<Database> next);
    HttpRequestQueue& GetRequests() { return requests; }

    // Main thread, when the resource goes: from now on nothing is delivered and
    // nothing new is queued; what waits gets the worker's last pass.
    void HandOver();
    bool IsHandedOver() const { return handedOver.load(); }
    // Main thread: nothing more starts either; the worker finishes only the
    // request or statement it is in.
    void Drop();
    bool IsDropped() const { return dropped.load(); }

    // Worker thread, never on two threads at once: the requests, then the
    // database's jobs, as `pass` says.
    void Process(const Database::JobPass& pass);
    // Any thread.
    bool HasPendingWork() const { return pendingWork.load() > 0; }

    // Jobs queued for the worker and not yet performed. The worker asks under
    // the manager's mutex while the main thread may be changing the jobs, so it
    // reads this count and never the jobs themselves. Declared first: the
    // database counts itself off here when it ends.
    std::atomic<uint32_t> pendingWork{0};

private:
    std::function<void()> wake;
    std::atomic<bool> handedOver{false};
    std::atomic<bool> dropped{false};
    HttpRequestQueue requests;
    // Written by the main thread under `mutex`, read by the worker under it; the
    // main thread reads it without, being its only writer.
    std::shared_ptr<Database> database;
    mutable std::mutex mutex;
};
