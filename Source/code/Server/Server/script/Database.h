// Database: the one SQL database of a resource, behind which the MySQL and
// SQLite implementations live. A statement runs at once on the main thread, or
// is queued as a job for the resource worker, whose result reaches a script
// callback on the main thread during the resource's next tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <oneapi/tbb/concurrent_queue.h>

#include "script/ScriptContext.h"
#include "script/ScriptVM.h"

enum class QueryKind : int32_t
{
    Execute = 0,
    Select = 1,
    Insert = 2,
};

// The thread that runs the jobs: a count of waiting jobs that it watches
// (shared with other kinds of work), and how to wake it.
struct DatabaseWorker
{
    std::atomic<uint32_t>* pending = nullptr;
    std::function<void()> wake;
};

class Database
{
public:
    // A script that queues faster than the database answers is stopped here,
    // not by the server's memory.
    static constexpr uint32_t MaxWaitingJobs = 65536;

    struct Job
    {
        std::string query;
        ScriptContext::ArgumentList args;
        QueryKind kind = QueryKind::Execute;
        ScriptVM* vm = nullptr;
        ScriptFunctionPtr callback;
    };

    struct Result
    {
        ScriptContext::Argument result;
        ScriptVM* vm = nullptr;
        ScriptFunctionPtr callback;
    };

    // How one call of ProcessJobs runs its jobs: how long each statement may
    // take, whether its caller still wants the next job started (empty:
    // always), and the budget clock's time by which every statement must have
    // ended whatever its own budget (none: no such time). The time may come
    // nearer while the pass runs: a server that stops gives all the work left
    // one end together.
    struct JobPass
    {
        int64_t statementBudgetUs = 0;
        std::function<bool()> goOn;
        const std::atomic<int64_t>* endByUs = nullptr;
    };

    // A statement that never ends must not hold the worker, which serves every
    // resource, nor a stop of the server, which waits for it.
    static constexpr int64_t WorkerStatementBudgetUs = 30'000'000;
    // A pass starts no new job once it has run this long, so that the other
    // resources' jobs take their turn.
    static constexpr int64_t PassBudgetUs = 1'000'000;

    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    virtual ~Database();

    virtual bool Close() = 0;
    // Runs the statement and pushes exactly one result onto the engine's stack.
    virtual bool Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                       ScriptVM* vm) = 0;
    // Runs the statement and stores its result as a value; the statement
    // fails once the budget clock (CallGuard::Now) passes `deadlineUs`.
    virtual bool Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                       ScriptContext::Argument& out, int64_t deadlineUs) = 0;

    // Main thread, when the owner is being removed: nobody is left for the
    // answers, so statements that change nothing, the worker's running one
    // too, end now instead of at their deadline.
    virtual void AbandonReads() {}

    // Main thread.
    void LinkWorker(DatabaseWorker link);
    // False, queueing nothing, when MaxWaitingJobs are waiting already, or the
    // database is retired or orphaned.
    bool QueueAsync(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                    ScriptVM* vm, const ScriptFunctionPtr& callback);
    void DeliverResults();
    // Main thread, before the owner drops the database: the worker starts no
    // further job, nothing more is delivered, and the jobs left are no longer
    // counted as waiting. The worker, when it is inside a statement then, holds
    // the database until the statement ended: nobody waits for it.
    void Retire();
    bool IsRetired() const { return retired.load(); }
    // Main thread, when the owner goes and leaves the database to the worker's
    // last pass: the jobs waiting still run, and the one running ends as it
    // would have, but their results are dropped at once, and statements that
    // change nothing end now (AbandonReads).
    void Orphan();
    bool IsOrphaned() const { return orphaned.load(); }

    // Worker thread, never on two threads at once. Returns after at most PassBudgetUs and
    // the statement that was running then.
    void ProcessJobs(const JobPass& pass);

private:
    void CountTaken();

    tbb::concurrent_queue<Job> jobs;
    tbb::concurrent_queue<Result> results;
    // Guards the counts, so that a job taken while the database retires is
    // counted off once.
    std::mutex countMutex;
    // Queued and not yet taken by ProcessJobs.
    uint32_t waitingJobs = 0;
    std::atomic<bool> retired{false};
    std::atomic<bool> orphaned{false};
    DatabaseWorker worker;
};
