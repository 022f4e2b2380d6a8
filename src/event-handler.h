/*
 * The list-based event wait: short input loops (numeric and amount entry,
 * secure keyed entry) wait here until one of the wait codes they list comes
 * from the keypad or, when asked, from the device-event socket, or until their
 * time-out passes (code 33).
 *
 * The module opens descriptors of its own: the keypad input device, read one
 * native input record at a time, and the device-event socket of udev-event.
 * Every key record and every device event becomes one wait code; codes not in
 * the caller's list are dropped.
 *
 * Main thread only; no lock.
 */
#pragma once

#include <cstdint>
#include <sys/time.h>

/* Wait codes. */
enum WaitEventCode : int {
    WAIT_POWER_KEY_OFF = 0,
    WAIT_KEY_UP = 1,
    WAIT_KEY_DOWN = 2,
    WAIT_KEY_CLEAR = 3,
    WAIT_KEY_1 = 4, /* digits 1 to 9 are 4 to 12 */
    WAIT_KEY_9 = 12,
    WAIT_KEY_CANCEL = 13,
    WAIT_KEY_0 = 14,
    WAIT_KEY_ENTER = 15,
    WAIT_KEY_STAR = 16,
    WAIT_CARD_INSERTED = 18,
    WAIT_CARD_REMOVED = 19,
    WAIT_USB_POWER_INSERTED = 20,
    WAIT_USB_POWER_REMOVED = 21,
    WAIT_CRADLE_POWER_INSERTED = 22,
    WAIT_CRADLE_POWER_REMOVED = 23,
    WAIT_LID_OPENED = 24,
    WAIT_LID_CLOSED = 25,
    WAIT_LOW_BATTERY = 26,
    WAIT_USER_TIMEOUT = 27,
    WAIT_SECURITY_TEST_120 = 28,
    WAIT_SECURITY_TEST_60 = 29,
    WAIT_SECURITY_TEST_10 = 30,
    WAIT_SECURITY_TEST_1 = 31,
    WAIT_SECURITY_TEST_0 = 32,
    WAIT_TIMEOUT = 33,
    WAIT_HOST_CONNECTED = 34,
    WAIT_OTHER = 35,
};

/* Opens the keypad and, with use_device_events non-zero, the device-event
 * socket. 0 when ready, 1 on failure (logged). */
int init_events(int use_device_events);

/* Closes what init_events opened; always 0. */
int event_exit(void);

/* The first event whose code stands among the count codes of list; 33 when the
 * time-out passes and 33 is listed. timeout bounds the whole call and holds the
 * time left when the call returns; null waits without a limit. With count 0
 * nothing could match: the call returns 35 at once. */
int get_next_event_timeval(const int32_t *list, int count, struct timeval *timeout);

/* get_next_event_timeval without a time-out. */
int get_next_event(const int32_t *list, int count);

/* 0 when code stands among the count codes of list, 1 when not. */
int is_event_in_list(int code, const int32_t *list, int count);

/* Key releases give the code of the key's press (1) or are dropped (0). */
void set_key_rel_event(void);
void clear_key_rel_event(void);

/* The wait code of one record read from the keypad. */
int get_key_event(void);

/* Asks the power controller to switch the device off: 0 accepted, 1 failure. */
int poweroff(void);

/* The pause after a power-off request for a power-key event nobody listed:
 * 10 s on the terminal; tests shorten it. */
void event_handler_set_poweroff_pause_ms(int ms);
