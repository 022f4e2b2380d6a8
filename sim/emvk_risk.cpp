/*
 * The simulated contact kernel's processing restrictions, terminal risk
 * management and action analysis (see emvk.h), on the TVR.
 */
#include "sim/emvk.h"

namespace {

uint64_t binary_value(const bytes *b)
{
    uint64_t v = 0;
    if (b)
        for (uint8_t x : *b)
            v = v << 8 | x;
    return v;
}

/* An action code of the card, or its EMV default when the card has none. */
bytes code_or(const emv_context *ctx, uint32_t tag, uint8_t fill)
{
    const bytes *v = emvk_get(ctx, tag);
    return v && v->size() == 5 ? *v : bytes(5, fill);
}

bool matches(const emv_context *ctx, const bytes &iac, uint32_t tac_tag)
{
    const bytes *tvr = emvk_get(ctx, 0x95);
    const bytes *tac = emvk_get(ctx, tac_tag);
    for (size_t i = 0; tvr && i < 5 && i < tvr->size(); i++) {
        uint8_t mask = iac[i] | (tac && tac->size() == 5 ? (*tac)[i] : 0);
        if ((*tvr)[i] & mask)
            return true;
    }
    return false;
}

bool online_capable(const emv_context *ctx)
{
    const bytes *type = emvk_get(ctx, 0x9F35);
    uint8_t t = type && type->size() == 1 ? ((*type)[0] & 0x0F) : 0x02;
    return t == 1 || t == 2 || t == 4 || t == 5;
}

} // namespace

void emvk_processing_restrictions(emv_context *ctx)
{
    const bytes *card_version = emvk_get(ctx, 0x9F08);
    const bytes *terminal_version = emvk_get(ctx, 0x9F09);
    if (card_version && terminal_version && *card_version != *terminal_version)
        emvk_tvr(ctx, 2, 0x80);
    const bytes *today = emvk_get(ctx, 0x9A);
    const bytes *expiry = emvk_get(ctx, 0x5F24);
    const bytes *effective = emvk_get(ctx, 0x5F25);
    if (today && expiry && *expiry < *today)
        emvk_tvr(ctx, 2, 0x40);
    if (today && effective && *effective > *today)
        emvk_tvr(ctx, 2, 0x20);
    const bytes *usage = emvk_get(ctx, 0x9F07);
    const bytes *country = emvk_get(ctx, 0x5F28);
    const bytes *terminal_country = emvk_get(ctx, 0x9F1A);
    const bytes *type = emvk_get(ctx, 0x9C);
    if (usage && usage->size() == 2 && country && terminal_country) {
        bool domestic = *country == *terminal_country;
        uint8_t t = type && type->size() == 1 ? (*type)[0] : 0x00;
        uint8_t b1 = (*usage)[0], b2 = (*usage)[1];
        bool allowed = t == 0x01   ? (b1 & (domestic ? 0x80 : 0x40))
                       : t == 0x09 ? (b2 & (domestic ? 0x80 : 0x40))
                                   : (b1 & (domestic ? 0x28 : 0x14));
        /* This terminal is no ATM: the card must be valid at other terminals. */
        if (!allowed || !(b1 & 0x01))
            emvk_tvr(ctx, 2, 0x10);
    }
}

void emvk_terminal_risk_management(emv_context *ctx)
{
    const bytes *floor = emvk_get(ctx, 0x9F1B);
    if (floor && emvk_bcd(emvk_get(ctx, 0x9F02)) >= binary_value(floor))
        emvk_tvr(ctx, 4, 0x80);
    emvk_tsi(ctx, 1, 0x08);
}

uint8_t emvk_terminal_action_analysis(emv_context *ctx)
{
    if (matches(ctx, code_or(ctx, 0x9F0E, 0x00), 0xFF0E))
        return 0x00;
    if (online_capable(ctx))
        return matches(ctx, code_or(ctx, 0x9F0F, 0xFF), 0xFF0F) ? 0x80 : 0x40;
    return emvk_default_action(ctx);
}

uint8_t emvk_default_action(emv_context *ctx)
{
    return matches(ctx, code_or(ctx, 0x9F0D, 0xFF), 0xFF0D) ? 0x00 : 0x40;
}
