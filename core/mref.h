/*
 * Memory references.
 *
 * An mref names a stretch of bytes: a pointer and a length in bytes, passed by
 * value. Operations that copy data into or out of a typed buffer or a dictionary
 * take their source or destination as one mref, so that both halves can be
 * checked together. A reference is valid when its pointer is not NULL and its
 * length is not 0.
 *
 * No state, no locks: any thread may call these functions on memory it owns.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mref {
    void *ptr;    /* first byte */
    uint32_t len; /* number of bytes */
} mref;

/* The null reference {NULL, 0}. */
extern const mref mref_null;

/* The reference {ptr, len}. */
mref mk_mref(void *ptr, uint32_t len);

/* 0 when ptr is not NULL and len is not 0, else -1. */
int mref_valid(mref r);

/* 1 when r is the null reference, else 0. */
int mref_isnull(mref r);

/* Sets every byte of r to byte: 0, or -1 when ptr is NULL or len is 0. */
int mref_memset(mref r, int byte);

/* Copies src over dst (overlap-safe): 0, or -1 unless both are valid, their
 * pointers differ and their lengths are equal. */
int mref_memcpy(mref dst, mref src);

/* memcmp of a and b; -1 unless both are valid, their pointers differ and their
 * lengths are equal (so a reference compared with itself gives -1). */
int mref_memcmp(mref a, mref b);

#ifdef __cplusplus
}
#endif
