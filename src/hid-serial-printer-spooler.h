/*
 * The printer dock: its print spool, its two locks and the printer status.
 *
 * The spool holds rendered raster rows (48 bytes each, at most 3000) in a ring,
 * so that taking the first row off never moves the others. A 100 ms timer on
 * the spooler's own timer thread feeds the rows to the printer while any are
 * queued, and stops itself when the spool is empty. A feed asks for paper
 * first: when the printer answers that it has none (or no printer is docked)
 * the rows stay queued and print once the printer can take them; a printer
 * that does not answer is fed all the same. A failed send empties the spool
 * and reports an error.
 *
 * Two error-checking locks: the buffer lock guards the spool for single queue
 * operations; the device lock keeps the printer to one user at a time (direct
 * printing, a spool feed, a charging monitor poll). Order: device, then buffer.
 *
 * Flags are atomics read from any thread. Pushes, clears and status reads run
 * on the main thread, feeds on the spooler's timer thread.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/* Status byte bits (DFA401 of the printer status message). */
constexpr uint8_t PRINTER_DOCKED = 0x01;
constexpr uint8_t PRINTER_PRESENT = 0x02;
constexpr uint8_t PRINTER_SPOOLING = 0x08;
constexpr uint8_t PRINTER_READY = 0x10;
constexpr uint8_t PRINTER_ERROR = 0x20;

/* Rows the spool holds, and one row's bytes. */
constexpr int PRINTER_SPOOL_ROWS = 3000;
constexpr int PRINTER_SPOOL_ROW_BYTES = 48;

/* 1 when the dock's device node "/dev/hid-serial-printer" exists, else 0. */
int has_hid_serial_printer(void);
/* The same test under the name the spooler gives it. */
int is_printer_present(void);

/* Each stores 1 when value is 1, else 0. */
void set_printer_presence(int value);
void set_printer_status_reporting(int value);
void set_printer_status_change_flag(int value);

/* Unsolicited printer status switched on; a changed status waiting to be sent. */
int printer_status_reporting(void);
int printer_status_available(void);

/* The status bits of the dock and the printer, computed at each call. */
uint8_t get_printer_status(void);

/* Sets up the dock's handlers: the locks, the charging monitor (started when
 * not active), the spooler's timer thread and the HID library; each made once.
 * Marks the handlers initialised whatever failed. 0, or -1 when the HID
 * library cannot start. */
int init_hid_serial_printer_handlers(void);

/* 1 once the handlers were set up, else 0. */
int get_hid_serial_printer_handlers_init_status(void);

/* Queues rows: the data cut into 48-byte rows, the last one zero-padded.
 * 0 (count 0 queues nothing); 1 when they do not all fit (nothing is queued);
 * -1 when the spool cannot be reached. */
int printer_buffer_push(const uint8_t *data, size_t count);

/* Empties the spool: 0, -1 when it cannot be locked. */
int clear_spool_buffer(void);

/* 1 when the spool is empty / full, else 0. */
int printer_buffer_empty(void);
int printer_buffer_full(void);
/* Rows queued. */
int printer_buffer_rows(void);

/* The two locks: 0, or -1 with a log line (a second lock by the holder or an
 * unlock by another thread is refused, never blocks). */
int printer_buffer_lock(void);
int printer_buffer_unlock(void);
int printer_device_lock(void);
int printer_device_unlock(void);

/* Starts the 100 ms spool feed: 0, or -1 (the spooler's timer thread is ended
 * then). Nothing happens while it runs (0). Whether it runs is decided under
 * the lock under which a tick that finds the spool empty stops it, so rows
 * queued before a start are always fed. */
int schedule_printer_spooler(void);

/* A test seam: when set, called with "starting" when a start is asked for
 * (before it takes the spooler's timer lock), with "idle" when a tick found
 * the spool empty (before it takes that lock to look again) and with
 * "stopping" when it is about to stop the spooler (holding that lock), so
 * that a test can run a start or a push between them in a chosen order.
 * Unset in the product. */
extern std::atomic<void (*)(const char *step)> printer_spooler_step;

/* 1 while the spool feed's timer runs, else 0. */
int is_printer_spooler_active(void);

/* Ends the spool feed and its timer thread (shutdown). */
void cleanup_printer_spooler(void);

/* Ends the HID library started by the set-up (shutdown). */
void close_hid_serial_printer(void);
