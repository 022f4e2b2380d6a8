/*
 * The secure PIN device "/dev/secpe": while a PIN entry holds it open, the
 * keypad's digit, Enter, Cancel and Clear keys go to it instead of the input
 * device. It keeps the digits to itself and answers one byte per key:
 * SECPE_KEY_ENTER, SECPE_KEY_CANCEL, SECPE_KEY_CLEAR, or the masking character
 * to show for a digit. A failed read with ETIME means its entry time limit ran
 * out; with EOVERFLOW, that a digit beyond its longest PIN was dropped.
 *
 * Opened read-only, non-blocking, once per PIN entry. Each request takes the
 * argument 0; a negative result is a refusal.
 */
#pragma once

#define SECPE_DEVICE "/dev/secpe"

enum : unsigned char {
    SECPE_KEY_CLEAR = 0x08,
    SECPE_KEY_ENTER = 0x0D,
    SECPE_KEY_CANCEL = 0x1B,
};

/* Requests. */
constexpr unsigned long SECPE_IOC_DISCARD_ALL = 0xC001UL;  /* cancel, clear all, abort */
constexpr unsigned long SECPE_IOC_DISCARD_LAST = 0xC002UL; /* drop the last digit */
constexpr unsigned long SECPE_IOC_COMPLETE = 0xC003UL;     /* the PIN is complete */
