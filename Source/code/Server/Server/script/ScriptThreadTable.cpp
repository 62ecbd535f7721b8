/*
 * Runs script threads in steps, with ids kept apart from the threads themselves. Add parks a
 * thread in newThreads, and Step gives those in threads a turn, drops the finished ones and then
 * lets the parked ones join. Kill only marks an id; Turn acts on the mark. An id stays in living
 * until its thread is removed, so living and killed together answer IsAlive.
 */
#include "script/ScriptThreadTable.h"

#include <spdlog/spdlog.h>

int32_t ScriptThreadTable::Add(std::unique_ptr<ScriptThread> thread, bool madeByThread, const std::string& resourceName)
{
    int32_t id = nextId++;
    living.insert(id);
    // INT64_MIN makes the thread due at its first turn.
    newThreads.push_back(Slot{std::move(thread), id, INT64_MIN});
    if (madeByThread)
        spdlog::debug("[{}] Created child thread ({}) for resource {}.", threadTag, id, resourceName);
    else
        spdlog::debug("[{}] Created thread ({}) for resource {}.", engineTag, id, resourceName);
    return id;
}

void ScriptThreadTable::Kill(int32_t id)
{
    if (living.contains(id))
        killed.insert(id);
}

bool ScriptThreadTable::IsAlive(int32_t id) const
{
    // A marked thread counts as dead at once, though it stays in the table until its turn.
    return living.contains(id) && !killed.contains(id);
}

void ScriptThreadTable::Step()
{
    // Threads made while these run wait in newThreads, so the list stays as it
    // is for the whole loop; the living ones close up in place.
    StepClock clock;
    size_t kept = 0;
    for (size_t index = 0; index < threads.size(); ++index)
    {
        Slot& slot = threads[index];
        if (Turn(slot, clock))
        {
            if (kept != index)
                threads[kept] = std::move(slot);
            ++kept;
            continue;
        }
        // A thread that killed itself and then returned leaves its id marked.
        killed.erase(slot.id);
        living.erase(slot.id);
        slot.thread.reset();
    }
    // With threads A, B, C and B ended, C has moved to index 1 and kept is 2, so the emptied last
    // slot goes.
    threads.resize(kept);
    for (Slot& slot : newThreads)
        threads.push_back(std::move(slot));
    newThreads.clear();
}

bool ScriptThreadTable::Turn(Slot& slot, StepClock& clock)
{
    // Checked before the due time, so a paused thread is closed without waiting out its pause.
    if (!killed.empty() && killed.contains(slot.id))
    {
        spdlog::debug("[{}] Killing thread ({}).", engineTag, slot.id);
        slot.thread->Close();
        clock.Advance();
        return false;
    }
    if (slot.dueMs != INT64_MIN && clock.Now() < slot.dueMs)
        return true;
    if (!slot.thread->Step(clock))
    {
        spdlog::debug("[{}] Destroying thread ({}).", engineTag, slot.id);
        return false;
    }
    slot.dueMs = slot.thread->GetDueMs();
    return true;
}

void ScriptThreadTable::Clear()
{
    // Reset one by one because a vector's clear promises no order of destruction.
    for (Slot& slot : threads)
        slot.thread.reset();
    for (Slot& slot : newThreads)
        slot.thread.reset();
    threads.clear();
    newThreads.clear();
    living.clear();
    killed.clear();
}
