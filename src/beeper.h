/*
 * The beeper: short tones and fixed tone sequences on the piezo beeper
 * /dev/beeper (platform/beeper_dev.h), one ToneStep request per tone: the key
 * click, the alert, the contactless alert and success tones, and the jingles
 * of a host connecting and disconnecting, waking and sleeping.
 *
 * Every operation returns 1 at once, opening nothing, on a device whose
 * Environment has no beeper. A sequence opens the device, plays its steps with
 * the calling thread pausing between them, and closes it; a failing request
 * ends the sequence there with 1. The contactless success tone is played by a
 * short-lived detached thread with a descriptor of its own, so that the
 * contactless kernel's callback is not held up.
 *
 * The synchronous operations share the module's one descriptor and run on the
 * main thread.
 */
#pragma once

#include <cstdint>

/* Opens the beeper into the module's descriptor: 1 without a beeper, else 0,
 * also when the open fails (logged; the following request fails). */
int beeper_open(void);
/* Closes the module's descriptor: 1 without a beeper, else 0. */
int beeper_close(void);

/* The tone sequences: 0 played, 1 without a beeper or when a request failed. */
int beep(void);
int beep_alert(void);
int beep_ctls_alert(void);
int beep_up(void);
int beep_down(void);
int beep_wake(void);
int beep_sleep(void);
/* One tone of a note letter ("A".."G" 1760..3136 Hz, "a".."g" an octave
 * lower) for duration_us; any other letter plays 1500 Hz for 100 ms. */
int beep_note(char letter, uint32_t duration_us);

/* Starts the contactless success tone on a detached thread and returns at
 * once: 1 without a beeper, else 0. */
int beep_ctls_success(void);
/* The thread's body: plays every ToneStep of the mbuf it is given on a
 * descriptor of its own, then frees the mbuf. */
void *beep_async_thread(void *buffer);

/* The pause between two tones; tests give a clock of their own. Null
 * restores the real one. */
void beeper_set_wait(void (*wait_ms)(int ms));
