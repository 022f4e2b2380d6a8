// Power and battery against the simulated power driver: the two battery curves,
// the caches and the one-point-per-reading rule under a clock the test moves,
// the lid, the power requests, standby, and every failure the driver can give.
#include "src/battery.h"

#include "core/mica.h"
#include "helpers.h"
#include "helper_thread.h"
#include "sim/sim_keypad.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/console.h"
#include "src/helper_fake_clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class Battery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        power_ = sim_power_install();
        // A wall clock past 2038; each test of this process starts a day
        // after the last, so that no cached reading of another test is fresh.
        static int tests = 0;
        t0_ = 2300000000 + 86400 * tests++;
        fake_clock_install(t0_);
    }
    int64_t t0_ = 0; // the test's start
    SimRoot root_;
    std::shared_ptr<SimPower> power_;
};

std::string captured(void)
{
    return testing::internal::GetCapturedStdout();
}

struct CurveCase {
    bool printer;
    uint32_t microvolts;
    int percent;
};

class Curves : public Battery, public ::testing::WithParamInterface<CurveCase> {};

TEST_P(Curves, VoltageGivesPercentage)
{
    const CurveCase &c = GetParam();
    Environment.printer_present = c.printer;
    power_->set_battery_uv(c.microvolts);
    EXPECT_EQ(Get_Battery_Percentage(), c.percent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Curves,
    ::testing::Values(CurveCase{true, 4100000, 100}, CurveCase{true, 4080000, 100},
                      CurveCase{true, 3690000, 50}, CurveCase{true, 3300000, 1},
                      CurveCase{true, 3000000, 1}, CurveCase{false, 3860000, 50},
                      CurveCase{false, 3670000, 1}, CurveCase{false, 4050000, 100},
                      CurveCase{false, 3860999, 50},   // millivolts are truncated first
                      CurveCase{false, 3671000, 1},    // 0.26 % is still 1 %
                      CurveCase{false, 4049000, 99})); // never 100 below full

// One reading at most every 30 s; a reading within 130 s of the last moves the
// reported value one point; later ones report the raw value.
TEST_F(Battery, CachesAndSmoothsTheReportedPercentage)
{
    Environment.printer_present = 0;
    struct Step {
        int64_t at;         // seconds after the test's start
        uint32_t uv;        // voltage from this step on
        int reported;
        int readings;       // device readings so far
    } steps[] = {
        {0, 3822000, 40, 1},    // first reading: raw value
        {10, 3898000, 40, 1},   // 10 s later: cached
        {30, 3898000, 40, 1},   // 30 s: still cached
        {60, 3898000, 41, 2},   // 60 s, raw 60 %: one point up
        {91, 3898000, 42, 3},
        {221, 3898000, 60, 4},  // 130 s after the last reading: raw value
        {252, 3670000, 59, 5},  // raw 1 %: one point down
        {283, 3670000, 58, 6},
    };
    for (const Step &s : steps) {
        fake_clock_set(t0_ + s.at);
        power_->set_battery_uv(s.uv);
        EXPECT_EQ(Get_Battery_Percentage(), s.reported) << "at " << s.at;
        EXPECT_EQ(power_->count(POWER_IOC_READ_RECORD), s.readings) << "at " << s.at;
    }
}

// Cache ages are measured on the monotonic clock: the wall clock set forward
// expires no cache early, set back it freezes none (a frozen percentage could
// hide a critical battery).
TEST_F(Battery, CachesIgnoreTheWallClockBeingSet)
{
    constexpr int64_t DAY = 86400;
    Environment.printer_present = 0;
    Environment.clamshell_present = 1;
    power_->set_battery_uv(3822000); // 40 %
    power_->set_charger_status(CHARGER_COMPLETE);
    power_->set_lid(0);
    ASSERT_EQ(Get_Battery_Percentage(), 40);
    ASSERT_EQ(Get_Battery_ChargeStatus(nullptr), CHARGER_COMPLETE);
    ASSERT_EQ(Get_ClamshellStatus(), 1);

    power_->set_battery_uv(3670000); // 1 %
    power_->set_charger_status(CHARGER_OFF);
    power_->set_lid(1);
    fake_clock_step_wall(DAY);
    EXPECT_EQ(Get_Battery_Percentage(), 40);
    EXPECT_EQ(Get_Battery_ChargeStatus(nullptr), CHARGER_COMPLETE);
    EXPECT_EQ(Get_ClamshellStatus(), 1);
    EXPECT_EQ(power_->count(POWER_IOC_READ_RECORD), 2);
    EXPECT_EQ(power_->count(POWER_IOC_LID_STATUS), 1);

    fake_clock_step_wall(-2 * DAY);
    fake_clock_advance(60);
    EXPECT_EQ(Get_Battery_Percentage(), 39); // one point toward 1 %
    EXPECT_EQ(Get_Battery_ChargeStatus(nullptr), CHARGER_OFF);
    EXPECT_EQ(Get_ClamshellStatus(), 0);
    fake_clock_advance(130);
    EXPECT_EQ(Get_Battery_Percentage(), 1); // critical, seen in time
}

TEST_F(Battery, FailedReadingLeavesTheCacheTime)
{
    power_->set_battery_uv(3822000); // 40 %
    ASSERT_EQ(Get_Battery_Percentage(), 40);

    fake_clock_set(t0_ + 60);
    power_->fail_open(ENOENT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get_Battery_Percentage(), -1);
    EXPECT_NE(captured().find("BATT: Get_Battery_Percentage Failed to open power device. "
                              "Error: No such file or directory\n"),
              std::string::npos);
    power_->fail_open(0);
    power_->fail_request(POWER_IOC_READ_RECORD, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get_Battery_Percentage(), -2);
    EXPECT_NE(captured().find("BATT: Get_Battery_Percentage ioctl failed. Error: "
                              "Input/output error\n"),
              std::string::npos);

    // Still measured from the first reading: 150 s on, the raw value is reported
    // (from the failed attempt 60 s after it, it would move one point).
    power_->fail_request(POWER_IOC_READ_RECORD, 0);
    power_->set_battery_uv(3898000); // 60 %
    fake_clock_set(t0_ + 150);
    EXPECT_EQ(Get_Battery_Percentage(), 60);
}

TEST_F(Battery, ReadingIsLoggedWithRawAndReportedValues)
{
    Environment.printer_present = 1;
    power_->set_battery_uv(3690000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Get_Battery_Percentage(), 50);
    EXPECT_NE(captured().find("BATT: 50% - 3690000duv, Reporting 50%, \n"), std::string::npos);
}

TEST_F(Battery, ChargerStatusIsReadOncePerSecondWithoutARecord)
{
    power_->set_charger_status(CHARGER_COMPLETE);
    EXPECT_EQ(Get_Battery_ChargeStatus(nullptr), 5);
    power_->set_charger_status(CHARGER_OFF);
    EXPECT_EQ(Get_Battery_ChargeStatus(nullptr), 5); // same second: cached
    EXPECT_EQ(power_->count(POWER_IOC_READ_RECORD), 1);

    power_record r{};
    EXPECT_EQ(Get_Battery_ChargeStatus(&r), 0); // a record always reads
    EXPECT_EQ(r.battery_uv, power_->record().battery_uv);
    EXPECT_EQ(IsCharging(), 0);

    fake_clock_advance(1);
    power_->set_charger_status(CHARGER_TOP_OFF);
    EXPECT_EQ(Get_Battery_ChargeStatus(nullptr), 7);
    EXPECT_EQ(IsCharging(), 1);
}

TEST_F(Battery, ChargerStatusFailures)
{
    power_->fail_open(EACCES);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get_Battery_ChargeStatus(nullptr), -1);
    EXPECT_EQ(IsCharging(), 0);
    std::string out = captured();
    EXPECT_NE(out.find("BATT: Get_Battery_ChargeStatus Failed to open power device. Error: "
                       "Permission denied\n"),
              std::string::npos);
    EXPECT_NE(out.find("IsCharging() - Error: Could npt read battery status.\n"),
              std::string::npos);

    power_->fail_open(0);
    power_->fail_request(POWER_IOC_READ_RECORD, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get_Battery_ChargeStatus(nullptr), -2);
    EXPECT_NE(captured().find("BATT: Get_Battery_ChargeStatus status ioctl failed."),
              std::string::npos);
}

TEST_F(Battery, LidIsReadOnlyOnDevicesWithALid)
{
    Environment.clamshell_present = 0;
    EXPECT_EQ(Get_ClamshellStatus(), -1);
    EXPECT_EQ(power_->opens(), 0);

    Environment.clamshell_present = 1;
    power_->set_lid(0);
    EXPECT_EQ(Get_ClamshellStatus(), 1); // closed
    power_->set_lid(1);
    fake_clock_advance(1);
    EXPECT_EQ(Get_ClamshellStatus(), 1); // one second old: cached
    fake_clock_advance(1);
    EXPECT_EQ(Get_ClamshellStatus(), 0); // open
    EXPECT_EQ(power_->count(POWER_IOC_LID_STATUS), 2);

    fake_clock_advance(2);
    power_->fail_request(POWER_IOC_LID_STATUS, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get_ClamshellStatus(), -3);
    EXPECT_NE(captured().find("BATT: Get_ClamshellStatus: status ioctl failed."),
              std::string::npos);
    power_->fail_open(ENODEV);
    EXPECT_EQ(Get_ClamshellStatus(), -2);
}

struct PowerCase {
    const char *name;
    int (*call)(void);
    unsigned long request;
};

class PowerRequests : public Battery, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerRequests, IssueTheRequestOrReportTheFailure)
{
    const PowerCase &c = GetParam();
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(power_->count(c.request), 1);
    EXPECT_EQ(power_->log().back().kind, SimRequest::Close); // opened for each call

    power_->fail_request(c.request, EPERM);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), -2);
    EXPECT_NE(captured().find(std::string("BATT: ") + c.name +
                              " ioctl failed. Error: Operation not permitted\n"),
              std::string::npos);

    power_->fail_open(ENOENT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), -1);
    EXPECT_NE(captured().find(std::string("BATT: ") + c.name +
                              " Failed to open power device. Error: No such file"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PowerRequests,
    ::testing::Values(PowerCase{"Power_Down", Power_Down, POWER_IOC_POWER_OFF},
                      PowerCase{"Power_Reboot", Power_Reboot, POWER_IOC_REBOOT},
                      PowerCase{"Power_SecurityCheck", Power_SecurityCheck,
                                POWER_IOC_SECURITY_CHECK}),
    [](const ::testing::TestParamInfo<PowerCase> &i) { return i.param.name; });

TEST_F(Battery, LogBatteryDataShowsTheRecord)
{
    Environment.printer_present = 0;
    power_record r{};
    r.power_on_event = POWER_ON_CRADLE;
    r.charge_limit_ma = 900;
    r.charger_enabled = 1;
    r.charger_status = CHARGER_CONSTANT_VOLTAGE;
    r.usb_charge_limit_ma = 500;
    r.battery_uv = 3860000;
    r.charge_current_ua = 250000;
    r.power_key_timeout_s = 4;
    power_->set_record(r);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_battery_data(), 0);
    EXPECT_NE(captured().find(
                  "BATT: Battery Data:\n\tCharger is Enabled\n\tBattery voltage - 3860000uV\n"
                  "\tCharge Percentage - 50%\n\tCharge current - 250000uA\n"
                  "\tCharge current limit - 900mA\n\tUSB Charge current limit - 500mA\n"
                  "\tPower key timeout - 4s\n\tCharger status - Charge constant voltage. \n"
                  "\tPower on event - Cradle insert.\n"),
              std::string::npos);

    r.charger_status = 9;
    r.power_on_event = 3;
    power_->set_record(r);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_battery_data(), 0);
    std::string out = captured();
    EXPECT_NE(out.find("Unknown charge status."), std::string::npos);
    EXPECT_NE(out.find("Unknown power on event."), std::string::npos);

    power_->fail_request(POWER_IOC_READ_RECORD, EIO);
    EXPECT_EQ(log_battery_data(), 2);
    power_->fail_open(ENOENT);
    EXPECT_EQ(log_battery_data(), 1);
}

TEST_F(Battery, StandbyWritesMemToThePowerStateFile)
{
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    Power_Standby();
    // A second's pause before the request and another after the wake.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    std::string out = captured();
    EXPECT_NE(out.find("BATT: Power_Standby\n"), std::string::npos);
    EXPECT_NE(out.find("BATT: Power_Standby returned\n"), std::string::npos);
    std::ifstream state(root_.path() + "/sys/power/state");
    std::stringstream text;
    text << state.rdbuf();
    EXPECT_EQ(text.str(), "mem");

    // Without the file's folder the request fails and says so.
    ASSERT_EQ(system(("rm -rf " + root_.path() + "/sys/power").c_str()), 0);
    testing::internal::CaptureStdout();
    Power_Standby();
    EXPECT_NE(captured().find("BATT: Standby request failed\n"), std::string::npos);
}

// A stop signal (console_abort) before the request, or during the pause that
// goes before it, leaves the device awake and ends the pauses at once.
struct StandbyStopCase {
    const char *name;
    int signal_after_ms; // 0: already set when standby is asked for
};

class StandbyStop : public Battery, public ::testing::WithParamInterface<StandbyStopCase> {};

TEST_P(StandbyStop, LeavesTheDeviceAwake)
{
    const int after_ms = GetParam().signal_after_ms;
    console_abort = after_ms == 0;
    std::thread signal([after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        console_abort = 1;
    });
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    Power_Standby();
    const auto took = std::chrono::steady_clock::now() - start;
    signal.join();
    console_abort = 0;
    const std::string out = captured();
    EXPECT_LT(took, std::chrono::milliseconds(after_ms + 700));
    EXPECT_EQ(read_file(root_.path() + "/sys/power/state"), "");
    EXPECT_NE(out.find("BATT: Power_Standby returned\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Signal, StandbyStop,
    ::testing::Values(StandbyStopCase{"Before", 0}, StandbyStopCase{"DuringThePause", 300}),
    [](const ::testing::TestParamInfo<StandbyStopCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

TEST_F(Battery, ReportedValueIsPublishedOnTheBus)
{
    mica *bus = mica_singleton();
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(mica_register(bus, BATTERY_CHANNEL, nullptr, nullptr), 0);
    Environment.printer_present = 0;
    power_->set_battery_uv(3860000);
    ASSERT_EQ(Get_Battery_Percentage(), 50);

    uint8_t bytes[8] = {};
    mbuf out = {MBUF_BUFFER, 1, 0, sizeof bytes, bytes};
    uint32_t channel = 0;
    ASSERT_EQ(mica_receive(bus, BATTERY_CHANNEL, &out, &channel, 2000), 0);
    EXPECT_EQ(channel, BATTERY_CHANNEL);
    ASSERT_EQ(mbuf_rawsize(&out), 4);
    EXPECT_EQ(bytes[0], 50);
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);

    // A cached answer sends nothing.
    EXPECT_EQ(Get_Battery_Percentage(), 50);
    EXPECT_EQ(mica_poll(bus, BATTERY_CHANNEL, 100), 0);
}

} // namespace

namespace {

// Transport workers ask for the charger while the main thread reads the power
// record: every answer is a status the driver really reported.
TEST_F(Battery, ChargerCacheIsSharedBetweenThreads)
{
    power_->set_charger_status(CHARGER_COMPLETE);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; t++) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                int s = Get_Battery_ChargeStatus(nullptr);
                if (s != CHARGER_CONSTANT_CURRENT && s != CHARGER_COMPLETE)
                    wrong.fetch_add(1);
                if (IsCharging() != 1)
                    wrong.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 300; i++) {
        power_->set_charger_status(i % 2 ? CHARGER_COMPLETE : CHARGER_CONSTANT_CURRENT);
        power_record r;
        EXPECT_GE(Get_Battery_ChargeStatus(&r), 0);
        fake_clock_advance(1);
    }
    stop.store(true);
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

namespace {

// The battery-status request: Clear held on a device without display. The
// keypad is the simulated input device; the clock is the test's.
class StatusRequest : public Battery {
protected:
    void SetUp() override
    {
        Battery::SetUp();
        keypad_ = sim_keypad_install();
        ASSERT_EQ(OpenKeypad(), 0);
    }
    void TearDown() override { CloseKeypad(); }
    std::shared_ptr<SimKeypad> keypad_;
};

// Waits in real time (at most 10 s) until cond holds.
bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 10000 && !cond(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

struct HeldCase {
    const char *name;
    std::function<void(SimKeypad &)> arrive; // before the call
};

class KeyHeld : public StatusRequest, public ::testing::WithParamInterface<HeldCase> {};

// The key let go (or a keypad that fails) ends the wait at once with 0.
TEST_P(KeyHeld, ReleaseAnswersNoRequest)
{
    GetParam().arrive(*keypad_);
    EXPECT_EQ(battery_status_requested(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyHeld,
    ::testing::Values(
        HeldCase{"ReleasedAtOnce", [](SimKeypad &k) { k.release(KEYCODE_CLEAR); }},
        HeldCase{"RepeatsThenRelease",
                 [](SimKeypad &k) {
                     k.repeat(KEYCODE_CLEAR);
                     k.repeat(KEYCODE_CLEAR);
                     k.release(KEYCODE_CLEAR);
                 }},
        HeldCase{"EventOfTheWrongSize",
                 [](SimKeypad &k) {
                     unsigned char old_layout[16] = {0};
                     k.push(old_layout, sizeof old_layout);
                 }},
        HeldCase{"ReadError", [](SimKeypad &k) { k.fail_read(EIO); }}),
    [](const ::testing::TestParamInfo<HeldCase> &i) { return std::string(i.param.name); });

// Held for the configured 4 s: 1. The wait sleeps on the keypad: the clock
// standing at 3 s with the key still held does not end it, and it reads the
// keypad only when an event arrives.
TEST_F(StatusRequest, HeldForTheTimeOutAsksForTheStatus)
{
    ASSERT_EQ(battery_status_request_timeout, 4);
    std::atomic<int> result{-1};
    // A case that fails before the waiter's end lets the key go: the wait
    // ends at once and the waiter is joined.
    JoiningThread waiter([&] { result.store(battery_status_requested()); },
                         [&] { keypad_->release(KEYCODE_CLEAR); });

    ASSERT_TRUE(eventually([&] { return keypad_->reads() >= 1; })); // the wait began
    fake_clock_advance(3);
    keypad_->repeat(KEYCODE_CLEAR);
    EXPECT_TRUE(eventually([&] { return keypad_->reads() >= 3; })); // event and report
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(result.load(), -1); // still waiting at 3 s

    fake_clock_advance(1);
    keypad_->repeat(KEYCODE_CLEAR);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_LE(keypad_->reads(), 10); // no busy polling of the keypad
}

} // namespace
