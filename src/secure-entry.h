/*
 * Secure keyed entry of card data.
 *
 * First version of the module: the store of keyed values is not built yet, so
 * there is nothing to wipe. The key subsystem completes it.
 *
 * Main thread only.
 */
#pragma once

/* Wipes the secure-entry store. */
void clearStorageState(void);
