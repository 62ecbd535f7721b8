// The SQLite database on its own: kinds of statement, bound parameters, the
// values of each storage type, and the statements that fail.
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "script/SQLite.h"

using ScriptContext::Argument;
using ScriptContext::ArgumentList;
using ScriptContext::ArgumentType;

namespace
{
class SQLiteTest : public ::testing::Test
{
protected:
    Argument Run(const std::string& query, QueryKind kind, const ArgumentList& args = {})
    {
        Argument out;
        EXPECT_TRUE(db.Query(query, args, kind, out)) << query << "\n" << log.Text();
        return out;
    }
    bool Fails(const std::string& query, QueryKind kind, const ArgumentList& args = {})
    {
        Argument out;
        return !db.Query(query, args, kind, out);
    }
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
    EXPECT_EQ(std::get<int64_t>(Run("INSERT INTO t (v) VALUES (1)", QueryKind::Insert).value), 1);
    EXPECT_EQ(std::get<int64_t>(Run("INSERT INTO t (v) VALUES (2)", QueryKind::Insert).value), 2);
    Run("INSERT INTO t (v) VALUES (3)", QueryKind::Execute);
    EXPECT_EQ(std::get<int64_t>(Run("UPDATE t SET v = v + 1", QueryKind::Execute).value), 3);
    // The change count is that of the last INSERT, UPDATE or DELETE.
    EXPECT_EQ(std::get<int64_t>(Run("CREATE TABLE u (a)", QueryKind::Execute).value), 3);
    const Argument rows = Run("SELECT id, v AS value, v * 2 FROM t ORDER BY id", QueryKind::Select);
    ASSERT_EQ(rows.type, ArgumentType::Array);
    const auto& array = std::get<ScriptContext::Array>(rows.value);
    ASSERT_EQ(array.size(), 3u);
    const auto& first = std::get<ScriptContext::Table>(array.at(0).value);
    ASSERT_EQ(first.keys.size(), 3u);
    EXPECT_EQ(std::get<std::string>(first.keys[0].value), "id");
    EXPECT_EQ(std::get<std::string>(first.keys[1].value), "value");
    EXPECT_EQ(std::get<std::string>(first.keys[2].value), "v * 2");
    EXPECT_EQ(std::get<int64_t>(Cell(rows, 2, 2).value), 8);
}

TEST_F(SQLiteTest, ValuesByStorageTypeAndParametersByPosition)
{
    Run("CREATE TABLE t (v)", QueryKind::Execute);
    ArgumentList args;
    args.AddInteger(5);
    args.push_back(Argument{});
    args.push_back(Argument{ArgumentType::Number, 2.5});
    args.AddBoolean(true);
    args.AddString(std::string("ab\0cd", 5));
    args.push_back(Argument{ArgumentType::Table, ScriptContext::Table{}});
    Run("INSERT INTO t VALUES (?), (?), (?), (?), (?), (?), (x'00ff')", QueryKind::Execute, args);
    EXPECT_TRUE(log.Contains("warning [SQLite] SQL statement unsupported argument type 1 at position 2.\n"));
    EXPECT_TRUE(log.Contains("warning [SQLite] SQL statement unsupported argument type 5 at position 6.\n"));
    const Argument rows = Run("SELECT v FROM t ORDER BY rowid", QueryKind::Select);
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
    EXPECT_TRUE(db.Close());
    EXPECT_TRUE(db.Close());
    EXPECT_TRUE(Fails("SELECT 1", QueryKind::Select));
    EXPECT_EQ(log.Text().find("info [SQLite] Closed connection."), log.Text().rfind("info [SQLite] Closed connection."));
}

TEST(SQLiteOpenTest, MissingFolderThrowsAndMissingFileIsCreated)
{
    LogCapture log{"%l %v"};
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "bwk-sqlite-open-test";
    std::filesystem::remove_all(folder);
    EXPECT_THROW(SQLite((folder / "x.db").string()), std::runtime_error);
    EXPECT_TRUE(log.Contains("error [SQLite] Failed to open database connection: unable to open database file\n"));
    std::filesystem::create_directories(folder);
    {
        SQLite created((folder / "x.db").string());
        EXPECT_TRUE(log.Contains("info [SQLite] Established connection.\n"));
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "x.db"));
    std::filesystem::remove_all(folder);
}

TEST_F(SQLiteTest, ResultLargerThanAScriptValueFails)
{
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
