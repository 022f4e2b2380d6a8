/*
 * The contactless kernel's data objects, as far as the application reads them
 * before the contactless kernels are simulated: a store of objects that a
 * test sets, answered by EMV_CTLS_ContextGetDataObject for any context handle.
 *
 * Main thread only (as the kernel API).
 */
#pragma once

#include <cstdint>
#include <vector>

/* Sets (or replaces) the value of tag; an empty value is an object of length 0. */
void sim_ctls_set_object(uint32_t tag, const std::vector<uint8_t> &value);
/* Removes every object. */
void sim_ctls_clear_objects(void);
