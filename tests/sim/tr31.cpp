// TR-31 key blocks against the standard's published examples, blocks made
// and opened again, and a table of damaged blocks that must be refused.
#include "sim/tr31.h"
#include "platform/secproc_dev.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

const std::vector<uint8_t> kKey = hex("3F419E1CB7079442AA37474C2EFBF8B8");
const std::vector<uint8_t> kKbpkB = hex("DD7515F2BFC17F85CE48F3CA25CB21F6");
const std::string kBlockB =
    "B0080P0TE00E000094B420079CC80BA3461F86FE26EFC4A3B8E4FA4C5F5341176EED7B727B8A248E";
const std::vector<uint8_t> kKbpkD =
    hex("88E1AB2A2E3DD38C1FA039A536500CC8A87AB9D62DC92C01058FA79F44657DE6");
const std::string kBlockD = "D0112P0AE00E0000B82679114F470F540165EDFBF7E250FCEA43F810D215F8D2"
                            "07E2E417C07156A27E8E31DA05F7425509593D03A457DC34";

struct Published {
    const char *name;
    const std::string &block;
    const std::vector<uint8_t> &kbpk;
    char algorithm;
};

const Published kPublished[] = {
    {"version B", kBlockB, kKbpkB, 'T'},
    {"version D", kBlockD, kKbpkD, 'A'},
};

TEST(Tr31, OpensThePublishedExamples)
{
    for (const Published &p : kPublished) {
        SCOPED_TRACE(p.name);
        Tr31Key key;
        ASSERT_EQ(tr31_unwrap(p.block, p.kbpk, &key), 0);
        EXPECT_EQ(key.key, kKey);
        EXPECT_EQ(key.header.version, p.block[0]);
        EXPECT_EQ(key.header.usage, "P0");
        EXPECT_EQ(key.header.algorithm, p.algorithm);
        EXPECT_EQ(key.header.mode, 'E');
        EXPECT_EQ(key.header.exportability, 'E');
        EXPECT_EQ(key.header_text, p.block.substr(0, 16));
    }
}

// With the padding the example used, making the block again gives it byte for
// byte: the derivation, the MAC and the encryption are the standard's.
TEST(Tr31, MakesThePublishedExamplesAgain)
{
    for (const Published &p : kPublished) {
        SCOPED_TRACE(p.name);
        Tr31Key key;
        ASSERT_EQ(tr31_unwrap(p.block, p.kbpk, &key), 0);
        EXPECT_EQ(tr31_wrap(key.header, key.key, p.kbpk, &key.padding), p.block);
    }
}

TEST(Tr31, OneChangedHeaderByteFailsTheMac)
{
    for (const Published &p : kPublished) {
        SCOPED_TRACE(p.name);
        std::string block = p.block;
        block[11] = 'N'; // exportability E -> N
        Tr31Key key;
        key.key = {1, 2, 3};
        EXPECT_EQ(tr31_unwrap(block, p.kbpk, &key), SAPI_ERR_INVALID_TR31);
        EXPECT_EQ(key.key, (std::vector<uint8_t>{1, 2, 3})); // nothing filled
    }
}

// Each damage to a good block, and what the block is opened under.
TEST(Tr31, RefusesDamagedBlocks)
{
    std::vector<uint8_t> wrong_kbpk = kKbpkD;
    wrong_kbpk[31] ^= 0x01;
    const size_t mac_at_d = kBlockD.size() - 32;
    struct Case {
        const char *name;
        std::string block;
        std::vector<uint8_t> kbpk;
        int code;
    } cases[] = {
        {"changed MAC", kBlockD.substr(0, mac_at_d) + "0" + kBlockD.substr(mac_at_d + 1), kKbpkD,
         SAPI_ERR_INVALID_TR31},
        {"changed key field", kBlockD.substr(0, 16) + "A" + kBlockD.substr(17), kKbpkD,
         SAPI_ERR_INVALID_TR31},
        {"changed usage", "D0112P1" + kBlockD.substr(7), kKbpkD, SAPI_ERR_INVALID_TR31},
        {"changed algorithm", "D0112P0TE" + kBlockD.substr(9), kKbpkD, SAPI_ERR_INVALID_TR31},
        {"wrong KBPK", kBlockD, wrong_kbpk, SAPI_ERR_INVALID_TR31},
        {"TDES KBPK of the wrong size", kBlockB, hex("0011223344556677"), SAPI_ERR_INVALID_KBPK},
        {"AES KBPK of the wrong size", kBlockD, hex("00112233445566778899AABBCCDDEE"),
         SAPI_ERR_INVALID_KBPK},
        {"length field one short", "D0111" + kBlockD.substr(5), kKbpkD, SAPI_ERR_INVALID_TR31},
        {"length field one long", "D0113" + kBlockD.substr(5), kKbpkD, SAPI_ERR_INVALID_TR31},
        {"length field not digits", "D01 2" + kBlockD.substr(5), kKbpkD, SAPI_ERR_INVALID_TR31},
        {"truncated by one character", "D0111" + kBlockD.substr(5, kBlockD.size() - 6), kKbpkD,
         SAPI_ERR_INVALID_TR31},
        {"key field not whole blocks", "D0080" + kBlockD.substr(5, 11) + kBlockD.substr(48),
         kKbpkD, SAPI_ERR_INVALID_TR31},
        {"odd length of hex", "B0079" + kBlockB.substr(5, 74), kKbpkB, SAPI_ERR_INVALID_TR31},
        {"header only", "D0016P0AE00E0000", kKbpkD, SAPI_ERR_INVALID_TR31},
        {"lower-case hex", kBlockD.substr(0, 16) + "b" + kBlockD.substr(17), kKbpkD,
         SAPI_ERR_INVALID_TR31},
        {"version A (variant method)", "A" + kBlockB.substr(1), kKbpkB, SAPI_ERR_INVALID_TR31},
        {"optional block count without the blocks", "D0112P0AE00E0100" + kBlockD.substr(16),
         kKbpkD, SAPI_ERR_INVALID_TR31},
        {"reserved field not zero", "D0112P0AE00E0001" + kBlockD.substr(16), kKbpkD,
         SAPI_ERR_INVALID_TR31},
        {"control character", kBlockD.substr(0, 16) + "\n" + kBlockD.substr(17), kKbpkD,
         SAPI_ERR_INVALID_TR31},
        {"empty", "", kKbpkD, SAPI_ERR_INVALID_TR31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tr31Key key;
        EXPECT_EQ(tr31_unwrap(c.block, c.kbpk, &key), c.code);
        EXPECT_TRUE(key.key.empty());
    }
}

// Blocks of every KBPK size and of every key length the terminal takes open
// to what was put in; a KBPK of the wrong size for the version is refused.
TEST(Tr31, WrapsAndOpensEveryKbpkSize)
{
    const std::vector<uint8_t> rsa_sized(1200, 0x5A); // as long as an RSA-2048 key
    const std::vector<uint8_t> fills_the_field(22, 0xA5); // 2 + 22 bytes: no padding
    struct Case {
        char version;
        size_t kbpk;
        const std::vector<uint8_t> &key;
    } cases[] = {{'B', 16, kKey}, {'B', 24, kKey}, {'D', 16, kKey},
                 {'D', 24, kKey}, {'D', 32, kKey}, {'D', 32, rsa_sized},
                 {'B', 16, fills_the_field}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.version) + std::to_string(c.kbpk));
        std::vector<uint8_t> kbpk(c.kbpk);
        for (size_t i = 0; i < kbpk.size(); i++)
            kbpk[i] = (uint8_t)(i * 7 + 1);
        Tr31Header h;
        h.version = c.version;
        h.usage = "B1";
        std::string block = tr31_wrap(h, c.key, kbpk);
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(block.substr(0, 16).substr(5), "B1TE00N0000");
        EXPECT_EQ(std::stoul(block.substr(1, 4)), block.size());
        Tr31Key key;
        ASSERT_EQ(tr31_unwrap(block, kbpk, &key), 0);
        EXPECT_EQ(key.key, c.key);
        EXPECT_EQ(key.header.usage, "B1");
        EXPECT_EQ(tr31_wrap(h, c.key, std::vector<uint8_t>(c.kbpk + 1)), "");
    }

    // a key that would pass the four-digit block length cannot be wrapped
    Tr31Header h;
    h.version = 'B';
    EXPECT_EQ(tr31_wrap(h, std::vector<uint8_t>(5000, 1), kKbpkB), "");
}

} // namespace
