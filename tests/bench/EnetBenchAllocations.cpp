// The benchmark's allocation counter: the C allocator's entry points, wrapped
// around glibc's own, count the calls of each thread.
#include <cstddef>
#include <cstdint>

#include "EnetBenchServer.h"

extern "C"
{
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
}

namespace
{
thread_local uint64_t t_allocations = 0;
}

extern "C"
{
void* malloc(size_t size)
{
    ++t_allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    ++t_allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size)
{
    ++t_allocations;
    return __libc_realloc(memory, size);
}
}

uint64_t ThreadAllocations()
{
    return t_allocations;
}
