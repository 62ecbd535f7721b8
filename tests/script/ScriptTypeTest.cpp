/*
 * Checks that script types are found only by the exact spelling of a name or extension, with "js"
 * as a second name of type 2, and that an unknown id gives null.
 */
#include <gtest/gtest.h>

#include "script/ScriptType.h"

TEST(ScriptTypeTest, FindByNameIsExactAndCaseSensitive)
{
    const std::pair<const char*, int> cases[] = {
        {"lua", 0}, {"squirrel", 1}, {"javascript", 2}, {"js", 2},
        {"Lua", -1}, {"JavaScript", -1}, {"JS", -1}, {"", -1}, {"nut", -1},
    };
    for (const auto& [name, id] : cases)
    {
        const ScriptType* type = ScriptType::FindByName(name);
        // A failed lookup becomes -1, so one comparison serves both hits and misses.
        EXPECT_EQ(type ? type->id : -1, id) << name;
    }
}

TEST(ScriptTypeTest, Extensions)
{
    EXPECT_TRUE(ScriptType::FindById(1)->HasExtension(".sq"));
    EXPECT_TRUE(ScriptType::FindById(1)->HasExtension(".nut"));
    EXPECT_TRUE(ScriptType::FindById(0)->HasExtension(".lua"));
    EXPECT_FALSE(ScriptType::FindById(0)->HasExtension(".Lua"));
    // The leading dot is part of an extension.
    EXPECT_FALSE(ScriptType::FindById(2)->HasExtension("js"));
    EXPECT_EQ(ScriptType::FindById(3), nullptr);
}
