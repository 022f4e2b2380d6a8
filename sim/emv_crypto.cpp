/*
 * The cryptography of the simulated EMV world (see emv_crypto.h) and the
 * kernel utilities' RSA helpers (see platform/emv_util.h).
 */
#include "sim/emv_crypto.h"

#include "platform/emv_util.h"
#include "sim/sim_secure_store.h"

#include <cstring>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

// Plain modular exponentiation without any padding scheme, so the caller builds or checks the
// block format. The input must be exactly as long as the modulus, and the output has that length
// too.
int emv_rsa(const bytes &modulus, const bytes &exponent, const uint8_t *in, size_t length,
            bytes *out)
{
    if (modulus.empty() || exponent.empty() || in == nullptr || length != modulus.size() ||
        out == nullptr)
        return -1;
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *n = BN_bin2bn(modulus.data(), (int)modulus.size(), nullptr);
    BIGNUM *e = BN_bin2bn(exponent.data(), (int)exponent.size(), nullptr);
    BIGNUM *x = BN_bin2bn(in, (int)length, nullptr);
    BIGNUM *r = BN_new();
    // The allocation results are tested first, so a failed one skips the arithmetic. An input not
    // below the modulus is refused, since it could not be recovered from the result.
    bool ok = ctx && n && e && x && r && !BN_is_zero(n) && BN_cmp(x, n) < 0 &&
              BN_mod_exp(r, x, e, n, ctx) == 1;
    if (ok) {
        out->assign(modulus.size(), 0);
        // Pads on the left with zeros; a plain conversion would drop leading zero bytes and shift
        // the fields for callers that use fixed offsets.
        ok = BN_bn2binpad(r, out->data(), (int)out->size()) == (int)out->size();
    }
    // Reached on success and failure alike; the free functions accept null. Input, result and
    // exponent are wiped because they may be secret.
    BN_clear_free(x);
    BN_clear_free(r);
    BN_free(n);
    BN_clear_free(e);
    BN_CTX_free(ctx);
    return ok ? 0 : -1;
}

// Returns 20 bytes, or an empty vector if the digest fails, so callers can tell failure by the
// size.
bytes emv_sha1(const uint8_t *data, size_t length)
{
    bytes out(20);
    unsigned int n = 0;
    static const uint8_t nothing = 0;
    // A null pointer is replaced by a valid address, which suits an empty message only: with null
    // data the length must be 0.
    if (EVP_Digest(data ? data : &nothing, length, out.data(), &n, EVP_sha1(), nullptr) != 1)
        out.clear();
    return out;
}

namespace {

/* Triple-DES with a double-length key over whole blocks, CBC with a zero IV
 * (one block is ECB). */
int des3_cbc(const uint8_t key[16], const uint8_t *in, size_t length, uint8_t *out)
{
    // Padding is switched off below, so a partial block could not be completed; callers must pad
    // first, as emv_mac does.
    if (length % 8 != 0)
        return -1;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    static const uint8_t iv[8] = {0};
    int n = 0, m = 0;
    // The 16-byte key is used as K1, K2, K1. The final check that the output is as long as the
    // input confirms that no padding was added.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n, in, (int)length) == 1 &&
              EVP_EncryptFinal_ex(ctx, out + n, &m) == 1 && (size_t)(n + m) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? 0 : -1;
}

} // namespace

int emv_des3_encrypt(const uint8_t key[16], const uint8_t in[8], uint8_t out[8])
{
    return des3_cbc(key, in, 8, out);
}

int emv_session_key(const uint8_t master[16], const uint8_t atc[2], uint8_t out[16])
{
    // The two halves differ only in the third byte. For ATC 00 01 the blocks are 00 01 F0 and 00
    // 01 0F, each followed by five zero bytes, and each is encrypted into eight bytes of the key.
    // On failure out may be partly written.
    uint8_t left[8] = {atc[0], atc[1], 0xF0, 0, 0, 0, 0, 0};
    uint8_t right[8] = {atc[0], atc[1], 0x0F, 0, 0, 0, 0, 0};
    return emv_des3_encrypt(master, left, out) == 0 && emv_des3_encrypt(master, right, out + 8) == 0
               ? 0
               : -1;
}

int emv_mac(const uint8_t key[16], const uint8_t *data, size_t length, uint8_t mac[8])
{
    bytes padded(data, data + length);
    // The 80 byte is added even when the data already fills its blocks, so 5 bytes become 8 and 8
    // bytes become 16. This keeps messages that differ only in trailing zeros apart.
    padded.push_back(0x80);
    while (padded.size() % 8 != 0)
        padded.push_back(0x00);
    bytes out(padded.size());
    if (des3_cbc(key, padded.data(), padded.size(), out.data()) != 0)
        return -1;
    // The last CBC block depends on all the blocks before it, so it alone serves as the MAC.
    memcpy(mac, out.data() + out.size() - 8, 8);
    return 0;
}

int emv_random(uint8_t *out, size_t length)
{
    // RAND_bytes signals success only with 1; other results become -1, and the buffer must then
    // not be used as random data.
    return RAND_bytes(out, (int)length) == 1 ? 0 : -1;
}

/* ---- The kernel utilities' RSA helpers ---- */

namespace {

bool key_ok(const EmvCryptoPublicKey *key)
{
    // Bounds the lengths before modulus_of and exponent_of copy by them. The exponent may take one
    // byte, such as 03, or three, such as 01 00 01.
    return key != nullptr && key->modulus_length > 0 &&
           key->modulus_length <= EMV_CRYPTO_MAX_MODULUS &&
           (key->exponent_length == 1 || key->exponent_length == 3);
}

bytes modulus_of(const EmvCryptoPublicKey *key)
{
    return bytes(key->modulus, key->modulus + key->modulus_length);
}

bytes exponent_of(const EmvCryptoPublicKey *key)
{
    return bytes(key->exponent, key->exponent + key->exponent_length);
}

} // namespace

int emv_crypto_decrypt(const EmvCryptoPublicKey *key, const unsigned char *certificate,
                       uint32_t certificate_length, unsigned char *out, uint32_t *out_length)
{
    // The recovered block is handed back as it is; its header, trailer and hash are left to the
    // caller.
    if (!key_ok(key) || certificate == nullptr || out == nullptr || out_length == nullptr ||
        certificate_length != key->modulus_length)
        return EMV_UTIL_BAD_ARGUMENT;
    // out_length is the buffer's capacity on entry and the recovered length on success. Failures
    // leave both it and out unchanged.
    if (*out_length < key->modulus_length)
        return EMV_UTIL_NO_ROOM;
    bytes recovered;
    if (emv_rsa(modulus_of(key), exponent_of(key), certificate, certificate_length,
                &recovered) != 0)
        return EMV_UTIL_CRYPTO;
    memcpy(out, recovered.data(), recovered.size());
    *out_length = (uint32_t)recovered.size();
    return EMV_UTIL_OK;
}

int eagle_encipherPinBlock(const EmvCryptoPublicKey *icc_key,
                           const unsigned char unpredictable_number[8], unsigned char *out)
{
    // The fixed fields take 1 + 8 + 8 = 17 bytes, and at least 8 random bytes must follow, so the
    // modulus needs 25 bytes or more.
    if (!key_ok(icc_key) || unpredictable_number == nullptr || out == nullptr ||
        icc_key->modulus_length < 17 + 8)
        return EMV_UTIL_BAD_ARGUMENT;
    char pin[SIM_SECURE_PIN_MAX + 1];
    if (sim_secure_store_pin(pin, sizeof pin) != 0)
        return EMV_UTIL_NO_PIN;
    /* 7F | PIN block (2L, digits, F fill) | unpredictable number | random */
    bytes plain(icc_key->modulus_length);
    size_t n = strlen(pin);
    uint8_t block[8];
    memset(block, 0xFF, sizeof block);
    // The high digit 2 is the block format and the low one the PIN length. PIN 1234 gives 24 12 34
    // FF FF FF FF FF.
    block[0] = (uint8_t)(0x20 | n);
    for (size_t i = 0; i < n; i++) {
        uint8_t d = (uint8_t)(pin[i] - '0');
        // Two digits share a byte: even positions take the high half, odd ones the low half, and
        // the other half is kept. An odd-length PIN therefore ends in an F. The seven bytes have
        // room for 14 digits.
        uint8_t &b = block[1 + i / 2];
        b = (i % 2 == 0) ? (uint8_t)((d << 4) | (b & 0x0F)) : (uint8_t)((b & 0xF0) | d);
    }
    // OPENSSL_cleanse is used because a memset on a buffer that is not read again may be optimised
    // away.
    OPENSSL_cleanse(pin, sizeof pin);
    plain[0] = 0x7F;
    memcpy(&plain[1], block, 8);
    OPENSSL_cleanse(block, sizeof block);
    memcpy(&plain[9], unpredictable_number, 8);
    int rc = emv_random(&plain[17], plain.size() - 17) == 0 ? 0 : EMV_UTIL_CRYPTO;
    /* The leading 7F keeps the value below any full-length modulus, whatever
     * the random padding. */
    bytes enciphered;
    if (rc == 0 && emv_rsa(modulus_of(icc_key), exponent_of(icc_key), plain.data(),
                           plain.size(), &enciphered) != 0)
        rc = EMV_UTIL_CRYPTO;
    // Runs before the result is examined, so the clear PIN block is wiped on failure too.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (rc != 0)
        return rc;
    memcpy(out, enciphered.data(), enciphered.size());
    // Only a successful encipherment reaches the store, which receives the same bytes as the
    // caller.
    sim_secure_store_set_enciphered(enciphered.data(), enciphered.size());
    return EMV_UTIL_OK;
}
