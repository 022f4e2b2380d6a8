/*
 * The idle screen: what the display shows while no host session runs -- a
 * configured bitmap or text, chosen by the state of the Bluetooth and Wi-Fi
 * links, below a status row of Bluetooth, Wi-Fi, USB and battery icons,
 * redrawn every 500 ms so that icons can blink. It also offers a battery
 * gauge on the PIN LEDs of devices without a display.
 *
 * The idle screen is driven through the local message bus. Commands go on
 * channel 300 (IDLE_SCREEN_CHANNEL), one leading byte:
 *   (empty)            redraw now, if active
 *   0                  stop: the display closed, the override cleared, inactive
 *   1                  start (if inactive): configured texts expanded when
 *                      variable expansion is on, the display opened, the
 *                      override cleared, the blink timing restarted, active
 *   2                  restart the blink timing
 *   3 [path]           show this bitmap instead (a lone 3 clears the path)
 *   4 [enc [text]]     show this text, enc 1 for UTF-8 (a lone 4 clears the
 *                      text; 4 and enc alone clear it and choose text)
 * The battery module sends the level on channel 400 (a 32-bit number, 0 to
 * 100) and the Wi-Fi worker the signal strength on 1250 (one byte). Paths and
 * texts are bounded by their 512-byte fields and cut at a code-point boundary.
 *
 * Threads: the handlers run one at a time on the receive thread of the
 * process's bus client; the 500 ms timer (shared timer thread) only sends an
 * empty message. Senders on other threads (the main thread) hold
 * idle_screen_mutex, so that their message sequences never interleave; the
 * stopping caller waits for the receive thread to mark the screen inactive
 * before it draws on the display itself. Drawing holds the display lock.
 */
#pragma once

#include <cstdint>

constexpr unsigned IDLE_SCREEN_CHANNEL = 300;
constexpr unsigned WIFI_STRENGTH_CHANNEL = 1250;

/* Commands of channel 300. */
enum IdleScreenCommand : uint8_t {
    IDLE_SCREEN_STOP = 0,
    IDLE_SCREEN_START = 1,
    IDLE_SCREEN_RESTART_BLINK = 2,
    IDLE_SCREEN_BITMAP = 3,
    IDLE_SCREEN_TEXT = 4,
};

/* Bytes of the override's path and text fields, the terminator included. */
constexpr int IDLE_SCREEN_FIELD = 512;

/* The icons of the status row. */
#define IDLE_ICON_BT_CONNECTED "/home/zazu-zavu/BT-connected.bmp"
#define IDLE_ICON_BT_LONELY "/home/zazu-zavu/lonely-bluetooth.bmp"
#define IDLE_ICON_USB_CONNECTED "/home/zazu-zavu/USB-connected.bmp"
#define IDLE_ICON_USB_LONELY "/home/zazu-zavu/lonely-usb.bmp"
#define IDLE_ICON_BATTERY "/home/zazu-zavu/battery-status.bmp"
#define IDLE_ICON_BATTERY_CHARGING "/home/zazu-zavu/battery-charging.bmp"
#define IDLE_ICON_BATTERY_FULL "/home/zazu-zavu/full-battery-charging.bmp"
#define IDLE_ICON_CHARGER "/home/zazu-zavu/charger.bmp"

/* Reads the idle-screen records and the sleep icon flag from the first of the
 * two files that holds "idle_screen:data_format" or
 * "idle_screen_0:data_format" (else the second); start-up, main thread. */
void read_idle_screen_config(const char *production, const char *dynamic);

/* Registers the handlers on the process's bus client (once per process):
 * 0, or -1 when the bus cannot be reached or a channel not registered. */
int idle_screen_init(void);

/* Starts the idle screen with its configured content and the 500 ms timer:
 * 0, or -1 when a message could not be sent. */
int idle_screen(void);

/* Starts the idle screen showing a bitmap (mode 0) or a text (mode 1, in the
 * configured text encoding); without the text or path of the mode, a blank
 * screen. 0, or -1 when a message could not be sent. */
int update_display(int mode, const char *path, const char *text);

/* Takes the idle screen down so that the caller may draw on the display
 * itself: cancels the timer, asks for a last redraw and the stop, and waits up
 * to about 500 ms (10 steps of 50 ms) for the receive thread to stop it. 0. */
int stop_idle_screen_display_thread(void);
int stop_update_display(void);

/* 1 while the idle screen holds the display. */
int idle_screen_is_active(void);

/* The negation of "idle_screen:sleep_comms_icon" (default off), for the
 * power management of the application core. */
int sleep_comms_icon_default(void);

/* Battery gauge on the PIN LEDs: one LED more per 20 % of the charge, LED 0
 * from any charge above 0. */
void battery_status_leds(void);
/* Switches the PIN LEDs 0 to 5 off. */
void clear_yellow_leds(void);
/* The battery gauge for two seconds, then the PIN LEDs off; a stop signal
 * (console_abort) cuts the two seconds short. */
void battery_status_show(void);
