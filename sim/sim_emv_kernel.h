/*
 * The simulated contact EMV kernel's data objects.
 *
 * A table of tag numbers and values stands for the kernel context of a running
 * transaction; the card profiles of a simulated transaction fill it, and tests
 * set objects directly; EMV_ContextGetDataObject answers from it. Main thread
 * only, as the kernel is.
 */
#pragma once

#include <cstdint>
#include <vector>

/* Holds value under tag (a tag number such as 0x9F02), replacing any value. */
void sim_emv_set_object(uint32_t tag, const std::vector<uint8_t> &value);

/* Forgets every object. */
void sim_emv_clear_objects(void);
