// JsBudgetAllocator: the counting allocator of a JavaScript runtime and the
// budget checks that it and the runtime's interrupt poll make.
#include "script/JsBudgetAllocator.h"

#include <cstdlib>

#include <malloc.h>

#include "script/CallGuard.h"
#include "script/JsVM.h"

namespace
{
// Room above the ceiling for the error objects that end a call over its
// budget: refused, they would turn the uncatchable interrupt into a plain
// exception that the script could catch and go on from.
constexpr size_t UnwindReserveBytes = 4 * 1024 * 1024;
constexpr size_t UnwindBlockBytes = 64 * 1024;
// Small blocks between two looks at the clock from inside the allocator; a
// large one (UnwindBlockBytes or more) is looked at every time.
constexpr uint32_t BlocksPerClockCheck = 256;
}

JsBudgetAllocator::JsBudgetAllocator(JsVM& owner) : engine(owner) {}

const JSMallocFunctions& JsBudgetAllocator::Functions()
{
    static const JSMallocFunctions functions{Allocate, Free, Reallocate, UsableSize};
    return functions;
}

bool JsBudgetAllocator::IsBlownNow() const
{
    // Outermost calls are numbered from 1: an engine that never ran over a
    // budget is answered without asking the guard, on every block it allocates.
    return blownCall != 0 && CallGuard::IsActive() && blownCall == CallGuard::GetOutermostCall();
}

void JsBudgetAllocator::MarkOverBudget(bool byTime)
{
    blownMessage = byTime ? CallGuard::TimeBudgetText() : CallGuard::MemoryBudgetText();
    pendingMessage = blownMessage;
    if (CallGuard::IsActive())
    {
        blownCall = CallGuard::GetOutermostCall();
        CallGuard::RaiseLimitExceeded(&engine);
    }
}

// A block past the ceiling, or one asked for by a call past its deadline,
// marks the call over its budget, and its next poll interrupts it. The clock
// is read now and then inside a guarded call, so that a built-in call that
// allocates as it goes (a join, a stringify) meets its deadline even though
// no script code runs to poll it, and at every large block, which its
// built-in (a product of big numbers, a long string) may take long to fill.
// Till the poll the call unwinds on small blocks from a reserve above the
// ceiling; large ones are refused, and the engine throws its out-of-memory
// error for them, which ends a built-in call that grows one buffer, and a
// script that swallows each refusal and tries again soon reaches a poll. The
// parser and the compiler do not survive a refused block: they are granted
// theirs and stopped at the next token.
bool JsBudgetAllocator::RefusesBlock(JSMallocState* state, size_t growth)
{
    size_t ceiling = static_cast<size_t>(MemoryCeilingBytes);
    if (!IsBlownNow() && !MarksOverBudget(state->malloc_size + growth > ceiling, growth >= UnwindBlockBytes))
        return false;
    if (state->malloc_size + growth > ceiling)
        engine.limitExceeded = true;
    if (runtime && JS_IsCompiling(runtime))
    {
        JS_AbortCompile(runtime);
        return false;
    }
    return growth >= UnwindBlockBytes || state->malloc_size + growth > ceiling + UnwindReserveBytes;
}

// Whether this block puts the call over a budget: past the ceiling, or past
// the deadline when the clock is due.
bool JsBudgetAllocator::MarksOverBudget(bool pastCeiling, bool large)
{
    if (pastCeiling)
    {
        MarkOverBudget(false);
        return true;
    }
    if (++blocksSinceClock < BlocksPerClockCheck && !large)
        return false;
    blocksSinceClock = 0;
    if (CallGuard::GetRunningEngine() != &engine || !CallGuard::IsDeadlinePassed())
        return false;
    MarkOverBudget(true);
    return true;
}

// Nearly every block passes: no budget has been blown, the block is small and
// fits under the ceiling, and the clock is not due. Only the rest asks
// RefusesBlock.
bool JsBudgetAllocator::AdmitsBlock(JSMallocState* state, size_t growth)
{
    if (blownCall == 0 && growth < UnwindBlockBytes &&
        state->malloc_size + growth <= static_cast<size_t>(MemoryCeilingBytes) &&
        blocksSinceClock + 1 < BlocksPerClockCheck)
    {
        ++blocksSinceClock;
        return true;
    }
    return !RefusesBlock(state, growth);
}

void* JsBudgetAllocator::Allocate(JSMallocState* state, size_t size)
{
    auto& self = *static_cast<JsBudgetAllocator*>(state->opaque);
    if (!self.AdmitsBlock(state, size))
        return nullptr;
    void* block = std::malloc(size);
    if (!block)
        return nullptr;
    size_t usable = malloc_usable_size(block);
    ++state->malloc_count;
    state->malloc_size += usable;
    self.allocatedBytes += static_cast<int64_t>(usable);
    return block;
}

void JsBudgetAllocator::Free(JSMallocState* state, void* block)
{
    if (!block)
        return;
    auto& self = *static_cast<JsBudgetAllocator*>(state->opaque);
    size_t usable = malloc_usable_size(block);
    --state->malloc_count;
    state->malloc_size -= usable;
    self.allocatedBytes -= static_cast<int64_t>(usable);
    std::free(block);
}

void* JsBudgetAllocator::Reallocate(JSMallocState* state, void* block, size_t size)
{
    if (!block)
        return size == 0 ? nullptr : Allocate(state, size);
    if (size == 0)
    {
        Free(state, block);
        return nullptr;
    }
    auto& self = *static_cast<JsBudgetAllocator*>(state->opaque);
    size_t before = malloc_usable_size(block);
    if (size > before && !self.AdmitsBlock(state, size - before))
        return nullptr;
    void* moved = std::realloc(block, size);
    if (!moved)
        return nullptr;
    size_t after = malloc_usable_size(moved);
    state->malloc_size = state->malloc_size - before + after;
    self.allocatedBytes += static_cast<int64_t>(after) - static_cast<int64_t>(before);
    return moved;
}

size_t JsBudgetAllocator::UsableSize(const void* block)
{
    return malloc_usable_size(const_cast<void*>(block));
}

int JsBudgetAllocator::InterruptHandler(JSRuntime*, void* budget)
{
    auto& self = *static_cast<JsBudgetAllocator*>(budget);
    if (self.closing)
        return 1;
    if (!CallGuard::IsActive())
        return 0;
    if (self.IsBlownNow())
    {
        self.pendingMessage = self.blownMessage;
        CallGuard::RaiseLimitExceeded(&self.engine);
        return 1;
    }
    if (CallGuard::IsDeadlinePassed())
        self.MarkOverBudget(true);
    else if (CallGuard::IsOverMemoryBudget(self.allocatedBytes))
        self.MarkOverBudget(false);
    else
        return 0;
    return 1;
}

std::string JsBudgetAllocator::TakePendingMessage()
{
    std::string message = std::move(pendingMessage);
    pendingMessage.clear();
    return message;
}
