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
 *                      selection from the card's directory) and the one
 *                      generic kernel behind the six activation functions
 *                      (application selection, GET PROCESSING OPTIONS, the
 *                      records, exception list, CVM, outcome and the online
 *                      exchange), calling the application back through the
 *                      slots of its transaction record
 *
 * Main thread only: the entry point calls the callbacks on its caller's
 * thread.
 */
#pragma once

#include "platform/emv_ctls.h"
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
