/*
 * The contactless entry point and kernels as far as they are simulated yet:
 * the set-up calls succeed with one context, the transaction mode is unknown
 * and a transaction finds no card in the field.
 *
 * Main thread only (as the kernel API).
 */
#include "platform/emv_ctls.h"

namespace {

struct emv_ctls_context_slot {
    int unused;
} the_context;

} // namespace

int EMV_CTLS_Init(void *, EMV_CTLS_HANDLE *context)
{
    if (context == nullptr)
        return 1;
    *context = reinterpret_cast<EMV_CTLS_HANDLE>(&the_context);
    return 0;
}

int EMV_CTLS_ContextInit(EMV_CTLS_HANDLE context)
{
    return context ? 0 : 1;
}

int EMV_CTLS_GetTransactionMode(EMV_CTLS_HANDLE, unsigned char *)
{
    return 1;
}

int entrypoint_init_callbacks(CTLS_TRANSACT *record)
{
    return record ? 0 : 1;
}

/* No card in the field. */
int entrypoint_transaction(CTLS_TRANSACT *record, void *)
{
    if (record == nullptr)
        return 1;
    record->context = reinterpret_cast<EMV_CTLS_HANDLE>(&the_context);
    return 8;
}

int kernel2_initialize_signals_data(EMV_CTLS_HANDLE)
{
    return 0;
}

int kernel2_clean_expired_torn(EMV_CTLS_HANDLE)
{
    return 0;
}

void ctls_l1_config_wake_up(CTLS_WAKEUP) {}

int kernel1_activation(void *) { return 0; }
int kernel2_activation(void *) { return 0; }
int kernel3_activation(void *) { return 0; }
int kernel4_activation(void *) { return 0; }
int kernelA_activation(void *) { return 0; }
int kernel6_activation(void *) { return 0; }
