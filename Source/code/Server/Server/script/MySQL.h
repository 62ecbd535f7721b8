// MySQL: the Database over a MySQL or MariaDB server, reached over the classic
// protocol from a connection text (MySQLConnectionText). The connection is
// checked before every statement and made again once when the check fails.
// Statements of the main thread and of the resource worker take turns on it.
// Every wait for the server, and for the other thread's statement, ends by
// the deadline of the statement: on the main thread what is left of the
// calling script's budget, on the worker the deadline of its pass.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "script/Database.h"

struct st_mysql;
struct st_mysql_stmt;

class MySQL final : public Database
{
public:
    // Throws std::runtime_error "Failed to connect" when the first connection
    // fails; the reason has been logged. Main thread: the connection is made
    // within what is left of the calling script's budget.
    explicit MySQL(const std::string& connectionText);
    ~MySQL() override;

    bool Close() override;
    bool Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
               ScriptVM* vm) override;
    bool Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
               ScriptContext::Argument& out, int64_t deadlineUs) override;

private:
    bool Connect(int64_t deadlineUs);
    bool Test();
    bool EnsureConnected(int64_t deadlineUs);
    void Drop();
    // Sets the connector's waits of the exchanges to come to the connection's
    // own time-outs, or to what is left until the deadline when that is less.
    // False when nothing is left: the exchange is not begun.
    bool BoundWaits(int64_t deadlineUs);
    // These three give the connector's message in `error` when they fail.
    bool Run(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
             ScriptContext::Argument& out, std::string& error);
    static bool BindArguments(st_mysql_stmt* statement, const ScriptContext::ArgumentList& args,
                              std::string& error);
    static bool CreateResultArray(st_mysql_stmt* statement, ScriptContext::Array& rows, std::string& error);
    bool Locked(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                ScriptContext::Argument& out, int64_t deadlineUs);

    std::string connectionText;
    st_mysql* connection = nullptr;
    // The time-outs of the connection text, in milliseconds as the connector
    // keeps them.
    int readTimeoutMs = 0;
    int writeTimeoutMs = 0;
    std::timed_mutex mutex;
};
