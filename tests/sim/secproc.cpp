// The simulated security processor's MAC engine behind the platform's MAC check.
#include "platform/secproc.h"
#include "sim/sim_secproc.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

const uint8_t abc[] = {'a', 'b', 'c'};

TEST(SimSecproc, SignsWithTripleDesCmacUnderTheTestKey)
{
    // Known answer from an independent CMAC implementation (the openssl tool).
    const uint8_t expected[8] = {0xCA, 0x14, 0x03, 0x66, 0x20, 0xEA, 0xB6, 0xEB};
    uint8_t mac[8];
    ASSERT_EQ(sim_mac_sign(abc, sizeof abc, mac), 0);
    EXPECT_EQ(memcmp(mac, expected, 8), 0);
    EXPECT_EQ(sim_mac_sign(nullptr, 0, mac), 0); // empty data has a MAC too
}

TEST(SimSecproc, VerifiesThroughThePlatformCheck)
{
    uint8_t mac[8];
    ASSERT_EQ(sim_mac_sign(abc, sizeof abc, mac), 0);
    int valid = -1;
    EXPECT_EQ(secproc_mac_verify(abc, sizeof abc, mac, &valid), -1); // no engine yet

    sim_secproc_install();
    ASSERT_EQ(secproc_mac_verify(abc, sizeof abc, mac, &valid), 0);
    EXPECT_EQ(valid, 1);
    mac[7] ^= 1;
    ASSERT_EQ(secproc_mac_verify(abc, sizeof abc, mac, &valid), 0);
    EXPECT_EQ(valid, 0);

    sim_secproc_fail(true);
    valid = -1;
    EXPECT_EQ(secproc_mac_verify(abc, sizeof abc, mac, &valid), -1);
    EXPECT_EQ(valid, -1);
}

} // namespace
