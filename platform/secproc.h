/*
 * The security processor's MAC check, as the key manager reaches it.
 *
 * The processor holds the MAC key; the application hands it data and an 8-byte
 * MAC and learns whether the MAC is right. A terminal build and the simulator each
 * install the engine that talks to their processor; without one installed every
 * check fails as a processor that cannot load its key.
 *
 * Any thread may call these functions; the engine is set once before use.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#define SECPROC_MAC_SIZE 8

/* Checks mac (SECPROC_MAC_SIZE bytes) over data: 0 with *valid set to 1 or 0, or
 * -1 when the processor cannot do the check. */
using secproc_mac_verify_fn = int (*)(const uint8_t *data, size_t length,
                                      const uint8_t *mac, int *valid);

/* Installs the engine (nullptr removes it). */
void secproc_set_mac_verifier(secproc_mac_verify_fn fn);

/* Checks a MAC through the installed engine; -1 when none is installed. */
int secproc_mac_verify(const uint8_t *data, size_t length, const uint8_t *mac,
                       int *valid);
