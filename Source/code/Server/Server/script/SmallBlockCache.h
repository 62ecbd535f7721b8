// SmallBlockCache: the freed small blocks of one script engine, kept for its
// next blocks of the same size. Script engines make and drop small objects by
// the hundred on every call (tables and their parts, closures, strings), and
// their collectors free them in bursts that overrun the C library's own
// per-thread cache; a block taken back from here costs a few instructions
// instead of a trip through the shared heap. What it keeps is bounded per size
// class and in all, and all of it goes back to the heap with the cache. One
// engine, one thread.
//
// An engine's blocks were mostly last touched on an earlier tick, so they
// have left the processor's caches: taking one reads its link to the next, and
// that read is prefetched one block ahead.
//
// Built with the address sanitizer, every block comes from the heap at its
// own size and goes back to it at once, so that the sanitizer still sees
// every overrun and every use after free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class SmallBlockCache
{
public:
    // Classes every 16 bytes up to 256, then every 128 bytes up to 2048: the
    // parts of a table of a few hundred entries are kept too.
    static constexpr size_t FineGranularity = 16;
    static constexpr size_t FineMaxSize = 256;
    static constexpr size_t CoarseGranularity = 128;
    static constexpr size_t MaxBlockSize = 2048;
    // Bytes kept per size class and in all at most; past them a freed block
    // goes back to the heap.
    static constexpr size_t KeptBytesPerClass = 64 * 1024;
    static constexpr size_t MaxKeptBytes = 512 * 1024;

    SmallBlockCache() = default;
    ~SmallBlockCache();
    SmallBlockCache(const SmallBlockCache&) = delete;
    SmallBlockCache& operator=(const SmallBlockCache&) = delete;

    static bool IsSmall(size_t size) { return size - 1 < MaxBlockSize; }
    // False in a build with the address sanitizer, whose blocks all come
    // from the heap and go back to it.
    static bool KeepsBlocks();

    // A block of at least `size` bytes (1 to MaxBlockSize), or null when the
    // heap has none.
    void* Allocate(size_t size);
    // `block` came from Allocate with the same size class as `size`.
    void Free(void* block, size_t size);
    // Realloc's contract for blocks of this cache: the same block while the
    // size class stays, else a new one with the contents moved. Either size
    // may be larger than MaxBlockSize, for a block that comes from or goes to
    // the plain heap. Null, with the block left as it was, when none is left.
    void* Resize(void* block, size_t oldSize, size_t newSize);

    // The bytes of the freed blocks it holds.
    size_t KeptBytes() const { return keptBytes; }

private:
    static constexpr size_t FineClassCount = FineMaxSize / FineGranularity;
    static constexpr size_t ClassCount = FineClassCount + (MaxBlockSize - FineMaxSize) / CoarseGranularity;
    static size_t ClassOf(size_t size)
    {
        return size <= FineMaxSize ? (size - 1) / FineGranularity
                                   : FineClassCount + (size - FineMaxSize - 1) / CoarseGranularity;
    }
    static size_t ClassSize(size_t sizeClass)
    {
        return sizeClass < FineClassCount ? (sizeClass + 1) * FineGranularity
                                          : FineMaxSize + (sizeClass - FineClassCount + 1) * CoarseGranularity;
    }

    struct FreeBlock
    {
        FreeBlock* next;
    };
    std::array<FreeBlock*, ClassCount> heads{};
    std::array<uint32_t, ClassCount> counts{};
    size_t keptBytes = 0;
};
