/*
 * Debug hooks of the accessory protocol stack (see iap-debug.h).
 */
#include "examples/made-for-apple/iap-debug.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

// Writes error lines to standard output in two steps, prefix then message, and keeps the last
// formatted local time in one shared buffer that iap_GetTimestamp overwrites.
char strtimestamp[32];

void iap_log_error(const char *prefix, const char *title, const char *function,
                   const char *format, ...)
{
    printf(prefix, title, function);
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

void iap_debug_buffer(const char *, const uint8_t *, size_t) {}

void iap_GetTimestamp(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    size_t n = strftime(strtimestamp, sizeof strtimestamp, "%H:%M:%S", &local);
    // Appends milliseconds after the n characters already there: 45678 microseconds become ".045:
    // ".
    snprintf(strtimestamp + n, sizeof strtimestamp - n, ".%03ld: ",
             static_cast<long>(now.tv_usec / 1000));
}
