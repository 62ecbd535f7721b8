// Game packets as clients send them: the frame is read, then its data element
// goes through the reader of every record. A record that reads writes again,
// and the written form reads back to the same fields.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "net/NetPacket.h"

namespace
{
template <typename... Records>
struct RecordList
{
};

// Every record of the catalogue, whichever direction it travels in: a
// client may send any id.
using AllRecords = RecordList<ClientInfo, ServerInfo, AddonInfo, ClientJoined, ClientLeft, HostVote, HostClaim,
                              HostRequest, HostReply, ResourceStart, ResourceStop, EventTrigger, ChatMessage, Kick,
                              SessionInfo, SessionActive, NameChanged, GameEvent, SessionJoined, PeerReady, PeerInfo,
                              PeerLeft, GameHost, TimeSync, TimeSyncReply, HostAvailability>;

template <typename Record>
void CheckRoundTrip(const msgpack::object& data)
{
    Record record;
    if (!NetPacket::ReadRecord(data, record))
        return;
    msgpack::sbuffer bytes;
    NetPacket::Encode(record, bytes);
    NetPacket::Parsed parsed;
    FuzzSupport::Check(NetPacket::ReadHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), parsed) ==
                           Record::Id,
                       "a written record has another id");
    Record again;
    FuzzSupport::Check(NetPacket::ReadRecord(parsed.data, again), "a written record does not read back");
    FuzzSupport::Check(again.Fields() == record.Fields(), "a record changed on its way back");
}

template <typename... Records>
void CheckEvery(const msgpack::object& data, RecordList<Records...>)
{
    (CheckRoundTrip<Records>(data), ...);
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NetPacket::Parsed parsed;
    if (NetPacket::ReadHeader(data, size, parsed) < 0)
        return 0;
    CheckEvery(parsed.data, AllRecords{});
    return 0;
}
