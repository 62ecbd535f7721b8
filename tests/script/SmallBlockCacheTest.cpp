#include "script/SmallBlockCache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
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
    SmallBlockCache cache;
    void* first = cache.Allocate(20);
    cache.Free(first, 20);
    // 17 to 32 bytes share a class; the whole class size is writable.
    void* again = cache.Allocate(32);
    EXPECT_EQ(again, first);
    std::memset(again, 0x5a, 32);
    void* other = cache.Allocate(33);
    EXPECT_NE(other, first);
    cache.Free(again, 32);
    cache.Free(other, 33);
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
        size_t kept = std::min(step.from, step.to);
        EXPECT_EQ(std::memcmp(resized, bytes.data(), kept), 0);
        std::memset(resized, 0, step.to);
        EXPECT_EQ(cache.Resize(resized, step.to, 0), nullptr);
    }
}

TEST(SmallBlockCacheTest, StaysInPlaceWithinItsSizeClass)
{
    if (!SmallBlockCache::KeepsBlocks())
        GTEST_SKIP() << "the sanitizer build keeps no blocks";
    SmallBlockCache cache;
    void* block = cache.Resize(nullptr, 0, 40);
    EXPECT_EQ(cache.Resize(block, 40, 48), block);
    EXPECT_EQ(cache.Resize(block, 48, 33), block);
    cache.Resize(block, 33, 0);
}

TEST(SmallBlockCacheTest, ManyFreedBlocksGoBackWithTheCache)
{
    // Past the bound per class the rest goes straight back to the heap; the
    // sanitizer run sees any block that neither keeps.
    auto cache = std::make_unique<SmallBlockCache>();
    std::vector<void*> blocks;
    for (int i = 0; i < 20000; ++i)
        blocks.push_back(cache->Allocate(16));
    for (void* block : blocks)
        cache->Free(block, 16);
    cache.reset();
}
