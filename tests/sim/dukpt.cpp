// The simulated processor's cryptography against published test data: the
// X9.24-1 DUKPT keys, the counter rules, and the retail MAC.
#include "sim/sim_dukpt.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

template <size_t N> std::array<uint8_t, N> hex(const char *text)
{
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; i++) {
        char byte[3] = {text[2 * i], text[2 * i + 1], 0};
        out[i] = (uint8_t)strtoul(byte, nullptr, 16);
    }
    return out;
}

template <size_t N> std::string text(const std::array<uint8_t, N> &bytes)
{
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

const TdesKey kBdk = hex<16>("0123456789ABCDEFFEDCBA9876543210");
const Ksn kIksn = hex<10>("FFFF9876543210E00000");

TEST(SimDukpt, InitialKeyOfThePublishedTestData)
{
    TdesKey ipek;
    ASSERT_TRUE(dukpt_ipek(kBdk, kIksn, &ipek));
    EXPECT_EQ(text(ipek), "6AC292FAA1315B4D858AB3A3D7D5933A");
    // The counter bits of the KSN given do not matter.
    TdesKey again;
    ASSERT_TRUE(dukpt_ipek(kBdk, hex<10>("FFFF9876543210E00007"), &again));
    EXPECT_EQ(again, ipek);
}

// The published PIN blocks of PIN 1234 and PAN 4012345678909 for the first
// keys: the transaction keys and the PIN variant, with the format 0 block
// 041274EDCBA9876F enciphered by hand here.
TEST(SimDukpt, PinBlocksOfThePublishedTestData)
{
    struct Case {
        const char *ksn;
        const char *block;
    } cases[] = {
        {"FFFF9876543210E00001", "1B9C1845EB993A7A"},
        {"FFFF9876543210E00002", "10A01C8D02C69107"},
        {"FFFF9876543210E00003", "18DC07B94797B466"},
    };
    TdesKey ipek;
    ASSERT_TRUE(dukpt_ipek(kBdk, kIksn, &ipek));
    const Block8 clear = hex<8>("041274EDCBA9876F");
    for (const Case &c : cases) {
        TdesKey key;
        ASSERT_TRUE(dukpt_transaction_key(ipek, hex<10>(c.ksn), &key));
        Block8 out;
        ASSERT_TRUE(tdes_ecb(dukpt_pin_key(key), clear.data(), out.data(), true));
        EXPECT_EQ(text(out), c.block) << c.ksn;
    }
}

TEST(SimDukpt, CountersWithMoreThanTenOneBitsAreSkipped)
{
    struct Case {
        uint32_t counter;
        int64_t next;
    } cases[] = {
        {0, 1},
        {1, 2},
        {0x3FE, 0x3FF},      // ten one bits is still a counter
        {0x3FF, 0x400},
        {0x7FE, 0x800},      // 0x7FF has eleven
        {0xFFC00, 0x100000}, // ten ones: every value up to the next power is skipped
        {0x1FF7FF, 0x1FF800},
        {0x1FF800, -1},      // the last counter: the device is exhausted
        {0x1FFFFF, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dukpt_next_counter(c.counter), c.next) << std::hex << c.counter;
}

TEST(SimDukpt, CounterLivesInTheLowTwentyOneBits)
{
    Ksn k = dukpt_with_counter(hex<10>("FFFF9876543210E00000"), 0x1FF800);
    EXPECT_EQ(text(k), "FFFF9876543210FFF800");
    EXPECT_EQ(dukpt_counter(k), 0x1FF800u);
    EXPECT_EQ(text(dukpt_with_counter(k, 1)), "FFFF9876543210E00001");
}

// ISO 9797-1 algorithm 3 with padding method 1: the classic retail MAC example
// ("Now is the time for all ", three blocks) and the padding of a short and an
// empty message, which must equal the MAC of their zero-padded forms.
TEST(SimDukpt, RetailMac)
{
    const std::string msg = "Now is the time for all ";
    Block8 mac;
    ASSERT_TRUE(retail_mac(kBdk, (const uint8_t *)msg.data(), msg.size(), &mac));
    EXPECT_EQ(text(mac), "A1C72E74EA3FA9B6");

    const uint8_t short_msg[3] = {1, 2, 3};
    const uint8_t padded[8] = {1, 2, 3, 0, 0, 0, 0, 0};
    Block8 a, b;
    ASSERT_TRUE(retail_mac(kBdk, short_msg, 3, &a));
    ASSERT_TRUE(retail_mac(kBdk, padded, 8, &b));
    EXPECT_EQ(a, b);
    const uint8_t zero[8] = {};
    ASSERT_TRUE(retail_mac(kBdk, nullptr, 0, &a));
    ASSERT_TRUE(retail_mac(kBdk, zero, 8, &b));
    EXPECT_EQ(a, b);
}

} // namespace
