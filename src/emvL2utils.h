/*
 * Transaction data helpers of the contact EMV code: reading and changing the
 * kernel's data objects, the persistent transaction sequence counter, the
 * YYMMDD dates of the configuration files, the terminal's PIN-bypass and
 * language options, and the test of the TVR for a bypassed PIN.
 *
 * Dates are three BCD bytes YY MM DD; "today" is the local date of the core's
 * replaceable clock (core/timestamp.h), so tests set it.
 *
 * The sequence counter file holds four BCD bytes, the last counter given out.
 * It is always replaced whole (written beside, synced, renamed), so a cut
 * write leaves the previous counter and never hands a counter out twice.
 *
 * Main thread only (the kernel's context and the counter file are not shared).
 */
#pragma once

#include "platform/emv_kernel.h"

#include <cstdint>

#define EMV_TSN_FOLDER "/home/zazu-zavu/.emv"
#define EMV_TSN_FILE "/home/zazu-zavu/.emv/TSN"

/* A test seam: when set, called with a short step name before each step that
 * changes files of the EMV configuration or the sequence counter, so that a
 * test can stop the process there. Unset in the product. */
extern void (*emv_file_step)(const char *step);
void emv_file_step_reached(const char *step);

/* ---- Kernel data objects; tag is the raw tag string (1 to 4 bytes) ---- */
int IsDataObjectExist(EMV_HANDLE context, const char *tag);
int SetEMVDataObject(EMV_HANDLE context, const char *tag, const unsigned char *value,
                     int length);
void UpdateEMVDataObject(EMV_HANDLE context, const char *tag, const unsigned char *value,
                         int length);
/* 1 when the TVR says PIN entry was required, a PIN pad present, no PIN entered. */
int check_TVR_pin_bypassed(EMV_HANDLE context);

/* ---- Transaction sequence counter ---- */
/* Hands out the next counter (4 BCD bytes) into buffer (length >= 4). */
void GetTransSeqNumber(unsigned char *buffer, int length);
/* Makes counter (4 BCD bytes) the next one GetTransSeqNumber hands out. */
void SetTransSeqCounter(const unsigned char *counter, int length);

/* ---- Dates ---- */
void getYYMMDD(unsigned char *date);
/* 0 valid, -1 invalid. */
int checkDate(const unsigned char *date);
/* 1 a before b, 0 equal, -1 a after b, -2 a invalid, -3 b invalid. */
int ConfigcompareDates(const unsigned char *a, const unsigned char *b);
/* 1 when both six-character texts are valid dates and a is not after b. */
int checkExpiryDate(const char *a, const char *b);
/* 1 today in [from, to]; -1 before from; -2 to before today; -3 to before from. */
int validToday(const char *from, const char *to);

/* ---- Options of the transaction start commands ---- */
void set_PIN_bypass_override(unsigned char value);
unsigned char get_PIN_Bypass_override(void);
void set_terminal_preference_language(const char *language);
const char *get_terminal_preference_language(void);

/* A new byte buffer that never grows past capacity bytes (an append that
 * would is refused), for messages whose size the other side limits. Free it
 * with mbuf_delete. NULL when out of memory. */
struct mbuf *emv_fixed_bytes(uint32_t capacity);

/* 1 when pair occurs as one of the two-byte pairs of list. */
int inPairedList(const unsigned char *list, int length, const unsigned char *pair);
