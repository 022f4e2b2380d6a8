/*
 * UTF-8 operations over bounded strings (mstr.h).
 *
 * Offsets are byte offsets into the string. A code point is valid only when it
 * lies in one of the allowed ranges of utf8.cpp: the whole first plane (the
 * surrogate values included, so U+D800 is ED A0 80) and selected blocks of the
 * higher planes up to U+10FFFF.
 *
 * Decoding results: a code point (0 or more), or
 *   -1 offset not inside the string, or invalid string
 *   -2 lead byte 0xC0, 0xC1 or above 0xF4
 *   -3 lead byte is a continuation byte (0x80..0xBF)
 *   -4 lead byte of no known form
 *   -5 the string ends before all continuation bytes
 *   -6 a byte that is not a continuation byte where one is needed
 *   -7 decoded value outside the allowed ranges
 *   -8 overlong form
 *
 * The justify operations lay text out like those of mstr.h, counting one column
 * per code point. Like mstr, no state and no locks.
 */
#pragma once

#include "core/mstr.h"

#include <cstdint>

int utf8_size(int32_t code_point);
int32_t utf8_get(mstr *s, uint32_t offset);
int utf8_count(mstr *s);
int utf8_errors(mstr *s, int *first);
int utf8_index(mstr *s, uint32_t n);
int utf8_next(mstr *s, uint32_t offset);
int utf8_prev(mstr *s, uint32_t offset);
int utf8_insert(mstr *s, uint32_t offset, int32_t code_point);
int utf8_push_back(mstr *s, int32_t code_point);
int utf8_erase(mstr *s, uint32_t offset);
int utf8_replace(mstr *s, uint32_t offset, int32_t code_point);
int utf8_repair(mstr *s, int32_t replacement);
int utf8_from_8bit(mstr *dest, mstr *source, const int32_t table[256]);
int utf8_filter(mstr *text, mstr *stash);
int utf8_combine(mstr *text, mstr *stash);

/* 0, or -1 invalid UTF-8, -2 copy failed, -3 filter failed, -4 justification
 * failed, -5 combine failed, -6 code points lost, -7 result could not be stored. */
int utf8_justify_left(mstr *s, uint32_t width);
int utf8_justify_right(mstr *s, uint32_t width);
int utf8_justify_centre(mstr *s, uint32_t width);
int utf8_justify_full(mstr *s, uint32_t width);
