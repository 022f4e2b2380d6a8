/*
 * The contact EMV kernel, as the application calls it: the configuration
 * records handed to it by pointer, the CA public keys, the callbacks through
 * which it calls back, its data objects and candidate records, its result codes
 * and its functions.
 *
 * The records keep the kernel's field order. The kernel of the terminal was
 * built for a 32-bit device; here every pointer is a native pointer and only
 * our stand-in (sim/) reads the records, so the application fills them by field
 * and never by offset or raw clear.
 *
 * A terminal build links the platform's kernel library; this machine links the
 * stand-in. Main thread only: the kernel runs inside the caller's thread and
 * calls the callbacks on it.
 */
#pragma once

#include "platform/emv_util.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Configuration records ---- */

/* One configuration data object. */
typedef struct OBJECT {
    uint32_t tag;    /* the tag's bytes read as one big-endian number */
    uint32_t length; /* value bytes; 0 = not configured */
    union {
        unsigned char *value; /* heap buffer of length bytes owned by the record */
        uintptr_t number;     /* an integer object holds its number here */
    };
    uint32_t format; /* 0 */
} OBJECT;

#define PROPERTY_OBJECTS 26
#define APPL_OBJECTS 8
#define KERNELINFO_OBJECTS 3

/* One configured application: 84, 97, 9F01, 9F06, 9F09, 9F1B, 9F49, E001. */
typedef struct APPL {
    OBJECT object[APPL_OBJECTS];
} APPL;

/* 9F33, 9F35, 9F40. */
typedef struct KernelInfo {
    OBJECT object[KERNELINFO_OBJECTS];
} KernelInfo;

/* The terminal property record. */
typedef struct Property {
    uint32_t appl_count;
    APPL *appl;
    OBJECT object[PROPERTY_OBJECTS];
    KernelInfo *kernel_info;
} Property;

/* One CA public key. */
typedef struct CAPKEntry {
    unsigned char *rid;      /* 5 bytes */
    uint32_t index;          /* the CA public key index */
    uint16_t modulus_bits;   /* modulus bytes x 8 */
    uint16_t reserved;
    unsigned char *exponent; /* 1 or 3 bytes: 03 or 01 00 01 */
    unsigned char *hash;     /* 20 bytes: SHA-1 check value */
    unsigned char *modulus;  /* modulus_bits / 8 bytes */
} CAPKEntry;

/* A tag and its value, as the kernel hands proprietary data out. */
typedef struct EMV_TLV_RECORD {
    uint32_t tag;
    uint32_t length;
    const unsigned char *value;
} EMV_TLV_RECORD;

/* ---- Callbacks, in the slot order of PARAMS ---- */

/* Size of the response buffer the kernel hands to callback_auth. */
#define EMV_AUTH_RESPONSE_SIZE 256

/* Online authorisation: the response (a 70 template) is written into response
 * (EMV_AUTH_RESPONSE_SIZE bytes) and its length into *response_length (0 for
 * none). Returns 0. */
typedef int (*emv_callback_auth)(const unsigned char *online_data, int length,
                                 unsigned char *response, int *response_length);
typedef void (*emv_callback_reversal)(const unsigned char *data, int length);
typedef int (*emv_callback_referral)(const unsigned char *data, int length, void *reserved,
                                     int *out_length);
typedef void (*emv_callback_completion)(const unsigned char *data, int length);
typedef int (*emv_callback_store_proprietary_tlv)(const EMV_TLV_RECORD *record);
/* Offline PIN entry: *length gives pin's capacity on entry and the number of
 * digits entered on return (the buffer receives placeholders, never the PIN,
 * which stays in the secure PIN device). 0 entered, 1 the PIN device failed,
 * 2 cancelled or timed out, 4 bypassed. */
typedef int (*emv_callback_get_pin)(unsigned char *pin, int *length);
/* PIN feedback: the EMV_PIN_STATUS_ values. */
typedef void (*emv_callback_set_status)(int status);
/* Trace records: the EMV_LOG_ types. */
typedef void (*emv_callback_log_info)(int type, const void *data, int value);

enum {
    EMV_PIN_STATUS_LAST_TRY = 0,
    EMV_PIN_STATUS_OK = 1,
    EMV_PIN_STATUS_INCORRECT = 2,
    EMV_PIN_STATUS_INVALID_LENGTH = 3,
    EMV_PIN_STATUS_PROCESSING = 4,
};

enum {
    EMV_LOG_FUNC_CALL = 0,
    EMV_LOG_CMD_APDU = 3,  /* data: the command APDU, value: its length */
    EMV_LOG_RESP_APDU = 4, /* data: the answer with SW1 SW2, value: its length */
    EMV_LOG_BUFFER = 5,
};

/* Results of callback_get_pin. EMV_PIN_FAILED: the PIN device failed and no
 * PIN was entered (the CVM fails, nothing is sent to the card). */
enum { EMV_PIN_ENTERED = 0, EMV_PIN_FAILED = 1, EMV_PIN_CANCELLED = 2, EMV_PIN_BYPASSED = 4 };

/* The parameter block handed to EMV_Init. */
typedef struct PARAMS {
    Property *property;
    CAPKEntry *capkeys;
    int num_keys;
    emv_callback_auth callback_auth;
    emv_callback_reversal callback_reversal;
    emv_callback_referral callback_referral;
    emv_callback_completion callback_completion;
    emv_callback_store_proprietary_tlv callback_store_proprietary_tlv;
    emv_callback_get_pin callback_get_pin;
    emv_callback_set_status callback_set_status;
    emv_callback_log_info callback_log_info;
} PARAMS;

/* ---- Kernel data ---- */

typedef struct emv_context *EMV_HANDLE;

/* A data object of the kernel context: a view of the kernel's value, valid until
 * the object changes. */
typedef struct EMV_DATA_OBJECT {
    uint32_t tag;
    uint32_t length;
    unsigned char *value;
    char origin; /* 'T' terminal, 'C' card, 'I' issuer */
} EMV_DATA_OBJECT;

/* A candidate application, as list data of the candidate list. */
typedef struct EMV_CANDIDATE {
    uint32_t template_tag;         /* 6F (found by AID) or 61 (found in the PSE) */
    const unsigned char *template_data; /* the template's value */
    uint32_t template_length;
    const unsigned char *entry;    /* the directory entry data (61's value) */
    uint32_t entry_length;
    unsigned char priority;        /* bit 8 confirmation required, bits 1-4 priority */
} EMV_CANDIDATE;

/* What EMV_SelectApplication gives back: the card's answer to the final SELECT
 * (the FCI, without SW1 SW2). */
#define EMV_SELECTION_MAX 256
typedef struct EMV_SELECTION_RESULT {
    unsigned char fci[EMV_SELECTION_MAX];
    uint32_t length;
    unsigned char sw1, sw2;
} EMV_SELECTION_RESULT;

/* ---- Result codes ---- */
enum {
    EMV_OK = 0,
    EMV_RESULT_CANCELLED = 2,        /* CVM: PIN entry timed out or cancelled */
    EMV_RESULT_NO_CARD = 6,
    EMV_RESULT_READ_ERROR = 10,
    EMV_RESULT_NOT_ACCEPTED = 11,
    EMV_RESULT_ABORTED = 12,
    EMV_RESULT_GENAC_NOT_ACCEPTED = 13,
    EMV_RESULT_INVALID_FORMAT = 16,  /* offline data authentication: certificate format */
    EMV_RESULT_DECLINED = 24,
    EMV_RESULT_NO_CANDIDATES = 53,
    EMV_RESULT_SIGNATURE = 0xA107,   /* CVM: signature required */
    EMV_RESULT_ONLINE_PIN = 0xA108,  /* CVM: online PIN required */
    EMV_RESULT_INVALID_ICC_DATA = 0x801A,
    EMV_RESULT_APP_BLOCKED = 0x801B, /* selection: the application is blocked (62 83) */
    EMV_RESULT_SELECT_FAILED = 0x0C,
};
#define EMV_RESULT_CARD_BLOCKED 0x80100016u

/* Offline data authentication methods. */
enum { EMV_ODA_NONE = 0, EMV_ODA_SDA = 1, EMV_ODA_DDA = 2, EMV_ODA_CDA = 3 };

/* Transaction outcomes of EMV_Completion. */
enum { EMV_OUTCOME_DECLINED = 0, EMV_OUTCOME_APPROVED = 1 };

/* ---- Contact kernel functions ---- */
int EMV_Init(PARAMS *params, EMV_HANDLE *handle, const char *device);
int EMV_Terminate(EMV_HANDLE handle);
int EMV_ApplSelectionInit(EMV_HANDLE handle);
int EMV_ApplSelectionBuildTerminalList(EMV_HANDLE handle);
int EMV_ContextInit(EMV_HANDLE handle);
int EMV_ContextInitFix(EMV_HANDLE handle, int stage);
int EMV_ContextReset(EMV_HANDLE handle);

int EMV_get_scr_status(EMV_HANDLE handle, int *status);
int EMV_power_up_scr(EMV_HANDLE handle);
int EMV_power_down_scr(EMV_HANDLE handle);

int EMV_ContextAddCurTime(EMV_HANDLE handle, const unsigned char date_time[6]);
int EMV_ContextSetTransactionType(EMV_HANDLE handle, unsigned char type);
int EMV_ContextSetAmount(EMV_HANDLE handle, const unsigned char amount[6],
                         const unsigned char currency[2]);
int EMV_ContextSetAmountOther(EMV_HANDLE handle, const unsigned char amount[6]);
int EMV_ContextRemoveTag(EMV_HANDLE handle, uint32_t tag);
int EMV_ContextSetTagValue(EMV_HANDLE handle, uint32_t tag, const unsigned char *value,
                           uint32_t length);
int EMV_ContextGetDataObject(EMV_HANDLE handle, uint32_t tag, EMV_DATA_OBJECT *object);

int EMV_ApplSelectionBuildCandidateList(EMV_HANDLE handle, list_t **candidates);
int EMV_SelectApplication(EMV_HANDLE handle, const EMV_CANDIDATE *candidate,
                          EMV_SELECTION_RESULT *result);
int EMV_InitiateApplicationProcessing(EMV_HANDLE handle, const EMV_SELECTION_RESULT *result,
                                      const void *selection_data);
/* *length gives buffer's capacity on entry and the bytes written on return. */
int EMV_ReadApplData(EMV_HANDLE handle, const EMV_SELECTION_RESULT *selected,
                     unsigned char *buffer, int *length);
int EMV_OfflineDataAuth(EMV_HANDLE handle, unsigned char *buffer, int *length);
int EMV_determineCryptoMethod(EMV_HANDLE handle);
int EMV_setAuthStatus(EMV_HANDLE handle, int method, int status);
int EMV_ProcessRestrictions(EMV_HANDLE handle);
int EMV_CardHolderVerification(EMV_HANDLE handle, unsigned char *buffer, int *length);
int EMV_TerminalRiskMng(EMV_HANDLE handle);
int EMV_TerminalActionAnalysis(EMV_HANDLE handle, unsigned char *decision);
int EMV_RequestApplCryptogram(EMV_HANDLE handle, int which, unsigned char decision,
                              unsigned char *response, int *length);
int EMV_CardActionAnalysis(EMV_HANDLE handle, const unsigned char *response, int length,
                           unsigned char *buffer, int *buffer_length);
int EMV_OnlineProcessing(EMV_HANDLE handle);
int EMV_Completion(EMV_HANDLE handle, int *result, unsigned char *buffer, int *length);

#ifdef __cplusplus
}
#endif
