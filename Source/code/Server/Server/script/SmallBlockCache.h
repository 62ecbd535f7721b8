// SmallBlockCache: freed small blocks, kept for the next blocks of the same
// size. Script engines make and drop small objects by the hundred on every
// call (tables and their parts, closures, strings), and their collectors free
// them in bursts that overrun the C library's own per-thread cache; a block
// taken back from here costs a few instructions instead of a trip through the
// shared heap. What it keeps is bounded per size class, and all of it goes
// back to the heap with the cache. One thread: the engines of a thread share
// the cache of OfThisThread, so that a block one resource's call drops serves
// the next resource's call while it is still in the processor's caches.
//
// Most blocks were last touched on an earlier tick and have left the
// processor's caches. The freed blocks of a class are kept in an array of
// their addresses and not linked through themselves: taking one reads the
// array, which every take and free of the class touches, and never the block,
// whose line the engine is about to write anyway; the block handed out next
// is prefetched.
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
    // A class keeps KeptBytesPerClass at most, but room for at least
    // MinKeptBlocksPerClass blocks: the collectors free the parts of tables in
    // bursts of dozens, and a class that holds fewer sends each burst to the
    // heap and takes it back. A block freed into a full class is kept, and
    // the older half of the class goes back to the heap: the blocks freed
    // last are the ones still in the processor's caches, and a class that
    // filled up once, with what the engines' start left over, would
    // otherwise send every later block to the heap.
    static constexpr size_t KeptBytesPerClass = 64 * 1024;
    static constexpr size_t MinKeptBlocksPerClass = 256;

    SmallBlockCache() = default;
    ~SmallBlockCache();
    SmallBlockCache(const SmallBlockCache&) = delete;
    SmallBlockCache& operator=(const SmallBlockCache&) = delete;

    // The cache that the engines of the calling thread share, never
    // destroyed: blocks may still be freed while the process ends, by engines
    // that outlive every destructor that could run.
    static SmallBlockCache& OfThisThread()
    {
        thread_local SmallBlockCache* blocks = nullptr;
        if (!blocks) [[unlikely]]
            blocks = ForNewThread();
        return *blocks;
    }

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

    // The addresses of a class's freed blocks, last freed on top; the array
    // grows as blocks are kept, up to the class's bound.
    struct FreeStack
    {
        void** blocks = nullptr;
        uint32_t count = 0;
        uint32_t capacity = 0;
    };
    // The cache of a thread that asks for the first time. A thread that ends
    // leaves its cache behind (the server's engines all live on its main
    // thread); built with the sanitizer, whose caches keep nothing, all
    // threads share one.
    static SmallBlockCache* ForNewThread();
    // Room for one more block in a full array: a longer one while the class
    // is below its bound, else the older half of its blocks released.
    bool MakeRoom(FreeStack& stack, size_t classSize);
    void ReleaseOlderHalf(FreeStack& stack, size_t classSize);

    std::array<FreeStack, ClassCount> stacks{};
    size_t keptBytes = 0;
};
