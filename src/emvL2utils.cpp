/*
 * Transaction data helpers of the contact EMV code (see emvL2utils.h).
 */
#include "src/emvL2utils.h"

#include "core/mbuf.h"
#include "core/timestamp.h"
#include "platform/root.h"
#include "src/convert.h"
#include "src/logging.h"
#include "src/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Reads and changes objects in the kernel's context, and keeps the persistent sequence counter,
// the YYMMDD date checks and two start options beside it. Callers pass tags as raw byte strings,
// which tag_number turns into the number the kernel calls take. The counter functions share one
// file: a set stores the value before the wanted one, and a get increments what it finds, writes
// it back and returns it. UpdateEMVDataObject joins the two halves, since a change of 9F41 also
// moves the counter file.
void (*emv_file_step)(const char *step) = nullptr;

void emv_file_step_reached(const char *step)
{
    if (emv_file_step)
        emv_file_step(step);
}

namespace {

unsigned char PINBypassOverride = 0;
char terminal_pref_lang[3] = "";

uint32_t tag_number(const char *tag)
{
    // The length ends at the first NUL, so the two characters 9F 41 become the number 0x9F41.
    return LongFromByte((const uint8_t *)tag, strnlen(tag, 5));
}

/* The value in hex; card data and PIN objects (which a host may hand in as
 * additional elements) only as their length. */
void log_value(const char *format, uint32_t tag, const unsigned char *value, int length)
{
    VQX_LOG(format, (unsigned long)tag);
    if (log_masked_tag(tag))
        VQX_LOG("%s(%d bytes, masked)\n", length);
    else
        debug_buffer("", value, length);
}

/* ---- Sequence counter file ---- */

void make_counter_folder(void)
{
    // EEXIST is the usual case once the folder has been made, so it is not logged.
    if (vqx_mkdir(EMV_TSN_FOLDER, 0770) != 0 && errno != EEXIST)
        VQX_LOG("%smkdir Error");
}

/* The four bytes of the file into counter; a missing file holds 00 00 00 00.
 * A file shorter than four bytes is corrupt: it is logged and read as
 * 00 00 00 00 too, so the counter starts again at 1 and the file is repaired by
 * the next write. false when the file cannot be opened or read. */
bool read_counter(unsigned char counter[4])
{
    memset(counter, 0, 4);
    int fd = vqx_open(EMV_TSN_FILE, O_RDONLY);
    // With no file yet the zeroed counter stands and this is a success, so the first
    // GetTransSeqNumber hands out 00 00 00 01.
    if (fd < 0)
        return errno == ENOENT;
    unsigned char bytes[4];
    ssize_t n = 0;
    size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal; the loop ends at
    // four bytes, at end of file (0) or on a real error.
    while (got < sizeof bytes && (n = read(fd, bytes + got, sizeof bytes - got)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        got += (size_t)n;
    }
    // After a short loop n tells the two cases apart: negative is a read error, 0 is a file that
    // ended early.
    bool failed = got < sizeof bytes && n < 0;
    close(fd);
    if (failed)
        return false;
    if (got < sizeof bytes) {
        VQX_LOG("%sTSN file corrupt (%d bytes), counter starts again at 1\n", (int)got);
        return true;
    }
    memcpy(counter, bytes, sizeof bytes);
    return true;
}

bool write_counter(const unsigned char counter[4])
{
    emv_file_step_reached("counter write");
    ReplaceResult r = file_replace(EMV_TSN_FILE, [&](int fd) {
        emv_file_step_reached("counter written beside");
        return write_all(fd, counter, 4);
    }, 0660);
    // Reached whether or not the replacement worked; the caller learns that from the return value.
    emv_file_step_reached("counter replaced");
    return r == REPLACE_DONE;
}

void bcd_increment(unsigned char counter[4])
{
    // Works from the last byte, two digits at a time. 00 00 01 99: 99 overflows to 00 and carries,
    // 01 becomes 02, giving 00 00 02 00. 99 99 99 99 would run out of bytes and end as all zero.
    for (int i = 3; i >= 0; i--) {
        int low = (counter[i] & 0x0F) + 1;
        int high = counter[i] >> 4;
        if (low > 9) {
            low = 0;
            high++;
        }
        if (high > 9) {
            counter[i] = 0;
            continue; /* carry into the byte before */
        }
        counter[i] = (unsigned char)(high << 4 | low);
        return;
    }
}

uint32_t bcd_number(const unsigned char counter[4])
{
    // Each byte adds two decimal digits: 00 00 12 34 gives 12 * 100 + 34 = 1234.
    uint32_t n = 0;
    for (int i = 0; i < 4; i++)
        n = n * 100 + (uint32_t)((counter[i] >> 4) * 10 + (counter[i] & 0x0F));
    return n;
}

void bcd_bytes(uint32_t n, unsigned char counter[4])
{
    // The reverse of bcd_number, filled from the last byte: 1234 leaves 34 in the last byte and 12
    // in the one before. Digits above the eighth are dropped.
    for (int i = 3; i >= 0; i--) {
        uint32_t two = n % 100;
        n /= 100;
        counter[i] = (unsigned char)((two / 10) << 4 | (two % 10));
    }
}

/* A six-character date text as three bytes; false when it does not decode. */
bool date_from_text(const char *text, unsigned char date[3])
{
    // Reading the decimal digits as hex yields BCD directly: "240307" becomes 24 03 07.
    return text != nullptr && strlen(text) == 6 && FromHEX(date, text) == 3;
}

} // namespace

/* ---- Kernel data objects ---- */

int IsDataObjectExist(EMV_HANDLE context, const char *tag)
{
    uint32_t number = tag_number(tag);
    EMV_DATA_OBJECT object{};
    int rc = EMV_ContextGetDataObject(context, number, &object);
    if (rc != 0) {
        VQX_LOG("%sIsDataObjectExist: Get Error for %02lX, %d\n", (unsigned long)number, rc);
        return 0;
    }
    // An object the kernel knows but holds empty counts as absent, so SendTRMData sets it instead
    // of updating it.
    return object.length != 0 ? 1 : 0;
}

int SetEMVDataObject(EMV_HANDLE context, const char *tag, const unsigned char *value,
                     int length)
{
    uint32_t number = tag_number(tag);
    log_value("%sSetEMVDataObject %02lX\n", number, value, length);
    int rc = EMV_ContextSetTagValue(context, number, value, (uint32_t)length);
    if (rc != 0)
        VQX_LOG("%sSetEMVDataObject error for %02lX\n", (unsigned long)number);
    return rc;
}

void UpdateEMVDataObject(EMV_HANDLE context, const char *tag, const unsigned char *value,
                         int length)
{
    uint32_t number = tag_number(tag);
    log_value("%sUpdateEMVDataObject %02lX\n", number, value, length);
    EMV_DATA_OBJECT object{};
    int rc = EMV_ContextGetDataObject(context, number, &object);
    if (rc != 0) {
        VQX_LOG("%sUpdateEMVDataObject: Get Error for %02lX, %d\n", (unsigned long)number, rc);
        return;
    }
    // The new value is copied over the object's existing bytes, so a different length would leave
    // stale bytes or write past the end.
    if ((uint32_t)length != object.length) {
        VQX_LOG("%sUpdateEMVDataObject: Length Error for %02lX, %d\n", (unsigned long)number,
                length);
        return;
    }
    // Objects of another origin, such as the card's, are left unchanged here.
    if (object.origin != 'T') {
        VQX_LOG("%sUpdateEMVDataObject: Object Type not 'Terminal' for %02lX, %02X\n",
                (unsigned long)number, (unsigned)(unsigned char)object.origin);
        return;
    }
    if (number == 0x9F41) {
        if (length != 4) {
            log_printf("TSC Ignored (not 4 bytes) ");
            return;
        }
        log_printf("TSC Set ");
        // The set stores the value before the given one and the get below increments it again, so
        // for a nonzero value the file ends at the same number as the kernel's 9F41 and the next
        // transaction gets the one after.
        SetTransSeqCounter(value, length);
        memcpy(object.value, value, 4);
        unsigned char given[4];
        GetTransSeqNumber(given, sizeof given);
        return;
    }
    memcpy(object.value, value, (size_t)length);
}

int check_TVR_pin_bypassed(EMV_HANDLE context)
{
    // The flag sits in the third TVR byte, so a missing or shorter TVR reads as not bypassed.
    EMV_DATA_OBJECT tvr{};
    if (EMV_ContextGetDataObject(context, 0x95, &tvr) != 0 || tvr.length < 3 || !tvr.value)
        return 0;
    return (tvr.value[2] & 0x08) ? 1 : 0;
}

/* ---- Transaction sequence counter ---- */

void GetTransSeqNumber(unsigned char *buffer, int length)
{
    if (buffer == nullptr || length < 4)
        return;
    make_counter_folder();
    unsigned char counter[4];
    // On a read failure the caller gets 00 00 00 00 and the file is left alone, so a passing error
    // does not reset the sequence.
    if (!read_counter(counter)) {
        VQX_LOG("%sERROR GetTransSeqNumber() couldn't read from file\n");
        memset(buffer, 0, 4);
        return;
    }
    // Zeroing before the increment makes the wrap go from 99999999 to 00000001, so zero is
    // skipped.
    if (bcd_number(counter) == 99999999)
        memset(counter, 0, 4);
    bcd_increment(counter);
    if (!write_counter(counter))
        VQX_LOG("%sERROR GetTransSeqNumber() couldn't write to existing file\n");
    memcpy(buffer, counter, 4);
}

void SetTransSeqCounter(const unsigned char *counter, int length)
{
    if (counter == nullptr || length != 4) {
        VQX_LOG("%sNewTSC_len != 4 ERROR");
        return;
    }
    make_counter_folder();
    uint32_t n = bcd_number(counter);
    unsigned char last[4];
    // The file holds the last counter given out, so the predecessor is stored: for 1235 it gets
    // 1234. Zero has no predecessor and stores 99999999, after which the next counter is 00000001.
    bcd_bytes(n == 0 ? 99999999 : n - 1, last);
    if (!write_counter(last))
        VQX_LOG("%sERROR SetTransSeqCounter() couldn't write to file\n");
}

/* ---- Dates ---- */

void getYYMMDD(unsigned char *date)
{
    time_t now = (time_t)(timestamp_getrealtime() / 1000000000);
    struct tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0: 7 March 2024 has 124 and 2, giving 24 03 07.
    int yy = local.tm_year % 100, mm = local.tm_mon + 1, dd = local.tm_mday;
    date[0] = (unsigned char)((yy / 10) << 4 | yy % 10);
    date[1] = (unsigned char)((mm / 10) << 4 | mm % 10);
    date[2] = (unsigned char)((dd / 10) << 4 | dd % 10);
}

int checkDate(const unsigned char *date)
{
    // The bounds are compared as BCD bytes, so 0x12 is month 12. 29 February passes in every year.
    if (date[0] > 0x99 || date[1] == 0 || date[1] > 0x12 || date[2] == 0 || date[2] > 0x31 ||
        (date[1] == 0x02 && date[2] > 0x29))
        return -1;
    return 0;
}

int ConfigcompareDates(const unsigned char *a, const unsigned char *b)
{
    if (checkDate(a) != 0)
        return -2;
    if (checkDate(b) != 0)
        return -3;
    // With year first, byte order is date order; there is no century, so 99 sorts after 00.
    int c = memcmp(a, b, 3);
    return c < 0 ? 1 : c == 0 ? 0 : -1;
}

int checkExpiryDate(const char *a, const char *b)
{
    unsigned char da[3] = {0}, db[3] = {0};
    // Unlike validToday, a text that does not decode refuses here; equal dates are allowed.
    bool decoded = date_from_text(a, da) && date_from_text(b, db);
    if (!decoded || ConfigcompareDates(da, db) < 0) {
        VQX_LOG("%sdate expired %s - %s\n", a ? a : "", b ? b : "");
        return 0;
    }
    VQX_LOG("%sdate allowed %s - %s\n", a, b);
    return 1;
}

int validToday(const char *from, const char *to)
{
    /* A date that does not decode is left invalid (all zero), and an invalid
     * date makes its comparisons inconclusive: it never refuses. */
    unsigned char f[3] = {0}, t[3] = {0}, today[3];
    date_from_text(from, f);
    date_from_text(to, t);
    getYYMMDD(today);
    // Only the result 1 refuses, so the negative codes for invalid dates pass through. With from
    // 240101, to 241231 and today 240307 no comparison gives 1 and the answer is 1.
    if (ConfigcompareDates(today, f) == 1)
        return -1;
    if (ConfigcompareDates(t, today) == 1)
        return -2;
    if (ConfigcompareDates(t, f) == 1)
        return -3;
    return 1;
}

/* ---- Options ---- */

void set_PIN_bypass_override(unsigned char value) { PINBypassOverride = value; }

unsigned char get_PIN_Bypass_override(void) { return PINBypassOverride; }

void set_terminal_preference_language(const char *language)
{
    // Clearing first keeps the last byte NUL and removes an older, longer value; null therefore
    // unsets the language.
    memset(terminal_pref_lang, 0, sizeof terminal_pref_lang);
    if (language)
        memcpy(terminal_pref_lang, language, strnlen(language, 2));
}

const char *get_terminal_preference_language(void) { return terminal_pref_lang; }

int inPairedList(const unsigned char *list, int length, const unsigned char *pair)
{
    if (list == nullptr || pair == nullptr)
        return 0;
    /* Whole pairs only: an odd last byte has no partner inside the list. */
    for (int i = 0; i + 1 < length; i += 2)
        if (list[i] == pair[0] && list[i + 1] == pair[1])
            return 1;
    return 0;
}

mbuf *emv_fixed_bytes(uint32_t capacity)
{
    auto *b = static_cast<mbuf *>(calloc(1, sizeof(mbuf)));
    // Only the mbuf itself is allocated here; it starts without a data pointer and with capacity
    // as its limit.
    if (b)
        *b = mbuf{MBUF_HEAP_FIXED, 1, 0, capacity, nullptr};
    return b;
}
