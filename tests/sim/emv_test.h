// What the tests of the simulated EMV world share: a slot with a card from a
// shipped profile, reached through the card reader layer as the application
// reaches it, and a terminal's own reading of TLV answers and certificates, kept
// apart from the stand-in's code so that the tests check it.
#pragma once

#include "platform/emv_hal.h"
#include "sim/emv_crypto.h"
#include "sim/sim_card_slot.h"
#include "sim/simroot.h"

#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

// Bytes from hex text with optional blanks.
inline bytes hx(const std::string &text)
{
    bytes out;
    std::string digits;
    for (char c : text)
        if (!isspace((unsigned char)c))
            digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string hexs(const bytes &b)
{
    std::string s;
    char two[3];
    for (uint8_t x : b) {
        snprintf(two, sizeof two, "%02X", x);
        s += two;
    }
    return s;
}

// A simulated root with the readers installed and the contact reader open and
// current.
class CardSlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_card_readers_install();
        ASSERT_EQ(hal_scr_open(&reader_, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
    }
    void TearDown() override
    {
        sim_card_remove();
        hal_scr_close(reader_);
    }

    // Inserts a shipped profile and powers the card up.
    void insert(const char *profile)
    {
        std::string error;
        ASSERT_EQ(sim_card_insert(profile, &error), 0) << error;
        unsigned char atr[HAL_SCR_ATR_MAX];
        int n = sizeof atr;
        ASSERT_EQ(hal_scr_power_up(0, atr, &n), HAL_SCR_OK);
    }

    // Sends one APDU through the reader layer; the answer with SW1 SW2.
    bytes apdu(const bytes &command)
    {
        unsigned char answer[300];
        int n = sizeof answer;
        int rc = hal_scr_transmit(0, command.data(), (int)command.size(), answer, &n);
        EXPECT_EQ(rc, HAL_SCR_OK) << hexs(command);
        return rc == HAL_SCR_OK ? bytes(answer, answer + n) : bytes();
    }
    bytes apdu(const std::string &hex) { return apdu(hx(hex)); }

    SimRoot root_;
    int reader_ = -1;
};

inline std::string sw_of(const bytes &answer)
{
    return answer.size() < 2 ? "" : hexs(bytes(answer.end() - 2, answer.end()));
}

inline bytes data_of(const bytes &answer)
{
    return answer.size() < 2 ? bytes() : bytes(answer.begin(), answer.end() - 2);
}

// The terminal's reading of a BER-TLV answer: every primitive element by tag,
// constructed ones entered (the test's own decoder).
inline void flatten(const uint8_t *p, const uint8_t *end, std::map<uint32_t, bytes> *out)
{
    while (p < end) {
        uint32_t tag = *p++;
        bool constructed = tag & 0x20;
        if ((tag & 0x1F) == 0x1F)
            do
                tag = tag << 8 | *p;
            while (*p++ & 0x80);
        size_t len = *p++;
        if (len == 0x81)
            len = *p++;
        else if (len == 0x82) {
            len = (size_t)(p[0] << 8 | p[1]);
            p += 2;
        }
        ASSERT_LE(len, (size_t)(end - p));
        if (constructed)
            flatten(p, p + len, out);
        else
            (*out)[tag] = bytes(p, p + len);
        p += len;
    }
}

inline std::map<uint32_t, bytes> objects_of(const bytes &answer)
{
    std::map<uint32_t, bytes> out;
    bytes d = data_of(answer);
    flatten(d.data(), d.data() + d.size(), &out);
    return out;
}

// The master key of every shipped card profile.
inline const bytes kMasterKey = hx("00112233445566778899AABBCCDDEEFF");

// One block of two-key triple-DES, the test's own way (OpenSSL's ECB mode).
inline bytes des3(const bytes &key, const bytes &block)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bytes out(16);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(8);
    return out;
}

// The card's session key for an ATC (the issuer's side of the derivation).
inline bytes session_key(const bytes &atc)
{
    bytes left = des3(kMasterKey, {atc[0], atc[1], 0xF0, 0, 0, 0, 0, 0});
    bytes right = des3(kMasterKey, {atc[0], atc[1], 0x0F, 0, 0, 0, 0, 0});
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// CBC-MAC by hand: XOR each block into the chain and encipher it.
inline bytes mac(const bytes &key, bytes data)
{
    data.push_back(0x80);
    while (data.size() % 8)
        data.push_back(0);
    bytes chain(8, 0);
    for (size_t i = 0; i < data.size(); i += 8) {
        for (size_t j = 0; j < 8; j++)
            chain[j] ^= data[i + j];
        chain = des3(key, chain);
    }
    return chain;
}

inline bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
