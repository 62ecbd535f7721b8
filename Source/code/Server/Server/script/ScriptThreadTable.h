// ScriptThreadTable: the script threads of one resource whose engine suspends
// and resumes them itself (Lua, Squirrel). The resource's main engine owns
// them all, also those that other threads created, and steps them on its tick
// in creation order. Ids count from 0 per engine and are never given again; a
// kill takes effect at the next stepping. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "script/ScriptThread.h"

class ScriptThreadTable
{
public:
    // The tags of the log lines: the engine's ("LuaVM"), and the thread's
    // ("LuaThread") for threads that threads create.
    ScriptThreadTable(const char* engineTag, const char* threadTag) : engineTag(engineTag), threadTag(threadTag) {}
    ~ScriptThreadTable() { Clear(); }
    ScriptThreadTable(const ScriptThreadTable&) = delete;
    ScriptThreadTable& operator=(const ScriptThreadTable&) = delete;

    // Takes a new thread and answers its id. It joins the stepped threads at
    // the end of the next stepping, so a thread made by a thread during a
    // stepping first runs on the next tick.
    int32_t Add(std::unique_ptr<ScriptThread> thread, bool madeByThread, const std::string& resourceName);
    // An id that names no thread is ignored.
    void Kill(int32_t id);
    bool IsAlive(int32_t id) const;
    // Steps every due thread once; removes the killed and the ended ones.
    void Step();
    // Destroys every thread, in creation order: before the engine's state
    // closes, since threads free their references in it.
    void Clear();

private:
    // A thread with its id and the time its pause ends, so that the stepping
    // passes a paused thread by without touching it.
    struct Slot
    {
        std::unique_ptr<ScriptThread> thread;
        int32_t id;
        int64_t dueMs;
    };
    // Whether the thread in `slot` lives on after its turn.
    bool Turn(Slot& slot, StepClock& clock);

    const char* engineTag;
    const char* threadTag;
    std::vector<Slot> threads;
    // Made since the last stepping began.
    std::vector<Slot> newThreads;
    int32_t nextId = 0;
    std::unordered_set<int32_t> living;
    std::unordered_set<int32_t> killed;
};
