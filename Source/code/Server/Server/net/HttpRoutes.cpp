/*
 * Looks up parameters in a request target, applies the version, player count and token rules, and
 * builds the JSON documents of the manifest, query and stats answers. The version and join rules
 * return an error text, where an empty one means no objection; ManifestJson takes such a text and
 * puts it beside the usual content. Each document is filled through a local writer into its own
 * buffer, which the small helpers share by reference, so the order of their calls is the order of
 * the JSON. Nothing is kept between calls.
 */
#include "net/HttpRoutes.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/Utils.h"
#include "net/HttpRequestReader.h"

namespace
{
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteString(JsonWriter& writer, const std::string& text)
{
    // The writer escapes the text straight into its buffer, so this converted copy may end with
    // the call. Its size is passed so that a zero byte inside would not end the string early.
    std::string valid = Utils::ToValidUtf8(text);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

// The keys in this code are ASCII literals, so they go without the UTF-8 pass that WriteString
// makes. One value must follow each key, or the object comes out malformed.
void WriteKey(JsonWriter& writer, const char* key)
{
    writer.Key(key);
}

// A non-finite double would leave the document without its value.
void WriteDouble(JsonWriter& writer, double value)
{
    writer.Double(std::isfinite(value) ? value : 0.0);
}

// Returns the index of the first character from `at` on that is no digit, or the size of the text.
// A result equal to `at` means no digit was there, which is how the caller finds an empty
// exponent. `at` may be the size itself, as after a final ".".
size_t SkipDigits(std::string_view text, size_t at)
{
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    return at;
}

// Optional minus, digits with an optional fraction, optional exponent; the
// whole text, nothing before or after.
bool IsDecimalNumber(std::string_view text)
{
    // For "-1.5e+3" the digits start at 1 and intEnd is 2; the fraction ends at 4, which makes two
    // digits; the exponent's digit starts at 6 and ends at 7, the size of the text, so it passes.
    // An empty text starts at 0 and fails for want of digits.
    size_t at = text.empty() || text[0] != '-' ? 0 : 1;
    size_t intEnd = SkipDigits(text, at);
    size_t digits = intEnd - at;
    at = intEnd;
    if (at < text.size() && text[at] == '.')
    {
        size_t fracEnd = SkipDigits(text, at + 1);
        // The 1 taken off is the point itself. Digits on one side are enough: "5." and ".5" both
        // count one, while "." counts none and is refused.
        digits += fracEnd - at - 1;
        at = fracEnd;
    }
    if (digits == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E'))
    {
        size_t expStart = at + 1;
        if (expStart < text.size() && (text[expStart] == '+' || text[expStart] == '-'))
            ++expStart;
        size_t expEnd = SkipDigits(text, expStart);
        // An exponent needs a digit of its own, so "1e" and "1e+" are refused.
        if (expEnd == expStart)
            return false;
        at = expEnd;
    }
    return at == text.size();
}

// Resource files and the stream files of addons both go through here, so the two lists keep the
// same shape for a client.
void WriteFileObject(JsonWriter& writer, const std::string& name, const std::string& hash, uint64_t size)
{
    writer.StartObject();
    WriteKey(writer, "name");
    WriteString(writer, name);
    WriteKey(writer, "sha256");
    WriteString(writer, hash);
    WriteKey(writer, "size");
    writer.Uint64(size);
    writer.EndObject();
}

void WriteFileRows(JsonWriter& writer, const std::vector<ResourceFileRow>& files)
{
    writer.StartArray();
    for (const ResourceFileRow& file : files)
        WriteFileObject(writer, file.path, file.hash, file.size);
    writer.EndArray();
}

void WriteAddonRow(JsonWriter& writer, const AddonRow& addon)
{
    writer.StartObject();
    WriteKey(writer, "name");
    WriteString(writer, addon.name);
    WriteKey(writer, "sha256");
    WriteString(writer, addon.archiveHash);
    WriteKey(writer, "size");
    writer.Uint64(addon.archiveSize);
    WriteKey(writer, "streamFiles");
    writer.StartArray();
    for (const StreamFile& file : addon.streamFiles)
        WriteFileObject(writer, file.name, file.hash, file.size);
    writer.EndArray();
    writer.EndObject();
}

void WriteStringArray(JsonWriter& writer, const std::vector<std::string>& texts)
{
    writer.StartArray();
    for (const std::string& text : texts)
        WriteString(writer, text);
    writer.EndArray();
}

struct Uint64Field
{
    const char* key;
    uint64_t value;
};

// Writes into the object the caller has open and neither starts nor ends it, so other fields can
// follow in the same object.
void WriteUint64Fields(JsonWriter& writer, std::initializer_list<Uint64Field> fields)
{
    for (const Uint64Field& field : fields)
    {
        WriteKey(writer, field.key);
        writer.Uint64(field.value);
    }
}
}

namespace HttpRoutes
{
std::optional<std::string> QueryParameter(std::string_view target, std::string_view name)
{
    size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    size_t fragment = query.find('#');
    // A "#" ends the query, so "/client?version=3#x" gives "3".
    if (fragment != std::string_view::npos)
        query = query.substr(0, fragment);
    while (true)
    {
        size_t amp = query.find('&');
        // Without a further "&", amp is npos and the pair is all that remains.
        std::string_view pair = query.substr(0, amp);
        size_t equals = pair.find('=');
        // The query is split before it is decoded, so an encoded separator stays in its value:
        // "a=1%262&b=3" gives "1&2" for a. A name without "=" counts as present with an empty
        // value; VersionError then answers "Invalid", not "Missing".
        if (HttpPercentDecode(pair.substr(0, equals), true) == name)
            return equals == std::string_view::npos ? std::string() : HttpPercentDecode(pair.substr(equals + 1), true);
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::string VersionError(const std::optional<std::string>& version)
{
    if (!version)
        return "Missing client version. Please update Brindlewick to play on this server.";
    double number = 0;
    const char* end = version->data() + version->size();
    // from_chars alone would stop quietly at trailing text and would accept "nan", which is not
    // less than the minimum and so would pass the test below. The syntax check keeps both out. A
    // number too large for a double, such as "1e999", fails through ec.
    if (!IsDecimalNumber(*version) || std::from_chars(version->data(), end, number).ec != std::errc())
        return "Invalid client version.";
    // The number is compared as a double, so "2.9" is refused and "3.0" passes.
    if (number < MinimumClientVersion)
        return fmt::format("Incompatible client version (Version {} required). Please update Brindlewick to play on "
                           "this server.",
                           MinimumClientVersion);
    return {};
}

std::string JoinError(const std::optional<std::string>& version, uint64_t clients, int32_t maxplayers)
{
    // Both sides are compared as signed numbers, since a negative maxplayers turned unsigned would
    // look like a huge limit. Equality already means full: with 32 clients of 32 the next one is
    // refused.
    if (static_cast<int64_t>(clients) >= static_cast<int64_t>(maxplayers))
        return fmt::format("The server is full ({}/{} players).", clients, maxplayers);
    return VersionError(version);
}

bool TokenMatches(std::string_view given, std::string_view token)
{
    // An empty token matches nothing, not even an empty `given`, so a token left unset does not
    // open the way to a request without one.
    if (given.size() != token.size() || token.empty())
        return false;
    unsigned char difference = 0;
    // Differing bits are gathered over the whole length. An early exit at the first wrong byte
    // would let the time taken show how much of the token was right.
    for (size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

std::string ManifestJson(const std::string& error, const std::string& hostname, const std::vector<ResourceRow>& rows,
                         const std::vector<AddonRow>& addons)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    // The key is there only when there is an error, and the rest of the document follows in either
    // case.
    if (!error.empty())
    {
        WriteKey(writer, "error");
        WriteString(writer, error);
    }
    WriteKey(writer, "name");
    WriteString(writer, hostname);
    WriteKey(writer, "version");
    writer.Double(ProtocolVersion);
    WriteKey(writer, "resources");
    writer.StartArray();
    for (const ResourceRow& row : rows)
    {
        // Resources that are not started are left out altogether, not listed with a mark.
        if (!row.started)
            continue;
        writer.StartObject();
        WriteKey(writer, "name");
        WriteString(writer, row.name);
        WriteKey(writer, "files");
        WriteFileRows(writer, row.files);
        writer.EndObject();
    }
    writer.EndArray();
    WriteKey(writer, "addons");
    writer.StartArray();
    for (const AddonRow& addon : addons)
        WriteAddonRow(writer, addon);
    writer.EndArray();
    writer.EndObject();
    // GetString ends the text with a zero byte, and the copy into the result stops there. Nothing
    // is lost, as the writer escapes control characters and leaves no raw zero byte inside.
    return buffer.GetString();
}

std::string QueryJson(const ServerFigures& info)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    WriteKey(writer, "name");
    WriteString(writer, info.name);
    WriteKey(writer, "episode");
    writer.Int(info.episode);
    WriteKey(writer, "players");
    writer.Uint64(info.players);
    WriteKey(writer, "maxplayers");
    writer.Int(info.maxplayers);
    WriteKey(writer, "version");
    WriteString(writer, info.version);
    WriteKey(writer, "resources");
    WriteStringArray(writer, info.resources);
    WriteKey(writer, "addons");
    WriteStringArray(writer, info.addons);
    WriteKey(writer, "downloadSize");
    writer.Uint64(info.downloadSize);
    WriteKey(writer, "playerlist");
    WriteStringArray(writer, info.playerlist);
    writer.EndObject();
    return buffer.GetString();
}

std::string StatsJson(const ServerStats& stats, const char* version)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    WriteKey(writer, "version");
    // Written as given, without the UTF-8 pass, so `version` must be a valid, terminated string
    // and not null.
    writer.String(version);
    WriteKey(writer, "uptime");
    // Whole seconds, the rest cut off: 59999 ms gives 59.
    writer.Int64(stats.uptimeMs / 1000);
    WriteKey(writer, "players");
    writer.Uint64(stats.players);
    WriteKey(writer, "maxplayers");
    writer.Int(stats.maxplayers);

    WriteKey(writer, "tick");
    writer.StartObject();
    WriteKey(writer, "average");
    WriteDouble(writer, stats.tickAverageMs);
    WriteKey(writer, "peak");
    WriteDouble(writer, stats.tickPeakMs);
    writer.EndObject();

    const NetStats& net = stats.net;
    WriteKey(writer, "enet");
    writer.StartObject();
    WriteUint64Fields(writer, {{"sentPackets", net.sentPackets},
                               {"sentBytes", net.sentBytes},
                               {"receivedPackets", net.receivedPackets},
                               {"receivedBytes", net.receivedBytes},
                               {"droppedNoPeer", net.droppedNoPeer},
                               {"sendErrors", net.sendErrors},
                               {"oversized", net.oversized}});
    // The remaining figures use other writer calls, since the helper above takes uint64_t values
    // only.
    WriteKey(writer, "outgoingQueued");
    writer.Int64(net.outgoingQueued);
    WriteKey(writer, "incomingQueued");
    writer.Int64(net.incomingQueued);
    WriteKey(writer, "peakRoundTripMs");
    writer.Uint(static_cast<uint32_t>(net.peakRoundTripMs));
    WriteKey(writer, "worstPacketLossPercent");
    writer.Uint(static_cast<uint32_t>(net.worstPacketLossPercent));
    writer.EndObject();

    const RelayStats& relay = stats.relay;
    WriteKey(writer, "relay");
    writer.StartObject();
    WriteKey(writer, "running");
    writer.Bool(stats.relayRunning);
    WriteKey(writer, "port");
    writer.Uint(stats.relayPort);
    WriteUint64Fields(writer, {{"bound", stats.relayBound},
                               {"relayed", relay.relayed},
                               {"noTarget", relay.noTarget},
                               {"badToken", relay.badToken},
                               {"badSource", relay.badSource},
                               {"malformed", relay.malformed},
                               {"sendErrors", relay.sendErrors}});
    writer.EndObject();

    WriteKey(writer, "resources");
    writer.StartArray();
    for (const ResourceStats& row : stats.resources)
    {
        writer.StartObject();
        WriteKey(writer, "name");
        WriteString(writer, row.name);
        WriteKey(writer, "started");
        writer.Bool(row.started);
        WriteKey(writer, "peakCallMs");
        // The cast comes before the division to keep the fraction: 1500 us gives 1.5 ms.
        WriteDouble(writer, static_cast<double>(row.peakCallTimeUs) / 1000.0);
        WriteKey(writer, "peakMemoryBytes");
        writer.Int64(row.peakMemoryBytes);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}
}
