/*
 * Logging of the application core.
 *
 * The process writes its log to standard output, which the operating system
 * connects to /home/zazu-zavu/vqx.log. Every line is one formatted print
 * followed by a flush; most lines start with the time of day to the
 * millisecond ("hh:mm:ss.mmm: "). This module gives that prefix, dumps byte
 * buffers in hex, dumps TLV messages with the PIN-related values masked, writes
 * the 15-minute date line and rotates, exports, archives and removes the log.
 *
 * The prefix, the line writer and the dumps are called from every thread; the
 * date line runs on the shared timer thread; rotation, export, archive and
 * removal run on the main thread.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/* Writes "hh:mm:ss.mmm: " (14 characters and the NUL) into buffer. A size below
 * 15 only zero-fills the buffer; a failing clock gives "GET TIME ERR: ". */
void GetTimestamp(char *buffer, size_t size);

/* The same prefix in a 32-byte record, for use inside one expression. */
struct LogPrefix {
    char text[32];
};
LogPrefix log_prefix(void);

/* One formatted print to standard output, then a flush. */
void log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Logs a line whose format starts with "%s" for the time prefix:
 * VQX_LOG("%sError: %d\n", code). */
#define VQX_LOG(format, ...) \
    log_printf(format, log_prefix().text __VA_OPT__(, ) __VA_ARGS__)

/* Text from the host or a card as it may stand inside one log line, so that
 * no byte of it can end the line or forge another: printable ASCII stays,
 * a backslash is doubled, line feed, carriage return and tab become \n \r \t
 * and every other byte below 0x20 or from 0x7F up becomes \xNN (two upper-case
 * hex digits). All len bytes count, NULs included. Log such text as
 * VQX_LOG("%sname: %s\n", log_escape(name).c_str()). */
std::string log_escape(const void *data, size_t len);
inline std::string log_escape(std::string_view text)
{
    return log_escape(text.data(), text.size());
}
/* A NUL-terminated text; a null pointer gives the empty text. */
inline std::string log_escape(const char *text)
{
    return text != nullptr ? log_escape(std::string_view(text)) : std::string();
}

/* Hex dump: prefix, label, two upper-case hex digits per byte; after every 16th
 * byte a line break and blanks that align the next byte under the first one. */
void debug_buffer(const char *label, const void *data, int len);

/* A labelled dump of card data: debug_buffer while SRED is not in force,
 * else only its length ("LABEL(N bytes, SRED enforced)"). */
void debug_card_data(const char *label, const void *data, int len);

/* Hex dump of a message of len bytes made of lead bytes, one TLV template and
 * trail bytes, with the values of DFAE02 and DFAE04 replaced by '*' wherever
 * they lie: the template itself, an element, or an element of a nested
 * (constructed) template. The dump keeps the message's length and layout. A
 * message that cannot be parsed exactly -- the template not ending where the
 * trail begins, an element not ending inside its template -- is never shown in
 * clear: every byte is masked. */
/* The tags whose values never reach the log in clear: the PIN-related
 * DFAE02 and DFAE04, the card data of the SRED list (SRED_ListedTag: on a
 * production terminal the discretionary data and 9F2D too) and the stripe tracks
 * (5F21 to 5F23, DFA121 to DFA123). */
bool log_masked_tag(uint32_t number);

void debug_sensitive_data(const char *label, const uint8_t *data, int len, int lead,
                          int trail);

/* Writes the date line and arms the next one datestamp_period_ms later (15
 * minutes; tests shorten it) on the shared timer thread. */
void debug_datestamp(void);
extern std::atomic<uint32_t> datestamp_period_ms;

/* Copies the log to vqx.log.1 and restarts it once it is above 500000 bytes. */
void rotatelogfile(void);
/* On test terminals: moves the whole log to the USB volume under a dated name. */
void exportlogfile(void);
/* Moves the whole log to the temporary files folder for the host to read. */
void archivelogfile(void);
/* Removes the archive and the previous part and restarts the log. */
void removelogfile(void);

/* The log position above which rotatelogfile restarts the log. */
constexpr long LOG_ROTATE_THRESHOLD = 500000;
