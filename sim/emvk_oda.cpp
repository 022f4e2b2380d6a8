/*
 * The simulated contact kernel's offline data authentication (see emvk.h):
 * static (SDA), dynamic (DDA) and combined (CDA) data authentication with the
 * CA keys handed in PARAMS and the card's certificates, as EMV Book 2 lays them
 * out. The strongest method that both the card (AIP) and the terminal
 * (9F33) support is used; under CDA the ICC key is recovered here and the
 * signatures are checked with each cryptogram.
 *
 * A recovered certificate is checked field by field: the issuer identifier
 * against the leading PAN digits, the ICC certificate's PAN against 5A, both
 * expiry dates against today on the core's clock, the hash and public key
 * algorithm indicators, and the issuer certificate against the terminal's
 * revocation list (DFDF01). Each failure fails the method in the TVR; data the
 * card should have given and did not also set "ICC data missing".
 */
#include "sim/emvk.h"

#include "core/timestamp.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

namespace {

/* How a step of the authentication ended: a certificate that does not recover
 * to one is a format error, handed to the driver; data the card did not give
 * set "ICC data missing" besides the method's failure. */
enum { kMissing = -3, kFormatError = -2, kFailed = -1 };

/* The only hash algorithm (SHA-1) and public key algorithm (RSA) indicator. */
const uint8_t kSha1 = 0x01, kRsa = 0x01;

/* Recovers a certificate (6A | ... | hash | BC) with a public key and checks
 * its header, trailer and format. */
int open_certificate(const bytes &modulus, const bytes &exponent, const bytes *certificate,
                     uint8_t format, bytes *out)
{
    if (certificate == nullptr || modulus.empty() || certificate->size() != modulus.size())
        return kFailed;
    if (emv_rsa(modulus, exponent, certificate->data(), certificate->size(), out) != 0)
        return kFailed;
    const bytes &x = *out;
    if (x.size() < 22 || x[0] != 0x6A || x.back() != 0xBC || x[1] != format)
        return kFormatError;
    return 0;
}

/* The hash of a recovered certificate over its body and extra. */
bool hash_holds(const bytes &x, const bytes &extra)
{
    bytes hashed(x.begin() + 1, x.end() - 21);
    hashed.insert(hashed.end(), extra.begin(), extra.end());
    return emv_sha1(hashed) == bytes(x.end() - 21, x.end() - 1);
}

int recover(const bytes &modulus, const bytes &exponent, const bytes *certificate,
            uint8_t format, const bytes &extra, bytes *out)
{
    int rc = open_certificate(modulus, exponent, certificate, format, out);
    return rc != 0 ? rc : hash_holds(*out, extra) ? 0 : kFailed;
}

/* The key held in a recovered public key certificate: the field from at (the
 * key length at at - 2), completed by the remainder when the key is longer
 * than the field. kMissing when the remainder is needed and the card gave
 * none; kFailed when the certificate is too short to hold a field or the parts
 * do not make up the stated length. */
int certified_key(const bytes &x, size_t at, const bytes *remainder, bytes *key)
{
    if (x.size() < at + 21 + 1)
        return kFailed;
    size_t length = x[at - 2];
    size_t field = x.size() - at - 21;
    if (length > field && remainder == nullptr)
        return kMissing;
    key->assign(x.begin() + (long)at, x.begin() + (long)(at + std::min(length, field)));
    if (length > field)
        key->insert(key->end(), remainder->begin(), remainder->end());
    return key->size() == length ? 0 : kFailed;
}

bytes get_or_empty(const emv_context *ctx, uint32_t tag)
{
    const bytes *v = emvk_get(ctx, tag);
    return v ? *v : bytes();
}

/* The digits of compressed numeric data (cn), up to the first F. */
std::string cn_digits(const bytes &b)
{
    std::string out;
    for (uint8_t x : b)
        for (uint8_t nibble : {(uint8_t)(x >> 4), (uint8_t)(x & 0x0F)}) {
            if (nibble == 0x0F)
                return out;
            out.push_back((char)('0' + nibble));
        }
    return out;
}

/* True when the first F of cn data is followed by F only. */
bool padded_with_f(const bytes &b)
{
    bool padding = false;
    for (uint8_t x : b)
        for (uint8_t nibble : {(uint8_t)(x >> 4), (uint8_t)(x & 0x0F)}) {
            if (padding && nibble != 0x0F)
                return false;
            padding = nibble == 0x0F;
        }
    return true;
}

/* A certificate's expiry date (MMYY) against today on the core's clock: valid
 * to the end of its month; years 50 to 99 are 19YY. */
bool certificate_expired(const unsigned char mmyy[2])
{
    unsigned mm = (mmyy[0] >> 4) * 10u + (mmyy[0] & 15u);
    unsigned yy = (mmyy[1] >> 4) * 10u + (mmyy[1] & 15u);
    time_t now = (time_t)(timestamp_getrealtime() / 1000000000);
    struct tm today {};
    gmtime_r(&now, &today);
    unsigned expiry = ((yy < 50 ? 2000 : 1900) + yy) * 100 + mm;
    unsigned month = (unsigned)(today.tm_year + 1900) * 100 + (unsigned)today.tm_mon + 1;
    return mm < 1 || mm > 12 || expiry < month;
}

/* Whether the terminal's revocation list (DFDF01: RID, CA key index and
 * certificate serial number, 9 bytes an entry) holds the issuer certificate. */
bool revoked(const emv_context *ctx, const bytes &rid, uint8_t index, const unsigned char serial[3])
{
    const bytes *list = emvk_get(ctx, 0xDFDF01);
    bytes wanted = rid;
    wanted.push_back(index);
    wanted.insert(wanted.end(), serial, serial + 3);
    for (size_t i = 0; list && i + 9 <= list->size(); i += 9)
        if (std::equal(wanted.begin(), wanted.end(), list->begin() + (long)i))
            return true;
    return false;
}

/* The issuer's public key through the CA key of the AID's RID and 8F, with the
 * checks of the recovered issuer certificate. */
int issuer_key(emv_context *ctx, bytes *modulus, bytes *exponent)
{
    const bytes *aid = emvk_get(ctx, 0x9F06);
    const bytes *index = emvk_get(ctx, 0x8F);
    const bytes *certificate = emvk_get(ctx, 0x90);
    if (index == nullptr || certificate == nullptr || emvk_get(ctx, 0x9F32) == nullptr)
        return kMissing;
    if (aid == nullptr || aid->size() < 5 || index->size() != 1)
        return kFailed;
    bytes rid(aid->begin(), aid->begin() + 5);
    const CAPKEntry *ca = nullptr;
    for (int i = 0; ctx->params && i < ctx->params->num_keys; i++) {
        const CAPKEntry &k = ctx->params->capkeys[i];
        if (k.rid && memcmp(k.rid, rid.data(), 5) == 0 && k.index == (*index)[0])
            ca = &k;
    }
    if (ca == nullptr)
        return kFailed;
    bytes ca_modulus(ca->modulus, ca->modulus + ca->modulus_bits / 8);
    bytes ca_exponent(ca->exponent, ca->exponent + (ca->exponent[0] == 0x03 ? 1 : 3));
    bytes exponent_of_issuer = get_or_empty(ctx, 0x9F32);
    bytes extra = get_or_empty(ctx, 0x92);
    extra.insert(extra.end(), exponent_of_issuer.begin(), exponent_of_issuer.end());
    bytes x;
    int rc = open_certificate(ca_modulus, ca_exponent, certificate, 0x02, &x);
    if (rc != 0)
        return rc;
    rc = certified_key(x, 15, emvk_get(ctx, 0x92), modulus);
    if (rc == kMissing || !hash_holds(x, extra))
        return rc == kMissing ? kMissing : kFailed;
    if (rc != 0)
        return rc;
    /* 6A 02 | issuer identifier (4) | expiry MMYY | serial (3) | hash algorithm |
     * key algorithm | key length | exponent length | key ... */
    bytes issuer_id(x.begin() + 2, x.begin() + 6);
    std::string id = cn_digits(issuer_id), digits = cn_digits(get_or_empty(ctx, 0x5A));
    if (id.size() < 3 || !padded_with_f(issuer_id) || digits.compare(0, id.size(), id) != 0)
        return kFailed;
    if (certificate_expired(&x[6]) || revoked(ctx, rid, (*index)[0], &x[8]))
        return kFailed;
    if (x[11] != kSha1 || x[12] != kRsa)
        return kFailed;
    *exponent = exponent_of_issuer;
    return 0;
}

/* The static data to authenticate: the records flagged in the AFL, and the
 * AIP when the card's tag list (9F4A) names it. A list naming anything else
 * fails the authentication. */
bool signed_static_data(const emv_context *ctx, bytes *data)
{
    *data = ctx->static_data;
    const bytes *list = emvk_get(ctx, 0x9F4A);
    const bytes *aip = emvk_get(ctx, 0x82);
    if (list == nullptr)
        return true;
    if (*list != bytes{0x82} || aip == nullptr)
        return false;
    data->insert(data->end(), aip->begin(), aip->end());
    return true;
}

/* A key pair of the card certified by the issuer (cert_tag with its exponent
 * and remainder): the ICC key (9F46), whose hash also covers the static data,
 * or the PIN encipherment key (9F2D), whose hash covers its key alone. The
 * recovered certificate's PAN must be the card's, its date current and its
 * algorithms known. */
int card_key(emv_context *ctx, uint32_t cert_tag, uint32_t exponent_tag, uint32_t remainder_tag,
             bool over_static_data, bytes *key, bytes *exponent)
{
    if (emvk_get(ctx, cert_tag) == nullptr || emvk_get(ctx, exponent_tag) == nullptr)
        return kMissing;
    bytes n, e;
    int rc = issuer_key(ctx, &n, &e);
    if (rc != 0)
        return rc;
    *exponent = get_or_empty(ctx, exponent_tag);
    bytes extra = get_or_empty(ctx, remainder_tag);
    extra.insert(extra.end(), exponent->begin(), exponent->end());
    bytes sda;
    if (over_static_data && !signed_static_data(ctx, &sda))
        return kFailed;
    extra.insert(extra.end(), sda.begin(), sda.end());
    bytes x;
    rc = open_certificate(n, e, emvk_get(ctx, cert_tag), 0x04, &x);
    if (rc != 0)
        return rc;
    /* 6A 04 | PAN (10) | expiry MMYY | serial (3) | hash algorithm | key
     * algorithm | key length | exponent length | key ... */
    rc = certified_key(x, 21, emvk_get(ctx, remainder_tag), key);
    if (rc == kMissing || !hash_holds(x, extra))
        return rc == kMissing ? kMissing : kFailed;
    if (rc != 0)
        return rc;
    bytes certified_pan(x.begin() + 2, x.begin() + 12);
    if (!padded_with_f(certified_pan) ||
        cn_digits(certified_pan) != cn_digits(get_or_empty(ctx, 0x5A)))
        return kFailed;
    if (certificate_expired(&x[12]) || x[17] != kSha1 || x[18] != kRsa)
        return kFailed;
    return 0;
}

int icc_key(emv_context *ctx)
{
    bytes key, exponent;
    int rc = card_key(ctx, 0x9F46, 0x9F47, 0x9F48, true, &key, &exponent);
    if (rc != 0)
        return rc;
    ctx->icc_modulus = key;
    ctx->icc_exponent = exponent;
    return 0;
}

int sda(emv_context *ctx)
{
    if (emvk_get(ctx, 0x93) == nullptr)
        return kMissing;
    bytes n, e;
    int rc = issuer_key(ctx, &n, &e);
    bytes data, x;
    if (rc == 0 && !signed_static_data(ctx, &data))
        rc = kFailed;
    if (rc == 0)
        rc = recover(n, e, emvk_get(ctx, 0x93), 0x03, data, &x);
    /* 6A 03 | hash algorithm | data authentication code (2) | pad ... */
    if (rc == 0 && x[2] != kSha1)
        rc = kFailed;
    if (rc == 0)
        emvk_set(ctx, 0x9F45, bytes(x.begin() + 3, x.begin() + 5), 'C');
    return rc;
}

int dda(emv_context *ctx)
{
    int rc = icc_key(ctx);
    if (rc != 0)
        return rc;
    const bytes *ddol = emvk_get(ctx, 0x9F49);
    bytes data = emvk_dol_data(ctx, ddol ? *ddol : bytes{0x9F, 0x37, 0x04});
    unsigned sw = 0;
    bytes answer = emvk_command(ctx, {0x00, 0x88, 0x00, 0x00}, data, true, &sw);
    bytes signature;
    if (sw != 0x9000 || answer.empty())
        return kFailed;
    if (answer[0] == 0x80) { /* format 1: the signature alone */
        const unsigned char *p = answer.data(), *end = p + answer.size(), *v = nullptr;
        uint32_t tag = 0, length = 0;
        if (TLV_decode_tlv(&p, end, &tag, &length, &v) != 0)
            return kFailed;
        signature.assign(v, v + length);
    } else if (answer[0] != 0x77 || !emvk_find(answer, 0x9F4B, &signature)) {
        return kFailed;
    }
    /* A signature that does not recover is a failed DDA, not a certificate
     * format error. */
    bytes x;
    if (recover(ctx->icc_modulus, ctx->icc_exponent, &signature, 0x05, data, &x) != 0)
        return kFailed;
    size_t ldd = x[3];
    if (ldd >= 1 && ldd + 4 <= x.size() - 21 && x[4] >= 2 && (size_t)x[4] + 1 <= ldd)
        emvk_set(ctx, 0x9F4C, bytes(x.begin() + 5, x.begin() + 5 + x[4]), 'C');
    return 0;
}

} // namespace

int emvk_recover_icc_key(emv_context *ctx)
{
    return ctx->icc_modulus.empty() ? (icc_key(ctx) == 0 ? 0 : -1) : 0;
}

int emvk_recover_pin_key(emv_context *ctx, bytes *modulus, bytes *exponent)
{
    if (emvk_get(ctx, 0x9F2D) == nullptr) {
        if (emvk_recover_icc_key(ctx) != 0)
            return -1;
        *modulus = ctx->icc_modulus;
        *exponent = ctx->icc_exponent;
        return 0;
    }
    /* The card named a key for its PIN: that one or none. */
    return card_key(ctx, 0x9F2D, 0x9F2E, 0x9F2F, false, modulus, exponent) == 0 ? 0 : -1;
}

int emvk_offline_data_authentication(emv_context *ctx)
{
    const bytes *aip = emvk_get(ctx, 0x82);
    const bytes *caps = emvk_get(ctx, 0x9F33);
    uint8_t card = aip && !aip->empty() ? (*aip)[0] : 0;
    uint8_t terminal = caps && caps->size() == 3 ? (*caps)[2] : 0xC8;
    /* The strongest method both sides support. */
    if ((card & 0x01) && (terminal & 0x08))
        ctx->oda_method = EMV_ODA_CDA;
    else if ((card & 0x20) && (terminal & 0x40))
        ctx->oda_method = EMV_ODA_DDA;
    else if ((card & 0x40) && (terminal & 0x80))
        ctx->oda_method = EMV_ODA_SDA;
    else
        ctx->oda_method = EMV_ODA_NONE;
    if (ctx->oda_method == EMV_ODA_NONE) {
        emvk_tvr(ctx, 1, 0x80); /* not performed */
        return EMV_OK;
    }
    if (ctx->oda_method == EMV_ODA_SDA)
        emvk_tvr(ctx, 1, 0x02); /* SDA selected */
    int rc = ctx->oda_method == EMV_ODA_CDA   ? icc_key(ctx)
             : ctx->oda_method == EMV_ODA_DDA ? dda(ctx)
                                              : sda(ctx);
    emvk_tsi(ctx, 1, 0x80);
    if (rc == kFormatError)
        return EMV_RESULT_INVALID_FORMAT;
    if (rc == kMissing)
        emvk_tvr(ctx, 1, 0x20); /* ICC data missing */
    ctx->cda = ctx->oda_method == EMV_ODA_CDA && rc == 0;
    if (rc != 0)
        emvk_tvr(ctx, 1, ctx->oda_method == EMV_ODA_CDA   ? 0x04
                         : ctx->oda_method == EMV_ODA_DDA ? 0x08
                                                          : 0x40);
    return EMV_OK;
}

bool emvk_cda_verify(emv_context *ctx, const bytes &answer)
{
    const bytes *sdad = emvk_get(ctx, 0x9F4B);
    const bytes *cid = emvk_get(ctx, 0x9F27);
    const bytes *un = emvk_get(ctx, 0x9F37);
    if (sdad == nullptr || cid == nullptr || cid->size() != 1 || un == nullptr)
        return false;
    bytes x;
    if (recover(ctx->icc_modulus, ctx->icc_exponent, sdad, 0x05, *un, &x) != 0)
        return false;
    /* 6A 05 01 LDD | ICC dynamic data | pad | hash | BC; the dynamic data:
     * number length, number, CID, cryptogram, transaction data hash. */
    size_t ldd = x[3];
    if (ldd + 4 > x.size() - 21 || ldd < 1)
        return false;
    bytes dynamic(x.begin() + 4, x.begin() + 4 + (long)ldd);
    size_t n = dynamic[0];
    if (n < 2 || n > 8 || dynamic.size() < 1 + n + 1 + 8 + 20 || dynamic[1 + n] != (*cid)[0])
        return false;
    /* The transaction data hash: PDOL and CDOL data, then the answer's objects
     * in their order, all but the signature. */
    bytes hashed = ctx->signed_data;
    const unsigned char *p = answer.data(), *end = p + answer.size();
    uint32_t tag = 0, length = 0;
    const unsigned char *value = nullptr;
    if (TLV_decode_tlv(&p, end, &tag, &length, &value) != 0 || tag != 0x77)
        return false;
    const unsigned char *q = value, *qend = value + length;
    while (q < qend) {
        const unsigned char *at = q;
        if (TLV_decode_tlv(&q, qend, &tag, &length, &value) != 0)
            return false;
        if (tag != 0x9F4B)
            hashed.insert(hashed.end(), at, q);
    }
    const unsigned char *hash = dynamic.data() + 1 + n + 1 + 8;
    if (emv_sha1(hashed) != bytes(hash, hash + 20))
        return false;
    emvk_set(ctx, 0x9F4C, bytes(dynamic.begin() + 1, dynamic.begin() + 1 + (long)n), 'C');
    emvk_set(ctx, 0x9F26, bytes(dynamic.begin() + 2 + (long)n, dynamic.begin() + 10 + (long)n),
             'C');
    return true;
}
