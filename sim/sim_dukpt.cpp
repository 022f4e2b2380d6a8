/*
 * DUKPT and the retail MAC for the simulated security processor (see
 * sim_dukpt.h). The single-DES steps that X9.24-1 and ISO 9797-1 need run as
 * triple DES with three equal keys, which OpenSSL's default provider offers.
 */
#include "sim/sim_dukpt.h"

#include "core/wiped_bytes.h"

#include <bit>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

/* One pass of cipher over length bytes (a multiple of 8), no padding, zero IV. */
bool evp_run(const char *name, const uint8_t *key, const uint8_t *in, size_t length,
             uint8_t *out, bool encrypt)
{
    if (length % 8 != 0 || length > 0x7FFFFFF0)
        return false;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    static const uint8_t zero_iv[8] = {};
    int n = 0, tail = 0;
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, cipher, key, zero_iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              (length == 0 || EVP_CipherUpdate(ctx, out, &n, in, (int)length) == 1) &&
              EVP_CipherFinal_ex(ctx, out + n, &tail) == 1 && (size_t)(n + tail) == length;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok;
}

/* Single DES with an 8-byte key: triple DES with K K K. */
bool des_encrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8])
{
    uint8_t k3[24];
    for (int i = 0; i < 3; i++)
        memcpy(k3 + 8 * i, key, 8);
    return evp_run("DES-EDE3-ECB", k3, in, 8, out, true);
}

TdesKey xor_key(const TdesKey &key, const uint8_t mask[16])
{
    TdesKey out;
    for (int i = 0; i < 16; i++)
        out[i] = key[i] ^ mask[i];
    return out;
}

const uint8_t kKeyMask[16] = {0xC0, 0xC0, 0xC0, 0xC0, 0, 0, 0, 0,
                              0xC0, 0xC0, 0xC0, 0xC0, 0, 0, 0, 0};

/* One half of the non-reversible key generation: DES under the left half of
 * key, whitened with its right half. */
bool nrkgp_half(const TdesKey &key, const uint8_t reg[8], uint8_t out[8])
{
    uint8_t in[8];
    for (int i = 0; i < 8; i++)
        in[i] = reg[i] ^ key[8 + i];
    if (!des_encrypt(key.data(), in, out))
        return false;
    for (int i = 0; i < 8; i++)
        out[i] ^= key[8 + i];
    return true;
}

/* The non-reversible key generation process of X9.24-1 for a double-length
 * key and the 64-bit KSN register. */
bool nrkgp(const TdesKey &key, const uint8_t reg[8], TdesKey *out)
{
    TdesKey next;
    return nrkgp_half(key, reg, next.data() + 8) &&
           nrkgp_half(xor_key(key, kKeyMask), reg, next.data()) && (*out = next, true);
}

} // namespace

bool tdes_ecb(const TdesKey &key, const uint8_t in[8], uint8_t out[8], bool encrypt)
{
    return evp_run("DES-EDE-ECB", key.data(), in, 8, out, encrypt);
}

bool tdes_cbc(const TdesKey &key, const uint8_t *in, size_t length, uint8_t *out,
              bool encrypt)
{
    return evp_run("DES-EDE-CBC", key.data(), in, length, out, encrypt);
}

bool tdes_ecb_buffer(const TdesKey &key, const uint8_t *in, size_t length, uint8_t *out,
                     bool encrypt)
{
    return evp_run("DES-EDE-ECB", key.data(), in, length, out, encrypt);
}

bool retail_mac(const TdesKey &key, const uint8_t *data, size_t length, Block8 *mac)
{
    if (length > SIZE_MAX - 8)
        return false; /* no room to pad it */
    size_t padded = length == 0 ? 8 : (length + 7) / 8 * 8;
    WipedBytes p(padded, 0); /* the message: card data */
    if (length > 0)
        memcpy(p.data(), data, length);
    /* CBC-MAC with K1 over every block but the last ... */
    uint8_t chain[8] = {};
    if (padded > 8) {
        uint8_t k1[24];
        for (int i = 0; i < 3; i++)
            memcpy(k1 + 8 * i, key.data(), 8);
        std::vector<uint8_t> out(padded - 8);
        bool ok = evp_run("DES-EDE3-CBC", k1, p.data(), padded - 8, out.data(), true);
        OPENSSL_cleanse(k1, sizeof k1);
        if (!ok)
            return false;
        memcpy(chain, out.data() + padded - 16, 8);
    }
    /* ... then the last block through K1, K2 decrypt and K1 again: triple DES. */
    uint8_t last[8];
    for (int i = 0; i < 8; i++)
        last[i] = p[padded - 8 + i] ^ chain[i];
    return tdes_ecb(key, last, mac->data(), true);
}

bool dukpt_ipek(const TdesKey &bdk, const Ksn &iksn, TdesKey *ipek)
{
    Ksn base = dukpt_with_counter(iksn, 0);
    TdesKey out;
    return tdes_ecb(bdk, base.data(), out.data(), true) &&
           tdes_ecb(xor_key(bdk, kKeyMask), base.data(), out.data() + 8, true) &&
           (*ipek = out, true);
}

bool dukpt_transaction_key(const TdesKey &ipek, const Ksn &ksn, TdesKey *key)
{
    /* The register is the rightmost 64 bits of the KSN; counter bits are set
     * into it one at a time, from the highest, each step deriving a key. */
    uint8_t reg[8];
    memcpy(reg, ksn.data() + 2, 8);
    reg[5] &= 0xE0;
    reg[6] = 0;
    reg[7] = 0;
    uint32_t counter = dukpt_counter(ksn);
    TdesKey k = ipek;
    for (uint32_t bit = 0x100000; bit != 0; bit >>= 1) {
        if ((counter & bit) == 0)
            continue;
        reg[5] |= (uint8_t)(bit >> 16);
        reg[6] |= (uint8_t)(bit >> 8);
        reg[7] |= (uint8_t)bit;
        if (!nrkgp(k, reg, &k))
            return false;
    }
    *key = k;
    return true;
}

int64_t dukpt_next_counter(uint32_t counter)
{
    uint64_t next = (uint64_t)(counter & DUKPT_COUNTER_MASK) + 1;
    /* A counter with more than ten one bits is never used: adding its lowest
     * one bit skips every value that would have as many. */
    while (next <= DUKPT_COUNTER_MASK && std::popcount(next) > 10)
        next += next & (~next + 1);
    return next > DUKPT_COUNTER_MASK ? -1 : (int64_t)next;
}

uint32_t dukpt_counter(const Ksn &ksn)
{
    return ((uint32_t)ksn[7] << 16 | (uint32_t)ksn[8] << 8 | ksn[9]) & DUKPT_COUNTER_MASK;
}

Ksn dukpt_with_counter(const Ksn &ksn, uint32_t counter)
{
    Ksn out = ksn;
    out[7] = (uint8_t)((out[7] & 0xE0) | ((counter >> 16) & 0x1F));
    out[8] = (uint8_t)(counter >> 8);
    out[9] = (uint8_t)counter;
    return out;
}

TdesKey dukpt_pin_key(const TdesKey &key)
{
    static const uint8_t m[16] = {0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    return xor_key(key, m);
}

TdesKey dukpt_mac_key(const TdesKey &key)
{
    static const uint8_t m[16] = {0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0};
    return xor_key(key, m);
}

TdesKey dukpt_data_key(const TdesKey &key)
{
    static const uint8_t m[16] = {0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0};
    return xor_key(key, m);
}

bool dukpt_data_encryption_key(const TdesKey &key, TdesKey *out)
{
    const TdesKey variant = dukpt_data_key(key);
    TdesKey k;
    bool ok = tdes_ecb(variant, variant.data(), k.data(), true) &&
              tdes_ecb(variant, variant.data() + 8, k.data() + 8, true);
    if (ok)
        *out = k;
    OPENSSL_cleanse(k.data(), k.size());
    return ok;
}
