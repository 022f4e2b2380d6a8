/*
 * The contact kernel's callbacks: the online authorisation exchange with the
 * host, PIN entry and its feedback, the kernel's trace into the log (with the
 * watch for blocked applications whose RID refuses fallback), and the
 * filters the host's reply passes through before the kernel sees it.
 *
 * The eight callbacks are exported under their own names, in the slot order
 * of PARAMS. They run on the main thread inside the kernel's calls, while the
 * host's start command is open; callback_auth waits for the host with nested
 * session passes and stops the flow through TxnAbort.
 *
 * Card data never reach the log in clear while SRED is in force: records,
 * buffers and host-exchange data are then shown by tag and length only.
 */
#pragma once

#include "platform/emv_kernel.h"

#include <atomic>
#include <cstdint>

extern "C" {
int callback_auth(const unsigned char *online_data, int length, unsigned char *response,
                  int *response_length);
void callback_reversal(const unsigned char *data, int length);
int callback_referral(const unsigned char *data, int length, void *reserved, int *out_length);
void callback_completion(const unsigned char *data, int length);
int callback_store_proprietary_tlv(const EMV_TLV_RECORD *record);
int callback_get_pin(unsigned char *pin, int *length);
void callback_set_status(int status);
void callback_log_info(int type, const void *data, int value);
}

/* Rewrites a two-character response code in place by the approve and refer
 * lists ("00", "01", else "51"); the host's own code is kept in hostARC. */
void TranslateARC(char *code, int capacity);
/* The script contents with a 9F18 of four zero bytes first when the script
 * lacks a 4-byte 9F18 at its head: its length in out, 0 on failure. */
int WorkaroundParseScriptBug(unsigned char *out, int capacity, uint32_t tag,
                             const unsigned char *script, int length);
/* Shows or signals one PIN feedback ("Valid_PIN", "Incorrect_PIN",
 * "Last_Try_PIN") in the first language of languages (two letters a code). */
void NotifyPINStatus(const char *name, const char *languages);

/* The pause after an incorrect PIN's feedback (2000 ms; tests shorten it). */
extern std::atomic<int> emv_incorrect_pin_pause_ms;
void emv_pin_feedback_pause(void);

/* 1 while SRED is in force: card data stay out of the log. */
int emv_log_redacted(void);
