/*
 * Switches and views of the simulated contactless entry point and kernel
 * (sim/ctlsk_*.cpp behind platform/emv_ctls.h), for tests and the simulator.
 *
 * The kernel holds one live context at a time (EMV_CTLS_Init releases the
 * previous one); torn transaction records live beside it, in the kernel's
 * memory, each with the time it was made (the core's clock). Its fault
 * switches are the contact kernel's (sim_emv_kernel.h), under the names of
 * the contactless functions; for "entrypoint_transaction" the code's low
 * byte is the result and its second byte the outcome written to the record
 * (0x0300: result 0, outcome 3).
 *
 * Main thread only, as the kernel is.
 */
#pragma once

#include "platform/emv_ctls.h"

#include <cstdint>
#include <vector>

/* Contexts made and not yet released (1 while one is live). */
int sim_ctls_live_contexts(void);
/* The live context's handle, or nullptr. */
EMV_CTLS_HANDLE sim_ctls_live_context(void);

/* Sets (or replaces) tag in the live context, making one (with no
 * configuration) when there is none. */
void sim_ctls_set_object(uint32_t tag, const std::vector<uint8_t> &value);
/* Releases the live context. */
void sim_ctls_clear_objects(void);

/* A torn transaction record of the PAN made age_seconds ago. */
void sim_ctls_add_torn(int64_t age_seconds, const std::vector<uint8_t> &pan);
/* The ages (seconds) of the torn records kept, oldest first. */
std::vector<int64_t> sim_ctls_torn_ages(void);

/* The settings of the last ctls_l1_config_wake_up: false when none came. */
bool sim_ctls_last_wakeup(CTLS_WAKEUP *settings);

/* How many times the API function (named as in platform/emv_ctls.h: the
 * entry point's and kernel set-up functions, EMV_CTLS_GetTransactionMode and
 * ctls_l1_config_wake_up) was called since the last reset. */
int sim_ctls_calls(const char *function);

/* Forgets the call counts, the registered record, the torn records, the wake-up settings and
 * the live context. */
void sim_ctls_kernel_reset(void);
