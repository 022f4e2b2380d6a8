/*
 * The contact EMV kernel driver and its application selection.
 *
 * One contact transaction is Init (configuration and CA keys built, kernel
 * opened on the card reader), StartTransaction (card powered up at its start,
 * the kernel's steps run in a fixed order with this terminal's decisions
 * between them, every outcome mapped onto one result code, card powered down
 * at the end), then Terminate (sensitive objects erased, kernel closed, memory
 * released). The kernel context keeps its data objects until Terminate, so the
 * result template of the start command can still be read after the steps.
 *
 * Main thread only; the kernel calls the callbacks (emvL2callbacks) inside its
 * calls on the same thread, and they stop the flow through TxnAbort.
 */
#pragma once

#include "platform/emv_kernel.h"

#include <cstdint>

/* Result codes of a contact transaction. */
enum {
    EMV_TXN_DECLINED = 0,
    EMV_TXN_APPROVED = 1,
    EMV_TXN_TERMINATED = 2,
    EMV_TXN_NOT_ACCEPTED = 3,
    EMV_TXN_CANCELLED = 4,
    EMV_TXN_NO_CARD = 5,
    EMV_TXN_READ_ERROR = 6,
    EMV_TXN_NO_CAPKEYS = 7,
};

/* The largest kernel value eraseTLVTag overwrites. */
#define ERASE_TLV_MAX 1280
/* Candidates ProcessCandidates can hold. */
#define MAX_CANDIDATES 12

/* The contact kernel's context; none outside a transaction. */
extern EMV_HANDLE hEMV;
extern CAPKEntry *CAPKeys;
extern int num_keys;
extern uint8_t onlinepin_required;
/* The host's authorisation response code: two characters and a NUL. */
extern char hostARC[3];
/* 2 when the selected application was found blocked with fallback refused. */
extern uint8_t FallbackBlocked;
extern uint8_t LocalApplicationSelection;
extern uint8_t CommonDebitMode;
extern uint8_t TRMStageRequested;
extern uint8_t GPOStageRequested;

/* 0 ready; 18 no configuration; 3..7 the kernel step that failed. */
int emvL2w_Init(const char *device);
/* date_time: the 9A value then the 9F21 value. Always 0; *result gets the
 * transaction result code. */
int emvL2w_StartTransaction(const unsigned char date_time[6], unsigned char type,
                            const unsigned char currency[2], unsigned char exponent,
                            const unsigned char amount[6], const unsigned char amount_other[6],
                            unsigned char *result);
int emvL2w_Terminate(void);
/* Overwrites the value of tag in the kernel context with zeros of its length. */
void eraseTLVTag(uint32_t tag);

/* Name of a transaction result code ("DECLINED", ...). */
const char *emv_result_name(int code);

/* Chooses a candidate, selects it and initiates its processing: 0, or the
 * failure code (see emvL2wrapper.cpp). */
int ProcessCandidates(EMV_HANDLE context, const void *selection_data, list_t *candidates);
/* Common-debit AIDs read from "emv-common-aid.cfg". */
#define MAX_COMMON_DEBIT_AIDS 7
struct CommonDebitAidEntry {
    uint8_t aid[16];
    int length;
};

/* The host edits the candidate list (E2 of 61 templates, answer C0 with
 * 1-based candidate numbers): 0, or 12. */
int ProcessUserModifiedCandidates(list_t *candidates);
int Build61(list_t *candidates, struct mbuf *out);
int ReceiveUserModifiedAppList(uint8_t *out, int *out_length);
int FilterCandidateList(const uint8_t *numbers, int count, list_t *candidates);
/* Removes duplicate common-debit candidates: mode 1 keeps the common-debit
 * application, mode 2 the scheme's; other modes change nothing. 0. */
int PrepareCommonDebitCandidateList(list_t *candidates, int mode);
void ProcessCommonDebitCandList(list_t *candidates, int mode);
/* The AIDs of the common-debit file name in the configuration folder (else
 * common-aid.cfg there): the number stored in table (at most 7). */
int BuildCommonDebitsAidListFromFile(const char *name, CommonDebitAidEntry *table);

/* The terminal risk management stage: the host sees the data of the
 * "TRMDOL.CFG" list and may change objects. A failure sets TxnAbort. */
void SendTRMData(EMV_HANDLE context);
/* The stage after selection: the host sees the AID (and 9F6E) in E8 and may
 * change existing terminal objects. A failure sets TxnAbort. */
void SendGPOData(EMV_HANDLE context, const uint8_t *aid, int aid_length);
