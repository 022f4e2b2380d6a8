/*
 * Secure keyed entry of card data: the PAN, expiry or start dates and the card
 * verification value keyed on the terminal's keypad at the host's request.
 *
 * The values are collected one request at a time into a small store of
 * BER-TLV elements (at most 128 bytes), never shown to the host or logged in
 * plain, and handed out only as one block encrypted with the SRED key. The
 * store is wiped by a retrieval, a clear, and whenever a host link ends
 * (clearStorageState), so keyed card data never outlives the session that
 * asked for it.
 *
 * Main thread only: the entries block the session loop and serve it through
 * CheckAbort(0).
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CommandBlock;
struct ResponseBlock;

/* Secure data elements a request names. */
enum SecureElement : int {
    SECURE_PAN = 1,
    SECURE_DATE_KIND1 = 2, /* YYMM */
    SECURE_DATE_KIND2 = 3, /* MMYY */
    SECURE_DATE_KIND3 = 4, /* YYMM */
    SECURE_DATE_KIND4 = 5, /* MMYY */
    SECURE_CVV = 6,
};

/* The store's capacity in bytes. */
constexpr int SECURE_STORE_SIZE = 128;
/* A PAN's longest length, and the buffer it needs with its terminator. */
constexpr int SECURE_PAN_MAX = 19;
constexpr int SECURE_PAN_SIZE = SECURE_PAN_MAX + 1;

/* Runs the entry of one element (prompts: three indices of lines of the
 * accessory-data prompt file, 0 an empty line). P2 of command sets the text
 * encoding (bit 7: UTF-8) and the backlight. Sets the status word: 90 00
 * stored, 9F 41 cancelled or aborted, 9F 0D any error (the store unchanged).
 * Returns the digits stored, 0 cancelled, -1 error. */
int requestSecureData(const CommandBlock *command, ResponseBlock *response,
                      const int prompts[3], int element);

/* Answers E1 {DFAE02 cipher text, DFAE03 KSN, DFA208 masked PAN} of the
 * store padded with zeros to a multiple of 8, or E1 00 when nothing is
 * stored, and wipes the store. A failed encryption answers 9F E3 (initial key
 * load), 9F E4 (key load), 9F E5 (encryption) or 9F E6 (other) and keeps the
 * store. Returns the response's data length, or -1. */
int retrieveSecureData(ResponseBlock *response);

/* Wipes the store and the masked PAN: 90 00. */
int clearSecureData(ResponseBlock *response);

/* Wipes the store and the masked PAN when a host link ends and at shutdown. */
void clearStorageState(void);

/* ---- shared with the secure PAN command of the display class ---- */

/* Keys a PAN of 12 to 19 digits that passes the Luhn check into pan
 * (SECURE_PAN_SIZE bytes): a rejected PAN shows the error screen and is
 * offered again for editing. Returns the digits, 0 when cancelled, timed out
 * or aborted, or a negative numeric-entry error. The caller owns the keypad
 * and screen set-up and wipes pan on every way out. */
int secure_pan_entry(const int prompts[3], char *pan, size_t size);

/* Shows "Get_Secure_PAN:error_prompt" of VQX-Dynamic.cfg for the configured
 * time, serving the host meanwhile: 0 shown (or nothing configured), 1 the
 * host aborted the entry. */
int secureInvalidPANScreen(void);

/* Seconds the PAN error screen stays: "Get_Secure_PAN:error_prompt_time",
 * 1 to 60; missing, 0 or not a number gives 2, above 60 gives 60. */
int secure_pan_error_time(void);

/* The PAN with every digit from the seventh to the fifth-last replaced by
 * '*' into out (size bytes): its length, or -1 when it does not fit. */
int secure_mask_pan(const char *pan, char *out, size_t size);

/* 1 when the store and the masked PAN hold nothing but zeros. */
int secure_entry_wiped(void);
