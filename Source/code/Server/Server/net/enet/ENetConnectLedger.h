// ENetConnectLedger: what each origin (ENetAddress::Origin) has lately taken of
// a host's slots with connects it has not yet verified. Without it, connects
// from many addresses could take the place of one another, and of a player's,
// faster than any handshake completes: each origin's takes are paced instead,
// a few at once and then one at a time. The ledger has a fixed size, so what
// it holds stays bounded however many origins come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/enet/ENetAddress.h"

class ENetConnectLedger
{
public:
    static constexpr size_t kCapacity = 4096;
    // Places looked at for one origin, from its hash on.
    static constexpr size_t kProbes = 8;

    explicit ENetConnectLedger(uint32_t seed);

    // Books a take of `takeCost` ms of debt for the address's origin; debt
    // is paid off as time goes by, and false means the origin would be more
    // than `allowance` ms in debt. An origin for which no place is free takes
    // the place of the one closest to clearing its debt.
    bool Take(const ENetAddress& address, uint32_t now, uint32_t takeCost, uint32_t allowance);
    // A verified connect is given back its take: players are not paced.
    void Refund(const ENetAddress& address, uint32_t now, uint32_t takeCost);

    // The origins in debt now.
    size_t Size(uint32_t now) const;

private:
    struct Entry
    {
        ENetAddress::OriginKey origin{};
        // When the debt is paid off; the place is free from then on.
        uint32_t clearAt = 0;
        bool used = false;
    };

    bool InDebt(const Entry& entry, uint32_t now) const;
    size_t Home(const ENetAddress::OriginKey& origin) const;
    Entry& Place(const ENetAddress::OriginKey& origin, uint32_t now);

    std::vector<Entry> entries;
    uint32_t seed;
};
