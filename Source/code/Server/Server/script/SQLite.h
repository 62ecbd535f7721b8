// SQLite: the Database over an SQLite 3 file, opened from the path the script
// gives. Statements of the main thread and of the resource worker take turns
// on the one connection, and each ends as failed once its time is up.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "script/Database.h"

struct sqlite3;
struct sqlite3_stmt;

class SQLite final : public Database
{
public:
    // Throws std::runtime_error "Failed to connect" when the file cannot be
    // opened; the reason has been logged.
    explicit SQLite(const std::string& path);
    ~SQLite() override;

    bool Close() override;
    bool Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
               ScriptVM* vm) override;
    bool Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
               ScriptContext::Argument& out, int64_t deadlineUs) override;
    void AbandonReads() override;

private:
    bool Open();
    // Waits for the connection only until the deadline.
    bool LockBefore(std::unique_lock<std::mutex>& lock, int64_t deadlineUs);
    void BindArguments(sqlite3_stmt* statement, const ScriptContext::ArgumentList& args) const;
    bool CreateResultArray(sqlite3_stmt* statement, ScriptContext::Array& rows) const;
    bool Run(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
             ScriptContext::Argument& out, int64_t deadlineUs);

    std::string path;
    sqlite3* db = nullptr;
    std::mutex mutex;
    std::atomic<bool> readsAbandoned{false};
};
