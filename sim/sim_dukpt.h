/*
 * The cryptography of the simulated security processor: triple-DES DUKPT as
 * ANSI X9.24-1 defines it, the retail MAC of ISO 9797-1 and the block-cipher
 * steps they are built from. Every cipher step is OpenSSL's (EVP); this file
 * only chains the steps.
 *
 * Keys are double-length triple-DES keys (16 bytes, K1 K2). A key serial number
 * (KSN) is 10 bytes whose low 21 bits are the transaction counter.
 *
 * Pure functions; any thread may call them.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

using TdesKey = std::array<uint8_t, 16>;
using Ksn = std::array<uint8_t, 10>;
using Block8 = std::array<uint8_t, 8>;

/* The transaction counter: the low 21 bits of a KSN. */
constexpr uint32_t DUKPT_COUNTER_MASK = 0x1FFFFF;

/* Single-block ECB with a double-length key; false when OpenSSL fails. */
bool tdes_ecb(const TdesKey &key, const uint8_t in[8], uint8_t out[8], bool encrypt);

/* CBC with an all-zero IV over length bytes (a multiple of 8). */
bool tdes_cbc(const TdesKey &key, const uint8_t *in, size_t length, uint8_t *out,
              bool encrypt);

/* ECB over length bytes (a multiple of 8). */
bool tdes_ecb_buffer(const TdesKey &key, const uint8_t *in, size_t length, uint8_t *out,
                     bool encrypt);

/* ISO 9797-1 MAC algorithm 3 (the retail MAC) with padding method 1 (zero
 * bytes up to a multiple of 8; an empty message is one zero block). */
bool retail_mac(const TdesKey &key, const uint8_t *data, size_t length, Block8 *mac);

/* The initial key (IPEK) of the device whose initial KSN is iksn, under the base
 * derivation key bdk. */
bool dukpt_ipek(const TdesKey &bdk, const Ksn &iksn, TdesKey *ipek);

/* The key the device uses at ksn (its counter included), from its IPEK. */
bool dukpt_transaction_key(const TdesKey &ipek, const Ksn &ksn, TdesKey *key);

/* The counter a device uses after counter: the next value with at most 10 one
 * bits. -1 when the 21-bit counter is exhausted. */
int64_t dukpt_next_counter(uint32_t counter);

/* The counter of a KSN and a KSN with its counter replaced. */
uint32_t dukpt_counter(const Ksn &ksn);
Ksn dukpt_with_counter(const Ksn &ksn, uint32_t counter);

/* Variants of a transaction key. */
TdesKey dukpt_pin_key(const TdesKey &key);  /* 00..FF 00..FF */
TdesKey dukpt_mac_key(const TdesKey &key);  /* request MAC variant */
TdesKey dukpt_data_key(const TdesKey &key); /* request data variant */
/* The data encryption key of X9.24-1 (2009): each half of the data variant
 * encrypted under the variant itself. False when OpenSSL fails. */
bool dukpt_data_encryption_key(const TdesKey &key, TdesKey *out);
