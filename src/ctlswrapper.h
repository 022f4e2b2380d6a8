/*
 * The contactless transaction command (class DE C1) and the contactless
 * kernel set-up (class 00 FE).
 *
 * CTLS_StartTransaction fills the transaction record `transact` with the
 * host's transaction data, the reader and kernel settings, the kernel table
 * and the callbacks, hands it to the entry point, and turns the entry point's
 * result and outcome into a status word and a result template. CleanTornLogs
 * brings the kernels to a fresh state: configuration reloaded, a new kernel
 * context, callbacks registered, expired torn logs removed; every start runs
 * it first. What a transaction loaded (CA keys, property record) stays in
 * `transact` until the next set-up frees it.
 *
 * Main thread only; the entry point calls back into ctlscallbacks on it.
 */
#pragma once

#include "platform/emv_ctls.h"
#include "src/Retail_API.h"

/* The contactless parameter block, cleared and copied into `transact` by
 * every set-up and start. */
extern CTLS_PARAMS ctlsparams;

/* Runs one contactless transaction for the host command: 1 when the CA keys
 * could not be loaded (SW 9F 40), else 0; the status word and the data stand
 * in response. */
int CTLS_StartTransaction(ResponseBlock *response, const CommandBlock *command);

/* The reader time-out in seconds from the key "contactless:timeout" of the
 * INI file at path (unrooted): 1 to 3600; 30 when the file or the key is
 * missing, the value is not all digits, or it is 0; values above 3600 give
 * 3600. A leading 0 makes the digits octal, as the terminal has always read
 * them. The NFC pass-through reads it too. */
int getCTLS_timeout(const char *path);

/* Brings the contactless kernels to a fresh state (see above). While a
 * contactless transaction runs it only marks the request (cleantorn) for the
 * transaction's abort polling. */
void CleanTornLogs(void);
