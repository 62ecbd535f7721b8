// MySQL, the part that turns a statement's result set into script values.
#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <mysql.h>
#include <spdlog/spdlog.h>

#include "script/MySQL.h"

namespace
{
enum class ColumnKind
{
    Integer,
    Bit,
    Number,
    Text,
    Date,
    Time,
    Document,
    Bytes,
    Geometry,
};

// Values read as nil, each with its warning.
struct NilKind
{
    ColumnKind kind;
    const char* warning;
};

constexpr NilKind NilKinds[] = {
    {ColumnKind::Document, "[MySQL] CreateResultArray - value type DOCUMENT not supported, pushing nil."},
    {ColumnKind::Bytes, "[MySQL] CreateResultArray - value type BYTES not supported, pushing nil."},
    {ColumnKind::Geometry, "[MySQL] CreateResultArray - value type GEOMETRY not supported, pushing nil."},
};

// The character set number of binary strings.
constexpr unsigned BinaryCharset = 63;

// A result set takes no more than a script value read from an engine may.
constexpr uint64_t MaxResultValues = ScriptContext::MaxArgumentValues;
constexpr uint64_t MaxResultTextBytes = ScriptContext::MaxArgumentTextBytes;

bool IsJson(const MYSQL_FIELD& field)
{
    MARIADB_CONST_STRING format{};
    return mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && format.str &&
           std::string_view(format.str, format.length) == "json";
}

ColumnKind KindOf(const MYSQL_FIELD& field)
{
    switch (field.type)
    {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR: return ColumnKind::Integer;
    case MYSQL_TYPE_BIT: return ColumnKind::Bit;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return ColumnKind::Number;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return ColumnKind::Date;
    case MYSQL_TYPE_TIME: return ColumnKind::Time;
    case MYSQL_TYPE_JSON: return ColumnKind::Document;
    case MYSQL_TYPE_GEOMETRY: return ColumnKind::Geometry;
    default: break;
    }
    if (IsJson(field))
        return ColumnKind::Document;
    return field.charsetnr == BinaryCharset && field.type != MYSQL_TYPE_NULL ? ColumnKind::Bytes : ColumnKind::Text;
}

// One column's bind and the storage it writes into.
struct Column
{
    ColumnKind kind = ColumnKind::Text;
    int64_t integer = 0;
    double number = 0;
    MYSQL_TIME time{};
    std::vector<char> text;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
};

void Prepare(const MYSQL_FIELD& field, Column& column, MYSQL_BIND& bind)
{
    column.kind = KindOf(field);
    bind.is_null = &column.isNull;
    bind.length = &column.length;
    bind.error = &column.error;
    switch (column.kind)
    {
    case ColumnKind::Integer:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &column.integer;
        // An unsigned value from 2^63 up keeps its bits.
        bind.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
        return;
    case ColumnKind::Number:
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &column.number;
        return;
    case ColumnKind::Date:
    case ColumnKind::Time:
        bind.buffer_type = column.kind == ColumnKind::Time ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
        bind.buffer = &column.time;
        bind.buffer_length = sizeof(column.time);
        return;
    case ColumnKind::Text:
    case ColumnKind::Bit:
        // The whole set is stored, so max_length is the longest value.
        column.text.resize(field.max_length + 1);
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = column.text.data();
        bind.buffer_length = column.text.size();
        return;
    default:
        // Read as nil: only the null flag matters, the bytes are not kept.
        bind.buffer_type = MYSQL_TYPE_STRING;
        return;
    }
}

std::string DateText(const MYSQL_TIME& time)
{
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", time.year, time.month, time.day, time.hour,
                       time.minute, time.second);
}

std::string TimeText(const MYSQL_TIME& time)
{
    const unsigned long hours = static_cast<unsigned long>(time.day) * 24 + time.hour;
    return fmt::format("{}{:02}:{:02}:{:02}", time.neg ? "-" : "", hours, time.minute, time.second);
}

int64_t BitValue(const Column& column)
{
    uint64_t value = 0;
    for (unsigned long i = 0; i < column.length && i < column.text.size(); ++i)
        value = value << 8 | static_cast<unsigned char>(column.text[i]);
    return static_cast<int64_t>(value);
}

ScriptContext::Argument Value(const Column& column)
{
    using ScriptContext::ArgumentType;
    if (column.isNull)
        return {};
    switch (column.kind)
    {
    case ColumnKind::Integer: return {ArgumentType::Integer, column.integer};
    case ColumnKind::Bit: return {ArgumentType::Integer, BitValue(column)};
    case ColumnKind::Number: return {ArgumentType::Number, column.number};
    case ColumnKind::Date: return {ArgumentType::String, DateText(column.time)};
    case ColumnKind::Time: return {ArgumentType::String, TimeText(column.time)};
    case ColumnKind::Text:
    {
        const size_t length = std::min<size_t>(column.length, column.text.size());
        return {ArgumentType::String, std::string(column.text.data(), length)};
    }
    default: break;
    }
    for (const NilKind& nil : NilKinds)
        if (nil.kind == column.kind)
            spdlog::warn(nil.warning);
    return {};
}

// The column's own name in its table; an expression has none, and is keyed by
// its alias or its text.
std::string ColumnName(const MYSQL_FIELD& field)
{
    if (field.org_name && field.org_name_length > 0)
        return std::string(field.org_name, field.org_name_length);
    return field.name ? std::string(field.name, field.name_length) : std::string();
}

bool FitsScriptValue(const MYSQL_FIELD* fields, unsigned count, uint64_t rows)
{
    if (count == 0)
        return true;
    if (rows > MaxResultValues / count)
        return false;
    uint64_t rowBytes = 0;
    for (unsigned i = 0; i < count; ++i)
        rowBytes += fields[i].max_length;
    return rows == 0 || rowBytes <= MaxResultTextBytes / rows;
}

using MetadataPtr = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;
}

bool MySQL::CreateResultArray(MYSQL_STMT* statement, ScriptContext::Array& rows, std::string& error)
{
    MetadataPtr metadata(mysql_stmt_result_metadata(statement), &mysql_free_result);
    // A statement without a result set selects no rows.
    if (!metadata)
        return true;
    my_bool updateMaxLength = 1;
    mysql_stmt_attr_set(statement, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    if (mysql_stmt_store_result(statement))
    {
        error = mysql_stmt_error(statement);
        return false;
    }
    const unsigned count = mysql_num_fields(metadata.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(metadata.get());
    const uint64_t rowCount = mysql_stmt_num_rows(statement);
    // Checked before the copies are made: the limit a script value read from
    // an engine has, so that one statement cannot fill the server's memory.
    if (!FitsScriptValue(fields, count, rowCount))
    {
        error = fmt::format("The result of {} rows of {} columns is larger than a script value may be.", rowCount,
                            count);
        return false;
    }
    std::vector<Column> columns(count);
    std::vector<MYSQL_BIND> binds(count);
    std::vector<std::string> names;
    names.reserve(count);
    for (unsigned i = 0; i < count; ++i)
    {
        Prepare(fields[i], columns[i], binds[i]);
        names.push_back(ColumnName(fields[i]));
    }
    if (count > 0 && mysql_stmt_bind_result(statement, binds.data()))
    {
        error = mysql_stmt_error(statement);
        return false;
    }
    for (uint64_t index = 0; index < rowCount; ++index)
    {
        const int fetched = mysql_stmt_fetch(statement);
        // Only the values read as nil are cut short.
        if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED)
        {
            error = fetched == MYSQL_NO_DATA ? "The result ended early." : mysql_stmt_error(statement);
            rows.clear();
            return false;
        }
        ScriptContext::Table row;
        row.keys.reserve(count);
        row.values.reserve(count);
        for (unsigned i = 0; i < count; ++i)
        {
            row.keys.push_back({ScriptContext::ArgumentType::String, names[i]});
            row.values.push_back(Value(columns[i]));
        }
        rows[static_cast<int64_t>(index)] = {ScriptContext::ArgumentType::Table, std::move(row)};
    }
    return true;
}
