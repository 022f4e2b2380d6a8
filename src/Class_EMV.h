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

/* ---- Contactless transaction state, shared with its callbacks ---- */
/* Host options of the contactless start (its P1 bits), never cleared once
 * set: whether the success beep, error beep and "see phone" status messages
 * are sent. */
extern int CTLS_beep_success_status_message;
extern int CTLS_beep_error_status_message;
extern int CTLS_see_phone_status_message;
/* TxnAbort when the abort check stopped the transaction (3 card inserted, 4
 * swiped); 1 when the kernel's outcome asked for online PIN; 1 once the
 * online exchange was abandoned. */
extern int CTLSTxAborted;
extern int CTLS_onlinepin;
extern int CTLS_online_canceled;
/* Set when the kernel asked the cardholder to insert the card. */
extern uint8_t CTLS_insert_card;
void CTLS_Set_insert_card_request(uint8_t flag);
uint8_t CTLS_Get_insert_card_request(void);

void Class_EMV(ResponseBlock *resp, const CommandBlock *cmd);

/* Copies the data saved by the last successful offline PIN command into out
 * (capacity bytes) and forgets them: their length, 0 when none are saved. No
 * offline PIN command saves any yet. */
int getOfflinePINCommandData(uint8_t *out, int capacity);
