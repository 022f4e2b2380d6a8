/*
 * The main loop's event source: the device's own events (USB power, battery,
 * power key, lid, card slot, magnetic sensor, printer dock, security-check
 * warning) arrive as datagrams on the device-event socket (udev-event.h). Each
 * message becomes a small event code through a fixed table; the code is also
 * posted on bus channel 200 for the transport workers. Stripe reads and
 * waiting keys are reported too.
 *
 * The session loop, the abort check, idle handling, start-up and shutdown call
 * it on the main thread; the bus message is its only output to other threads.
 */
#pragma once

#include <cstddef>

/* Main-loop event codes. */
enum : int {
    EVENT_NONE = 0,
    EVENT_USB_POWER_INSERT = 1,
    EVENT_USB_POWER_REMOVED = 2,
    EVENT_LOW_BATTERY = 3,
    EVENT_POWER_KEY_OFF = 4,
    EVENT_CLAMSHELL_OPEN = 5,
    EVENT_CLAMSHELL_CLOSE = 6,
    EVENT_USER_TIMEOUT = 7,
    EVENT_POWER_KEY_PRESSED = 8,
    EVENT_POWER_KEY_RELEASED = 9,
    EVENT_SC_INSERTED = 10,
    EVENT_SC_REMOVED = 11,
    EVENT_MAG_SENSE_0 = 12,
    EVENT_MAG_SENSE_1 = 13,
    EVENT_PRINTER_DOCKED = 14,
    EVENT_PRINTER_UNDOCKED = 15,
    EVENT_SECURITY_TEST_1MIN = 16,
    EVENT_STRIPE_READ = 98,
    EVENT_KEY_WAITING = 99,
};

/* The bus channel the event codes are posted on. */
constexpr unsigned USB_EVENT_CHANNEL = 200;

/* Opens the event socket: 0, or -1 (the socket is closed again). */
int Events_Open(void);
/* Closes the event socket. */
void Events_Close(void);

/* One event code without waiting (see the codes above); -1 on error or when
 * the socket is closed. check_keypad 0 leaves the keypad alone. */
int Events_Check_with_keypad(int check_keypad);
int Events_Check(void);

/* The code of the first table row whose name is name and, when parameter is
 * given, whose parameter is parameter; 0 when none. Names and parameters match
 * whole, so an empty or cut value matches no row. */
int enumerate_event(const char *name, const char *parameter);

/* The value of key in a device-event message (see get_key_data). */
const char *get_data(const char *key, const char *message, size_t length);

/* Waits up to timeout_ms for a device event or a key: 1 when one waits, 0
 * when none came, -1 when the event socket is closed. */
int Events_Wait(int timeout_ms);

/* Drops what is pending on the keypad and the event socket. */
void flush_events(void);

/* Switches the display backlight to state when it differs from the last one
 * set here: the backlight call's result, or state when unchanged. */
int SleepUI(int state);

