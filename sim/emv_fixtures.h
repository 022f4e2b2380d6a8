/*
 * Fixtures of the simulated EMV world: a simulated certification authority and
 * the issuer and ICC certificates of the card profiles, in EMV format.
 *
 * A CA key file is an INI file:
 *   [ca]
 *   rid = A000000999
 *   index = 01
 *   modulus = ...            (hex)
 *   exponent = 03
 *   private_exponent = ...   (hex)
 *
 * Certifying a profile (sim_emv_card.h) reads its static data the way a
 * terminal does -- SELECT, GET PROCESSING OPTIONS, READ RECORD by the AFL, the
 * records flagged for offline data authentication plus the AIP when 9F4A lists
 * it -- then makes for each application that is not blocked a fresh issuer key pair (1152 bits) and
 * ICC key pair (1024 bits), exponent 3, and writes:
 *   8F the CA key index; 90, 92, 9F32 the issuer key certificate, remainder and
 *   exponent; 9F46, 9F48, 9F47 the ICC key certificate over the static data,
 *   remainder and exponent; 93 the signed static application data; the ICC key
 *   pair (icc_modulus, icc_private_exponent); and when a record of the
 *   application names 9F2D, a third key pair (1024 bits, exponent 3) for the
 *   PIN alone: 9F2D its certificate (the ICC certificate's layout, its hash
 *   over the key alone), 9F2F its remainder, 9F2E its exponent, and the pair
 *   (pin_modulus, pin_private_exponent)
 * into a section [APP.cert] of a generated block at the end of the profile,
 * after the line kGeneratedMarker; an earlier generated block is replaced and
 * everything before the marker is kept as it was.
 *
 * Main thread of the tool or of a test.
 */
#pragma once

#include "sim/emv_crypto.h"

#include <string>

struct EmvCaKey {
    bytes rid;      /* 5 bytes */
    uint8_t index = 0;
    bytes modulus;
    bytes exponent;
    bytes private_exponent;
};

extern const char kGeneratedMarker[];

/* A new RSA key pair of bits bits with exponent 3. 0, or -1. */
int emv_fixture_make_key(int bits, bytes *modulus, bytes *private_exponent);

/* Reads and writes CA key files. 0, or -1 (*error set when given). */
int emv_fixture_load_ca(const std::string &path, EmvCaKey *ca, std::string *error);
int emv_fixture_save_ca(const std::string &path, const EmvCaKey &ca);

/* The SHA-1 check value of a CA public key: over RID, index, modulus, exponent. */
bytes emv_fixture_check_value(const EmvCaKey &ca);

/* The key's block of capkeys.cfg: RID, CAPKI, EXP and HASH lines, the modulus
 * in lines of 80 hex digits, and an empty line. */
std::string emv_fixture_capkeys_block(const EmvCaKey &ca);

/* Certifies the profile at path (see above). 0, or -1 with *error set. */
int emv_fixture_certify(const EmvCaKey &ca, const std::string &path, std::string *error);

/* Upper-case hex of bytes. */
std::string emv_hex(const bytes &b);
