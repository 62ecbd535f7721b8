// The job queue of a database, over a real SQLite database: jobs are counted
// for the worker while they wait, run in order, and a retired database runs
// and counts none.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "script/SQLite.h"

namespace
{
class DatabaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ScriptContext::Argument out;
        ASSERT_TRUE(db.Query("CREATE TABLE t (v)", {}, QueryKind::Execute, out));
        db.LinkWorker({&pending, [this] { ++wakes; }});
    }
    bool Queue(const std::string& query, int64_t value)
    {
        ScriptContext::ArgumentList args;
        args.AddInteger(value);
        return db.QueueAsync(query, args, QueryKind::Execute, nullptr, nullptr);
    }
    std::string Values()
    {
        ScriptContext::Argument out;
        EXPECT_TRUE(db.Query("SELECT group_concat(v) AS all_values FROM t", {}, QueryKind::Select, out));
        const auto& row = std::get<ScriptContext::Table>(std::get<ScriptContext::Array>(out.value).at(0).value);
        return row.values[0].type == ScriptContext::ArgumentType::String ? std::get<std::string>(row.values[0].value)
                                                                         : "";
    }

    LogCapture log{"%l %v"};
    SQLite db{":memory:"};
    // Work of another kind is waiting too.
    std::atomic<uint32_t> pending{5};
    int wakes = 0;
};
}

TEST_F(DatabaseTest, JobsAreCountedWhileTheyWaitAndRunInOrder)
{
    Queue("INSERT INTO t VALUES (?)", 1);
    Queue("INSERT INTO nowhere VALUES (?)", 2);
    Queue("INSERT INTO t VALUES (?)", 3);
    EXPECT_EQ(pending.load(), 8u);
    EXPECT_EQ(wakes, 3);
    db.ProcessJobs();
    EXPECT_EQ(pending.load(), 5u);
    EXPECT_EQ(Values(), "1,3");
    EXPECT_TRUE(log.Contains("error [Database] Failed to execute async query.\n"));
    // Nothing had a callback: nothing waits for delivery.
    db.DeliverResults();
    EXPECT_FALSE(log.Contains("query function"));
}

TEST_F(DatabaseTest, RetiredDatabaseRunsAndCountsNoMoreJobs)
{
    Queue("INSERT INTO t VALUES (?)", 1);
    Queue("INSERT INTO t VALUES (?)", 2);
    db.Retire();
    EXPECT_TRUE(db.IsRetired());
    EXPECT_EQ(pending.load(), 5u);
    Queue("INSERT INTO t VALUES (?)", 3);
    EXPECT_EQ(pending.load(), 5u);
    db.ProcessJobs();
    EXPECT_EQ(Values(), "");
    db.Retire();
    EXPECT_EQ(pending.load(), 5u);
}

TEST_F(DatabaseTest, QueueRefusesJobsBeyondItsBound)
{
    for (uint32_t i = 0; i < Database::MaxWaitingJobs; ++i)
        ASSERT_TRUE(Queue("INSERT INTO t VALUES (?)", i));
    EXPECT_FALSE(Queue("INSERT INTO t VALUES (?)", -1));
    EXPECT_EQ(pending.load(), 5u + Database::MaxWaitingJobs);
    db.ProcessJobs();
    EXPECT_EQ(pending.load(), 5u);
    EXPECT_TRUE(Queue("INSERT INTO t VALUES (?)", -1));
}
