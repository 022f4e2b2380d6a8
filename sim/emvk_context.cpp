/*
 * The simulated contact kernel's context of data objects and its reading of
 * the configuration handed in PARAMS (see emvk.h).
 *
 * The terminal's objects are loaded when the context is set up, again when an
 * application is selected (with that application's objects) and once more
 * before its records are read: the application may re-read the selected
 * application's configuration in between, and what it re-read must count. A
 * value that the application changed in the context since the last load (a
 * host's update at a stage exchange) is kept.
 */
#include "sim/emvk.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace {

bytes object_value(const OBJECT &o)
{
    return o.length && o.value ? bytes(o.value, o.value + o.length) : bytes();
}

void load(emv_context *ctx, const OBJECT &o)
{
    if (o.tag == 0 || o.length == 0 || o.value == nullptr)
        return;
    bytes value = object_value(o);
    auto it = ctx->objects.find(o.tag);
    auto was = ctx->configured.find(o.tag);
    bool changed_by_caller = it != ctx->objects.end() &&
                             (was == ctx->configured.end() || it->second.value != was->second);
    if (!changed_by_caller)
        emvk_set(ctx, o.tag, value, 'T');
    ctx->configured[o.tag] = value;
}

} // namespace

void EmvkObject::wipe()
{
    if (!value.empty())
        OPENSSL_cleanse(value.data(), value.size());
}

bool emvk_card_only(uint32_t tag)
{
    static const uint32_t kCardOnly[] = {0x82,   0x94,   0x5A,   0x5F24, 0x8C,
                                         0x8D,   0x9F27, 0x9F36, 0x9F26};
    for (uint32_t t : kCardOnly)
        if (t == tag)
            return true;
    return false;
}

const bytes *emvk_get(const emv_context *ctx, uint32_t tag)
{
    auto it = ctx->objects.find(tag);
    if (it == ctx->objects.end() || (emvk_card_only(tag) && it->second.origin != 'C'))
        return nullptr;
    return &it->second.value;
}

void emvk_set(emv_context *ctx, uint32_t tag, const bytes &value, char origin)
{
    ctx->objects[tag] = {value, origin};
}

void emvk_tvr(emv_context *ctx, int byte, uint8_t bits)
{
    EmvkObject &tvr = ctx->objects[0x95];
    tvr.value.resize(5, 0);
    tvr.origin = 'T';
    tvr.value[(size_t)byte - 1] |= bits;
}

void emvk_tsi(emv_context *ctx, int byte, uint8_t bits)
{
    EmvkObject &tsi = ctx->objects[0x9B];
    tsi.value.resize(2, 0);
    tsi.origin = 'T';
    tsi.value[(size_t)byte - 1] |= bits;
}

bytes emvk_property(const emv_context *ctx, int slot)
{
    const Property *p = ctx->params ? ctx->params->property : nullptr;
    if (p == nullptr || slot < 0 || slot >= PROPERTY_OBJECTS)
        return {};
    return object_value(p->object[slot]);
}

void emvk_load_configuration(emv_context *ctx, const bytes *aid)
{
    const Property *p = ctx->params ? ctx->params->property : nullptr;
    if (p == nullptr)
        return;
    for (const OBJECT &o : p->object)
        load(ctx, o);
    if (p->kernel_info)
        for (const OBJECT &o : p->kernel_info->object)
            load(ctx, o);
    if (aid == nullptr || p->appl == nullptr)
        return;
    /* The application configured for the AID itself, else one whose AID the
     * card's extends with partial selection allowed. */
    const APPL *match = nullptr;
    for (uint32_t i = 0; i < p->appl_count; i++) {
        const APPL &a = p->appl[i];
        bytes configured = object_value(a.object[0]);
        if (configured == *aid) {
            match = &a;
            break;
        }
        if (match == nullptr && a.object[7].number == 1 && !configured.empty() &&
            configured.size() < aid->size() &&
            std::equal(configured.begin(), configured.end(), aid->begin()))
            match = &a;
    }
    /* Slots 1 to 6 are data objects; 0 and 3 name the AID, 7 is a flag. */
    if (match)
        for (int s : {1, 2, 4, 5, 6})
            load(ctx, match->object[s]);
}

uint64_t emvk_bcd(const bytes *bcd)
{
    uint64_t v = 0;
    if (bcd)
        for (uint8_t b : *bcd)
            v = v * 100 + (uint64_t)((b >> 4) * 10 + (b & 15));
    return v;
}
