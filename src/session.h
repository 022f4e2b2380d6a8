/*
 * The session with the connected host: one pass of the session loop
 * (`Event_Loop`) either handles the device's own events for one 50 ms poll of
 * the link or reads one command block and dispatches it to the handler of its
 * class; `CheckAbort` is the short poll of long operations, which answers every
 * command that arrives with busy (9F FF) and accepts the abort commands.
 *
 * A transaction's kernel callback that waits for the host runs a nested pass
 * with a buffer of its own and gets the data of the next class DE command.
 *
 * Main thread only.
 */
#pragma once

#include <cstdint>

/* Results of a pass. */
enum : unsigned {
    EVENT_LOOP_DONE = 0,
    EVENT_LOOP_PERIPHERAL_ERROR = 1,
    EVENT_LOOP_LINK_ENDED = 2,
    EVENT_LOOP_REQUEST = 3,
    EVENT_LOOP_USB_SESSION_ENDED = 4,
    EVENT_LOOP_LINK_ERROR = 5,
    EVENT_LOOP_EMV_DATA = 100,
};

/* One pass of the session on the link handle. buffer and out_len are null for
 * the top-level loop; a nested caller passes a buffer of size bytes, and its
 * pass ends at once with 3 and TxnAbort set once console_abort is set. */
unsigned Event_Loop(int handle, uint8_t *buffer, int *out_len, int size);

/* A host link has begun (a connection handed out): what the session kept
 * for the hosts of an earlier link is dropped, so that a deferred NFC answer
 * to a raw request of that link never goes to this one. */
void session_link_began(void);

/* 0 go on; non-zero abort (also stored in TxnAbort). type 0: the link only;
 * 1: the contact card must stay in the slot; 2: waiting for a card. A set
 * console_abort (a stop signal) aborts every type at once. */
int CheckAbort(int type);

/* Returns the torn-log clean request and clears it. */
uint8_t CheckCleanTorn(void);

/* The stripe-sense abort of CheckAbort: a magnetic sensor is fitted and
 * configured. */
extern uint8_t magsense_present;
extern uint8_t magsense_config;
