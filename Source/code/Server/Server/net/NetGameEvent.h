// NetGameEvent: the game's own network events that clients hand to the server
// for another client. Only weapon damage is passed on, once per event id and
// after scripts had the chance to cancel it through "playerDamage".
#pragma once

#include <cstdint>
#include <vector>

struct WeaponDamage
{
    uint8_t damageType = 0;
    uint32_t time = 0;
    int32_t weapon = 0;
    int32_t damage = 0;
    int16_t parent = 0;
    int16_t hit = 0;
    int32_t component = 0;
    bool override = false;
};

// One event as a client sent it, with the sender the server knows it by.
struct GameEventData
{
    uint16_t sender = 0;
    uint16_t target = 0;
    uint32_t type = 0;
    uint32_t eventId = 0;
    bool flag = false;
    uint16_t extra = 0;
    uint32_t bitCount = 0;
    std::vector<uint8_t> payload;
};

namespace NetGameEvent
{
constexpr uint32_t WeaponDamageType = 3;

// Main thread: filters, decodes, lets scripts cancel, forwards.
void Handle(const GameEventData& event);
WeaponDamage DecodeWeaponDamage(const std::vector<uint8_t>& payload, uint32_t bitCount);
void Forward(const GameEventData& event);
// True the first time an event id is seen from a sender (or when it lies
// ahead of the last one in its slot), false for a repeat; marks it seen.
bool IsNew(uint16_t sender, uint32_t eventId);
void ForgetClient(uint16_t id);
}
