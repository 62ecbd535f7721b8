// The MessagePack form of script values, byte for byte as the game clients read
// and write it inside remote events. The payloads come from clients, so the
// reader treats every byte as hostile: it bounds what msgpack may allocate and
// how deeply it may nest, and turns every failure into a logged `false`.
#include "script/ScriptContext.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <spdlog/spdlog.h>

namespace ScriptContext
{
namespace
{
// A value costs three container levels on the wire ({type, data} map, the
// data array, the inner list or map) below the root array and the list, so
// this admits 32 script levels below a top-level value and no more.
constexpr size_t WireDepthLimit = 2 + 3 * (MaxArgumentDepth + 1);

// Lengths travel as 32 bits. Unchecked, a larger size would be cut by the caller's cast, and the
// header would claim fewer elements than follow it.
void CheckContainerSize(size_t size)
{
    if (size > std::numeric_limits<uint32_t>::max())
        throw msgpack::container_size_overflow("container size overflow");
}

void PackKey(Packer& out, std::string_view key)
{
    out.pack_str(static_cast<uint32_t>(key.size()));
    out.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
}

// A number is always a float 64. msgpack's own pack_double writes integral
// values as integers, and converts those up to 2^64 to a 64-bit integer first,
// which is undefined for 2^64 itself.
void PackNumber(Packer& out, double number)
{
    uint64_t bits = std::bit_cast<uint64_t>(number);
    char bytes[9];
    bytes[0] = static_cast<char>(0xcb);
    // Most significant byte first: the shift runs from 56 down to 0, so 1.0 (bits
    // 0x3FF0000000000000) goes out as cb 3f f0 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    // A body is appended as it stands: here the header and the big-endian bits.
    out.pack_str_body(bytes, sizeof bytes);
}

// The count may be below the list's size: a table passes PairCount, which drops surplus keys or
// values. It must not be above it, since the index is unchecked.
void PackList(Packer& out, const std::vector<Argument>& list, size_t count)
{
    CheckContainerSize(count);
    out.pack_array(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i)
        list[i].Pack(out);
}

// msgpack allocates what each container header claims before it sees the
// elements. Every element takes at least one byte, so a payload whose headers
// claim more elements in total than it has bytes is refused before unpacking.
class PayloadCheck : public msgpack::null_visitor
{
public:
    explicit PayloadCheck(size_t length) : budget(length) {}

    // A callback that returns false stops msgpack::parse, which is how a refusal reaches
    // CheckPayload.
    bool start_array(uint32_t count) { return Open(count); }
    bool end_array() { return Close(); }
    // An entry is a key and a value, so a map of 5 claims 10 elements. Widening comes before
    // doubling, or a count of 2^31 would wrap to 0.
    bool start_map(uint32_t count) { return Open(uint64_t{count} * 2); }
    bool end_map() { return Close(); }
    void parse_error(size_t, size_t) { reason = "parse error"; }
    void insufficient_bytes(size_t, size_t) { reason = "insufficient bytes"; }

    const char* reason = "parse error";

private:
    bool Open(uint64_t elements)
    {
        if (++depth > WireDepthLimit)
            return Refuse("depth size overflow");
        // One budget serves the whole payload and Close gives nothing back: of 10 bytes, a list
        // claiming 6 elements leaves 4, so a list of 5 inside it is refused.
        if (elements > budget)
            return Refuse("container size exceeds the payload");
        budget -= elements;
        return true;
    }
    bool Close()
    {
        --depth;
        return true;
    }
    bool Refuse(const char* text)
    {
        reason = text;
        return false;
    }

    uint64_t budget;
    size_t depth = 0;
};

void CheckPayload(const char* data, size_t length)
{
    PayloadCheck check(length);
    size_t offset = 0;
    if (!msgpack::parse(data, length, offset, check))
        throw std::runtime_error(check.reason);
    // The parse stops after the first complete value, with the offset at its end, so anything
    // behind that value shows up here.
    if (offset != length)
        throw std::runtime_error("trailing bytes after the payload");
}

bool IsText(const msgpack::object& object)
{
    return object.type == msgpack::type::STR || object.type == msgpack::type::BIN;
}

// Call only after IsText, since whatever is not STR is read as BIN. The view points into the
// object's memory and must be copied or compared while that lives.
std::string_view TextOf(const msgpack::object& object)
{
    if (object.type == msgpack::type::STR)
        return {object.via.str.ptr, object.via.str.size};
    return {object.via.bin.ptr, object.via.bin.size};
}

// The members of `via` share storage, so an array or map is read only after its type has passed
// here. A mismatch throws.
const msgpack::object& Expect(const msgpack::object& object, msgpack::type::object_type type)
{
    if (object.type != type)
        throw msgpack::type_error();
    return object;
}

Argument UnpackValue(const msgpack::object& object, int depth);

// `depth` is the level of the elements, not of the list: callers that go one level down add the 1
// themselves.
std::vector<Argument> UnpackList(const msgpack::object& object, int depth)
{
    const msgpack::object_array& array = Expect(object, msgpack::type::ARRAY).via.array;
    std::vector<Argument> list;
    list.reserve(array.size);
    for (uint32_t i = 0; i < array.size; ++i)
        list.push_back(UnpackValue(array.ptr[i], depth));
    return list;
}

int64_t UnpackInteger(const msgpack::object& data)
{
    if (data.type == msgpack::type::NEGATIVE_INTEGER)
        return data.via.i64;
    // 2^63 and above are refused rather than wrapped to a negative number.
    if (data.type == msgpack::type::POSITIVE_INTEGER && data.via.u64 <= uint64_t{INT64_MAX})
        return static_cast<int64_t>(data.via.u64);
    throw msgpack::type_error();
}

double UnpackNumber(const msgpack::object& data)
{
    switch (data.type)
    {
    // Whole numbers count as numbers too, as an encoder may write 3.0 as the integer 3.
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(data.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(data.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return data.via.f64;
    default: throw msgpack::type_error();
    }
}

Table UnpackTable(const msgpack::object& data, int depth)
{
    const msgpack::object_array& parts = Expect(data, msgpack::type::ARRAY).via.array;
    Table table;
    // A missing list stays empty and parts past the second are ignored. The two lists may differ
    // in length, which PairCount settles for later users.
    if (parts.size > 0)
        table.keys = UnpackList(parts.ptr[0], depth + 1);
    if (parts.size > 1)
        table.values = UnpackList(parts.ptr[1], depth + 1);
    return table;
}

Array UnpackArrayMap(const msgpack::object& object, int depth)
{
    const msgpack::object_map& entries = Expect(object, msgpack::type::MAP).via.map;
    Array array;
    // An index sent twice keeps its last value.
    for (uint32_t i = 0; i < entries.size; ++i)
    {
        const msgpack::object& index = Expect(entries.ptr[i].key, msgpack::type::POSITIVE_INTEGER);
        // Indices travel as unsigned numbers; the bits come back unchanged.
        array[static_cast<int64_t>(index.via.u64)] = UnpackValue(entries.ptr[i].val, depth + 1);
    }
    return array;
}

Array UnpackArray(const msgpack::object& data, int depth)
{
    const msgpack::object_array& parts = Expect(data, msgpack::type::ARRAY).via.array;
    // The depth goes on unchanged because UnpackArrayMap adds the level for its elements; adding
    // it here too would count it twice.
    return parts.size > 0 ? UnpackArrayMap(parts.ptr[0], depth) : Array{};
}

// Needs result.type set first. Even without data the value gets the alternative that belongs to
// the type, because Argument::Pack takes it with std::get, which throws on another one.
void UnpackPayload(Argument& result, const msgpack::object* data, int depth)
{
    switch (result.type)
    {
    case ArgumentType::Integer:
    case ArgumentType::Boolean: result.value = data ? UnpackInteger(*data) : int64_t{0}; break;
    case ArgumentType::Number: result.value = data ? UnpackNumber(*data) : 0.0; break;
    case ArgumentType::Table: result.value = data ? UnpackTable(*data, depth) : Table{}; break;
    case ArgumentType::Array: result.value = data ? UnpackArray(*data, depth) : Array{}; break;
    case ArgumentType::String:
        if (data && !IsText(*data))
            throw msgpack::type_error();
        result.value = data ? std::string(TextOf(*data)) : std::string();
        break;
    // Nil, Unsupported and numbers outside the enum end here: the type stays as received and the
    // data is ignored.
    default: result.value = int64_t{0}; break;
    }
}

Argument UnpackValue(const msgpack::object& object, int depth)
{
    // A top-level value has depth 0, so 32 levels below it pass and the 33rd is refused. This also
    // bounds the recursion for Argument::Unpack and Array::Unpack, which do not run CheckPayload.
    if (depth > MaxArgumentDepth)
        throw msgpack::depth_size_overflow("depth size overflow");
    const msgpack::object_map& map = Expect(object, msgpack::type::MAP).via.map;
    const msgpack::object* data = nullptr;
    const msgpack::object* type = nullptr;
    // The entries may come in either order, so the data is only unpacked after the loop, once the
    // type is known. Other text keys are skipped, and of a repeated key the last counts.
    for (uint32_t i = 0; i < map.size; ++i)
    {
        const msgpack::object_kv& entry = map.ptr[i];
        if (!IsText(entry.key))
            throw msgpack::type_error();
        std::string_view key = TextOf(entry.key);
        if (key == "type")
            type = &entry.val;
        else if (key == "data")
            data = &entry.val;
    }
    // The type must fit the enum's uint8_t: without the bound, 258 would be cut to 2 and pass as
    // an Integer.
    if (!type || type->type != msgpack::type::POSITIVE_INTEGER || type->via.u64 > 255)
        throw msgpack::type_error();
    Argument result;
    result.type = static_cast<ArgumentType>(type->via.u64);
    UnpackPayload(result, data, depth);
    return result;
}
}

void Argument::Pack(Packer& out) const
{
    out.pack_map(2);
    PackKey(out, "type");
    out.pack_uint8(static_cast<uint8_t>(type));
    PackKey(out, "data");
    switch (type)
    {
    case ArgumentType::Integer:
    case ArgumentType::Boolean: out.pack_int64(std::get<int64_t>(value)); break;
    case ArgumentType::Number: PackNumber(out, std::get<double>(value)); break;
    case ArgumentType::Table:
    {
        const Table& table = std::get<Table>(value);
        out.pack_array(2);
        PackList(out, table.keys, table.PairCount());
        PackList(out, table.values, table.PairCount());
        break;
    }
    case ArgumentType::Array:
        // The map sits inside an array of one, where UnpackArray looks for it.
        out.pack_array(1);
        std::get<Array>(value).Pack(out);
        break;
    case ArgumentType::String:
    {
        const std::string& text = std::get<std::string>(value);
        CheckContainerSize(text.size());
        out.pack_str(static_cast<uint32_t>(text.size()));
        out.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
        break;
    }
    // The map header has already promised two entries, so a type without data still writes a 0;
    // otherwise the reader would take the next value's bytes for it.
    default: out.pack_uint8(0); break;
    }
}

Argument Argument::Unpack(const msgpack::object& object)
{
    // Failures leave as exceptions here; only ArgumentList::Unpack turns them into a logged false.
    return UnpackValue(object, 0);
}

void Array::Pack(Packer& out) const
{
    CheckContainerSize(size());
    out.pack_map(static_cast<uint32_t>(size()));
    for (const auto& [index, element] : *this)
    {
        // Index -1 goes out as 2^64 - 1, and the cast in UnpackArrayMap makes it -1 again. That
        // reader refuses a negative integer as a key.
        out.pack_uint64(static_cast<uint64_t>(index));
        element.Pack(out);
    }
}

Array Array::Unpack(const msgpack::object& object)
{
    return UnpackArrayMap(object, 0);
}

void ArgumentList::Pack(Packer& out) const
{
    // Writes the bare list. ArgumentList::Unpack expects it as the first element of a root array,
    // which this does not write.
    PackList(out, *this, size());
}

bool ArgumentList::Unpack(const char* data, size_t length)
{
    try
    {
        // Must come before the unpack, which allocates by the claimed sizes. The limits below
        // bound each container by itself, while this check bounds their sum.
        CheckPayload(data, length);
        msgpack::unpack_limit limit(length, length, length, length, length, WireDepthLimit);
        size_t offset = 0;
        msgpack::object_handle handle = msgpack::unpack(data, length, offset, nullptr, nullptr, limit);
        const msgpack::object_array& root = Expect(handle.get(), msgpack::type::ARRAY).via.array;
        ArgumentList list;
        // An empty root array is valid and gives an empty list; root elements after the first are
        // ignored.
        if (root.size > 0)
        {
            std::vector<Argument> elements = UnpackList(root.ptr[0], 0);
            list.assign(std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end()));
        }
        // Swapped in only when everything has unpacked, so a throw above leaves the old content in
        // place.
        swap(list);
        return true;
    }
    catch (const std::exception& error)
    {
        spdlog::warn("[ScriptContext::ArgumentList] Packet data deserialization failed: {}.", error.what());
        return false;
    }
}
}
