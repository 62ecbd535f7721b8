// The Database natives: a resource's scripts connect to one SQL database and
// run statements on it, at once or on the resource worker with the result
// handed to a callback on a later tick.
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "script/Database.h"
#include "script/MySQL.h"
#include "script/NativeAdapter.h"
#include "script/SQLite.h"

namespace
{
using DatabaseMaker = std::unique_ptr<Database> (*)(const std::string& connection);

// Gives each implementation's constructor the one signature that the table below can hold. A
// constructor that throws is caught in Connect.
template <typename Kind>
std::unique_ptr<Database> Make(const std::string& connection)
{
    return std::make_unique<Kind>(connection);
}

// By the type code a script gives.
const DatabaseMaker databaseMakers[] = {
    Make<MySQL>,
    Make<SQLite>,
};

// Shared by Close and the statement natives, so that a script sees the same error whichever it
// calls without a connection.
constexpr const char* NoDatabaseText = "No database connection active.";

// Like the other natives here, returns -1 after a failed argument read or a thrown error,
// otherwise the number of values left on the stack for the script.
int32_t Connect(ScriptVM& vm)
{
    int32_t type = 0;
    std::string connection;
    if (!vm.GetInt(1, type) || !vm.GetString(2, connection))
        return -1;
    ScriptOwner* owner = vm.GetOwner();
    // A resource holds one database at a time: a second Connect is refused until Close has
    // succeeded.
    if (owner && owner->GetDatabase())
    {
        vm.ThrowError("Database connection exist already.");
        return -1;
    }
    // The code comes from the script and indexes the table, so both ends are checked: 0 picks
    // MySQL, 1 picks SQLite, and -1 or 2 stops here.
    if (type < 0 || type >= static_cast<int32_t>(std::size(databaseMakers)))
    {
        vm.ThrowError("Invalid database type.");
        return -1;
    }
    if (!owner)
    {
        vm.ThrowError("Failed to connect database.");
        return -1;
    }
    std::unique_ptr<Database> database;
    try
    {
        // The implementation has logged why it failed.
        database = databaseMakers[type](connection);
    }
    catch (const std::exception&)
    {
    }
    // Still null when the maker threw, so a failed connection leaves the owner without a database
    // and the script may try again.
    if (!database)
    {
        vm.ThrowError("Failed to connect database.");
        return -1;
    }
    owner->SetDatabase(std::move(database));
    return 0;
}

int32_t Close(ScriptVM& vm)
{
    ScriptOwner* owner = vm.GetOwner();
    Database* database = owner ? owner->GetDatabase() : nullptr;
    if (!database)
    {
        vm.ThrowError(NoDatabaseText);
        return -1;
    }
    // A close that fails leaves the database attached to the owner, so later statements and
    // another Close still find it.
    if (!database->Close())
    {
        vm.ThrowError("Failed to close database connection.");
        return -1;
    }
    // The owner lets go only after the close succeeded; the raw pointer must not be used past this
    // line.
    owner->SetDatabase(nullptr);
    return 0;
}

// One body for the six statement natives. Kind and Async are template arguments, so each pairing
// is a function of its own that the table can name.
template <QueryKind Kind, bool Async>
int32_t DatabaseQueryNative(ScriptVM& vm)
{
    std::string query;
    ScriptContext::ArgumentList params;
    if (!vm.GetString(1, query) || !vm.GetArgumentList(2, params))
        return -1;
    ScriptFunctionPtr callback;
    // The callback is optional: with two arguments it stays null, the statement still runs and its
    // result is dropped. The synchronous natives ignore a third argument.
    if (Async && vm.GetArgCount() > 2 && !vm.GetFunction(3, callback))
        return -1;
    ScriptOwner* owner = vm.GetOwner();
    Database* database = owner ? owner->GetDatabase() : nullptr;
    if (!database)
    {
        vm.ThrowError(NoDatabaseText);
        return -1;
    }
    if (Async)
    {
        // Answers go to the resource's main engine, also from a script thread.
        ScriptVM* main = owner->GetVM() ? owner->GetVM() : &vm;
        if (!database->QueueAsync(query, params, Kind, main, callback))
        {
            vm.ThrowError(fmt::format("More than {} database statements are waiting.", Database::MaxWaitingJobs));
            return -1;
        }
        // Only says that the job was queued. A statement that fails later is logged by the worker
        // and its callback is not called.
        return 0;
    }
    if (!database->Query(query, params, Kind, &vm))
    {
        vm.ThrowError("Failed to execute query.");
        return -1;
    }
    // This Query overload has already pushed its single result onto the stack.
    return 1;
}

// The name a script calls fixes both kind and mode here, so an Async row must carry the same
// QueryKind as its synchronous partner.
const NativeFunction databaseNatives[] = {
    {"Database", "Connect", Native<Connect>},
    {"Database", "Close", Native<Close>},
    {"Database", "Execute", Native<DatabaseQueryNative<QueryKind::Execute, false>>},
    {"Database", "ExecuteAsync", Native<DatabaseQueryNative<QueryKind::Execute, true>>},
    {"Database", "Select", Native<DatabaseQueryNative<QueryKind::Select, false>>},
    {"Database", "SelectAsync", Native<DatabaseQueryNative<QueryKind::Select, true>>},
    {"Database", "Insert", Native<DatabaseQueryNative<QueryKind::Insert, false>>},
    {"Database", "InsertAsync", Native<DatabaseQueryNative<QueryKind::Insert, true>>},
};
}
