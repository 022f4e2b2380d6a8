/*
 * Sorted dictionaries.
 *
 * An mdict is a small ordered map with fixed-size keys and values, kept as two
 * parallel growable typed buffers (keys and values) sorted by a comparator and
 * searched by binary search. Entry i is (keys[i], values[i]); keys are strictly
 * ascending, so a key occurs at most once. Keys and values are copied in; the
 * dictionary owns its arrays, never what a stored pointer value points at.
 *
 * Keys and values are passed as memory references whose length is at least the
 * key or value size; the first key-size (value-size) bytes are used.
 *
 * Iteration: i = mdict_begin(d, k, v); while (i) { ...; i = mdict_next(d, i, k, v); }
 * visits every entry in key order. The iterator is the index of the next entry,
 * so an insertion or removal during a loop shifts the entries under it.
 *
 * No locks: the owner guards a dictionary shared between threads.
 */
#pragma once

#include <stdint.h>

#include "core/mbuf.h"
#include "core/mref.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Negative when key sorts before element, 0 when equal, positive after. */
typedef int (*mdict_compare_fn)(const void *key, const void *element);

typedef struct mdict {
    mbuf keys;            /* MBUF_HEAP, unit size = key size */
    mdict_compare_fn cmp; /* order of the keys */
    mbuf values;          /* MBUF_HEAP, unit size = value size */
} mdict;

/* Initialises caller storage with two empty arrays: 0 or -1. */
int mdict_create(mdict *d, uint32_t keysize, uint32_t valuesize, mdict_compare_fn cmp);

/* A heap dictionary, released with mdict_delete; NULL on failure. */
mdict *mdict_new(uint32_t keysize, uint32_t valuesize, mdict_compare_fn cmp);

/* Destroys both arrays: 0 or -1. */
int mdict_destroy(mdict *d);

/* Destroys and frees *pd and sets *pd to NULL: 0 or -1. */
int mdict_delete(mdict **pd);

/* 0 when both arrays are valid, of equal size, and there is a comparator. */
int mdict_valid(mdict *d);

/* Number of entries, or -1. */
int64_t mdict_size(mdict *d);

/* Removes every entry: 0 or -1. */
int mdict_clear(mdict *d);

/* Inserts at the sorted place: 0, or -1 when the key exists (its value stays)
 * or an array fails. */
int mdict_insert(mdict *d, mref key, mref value);

/* Removes the entry of key: 0, or -1 when absent. */
int mdict_erase(mdict *d, mref key);

/* Copies the value of key into dst (at least one value long): 0, or -1 when
 * absent (dst untouched). */
int mdict_get(mdict *d, mref key, mref dst);

/* Overwrites the value of key with src (exactly one value long): 0, or -1 when
 * absent. */
int mdict_set(mdict *d, mref key, mref src);

/* Copies entry 0 out and returns the iterator 1; 0 when empty or invalid. */
uint32_t mdict_begin(mdict *d, mref key, mref value);

/* Copies entry i out and returns i + 1; 0 past the end or on failure. */
uint32_t mdict_next(mdict *d, uint32_t i, mref key, mref value);

#ifdef __cplusplus
}
#endif
