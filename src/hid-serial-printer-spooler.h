/*
 * The printer dock: its spooler, its locks and the printer status.
 *
 * First version of the module: there is no dock support yet; the dock's
 * presence flag, the switch for unsolicited printer status and its change flag
 * are kept, and the status byte is built from them. Main thread unless said.
 */
#pragma once

#include <cstdint>

/* Status byte bits (DFA401 of the printer status message). */
constexpr uint8_t PRINTER_DOCKED = 0x01;
constexpr uint8_t PRINTER_PRESENT = 0x02;
constexpr uint8_t PRINTER_SPOOLING = 0x08;
constexpr uint8_t PRINTER_READY = 0x10;
constexpr uint8_t PRINTER_ERROR = 0x20;

/* 1 when the dock's device node "/dev/hid-serial-printer" exists, else 0. */
int has_hid_serial_printer(void);

/* Each stores 1 when value is 1, else 0. */
void set_printer_presence(int value);
void set_printer_status_reporting(int value);
void set_printer_status_change_flag(int value);

/* Unsolicited printer status switched on; a changed status waiting to be sent. */
int printer_status_reporting(void);
int printer_status_available(void);

/* The status bits of the dock and the printer. */
uint8_t get_printer_status(void);

/* Sets up the dock's handlers once: starts the charging monitor when it is not
 * active and marks the handlers initialised whatever failed. 0. */
int init_hid_serial_printer_handlers(void);

/* 1 once the handlers were set up, else 0. */
int get_hid_serial_printer_handlers_init_status(void);
