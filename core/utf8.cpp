/*
 * UTF-8 operations over bounded strings: decoding at a byte offset, counting,
 * indexing, code-point edits, repair, 8-bit conversion, and justification by
 * code points. Built on the public operations of mstr.h.
 *
 * Justification reuses the byte-based layout of mstr: utf8_filter replaces each
 * multi-byte code point by the one byte 0xFF (which never occurs in valid UTF-8)
 * and stashes the sequences; after the layout utf8_combine puts them back.
 */
#include "core/utf8.h"
#include "core/mstr_scratch.h"

#include <cstring>

namespace {

/* The allowed code points, inclusive ranges. */
const struct {
    int32_t first, last;
} allowed[] = {
    {0x0000, 0xFFFF},     {0x10000, 0x13FFF},   {0x16000, 0x16FFF},   {0x1B000, 0x1BFFF},
    {0x1D000, 0x1FFFF},   {0x20000, 0x2BFFF},   {0x2F000, 0x2FFFF},   {0xE0000, 0xE0FFF},
    {0xF0000, 0xFFFFF},   {0x100000, 0x10FFFF},
};

const unsigned char FILTERED = 0xFF;

/* Decodes the code point at p (NUL-terminated); *size receives its byte count. */
int32_t decode(const unsigned char *p, int *size)
{
    unsigned lead = p[0];
    if (lead < 0x80) {
        *size = 1;
        return int32_t(lead);
    }
    if (lead == 0xC0 || lead == 0xC1 || lead > 0xF4)
        return -2;
    if (lead < 0xC0)
        return -3;
    int extra;
    int32_t cp;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = int32_t(lead & 0x1F) << 6;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = int32_t(lead & 0x0F) << 12;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = int32_t(lead & 0x07) << 18;
    } else {
        return -4;
    }
    for (int i = 1; i <= extra; i++) {
        if (p[i] == 0)
            return -5;
        if ((p[i] & 0xC0) != 0x80)
            return -6;
        cp |= int32_t(p[i] & 0x3F) << (6 * (extra - i));
    }
    int need = utf8_size(cp);
    if (need < 0)
        return -7;
    if (need != extra + 1)
        return -8;
    *size = need;
    return cp;
}

/* Encodes an allowed code point into out (NUL-terminated); its byte count. */
int encode(int32_t cp, char out[5])
{
    int n = utf8_size(cp);
    if (n < 0)
        return -1;
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    static const unsigned char lead_mark[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    for (int i = n - 1; i > 0; i--) {
        o[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    o[0] = static_cast<unsigned char>(lead_mark[n] | cp);
    o[n] = 0;
    return n;
}

/* The text and freshly counted length of a valid string, NULL when invalid. */
const unsigned char *text_of(mstr *s, int *len)
{
    *len = mstr_length(s);
    return *len < 0 ? nullptr : reinterpret_cast<const unsigned char *>(mstr_get(s));
}

/* Decodes at an offset that must lie inside the text. */
int32_t decode_at(mstr *s, uint32_t offset, int *size)
{
    int len;
    const unsigned char *t = text_of(s, &len);
    if (!t || offset >= uint32_t(len))
        return -1;
    return decode(t + offset, size);
}

/* Appends the size bytes of one encoded code point (never a NUL byte). */
int append_sequence(mstr *s, const unsigned char *p, int size)
{
    char bytes[5] = {};
    std::memcpy(bytes, p, size_t(size));
    return mstr_strcat(s, bytes);
}

bool writable(mstr *s)
{
    return mstr_valid(s) == 0 && s->magic != MSTR_CONST;
}

int justify(mstr *s, uint32_t width, int (*layout)(mstr *, uint32_t))
{
    if (utf8_count(s) < 0)
        return -1;
    mstr_scratch copy, stash;
    if (mstr_assign(&copy.s, s) != 0)
        return -2;
    if (utf8_filter(&copy.s, &stash.s) != 0)
        return -3;
    if (layout(&copy.s, width) != 0)
        return -4;
    if (utf8_combine(&copy.s, &stash.s) != 0)
        return -5;
    if (mstr_length(&stash.s) != 0)
        return -6;
    return mstr_assign(s, &copy.s) == 0 ? 0 : -7;
}

} // namespace

int utf8_size(int32_t code_point)
{
    for (const auto &r : allowed)
        if (code_point >= r.first && code_point <= r.last)
            return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    return -1;
}

int32_t utf8_get(mstr *s, uint32_t offset)
{
    int size;
    return decode_at(s, offset, &size);
}

int utf8_count(mstr *s)
{
    int len;
    const unsigned char *t = text_of(s, &len);
    if (!t)
        return -1;
    int count = 0;
    for (int at = 0, size; at < len; at += size, count++) {
        int32_t cp = decode(t + at, &size);
        if (cp < 0)
            return cp;
    }
    return count;
}

int utf8_errors(mstr *s, int *first)
{
    int len;
    const unsigned char *t = text_of(s, &len);
    if (!t)
        return -1;
    int errors = 0;
    for (int at = 0, size; at < len; at += size) {
        if (decode(t + at, &size) >= 0)
            continue;
        if (errors++ == 0 && first)
            *first = at;
        size = 1;
    }
    return errors;
}

int utf8_index(mstr *s, uint32_t n)
{
    int len;
    const unsigned char *t = text_of(s, &len);
    if (!t)
        return -1;
    int at = 0;
    for (uint32_t k = 0; k < n; k++) {
        if (at >= len)
            return -1;
        int size;
        int32_t cp = decode(t + at, &size);
        if (cp < 0)
            return cp;
        at += size;
    }
    return at;
}

int utf8_next(mstr *s, uint32_t offset)
{
    int size;
    return decode_at(s, offset, &size) < 0 ? -1 : int(offset) + size;
}

int utf8_prev(mstr *s, uint32_t offset)
{
    int len;
    const unsigned char *t = text_of(s, &len);
    if (!t || offset > uint32_t(len))
        return -1;
    for (uint32_t back = 1; back <= 4 && back <= offset; back++) {
        int size;
        if (decode(t + offset - back, &size) >= 0 && uint32_t(size) == back)
            return int(offset - back);
    }
    return -1;
}

int utf8_insert(mstr *s, uint32_t offset, int32_t code_point)
{
    char bytes[5];
    int len = mstr_length(s);
    if (len < 0 || offset > uint32_t(len) || encode(code_point, bytes) < 0)
        return -1;
    return mstr_insert_cstr(s, offset, bytes);
}

int utf8_push_back(mstr *s, int32_t code_point)
{
    char bytes[5];
    if (encode(code_point, bytes) < 0)
        return -1;
    return mstr_strcat(s, bytes);
}

int utf8_erase(mstr *s, uint32_t offset)
{
    int size;
    if (decode_at(s, offset, &size) < 0)
        return -1;
    return mstr_erase(s, offset, offset + uint32_t(size));
}

/* Erase, then insert; when the new code point does not fit, the old one is put
 * back, so a refused replacement changes nothing. */
int utf8_replace(mstr *s, uint32_t offset, int32_t code_point)
{
    char bytes[5];
    int size;
    if (encode(code_point, bytes) < 0 || decode_at(s, offset, &size) < 0)
        return -1;
    char old_bytes[5] = {};
    std::memcpy(old_bytes, mstr_get(s) + offset, size_t(size));
    if (mstr_erase(s, offset, offset + uint32_t(size)) != 0)
        return -1;
    if (mstr_insert_cstr(s, offset, bytes) == 0)
        return 0;
    mstr_insert_cstr(s, offset, old_bytes);
    return -1;
}

/* One pass in the order of the error scan: a valid code point is copied whole,
 * an invalid byte is replaced and the walk moves on by that one byte. */
int utf8_repair(mstr *s, int32_t replacement)
{
    char bytes[5];
    int len;
    if (encode(replacement, bytes) < 0 || !writable(s))
        return -1;
    const unsigned char *t = text_of(s, &len);
    if (!t)
        return -1;
    mstr_scratch out;
    int replaced = 0;
    for (int at = 0, size; at < len; at += size) {
        if (decode(t + at, &size) < 0) {
            size = 1;
            replaced++;
            if (mstr_strcat(&out.s, bytes) != 0)
                return -1;
        } else if (append_sequence(&out.s, t + at, size) != 0) {
            return -1;
        }
    }
    return mstr_assign(s, &out.s) == 0 ? replaced : -1;
}

int utf8_from_8bit(mstr *dest, mstr *source, const int32_t table[256])
{
    int len;
    const unsigned char *t = text_of(source, &len);
    if (dest == source || !t || mstr_valid(dest) != 0)
        return -1;
    mstr_scratch out;
    for (int i = 0; i < len; i++) {
        int32_t cp = table ? table[t[i]] : int32_t(t[i]);
        if (utf8_size(cp) < 0)
            return -3;
        if (utf8_push_back(&out.s, cp) != 0)
            return -2;
    }
    return mstr_assign(dest, &out.s) == 0 ? 0 : -2;
}

int utf8_filter(mstr *text, mstr *stash)
{
    int len;
    const unsigned char *t = text_of(text, &len);
    if (text == stash || !t || utf8_errors(text, nullptr) != 0 || mstr_clear(stash) != 0)
        return -1;
    mstr_scratch filtered;
    for (int at = 0, size; at < len; at += size) {
        decode(t + at, &size);
        if (size == 1) {
            if (mstr_push_back(&filtered.s, char(t[at])) != 0)
                return -1;
            continue;
        }
        if (mstr_push_back(&filtered.s, char(FILTERED)) != 0 ||
            append_sequence(stash, t + at, size) != 0)
            return -1;
    }
    return mstr_assign(text, &filtered.s) == 0 ? 0 : -1;
}

int utf8_combine(mstr *text, mstr *stash)
{
    int len, stash_len;
    const unsigned char *t = text_of(text, &len);
    const unsigned char *st = text_of(stash, &stash_len);
    if (text == stash || !t || !st || !writable(stash))
        return -1;
    mstr_scratch out;
    int used = 0;
    for (int i = 0; i < len; i++) {
        if (t[i] != FILTERED) {
            if (mstr_push_back(&out.s, char(t[i])) != 0)
                return -1;
            continue;
        }
        int size;
        if (used >= stash_len || decode(st + used, &size) < 0)
            return -1;
        if (append_sequence(&out.s, st + used, size) != 0)
            return -1;
        used += size;
    }
    if (mstr_assign(text, &out.s) != 0)
        return -1;
    return mstr_erase(stash, 0, uint32_t(used));
}

int utf8_justify_left(mstr *s, uint32_t width)
{
    return justify(s, width, mstr_justify_left);
}

int utf8_justify_right(mstr *s, uint32_t width)
{
    return justify(s, width, mstr_justify_right);
}

int utf8_justify_centre(mstr *s, uint32_t width)
{
    return justify(s, width, mstr_justify_centre);
}

int utf8_justify_full(mstr *s, uint32_t width)
{
    return justify(s, width, mstr_justify_full);
}
