/*
 * The simulated secure store: what the terminal's secure PIN device and
 * security processor hold and never hand to the application.
 *
 * PIN entry puts the digits the cardholder entered here (the application sees
 * only their count); the card reader layer reads them when it completes a plain
 * offline PIN VERIFY, and the PIN encipherment for the card (eagle_encipherPinBlock,
 * or the security processor's offline PIN request) reads them to build the
 * enciphered PIN block, which is left here until the reader sends it in the next
 * enciphered VERIFY.
 *
 * Shared by the simulated security processor, the simulated PIN device and the
 * card reader layer stand-in. Any thread may call it; one mutex guards it.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/* Longest PIN. */
#define SIM_SECURE_PIN_MAX 12

/* Stores the entered PIN (4 to 12 digits). 0, or -1 for anything else (the
 * stored PIN is then cleared). */
int sim_secure_store_set_pin(const char *digits);
/* Copies the PIN into out (capacity bytes with the NUL). 0, or -1 when none is
 * held or it does not fit. */
int sim_secure_store_pin(char *out, size_t capacity);
/* Wipes the PIN only (a PIN block was made of it). */
void sim_secure_store_clear_pin(void);
/* Wipes the PIN and any pending enciphered block. */
void sim_secure_store_clear(void);

/* The enciphered PIN block waiting for the next enciphered VERIFY. */
void sim_secure_store_set_enciphered(const uint8_t *block, size_t length);
/* Takes the waiting block (empty when none); it is no longer held. */
std::vector<uint8_t> sim_secure_store_take_enciphered(void);
