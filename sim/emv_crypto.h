/*
 * The cryptography of the simulated EMV world, on OpenSSL: the RSA operation of
 * certificates and offline PIN, the card's triple-DES keys and MACs, SHA-1.
 * Used by the kernel utilities' stand-in (emv_crypto.cpp), the simulated card
 * and the fixture tool, so that the card, the kernel and the fixtures agree.
 *
 * Keys of the card: a double-length (16-byte) triple-DES master key; session
 * keys derived from it with the application transaction counter (the EMV common
 * session key derivation: ATC | F0 | 00 x 5 and ATC | 0F | 00 x 5, each
 * enciphered under the master key). MACs are CBC-MACs under triple-DES with a
 * zero IV over the data padded with 80 and zeros to a multiple of 8
 * (ISO/IEC 9797-1 MAC algorithm 1, padding method 2).
 *
 * Stateless; any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using bytes = std::vector<uint8_t>;

/* in ^ exponent mod modulus; in must have the modulus's length and be below it.
 * 0, or -1. out gets exactly modulus-length bytes. */
int emv_rsa(const bytes &modulus, const bytes &exponent, const uint8_t *in, size_t length,
            bytes *out);

/* SHA-1 of data. */
bytes emv_sha1(const uint8_t *data, size_t length);
inline bytes emv_sha1(const bytes &data) { return emv_sha1(data.data(), data.size()); }

/* One block under a double-length key. 0, or -1. */
int emv_des3_encrypt(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]);
/* The session key of a master key for the counter atc (2 bytes). 0, or -1. */
int emv_session_key(const uint8_t master[16], const uint8_t atc[2], uint8_t out[16]);
/* The 8-byte MAC of data under key. 0, or -1. */
int emv_mac(const uint8_t key[16], const uint8_t *data, size_t length, uint8_t mac[8]);

/* Random bytes. 0, or -1. */
int emv_random(uint8_t *out, size_t length);
