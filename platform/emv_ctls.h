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

/* ---- Entry point and kernels ---- */
int EMV_CTLS_Init(void *ctls_property, EMV_CTLS_HANDLE *context);
int EMV_CTLS_ContextInit(EMV_CTLS_HANDLE context);
int EMV_CTLS_ContextGetDataObject(EMV_CTLS_HANDLE context, uint32_t tag,
                                  EMV_CTLS_DATA_OBJECT *object);
int EMV_CTLS_ContextSetTagValue(EMV_CTLS_HANDLE context, uint32_t tag,
                                const unsigned char *value, uint32_t length);
int EMV_CTLS_ContextIsTagExist(EMV_CTLS_HANDLE context, uint32_t tag);
int EMV_CTLS_ContextRemoveTag(EMV_CTLS_HANDLE context, uint32_t tag);
int EMV_CTLS_GetTransactionMode(EMV_CTLS_HANDLE context, unsigned char *mode);

int entrypoint_init_callbacks(CTLS_TRANSACT *record);
int entrypoint_transaction(CTLS_TRANSACT *record, void *combinations);
int kernel2_initialize_signals_data(EMV_CTLS_HANDLE context);
int kernel2_clean_expired_torn(EMV_CTLS_HANDLE context);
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
