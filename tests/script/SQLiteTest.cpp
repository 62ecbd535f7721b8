// The SQLite database on its own: kinds of statement, bound parameters, the
// values of each storage type, the statements that fail, and the deadlines
// that end statements which never would.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "WaitUntil.h"
#include "script/BudgetClock.h"
#include "script/CallGuard.h"
#include "script/SQLite.h"

using ScriptContext::Argument;
using ScriptContext::ArgumentList;
using ScriptContext::ArgumentType;

namespace
{
// Each test gets an empty database in memory. The log is declared before the database, so it is
// there first and goes last, and catches what the database writes when it opens and closes. Its
// pattern puts the level before the text, which is why the expected lines begin with "error" or
// "warning".
class SQLiteTest : public ::testing::Test
{
protected:
    // A failed statement is reported together with the log, but the test goes on with whatever the
    // query left in the result.
    Argument Run(const std::string& query, QueryKind kind, const ArgumentList& args = {})
    {
        Argument out;
        EXPECT_TRUE(db.Query(query, args, kind, out, Later())) << query << "\n" << log.Text();
        return out;
    }
    // The counterpart of Run for statements that should fail: it reports nothing itself, and the
    // caller checks the answer and the log.
    bool Fails(const std::string& query, QueryKind kind, const ArgumentList& args = {})
    {
        Argument out;
        return !db.Query(query, args, kind, out, Later());
    }
    // The deadline of a statement on the worker that starts now.
    static int64_t Later() { return CallGuard::Now() + Database::WorkerStatementBudgetUs; }
    // Rows are found by index from 0 and cells by their position in the table, not by column name.
    // The reference points into rows, which must outlive it; at() throws for a row or column that
    // is not there.
    static const Argument& Cell(const Argument& rows, int64_t row, size_t column)
    {
        return std::get<ScriptContext::Table>(std::get<ScriptContext::Array>(rows.value).at(row).value).values.at(
            column);
    }

    LogCapture log{"%l %v"};
    SQLite db{":memory:"};
};
}

TEST_F(SQLiteTest, KindsGiveCountsIdsAndRows)
{
    Run("CREATE TABLE t (id INTEGER PRIMARY KEY, v)", QueryKind::Execute);
    // An Insert answers with the id of the new row, which SQLite counts up from 1 in an empty
    // table.
    EXPECT_EQ(std::get<int64_t>(Run("INSERT INTO t (v) VALUES (1)", QueryKind::Insert).value), 1);
    EXPECT_EQ(std::get<int64_t>(Run("INSERT INTO t (v) VALUES (2)", QueryKind::Insert).value), 2);
    Run("INSERT INTO t (v) VALUES (3)", QueryKind::Execute);
    EXPECT_EQ(std::get<int64_t>(Run("UPDATE t SET v = v + 1", QueryKind::Execute).value), 3);
    // The change count is that of the last INSERT, UPDATE or DELETE.
    EXPECT_EQ(std::get<int64_t>(Run("CREATE TABLE u (a)", QueryKind::Execute).value), 3);
    // The UPDATE has raised the values 1, 2 and 3 to 2, 3 and 4 by now.
    const Argument rows = Run("SELECT id, v AS value, v * 2 FROM t ORDER BY id", QueryKind::Select);
    ASSERT_EQ(rows.type, ArgumentType::Array);
    const auto& array = std::get<ScriptContext::Array>(rows.value);
    ASSERT_EQ(array.size(), 3u);
    const auto& first = std::get<ScriptContext::Table>(array.at(0).value);
    ASSERT_EQ(first.keys.size(), 3u);
    EXPECT_EQ(std::get<std::string>(first.keys[0].value), "id");
    EXPECT_EQ(std::get<std::string>(first.keys[1].value), "value");
    // A column without AS is named by the text of its expression.
    EXPECT_EQ(std::get<std::string>(first.keys[2].value), "v * 2");
    // Third row, third column: 3 was inserted, the UPDATE made it 4, and v * 2 gives 8.
    EXPECT_EQ(std::get<int64_t>(Cell(rows, 2, 2).value), 8);
}

TEST_F(SQLiteTest, ValuesByStorageTypeAndParametersByPosition)
{
    Run("CREATE TABLE t (v)", QueryKind::Execute);
    ArgumentList args;
    args.AddInteger(5);
    // A default Argument is nil, type 1 in the warning below. Positions in the warnings count from
    // 1, so this is position 2.
    args.push_back(Argument{});
    args.push_back(Argument{ArgumentType::Number, 2.5});
    args.AddBoolean(true);
    // The length is given because the literal alone would end at the zero byte. The text read back
    // still stops there, as "ab".
    args.AddString(std::string("ab\0cd", 5));
    args.push_back(Argument{ArgumentType::Table, ScriptContext::Table{}});
    // No argument type stands for a BLOB, so the seventh row gets its bytes from the statement
    // text. The two arguments that cannot be bound do not stop the statement: their rows hold
    // NULL.
    Run("INSERT INTO t VALUES (?), (?), (?), (?), (?), (?), (x'00ff')", QueryKind::Execute, args);
    EXPECT_TRUE(log.Contains("warning [SQLite] SQL statement unsupported argument type 1 at position 2.\n"));
    EXPECT_TRUE(log.Contains("warning [SQLite] SQL statement unsupported argument type 5 at position 6.\n"));
    const Argument rows = Run("SELECT v FROM t ORDER BY rowid", QueryKind::Select);
    // One entry for each row in the order of insertion. SQLite has no boolean type, so true comes
    // back as the integer 1. For nil only the type is compared.
    const struct
    {
        ArgumentType type;
        std::string shown;
    } want[] = {
        {ArgumentType::Integer, "5"}, {ArgumentType::Nil, ""},     {ArgumentType::Number, "2.5"},
        {ArgumentType::Integer, "1"}, {ArgumentType::String, "ab"}, {ArgumentType::Nil, ""},
        {ArgumentType::Nil, ""},
    };
    for (size_t i = 0; i < std::size(want); ++i)
    {
        const Argument& value = Cell(rows, static_cast<int64_t>(i), 0);
        EXPECT_EQ(value.type, want[i].type) << i;
        if (value.type == ArgumentType::Integer)
        {
            EXPECT_EQ(std::to_string(std::get<int64_t>(value.value)), want[i].shown);
        }
        else if (value.type == ArgumentType::Number)
        {
            EXPECT_EQ(std::get<double>(value.value), 2.5);
        }
        else if (value.type == ArgumentType::String)
        {
            EXPECT_EQ(std::get<std::string>(value.value), want[i].shown);
        }
    }
    EXPECT_TRUE(log.Contains("warning [SQLite] CreateResultArray - value type BLOB not supported, pushing nil.\n"));
}

TEST_F(SQLiteTest, FailuresAreLoggedAndReportedFalse)
{
    Run("CREATE TABLE t (v)", QueryKind::Execute);
    // The statements fail at different stages: the first does not parse, the next two yield a row
    // where their kind expects none, and the last is prepared but refused once its row is
    // computed. The stage decides which log line appears.
    const struct
    {
        std::string query;
        QueryKind kind;
        std::string line;
    } cases[] = {
        {"SELEC 1", QueryKind::Execute, "error [SQLite] Failed to prepare sql statement: near \"SELEC\": syntax error"},
        {"SELECT 1", QueryKind::Execute, "error [SQLite] Failed to execute sql statement: another row available"},
        {"SELECT 1", QueryKind::Insert, "error [SQLite] Failed to execute sql statement: another row available"},
        {"SELECT load_extension('/nonexistent')", QueryKind::Select,
         "error [SQLite] Error while iterating through the result set: not authorized"},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(Fails(c.query, c.kind)) << c.query;
        EXPECT_TRUE(log.Contains(c.line + "\n")) << c.query << "\n" << log.Text();
    }
    // Only the first statement of a text runs.
    Run("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", QueryKind::Execute);
    EXPECT_EQ(std::get<ScriptContext::Array>(Run("SELECT v FROM t", QueryKind::Select).value).size(), 1u);
    // Closing twice is allowed and succeeds both times. The last line of the test checks that the
    // message was not logged twice, as the first and the last find must meet at the same place.
    EXPECT_TRUE(db.Close());
    EXPECT_TRUE(db.Close());
    EXPECT_TRUE(Fails("SELECT 1", QueryKind::Select));
    EXPECT_EQ(log.Text().find("info [SQLite] Closed connection."), log.Text().rfind("info [SQLite] Closed connection."));
}

TEST(SQLiteOpenTest, MissingFolderThrowsAndMissingFileIsCreated)
{
    LogCapture log{"%l %v"};
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "bwk-sqlite-open-test";
    // A folder left by an aborted run would let the first open succeed.
    std::filesystem::remove_all(folder);
    // SQLite creates a missing file but not the folder it should lie in.
    EXPECT_THROW(SQLite((folder / "x.db").string()), std::runtime_error);
    EXPECT_TRUE(log.Contains("error [SQLite] Failed to open database connection: unable to open database file\n"));
    std::filesystem::create_directories(folder);
    {
        // The block destroys the database before the file is looked for and the folder removed,
        // since some platforms refuse to delete an open file.
        SQLite created((folder / "x.db").string());
        EXPECT_TRUE(log.Contains("info [SQLite] Established connection.\n"));
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "x.db"));
    std::filesystem::remove_all(folder);
}

TEST_F(SQLiteTest, ResultLargerThanAScriptValueFails)
{
    // The first result is too large by its number of rows, the second by its bytes: 70 blobs of
    // 1048576 bytes are 73400320 bytes in only 70 rows.
    const std::string cases[] = {
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1100000) SELECT x FROM c",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 70) "
        "SELECT zeroblob(1048576) FROM c",
    };
    for (const std::string& query : cases)
        EXPECT_TRUE(Fails(query, QueryKind::Select)) << query;
    EXPECT_TRUE(log.Contains("error [SQLite] Error while iterating through the result set: the result is larger "
                             "than a script value may be\n"));
}

namespace
{
// Counts the rows of a recursive query that never runs out of them.
const char* const RunawayStatement = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
}

TEST_F(SQLiteTest, StatementsThatNeverEndFailAtTheirDeadline)
{
    // Each reading moves the clock on by 10 ms: a statement meets its deadline
    // after a fixed number of its own checks, whatever the machine's speed.
    const int64_t step = 10'000;
    ScriptTest::BudgetClock clock(step);
    // A failed statement pushes nothing: it needs no engine.
    ScriptVM* const noEngine = nullptr;
    // Each case runs the same endless statement under another deadline. boundUs is the time after
    // which it must fail, measured from just before run is called.
    const struct
    {
        const char* where;
        std::function<bool()> run;
        int64_t boundUs;
    } cases[] = {
        {"on the worker",
         [&] {
             Argument out;
             return db.Query(RunawayStatement, {}, QueryKind::Select, out, Later());
         },
         Database::WorkerStatementBudgetUs},
        {"at once, where no script call guards it", [&] { return db.Query(RunawayStatement, {}, QueryKind::Select, noEngine); },
         CallGuard::TimeBudgetUs},
        // Ends with the budget of the call, not a budget of its own after it.
        {"at once, in a script call that has spent 4 s",
         [&] {
             // The guard sets its deadline before the clock moves, and the 4 s count in the time
             // measured below. A statement with a fresh budget of its own would end about 4 s past
             // the bound.
             CallGuard call(nullptr);
             clock.Advance(4'000'000);
             return db.Query(RunawayStatement, {}, QueryKind::Execute, noEngine);
         },
         CallGuard::TimeBudgetUs},
    };
    for (const auto& c : cases)
    {
        const int64_t start = CallGuard::Now();
        EXPECT_FALSE(c.run()) << c.where;
        const int64_t took = CallGuard::Now() - start;
        EXPECT_GE(took, c.boundUs) << c.where;
        // The allowance is five readings, 50 ms, for those taken by the measuring itself and by
        // the check that notices the deadline. It is far less than the 4 s of the last case, so a
        // second budget could not hide in it.
        EXPECT_LE(took, c.boundUs + 5 * step) << c.where;
    }
    EXPECT_EQ(log.Count("error [SQLite] Failed to execute sql statement: interrupted\n"), 3u) << log.Text();
    // The deadline went with the statement.
    EXPECT_EQ(std::get<int64_t>(Cell(Run("SELECT 7 AS seven", QueryKind::Select), 0, 0).value), 7);
}

TEST_F(SQLiteTest, StatementAtOnceWaitsForTheWorkersOnlyWithinItsBudget)
{
    // With a step of 0 the time moves only by Advance, so the worker's statement holds the
    // connection as long as the test needs it to.
    ScriptTest::BudgetClock clock(0);
    std::thread worker([this] {
        Argument out;
        EXPECT_FALSE(db.Query(RunawayStatement, {}, QueryKind::Select, out, Later()));
    });
    // The worker's statement holds the connection once it reads the clock.
    EXPECT_TRUE(WaitUntil([&] { return clock.Readings() >= 3; }));
    {
        // The guard fixes its deadline at the stopped time, and the advance then goes 1 us beyond
        // it. The worker's deadline has to lie further off, or its statement would end here and
        // free the connection.
        CallGuard call(nullptr);
        clock.Advance(CallGuard::TimeBudgetUs + 1);
        EXPECT_FALSE(db.Query("SELECT 1", {}, QueryKind::Select, static_cast<ScriptVM*>(nullptr)));
    }
    EXPECT_TRUE(log.Contains("error [SQLite] Failed to execute sql statement: the connection stayed busy with a "
                             "statement of the resource worker\n"))
        << log.Text();
    // The worker's deadline was set before either advance, so one whole worker budget more is sure
    // to pass it. Without this the clock would stand still and join would never return.
    clock.Advance(Database::WorkerStatementBudgetUs);
    worker.join();
}

TEST_F(SQLiteTest, AbandonedReadsEndAndWritesFinish)
{
    // Time stands still: only the abandon can end the worker's statement.
    ScriptTest::BudgetClock clock(0);
    Run("CREATE TABLE t (v)", QueryKind::Execute);
    std::thread worker([this] {
        Argument out;
        EXPECT_FALSE(db.Query(RunawayStatement, {}, QueryKind::Select, out, Later()));
    });
    // Later() reads the clock once for the CREATE TABLE and once in the worker, before the endless
    // statement starts, so the test waits for a further reading.
    EXPECT_TRUE(WaitUntil([&] { return clock.Readings() >= 3; }));
    // Called from this thread while the worker is still inside Query; that join returns shows that
    // the statement has ended.
    db.AbandonReads();
    worker.join();
    EXPECT_TRUE(log.Contains("error [SQLite] Failed to execute sql statement: interrupted\n")) << log.Text();
    // A statement that writes is left to its deadline, or its work would be lost.
    const Argument changed = Run("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                 "LIMIT 100000) SELECT x FROM c",
                                 QueryKind::Execute);
    // All the rows are there: the earlier abandon does not touch this statement, and with the
    // clock stopped no deadline cuts it short.
    EXPECT_EQ(std::get<int64_t>(changed.value), 100000);
}
