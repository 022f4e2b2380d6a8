/*
 * The piezo beeper "/dev/beeper": one tone per request, a ToneStep record
 * (three 32-bit words) pointed at by the argument. The record crosses the
 * device boundary, so its layout is kept exactly.
 */
#pragma once

#include <cstdint>

#define BEEPER_DEVICE "/dev/beeper"

struct ToneStep {
    uint32_t frequency_hz;
    uint32_t volume;      /* 25, 50 or 75 */
    uint32_t duration_us;
};
static_assert(sizeof(ToneStep) == 12, "the driver's tone record");

/* Plays one tone; pointer to a ToneStep. */
constexpr unsigned long BEEPER_IOC_TONE = 0x40044205UL;
