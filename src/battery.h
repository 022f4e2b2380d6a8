/*
 * Power and battery.
 *
 * Talks to the power-management driver /dev/power (platform/power_dev.h): reads
 * the battery and charger record, turns the battery voltage into a percentage
 * with the curve of the device (the printer dock's battery is larger), smooths
 * the reported percentage and publishes it on bus channel 400 for the idle
 * screen, reads the lid switch, and asks the driver to power off, reboot or
 * reboot into the security check. Standby is entered through /sys/power/state.
 * The device is opened and closed for every request.
 *
 * Caches (seconds of the monotonic clock, so that setting the wall clock
 * never freezes them): the charger status for the current second, the
 * reported percentage for 30 s (a reading 130 s or more after the last one
 * reports the raw value, a nearer one moves one point), the lid status for 1 s.
 *
 * It also times how long a key is held to ask for the battery status.
 *
 * All functions run on the main thread, except IsCharging and
 * Get_Battery_ChargeStatus, which transport workers also call; the caches are
 * atomics.
 */
#pragma once

#include "platform/power_dev.h"

/* Bus channel of the reported percentage (4-byte little-endian int). */
constexpr unsigned BATTERY_CHANNEL = 400;

/* The charger status (word 3, 0 to 7); with a record, the whole power record is
 * copied into it. Without a record, a reading of the current second is reused.
 * -1 when /dev/power cannot be opened, -2 when the request fails. */
int Get_Battery_ChargeStatus(power_record *record);

/* 1 while the charger status is non-zero, else 0 (also when unreadable). */
int IsCharging(void);

/* The reported battery percentage, 1 to 100; -1 when /dev/power cannot be
 * opened, -2 when the request fails. */
int Get_Battery_Percentage(void);

/* Logs the power record; 0, 1 when /dev/power cannot be opened, 2 when the
 * request fails. */
int log_battery_data(void);

/* 1 lid closed, 0 open; -1 on a device without a lid, -2 when /dev/power
 * cannot be opened, -3 when the request fails. */
int Get_ClamshellStatus(void);

/* 0 on success, -1 when /dev/power cannot be opened, -2 when the request
 * fails. */
int Power_Down(void);
int Power_Reboot(void);
int Power_SecurityCheck(void);

/* Hands the power key's shutdown time (seconds) to the power device: 0, -1
 * when /dev/power cannot be opened, -2 when the request fails. */
int Power_SetShutdownTime(int seconds);

/* Suspends to RAM; returns after the wake. */
void Power_Standby(void);

/* Called while a key is held on a device without display: 0 as soon as the
 * key is released (or the keypad fails), 1 once battery_status_request_timeout
 * seconds have passed since the call. Waits on the keypad with poll. */
int battery_status_requested(void);
