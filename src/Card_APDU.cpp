/*
 * Pass-through of card APDUs (see Card_APDU.h).
 */
#include "src/Card_APDU.h"

#include "core/mbuf.h"
#include "core/timestamp.h"
#include "platform/emv_hal.h"
#include "src/CAPK-Import.h"
#include "src/Class_EMV.h"
#include "src/Class_Encryption.h"
#include "src/Class_ICC.h"
#include "src/dol_builder.h"
#include "src/host_block.h"
#include "src/logging.h"
#include "src/tlv.h"

#include <cstring>
#include <ctime>
#include <openssl/evp.h>

namespace {

constexpr int kAnswerCapacity = 1024;

/* The tags of card answers kept for the enciphered PIN. */
const uint32_t key_data_tags[] = {0x84,   0x8F,   0x90,   0x92,   0x9F32, 0x9F2D,
                                  0x9F2E, 0x9F2F, 0x9F46, 0x9F47, 0x9F48};

bool key_data_tag(uint32_t tag)
{
    for (uint32_t t : key_data_tags)
        if (t == tag)
            return true;
    return false;
}

/* The pool's tag string of a tag number (up to 3 bytes here). */
void tag_string(uint32_t tag, char out[5])
{
    memset(out, 0, 5);
    int n = tag > 0xFFFF ? 3 : tag > 0xFF ? 2 : 1;
    for (int i = 0; i < n; i++)
        out[i] = (char)(tag >> (8 * (n - 1 - i)));
}

/* Walks the elements filling size bytes at p; constructed ones recursively. */
void collect(const uint8_t *p, size_t size, int depth)
{
    size_t pos = 0;
    while (pos < size && depth < 8) {
        if (p[pos] == 0x00 || p[pos] == 0xFF) { /* padding between elements */
            pos++;
            continue;
        }
        size_t tag_size = tlv_tagsize(p + pos, size - pos);
        if (tag_size == 0 || tag_size > 3)
            return;
        uint32_t length = 0;
        int n = tlv_readlen(p + pos + tag_size, size - pos - tag_size, &length);
        size_t header = tag_size + (size_t)n;
        if (n == 0 || length > size - pos - header)
            return;
        uint32_t tag = 0;
        for (size_t i = 0; i < tag_size; i++)
            tag = tag << 8 | p[pos + i];
        const uint8_t *value = p + pos + header;
        if (p[pos] & 0x20) {
            collect(value, length, depth + 1);
        } else if (key_data_tag(tag)) {
            char t[5];
            tag_string(tag, t);
            tlvPutData(t, value, length);
        }
        pos += header + length;
    }
}

/* A pool value into out (capacity 256): its length, or -1 when absent. */
int fetch(const char *tag, const char *name, uint8_t *out)
{
    uint32_t len = 0;
    uint32_t have = tlvGetDataLen(tag);
    if (have == 0)
        return -1;
    if (have > 256) {
        VQX_LOG("%sNot enough room to copy the data. Available: %d, needed %d\n", 256, (int)have);
        return -1;
    }
    int rc = tlvGetData(tag, out, 256, &len);
    if (rc != 0) {
        VQX_LOG("%stag %s - tlvGetData error = %d\n", name, rc);
        return -1;
    }
    return (int)len;
}

/* The CA key of RID and index from capkeys.cfg. 0, 1 none, 2 too long. */
int getCAPK(const uint8_t rid[5], uint8_t index, EmvCryptoPublicKey *key)
{
    CAPKEntry *keys = nullptr;
    int count = 0;
    if (createCAPKeys(CAPKEYS_FILE, &keys, &count) != 0)
        return 1;
    int rc = 1;
    for (int i = 0; i < count; i++) {
        const CAPKEntry &e = keys[i];
        if (memcmp(e.rid, rid, 5) != 0 || e.index != index)
            continue;
        int length = (int16_t)e.modulus_bits / 8;
        if (length <= 0 || length > 256) {
            VQX_LOG("%sNot enough memory inside key->mod, Available: %d, Needed: %d\n", 256,
                    length);
            rc = 2;
            break;
        }
        memset(key, 0, sizeof *key);
        key->modulus_length = (uint32_t)length;
        memcpy(key->modulus, e.modulus, (size_t)length);
        key->exponent_length = e.exponent[0] == 0x03 ? 1 : 3;
        memcpy(key->exponent, e.exponent, key->exponent_length);
        key->key_algorithm = 0x01;
        key->hash_algorithm = 0x01;
        rc = 0;
        break;
    }
    releaseCAPKeys(keys, count);
    if (rc != 0) {
        VQX_LOG("%sError loading CAPKey %02X\n", index);
        debug_buffer("for RID ", rid, 5);
    }
    return rc;
}

/* True when the certificate's expiry MMYY (BCD) is the current month or
 * later. */
bool not_expired(const uint8_t mmyy[2])
{
    auto bcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); };
    if ((mmyy[0] >> 4) > 9 || (mmyy[0] & 0x0F) > 9 || (mmyy[1] >> 4) > 9 || (mmyy[1] & 0x0F) > 9)
        return false;
    int month = bcd(mmyy[0]), year = 2000 + bcd(mmyy[1]);
    if (month < 1 || month > 12)
        return false;
    time_t now = (time_t)(timestamp_getrealtime() / 1000000000);
    struct tm t;
    gmtime_r(&now, &t);
    int this_month = (t.tm_year + 1900) * 12 + t.tm_mon;
    return year * 12 + (month - 1) >= this_month;
}

/* The SHA-1 over the recovered certificate from its format byte to the end
 * of its key field, the remainder and the exponent, compared with the hash
 * the certificate carries. */
bool hash_ok(const uint8_t *c, uint32_t n, const uint8_t *remainder, uint32_t remainder_length,
             const uint8_t *exponent, uint32_t exponent_length)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digest_length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, c + 1, n - 22) == 1 &&
              (remainder_length == 0 || EVP_DigestUpdate(ctx, remainder, remainder_length) == 1) &&
              EVP_DigestUpdate(ctx, exponent, exponent_length) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &digest_length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok && digest_length == 20 && memcmp(digest, c + n - 21, 20) == 0;
}

void check_lengths(const EmvCryptoPublicKey &key)
{
    if (key.modulus_length == 0)
        VQX_LOG("%sMOD len is 0 - ERROR\n");
    if (key.exponent_length == 0)
        VQX_LOG("%sEXP len is 0 - ERROR\n");
}

/* The key of a certificate recovered with signer: format, expiry and (when
 * check_hash) the hash checked. 0, 1 not recovered, 2 not valid. */
int certified_key(const EmvCryptoPublicKey &signer, const uint8_t *cert, int cert_length,
                  int offset, uint8_t format, bool check_hash, const uint8_t *exponent,
                  int exponent_length, const uint8_t *remainder, int remainder_length,
                  const char *what, EmvCryptoPublicKey *key)
{
    uint8_t recovered[288];
    uint32_t n = sizeof recovered;
    int rc = emv_crypto_decrypt(&signer, cert, (uint32_t)cert_length, recovered, &n);
    if (rc != 0) {
        VQX_LOG("%semv_crypto_decrypt(&CAPubKey... error = %d\n", rc);
        return 1;
    }
    memset(key, 0, sizeof *key);
    rc = extract_key(recovered, n, offset, exponent, (uint32_t)exponent_length, remainder,
                     (uint32_t)remainder_length, key);
    if (rc != 0) {
        VQX_LOG("%s%s extract error %d\n", what, rc);
        return rc;
    }
    const uint8_t *expiry = recovered + 6 + offset;
    if (recovered[1] != format || !not_expired(expiry) ||
        (check_hash && !hash_ok(recovered, n, remainder, (uint32_t)remainder_length, exponent,
                                (uint32_t)exponent_length))) {
        VQX_LOG("%s%s certificate not valid\n", what);
        return 2;
    }
    check_lengths(*key);
    return 0;
}

/* Answers NAD 01, no data, SW FF sw2. */
void fail(ResponseBlock *resp, uint8_t sw2)
{
    resp->NAD = 0x01;
    resp->len = 0;
    set_sw(resp, 0xFF, sw2);
}

/* The last two bytes of the answer become the status word. */
void moveSW1SW2(ResponseBlock *resp, const uint8_t *answer, int n)
{
    if (n < 2) {
        VQX_LOG("%s%s: no room to shift SW1SW2 (Response->Length = %d)\n", "moveSW1SW2", n);
        return;
    }
    memcpy(resp->data, answer, (size_t)(n - 2));
    resp->len = n - 2;
    set_sw(resp, answer[n - 2], answer[n - 1]);
}

/* The whole answer, status word included, as EE {DFAE02, DFAE03}; FF 00
 * when it cannot be encrypted. The block carries the card's status word, or,
 * on a production terminal, 6F 00 (no precise diagnosis) when the answer does
 * not end in one: its last two bytes are then data, which leave only inside
 * the envelope. */
void encryptResponse(ResponseBlock *resp, const uint8_t *answer, int n)
{
    mbuf out = {MBUF_BUFFER, 1, 0, sizeof resp->data, resp->data};
    if (P2PE_Encrypt_Template(answer, (uint32_t)n, &out) != 0) {
        explicit_bzero(resp->data, sizeof resp->data);
        resp->len = 0;
        set_sw(resp, 0xFF, 0x00);
        return;
    }
    resp->len = (int32_t)mbuf_size(&out);
    if (Environment.sred_enforced && !SRED_CardAnswerEndsInStatusWord(answer, (size_t)n))
        set_sw(resp, 0x6F, 0x00);
    else
        set_sw(resp, answer[n - 2], answer[n - 1]);
    enableTxTagMasking();
}

/* An answer (n >= 2) the filter would pass in plain. On a production
 * terminal it leaves in plain only when it ends in a status word and is shown
 * free of card data as the NFC pass-through judges it
 * (SRED_CardAnswerMayHoldCardData): else it goes out encrypted, any data
 * answering a window command, data that hold a card data tag, do not read
 * whole as BER-TLV or hold a run of 12 or more digits, and an answer whose
 * last two bytes are data. On a test terminal, under SRED, one whose data
 * (less its last two bytes) hold card data tags or are not TLV goes out
 * encrypted. */
void answerPlainOrEncrypted(ResponseBlock *resp, const uint8_t *apdu, int apdu_length,
                            const uint8_t *answer, int n)
{
    bool seal = Environment.sred_enforced
                    ? !SRED_CardAnswerEndsInStatusWord(answer, (size_t)n) ||
                          SRED_CardAnswerMayHoldCardData(apdu, (size_t)apdu_length, answer,
                                                         (size_t)n)
                    : n > 2 && SRED_RestrictedData(answer, (size_t)n - 2);
    if (seal)
        encryptResponse(resp, answer, n);
    else
        moveSW1SW2(resp, answer, n);
}

} // namespace

void parseResponse(const uint8_t *answer, uint32_t length)
{
    if (length == 0 || (answer[0] != 0x6F && answer[0] != 0x70))
        return;
    collect(answer, length, 0);
}

int extract_key(const uint8_t *c, uint32_t n, int offset, const uint8_t *exponent,
                uint32_t exponent_length, const uint8_t *remainder, uint32_t remainder_length,
                EmvCryptoPublicKey *key)
{
    if (n < (uint32_t)offset + 36 || c[0] != 0x6A || c[n - 1] != 0xBC) {
        VQX_LOG("%sWrong header or trailer\n");
        return 2;
    }
    if (exponent_length > 3) {
        VQX_LOG("%sNot enough memory to copy Exponent, Available: %d, needed: %d\n", 3,
                (int)exponent_length);
        return 2;
    }
    memcpy(key->exponent, exponent, exponent_length);
    key->exponent_length = exponent_length;
    key->hash_algorithm = c[offset + 11];
    key->key_algorithm = c[offset + 12];
    uint32_t k = c[offset + 13];
    const uint8_t *field = c + offset + 15;
    uint32_t f = n - (uint32_t)offset - 36;
    uint32_t r = remainder == nullptr ? 0 : remainder_length;
    if (k < r || k > sizeof key->modulus) {
        VQX_LOG("%sCard has invalid data: pub_key_calc = %d, loc_dob_Rem->len = %d, "
                "pub_key_len_recov = %d\n",
                (int)f, (int)r, (int)k);
        return 2;
    }
    if (k - r < f) {
        for (uint32_t i = k - r; i < f; i++)
            if (field[i] != 0xBB) {
                VQX_LOG("%s%s: Invalid padding bytes(%d - 0x%02X).\n", "extract_key", (int)i,
                        field[i]);
                return 2;
            }
        memcpy(key->modulus, field, k - r);
    } else if (k != f + r) {
        VQX_LOG("%sCard has invalid data: pub_key_calc = %d, loc_dob_Rem->len = %d, "
                "pub_key_len_recov = %d\n",
                (int)f, (int)r, (int)k);
        return 2;
    } else {
        memcpy(key->modulus, field, f);
    }
    if (r > 0)
        memcpy(key->modulus + (k - r), remainder, r);
    key->modulus_length = k;
    return 0;
}

int JMUPS_EncipherPIN(void)
{
    VQX_LOG("%sJMUPS_EncipherPIN()\n");
    uint8_t aid[256], index[256];
    if (fetch("\x84", "84", aid) < 5) {
        VQX_LOG("%sMissing TAG_DEDICATED_FILE_NAME\n");
        return 1;
    }
    if (fetch("\x8F", "8F", index) < 1) {
        VQX_LOG("%sMissing TAG_CARD_CA_PUBLIC_KEY_INDEX\n");
        return 1;
    }
    EmvCryptoPublicKey ca = {};
    int rc = getCAPK(aid, index[0], &ca);
    if (rc != 0)
        return rc;
    check_lengths(ca);
    uint8_t cert[256], exponent[256], remainder[256];
    int cert_length = fetch("\x90", "90", cert);
    if (cert_length < 0) {
        VQX_LOG("%sMissing TAG_ISSUER_PK_CERTIFICATE\n");
        return 1;
    }
    int exponent_length = fetch("\x9F\x32", "9F32", exponent);
    if (exponent_length < 0) {
        VQX_LOG("%sMissing TAG_ISSUER_PK_EXPONENT\n");
        return 1;
    }
    int remainder_length = fetch("\x92", "92", remainder);
    EmvCryptoPublicKey issuer = {};
    rc = certified_key(ca, cert, cert_length, 0, 0x02, true, exponent, exponent_length,
                       remainder_length > 0 ? remainder : nullptr,
                       remainder_length > 0 ? remainder_length : 0, "ISSPubKey", &issuer);
    if (rc != 0)
        return rc;
    /* The PIN encipherment key when the card has one, else the ICC key. Its
     * hash covers the static data only for the ICC key, which this terminal
     * does not keep: that one is checked for format and expiry. */
    bool pin_key = tlvGetDataLen("\x9F\x2D") > 0;
    const char *const *tags;
    static const char *const pin_tags[] = {"\x9F\x2D", "\x9F\x2E", "\x9F\x2F"};
    static const char *const icc_tags[] = {"\x9F\x46", "\x9F\x47", "\x9F\x48"};
    tags = pin_key ? pin_tags : icc_tags;
    cert_length = fetch(tags[0], pin_key ? "9F2D" : "9F46", cert);
    if (cert_length < 0) {
        VQX_LOG("%sMissing mandatory Public keys\n");
        return 1;
    }
    exponent_length = fetch(tags[1], pin_key ? "9F2E" : "9F47", exponent);
    if (exponent_length < 0) {
        VQX_LOG(pin_key ? "%sMissing TAG_ICC_PIN_ENCIPHERMENT_PK_EXPONENT\n"
                        : "%sMissing TAG_ICC_PUBLIC_KEY_EXPONENT\n");
        return 1;
    }
    remainder_length = fetch(tags[2], pin_key ? "9F2F" : "9F48", remainder);
    EmvCryptoPublicKey icc = {};
    rc = certified_key(issuer, cert, cert_length, 6, 0x04, pin_key, exponent, exponent_length,
                       remainder_length > 0 ? remainder : nullptr,
                       remainder_length > 0 ? remainder_length : 0, "IccKeyInfo", &icc);
    if (rc != 0)
        return rc;
    uint8_t challenge[256];
    if (fetch("\x9F\x37", "9F37", challenge) != 8) {
        VQX_LOG("%sMissing TAG_UNPREDICTABLE_NUMBER\n");
        return 1;
    }
    uint8_t out[EMV_CRYPTO_MAX_MODULUS];
    rc = eagle_encipherPinBlock(&icc, challenge, out);
    explicit_bzero(out, sizeof out);
    return rc;
}

void Card_APDU(ResponseBlock *resp, const CommandBlock *cmd)
{
    /* The block's information field is the APDU as the host sent it, LEN
     * bytes long. */
    uint8_t apdu[5 + 256 + 1];
    int length = 4;
    apdu[0] = cmd->CLA;
    apdu[1] = cmd->INS;
    apdu[2] = cmd->P1;
    apdu[3] = cmd->P2;
    if (cmd->LEN == 5) {
        apdu[length++] = cmd->Le;
    } else if (cmd->LEN > 5) {
        apdu[length++] = cmd->Lc;
        memcpy(apdu + length, cmd->data, cmd->Lc);
        length += cmd->Lc;
        if (cmd->LEN == cmd->Lc + 6)
            apdu[length++] = cmd->Le;
    }
    bool iso = cmd->CLA == 0x00;
    if (iso && cmd->INS == 0x20 && cmd->P2 == 0x88) {
        int rc = JMUPS_EncipherPIN();
        if (rc != 0) {
            VQX_LOG("%sCard_APDU filterCommand error %dd | 0x%02X\n", rc, rc & 0xFF);
            fail(resp, (uint8_t)(rc & 0xFF));
            return;
        }
    }
    uint8_t answer[kAnswerCapacity + 256];
    int n = kAnswerCapacity;
    int rc = ICC_Transmit(apdu, length, answer, &n);
    if (rc != 0 || n < 2) {
        VQX_LOG("%sCard_APDU error %dd | 0x%02X\n", rc, rc & 0xFF);
        fail(resp, 0x00);
        return;
    }
    resp->NAD = 0x11;
    /* Every answer is logged with its card data masked (all of it when it is
     * not TLV). */
    enableTxTagMasking();
    if (!iso) {
        answerPlainOrEncrypted(resp, apdu, length, answer, n);
        explicit_bzero(answer, sizeof answer);
        return;
    }
    switch (cmd->INS) {
    case 0xA4:
        parseResponse(answer, (uint32_t)n - 2);
        answerPlainOrEncrypted(resp, apdu, length, answer, n);
        break;
    case 0xB2:
        parseResponse(answer, (uint32_t)n - 2);
        encryptResponse(resp, answer, n);
        break;
    case 0x84:
        tlvPutData("\x9F\x37", answer, (uint32_t)n - 2);
        encryptResponse(resp, answer, n);
        break;
    case 0x20: {
        /* The data of the last offline PIN command goes in front. */
        uint8_t joined[kAnswerCapacity + 256];
        int saved = getOfflinePINCommandData(joined, kAnswerCapacity);
        if (saved < 0)
            saved = 0;
        memcpy(joined + saved, answer, (size_t)n);
        parseResponse(joined, (uint32_t)(saved + n - 2));
        encryptResponse(resp, joined, saved + n);
        explicit_bzero(joined, sizeof joined);
        break;
    }
    default:
        answerPlainOrEncrypted(resp, apdu, length, answer, n);
        break;
    }
    explicit_bzero(answer, sizeof answer);
}
