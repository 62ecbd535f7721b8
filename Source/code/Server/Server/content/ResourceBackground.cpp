#include "content/ResourceBackground.h"

#include <utility>

ResourceBackground::ResourceBackground(std::function<void()> wakeWorker)
    : wake(std::move(wakeWorker)), requests(pendingWork, wake)
{
}

void ResourceBackground::SetDatabase(std::unique_ptr<Database> next)
{
    if (database)
        database->Retire();
    if (next)
        next->LinkWorker({&pendingWork, wake});
    // Ends after the lock: when the worker holds no share of it, its close
    // waits for nobody.
    std::shared_ptr<Database> leaving;
    std::lock_guard lock(mutex);
    leaving = std::move(database);
    database = std::move(next);
}

void ResourceBackground::HandOver()
{
    handedOver = true;
    requests.Orphan();
    if (database)
        database->Orphan();
}

void ResourceBackground::Drop()
{
    HandOver();
    dropped = true;
    if (database)
        database->Retire();
}

void ResourceBackground::Process(const Database::JobPass& pass)
{
    const Database::JobPass guarded{pass.statementBudgetUs,
                                    [this, &pass] { return !dropped && (!pass.goOn || pass.goOn()); },
                                    pass.endByUs};
    requests.ProcessPending(guarded.goOn);
    // A share, so that a database replaced or dropped meanwhile lives until
    // the statement in progress ended, and closes on this thread.
    std::shared_ptr<Database> current;
    {
        std::lock_guard lock(mutex);
        current = database;
    }
    if (current)
        current->ProcessJobs(guarded);
}
