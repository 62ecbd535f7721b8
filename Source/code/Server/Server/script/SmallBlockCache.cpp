#include "script/SmallBlockCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define BWK_PLAIN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BWK_PLAIN_HEAP 1
#endif
#endif

#ifndef BWK_PLAIN_HEAP
#define BWK_PLAIN_HEAP 0
#endif

bool SmallBlockCache::KeepsBlocks()
{
    return !BWK_PLAIN_HEAP;
}

SmallBlockCache::~SmallBlockCache()
{
    for (FreeBlock*& head : heads)
        while (head)
        {
            FreeBlock* next = head->next;
            std::free(head);
            head = next;
        }
}

void* SmallBlockCache::Allocate(size_t size)
{
    if (BWK_PLAIN_HEAP)
        return std::malloc(size);
    size_t sizeClass = ClassOf(size);
    if (FreeBlock* block = heads[sizeClass])
    {
        heads[sizeClass] = block->next;
        --counts[sizeClass];
        keptBytes -= ClassSize(sizeClass);
        __builtin_prefetch(block->next, 1);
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
    if (BWK_PLAIN_HEAP || counts[sizeClass] >= KeptBytesPerClass / classSize || keptBytes + classSize > MaxKeptBytes)
    {
        std::free(block);
        return;
    }
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = heads[sizeClass];
    heads[sizeClass] = freed;
    ++counts[sizeClass];
    keptBytes += classSize;
}

void* SmallBlockCache::Resize(void* block, size_t oldSize, size_t newSize)
{
    if (BWK_PLAIN_HEAP)
    {
        if (newSize != 0)
            return std::realloc(block, newSize);
        std::free(block);
        return nullptr;
    }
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
    if (wasSmall && small && ClassOf(oldSize) == ClassOf(newSize))
        return block;
    void* moved = small ? Allocate(newSize) : std::malloc(newSize);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, std::min(oldSize, newSize));
    if (wasSmall)
        Free(block, oldSize);
    else
        std::free(block);
    return moved;
}
