#include "script/SQLite.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "script/CallGuard.h"

namespace
{
// Well inside the script call budget: a lock held by another process makes the
// statement fail rather than hold the main thread.
constexpr int BusyTimeoutMs = 250;
// How often a running statement asks whether its time is up, in steps of
// SQLite's virtual machine: a few microseconds apart.
constexpr int DeadlineCheckSteps = 1000;
// How long the main thread sleeps between two tries for the connection while
// the worker's statement holds it.
constexpr auto LockRetryInterval = std::chrono::milliseconds(1);

// A statement inside a script call ends with the call's budget too.
bool IsPastDeadline(int64_t deadlineUs)
{
    return CallGuard::IsDeadlinePassed() || CallGuard::Now() > deadlineUs;
}

// What a running statement looks at to know whether it must end.
struct StatementWatch
{
    int64_t deadlineUs;
    bool readOnly;
    const std::atomic<bool>& readsAbandoned;
};

int StopWhenDue(void* context)
{
    const auto& watch = *static_cast<const StatementWatch*>(context);
    return (watch.readOnly && watch.readsAbandoned) || IsPastDeadline(watch.deadlineUs) ? 1 : 0;
}

ScriptContext::Argument ColumnValue(sqlite3_stmt* statement, int column)
{
    using ScriptContext::ArgumentType;
    switch (sqlite3_column_type(statement, column))
    {
    case SQLITE_INTEGER: return {ArgumentType::Integer, int64_t{sqlite3_column_int64(statement, column)}};
    case SQLITE_FLOAT: return {ArgumentType::Number, sqlite3_column_double(statement, column)};
    case SQLITE_TEXT:
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return {ArgumentType::String, std::string(text ? text : "")};
    }
    case SQLITE_BLOB:
        spdlog::warn("[SQLite] CreateResultArray - value type BLOB not supported, pushing nil.");
        return {};
    case SQLITE_NULL: return {};
    default:
        spdlog::warn("[SQLite] CreateResultArray - unknown data type, pushing nil.");
        return {};
    }
}
}

SQLite::SQLite(const std::string& file) : path(file)
{
    if (!Open())
        throw std::runtime_error("Failed to connect");
}

SQLite::~SQLite()
{
    Close();
}

bool SQLite::Open()
{
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
    {
        spdlog::error("[SQLite] Failed to open database connection: {}", db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    spdlog::info("[SQLite] Established connection.");
    return true;
}

bool SQLite::Close()
{
    std::lock_guard lock(mutex);
    if (!db)
        return true;
    sqlite3_close_v2(db);
    db = nullptr;
    spdlog::info("[SQLite] Closed connection.");
    return true;
}

void SQLite::BindArguments(sqlite3_stmt* statement, const ScriptContext::ArgumentList& args) const
{
    using ScriptContext::ArgumentType;
    int position = 0;
    for (const ScriptContext::Argument& arg : args)
    {
        ++position;
        // The value is checked against its type, not believed: a mismatch
        // leaves the parameter NULL like any other unsupported one.
        const auto* integer = std::get_if<int64_t>(&arg.value);
        const auto* number = std::get_if<double>(&arg.value);
        const auto* text = std::get_if<std::string>(&arg.value);
        const bool isInteger = arg.type == ArgumentType::Integer || arg.type == ArgumentType::Boolean;
        if (isInteger && integer)
            sqlite3_bind_int64(statement, position, *integer);
        else if (arg.type == ArgumentType::Number && number)
            sqlite3_bind_double(statement, position, *number);
        else if (arg.type == ArgumentType::String && text)
            sqlite3_bind_text(statement, position, text->c_str(), -1, SQLITE_TRANSIENT);
        else
            spdlog::warn("[SQLite] SQL statement unsupported argument type {} at position {}.",
                         static_cast<int>(arg.type), position);
    }
}

bool SQLite::CreateResultArray(sqlite3_stmt* statement, ScriptContext::Array& rows) const
{
    const int columns = sqlite3_column_count(statement);
    int step = SQLITE_ROW;
    int64_t index = 0;
    size_t values = 0;
    size_t textBytes = 0;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW)
    {
        // The limits of a script value read from an engine, so that one
        // statement cannot fill the server's memory.
        values += static_cast<size_t>(columns);
        // Asked of text and blobs only: the size of a number would turn it into text.
        for (int column = 0; column < columns; ++column)
            if (const int type = sqlite3_column_type(statement, column); type == SQLITE_TEXT || type == SQLITE_BLOB)
                textBytes += static_cast<size_t>(sqlite3_column_bytes(statement, column));
        if (values > ScriptContext::MaxArgumentValues || textBytes > ScriptContext::MaxArgumentTextBytes)
        {
            spdlog::error("[SQLite] Error while iterating through the result set: {}",
                          "the result is larger than a script value may be");
            rows.clear();
            return false;
        }
        ScriptContext::Table row;
        row.keys.reserve(columns);
        row.values.reserve(columns);
        for (int column = 0; column < columns; ++column)
        {
            const char* name = sqlite3_column_name(statement, column);
            row.keys.push_back({ScriptContext::ArgumentType::String, std::string(name ? name : "")});
            row.values.push_back(ColumnValue(statement, column));
        }
        rows[index++] = {ScriptContext::ArgumentType::Table, std::move(row)};
    }
    if (step == SQLITE_DONE)
        return true;
    spdlog::error("[SQLite] Error while iterating through the result set: {}", sqlite3_errmsg(db));
    rows.clear();
    return false;
}

bool SQLite::LockBefore(std::unique_lock<std::mutex>& lock, int64_t deadlineUs)
{
    while (!lock.try_lock())
    {
        if (IsPastDeadline(deadlineUs))
        {
            spdlog::error("[SQLite] Failed to execute sql statement: {}",
                          "the connection stayed busy with a statement of the resource worker");
            return false;
        }
        std::this_thread::sleep_for(LockRetryInterval);
    }
    return true;
}

bool SQLite::Run(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                 ScriptContext::Argument& out, int64_t deadlineUs)
{
    if (!db)
        return false;
    spdlog::trace("[SQLite] Execute Query: {}", query);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &statement, nullptr) != SQLITE_OK)
    {
        spdlog::error("[SQLite] Failed to prepare sql statement: {}", sqlite3_errmsg(db));
        sqlite3_finalize(statement);
        return false;
    }
    BindArguments(statement, args);
    // A statement that must end ends as interrupted, and fails.
    StatementWatch watch{deadlineUs, sqlite3_stmt_readonly(statement) != 0, readsAbandoned};
    sqlite3_progress_handler(db, DeadlineCheckSteps, StopWhenDue, &watch);
    ScriptContext::Array rows;
    const bool done = kind == QueryKind::Select ? CreateResultArray(statement, rows)
                                                : sqlite3_step(statement) == SQLITE_DONE;
    if (!done)
        spdlog::error("[SQLite] Failed to execute sql statement: {}", sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (!done)
        return false;
    switch (kind)
    {
    case QueryKind::Select: out = {ScriptContext::ArgumentType::Array, std::move(rows)}; break;
    case QueryKind::Insert: out = {ScriptContext::ArgumentType::Integer, int64_t{sqlite3_last_insert_rowid(db)}}; break;
    case QueryKind::Execute: out = {ScriptContext::ArgumentType::Integer, int64_t{sqlite3_changes(db)}}; break;
    }
    return true;
}

// A statement that changes data is left to finish, or its work would be lost.
void SQLite::AbandonReads()
{
    readsAbandoned = true;
}

bool SQLite::Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                   ScriptContext::Argument& out, int64_t deadlineUs)
{
    std::lock_guard lock(mutex);
    return Run(query, args, kind, out, deadlineUs);
}

bool SQLite::Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                   ScriptVM* vm)
{
    // On the main thread: within the budget of the script call that runs it,
    // and of one call where none guards it (a Squirrel script).
    const int64_t deadlineUs = CallGuard::Now() + CallGuard::TimeBudgetUs;
    ScriptContext::Argument result;
    {
        std::unique_lock lock(mutex, std::defer_lock);
        if (!LockBefore(lock, deadlineUs) || !Run(query, args, kind, result, deadlineUs))
            return false;
    }
    switch (kind)
    {
    case QueryKind::Select: vm->PushArray(std::get<ScriptContext::Array>(result.value)); break;
    case QueryKind::Insert: vm->PushInt64(std::get<int64_t>(result.value)); break;
    case QueryKind::Execute: vm->PushInt(static_cast<int32_t>(std::get<int64_t>(result.value))); break;
    }
    return true;
}
