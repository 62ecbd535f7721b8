/*
 * Converts single field values to and from MessagePack and opens a received packet as far as its
 * id and data element. The record templates in the header call the WriteField and ReadField
 * overloads for each field; the readers report bad input by throwing, which ReadHeader turns into
 * a warning and -1. The chat text "hi" travels as 92 0C 91 A2 68 69: an array of two, id 12, then
 * an array holding one text.
 */
#include "net/NetPacket.h"

#include <limits>

#include <spdlog/spdlog.h>

namespace NetPacket
{
namespace
{
// MessagePack tags an integer by sign, not by the writer's type, so a signed field must accept
// both tags. The range is checked before the cast: 70000 for a uint16_t throws instead of becoming
// 4464. On a throw the number is unchanged.
template <typename Integer>
void ReadInteger(const msgpack::object& in, Integer& number)
{
    if (in.type == msgpack::type::POSITIVE_INTEGER)
    {
        if (in.via.u64 > static_cast<uint64_t>(std::numeric_limits<Integer>::max()))
            throw msgpack::type_error();
        number = static_cast<Integer>(in.via.u64);
        return;
    }
    if (in.type == msgpack::type::NEGATIVE_INTEGER)
    {
        // An unsigned field refuses every negative value; an int16_t accepts down to -32768.
        if (!std::numeric_limits<Integer>::is_signed ||
            in.via.i64 < static_cast<int64_t>(std::numeric_limits<Integer>::min()))
            throw msgpack::type_error();
        number = static_cast<Integer>(in.via.i64);
        return;
    }
    throw msgpack::type_error();
}

// Text and byte fields take either family: clients are not strict about which.
template <typename Container>
void ReadRaw(const msgpack::object& in, Container& out)
{
    if (in.type == msgpack::type::STR)
        out.assign(in.via.str.ptr, in.via.str.ptr + in.via.str.size);
    else if (in.type == msgpack::type::BIN)
        out.assign(in.via.bin.ptr, in.via.bin.ptr + in.via.bin.size);
    else
        throw msgpack::type_error();
}
}

void WriteField(Packer& out, const std::string& text)
{
    out.pack_str(static_cast<uint32_t>(text.size()));
    out.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
}

// Empty bytes still write a header with length 0, because fields are recognised by position and
// cannot be left out.
void WriteField(Packer& out, const Bytes& bytes)
{
    out.pack_bin(static_cast<uint32_t>(bytes.size()));
    out.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

void WriteField(Packer& out, bool flag)
{
    if (flag)
        out.pack_true();
    else
        out.pack_false();
}

void WriteField(Packer& out, int64_t number)
{
    out.pack_int64(number);
}

void WriteField(Packer& out, uint64_t number)
{
    out.pack_uint64(number);
}

void ReadField(const msgpack::object& in, std::string& text)
{
    ReadRaw(in, text);
}

void ReadField(const msgpack::object& in, Bytes& bytes)
{
    ReadRaw(in, bytes);
}

// Strict: the integers 0 and 1 are refused as flags.
void ReadField(const msgpack::object& in, bool& flag)
{
    if (in.type != msgpack::type::BOOLEAN)
        throw msgpack::type_error();
    flag = in.via.boolean;
}

void ReadField(const msgpack::object& in, int16_t& number)
{
    ReadInteger(in, number);
}

void ReadField(const msgpack::object& in, int32_t& number)
{
    ReadInteger(in, number);
}

void ReadField(const msgpack::object& in, uint16_t& number)
{
    ReadInteger(in, number);
}

void ReadField(const msgpack::object& in, uint32_t& number)
{
    ReadInteger(in, number);
}

void ReadField(const msgpack::object& in, uint64_t& number)
{
    ReadInteger(in, number);
}

// Fills the handle first, then the data element and id that depend on it. An empty or truncated
// payload makes the unpacker throw and ends as -1.
int32_t ReadHeader(const uint8_t* bytes, size_t length, Parsed& parsed)
{
    // Set before anything can fail, so a reused Parsed never keeps the id of an earlier packet.
    parsed.id = -1;
    try
    {
        // Every count the parser may allocate for is bounded by the payload
        // itself: a container header claiming four billion elements in a
        // seven-byte packet is refused instead of allocated.
        msgpack::unpack_limit limit(length, length, length, length, length, MaxPayloadDepth);
        size_t offset = 0;
        parsed.handle = msgpack::unpack(reinterpret_cast<const char*>(bytes), length, offset, nullptr, nullptr, limit);
    }
    catch (const std::exception& e)
    {
        spdlog::warn("[NetPacket] Packet header deserialization failed: {}.", e.what());
        return -1;
    }

    const msgpack::object& root = parsed.handle.get();
    // The element count must be checked before elements 0 and 1 are touched.
    if (root.type != msgpack::type::ARRAY || root.via.array.size != 2)
    {
        spdlog::warn("[NetPacket] Invalid packet format received.");
        return -1;
    }
    int32_t id = 0;
    try
    {
        ReadField(root.via.array.ptr[0], id);
    }
    catch (const std::exception& e)
    {
        spdlog::warn("[NetPacket] Packet header deserialization failed: {}.", e.what());
        return -1;
    }
    // A shallow copy whose pointers lead into memory owned by the handle, so it must not outlive
    // it.
    parsed.data = root.via.array.ptr[1];
    parsed.id = id;
    return id;
}

// Lets the ReadRecord template log without the header including spdlog.
void LogDataWarning(const char* what)
{
    spdlog::warn("[NetPacket] Packet data deserialization failed: {}.", what);
}
}
