/*
 * The printer dock: its spooler, its locks, the printer status and the charging
 * monitor that drives the dock's charging while the printer is docked.
 *
 * First version of the module: there is no dock support yet, so the charging
 * monitor never runs; the dock's presence flag, the switch for unsolicited
 * printer status and its change flag are kept, and the status byte is built
 * from them. Main thread unless said.
 */
#pragma once

#include <cstdint>

/* Status byte bits (DFA401 of the printer status message). */
constexpr uint8_t PRINTER_DOCKED = 0x01;
constexpr uint8_t PRINTER_PRESENT = 0x02;
constexpr uint8_t PRINTER_SPOOLING = 0x08;
constexpr uint8_t PRINTER_READY = 0x10;
constexpr uint8_t PRINTER_ERROR = 0x20;

/* 1 while the charging monitor runs, else 0; no side effect. Any thread. */
int is_charging_monitor_active(void);

/* Each stores 1 when value is 1, else 0. */
void set_printer_presence(int value);
void set_printer_status_reporting(int value);
void set_printer_status_change_flag(int value);

/* Unsolicited printer status switched on; a changed status waiting to be sent. */
int printer_status_reporting(void);
int printer_status_available(void);

/* The status bits of the dock and the printer. */
uint8_t get_printer_status(void);
