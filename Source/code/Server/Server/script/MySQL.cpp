// MySQL, its connection and statements; the results are in MySQLResult.cpp.
#include "script/MySQL.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <mysql.h>
#include <spdlog/spdlog.h>
// After mysql.h, whose types it uses.
#include <ma_pvio.h>

#include "script/CallGuard.h"
#include "script/MySQLConnectionText.h"

namespace
{
using StatementPtr = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;

unsigned Seconds(unsigned ms)
{
    return ms < 1000 ? 1 : (ms + 999) / 1000;
}

// What is left until a deadline of the budget clock, in milliseconds rounded
// up: a wait begun before the deadline lasts until it.
int64_t MillisecondsUntil(int64_t deadlineUs)
{
    return std::max<int64_t>(0, (deadlineUs - CallGuard::Now() + 999) / 1000);
}

// A statement of the main thread ends with what is left of its script call's
// budget; outside any guarded call (a Squirrel script) it has one budget of
// its own.
int64_t MainThreadDeadline()
{
    return CallGuard::Now() + CallGuard::GetRemainingUs();
}

void SetOptions(MYSQL* handle, const MySQLConnectionText& settings, int64_t deadlineUs)
{
    if (settings.socket.empty())
    {
        // Else "localhost" silently means the default socket.
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(handle, MYSQL_OPT_PROTOCOL, &protocol);
    }
    mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The library allows LOAD DATA LOCAL by default, which lets a hostile
    // server read any file of this process, settings included.
    unsigned localInfile = 0;
    mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    // The connector takes whole seconds for the connection: the last second
    // of a deadline is rounded up.
    const int64_t connectMs = std::min<int64_t>(settings.connectTimeoutMs, MillisecondsUntil(deadlineUs));
    unsigned connectTimeout = Seconds(static_cast<unsigned>(connectMs));
    unsigned readTimeout = Seconds(settings.readTimeoutMs);
    unsigned writeTimeout = Seconds(settings.writeTimeoutMs);
    mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    if (settings.tlsMode == MySQLTlsMode::Disabled)
        return;
    my_bool on = 1;
    mysql_optionsv(handle, MYSQL_OPT_SSL_ENFORCE, &on);
    if (settings.tlsMode != MySQLTlsMode::Required)
        mysql_optionsv(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    const std::pair<mysql_option, const std::string*> files[] = {
        {MYSQL_OPT_SSL_CA, &settings.tlsCa},
        {MYSQL_OPT_SSL_CAPATH, &settings.tlsCaPath},
        {MYSQL_OPT_SSL_CRL, &settings.tlsCrl},
        {MYSQL_OPT_SSL_CRLPATH, &settings.tlsCrlPath},
    };
    for (const auto& [option, value] : files)
        if (!value->empty())
            mysql_optionsv(handle, option, value->c_str());
}

const char* OrNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

// Before the first connection, on the main thread: the library is not ready
// for threads until it has been set up once.
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// A prepared statement may answer with more than one result; those left
// unread would make the next command of the connection fail.
void DrainResults(MYSQL_STMT* statement)
{
    mysql_stmt_free_result(statement);
    while (mysql_stmt_more_results(statement) && mysql_stmt_next_result(statement) == 0)
        mysql_stmt_free_result(statement);
}
}

MySQL::MySQL(const std::string& text) : connectionText(text)
{
    InitLibrary();
    if (!Connect(MainThreadDeadline()))
        throw std::runtime_error("Failed to connect");
}

MySQL::~MySQL()
{
    Close();
}

bool MySQL::Connect(int64_t deadlineUs)
{
    if (connection)
        return true;
    MySQLConnectionText settings;
    std::string error;
    if (!MySQLConnectionText::Parse(connectionText, settings, error))
    {
        spdlog::error("[MySQL] Exception on connect: {}", error);
        return false;
    }
    if (MillisecondsUntil(deadlineUs) == 0)
    {
        spdlog::error("[MySQL] Exception on connect: {}", "no time was left to connect");
        return false;
    }
    MYSQL* handle = mysql_init(nullptr);
    if (!handle)
    {
        spdlog::error("[MySQL] Exception on connect: {}", "out of memory");
        return false;
    }
    SetOptions(handle, settings, deadlineUs);
    if (!mysql_real_connect(handle, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
                            OrNull(settings.schema), settings.port, OrNull(settings.socket), 0))
    {
        spdlog::error("[MySQL] Exception on connect: {}", mysql_error(handle));
        mysql_close(handle);
        return false;
    }
    // The library's enforcement alone still accepts a server without TLS.
    if (settings.tlsMode != MySQLTlsMode::Disabled && !mysql_get_ssl_cipher(handle))
    {
        spdlog::error("[MySQL] Exception on connect: {}", "TLS/SSL error: SSL is required, but the server does not support it");
        mysql_close(handle);
        return false;
    }
    connection = handle;
    readTimeoutMs = static_cast<int>(Seconds(settings.readTimeoutMs) * 1000);
    writeTimeoutMs = static_cast<int>(Seconds(settings.writeTimeoutMs) * 1000);
    spdlog::info("[MySQL] Established connection.");
    return true;
}

// The connector's options are read when it connects; the waits of a live
// connection are those of its transport, which its own header declares, in
// milliseconds.
bool MySQL::BoundWaits(int64_t deadlineUs)
{
    const int64_t leftMs = MillisecondsUntil(deadlineUs);
    if (leftMs == 0)
        return false;
    // A connection whose transport is gone fails its next exchange at once.
    if (MARIADB_PVIO* transport = connection ? connection->net.pvio : nullptr)
    {
        transport->timeout[PVIO_READ_TIMEOUT] = static_cast<int>(std::min<int64_t>(readTimeoutMs, leftMs));
        transport->timeout[PVIO_WRITE_TIMEOUT] = static_cast<int>(std::min<int64_t>(writeTimeoutMs, leftMs));
    }
    return true;
}

bool MySQL::Test()
{
    if (!connection)
        return false;
    if (mysql_real_query(connection, "SELECT 1", 8) != 0)
    {
        spdlog::warn("[MySQL] Exception on test: {}", mysql_error(connection));
        return false;
    }
    MYSQL_RES* result = mysql_store_result(connection);
    if (!result)
    {
        spdlog::warn("[MySQL] Exception on test: {}", mysql_error(connection));
        return false;
    }
    mysql_free_result(result);
    return true;
}

void MySQL::Drop()
{
    if (connection)
        mysql_close(connection);
    connection = nullptr;
}

bool MySQL::EnsureConnected(int64_t deadlineUs)
{
    if (BoundWaits(deadlineUs) && Test())
        return true;
    spdlog::info("[MySQL] Connection isn't active anymore. Reconnect now.");
    Drop();
    return Connect(deadlineUs);
}

bool MySQL::Close()
{
    std::lock_guard lock(mutex);
    if (!connection)
        return true;
    Drop();
    spdlog::info("[MySQL] Closed connection.");
    return true;
}

bool MySQL::BindArguments(MYSQL_STMT* statement, const ScriptContext::ArgumentList& args, std::string& error)
{
    using ScriptContext::ArgumentType;
    std::vector<MYSQL_BIND> binds;
    binds.reserve(args.size());
    for (const ScriptContext::Argument& arg : args)
    {
        // The value is checked against its type, not believed: a mismatch is
        // skipped like any other unsupported parameter.
        auto* integer = const_cast<int64_t*>(std::get_if<int64_t>(&arg.value));
        auto* number = const_cast<double*>(std::get_if<double>(&arg.value));
        const auto* text = std::get_if<std::string>(&arg.value);
        MYSQL_BIND bind{};
        if ((arg.type == ArgumentType::Integer || arg.type == ArgumentType::Boolean) && integer)
        {
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = integer;
        }
        else if (arg.type == ArgumentType::Number && number)
        {
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = number;
        }
        else if (arg.type == ArgumentType::String && text)
        {
            bind.buffer_type = MYSQL_TYPE_STRING;
            bind.buffer = const_cast<char*>(text->data());
            bind.buffer_length = text->size();
        }
        else
        {
            spdlog::warn("[MySQL] SQL statement unsupported argument type {}.", static_cast<int>(arg.type));
            continue;
        }
        binds.push_back(bind);
    }
    // The library reads as many binds as the statement has placeholders,
    // past the end of a shorter array.
    const unsigned long placeholders = mysql_stmt_param_count(statement);
    if (placeholders != binds.size())
    {
        error = fmt::format("The statement has {} placeholders, but {} parameters were bound.", placeholders,
                            binds.size());
        return false;
    }
    if (!binds.empty() && mysql_stmt_bind_param(statement, binds.data()))
    {
        error = mysql_stmt_error(statement);
        return false;
    }
    return true;
}

bool MySQL::Run(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                ScriptContext::Argument& out, std::string& error)
{
    StatementPtr statement(mysql_stmt_init(connection), &mysql_stmt_close);
    if (!statement)
    {
        error = mysql_error(connection);
        return false;
    }
    if (mysql_stmt_prepare(statement.get(), query.data(), query.size()) ||
        !BindArguments(statement.get(), args, error) || mysql_stmt_execute(statement.get()))
    {
        if (error.empty())
            error = mysql_stmt_error(statement.get());
        return false;
    }
    ScriptContext::Array rows;
    if (kind == QueryKind::Select)
    {
        if (!CreateResultArray(statement.get(), rows, error))
            return false;
    }
    else if (mysql_stmt_field_count(statement.get()) > 0 && mysql_stmt_store_result(statement.get()))
    {
        error = mysql_stmt_error(statement.get());
        return false;
    }
    const uint64_t affected = mysql_stmt_affected_rows(statement.get());
    const uint64_t insertId = mysql_stmt_insert_id(statement.get());
    DrainResults(statement.get());
    switch (kind)
    {
    case QueryKind::Select: out = {ScriptContext::ArgumentType::Array, std::move(rows)}; break;
    case QueryKind::Insert: out = {ScriptContext::ArgumentType::Integer, static_cast<int64_t>(insertId)}; break;
    case QueryKind::Execute: out = {ScriptContext::ArgumentType::Integer, static_cast<int64_t>(affected)}; break;
    }
    return true;
}

bool MySQL::Locked(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                   ScriptContext::Argument& out, int64_t deadlineUs)
{
    std::unique_lock lock(mutex, std::chrono::milliseconds(MillisecondsUntil(deadlineUs)));
    if (!lock.owns_lock())
    {
        spdlog::error("[MySQL] Exception on query: {}", "the connection stayed busy with a statement of another thread");
        return false;
    }
    // After a failed reconnection every statement fails at once, until the
    // script connects again.
    if (!connection || !EnsureConnected(deadlineUs))
        return false;
    spdlog::trace("[MySQL] Execute Query: {}", query);
    std::string error;
    if (!BoundWaits(deadlineUs))
        error = "no time was left for the statement";
    else if (Run(query, args, kind, out, error))
        return true;
    spdlog::error("[MySQL] Exception on query: {}", error);
    return false;
}

bool MySQL::Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind,
                  ScriptContext::Argument& out, int64_t deadlineUs)
{
    return Locked(query, args, kind, out, deadlineUs);
}

bool MySQL::Query(const std::string& query, const ScriptContext::ArgumentList& args, QueryKind kind, ScriptVM* vm)
{
    ScriptContext::Argument result;
    if (!Locked(query, args, kind, result, MainThreadDeadline()))
        return false;
    if (kind == QueryKind::Select)
        vm->PushArray(std::get<ScriptContext::Array>(result.value));
    else
        vm->PushUInt64(static_cast<uint64_t>(std::get<int64_t>(result.value)));
    return true;
}
