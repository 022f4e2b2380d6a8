/*
 * Bounded strings.
 *
 * An mstr is a NUL-terminated text described by a plain record: a magic word that
 * tells the storage kind, the cached length, the capacity (bytes of text the
 * storage holds, the terminating NUL not counted) and the address of the text.
 * Four kinds share one set of operations:
 *
 *   MSTR_HEAP   heap block owned by the record, grows up to MSTR_HEAP_LIMIT bytes;
 *               a record {MSTR_HEAP, 0, 0, NULL} is allocated by its first call
 *   MSTR_STACK  caller's block of capacity + 9 bytes prepared by _mstr_init_data
 *   MSTR_ARRAY  caller's writable char array of capacity + 1 bytes
 *   MSTR_CONST  an existing C string, read only: every change is refused
 *
 * Owned storage (heap and stack kinds) carries a copy of the magic word before the
 * text and after its last byte; every call checks both, the counts and that a NUL
 * lies within the storage, and refuses a damaged record with its failure value.
 * Strings other than the heap kind never grow: an operation whose result does not
 * fit fails with -1 and leaves the text as it was (formatted printing and line
 * reading excepted: they stop at the capacity). Storage is wiped before it is
 * released.
 *
 * Return values: 0 success and -1 failure for the operations that change the
 * text; lengths and indexes or -1; mstr_compare gives -2 on bad input.
 * Positions and counts are unsigned byte counts; an index plus a count that does
 * not fit 32 bits is refused. A C-string or byte source may point into the
 * destination's own storage: it stays valid while the destination changes.
 * Operations taking two records refuse the same record given twice.
 *
 * No state, no locks, no logging. Every call may write the record (lazy
 * allocation, cached length), so the owner of a shared string guards every call.
 */
#pragma once

#include <cstdint>
#include <cstdio>

enum : uint32_t {
    MSTR_HEAP = 0x5AA55A71,
    MSTR_STACK = 0x5AA55A72,
    MSTR_ARRAY = 0x5AA55A74,
    MSTR_CONST = 0x5AA55A75,
};

/* Largest text of a heap string, and of a constant that can be wrapped. */
#define MSTR_HEAP_LIMIT 0x1FFFFFu

/* Bytes a caller reserves for a stack string of capacity n (guards and NUL). */
#define MSTR_STACK_BYTES(n) ((n) + 9u)

struct mstr {
    uint32_t magic;    /* storage kind */
    uint32_t lastlen;  /* cached length of the text in bytes */
    uint32_t capacity; /* bytes of text the storage holds, without the NUL */
    char *c_str;       /* the text; NULL for a heap string not yet allocated */
};

/* Construction and release. */
char *_mstr_init_data(void *block, uint32_t capacity, uint32_t magic);
void _mstr_init_buffer(char *array, uint32_t size);
int mstr_create(mstr *s, uint32_t capacity);
mstr *mstr_new(uint32_t capacity);
int mstr_destroy(mstr *s);
int mstr_delete(mstr **s);
int mstr_valid(mstr *s);

/* Queries. */
int mstr_length(mstr *s);
int mstr_capacity(mstr *s);
char *mstr_get(mstr *s);

/* Changing the text. */
int mstr_clear(mstr *s);
int mstr_assign(mstr *d, mstr *s);
int mstr_append(mstr *d, mstr *s);
int mstr_slice(mstr *d, mstr *s, uint32_t first, uint32_t last);
int mstr_insert(mstr *d, uint32_t position, mstr *s);
int mstr_insert_cstr(mstr *s, uint32_t position, const char *text);
int mstr_insert_char(mstr *s, uint32_t position, char c);
int mstr_strcpy(mstr *s, const char *text);
int mstr_strcat(mstr *s, const char *text);
int mstr_memcpy(mstr *s, const void *bytes, uint32_t n);
int mstr_push_back(mstr *s, char c);
int mstr_fill(mstr *s, uint32_t first, uint32_t last, char c);
int mstr_erase(mstr *s, uint32_t first, uint32_t last);
int mstr_truncate(mstr *s, uint32_t n);
int mstr_trim(mstr *s, uint32_t front, uint32_t back);
int mstr_strip(mstr *s, int leading, int trailing);
int mstr_pop_back(mstr *s, char *c);
int mstr_reverse(mstr *s);
int mstr_reserve(mstr *s, uint32_t n);
int mstr_extend(mstr *s, uint32_t n);

/* Searching and comparing. */
int mstr_find(mstr *s, uint32_t start, mstr *needle);
int mstr_find_cstr(mstr *s, uint32_t start, const char *needle);
int mstr_skip(mstr *s, uint32_t start, mstr *set);
int mstr_skip_cstr(mstr *s, uint32_t start, const char *set);
int mstr_count(mstr *s, mstr *needle);
int mstr_replace(mstr *s, mstr *old_text, mstr *new_text, uint32_t maximum);
int mstr_compare(mstr *a, mstr *b);
int mstr_partition(mstr *head, mstr *rest, mstr *separator);
int mstr_partition_cstr(mstr *head, mstr *rest, const char *separator);

/* Reading lines: 0 delimiter read (kept in the text), 1 text full, 2 end of
 * file, -1 read error or bad string. */
int mstr_getdelim(mstr *s, FILE *stream, int delimiter);
int mstr_getline(mstr *s, FILE *stream);

/* Formatting, justification and hex dump. */
int mstr_sprintf(mstr *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
int mstr_justify_left(mstr *s, uint32_t width);
int mstr_justify_right(mstr *s, uint32_t width);
int mstr_justify_centre(mstr *s, uint32_t width);
int mstr_justify_full(mstr *s, uint32_t width);
int mstr_hexdump(mstr *s, uint32_t per_line, uint32_t group, int offsets, uint8_t chars,
                 const void *data, uint32_t length);
void _mstr_debug_show(mstr *s);
