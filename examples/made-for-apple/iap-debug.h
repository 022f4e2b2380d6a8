/*
 * Debug hooks of the accessory protocol stack.
 *
 * The framing, the co-processor and the sessions hand labelled traffic to
 * iap_debug_buffer ("iap-comms tx: ", "co-pro buf: ", ...). On the terminal the
 * dump is off: the hook prints nothing, so no certificate, challenge or client
 * data reaches the log. Used from the iAP daemon thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* An error line of one of the stack's modules, written and flushed at once:
 * prefix is a printf format taking the module's title and the function's
 * name, format and the rest the message. */
void iap_log_error(const char *prefix, const char *title, const char *function,
                   const char *format, ...) __attribute__((format(printf, 4, 5)));

/* Hook for a labelled hex dump of length bytes; prints nothing. */
void iap_debug_buffer(const char *label, const uint8_t *data, size_t length);

/* The local time as "HH:MM:SS.mmm: " in strtimestamp (32 bytes). */
extern char strtimestamp[32];
void iap_GetTimestamp(void);
