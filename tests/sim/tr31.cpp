// TR-31 key blocks against the standard's published examples, blocks made
// and opened again, a table of damaged blocks that must be refused, and
// blocks forged with the tests' own TR-31 steps.
#include "sim/tr31.h"

#include "helper_dukpt_oracle.h"
#include "platform/secproc_dev.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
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

// The tests' own TR-31 steps, so that a forged block can be made without the
// code under test: CMAC (TDES two-key as K1 K2 K1, or AES) over data, the
// key derivation of versions B and D (counter, usage 0000 encryption or 0001
// MAC, separator, algorithm, length in bits), and CBC.
std::vector<uint8_t> cmac(const std::vector<uint8_t> &key, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> k = key;
    const char *cipher = "AES-256-CBC";
    if (key.size() == 16) { /* TDES: K1 K2 K1 */
        cipher = "DES-EDE3-CBC";
        k.insert(k.end(), key.begin(), key.begin() + 8);
    }
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", (char *)cipher, 0),
                           OSSL_PARAM_construct_end()};
    std::vector<uint8_t> out(16);
    size_t n = 0;
    bool ok = ctx && EVP_MAC_init(ctx, k.data(), k.size(), params) == 1 &&
              EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
              EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(ok ? n : 0);
    return out;
}

std::vector<uint8_t> derive(const std::vector<uint8_t> &kbpk, bool for_mac)
{
    const bool tdes = kbpk.size() == 16; // the examples' KBPKs: TDES-2 (B), AES-256 (D)
    std::vector<uint8_t> out;
    for (uint8_t counter = 1; out.size() < kbpk.size(); counter++) {
        std::vector<uint8_t> data = {counter, 0, (uint8_t)(for_mac ? 1 : 0), 0,
                                     0,       (uint8_t)(tdes ? 0 : 4),
                                     (uint8_t)(tdes ? 0x00 : 0x01), (uint8_t)(tdes ? 0x80 : 0x00)};
        std::vector<uint8_t> block = cmac(kbpk, data);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

std::vector<uint8_t> cbc(const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv,
                         const std::vector<uint8_t> &in, bool encrypt)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, key.size() == 16 ? "DES-EDE-CBC" : "AES-256-CBC",
                                     nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, t = 0;
    bool ok = c && ctx && EVP_CipherInit_ex2(ctx, c, key.data(), iv.data(), encrypt, nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()) &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &t);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    out.resize(ok ? (size_t)(n + t) : 0);
    return out;
}

// A published block taken apart with the tests' own steps: its header, clear
// key field and MAC; the clear field holds the published key and the MAC is
// the CMAC of the header and the clear field.
struct Opened {
    std::string header;
    std::vector<uint8_t> clear, mac, kbek;
};

Opened open_by_hand(const Published &p)
{
    const size_t mac_digits = p.block[0] == 'B' ? 16 : 32;
    Opened o;
    o.header = p.block.substr(0, 16);
    o.mac = hex(p.block.substr(p.block.size() - mac_digits));
    o.kbek = derive(p.kbpk, false);
    o.clear = cbc(o.kbek, o.mac, hex(p.block.substr(16, p.block.size() - 16 - mac_digits)),
                  false);
    return o;
}

TEST(Tr31, TheTestsOwnStepsOpenThePublishedExamples)
{
    for (const Published &p : kPublished) {
        SCOPED_TRACE(p.name);
        Opened o = open_by_hand(p);
        ASSERT_GE(o.clear.size(), 18u);
        EXPECT_EQ(o.clear[0] << 8 | o.clear[1], 128);
        EXPECT_EQ(std::vector<uint8_t>(o.clear.begin() + 2, o.clear.begin() + 18), kKey);
        std::vector<uint8_t> message(o.header.begin(), o.header.end());
        message.insert(message.end(), o.clear.begin(), o.clear.end());
        EXPECT_EQ(cmac(derive(p.kbpk, true), message), o.mac);
    }
}

// The whole MAC is checked. A block whose key field is encrypted right under a
// MAC that differs from the true one only in its first or only in its second
// half is refused, as is one changed digit at either end of the MAC.
TEST(Tr31, EveryMacDigitCounts)
{
    for (const Published &p : kPublished) {
        Opened o = open_by_hand(p);
        // Made the same way under the true MAC, the block opens.
        Tr31Key good;
        ASSERT_EQ(tr31_unwrap(o.header + dukpt_oracle::to_hex(cbc(o.kbek, o.mac, o.clear, true)) +
                                  dukpt_oracle::to_hex(o.mac),
                              p.kbpk, &good),
                  0)
            << p.name;
        EXPECT_EQ(good.key, kKey);
        for (bool second_half : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (second_half ? ", second" : ", first") +
                         " half of the MAC forged");
            std::vector<uint8_t> forged = o.mac;
            forged[second_half ? forged.size() - 1 : 0] ^= 0x01;
            const std::string block =
                o.header + dukpt_oracle::to_hex(cbc(o.kbek, forged, o.clear, true)) + dukpt_oracle::to_hex(forged);
            Tr31Key key;
            EXPECT_EQ(tr31_unwrap(block, p.kbpk, &key), SAPI_ERR_INVALID_TR31);
            EXPECT_TRUE(key.key.empty());
        }
    }
    struct Case {
        const Published &p;
        size_t mac_digits;
    } cases[] = {{kPublished[0], 16}, {kPublished[1], 32}};
    for (const Case &c : cases) {
        for (size_t at : {c.p.block.size() - c.mac_digits, c.p.block.size() - 1}) {
            SCOPED_TRACE(std::string(c.p.name) + ", MAC digit at " + std::to_string(at));
            std::string block = c.p.block;
            block[at] = block[at] == '0' ? '1' : '0';
            Tr31Key key;
            EXPECT_EQ(tr31_unwrap(block, c.p.kbpk, &key), SAPI_ERR_INVALID_TR31);
            EXPECT_TRUE(key.key.empty());
        }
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
