/*
 * The contactless entry point and kernels, as the application calls them: the
 * transaction record `transact` the application fills and the entry point reads,
 * the callbacks the entry point calls back through it, and the entry point's and
 * kernels' functions.
 *
 * The record keeps the entry point's field order with native types and
 * pointers (the terminal's layout is a 32-bit one); the application fills it by
 * field, never by offset or raw clear. The application owns and exports the one
 * instance `transact`.
 *
 * A terminal build links the platform's libraries; this machine links the
 * stand-in of sim/. Main thread only.
 */
#pragma once

#include "platform/emv_kernel.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct emv_ctls_context *EMV_CTLS_HANDLE;

/* ---- Configuration records ----
 * The application reads contactless.cfg into these records and hands the
 * property record to the entry point and its kernels, and the table of reader
 * combinations to entrypoint_transaction. */

/* One contactless configuration object. */
typedef struct CTLS_OBJECT {
    uint32_t set;         /* 1 = a value is present (from the file or a default) */
    uint32_t tag;         /* the tag's bytes read as one big-endian number */
    uint32_t length;
    unsigned char *value; /* heap buffer of length bytes owned by the record */
    uint32_t reserved;    /* 0 */
} CTLS_OBJECT;

#define CTLS_TERMINAL_OBJECTS 44
#define CTLS_APPLICATION_OBJECTS 34
#define CTLS_DRL_OBJECTS 7
#define CTLS_COMBINATION_OBJECTS 14
#define CTLS_APPLICATIONS 17      /* records allocated; the first 16 carry tags */
#define CTLS_DRLS 5               /* records allocated; the first 4 carry tags */
#define CTLS_COMBINATIONS 32

/* One application: 84 (the AID), then its configured tags. */
typedef struct CTLS_APPLICATION {
    CTLS_OBJECT object[CTLS_APPLICATION_OBJECTS];
} CTLS_APPLICATION;

/* One dynamic reader limit: 84 (its identifier), 9F5A, DF01 to DF05. */
typedef struct CTLS_DRL {
    CTLS_OBJECT object[CTLS_DRL_OBJECTS];
} CTLS_DRL;

/* The contactless property record. */
typedef struct CTLS_PROPERTY {
    uint32_t appl_count;
    CTLS_APPLICATION *appl; /* CTLS_APPLICATIONS records */
    uint32_t drl_count;
    CTLS_DRL *drl;          /* CTLS_DRLS records */
    CTLS_OBJECT object[CTLS_TERMINAL_OBJECTS];
} CTLS_PROPERTY;

/* One reader combination: slots by meaning, tags left 0 (see CONF-Import). */
typedef struct CTLS_COMBINATION {
    CTLS_OBJECT object[CTLS_COMBINATION_OBJECTS];
} CTLS_COMBINATION;

/* Activation function of one contactless kernel. */
typedef int (*ctls_kernel_activation)(void *transaction);

#define CTLS_KERNEL_SLOTS 255

typedef struct CTLS_KERNEL_ENTRY {
    unsigned char kernel_id;
    ctls_kernel_activation activation;
} CTLS_KERNEL_ENTRY;

/* The contactless parameter block (`ctlsparams`), copied into the record. */
typedef struct CTLS_PARAMS {
    void *ctls_property;    /* the contactless property record */
    CAPKEntry *capkeys;
    int num_keys;
    uint32_t reserved[7];
    emv_callback_log_info log_function;
} CTLS_PARAMS;

/* Callbacks of the record. */
typedef int (*ctls_process_events_fn)(int skip_checks);
typedef int (*ctls_send_signals_fn)(void);
typedef int (*ctls_send_raw_data_fn)(const unsigned char *record, int length);
typedef int (*ctls_send_user_interface_fn)(const unsigned char *request);
typedef int (*ctls_send_outcome_param_fn)(const unsigned char *outcome);
/* The response buffer holds CTLS_AUTH_RESPONSE_SIZE bytes. */
typedef int (*ctls_online_auth_exchange_fn)(const void *unused1, int unused2,
                                            unsigned char *response, int *response_length);
typedef int (*ctls_check_exception_file_fn)(const unsigned char *t2e, int length);

#define CTLS_AUTH_RESPONSE_SIZE 256

/* The contactless transaction record. */
typedef struct CTLS_TRANSACT {
    unsigned char transaction_type;      /* 9C */
    unsigned char amount[6];             /* 9F02 */
    unsigned char amount_other[6];       /* 9F03, FF x 6 unless type 09 */
    unsigned char reserved1[4];
    unsigned char currency[2];           /* 5F2A; exponent in the high nibble of [0] */
    unsigned char balance_before[6];     /* DF8104 */
    unsigned char balance_after[6];      /* DF8105 */
    unsigned char category_code;         /* 9F53 */
    unsigned char ctls_type;             /* written by the entry point */
    unsigned char reserved2[3];
    uint32_t timeout;                    /* seconds */
    unsigned char date[3];               /* 9A */
    unsigned char time[3];               /* 9F21 */
    unsigned char outcome;               /* written by the entry point */
    unsigned char wakeup_mode;
    CTLS_KERNEL_ENTRY kernels[CTLS_KERNEL_SLOTS];
    CTLS_PARAMS params;
    EMV_CTLS_HANDLE context;             /* written by the entry point */
    ctls_process_events_fn process_events;
    ctls_send_signals_fn send_signals;
    ctls_send_raw_data_fn send_raw_data;
    ctls_send_user_interface_fn send_user_interface;
    ctls_send_outcome_param_fn send_outcome_param;
    ctls_online_auth_exchange_fn online_auth_exchange;
    ctls_check_exception_file_fn check_exception_file;
} CTLS_TRANSACT;

/* The application's transaction record. */
extern CTLS_TRANSACT transact;

/* A contactless kernel data object: tag, length and a view of the value. */
typedef struct EMV_CTLS_DATA_OBJECT {
    uint32_t tag;
    uint32_t length;
    unsigned char *value;
} EMV_CTLS_DATA_OBJECT;

/* Hardware wake-up settings of ctls_l1_config_wake_up. */
typedef struct CTLS_WAKEUP {
    unsigned char enable;     /* 1 */
    unsigned char reserved;
    uint16_t timeout_ms;
    unsigned char amplitude_diff;
    unsigned char amplitude_weighting;
    unsigned char phase_diff;
    unsigned char phase_weighting;
} CTLS_WAKEUP;

/* ---- What the entry point hands back ---- */

/* Results of entrypoint_transaction. With CTLS_EP_OK the outcome byte of the
 * record says how the transaction ended. */
enum {
    CTLS_EP_OK = 0,
    CTLS_EP_NOT_READY = 1,   /* no live kernel context or no callbacks registered */
    CTLS_EP_TIMEOUT = 8,     /* no card was presented within the record's time-out */
    CTLS_EP_ABORTED = 9,     /* ctls_process_events asked to stop */
    CTLS_EP_READER_ERROR = 10, /* the reader could not be opened or was not current */
    CTLS_EP_CARD_ERROR = 11, /* the card failed while it was read: try another card */
};

/* Outcomes (the record's outcome byte and byte 0 of the outcome record). */
enum {
    CTLS_OUTCOME_APPROVED = 1,
    CTLS_OUTCOME_DECLINED = 2,
    CTLS_OUTCOME_ONLINE_REQUEST = 3, /* sent before the online exchange */
    CTLS_OUTCOME_TRY_ANOTHER_INTERFACE = 4,
    CTLS_OUTCOME_TRY_AGAIN = 5,
    CTLS_OUTCOME_SELECT_NEXT = 6,
    CTLS_OUTCOME_END_APPLICATION = 7,
};

/* The outcome record given to ctls_send_outcome_param. */
#define CTLS_OUTCOME_RECORD_SIZE 8
enum {
    CTLS_OUTCOME_AT_STATUS = 0,    /* one of the outcomes above */
    CTLS_OUTCOME_AT_START = 1,     /* 0: no restart */
    CTLS_OUTCOME_AT_CVM = 2,       /* one of the CVM values below */
    CTLS_OUTCOME_AT_RECEIPT = 3,   /* 1: a receipt is wanted */
    CTLS_OUTCOME_AT_INTERFACE = 4, /* 1: the contact interface is preferred */
};
enum {
    CTLS_CVM_NO_CVM = 0,
    CTLS_CVM_SIGNATURE = 1,
    CTLS_CVM_ONLINE_PIN = 2,
    CTLS_CVM_CONFIRMATION_CODE = 3, /* verified on the cardholder's device */
    CTLS_CVM_NA = 0x0F,
};

/* The user-interface request given to ctls_send_user_interface. */
#define CTLS_UI_REQUEST_SIZE 22
enum {
    CTLS_UI_AT_MESSAGE = 0,   /* message identifier */
    CTLS_UI_AT_STATUS = 1,
    CTLS_UI_AT_HOLD = 4,      /* hold time in 100 ms (bytes 2 and 3 are 0) */
    CTLS_UI_AT_LANGUAGE = 5,  /* two letters; 0 at byte 5: none */
    CTLS_UI_AT_QUALIFIER = 13,/* 1 amount, 2 balance, 0 none */
    CTLS_UI_AT_VALUE = 14,    /* 6 bytes BCD */
    CTLS_UI_AT_CURRENCY = 20, /* 2 bytes */
};
enum {
    CTLS_UI_NOT_READY = 0,
    CTLS_UI_IDLE = 1,
    CTLS_UI_READY_TO_READ = 2,
    CTLS_UI_PROCESSING = 3,
    CTLS_UI_CARD_READ = 4,
    CTLS_UI_PROCESSING_ERROR = 5,
};
/* Message identifiers the entry point sends. */
enum {
    CTLS_MSG_APPROVED = 0x03,
    CTLS_MSG_NOT_AUTHORISED = 0x07,
    CTLS_MSG_ERROR = 0x0F,
    CTLS_MSG_PRESENT_CARD = 0x15,
    CTLS_MSG_PROCESSING = 0x16,
    CTLS_MSG_CARD_READ = 0x17,
    CTLS_MSG_INSERT_OR_SWIPE = 0x18,
    CTLS_MSG_ONE_CARD_ONLY = 0x19,
    CTLS_MSG_AUTHORISING = 0x1B,
    CTLS_MSG_INSERT_CARD = 0x1D,
    CTLS_MSG_SEE_PHONE = 0x20,
};

/* Modes of EMV_CTLS_GetTransactionMode. */
enum { CTLS_MODE_EMV = 1, CTLS_MODE_MAGSTRIPE = 2 };

/* The data record the kernel sends through ctls_send_raw_data when a
 * transaction fails: FF8106 { DF8115 (6 bytes: level 1, level 2 and level 3
 * error, SW1 SW2 of the card, message on error) }. */
#define CTLS_TAG_DISCRETIONARY 0xFF8106u
#define CTLS_TAG_ERROR_INDICATION 0xDF8115u

/* ---- Entry point and kernels ---- */
/* Makes a new kernel context from a deep copy of the contactless property
 * record (the caller may free the record at once) and stores it in *context.
 * The kernel holds one live context: the previous one is released, and its
 * handle is refused from then on. 0, or non-zero (nothing changed; also
 * while a transaction runs in the live context). */
int EMV_CTLS_Init(void *ctls_property, EMV_CTLS_HANDLE *context);
/* Clears the transaction data of the live context. 0, or non-zero. */
int EMV_CTLS_ContextInit(EMV_CTLS_HANDLE context);
/* Context data: 0 on success, non-zero for an unknown handle or tag. A value
 * removed or replaced is wiped before its memory is released; a view given by
 * EMV_CTLS_ContextGetDataObject stays valid until the tag is set or removed
 * or the context is released. */
int EMV_CTLS_ContextGetDataObject(EMV_CTLS_HANDLE context, uint32_t tag,
                                  EMV_CTLS_DATA_OBJECT *object);
int EMV_CTLS_ContextSetTagValue(EMV_CTLS_HANDLE context, uint32_t tag,
                                const unsigned char *value, uint32_t length);
int EMV_CTLS_ContextIsTagExist(EMV_CTLS_HANDLE context, uint32_t tag);
int EMV_CTLS_ContextRemoveTag(EMV_CTLS_HANDLE context, uint32_t tag);
/* The mode (CTLS_MODE_*) of the kernel of the last transaction: 0, or
 * non-zero when no kernel ran. */
int EMV_CTLS_GetTransactionMode(EMV_CTLS_HANDLE context, unsigned char *mode);

/* Registers the record whose callback slots the entry point calls; the slots
 * are read again at each transaction, from the record it is given. */
int entrypoint_init_callbacks(CTLS_TRANSACT *record);
/* Runs one transaction with the live context (whose handle it writes into the
 * record) and the table of CTLS_COMBINATIONS reader combinations; the result
 * (CTLS_EP_*), with the outcome, the contactless type and the context handle
 * in the record. */
int entrypoint_transaction(CTLS_TRANSACT *record, void *combinations);
int kernel2_initialize_signals_data(EMV_CTLS_HANDLE context);
/* Removes the torn transaction records older than the configured lifetime
 * (DF811C, seconds) and beyond the configured number (DF811D). */
int kernel2_clean_expired_torn(EMV_CTLS_HANDLE context);
/* The reader's hardware wake-up settings; the reader keeps the last ones. */
void ctls_l1_config_wake_up(CTLS_WAKEUP settings);

int kernel1_activation(void *transaction);
int kernel2_activation(void *transaction);
int kernel3_activation(void *transaction);
int kernel4_activation(void *transaction);
int kernelA_activation(void *transaction);
int kernel6_activation(void *transaction);

#ifdef __cplusplus
}
#endif
