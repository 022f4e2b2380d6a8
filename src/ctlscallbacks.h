/*
 * The contactless kernels' callbacks: abort polling, signals, raw data
 * records, user-interface requests (prompts, LEDs, tones and status messages
 * to the host), outcome parameters, the online authorisation exchange with
 * the host (with online PIN), the exception list, and the erasure of the
 * sensitive tags from the kernel context when a transaction ends.
 *
 * The entry point calls them through the slots of `transact`; they are also
 * exported under their own names. All run on the main thread inside the
 * entry point call of the contactless start command.
 *
 * The card reader layer keeps one current descriptor in emvl1_dev_fd. While
 * a contactless card is read it is the contactless reader's; every poll of
 * the contact slot (the abort checks, the wait for the host) puts the contact
 * reader's descriptor (SCR_handle) in place, keeping the contactless one in
 * CTLS_handle, and puts it back on every way out.
 */
#pragma once

#include <cstdint>

extern "C" {
/* The reader descriptors: the contactless one while the contact slot is
 * polled, and the contact one saved by the start command. */
extern int CTLS_handle;
extern int SCR_handle;

int ctls_process_events(int skip_checks);
int ctls_send_signals(void);
int ctls_send_raw_data(const unsigned char *record, int length);
int ctls_send_user_interface(const unsigned char *request);
int ctls_send_outcome_param(const unsigned char *outcome);
int ctls_online_auth_exchange(const void *unused1, int unused2, unsigned char *response,
                              int *response_length);
int ctls_check_exception_file(const unsigned char *t2e, int length);
}

/* Cleared when torn logs are cleaned. */
extern uint8_t onlineProcessed;

/* Copies line (1-based) of the contactless prompts file into out (size
 * bytes, at most 337), for the language lang0 lang1 when either is not 0:
 * "no_prompt" leaves out alone, "clear_screen" gives four line feeds, any
 * other line is copied as read (cut to fit out). Line 0 clears the line
 * buffer. */
void ctls_prompt(int line, char *out, int size, char lang0, char lang1);

/* Sends the unsolicited status message E6 { C3 code, C4 text } when flag is
 * not 0; always logged. */
void send_status_message(int flag, uint8_t code, const char *text);

/* Removes the tag from the kernel context and sets it again to as many zero
 * bytes: 0, or the kernel's read error. */
int eraseCTLSTag(uint32_t tag);
/* eraseCTLSTag for every sensitive tag (SRED_EraseSensitiveTags): the
 * result of the last. */
int secureEraseCTLSPool(void);

/* The online PIN entry: 0 entered, 2 cancelled, 4 bypassed, 1 the PIN
 * device failed, -1 amount or currency missing. */
int ctls_get_pin(void);
/* 1 when the PAN and the track 2 equivalent data of a type 3 card differ,
 * else 0. */
int CheckPANandT2E(void);

/* Stores DF30 = {contactless type, the kernel's transaction mode} in the TLV
 * pool when the kernel gives the mode (logged "Contactless Type"). */
void ctls_store_transaction_mode(void);

/* The LED layout is asked at the first user-interface request of a
 * transaction and kept until this is called (by every transaction start). */
void ctls_forget_led_layout(void);

/* The waits of the user-interface callback (hold times, LED steps): a
 * replaceable function; null restores the real wait. Tests give a clock of
 * their own. */
void ctls_set_wait(void (*wait_ms)(int ms));
