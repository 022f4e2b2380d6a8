/*
 * The printer dock's charging monitor: while a printer is docked it polls the
 * dock and switches the host's charging.
 *
 * First version of the module: there is no dock support yet, so starting the
 * monitor only marks it active (the serial worker then leaves the serial device
 * to the dock), stopping marks it inactive, and the dock's state is kept as
 * flags. Main thread unless said.
 */
#pragma once

/* 1 while the charging monitor runs, else 0; no side effect. Any thread. */
int is_charging_monitor_active(void);

/* 0; the monitor is marked active (nothing more when it already is). */
int schedule_charging_monitor(void);

/* 0; when active, the monitor is marked inactive and the dock's power flag
 * cleared. */
int stop_charging_monitor(void);

/* Clears the dock's state: printer power, docked, the last charging state and
 * both debounce counts. */
void reset_status_flags(void);

/* 1 while the dock reports a printer, else 0. */
int is_hid_serial_printer_docked(void);

/* Before standby with a dock: stops the charging monitor and lets the host
 * charge the battery. 0, -1 when the power device cannot be opened, -2 when
 * the request fails. */
int R830_prepare_standby(void);
