/*
 * The contact EMV kernel driver.
 *
 * First version of the module: only the kernel context handle, which other
 * modules read to ask the kernel for data objects. It stays empty until the
 * driver sets up a transaction.
 */
#pragma once

#include "platform/emv_kernel.h"

/* The contact kernel's context; none outside a transaction. Main thread only. */
extern EMV_HANDLE hEMV;
