/*
 * Device queries and small common functions of the application core (see
 * utils.h). Every function runs on the calling thread; the module keeps no
 * state beyond the identity records filled at start-up.
 */
#include "src/utils.h"

#include "core/tavix-system.h"
#include "core/timestamp.h"
#include "platform/device.h"
#include "platform/root.h"
#include "platform/rtc_dev.h"
#include "src/Retail_API.h"
#include "src/logging.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/rtc.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Nine bytes is the least GetTruncatedSerialNumber accepts: eight characters and the NUL.
char SerialNumber[9] = "";
char OSName[16] = "";
char OSVer[16] = "";

// Both lists have the form check_disallowed_chars takes as allowed: punctuation only, since
// letters and digits pass there anyway. They differ in the '/', which a path may hold and a single
// file name may not.
const char DIR_WHITELIST[] = "-_./";
const char FILE_WHITELIST[] = "-_.";

namespace {

constexpr size_t kSerialLength = 10;
constexpr size_t kTruncatedSerialLength = 8;
constexpr size_t kCopyBlock = 4096;
constexpr size_t kMaxCopyPath = 255;
// update_hostname may add "-" and up to ten serial characters to a name of this length: 244 + 1 +
// 10 = 255.
constexpr size_t kMaxHostname = 244;

/* ------------------------------------------------------------------------- */
/* /proc/cpuinfo                                                             */
/* ------------------------------------------------------------------------- */

/* Results of reading /proc/cpuinfo, as the identity readers return them. */
enum CpuinfoResult { CPUINFO_OK = 0, CPUINFO_NO_READER = 1, CPUINFO_CLOSE_FAILED = 2 };

/* Reads /proc/cpuinfo through /bin/cat and hands each line to take() until it
 * returns true; the rest is drained unread so that cat ends normally. Lines are
 * echoed with "cpuinfo: " while they are taken when echo is set. */
template <typename Take>
int read_cpuinfo(bool echo, Take take)
{
    FILE *in = tavix_popen("/bin/cat", "cat", "/proc/cpuinfo", nullptr);
    if (in == nullptr)
        return CPUINFO_NO_READER;
    // fgets hands over a line longer than 511 characters in pieces, and take() sees each piece as
    // a line of its own.
    char line[512];
    bool done = false;
    while (fgets(line, sizeof line, in) != nullptr) {
        if (done)
            continue;
        if (echo)
            log_printf("cpuinfo: %s", line);
        done = take(line);
    }
    // A non-zero status overrides a value take() has already stored: the identity readers return
    // the error and leave the value unused.
    int status = tavix_pclose(in);
    if (status != 0) {
        log_printf("pclose cpuinfo: status %d\n", status);
        return CPUINFO_CLOSE_FAILED;
    }
    return CPUINFO_OK;
}

/* The value of a "Name : value" line: what follows the first ':' and its blank,
 * without the line end. */
std::string cpuinfo_value(const char *line)
{
    // Only one blank after the colon is skipped, so "Serial : 00ab\n" gives "00ab", while a second
    // blank would stay in the value. A line without a colon gives an empty value, not an error.
    const char *colon = strchr(line, ':');
    if (colon == nullptr)
        return "";
    const char *value = colon + 1;
    if (*value == ' ')
        value++;
    return std::string(value, strcspn(value, "\r\n"));
}

/* The value of the first line naming key; *found tells whether there was one
 * (value is left as it was when not). */
int read_cpuinfo_field(const char *key, bool echo, std::string *value, bool *found)
{
    *found = false;
    return read_cpuinfo(echo, [&](const char *line) {
        // The key may stand anywhere in the line, the value included, and the first such line
        // wins.
        if (strstr(line, key) == nullptr)
            return false;
        *value = cpuinfo_value(line);
        *found = true;
        return true;
    });
}

/* The first "Serial" value, "" when there is none. */
int read_serial(std::string *serial)
{
    // The flag is dropped here: without a Serial line the string stays empty as the caller made
    // it, so a missing line and an empty value look the same to the callers.
    bool found;
    return read_cpuinfo_field("Serial", true, serial, &found);
}

// Copies as much of text as fits and always ends it with a NUL; a longer text is cut without
// notice, ten characters into nine bytes becoming eight. size must be at least 1, because size - 1
// would wrap around at 0; the callers check that first.
void copy_text(char *dst, size_t size, const std::string &text)
{
    size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

/* ------------------------------------------------------------------------- */
/* Certificates                                                              */
/* ------------------------------------------------------------------------- */

/* The log lines of the certificate readers, each with the time prefix and the
 * certificate's path as arguments (the path is not shown by all). */
struct CertMessages {
    const char *no_file;
    const char *unreadable;
    // Also used when the field is there but cannot be converted to UTF-8, and by
    // get_cert_common_name for a name with a zero byte inside.
    const char *no_field;
};

// The format must take the time prefix as its first %s. A format with no second %s just leaves the
// path argument unused.
void log_cert_fault(const char *format, const char *path)
{
    log_printf(format, log_prefix().text, path);
}

/* Reads the subject field nid of the first PEM certificate of path, as UTF-8;
 * false, with the fitting message logged, when it cannot. */
bool cert_subject_field(const char *path, int nid, const CertMessages &messages,
                        std::string *value)
{
    FILE *f = vqx_fopen(path, "re");
    if (f == nullptr) {
        log_cert_fault(messages.no_file, path);
        return false;
    }
    // The certificate is held in memory from here on, so the file can be closed before the result
    // is looked at. cert belongs to this function and is freed below on the way out.
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (cert == nullptr) {
        log_cert_fault(messages.unreadable, path);
        return false;
    }
    bool found = false;
    // subject, and the entry data taken from it, point into cert, so the text has to be copied to
    // value before X509_free.
    const X509_NAME *subject = X509_get_subject_name(cert);
    // Starting after index -1 searches from the first entry; with several entries of this kind the
    // first one counts. A negative result means there is none.
    int at = subject != nullptr ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
    if (at >= 0) {
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        unsigned char *utf8 = nullptr;
        // The conversion allocates utf8 and returns its length in bytes. The length is used rather
        // than a NUL because the text may hold zero bytes. On failure utf8 stays null, which
        // OPENSSL_free accepts.
        int n = data != nullptr ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
        if (n >= 0) {
            value->assign(reinterpret_cast<const char *>(utf8), (size_t)n);
            found = true;
        }
        OPENSSL_free(utf8);
    }
    X509_free(cert);
    if (!found)
        log_cert_fault(messages.no_field, path);
    return found;
}

/* ------------------------------------------------------------------------- */
/* Clock                                                                     */
/* ------------------------------------------------------------------------- */

bool valid_bcd(uint8_t byte)
{
    // Each half of the byte must be a decimal digit: the mask tests the low one, and anything
    // below 0xA0 has a high one of at most 9. 0x59 passes, 0x5A and 0xA0 do not.
    return (byte & 0x0F) <= 9 && byte < 0xA0;
}

// 0x59 gives 5 * 10 + 9 = 59. The byte must have passed valid_bcd, as other bytes also give a
// number: 0x1A would read as 20.
unsigned from_bcd(uint8_t byte)
{
    return (byte >> 4) * 10u + (byte & 0x0F);
}

// 59 gives 5 << 4 | 9 = 0x59. value must not exceed 99, as 100 would give 0xA0, which is not BCD.
uint8_t to_bcd(unsigned value)
{
    return (uint8_t)((value / 10) << 4 | value % 10);
}

// Returns a descriptor the caller must give back with dev_close, or a negative number once the
// failure is logged.
int open_rtc(void)
{
    int fd = dev_open("/dev/rtc0", O_RDWR);
    if (fd < 0)
        VQX_LOG("%sSetRTC_Alarm: Failed to open /dev/rtc0 Error: %s\n", strerror(errno));
    return fd;
}

/* ------------------------------------------------------------------------- */
/* Files                                                                     */
/* ------------------------------------------------------------------------- */

/* A name beside destination for the copy in progress, unique in the process. */
std::string partial_name(const char *destination)
{
    // The atomic counter keeps threads apart and the process number keeps processes apart: "/a/b"
    // becomes something like "/a/b.part-321-0". Staying in the same folder keeps the later rename
    // within one file system.
    static std::atomic<unsigned> counter{0};
    return std::string(destination) + ".part-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

// The match is on any part of the name, so ".Trash-1000" counts as well as ".Trash".
bool is_trash_name(const char *name)
{
    return strstr(name, ".Trash") != nullptr || strstr(name, ".TemporaryFiles") != nullptr;
}

} // namespace

// Keeps writing until all n bytes are out, since one write may take only part of them. The result
// is below n when a write fails or takes nothing; what was written before that stays written.
size_t write_count(int fd, const void *buffer, size_t n)
{
    const char *data = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    return done;
}

bool write_all(int fd, const void *buffer, size_t n)
{
    return write_count(fd, buffer, n) == n;
}

/* --------------------------------------------------------------------------- */
/* Identity                                                                    */
/* --------------------------------------------------------------------------- */

int GetSerialNumber(char *dst, size_t size)
{
    // Room for all ten characters and the NUL is demanded up front, even though the serial number
    // found may be shorter.
    if (dst == nullptr || size < kSerialLength + 1) {
        VQX_LOG("%sNot enough space for serial number.\n");
        return 1;
    }
    std::string serial;
    int result = read_serial(&serial);
    if (result != CPUINFO_OK)
        return result;
    // Without a serial number the result is still 0 and dst is not touched, so a caller has to
    // empty its buffer beforehand, as update_hostname does, to tell the two cases apart.
    if (!serial.empty()) {
        copy_text(dst, kSerialLength + 1, serial.substr(0, kSerialLength));
        log_printf("Device Serial Number: \"%s\"\n", dst);
    }
    return 0;
}

int GetTruncatedSerialNumber(char *dst, size_t size)
{
    if (dst == nullptr || size < kTruncatedSerialLength + 1) {
        VQX_LOG("%sNo storage space for truncated serial number\n");
        return 1;
    }
    std::string serial;
    int result = read_serial(&serial);
    if (result != CPUINFO_OK)
        return result;
    // No serial number counts as success here too, and dst keeps what it held.
    if (serial.empty())
        return 0;
    // The pieces taken below reach up to the tenth character, so a shorter serial number is
    // refused: "0123456789" gives "12" and "456789", that is "12456789".
    if (serial.size() < kSerialLength) {
        VQX_LOG("%sSerial number \"%s\" too short\n", serial.c_str());
        return 1;
    }
    /* Characters 2, 3 and 5 to 10 of the ten. */
    copy_text(dst, size, serial.substr(1, 2) + serial.substr(4, 6));
    log_printf("Device (Truncated) Serial Number: \"%s\"\n", dst);
    return 0;
}

int GetOSNameVersion(char *name, char *version, size_t namesize, size_t versionsize)
{
    static const char *const fn = "GetOSNameVersion";
    if (name == nullptr || version == nullptr || namesize == 0 || versionsize == 0)
        return 1;
    std::string software;
    bool found;
    // A missing Software line returns 0 and leaves both buffers as they were.
    int result = read_cpuinfo_field("Software", true, &software, &found);
    if (result != CPUINFO_OK || !found)
        return result;

    /* "XXXX-word-Vversion": four characters, the OS word, a letter and the version. */
    size_t first = software.find('-');
    // For "ABCD-linux-V1.2.3" first is 4 and second is 10. When there is no first hyphen, second
    // becomes npos as well, and the check below stops there before it does any arithmetic on the
    // positions.
    size_t second = first == std::string::npos ? first : software.find('-', first + 1);
    // Besides the upper limits, at least one character must follow the second hyphen. That keeps
    // second + 2 within the string, where substr would throw beyond its end.
    if (second == std::string::npos || first > 32 || second - first - 1 > 26 ||
        software.size() - second - 1 > 32 || software.size() - second - 1 < 1) {
        VQX_LOG("%s%s: No space for OS version.\n", fn);
        return 1;
    }
    std::string word = software.substr(first + 1, second - first - 1);
    // "ABCD-linux-V1.2.3" gives the name "ABCD-linux" and the version "1.2.3". A first part
    // shorter than four characters is used whole. Either text is cut without notice when its
    // buffer is too small.
    copy_text(name, namesize, software.substr(0, first < 4 ? first : 4) + "-" + word);
    copy_text(version, versionsize, software.substr(second + 2));
    return 0;
}

int GetHWPartNumber(char *dst, size_t size)
{
    if (dst == nullptr || size == 0)
        return 1;
    // dst is emptied before the search, so unlike in the serial number readers it holds "" when
    // there is no Hardware line or the reading fails.
    memset(dst, 0, size);
    std::string hardware;
    bool found;
    int result = read_cpuinfo_field("Hardware", false, &hardware, &found);
    if (result != CPUINFO_OK || !found)
        return result;
    // A name that does not fit with its NUL is refused rather than cut; copy_text alone would
    // shorten it silently.
    if (hardware.size() + 1 > size) {
        VQX_LOG("%sname_size error\n");
        return 1;
    }
    copy_text(dst, size, hardware);
    VQX_LOG("%sHW Name (%s)\n", dst);
    return 0;
}

int CheckDeviceType(const char *pattern)
{
    if (pattern == nullptr)
        return 0;
    bool found = false;
    int result = read_cpuinfo(false, [&](const char *line) {
        // Both texts must stand on the same line. The search goes on past a Hardware line without
        // the pattern, and an empty pattern matches the first Hardware line.
        found = strstr(line, "Hardware") != nullptr && strstr(line, pattern) != nullptr;
        return found;
    });
    // The answer is also 1 when cat could not be started, so a 1 does not prove that a matching
    // line was seen. A bad exit status of cat does not change the answer.
    return result == CPUINFO_NO_READER || found ? 1 : 0;
}

/* --------------------------------------------------------------------------- */
/* Wake alarm                                                                  */
/* --------------------------------------------------------------------------- */

int Set_RTC_Alarm(int days, int hours, int minutes, int seconds)
{
    int fd = open_rtc();
    if (fd < 0)
        return 1;
    struct rtc_time rtc = {};
    // The offsets count from the clock chip's own time, not from the system time, which may differ
    // from it.
    if (dev_ioctl(fd, RTC_RD_TIME, &rtc) != 0) {
        VQX_LOG("%sSetRTC_Alarm: ioctl RTC_RD_TIME Failed Error: %s\n", strerror(errno));
        dev_close(fd);
        return 1;
    }
    struct tm tm = rtc_time_to_tm(rtc);
    // Lets mktime work out itself whether summer time applies. The chip's fields are read as local
    // time here and turned back with localtime_r, so the same time zone is used in both
    // directions.
    tm.tm_isdst = -1;
    // Adding in seconds and converting back takes care of the carries: 23:30:00 plus one hour
    // becomes 00:30:00 of the next day.
    time_t when = mktime(&tm) + (time_t)days * 86400 + (time_t)hours * 3600 +
                  (time_t)minutes * 60 + seconds;
    localtime_r(&when, &tm);
    rtc = tm_to_rtc_time(tm);
    rtc.tm_wday = -1;
    rtc.tm_yday = -1;
    rtc.tm_isdst = -1;
    if (dev_ioctl(fd, RTC_ALM_SET, &rtc) != 0) {
        VQX_LOG("%sSetRTC_Alarm: ioctl RTC_ALM_SET Failed Error %d: %s\n", errno,
                strerror(errno));
        dev_close(fd);
        return 1;
    }
    // RTC_ALM_SET only stores the time; the alarm interrupt has to be switched on separately, or
    // the stored time passes without effect.
    if (dev_ioctl_value(fd, RTC_AIE_ON, 0) != 0) {
        VQX_LOG("%sSetRTC_Alarm: ioctl RTC_AIE_ON Failed Error %d: %s\n", errno,
                strerror(errno));
        dev_close(fd);
        return 1;
    }
    dev_close(fd);
    return 0;
}

int Clear_RTC_Alarm(void)
{
    int fd = open_rtc();
    if (fd < 0)
        return 1;
    int result = 0;
    // Only the alarm interrupt is switched off; the stored alarm time is not rewritten.
    if (dev_ioctl_value(fd, RTC_AIE_OFF, 0) != 0) {
        VQX_LOG("%sSetRTC_Alarm: ioctl RTC_AIE_OFF Failed Error: %s\n", strerror(errno));
        result = 1;
    }
    dev_close(fd);
    return result;
}

/* --------------------------------------------------------------------------- */
/* Files                                                                       */
/* --------------------------------------------------------------------------- */

int fd_copy(int in, int out)
{
    // Copies from the current position of in up to its end. Both descriptors stay open and belong
    // to the caller, and nothing is synced here; file_replace does that for file_copy.
    std::vector<char> block(kCopyBlock);
    for (;;) {
        ssize_t r = read(in, block.data(), block.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            VQX_LOG("%sFATAL: Failed to read a data block.\n");
            return 1;
        }
        if (r == 0)
            return 0;
        if (!write_all(out, block.data(), (size_t)r)) {
            VQX_LOG("%sFATAL: Failed to write a data block.\n");
            return 1;
        }
    }
}

// The two sync steps can be exchanged through these pointers: the first serves the folder sync
// after a rename, the second sync_path. The sync of the new content inside file_replace calls
// fsync directly and goes through neither.
int (*file_replace_folder_sync)(int folder_fd) = fsync;
int (*file_sync)(int fd) = fsync;

namespace {

/* Opens path read-only (a folder too) and hands the descriptor to sync. */
bool open_and_sync(const char *path, int (*sync)(int fd))
{
    // Read-only is enough for fsync, and a folder cannot be opened for writing at all.
    int fd = vqx_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = sync(fd) == 0;
    close(fd);
    return ok;
}

/* Puts the folder entry of path on the disk: a rename is only durable once
 * its folder is synced. */
bool sync_folder_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x". The middle case needs its
    // own branch, as cutting at the slash would leave an empty path.
    std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    return open_and_sync(folder.c_str(), file_replace_folder_sync);
}

} // namespace

bool sync_path(const char *path)
{
    return open_and_sync(path, file_sync);
}

// write() fills the descriptor it is given and returns false to give up; it must not close it, as
// the sync and the close follow here. REPLACE_SYNC_FAILED differs from the other failures: the new
// content is already in place under path, only its survival of a power cut is not assured.
ReplaceResult file_replace(const char *path, const std::function<bool(int fd)> &write,
                           mode_t mode)
{
    /* The new content is written beside the file, put on the disk and only then
     * renamed over it: a failure, or a power cut, leaves the old file as it was,
     * never an empty or short one. */
    std::string partial = partial_name(path);
    // O_EXCL makes the call fail if the name exists, so a leftover of an earlier run is never
    // written into. The new file gets its permissions from mode, not from the file it replaces.
    int out = vqx_open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (out < 0)
        return REPLACE_CREATE_FAILED;
    bool written = write(out) && fsync(out) == 0;
    // The close runs whether or not the writing succeeded, and its failure counts as a failed
    // write because some file systems report write errors only then.
    if (close(out) != 0)
        written = false;
    ReplaceResult result = REPLACE_DONE;
    if (!written)
        result = REPLACE_WRITE_FAILED;
    else if (vqx_rename(partial.c_str(), path) != 0)
        result = REPLACE_RENAME_FAILED;
    if (result != REPLACE_DONE) {
        vqx_unlink(partial.c_str());
        return result;
    }
    /* Without this a power cut may bring the old file back after the caller
     * went on (a DUKPT block whose counter was already handed out). */
    return sync_folder_of(path) ? REPLACE_DONE : REPLACE_SYNC_FAILED;
}

int open_host_file(const char *path, int flags, mode_t mode)
{
    // Without O_NONBLOCK, opening a named pipe could wait for its other end, and without O_NOCTTY
    // a terminal could become the controlling one. Both matter because the kind of file is known
    // only after the open.
    int fd = vqx_open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    // The check is made on the open descriptor, so it concerns the very file that will be read,
    // even if the path is replaced meanwhile. Anything but a regular file gives EINVAL; a regular
    // one is set back to blocking before it is returned.
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err == 0)
        return fd;
    // close may change errno, so the reason is kept in err and put back for the caller.
    close(fd);
    errno = err;
    return -1;
}

namespace {

int (*hash_open)(const char *path, int flags, mode_t mode) = open_host_file;
ssize_t (*hash_read)(int fd, void *buf, size_t count) = read;

} // namespace

// A null argument puts the default back. The pointers have no lock, so they must not be changed
// while another thread is in sha256_host_file.
void sha256_host_file_set_io(int (*open_fn)(const char *path, int flags, mode_t mode),
                             ssize_t (*read_fn)(int fd, void *buf, size_t count))
{
    hash_open = open_fn ? open_fn : open_host_file;
    hash_read = read_fn ? read_fn : read;
}

int sha256_host_file(const char *path, const void *prefix, size_t prefix_length,
                     uint8_t digest[32], long *read_bytes)
{
    *read_bytes = 0;
    int fd = hash_open(path, O_RDONLY, 0);
    if (fd < 0)
        return SHA256_FILE_UNOPENED;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // A failed allocation or set-up only clears ok: the read loop is then skipped and the common
    // end below still closes the file and reports SHA256_FILE_FAILED. The prefix goes into the
    // digest before the file's first byte but is not counted in read_bytes.
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              (prefix_length == 0 || EVP_DigestUpdate(ctx, prefix, prefix_length) == 1);
    int result = 0;
    uint8_t chunk[16384];
    while (ok) {
        ssize_t n = hash_read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = SHA256_FILE_UNREAD;
            break;
        }
        *read_bytes += n;
        ok = EVP_DigestUpdate(ctx, chunk, static_cast<size_t>(n)) == 1;
    }
    // Kept so that after SHA256_FILE_UNREAD the caller finds the errno of the failed read, not one
    // left by the clean-up.
    int err = errno;
    close(fd);
    unsigned int length = 0;
    // The test of result comes first so that a read error keeps its own code. digest is to be used
    // only when 0 is returned; read_bytes then holds the file's full length, and otherwise what
    // was read up to the failure.
    if (result == 0 && !(ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 32))
        result = SHA256_FILE_FAILED;
    EVP_MD_CTX_free(ctx);
    errno = err;
    return result;
}

bool host_file_readable(const char *path)
{
    // Readability is tested by really opening the file, so a folder, pipe or device gives false
    // whatever its permissions.
    int fd = open_host_file(path, O_RDONLY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int file_copy(const char *source, const char *destination, mode_t mode)
{
    if (source == nullptr || destination == nullptr)
        return 1;
    struct stat st;
    // Only the success of the call matters: the copy's permissions come from mode, not from the
    // source.
    if (vqx_stat(source, &st) != 0) {
        VQX_LOG("%sFATAL: Failed to obtain file information %s.\n", source);
        return 1;
    }
    int in = vqx_open(source, O_RDONLY);
    if (in < 0) {
        VQX_LOG("%sFATAL: Failed to open input file.\n");
        return 1;
    }
    bool copy_failed = false;
    ReplaceResult r = file_replace(destination, [&](int out) {
        // The flag tells a failed copy, which is already logged, from a failed sync or close,
        // which still needs its message below.
        copy_failed = fd_copy(in, out) != 0; /* fd_copy logs its own failure */
        return !copy_failed;
    }, mode);
    close(in);
    if (r == REPLACE_CREATE_FAILED || r == REPLACE_RENAME_FAILED)
        VQX_LOG("%sFATAL: Failed to create output file: %s\n", destination);
    else if (r == REPLACE_WRITE_FAILED && !copy_failed)
        VQX_LOG("%sFATAL: Failed to write a data block.\n");
    // A failed folder sync also returns 1, although the destination already has the new content by
    // then.
    return r == REPLACE_DONE ? 0 : 1;
}

const char *get_file_name(const char *path)
{
    if (path == nullptr)
        return nullptr;
    // The result points into path and lives only as long as it does. "/a/b.txt" gives "b.txt"; a
    // path ending in '/' gives an empty name.
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

int file_copy_to_dir(const char *path, const char *folder)
{
    if (path == nullptr || folder == nullptr)
        return 1;
    std::string destination = folder;
    // An empty folder also gets the slash, so it stands for the root folder.
    if (destination.empty() || destination.back() != '/')
        destination += '/';
    destination += get_file_name(path);
    if (destination.size() > kMaxCopyPath) {
        VQX_LOG("%sFATAL: Failed to create output file: %s\n", destination.c_str());
        return 1;
    }
    return file_copy(path, destination.c_str());
}

int delete_file(const char *path)
{
    return path != nullptr ? vqx_unlink(path) : -1;
}

namespace {

/* nftw has no user argument: whether the walk's top folder stays, and whether
 * every removal succeeded. */
bool g_keep_top;
// Being shared by the whole process, these two flags allow only one remove_tree at a time.
bool g_removed_all;

// Returns 0 even after a failed removal, because any other value would end the walk; the rest is
// still removed and the failure is remembered in g_removed_all.
int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw)
{
    if (ftw->level == 0 && g_keep_top)
        return 0;
    if (remove(path) != 0)
        g_removed_all = false;
    return 0;
}

} // namespace

int remove_tree(const char *path, bool keep_folder)
{
    if (path == nullptr)
        return 1;
    std::string rooted = vqx_path(path);
    g_keep_top = keep_folder;
    g_removed_all = true;
    // FTW_DEPTH visits a folder after its contents, so it is empty when its turn comes. FTW_PHYS
    // does not follow symbolic links: the link goes and its target stays. nftw keeps at most 16
    // folders open; it fails here when, for example, the path does not exist.
    if (nftw(rooted.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        return 1;
    return g_removed_all ? 0 : 1;
}

char *trim_whitespace(char *text)
{
    if (text == nullptr)
        return nullptr;
    char *start = text;
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return.
    while (*start == ' ' || (*start >= '\t' && *start <= '\r'))
        start++;
    size_t n = strlen(start);
    while (n > 0 && (start[n - 1] == ' ' || (start[n - 1] >= '\t' && start[n - 1] <= '\r')))
        n--;
    // The text moves to the front of its own buffer, so the pointer the caller holds stays good;
    // memmove is needed because the two areas may overlap. "  ab \n" starts at 2 with n cut from 4
    // to 2 and becomes "ab"; a text of blanks only becomes "".
    memmove(text, start, n);
    text[n] = '\0';
    return text;
}

/* --------------------------------------------------------------------------- */
/* Date and time                                                               */
/* --------------------------------------------------------------------------- */

int set_datetime(const uint8_t *date, const uint8_t *time)
{
    // Here and in get_datetime 1 means success and 0 failure, the reverse of the file functions
    // above. The arrays hold three BCD bytes each: year, month, day and hour, minute, second.
    if (date == nullptr || time == nullptr) {
        VQX_LOG("%sset_datetime() - MULL pointer(s) given\n");
        return 0;
    }
    // The digits must be checked before the ranges: an hour of 0x1A would convert to 20 and pass
    // as valid.
    for (int i = 0; i < 3; i++) {
        if (!valid_bcd(date[i])) {
            VQX_LOG("%sset_datetime() - Invalid EMV format data given in date, index %i\n", i);
            return 0;
        }
        if (!valid_bcd(time[i])) {
            VQX_LOG("%sset_datetime() - Invalid EMV format data given in time, index %i\n", i);
            return 0;
        }
    }
    struct Range {
        const char *name;
        unsigned value, low, high;
    };
    // The order of the rows decides which field is named when several are wrong. Seconds go up to
    // 60 for a leap second. The day is checked against 31 only, whatever the month.
    const Range ranges[] = {
        {"year", from_bcd(date[0]), 0, 99},  {"hour", from_bcd(time[0]), 0, 23},
        {"month", from_bcd(date[1]), 1, 12}, {"minute", from_bcd(time[1]), 0, 59},
        {"day", from_bcd(date[2]), 1, 31},   {"seconds", from_bcd(time[2]), 0, 60},
    };
    for (const Range &r : ranges) {
        if (r.value < r.low || r.value > r.high) {
            VQX_LOG("%sset_datetime() - %s value out of range\n", r.name);
            return 0;
        }
    }
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 2000 + from_bcd(date[0]),
             from_bcd(date[1]), from_bcd(date[2]), from_bcd(time[0]), from_bcd(time[1]),
             from_bcd(time[2]));
    VQX_LOG("%sset_datetime() - command line '%s'\n", text);
    if (tavix_system("/bin/date", "date", "-s", text, nullptr) != 0) {
        VQX_LOG("%sset_datetime() - Couldn't set system time\n");
        return 0;
    }
    // The system clock has to be set first, as hwclock -w copies it to the hardware clock. If this
    // step fails, the result is 0 although the system time has already changed.
    if (tavix_system("/sbin/hwclock", "hwclock", "-w", nullptr) != 0) {
        VQX_LOG("%sset_datetime() - Couldn't set hardware clock\n");
        return 0;
    }
    return 1;
}

int get_datetime(uint8_t *date, uint8_t *time)
{
    if (date == nullptr || time == nullptr) {
        VQX_LOG("%sget_datetime() - NULL pointer(s) given\n");
        return 0;
    }
    time_t now = (time_t)(timestamp_getrealtime() / 1000000000);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr)
        return 0;
    struct Check {
        bool ok;
        const char *message;
    };
    // tm_year counts from 1900, so 100 to 199 are the years 2000 to 2099, the only ones whose last
    // two digits are unambiguous in one BCD byte.
    const Check checks[] = {
        {tm.tm_year >= 100 && tm.tm_year <= 199,
         "%sget_datetime() - Invalid year (not from 2000-2099)\n"},
        {tm.tm_mon >= 0 && tm.tm_mon <= 11, "%sget_datetime() - Invalid month\n"},
        {tm.tm_mday >= 1 && tm.tm_mday <= 31, "%sget_datetime() - Invalid day of month\n"},
        {tm.tm_hour >= 0 && tm.tm_hour <= 23, "%sget_datetime() - Invalid hour\n"},
        {tm.tm_min >= 0 && tm.tm_min <= 59, "%sget_datetime() - Invalid minute\n"},
        {tm.tm_sec >= 0 && tm.tm_sec <= 60, "%sget_datetime() - Invalid second\n"},
    };
    // All checks come before the first store, so date and time are untouched when 0 is returned.
    for (const Check &c : checks) {
        if (!c.ok) {
            log_printf(c.message, log_prefix().text);
            return 0;
        }
    }
    // For 2024 tm_year is 124, which leaves 24 and is stored as 0x24. The month is raised by one
    // because tm_mon starts at 0.
    date[0] = to_bcd((unsigned)tm.tm_year - 100);
    date[1] = to_bcd((unsigned)tm.tm_mon + 1);
    date[2] = to_bcd((unsigned)tm.tm_mday);
    time[0] = to_bcd((unsigned)tm.tm_hour);
    time[1] = to_bcd((unsigned)tm.tm_min);
    time[2] = to_bcd((unsigned)tm.tm_sec);
    return 1;
}

/* --------------------------------------------------------------------------- */
/* Certificates                                                                */
/* --------------------------------------------------------------------------- */

int get_cert_common_name(const char *path, char *dst, size_t size)
{
    static const CertMessages messages = {
        "%sError: Failed to open file %s\n",
        "%sError: Failed to read from certificate: %s\n",
        "%sError: No common name found in certificate: %s\n",
    };
    std::string name;
    if (path == nullptr || dst == nullptr || size == 0 ||
        !cert_subject_field(path, NID_commonName, messages, &name))
        return 1;
    /* A name with a zero byte inside would read as its first part only. */
    if (name.find('\0') != std::string::npos) {
        log_cert_fault(messages.no_field, path);
        return 1;
    }
    // A name longer than the buffer is cut without notice and still returns 0.
    copy_text(dst, size, name);
    return 0;
}

int keySignMainUserOrganisationIs(const char *name)
{
    static const CertMessages messages = {
        "%sCouldn't open keysign-zazu-zavu.crt\n",
        "%sFailed to read from keysign-zazu-zavu.crt\n",
        "%sNo Organisation name found in keysign-zazu-zavu.crt\n",
    };
    std::string organisation;
    // The certificate is read again at each call. The name must match in full, including case; a
    // certificate that cannot be read, or a null name, gives 0.
    return cert_subject_field("/usr/local/share/certs/keysign-zazu-zavu.crt",
                              NID_organizationName, messages, &organisation) &&
                   name != nullptr && organisation == name
               ? 1
               : 0;
}

int HsmCertOrganisationContains(const char *text)
{
    static const CertMessages messages = {
        "%sCouldn't open hsm.crt\n",
        "%sFailed to read from hsm.crt\n",
        "%sNo Organisation name found in hsm.crt\n",
    };
    // An empty text is refused because find would report it in any organisation name.
    if (text == nullptr || text[0] == '\0') {
        VQX_LOG("%s%s: Incorrect input parameter\n", "HsmCertOrganisationContains");
        return 0;
    }
    std::string organisation;
    return cert_subject_field("/usr/local/share/certs/HSM.crt", NID_organizationName, messages,
                              &organisation) &&
                   organisation.find(text) != std::string::npos
               ? 1
               : 0;
}

/* --------------------------------------------------------------------------- */
/* Text                                                                        */
/* --------------------------------------------------------------------------- */

int checkLUHN(const char *digits)
{
    if (digits == nullptr)
        return 0;
    unsigned sum = 0;
    bool twice = false;
    // Runs from the last digit, which is not doubled, to the first, doubling every second one. For
    // "59" that is 9, then 5 doubled to 10 and reduced to 1, in total 10, so the result is 1. An
    // empty string has the sum 0 and also gives 1.
    for (size_t i = strlen(digits); i-- > 0; twice = !twice) {
        if (digits[i] < '0' || digits[i] > '9')
            return 0;
        unsigned d = (unsigned)(digits[i] - '0');
        // Taking 9 from a two-digit product equals adding its digits: 7 doubled is 14, and both
        // ways give 5.
        if (twice)
            d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    return sum % 10 == 0 ? 1 : 0;
}

int check_disallowed_chars(const char *text, const char *allowed)
{
    // 1 means the text is not acceptable, and a null or empty text counts as such.
    if (text == nullptr || text[0] == '\0')
        return 1;
    for (const char *p = text; *p != '\0'; p++) {
        char c = *p;
        // The ranges are spelled out so that the locale has no say; a byte above 0x7F passes only
        // if allowed lists it.
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (allowed == nullptr || strchr(allowed, c) == nullptr))
            return 1;
    }
    return 0;
}

namespace {

// With character_encoding 1 the bytes 0x80 to 0xBF are UTF-8 continuation bytes and do not start a
// character; with any other setting each byte counts as one.
bool starts_character(unsigned char byte)
{
    return character_encoding != 1 || byte < 0x80 || byte > 0xBF;
}

} // namespace

int get_char_num(const char *text)
{
    if (text == nullptr)
        return 0;
    int count = 0;
    for (const char *p = text; *p != '\0'; p++)
        if (starts_character((unsigned char)*p))
            count++;
    return count;
}

int get_bytes_for_char_num(const char *text, int *count)
{
    if (text == nullptr || count == nullptr)
        return 0;
    int wanted = *count;
    int counted = 0;
    size_t n = 0;
    for (; text[n] != '\0'; n++) {
        if (starts_character((unsigned char)text[n])) {
            // Stopping only where the next character starts keeps the last one whole. With
            // encoding 1, "aéb" and a count of 2 give 3 bytes: one for the a, two for the é. A
            // shorter text ends the loop first, and *count is lowered to what it holds.
            if (counted == wanted)
                break;
            counted++;
        }
    }
    *count = counted;
    return (int)n;
}

int strendswith(const char *text, const char *suffix)
{
    if (text == nullptr || suffix == nullptr)
        return 0;
    size_t n = strlen(text), m = strlen(suffix);
    // The length test comes first, as the pointer would otherwise land before the start of text.
    // An empty suffix matches any text.
    return m <= n && memcmp(text + n - m, suffix, m) == 0 ? 1 : 0;
}

int64_t GetEpoch(void)
{
    return timestamp_getrealtime() / 1000000000;
}

/* --------------------------------------------------------------------------- */
/* USB volume and host name                                                    */
/* --------------------------------------------------------------------------- */

int remove_trash_folders(const char *folder)
{
    if (folder == nullptr)
        return 0;
    std::string rooted = vqx_path(folder);
    struct dirent **entries = nullptr;
    int n = scandir(rooted.c_str(), &entries, nullptr, alphasort);
    if (n < 0)
        return 0;
    std::vector<std::string> trash;
    for (int i = 0; i < n; i++) {
        const char *name = entries[i]->d_name;
        struct stat st;
        // lstat does not follow links, so a symbolic link to a folder is kept even when its name
        // matches.
        bool dir = lstat((rooted + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (dir && is_trash_name(name)) {
            VQX_LOG("%sfilter-remove: %s\n", name);
            trash.push_back(name);
        } else {
            VQX_LOG("%sfilter-keep: %s\n", name);
        }
        // scandir allocates each entry as well as the array; the name is copied into trash before
        // its entry is freed.
        free(entries[i]);
    }
    free(entries);
    for (auto it = trash.rbegin(); it != trash.rend(); ++it) {
        // Built from the folder as given, not from the rooted path used for listing it above.
        std::string path = std::string(folder) + "/" + *it;
        VQX_LOG("%sRemoving: %s\n", path.c_str());
        tavix_system("/bin/rm", "rm", "-rf", path.c_str(), nullptr);
    }
    return 0;
}

int update_hostname(void)
{
    std::string name;
    FILE *in = tavix_popen("/bin/hostname", "hostname", nullptr);
    if (in != nullptr) {
        char line[256];
        if (fgets(line, sizeof line, in) != nullptr)
            name = line;
        // The remaining output is read and dropped so that the program can finish before the pipe
        // is closed.
        while (fgets(line, sizeof line, in) != nullptr) {
        }
        tavix_pclose(in);
    }
    if (name.empty()) {
        VQX_LOG("%sFailed to get current hostname. Defaulting to tavix.\n");
        name = "tavix";
    }
    // Shortened before the suffix is added, so that the serial number at the end is never what
    // gets cut.
    if (name.size() > kMaxHostname)
        name.resize(kMaxHostname);
    size_t lf = name.find('\n');
    if (lf == 0) {
        VQX_LOG("%sCurrent hostname not found. Defaulting to tavix.\n");
        name = "tavix";
    } else if (lf != std::string::npos) {
        name.erase(lf, 1);
    }

    char serial[32] = "";
    // Without a serial number the name is still set, only without a suffix.
    if (GetSerialNumber(serial, sizeof serial) == 0 && serial[0] != '\0') {
        std::string suffix = std::string("-") + serial;
        // Eleven is the length of "-" and ten serial characters. "tavix-0123456789" has 16
        // characters, so the search starts at 5 and finds the suffix: the name is complete and
        // nothing is set. Without this test each call would add the serial number again.
        size_t from = name.size() > 11 ? name.size() - 11 : 0;
        if (name.find(suffix, from) != std::string::npos)
            return 0;
        name += suffix;
    }
    int status = tavix_system("/sbin/tavix-net", "tavix-net", "--hostname", name.c_str(),
                              nullptr);
    if (status != 0) {
        VQX_LOG("%sFailed to set hostname to - %s. Error - %d\n", name.c_str(), status);
        return 1;
    }
    return 0;
}

/* --------------------------------------------------------------------------- */
/* Finding files                                                               */
/* --------------------------------------------------------------------------- */

bool find_files(std::vector<const char *> argv, std::vector<std::string> &out)
{
    out.clear();
    // argv is taken by value so that the closing null can be added without changing the caller's
    // list. Its first element is the program name, not an option.
    argv.push_back(nullptr);
    // Output still waiting in the stdout buffer is written before a child process starts, so that
    // a forked copy of the buffer cannot print it a second time.
    fflush(stdout);
    FILE *p = tavix_popen_argv("r", "/usr/bin/find", const_cast<char *const *>(argv.data()));
    if (p == nullptr) {
        VQX_LOG("%stavix_popen disaster!\n");
        return false;
    }
    char *line = nullptr;
    size_t size = 0;
    // getline allocates the buffer and enlarges it as needed, reusing it for each line, so a
    // single free after the loop is enough, also when nothing was read.
    while (getline(&line, &size, p) >= 0) {
        std::string s(line);
        while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
            s.pop_back();
        if (!s.empty())
            out.push_back(vqx_unrooted(s.c_str()));
    }
    free(line);
    // The exit status is not looked at: true means that find was started, and out may be empty or
    // incomplete if it had trouble on the way.
    tavix_pclose(p);
    return true;
}

bool find_named(const char *folder, const char *pattern, std::vector<std::string> &out)
{
    // Only regular files are found, at any depth below folder. The pattern is matched by find
    // against the file name without its path.
    return find_files({"find", folder, "-type", "f", "-name", pattern}, out);
}
