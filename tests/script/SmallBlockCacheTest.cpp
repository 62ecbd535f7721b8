/*
 * Exercises a cache that rounds small requests up to size classes and keeps freed blocks for
 * reuse, judging it by the pointers it returns and the bytes it reports as kept. The caller hands
 * the size back with each Free or Resize. Resize also allocates, when given a null block, and
 * frees, when given a new size of zero. Checks that depend on a block being kept are left out when
 * KeepsBlocks() is false, while those on contents and bounds run in both builds.
 */
#include "script/SmallBlockCache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
// Neighbouring bytes differ, so contents copied to a shifted position fail the comparison. The
// values wrap and repeat every 256 bytes.
std::string Filled(size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i);
    return bytes;
}
}

TEST(SmallBlockCacheTest, AFreedBlockServesTheNextRequestOfItsSizeClass)
{
    if (!SmallBlockCache::KeepsBlocks())
        GTEST_SKIP() << "the sanitizer build keeps no blocks";
    struct Case
    {
        // A size inside a class, then the largest size of that class, then one byte more. For
        // example, 20 rounds up to 32, and 1100 to 1152, which is nine times 128.
        size_t freed;
        size_t sameClass;
        size_t nextClass;
    };
    // Classes of 16 bytes up to 256, then of 128 bytes up to 2048.
    const Case cases[] = {{20, 32, 33}, {250, 256, 257}, {257, 384, 385}, {1100, 1152, 1153}, {2000, 2048, 2049}};
    for (const Case& step : cases)
    {
        SCOPED_TRACE(std::to_string(step.freed));
        SmallBlockCache cache;
        void* first = cache.Allocate(step.freed);
        cache.Free(first, step.freed);
        // The count goes by the class size and not by the size asked for: freeing 20 bytes adds
        // 32.
        EXPECT_EQ(cache.KeptBytes(), step.sameClass);
        // The whole class size is writable.
        void* again = cache.Allocate(step.sameClass);
        EXPECT_EQ(again, first);
        std::memset(again, 0x5a, step.sameClass);
        void* other = cache.Resize(nullptr, 0, step.nextClass);
        EXPECT_NE(other, first);
        cache.Free(again, step.sameClass);
        cache.Resize(other, step.nextClass, 0);
    }
}

TEST(SmallBlockCacheTest, ResizingKeepsTheContentsAcrossClassesAndTheHeap)
{
    struct Case
    {
        size_t from;
        size_t to;
    };
    // Within a class, between classes, small to large, large to small, large to large.
    const Case cases[] = {{17, 30}, {8, 200}, {200, 8}, {100, 5000}, {5000, 40}, {300, 70000}};
    for (const Case& step : cases)
    {
        SCOPED_TRACE(std::to_string(step.from) + " -> " + std::to_string(step.to));
        SmallBlockCache cache;
        void* block = cache.Resize(nullptr, 0, step.from);
        ASSERT_NE(block, nullptr);
        const std::string bytes = Filled(step.from, 'a');
        std::memcpy(block, bytes.data(), step.from);
        void* resized = cache.Resize(block, step.from, step.to);
        ASSERT_NE(resized, nullptr);
        // Only the shorter length has to survive: 200 to 8 compares 8 bytes, 17 to 30 compares 17.
        size_t kept = std::min(step.from, step.to);
        EXPECT_EQ(std::memcmp(resized, bytes.data(), kept), 0);
        // Writing the whole new size lets a sanitizer notice a block that came back too short.
        std::memset(resized, 0, step.to);
        EXPECT_EQ(cache.Resize(resized, step.to, 0), nullptr);
    }
}

TEST(SmallBlockCacheTest, StaysInPlaceWithinItsSizeClass)
{
    if (!SmallBlockCache::KeepsBlocks())
        GTEST_SKIP() << "the sanitizer build keeps no blocks";
    SmallBlockCache cache;
    // Sizes 33 to 48 share the 48 byte class, so neither growing to 48 nor shrinking to 33 may
    // move the block.
    void* block = cache.Resize(nullptr, 0, 40);
    EXPECT_EQ(cache.Resize(block, 40, 48), block);
    EXPECT_EQ(cache.Resize(block, 48, 33), block);
    cache.Resize(block, 33, 0);
}

TEST(SmallBlockCacheTest, AFullClassSendsItsOlderBlocksBackAndKeepsTheLastFreed)
{
    // Each class holds at most its bound; a block freed into a full class is
    // kept, and the older half goes back to the heap. The sanitizer run sees
    // any block that neither keeps.
    auto cache = std::make_unique<SmallBlockCache>();
    const size_t sizes[] = {16, 48, 256, 768, 2048};
    for (size_t size : sizes)
    {
        SCOPED_TRACE(std::to_string(size));
        // Each size is a class's own.
        const size_t bound = std::max(SmallBlockCache::KeptBytesPerClass, SmallBlockCache::MinKeptBlocksPerClass * size);
        std::vector<void*> blocks;
        // Three times what the class may hold, so the frees below overfill it more than once.
        for (size_t i = 0; i < 3 * bound / size; ++i)
            blocks.push_back(cache->Allocate(size));
        // KeptBytes also counts what earlier sizes left in their classes, so this class is
        // measured as the difference from here.
        size_t before = cache->KeptBytes();
        for (void* block : blocks)
        {
            cache->Free(block, size);
            // Checked after each free, since the bound has to hold throughout and not just at the
            // end.
            EXPECT_LE(cache->KeptBytes() - before, bound);
        }
        if (!SmallBlockCache::KeepsBlocks())
            continue;
        // Dropping only the older half leaves more than half the bound. A class emptied on
        // overflow could fail here.
        EXPECT_GT(cache->KeptBytes(), before + bound / 2);
        void* again = cache->Allocate(size);
        // The last block freed is the first handed out again, even if its own free made the class
        // drop older ones.
        EXPECT_EQ(again, blocks.back());
        cache->Free(again, size);
    }
    // The test has given back each block by now, so whatever is still allocated after this belongs
    // to the cache's destructor.
    cache.reset();
}
