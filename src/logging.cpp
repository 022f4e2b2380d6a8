/*
 * Logging of the application core (see logging.h).
 *
 * Standard output is the log file. A line is one formatted print and a flush,
 * done under the stream's own lock so that lines of different threads never
 * interleave. Rotation, export and archive move the log aside while holding
 * that lock around the final copy and the restart, so that a line written by
 * another thread meanwhile lands either in the copy or in the new log, never
 * in neither.
 */
#include "src/logging.h"

#include "src/dol_builder.h"

#include "core/mstr_scratch.h"
#include "core/mtimer.h"
#include "core/tavix-system.h"
#include "core/timestamp.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kLogFile = "/home/zazu-zavu/vqx.log";
constexpr const char *kPreviousLog = "/home/zazu-zavu/vqx.log.1";
constexpr const char *kArchivedLog = "/home/zazu-zavu/VQXtempfiles/vqx.log";
constexpr const char *kExportFormat = "/mnt/vfat/vqx-%y%m%d-%H%M%S.log";

constexpr size_t kPrefixLength = 14;
constexpr int kMaxSensitiveLength = 1024;

void write_locked(const char *text, size_t n)
{
    flockfile(stdout);
    fwrite(text, 1, n, stdout);
    fflush(stdout);
    funlockfile(stdout);
}

void log_banner(void)
{
    VQX_LOG("%s%s-V%s\n", APP_NAME, APP_VERSION);
    VQX_LOG("%sOperating system %s-V%s\n", OSName, OSVer);
}

/* Appends the bytes of the log from offset on to the previous part; with
 * offset 0 the previous part is started afresh when fresh is set. */
void copy_log_tail(long offset, bool fresh)
{
    int in = vqx_open(kLogFile, O_RDONLY);
    if (in < 0)
        return;
    int out = vqx_open(kPreviousLog, O_WRONLY | O_CREAT | (fresh ? O_TRUNC : O_APPEND), 0666);
    if (out >= 0 && lseek(in, offset, SEEK_SET) == (off_t)offset)
        fd_copy(in, out);
    if (out >= 0)
        close(out);
    close(in);
}

/* Empties the log and puts standard output and standard error back at its
 * start. Called with the stdout lock held. */
void restart_log(void)
{
    FILE *f = vqx_fopen(kLogFile, "wbe");
    if (f != nullptr)
        fclose(f);
    rewind(stdout);
    rewind(stderr);
}

long file_size(const char *path)
{
    struct stat st;
    return vqx_stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* Appends the whole log to the previous part, restarts the log, then moves the
 * previous part to destination. */
void move_log_to(const char *destination)
{
    log_banner();
    flockfile(stdout);
    fflush(stdout);
    copy_log_tail(0, false);
    restart_log();
    funlockfile(stdout);
    tavix_system("/bin/mv", "mv", kPreviousLog, destination, nullptr);
}

mtimer_handle datestampTimerID = MTIMER_HANDLE_IDLE;


void datestamp_periodic(mtimer *, mtimer_handle *, void *)
{
    debug_datestamp();
}

} // namespace

std::atomic<uint32_t> datestamp_period_ms{900000};

void GetTimestamp(char *buffer, size_t size)
{
    if (buffer == nullptr)
        return;
    if (size <= kPrefixLength) {
        memset(buffer, 0, size);
        return;
    }
    const timestamp now = timestamp_getrealtime();
    const time_t seconds = (time_t)(now / 1000000000);
    struct tm tm;
    const char *failure = nullptr;
    if (now == 0 || localtime_r(&seconds, &tm) == nullptr) {
        failure = "GET TIME ERR: ";
    } else {
        int n = snprintf(buffer, size, "%02u:%02u:%02u.%03u: ", (unsigned)tm.tm_hour,
                         (unsigned)tm.tm_min, (unsigned)tm.tm_sec,
                         (unsigned)(now % 1000000000 / 1000000));
        if (n != (int)kPrefixLength)
            failure = "INVALID TIME: ";
    }
    if (failure != nullptr) {
        strncpy(buffer, failure, size);
        buffer[size - 1] = '\0';
    }
}

LogPrefix log_prefix(void)
{
    LogPrefix prefix;
    GetTimestamp(prefix.text, sizeof prefix.text);
    return prefix;
}

void log_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stdout);
    vfprintf(stdout, format, args);
    fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

std::string log_escape(const void *data, size_t len)
{
    static const char kHex[] = "0123456789ABCDEF";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::string out;
    if (p == nullptr)
        return out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = p[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else
            out += (char)c;
    }
    return out;
}

void debug_buffer(const char *label, const void *data, int len)
{
    mstr_scratch entry;
    int rc = mstr_strcpy(&entry.s, log_prefix().text);
    rc |= mstr_strcat(&entry.s, label != nullptr ? label : "");
    if (data != nullptr && len > 0) {
        /* Sixteen bytes a line, each further line indented to the first byte;
         * a full last line is still followed by the indent. */
        const uint32_t indent = (uint32_t)mstr_length(&entry.s);
        rc |= mstr_hexdump(&entry.s, 16, 0, 0, 0, data, (uint32_t)len);
        if (len % 16 == 0) {
            const uint32_t end = (uint32_t)mstr_length(&entry.s);
            rc |= mstr_fill(&entry.s, end, end + indent, ' ');
            rc |= mstr_push_back(&entry.s, '\n');
        }
    } else {
        rc |= mstr_push_back(&entry.s, '\n');
    }
    if (rc != 0) {
        VQX_LOG("%s%sdump of %d bytes failed\n", label != nullptr ? label : "", len);
        return;
    }
    write_locked(mstr_get(&entry.s), (size_t)mstr_length(&entry.s));
}

namespace {

/* The masked dump works on a copy of the message and masks the PIN-related
 * values in place, so that the dump has the message's length and layout by
 * construction. It shows the message only when its whole structure is parsed
 * exactly: lead bytes, one template that ends exactly where the trail begins,
 * and inside the template elements that fill every value exactly (padding 00
 * or FF allowed between elements, as hosts send it). Recursion follows BER:
 * the template is always read as a list of elements, a nested element only
 * when its tag has the constructed bit (20 in the first byte; DF.. private
 * tags are primitive); a PIN-related element is masked whole, whatever its
 * value holds. Anything else -- a value running past its parent, bytes left
 * over, a header that cannot be read -- masks every byte of the dump. The
 * parser logs nothing while it reads, since what it reads may be secret. */

/* A tag's bytes as the masked tags are given (none is longer than 4). */
bool is_masked_tag(const uint8_t *tag, size_t size)
{
    if (size > 4)
        return false;
    uint32_t number = 0;
    for (size_t i = 0; i < size; i++)
        number = number << 8 | tag[i];
    return log_masked_tag(number);
}

bool is_constructed(const uint8_t *tag)
{
    return (tag[0] & 0x20) != 0;
}

/* The header of one TLV: raw tag size, header size and value length. */
struct TlvHeader {
    size_t tag;
    size_t header;
    uint32_t value;
};

/* How far a TLV could be read. */
enum TlvFault { kParsed, kBadTag, kBadLength, kUnparsed };

/* Reads the header of the TLV at p; kParsed only when its value lies within
 * the size bytes. */
TlvFault read_header(const uint8_t *p, size_t size, TlvHeader *h)
{
    h->tag = tlv_tagsize(p, size);
    if (h->tag == 0)
        return kBadTag;
    int n = tlv_readlen(p + h->tag, size - h->tag, &h->value);
    if (n == 0)
        return kBadLength;
    h->header = h->tag + (size_t)n;
    return h->value <= size - h->header ? kParsed : kUnparsed;
}

bool mask_elements(uint8_t *p, size_t size);

/* Masks the value of the element at p: a PIN-related value whole, a
 * constructed one element by element. False when a constructed value is not
 * exactly a list of elements. */
bool mask_value(uint8_t *p, const TlvHeader &h)
{
    uint8_t *value = p + h.header;
    if (is_masked_tag(p, h.tag)) {
        memset(value, '*', h.value);
        return true;
    }
    return !is_constructed(p) || mask_elements(value, h.value);
}

/* Masks the elements that fill the size bytes at p exactly, padding allowed
 * before, between and after them. False when they do not fill them exactly. */
bool mask_elements(uint8_t *p, size_t size)
{
    size_t pos = tlv_getpadding(p, size);
    while (pos < size) {
        TlvHeader h;
        if (read_header(p + pos, size - pos, &h) != kParsed || !mask_value(p + pos, h))
            return false;
        pos += h.header + h.value;
        pos += tlv_getpadding(p + pos, size - pos);
    }
    return true;
}

/* Logs that the message could not be parsed, with every byte masked. */
void dump_unparsed(int len)
{
    static const char *const fn = "debug_sensitive_data";
    VQX_LOG("%s%s: Error while parsing sensitive data.\n", fn);
    std::string masked((size_t)len, '*');
    debug_buffer("debugData: ", masked.data(), len);
}

/* Masks in place the template that must fill the size bytes at p exactly. */
TlvFault mask_template(uint8_t *p, size_t size)
{
    /* A template never starts with a padding byte 00 (an empty tag). */
    if (size > 0 && p[0] == 0x00)
        return kBadTag;
    TlvHeader h;
    TlvFault fault = read_header(p, size, &h);
    if (fault != kParsed)
        return fault;
    /* It ends exactly where the trailing bytes begin. */
    if (h.value != size - h.header)
        return kUnparsed;
    if (is_masked_tag(p, h.tag)) {
        memset(p + h.header, '*', h.value);
        return kParsed;
    }
    return mask_elements(p + h.header, h.value) ? kParsed : kUnparsed;
}

} // namespace

void debug_card_data(const char *label, const void *data, int len)
{
    if (SRED_InForce())
        log_printf("%s%s(%d bytes, SRED enforced)\n", log_prefix().text,
                   label != nullptr ? label : "", len);
    else
        debug_buffer(label, data, len);
}

bool log_masked_tag(uint32_t number)
{
    return number == 0xDFAE02 || number == 0xDFAE04 || SRED_ListedTag(number) != 0 ||
           (number >= 0x5F21 && number <= 0x5F23) || (number >= 0xDFA121 && number <= 0xDFA123);
}

void debug_sensitive_data(const char *label, const uint8_t *data, int len, int lead,
                          int trail)
{
    static const char *const fn = "debug_sensitive_data";
    if (data == nullptr || len < 1 || len > kMaxSensitiveLength)
        return;
    if (lead < 0 || trail < 0 || len < lead || len < trail || len < lead + trail) {
        VQX_LOG("%s%s: Invalid input parameters; debugLen = %d, leadBytes = %d, "
                "trailBytes = %d.\n",
                fn, len, lead, trail);
        return;
    }

    uint8_t copy[kMaxSensitiveLength];
    memcpy(copy, data, (size_t)len);
    switch (mask_template(copy + lead, (size_t)(len - lead - trail))) {
    case kParsed:
        debug_buffer(label, copy, len);
        break;
    case kBadTag:
        VQX_LOG("%s%s: Invalid template tag.\n", fn);
        dump_unparsed(len);
        break;
    case kBadLength:
        VQX_LOG("%s%s: Invalid template length.\n", fn);
        dump_unparsed(len);
        break;
    case kUnparsed:
        dump_unparsed(len);
        break;
    }
    explicit_bzero(copy, sizeof copy);
}

void debug_datestamp(void)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    time_t now = (time_t)(timestamp_getrealtime() / 1000000000);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr)
        VQX_LOG("%sDate: %04u-%02u-%02u (%s)\n", (unsigned)tm.tm_year + 1900,
                (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday, days[tm.tm_wday % 7]);
    mtimer_schedule(mtimer_singleton(), &datestampTimerID, datestamp_period_ms.load(), 0,
                    datestamp_periodic, nullptr);
}

void rotatelogfile(void)
{
    if (ftell(stdout) <= LOG_ROTATE_THRESHOLD)
        return;
    VQX_LOG("%srotating logfile.\n");
    log_banner();
    int status = tavix_system("/bin/cp", "cp", kLogFile, kPreviousLog, nullptr);

    /* cp copied a prefix of the log; whatever was written after it read the end
     * is appended now, with every other writer held off until the restart. */
    flockfile(stdout);
    fflush(stdout);
    long copied = status == 0 ? file_size(kPreviousLog) : -1;
    long current = file_size(kLogFile);
    if (copied < 0 || copied > current)
        copy_log_tail(0, true);
    else if (copied < current)
        copy_log_tail(copied, false);
    restart_log();
    funlockfile(stdout);
    VQX_LOG("%sarchived logfile.\n");
}

void exportlogfile(void)
{
    if (!Environment.test_terminal)
        return;
    char name[64];
    time_t now = (time_t)(timestamp_getrealtime() / 1000000000);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr || strftime(name, sizeof name, kExportFormat, &tm) == 0)
        return;
    move_log_to(name);
}

void archivelogfile(void)
{
    move_log_to(kArchivedLog);
}

void removelogfile(void)
{
    tavix_system("/bin/rm", "rm", kArchivedLog, nullptr);
    tavix_system("/bin/rm", "rm", kPreviousLog, nullptr);
    flockfile(stdout);
    fflush(stdout);
    restart_log();
    funlockfile(stdout);
}
