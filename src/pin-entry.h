/*
 * PIN entry and the PIN status messages.
 *
 * The cardholder's PIN never passes through the application: it is typed into
 * the secure PIN device (platform/secpe_dev.h), which keeps the digits for
 * the security processor. GetPIN draws the PIN screen, shows one masking
 * character per digit the device reports, tells the device when the entry is
 * cleared, shortened or complete, and reports the progress to the host with
 * unsolicited E6 messages (VQX_PinStatusChange).
 *
 * Main thread only: the entry blocks the session loop, which it serves through
 * CheckAbort after every 100 ms of keypad silence.
 */
#pragma once

#include <cstdint>

/* Results of GetPIN. */
enum PinEntryResult : int {
    PIN_ENTRY_OK = 0,           /* at least 4 digits, accepted by the device */
    PIN_ENTRY_DEVICE_ERROR = 1, /* wait or read failed, or completion refused */
    PIN_ENTRY_CANCELLED = 2,    /* Cancel with no digit, or aborted */
    PIN_ENTRY_TIMEOUT = 3,      /* the device's entry time limit ran out */
    PIN_ENTRY_BYPASS = 4,       /* Enter with no digit while bypass is allowed */
    PIN_ENTRY_OPEN_FAILED = 10,
    PIN_ENTRY_CLOSE_FAILED = 11,
};

/* Values of PinEntryStatus, set by the contact transaction. */
enum : uint8_t {
    PIN_STATUS_LAST_TRY = 1,
    PIN_STATUS_OK = 2,
    PIN_STATUS_INCORRECT = 3,
    PIN_STATUS_INVALID_LENGTH = 4,
    PIN_STATUS_COMPLETED = 5,
};

/* Written by the contact transaction: the PIN verification status (0 at the
 * start of a transaction), whether this is the last try (1), and whether the
 * PIN screen leaves out the amount. */
extern uint8_t PinEntryStatus;
extern uint8_t PinEntryLastTry;
extern uint8_t PinEntryAmountMode;
/* "PIN_Entry_Notifications:ReportLengthChange", read by every GetPIN (0
 * before the first). */
extern int32_t PIN_ENTRY_ReportLengthChange;

/* Events of VQX_PinStatusChange besides a digit count (0 or more). */
enum : int8_t {
    PIN_EVENT_STARTED = -1,
    PIN_EVENT_RESULT = -2,
};

/* Runs one PIN entry.
 *   label            line 1 (display markup), cut to the screen width
 *   amount           6 bytes BCD; currency 2 bytes BCD; exponent its decimals
 *   language         2-letter codes in order of preference, may be empty
 *   digits_out       the number of digits entered (0 for results 10 and 11)
 *   last_try         non-zero: the last-try prompts
 *   abort_kind       passed to CheckAbort
 *   bypass_allowed   exactly 1 allows Enter with no digit
 * Returns a PinEntryResult. */
int GetPIN(const char *label, const uint8_t *amount, const uint8_t *currency, int exponent,
           const char *language, int *digits_out, int last_try, int abort_kind,
           int bypass_allowed);

/* Sends the unsolicited PIN status message for event (PIN_EVENT_STARTED,
 * PIN_EVENT_RESULT, or the digits now entered): TX_Response's result, or
 * the log flush's when nothing is sent. */
int VQX_PinStatusChange(int8_t event);
