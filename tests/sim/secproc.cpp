// The simulated security processor's MAC engine behind the platform's MAC check.
#include "platform/secproc.h"
#include "sim/sim_secproc.h"
#include "sim/simroot.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <string>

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

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SimSecproc, CompanionsCoverContentOrNameAndContent)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    const std::string path = root.path() + "/tmp/terminal.cfg";
    std::ofstream(path) << "[VQX]\n";
    ASSERT_EQ(sim_mac_companion(path.c_str(), false), 0);
    ASSERT_EQ(sim_mac_companion(path.c_str(), true), 0);

    uint8_t mac[8];
    const std::string content = "[VQX]\n";
    ASSERT_EQ(sim_mac_sign(reinterpret_cast<const uint8_t *>(content.data()), content.size(),
                           mac),
              0);
    EXPECT_EQ(slurp(path + ".mac"), std::string(reinterpret_cast<char *>(mac), 8));

    const std::string named = "terminal.cfg" + content;
    uint8_t digest[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(named.data(), named.size(), digest, &n, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(sim_mac_sign(digest, sizeof digest, mac), 0);
    EXPECT_EQ(slurp(path + ".smac"), std::string(reinterpret_cast<char *>(mac), 8));

    EXPECT_EQ(sim_mac_companion((root.path() + "/tmp/missing").c_str(), false), -1);
}

} // namespace
