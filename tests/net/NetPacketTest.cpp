/*
 * Pins the wire format of the network records by comparing their msgpack bytes with hex text, in
 * both directions. A packet is an array of two: the record's id and an array of its fields in
 * order. Reading takes two steps, ReadHeader for the frame and the id and then ReadRecord on the
 * data it found, so the second needs a successful first. Refused bytes give no record and one
 * warning, which the fixture's log capture makes visible.
 */
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "LogCapture.h"
#include "HexBytes.h"
#include "net/NetPacket.h"

namespace
{
// Upper case pairs with one space between them and none at the end, the same form as the expected
// strings, so the two can be compared as text.
std::string ToHex(const uint8_t* data, size_t length)
{
    std::string hex;
    for (size_t i = 0; i < length; ++i)
        hex += fmt::format("{}{:02X}", i == 0 ? "" : " ", data[i]);
    return hex;
}

template <typename Record>
std::string EncodeHex(const Record& record)
{
    // The size is only what the buffer starts with; an sbuffer grows when a record needs more.
    msgpack::sbuffer buffer(NetPacket::EncodeBufferSize);
    NetPacket::Encode(record, buffer);
    return ToHex(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
}

// Reads `hex` as a packet of the record's kind; the record, or nothing.
template <typename Record>
std::optional<Record> Read(const std::string& hex)
{
    std::vector<uint8_t> bytes = HexBytes(hex);
    NetPacket::Parsed parsed;
    // ReadHeader returns a negative number for a bad header, which equals no record's id, so a
    // refused header and a packet of another kind both end here.
    if (NetPacket::ReadHeader(bytes.data(), bytes.size(), parsed) != Record::Id)
        return std::nullopt;
    // Starts with the defaults of the record, which is what remains for fields the packet leaves
    // out.
    Record record;
    if (!NetPacket::ReadRecord(parsed.data, record))
        return std::nullopt;
    return record;
}

class NetPacketTest : public ::testing::Test
{
protected:
    LogCapture log;
};

// Records of different types share one list because the type is hidden inside the two functions.
struct Case
{
    const char* name;
    std::function<std::string()> write;
    // Reads the bytes and writes the record read again.
    std::function<std::string(const std::string&)> rewrite;
    std::string hex;
};

template <typename Record>
Case Make(const char* name, Record record, std::string hex)
{
    // The record is copied into the first function, since the parameter is gone once Make returns.
    // The text "refused" can never equal a hex string, so a failed read shows up as a mismatch.
    return {name, [record] { return EncodeHex(record); },
            [](const std::string& bytes) {
                std::optional<Record> read = Read<Record>(bytes);
                return read ? EncodeHex(*read) : std::string("refused");
            },
            std::move(hex)};
}

std::vector<Case> Catalogue()
{
    // Sixteen fields are one more than the short array form holds, hence the longer DC 00 10. The
    // large number has its top bit set, so it needs all eight bytes and would change if it were
    // read as signed or as a floating point number.
    ServerInfo welcome{1, true, false, 3, 65535, 0, "s", "h", 2, 32, {{3, "x"}}, 9998, (uint64_t{1} << 63) + 1,
                       true, false, 0};
    AddonInfo addon{0, "a", "h", {"c"}, {}, {{"s", "t"}}, {{"car", int16_t{-3}}}};
    ResourceStart start{"r", 0, {{0, "a.lua"}, {1, "b"}}, {{0, "h"}}, {{1, -1}}, {"f"}};
    // 70000 does not fit 16 bits and takes the four-byte form CE 00 01 11 70. The last field is
    // raw bytes, written in the binary family as C4 with a length.
    GameEvent gameEvent{1, 2, 70000, 4, true, 5, 16, {0xAB, 0xCD}};
    // Numbers take their shortest form: 7 is one byte, 128 becomes CC 80 and 65535 becomes CD FF
    // FF, while -1 is FF and -33 needs D0 DF. The bytes of EventTrigger look like a packed array
    // but travel as a string, so they are not unpacked with the packet.
    return {
        Make("ClientInfo", ClientInfo{"al", 2}, "92 00 92 A2 61 6C 02"),
        Make("ServerInfo", welcome,
             "92 01 DC 00 10 01 C3 C2 03 CD FF FF 00 A1 73 A1 68 02 20 81 03 A1 78 CD 27 0E "
             "CF 80 00 00 00 00 00 00 01 C3 C2 00"),
        Make("AddonInfo", addon, "92 02 97 00 A1 61 A1 68 91 A1 63 90 81 A1 73 A1 74 81 A3 63 61 72 FD"),
        Make("ClientJoined", ClientJoined{300, "b"}, "92 03 92 CD 01 2C A1 62"),
        Make("ClientLeft", ClientLeft{7}, "92 04 91 07"),
        Make("HostVote", HostVote{65535, 65535}, "92 05 92 CD FF FF CD FF FF"),
        Make("HostClaim", HostClaim{128}, "92 06 91 CC 80"),
        Make("HostRequest", HostRequest{}, "92 07 90"),
        Make("HostReply", HostReply{"free"}, "92 08 91 A4 66 72 65 65"),
        Make("ResourceStart", start, "92 09 96 A1 72 00 82 00 A5 61 2E 6C 75 61 01 A1 62 81 00 A1 68 81 01 FF 91 A1 66"),
        Make("ResourceStop", ResourceStop{"r"}, "92 0A 91 A1 72"),
        Make("EventTrigger", EventTrigger{"e", "\x91\x01"}, "92 0B 92 A1 65 A2 91 01"),
        Make("ChatMessage", ChatMessage{"hi"}, "92 0C 91 A2 68 69"),
        Make("Kick", Kick{""}, "92 0D 91 A0"),
        Make("SessionInfo", SessionInfo{65535, 65535}, "92 0E 92 CD FF FF CD FF FF"),
        Make("SessionActive", SessionActive{true}, "92 0F 91 C3"),
        Make("NameChanged", NameChanged{1, "n"}, "92 10 92 01 A1 6E"),
        Make("GameEvent", gameEvent, "92 11 98 01 02 CE 00 01 11 70 04 C3 05 10 C4 02 AB CD"),
        Make("SessionJoined", SessionJoined{5, -1}, "92 12 92 05 FF"),
        Make("PeerReady", PeerReady{0, -33, {1}}, "92 13 93 00 D0 DF C4 01 01"),
        Make("PeerInfo", PeerInfo{2, 31, 4294967295u, 1, {}}, "92 14 95 02 1F CE FF FF FF FF 01 C4 00"),
        Make("PeerLeft", PeerLeft{9}, "92 15 91 09"),
        Make("GameHost", GameHost{65535}, "92 16 91 CD FF FF"),
        Make("TimeSync", TimeSync{4294967295u}, "92 17 91 CE FF FF FF FF"),
        Make("TimeSyncReply", TimeSyncReply{1, 1000000}, "92 18 92 01 CE 00 0F 42 40"),
        Make("HostAvailability", HostAvailability{false}, "92 19 91 C2"),
    };
}
}

TEST_F(NetPacketTest, EveryRecordWritesAndReadsItsBytes)
{
    for (const Case& c : Catalogue())
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.write(), c.hex);
        EXPECT_EQ(c.rewrite(c.hex), c.hex);
    }
    // Good packets must pass without a warning.
    EXPECT_EQ(log.Text(), "");
}

TEST_F(NetPacketTest, MissingTrailingFieldsKeepTheirDefaults)
{
    // Reading an empty field list and writing it again shows the defaults: an empty name and
    // instance 1.
    EXPECT_EQ(EncodeHex(*Read<ClientInfo>("92 00 90")), "92 00 92 A0 01");
    // One text only: instance 1; a third element is ignored.
    EXPECT_EQ(Read<ClientInfo>("92 00 91 A1 61")->instance, 1);
    EXPECT_EQ(Read<ClientInfo>("92 00 93 A1 61 05 C0")->instance, 5);
    EXPECT_TRUE(Read<HostAvailability>("92 19 90")->available);
    EXPECT_FALSE(Read<SessionActive>("92 0F 90")->active);
    EXPECT_EQ(Read<PeerReady>("92 13 91 07")->index, -1);
    // Two of eight fields are given; the other six come back as zero, false or empty.
    EXPECT_EQ(EncodeHex(*Read<GameEvent>("92 11 92 01 02")), "92 11 98 01 02 00 00 C2 00 00 C4 00");
    EXPECT_EQ(EncodeHex(*Read<HostVote>("92 05 90")), "92 05 92 00 00");
}

TEST_F(NetPacketTest, EitherStringFamilyIsAcceptedAndTrailingBytesIgnored)
{
    // C4 marks binary data and A2 a string, and each is accepted where the other is usual.
    EXPECT_EQ(Read<ClientInfo>("92 00 91 C4 02 61 62")->name, "ab");
    EXPECT_EQ(Read<PeerReady>("92 13 93 00 00 A2 61 62")->gamerInfo, (Bytes{'a', 'b'}));
    // Reading stops after the first complete value. C1 is no valid msgpack byte, so it would be an
    // error if it were looked at.
    EXPECT_EQ(Read<ChatMessage>("92 0C 91 A2 68 69 C1 FF")->text, "hi");
    EXPECT_EQ(Read<PeerReady>("92 13 92 00 FF")->index, -1);
    EXPECT_EQ(log.Text(), "");
}

TEST_F(NetPacketTest, RefusedPacketsLogWhy)
{
    // The prefix tells which step refused: the header line covers bytes that do not unpack and an
    // id that is no 32-bit number, the format line a frame other than an array of two, and the
    // data line a field of the wrong type or range.
    const std::string header = "[NetPacket] Packet header deserialization failed: ";
    const std::string data = "[NetPacket] Packet data deserialization failed: std::bad_cast.\n";
    const std::string format = "[NetPacket] Invalid packet format received.\n";
    struct Refusal
    {
        std::string hex;
        std::string warning;
    };
    // Forty arrays inside each other are more than the depth limit of the unpacker allows.
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "91 ";
    // The first three rows claim about four billion elements or bytes, so the size must be refused
    // before memory is set aside for it. Near the middle, CE 80 00 00 00 is 2147483648, one above
    // the largest signed 32-bit id. In the data rows the types are strict: 1 is no boolean, true
    // is no number, -1 does not fit an unsigned field and 70000 does not fit a 16-bit one.
    const std::vector<Refusal> refusals = {
        {"92 0C DD FF FF FF FF", header + "array size overflow.\n"},
        {"92 0C DE FF FF FF FF", header + "map size overflow.\n"},
        {"92 0C DB FF FF FF FF", header + "insufficient bytes.\n"},
        {"", header + "insufficient bytes.\n"},
        {"92 0C", header + "insufficient bytes.\n"},
        {"C1", header + "parse error.\n"},
        {deep + "00", header + "depth size overflow.\n"},
        {"92 A1 30 90", header + "std::bad_cast.\n"},
        {"92 CE 80 00 00 00 90", header + "std::bad_cast.\n"},
        {"91 0C", format},
        {"93 0C 90 90", format},
        {"0C", format},
        {"92 0C A2 68 69", data},
        {"92 0C 91 C0", data},
        {"92 19 91 01", data},
        {"92 17 91 FF", data},
        {"92 00 92 A1 61 CE 80 00 00 00", data},
        {"92 00 92 A1 61 C3", data},
        {"92 11 92 01 CE 00 01 11 70", data},
        {"92 00 91 01", data},
    };
    for (const Refusal& refusal : refusals)
    {
        SCOPED_TRACE(refusal.hex);
        // Each row starts with an empty log, so the comparison at the end proves that exactly one
        // warning was written.
        log.Clear();
        std::vector<uint8_t> bytes = HexBytes(refusal.hex);
        NetPacket::Parsed parsed;
        int32_t id = NetPacket::ReadHeader(bytes.data(), bytes.size(), parsed);
        if (id >= 0)
        {
            // Whichever record the id names, the data is refused as a whole.
            bool read = false;
            // ReadRecord needs the type at compile time, so each id used in the table has a branch
            // here. A new data row with another id needs one as well, otherwise nothing is read
            // and the expected warning is missing.
            if (id == ClientInfo::Id)
                read = NetPacket::ReadRecord(parsed.data, *std::make_unique<ClientInfo>());
            else if (id == ChatMessage::Id)
                read = NetPacket::ReadRecord(parsed.data, *std::make_unique<ChatMessage>());
            else if (id == HostAvailability::Id)
                read = NetPacket::ReadRecord(parsed.data, *std::make_unique<HostAvailability>());
            else if (id == TimeSync::Id)
                read = NetPacket::ReadRecord(parsed.data, *std::make_unique<TimeSync>());
            else if (id == GameEvent::Id)
                read = NetPacket::ReadRecord(parsed.data, *std::make_unique<GameEvent>());
            EXPECT_FALSE(read);
        }
        EXPECT_EQ(log.Text(), refusal.warning);
    }
}

TEST_F(NetPacketTest, ARefusedRecordLeavesTheTargetUnchanged)
{
    ClientInfo info{"kept", 7};
    // The name "new" is valid and comes first, and only the second field, true in place of a
    // number, is wrong. Writing field by field would leave the new name beside the old instance.
    std::vector<uint8_t> bytes = HexBytes("92 00 92 A3 6E 65 77 C3");
    NetPacket::Parsed parsed;
    ASSERT_EQ(NetPacket::ReadHeader(bytes.data(), bytes.size(), parsed), 0);
    EXPECT_FALSE(NetPacket::ReadRecord(parsed.data, info));
    EXPECT_EQ(info.name, "kept");
    EXPECT_EQ(info.instance, 7);
}
