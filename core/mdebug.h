/*
 * Serialised debug lines: one log line at a time on standard output (the
 * process's log file), so that lines of different threads never interleave.
 *
 * Each line starts with the process id, the calling thread (eight upper-case hex
 * digits), the local time to the millisecond and the place in the source:
 *     "1234 7F3A2B00 14:03:22.417 [comms_wifi.c wifi_start] message"
 *     "1234 7F3A2B00 14:03:22.417 [comms_wifi.c:212] message"
 * The place is the base name of the source path (cut at the last '/' or '\\') and
 * either the function's name or the line number. A message gets a newline unless
 * its format is empty or already ends with one.
 *
 * The buffer forms print a text and then a hex dump of the data, 16 bytes a line
 * with offsets and a character column, each dump line indented by two blanks:
 *     "1234 7F3A2B00 14:03:22.417 [iap2.c send] frame\n"
 *     "  00000000  FF 5A ...  |.Z...|\n"
 * Data of length 0 gives the text line alone.
 *
 * Modules call these through their own logging macros, passing __FILE__ and
 * either __func__ or __LINE__. Any thread may log; every function returns 0 and
 * flushes standard output before it lets the next line in. Output written by other
 * means may fall between two lines, never inside one.
 */
#pragma once

#include <pthread.h>

/* Held from the first character of a line to its flush. */
extern pthread_mutex_t mdebug_mutex;

int mdebug_fn_impl(const char *file, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* A line placed by source file and function: mdebug_fn("Error: %i", code). */
#define mdebug_fn(...) mdebug_fn_impl(__FILE__, __func__, __VA_ARGS__)

int mdebug_line_impl(const char *file, unsigned line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

int mdebug_fn_buffer_impl(const char *file, const char *function, const char *text,
                          const void *data, unsigned length);

int mdebug_line_buffer_impl(const char *file, unsigned line, const char *text,
                            const void *data, unsigned length);
