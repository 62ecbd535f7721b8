// The native adapter and the call protocol: the body runs on the engine it is
// given, its answer goes back as it is, and without an engine no body runs.
#include <gtest/gtest.h>

#include "script/LuaVM.h"
#include "script/NativeAdapter.h"
#include "script/NativeCall.h"

namespace
{
// Recorder is a plain function without state of its own, so it leaves what it saw in these
// variables.
ScriptVM* seenEngine = nullptr;
int bodyRuns = 0;
// SetUp leaves this one alone: a test sets the answer itself before each call that may run the
// body.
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

TEST_F(NativeAdapterTest, BodyRunsOnTheEngineItIsGivenAndItsAnswerPassesThrough)
{
    LuaVM engine(nullptr);
    // Recorder pushes no results, so these counts are mere numbers, and Run has to hand them back
    // unchanged.
    for (int32_t count : {0, 1, 3})
    {
        answer = count;
        NativeError error;
        EXPECT_EQ(NativeCall::Run(Native<Recorder>, &engine, error), count);
        EXPECT_EQ(seenEngine, &engine);
    }
    // A negative answer means failure: it still comes back as it is, but the error now holds the
    // fallback text, since Recorder gave none of its own.
    answer = -1;
    NativeError error;
    EXPECT_EQ(NativeCall::Run(Native<Recorder>, &engine, error), -1);
    EXPECT_EQ(error.text, NativeFailedText);
    EXPECT_FALSE(error.recorded);
    EXPECT_EQ(bodyRuns, 4);
}

TEST_F(NativeAdapterTest, WithoutEngineNoBodyRuns)
{
    // With -1 as the answer, a body that ran after all would also show in the result, which must
    // be 0.
    answer = -1;
    NativeError error;
    EXPECT_EQ(NativeCall::Run(Native<Recorder>, nullptr, error), 0);
    EXPECT_EQ(bodyRuns, 0);
}

TEST(ScriptNativesTest, NativesWithoutEngineDoNothing)
{
    for (const char* mine : {"Console", "Events", "Resource", "Server", "System", "Thread"})
    {
        auto [first, last] = GetNativeRegistry().equal_range(mine);
        // A namespace without natives would skip the loop below and pass unnoticed.
        ASSERT_NE(first, last) << mine;
        for (auto entry = first; entry != last; ++entry)
        {
            NativeError error;
            EXPECT_EQ(NativeCall::Run(entry->second->function, nullptr, error), 0) << mine << "." << entry->second->name;
        }
    }
}
