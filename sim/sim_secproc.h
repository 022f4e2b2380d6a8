/*
 * The simulated security processor's MAC engine.
 *
 * It holds one fixed test key (triple-DES, 24 bytes) and computes MACs as CMAC
 * over triple-DES (8 bytes), the block-cipher MAC of ISO 9797-1. The installer
 * puts its check behind the platform's MAC check; the signing function makes the
 * MAC companions of test fixtures (and the vqx-mac-sign tool uses it).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Installs the simulated engine behind secproc_mac_verify. */
void sim_secproc_install(void);

/* While set, every check fails as a processor that cannot load its key. */
void sim_secproc_fail(bool fail);

/* The 8-byte MAC of data under the test key; 0, or -1 when it cannot be made. */
int sim_mac_sign(const uint8_t *data, size_t length, uint8_t mac[8]);

/* Writes the MAC companion of the file at path (a path of this machine, not
 * rooted): path + ".mac" holding the MAC over the content, or with smac set
 * path + ".smac" holding the MAC over SHA-256 of the file's base name followed
 * by its content. 0, or -1 when the file cannot be read or the companion
 * written. */
int sim_mac_companion(const char *path, bool smac);
