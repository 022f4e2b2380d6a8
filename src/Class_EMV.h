/*
 * Handler of command class DE (EMV transactions).
 *
 * Continue Transaction (D2) carries the host's answer to a transaction step
 * that waits for it inside a running start command: the data go back with
 * SW 00 00, which the session pass hands to the waiting step. Outside a
 * transaction it is refused with 9F 26. The other instructions are not
 * offered yet: they answer 6D 00, as for a class whose hardware is missing.
 * The transaction flags that other modules read live here.
 *
 * Main thread only.
 */
#pragma once

#include "platform/emv_ctls.h"
#include "src/Retail_API.h"

#include <cstdint>

/* The interface of the current transaction: 1 contact, 0 contactless. */
extern uint8_t iccmode;
/* 1 while a contactless transaction runs. */
extern int CTLSTxnInProgress;

void Class_EMV(ResponseBlock *resp, const CommandBlock *cmd);

/* Copies the data saved by the last successful offline PIN command into out
 * (capacity bytes) and forgets them: their length, 0 when none are saved. No
 * offline PIN command saves any yet. */
int getOfflinePINCommandData(uint8_t *out, int capacity);
