// MySQL: the Database over a MySQL or MariaDB server, reached over the classic
// protocol from a connection text (MySQLConnectionText). The connection is
// checked before every statement and made again once when the check fails.
// Statements of the main thread and of the resource worker take turns on it.
#pragma once

#include <mutex>
#include <string>

#include "script/Database.h"

struct st_mysql;
struct st_mysql_stmt;

class MySQL final : public Database
{
public:
    // Throws std::runtime_error "Failed to connect" when the first connection
    // fails; the reason has been logged.
    explicit MySQL(const std::string& connectionText);
    ~MySQL() override;

    bool Close() override;
    bool Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
               ScriptVM* vm) override;
    // The connector's read time-out ends a statement whose answer is late;
    // the deadline is left to it.
    bool Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
               ScriptContext::Argument& out, int64_t deadlineUs) override;

private:
    bool Connect();
    bool Test();
    bool EnsureConnected();
    void Drop();
    // These three give the connector's message in `error` when they fail.
    bool Run(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
             ScriptContext::Argument& out, std::string& error);
    static bool BindArguments(st_mysql_stmt* statement, const ScriptContext::ArgumentList& args,
                              std::string& error);
    static bool CreateResultArray(st_mysql_stmt* statement, ScriptContext::Array& rows, std::string& error);
    bool Locked(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                ScriptContext::Argument& out);

    std::string connectionText;
    st_mysql* connection = nullptr;
    std::mutex mutex;
};
