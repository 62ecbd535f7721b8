// The Database natives, called by a real Lua resource, over SQLite databases:
// argument and connection errors, statements at once, statements on the
// resource worker whose callbacks run on the resource's tick, and statements
// that never end.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "WaitUntil.h"
#include "content/ResourceFixture.h"
#include "content/Resource.h"
#include "script/BudgetClock.h"
#include "script/SQLite.h"

namespace
{
// Counts the rows of a recursive query that never runs out of them.
const std::string RunawayQueryText =
    "'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c'";

// Writes the count of the same rows into a table: a write that ends only at
// its deadline, as failed.
const std::string EndlessWrite =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) INSERT INTO t SELECT count(*) FROM c";

// The values of the column v of the table t of an SQLite file, in row order.
std::string ValuesIn(const std::string& file)
{
    SQLite db(file);
    ScriptContext::Argument out;
    if (!db.Query("SELECT group_concat(v) AS v FROM t", {}, QueryKind::Select, out, CallGuard::Now() + 1'000'000))
        return "(failed)";
    const auto& row = std::get<ScriptContext::Table>(std::get<ScriptContext::Array>(out.value).at(0).value);
    const auto* text = std::get_if<std::string>(&row.values[0].value);
    return text ? *text : "";
}

// Runs `action` on this thread; should it not return by itself, because it
// waits for a statement that ends only when the clock moves, the clock is
// moved after a generous wait, so that the test fails instead of hanging.
// True when `action` returned by itself.
template <typename Action>
bool ReturnsWithoutTheClock(ScriptTest::BudgetClock& clock, Action&& action)
{
    std::atomic<bool> returned{false};
    std::atomic<bool> released{false};
    std::thread watchdog([&] {
        if (!WaitUntil([&] { return returned.load(); }))
        {
            released = true;
            clock.Advance(10 * Database::WorkerStatementBudgetUs);
        }
    });
    action();
    returned = true;
    watchdog.join();
    return !released;
}

class DatabaseNativesTest : public ResourceFixture
{
protected:
    void SetUp() override
    {
        ResourceFixture::SetUp();
        StartDriver("driver");
    }
    Resource* Driver() { return Manager().FindResource(Name("driver")); }
    // Ticks until the scripts have noted `count` more notes, or gives up.
    bool TickUntilNotes(size_t count)
    {
        const size_t want = ProbeNotes().size() + count;
        return WaitUntil([&] {
            Manager().Tick();
            return ProbeNotes().size() >= want;
        });
    }
    // Waits until the worker has run every job, then delivers their answers.
    bool TickUntilIdle()
    {
        const bool idle = WaitUntil([&] { return !Driver()->HasPendingWork(); });
        Manager().Tick();
        return idle;
    }
};
}

TEST_F(DatabaseNativesTest, ArgumentAndConnectionErrors)
{
    const std::string missing = (Scratch() / "no" / "such" / "x.db").string();
    const struct
    {
        std::string code;
        std::string result;
    } cases[] = {
        {"return Database.Execute('SELECT 1')", "bad argument #2"},
        {"return Database.Select('SELECT 1', {})", "No database connection active."},
        {"return Database.InsertAsync('SELECT 1', {})", "No database connection active."},
        {"return Database.Close()", "No database connection active."},
        {"return Database.Connect(2, ':memory:')", "Invalid database type."},
        {"return Database.Connect(-1, ':memory:')", "Invalid database type."},
        {"return Database.Connect('x', ':memory:')", "bad argument #1"},
        {"return Database.Connect(1, '" + missing + "')", "Failed to connect database."},
        {"return Database.Connect(0, 'ftp://x')", "Failed to connect database."},
    };
    for (const auto& c : cases)
    {
        const std::string result = Run(c.code);
        EXPECT_NE(result.find(c.result), std::string::npos) << c.code << " gave " << result;
        EXPECT_EQ(result.substr(0, 6), "error ") << c.code;
    }
    EXPECT_TRUE(Logged("error [MySQL] Exception on connect: Unknown scheme in connection text."));
    EXPECT_EQ(Driver()->GetDatabase(), nullptr);
}

TEST_F(DatabaseNativesTest, StatementsAtOnceGiveCountsIdsAndRows)
{
    EXPECT_EQ(Run("return Database.Connect(1, ':memory:')"), "ok");
    EXPECT_EQ(Run("return Database.Execute('CREATE TABLE t (id INTEGER PRIMARY KEY, name)', {})"), "ok 0");
    EXPECT_EQ(Run("return Database.Insert('INSERT INTO t (name) VALUES (?)', {'a'})"), "ok 1");
    EXPECT_EQ(Run("return Database.Insert('INSERT INTO t (name) VALUES (?)', {'b'})"), "ok 2");
    EXPECT_EQ(Run("return Database.Execute('UPDATE t SET name = name || ?', {'!'})"), "ok 2");
    EXPECT_NE(Run("return Database.Connect(1, ':memory:')").find("Database connection exist already."),
              std::string::npos);
    // The first connection stays.
    EXPECT_EQ(Run("local rows = Database.Select('SELECT id, name FROM t ORDER BY id', {})\n"
                  "return #rows, rows[1].id, rows[2].name, math.type(rows[2].id)"),
              "ok 2 1 b! integer");
    EXPECT_EQ(Run("return pcall(Database.Execute, 'SELEC', {})"),
              "ok false Failed to execute query.");
    EXPECT_EQ(Run("return Database.Close()"), "ok");
    EXPECT_EQ(Driver()->GetDatabase(), nullptr);
    EXPECT_EQ(Run("return Database.Connect(1, ':memory:')"), "ok");
}

TEST_F(DatabaseNativesTest, StatementsOnTheWorkerAnswerOnTheTick)
{
    ASSERT_EQ(Run("Database.Connect(1, ':memory:')\n"
                  "Database.Execute('CREATE TABLE t (v)', {})"),
              "ok");
    EXPECT_EQ(Run("Database.ExecuteAsync('INSERT INTO t VALUES (?)', {1})\n"
                  "Database.ExecuteAsync('INSERT INTO nowhere VALUES (1)', {}, function() Probe.Note('called') end)\n"
                  "Database.InsertAsync('INSERT INTO t VALUES (?)', {2}, function(id) Probe.Note('id ' .. id) end)\n"
                  "Thread.Create(function()\n"
                  "  Database.SelectAsync('SELECT v FROM t ORDER BY v', {}, function(rows)\n"
                  "    Probe.Note('rows ' .. #rows .. ' ' .. rows[1].v .. rows[2].v)\n"
                  "  end)\n"
                  "end)"),
              "ok");
    // The script thread has ended long before: the answer goes to the main engine.
    ASSERT_TRUE(TickUntilNotes(2)) << LogText();
    ASSERT_TRUE(TickUntilIdle());
    const std::vector<std::string> notes(ProbeNotes().end() - 2, ProbeNotes().end());
    EXPECT_EQ(notes, (std::vector<std::string>{"id 2", "rows 2 12"}));
    EXPECT_TRUE(Logged("error [Database] Failed to execute async query."));
    EXPECT_FALSE(Driver()->HasPendingWork());
    // The third argument must be a function, and then nothing is queued.
    EXPECT_NE(Run("return Database.ExecuteAsync('INSERT INTO t VALUES (3)', {}, 5)").find("bad argument #3"),
              std::string::npos);
    EXPECT_FALSE(Driver()->HasPendingWork());
}

TEST_F(DatabaseNativesTest, CallbacksThatFailCloseOrReconnect)
{
    ASSERT_EQ(Run("Database.Connect(1, ':memory:')\n"
                  "Database.SelectAsync('SELECT 1 AS one', {}, function() error('broke') end)\n"
                  "Database.SelectAsync('SELECT 2 AS two', {}, function(rows)\n"
                  "  Probe.Note('two ' .. rows[1].two)\n"
                  "  Database.Close()\n"
                  "  Database.Connect(1, ':memory:')\n"
                  "  Database.SelectAsync('SELECT 5 AS five', {}, function(r) Probe.Note('five ' .. r[1].five) end)\n"
                  "end)\n"
                  "for i = 1, 20 do\n"
                  "  Database.SelectAsync('SELECT 3', {}, function() Probe.Note('answer of the old database') end)\n"
                  "end"),
              "ok");
    // The new database answers on a pass of the worker after the close:
    // nothing of the old one came before it, and nothing comes after.
    ASSERT_TRUE(TickUntilNotes(2)) << LogText();
    ASSERT_TRUE(TickUntilIdle());
    EXPECT_EQ(ProbeNotes().end()[-2], "two 2");
    EXPECT_EQ(ProbeNotes().back(), "five 5");
    EXPECT_TRUE(Logged("error [Database] Failed to call query function."));
    EXPECT_FALSE(Driver()->HasPendingWork());
    EXPECT_EQ(Run("return Database.Select('SELECT 4 AS four', {})[1].four"), "ok 4");
}

TEST_F(DatabaseNativesTest, StoppingWithJobsQueuedDropsThem)
{
    MakeScript("busy", "Database.Connect(1, ':memory:')\n"
                       "Database.Execute('CREATE TABLE t (v)', {})\n"
                       "for i = 1, 2000 do\n"
                       "  Database.ExecuteAsync('INSERT INTO t VALUES (?)', {i}, function() end)\n"
                       "end\n");
    ASSERT_TRUE(Manager().StartResource(Name("busy")));
    ASSERT_TRUE(Manager().StopResource(Name("busy")));
    Manager().Tick();
    EXPECT_EQ(Manager().FindResource(Name("busy")), nullptr);
    EXPECT_EQ(Run("return 1"), "ok 1");
}

TEST_F(DatabaseNativesTest, StatementAtOnceThatNeverEndsFailsWithinTheCallBudget)
{
    ScriptTest::BudgetClock clock(10'000);
    ASSERT_EQ(Run("return Database.Connect(1, ':memory:')"), "ok");
    const std::string result = Run("return pcall(Database.Select, " + RunawayQueryText + ", {})");
    EXPECT_TRUE(Logged("error [SQLite] Error while iterating through the result set: interrupted")) << LogText();
    // pcall hands back the statement's failure, unless the budget, spent by
    // then, ends the call as the native returns.
    const bool failed = result == "ok false Failed to execute query.";
    EXPECT_TRUE(failed || LogText().find("execution time budget") != std::string::npos) << result << LogText();
}

TEST_F(DatabaseNativesTest, StoppingAResourceWhoseStatementsNeverEnd)
{
    ScriptTest::BudgetClock clock(10'000);
    MakeScript("runaway", "Database.Connect(1, ':memory:')\n"
                          "for i = 1, 3 do\n"
                          "  Database.SelectAsync(" + RunawayQueryText + ", {}, function() Probe.Note('answered') end)\n"
                          "end\n");
    ASSERT_TRUE(Manager().StartResource(Name("runaway")));
    ASSERT_TRUE(Manager().StopResource(Name("runaway")));
    // Nobody is left for their rows: the one the worker runs ends now, and so
    // do the queued ones, which the worker still starts.
    Manager().Tick();
    EXPECT_EQ(Manager().FindResource(Name("runaway")), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return LoggedCount("[Database] Failed to execute async query.") == 3u; }))
        << LogText();

    // The worker serves the other resources again.
    ASSERT_EQ(Run("Database.Connect(1, ':memory:')\n"
                  "Database.SelectAsync('SELECT 5 AS five', {}, function(rows)\n"
                  "  Probe.Note('five ' .. rows[1].five)\n"
                  "end)"),
              "ok");
    ASSERT_TRUE(TickUntilNotes(1)) << LogText();
    EXPECT_EQ(ProbeNotes().back(), "five 5");
}

TEST_F(DatabaseNativesTest, StopHandsTheWorkersWriteOverAndGoesAtOnce)
{
    // Stopped: the write runs until the test moves the clock past its deadline.
    ScriptTest::BudgetClock clock(0);
    const std::string file = (Scratch() / "kept.db").string();
    MakeScript("writer", "Database.Connect(1, '" + file + "')\n"
                         "Database.Execute('CREATE TABLE t (v)', {})\n"
                         "Database.ExecuteAsync('" + EndlessWrite + "', {}, function() Probe.Note('answered') end)\n"
                         "Database.ExecuteAsync('INSERT INTO t VALUES (7)', {}, function() Probe.Note('answered') end)\n");
    ASSERT_TRUE(Manager().StartResource(Name("writer")));
    ASSERT_TRUE(WaitUntil([&] { return Logged("trace [SQLite] Execute Query: " + EndlessWrite); })) << LogText();
    ASSERT_TRUE(Manager().StopResource(Name("writer")));

    EXPECT_TRUE(ReturnsWithoutTheClock(clock, [&] { Manager().Tick(); })) << "the stop waited for the worker's write";
    EXPECT_EQ(Manager().FindResource(Name("writer")), nullptr);
    EXPECT_TRUE(Logged("info [Resource] Stopped resource " + Name("writer") + "."));
    EXPECT_EQ(LoggedCount("info [SQLite] Closed connection."), 0u) << "the write was cut off";

    // The write ends as it would have, at its deadline; the one queued after
    // it is still carried out, and the worker closes the connection.
    clock.Advance(Database::WorkerStatementBudgetUs + 1);
    ASSERT_TRUE(WaitUntil([&] { return LoggedCount("info [SQLite] Closed connection.") == 1u; })) << LogText();
    EXPECT_EQ(LoggedCount("error [Database] Failed to execute async query."), 1u);
    EXPECT_EQ(ValuesIn(file), "7");
    Manager().Tick();
    for (const std::string& note : ProbeNotes())
        EXPECT_NE(note, "answered");
}

TEST_F(DatabaseNativesTest, ServerStopWaitsForTheWritesInProgressOnceForAll)
{
    ScriptTest::BudgetClock clock(0);
    constexpr int Writers = 12;
    for (int i = 0; i < Writers; ++i)
    {
        const std::string name = "writer" + std::to_string(i);
        MakeScript(name, "Database.Connect(1, ':memory:')\n"
                         "Database.Execute('CREATE TABLE t (v)', {})\n"
                         "Database.ExecuteAsync('" + EndlessWrite + "', {})\n");
        ASSERT_TRUE(Manager().StartResource(Name(name)));
    }
    ASSERT_TRUE(WaitUntil([&] { return Logged("trace [SQLite] Execute Query: " + EndlessWrite); })) << LogText();

    // Each of them would run to its deadline; the stop gives them one end
    // together, a statement's time after the stop (and the clock's steps
    // that every look at it takes after that).
    clock.SetStep(10'000);
    const int64_t start = clock.Now();
    server->resourceManager.reset();
    const int64_t took = clock.Now() - start;
    EXPECT_LT(took, 2 * Database::WorkerStatementBudgetUs) << LogText();
    // Every database was closed before the worker ended.
    EXPECT_EQ(LoggedCount("info [SQLite] Closed connection."), static_cast<size_t>(Writers));
}
