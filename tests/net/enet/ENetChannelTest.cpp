/*
 * Checks how a channel judges 16-bit sequence numbers relative to the last reliable number it took
 * in: whether a command is received, whether its acknowledgement is withheld, and where it belongs
 * in a queue. The tests set the channel's fields directly and need no host or peer.
 */
#include <gtest/gtest.h>

#include "net/enet/ENetPeer.h"

namespace
{
// Both flags false means an old number: it is not taken in again, yet it is still acknowledged.
struct WindowCase
{
    uint16_t incoming;
    uint16_t sequenceNumber;
    bool received;
    bool acknowledgementWithheld;
};

// Appends without sorting, so callers must queue in sequence order. A returned reference is
// compared after later appends, which relies on the list not moving its elements.
ENetIncomingCommand& Queue(ENetIncomingList& list, uint16_t reliable, uint16_t unreliable,
                           uint8_t number = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE)
{
    ENetIncomingCommand& command = list.emplace_back();
    command.reliableSequenceNumber = reliable;
    command.unreliableSequenceNumber = unreliable;
    command.commandNumber = number;
    return command;
}
}

TEST(ENetChannelTest, ReliableWindowsAcrossTheWrap)
{
    // Windows of 4096 numbers: seven ahead are taken in, the next two are not
    // acknowledged, the rest lie behind and are acknowledged as old.
    const WindowCase cases[] = {
        {0, 1, true, false},
        {0, 0x6FFF, true, false},
        {0, 0x7000, false, true},
        {0, 0x8FFF, false, true},
        {0, 0x9000, false, false},
        {0xFFF0, 0x0005, true, false},
        {0xFFF0, 0x5FFF, true, false},
        {0xFFF0, 0x6000, false, true},
        {0xFFF0, 0xFFEF, false, false},
        {0x1234, 0x1000, false, false},
    };
    for (const WindowCase& test : cases)
    {
        ENetChannel channel;
        channel.incomingReliableSequenceNumber = test.incoming;
        // From 0xFFF0, in window 15, 0x5FFF is in window 5, six further on past the wrap, and is
        // received; 0x6000 is seven further on and is not.
        EXPECT_EQ(channel.InReceiveWindow(test.sequenceNumber), test.received)
            << test.incoming << " " << test.sequenceNumber;
        EXPECT_EQ(channel.WithholdsAcknowledgement(test.sequenceNumber), test.acknowledgementWithheld)
            << test.incoming << " " << test.sequenceNumber;
    }
}

TEST(ENetChannelTest, FindPlaceOrdersAcrossTheWrapAndFindsDuplicates)
{
    ENetChannel channel;
    // This number sets the order: 0xFFF5 is 5 ahead of it, 0xFFF8 is 8 ahead and 0x0002 is 18
    // ahead.
    channel.incomingReliableSequenceNumber = 0xFFF0;
    ENetIncomingList& list = channel.incomingUnreliableCommands;
    Queue(list, 0xFFF5, 3);
    ENetIncomingCommand& wrapped = Queue(list, 0x0002, 1);
    Queue(list, 0x0002, 0, ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED);
    Queue(list, 0x0002, 7);

    ENetIncomingPlace same = channel.FindPlace(list, 0x0002, 1);
    EXPECT_EQ(same.match, &wrapped);
    // Past the wrap, 0x0002 comes after 0xFFF5; an unsequenced command is no mark.
    ENetIncomingPlace between = channel.FindPlace(list, 0x0002, 4);
    EXPECT_EQ(between.match, nullptr);
    // The position is the element to insert before: 4 goes straight after 1, ahead of the
    // unsequenced command and of 7.
    EXPECT_EQ(between.position->commandNumber, ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED);
    EXPECT_EQ(std::prev(between.position)->unreliableSequenceNumber, 1);
    ENetIncomingPlace beforeWrap = channel.FindPlace(list, 0xFFF8, 0);
    EXPECT_EQ(beforeWrap.match, nullptr);
    EXPECT_EQ(&*beforeWrap.position, &wrapped);
    EXPECT_EQ(channel.FindPlace(list, 0x0003, 0).position, list.end());
}
