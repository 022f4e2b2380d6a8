/*
 * Bounded strings: validation, storage, growth and the operations that change,
 * search and compare the text, and line reading. Formatting, justification and
 * the hex dump live in mstr_format.cpp. See mstr.h for the model.
 *
 * Every change of the text goes through splice(), which replaces a range of the
 * text by a run of bytes: it checks the result's size against the capacity,
 * grows a heap string, and keeps a source that lies in the string's own storage
 * valid by copying it aside first. Sizes are computed in 64 bits, so an index
 * plus a count never wraps.
 */
#include "core/mstr.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr uint32_t MAGIC_FIRST = 0x5AA55A71;
constexpr uint32_t MAGIC_LAST = 0x5AA55A75;

/* No kind may claim more: lengths must fit an int result and capacity + 9 must
 * fit 32 bits. */
constexpr uint32_t CAPACITY_LIMIT = 0x7FFFFFF0;

bool guarded(uint32_t magic)
{
    return magic == MSTR_HEAP || magic == MSTR_STACK;
}

char *new_block(uint32_t capacity, uint32_t magic)
{
    void *block = std::malloc(size_t(capacity) + 9);
    return block ? _mstr_init_data(block, capacity, magic) : nullptr;
}

/* Wipes a whole guarded block, guards included, and frees it. */
void free_block(char *text, uint32_t capacity)
{
    char *block = text - 4;
    explicit_bzero(block, size_t(capacity) + 9);
    std::free(block);
}

bool guards_intact(const mstr *s)
{
    return std::memcmp(s->c_str - 4, &s->magic, 4) == 0 &&
           std::memcmp(s->c_str + s->capacity + 1, &s->magic, 4) == 0;
}

/* Validates a record, allocating a heap string on its first use and taking up a
 * text changed through the pointer. 0 valid, -1 invalid; *counted tells whether
 * the length was counted during the check. */
int check(mstr *s, bool *counted = nullptr)
{
    if (!s || s->magic < MAGIC_FIRST || s->magic > MAGIC_LAST || s->lastlen > s->capacity ||
        s->capacity > CAPACITY_LIMIT)
        return -1;
    if ((s->magic == MSTR_HEAP || s->magic == MSTR_CONST) && s->capacity > MSTR_HEAP_LIMIT)
        return -1;
    if (!s->c_str) {
        if (s->magic != MSTR_HEAP)
            return -1;
        s->c_str = new_block(s->capacity, s->magic);
        if (!s->c_str)
            return -1;
    }
    if (guarded(s->magic) && !guards_intact(s))
        return -1;
    if (s->c_str[s->lastlen] == '\0')
        return 0;
    if (s->magic == MSTR_CONST) {
        size_t n = strnlen(s->c_str, size_t(MSTR_HEAP_LIMIT) + 1);
        if (n > MSTR_HEAP_LIMIT)
            return -1;
        s->lastlen = s->capacity = uint32_t(n);
    } else {
        const void *nul = std::memchr(s->c_str, 0, size_t(s->capacity) + 1);
        if (!nul)
            return -1;
        s->lastlen = uint32_t(static_cast<const char *>(nul) - s->c_str);
    }
    if (counted)
        *counted = true;
    return 0;
}

/* Counts the length of a valid record afresh. */
uint32_t recount(mstr *s)
{
    s->lastlen = uint32_t(strnlen(s->c_str, s->capacity));
    return s->lastlen;
}

/* Validates a string and counts its length afresh (once); -1 when invalid. */
int64_t open_ro(mstr *s)
{
    bool counted = false;
    if (check(s, &counted) != 0)
        return -1;
    return counted ? int64_t(s->lastlen) : int64_t(recount(s));
}

/* Validates a string to be changed and counts its length: -1 when it is invalid
 * or a constant. */
int64_t open_rw(mstr *s)
{
    int64_t len = open_ro(s);
    return len >= 0 && s->magic != MSTR_CONST ? len : -1;
}

/* A read-only record over a C string; a NULL text gives an invalid record. */
mstr wrap(const char *text)
{
    return mstr{MSTR_CONST, 0, 0, const_cast<char *>(text)};
}

/* Makes room for a text of need bytes: a heap string grows to twice its
 * capacity or to need, whichever is more, but never past the limit; other kinds
 * must already hold it. The old storage is wiped and freed. */
int grow(mstr *s, uint64_t need)
{
    if (need <= s->capacity)
        return 0;
    if (s->magic != MSTR_HEAP || need > MSTR_HEAP_LIMIT)
        return -1;
    uint64_t capacity = std::min<uint64_t>(std::max<uint64_t>(2 * uint64_t(s->capacity), need),
                                           MSTR_HEAP_LIMIT);
    char *text = new_block(uint32_t(capacity), s->magic);
    if (!text)
        return -1;
    std::memcpy(text, s->c_str, s->capacity);
    free_block(s->c_str, s->capacity);
    s->c_str = text;
    s->capacity = uint32_t(capacity);
    return 0;
}

bool inside_storage(const mstr *s, const char *p, size_t n)
{
    uintptr_t first = uintptr_t(s->c_str), end = first + s->capacity + 1;
    uintptr_t a = uintptr_t(p);
    return a < end && a + n > first;
}

/* Replaces bytes [pos, pos + cut) of a writable string whose length len has just
 * been counted by the n bytes at src. The caller has checked pos + cut <= len.
 * Fails with -1 and the text unchanged when the result does not fit. */
int splice(mstr *s, uint32_t len, uint64_t pos, uint64_t cut, const char *src, uint64_t n)
{
    uint64_t newlen = len - cut + n;
    if (newlen > s->capacity && (s->magic != MSTR_HEAP || newlen > MSTR_HEAP_LIMIT))
        return -1;
    char *copy = nullptr;
    if (n > 0 && inside_storage(s, src, n)) {
        copy = static_cast<char *>(std::malloc(n));
        if (!copy)
            return -1;
        std::memcpy(copy, src, n);
        src = copy;
    }
    int rc = grow(s, newlen);
    if (rc == 0) {
        char *text = s->c_str;
        uint64_t tail = len - pos - cut;
        if (tail > 0 && n != cut)
            std::memmove(text + pos + n, text + pos + cut, tail);
        if (n > 0)
            std::memcpy(text + pos, src, n);
        text[newlen] = '\0';
        s->lastlen = uint32_t(newlen);
    }
    if (copy) {
        explicit_bzero(copy, n);
        std::free(copy);
    }
    return rc;
}

/* Index of the first occurrence of n needle bytes in text[start, len), or -1. */
int search(const char *text, uint32_t len, uint64_t start, const char *needle, uint32_t n)
{
    if (n == 0 || start >= len || n > len)
        return -1;
    size_t at = std::string_view(text, len).find(std::string_view(needle, n), size_t(start));
    return at == std::string_view::npos ? -1 : int(at);
}

/* Validates two distinct records for a search; -1 when not. */
int open_pair(mstr *s, mstr *t)
{
    return (s != t && check(s) == 0 && check(t) == 0) ? 0 : -1;
}

/* Opens a destination to change and a distinct source record, counting both
 * lengths; false when they are the same record or either is unusable. */
bool open_copy(mstr *d, mstr *s, int64_t *ld, int64_t *ls)
{
    if (d == s)
        return false;
    *ld = open_rw(d);
    *ls = open_ro(s);
    return *ld >= 0 && *ls >= 0;
}

} // namespace

char *_mstr_init_data(void *block, uint32_t capacity, uint32_t magic)
{
    if (!block || capacity > CAPACITY_LIMIT)
        return nullptr;
    char *b = static_cast<char *>(block);
    std::memcpy(b, &magic, 4);
    std::memset(b + 4, 0, size_t(capacity) + 1);
    std::memcpy(b + 4 + capacity + 1, &magic, 4);
    return b + 4;
}

void _mstr_init_buffer(char *array, uint32_t size)
{
    if (array && size > 0 && !std::memchr(array, 0, size))
        array[size - 1] = '\0';
}

int mstr_create(mstr *s, uint32_t capacity)
{
    if (!s)
        return -1;
    *s = mstr{MSTR_HEAP, 0, capacity, nullptr};
    if (capacity > MSTR_HEAP_LIMIT)
        return -1;
    s->c_str = new_block(capacity, MSTR_HEAP);
    return s->c_str ? 0 : -1;
}

mstr *mstr_new(uint32_t capacity)
{
    mstr *s = static_cast<mstr *>(std::malloc(sizeof(mstr)));
    if (s && mstr_create(s, capacity) != 0) {
        std::free(s);
        s = nullptr;
    }
    return s;
}

int mstr_destroy(mstr *s)
{
    if (check(s) != 0)
        return -1;
    if (s->magic == MSTR_HEAP)
        free_block(s->c_str, s->capacity);
    else if (s->magic == MSTR_STACK)
        explicit_bzero(s->c_str - 4, size_t(s->capacity) + 9);
    explicit_bzero(s, sizeof *s);
    return 0;
}

int mstr_delete(mstr **s)
{
    if (!s || !*s || mstr_destroy(*s) != 0)
        return -1;
    std::free(*s);
    *s = nullptr;
    return 0;
}

int mstr_valid(mstr *s)
{
    return check(s);
}

int mstr_length(mstr *s)
{
    return int(open_ro(s));
}

int mstr_capacity(mstr *s)
{
    return check(s) == 0 ? int(s->capacity) : -1;
}

char *mstr_get(mstr *s)
{
    return check(s) == 0 ? s->c_str : nullptr;
}

int mstr_clear(mstr *s)
{
    if (open_rw(s) < 0)
        return -1;
    explicit_bzero(s->c_str, s->capacity);
    s->lastlen = 0;
    return 0;
}

int mstr_assign(mstr *d, mstr *s)
{
    int64_t ld, ls;
    if (!open_copy(d, s, &ld, &ls))
        return -1;
    return splice(d, uint32_t(ld), 0, uint64_t(ld), s->c_str, uint64_t(ls));
}

int mstr_append(mstr *d, mstr *s)
{
    int64_t ld, ls;
    if (!open_copy(d, s, &ld, &ls))
        return -1;
    return splice(d, uint32_t(ld), uint64_t(ld), 0, s->c_str, uint64_t(ls));
}

int mstr_slice(mstr *d, mstr *s, uint32_t first, uint32_t last)
{
    int64_t ld, ls;
    if (!open_copy(d, s, &ld, &ls) || first > last || last > ls)
        return -1;
    return splice(d, uint32_t(ld), 0, uint64_t(ld), s->c_str + first, last - first);
}

int mstr_insert(mstr *d, uint32_t position, mstr *s)
{
    int64_t ld, ls;
    if (!open_copy(d, s, &ld, &ls) || position > ld)
        return -1;
    return splice(d, uint32_t(ld), position, 0, s->c_str, uint64_t(ls));
}

int mstr_insert_cstr(mstr *s, uint32_t position, const char *text)
{
    mstr w = wrap(text);
    return mstr_insert(s, position, &w);
}

int mstr_insert_char(mstr *s, uint32_t position, char c)
{
    const char text[2] = {c, '\0'};
    return mstr_insert_cstr(s, position, text);
}

int mstr_strcpy(mstr *s, const char *text)
{
    mstr w = wrap(text);
    return mstr_assign(s, &w);
}

int mstr_strcat(mstr *s, const char *text)
{
    mstr w = wrap(text);
    return mstr_append(s, &w);
}

int mstr_memcpy(mstr *s, const void *bytes, uint32_t n)
{
    int64_t len = open_rw(s);
    if (len < 0 || (!bytes && n > 0))
        return -1;
    return splice(s, uint32_t(len), 0, uint64_t(len), static_cast<const char *>(bytes), n);
}

int mstr_push_back(mstr *s, char c)
{
    const char text[2] = {c, '\0'};
    return mstr_strcat(s, text);
}

int mstr_fill(mstr *s, uint32_t first, uint32_t last, char c)
{
    int64_t len = open_rw(s);
    if (len < 0 || first > len || first > last || grow(s, last) != 0)
        return -1;
    std::memset(s->c_str + first, c, last - first);
    if (last > len) {
        s->c_str[last] = '\0';
        recount(s);
    }
    return 0;
}

int mstr_erase(mstr *s, uint32_t first, uint32_t last)
{
    int64_t len = open_rw(s);
    if (len < 0 || first > last || last > len)
        return -1;
    std::memmove(s->c_str + first, s->c_str + last, size_t(len - last) + 1);
    s->lastlen = uint32_t(len - (last - first));
    return 0;
}

int mstr_truncate(mstr *s, uint32_t n)
{
    int64_t len = open_rw(s);
    if (len < 0 || n > len)
        return -1;
    explicit_bzero(s->c_str + n, size_t(len - n));
    s->lastlen = n;
    return 0;
}

int mstr_trim(mstr *s, uint32_t front, uint32_t back)
{
    int64_t len = open_rw(s);
    if (len < 0 || uint64_t(front) + back > uint64_t(len))
        return -1;
    int64_t keep = len - front - back;
    std::memmove(s->c_str, s->c_str + front, size_t(keep));
    s->c_str[keep] = '\0';
    s->lastlen = uint32_t(keep);
    return 0;
}

int mstr_strip(mstr *s, int leading, int trailing)
{
    int64_t len = open_rw(s);
    if (len < 0)
        return -1;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(s->c_str);
    uint32_t front = 0, back = 0;
    if (leading)
        while (front < len && std::isspace(t[front]))
            front++;
    if (trailing)
        while (front + back < len && std::isspace(t[len - 1 - back]))
            back++;
    if (mstr_trim(s, front, back) != 0)
        return -1;
    return int(front + back);
}

int mstr_pop_back(mstr *s, char *c)
{
    int64_t len = open_rw(s);
    if (len <= 0)
        return -1;
    if (c)
        *c = s->c_str[len - 1];
    return mstr_trim(s, 0, 1);
}

int mstr_reverse(mstr *s)
{
    int64_t len = open_rw(s);
    if (len < 0)
        return -1;
    std::reverse(s->c_str, s->c_str + len);
    return 0;
}

int mstr_reserve(mstr *s, uint32_t n)
{
    if (check(s) != 0 || s->magic != MSTR_HEAP)
        return -1;
    return grow(s, n);
}

int mstr_extend(mstr *s, uint32_t n)
{
    int64_t len = open_ro(s);
    if (len < 0 || s->magic != MSTR_HEAP)
        return -1;
    return grow(s, uint64_t(len) + n);
}

int mstr_find(mstr *s, uint32_t start, mstr *needle)
{
    if (open_pair(s, needle) != 0)
        return -1;
    return search(s->c_str, s->lastlen, start, needle->c_str, needle->lastlen);
}

int mstr_find_cstr(mstr *s, uint32_t start, const char *needle)
{
    mstr w = wrap(needle);
    return mstr_find(s, start, &w);
}

int mstr_skip(mstr *s, uint32_t start, mstr *set)
{
    if (open_pair(s, set) != 0 || set->lastlen == 0 || start >= s->lastlen)
        return -1;
    bool in_set[256] = {};
    for (uint32_t i = 0; i < set->lastlen; i++)
        in_set[static_cast<unsigned char>(set->c_str[i])] = true;
    for (uint32_t i = start; i < s->lastlen; i++)
        if (!in_set[static_cast<unsigned char>(s->c_str[i])])
            return int(i);
    return -1;
}

int mstr_skip_cstr(mstr *s, uint32_t start, const char *set)
{
    mstr w = wrap(set);
    return mstr_skip(s, start, &w);
}

int mstr_count(mstr *s, mstr *needle)
{
    if (open_pair(s, needle) != 0)
        return -1;
    int count = 0;
    uint64_t from = 0;
    for (int at; (at = search(s->c_str, s->lastlen, from, needle->c_str, needle->lastlen)) >= 0;
         from = uint64_t(at) + needle->lastlen)
        count++;
    return count;
}

/* Each replacement is one splice, so a replacement that does not fit leaves its
 * occurrence in place; those made before it stay. */
int mstr_replace(mstr *s, mstr *old_text, mstr *new_text, uint32_t maximum)
{
    if (s == old_text || s == new_text || old_text == new_text)
        return -1;
    int64_t len = open_rw(s), o = open_ro(old_text), w = open_ro(new_text);
    if (len < 0 || o < 0 || w < 0)
        return -1;
    int count = 0;
    for (int at = search(s->c_str, s->lastlen, 0, old_text->c_str, uint32_t(o)); at >= 0;
         at = search(s->c_str, s->lastlen, uint64_t(at) + w, old_text->c_str, uint32_t(o))) {
        if (splice(s, s->lastlen, uint64_t(at), uint64_t(o), new_text->c_str, uint64_t(w)) != 0)
            return -1;
        if (++count == int64_t(maximum))
            break;
    }
    return count;
}

int mstr_compare(mstr *a, mstr *b)
{
    if (a == b || check(a) != 0 || check(b) != 0)
        return -2;
    int r = std::strcmp(a->c_str, b->c_str);
    return (r > 0) - (r < 0);
}

int mstr_partition(mstr *head, mstr *rest, mstr *separator)
{
    if (head == rest || head == separator || rest == separator)
        return -1;
    if (open_rw(head) < 0 || open_rw(rest) < 0 || open_ro(separator) < 0)
        return -1;
    int at = search(rest->c_str, rest->lastlen, 0, separator->c_str, separator->lastlen);
    if (at < 0)
        return mstr_assign(head, rest) == 0 && mstr_clear(rest) == 0 ? 0 : -1;
    if (mstr_slice(head, rest, 0, uint32_t(at)) != 0 ||
        mstr_erase(rest, 0, uint32_t(at) + separator->lastlen) != 0)
        return -1;
    return 1;
}

int mstr_partition_cstr(mstr *head, mstr *rest, const char *separator)
{
    mstr w = wrap(separator);
    return mstr_partition(head, rest, &w);
}

int mstr_getdelim(mstr *s, FILE *stream, int delimiter)
{
    if (mstr_clear(s) != 0 || !stream)
        return -1;
    for (uint32_t i = 0;; i++) {
        if (i >= s->capacity) {
            grow(s, uint64_t(i) + 1);
            if (i >= s->capacity)
                return 1;
        }
        int c = getc(stream);
        if (c == EOF)
            return ferror(stream) ? -1 : 2;
        s->c_str[i] = char(c);
        s->c_str[i + 1] = '\0';
        s->lastlen = i + 1;
        if (static_cast<unsigned char>(c) == static_cast<unsigned char>(delimiter))
            return 0;
    }
}

int mstr_getline(mstr *s, FILE *stream)
{
    return mstr_getdelim(s, stream, '\n');
}
