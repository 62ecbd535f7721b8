// The thread table of the Lua and Squirrel engines, with threads that only
// note their steps: the order of a stepping, threads made and killed while it
// runs, and threads that wait for their pause passed by without being asked.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "script/ScriptThreadTable.h"

namespace
{
struct StepNotes
{
    std::vector<std::string> steps;
    std::vector<std::string> closed;
};

// A thread that notes each step under its name, runs `onStep` in it (the
// script code of the step) and lives `steps` steps.
class NotingThread : public ScriptThread
{
public:
    NotingThread(StepNotes& notes, std::string name, int steps, int64_t dueMs = INT64_MIN)
        : notes(notes), name(std::move(name)), stepsLeft(steps), dueMs(dueMs)
    {
    }

    bool Step(StepClock& clock) override
    {
        notes.steps.push_back(name);
        clock.Advance();
        if (onStep)
            onStep();
        return --stepsLeft > 0;
    }
    int64_t GetDueMs() const override { return dueMs; }
    void Close() override { notes.closed.push_back(name); }

    std::function<void()> onStep;

private:
    StepNotes& notes;
    std::string name;
    int stepsLeft;
    int64_t dueMs;
};

class ScriptThreadTableTest : public ::testing::Test
{
protected:
    // Adds a thread made outside any thread; its id.
    int32_t Add(const std::string& name, int steps, int64_t dueMs = INT64_MIN,
                std::function<void()> onStep = nullptr, bool madeByThread = false)
    {
        auto thread = std::make_unique<NotingThread>(notes, name, steps, dueMs);
        thread->onStep = std::move(onStep);
        return table.Add(std::move(thread), madeByThread, "testres");
    }
    std::string Steps()
    {
        std::string joined;
        for (const std::string& step : notes.steps)
            joined += (joined.empty() ? "" : " ") + step;
        notes.steps.clear();
        return joined;
    }

    LogCapture log;
    StepNotes notes;
    ScriptThreadTable table{"TestVM", "TestThread"};
};
}

TEST_F(ScriptThreadTableTest, ThreadsJoinAtTheEndOfAStepAndRunInCreationOrderUntilTheyEnd)
{
    EXPECT_EQ(Add("a", 2), 0);
    EXPECT_EQ(Add("b", 1, INT64_MIN, [this] { Add("made-by-b", 1, INT64_MIN, nullptr, true); }), 1);
    EXPECT_TRUE(log.Contains("[TestVM] Created thread (1) for resource testres."));
    table.Step();
    EXPECT_EQ(Steps(), "");
    table.Step();
    EXPECT_EQ(Steps(), "a b");
    EXPECT_TRUE(log.Contains("[TestThread] Created child thread (2) for resource testres."));
    EXPECT_TRUE(log.Contains("[TestVM] Destroying thread (1)."));
    EXPECT_FALSE(table.IsAlive(1));
    table.Step();
    EXPECT_EQ(Steps(), "a made-by-b");
    EXPECT_FALSE(table.IsAlive(0));
    table.Step();
    EXPECT_EQ(Steps(), "");
    EXPECT_EQ(Add("c", 1), 3);
}

TEST_F(ScriptThreadTableTest, AKilledThreadGoesAtItsNextTurn)
{
    Add("before", 5);
    Add("killer", 5, INT64_MIN, [this] {
        table.Kill(0);
        table.Kill(2);
        table.Kill(99);
    });
    Add("after", 5);
    table.Step();
    table.Step();
    // The one after the killer goes in this stepping, the one before it in
    // the next; neither steps again.
    EXPECT_EQ(Steps(), "before killer");
    EXPECT_EQ(notes.closed, std::vector<std::string>{"after"});
    EXPECT_FALSE(table.IsAlive(0));
    EXPECT_FALSE(table.IsAlive(99));
    table.Step();
    EXPECT_EQ(Steps(), "killer");
    EXPECT_EQ(notes.closed, (std::vector<std::string>{"after", "before"}));
    EXPECT_TRUE(log.Contains("[TestVM] Killing thread (2)."));
    EXPECT_TRUE(log.Contains("[TestVM] Killing thread (0)."));
}

TEST_F(ScriptThreadTableTest, AThreadInItsPauseIsPassedByUntilItIsDue)
{
    Add("paused", 3, INT64_MAX);
    Add("due", 3);
    table.Step();
    table.Step();
    // Its first step came while it was new; from then on its pause holds it.
    EXPECT_EQ(Steps(), "paused due");
    table.Step();
    EXPECT_EQ(Steps(), "due");
    table.Clear();
    EXPECT_FALSE(table.IsAlive(0));
    table.Step();
    EXPECT_EQ(Steps(), "");
}
