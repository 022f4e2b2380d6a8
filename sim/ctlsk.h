/*
 * The simulated contactless entry point and kernel: what its files share.
 *
 * It stands in for the closed contactless libraries behind
 * platform/emv_ctls.h and runs real contactless transactions over the card
 * reader layer's contactless calls (platform/emv_hal.h) with the cards of the
 * simulated field (sim_ctls_field.h):
 *   ctlsk_context.cpp  the kernel context (configuration and data objects),
 *                      torn transaction records, signals, the reader's
 *                      wake-up settings
 *   ctlsk_entry.cpp    the entry point (pre-processing by the reader
 *                      combinations, polling for a card, combination
 *                      selection from the card's directory), calling the
 *                      application back through the slots of its transaction
 *                      record
 *   ctlsk_kernel.cpp   the one generic kernel behind the six activation
 *                      functions (application selection, GET PROCESSING
 *                      OPTIONS, the records, exception list, CVM, outcome and
 *                      the online exchange)
 *
 * Main thread only: the entry point calls the callbacks on its caller's
 * thread.
 */
#pragma once

#include "platform/emv_ctls.h"
#include "platform/emv_hal.h"
#include "sim/emvk.h"

#include <map>
#include <vector>

struct emv_ctls_context {
    emv_ctls_context();
    ~emv_ctls_context();
    emv_ctls_context(const emv_ctls_context &) = delete;
    emv_ctls_context &operator=(const emv_ctls_context &) = delete;

    /* Configuration copied from the property record. */
    std::map<uint32_t, EmvkObject> terminal;
    struct Application {
        bytes aid;
        std::map<uint32_t, EmvkObject> objects;
    };
    std::vector<Application> applications;

    /* Data objects of the transaction: terminal ('T'), card ('C') and
     * issuer ('I') data. */
    std::map<uint32_t, EmvkObject> objects;
    unsigned char mode = 0; /* CTLS_MODE_* of the kernel that ran; 0: none */
};

/* The live context when handle is it, else nullptr. */
emv_ctls_context *ctlsk_context(EMV_CTLS_HANDLE handle);
/* Replaces the context's configuration with a copy of the property record's
 * objects that are set (nullptr: none). */
void ctlsk_load_property(emv_ctls_context *ctx, const CTLS_PROPERTY *property);
/* Forgets the transaction's data objects (wiped). */
void ctlsk_clear_transaction(emv_ctls_context *ctx);

const bytes *ctlsk_get(const emv_ctls_context *ctx, uint32_t tag);
void ctlsk_set(emv_ctls_context *ctx, uint32_t tag, const bytes &value, char origin);

/* Notes a torn transaction of the PAN, now. */
void ctlsk_note_torn(const bytes &pan);
/* Forgets the live context, the torn records and the wake-up settings. */
void ctlsk_reset_memory(void);
/* Counts a call of the named API function; true with *code set when a fault
 * switch answers for this call (sim_emv_kernel.h). */
bool ctlsk_called(const char *function, int *code);

/* ---- ctlsk_entry.cpp: the entry point ---- */
/* An allowed combination with its TTQ for this transaction. */
struct CtlskCombination {
    uint8_t kernel;
    bytes aid;
    bytes ttq;
};

/* What one transaction works with. */
struct CtlskTransaction {
    CTLS_TRANSACT *record = nullptr;
    emv_ctls_context *ctx = nullptr;
    std::vector<CtlskCombination> allowed;
    const CtlskCombination *chosen = nullptr;
    bool descriptor_lost = false;
    uint8_t cvm = CTLS_CVM_NA;
};

/* A callback must leave the reader layer's current descriptor as it found
 * it; a slot left unset is skipped. */
template <class Fn, class... Args> int call_back(CtlskTransaction &t, Fn fn, Args... args)
{
    if (fn == nullptr)
        return 0;
    int before = emvl1_dev_fd;
    int rc = fn(args...);
    if (emvl1_dev_fd != before && emvl1_dev_fd != get_cless_device())
        t.descriptor_lost = true;
    return rc;
}

/* A user-interface request: the message, its status, and with amount the
 * transaction's amount and currency. */
void ctlsk_user_interface(CtlskTransaction &t, uint8_t message, uint8_t status,
                          bool amount = false);
/* The outcome record to the application; the outcome also goes to the
 * record. */
void ctlsk_outcome(CtlskTransaction &t, uint8_t status, bool contact_preferred = false);
/* The card failed: FF8106 { DF8115 } to the application, UI 0F, the card
 * stays in the field. CTLS_EP_CARD_ERROR. */
int ctlsk_card_error(CtlskTransaction &t, uint8_t l1, uint8_t l2, unsigned sw = 0);
/* One APDU to the card in the field: its data and *sw; false when no card
 * answered or the reader is not current (descriptor_lost then). */
bool ctlsk_exchange(CtlskTransaction &t, const bytes &command, bytes *data, unsigned *sw);
bytes ctlsk_select_command(const bytes &name);
/* The transaction the entry point runs for this record, or nullptr. */
CtlskTransaction *ctlsk_running(const void *record);
/* True while the entry point runs a transaction. */
bool ctlsk_running_any(void);

/* ---- ctlsk_kernel.cpp: the kernel ---- */
/* Runs the kernel for the combination the entry point chose: a CTLS_EP_*
 * result, the outcome in the record. */
int ctlsk_run_kernel(CtlskTransaction &t);
