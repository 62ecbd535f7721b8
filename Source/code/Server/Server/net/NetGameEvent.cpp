/*
 * Takes an event from a client through a chain of filters, decodes it, offers it to the scripts
 * and relays it to the addressed client. Handle drives the chain and stops at the first refusal,
 * so decoding and scripts only see events that are enabled, new and well formed. The decoded
 * values serve the log and the scripts alone; what goes out is the payload as received. The repeat
 * marks are the shared state: IsNew writes them and ForgetClient clears them for one client.
 */
#include "net/NetGameEvent.h"

#include <array>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "content/ResourceManager.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "net/ClientManager.h"
#include "net/NetPacket.h"

namespace
{
constexpr uint32_t RepeatSlots = 128;
constexpr uint32_t WeaponNeedingWideDamage = 49;

// Two parallel arrays indexed by event id modulo RepeatSlots. The flag is needed beside the
// generation: a fresh slot holds generation 0, so without it event 5 (slot 5, generation 0) would
// look like a repeat on first arrival.
struct RepeatState
{
    std::array<bool, RepeatSlots> seen{};
    std::array<uint8_t, RepeatSlots> generation{};
};

// Outlives server restarts on purpose: a client keeps its state until it is
// removed, however many client managers come and go.
std::unordered_map<uint16_t, RepeatState> repeats;

// The payload as a bit string, top bit of each byte first. A field whose bits
// do not all lie within the count reads as 0 and consumes nothing, so a later,
// shorter field may still fit.
class BitReader
{
public:
    // Keeps a reference, so the bytes must outlive the reader. The count must not exceed eight
    // times their number, because Read checks against the count alone.
    BitReader(const std::vector<uint8_t>& bytes, uint32_t bitCount) : bytes(bytes), bitCount(bitCount) {}

    uint32_t Read(uint32_t width)
    {
        // Added in 64 bits so that a large position plus width cannot wrap round and pass the
        // check.
        if (static_cast<uint64_t>(position) + width > bitCount)
            return 0;
        uint32_t value = 0;
        // Bits join from the right, so the first one read ends up the most significant: the byte
        // 0xC5 (11000101) read as 2 and then 6 bits gives 3 and 5.
        for (uint32_t i = 0; i < width; ++i, ++position)
            value = (value << 1) | ((bytes[position / 8] >> (7 - position % 8)) & 1u);
        return value;
    }

private:
    const std::vector<uint8_t>& bytes;
    uint32_t bitCount;
    uint32_t position = 0;
};

bool IsEnabled(uint16_t sender)
{
    if (ServerInstance->settings->Get<bool>("gameevents"))
        return true;
    spdlog::warn("[NetGameEvent] Client {} sent a game event while the feature is off. Ignored.", sender);
    return false;
}

// Runs before every other check, so that every event marks its slot whatever
// its type or target.
bool IsRepeat(const GameEventData& event)
{
    if (NetGameEvent::IsNew(event.sender, event.eventId))
        return false;
    spdlog::trace("[NetGameEvent] Repeat of event {} (type {}) from {}, dropped.", event.eventId, event.type,
                  event.sender);
    return true;
}

// Checks what decoding and forwarding rely on: the one supported type, a target other than the
// sender, and a bit count the payload can hold.
bool IsDivertable(const GameEventData& event)
{
    if (event.type != NetGameEvent::WeaponDamageType)
    {
        spdlog::warn("[NetGameEvent] Client {} sent event type {}, which is never diverted. Ignored.", event.sender,
                     event.type);
        return false;
    }
    if (event.target == event.sender)
    {
        spdlog::warn("[NetGameEvent] Client {} sent an event addressed to itself. Ignored.", event.sender);
        return false;
    }
    // A 3 byte payload accepts counts from 1 to 24. The product is taken in 64 bits so that it
    // cannot overflow.
    if (event.bitCount == 0 || event.bitCount > 8 * static_cast<uint64_t>(event.payload.size()))
    {
        spdlog::warn("[NetGameEvent] Client {} sent {} bits for a {} byte payload. Ignored.", event.sender,
                     event.bitCount, event.payload.size());
        return false;
    }
    return true;
}

void LogDamage(const GameEventData& event, const WeaponDamage& damage)
{
    spdlog::debug("[NetGameEvent] WEAPON_DAMAGE {} -> {}: damageType={} weapon={} override={} damage={} time={} "
                  "parent={} hit={} component={} ({} bits, {} bytes)",
                  event.sender, event.target, damage.damageType, damage.weapon, damage.override, damage.damage,
                  damage.time, damage.parent, damage.hit, damage.component, event.bitCount, event.payload.size());
}

// Only damage type 3 goes through the scripts; false when a handler cancelled.
bool ScriptsAllow(const GameEventData& event, const WeaponDamage& damage)
{
    if (damage.damageType != 3 || !ServerInstance->resourceManager)
        return true;
    // Handlers receive these by position, so the order is part of the contract with scripts:
    // target, weapon, damage, override, component.
    ScriptContext::ArgumentList args;
    args.AddInteger(event.target);
    args.AddInteger(damage.weapon);
    args.AddInteger(damage.damage);
    args.AddBoolean(damage.override);
    args.AddInteger(damage.component);
    if (ServerInstance->resourceManager->TriggerEvent("playerDamage", args, event.sender, false))
        return true;
    spdlog::debug("[NetGameEvent] playerDamage cancelled, event {} from {} not forwarded.", event.eventId,
                  event.sender);
    return false;
}
}

namespace NetGameEvent
{
// The order matters. While the feature is off no slot is marked, and since IsRepeat marks the id
// before scripts run, a resend of a cancelled event is dropped without asking them again.
void Handle(const GameEventData& event)
{
    if (!IsEnabled(event.sender) || IsRepeat(event) || !IsDivertable(event))
        return;
    WeaponDamage damage = DecodeWeaponDamage(event.payload, event.bitCount);
    LogDamage(event, damage);
    if (ScriptsAllow(event, damage))
        Forward(event);
}

// Reads fields in wire order, where earlier values decide which later ones are present; absent
// ones keep their default of 0. The bytes C5 99 00 with 24 bits give damageType 3, weapon 5,
// override set and damage 50 (00110010), then a clear time flag and component 0.
WeaponDamage DecodeWeaponDamage(const std::vector<uint8_t>& payload, uint32_t bitCount)
{
    // Callers other than Handle may not have checked the count, and BitReader would index past the
    // payload without this clamp.
    if (bitCount > 8 * static_cast<uint64_t>(payload.size()))
        bitCount = static_cast<uint32_t>(8 * payload.size());
    BitReader bits(payload, bitCount);
    WeaponDamage damage;
    damage.damageType = static_cast<uint8_t>(bits.Read(2));
    damage.weapon = static_cast<int32_t>(bits.Read(6));
    damage.override = bits.Read(1) != 0;
    // The width has to match the sender's, or every later field shifts by two bits: 10 bits reach
    // 1023, 8 bits reach 255.
    if (damage.override)
        damage.damage = static_cast<int32_t>(bits.Read(damage.weapon == WeaponNeedingWideDamage ? 10 : 8));
    if (damage.damageType <= 2)
    {
        damage.parent = static_cast<int16_t>(bits.Read(14));
        damage.hit = static_cast<int16_t>(bits.Read(14));
    }
    else if (bits.Read(1) != 0)
        damage.time = bits.Read(32);
    // Type 2 falls in both ranges, so it carries parent and hit as well as component.
    if (damage.damageType >= 2)
        damage.component = static_cast<int32_t>(bits.Read(5));
    return damage;
}

// Applies no filter of its own; the checks belong to Handle. The target is looked up by client id,
// but the packet is queued by peer id.
void Forward(const GameEventData& event)
{
    const Client* target = ServerInstance->clientManager->FindById(event.target);
    if (target == nullptr)
    {
        spdlog::debug("[NetGameEvent] No client for net id {}, dropping event {}.", event.target, event.eventId);
        return;
    }
    SendPacket(GameEvent{event.sender, event.target, event.type, event.eventId, event.flag, event.extra,
                         event.bitCount, event.payload},
               target->peerId);
}

bool IsNew(uint16_t sender, uint32_t eventId)
{
    // Creates an empty state for a sender not met before.
    RepeatState& state = repeats[sender];
    uint32_t slot = eventId % RepeatSlots;
    auto generation = static_cast<uint8_t>(eventId / RepeatSlots);
    // The stored generation equal to the new one or up to 127 ahead of it:
    // the event was seen, or is older than the one seen.
    auto behind = static_cast<int8_t>(static_cast<uint8_t>(state.generation[slot] - generation));
    if (state.seen[slot] && behind >= 0)
        return false;
    state.seen[slot] = true;
    state.generation[slot] = generation;
    return true;
}

// Without this, a later client given the same id would inherit the marks and have its first events
// dropped as repeats. An unknown id does no harm.
void ForgetClient(uint16_t id)
{
    repeats.erase(id);
}
}
