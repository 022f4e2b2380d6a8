/*
 * NFC pass-through (command class DC) and the raw TLV protocol.
 *
 * The host starts an NFC mode with DC C1, then sends card commands as raw TLV
 * requests (NAD FF, PCB E0) whose elements DF A4 xx carry the command and the
 * exchange settings; each command goes to the contactless reader and the
 * card's answer (DFA403) or a status letter (DFA404) comes back in the raw
 * response (NAD FF, PCB E1). A command may be repeated until a card answers
 * (polling cards); the repeat's result is a deferred raw response that the
 * session loop sends when it is idle. DC C0, the host-communication time-out
 * and the card-detection time-out end the NFC mode. The host-communication
 * time-out does not run while a repeat runs (the host waits for its result);
 * it starts again when the repeat is over. Each DC C1 starts with the
 * default exchange settings: none of an earlier NFC mode is kept.
 *
 * The contactless reader is opened and closed without taking the card reader
 * layer's current descriptor from the contact reader, and no contact or
 * contactless EMV transaction starts while NFC mode is on.
 *
 * Threads: class DC and raw requests come from the main thread (the session
 * loop); the three NFC timers run on the shared timer thread. One lock (a
 * semaphore) covers all NFC state: each handler and each timer callback holds
 * it for its whole run. A timer callback carries the token of the arming it
 * belongs to; a callback whose timer was cancelled or re-armed after it fell
 * due finds another token and does nothing.
 * The deferred response is handed to the session loop through
 * NFC_Deferred_Response: the timer thread writes the buffer only while the
 * flag is 0 and then sets it (release); the session loop reads the flag
 * (acquire), sends the buffer, then wipes it and clears the flag (release,
 * NFC_DeferredResponseSent). A repeat whose
 * result is ready while an earlier deferred response still waits keeps its
 * result until the flag is clear, so each repeat gives exactly one deferred
 * response.
 *
 * On a production terminal (SRED enforced) NFC pass-through fails closed: a
 * card's answer leaves in plain only when SRED_CardAnswerMayHoldCardData
 * shows it free of card data -- a status word alone, or the whole answer to
 * a command other than those that read what the card holds (GET RESPONSE,
 * READ BINARY, READ RECORD, GET DATA, SEARCH BINARY, SEARCH RECORD, ENVELOPE
 * and GET NEXT DATA of SRED_WindowCommand, whose answers are windows the
 * host picks, never judged by their bytes) that reads whole as BER-TLV
 * without card data tags or a PAN-long run of digits. Every other answer
 * leaves only encrypted under the SRED key: DFA403 carries the template EE
 * {DFAE02, DFAE03} of the whole answer, or, without a SRED key or when the
 * encryption fails, the answer is DFA404 A. The answer of a repeat
 * is sealed on the main thread as the session loop takes it
 * (NFC_SealDeferredResponse), since the security processor is not used from
 * the timer thread; once sent it is wiped (NFC_DeferredResponseSent), and a
 * deferred response no longer waiting is wiped when NFC mode ends. On a test
 * terminal every answer goes in plain.
 *
 * Units: the response time-out (DFA402), the repeat interval (DFA406), the
 * card-detection time-out (DFA405) and the settle gaps are milliseconds; the
 * host-communication time-out ("contactless:timeout") is seconds.
 */
#pragma once

#include "core/mbuf.h"
#include "core/mtimer.h"
#include "src/Retail_API.h"

#include <atomic>
#include <cstdint>

/* Capacity of a deferred raw TLV response. */
constexpr uint32_t NFC_DEFERRED_CAPACITY = 2057;

/* 1 while a raw TLV response waits in NFC_Deferred_Response_Buf for the
 * session loop to send it (see above for the hand-over). */
extern std::atomic<uint8_t> NFC_Deferred_Response;
extern mbuf NFC_Deferred_Response_Buf;

/* 1 while NFC mode is on. */
extern std::atomic<int> NFCTxnInProgress;

/* Handler of class DC. */
void Class_NFC(ResponseBlock *resp, const CommandBlock *cmd);

/* Processes one raw TLV request (tag E0, the value in request->value) and fills
 * the response item (tag E1, its value in tx_buffer). 0, or non-zero when
 * there is nothing to send. */
int NFC_ProcessRawTLVCommands(RawTlvItem *request, RawTlvItem *response, mbuf *tx_buffer);

/* The answer to a raw TLV request that cannot be processed: the value
 * DF A4 04 01 43 in tx_buffer, described by response. 0, or -1. */
int NFC_RawTLVFormatError(RawTlvItem *response, mbuf *tx_buffer);

/* Non-zero while NFC mode is on: a contactless EMV transaction must not start
 * then (the NFC timers drive the same reader). Any thread. */
int NFC_ModeActive(void);

/* On the main thread, before the session loop sends the deferred response:
 * seals a card's answer in it as a command's answer is sealed (see above).
 * Nothing while none waits. */
void NFC_SealDeferredResponse(void);

/* On the main thread, once the session loop has sent the deferred response:
 * wipes the buffer and hands it back to the NFC timers (clears the flag).
 * Nothing while none waits. */
void NFC_DeferredResponseSent(void);

/* Whether a deferred response is owed to the host of an earlier request: a
 * repeat runs or holds its result, or a deferred response waits to be sent.
 * Taken under the NFC lock, so that a repeat never ends between the two
 * looks. Any thread but the NFC timers'. */
bool NFC_DeferredOutstanding(void);

/* At shutdown, on the main thread: ends NFC mode and every NFC timer, waits
 * for a timer callback that is already running, then destroys the lock and
 * empties the deferred response. */
void NFC_End(void);

/* The lock of all NFC state. 0, or 1 when it cannot be taken or given back
 * (logged). */
int NFC_WaitLock(void);
int NFC_FreeLock(void);

/* ---- For tests ---- */

/* The NFC timers. */
enum NfcTimer { NFC_TIMER_COMM, NFC_TIMER_DETECT, NFC_TIMER_REPEAT, NFC_TIMER_COUNT };

/* How the module arms its timers and waits. By default the timers run on the
 * shared timer thread (mtimer_singleton, taken at the first start) and a wait
 * sleeps. A test may put a timer of its own in place and run the callbacks
 * itself:
 *   arm     arms (or re-arms) timer to call callback(nullptr, nullptr, arg)
 *           after delay_ms: 0, or -1;
 *   cancel  disarms it: 0 when it was armed, -1 when it was not (also when
 *           its callback is already due and about to run);
 *   drain   returns once no callback of these timers runs any more;
 *   wait    returns after delay_ms on the calling thread (the field's settle
 *           before a command, with the NFC lock held). */
struct NfcTimerOps {
    int (*arm)(NfcTimer timer, uint32_t delay_ms, mtimer_callback callback, void *arg);
    int (*cancel)(NfcTimer timer);
    void (*drain)(void);
    void (*wait)(uint32_t delay_ms);
};
/* Puts ops in place (nullptr: the shared timer thread again). Only while no
 * NFC timer is armed. */
void NFC_SetTimerOps(const NfcTimerOps *ops);
