/*
 * Idle-time event handling: one pass of the device's behaviour while no host
 * session runs. It takes the device's own events (power key, lid, low
 * battery, USB cable, printer dock, card and stripe activity) and, when sleep
 * is wanted, darkens the display, waits out the minimum awake time and puts the
 * device into standby with a wake alarm for the security check, restarting the
 * host transports after the wake.
 *
 * While the display is off before standby the pass waits on the event socket
 * and the keypad with a time-out instead of polling them without pause.
 * Times come from the core's monotonic clock (timestamp_get), which tests
 * replace.
 *
 * Main thread only (the connect loop and the transport manager's configuring
 * loop).
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

/* The power key and its settings (start-up fills the settings). */
struct PowerButtonState {
    uint8_t pressed = 0;
    int64_t press_time = -1; /* timestamp_get of the last key-down */
    int suspend_ms = 1000;
    int shutdown_menu_show_ms = 0; /* 0: no menu */
    int shutdown_menu_timeout_ms = 5000;
    std::string menu_format; /* "text" or "bitmap"; empty: not configured */
    std::string menu_file;
    std::string menu_text;
};
extern PowerButtonState powerButtonState;

/* Battery percentage at or below which a device without display lights its
 * low-battery LED, and that LED's level. */
extern int low_battery_threshold;
extern int low_battery_ledlevel;

/* Milliseconds the device stays awake after a wake before it may sleep again. */
constexpr int IDLE_MIN_AWAKE_MS = 10000;

/* Milliseconds the critical-battery image shows before standby (10 s; tests
 * shorten it). */
extern std::atomic<int> idle_battery_critical_show_ms;

/* One idle pass. sleep_now 1 asks for standby; *woke (when given) is set to 0,
 * and to 1 after every wake. 1 asks the caller to stop idling (a reboot,
 * reset or security check is requested), else 0. */
int Handle_IdleEvents(int sleep_now, int *woke);
