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

/* A YYMMDD date (format n 6) as YYYYMMDD: years 50 to 99 are 19YY, 00 to 49
 * 20YY. */
uint32_t full_date(const bytes &yymmdd)
{
    uint32_t yy = (uint32_t)emvk_bcd(&yymmdd) / 10000;
    uint32_t mmdd = (uint32_t)emvk_bcd(&yymmdd) % 10000;
    return ((yy < 50 ? 2000 : 1900) + yy) * 10000 + mmdd;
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
    auto date = [ctx](uint32_t tag) {
        const bytes *d = emvk_get(ctx, tag);
        return d && d->size() == 3 ? d : nullptr;
    };
    const bytes *today = date(0x9A);
    const bytes *expiry = date(0x5F24);
    const bytes *effective = date(0x5F25);
    if (today && expiry && full_date(*expiry) < full_date(*today))
        emvk_tvr(ctx, 2, 0x40);
    if (today && effective && full_date(*effective) > full_date(*today))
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

namespace {

/* Random transaction selection: below the threshold a transaction is chosen
 * with the target percentage; from the threshold up to the floor limit the
 * percentage rises linearly towards the maximum; at the floor limit the floor
 * limit check already sends it online. Only when the terminal has a target
 * percentage and can go online. */
void random_selection(emv_context *ctx, uint64_t amount, const bytes *floor)
{
    const bytes *threshold = emvk_get(ctx, 0xDFDF10);
    const bytes *target = emvk_get(ctx, 0xDFDF11);
    const bytes *maximum = emvk_get(ctx, 0xDFDF12);
    if (target == nullptr || target->size() != 1 || !online_capable(ctx))
        return;
    uint64_t floor_limit = floor ? binary_value(floor) : 0;
    uint64_t limit = threshold ? binary_value(threshold) : 0;
    if (amount >= floor_limit)
        return;
    uint64_t percent = (*target)[0];
    if (amount >= limit && floor_limit > limit && maximum && maximum->size() == 1 &&
        (*maximum)[0] > percent)
        percent += ((*maximum)[0] - percent) * (amount - limit) / (floor_limit - limit);
    if ((uint64_t)emvk_random_draw() <= percent)
        emvk_tvr(ctx, 4, 0x10); /* transaction selected randomly for online processing */
}

/* A counter of the card read by GET DATA; false when the card does not give
 * it. */
bool card_counter(emv_context *ctx, uint8_t p1, uint8_t p2, uint64_t *value)
{
    unsigned sw = 0;
    bytes answer = emvk_command(ctx, {0x80, 0xCA, p1, p2}, {}, true, &sw), v;
    if (sw != 0x9000 || !emvk_find(answer, (uint32_t)(p1 << 8 | p2), &v) || v.size() != 2)
        return false;
    *value = binary_value(&v);
    return true;
}

/* Velocity checking: the offline transactions since the last online one (the
 * ATC against the card's last online ATC register) against the card's lower
 * and upper consecutive offline limits. */
void velocity(emv_context *ctx)
{
    const bytes *lower = emvk_get(ctx, 0x9F14);
    const bytes *upper = emvk_get(ctx, 0x9F23);
    if (lower == nullptr || upper == nullptr)
        return;
    uint64_t atc = 0, last_online = 0;
    if (!card_counter(ctx, 0x9F, 0x36, &atc) || !card_counter(ctx, 0x9F, 0x13, &last_online) ||
        atc <= last_online) {
        emvk_tvr(ctx, 4, 0x60); /* both consecutive offline limits exceeded */
        return;
    }
    if (atc - last_online > binary_value(lower))
        emvk_tvr(ctx, 4, 0x40);
    if (atc - last_online > binary_value(upper))
        emvk_tvr(ctx, 4, 0x20);
    if (last_online == 0)
        emvk_tvr(ctx, 2, 0x08); /* new card */
}

} // namespace

void emvk_terminal_risk_management(emv_context *ctx)
{
    const bytes *pan = emvk_get(ctx, 0x5A);
    if (pan && emvk_on_exception_file(*pan))
        emvk_tvr(ctx, 1, 0x10); /* card appears on the terminal exception file */
    const bytes *floor = emvk_get(ctx, 0x9F1B);
    uint64_t amount = emvk_bcd(emvk_get(ctx, 0x9F02));
    if (floor && amount >= binary_value(floor))
        emvk_tvr(ctx, 4, 0x80);
    random_selection(ctx, amount, floor);
    velocity(ctx);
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
