/*
 * Secure keyed entry of card data: first version (see secure-entry.h).
 */
#include "src/secure-entry.h"

void clearStorageState(void) {}
