// The native adapter: the body runs on the engine the state belongs to, its
// answer goes back as it is, and a state without an engine runs no body.
#include <gtest/gtest.h>

#include "script/LuaVM.h"
#include "script/NativeAdapter.h"

namespace
{
ScriptVM* seenEngine = nullptr;
int bodyRuns = 0;
int32_t answer = 0;

int32_t Recorder(ScriptVM& vm)
{
    seenEngine = &vm;
    ++bodyRuns;
    return answer;
}

struct NativeAdapterTest : ::testing::Test
{
    void SetUp() override
    {
        seenEngine = nullptr;
        bodyRuns = 0;
    }
};
}

TEST_F(NativeAdapterTest, BodyRunsOnTheEngineOfTheStateAndItsAnswerPassesThrough)
{
    int state = 0;
    LuaVM engine(nullptr);
    RegisterScriptVM(&state, &engine);
    for (int32_t count : {0, 1, 3, -1})
    {
        answer = count;
        EXPECT_EQ(Native<Recorder>(&state), count);
        EXPECT_EQ(seenEngine, &engine);
    }
    EXPECT_EQ(bodyRuns, 4);
    UnregisterScriptVM(&state);
}

TEST_F(NativeAdapterTest, StateWithoutEngineRunsNoBody)
{
    int stale = 0, stranger = 0;
    LuaVM engine(nullptr);
    RegisterScriptVM(&stale, &engine);
    UnregisterScriptVM(&stale);
    answer = -1;
    for (void* state : {static_cast<void*>(&stale), static_cast<void*>(&stranger), static_cast<void*>(nullptr)})
        EXPECT_EQ(Native<Recorder>(state), 0);
    EXPECT_EQ(bodyRuns, 0);
}

TEST(ScriptNativesTest, NativesOfAStateWithoutEngineDoNothing)
{
    int stranger = 0;
    for (const char* mine : {"Console", "Events", "Resource", "Server", "System", "Thread"})
    {
        auto [first, last] = GetNativeRegistry().equal_range(mine);
        ASSERT_NE(first, last) << mine;
        for (auto entry = first; entry != last; ++entry)
            EXPECT_EQ(entry->second->function(&stranger), 0) << mine << "." << entry->second->name;
    }
}
