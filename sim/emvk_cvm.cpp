/*
 * The simulated contact kernel's cardholder verification (see emvk.h): the
 * card's CVM list with its conditions; offline plaintext and enciphered PIN
 * (under the ICC PIN encipherment key when the card gives 9F2D, else under the
 * ICC key) through callback_get_pin and callback_set_status with the card's try counter;
 * online PIN and signature handed back to the driver; no CVM.
 *
 * The PIN never passes here: the application's PIN entry leaves it in the secure
 * PIN store, and the card reader layer completes the VERIFY from there.
 */
#include "sim/emvk.h"

#include "platform/emv_util.h"

namespace {

enum Outcome { Ok, Failed, Cancelled, CardLost };

uint32_t be32(const bytes &b, size_t at)
{
    return (uint32_t)(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
}

/* The CVM codes this kernel knows (bits 6-1 of a rule). */
bool recognised(uint8_t code)
{
    return code <= 0x05 || code == 0x1E || code == 0x1F;
}

/* Terminal capabilities byte 2 (9F33). */
uint8_t cvm_capabilities(const emv_context *ctx)
{
    const bytes *caps = emvk_get(ctx, 0x9F33);
    return caps && caps->size() == 3 ? (*caps)[1] : 0xF8;
}

/* The capability bit of the PIN a CVM needs (0: none). */
uint8_t pin_capability(uint8_t code)
{
    switch (code) {
    case 0x01:
    case 0x03: return 0x80; /* plaintext PIN for ICC verification */
    case 0x02: return 0x40; /* enciphered PIN for online verification */
    case 0x04:
    case 0x05: return 0x10; /* enciphered PIN for offline verification */
    default: return 0;
    }
}

bool terminal_supports(const emv_context *ctx, uint8_t code)
{
    uint8_t c = cvm_capabilities(ctx);
    uint8_t pin = pin_capability(code);
    bool signature = code == 0x03 || code == 0x05 || code == 0x1E;
    if (!recognised(code) || (pin && !(c & pin)) || (signature && !(c & 0x20)))
        return false;
    return code != 0x1F || (c & 0x08);
}

bool condition(const emv_context *ctx, uint8_t cond, uint8_t code, uint32_t x, uint32_t y)
{
    const bytes *type = emvk_get(ctx, 0x9C);
    uint8_t t = type && type->size() == 1 ? (*type)[0] : 0x00;
    const bytes *app_currency = emvk_get(ctx, 0x9F42);
    const bytes *currency = emvk_get(ctx, 0x5F2A);
    bool same_currency = app_currency && currency && *app_currency == *currency;
    uint64_t amount = emvk_bcd(emvk_get(ctx, 0x9F02));
    switch (cond) {
    case 0x00: return true;
    case 0x01: return false; /* the terminal is attended */
    case 0x02: return t != 0x01 && t != 0x09;
    case 0x03: return terminal_supports(ctx, code);
    case 0x04: return t == 0x01;
    case 0x05: return t == 0x09;
    case 0x06: return same_currency && amount < x;
    case 0x07: return same_currency && amount > x;
    case 0x08: return same_currency && amount < y;
    case 0x09: return same_currency && amount > y;
    default: return false;
    }
}

int tries_left(emv_context *ctx)
{
    unsigned sw = 0;
    bytes answer = emvk_command(ctx, {0x80, 0xCA, 0x9F, 0x17}, {}, true, &sw);
    if (sw != 0x9000 || answer.size() != 4)
        return -1; /* unknown: the card does not tell */
    return answer[3];
}

/* Asks the application for the PIN: Ok with *length digits entered,
 * Cancelled, or Failed (bypassed, or the PIN pad failed to deliver a PIN:
 * failed() runs first) with the TVR bit set. */
template <typename Failed_> Outcome ask_pin(emv_context *ctx, int *length, Failed_ failed)
{
    unsigned char pin[16];
    *length = 12;
    int rc = ctx->params->callback_get_pin(pin, length);
    if (rc == EMV_PIN_CANCELLED)
        return Cancelled;
    if (rc == EMV_PIN_BYPASSED) {
        emvk_tvr(ctx, 3, 0x08); /* PIN entry required, PIN pad present, not entered */
        return Failed;
    }
    if (rc != EMV_PIN_ENTERED || *length < 4 || *length > 12) {
        failed();
        emvk_tvr(ctx, 3, 0x10);
        return Failed;
    }
    return Ok;
}

Outcome offline_pin(emv_context *ctx, bool enciphered)
{
    PARAMS *p = ctx->params;
    if (p == nullptr || p->callback_get_pin == nullptr) {
        emvk_tvr(ctx, 3, 0x10); /* PIN entry required, PIN pad not present or not working */
        return Failed;
    }
    auto status = [&](int s) {
        if (p->callback_set_status)
            p->callback_set_status(s);
    };
    int tries = tries_left(ctx);
    if (tries == 0) {
        emvk_tvr(ctx, 3, 0x20); /* PIN try limit exceeded */
        return Failed;
    }
    bytes modulus, exponent; /* the key the PIN is enciphered under */
    if (enciphered && emvk_recover_pin_key(ctx, &modulus, &exponent) != 0)
        return Failed;
    for (;;) {
        if (tries == 1)
            status(EMV_PIN_STATUS_LAST_TRY);
        int length = 0;
        Outcome asked = ask_pin(ctx, &length, [&] { status(EMV_PIN_STATUS_INVALID_LENGTH); });
        if (asked != Ok)
            return asked;
        status(EMV_PIN_STATUS_PROCESSING);
        /* The template: the digit count, zero digits, F fill. */
        bytes block(8, 0xFF);
        block[0] = (uint8_t)(0x20 | length);
        for (int i = 0; i < length; i++)
            block[1 + i / 2] &= (i % 2 == 0) ? 0x0F : 0xF0;
        unsigned sw = 0;
        if (enciphered) {
            bytes challenge = emvk_command(ctx, {0x00, 0x84, 0x00, 0x00}, {}, true, &sw);
            EmvCryptoPublicKey key = {};
            if (sw != 0x9000 || challenge.size() != 8 || modulus.size() > 256 ||
                exponent.empty() || exponent.size() > 3)
                return Failed;
            key.modulus_length = (uint32_t)modulus.size();
            std::copy(modulus.begin(), modulus.end(), key.modulus);
            key.exponent_length = (uint32_t)exponent.size();
            std::copy(exponent.begin(), exponent.end(), key.exponent);
            unsigned char out[EMV_CRYPTO_MAX_MODULUS];
            if (eagle_encipherPinBlock(&key, challenge.data(), out) != 0)
                return Failed;
            block.assign(modulus.size(), 0x00); /* the reader sends the block */
        }
        emvk_command(ctx, {0x00, 0x20, 0x00, (uint8_t)(enciphered ? 0x88 : 0x80)}, block,
                     false, &sw);
        if (ctx->card_lost)
            return CardLost;
        if (sw == 0) {
            /* The reader found no PIN to send: the entry failed, the card's
             * try counter is untouched. */
            emvk_tvr(ctx, 3, 0x10);
            return Failed;
        }
        if (sw == 0x9000) {
            status(EMV_PIN_STATUS_OK);
            return Ok;
        }
        if ((sw & 0xFFF0) == 0x63C0) {
            tries = (int)(sw & 0x0F);
            status(EMV_PIN_STATUS_INCORRECT);
            if (tries > 0)
                continue;
        }
        if ((sw & 0xFFF0) == 0x63C0 || sw == 0x6983 || sw == 0x6984)
            emvk_tvr(ctx, 3, 0x20);
        return Failed;
    }
}

/* Online PIN: the PIN is entered here, so that the application has one to
 * encipher when it goes online. */
Outcome online_pin(emv_context *ctx)
{
    PARAMS *p = ctx->params;
    if (p == nullptr || p->callback_get_pin == nullptr) {
        emvk_tvr(ctx, 3, 0x10); /* PIN entry required, PIN pad not present or not working */
        return Failed;
    }
    int length = 0;
    return ask_pin(ctx, &length, [] {});
}

} // namespace

int emvk_cardholder_verification(emv_context *ctx)
{
    const bytes *aip = emvk_get(ctx, 0x82);
    if (aip == nullptr || aip->empty() || !((*aip)[0] & 0x10)) {
        emvk_set(ctx, 0x9F34, {0x3F, 0x00, 0x00}, 'T');
        return EMV_OK;
    }
    const bytes *list = emvk_get(ctx, 0x8E);
    if (list == nullptr || list->size() < 10 || list->size() % 2 != 0) {
        /* Without a list nothing is verified: TSI stays as it was. */
        emvk_tvr(ctx, 1, 0x20); /* ICC data missing */
        emvk_set(ctx, 0x9F34, {0x3F, 0x00, 0x00}, 'T');
        return EMV_OK;
    }
    emvk_tsi(ctx, 1, 0x40);
    uint32_t x = be32(*list, 0), y = be32(*list, 4);
    bytes last = {0x3F, 0x00};
    for (size_t i = 8; i + 1 < list->size(); i += 2) {
        uint8_t rule = (*list)[i], cond = (*list)[i + 1];
        uint8_t code = rule & 0x3F;
        bool next_on_failure = rule & 0x40;
        if (!condition(ctx, cond, code, x, y))
            continue;
        last = {rule, cond};
        Outcome outcome = Failed;
        if (!recognised(code)) {
            emvk_tvr(ctx, 3, 0x40); /* unrecognised CVM */
        } else if (!terminal_supports(ctx, code)) {
            if (pin_capability(code) && !(cvm_capabilities(ctx) & pin_capability(code)))
                emvk_tvr(ctx, 3, 0x10); /* PIN entry required, PIN pad not present */
        } else if (code == 0x01 || code == 0x03 || code == 0x04 || code == 0x05) {
            outcome = offline_pin(ctx, code == 0x04 || code == 0x05);
            if (outcome == Cancelled) {
                emvk_set(ctx, 0x9F34, {rule, cond, 0x01}, 'T');
                return EMV_RESULT_CANCELLED;
            }
            if (outcome == CardLost || ctx->card_lost)
                return EMV_RESULT_NO_CARD;
            if (outcome == Ok && (code == 0x03 || code == 0x05)) {
                emvk_set(ctx, 0x9F34, {rule, cond, 0x00}, 'T');
                return EMV_RESULT_SIGNATURE;
            }
            if (outcome == Ok) {
                emvk_set(ctx, 0x9F34, {rule, cond, 0x02}, 'T');
                return EMV_OK;
            }
        } else if (code == 0x02) {
            outcome = online_pin(ctx);
            if (outcome == Cancelled) {
                emvk_set(ctx, 0x9F34, {rule, cond, 0x01}, 'T');
                return EMV_RESULT_CANCELLED;
            }
            if (outcome == Ok) {
                emvk_tvr(ctx, 3, 0x04); /* online PIN entered */
                emvk_set(ctx, 0x9F34, {rule, cond, 0x00}, 'T');
                return EMV_RESULT_ONLINE_PIN;
            }
        } else if (code == 0x1E) {
            emvk_set(ctx, 0x9F34, {rule, cond, 0x00}, 'T');
            return EMV_RESULT_SIGNATURE;
        } else if (code == 0x1F) {
            emvk_set(ctx, 0x9F34, {rule, cond, 0x02}, 'T');
            return EMV_OK;
        }
        if (!next_on_failure)
            break;
    }
    emvk_tvr(ctx, 3, 0x80); /* cardholder verification was not successful */
    emvk_set(ctx, 0x9F34, {last[0], last[1], 0x01}, 'T');
    return EMV_OK;
}
