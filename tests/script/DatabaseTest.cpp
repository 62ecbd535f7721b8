// The job queue of a database, over a real SQLite database: jobs are counted
// for the worker while they wait, run in order, a pass ends after its budget
// or when its caller says so, and a retired database runs and counts none.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "script/BudgetClock.h"
#include "script/CallGuard.h"
#include "script/SQLite.h"

namespace
{
class DatabaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ScriptContext::Argument out;
        ASSERT_TRUE(db.Query("CREATE TABLE t (v)", {}, QueryKind::Execute, out, Later()));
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
        EXPECT_TRUE(db.Query("SELECT group_concat(v) AS all_values FROM t", {}, QueryKind::Select, out, Later()));
        const auto& row = std::get<ScriptContext::Table>(std::get<ScriptContext::Array>(out.value).at(0).value);
        return row.values[0].type == ScriptContext::ArgumentType::String ? std::get<std::string>(row.values[0].value)
                                                                         : "";
    }

    static int64_t Later() { return CallGuard::Now() + Database::WorkerStatementBudgetUs; }

    const Database::JobPass workerPass{Database::WorkerStatementBudgetUs, {}};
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
    db.ProcessJobs(workerPass);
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
    db.ProcessJobs(workerPass);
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
    // A pass may end before the last job: each does at least one.
    for (uint32_t pass = 0; pass < Database::MaxWaitingJobs && pending.load() > 5u; ++pass)
        db.ProcessJobs(workerPass);
    EXPECT_EQ(pending.load(), 5u);
    EXPECT_TRUE(Queue("INSERT INTO t VALUES (?)", -1));
}

TEST_F(DatabaseTest, JobThatNeverEndsFailsAtItsBoundAndEndsThePass)
{
    const int64_t step = 10'000;
    ScriptTest::BudgetClock clock(step);
    Queue("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) + ? FROM c", 0);
    Queue("INSERT INTO t VALUES (?)", 1);
    const int64_t start = CallGuard::Now();
    db.ProcessJobs(workerPass);
    const int64_t took = CallGuard::Now() - start;
    EXPECT_GE(took, Database::WorkerStatementBudgetUs);
    EXPECT_LE(took, Database::WorkerStatementBudgetUs + 10 * step);
    EXPECT_TRUE(log.Contains("error [Database] Failed to execute async query.\n"));
    // The pass had run out: the next job waits for the next pass.
    EXPECT_EQ(pending.load(), 6u);
    // A caller that no longer wants jobs (its resource is being removed) gets none.
    db.ProcessJobs({Database::WorkerStatementBudgetUs, [] { return false; }});
    EXPECT_EQ(pending.load(), 6u);
    db.ProcessJobs(workerPass);
    EXPECT_EQ(pending.load(), 5u);
    EXPECT_EQ(Values(), "1");
}
