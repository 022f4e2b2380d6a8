/*
 * TR-31 key blocks (ANSI X9.143) of versions B and D: the key block binding
 * method, where a key block protection key (KBPK) derives an encryption key
 * and a MAC key with CMAC, the MAC covers the header and the clear key field,
 * and the key field is encrypted in CBC mode with the MAC as its IV.
 *
 *   version B: triple-DES KBPK (16 or 24 bytes), CMAC-TDES, 8-byte MAC;
 *   version D: AES KBPK (16, 24 or 32 bytes), CMAC-AES, 16-byte MAC.
 *
 * A block is printable text: the 16-character header (version, four-digit
 * block length, key usage, algorithm, mode of use, key version number,
 * exportability, number of optional blocks, two reserved characters), the
 * optional blocks, the encrypted key field and the MAC, both in upper-case hex.
 * The clear key field is the key length in bits (two bytes, big-endian), the
 * key and random padding up to a whole number of cipher blocks.
 *
 * Used by the simulated device tool that installs key blocks and by the
 * key-injection tool that makes them. Every cipher step is OpenSSL's. Pure
 * functions; any thread may call them.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/* The fields of a header that say what the key is for. */
struct Tr31Header {
    char version = 'D';        /* 'B' or 'D' */
    std::string usage = "D0";  /* two characters, e.g. "B1", "D0", "S0" */
    char algorithm = 'T';      /* 'T' TDES, 'A' AES, 'R' RSA, ... */
    char mode = 'E';           /* mode of use */
    std::string key_version = "00";
    char exportability = 'N';
};

/* A block opened under its KBPK. */
struct Tr31Key {
    Tr31Header header;
    std::string header_text;      /* the header with its optional blocks */
    std::vector<uint8_t> key;     /* the clear key */
    std::vector<uint8_t> padding; /* the padding after it in the key field */
};

/* Opens block under kbpk. 0, or the security processor's error code:
 * SAPI_ERR_INVALID_KBPK when the KBPK does not fit the block's version,
 * SAPI_ERR_INVALID_TR31 for a malformed block or a MAC that does not verify.
 * Nothing is filled on a refusal. */
int tr31_unwrap(const std::string &block, const std::vector<uint8_t> &kbpk, Tr31Key *out);

/* Builds the block of key under kbpk with header's fields and no optional
 * blocks. The padding is random unless given (it must then bring the key
 * field to a whole number of cipher blocks). Empty on failure (a KBPK that
 * does not fit the version, a key too long for a block). */
std::string tr31_wrap(const Tr31Header &header, const std::vector<uint8_t> &key,
                      const std::vector<uint8_t> &kbpk,
                      const std::vector<uint8_t> *padding = nullptr);
