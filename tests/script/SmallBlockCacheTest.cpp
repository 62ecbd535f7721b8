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
    struct Case
    {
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
    // Past the bounds per class and in all the rest goes straight back to the
    // heap; the sanitizer run sees any block that neither keeps. Eight classes
    // fill the bound in all, so that none of the ninth is kept.
    auto cache = std::make_unique<SmallBlockCache>();
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t size : {16, 32, 64, 128, 256, 512, 1024, 2048, 768})
        for (size_t i = 0; i < 2 * SmallBlockCache::KeptBytesPerClass / size; ++i)
            blocks.emplace_back(cache->Allocate(size), size);
    for (auto [block, size] : blocks)
        cache->Free(block, size);
    EXPECT_EQ(cache->KeptBytes(), SmallBlockCache::KeepsBlocks() ? SmallBlockCache::MaxKeptBytes : 0u);
    cache.reset();
}
