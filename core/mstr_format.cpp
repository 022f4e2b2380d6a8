/*
 * Laying text out in bounded strings: formatted printing that stops at the
 * capacity, justification of multi-line text to a width, the hex dump used by
 * the debug lines, and a debug print of the record. Built only on the public
 * operations of mstr.h.
 */
#include "core/mstr.h"
#include "core/mstr_scratch.h"

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

enum class justify { left, right, centre, full };

/* Pads a stripped line with g spaces into its gaps, one at a time from the left,
 * a new round over the gaps when the last one is passed; a line without a gap
 * gets them at its end. */
int pad_full(mstr *line, uint32_t g)
{
    int from = 0;
    while (g > 0) {
        int at = mstr_find_cstr(line, uint32_t(from), " ");
        if (at < 0 && from != 0) {
            from = 0;
            continue;
        }
        if (at < 0) {
            if (mstr_push_back(line, ' ') != 0)
                return -1;
        } else {
            if (mstr_insert_char(line, uint32_t(at), ' ') != 0)
                return -1;
            int next = mstr_skip_cstr(line, uint32_t(at), " ");
            from = next < 0 ? 0 : next;
        }
        g--;
    }
    return 0;
}

int pad(mstr *line, uint32_t width, justify how)
{
    uint32_t g = width - uint32_t(mstr_length(line));
    uint32_t front = 0;
    switch (how) {
    case justify::left:
        break;
    case justify::right:
        front = g;
        break;
    case justify::centre:
        front = g / 2;
        break;
    case justify::full:
        return pad_full(line, g);
    }
    for (uint32_t i = 0; i < front; i++)
        if (mstr_insert_char(line, 0, ' ') != 0)
            return -1;
    for (uint32_t i = front; i < g; i++)
        if (mstr_push_back(line, ' ') != 0)
            return -1;
    return 0;
}

/* Justifies every line of the text to width; the text changes only when every
 * line fits and the result can be stored. */
int justify_text(mstr *s, uint32_t width, justify how)
{
    if (mstr_valid(s) != 0)
        return -1;
    mstr_scratch copy, line, out;
    if (mstr_assign(&copy.s, s) != 0)
        return -1;
    do {
        int split = mstr_partition_cstr(&line.s, &copy.s, "\n");
        if (split < 0 || mstr_strip(&line.s, 1, 1) < 0)
            return -1;
        int len = mstr_length(&line.s);
        if (len < 0 || uint32_t(len) > width || pad(&line.s, width, how) != 0)
            return -1;
        if (split == 1 && mstr_push_back(&line.s, '\n') != 0)
            return -1;
        if (mstr_append(&out.s, &line.s) != 0)
            return -1;
    } while (mstr_length(&copy.s) > 0);
    return mstr_assign(s, &out.s);
}

/* Length of the text after its last newline. */
uint32_t trailing_column(mstr *s)
{
    const char *text = mstr_get(s);
    const char *nl = std::strrchr(text, '\n');
    return uint32_t(std::strlen(nl ? nl + 1 : text));
}

/* Builds the dump line of bytes [first, first + count) of data into line. */
int hexdump_line(mstr *line, const uint8_t *data, uint64_t first, uint64_t count,
                 uint64_t per_line, uint32_t group, int offsets, uint8_t chars)
{
    char hex[12];
    int rc = 0;
    auto add = [&](const char *t) { rc |= mstr_strcat(line, t); };
    auto group_space = [&](uint64_t i) {
        if (group != 0 && (i + 1) % group == 0)
            add(" ");
    };
    if (offsets) {
        std::snprintf(hex, sizeof hex, "%08X ", uint32_t(first));
        add(hex);
        if (group != 0)
            add(" ");
    }
    for (uint64_t i = first; i < first + count; i++) {
        std::snprintf(hex, sizeof hex, "%02X", data[i]);
        add(hex);
        group_space(i);
    }
    if (chars) {
        for (uint64_t i = first + count; i < first + per_line; i++) {
            add("  ");
            group_space(i);
        }
        add(" |");
        for (uint64_t i = first; i < first + count; i++)
            rc |= mstr_push_back(line, std::isprint(data[i]) ? char(data[i]) : '.');
        add("|");
    }
    add("\n");
    return rc;
}

} // namespace

int mstr_sprintf(mstr *s, const char *format, ...)
{
    if (mstr_valid(s) != 0 || s->magic == MSTR_CONST || !format)
        return -1;
    /* Formats aside first, so that arguments pointing into the string's own text
     * stay valid while it is rewritten or grows. */
    char small[256];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    char *text = small, *big = nullptr;
    if (n >= int(sizeof small)) {
        big = static_cast<char *>(std::malloc(size_t(n) + 1));
        if (big)
            std::vsnprintf(big, size_t(n) + 1, format, again);
        text = big;
    }
    va_end(again);
    if (n < 0 || !text) {
        std::free(big);
        return -1;
    }
    if (uint32_t(n) > s->capacity && s->magic == MSTR_HEAP && uint32_t(n) <= MSTR_HEAP_LIMIT)
        mstr_reserve(s, uint32_t(n));
    uint32_t kept = uint32_t(n) < s->capacity ? uint32_t(n) : s->capacity;
    std::memcpy(s->c_str, text, kept);
    s->c_str[kept] = '\0';
    s->lastlen = kept;
    if (big) {
        explicit_bzero(big, size_t(n) + 1);
        std::free(big);
    }
    explicit_bzero(small, sizeof small);
    return n;
}

int mstr_justify_left(mstr *s, uint32_t width)
{
    return justify_text(s, width, justify::left);
}

int mstr_justify_right(mstr *s, uint32_t width)
{
    return justify_text(s, width, justify::right);
}

int mstr_justify_centre(mstr *s, uint32_t width)
{
    return justify_text(s, width, justify::centre);
}

int mstr_justify_full(mstr *s, uint32_t width)
{
    return justify_text(s, width, justify::full);
}

int mstr_hexdump(mstr *s, uint32_t per_line, uint32_t group, int offsets, uint8_t chars,
                 const void *data, uint32_t length)
{
    if (mstr_valid(s) != 0 || length == 0 || !data)
        return -1;
    per_line = per_line == 0 ? 1 : per_line > 32 ? 32 : per_line;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint32_t indent = trailing_column(s);
    int rc = -1;
    mstr_scratch line; // one buffer for every line: its storage is grown once
    for (uint64_t first = 0; first < length; first += per_line) {
        uint64_t count = length - first < per_line ? length - first : per_line;
        rc = mstr_clear(&line.s);
        if (rc == 0 && first > 0)
            rc = mstr_fill(&line.s, 0, indent, ' ');
        if (rc == 0)
            rc = hexdump_line(&line.s, bytes, first, count, per_line, group, offsets, chars);
        if (rc == 0)
            rc = mstr_append(s, &line.s);
    }
    return rc;
}

void _mstr_debug_show(mstr *s)
{
    const int width = int(2 * sizeof(void *));
    if (!s) {
        std::printf("mstr: NULL pointer!\n");
        return;
    }
    std::printf("mstr: 0x%0*" PRIXPTR "\n", width, uintptr_t(s));
    std::printf("  magic: 0x%08X\n", s->magic);
    std::printf("  lastlen: %u\n", s->lastlen);
    std::printf("  capacity: %u\n", s->capacity);
    uint32_t shown = s->magic == MSTR_CONST ? MSTR_HEAP_LIMIT : s->capacity;
    std::printf("  c_str: 0x%0*" PRIXPTR " \"%.*s\"\n", width, uintptr_t(s->c_str),
                s->c_str ? int(shown) : 0, s->c_str ? s->c_str : "");
}
