/*
 * Numeric and amount entry: the full-screen entry of a number on the keypad,
 * and the amount formatting that other screens reuse.
 *
 * The entry screen has four lines: three prompt lines taken by index from a
 * prompt file (index 1 is the first line of the file, 0 an empty line), one of
 * which may carry an amount text, and the entry line, which shows the digits
 * typed so far -- formatted as an amount when the number has decimals.
 *
 * Amounts are 6 bytes of BCD (12 digits), with a 2-byte BCD currency code
 * whose last three digits pick the configured currency texts, and a number of
 * decimals. Texts come from INI files by key family:
 *   1 present card  "Present_Card_Entry_..."  VQX-Dynamic.cfg
 *   2, 3 numeric    "Num_Entry_..."           numeric-entry.cfg (currency texts)
 *                                             and VQX-Dynamic.cfg (separators,
 *                                             justifications)
 *   4 PIN entry     "PIN_Entry_..."           VQX-Dynamic.cfg
 *
 * The entry reads keys through the list-based event wait (event-handler.h),
 * so callers close the console's keypad before it and reopen it after. Every
 * 250 ms without a key it serves the host through CheckAbort(0).
 *
 * Main thread only: one entry at a time, in module buffers that are wiped
 * when it ends.
 */
#pragma once

#include "core/mstr.h"

#include <cstdint>

/* The prompt files, by selector. */
#define PROMPTS_FILE "/usr/local/zazu-zavu/prompts.txt"
#define ACC_DATA_PROMPTS_FILE "/usr/local/zazu-zavu/acc-data-prompts.txt"
/* The numeric-entry family's currency texts. */
#define NUMERIC_ENTRY_CFG "/usr/local/zazu-zavu/numeric-entry.cfg"

/* Key families of formatAmount and alignLine. */
enum AmountKeyFamily : int {
    AMOUNT_PRESENT_CARD = 1,
    AMOUNT_NUMERIC_ENTRY = 2,
    AMOUNT_NUMERIC_ENTRY_AMOUNT = 3, /* the prompt line that carries an amount */
    AMOUNT_PIN_ENTRY = 4,
};

/* Runs the entry screen.
 *   prompt1..3          prompt indices (0: empty line)
 *   max_integer_digits  digits before the decimal separator
 *   decimals            digits after it (0: a plain number)
 *   number_to_edit      initial value, may hold the separators (null: none)
 *   result              receives the number (zeroed first), result_size bytes
 *   min_digits          typed digits Enter needs (low byte)
 *   prompt_file         0 prompts.txt, 1 acc-data-prompts.txt
 *   auto_end            non-zero (low byte): the entry ends by itself when the
 *                       field is full
 *   amount_text         appended to prompt line amount_line (1..3), may be
 *                       null or empty
 *   currency_code       2 bytes BCD, for the entry line's amount
 * A result field too small for the largest number the field admits limits
 * the field to the digits it can hold (logged).
 * Returns the result's length (above 0); 0 when cancelled or aborted; -1 for a
 * bad prompt file selector or a prompt that cannot be read; -2 when the result
 * field cannot hold even a one-digit number (an amount: its decimals and one
 * digit before them) or the number to edit; -3 when the screen cannot be
 * measured or the event wait cannot be started or stopped. Errors come before
 * any key is read. */
int get_numeric_entry(int prompt1, int prompt2, int prompt3, int max_integer_digits,
                      int decimals, const char *number_to_edit, char *result, int result_size,
                      int min_digits, int prompt_file, int auto_end, const char *amount_text,
                      int amount_line, const uint8_t *currency_code);

/* Writes the display text of an amount into out: prefix, currency symbol
 * before or after the amount with its separators, suffix, as configured for
 * the currency in the family's files. Its length; -2 for an unknown family,
 * a bad currency code or a text that does not fit out; -3 when the family's
 * files are missing (the PIN-entry family then gives the pound sign and the
 * plain amount) or the amount cannot be formatted (not BCD, bad decimals). */
int formatAmount(mstr *out, const uint8_t *amount, const uint8_t *currency, int decimals,
                 int type);

/* Puts the configured justification block of the family (type) for a line in
 * front of text, stripping the text's white space when it justifies. 0, or -1
 * for an unknown family or a text that cannot take the block (unchanged). */
int alignLine(mstr *text, int line, int type);

/* Puts the 12 digits of amount with the separators into out: "0", the decimal
 * separator and zeros when the amount has no more digits than decimals;
 * thousands separators every third digit of the integer part. A missing
 * decimal separator is ".". 0, or -1 (amount not BCD, decimals outside 0..12,
 * out too small). */
int addSeparators(mstr *out, const uint8_t *amount, int decimals, const char *decimal_separator,
                  const char *thousands_separator);

/* 1 when every buffer of the module is zero (as after an entry ends). */
int numeric_entry_buffers_wiped(void);
