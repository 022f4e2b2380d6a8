// The simulated power driver and real-time clock, reached through the device
// seam as the application reaches them: record layouts, request numbers, errno
// values, failure switches and the request log; the host port a killed
// simulator left behind, and a host that stays while another holder leaves.
#include "helper_process.h"
#include "core/timestamp.h"
#include "platform/device.h"
#include "sim/sim_power.h"
#include "sim/sim_rtc.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(SimPower, AnswersEveryRequestOfTheDriver)
{
    auto power = sim_power_install();
    power->set_battery_uv(3860000);
    power->set_charger_status(CHARGER_CONSTANT_CURRENT);
    power->set_lid(0);

    int fd = dev_open(POWER_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);

    // The record arrives as 40 bytes of little-endian words in driver order.
    unsigned char raw[40];
    memset(raw, 0xEE, sizeof raw);
    ASSERT_EQ(dev_ioctl(fd, POWER_IOC_READ_RECORD, raw), 0);
    uint32_t word5 = raw[20] | raw[21] << 8 | raw[22] << 16 | (uint32_t)raw[23] << 24;
    EXPECT_EQ(word5, 3860000u);
    EXPECT_EQ(raw[12], CHARGER_CONSTANT_CURRENT);
    EXPECT_NE(raw[8], 0); // charger enabled

    uint32_t lid = 99;
    ASSERT_EQ(dev_ioctl(fd, POWER_IOC_LID_STATUS, &lid), 0);
    EXPECT_EQ(lid, 0u);

    int32_t on = 1;
    EXPECT_EQ(power->host_charging(), -1);
    ASSERT_EQ(dev_ioctl(fd, POWER_IOC_HOST_CHARGING, &on), 0);
    EXPECT_EQ(power->host_charging(), 1);

    ASSERT_EQ(dev_ioctl_value(fd, POWER_IOC_SHUTDOWN_TIME, 6), 0);
    EXPECT_EQ(power->shutdown_time(), 6);

    for (unsigned long r : {POWER_IOC_POWER_OFF, POWER_IOC_REBOOT, POWER_IOC_SECURITY_CHECK})
        EXPECT_EQ(dev_ioctl_value(fd, r, 0), 0) << std::hex << r;

    errno = 0;
    EXPECT_EQ(dev_ioctl_value(fd, 0x5A99, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(dev_close(fd), 0);

    // The log holds every request in order, failed ones with their errno.
    auto log = power->log();
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log.front().kind, SimRequest::Open);
    EXPECT_EQ(log[1].request, POWER_IOC_READ_RECORD);
    EXPECT_EQ(log[4].arg, 6u);
    EXPECT_EQ(log[8].error, ENOTTY);
    EXPECT_EQ(log.back().kind, SimRequest::Close);
    EXPECT_EQ(power->count(POWER_IOC_REBOOT), 1);
}

TEST(SimPower, SwitchesMakeOpenOrOneRequestFail)
{
    auto power = sim_power_install();
    power->fail_open(EACCES);
    errno = 0;
    EXPECT_EQ(dev_open(POWER_DEVICE, O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(power->opens(), 1);

    power->fail_open(0);
    power->fail_request(POWER_IOC_REBOOT, EIO);
    int fd = dev_open(POWER_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(dev_ioctl_value(fd, POWER_IOC_REBOOT, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dev_ioctl_value(fd, POWER_IOC_POWER_OFF, 0), 0); // others unaffected
    power->fail_request(POWER_IOC_REBOOT, 0);
    EXPECT_EQ(dev_ioctl_value(fd, POWER_IOC_REBOOT, 0), 0);
    EXPECT_EQ(power->count(POWER_IOC_REBOOT), 2);
    dev_close(fd);
}

TEST(SimDevice, PushMakesEveryOpenerReadable)
{
    auto power = sim_power_install();
    int a = dev_open(POWER_DEVICE, O_RDWR | O_NONBLOCK);
    int b = dev_open(POWER_DEVICE, O_RDWR | O_NONBLOCK);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    char c;
    errno = 0;
    EXPECT_EQ(dev_read(a, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    power->push("x", 1);
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    EXPECT_EQ(dev_poll(p, 2, 1000), 2);
    EXPECT_EQ(dev_read(b, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    dev_close(a);
    dev_close(b);
}

TEST(SimRtc, ReadsTimeAndKeepsTheAlarm)
{
    auto rtc = sim_rtc_install();
    rtc->set_time(1700000000); // 2023-11-14 22:13:20 UTC
    int fd = dev_open(RTC_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);

    struct rtc_time t{};
    ASSERT_EQ(dev_ioctl(fd, RTC_RD_TIME, &t), 0);
    EXPECT_EQ(t.tm_year, 123);
    EXPECT_EQ(t.tm_mon, 10);
    EXPECT_EQ(t.tm_mday, 14);
    EXPECT_EQ(t.tm_hour, 22);
    EXPECT_EQ(t.tm_min, 13);
    EXPECT_NEAR(t.tm_sec, 20, 2);

    struct rtc_time alarm = t;
    alarm.tm_hour = 2;
    alarm.tm_min = 0;
    ASSERT_EQ(dev_ioctl(fd, RTC_ALM_SET, &alarm), 0);
    ASSERT_EQ(dev_ioctl_value(fd, RTC_AIE_ON, 0), 0);
    EXPECT_EQ(rtc->alarm().tm_hour, 2);
    EXPECT_TRUE(rtc->alarm_enabled());

    struct rtc_wkalrm w{};
    ASSERT_EQ(dev_ioctl(fd, RTC_WKALM_RD, &w), 0);
    EXPECT_EQ(w.enabled, 1);
    EXPECT_EQ(w.time.tm_hour, 2);

    ASSERT_EQ(dev_ioctl_value(fd, RTC_AIE_OFF, 0), 0);
    EXPECT_FALSE(rtc->alarm_enabled());

    // Out-of-range fields are refused as the kernel refuses them.
    struct rtc_time bad = alarm;
    bad.tm_hour = 24;
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, RTC_ALM_SET, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    bad = t;
    bad.tm_mon = 1;
    bad.tm_mday = 30;
    EXPECT_EQ(dev_ioctl(fd, RTC_SET_TIME, &bad), -1);
    EXPECT_EQ(errno, EINVAL);

    // Setting the time moves the clock.
    struct rtc_time set = t;
    set.tm_year = 140; // 2040: past 2038
    ASSERT_EQ(dev_ioctl(fd, RTC_SET_TIME, &set), 0);
    EXPECT_GT(rtc->time(), (int64_t)INT32_MAX);
    dev_close(fd);
}

// Dates are checked as the kernel checks them: 29 February only in leap years
// (every fourth year, not centuries, but every fourth century), for the time
// and for the wake alarm alike.
struct DateCase {
    int year, month, day; // calendar values
    bool valid;
};

class SimRtcDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(SimRtcDates, AreRefusedAsTheDriverRefusesThem)
{
    const DateCase &c = GetParam();
    auto rtc = sim_rtc_install();
    int fd = dev_open(RTC_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    struct rtc_time t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = 12;
    struct rtc_wkalrm w{};
    w.enabled = 1;
    w.time = t;
    for (unsigned long request : {RTC_SET_TIME, RTC_WKALM_SET}) {
        errno = 0;
        int r = dev_ioctl(fd, request, request == RTC_SET_TIME ? (void *)&t : (void *)&w);
        EXPECT_EQ(r, c.valid ? 0 : -1) << std::hex << request;
        EXPECT_EQ(errno, c.valid ? 0 : EINVAL) << std::hex << request;
    }
    EXPECT_EQ(rtc->alarm_enabled(), c.valid);
    dev_close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Calendar, SimRtcDates,
    ::testing::Values(DateCase{2023, 2, 28, true}, DateCase{2023, 2, 29, false},
                      DateCase{2024, 2, 29, true}, DateCase{2024, 2, 30, false},
                      DateCase{2100, 2, 29, false}, DateCase{2000, 2, 29, true},
                      DateCase{2023, 4, 31, false}, DateCase{2023, 12, 31, true}),
    [](const ::testing::TestParamInfo<DateCase> &i) {
        return std::to_string(i.param.year) + "_" + std::to_string(i.param.month) + "_" +
               std::to_string(i.param.day);
    });

// The wake alarm carries its own enable flag: set on, it reads back on and
// enables the interrupt; set off, it reads back off.
TEST(SimRtc, WakeAlarmKeepsItsEnableFlag)
{
    auto rtc = sim_rtc_install();
    int fd = dev_open(RTC_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    struct rtc_wkalrm w{};
    w.time.tm_year = 125;
    w.time.tm_mon = 5;
    w.time.tm_mday = 1;
    w.time.tm_hour = 2;
    for (unsigned char enabled : {1, 0, 1, 0}) {
        w.enabled = enabled;
        ASSERT_EQ(dev_ioctl(fd, RTC_WKALM_SET, &w), 0);
        struct rtc_wkalrm read{};
        read.enabled = 7;
        ASSERT_EQ(dev_ioctl(fd, RTC_WKALM_RD, &read), 0);
        EXPECT_EQ(read.enabled, enabled);
        EXPECT_EQ(read.time.tm_hour, 2);
        EXPECT_EQ(rtc->alarm_enabled(), enabled == 1);
    }
    dev_close(fd);
}

// A long-running simulator keeps only the most recent requests in the log;
// the counts stay exact.
TEST(SimDevice, LogKeepsTheMostRecentEntries)
{
    auto power = sim_power_install();
    int fd = dev_open(POWER_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    const size_t asked = SimDevice::LOG_LIMIT + 10;
    for (size_t i = 0; i < asked; i++)
        ASSERT_EQ(dev_ioctl_value(fd, POWER_IOC_SHUTDOWN_TIME, i), 0);
    dev_close(fd);

    auto log = power->log();
    ASSERT_EQ(log.size(), SimDevice::LOG_LIMIT);
    // open, asked requests, close: the oldest entries are gone
    EXPECT_EQ(log.front().kind, SimRequest::Ioctl);
    EXPECT_EQ(log.front().arg, asked + 2 - SimDevice::LOG_LIMIT - 1);
    EXPECT_EQ(log[log.size() - 2].arg, asked - 1);
    EXPECT_EQ(log.back().kind, SimRequest::Close);
    EXPECT_EQ(power->count(POWER_IOC_SHUTDOWN_TIME), (int)asked);
    EXPECT_EQ(power->opens(), 1);

    power->clear_log();
    EXPECT_TRUE(power->log().empty());
    EXPECT_EQ(power->count(POWER_IOC_SHUTDOWN_TIME), 0);
    EXPECT_EQ(power->opens(), 0);
}

std::atomic<int64_t> held_seconds{0};

int held_clock(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_REALTIME)
        return clock_gettime(id, ts);
    ts->tv_sec = static_cast<time_t>(held_seconds.load());
    ts->tv_nsec = 0;
    return 0;
}

// The clock runs with the system's replaceable clock: a test that holds or moves
// that clock moves the device's time with it, seconds and date alike.
TEST(SimRtc, RunsWithTheReplaceableClock)
{
    held_seconds = 1709251199; // 2024-02-29 23:59:59 UTC
    timestamp_set_clock(held_clock);
    auto rtc = sim_rtc_install();
    rtc->set_time(1709251199);
    held_seconds += 1;
    EXPECT_EQ(rtc->time(), 1709251200);

    int fd = dev_open(RTC_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    struct rtc_time t{};
    ASSERT_EQ(dev_ioctl(fd, RTC_RD_TIME, &t), 0);
    struct tm read = rtc_time_to_tm(t);
    EXPECT_EQ(timegm(&read), 1709251200); // 2024-03-01 00:00:00 UTC
    EXPECT_EQ(t.tm_wday, 5);              // a Friday
    EXPECT_EQ(t.tm_yday, 60);

    // A time set through the device is kept as an offset from the held clock.
    t.tm_year = 125;
    ASSERT_EQ(dev_ioctl(fd, RTC_SET_TIME, &t), 0);
    held_seconds += 10;
    EXPECT_EQ(rtc->time(), 1740787200 + 10); // 2025-03-01 00:00:00 UTC + 10 s
    dev_close(fd);
    timestamp_set_clock(nullptr);
}

TEST(SimRtc, FailureSwitches)
{
    auto rtc = sim_rtc_install();
    rtc->fail_request(RTC_AIE_ON, EINVAL);
    int fd = dev_open(RTC_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(dev_ioctl_value(fd, RTC_AIE_ON, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(rtc->alarm_enabled());
    dev_close(fd);
    rtc->fail_open(ENODEV);
    EXPECT_EQ(dev_open(RTC_DEVICE, O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
}

// A port link of a simulator that was killed is removed before a new one
// starts; what is not a link is left alone.
TEST(SimUsbSerial, AStaleHostPortIsRemoved)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    const std::string port = root.path() + "/host/ttyGS0";
    ASSERT_EQ(mkdir((root.path() + "/host").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/pts/vanished", port.c_str()), 0);
    EXPECT_EQ(sim_usb_serial_remove_stale_host_port(root.path()), 0);
    struct stat st;
    EXPECT_NE(lstat(port.c_str(), &st), 0);
    EXPECT_EQ(sim_usb_serial_remove_stale_host_port(root.path()), 0); // nothing there
    ASSERT_EQ(mkdir(port.c_str(), 0755), 0);
    EXPECT_EQ(sim_usb_serial_remove_stale_host_port(root.path()), 0);
    EXPECT_EQ(lstat(port.c_str(), &st), 0);
}

// The relay tells hosts apart by the holders of the host's port. A host that
// holds it while a second holder comes and goes (a tool run beside it) is
// still there when the second one leaves, however the second one's
// descriptor was counted: here it is in no process's table while the relay
// counts (in flight over a socket) and closed only after. The host's next
// byte goes on, what the terminal writes reaches it, and no leaving is told.
TEST(SimUsbSerial, AHostThatStaysIsNotTakenForGoneWhenAnotherHolderLeaves)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    SimUsbSerial cable;
    ASSERT_EQ(cable.start(), 0);
    std::atomic<int> leavings{0};
    cable.on_host_event([&](uint8_t event) { leavings += event == SIM_USB_HOST_CLOSED; });
    auto open_raw = [](const std::string &path, int flags) {
        int fd = open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC);
        struct termios tio;
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    };
    const int device = open_raw(cable.device_path(), O_RDWR | O_NONBLOCK);
    const int host = open_raw(cable.host_path(), O_RDWR);
    ASSERT_GE(device, 0);
    ASSERT_GE(host, 0);
    // A byte of the host carried: the relay has taken every notice before it.
    auto host_byte_carried = [&](char c) {
        const uint64_t before = cable.carried_to_device();
        return write(host, &c, 1) == 1 && wait_until([&] { return cable.carried_to_device() > before; },
                                                    10000);
    };
    ASSERT_TRUE(host_byte_carried('a'));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const int second = open_raw(cable.host_path(), O_RDWR);
    ASSERT_GE(second, 0);
    char token = 'v';
    struct iovec part = {&token, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &second, sizeof(int));
    ASSERT_EQ(sendmsg(pair[0], &message, 0), 1);
    close(second); // held by the message alone
    // Another open and close makes the relay count the holders meanwhile.
    const int glance = open(cable.host_path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(glance, 0);
    close(glance);
    ASSERT_TRUE(host_byte_carried('b'));

    memset(control, 0, sizeof control);
    message.msg_controllen = sizeof control;
    ASSERT_EQ(recvmsg(pair[1], &message, MSG_CMSG_CLOEXEC), 1);
    rights = CMSG_FIRSTHDR(&message);
    ASSERT_NE(rights, nullptr);
    int received = -1;
    memcpy(&received, CMSG_DATA(rights), sizeof(int));
    close(received); // the second holder leaves
    close(pair[0]);
    close(pair[1]);
    EXPECT_TRUE(host_byte_carried('c'));
    ASSERT_EQ(write(device, "d", 1), 1);
    struct pollfd heard = {host, POLLIN, 0};
    char got = 0;
    EXPECT_TRUE(poll(&heard, 1, 10000) == 1 && read(host, &got, 1) == 1 && got == 'd')
        << "what the terminal wrote did not reach the host";
    EXPECT_EQ(leavings, 0);
    close(host);
    close(device);
}

} // namespace
