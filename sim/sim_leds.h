/*
 * The simulated LEDs: the Linux LED class tree /sys/class/leds/ under the
 * root, one folder per LED with the files "brightness", "delay_on" and
 * "delay_off" ("0\n" at the start), written and read as plain files as the
 * application does. A terminal has the yellow PIN LEDs, red, green, the blue
 * Bluetooth (or communications) LED, the four contactless LEDs of its layout
 * and the keypad backlight.
 */
#pragma once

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
 * "/blink ON-OFF" added while it blinks, separated by blanks. */
std::string sim_leds_report(void);
