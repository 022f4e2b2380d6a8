/*
 * The LEDs: switched through the Linux LED class in sysfs, one directory per
 * LED number (/sys/class/leds/<name>/), with the files "brightness" (a decimal
 * value and a line feed; "0\n" is off), "delay_on" and "delay_off" (blink times
 * in ms, kernel-timed; "0\n" written to delay_on stops blinking). Files are
 * opened, written and closed at once.
 *
 * First version of the module: the LED table of the devices without coloured
 * contactless LEDs, and on, off and blinking per LED.
 *
 * Main thread only; sysfs writes are not serialised.
 */
#pragma once

/* LED numbers used outside this module. */
constexpr int LED_INSTALL = 2;       /* lit during software installation */
constexpr int LED_BLINK_INSTALL = 7; /* blinks during software installation */
constexpr int LED_COMMS = 8;         /* the Bluetooth or communications LED */

/* Fills the LED table for the device's hardware identifier. */
void led_init(int hardware_id);

/* Switches the LED on with brightness: 0, or 1 (logged) when the LED is
 * missing or its file cannot be opened. */
int led_on(int number, int brightness);

/* Switches the LED off: 0, or 1 (logged) as led_on. */
int led_off(int number);

/* Starts kernel-timed blinking: 0; 1 silently when the LED is missing, 1
 * (logged) unless both times exceed 50 ms or when a file cannot be opened. */
int led_blink_start(int number, int on_ms, int off_ms);

/* Stops blinking and switches the LED off: 0; 1 silently when the LED is
 * missing. */
int led_blink_stop(int number);
