/*
 * Device queries and small common functions of the application core.
 *
 * Serial number, operating-system name and version and hardware name come from
 * /proc/cpuinfo, read through /bin/cat; the clock is read from the system and
 * set through /bin/date and /sbin/hwclock; the real-time-clock wake alarm is set
 * on /dev/rtc0. Besides: file copying, certificate subject checks, the Luhn
 * check, character-set checks of names, UTF-8 aware character counting, removal
 * of trash folders from the USB volume and the device's host name.
 *
 * Every function runs on the calling thread and keeps no state of its own;
 * results are 0 for success unless stated otherwise, and every message goes to
 * the log.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

/* The device identity read at start-up: the 8-character truncated serial
 * number, and the operating-system name and version (16 bytes each). */
extern char SerialNumber[9];
extern char OSName[16];
extern char OSVer[16];

/* Punctuation allowed beside letters and digits in folder and file names. */
extern const char DIR_WHITELIST[];
extern const char FILE_WHITELIST[];

int GetSerialNumber(char *dst, size_t size);
int GetTruncatedSerialNumber(char *dst, size_t size);
int GetOSNameVersion(char *name, char *version, size_t namesize, size_t versionsize);
int GetHWPartNumber(char *dst, size_t size);
int CheckDeviceType(const char *pattern);

int Set_RTC_Alarm(int days, int hours, int minutes, int seconds);
int Clear_RTC_Alarm(void);

/* Replaces the file at path with what write puts into the descriptor it is
 * given (true for success): the new content is written beside the file, synced
 * and renamed over it, and the folder is synced after the rename, so the file
 * is complete, old or new, at every moment, and once REPLACE_DONE is returned
 * a power cut cannot bring the old content back. The file is made with mode
 * (before the umask). Nothing is logged; the result tells which step failed
 * (REPLACE_SYNC_FAILED: the new content is in place but may not survive a
 * power cut). */
enum ReplaceResult {
    REPLACE_DONE = 0,
    REPLACE_CREATE_FAILED,
    REPLACE_WRITE_FAILED,
    REPLACE_RENAME_FAILED,
    REPLACE_SYNC_FAILED,
};
ReplaceResult file_replace(const char *path, const std::function<bool(int fd)> &write,
                           mode_t mode = 0666);
/* How file_replace syncs the folder after its rename: fsync of a descriptor
 * of the folder. Tests replace it to watch or fail the step. */
extern int (*file_replace_folder_sync)(int folder_fd);

/* Puts a file's data, or a folder's entries, on the disk: fsync of an open
 * descriptor. Tests replace it to watch the order of the syncs or fail one. */
extern int (*file_sync)(int fd);
/* file_sync of the file or folder at path: true when done. */
bool sync_path(const char *path);

/* Opens a file whose path a host named (the root in front, links followed),
 * with flags (O_RDONLY, O_RDWR | O_CREAT, ...) and mode for a file it makes.
 * The open never waits -- a FIFO without a writer, a serial line or another
 * device cannot hold the caller -- never makes the file the controlling
 * terminal, and only a regular file is kept: the descriptor (close-on-exec,
 * blocking again for its reads and writes), or -1 with errno, EINVAL for
 * anything that is not a regular file. Every command that opens a path or a
 * file name from a host goes through here. */
int open_host_file(const char *path, int flags, mode_t mode = 0);
/* Whether open_host_file can open path for reading (it is closed again). */
bool host_file_readable(const char *path);

/* The SHA-256 of prefix (prefix_length bytes, may be 0) followed by the whole
 * content of the file at path (opened with open_host_file). The file is read
 * as a stream through one fixed buffer, so a file of any size costs the same
 * memory. 0 with the digest; SHA256_FILE_UNOPENED when the file cannot be
 * opened, SHA256_FILE_UNREAD when a read fails (errno kept for both, *read_bytes
 * holds what was read before), SHA256_FILE_FAILED when the digest fails. */
constexpr int SHA256_FILE_UNOPENED = -1;
constexpr int SHA256_FILE_UNREAD = -2;
constexpr int SHA256_FILE_FAILED = -3;
int sha256_host_file(const char *path, const void *prefix, size_t prefix_length,
                     uint8_t digest[32], long *read_bytes);
/* Tests replace the open and the read that sha256_host_file goes through, to
 * make them fail; nullptr puts back open_host_file and read. */
void sha256_host_file_set_io(int (*open_fn)(const char *path, int flags, mode_t mode),
                             ssize_t (*read_fn)(int fd, void *buf, size_t count));

/* Copies the whole file (a link is followed) into destination, which appears
 * complete or not at all, made with mode. 0 success, 1 failure. */
int file_copy(const char *source, const char *destination, mode_t mode = 0666);
/* Copies from in's position to its end into out. 0, or 1 (logged) on a read
 * or write error. */
int fd_copy(int in, int out);
/* Writes n bytes to fd whole, again after an interruption or a partial
 * write: true, or false when a write fails. write_count gives the bytes
 * written before a failure (n when none). */
bool write_all(int fd, const void *data, size_t n);
size_t write_count(int fd, const void *data, size_t n);
const char *get_file_name(const char *path);
int file_copy_to_dir(const char *path, const char *folder);
int delete_file(const char *path);
/* Removes the folder at path with everything below it (links are removed,
 * never followed); with keep_folder set only what is inside it. 0, or 1 when
 * something could not be removed (the rest is still removed). */
int remove_tree(const char *path, bool keep_folder = false);
char *trim_whitespace(char *text);

/* Date and time in the BCD form of EMV: YY MM DD and HH MM SS. 1 success. */
int set_datetime(const uint8_t *date, const uint8_t *time);
int get_datetime(uint8_t *date, uint8_t *time);

/* The subject common name of the PEM certificate at path into dst. 0, or 1
 * (logged) when the file, the certificate or a usable name is missing; a name
 * holding a zero byte is refused. */
int get_cert_common_name(const char *path, char *dst, size_t size);
int keySignMainUserOrganisationIs(const char *name);
int HsmCertOrganisationContains(const char *text);

int checkLUHN(const char *digits);
int check_disallowed_chars(const char *text, const char *allowed);
int get_char_num(const char *text);
int get_bytes_for_char_num(const char *text, int *count);
int strendswith(const char *text, const char *suffix);
int64_t GetEpoch(void);
int remove_trash_folders(const char *folder);
int update_hostname(void);

/* Runs /usr/bin/find with argv (argv[0] "find") and collects the paths it
 * prints, as terminal paths, trailing white space stripped and empty lines
 * skipped. false (logged) when find cannot start. */
bool find_files(std::vector<const char *> argv, std::vector<std::string> &out);

/* The regular files below folder whose names match pattern (find -name). */
bool find_named(const char *folder, const char *pattern, std::vector<std::string> &out);
