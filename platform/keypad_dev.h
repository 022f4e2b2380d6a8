/*
 * The keypad: a Linux input device. Every read hands out whole events in the
 * native layout of struct input_event (<linux/input.h>); only key events
 * (EV_KEY) matter, with value 1 a press, 0 a release and 2 an auto-repeat.
 * Every opener gets its own copy of every event that arrives while it is open.
 */
#pragma once

#include <linux/input.h>

#define KEYPAD_DEVICE "/dev/input/event0"

/* Key codes of the keypad (the Linux input key codes). */
enum : int {
    KEYCODE_DIGIT_1 = 2, /* digits 1 to 9 are 2 to 10 */
    KEYCODE_DIGIT_5 = 6,
    KEYCODE_DIGIT_0 = 11,
    KEYCODE_ENTER = 28,
    KEYCODE_STAR = 55,
    KEYCODE_UP = 103,
    KEYCODE_DOWN = 108,
    KEYCODE_POWER = 116,
    KEYCODE_CANCEL = 223,
    KEYCODE_CLEAR = 355,
};
