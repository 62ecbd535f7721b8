// The memory functions of the Squirrel library, which it leaves to the program
// that embeds it (the library is built without its own). Squirrel passes the
// size of every block it frees or resizes, so its small blocks can come from a
// cache of freed ones: a call through an export makes and drops several
// objects (an instance, its table, a closure with its outer values, an
// argument array), and the heap's own per-thread cache overflows as soon as
// many are dropped at once.
#include <squirrel.h>

#include "script/SmallBlockCache.h"

namespace
{
// Squirrel takes a null block for a failed allocation, so it never asks for
// none at all.
SQUnsignedInteger AtLeastOne(SQUnsignedInteger size)
{
    return size == 0 ? 1 : size;
}
}

void* sq_vm_malloc(SQUnsignedInteger size)
{
    return SmallBlockCache::OfThisThread().Resize(nullptr, 0, AtLeastOne(size));
}

void* sq_vm_realloc(void* block, SQUnsignedInteger oldSize, SQUnsignedInteger size)
{
    return SmallBlockCache::OfThisThread().Resize(block, block ? AtLeastOne(oldSize) : 0, AtLeastOne(size));
}

void sq_vm_free(void* block, SQUnsignedInteger size)
{
    if (block)
        SmallBlockCache::OfThisThread().Resize(block, AtLeastOne(size), 0);
}
