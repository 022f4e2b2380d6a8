/*
 * Handler of command class DE (EMV transactions).
 *
 * First version of the module: a device without that function answers 6D 00,
 * as for a class whose hardware is missing. The card reader subsystem completes
 * it. The transaction flags that other modules read live here already, at
 * their resting values until the transactions set them.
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
