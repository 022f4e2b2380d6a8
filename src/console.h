/*
 * The console: what the rest of the system calls to put a screen up and to
 * read the keypad.
 *
 * The keypad (open and close, the non-blocking reads of presses and
 * releases, the check for a waiting event); the screen wrappers, which take
 * the idle screen down and draw through the display (lcd-test.h) and keep what
 * they were last asked to show (a text or an image path) and the backlight
 * state last asked for; the paged two-item menu, the choice of a prompt text
 * by language, and the confirmations.
 *
 * The waits (menu, confirmations) sleep in a poll of the keypad with a short
 * time-out between looks at their time-out and the host, so they never spin.
 * Time-outs are taken on the core's clock (core/timestamp.h), which tests
 * replace.
 *
 * The keypad is the input device /dev/input/event0 (platform/keypad_dev.h),
 * opened read-only and non-blocking; one native struct input_event per read.
 *
 * Main thread only.
 */
#pragma once

#include <cstddef>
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

/* ---- Menus, prompts, confirmations ---- */

/* Shows the comma-separated items (a trailing comma ends the list) two a page
 * under the title, key 3 showing the next page (next_label), and waits for a
 * key: the chosen item's number from 1, or 0 on Cancel, 30 s without a key
 * (restarted by every press), an abort seen by CheckAbort(1), a keypad read
 * error or a list without items. Every end but a read error leaves a cleared
 * screen. */
int Display_Menu3(const char *title, const char *list, const char *next_label);

/* Fills buffer (size bytes) with the prompt of the configuration section:
 * "section:default", replaced by "section:<code>" for the first two-letter
 * code of preference that is present; a text is taken only when it has a
 * character and is narrower than the screen, and is cut at a character
 * boundary to fit. Without the dynamic configuration file, or without any
 * such text, the buffer stays as it was. */
void GetLanguagePrompt(char *buffer, size_t size, const char *section, const char *preference);

/* Shows the text and waits for Enter or Cancel: 28 or 223; the last code read
 * when console_abort is set meanwhile; 0 on a read error. */
int Display_Confirm(const char *text);

/* Waits for Enter (1) or Cancel (0); 0 when auto_cancel_timeout seconds pass
 * without a press (each press restarts them); -1 when console_abort is set or
 * the keypad cannot be read. */
int GetKey_Confirm(void);
