// The list-based event wait against the simulated keypad and device-event
// daemon: the wait-code tables, the list filter, the time-out that bounds the
// whole call, key releases, the power-key request and the order of a device
// event and a key that arrive together.
#include "src/event-handler.h"
#include "src/udev-event.h"

#include "helpers.h"
#include "platform/power_dev.h"
#include "sim/sim_keypad.h"
#include "sim/sim_power.h"
#include "sim/sim_udev.h"
#include "sim/simroot.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The 14 codes numeric entry and secure entry wait for.
const int32_t entry_codes[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 3, 14, 15, 33};
// The wait takes a bare pointer and a count, so this must follow the array's length. Code 33, the
// time-out, is one of the 14, which is why wait_entry can return it.
constexpr int ENTRY_COUNT = 14;

// Tests take a fresh value for each wait, since the wait writes the time left back into the record
// it is given.
struct timeval quarter() { return {0, 250000}; }

// Measures on the steady clock, so setting the system time during a test can't distort the limits
// checked.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}

// Gives each test a simulated root and keypad but leaves init_events to the test. The test thus
// picks keypad only (0) or keypad with device events (1), and can arrange an open failure
// beforehand. The end closes the event source whether or not it was opened.
class EventWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        keypad_ = sim_keypad_install();
    }
    void TearDown() override
    {
        event_exit();
        // The wish for key releases is set through a free function, outside the fixture's own
        // members. It is taken back here so that the next test starts with releases dropped.
        clear_key_rel_event();
    }
    // Waits for the entry codes with a quarter-second time-out.
    int wait_entry()
    {
        struct timeval tv = quarter();
        return get_next_event_timeval(entry_codes, ENTRY_COUNT, &tv);
    }
    SimRoot root_;
    std::shared_ptr<SimKeypad> keypad_;
};

// ---- keys ----

struct KeyCase {
    uint16_t key;
    int code;
};

// Runs one key for each table row through the whole path from the keypad to the wait code.
class KeyCodes : public EventWait, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyCodes, APressGivesItsWaitCode)
{
    ASSERT_EQ(init_events(0), 0);
    keypad_->press(GetParam().key);
    // The list holds just the expected code, so the press must be translated to that code to
    // satisfy the wait.
    const int32_t all[] = {GetParam().code};
    struct timeval tv = quarter();
    EXPECT_EQ(get_next_event_timeval(all, 1, &tv), GetParam().code);
}

// The digits 1 to 9 map to the digit plus 3, as in 1 to 4, 5 to 8 and 9 to 12. Zero doesn't follow
// that rule: it is 14, after Cancel at 13.
INSTANTIATE_TEST_SUITE_P(Table, KeyCodes,
                         ::testing::Values(KeyCase{KEY_UP, 1}, KeyCase{KEY_DOWN, 2},
                                           KeyCase{KEY_CLEAR, 3}, KeyCase{KEY_1, 4},
                                           KeyCase{KEY_5, 8}, KeyCase{KEY_9, 12},
                                           KeyCase{KEY_CANCEL, 13}, KeyCase{KEY_0, 14},
                                           KeyCase{KEY_ENTER, 15},
                                           KeyCase{KEY_KPASTERISK, 16}));

TEST_F(EventWait, RecordsThatAreNoListedKeyGiveOther)
{
    ASSERT_EQ(init_events(0), 0);
    // Code 35 stands for a record that is none of the known keys. It is reported here because it
    // is listed; a list without it makes the wait drop such records.
    const int32_t other[] = {35};
    // Another type, an unknown key, a release: each one record, each 35.
    keypad_->event(EV_SYN, SYN_REPORT, 0);
    keypad_->event(EV_KEY, KEY_F1, 1);
    keypad_->event(EV_KEY, KEY_ENTER, 0);
    for (int i = 0; i < 3; i++) {
        struct timeval tv = quarter();
        EXPECT_EQ(get_next_event_timeval(other, 1, &tv), 35) << i;
    }
    // A zero time-out with both codes listed shows that the queue is empty: a fourth record would
    // give 35, an empty queue gives 33.
    struct timeval tv = {0, 0};
    const int32_t timeout[] = {35, 33};
    EXPECT_EQ(get_next_event_timeval(timeout, 2, &tv), 33) << "one record, one code";
}

TEST_F(EventWait, RepeatCountsAsPressAndReleasesOnlyWhenAsked)
{
    ASSERT_EQ(init_events(0), 0);
    keypad_->repeat(KEY_7);
    // An autorepeat of 7 gives the same code as a press of it, 7 + 3 = 10.
    EXPECT_EQ(wait_entry(), 10);

    // The stroke of Enter: press, report, release, report.
    keypad_->press(KEY_ENTER);
    keypad_->release(KEY_ENTER);
    EXPECT_EQ(wait_entry(), 15);
    // The release and the reports count as 35, which the entry list doesn't hold. The wait passes
    // over them and runs into its time-out.
    EXPECT_EQ(wait_entry(), 33) << "the release is dropped by default";

    // From here a release is decoded like a press, so one stroke of Enter satisfies two waits.
    // Code that turns this on must expect each key twice.
    set_key_rel_event();
    keypad_->press(KEY_ENTER);
    keypad_->release(KEY_ENTER);
    EXPECT_EQ(wait_entry(), 15);
    EXPECT_EQ(wait_entry(), 15) << "the release gives Enter a second time";
}

// Twenty presses of 5, code 8, arrive while only Enter or the time-out is wanted. If a dropped key
// started the time anew, a busy keypad could hold the caller far beyond the time asked for.
TEST_F(EventWait, UnlistedKeysAreDroppedWithoutLengtheningTheTimeout)
{
    ASSERT_EQ(init_events(0), 0);
    const int32_t enter_or_timeout[] = {15, 33};
    for (int i = 0; i < 20; i++)
        keypad_->press(KEY_5);
    struct timeval tv = {0, 300000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_next_event_timeval(enter_or_timeout, 2, &tv), 33);
    int64_t ms = elapsed_ms(start);
    // The lower limit allows 10 ms of timer tolerance below the 300 asked for. The upper one is
    // wide, so that a slow machine doesn't fail the test.
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2000);
    // The caller's record is changed by the wait: after a time-out next to nothing is left in it.
    // Reusing it without setting it again would give a wait of almost no length.
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_LT(tv.tv_usec, 10000) << "the record holds the time left";
}

TEST_F(EventWait, TimeoutComesAfterAQuarterSecondAndZeroPolls)
{
    ASSERT_EQ(init_events(0), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_entry(), 33);
    int64_t ms = elapsed_ms(start);
    EXPECT_GE(ms, 245);
    EXPECT_LT(ms, 2000);

    // A zero record means look once and return: with no key pending the answer is the time-out
    // code at once.
    struct timeval zero = {0, 0};
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_next_event_timeval(entry_codes, ENTRY_COUNT, &zero), 33);
    EXPECT_LT(elapsed_ms(start), 100);
}

// The result is 0 for a code in the list and 1 for one that isn't, the reverse of a truth value. A
// caller that writes it as a plain condition gets the opposite branch. In {4, 33, 15} the 15 is at
// index 2, so with a count of 2 it isn't seen.
TEST_F(EventWait, ListMembership)
{
    const int32_t list[] = {4, 33, 15};
    EXPECT_EQ(is_event_in_list(33, list, 3), 0);
    EXPECT_EQ(is_event_in_list(15, list, 3), 0);
    EXPECT_EQ(is_event_in_list(15, list, 2), 1) << "only count codes are looked at";
    EXPECT_EQ(is_event_in_list(5, list, 0), 1);
    // This holds without init_events and with no time-out given: a count of zero returns 35 before
    // there is anything to wait for.
    EXPECT_EQ(get_next_event_timeval(list, 0, nullptr), 35) << "an empty list never waits";
}

TEST_F(EventWait, OpenFailuresAndRepeatedExit)
{
    // The failure must be set before init_events, since that call opens the keypad.
    keypad_->fail_open(ENODEV);
    LogCapture log;
    EXPECT_EQ(init_events(0), 1);
    EXPECT_NE(log.text().find("WiFi-network-scan error opening keypad device. Error: "),
              std::string::npos)
        << log.text();
    // Closing works after a failed open and a second time as well, which the fixture's own
    // TearDown relies on.
    EXPECT_EQ(event_exit(), 0);
    EXPECT_EQ(event_exit(), 0);
}

TEST_F(EventWait, ReadFailuresGiveOther)
{
    ASSERT_EQ(init_events(0), 0);
    // A key is pending and would give 4; the read error set next must win, and the caller gets 35
    // and no negative value.
    keypad_->press(KEY_1);
    keypad_->fail_read(EIO);
    LogCapture log;
    EXPECT_EQ(get_key_event(), 35);
    EXPECT_NE(log.text().find("WiFi-network-scan: Error reading from keypad device. Error "),
              std::string::npos)
        << log.text();
}

// ---- device events ----

struct DeviceCase {
    const char *devpath;
    const char *event;
    int code;
};

// No simulated device is needed here: the decoding depends on the two strings alone.
class DeviceCodes : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceCodes, PathAndEventGiveTheTableCode)
{
    EXPECT_EQ(decode_udev_event(GetParam().devpath, GetParam().event), GetParam().code);
}

// The same event name has a different meaning, or none, under another device, so the cases pair
// each name with one of these paths.
const char PMIC[] = "/devices/platform/lp3910-pmic.0";
const char SLOT[] = "/devices/platform/emvl1_uart_dev.0";
const char RTC[] = "/devices/platform/imxdi_rtc.0";

// The event is compared up to the length of the table's name, so a longer text such as
// usb_power_removed still matches, while low_batter is too short and gives 35. The path decides
// first: low_battery is 26 from PMIC but 35 from SLOT. A path without its final .0 is another
// path, hence 35 for lp3910-pmic.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceCodes,
    ::testing::Values(DeviceCase{PMIC, "usb_power_insert", 20},
                      DeviceCase{PMIC, "usb_power_removed", 21}, // prefix comparison
                      DeviceCase{PMIC, "low_battery", 26}, DeviceCase{PMIC, "power_key_off", 0},
                      DeviceCase{PMIC, "clamshell_open", 24},
                      DeviceCase{PMIC, "clamshell_close", 25},
                      DeviceCase{PMIC, "cradle_power_insert", 22},
                      DeviceCase{PMIC, "cradle_power_remove", 23},
                      DeviceCase{SLOT, "sc_inserted", 18}, DeviceCase{SLOT, "sc_remove", 19},
                      DeviceCase{SLOT, "low_battery", 35}, DeviceCase{RTC, "user_timeout", 27},
                      DeviceCase{RTC, "120mins_to_security_test", 28},
                      DeviceCase{RTC, "60mins_to_security_test", 29},
                      DeviceCase{RTC, "10mins_to_security_test", 30},
                      DeviceCase{RTC, "1mins_to_security_test", 31},
                      DeviceCase{RTC, "0mins_to_security_test", 32},
                      DeviceCase{"/devices/platform/msd_control", "host_connected", 34},
                      DeviceCase{"/devices/platform/lp3910-pmic", "low_battery", 35},
                      DeviceCase{"/devices/other", "low_battery", 35},
                      DeviceCase{PMIC, "low_batter", 35}));

TEST(KeyData, WalksStringsToTheFirstExactKey)
{
    // The message is a run of NUL-ended KEY=value strings. The two NULs after sc_remove form an
    // empty string, which ends the message, so EVENT=late lies beyond its end.
    const char msg[] = "EVENTS=x\0DEVPATH=/d\0EVENT=sc_remove\0\0EVENT=late\0";
    // Takes off the NUL that the compiler adds to the literal and keeps the one written at its
    // end.
    size_t n = sizeof msg - 1;
    EXPECT_STREQ(get_key_data("EVENT", msg, n), "sc_remove") << "EVENTS= is another key";
    EXPECT_STREQ(get_key_data("DEVPATH", msg, n), "/d");
    EXPECT_EQ(get_key_data("MISSING", msg, n), nullptr);
    EXPECT_EQ(get_key_data("DEVPATH", msg, 0), nullptr);
    const char empty_first[] = "\0EVENT=x\0";
    // An empty string in first place ends the walk at once, although an EVENT follows it.
    EXPECT_EQ(get_key_data("EVENT", empty_first, sizeof empty_first - 1), nullptr);
    // The last string runs to the end of the bytes.
    const char cut[] = "A=1\0EVENT=usb";
    EXPECT_STREQ(get_key_data("EVENT", cut, sizeof cut - 1), "usb");
    // EVENTS=x takes 9 bytes and DEVPATH=/d takes 11, NULs included, so 20 bytes end just before
    // EVENT=sc_remove.
    EXPECT_STREQ(get_key_data("EVENT", msg, 20), nullptr) << "stops at length";
}

TEST_F(EventWait, DeviceEventsReachTheWaitWhenAsked)
{
    // The argument 1 opens the device-event socket beside the keypad. It must be open before the
    // message is sent, or nothing is there to receive it.
    ASSERT_EQ(init_events(1), 0);
    const int32_t list[] = {18, 33};
    ASSERT_EQ(sim_udev_send({std::string("DEVPATH=") + SLOT, "EVENT=sc_inserted"}), 0);
    struct timeval tv = quarter();
    EXPECT_EQ(get_next_event_timeval(list, 2, &tv), 18);
}

// The key is pressed first and still comes second: the order of handling is fixed and isn't the
// order of arrival.
TEST_F(EventWait, ADeviceEventIsHandledBeforeAKeyOfTheSamePass)
{
    ASSERT_EQ(init_events(1), 0);
    const int32_t list[] = {18, 15, 33};
    keypad_->press(KEY_ENTER);
    ASSERT_EQ(sim_udev_send({std::string("DEVPATH=") + SLOT, "EVENT=sc_insert"}), 0);
    // Both inputs are already pending, so no time-out is needed. Each call returns one code and
    // leaves the other input for the next call.
    EXPECT_EQ(get_next_event_timeval(list, 3, nullptr), 18);
    EXPECT_EQ(get_next_event_timeval(list, 3, nullptr), 15) << "the key stays pending";
}

TEST_F(EventWait, MessagesWithoutPathOrEventStillLetTheKeyThrough)
{
    ASSERT_EQ(init_events(1), 0);
    const int32_t list[] = {15};
    keypad_->press(KEY_ENTER);
    // The length is given because the text begins with a NUL, at which a plain literal would end:
    // 1 + 9 + 1 = 11 bytes. That leading empty string also hides the DEVPATH behind it, which
    // leads to the logged message.
    ASSERT_EQ(sim_udev_send_raw(std::string("\0DEVPATH=x\0", 11)), 0);
    LogCapture log;
    EXPECT_EQ(get_next_event_timeval(list, 1, nullptr), 15);
    EXPECT_NE(log.text().find("WiFi-network-scan Event has no DEVPATH. Error: "),
              std::string::npos)
        << log.text();
}

TEST_F(EventWait, UnlistedPowerKeySwitchesOffAndWaitsOn)
{
    auto power = sim_power_install();
    // Shortens the pause that goes with switching off, so the test doesn't sit through the normal
    // one.
    event_handler_set_poweroff_pause_ms(10);
    ASSERT_EQ(init_events(1), 0);
    const int32_t enter[] = {15};
    ASSERT_EQ(sim_udev_send({std::string("DEVPATH=") + PMIC, "EVENT=power_key_off"}), 0);
    keypad_->press(KEY_ENTER);
    // The power key has code 0, which this list lacks. The wait then switches off by itself, goes
    // on, and returns the pending Enter.
    EXPECT_EQ(get_next_event_timeval(enter, 1, nullptr), 15);
    EXPECT_EQ(power->count(POWER_IOC_POWER_OFF), 1);

    // With 0 listed, the decision passes to the caller: the code is returned and the request count
    // stays at 1.
    const int32_t power_key[] = {0};
    ASSERT_EQ(sim_udev_send({std::string("DEVPATH=") + PMIC, "EVENT=power_key_off"}), 0);
    EXPECT_EQ(get_next_event_timeval(power_key, 1, nullptr), 0);
    EXPECT_EQ(power->count(POWER_IOC_POWER_OFF), 1) << "a listed power key is only reported";
}

TEST_F(EventWait, PowerOffFailures)
{
    auto power = sim_power_install();
    EXPECT_EQ(poweroff(), 0);
    power->fail_request(POWER_IOC_POWER_OFF, EIO);
    LogCapture log;
    EXPECT_EQ(poweroff(), 1);
    EXPECT_NE(log.text().find("Event-test: status ioctl failed. Error: "), std::string::npos);
    // An open failure still shows after earlier calls got through, because poweroff opens the
    // device each time it is called.
    power->fail_open(ENOENT);
    EXPECT_EQ(poweroff(), 1);
    EXPECT_NE(log.text().find("Error opening power supply device. Error - "),
              std::string::npos);
}

TEST_F(EventWait, TheSocketIsHeldByOneOwnerAtATime)
{
    int held = udev_socket_open();
    ASSERT_GE(held, 0);
    LogCapture log;
    // The test itself holds the address, so the bind inside init_events fails. Both layers log it,
    // the socket's opener and its caller.
    EXPECT_EQ(init_events(1), 1);
    EXPECT_NE(log.text().find("bind failed: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("error getting socket: "), std::string::npos) << log.text();
    close(held);
    // The failed attempt leaves nothing behind that blocks a later one: once the holder closes,
    // the same call succeeds.
    EXPECT_EQ(init_events(1), 0);
}

} // namespace
