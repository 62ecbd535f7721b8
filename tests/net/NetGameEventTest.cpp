/*
 * Checks how repeated game events are recognised and how a weapon damage payload is unpacked bit
 * by bit. IsNew remembers what it was given, per sender and slot, so the cases of a sequence run
 * in order and each expectation depends on the calls before it. Decoding takes bytes and a bit
 * count and yields a WeaponDamage in which a field that does not fit stays zero.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/NetGameEvent.h"

namespace
{
// Each test uses its own sender, so the process-wide table needs no reset
// between them.
struct RepeatCase
{
    // The low 7 bits are the slot and the bits above them the generation: 133 = 1 * 128 + 5 is
    // slot 5, generation 1.
    uint32_t eventId;
    bool isNew;
};

void ExpectSequence(uint16_t sender, const std::vector<RepeatCase>& cases)
{
    for (const RepeatCase& c : cases)
        EXPECT_EQ(NetGameEvent::IsNew(sender, c.eventId), c.isNew) << "event " << c.eventId;
}

TEST(NetGameEventRepeatTest, GenerationsOfOneSlot)
{
    // Slot 5: generations 0, 1, 2 are each ahead of the last; 5 is then behind.
    ExpectSequence(101, {{5, true}, {133, true}, {261, true}, {261, false}, {5, false}, {133, false}});
}

// Generations are compared modulo 256, which is why 129 ahead is the same as 127 behind.
TEST(NetGameEventRepeatTest, HalfTheGenerationsCountAsAhead)
{
    // With generation 0 stored, 128 ahead (16389) is new, 129 ahead (16517)
    // lies 127 behind and is a repeat.
    ExpectSequence(102, {{5, true}, {16389, true}});
    ExpectSequence(103, {{5, true}, {16517, false}});
}

TEST(NetGameEventRepeatTest, SlotsAndSendersAreApart)
{
    // 128 is slot 0 again in generation 1, so it is new although event 0 was just refused.
    ExpectSequence(104, {{0, true}, {1, true}, {127, true}, {0, false}, {128, true}});
    ExpectSequence(105, {{0, true}, {1, true}});
}

TEST(NetGameEventRepeatTest, AForgottenClientStartsAfresh)
{
    ExpectSequence(106, {{7, true}, {7, false}});
    NetGameEvent::ForgetClient(106);
    ExpectSequence(106, {{7, true}});
    // Forgetting a sender that never sent anything is allowed.
    NetGameEvent::ForgetClient(999);
}

struct DecodeCase
{
    const char* name;
    std::vector<uint8_t> payload;
    // May be smaller or larger than the payload holds; the smaller of the two limits the reading.
    uint32_t bitCount;
    WeaponDamage expected;
};

WeaponDamage Damage(uint8_t type, int32_t weapon, bool override, int32_t damage, uint32_t time, int16_t parent,
                    int16_t hit, int32_t component)
{
    WeaponDamage d;
    d.damageType = type;
    d.weapon = weapon;
    d.override = override;
    d.damage = damage;
    d.time = time;
    d.parent = parent;
    d.hit = hit;
    d.component = component;
    return d;
}

TEST(NetGameEventDecodeTest, PayloadLayouts)
{
    // Bits are read from the high end of each byte. C5 E4 0E is 11 (type 3), 000101 (weapon 5), 1
    // (override), 11001000 (damage 200), 0 (no time), 00111 (component 7), 23 bits in all. Type 2
    // has no time flag but two 14-bit fields, parent and hit, before the component: 2 + 6 + 1 + 10
    // + 14 + 14 + 5 = 52.
    const std::vector<DecodeCase> cases = {
        {"type 3 with override, no time", {0xC5, 0xE4, 0x0E}, 23, Damage(3, 5, true, 200, 0, 0, 0, 7)},
        {"type 2, weapon 49 takes a 10-bit damage",
         {0xB1, 0xFD, 0x02, 0x69, 0x21, 0xC3, 0xF0},
         52,
         Damage(2, 49, true, 1000, 0, 1234, 4321, 31)},
        // 11 110000 1 11001000 1 + time 0x80000001 + 00111
        {"type 3, weapon 48 takes 8 bits, with a time",
         {0xF0, 0xE4, 0x60, 0x00, 0x00, 0x00, 0x4E},
         55,
         Damage(3, 48, true, 200, 0x80000001u, 0, 0, 7)},
        {"one byte holds the type and weapon only", {0xC5}, 8, Damage(3, 5, false, 0, 0, 0, 0, 0)},
        // The override flag does not fit, reads 0, and its damage is absent.
        {"a flag past the count reads as 0", {0xC5, 0xFF}, 8, Damage(3, 5, false, 0, 0, 0, 0, 0)},
        // After 9 bits, 14 do not fit but the 5-bit component does, from bit 9.
        {"a shorter later field still fits", {0x85, 0x1C}, 14, Damage(2, 5, false, 0, 0, 0, 0, 7)},
        {"a count beyond the bytes is cut to them", {0xC5}, 4000, Damage(3, 5, false, 0, 0, 0, 0, 0)},
        {"no bytes", {}, 0, Damage(0, 0, false, 0, 0, 0, 0, 0)},
    };
    for (const DecodeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        WeaponDamage got = NetGameEvent::DecodeWeaponDamage(c.payload, c.bitCount);
        EXPECT_EQ(got.damageType, c.expected.damageType);
        EXPECT_EQ(got.weapon, c.expected.weapon);
        EXPECT_EQ(got.override, c.expected.override);
        EXPECT_EQ(got.damage, c.expected.damage);
        EXPECT_EQ(got.time, c.expected.time);
        EXPECT_EQ(got.parent, c.expected.parent);
        EXPECT_EQ(got.hit, c.expected.hit);
        EXPECT_EQ(got.component, c.expected.component);
    }
}
}
