/*
 * The printer dock: its spooler, its locks and the charging monitor that
 * drives the dock's charging while the printer is docked.
 *
 * First version of the module: there is no dock support yet, so the charging
 * monitor never runs.
 */
#pragma once

/* 1 while the charging monitor runs, else 0; no side effect. Any thread. */
int is_charging_monitor_active(void);
