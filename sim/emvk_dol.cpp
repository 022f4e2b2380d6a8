/*
 * The simulated contact kernel's data object lists and card answers (see
 * emvk.h).
 *
 * A DOL lists tags and lengths; its data are the context's values in order,
 * each fitted to its length as EMV says: numeric values (format n) are padded
 * with leading zeros and cut on the left, compressed numeric ones (format cn)
 * padded with trailing FF and cut on the right, others padded with trailing
 * zeros and cut on the right; a tag the context lacks gives zeros.
 */
#include "sim/emvk.h"

#include <algorithm>

namespace {

/* Terminal and transaction data of format n. */
const uint32_t kNumeric[] = {0x9F02, 0x9F03, 0x5F2A, 0x9F1A, 0x9A, 0x9F21, 0x9C,
                             0x9F41, 0x5F36, 0x9F15, 0x9F42, 0x5F28, 0x9F35};

/* Data of format cn: the PAN and track 2 discretionary data. */
const uint32_t kCompressedNumeric[] = {0x5A, 0x9F20};

bool numeric(uint32_t tag)
{
    return std::find(std::begin(kNumeric), std::end(kNumeric), tag) != std::end(kNumeric);
}

bool compressed_numeric(uint32_t tag)
{
    return std::find(std::begin(kCompressedNumeric), std::end(kCompressedNumeric), tag) !=
           std::end(kCompressedNumeric);
}

} // namespace

bytes emvk_dol_data(const emv_context *ctx, const bytes &dol)
{
    return emvk_dol_data(ctx->objects, dol);
}

bytes emvk_dol_data(const std::map<uint32_t, EmvkObject> &objects, const bytes &dol)
{
    bytes out;
    const unsigned char *p = dol.data(), *end = p + dol.size();
    while (p < end) {
        uint32_t tag = *p++;
        if ((tag & 0x1F) == 0x1F)
            while (p < end) {
                tag = tag << 8 | *p;
                if (!(*p++ & 0x80))
                    break;
            }
        if (p >= end)
            break;
        size_t length = *p++;
        auto found = TLV_is_constructed(tag) ? objects.end() : objects.find(tag);
        const bytes *value = found == objects.end() ||
                                     (emvk_card_only(tag) && found->second.origin != 'C')
                                 ? nullptr
                                 : &found->second.value;
        bytes v = value ? *value : bytes();
        if (numeric(tag)) {
            if (v.size() > length)
                v.erase(v.begin(), v.end() - (long)length);
            v.insert(v.begin(), length - v.size(), 0x00);
        } else {
            v.resize(length, value && compressed_numeric(tag) ? 0xFF : 0x00);
        }
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

bool emvk_store_objects(emv_context *ctx, const bytes &data, char origin)
{
    return emvk_store_objects(&ctx->objects, data, origin);
}

bool emvk_store_objects(std::map<uint32_t, EmvkObject> *objects, const bytes &data, char origin)
{
    const unsigned char *p = data.data(), *end = p + data.size();
    while (true) {
        uint32_t tag = 0, length = 0;
        const unsigned char *value = nullptr;
        int rc = TLV_decode_tlv(&p, end, &tag, &length, &value);
        if (rc == TLV_EOF)
            return true;
        if (rc != 0)
            return false;
        if (TLV_is_constructed(tag)) {
            if (!emvk_store_objects(objects, bytes(value, value + length), origin))
                return false;
            continue;
        }
        /* The card never overwrites what the terminal holds (TVR, amounts,
         * the unpredictable number, ...), and what only the card gives is
         * always the card's. */
        auto it = objects->find(tag);
        if (origin != 'T' && it != objects->end() && it->second.origin == 'T' &&
            !emvk_card_only(tag))
            continue;
        (*objects)[tag] = EmvkObject(bytes(value, value + length), origin);
    }
}

bool emvk_find(const bytes &data, uint32_t tag, bytes *out)
{
    TLV *tree = nullptr;
    if (data.empty() || TLV_create(&tree, data.data(), (uint32_t)data.size()) != 0)
        return false;
    const TLV *t = TLV_find(tree, tag);
    if (t)
        out->assign(t->value, t->value + t->length);
    TLV_free(tree);
    return t != nullptr;
}

void emvk_put_tlv(bytes *out, uint32_t tag, const bytes &value)
{
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t b = (uint8_t)(tag >> shift);
        if (b || started || shift == 0) {
            out->push_back(b);
            started = true;
        }
    }
    size_t n = value.size();
    if (n > 0xFF) {
        out->insert(out->end(), {0x82, (uint8_t)(n >> 8), (uint8_t)n});
    } else if (n > 0x7F) {
        out->insert(out->end(), {0x81, (uint8_t)n});
    } else {
        out->push_back((uint8_t)n);
    }
    out->insert(out->end(), value.begin(), value.end());
}
