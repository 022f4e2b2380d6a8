/*
 * Card and stripe status: the contact-card slot, the magnetic stripe reader and
 * the card status message the host receives about insertions, removals and
 * swipes.
 *
 * The slot is polled through the card reader layer; a card found is powered up
 * and its answer to reset kept. The stripe reader delivers one 288-byte record
 * per swipe; each track asked for is decoded by the standard rules (7-bit
 * track 1, 5-bit tracks 2 and 3) or the JIS II rules, forwards and then
 * backwards. The decoded tracks live until the next card status message is
 * built (or the swipe is dropped); then they, the raw record and every work
 * copy are wiped. Under SRED, track data leave the terminal only encrypted
 * (DFAE02/DFAE03) or, for cards of the exclusion list, in plain; the log
 * shows masked tracks only.
 *
 * Main thread only.
 */
#pragma once

#include "platform/mag_swipe_dev.h"
#include "src/Retail_API.h"

#include <cstddef>
#include <cstdint>

/* 0 no card; 1 card present but not powered; 3 card powered. */
extern uint8_t ICC_Status;
extern uint8_t ICC_ATR_Reporting;
extern uint8_t ICC_ATR[49];
/* 0 whenever ICC_Status is not 3. */
extern uint8_t ICC_ATR_Len;
/* 0x02, 0x04, 0x08: track 1, 2, 3 held; 0x01 added when any is. */
extern uint8_t MAG_Status;
extern char MAG_Track1[128];
extern char MAG_Track2[70];
extern char MAG_Track3[128];
/* The unmasked track 2 of the last card status message, for the transaction
 * commands. */
extern char OP_Track2[70];
/* The stripe reader's descriptor, -1 when none is open. */
extern int mag_swipe_fd;

#define SRED_MAG_CONFIG "/usr/local/zazu-zavu/sred-mag.cfg"

/* 1 when the slot's status changed, 0 when not, -1 on a slot error. A card
 * found inserted is powered up (status 3, its ATR kept), unless a contact
 * transaction runs: the kernel has powered it, and it is only recorded. */
int UpdateICCStatus(void);
/* 1 when a swipe record was consumed, 0 when none was waiting or it was
 * refused. A probe (non-zero) refuses a swipe whose track 2 reads only
 * backwards. */
int UpdateMAGStatus(int probe);
/* Positive on the first poll that finds a swipe after one that did not; 0
 * otherwise; -1 when no reader is open. */
int PollMAGReader(void);
/* Consumes a waiting swipe on behalf of a long operation and keeps it for the
 * next UpdateMAGStatus: 1 when one was taken. */
int is_mag_data_ready(void);
void OpenMAGReader(void);
void CloseMAGReader(void);
/* 1 when track 2's account number starts with a prefix listed in
 * SRED_MAG_CONFIG, else 0. */
int checkTrack2Exclusions(void);
/* Fills resp with the card status message and its status word, then wipes the
 * tracks, whether the message could be built or not. */
void BuildCardStatus(ResponseBlock *resp);
/* Wipes the decoded tracks and the raw record (a swipe nobody reports). */
void ForgetMAGData(void);

/* The longest text the decoders return: all the characters one field, with
 * its leading and trailing zero bits, can hold. */
constexpr size_t MAG_TEXT_MAX = (8 + MAG_SWIPE_FIELD_SIZE * 8 + 8) / 5;

/* The decoders, on a string of "0"/"1" characters: newly allocated text (free
 * it after wiping), or null when the bits do not decode or their text would be
 * longer than MAG_TEXT_MAX. */
char *parse_ABA(const char *bits);
char *parse_IATA(const char *bits);
char *parse_JIS2(const char *bits, int track);

/* 1 when all size bytes of data are zero (also when size is 0), else 0. */
int is_empty(const void *data, size_t size);
/* 1 when MAG_Track3 holds an account number the way a standard track 2 does:
 * ";", then 11 to 19 characters and "=" (the first "=" at index 12 to 20),
 * ending with "?" and an LRC character that matches every character up to and
 * including the "?"; else 0. */
int checkTrack3forPAN(void);
