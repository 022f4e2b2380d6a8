/*
 * Card and stripe status (see card_status.h).
 */
#include "src/card_status.h"

#include "core/mbuf.h"
#include "platform/device.h"
#include "platform/emv_hal.h"
#include "platform/mag_swipe_dev.h"
#include "src/Class_EMV.h"
#include "src/Class_Encryption.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/host_block.h"
#include "src/logging.h"
#include "src/startup.h"
#include "src/tlv.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iniparser.h>
#include <string>
#include <sys/select.h>

uint8_t ICC_Status = 0;
uint8_t ICC_ATR_Reporting = 0;
uint8_t ICC_ATR[49];
uint8_t ICC_ATR_Len = 0;
uint8_t MAG_Status = 0;
char MAG_Track1[128];
char MAG_Track2[70];
char MAG_Track3[128];
char OP_Track2[70];
int mag_swipe_fd = -1;

namespace {

uint8_t mag_data_buf[MAG_SWIPE_RECORD_SIZE];
uint8_t MSR_data_ready = 0;
int msrEncode = 0; /* 0 none, 1 standard rules, 2 JIS II rules */
int last_ready = 0;

constexpr size_t kWorkBits = 8 + MAG_SWIPE_FIELD_SIZE * 8 + 8;

/* A heap copy of text that is wiped before it is freed. */
void wipe_free(char *text)
{
    if (text != nullptr) {
        explicit_bzero(text, strlen(text));
        free(text);
    }
}

void *xmalloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr) {
        fputs("Out of memory.\n", stderr);
        exit(1);
    }
    return p;
}

char *xstrdup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(xmalloc(n));
    memcpy(p, text, n);
    return p;
}

/* The text of a track being decoded: a fixed buffer that never moves, so no
 * growing copy is left behind, and is wiped however the decoding ends. */
class TrackText {
public:
    TrackText() = default;
    TrackText(const TrackText &) = delete;
    TrackText &operator=(const TrackText &) = delete;
    ~TrackText() { explicit_bzero(text_, sizeof text_); }

    /* Callers check the length against MAG_TEXT_MAX before they decode. */
    void push(int c) { text_[size_++] = (char)c; }
    /* A heap copy of the text (free it after wiping). */
    char *copy()
    {
        text_[size_] = '\0';
        return xstrdup(text_);
    }

private:
    char text_[MAG_TEXT_MAX + 1];
    size_t size_ = 0;
};

/* The 768 bits of one field, most significant bit of each byte first. */
void data_to_string(char *out, const uint8_t *in)
{
    for (int i = 0; i < MAG_SWIPE_FIELD_SIZE * 8; i++)
        out[i] = (in[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
}

char *reverse_string(const char *text)
{
    size_t n = strlen(text);
    if (n == 0) {
        VQX_LOG("%s%s: Empty input string.\n", "reverse_string");
        return nullptr;
    }
    char *r = static_cast<char *>(xmalloc(n + 1));
    for (size_t i = 0; i < n; i++)
        r[i] = text[n - 1 - i];
    r[n] = '\0';
    return r;
}

/* The value of one character of width bits (data + parity, least significant
 * first), or -1 on a parity error. odd: odd parity over all bits. */
int character(const char *bits, int width, bool odd)
{
    int v = 0, ones = 0;
    for (int i = 0; i < width; i++) {
        if (bits[i] == '1') {
            ones++;
            if (i < width - 1)
                v |= 1 << i;
        }
    }
    bool good = odd ? ones % 2 == 1 : ones % 2 == 0;
    return good ? v : -1;
}

/* The standard decoding of tracks 2 and 3 (width 5) and track 1 (width 7). */
char *parse_standard(const char *bits, int width, const char *start, const char *end, int base,
                     bool keep_lrc)
{
    const char *ss = strstr(bits, start);
    if (ss == nullptr)
        return nullptr;
    const char *data = ss + width;
    const char *es = data;
    while ((es = strstr(es, end)) != nullptr && (es - data) % width != 0)
        es++;
    if (es == nullptr || strlen(es) < (size_t)(2 * width))
        return nullptr;
    /* Start sentinel, data, end sentinel and the LRC when it is kept. */
    size_t length = (size_t)(es - data) / (size_t)width + (keep_lrc ? 3 : 2);
    if (length > MAG_TEXT_MAX)
        return nullptr;
    TrackText text;
    text.push(base + character(start, width, true));
    int lrc = character(start, width, true);
    for (const char *p = data; p < es; p += width) {
        int v = character(p, width, true);
        if (v < 0)
            return nullptr;
        text.push(base + v);
        lrc ^= v;
    }
    lrc ^= character(end, width, true);
    /* The LRC's own parity is odd over its data bits. */
    int ones = __builtin_popcount((unsigned)lrc);
    int expected = lrc | ((ones % 2 == 0 ? 1 : 0) << (width - 1));
    int found = 0;
    for (int i = 0; i < width; i++)
        if (es[width + i] == '1')
            found |= 1 << i;
    if (found != expected)
        return nullptr;
    text.push('?');
    if (keep_lrc)
        text.push(base + lrc);
    return text.copy();
}

} // namespace

char *parse_ABA(const char *bits)
{
    return parse_standard(bits, 5, "11010", "11111", 0x30, true);
}

char *parse_IATA(const char *bits)
{
    return parse_standard(bits, 7, "1010001", "1111100", 0x20, false);
}

char *parse_JIS2(const char *bits, int track)
{
    if (bits == nullptr || *bits == '\0') {
        VQX_LOG("%s%s: Track%d input string NULL or empty - exit.\n", "parse_JIS2", track);
        return nullptr;
    }
    const char *ss = strstr(bits, "11111111");
    if (ss == nullptr)
        return nullptr;
    const char *data = ss + 8;
    size_t avail = strlen(data);
    size_t es = 0;
    while (es + 8 <= avail && strncmp(data + es, "11111111", 8) != 0)
        es += 8;
    if (es + 16 > avail || es / 8 > MAG_TEXT_MAX)
        return nullptr;
    size_t count = es / 8 + 2; /* data, end sentinel, LRC */
    TrackText text;
    int sentinel = 0, lrc = 0;
    for (size_t i = 0; i < count; i++) {
        int v = character(data + 8 * i, 8, false);
        if (v < 0) {
            VQX_LOG("%s%s: Track%d parity check failed on %d/%d.\n", "parse_JIS2", track, (int)i,
                    (int)count);
            return nullptr;
        }
        if (v == 0) {
            VQX_LOG("%s%s: Binary 0x00 character found inside Track%d.\n", "parse_JIS2", track);
            return nullptr;
        }
        /* Only the data characters are kept. */
        if (i + 2 < count)
            text.push(v);
        else if (i + 2 == count)
            sentinel = v;
        lrc ^= v;
    }
    if (sentinel != 0x7F) {
        VQX_LOG("%s%s: Track%d end sentinel position error.\n", "parse_JIS2", track);
        return nullptr;
    }
    if (lrc != 0) {
        VQX_LOG("%s%s: Track%d LRC mismatch (odd value): %d.\n", "parse_JIS2", track, lrc);
        return nullptr;
    }
    return text.copy();
}

/* ---- the contact slot ---- */

int UpdateICCStatus(void)
{
    int status = -1;
    hal_scr_get_status(0, &status);
    if (status == -1) {
        VQX_LOG("%sWarning: hal_scr_get_status() failed, resetting device and trying again\n");
        VQX_reopen_scr();
        hal_scr_get_status(0, &status);
    }
    if (status == HAL_SCR_CARD_PRESENT) {
        if (ICC_Status == 3 || ICC_Status == 1)
            return 0;
        if (TxnInProgress && !CTLSTxnInProgress) {
            /* Inserted after the last poll, and a contact transaction has
             * powered it since: a power-up here would reset the card under
             * the kernel. Reported as powered, without its ATR. */
            ICC_ATR_Len = 0;
            ICC_Status = 3;
            return 1;
        }
        int length = sizeof ICC_ATR;
        int rc = hal_scr_power_up(0, ICC_ATR, &length);
        if (rc == HAL_SCR_OK) {
            ICC_ATR_Len = (uint8_t)length;
            debug_buffer("ATR ", ICC_ATR, length);
            ICC_Status = 3;
        } else {
            VQX_LOG("%sSCR power up ERROR %d\n", rc);
            ICC_ATR_Len = 0;
            VQX_reopen_scr();
            ICC_Status = 1;
        }
        return 1;
    }
    if (status == HAL_SCR_CARD_ABSENT) {
        if (ICC_Status == 0)
            return 0;
        ICC_ATR_Len = 0;
        ICC_Status = 0;
        return 1;
    }
    VQX_LOG("%sSCR Status ERROR %d\n", status);
    return -1;
}

/* ---- the stripe reader ---- */

void OpenMAGReader(void)
{
    mag_swipe_fd = dev_open(MAG_SWIPE_DEVICE, O_RDWR);
    if (mag_swipe_fd < 0) {
        log_printf("Event-monitor: Error opening mag-swipe. Error: %s\n", strerror(errno));
        mag_swipe_fd = -1;
        return;
    }
    int zeros = 8, on = 1;
    if (dev_ioctl(mag_swipe_fd, MAG_SWIPE_LEADING_ZEROS, &zeros) != 0)
        log_printf("Mag swipe leading zeros ioctl failed %s\n", strerror(errno));
    if (dev_ioctl(mag_swipe_fd, MAG_SWIPE_POWER, &on) != 0)
        log_printf("Mag swipe power on ioctl failed %s\n", strerror(errno));
    if (dev_ioctl(mag_swipe_fd, MAG_SWIPE_CLEAR, nullptr) != 0)
        log_printf("Mag swipe clear ioctl failed %s\n", strerror(errno));
}

void CloseMAGReader(void)
{
    if (mag_swipe_fd < 0)
        return;
    int off = 0;
    if (dev_ioctl(mag_swipe_fd, MAG_SWIPE_CLEAR, nullptr) != 0)
        log_printf("Mag swipe clear ioctl failed %s\n", strerror(errno));
    if (dev_ioctl(mag_swipe_fd, MAG_SWIPE_POWER, &off) != 0)
        log_printf("Mag swipe power off ioctl failed %s\n", strerror(errno));
    dev_close(mag_swipe_fd);
    mag_swipe_fd = -1;
}

namespace {

/* 1 readable, 0 not, -1 on an error. */
int reader_ready(void)
{
    if (mag_swipe_fd < 0 || mag_swipe_fd >= FD_SETSIZE)
        return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(mag_swipe_fd, &set);
    struct timeval none = {0, 0};
    int n = select(mag_swipe_fd + 1, &set, nullptr, nullptr, &none);
    if (n < 0 && errno != EINTR)
        log_printf("Error receiving event. Message: %s\n", strerror(errno));
    return n < 0 ? -1 : n > 0;
}

} // namespace

int PollMAGReader(void)
{
    if (mag_swipe_fd < 0)
        return -1;
    int ready = reader_ready() > 0;
    int edge = ready && !last_ready;
    last_ready = ready;
    return edge;
}

namespace {

/* Keeps the first four and last four characters of a track that has no
 * standard layout, after dropping leading and trailing zero characters. */
std::string non_standard_masked(const char *text)
{
    std::string t(text);
    size_t first = t.find_first_not_of('0');
    size_t last = t.find_last_not_of('0');
    std::string core = first == std::string::npos ? "" : t.substr(first, last - first + 1);
    explicit_bzero(t.data(), t.size());
    if (core.size() <= 12) {
        explicit_bzero(core.data(), core.size());
        return "";
    }
    for (size_t i = 4; i + 4 < core.size(); i++)
        core[i] = '*';
    return core;
}

void debug_non_standard_track(const char *text, int track)
{
    std::string masked = non_standard_masked(text);
    if (!masked.empty())
        VQX_LOG("%sNon-standard track %d - %s\n", track, masked.c_str());
}

/* Masks the account number between its first six and last four digits when
 * it is longer than ten (pan_end the index after it; first the index of its
 * first digit), then everything after the expiry date and service code but the
 * character before last (the end sentinel). */
void mask_track(std::string *t, size_t first, size_t pan_end, size_t keep_after)
{
    if (pan_end - first > 10)
        for (size_t i = first + 6; i + 4 < pan_end; i++)
            (*t)[i] = '*';
    for (size_t i = keep_after; i < t->size(); i++)
        if (i + 2 != t->size())
            (*t)[i] = '*';
}

/* Track 2 or 3 as DFAE22 and the log show it; empty when it has no "=". */
std::string masked_ABA(const char *text)
{
    std::string t(text);
    size_t e = t.find('=');
    if (e == std::string::npos) {
        explicit_bzero(t.data(), t.size());
        return "";
    }
    mask_track(&t, 1, e, e + 8);
    return t;
}

void debug_masked_track_ABA(const char *text, int track)
{
    std::string t = masked_ABA(text);
    if (t.empty()) {
        VQX_LOG("%s%s: '=' token not found.\n", "debug_masked_track_ABA");
        debug_non_standard_track(text, track);
        return;
    }
    VQX_LOG("%sTrack %d - %s\n", track, t.c_str());
}

void debug_masked_track_IATA(void)
{
    std::string t(MAG_Track1);
    size_t f = t.find('^');
    if (f == std::string::npos) {
        explicit_bzero(t.data(), t.size());
        VQX_LOG("%s%s: 1st '^' token not found.\n", "debug_masked_track_IATA");
        debug_non_standard_track(MAG_Track1, 1);
        return;
    }
    size_t s = t.find('^', f + 1);
    if (s == std::string::npos) {
        /* Without the name's end nothing after the account number is known:
         * show it as a non-standard track. */
        explicit_bzero(t.data(), t.size());
        VQX_LOG("%s%s: 2nd '^' token not found.\n", "debug_masked_track_IATA");
        debug_non_standard_track(MAG_Track1, 1);
        return;
    }
    mask_track(&t, 2, f, s + 8);
    VQX_LOG("%sTrack %d - %s\n", 1, t.c_str());
    explicit_bzero(t.data(), t.size());
}

using Parser = char *(*)(const char *bits);

/* Tries the standard rules, then JIS II, on the bits as read and then
 * reversed. Sets msrEncode on success; reversed_too false stops after the
 * direct attempts. */
char *decode_track(int track, const char *bits, Parser standard, bool reversed_too)
{
    const char *how[2] = {"direct", "reverse"};
    char *reversed = nullptr;
    char *result = nullptr;
    for (int pass = 0; pass < 2 && result == nullptr; pass++) {
        if (pass == 1) {
            if (!reversed_too)
                break;
            reversed = reverse_string(bits);
            if (reversed == nullptr)
                break;
        }
        const char *in = pass == 0 ? bits : reversed;
        if ((result = standard(in)) != nullptr) {
            msrEncode = 1;
            VQX_LOG("%sMAG EVENT: Track%d (%s) decoded using standard rules (%d).\n", track,
                    how[pass], msrEncode);
        } else if ((result = parse_JIS2(in, track)) != nullptr) {
            msrEncode = 2;
            VQX_LOG("%sMAG EVENT: Track%d (%s) decoded using JIS2 rules (%d).\n", track,
                    how[pass], msrEncode);
        } else if (pass == 0) {
            VQX_LOG("%sMAG EVENT: Track%d decode error.\n", track);
        } else {
            VQX_LOG("%sMAG EVENT: could not decode reverse Track%d.\n", track);
        }
    }
    wipe_free(reversed);
    return result;
}

void clear_tracks(void)
{
    explicit_bzero(MAG_Track1, sizeof MAG_Track1);
    explicit_bzero(MAG_Track2, sizeof MAG_Track2);
    explicit_bzero(MAG_Track3, sizeof MAG_Track3);
    MAG_Status = 0;
}

/* Decodes the record in mag_data_buf into the tracks; 0 when the swipe is
 * refused. work holds three strings of kWorkBits characters. */
int decode_record(int probe, char work[3][kWorkBits + 1])
{
    if (MAG_Event_Reporting == 0)
        return 1;
    static const int order[3] = {2, 1, 3};
    for (int track : order) {
        if (track == 1 && !(MAG_Event_Reporting & 0x04))
            continue;
        if (track == 3 && !(MAG_Event_Reporting & 0x10))
            continue;
        char *bits = work[track - 1];
        data_to_string(bits + 8, mag_data_buf + (track - 1) * MAG_SWIPE_FIELD_SIZE);
        Parser standard = track == 1 ? parse_IATA : parse_ABA;
        if (track == 2) {
            char *t = decode_track(2, bits, standard, probe == 0);
            if (t == nullptr && probe != 0)
                return 0;
            size_t n = t == nullptr ? 0 : strlen(t);
            if (n >= sizeof MAG_Track2) {
                log_printf("MAG EVENT: track 2 decode too large\n");
                wipe_free(t);
                return 0;
            }
            if (n > 10) {
                memcpy(MAG_Track2, t, n + 1);
                MAG_Status |= 0x04;
            } else if (t != nullptr) {
                VQX_LOG("%sMAG EVENT: track 2 decode error, %s\n", "too short");
            }
            wipe_free(t);
            continue;
        }
        char *t = decode_track(track, bits, standard, true);
        char *into = track == 1 ? MAG_Track1 : MAG_Track3;
        if (t != nullptr && strlen(t) >= sizeof MAG_Track1) {
            log_printf("MAG EVENT: track %d decode too large\n", track);
        } else if (t != nullptr) {
            memcpy(into, t, strlen(t) + 1);
            MAG_Status |= track == 1 ? 0x02 : 0x08;
        }
        wipe_free(t);
    }
    return 1;
}

void log_summary(char work[3][kWorkBits + 1])
{
    if (Environment.sred_enforced) {
        VQX_LOG("%sSRED ENFORCED - MAG EVENT DATA DEBUG:\n");
        for (int i = 0; i < 3; i++)
            VQX_LOG("%sTrack %d - %d bytes of RAW DATA\n", i + 1, (int)strlen(work[i]));
        return;
    }
    VQX_LOG("%sSRED NOT FORCED - MAG EVENT DATA DEBUG:\n");
    if (MAG_Status & 0x02)
        debug_masked_track_IATA();
    if (MAG_Status & 0x04)
        debug_masked_track_ABA(MAG_Track2, 2);
    if (MAG_Status & 0x08)
        debug_masked_track_ABA(MAG_Track3, 3);
}

} // namespace

int UpdateMAGStatus(int probe)
{
    static char work[3][kWorkBits + 1];
    for (auto &w : work) {
        memset(w, '0', kWorkBits);
        w[kWorkBits] = '\0';
    }
    clear_tracks();
    msrEncode = 0;
    if (MSR_data_ready == 1) {
        MSR_data_ready = 0;
    } else {
        if (reader_ready() <= 0)
            return 0;
        ssize_t n = dev_read(mag_swipe_fd, mag_data_buf, sizeof mag_data_buf);
        if (n != (ssize_t)sizeof mag_data_buf) {
            log_printf("Error reading from mag-swipe device\n");
            explicit_bzero(mag_data_buf, sizeof mag_data_buf);
            return 0;
        }
    }
    int result = decode_record(probe, work);
    if (result == 1) {
        log_summary(work);
        if (MAG_Status != 0)
            MAG_Status |= 0x01;
    } else {
        clear_tracks();
    }
    /* A probe keeps the record for the pass that reports it; otherwise the
     * raw bits are no longer needed. */
    if (!(probe != 0 && result == 1))
        explicit_bzero(mag_data_buf, sizeof mag_data_buf);
    for (auto &w : work)
        explicit_bzero(w, sizeof w);
    return result;
}

int is_mag_data_ready(void)
{
    if (UpdateMAGStatus(1) == 1) {
        MSR_data_ready = 1;
        return 1;
    }
    return 0;
}

void ForgetMAGData(void)
{
    clear_tracks();
    if (MSR_data_ready == 0)
        explicit_bzero(mag_data_buf, sizeof mag_data_buf);
}

namespace {

/* 1 when text (an account number and what follows it) starts with a prefix
 * that SRED_MAG_CONFIG lists and that is no longer than limit characters. */
int listed_prefix(const char *text, size_t limit)
{
    dictionary *ini = config_load(SRED_MAG_CONFIG);
    if (ini == nullptr) {
        VQX_LOG("%s!!!  sred-mag.cfg failed to load !!!\n");
        return 0;
    }
    int result = 0;
    for (int i = 1;; i++) {
        if (i == 99) {
            VQX_LOG("%s!!!  sred-mag.cfg stopped config, too many entries  !!!\n");
            break;
        }
        char key[40];
        snprintf(key, sizeof key, "Track2Exclusions:BIN-%02d", i);
        const char *bin = iniparser_getstring(ini, key, nullptr);
        if (bin == nullptr)
            break;
        VQX_LOG("%s!!!  sred-mag.cfg checking %s !!!\n", bin);
        if (strlen(bin) < 2) {
            VQX_LOG("%s!!!  sred-mag.cfg ignoring illegal config %s !!!\n", bin);
            continue;
        }
        if (strlen(bin) <= limit && strncmp(text, bin, strlen(bin)) == 0) {
            VQX_LOG("%s!!!  sred-mag.cfg matches %s !!!\n", bin);
            result = 1;
            break;
        }
    }
    iniparser_freedict(ini);
    return result;
}

/* 1 when track 1 names an account number of its own, read between its format
 * code and the first "^" of "%B4111...^NAME^...", and the exclusion list
 * names it. A track 1 without that layout (JIS II text among them) names no
 * account that the list could exclude. */
int track1_excluded(void)
{
    if (MAG_Track1[0] != '%' || !isalpha((unsigned char)MAG_Track1[1]))
        return 0;
    const char *account = MAG_Track1 + 2;
    const char *end = strchr(account, '^');
    if (end == nullptr || end == account)
        return 0;
    return listed_prefix(account, (size_t)(end - account));
}

} // namespace

int checkTrack2Exclusions(void)
{
    /* JIS II text carries no start sentinel. */
    const char *account = MAG_Track2[0] == ';' ? MAG_Track2 + 1 : MAG_Track2;
    return listed_prefix(account, SIZE_MAX);
}

int is_empty(const void *data, size_t size)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; i++)
        if (bytes[i] != 0)
            return 0;
    return 1;
}

int checkTrack3forPAN(void)
{
    size_t n = strnlen(MAG_Track3, sizeof MAG_Track3);
    if (n < 2 || MAG_Track3[0] != ';' || MAG_Track3[n - 2] != '?')
        return 0;
    const char *separator = strchr(MAG_Track3, '=');
    if (separator == nullptr || separator - MAG_Track3 < 12 || separator - MAG_Track3 > 20)
        return 0;
    /* The LRC character carries the XOR of the characters' four data bits
     * (their parity bits are not part of the text). */
    int lrc = 0;
    for (size_t i = 0; i + 1 < n; i++)
        lrc ^= MAG_Track3[i];
    int found = (uint8_t)MAG_Track3[n - 1];
    return found >= 0x30 && found <= 0x3F && ((found ^ lrc) & 0x0F) == 0;
}

/* ---- the card status message ---- */

namespace {

/* The group into body encrypted (DFAE02, DFAE03); where it cannot be
 * encrypted, in plain on a test terminal and not at all under SRED. 0, or the
 * status word's SW2 of the failure. */
uint8_t append_encrypted(mbuf *body, mbuf *group)
{
    /* A failed encryption may leave the group padded or half-done: the plain
     * group comes from this copy. */
    static uint8_t plain_bytes[1024];
    uint32_t plain_len = (uint32_t)mbuf_size(group);
    memcpy(plain_bytes, mbuf_begin(group), plain_len);
    int rc = P2PE_Magdata(group);
    if (rc != 0) {
        mbuf_clear(group);
        mbuf_concat(group, plain_bytes, plain_len);
    }
    explicit_bzero(plain_bytes, sizeof plain_bytes);
    if (rc == 0) {
        VQX_LOG("%sEncrypted the response\n");
        if (mbuf_append(body, group) != 0) {
            VQX_LOG("%sBuildCardStatus Buffer overflow 2 prevented.\n");
            return 0xE6;
        }
        return 0;
    }
    if (rc != 1)
        VQX_LOG("%sFailed to encrypt the response, error %d\n", rc);
    if (!Environment.sred_enforced && mbuf_append(body, group) != 0) {
        VQX_LOG("%sBuildCardStatus Buffer overflow 3 prevented.\n");
        return 0xE6;
    }
    return 0;
}

/* The card status message without its template into body: 0, or the status
 * word's SW2 of the failure. */
uint8_t build_body(mbuf *body, mbuf *group)
{
    const uint8_t status[2] = {ICC_Status, MAG_Status};
    if (TLV_Append(body, "\x48", status, 2) < 0) {
        VQX_LOG("%sTLV_Append tag 48 ERROR\n");
        return 0xE1;
    }
    if (ICC_ATR_Reporting && ICC_ATR_Len > 0 && TLV_Append(body, "\x63", ICC_ATR, ICC_ATR_Len) < 0) {
        VQX_LOG("%sTLV_Append tag 63 ERROR\n");
        return 0xE1;
    }
    struct TrackRow {
        int track;
        uint8_t report, held;
        const char *standard, *jis;
        const char *text;
    };
    const TrackRow rows[2] = {
        {1, 0x04, 0x02, "\x5F\x21", "\xDF\xA1\x21", MAG_Track1},
        {2, 0x08, 0x04, "\x5F\x22", "\xDF\xA1\x22", MAG_Track2},
    };
    /* The group's bytes up to here are track 1's element (0: none). */
    uint32_t track1_end = 0;
    for (const TrackRow &r : rows) {
        if (!(MAG_Event_Reporting & r.report) || !(MAG_Status & r.held))
            continue;
        if (msrEncode != 1 && msrEncode != 2) {
            VQX_LOG("%sTrack%d unknown decode case.\n", r.track);
            continue;
        }
        if (TLV_Append(group, msrEncode == 1 ? r.standard : r.jis, r.text,
                       (uint32_t)strlen(r.text)) < 0) {
            VQX_LOG("%sTLV_Append tag %s ERROR\n", r.track == 1 ? "5F21/DFA121" : "5F22/DFA122");
            return 0xE1;
        }
        if (r.track == 1)
            track1_end = (uint32_t)mbuf_size(group);
    }
    if ((MAG_Event_Reporting & 0x20) && GetJMupsSupport()) {
        track1_end = 0;
        mbuf_clear(group);
        if (mbuf_concat(group, MAG_Track2, (uint32_t)strlen(MAG_Track2)) != 0) {
            VQX_LOG("%sCouldn't insert raw T2 data into buffer\n");
            return 0xE1;
        }
    }
    if (mbuf_size(group) > 0) {
        if ((MAG_Status & 0x04) && checkTrack2Exclusions()) {
            VQX_LOG("%sTrack2 data matches secure SRED exclusion list, no encryption "
                    "required.\n");
            /* Under SRED the list frees only the accounts it names: a track 1
             * of another account leaves encrypted, or not at all. */
            if (Environment.sred_enforced && track1_end > 0 && !track1_excluded()) {
                uint8_t *bytes = static_cast<uint8_t *>(mbuf_begin(group));
                uint32_t size = (uint32_t)mbuf_size(group);
                if (mbuf_concat(body, bytes + track1_end, size - track1_end) != 0) {
                    VQX_LOG("%sBuildCardStatus Buffer overflow 1 prevented.\n");
                    return 0xE6;
                }
                explicit_bzero(bytes + track1_end, size - track1_end);
                mbuf_updatesize(group, track1_end);
                uint8_t sw2 = append_encrypted(body, group);
                if (sw2 != 0)
                    return sw2;
            } else if (mbuf_append(body, group) != 0) {
                VQX_LOG("%sBuildCardStatus Buffer overflow 1 prevented.\n");
                return 0xE6;
            }
        } else {
            uint8_t sw2 = append_encrypted(body, group);
            if (sw2 != 0)
                return sw2;
        }
    }
    /* Track 3 is never encrypted: under SRED it stays in the terminal. */
    if ((MAG_Event_Reporting & 0x10) && (MAG_Status & 0x08) && !Environment.sred_enforced) {
        if (msrEncode != 1 && msrEncode != 2) {
            VQX_LOG("%sTrack3 unknown decode case.\n");
        } else if (TLV_Append(body, msrEncode == 1 ? "\x5F\x23" : "\xDF\xA1\x23", MAG_Track3,
                              (uint32_t)strlen(MAG_Track3)) < 0) {
            VQX_LOG("%sBuildCardStatus Buffer overflow 4 prevented.\n");
            return 0xE6;
        }
    }
    if ((MAG_Event_Reporting & 0x28) && (MAG_Status & 0x04) && msrEncode == 1) {
        size_t n = strlen(MAG_Track2);
        if (n >= sizeof OP_Track2) {
            VQX_LOG("%sBuildCardStatus Buffer overflow 5 prevented.\n");
            return 0xE6;
        }
        explicit_bzero(OP_Track2, sizeof OP_Track2);
        memcpy(OP_Track2, MAG_Track2, n);
        std::string masked = masked_ABA(MAG_Track2);
        if (masked.empty()) {
            /* No separator: keep only what a non-standard track shows. */
            masked = MAG_Track2;
            for (size_t i = 4; i + 4 < masked.size(); i++)
                masked[i] = '*';
        }
        VQX_LOG("%sMAG DATA: Masked Track2 %s\n", masked.c_str());
        if (TLV_Append(body, "\xDF\xAE\x22", masked.data(), (uint32_t)masked.size()) < 0) {
            VQX_LOG("%sTLV_Append tag 5F22 (masked) ERROR\n");
            return 0xE1;
        }
    } else {
        VQX_LOG("%sNo masked track2 data; MAG_Event_Reporting = %02X, MAG_Status = %02X, "
                "msrEncode = %d.\n",
                MAG_Event_Reporting, MAG_Status, msrEncode);
    }
    return 0;
}

} // namespace

void BuildCardStatus(ResponseBlock *resp)
{
    static uint8_t body_bytes[1024];
    static uint8_t group_bytes[1024];
    mbuf body = {MBUF_BUFFER, 1, 0, sizeof body_bytes, body_bytes};
    mbuf group = {MBUF_BUFFER, 1, 0, sizeof group_bytes, group_bytes};
    uint8_t sw2 = build_body(&body, &group);
    if (sw2 == 0) {
        mbuf out = {MBUF_BUFFER, 1, 0, sizeof resp->data, resp->data};
        if (TLV_Append(&out, "\xE1", body_bytes, (uint32_t)mbuf_size(&body)) < 0) {
            VQX_LOG("%sTLV_Append DOL ERROR\n");
            sw2 = 0xE6;
            resp->len = 0;
        } else {
            resp->len = (int32_t)mbuf_size(&out);
        }
    }
    if (sw2 == 0) {
        enableTxTagMasking();
        set_sw(resp, 0x90, 0x00);
    } else {
        explicit_bzero(resp->data, sizeof resp->data);
        resp->len = 0;
        set_sw(resp, 0x9F, sw2);
    }
    /* The tracks and every copy go, whether the message was built or not. */
    explicit_bzero(body_bytes, sizeof body_bytes);
    explicit_bzero(group_bytes, sizeof group_bytes);
    ForgetMAGData();
}
