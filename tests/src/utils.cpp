// Utilities: the device identity from /proc/cpuinfo fixtures, setting the
// clock through the stand-in date and hwclock of a simulated root, reading it
// through an injected clock, the wake alarm on the simulated real-time clock,
// file copies (links followed, failures leave nothing half-written),
// certificate subjects from committed PEM fixtures, and the text checks.
#include "src/utils.h"

#include "core/timestamp.h"
#include "platform/device.h"
#include "platform/root.h"
#include "sim/sim_rtc.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"

#include "helper_host_files.h"
#include "helpers.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char kCpuinfo[] = "processor\t: 0\n"
                        "BogoMIPS\t: 1.00\n"
                        "Hardware\t: R13\n"
                        "Revision\t: 0000\n"
                        "Serial\t\t: 0123456789abcdef\n"
                        "Software\t: R800-tavixos-V3-12\n";

// Base of the tests that need a root. The suites Identity, WakeAlarm, Files and Certificates are
// this same class under other names, so a change here reaches all of them. GoogleTest builds a new
// fixture object for each test, so files written by one test are not seen by the next.
class Rooted : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a root that
    // could not be built.
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    // Turns a path of the simulated root into the host's path. Plain calls such as unlink,
    // symlink, stat and read_file need it, while the functions under test and the vqx_ calls take
    // the path without it.
    std::string path(const char *p) { return vqx_path(p); }
    bool exists(const char *p)
    {
        struct stat st;
        return vqx_lstat(p, &st) == 0;
    }
    // ASSERT_TRUE needs a function returning void, and its failure leaves this helper alone: the
    // calling test goes on.
    void cpuinfo(const std::string &text)
    {
        ASSERT_TRUE(write_file(path("/proc/cpuinfo"), text));
    }
    SimRoot root_;
};

// ------------------------------------------------------------ identity

using Identity = Rooted;

// The number is the first 10 of the 16 characters in the Serial line, so it needs 11 bytes with
// its terminator. The truncated form has 8 characters: 0123456789 without its first and fourth
// becomes 12456789, which needs 9 bytes.
TEST_F(Identity, SerialNumberFullAndTruncated)
{
    cpuinfo(kCpuinfo);
    char serial[11];
    // Filling the buffer makes a write visible: after the refused call the first byte must still
    // be 'x', so a buffer that is too small is not even partly filled.
    memset(serial, 'x', sizeof serial);
    EXPECT_EQ(GetSerialNumber(serial, 10), 1);
    EXPECT_EQ(serial[0], 'x');
    ASSERT_EQ(GetSerialNumber(serial, 11), 0);
    EXPECT_STREQ(serial, "0123456789");

    char truncated[9];
    EXPECT_EQ(GetTruncatedSerialNumber(truncated, 8), 1);
    ASSERT_EQ(GetTruncatedSerialNumber(truncated, 9), 0);
    EXPECT_STREQ(truncated, "12456789");
}

// The Software value is split at "-V", and neither the dash nor the V is kept: R800-tavixos-V3-12
// gives R800-tavixos and 3-12. The dashes inside the name and inside the version stay.
TEST_F(Identity, OperatingSystemNameAndVersion)
{
    cpuinfo(kCpuinfo);
    char name[16] = {}, version[16] = {};
    ASSERT_EQ(GetOSNameVersion(name, version, sizeof name, sizeof version), 0);
    EXPECT_STREQ(name, "R800-tavixos");
    EXPECT_STREQ(version, "3-12");

    // Unlike the serial number, a name that is too long for the buffer is cut and still counts as
    // success: 6 bytes hold the 5 characters "R800-" and the terminator.
    char small[6] = {};
    ASSERT_EQ(GetOSNameVersion(small, version, sizeof small, sizeof version), 0);
    EXPECT_STREQ(small, "R800-") << "cut to the size with its terminator";
}

// The first line has no dash to split at. In the second the system word alone has 40 characters,
// and the line is refused with 1 rather than cut the way a merely small output buffer cuts the
// name.
TEST_F(Identity, MalformedSoftwareLinesAreRefused)
{
    char name[16] = {}, version[16] = {};
    for (const char *line : {"Software\t: nodashes\n",
                             "Software\t: R800-averyveryveryverylongoperatingsystemword-V1\n"}) {
        cpuinfo(line);
        EXPECT_EQ(GetOSNameVersion(name, version, sizeof name, sizeof version), 1) << line;
    }
}

// "R13" needs 4 bytes with its terminator, so a buffer of 3 is refused with 1. CheckDeviceType has
// the opposite sense: 1 means that the hardware matches, 0 that it does not.
TEST_F(Identity, HardwarePartNumber)
{
    cpuinfo(kCpuinfo);
    char hw[16];
    ASSERT_EQ(GetHWPartNumber(hw, sizeof hw), 0);
    EXPECT_STREQ(hw, "R13");
    char small[3];
    EXPECT_EQ(GetHWPartNumber(small, sizeof small), 1);
    EXPECT_EQ(CheckDeviceType("R13"), 1);
    EXPECT_EQ(CheckDeviceType("R14"), 0);
}

// A missing line is not an error: the result is 0 and the buffers keep what they held. A caller
// that must tell the two apart has to set its buffer before the call, as this test does.
TEST_F(Identity, MissingLinesLeaveTheOutputsAlone)
{
    cpuinfo("processor\t: 0\n");
    char serial[11] = "untouched";
    EXPECT_EQ(GetSerialNumber(serial, sizeof serial), 0);
    EXPECT_STREQ(serial, "untouched");
    char name[16] = "n", version[16] = "v";
    EXPECT_EQ(GetOSNameVersion(name, version, sizeof name, sizeof version), 0);
    EXPECT_STREQ(name, "n");
}

TEST_F(Identity, AReaderThatFailsIsAnError)
{
    // No /proc/cpuinfo under the root: cat fails.
    ASSERT_EQ(unlink(path("/proc/cpuinfo").c_str()), 0);
    char serial[11] = "untouched";
    // The value 2 stands for a reader that failed, apart from 1 for a buffer that is too small and
    // 0 for a file that lacks the line.
    EXPECT_EQ(GetSerialNumber(serial, sizeof serial), 2);
    EXPECT_STREQ(serial, "untouched");
    // No cat under the root: never the machine's own.
    cpuinfo(kCpuinfo);
    // The cpuinfo file was put back just before, so the missing cat is the one cause left for the
    // failure.
    ASSERT_EQ(unlink(path("/bin/cat").c_str()), 0);
    EXPECT_EQ(GetSerialNumber(serial, sizeof serial), 2);
    EXPECT_STREQ(serial, "untouched");
}

// --------------------------------------------------------------- clock

class Clock : public Rooted {
protected:
    std::string clock_file(const char *name)
    {
        return read_file(root_.path() + "/var/lib/vqx-sim/" + name);
    }
};

// The bytes are BCD, two decimal digits in each: 0x24, 0x03, 0x01 is 2024-03-01, not the numbers
// 36, 3, 1. Success is 1 here, unlike the identity functions, where it is 0. Both clocks must end
// up with the same time.
TEST_F(Clock, SetRunsDateAndHwclockWithTheEmvDate)
{
    const uint8_t date[3] = {0x24, 0x03, 0x01};
    const uint8_t time[3] = {0x13, 0x04, 0x05};
    ASSERT_EQ(set_datetime(date, time), 1);
    EXPECT_EQ(clock_file("system-clock"), "2024-03-01 13:04:05\n");
    EXPECT_EQ(clock_file("hardware-clock"), "2024-03-01 13:04:05\n");
}

struct BadDateCase {
    uint8_t date[3];
    uint8_t time[3];
    // A part of the log line, searched for anywhere in the captured text. All refusals return 0,
    // so the message is what shows that the intended check caught the value.
    const char *message;
};

class ClockRefusals : public Clock, public ::testing::WithParamInterface<BadDateCase> {};

// The system clock's record must stay empty, which shows that the refusal came before any time was
// set.
TEST_P(ClockRefusals, NamesTheFaultAndSetsNothing)
{
    const BadDateCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(set_datetime(c.date, c.time), 0);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    EXPECT_EQ(clock_file("system-clock"), "");
}

// The range rows sit at the edge: month 13, day 0, hour 24, minute 60. The seconds row uses 61, so
// the result for 60 is not fixed here. The format rows put a non-decimal digit in the low half
// (0x2A) and in the high half (0xA1) of a byte, and the index in the message counts bytes from 0.
// No name function is given, so GoogleTest numbers the cases by position, and a row added in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockRefusals,
    ::testing::Values(
        BadDateCase{{0x24, 0x13, 0x01}, {0x12, 0x00, 0x00}, "month value out of range"},
        BadDateCase{{0x24, 0x01, 0x00}, {0x12, 0x00, 0x00}, "day value out of range"},
        BadDateCase{{0x24, 0x01, 0x01}, {0x24, 0x00, 0x00}, "hour value out of range"},
        BadDateCase{{0x24, 0x01, 0x01}, {0x12, 0x60, 0x00}, "minute value out of range"},
        BadDateCase{{0x24, 0x01, 0x01}, {0x12, 0x00, 0x61}, "seconds value out of range"},
        BadDateCase{{0x2A, 0x01, 0x01}, {0x12, 0x00, 0x00},
                    "Invalid EMV format data given in date, index 0"},
        BadDateCase{{0x24, 0x01, 0x01}, {0x12, 0x00, 0x2A},
                    "Invalid EMV format data given in time, index 2"},
        BadDateCase{{0xA1, 0x01, 0x01}, {0x12, 0x00, 0x00},
                    "Invalid EMV format data given in date, index 0"},
        // a day the calendar does not have: date itself refuses it
        BadDateCase{{0x23, 0x02, 0x30}, {0x12, 0x00, 0x00}, "Couldn't set system time"}));

TEST_F(Clock, AHardwareClockFailureIsReported)
{
    ASSERT_TRUE(write_file(root_.path() + "/var/lib/vqx-sim/fail-hwclock", ""));
    const uint8_t date[3] = {0x24, 0x03, 0x01};
    const uint8_t time[3] = {0x13, 0x04, 0x05};
    LogCapture log;
    EXPECT_EQ(set_datetime(date, time), 0);
    EXPECT_NE(log.text().find("Couldn't set hardware clock"), std::string::npos);
    // A null date is refused with the same 0 as a bad one.
    EXPECT_EQ(set_datetime(nullptr, time), 0);
}

// Seconds since 1970 that injected_clock reports. The time stands still until a test assigns a new
// value.
int64_t g_clock_seconds;

int injected_clock(clockid_t id, struct timespec *ts)
{
    // Only the wall clock is replaced. Other clocks are passed on to the system, so code that
    // measures intervals still sees time move.
    if (id != CLOCK_REALTIME)
        return clock_gettime(id, ts);
    ts->tv_sec = g_clock_seconds;
    ts->tv_nsec = 0;
    return 0;
}

// The zone is fixed to UTC so that the expected digits do not depend on the machine: one second
// before midnight, another zone could give another day. The first instant is the last second of a
// leap day, the second the last one before 2000, just below the accepted years.
TEST(GetDateTime, ReadsTheClockAsEmvBcd)
{
    setenv("TZ", "UTC", 1);
    tzset();
    timestamp_set_clock(injected_clock);
    g_clock_seconds = 1709251199; // 2024-02-29 23:59:59
    uint8_t date[3], time[3];
    ASSERT_EQ(get_datetime(date, time), 1);
    EXPECT_EQ(hex_text({date[0], date[1], date[2], time[0], time[1], time[2]}), "240229235959");
    EXPECT_EQ(GetEpoch(), 1709251199);

    g_clock_seconds = 946684799; // 1999-12-31 23:59:59
    LogCapture log;
    EXPECT_EQ(get_datetime(date, time), 0);
    EXPECT_NE(log.text().find("get_datetime() - Invalid year (not from 2000-2099)"),
              std::string::npos);
    EXPECT_EQ(get_datetime(nullptr, time), 0);
    // Takes the injected clock out again, or later tests in this process would go on reading the
    // frozen time.
    timestamp_set_clock(nullptr);
}

// ----------------------------------------------------------- wake alarm

using WakeAlarm = Rooted;

// The arguments are days, hours, minutes and seconds. 13:04:05 on 1 March plus 1 day, 2:03:04
// gives 15:07:09 on 2 March.
TEST_F(WakeAlarm, IsSetFromTheClockPlusTheDelayAndCleared)
{
    setenv("TZ", "UTC", 1);
    tzset();
    auto rtc = sim_rtc_install();
    rtc->set_time(1709298245); // 2024-03-01 13:04:05
    ASSERT_EQ(Set_RTC_Alarm(1, 2, 3, 4), 0);
    struct rtc_time alarm = rtc->alarm();
    EXPECT_TRUE(rtc->alarm_enabled());
    EXPECT_EQ(alarm.tm_mday, 2);
    EXPECT_EQ(alarm.tm_hour, 15);
    EXPECT_EQ(alarm.tm_min, 7);
    // A lower bound, since the clock may have moved on between set_time and the reading that the
    // alarm is computed from.
    EXPECT_GE(alarm.tm_sec, 9);
    ASSERT_EQ(Clear_RTC_Alarm(), 0);
    EXPECT_FALSE(rtc->alarm_enabled());
    // The registration does not belong to the fixture, so it is undone by hand; the test of a
    // missing clock device relies on finding none.
    dev_unregister(RTC_DEVICE);
}

// With no device registered, both setting and clearing return 1. The error text after "Error: " is
// left out of the comparison.
TEST_F(WakeAlarm, NoClockDeviceIsAnError)
{
    LogCapture log;
    EXPECT_EQ(Set_RTC_Alarm(0, 0, 1, 0), 1);
    EXPECT_EQ(Clear_RTC_Alarm(), 1);
    EXPECT_NE(log.text().find("SetRTC_Alarm: Failed to open /dev/rtc0 Error: "),
              std::string::npos);
}

// ---------------------------------------------------------------- files

using Files = Rooted;

/* Entries of a folder inside the root that do not start with '.'; -1 when it
 * cannot be read. */
int visible_entries(const char *folder)
{
    // The result -1 cannot be mistaken for the count of 1 that the callers expect, so a folder
    // that cannot be read fails their test.
    DIR *dir = vqx_opendir(folder);
    if (dir == nullptr)
        return -1;
    int entries = 0;
    while (struct dirent *e = readdir(dir))
        entries += e->d_name[0] != '.';
    closedir(dir);
    return entries;
}

// The content is 10003 bytes with a distinct end, so a copy that stops early or drops the last
// part is noticed. The link's target is a host path because the host's file system resolves it.
TEST_F(Files, CopiesTheWholeFileALinkPointsAt)
{
    std::string content(10000, 'z');
    content += "end";
    ASSERT_TRUE(write_file(path("/home/zazu-zavu/data.bin"), content));
    ASSERT_EQ(symlink(path("/home/zazu-zavu/data.bin").c_str(),
                      path("/home/zazu-zavu/link.bin").c_str()),
              0);
    ASSERT_EQ(file_copy("/home/zazu-zavu/link.bin", "/tmp/copy.bin"), 0);
    EXPECT_EQ(read_file(path("/tmp/copy.bin")), content);
    struct stat st;
    ASSERT_EQ(vqx_lstat("/tmp/copy.bin", &st), 0);
    // The copy must be a file of its own, not a second link to the source.
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Two cases are covered: an existing destination keeps its content, and one that did not exist is
// not created. At the end dest.txt must be the sole visible entry of the folder.
TEST_F(Files, AFailedCopyLeavesTheDestinationAsItWas)
{
    ASSERT_TRUE(write_file(path("/tmp/dest.txt"), "previous"));
    EXPECT_EQ(file_copy("/home/zazu-zavu/missing", "/tmp/dest.txt"), 1);
    // A folder opens but cannot be read as a file.
    EXPECT_EQ(file_copy("/home/zazu-zavu", "/tmp/dest.txt"), 1);
    EXPECT_EQ(read_file(path("/tmp/dest.txt")), "previous");
    EXPECT_EQ(file_copy("/home/zazu-zavu/missing", "/tmp/new.txt"), 1);
    EXPECT_FALSE(exists("/tmp/new.txt"));
    // Nothing half-written is left beside it either.
    EXPECT_EQ(visible_entries("/tmp"), 1);
}

// The writer receives the open descriptor and returns whether the content is complete. A writer
// that returns false after two bytes must not touch the old file. For a folder that does not exist
// the failure is reported as a failed creation, although the writer would have succeeded.
TEST_F(Files, ReplaceKeepsTheOldContentUntilTheNewIsComplete)
{
    ASSERT_TRUE(write_file(path("/tmp/digest"), "old"));
    // A writer that fails half-way: the old content stays, nothing is left beside.
    EXPECT_EQ(file_replace("/tmp/digest", [](int fd) {
                  EXPECT_EQ(write(fd, "ne", 2), 2);
                  return false;
              }),
              REPLACE_WRITE_FAILED);
    EXPECT_EQ(read_file(path("/tmp/digest")), "old");
    EXPECT_EQ(file_replace("/no/such/folder/digest", [](int) { return true; }),
              REPLACE_CREATE_FAILED);
    EXPECT_EQ(file_replace("/tmp/digest", [](int fd) { return write(fd, "new", 3) == 3; }),
              REPLACE_DONE);
    EXPECT_EQ(read_file(path("/tmp/digest")), "new");
    EXPECT_EQ(visible_entries("/tmp"), 1);
}

// The rename is made durable by syncing the file's folder after it: the sync
// sees the folder of the file, with the new content already in place; a
// failed sync is reported, never taken as done.
struct FolderSyncs {
    // The members are static because record stands in for fsync, which takes a descriptor and
    // nothing else, so it has no object to keep its findings in.
    static inline std::vector<std::pair<ino_t, std::string>> seen; // folder, file content then
    // Host path of the file that record reads at the moment of the sync; it must be set before the
    // replacement starts.
    static inline std::string watched;
    static inline int result = 0;
    static int record(int fd)
    {
        struct stat st = {};
        // A descriptor carries no path, so the folder is identified by its inode number, which the
        // test compares with that of /a/b.
        fstat(fd, &st);
        seen.push_back({st.st_ino, read_file(watched)});
        return result;
    }
};

TEST_F(Files, ReplaceSyncsTheFolderAfterTheRename)
{
    ASSERT_TRUE(write_file(path("/a/b/digest"), "old"));
    FolderSyncs::watched = path("/a/b/digest");
    file_replace_folder_sync = FolderSyncs::record;
    EXPECT_EQ(file_replace("/a/b/digest", [](int fd) { return write(fd, "new", 3) == 3; }),
              REPLACE_DONE);
    struct stat folder = {};
    ASSERT_EQ(stat(path("/a/b").c_str(), &folder), 0);
    ASSERT_EQ(FolderSyncs::seen.size(), 1u);
    EXPECT_EQ(FolderSyncs::seen[0].first, folder.st_ino);
    EXPECT_EQ(FolderSyncs::seen[0].second, "new") << "synced after the rename";
    // From here on the recorder reports failure. The replacement must then return
    // REPLACE_SYNC_FAILED although its writer succeeded, and the count of 2 shows that the sync
    // was tried.
    FolderSyncs::result = -1;
    EXPECT_EQ(file_replace("/a/b/digest", [](int fd) { return write(fd, "newer", 5) == 5; }),
              REPLACE_SYNC_FAILED);
    EXPECT_EQ(FolderSyncs::seen.size(), 2u);
    // A failed write never gets as far as the folder.
    EXPECT_EQ(file_replace("/a/b/digest", [](int) { return false; }), REPLACE_WRITE_FAILED);
    EXPECT_EQ(FolderSyncs::seen.size(), 2u);
    // Puts the real fsync back, so that later replacements sync their folder again instead of
    // calling the recorder.
    file_replace_folder_sync = fsync;
}

// A host-named path opens only as a regular file (a link to one included),
// never waiting: a FIFO, a serial line and a folder are refused with EINVAL,
// and nothing of them stays open.
TEST_F(Files, HostNamedPathsOpenOnlyAsRegularFiles)
{
    ASSERT_TRUE(write_file(path("/tmp/image.bmp"), "BM"));
    ASSERT_EQ(symlink(path("/tmp/image.bmp").c_str(), path("/tmp/link.bmp").c_str()), 0);
    // Sets up the FIFO and the serial line at the two given paths. Opening a FIFO for reading
    // normally blocks until a writer comes, which is why the calls below run through
    // without_waiting.
    NonRegularFiles traps(root_.path(), "/tmp/fifo", "/tmp/line");
    ASSERT_TRUE(traps.ok());
    struct Case {
        const char *path;
        int flags;
        int err; // 0: opened
    } cases[] = {
        {"/tmp/image.bmp", O_RDONLY, 0},
        {"/tmp/link.bmp", O_RDONLY, 0},
        {"/tmp/new.bmp", O_RDWR | O_CREAT, 0},
        {"/tmp/missing.bmp", O_RDONLY, ENOENT},
        {"/tmp", O_RDONLY, EINVAL},
        {"/tmp/fifo", O_RDONLY, EINVAL},
        {"/tmp/fifo", O_RDWR | O_CREAT | O_TRUNC, EINVAL},
        {"/tmp/line", O_RDONLY, EINVAL},
        {"/tmp/line", O_RDWR, EINVAL},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.path) + " flags " + std::to_string(c.flags);
        bool readable = false;
        // One int carries both outcomes: a descriptor of 0 or more, or the negated errno. A
        // refused FIFO gives -EINVAL, a missing file -ENOENT. errno is cleared first so that a
        // value left by host_file_readable is not taken for that of the open.
        const int fd = traps.without_waiting<int>(
            [&] {
                readable = host_file_readable(c.path);
                errno = 0;
                int opened = open_host_file(c.path, c.flags, 0600);
                return opened >= 0 ? opened : -errno;
            },
            what);
        // The new file is the exception because readability is asked before the open that creates
        // it.
        EXPECT_EQ(readable, c.err == 0 && c.path != std::string("/tmp/new.bmp")) << what;
        if (c.err != 0) {
            EXPECT_EQ(fd, -c.err) << what;
            continue;
        }
        ASSERT_GE(fd, 0) << what;
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what << ": reads and writes block again";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what;
        close(fd);
    }
    EXPECT_FALSE(traps.held());
}

TEST_F(Files, CopyToAFolderWithOrWithoutItsSlash)
{
    ASSERT_TRUE(write_file(path("/a/b.txt"), "bee"));
    for (const char *folder : {"/tmp", "/tmp/"}) {
        // Removes the copy of the previous round, so that the second folder spelling cannot pass
        // on the first one's file. In the first round there is nothing to remove, hence ENOENT is
        // accepted.
        ASSERT_EQ(vqx_unlink("/tmp/b.txt") == 0 || errno == ENOENT, true);
        ASSERT_EQ(file_copy_to_dir("/a/b.txt", folder), 0) << folder;
        EXPECT_EQ(read_file(path("/tmp/b.txt")), "bee");
    }
    EXPECT_STREQ(get_file_name("/a/b.txt"), "b.txt");
    EXPECT_STREQ(get_file_name("plain"), "plain");
    // A folder name of 300 characters is refused with 1, the same value file_copy gives for a
    // failure.
    EXPECT_EQ(file_copy_to_dir("/a/b.txt", std::string(300, 'd').c_str()), 1);
    EXPECT_EQ(delete_file("/tmp/b.txt"), 0);
    EXPECT_EQ(delete_file("/tmp/b.txt"), -1);
}

// The nested folder below .Trash-1000 shows that removal goes down into subfolders, and docs shows
// that ordinary folders stay.
TEST_F(Files, TrashFoldersAreRemovedFromTheVolume)
{
    for (const char *dir : {"/mnt/vfat/.Trashes", "/mnt/vfat/.Trash-1000/files",
                            "/mnt/vfat/.TemporaryFiles", "/mnt/vfat/docs"})
        ASSERT_TRUE(write_file(path(dir) + "/x", "x"));
    // Its name begins like a trash folder's, but it is a regular file, so the name alone must not
    // decide.
    ASSERT_TRUE(write_file(path("/mnt/vfat/.Trash-note"), "a file, kept"));
    EXPECT_EQ(remove_trash_folders("/mnt/vfat"), 0);
    EXPECT_FALSE(exists("/mnt/vfat/.Trashes"));
    EXPECT_FALSE(exists("/mnt/vfat/.Trash-1000"));
    EXPECT_FALSE(exists("/mnt/vfat/.TemporaryFiles"));
    EXPECT_TRUE(exists("/mnt/vfat/docs/x"));
    EXPECT_TRUE(exists("/mnt/vfat/.Trash-note"));
}

// ---------------------------------------------------------- certificates

using Certificates = Rooted;

// The fixtures are read where they lie: no root.
TEST(CertificateFiles, CommonNameOfTheFirstCertificate)
{
    char name[64];
    ASSERT_EQ(get_cert_common_name(fixture("certs/keysign.crt").c_str(), name, sizeof name), 0);
    EXPECT_STREQ(name, "keysign-main");
    // Characters outside ASCII come out as UTF-8: the e with diaeresis and the Greek omega take
    // two bytes each.
    ASSERT_EQ(get_cert_common_name(fixture("certs/utf8-cn.crt").c_str(), name, sizeof name), 0);
    EXPECT_STREQ(name, "T\xC3\xABrminal \xCE\xA9mega");
    // A name too long for the buffer is cut and still counts as success: 5 bytes hold "keys" and
    // the terminator.
    char small[5];
    ASSERT_EQ(get_cert_common_name(fixture("certs/keysign.crt").c_str(), small, sizeof small), 0);
    EXPECT_STREQ(small, "keys");
}

// All three failures return 1, so the log is what tells them apart: a certificate without a common
// name, one that cannot be parsed, and a file that is not there.
TEST(CertificateFiles, UnreadableOrNamelessCertificatesAreErrors)
{
    char name[64];
    LogCapture log;
    EXPECT_EQ(get_cert_common_name(fixture("certs/no-names.crt").c_str(), name, sizeof name), 1);
    EXPECT_EQ(get_cert_common_name(fixture("certs/broken.crt").c_str(), name, sizeof name), 1);
    EXPECT_EQ(get_cert_common_name(fixture("certs/missing.crt").c_str(), name, sizeof name), 1);
    std::string text = log.text();
    EXPECT_NE(text.find("Error: No common name found in certificate: "), std::string::npos);
    EXPECT_NE(text.find("Error: Failed to read from certificate: "), std::string::npos);
    EXPECT_NE(text.find("Error: Failed to open file "), std::string::npos);
}

// The two checks differ: the keysign organisation must equal the text, while the HSM one need only
// contain it. Certificates that are not installed give 0, the same as a mismatch.
TEST_F(Certificates, OrganisationChecksOfTheInstalledCertificates)
{
    EXPECT_EQ(keySignMainUserOrganisationIs("Zazu Keysign Main"), 0) << "not installed";
    EXPECT_EQ(HsmCertOrganisationContains("J-Mups"), 0);
    ASSERT_TRUE(write_file(path("/usr/local/share/certs/keysign-zazu-zavu.crt"),
                           read_file(fixture("certs/keysign.crt"))));
    ASSERT_TRUE(write_file(path("/usr/local/share/certs/HSM.crt"),
                           read_file(fixture("certs/hsm.crt"))));
    EXPECT_EQ(keySignMainUserOrganisationIs("Zazu Keysign Main"), 1);
    EXPECT_EQ(keySignMainUserOrganisationIs("Zazu Keysign"), 0) << "equal, not contained";
    EXPECT_EQ(HsmCertOrganisationContains("J-Mups"), 1);
    EXPECT_EQ(HsmCertOrganisationContains("Zazu"), 0);
    // A plain substring search finds the empty text in any string; here the empty text, like null,
    // must match nothing.
    EXPECT_EQ(HsmCertOrganisationContains(""), 0);
    EXPECT_EQ(HsmCertOrganisationContains(nullptr), 0);

    ASSERT_TRUE(write_file(path("/usr/local/share/certs/HSM.crt"),
                           read_file(fixture("certs/no-names.crt"))));
    LogCapture log;
    EXPECT_EQ(HsmCertOrganisationContains("J-Mups"), 0);
    EXPECT_NE(log.text().find("No Organisation name found in hsm.crt"), std::string::npos);
}

// ------------------------------------------------------------------ text

struct LuhnCase {
    const char *digits;
    // 1 when the check digit fits, 0 when it does not or when the text holds something other than
    // digits.
    int expected;
};

class Luhn : public ::testing::TestWithParam<LuhnCase> {};

TEST_P(Luhn, ChecksTheLastDigit)
{
    EXPECT_EQ(checkLUHN(GetParam().digits), GetParam().expected) << GetParam().digits;
}

// Every second digit from the right, starting next to the last, is doubled, less 9 if above 9, and
// the sum must be a multiple of 10. For "18" that is 8 + 2 = 10. The empty text sums to 0 and
// passes, so a caller that needs a number must check the length itself. A blank or a letter l
// among the digits fails.
INSTANTIATE_TEST_SUITE_P(Cases, Luhn,
                         ::testing::Values(LuhnCase{"79927398713", 1}, LuhnCase{"79927398710", 0},
                                           LuhnCase{"79927398714", 0},
                                           LuhnCase{"4111111111111111", 1},
                                           LuhnCase{"4111111111111112", 0}, LuhnCase{"18", 1},
                                           LuhnCase{"0", 1}, LuhnCase{"", 1},
                                           LuhnCase{"7992739871 3", 0},
                                           LuhnCase{"799273987l3", 0}));

// 1 means that the text is refused. That includes the empty text, which has no bad character at
// all. The slash makes the difference between the two lists: dir/sub_1 passes for a folder but not
// for a file.
TEST(Text, DisallowedCharacters)
{
    EXPECT_EQ(check_disallowed_chars("a b", FILE_WHITELIST), 1);
    EXPECT_EQ(check_disallowed_chars("a-b.c", FILE_WHITELIST), 0);
    EXPECT_EQ(check_disallowed_chars("dir/sub_1", FILE_WHITELIST), 1);
    EXPECT_EQ(check_disallowed_chars("dir/sub_1", DIR_WHITELIST), 0);
    EXPECT_EQ(check_disallowed_chars("", FILE_WHITELIST), 1);
    EXPECT_EQ(check_disallowed_chars("caf\xC3\xA9", FILE_WHITELIST), 1);
}

// With encoding 0 a character is a byte, so the text counts 6; with 1 it is UTF-8 and counts 3.
TEST(Text, CharactersCountedByEncoding)
{
    const char text[] = "a\xC3\xA9\xE2\x82\xAC"; // a, e-acute, euro: 6 bytes
    character_encoding = 0;
    EXPECT_EQ(get_char_num(text), 6);
    character_encoding = 1;
    EXPECT_EQ(get_char_num(text), 3);
    // The count goes in as the number of characters wanted and comes out as the number found. Two
    // characters take 1 + 2 = 3 bytes; asking for 10 gives all 6 bytes and sets the count to 3.
    int count = 2;
    EXPECT_EQ(get_bytes_for_char_num(text, &count), 3);
    EXPECT_EQ(count, 2);
    count = 10;
    EXPECT_EQ(get_bytes_for_char_num(text, &count), 6);
    EXPECT_EQ(count, 3);
    // The encoding is a global, so it is set back for the tests that follow.
    character_encoding = 0;
}

TEST(Text, TrimAndSuffix)
{
    struct {
        const char *in, *out;
    } cases[] = {{"  abc \t\n", "abc"}, {"abc", "abc"}, {" \t ", ""}, {"", ""}, {"a b", "a b"}};
    for (auto &c : cases) {
        // trim_whitespace takes a writable buffer, so each literal is copied first. The copy must
        // outlive the comparison, which reads through the returned pointer.
        std::string buffer = c.in;
        EXPECT_STREQ(trim_whitespace(buffer.data()), c.out) << '"' << c.in << '"';
    }
    EXPECT_EQ(trim_whitespace(nullptr), nullptr);
    EXPECT_EQ(strendswith("update.tar.gz", ".tar.gz"), 1);
    EXPECT_EQ(strendswith("update.tar", ".tar.gz"), 0);
    // The suffix is longer than the text, which must give 0 rather than a comparison starting
    // before the text.
    EXPECT_EQ(strendswith("gz", ".tar.gz"), 0);
}

} // namespace

namespace {

// ------------------------------------------------------------ host name

class HostName : public Rooted {
protected:
    void SetUp() override
    {
        // The base must run first: cpuinfo writes into the root that it checks. The serial number
        // in that file becomes the suffix of the host name.
        Rooted::SetUp();
        cpuinfo(kCpuinfo);
    }
    std::string state(const char *name)
    {
        return read_file(root_.path() + "/var/lib/vqx-sim/" + name);
    }
};

// The tool's record of calls is compared as a whole, so it must still hold a single line after the
// second update.
TEST_F(HostName, GetsTheSerialNumberAsSuffixOnce)
{
    ASSERT_EQ(update_hostname(), 0);
    EXPECT_EQ(read_file(path("/etc/hostname")), "tavix-0123456789\n");
    EXPECT_EQ(state("tavix-net.calls"), "--hostname tavix-0123456789\n");
    // Already carrying it: nothing is set again.
    ASSERT_EQ(update_hostname(), 0);
    EXPECT_EQ(state("tavix-net.calls"), "--hostname tavix-0123456789\n");
}

// The suffix is added behind the existing name with a dash, and the newline at the end of the file
// does not become part of the name.
TEST_F(HostName, AnotherNameKeepsItsOwnPart)
{
    ASSERT_TRUE(write_file(path("/etc/hostname"), "kiosk-7\n"));
    ASSERT_EQ(update_hostname(), 0);
    EXPECT_EQ(read_file(path("/etc/hostname")), "kiosk-7-0123456789\n");
}

TEST_F(HostName, AFailingNetworkToolIsReported)
{
    ASSERT_TRUE(write_file(root_.path() + "/var/lib/vqx-sim/fail-tavix-net", ""));
    LogCapture log;
    EXPECT_EQ(update_hostname(), 1);
    // 256 is a wait status, not an exit code: the exit code sits in the second byte, so a tool
    // that exits with 1 shows as 1 * 256.
    EXPECT_NE(log.text().find("Failed to set hostname to - tavix-0123456789. Error - 256"),
              std::string::npos);
}

} // namespace
