/*
 * The contact EMV kernel as the application reaches it for data objects.
 *
 * The kernel is a closed library that keeps the data objects of the running
 * transaction in its context; the application reads one by its tag number (the
 * tag bytes read as a big-endian integer: 9F 02 is 0x9F02). A terminal build and
 * the simulator each install the engine that answers for their kernel; without
 * one installed no object is ever found.
 *
 * Main thread only, as the kernel is.
 */
#pragma once

#include <cstdint>

/* The kernel context; none while no transaction has set one up. */
typedef struct EMV_Context *EMV_HANDLE;

/* One data object as the kernel gives it: the value stays the kernel's and is
 * valid until the next kernel call. origin is the kernel's letter for where the
 * object came from ('T' terminal data, 'C' card data). */
struct EMV_DataObject {
    uint32_t length;
    const uint8_t *value;
    char origin;
};

/* Looks tag up in the kernel context: 0 and *object filled when present,
 * non-zero when not. */
using emv_get_object_fn = int (*)(EMV_HANDLE context, uint32_t tag, EMV_DataObject *object);

/* Installs the engine (nullptr removes it). */
void emv_kernel_set_engine(emv_get_object_fn fn);

/* 0 and *object filled when the kernel holds tag; 1 when not (or no engine). */
int EMV_ContextGetDataObject(EMV_HANDLE context, uint32_t tag, EMV_DataObject *object);
