/*
 * Typed buffers.
 *
 * An mbuf is a buffer of fixed-size units (bytes, words, pointers, small records)
 * described by a plain record that users may also fill directly. The magic word
 * tells the storage kind:
 *
 *   MBUF_HEAP        heap block owned by the record, guarded, grows
 *   MBUF_HEAP_FIXED  heap block owned by the record, guarded, fixed capacity
 *   MBUF_STACK       caller's block of capacity x unitsize + 8 bytes, guarded,
 *                    prepared with _mbuf_init_buffer
 *   MBUF_ARRAY       caller's array
 *   MBUF_BUFFER      an existing buffer, possibly already holding `used` units
 *   MBUF_VARIABLE    one variable: used = capacity = 1
 *
 * Guarded storage has a copy of the magic word just before the first unit and
 * just after the last unit of the capacity; a damaged guard makes the record
 * invalid. The heap kinds allocate their block on first use when bufptr is NULL,
 * so {MBUF_HEAP, unitsize, 0, 0, NULL} is a ready buffer. Owned storage is wiped
 * before it is freed. The heap kinds hold at most MBUF_MAX_UNITS units, and the
 * byte size of any record's storage (capacity x unitsize, with the guards) must
 * fit in 32 bits; a unit size of 0 is invalid. Index + count sums are checked
 * the same way: an operation that would pass these bounds fails.
 *
 * Every call validates its records first and answers an invalid record, or
 * arguments out of range, with its failure value (-1, NULL, or -2 for
 * mbuf_compare), leaving the record unchanged. Nothing is logged.
 *
 * No locks: every call may write the record (lazy allocation), so a record shared
 * between threads is guarded by its owner for every call, queries included.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/mref.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MBUF_HEAP 0x55AA5571u
#define MBUF_HEAP_FIXED 0x55AA5572u
#define MBUF_STACK 0x55AA5573u
#define MBUF_ARRAY 0x55AA5574u
#define MBUF_BUFFER 0x55AA5575u
#define MBUF_VARIABLE 0x55AA5576u

/* Most units a heap buffer holds. */
#define MBUF_MAX_UNITS 0x1FFFFFFu

typedef struct mbuf {
    uint32_t magic;    /* storage kind */
    uint32_t unitsize; /* bytes per unit */
    uint32_t used;     /* units in use */
    uint32_t capacity; /* units the storage holds */
    void *bufptr;      /* unit 0; NULL for a heap kind not yet allocated */
} mbuf;

/* Match comparator of mbuf_find and mbuf_count: 0 when the unit matches key. */
typedef int (*mbuf_match_fn)(const void *key, const void *unit, uint32_t unitsize);

/* Sort comparator: greater than 0 when unit a sorts after unit b. */
typedef int (*mbuf_sort_fn)(const void *a, const void *b);

/* ---- Construction and release ---- */

/* Prepares a caller block of n + 8 bytes: magic, n zero bytes, magic. Returns
 * block + 4, the storage pointer, or NULL when block is NULL. */
void *_mbuf_init_buffer(void *block, uint32_t n, uint32_t magic);

/* Fills b as an empty MBUF_HEAP buffer and allocates capacity units: 0, or -1
 * (capacity above MBUF_MAX_UNITS, too many bytes, no memory) with bufptr NULL. */
int mbuf_create(mbuf *b, uint32_t unitsize, uint32_t capacity);

/* A heap record made by mbuf_create, released with mbuf_delete; NULL on failure. */
mbuf *mbuf_new(uint32_t unitsize, uint32_t capacity);

/* Wipes a guarded block (and frees a heap one), then zeroes the record: 0, or -1
 * for an invalid record, which is left alone. */
int mbuf_destroy(mbuf *b);

/* Destroys and frees *pb and sets *pb to NULL: 0, or -1 (nothing freed). */
int mbuf_delete(mbuf **pb);

/* 0 when the record is valid, else -1. */
int mbuf_valid(mbuf *b);

/* Prints the record on standard output without validating it. */
void _mbuf_debug_show(mbuf *b);

/* ---- Queries and access (value, or -1 / NULL for an invalid record) ---- */

int64_t mbuf_unitsize(mbuf *b);
int64_t mbuf_size(mbuf *b);        /* used units */
int64_t mbuf_rawsize(mbuf *b);     /* used x unitsize bytes */
int64_t mbuf_capacity(mbuf *b);    /* units */
int64_t mbuf_rawcapacity(mbuf *b); /* capacity x unitsize bytes */

/* Sets used = n after the caller wrote into the storage: 0, or -1 when n is
 * above the capacity. */
int mbuf_updatesize(mbuf *b, uint32_t n);

void *mbuf_begin(mbuf *b);
void *mbuf_end(mbuf *b); /* bufptr + used x unitsize */

/* The unit after p, for p a unit of b before the end; NULL otherwise. */
void *mbuf_next(mbuf *b, const void *p);

/* Index of the unit at p (the end pointer gives used), or -1. */
int64_t mbuf_index(mbuf *b, const void *p);

/* Address of unit index when index < used, else NULL. */
void *mbuf_access(mbuf *b, uint32_t index);

/* ---- Capacity and clearing ---- */

/* MBUF_HEAP only: makes room for n units (capacity max(2 x capacity, n), kept
 * within MBUF_MAX_UNITS). Every other kind: -1. */
int mbuf_reserve(mbuf *b, uint32_t n);

/* mbuf_reserve for used + n units. */
int mbuf_extend(mbuf *b, uint32_t n);

/* Zeroes the whole data area and sets used = 0; every kind. */
int mbuf_clear(mbuf *b);

/* ---- Buffer to buffer: d and s of equal unit size, distinct records whose
 * storage does not overlap. An MBUF_HEAP destination grows as needed; other
 * kinds fail when the result does not fit. 0 or -1 (d unchanged). ---- */

int mbuf_assign(mbuf *d, mbuf *s);                    /* d = s */
int mbuf_append(mbuf *d, mbuf *s);                    /* d += s */
int mbuf_write(mbuf *d, uint32_t index, mbuf *s);     /* overwrite from index <= d.used */
int mbuf_slice(mbuf *d, mbuf *s, uint32_t first, uint32_t last); /* d = s[first, last) */
int mbuf_insert(mbuf *d, uint32_t index, mbuf *s);    /* insert before index <= d.used */

/* ---- Raw data ---- */

/* Copies n units from source over units [index, index + n), index <= used;
 * used = max(used, index + n). The source may lie inside b's own storage, also
 * when b grows. 0 or -1. */
int mbuf_memcpy(mbuf *b, uint32_t index, const void *source, uint32_t n);

/* mbuf_memcpy at index used. */
int mbuf_concat(mbuf *b, const void *source, uint32_t n);

/* Appends one unit from src, which holds at least one unit. 0 or -1. */
int mbuf_push_back(mbuf *b, mref src);

/* Sets every byte of units [first, last) to byte; first < last, first <= used;
 * used = max(used, last). 0 or -1. */
int mbuf_fill(mbuf *b, uint32_t first, uint32_t last, int byte);

/* Removes units [first, last), first <= last <= used. 0 or -1. */
int mbuf_erase(mbuf *b, uint32_t first, uint32_t last);

/* Copies unit index (< used) into dst, which holds at least one unit. 0 or -1. */
int mbuf_get(mbuf *b, uint32_t index, mref dst);

/* Overwrites unit index (< used) with src, which is exactly one unit. 0 or -1. */
int mbuf_set(mbuf *b, uint32_t index, mref src);

/* Copies the last unit into dst (at least one unit) and removes it. 0 or -1. */
int mbuf_pop_back(mbuf *b, mref dst);

/* ---- Search and order ---- */

/* Index of the first unit from start (< used) on that matches key, or -1.
 * Without a comparator a unit matches when its bytes equal the key's first
 * unitsize bytes, and the key must hold one unit; with one, cmp(key, unit,
 * unitsize) == 0 decides and the key may be shorter. The key is never longer
 * than a unit. */
int64_t mbuf_find(mbuf *b, uint32_t start, mref key, mbuf_match_fn cmp);

/* Number of units that match key (rules of mbuf_find), or -1. */
int64_t mbuf_count(mbuf *b, mref key, mbuf_match_fn cmp);

/* Byte comparison of the common prefix, then of the unit counts: -1, 0 or 1;
 * -2 for invalid records, the same record, unequal unit sizes or shared
 * storage. */
int mbuf_compare(mbuf *a, mbuf *b);

/* Stable merge sort of the used units: 0, or -1 (invalid record, no memory). */
int mbuf_sort(mbuf *b, mbuf_sort_fn cmp);

/* Reverses the order of the used units: 0 or -1. */
int mbuf_reverse(mbuf *b);

/* ---- Files ---- */

/* Clears b and reads units one at a time: count units, or with count 0 up to
 * the end of the file. 0 on success; -1 when the file ends early, a read fails
 * or the buffer is full, keeping the units read so far. */
int mbuf_fread(mbuf *b, uint32_t count, FILE *stream);

/* Writes the used units in one write and stores the number of units written in
 * *written (when not NULL): 0 when all were written, else -1. */
int mbuf_fwrite(mbuf *b, uint32_t *written, FILE *stream);

#ifdef __cplusplus
}
#endif
