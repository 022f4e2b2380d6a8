/*
 * Handler of command class D2 (display and printing): texts, images and
 * composed screens on the display, numeric and amount entry, printing and
 * spooling on the dock's printer, boot screens programmed into flash and the
 * contactless LEDs' blink sequence.
 *
 * The secure PAN entry (INS 5A) and the secure data entry (INS E0) answer
 * 9F E0, as on a terminal without an SRED key, until secure entry is built.
 *
 * Every command that takes P2's UTF-8 bit restores character_encoding on
 * every way out. A screen is shown whole or not at all.
 *
 * Main thread only.
 */
#pragma once

#include "src/Retail_API.h"

#include <cstddef>
#include <cstdint>

/* Digits of the last successful numeric entry. */
extern char OP_Numeric_Data[17];

void Class_Display(ResponseBlock *resp, const CommandBlock *cmd);

/* The contactless LEDs from P1 (blink mask) and P2 (on/off states), with the
 * blink times of the TLVs DFAC04..DFAC06 in the command's template. Also the
 * handler of the same instruction in class DC. 0, or 1 with 6A 86 when P1 or
 * P2 is 16 or more. */
int Set_CTLS_LED(ResponseBlock *resp, const CommandBlock *cmd);

/* Checks a number to edit against the digits allowed before (pre) and after
 * (post) the decimal separator and writes the form the entry takes into out
 * (at most 13 characters and a terminator): leading zeros dropped, the
 * separator added and the decimals padded with zeros or cut to post.
 * 0, or -1 (logged). */
int validateAmountToEdit(const char *in, int pre, int post, char *out, size_t outsize);

/* The display text of a dynamic amount (6 bytes BCD) in a currency (2 bytes
 * BCD) with exponent decimals, in the numeric entry's currency texts, trimmed,
 * into out (at most 64 characters and a terminator). Its length, or -2
 * (logged). */
int format_dynamic_amount(const uint8_t *amount, const uint8_t *currency, int exponent,
                          char *out, size_t outsize);
