/*
 * The printer dock's charging monitor.
 *
 * While it runs, a private 100 ms timer queues one poll at a time on the
 * monitor's own command worker. A poll asks the dock over USB HID (vendor
 * 04D8, product 00DF) whether a printer is attached, debounces the answers into
 * a docked flag (from the 5th consecutive yes) and a printer-powered flag (from
 * the 20th), switches the dock's printer line on or off, and switches the
 * terminal's host charging through "/dev/power" to follow the powered flag. A
 * dock that cannot be reached, answers nothing within 500 ms or answers
 * garbage clears the dock's state and pulses host charging off, on, off; it
 * leaves the printer line as it was, and a print that looks at the docked
 * flag afterwards answers that no printer is docked.
 * While the printer is powered and the battery charges, a poll leaves the dock
 * alone.
 *
 * Polls take the printer device lock, so a poll never overlaps printing. A
 * poll that starts after the monitor stopped does nothing, and one stopped
 * while it waits for the dock leaves charging as the stop left it.
 *
 * Flags are atomics; any thread may read them. Start, stop and reset run on
 * the main thread and on the spooler's timer thread.
 */
#pragma once

/* The dock's USB identity. */
constexpr unsigned short DOCK_VENDOR = 0x04D8;
constexpr unsigned short DOCK_PRODUCT_ID = 0x00DF;
/* The dock's reports: 16 bytes. */
constexpr int DOCK_REPORT_BYTES = 16;
/* How long a poll waits for the dock's answer. */
constexpr int DOCK_ANSWER_MS = 500;

/* Makes the command worker and the private timer, once each: 0, -1 (worker),
 * -2 (timer; the worker is deleted again). */
int init_charging_monitor(void);

/* 1 while the charging monitor runs, else 0; no side effect. Any thread. */
int is_charging_monitor_active(void);

/* Starts the 100 ms polls when not active (and a timer exists) and marks the
 * monitor active: 0, or -1 when the timer cannot be armed. */
int schedule_charging_monitor(void);

/* When active: stops the polls, marks the monitor inactive and clears the
 * printer-powered flag. 0. */
int stop_charging_monitor(void);

/* Clears the dock's state: printer power, docked, the last charging state,
 * both debounce counts and the printer line's state (so the next poll that
 * finds a printer enables its line). */
void reset_status_flags(void);

/* 1 while the dock reports a printer, else 0. */
int is_hid_serial_printer_docked(void);

/* Before standby with a dock: stops the charging monitor and lets the host
 * charge the battery. 0, -1 when the power device cannot be opened, -2 when
 * the request fails. */
int R830_prepare_standby(void);

/* After the wake: starts the monitor again. */
int R830_resume_from_standby(void);

/* Ends the monitor: its timer, its worker and its timer thread (shutdown). */
void cleanup_charging_monitor(void);

/* Switches host charging through "/dev/power": 0, -1 (device not opened),
 * -2 (request failed). */
int set_host_charging(int on);

/* With the dock open (during a poll): sets (1) or clears (0) the dock's
 * printer line. 0, or -1 when the report cannot be written. */
int enable_hid_Printer(int on);
