/*
 * The console: what the rest of the system calls to put a screen up and to
 * read the keypad.
 *
 * First version of the module: the keypad is complete (open and close, the
 * non-blocking reads of presses and releases, the check for a waiting event);
 * the screen wrappers take the idle screen down and draw through the display
 * (lcd-test.h), and keep what they were last asked to show (a text or an image
 * path) and the backlight state last asked for.
 *
 * The keypad is the input device /dev/input/event0 (platform/keypad_dev.h),
 * opened read-only and non-blocking; one native struct input_event per read.
 *
 * Main thread only.
 */
#pragma once

#include <string>

/* ---- Keypad ---- */

/* Opens the keypad; 0, or -1 (logged) when the device cannot be opened. An
 * open keypad stays as it is. */
int OpenKeypad(void);

/* Closes the keypad when open. */
void CloseKeypad(void);

/* The keypad descriptor; -1 while closed. */
int get_keypad_handle(void);

/* Positive when an event is waiting (it is not consumed), 0 when none or the
 * keypad is closed, -1 on error. */
int CheckKey(void);

/* Reads one event without blocking: the key code of a press, sounding the
 * key click (beep); 0 when nothing is waiting, the event is not a press or
 * the keypad is closed (logged); -1 on a read error, -2 on an event of the
 * wrong size. */
int GetKey(void);

/* As GetKey, for the release of a key (logged with its code; it clicks too). */
int GetKeyRelease(void);

/* ---- Display ---- */

/* Takes the idle screen down and shows the marked-up text (print_string): 0
 * shown, 1 not shown (no display, or the display failed). */
int Display_String(const char *text);

/* Takes the idle screen down and shows the BMP file at path (show_image): 0
 * shown, 1 not shown (no display, the file cannot be loaded, the display
 * failed). */
int Display_Image(const char *path);

/* Shows the start banner with the application version. */
int Display_Splash(void);

/* Switches the display backlight on (1) or off (0) through lcd_backlight on a
 * device whose backlight is controllable; nothing elsewhere (0). 0 switched,
 * -1 a value other than 0 and 1 (logged), 1 the display failed. */
int Display_Backlight(int state);

/* Switches the keypad backlight on (non-zero) or off on a device whose
 * Environment has one, through its LED brightness file; nothing elsewhere. */
void Keyboard_Backlight(int on);

/* What the console was last asked to show on a device with a display: the
 * text or the image path (the other one empty), and the backlight state last
 * asked for on a controllable backlight (-1 before any). */
std::string console_screen_text(void);
std::string console_screen_image(void);
int console_backlight(void);
