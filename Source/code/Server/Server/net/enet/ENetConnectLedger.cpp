// ENetConnectLedger: pacing each origin's unverified connects, in a table of
// fixed size with open addressing.
#include "net/enet/ENetConnectLedger.h"

#include "net/enet/ENet.h"

// Paces origins by keeping, for each, the moment its debt ends instead of a running balance. Take
// finds or claims a place through Place and moves that moment forward; Refund moves it back. Both
// search the same kProbes places from Home, so an entry is found again wherever Place put it.
ENetConnectLedger::ENetConnectLedger(uint32_t seed) : entries(kCapacity), seed(seed)
{
}

bool ENetConnectLedger::InDebt(const Entry& entry, uint32_t now) const
{
    return entry.used && ENet::TimeLess(now, entry.clearAt);
}

size_t ENetConnectLedger::Home(const ENetAddress::OriginKey& origin) const
{
    // FNV-1a from a seed of the host's, so that no sender can choose which
    // origins share places.
    uint32_t hash = 2166136261u ^ seed;
    for (uint8_t byte : origin)
        hash = (hash ^ byte) * 16777619u;
    return hash % kCapacity;
}

ENetConnectLedger::Entry& ENetConnectLedger::Place(const ENetAddress::OriginKey& origin, uint32_t now)
{
    const size_t home = Home(origin);
    Entry* free = nullptr;
    Entry* closest = nullptr;
    for (size_t probe = 0; probe < kProbes; ++probe)
    {
        Entry& entry = entries[(home + probe) % kCapacity];
        if (entry.used && entry.origin == origin)
            return entry;
        if (!InDebt(entry, now))
        {
            // The free place is only remembered here: the origin's own entry may lie further on,
            // and stopping early would give it a second one.
            if (free == nullptr)
                free = &entry;
        }
        else if (closest == nullptr || ENet::TimeLess(entry.clearAt, closest->clearAt))
            closest = &entry;
    }
    Entry& chosen = free != nullptr ? *free : *closest;
    chosen.origin = origin;
    // A newly claimed place starts without debt, whatever its former holder owed.
    chosen.clearAt = now;
    chosen.used = true;
    return chosen;
}

bool ENetConnectLedger::Take(const ENetAddress& address, uint32_t now, uint32_t takeCost, uint32_t allowance)
{
    Entry& entry = Place(address.Origin(), now);
    uint32_t debtFrom = InDebt(entry, now) ? entry.clearAt : now;
    // With a cost of 1250 and an allowance of 5000, four takes at the same moment bring the debt
    // to 5000 and pass; a fifth would make 6250 and is refused, leaving the debt unchanged.
    if (ENet::TimeDifference(debtFrom, now) + takeCost > allowance)
        return false;
    entry.clearAt = debtFrom + takeCost;
    return true;
}

void ENetConnectLedger::Refund(const ENetAddress& address, uint32_t now, uint32_t takeCost)
{
    const ENetAddress::OriginKey origin = address.Origin();
    const size_t home = Home(origin);
    for (size_t probe = 0; probe < kProbes; ++probe)
    {
        Entry& entry = entries[(home + probe) % kCapacity];
        if (!entry.used || entry.origin != origin)
            continue;
        if (InDebt(entry, now))
        {
            uint32_t debt = ENet::TimeDifference(entry.clearAt, now);
            // A debt of 2000 less a cost of 1250 leaves 750; a debt of 1000 ends at now, so a
            // refund never builds up credit.
            entry.clearAt = debt > takeCost ? entry.clearAt - takeCost : now;
        }
        return;
    }
}

size_t ENetConnectLedger::Size(uint32_t now) const
{
    size_t count = 0;
    for (const Entry& entry : entries)
        count += InDebt(entry, now) ? 1 : 0;
    return count;
}
