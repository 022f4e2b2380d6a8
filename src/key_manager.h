/*
 * MAC verification by the security processor.
 *
 * The processor holds the MAC key; these functions hand it the data and the
 * 8-byte MAC and report whether it verifies. A MAC that does not verify is a
 * valid outcome (flag 0, result 0), not an error.
 *
 * Results: 0 success; 29 invalid buffers or a file that cannot be examined or is
 * too large; 1 a file that cannot be read; 26 the key could not be loaded into
 * the processor.
 */
#pragma once

#include "core/mbuf.h"
#include "core/mstr.h"

#include <cstdint>

constexpr int KM_READ_FAILED = 1;
constexpr int KM_KEY_LOAD_FAILED = 26;
constexpr int KM_INVALID_PARAMETER = 29;

/* Largest file whose content verify_mac_file checks. */
constexpr long KM_MAC_FILE_MAX = 4096;

/* data: byte buffer; mac: byte buffer of exactly 8 bytes. Sets *valid to 1 when
 * the processor accepts the MAC over the data, else 0; leaves it alone on error. */
int verify_mac_data(mbuf *data, mbuf *mac, uint8_t *valid);

/* As verify_mac_data over the whole content of the file at path (at most 4096
 * bytes). */
int verify_mac_file(const char *path, mbuf *mac, uint8_t *valid);

/* The key store: protected working keys live in installed-keys/ below it. */
constexpr char KEY_STORE_DIR[] = "/home/zazu-zavu/key-store/";
constexpr char INSTALLED_KEYS_DIR[] = "installed-keys/";

/* What is installed, one byte each (0 or 1): [0] key injection initialised
 * (temp-keyload.crt), [1] a DUKPT PIN key, [2] its DUKPT data block, [3] the
 * DUKPT SRED key, [4] its data block, [5] the RSA date-signing key. */
struct KeyStatus {
    uint8_t byte[6];
};

/* Fills status from the installed keys: 0; 1 for no status or a failed
 * search; 19 when more than one SRED or date-signing key is installed. The
 * key paths, when asked for, are not filled yet. */
int get_key_status(KeyStatus *status, mstr *sred_key_path, mstr *pin_key_path);
