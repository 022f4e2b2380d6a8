/*
 * BER-TLV data as the host tools show it: split into elements and printed as
 * an indented tree. Header only, for the programs of tools/.
 */
#pragma once

#include "src/tlv.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

/* One element of the data: its tag bytes, where its value starts, its length. */
struct HostTlvElement {
    char tag[5];
    size_t tag_len;
    size_t value_at;
    uint32_t len;
};

/* Splits data into elements (padding bytes between them skipped); false when
 * it is not a run of whole TLVs. */
inline bool host_split_tlv(const uint8_t *data, size_t n, std::vector<HostTlvElement> *elements)
{
    size_t pos = 0;
    while (pos < n) {
        pos += tlv_getpadding(data + pos, n - pos);
        if (pos == n)
            break;
        HostTlvElement e;
        int t = tlv_gettag(data + pos, n - pos, e.tag);
        if (t == 0 || pos + (size_t)t >= n)
            return false;
        e.tag_len = (size_t)t;
        int l = tlv_getlen(data + pos + t, n - pos - t, &e.len);
        if (l == 0)
            return false;
        e.value_at = pos + (size_t)t + (size_t)l;
        if (e.len > n - e.value_at)
            return false;
        elements->push_back(e);
        pos = e.value_at + e.len;
    }
    return !elements->empty();
}

/* Bytes as upper-case hex pairs separated by blanks. */
inline void host_print_hex(FILE *out, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        fprintf(out, "%s%02X", i ? " " : "", p[i]);
}

inline bool host_printable(const uint8_t *p, size_t n)
{
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

/* Data as an indented tree, depth levels in (two blanks each): one line per
 * element with its tag, length and value (and the value as text when it is
 * printable), constructed elements opened; data that is no run of whole TLVs
 * is printed in hex on one line. */
inline void host_print_tlv_tree(FILE *out, const uint8_t *data, size_t n, int depth)
{
    std::vector<HostTlvElement> elements;
    if (!host_split_tlv(data, n, &elements)) {
        fprintf(out, "%*s", depth * 2, "");
        host_print_hex(out, data, n);
        fprintf(out, "\n");
        return;
    }
    for (const HostTlvElement &e : elements) {
        const uint8_t *value = data + e.value_at;
        fprintf(out, "%*s", depth * 2, "");
        host_print_hex(out, (const uint8_t *)e.tag, e.tag_len);
        std::vector<HostTlvElement> inner;
        bool constructed = (e.tag[0] & 0x20) && host_split_tlv(value, e.len, &inner);
        if (constructed) {
            fprintf(out, "\n");
            host_print_tlv_tree(out, value, e.len, depth + 1);
            continue;
        }
        fprintf(out, " (%u):%s", e.len, e.len ? " " : "");
        host_print_hex(out, value, e.len);
        if (host_printable(value, e.len))
            fprintf(out, "  \"%.*s\"", (int)e.len, (const char *)value);
        fprintf(out, "\n");
    }
}

/* The value of tag (its bytes) in BER-TLV data, searched depth first. */
inline bool host_find_tlv(const std::vector<uint8_t> &data, const char *tag, size_t tag_len,
                          std::vector<uint8_t> *value)
{
    std::vector<HostTlvElement> elements;
    if (!host_split_tlv(data.data(), data.size(), &elements))
        return false;
    for (const HostTlvElement &e : elements) {
        std::vector<uint8_t> v(data.begin() + (long)e.value_at,
                               data.begin() + (long)(e.value_at + e.len));
        if (e.tag_len == tag_len && memcmp(e.tag, tag, tag_len) == 0) {
            *value = v;
            return true;
        }
        if ((e.tag[0] & 0x20) && host_find_tlv(v, tag, tag_len, value))
            return true;
    }
    return false;
}

/* Appends tag, a one-byte length and value (at most 127 bytes). */
inline void host_append_tlv(std::vector<uint8_t> *to, const std::vector<uint8_t> &tag,
                            const std::vector<uint8_t> &value)
{
    to->insert(to->end(), tag.begin(), tag.end());
    to->push_back((uint8_t)value.size());
    to->insert(to->end(), value.begin(), value.end());
}
