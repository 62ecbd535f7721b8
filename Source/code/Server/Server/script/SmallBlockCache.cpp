/*
 * Recycles freed blocks through one stack of addresses per size class. Resize is the general
 * entry: it sends small sizes to Allocate and Free and large ones to the C heap. Free pushes a
 * block, calling MakeRoom when the array is full, and Allocate pops the newest. keptBytes follows
 * these moves in class sizes, not requested ones. Blocks carry no size here, so callers must pass
 * the old size for the right class to be found.
 */
#include "script/SmallBlockCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "script/AddressSanitizer.h"

bool SmallBlockCache::KeepsBlocks()
{
    return !AddressSanitized;
}

SmallBlockCache* SmallBlockCache::ForNewThread()
{
    if (AddressSanitized)
    {
        static SmallBlockCache* const shared = new SmallBlockCache;
        return shared;
    }
    return new SmallBlockCache;
}

SmallBlockCache::~SmallBlockCache()
{
    for (FreeStack& stack : stacks)
    {
        for (uint32_t index = 0; index < stack.count; ++index)
            std::free(stack.blocks[index]);
        std::free(stack.blocks);
    }
}

void* SmallBlockCache::Allocate(size_t size)
{
    if (AddressSanitized)
        return std::malloc(size);
    size_t sizeClass = ClassOf(size);
    FreeStack& stack = stacks[sizeClass];
    if (stack.count > 0)
    {
        void* block = stack.blocks[--stack.count];
        keptBytes -= ClassSize(sizeClass);
        if (stack.count > 0)
            __builtin_prefetch(stack.blocks[stack.count - 1], 1);
        return block;
    }
    // Every block of a class has the class's whole size, so that any freed
    // one serves any later request of the class.
    return std::malloc(ClassSize(sizeClass));
}

void SmallBlockCache::Free(void* block, size_t size)
{
    size_t sizeClass = ClassOf(size);
    size_t classSize = ClassSize(sizeClass);
    FreeStack& stack = stacks[sizeClass];
    if (AddressSanitized || (stack.count == stack.capacity && !MakeRoom(stack, classSize)))
    {
        std::free(block);
        return;
    }
    stack.blocks[stack.count++] = block;
    keptBytes += classSize;
}

bool SmallBlockCache::MakeRoom(FreeStack& stack, size_t classSize)
{
    // For 16-byte blocks the limit is 65536 / 16 = 4096; for 2048-byte blocks the quotient of 32
    // is raised to 256.
    const auto limit = static_cast<uint32_t>(std::max(KeptBytesPerClass / classSize, MinKeptBlocksPerClass));
    if (stack.capacity >= limit)
    {
        ReleaseOlderHalf(stack, classSize);
        return true;
    }
    // Doubles from 16 and stops at the limit: the 48-byte class goes from 1024 to 1365, not 2048.
    uint32_t capacity = std::min(limit, std::max<uint32_t>(16, stack.capacity * 2));
    // Without room for a longer array the block goes back to the heap.
    auto* grown = static_cast<void**>(std::realloc(stack.blocks, capacity * sizeof(void*)));
    if (!grown)
        return false;
    stack.blocks = grown;
    stack.capacity = capacity;
    return true;
}

void SmallBlockCache::ReleaseOlderHalf(FreeStack& stack, size_t classSize)
{
    // Index 0 holds the oldest block; a full stack of 256 frees indexes 0 to 127 and slides the
    // rest down in order.
    const uint32_t released = (stack.count + 1) / 2;
    for (uint32_t index = 0; index < released; ++index)
        std::free(stack.blocks[index]);
    std::memmove(stack.blocks, stack.blocks + released, (stack.count - released) * sizeof(void*));
    stack.count -= released;
    keptBytes -= released * classSize;
}

void* SmallBlockCache::Resize(void* block, size_t oldSize, size_t newSize)
{
    if (AddressSanitized)
    {
        if (newSize != 0)
            return std::realloc(block, newSize);
        std::free(block);
        return nullptr;
    }
    // The old size decides where the block came from, and so which way it must be released.
    bool wasSmall = block && IsSmall(oldSize);
    if (newSize == 0)
    {
        if (wasSmall)
            Free(block, oldSize);
        else
            std::free(block);
        return nullptr;
    }
    bool small = IsSmall(newSize);
    if (!block)
        return small ? Allocate(newSize) : std::malloc(newSize);
    if (!wasSmall && !small)
        return std::realloc(block, newSize);
    // Growing from 100 to 112 bytes stays in class 6, whose blocks already hold 112.
    if (wasSmall && small && ClassOf(oldSize) == ClassOf(newSize))
        return block;
    void* moved = small ? Allocate(newSize) : std::malloc(newSize);
    if (!moved)
        return nullptr;
    // Copies no more than both blocks hold, and the old one is released only after this.
    std::memcpy(moved, block, std::min(oldSize, newSize));
    if (wasSmall)
        Free(block, oldSize);
    else
        std::free(block);
    return moved;
}
