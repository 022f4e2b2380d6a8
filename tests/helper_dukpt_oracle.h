// The tests' own triple-DES DUKPT (ANSI X9.24-1, 2009), so that what the
// simulated security processor produces is checked against keys derived
// here, never by the code under test: the initial key, the transaction key of
// a KSN, its PIN, MAC and data variants, the data encryption key, the retail
// MAC, and TDES in ECB and CBC with a zero IV. Header only, for every test
// folder. Every cipher step is OpenSSL's single DES (as triple DES K K K) or
// two-key triple DES.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace dukpt_oracle {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

inline Bytes from_hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < length; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

template <class C> std::string to_hex(const C &bytes)
{
    return to_hex(bytes.data(), bytes.size());
}

inline Key key_of(const std::string &text)
{
    Key k{};
    Bytes b = from_hex(text);
    memcpy(k.data(), b.data(), std::min(b.size(), k.size()));
    return k;
}

// One pass of an OpenSSL cipher without padding and with a zero IV; empty
// when OpenSSL fails.
inline Bytes run(const char *cipher_name, const uint8_t *key, const Bytes &in, bool encrypt)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[8] = {};
    Bytes out(in.size() + 8);
    int n = 0, tail = 0;
    bool ok = cipher && ctx &&
              EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    out.resize(ok ? (size_t)(n + tail) : 0);
    return out;
}

// Single DES of one block with an 8-byte key.
inline Bytes des(const uint8_t *key8, const Bytes &block, bool encrypt = true)
{
    uint8_t k3[24];
    for (int i = 0; i < 24; i++)
        k3[i] = key8[i % 8];
    Bytes out = run("DES-EDE3-ECB", k3, block, encrypt);
    OPENSSL_cleanse(k3, sizeof k3);
    return out;
}

inline Bytes tdes_ecb(const Key &key, const Bytes &in, bool encrypt = true)
{
    return run("DES-EDE-ECB", key.data(), in, encrypt);
}

inline Bytes tdes_cbc(const Key &key, const Bytes &in, bool encrypt = true)
{
    return run("DES-EDE-CBC", key.data(), in, encrypt);
}

inline Key xored(const Key &key, const char *mask)
{
    Key out = key;
    Bytes m = from_hex(mask);
    for (size_t i = 0; i < out.size(); i++)
        out[i] ^= m[i];
    return out;
}

inline Key halves(const Bytes &left, const Bytes &right)
{
    Key k{};
    if (left.size() == 8 && right.size() == 8) {
        memcpy(k.data(), left.data(), 8);
        memcpy(k.data() + 8, right.data(), 8);
    }
    return k;
}

// The initial key of the device whose initial KSN is ksn (counter bits
// cleared), under the base derivation key.
inline Key ipek(const Key &bdk, const Bytes &ksn)
{
    Bytes base(ksn.begin(), ksn.begin() + 8);
    base[7] &= 0xE0;
    return halves(tdes_ecb(bdk, base),
                  tdes_ecb(xored(bdk, "C0C0C0C000000000C0C0C0C000000000"), base));
}

// One step of the non-reversible key generation: the right half is the
// register XOR the key's right half, DES-encrypted under its left half, XOR
// its right half again; the left half the same under the key XOR C0C0C0C0...
inline Key next_key(const Key &key, const Bytes &reg)
{
    auto half = [&](const Key &k) {
        Bytes in(8);
        for (int i = 0; i < 8; i++)
            in[i] = reg[i] ^ k[8 + i];
        Bytes out = des(k.data(), in);
        for (size_t i = 0; i < out.size(); i++)
            out[i] ^= k[8 + i];
        return out;
    };
    return halves(half(xored(key, "C0C0C0C000000000C0C0C0C000000000")), half(key));
}

// The transaction key at ksn (10 bytes), from the base derivation key.
inline Key transaction_key(const Key &bdk, const Bytes &ksn)
{
    Key key = ipek(bdk, ksn);
    uint32_t counter = (uint32_t)(ksn[7] & 0x1F) << 16 | (uint32_t)ksn[8] << 8 | ksn[9];
    Bytes reg(ksn.begin() + 2, ksn.end()); // the rightmost 64 bits
    reg[5] &= 0xE0;
    reg[6] = reg[7] = 0;
    for (int bit = 20; bit >= 0; bit--) {
        if (!(counter >> bit & 1))
            continue;
        reg[7 - bit / 8] |= (uint8_t)(1u << (bit % 8));
        key = next_key(key, reg);
    }
    return key;
}

inline Key pin_key(const Key &k)
{
    return xored(k, "00000000000000FF00000000000000FF");
}

inline Key mac_key(const Key &k)
{
    return xored(k, "000000000000FF00000000000000FF00");
}

inline Key data_variant(const Key &k)
{
    return xored(k, "0000000000FF00000000000000FF0000");
}

// The data encryption key of the 2009 edition: each half of the data variant
// encrypted under the variant itself.
inline Key data_key(const Key &k)
{
    Key v = data_variant(k);
    return halves(tdes_ecb(v, Bytes(v.begin(), v.begin() + 8)),
                  tdes_ecb(v, Bytes(v.begin() + 8, v.end())));
}

// ISO 9797-1 MAC algorithm 3 with padding method 1: single-DES CBC under the
// left half, then the last block decrypted under the right half and
// encrypted under the left half again.
inline Bytes retail_mac(const Key &key, Bytes data)
{
    if (data.empty() || data.size() % 8 != 0)
        data.resize((data.size() / 8 + 1) * 8, 0);
    Bytes chain(8, 0);
    for (size_t at = 0; at < data.size(); at += 8) {
        for (int i = 0; i < 8; i++)
            chain[i] ^= data[at + i];
        chain = des(key.data(), chain);
    }
    return des(key.data(), des(key.data() + 8, chain, false));
}

// The published test base derivation key and initial KSN of X9.24-1.
inline const Key kTestBdk = key_of("0123456789ABCDEFFEDCBA9876543210");
inline const char kTestIksn[] = "FFFF9876543210E00000";

} // namespace dukpt_oracle
