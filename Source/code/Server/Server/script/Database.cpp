#include "script/Database.h"

#include <algorithm>
#include <optional>

#include <spdlog/spdlog.h>

#include "script/CallGuard.h"

Database::~Database()
{
    Retire();
}

void Database::LinkWorker(DatabaseWorker link)
{
    worker = std::move(link);
}

bool Database::QueueAsync(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                          ScriptVM* vm, const ScriptFunctionPtr& callback)
{
    if (retired || orphaned)
        return false;
    {
        std::lock_guard lock(countMutex);
        if (waitingJobs >= MaxWaitingJobs)
            return false;
        jobs.push(Job{query, args, kind, vm, callback});
        ++waitingJobs;
        if (worker.pending)
            ++*worker.pending;
    }
    if (worker.wake)
        worker.wake();
    return true;
}

void Database::CountTaken()
{
    std::lock_guard lock(countMutex);
    if (retired)
        return;
    --waitingJobs;
    if (worker.pending)
        --*worker.pending;
}

void Database::Retire()
{
    std::lock_guard lock(countMutex);
    if (retired.exchange(true))
        return;
    // Jobs left behind are never run: the worker must not keep waking for them.
    if (worker.pending)
        *worker.pending -= waitingJobs;
    waitingJobs = 0;
    worker.pending = nullptr;
}

void Database::Orphan()
{
    orphaned = true;
    AbandonReads();
}

void Database::ProcessJobs(const JobPass& pass)
{
    std::optional<int64_t> end;
    Job job;
    while (!retired && !jobs.empty() && (!pass.goOn || pass.goOn()) && jobs.try_pop(job))
    {
        CountTaken();
        const int64_t start = CallGuard::Now();
        if (!end)
            end = start + PassBudgetUs;
        ScriptContext::Argument value;
        int64_t deadline = start + pass.statementBudgetUs;
        if (pass.endByUs)
            deadline = std::min(deadline, pass.endByUs->load());
        const bool done = Query(job.query, job.args, job.kind, value, deadline);
        // Looked at after a job, so that every pass gets one done, and before
        // its answer is handed over: whoever waits for the answer finds this
        // thread done with the clock.
        const bool passOver = CallGuard::Now() >= *end;
        if (!done)
            spdlog::error("[Database] Failed to execute async query.");
        else if (job.callback && !orphaned)
            results.push(Result{std::move(value), job.vm, std::move(job.callback)});
        job = Job{};
        if (passOver)
            return;
    }
}

void Database::DeliverResults()
{
    Result result;
    // A callback may close its own database: the rest then goes unanswered.
    while (!retired && results.try_pop(result))
    {
        ScriptVM* vm = result.vm;
        if (!vm || !vm->PushFunction(result.callback))
            spdlog::error("[Database] Failed to push query function.");
        else if (!vm->PushArgument(result.result))
        {
            vm->PopValues(1);
            spdlog::error("[Database] Failed to call query function.");
        }
        else if (!vm->CallFunction(1, 0))
            spdlog::error("[Database] Failed to call query function.");
        result = Result{};
    }
}
