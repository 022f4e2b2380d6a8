/*
 * The simulated LEDs: the Linux LED class tree /sys/class/leds/ under the
 * root, one folder per LED with the files "brightness", "delay_on" and
 * "delay_off" ("0\n" at the start), written and read as plain files as the
 * application does. A terminal has the yellow PIN LEDs, red, green, the blue
 * Bluetooth (or communications) LED, the four contactless LEDs of its layout
 * and the keypad backlight.
 *
 * The LED log: the watcher is handed every value written to an LED file, in
 * order, on the writer's thread as it closes the file (the root's write
 * observer, see platform/root.h), and keeps the recent changes, each with
 * the monotonic time (the core's clock) at which it was written, so that
 * steps shorter than the gap between two looks at the LEDs can be followed,
 * however late anyone looks. A write that leaves a file's value as it was is
 * no change.
 *
 * As the LED class does, writing brightness 0 ends a blink (the trigger goes
 * back to none): while the watcher runs, the log then shows delay_on=0 for
 * the LED and the report no longer shows it blinking, although its delay_on
 * file keeps what the application wrote.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimLedLayout {
    bool coloured_ctls = true; /* blue, amber, green, red contactless LEDs */
    bool comms_led = false;    /* LED5:BLUE:COMMS instead of LED9:BLUE:BLUETOOTH */
};

/* The LED folder names of a layout, in LED number order. */
std::vector<std::string> sim_led_names(const SimLedLayout &layout);

/* Makes the LED folders of the layout under the current root: 0, or -1. */
int sim_leds_install(const SimLedLayout &layout = SimLedLayout());

/* What one LED's files hold now ("" for a missing file), without the line
 * feed. */
struct SimLedState {
    std::string brightness, delay_on, delay_off;
};
SimLedState sim_led_state(const std::string &name);

/* One line for the control socket: each LED present as NAME=BRIGHTNESS, with
 * "/blink ON-OFF" added while it blinks, separated by blanks. With the
 * watcher running, it first waits (briefly) until the watcher has seen every
 * write made before the call. */
std::string sim_leds_report(void);

/* One change the log kept. */
struct SimLedChange {
    int64_t at_ns;     /* monotonic */
    std::string led;   /* the LED folder's name */
    std::string file;  /* "brightness", "delay_on" or "delay_off" */
    std::string value; /* without the line feed */
};

/* Changes the log keeps; older ones are dropped. */
constexpr size_t SIM_LED_LOG_LIMIT = 128;

/* Starts watching the LED folders of the current root (the log starts
 * empty): 0, or -1. Started twice, the first watcher is stopped first. */
int sim_leds_log_start(void);
void sim_leds_log_stop(void);
/* The changes seen so far, oldest first. */
std::vector<SimLedChange> sim_leds_log(void);
/* Waits until the watcher has taken in every write made before the call
 * (up to timeout_ms; only a held watcher has any left): true when it has,
 * false when no watcher runs. */
bool sim_leds_log_sync(int timeout_ms);
/* While held, the watcher takes in no new writes; they wait in its queue
 * with their times and are taken in, in order, once it is released. The
 * writers never wait. For tests of a watcher that falls behind the
 * application. */
void sim_leds_log_hold(bool hold);
/* One line for the control socket: the changes, oldest first, as
 * "MS NAME FILE=VALUE" separated by "; ", MS counted from the oldest change
 * listed ("none" before any). */
std::string sim_leds_log_report(void);
