/*
 * Conversions between hexadecimal text, bytes and integers, used by the command
 * handlers for host data, logs and files. No state; any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/* Value 0..15 of one hex digit (either case); 255 for any other character. */
uint8_t hex2bin(char ch);

/* Converts each pair of hex digits of text into one byte of out (first digit
 * high) and returns the number of bytes; out must hold strlen(text) / 2 bytes.
 * 0 for no out or text, an empty or odd-length text or a bad digit (the bytes
 * before a bad digit stay written). */
int FromHEX(uint8_t *out, const char *text);

/* Writes n bytes as upper-case hex with a NUL into out (outsize bytes) and
 * returns 2n; 0 without writing when 2n is not below outsize. */
int ToHEX(char *out, size_t outsize, const uint8_t *data, size_t n);

/* length bytes as upper-case hex text; "" for no data or a length of 0 or
 * less. */
std::string ToHEXString(const uint8_t *data, int length);

/* The big-endian number of n bytes (n up to 4; 0 for more). */
uint32_t LongFromByte(const uint8_t *bytes, size_t n);

/* Writes value back as its big-endian bytes without leading zero bytes (at
 * least one byte; a tag number becomes the raw tag string) into out, zeroed
 * first. Nothing happens when out is missing or outsize is 4 or less. */
void strFromLong(uint32_t value, char *out, size_t outsize);
