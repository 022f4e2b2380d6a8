/*
 * The simulated phone's own packet codec: the forms it writes and how its
 * reader finds packets among garbage and broken ones.
 */
#include <gtest/gtest.h>

#include "sim/sim_phone_iap1.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pins down the packet bytes the encoder writes around the switch from a one-byte to a three-byte
// length field, then feeds encoded packets back through the decoder behind various kinds of
// rubbish. The encoder's output serves as the good packet of the second test, so that test relies
// on the first.
TEST(PhoneCodec, SmallAndLargeForms)
{
    EXPECT_EQ(sim_iap1_encode(0x38, 0, {}), (Bytes{0x55, 0x04, 0x00, 0x38, 0x00, 0x00, 0xC4}));
    // The length counts 4 bytes before the payload: 247 + 4 = 251 still fits the small form, while
    // 248 + 4 = 252 (0xFC) takes the large one.
    Bytes small = sim_iap1_encode(0x43, 0x0102, Bytes(247, 0));
    EXPECT_EQ(small[1], 251);
    EXPECT_EQ(small.size(), 254u);
    Bytes large = sim_iap1_encode(0x43, 0x0102, Bytes(248, 0));
    EXPECT_EQ(Bytes(large.begin(), large.begin() + 4), (Bytes{0x55, 0x00, 0x00, 0xFC}));
    EXPECT_EQ(large.size(), 257u);
}

TEST(PhoneCodec, ReaderSkipsGarbageAndBrokenPackets)
{
    Bytes good = sim_iap1_encode(0x41, 7, {0x00, 0x43});
    Bytes bad_sum = good;
    bad_sum.back() ^= 0x01;
    // The checksum is right (0x02 + 0x41 + 0xBD = 0x100), so it is not the sum that gets this
    // packet rejected.
    const Bytes large_l2 = {0x55, 0x00, 0x00, 0x02, 0x00, 0x41, 0xBD};
    struct Case {
        const char *name;
        Bytes before;
        int rejected;
    } cases[] = {
        {"clean", {}, 0},
        {"garbage", {0x00, 0x13, 0xFF}, 0},
        {"bad checksum", bad_sum, 1},
        {"large form L 2", large_l2, 1},
    };
    for (const Case &c : cases) {
        // A fresh decoder for each case, since rejected() adds up over its life.
        SimIap1Decoder decoder;
        Bytes stream = c.before;
        stream.insert(stream.end(), good.begin(), good.end());
        /* One byte at a time: every split of the stream. */
        for (uint8_t byte : stream)
            decoder.feed(&byte, 1);
        SimIap1Packet packet;
        ASSERT_TRUE(decoder.next(&packet)) << c.name;
        EXPECT_EQ(packet.command, 0x41) << c.name;
        EXPECT_EQ(packet.transaction, 7) << c.name;
        EXPECT_EQ(packet.payload, (Bytes{0x00, 0x43})) << c.name;
        EXPECT_FALSE(decoder.next(&packet)) << c.name;
        EXPECT_EQ(decoder.rejected(), c.rejected) << c.name;
    }
}

} // namespace
