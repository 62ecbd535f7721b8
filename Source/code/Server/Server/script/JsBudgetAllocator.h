// JsBudgetAllocator: the allocator of one JavaScript runtime, and the budget
// checks that it and the runtime's interrupt poll make. It counts every block
// the runtime holds (the engine's memory use), refuses blocks past the ceiling
// at which the runtime may hold no more, reads the deadline now and then from
// inside a long built-in call, and remembers the outermost call that ran over
// a budget, which is interrupted at every poll until it ends. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C"
{
#include <quickjs.h>
}

class JsVM;

class JsBudgetAllocator
{
public:
    // Past the 256 MiB budget, which a call is stopped at, the runtime is
    // refused blocks at once: memory cannot grow far past the budget between
    // two polls.
    static constexpr int64_t MemoryCeilingBytes = int64_t{320} * 1024 * 1024;

    explicit JsBudgetAllocator(JsVM& engine);
    JsBudgetAllocator(const JsBudgetAllocator&) = delete;
    JsBudgetAllocator& operator=(const JsBudgetAllocator&) = delete;

    // The runtime's allocator and its interrupt handler; the opaque pointer
    // of both is this object.
    static const JSMallocFunctions& Functions();
    static int InterruptHandler(JSRuntime* runtime, void* budget);
    // The runtime the allocator serves, once it is made: a block that the
    // compiler cannot be refused stops the compilation instead.
    void SetRuntime(JSRuntime* served) { runtime = served; }

    int64_t GetAllocatedBytes() const { return allocatedBytes; }

    // The running outermost call is one that this engine ran over its budget in.
    bool IsBlownNow() const;
    // The budget message of the last call over its budget; it stays for the
    // rejections of the interrupted async functions, which are logged after
    // the pending message has been taken.
    const std::string& GetBlownMessage() const { return blownMessage; }

    // The message of a budget check that stopped the script: it replaces the
    // text of the next exception reported, which is the stop's.
    bool HasPendingMessage() const { return !pendingMessage.empty(); }
    void ClearPendingMessage() { pendingMessage.clear(); }
    std::string TakePendingMessage();

    // The engine is closing: every poll interrupts, so that the jobs run for
    // their cleanup reach no native.
    void BeginClosing() { closing = true; }
    bool IsClosing() const { return closing; }

private:
    static void* Allocate(JSMallocState* state, size_t size);
    static void Free(JSMallocState* state, void* block);
    static void* Reallocate(JSMallocState* state, void* block, size_t size);
    static size_t UsableSize(const void* block);

    // Whether a new block of `growth` bytes must be refused, and the
    // bookkeeping of blocks gained and lost.
    bool AdmitsBlock(JSMallocState* state, size_t growth);
    bool RefusesBlock(JSMallocState* state, size_t growth);
    bool MarksOverBudget(bool pastCeiling, bool large);
    void MarkOverBudget(bool byTime);

    JsVM& engine;
    JSRuntime* runtime = nullptr;
    int64_t allocatedBytes = 0;
    // The outermost guarded call in which this engine ran over a budget: the
    // handler then interrupts at every poll until that call ends, so that a
    // script cannot go on by catching the rejection of an interrupted async
    // function.
    uint64_t blownCall = 0;
    std::string blownMessage;
    std::string pendingMessage;
    // Counts blocks between two looks at the clock: a long built-in call that
    // allocates as it goes (a join, a stringify) meets its deadline there.
    uint32_t blocksSinceClock = 0;
    bool closing = false;
};
