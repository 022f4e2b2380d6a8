/*
 * Building data from tag lists for the host, and the tags that card data
 * protection (SRED) keeps from the host.
 *
 * First version of the module: the SRED tag check that the TLV-pool commands
 * use. Any thread; no state.
 */
#pragma once

#include <cstdint>

/* The tag numbers that never leave the device in plain while SRED is in force:
 * account number, tracks, cardholder name and the kernels' track and PAN data. */
extern const uint32_t SRED_list_of_tags[];
extern const int SRED_number_of_tags;

/* 1 when the tag number is one of SRED_list_of_tags, whether or not SRED is
 * in force (the block log never shows such values); else 0. */
int SRED_ListedTag(uint32_t tag);

/* 1 when SRED is in force (the SRED byte of Environment) and tag (1 to 4 raw
 * tag bytes, NUL-terminated) is one of SRED_list_of_tags; else 0. */
int SRED_RestrictedTag(const char *tag);
