/*
 * The LEDs: switched through the Linux LED class in sysfs, one directory per
 * LED number (/sys/class/leds/<name>/), with the files "brightness" (a decimal
 * value and a line feed; "0\n" is off), "delay_on" and "delay_off" (blink times
 * in ms, kernel-timed; "0\n" written to delay_on stops blinking). Files are
 * opened, written and closed at once; nothing is kept open.
 *
 * LED numbers: 0 to 5 the yellow PIN-progress LEDs, 6 red, 7 green, 8 the blue
 * communications or Bluetooth LED, 9 to 12 the contactless LEDs (blue, amber,
 * green, red on devices with the coloured layout, else four green ones), 13 the
 * white keypad backlight. A number outside the table is refused like a missing
 * LED. The layout is asked of the device configuration tool once, at the first
 * need, and kept.
 *
 * Besides on, off and kernel-timed blinking, the module shows PIN progress on
 * the yellow LEDs of devices without a display, and runs the contactless LEDs'
 * blink sequence from the main loop's ticks.
 *
 * Main thread only; sysfs writes are not serialised.
 */
#pragma once

#include <cstdint>

constexpr int LED_COUNT = 14;

/* LED numbers used outside this module. */
constexpr int LED_RED = 6;
constexpr int LED_GREEN = 7;
constexpr int LED_INSTALL = 2;       /* lit during software installation */
constexpr int LED_BLINK_INSTALL = 7; /* blinks during software installation */
constexpr int LED_COMMS = 8;         /* the Bluetooth or communications LED */
constexpr int LED_CTLS_FIRST = 9;    /* the four contactless LEDs, 9 to 12 */
constexpr int LED_KEYPAD = 13;

/* The sysfs folder of each LED number, filled by led_init. */
extern const char *LED_PATHS[LED_COUNT];

/* Fills the LED table for the device's hardware identifier (10: the blue LED
 * is the communications LED) and its contactless LED layout. */
void led_init(int hardware_id);

/* Switches the LED on with brightness: 0, or 1 (logged) when the LED is
 * missing or its file cannot be written. */
int led_on(int number, int brightness);

/* Switches the LED off: 0, or 1 (logged) as led_on. */
int led_off(int number);

/* Starts kernel-timed blinking: 0; 1 silently when the LED is missing, 1
 * (logged) unless both times exceed 50 ms or when a file cannot be written. */
int led_blink_start(int number, int on_ms, int off_ms);

/* Stops blinking and switches the LED off: 0; 1 silently when the LED is
 * missing. */
int led_blink_stop(int number);

/* Stops blinking and switches off LEDs 0 to 8 (not the contactless LEDs nor
 * the keypad backlight). */
void led_alloff(void);

/* PIN progress on the yellow LEDs, on devices without a display: no digits
 * blinks the first LED, 1 to 12 digits light ((digits - 1) mod 6) + 1 LEDs
 * and switch red and green off. */
void led_pin_entry(int digits);

/* 1 when the device has the coloured contactless LEDs ("-B-A-G-R" in the
 * first line of "tavix-conf --get LEDs"), else 0; the tool is asked on every
 * call. */
int led_colored_leds_available(void);

/* 1 when the first yellow LED exists, else 0. */
int get_led_status(void);

/* The contactless LEDs' blink sequence. */
struct CtlsLedParams {
    uint8_t blink_mask;   /* bits 0..3: LEDs 9..12 */
    uint8_t final_states; /* same bits: 1 on, 0 off at the end */
    uint16_t on_ms;
    uint16_t off_ms;
    uint16_t duration_ms; /* 0: until replaced */
};

/* Starts (or, with no blink times, ends without final states) the sequence. */
void led_ctls_update_init(const CtlsLedParams *params);
/* The main loop's tick, with the milliseconds since the loop's start. */
void led_ctls_update_check(int64_t now_ms);
/* Ends the sequence with each blinking LED in its final state. */
void led_ctls_update_stop(void);
