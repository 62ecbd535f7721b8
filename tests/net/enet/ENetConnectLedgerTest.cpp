/*
 * Checks the ledger that limits how often one origin may take. Each take adds a cost in
 * milliseconds to the origin's debt, time pays the debt off, and a take that would lift it over
 * the allowance is refused. The tests pass the time in themselves, so nothing waits.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/enet/ENetConnectLedger.h"

namespace
{
// 5000 / 1250 lets four takes through at once.
constexpr uint32_t kCost = 1250;
constexpr uint32_t kAllowance = 5000;

ENetAddress Mapped(uint32_t number)
{
    ENetAddress address;
    std::string text = "::ffff:10." + std::to_string((number >> 16) & 0xFF) + "." + std::to_string((number >> 8) & 0xFF) +
                       "." + std::to_string(number & 0xFF);
    EXPECT_EQ(ENetAddress::SetHostIp(&address, text.c_str()), 0);
    return address;
}
}

TEST(ENetConnectLedgerTest, AnOriginTakesAFewAtOnceThenAtItsPace)
{
    ENetConnectLedger ledger(7);
    const ENetAddress one = Mapped(1);
    ENetAddress sameSite;
    ENetAddress otherSite;
    ASSERT_EQ(ENetAddress::SetHostIp(&sameSite, "2001:db8:0:1::5"), 0);
    ASSERT_EQ(ENetAddress::SetHostIp(&otherSite, "2001:db8:0:1:ffff::9"), 0);
    const uint32_t start = 0xFFFFF000u;  // across the clock's wrap
    for (int take = 0; take < 4; ++take)
    {
        EXPECT_TRUE(ledger.Take(one, start, kCost, kAllowance));
        EXPECT_TRUE(ledger.Take(sameSite, start, kCost, kAllowance));
    }
    EXPECT_FALSE(ledger.Take(one, start, kCost, kAllowance));
    // One millisecond early: 5000 - 1249 + 1250 is 5001, just over the allowance.
    EXPECT_FALSE(ledger.Take(otherSite, start + kCost - 1, kCost, kAllowance)) << "one /64 is one origin";
    EXPECT_TRUE(ledger.Take(Mapped(2), start, kCost, kAllowance));

    // Now 3750 is owed and the take brings it to exactly 5000. The refusal above cannot have added
    // to the debt.
    EXPECT_TRUE(ledger.Take(one, start + kCost, kCost, kAllowance));
    EXPECT_FALSE(ledger.Take(one, start + kCost, kCost, kAllowance));
    ledger.Refund(one, start + kCost, kCost);
    EXPECT_TRUE(ledger.Take(one, start + kCost, kCost, kAllowance));
    // The other IPv4 origin took once, and has paid that off by now.
    EXPECT_EQ(ledger.Size(start + kCost), 2u);
    EXPECT_EQ(ledger.Size(start + 2 * kAllowance), 0u);
}

// The ledger never turns an origin away for want of room.
TEST(ENetConnectLedgerTest, MoreOriginsThanPlacesLetEveryNewcomerIn)
{
    ENetConnectLedger ledger(7);
    const uint32_t now = 1000;
    // Time moves 1 ms per 1024 origins, so the early debts of 1250 ms are paid off only after
    // 1,280,000 more.
    for (uint32_t number = 0; number < 3 * ENetConnectLedger::kCapacity; ++number)
        ASSERT_TRUE(ledger.Take(Mapped(number), now + number / 1024, kCost, kAllowance)) << number;
}
