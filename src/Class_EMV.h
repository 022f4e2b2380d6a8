/*
 * Handler of command class DE (EMV transactions).
 *
 * 01 and C2 report digests of the kernel libraries (and of a named file), 02
 * hands out the next transaction sequence counter, D1 runs a whole contact
 * transaction, D2 carries the host's answer to a transaction step that waits
 * for it inside a running start command (the data go back with SW 00 00,
 * which the session pass hands to the waiting step), D6 has a PIN entered
 * for an online PIN block and D7 (J-Mups devices only) an offline PIN for
 * the card APDU pass-through. C1 runs a whole contactless transaction on a
 * device with a contactless reader (9F 0D elsewhere). Other instructions
 * answer 9F 0F. The transaction flags that
 * other modules read live here.
 *
 * Main thread only.
 */
#pragma once

#include "platform/emv_ctls.h"
#include "src/Retail_API.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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

/* The contact kernel driver's set-up and tear-down under the class's names:
 * emvL2w_Init(device) and emvL2w_Terminate(), with their results. */
int Class_EMV_Init(const char *device);
int Class_EMV_Terminate(void);

/* One object of a command's template: its raw tag and its value (pointing
 * into the command data). */
struct EmvCommandObject {
    uint8_t tag[4];
    int tag_length;
    const uint8_t *value;
    uint32_t length;
    uint32_t number() const; /* the tag as a number (9F02 is 0x9F02) */
};

/* Splits the constructed template that starts data (length bytes) into its
 * objects. 0; -1 when the template or one of its objects is cut or its
 * lengths do not add up (out is then unusable). Bytes after the template are
 * not read. */
int ParseCommandTemplate(const uint8_t *data, size_t length, std::vector<EmvCommandObject> *out);

/* The account number for the PIN block of an online PIN command (its
 * objects): the digits of OP_Track2 before its separator, after the start
 * sentinel of a swiped track, when the command's masked track 2 (DFAE22 as
 * text, else DFAE57 as hex) shows the same first 6 and last 4 digits. 0 with
 * pan (capacity bytes) filled; 1 no match, or no account number of 11 to
 * capacity - 1 digits; 2 the command has no masked track. */
int PinAccountNumber(const std::vector<EmvCommandObject> &objects, char *pan, size_t capacity);

/* DE D1: 0 when the kernel ran (or could not be made ready: 9F 25), -1 when
 * the command was refused before anything was touched, -2 when the
 * additional data could not be passed on. The caller ends the kernel unless
 * -1. */
int StartTransaction(ResponseBlock *resp, const CommandBlock *cmd);
/* DE D6 and D7. */
void OnlineVerifyPIN(ResponseBlock *resp, const CommandBlock *cmd);
void OfflineVerifyPIN(ResponseBlock *resp, const CommandBlock *cmd);

/* Copies the data saved by the last successful offline PIN command that
 * asked to keep them into out (capacity bytes, cleared first) and forgets
 * them in every case: their length, 0 when none are saved. */
int getOfflinePINCommandData(uint8_t *out, int capacity);
