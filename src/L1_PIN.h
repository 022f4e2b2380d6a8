/*
 * Offline PIN at the card level: the security processor's request that
 * enciphers the entered PIN for the card, and the VERIFY commands built around
 * it. The application never holds the PIN: the commands carry a PIN block
 * template whose digit positions are zero, and the card reader layer with the
 * security processor supplies the PIN (plain) or the enciphered block.
 *
 * Main thread only.
 */
#pragma once

#include <cstdint>

/* The card's PIN encipherment (or ICC) public key. */
struct ICC_PIN_Key {
    uint32_t modulus_length; /* bytes, at most 255 (one length byte on the wire) */
    uint8_t modulus[256];
    uint8_t exponent[4];
    uint32_t exponent_length; /* 1 to 4 */
};

/* Asks the security processor to encipher the entered PIN under key with the
 * card's challenge; the block stays with the card reader layer. 0 (with
 * *out_length the modulus length); 1 the processor cannot be opened; 2 the
 * request cannot be written; 3 a key the request cannot carry. */
int offline_encipher_PIN(const ICC_PIN_Key *key, const uint8_t challenge[8], int *out_length);

/* GET CHALLENGE, the encipherment, then VERIFY 00 20 00 88 with the template
 * zero-filled to the modulus length. The card's answer goes to response
 * (*response_length: capacity in, bytes out). The VERIFY's transmission
 * result, 101 when the challenge answer is not 10 bytes, or the encipherment
 * error. */
int L1_EncipheredPIN(int pin_length, const ICC_PIN_Key *key, uint8_t *response,
                     int *response_length);

/* VERIFY 00 20 00 80 with the plaintext PIN block template; the
 * transmission's result. */
int L1_PlaintextPIN(int pin_length, uint8_t *response, int *response_length);
