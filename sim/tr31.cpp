/*
 * TR-31 key blocks of versions B and D (see tr31.h).
 */
#include "sim/tr31.h"

#include "platform/secproc_dev.h"

#include <cstdio>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace {

// Opens and builds key blocks of versions B and D, with OpenSSL doing the CMAC and CBC work.
// tr31_unwrap checks the text first (characters, version, KBPK size, lengths, hex), then derives
// two working keys, decrypts the key field and recomputes the MAC over the result. tr31_wrap goes
// the other way: it lays out the clear key field and the header, takes the MAC over both and
// encrypts with that MAC as the IV. The version letter passes through the helpers and picks block
// size, cipher and derivation data.
constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxBlockLength = 9999; /* four decimal digits */

/* Key usage indicators of the derivation data. */
constexpr uint16_t kDeriveEncryption = 0x0000;
// The two usage values differ so that one KBPK yields separate keys for encryption and for the
// MAC.
constexpr uint16_t kDeriveMac = 0x0001;

/* The cipher block (and MAC) size of a version: 0 for an unknown version. */
size_t block_size(char version)
{
    // The 0 is what both public functions test to refuse a version before they use the size as a
    // divisor.
    return version == 'B' ? 8 : version == 'D' ? 16 : 0;
}

bool kbpk_fits(char version, size_t n)
{
    if (version == 'B')
        return n == 16 || n == 24;
    return version == 'D' && (n == 16 || n == 24 || n == 32);
}

/* OpenSSL's name of the version's CBC cipher for a key of n bytes. */
const char *cbc_name(char version, size_t n)
{
    // Both KBPK lengths use the three-key cipher, because cipher_key stretches 16 bytes to 24
    // before the key reaches OpenSSL. This name and the stretched key must stay in step.
    if (version == 'B')
        return "DES-EDE3-CBC";
    return n == 16 ? "AES-128-CBC" : n == 24 ? "AES-192-CBC" : "AES-256-CBC";
}

/* A double-length TDES key K1 K2 runs as the triple-length K1 K2 K1. */
std::vector<uint8_t> cipher_key(char version, const std::vector<uint8_t> &key)
{
    std::vector<uint8_t> k = key;
    if (version == 'B' && k.size() == 16)
        k.insert(k.end(), key.begin(), key.begin() + 8);
    return k;
}

// Writes block_size(version) bytes to out, so a buffer that serves both versions needs 16. A
// failed fetch leaves ctx null, which ends the chain of calls before it starts; the frees accept
// null, so success and failure share one way out.
bool cmac(char version, const std::vector<uint8_t> &key, const uint8_t *data, size_t length,
          uint8_t *out)
{
    std::vector<uint8_t> k = cipher_key(version, key);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER,
                                         const_cast<char *>(cbc_name(version, key.size())),
                                         0),
        OSSL_PARAM_construct_end()};
    size_t n = 0;
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, k.data(), k.size(), params) == 1 &&
              EVP_MAC_update(ctx, data, length) == 1 &&
              EVP_MAC_final(ctx, out, &n, block_size(version)) == 1 &&
              n == block_size(version);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // The copy holds key bytes, so it is wiped before the vector gives its memory back.
    OPENSSL_cleanse(k.data(), k.size());
    return ok;
}

/* The encryption or MAC key of a KBPK: CMAC of the derivation data (counter,
 * usage, separator, algorithm, length in bits) for as many blocks as the KBPK
 * is long. */
bool derive(char version, const std::vector<uint8_t> &kbpk, uint16_t usage,
            std::vector<uint8_t> *out)
{
    const size_t bs = block_size(version);
    uint16_t algorithm;
    if (version == 'B')
        algorithm = kbpk.size() == 16 ? 0x0000 : 0x0001;
    else
        algorithm = kbpk.size() == 16 ? 0x0002 : kbpk.size() == 24 ? 0x0003 : 0x0004;
    const uint16_t bits = (uint16_t)(kbpk.size() * 8);
    std::vector<uint8_t> key;
    uint8_t part[16];
    // Each round yields one MAC of bs bytes, and the counter makes the rounds differ. For a
    // 32-byte version D KBPK and the MAC usage, the first input is 01 00 01 00 00 04 01 00 (256
    // bits is 0x0100), and two rounds of 16 bytes are enough.
    for (uint8_t counter = 1; key.size() < kbpk.size(); counter++) {
        const uint8_t data[8] = {counter,
                                 (uint8_t)(usage >> 8),
                                 (uint8_t)usage,
                                 0x00,
                                 (uint8_t)(algorithm >> 8),
                                 (uint8_t)algorithm,
                                 (uint8_t)(bits >> 8),
                                 (uint8_t)bits};
        if (!cmac(version, kbpk, data, sizeof data, part))
            return false;
        key.insert(key.end(), part, part + bs);
    }
    OPENSSL_cleanse(part, sizeof part);
    // A 24-byte AES KBPK needs two rounds, 32 bytes, of which the first 24 are the key. In the
    // other cases the rounds fit exactly.
    key.resize(kbpk.size());
    *out = std::move(key);
    return true;
}

/* CBC without padding over length bytes (a whole number of blocks). */
bool cbc(char version, const std::vector<uint8_t> &key, const uint8_t *iv, const uint8_t *in,
         size_t length, uint8_t *out, bool encrypt)
{
    std::vector<uint8_t> k = cipher_key(version, key);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cbc_name(version, key.size()), nullptr);
    EVP_CIPHER_CTX *ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    int n = 0, tail = 0;
    // Padding is off because the key field already carries its own; left on, OpenSSL would add a
    // block when encrypting and look for its own padding bytes when decrypting. The final test
    // demands that as many bytes came out as went in.
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, cipher, k.data(), iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &n, in, (int)length) == 1 &&
              EVP_CipherFinal_ex(ctx, out + n, &tail) == 1 && (size_t)(n + tail) == length;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    OPENSSL_cleanse(k.data(), k.size());
    return ok;
}

// Lower-case letters give -1, so a block with lower-case hex is refused.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Upper-case hex text to bytes: false for an odd length or another character. */
bool from_hex(const char *text, size_t length, std::vector<uint8_t> *out)
{
    if (length % 2 != 0)
        return false;
    out->resize(length / 2);
    for (size_t i = 0; i < length; i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        (*out)[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

std::string to_hex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < length; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

/* A number of n characters in base 10 or 16: -1 for anything else. */
long number(const std::string &text, size_t at, size_t n, int base)
{
    // A field that runs past the end gives -1 too, so header_length may ask for one without
    // checking the size first.
    if (at + n > text.size() || n == 0)
        return -1;
    // Callers ask for at most four characters, so v stays at or below 0xFFFF and cannot overflow.
    long v = 0;
    for (size_t i = at; i < at + n; i++) {
        int d = base == 10 ? (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1)
                           : hex_digit(text[i]);
        if (d < 0)
            return -1;
        v = v * base + d;
    }
    return v;
}

/* The length of the header with its optional blocks; 0 when they are
 * malformed. Each optional block is an ID, a two-digit hex length of the
 * whole block, or "00", a length of the length and the length itself. */
size_t header_length(const std::string &block)
{
    long count = number(block, 12, 2, 10);
    if (count < 0)
        return 0;
    size_t at = kHeaderSize;
    for (long i = 0; i < count; i++) {
        // The length counts the ID and the length characters themselves. With "18" the block takes
        // 0x18 = 24 characters, so one that starts at 16 ends at 40. With "00", then "04", then
        // "01F4", it takes 500 characters, of which the first 10 are its head.
        long length = number(block, at + 2, 2, 16);
        size_t head = 4;
        if (length == 0) {
            long digits = number(block, at + 4, 2, 16);
            length = digits > 0 && digits <= 4 ? number(block, at + 6, (size_t)digits, 16) : -1;
            head = 6 + (size_t)(digits > 0 ? digits : 0);
        }
        // A length shorter than its own head is malformed; refusing it also makes each round move
        // forward. The last test keeps the position inside the block.
        if (length < 0 || (size_t)length < head || at + (size_t)length > block.size())
            return 0;
        at += (size_t)length;
    }
    return at;
}

} // namespace

int tr31_unwrap(const std::string &block, const std::vector<uint8_t> &kbpk, Tr31Key *out)
{
    // The fixed header fields below are read by position, so all 16 characters must be there.
    if (out == nullptr || block.size() < kHeaderSize)
        return SAPI_ERR_INVALID_TR31;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    for (char c : block)
        if (c < 0x20 || c > 0x7E)
            return SAPI_ERR_INVALID_TR31;
    const char version = block[0];
    const size_t bs = block_size(version);
    if (bs == 0)
        return SAPI_ERR_INVALID_TR31;
    if (!kbpk_fits(version, kbpk.size()))
        return SAPI_ERR_INVALID_KBPK;
    const long length = number(block, 1, 4, 10);
    const size_t header = header_length(block);
    // The stated length must equal the real one, so a cut or extended block is refused here.
    // Characters 14 and 15 are the reserved pair.
    if (length < 0 || (size_t)length != block.size() || header == 0 ||
        block.compare(14, 2, "00") != 0)
        return SAPI_ERR_INVALID_TR31;
    /* the encrypted key field (whole blocks, at least one) and the MAC */
    const size_t mac_chars = 2 * bs;
    // This must come before the subtraction below, which would otherwise wrap around. The smallest
    // version D block is 16 + 32 + 32 = 80 characters.
    if (block.size() < header + mac_chars + 2 * bs)
        return SAPI_ERR_INVALID_TR31;
    const size_t field_chars = block.size() - header - mac_chars;
    std::vector<uint8_t> field, mac;
    if (field_chars % (2 * bs) != 0 || !from_hex(block.data() + header, field_chars, &field) ||
        !from_hex(block.data() + header + field_chars, mac_chars, &mac))
        return SAPI_ERR_INVALID_TR31;

    std::vector<uint8_t> kbek, kbmk, clear(field.size());
    std::vector<uint8_t> message(block.begin(), block.begin() + (long)header);
    uint8_t expect[16];
    // The MAC covers the clear key field, so decryption has to come before the check, with the
    // received MAC as the IV.
    bool ok = derive(version, kbpk, kDeriveEncryption, &kbek) &&
              derive(version, kbpk, kDeriveMac, &kbmk) &&
              cbc(version, kbek, mac.data(), field.data(), field.size(), clear.data(), false);
    if (ok) {
        message.insert(message.end(), clear.begin(), clear.end());
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
        // much of a MAC was right.
        ok = cmac(version, kbmk, message.data(), message.size(), expect) &&
             CRYPTO_memcmp(expect, mac.data(), bs) == 0;
    }
    /* Only a block whose MAC verifies tells anything of its key field. */
    const size_t bits = clear.size() >= 2 ? (size_t)clear[0] << 8 | clear[1] : 0;
    // The stated key length must be whole bytes and fit the field. A field that starts 00 80 means
    // 128 bits: 2 + 16 = 18 bytes, which fits 32 and leaves 14 of padding.
    ok = ok && bits > 0 && bits % 8 == 0 && 2 + bits / 8 <= clear.size();
    if (ok) {
        // The result is built aside and moved over at the end, so a refusal leaves *out as it was.
        Tr31Key key;
        key.header.version = version;
        key.header.usage = block.substr(5, 2);
        key.header.algorithm = block[7];
        key.header.mode = block[8];
        key.header.key_version = block.substr(9, 2);
        key.header.exportability = block[11];
        key.header_text = block.substr(0, header);
        key.key.assign(clear.begin() + 2, clear.begin() + 2 + (long)(bits / 8));
        key.padding.assign(clear.begin() + 2 + (long)(bits / 8), clear.end());
        *out = std::move(key);
    }
    // Runs on success and on refusal alike, since clear may hold key bytes in both cases.
    for (auto *v : {&kbek, &kbmk, &clear, &message})
        OPENSSL_cleanse(v->data(), v->size());
    return ok ? 0 : SAPI_ERR_INVALID_TR31;
}

std::string tr31_wrap(const Tr31Header &h, const std::vector<uint8_t> &key,
                      const std::vector<uint8_t> &kbpk, const std::vector<uint8_t> *padding)
{
    const size_t bs = block_size(h.version);
    if (bs == 0 || !kbpk_fits(h.version, kbpk.size()) || key.empty() ||
        h.usage.size() != 2 || h.key_version.size() != 2)
        return {};
    std::vector<uint8_t> clear = {(uint8_t)(key.size() * 8 >> 8), (uint8_t)(key.size() * 8)};
    clear.insert(clear.end(), key.begin(), key.end());
    // The outer remainder turns a full block of padding into none. A 16-byte key in version D
    // gives 18 bytes and 14 of padding; a 24-byte key in version B gives 26 and 6.
    const size_t pad = (bs - clear.size() % bs) % bs;
    if (padding != nullptr) {
        // Given padding may span more than one block, as long as the whole field still divides
        // evenly.
        if ((clear.size() + padding->size()) % bs != 0)
            return {};
        clear.insert(clear.end(), padding->begin(), padding->end());
    } else {
        clear.resize(clear.size() + pad);
        if (pad > 0 && RAND_bytes(clear.data() + clear.size() - pad, (int)pad) != 1)
            return {};
    }
    // Hex doubles the field and the MAC. The 16-byte key in version D gives 16 + 64 + 32 = 112
    // characters.
    const size_t total = kHeaderSize + 2 * clear.size() + 2 * bs;
    if (key.size() * 8 > 0xFFFF || total > kMaxBlockLength)
        return {};
    char header[kHeaderSize + 1];
    // The closing 0000 is a count of no optional blocks and the reserved pair. With the default
    // fields and a total of 112 the header reads D0112D0TE00N0000. It must be final before the MAC
    // is taken, because the MAC covers it, length included.
    snprintf(header, sizeof header, "%c%04zu%.2s%c%c%.2s%c0000", h.version, total,
             h.usage.c_str(), h.algorithm, h.mode, h.key_version.c_str(), h.exportability);

    std::vector<uint8_t> kbek, kbmk, message(header, header + kHeaderSize);
    message.insert(message.end(), clear.begin(), clear.end());
    std::vector<uint8_t> field(clear.size());
    uint8_t mac[16];
    // The MAC comes before the encryption here, because cbc needs it as the IV.
    bool ok = derive(h.version, kbpk, kDeriveEncryption, &kbek) &&
              derive(h.version, kbpk, kDeriveMac, &kbmk) &&
              cmac(h.version, kbmk, message.data(), message.size(), mac) &&
              cbc(h.version, kbek, mac, clear.data(), clear.size(), field.data(), true);
    for (auto *v : {&kbek, &kbmk, &clear, &message})
        OPENSSL_cleanse(v->data(), v->size());
    if (!ok)
        return {};
    return std::string(header) + to_hex(field.data(), field.size()) + to_hex(mac, bs);
}
