/*
 * Printing on the dock's receipt printer, and the printer device itself.
 *
 * A marked-up text or a 1-bit BMP is rendered into a 384-pixel-wide raster (48
 * bytes a row) and either sent to the printer at once (direct printing) or
 * appended to the print spool, which the spooler's timer feeds later (see
 * hid-serial-printer-spooler.h).
 *
 * The printer is the serial device "/dev/hid-serial-printer" (230400 baud,
 * 8 bits, RTS/CTS), open only for one job at a time: initialise, send,
 * release, always under the printer device lock. Its byte protocol:
 *   1B 6D 00            before every raster row
 *   1B 67 n + n bytes   one raster row of n bytes (48, fewer for a short last row)
 *   1B 46 01 2C         paper feed
 *   1B 6B 00            paper status request; the printer answers one byte,
 *                       bit 1 set = paper out
 * A row is written whole even when the line takes it in parts or a signal
 * interrupts the write; only an error fails the job. Before each direct print
 * the paper is asked for (the answer waited for at most 500 ms): a printer that
 * answers "paper out" does not print; one that does not answer prints, since
 * no answer says nothing about the paper.
 *
 * Printing and paper feed run on the main thread; the device functions also
 * run on the spooler's timer thread, always under the printer device lock.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/* The print raster's width and one row's bytes. */
constexpr int PRINT_WIDTH = 384;
constexpr int PRINT_ROW_BYTES = PRINT_WIDTH / 8;
/* The tallest image printed; a taller one is cut to it. */
constexpr int PRINT_MAX_IMAGE_ROWS = 3000;

/* Results of the print operations. */
enum PrintResult {
    PRINT_OK = 0,          /* printed or spooled */
    PRINT_NOT_READY = 1,   /* handlers not set up, device or raster not made */
    PRINT_FAILED = 4,      /* not docked, no paper, render or send failed */
    PRINT_NO_FILE = 5,     /* BMP file not present */
    PRINT_BAD_FILE = 6,    /* BMP file could not be loaded */
    PRINT_SPOOL_FULL = 7,  /* the spool cannot take the whole image */
};

/* 1 while the printer device is open and configured. Any thread reads it. */
extern std::atomic<int> PrinterInitialised;

/* A test seam: when set, called with "docked" when a direct print or a paper
 * feed found the printer docked, before it waits for the printer device lock,
 * so that a test can let a charging monitor poll that holds the lock fail
 * after that look (the job then goes ahead) or before it (the job answers 4).
 * Unset in the product. */
extern std::atomic<void (*)(const char *step)> printer_job_step;

/* Prints (spool 0) or spools a marked-up text: a PrintResult. */
int print_text(const char *text, int spool);

/* Prints (spool 0) or spools a BMP file: a PrintResult. A spooled image
 * narrower than the paper is centred; a printed one starts at the left edge. */
int print_bmp(const char *path, int spool);

/* Feeds paper: 0, 1 (device not initialised) or 4 (not docked, write failed). */
int hid_printer_paper_feed(void);

/* Appends raster rows to the spool: 0, 7 (it does not fit: nothing queued) or
 * 4. */
int hid_serial_printer_spool(const uint8_t *data, size_t count);

/* Resets the direct and the spool render parameters (the large printer font,
 * whose markup reset returns to it) and empties the spool (its result). */
int print_params_reset(void);

/* Opens and configures the printer device: 0, or 1 (no node, open failed). */
int hid_serial_printer_init(void);

/* Closes the printer device after 20 ms (nothing when it is closed). */
void release_serial_printer(void);

/* Sends raster rows, 48 bytes each (the last may be shorter): 0, or 1 when a
 * write fails. */
int hid_serial_printer_print_data(const uint8_t *data, size_t count);

/* Asks the printer for its paper: 1 paper out (or no answer within 500 ms),
 * 0 paper present. Printing never goes by it: it asks hid_printer_paper. */
int hid_printer_paper_out(void);

/* The same question, telling a missing answer from paper out. */
enum PaperState { PAPER_IN = 0, PAPER_OUT = 1, PAPER_UNKNOWN = 2 };
int hid_printer_paper(void);
