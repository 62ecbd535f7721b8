// NetPacket: the game packet framing, the catalogue of packet records, their
// writers and readers, and the send family that queues an encoded record for
// the network worker.
//
// A packet is the MessagePack array [id, [field, ...]]; every record lists its
// fields once, in wire order, through Fields(), and the one writer and the one
// reader below walk that list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <msgpack.hpp>

struct ENetPacket;

using Bytes = std::vector<uint8_t>;

struct ClientInfo
{
    static constexpr int32_t Id = 0;
    std::string name;
    int32_t instance = 1;
    auto Fields() { return std::tie(name, instance); }
    auto Fields() const { return std::tie(name, instance); }
};

// The welcome packet.
struct ServerInfo
{
    static constexpr int32_t Id = 1;
    int32_t episode = 0;
    bool chat = false;
    bool gameEvents = false;
    uint16_t clientId = 0;
    uint16_t gameHost = 65535;
    uint32_t hostValue = 0;
    std::string secret;
    std::string hostname;
    int32_t clientCount = 0;
    int32_t maxPlayers = 0;
    std::unordered_map<uint16_t, std::string> names;
    uint16_t relayPort = 0;
    uint64_t relayToken = 0;
    bool serverSessions = false;
    bool developer = false;
    uint32_t addonCount = 0;
    auto Fields()
    {
        return std::tie(episode, chat, gameEvents, clientId, gameHost, hostValue, secret, hostname, clientCount,
                        maxPlayers, names, relayPort, relayToken, serverSessions, developer, addonCount);
    }
    auto Fields() const { return const_cast<ServerInfo*>(this)->Fields(); }
};

struct AddonInfo
{
    static constexpr int32_t Id = 2;
    uint32_t index = 0;
    std::string name;
    std::string archiveHash;
    std::vector<std::string> contentFiles;
    std::vector<std::string> audioFiles;
    std::unordered_map<std::string, std::string> streamFiles;
    std::unordered_map<std::string, int16_t> sirens;
    auto Fields() { return std::tie(index, name, archiveHash, contentFiles, audioFiles, streamFiles, sirens); }
    auto Fields() const { return const_cast<AddonInfo*>(this)->Fields(); }
};

struct ClientJoined
{
    static constexpr int32_t Id = 3;
    uint16_t id = 0;
    std::string name;
    auto Fields() { return std::tie(id, name); }
    auto Fields() const { return std::tie(id, name); }
};

struct ClientLeft
{
    static constexpr int32_t Id = 4;
    uint16_t id = 0;
    auto Fields() { return std::tie(id); }
    auto Fields() const { return std::tie(id); }
};

// From a client: the vote. To a client: the session's game host and its value
// (65535 and 65535 when there is none) in the same two places.
struct HostVote
{
    static constexpr int32_t Id = 5;
    uint32_t candidate = 0;
    uint32_t value = 0;
    auto Fields() { return std::tie(candidate, value); }
    auto Fields() const { return std::tie(candidate, value); }
};

struct HostClaim
{
    static constexpr int32_t Id = 6;
    uint32_t value = 0;
    auto Fields() { return std::tie(value); }
    auto Fields() const { return std::tie(value); }
};

struct HostRequest
{
    static constexpr int32_t Id = 7;
    auto Fields() { return std::tuple<>(); }
    auto Fields() const { return std::tuple<>(); }
};

// The records whose only field is one text share this layout.
template <int32_t PacketId>
struct TextPacket
{
    static constexpr int32_t Id = PacketId;
    std::string text;
    auto Fields() { return std::tie(text); }
    auto Fields() const { return std::tie(text); }
};

using HostReply = TextPacket<8>;
using ResourceStop = TextPacket<10>;
using ChatMessage = TextPacket<12>;
using Kick = TextPacket<13>;

struct ResourceStart
{
    static constexpr int32_t Id = 9;
    std::string name;
    int32_t scriptType = 0;
    std::map<uint64_t, std::string> paths;
    std::map<uint64_t, std::string> hashes;
    std::map<uint64_t, int32_t> fileTypes;
    std::vector<std::string> exports;
    auto Fields() { return std::tie(name, scriptType, paths, hashes, fileTypes, exports); }
    auto Fields() const { return const_cast<ResourceStart*>(this)->Fields(); }
};

struct EventTrigger
{
    static constexpr int32_t Id = 11;
    std::string name;
    // The MessagePack bytes of the event's argument list.
    std::string payload;
    auto Fields() { return std::tie(name, payload); }
    auto Fields() const { return std::tie(name, payload); }
};

struct SessionInfo
{
    static constexpr int32_t Id = 14;
    uint16_t host = 65535;
    uint32_t value = 65535;
    auto Fields() { return std::tie(host, value); }
    auto Fields() const { return std::tie(host, value); }
};

struct SessionActive
{
    static constexpr int32_t Id = 15;
    bool active = false;
    auto Fields() { return std::tie(active); }
    auto Fields() const { return std::tie(active); }
};

struct NameChanged
{
    static constexpr int32_t Id = 16;
    uint16_t id = 0;
    std::string name;
    auto Fields() { return std::tie(id, name); }
    auto Fields() const { return std::tie(id, name); }
};

struct GameEvent
{
    static constexpr int32_t Id = 17;
    uint16_t sender = 0;
    uint16_t target = 0;
    uint32_t type = 0;
    uint32_t eventId = 0;
    bool flag = false;
    uint16_t extra = 0;
    uint32_t bitCount = 0;
    Bytes payload;
    auto Fields() { return std::tie(sender, target, type, eventId, flag, extra, bitCount, payload); }
    auto Fields() const { return const_cast<GameEvent*>(this)->Fields(); }
};

struct SessionJoined
{
    static constexpr int32_t Id = 18;
    int32_t session = 0;
    int32_t index = -1;
    auto Fields() { return std::tie(session, index); }
    auto Fields() const { return std::tie(session, index); }
};

struct PeerReady
{
    static constexpr int32_t Id = 19;
    uint32_t value = 0;
    int32_t index = -1;
    Bytes gamerInfo;
    auto Fields() { return std::tie(value, index, gamerInfo); }
    auto Fields() const { return const_cast<PeerReady*>(this)->Fields(); }
};

struct PeerInfo
{
    static constexpr int32_t Id = 20;
    uint16_t id = 0;
    int32_t index = -1;
    uint32_t value = 0;
    uint32_t readyCount = 0;
    Bytes gamerInfo;
    auto Fields() { return std::tie(id, index, value, readyCount, gamerInfo); }
    auto Fields() const { return const_cast<PeerInfo*>(this)->Fields(); }
};

struct PeerLeft
{
    static constexpr int32_t Id = 21;
    uint16_t id = 0;
    auto Fields() { return std::tie(id); }
    auto Fields() const { return std::tie(id); }
};

struct GameHost
{
    static constexpr int32_t Id = 22;
    uint16_t host = 65535;
    auto Fields() { return std::tie(host); }
    auto Fields() const { return std::tie(host); }
};

struct TimeSync
{
    static constexpr int32_t Id = 23;
    uint32_t clientTime = 0;
    auto Fields() { return std::tie(clientTime); }
    auto Fields() const { return std::tie(clientTime); }
};

struct TimeSyncReply
{
    static constexpr int32_t Id = 24;
    uint32_t clientTime = 0;
    uint32_t serverTime = 0;
    auto Fields() { return std::tie(clientTime, serverTime); }
    auto Fields() const { return std::tie(clientTime, serverTime); }
};

struct HostAvailability
{
    static constexpr int32_t Id = 25;
    bool available = true;
    auto Fields() { return std::tie(available); }
    auto Fields() const { return std::tie(available); }
};

namespace NetPacket
{
constexpr size_t EncodeBufferSize = 8192;
// Deep enough for every record; a deeper payload is refused before it can
// exhaust the stack of the recursive parser.
constexpr size_t MaxPayloadDepth = 16;

// Field writers: the shortest MessagePack form for every integer, str for
// text, bin for bytes.
using Packer = msgpack::packer<msgpack::sbuffer>;
void WriteField(Packer& out, const std::string& text);
void WriteField(Packer& out, const Bytes& bytes);
void WriteField(Packer& out, bool flag);
void WriteField(Packer& out, int64_t number);
void WriteField(Packer& out, uint64_t number);
inline void WriteField(Packer& out, int16_t number) { WriteField(out, static_cast<int64_t>(number)); }
inline void WriteField(Packer& out, int32_t number) { WriteField(out, static_cast<int64_t>(number)); }
inline void WriteField(Packer& out, uint16_t number) { WriteField(out, static_cast<uint64_t>(number)); }
inline void WriteField(Packer& out, uint32_t number) { WriteField(out, static_cast<uint64_t>(number)); }

template <typename T>
void WriteField(Packer& out, const std::vector<T>& items)
{
    out.pack_array(static_cast<uint32_t>(items.size()));
    for (const T& item : items)
        WriteField(out, item);
}

template <typename Map>
void WriteMap(Packer& out, const Map& map)
{
    out.pack_map(static_cast<uint32_t>(map.size()));
    for (const auto& [key, value] : map)
    {
        WriteField(out, key);
        WriteField(out, value);
    }
}
template <typename K, typename V>
void WriteField(Packer& out, const std::map<K, V>& map)
{
    WriteMap(out, map);
}
template <typename K, typename V>
void WriteField(Packer& out, const std::unordered_map<K, V>& map)
{
    WriteMap(out, map);
}

// Field readers: throw msgpack::type_error for a wrong type or a value out of
// the field's range.
void ReadField(const msgpack::object& in, std::string& text);
void ReadField(const msgpack::object& in, Bytes& bytes);
void ReadField(const msgpack::object& in, bool& flag);
void ReadField(const msgpack::object& in, int16_t& number);
void ReadField(const msgpack::object& in, int32_t& number);
void ReadField(const msgpack::object& in, uint16_t& number);
void ReadField(const msgpack::object& in, uint32_t& number);
void ReadField(const msgpack::object& in, uint64_t& number);

template <typename T>
void ReadField(const msgpack::object& in, std::vector<T>& items)
{
    if (in.type != msgpack::type::ARRAY)
        throw msgpack::type_error();
    items.assign(in.via.array.size, T{});
    for (uint32_t i = 0; i < in.via.array.size; ++i)
        ReadField(in.via.array.ptr[i], items[i]);
}

template <typename Map>
void ReadMap(const msgpack::object& in, Map& map)
{
    if (in.type != msgpack::type::MAP)
        throw msgpack::type_error();
    map.clear();
    for (uint32_t i = 0; i < in.via.map.size; ++i)
    {
        typename Map::key_type key{};
        typename Map::mapped_type value{};
        ReadField(in.via.map.ptr[i].key, key);
        ReadField(in.via.map.ptr[i].val, value);
        map[std::move(key)] = std::move(value);
    }
}
template <typename K, typename V>
void ReadField(const msgpack::object& in, std::map<K, V>& map)
{
    ReadMap(in, map);
}
template <typename K, typename V>
void ReadField(const msgpack::object& in, std::unordered_map<K, V>& map)
{
    ReadMap(in, map);
}

// [id, [fields...]] into `out`.
template <typename Record>
void Encode(const Record& record, msgpack::sbuffer& out)
{
    Packer packer(out);
    packer.pack_array(2);
    WriteField(packer, Record::Id);
    std::apply(
        [&packer](const auto&... fields) {
            packer.pack_array(static_cast<uint32_t>(sizeof...(fields)));
            (WriteField(packer, fields), ...);
        },
        record.Fields());
}

// The fields of `data`, in order; a missing trailing element leaves its field
// at the default, extra elements are ignored. Throws on a wrong type.
template <typename Record>
void DecodeFields(const msgpack::object& data, Record& record)
{
    if (data.type != msgpack::type::ARRAY)
        throw msgpack::type_error();
    std::apply(
        [&data](auto&... fields) {
            uint32_t index = 0;
            [[maybe_unused]] auto readNext = [&data, &index](auto& field) {
                if (index < data.via.array.size)
                    ReadField(data.via.array.ptr[index], field);
                ++index;
            };
            (readNext(fields), ...);
        },
        record.Fields());
}

// A parsed payload: the id and the data element, valid while `handle` lives.
struct Parsed
{
    msgpack::object_handle handle;
    int32_t id = -1;
    msgpack::object data;
};

// Parses the payload and checks the frame; the id, or -1 after a warning.
int32_t ReadHeader(const uint8_t* bytes, size_t length, Parsed& parsed);
void LogDataWarning(const char* what);

// Reads the data element into a record that starts at its defaults; false,
// after the data warning, when the record is refused (then `out` is unchanged).
template <typename Record>
bool ReadRecord(const msgpack::object& data, Record& out)
{
    Record record;
    try
    {
        DecodeFields(data, record);
    }
    catch (const std::exception& e)
    {
        LogDataWarning(e.what());
        return false;
    }
    out = std::move(record);
    return true;
}

// Hand encoded bytes to the network worker (defined with `Network`).
void Queue(uint16_t peerId, const msgpack::sbuffer& bytes, bool reliable);
void QueueBroadcast(const msgpack::sbuffer& bytes, bool reliable);

// Main thread: runs the handler of a packet from a peer; the caller destroys it.
void Process(ENetPacket* packet, uint16_t peerId);
}

// Encodes on the calling thread and queues for one peer. The network worker
// alone may send at once, past the queue: see NetWorker::SendImmediately.
template <typename Record>
void SendPacket(const Record& record, uint16_t peerId, bool reliable = true)
{
    msgpack::sbuffer bytes(NetPacket::EncodeBufferSize);
    NetPacket::Encode(record, bytes);
    NetPacket::Queue(peerId, bytes, reliable);
}

template <typename Record>
void BroadcastPacket(const Record& record, bool reliable = true)
{
    msgpack::sbuffer bytes(NetPacket::EncodeBufferSize);
    NetPacket::Encode(record, bytes);
    NetPacket::QueueBroadcast(bytes, reliable);
}
