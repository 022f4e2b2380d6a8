// Idle-time event handling: the power key, low battery and the lid, the dark
// wait before standby (on the test's clock, without spinning a core), standby
// and the wake. The module keeps the time of the last wake and the battery
// module its readings, both on the test's clock, so each case runs in a fresh
// process.
#include "src/idle-events.h"

#include "core/timestamp.h"
#include "helper_process.h"
#include "helper_archive.h"
#include "helper_config_files.h"
#include "helper_printer.h"
#include "helpers.h"
#include "platform/root.h"
#include "sim/sim_keypad.h"
#include "sim/sim_power.h"
#include "sim/sim_rtc.h"
#include "sim/sim_secproc.h"
#include "sim/sim_udev.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/comms_manager.h"
#include "src/console.h"
#include "src/events.h"
#include "src/R830-charging-monitor.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/security_check.h"

#include <atomic>
#include <ctime>
#include <future>
#include <linux/rtc.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

// A monotonic and wall clock that stand still until the test moves them.
std::atomic<int64_t> clock_ns{1700000000LL * 1000000000LL};
int test_clock(clockid_t, struct timespec *ts)
{
    int64_t ns = clock_ns.load();
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
    return 0;
}
void advance_ms(int64_t ms)
{
    clock_ns += ms * 1000000;
}

int64_t cpu_ms()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

class IdleEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        timestamp_set_clock(test_clock);
        Environment.display_backlight = 1; // the backlight shows the display state
        power_ = sim_power_install();
        power_->set_battery_uv(SimPower::microvolts_for_percent(80));
        power_->set_charger_status(0); // on battery
        keypad_ = sim_keypad_install();
        ASSERT_EQ(Events_Open(), 0);
        ASSERT_EQ(OpenKeypad(), 0);
        comms_reinit_timeout_ms = 2000;
        console_abort = 0;
    }
    void TearDown() override
    {
        console_abort = 0;
        Events_Close();
        CloseKeypad();
        timestamp_set_clock(nullptr);
    }
    bool wait_until_dark()
    {
        return wait_until([] { return console_backlight() == 0; }, 10000);
    }
    bool standby_entered() { return read_file(root_.path() + "/sys/power/state") == "mem"; }
    void event(std::vector<std::string> fields) { ASSERT_EQ(sim_udev_send(fields), 0); }

    // Runs one pass on a thread of its own.
    std::future<int> pass(int sleep_now)
    {
        return std::async(std::launch::async,
                          [this, sleep_now] { return Handle_IdleEvents(sleep_now, &woke_); });
    }
    static bool ends(std::future<int> &f, int ms)
    {
        return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }

    SimRoot root_;
    std::shared_ptr<SimPower> power_;
    std::shared_ptr<SimKeypad> keypad_;
    int woke_ = -1;
};

TEST_F(IdleEvents, NothingPendingLightsTheDisplayAndReturns)
{
    IN_FRESH_PROCESS(
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        EXPECT_EQ(woke_, 0);
        EXPECT_EQ(console_backlight(), 1);
        EXPECT_FALSE(standby_entered());
    );
}

// Undocking while idle clears the dock's state with the monitor stopped.
TEST_F(IdleEvents, UndockingClearsTheDockedState)
{
    IN_FRESH_PROCESS(
        timestamp_set_clock(nullptr); // the monitor's polls run on the real clock
        PrinterDock d(false, power_);
        ASSERT_TRUE(d.attach());
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        ASSERT_TRUE(eventually([] { return is_hid_serial_printer_docked() == 1; }));
        ASSERT_TRUE(d.detach());
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        EXPECT_EQ(is_charging_monitor_active(), 0);
        EXPECT_EQ(is_hid_serial_printer_docked(), 0);
        EXPECT_EQ(get_printer_status(), 0);
    );
}

TEST_F(IdleEvents, NoStandbyWhileCharging)
{
    IN_FRESH_PROCESS(
        power_->set_charger_status(CHARGER_CONSTANT_CURRENT);
        EXPECT_EQ(Handle_IdleEvents(1, &woke_), 0);
        EXPECT_EQ(console_backlight(), 1);
        EXPECT_FALSE(standby_entered());
    );
}

// The display goes dark and the pass waits for the minimum awake time on its
// events, without polling them at full speed; a key ends the wait.
TEST_F(IdleEvents, TheDarkWaitSleepsOnItsEventsAndAKeyEndsIt)
{
    IN_FRESH_PROCESS(
        auto f = pass(1);
        ASSERT_TRUE(wait_until_dark());
        int64_t before = cpu_ms();
        EXPECT_FALSE(ends(f, 600));
        EXPECT_LT(cpu_ms() - before, 200) << "the dark wait spins";
        keypad_->press(KEYCODE_ENTER);
        ASSERT_TRUE(ends(f, 5000));
        EXPECT_EQ(f.get(), 0);
        EXPECT_EQ(console_backlight(), 1);
        EXPECT_FALSE(standby_entered());
        EXPECT_EQ(woke_, 0);
    );
}

// Standby comes once more than the minimum awake time has passed since the
// first pass; after the wake the device waits dark again.
TEST_F(IdleEvents, StandbyOnceTheMinimumAwakeTimeHasPassed)
{
    IN_FRESH_PROCESS(
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0); // the first pass notes the time
        auto f = pass(1);
        ASSERT_TRUE(wait_until_dark());
        advance_ms(IDLE_MIN_AWAKE_MS);
        EXPECT_FALSE(ends(f, 400));
        EXPECT_FALSE(standby_entered()); // not above the minimum yet
        advance_ms(1);
        ASSERT_TRUE(wait_until([&] { return standby_entered(); }, 10000));
        // A key pressed during standby is there after the wake and ends the pass.
        keypad_->press(KEYCODE_ENTER);
        ASSERT_TRUE(ends(f, 20000));
        EXPECT_EQ(f.get(), 0);
        EXPECT_EQ(woke_, 1);
    );
}

// With the dock's printer node there, standby stops the charging monitor and
// lets the host charge; the wake starts the monitor again.
TEST_F(IdleEvents, StandbyWithTheDockPausesTheChargingMonitor)
{
    IN_FRESH_PROCESS(
        ASSERT_TRUE(write_file(root_.path() + "/dev/hid-serial-printer", ""));
        ASSERT_EQ(schedule_charging_monitor(), 0);
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        auto f = pass(1);
        ASSERT_TRUE(wait_until_dark());
        advance_ms(IDLE_MIN_AWAKE_MS + 1);
        ASSERT_TRUE(wait_until([&] { return standby_entered(); }, 10000));
        keypad_->press(KEYCODE_ENTER);
        ASSERT_TRUE(ends(f, 20000));
        EXPECT_EQ(power_->host_charging_log(), std::vector<int>{1});
        EXPECT_EQ(is_charging_monitor_active(), 1);
        stop_charging_monitor();
    );
}

TEST_F(IdleEvents, LowBatterySleepsAtOnce)
{
    IN_FRESH_PROCESS(
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        advance_ms(1); // a low battery needs no awake time, but the clock stands still
        power_->set_lid(1); // open: ignored for a low battery
        event({"EVENT=low_battery"});
        auto f = pass(0);
        ASSERT_TRUE(wait_until([&] { return standby_entered(); }, 10000));
        keypad_->press(KEYCODE_ENTER);
        ASSERT_TRUE(ends(f, 20000));
        EXPECT_EQ(woke_, 1);
    );
}

TEST_F(IdleEvents, ALidThatReadsClosedSleepsAndOneThatReadsOpenWaits)
{
    IN_FRESH_PROCESS(
        Environment.clamshell_present = 1;
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        advance_ms(IDLE_MIN_AWAKE_MS + 1);

        power_->set_lid(1); // the close event came, but the lid reads open
        event({"EVENT=clamshell_close"});
        auto f = pass(0);
        int64_t before = cpu_ms();
        EXPECT_FALSE(ends(f, 600));
        EXPECT_LT(cpu_ms() - before, 200) << "the wait for the lid spins";
        EXPECT_FALSE(standby_entered());
        event({"EVENT=clamshell_open"});
        ASSERT_TRUE(ends(f, 5000));
        EXPECT_EQ(f.get(), 0);

        advance_ms(2000); // past the lid reading's one-second cache
        power_->set_lid(0); // closed
        event({"EVENT=clamshell_close"});
        auto g = pass(0);
        ASSERT_TRUE(wait_until([&] { return standby_entered(); }, 10000));
        keypad_->press(KEYCODE_ENTER);
        ASSERT_TRUE(ends(g, 20000));
        EXPECT_EQ(woke_, 1);
    );
}

struct PressCase {
    int held_ms;
    bool suspends;
};

class PowerKey : public IdleEvents, public ::testing::WithParamInterface<PressCase> {};

TEST_P(PowerKey, ASuspendLengthPressSleepsAtOnce)
{
    IN_FRESH_PROCESS(
        powerButtonState.suspend_ms = 1000;
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        advance_ms(IDLE_MIN_AWAKE_MS + 1); // a release right after a wake is ignored
        event({"EVENT=power_key_off", "PARAM=pressed"});
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        EXPECT_EQ(powerButtonState.pressed, 1);
        advance_ms(GetParam().held_ms);
        event({"EVENT=power_key_off", "PARAM=released"});
        auto f = pass(0);
        if (GetParam().suspends) {
            ASSERT_TRUE(wait_until([&] { return standby_entered(); }, 10000));
            keypad_->press(KEYCODE_ENTER);
        }
        ASSERT_TRUE(ends(f, 20000));
        EXPECT_EQ(f.get(), 0);
        EXPECT_EQ(standby_entered(), GetParam().suspends);
        EXPECT_EQ(powerButtonState.pressed, 0);
    );
}

INSTANTIATE_TEST_SUITE_P(Held, PowerKey,
                         ::testing::Values(PressCase{800, false}, PressCase{1000, false},
                                           PressCase{1001, true}, PressCase{1500, true},
                                           PressCase{9999, true}, PressCase{10000, false},
                                           PressCase{12000, false}));

TEST_F(IdleEvents, AReleaseSoonAfterAWakeIsIgnored)
{
    IN_FRESH_PROCESS(
        powerButtonState.suspend_ms = 1000;
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        event({"EVENT=power_key_off", "PARAM=pressed"});
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        advance_ms(1500);
        event({"EVENT=power_key_off", "PARAM=released"});
        auto f = pass(0);
        ASSERT_TRUE(ends(f, 5000));
        EXPECT_FALSE(standby_entered());
    );
}

// ---- a stop signal ----

// The waits of a pass that a stop signal (console_abort, set by the handler
// of SIGTERM and SIGINT) must end within a second.
enum class Waiting { ShutdownMenu, Dark, CriticalBatteryImage, CriticalBatteryStandby };

struct StopCase {
    const char *name;
    Waiting waiting;
    // The log line that shows the wait ended, when the pass has more work
    // after it (the wake's restart of the links): it must come within half a
    // second, as the wait it ends is one second; nullptr: the pass's end.
    const char *ended;
};

class StopSignal : public IdleEvents, public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override
    {
        IdleEvents::SetUp();
        rtc_ = sim_rtc_install(); // standby sets its wake alarm first
    }
    // Starts a pass that waits as the case says: true once it is seen waiting.
    bool start_waiting(std::future<int> *f)
    {
        switch (GetParam().waiting) {
        case Waiting::ShutdownMenu:
            Environment.display_present = 1;
            powerButtonState.shutdown_menu_show_ms = 2000;
            powerButtonState.shutdown_menu_timeout_ms = 30000;
            EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0); // notes the time
            advance_ms(IDLE_MIN_AWAKE_MS + 1);
            event({"EVENT=power_key_off", "PARAM=pressed"});
            EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
            advance_ms(3000);
            event({"EVENT=power_key_off", "PARAM=released"});
            *f = pass(0);
            return wait_until([] { return console_screen_text() == "Shutdown? (Cnl/Ent)"; },
                              10000);
        case Waiting::Dark:
            *f = pass(1);
            return wait_until_dark();
        case Waiting::CriticalBatteryImage:
            Environment.display_present = 1;
            power_->set_battery_uv(SimPower::microvolts_for_percent(1));
            EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
            advance_ms(IDLE_MIN_AWAKE_MS + 1);
            *f = pass(1);
            return wait_until(
                [] {
                    return console_screen_image().find("battery-critical") != std::string::npos;
                },
                10000);
        case Waiting::CriticalBatteryStandby: // back to standby until it charges
            Environment.display_present = 0;
            power_->set_battery_uv(SimPower::microvolts_for_percent(1));
            EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
            advance_ms(IDLE_MIN_AWAKE_MS + 1);
            *f = pass(1);
            return wait_until(
                [&] { return read_file(root_.path() + "/sys/power/state").rfind("mem", 0) == 0; },
                10000);
        }
        return false;
    }
    std::shared_ptr<SimRtc> rtc_;
};

// The pass ends within a second of the flag, as on an event that lights the
// display, without (more) standby, nor the wake alarm that goes before it;
// the caller then acts on the signal.
TEST_P(StopSignal, EndsTheWaitWithinASecond)
{
    IN_FRESH_PROCESS(
        const StopCase &c = GetParam();
        LogCapture log;
        std::future<int> f;
        ASSERT_TRUE(start_waiting(&f));
        const std::string standby_before = read_file(root_.path() + "/sys/power/state");
        const size_t logged = log.text().size();
        const int alarms = rtc_->count(RTC_ALM_SET);
        console_abort = 1;
        if (c.ended != nullptr) {
            EXPECT_TRUE(wait_until(
                [&] { return log.text().find(c.ended, logged) != std::string::npos; }, 500))
                << "still waiting half a second after the stop signal (the wait is 1 s)\n"
                << log.text();
            ASSERT_TRUE(ends(f, 10000)) << "the pass goes on after the stop signal";
        } else {
            ASSERT_TRUE(ends(f, 1000)) << "still waiting a second after the stop signal";
        }
        EXPECT_EQ(f.get(), 0);
        EXPECT_EQ(console_backlight(), 1);
        EXPECT_EQ(read_file(root_.path() + "/sys/power/state"), standby_before)
            << "standby after the stop signal";
        EXPECT_EQ(log.text().find("BATT: Power_Standby\n", logged), std::string::npos)
            << "standby asked for after the stop signal\n" << log.text();
        EXPECT_EQ(rtc_->count(RTC_ALM_SET), alarms) << "a wake alarm after the stop signal";
    );
}

// Without a stop signal, standby follows the critical-battery image.
TEST_F(IdleEvents, StandbyFollowsTheCriticalBatteryImage)
{
    IN_FRESH_PROCESS(
        Environment.display_present = 1;
        idle_battery_critical_show_ms = 200;
        power_->set_battery_uv(SimPower::microvolts_for_percent(1));
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        advance_ms(IDLE_MIN_AWAKE_MS + 1);
        auto f = pass(1);
        const bool slept = wait_until(
            [&] { return read_file(root_.path() + "/sys/power/state").rfind("mem", 0) == 0; },
            10000);
        const std::string shown = console_screen_image();
        console_abort = 1; // the battery stays critical: only a stop signal ends the standby
        ASSERT_TRUE(ends(f, 10000));
        EXPECT_TRUE(slept) << "no standby after the image";
        EXPECT_NE(shown.find("battery-critical"), std::string::npos) << shown;
    );
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopSignal,
    ::testing::Values(StopCase{"ShutdownMenu", Waiting::ShutdownMenu, nullptr},
                      StopCase{"Dark", Waiting::Dark, nullptr},
                      StopCase{"CriticalBatteryImage", Waiting::CriticalBatteryImage, nullptr},
                      StopCase{"CriticalBatteryStandby", Waiting::CriticalBatteryStandby,
                               "BATT: Power_Standby returned"}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

// ---- the wake alarm and the security check ----

// A clock that jumps ahead once the device has entered standby, as the wall
// clock does while the device sleeps.
std::atomic<int64_t> standby_jump_ns{0};
int sleeping_clock(clockid_t id, struct timespec *ts)
{
    test_clock(id, ts);
    if (read_file(vqx_path("/sys/power/state")) == "mem") {
        int64_t ns = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec + standby_jump_ns.load();
        ts->tv_sec = ns / 1000000000;
        ts->tv_nsec = ns % 1000000000;
    }
    return 0;
}

class SecurityCheckWindow : public IdleEvents {
protected:
    void SetUp() override
    {
        IdleEvents::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        rtc_ = sim_rtc_install();
        ASSERT_TRUE(write_file(root_.path() + "/proc/uptime", "400.00 100.00\n"));
        // The first pass notes the time; the minimum awake time then passes.
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 0);
        advance_ms(IDLE_MIN_AWAKE_MS + 1);
    }
    static int64_t now_s() { return clock_ns.load() / 1000000000; }
    // Sets a window of ten minutes whose start is due_in_s seconds from now
    // (the device booted 400 s ago, before it).
    static void check_due_in(int64_t due_in_s)
    {
        int64_t due = now_s() + due_in_s;
        int64_t midnight = (now_s() - 400) / 86400 * 86400;
        int start = (int)((due - midnight) % 86400);
        ASSERT_EQ(securityCheck_Init(start, start + 600, 0), 1);
        ASSERT_EQ(securityCheck_TimeUntilActivation(), due_in_s);
    }
    std::shared_ptr<SimRtc> rtc_;
};

// The alarm is set for the check's due time and 10 s more, counted from now
// in days, hours, minutes and seconds.
struct AlarmCase {
    const char *name;
    int64_t due_in_s; // -1: no window set (the check counts as a day away)
    int64_t alarm_in_s;
};

class WakeAlarm : public SecurityCheckWindow, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(WakeAlarm, IsSetForTheCheck)
{
    IN_FRESH_PROCESS(
        const AlarmCase &c = GetParam();
        if (c.due_in_s >= 0)
            check_due_in(c.due_in_s);
        const int64_t now = now_s();
        auto f = pass(1);
        ASSERT_TRUE(wait_until([&] { return standby_entered(); }, 10000));
        struct rtc_time a = rtc_->alarm();
        struct tm tm = {};
        tm.tm_year = a.tm_year;
        tm.tm_mon = a.tm_mon;
        tm.tm_mday = a.tm_mday;
        tm.tm_hour = a.tm_hour;
        tm.tm_min = a.tm_min;
        tm.tm_sec = a.tm_sec;
        EXPECT_EQ((int64_t)timegm(&tm) - now, c.alarm_in_s);
        keypad_->press(KEYCODE_ENTER);
        ASSERT_TRUE(ends(f, 20000));
        EXPECT_EQ(f.get(), 0);
        EXPECT_FALSE(rtc_->alarm_enabled()) << "cleared after the wake";
    );
}

INSTANTIATE_TEST_SUITE_P(
    Due, WakeAlarm,
    ::testing::Values(
        // 3 h 59 min 55 s: 0 days, 4 hours, 0 minutes, 5 seconds
        AlarmCase{"InUnderFourHours", 3 * 3600 + 59 * 60 + 55, 4 * 3600 + 5},
        AlarmCase{"InAMinuteAndASecond", 61, 71},
        // no window: a day and 10 s
        AlarmCase{"NoWindow", -1, 86400 + 10}),
    [](const ::testing::TestParamInfo<AlarmCase> &i) { return std::string(i.param.name); });

// A check that falls due while the device sleeps ends the pass at the wake
// with the request, without restarting the links.
TEST_F(SecurityCheckWindow, ACheckDueDuringStandbyStopsIdlingAtTheWake)
{
    IN_FRESH_PROCESS(
        check_due_in(3600);
        standby_jump_ns = 2 * 3600 * 1000000000LL;
        timestamp_set_clock(sleeping_clock);
        SecurityCheckRequested = 0;
        LogCapture log;
        EXPECT_EQ(Handle_IdleEvents(1, &woke_), 1);
        EXPECT_TRUE(standby_entered());
        EXPECT_EQ(SecurityCheckRequested, 1);
        EXPECT_EQ(woke_, 0);
        EXPECT_TRUE(rtc_->alarm_enabled()) << "the wake steps did not run";
        EXPECT_EQ(log.text().find("All interfaces reported ready"), std::string::npos) << log.text();
        SecurityCheckRequested = 0;
    );
}

TEST_F(IdleEvents, ABrokenEventSourceAsksForAReboot)
{
    IN_FRESH_PROCESS(
        Events_Close();
        RebootRequested = 0;
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 1);
        EXPECT_EQ(RebootRequested, 1);
    );
}

// Pulling the cable in mass-storage mode runs an update found on the volume;
// an update that asks for a reset ends idling with the request set, before the
// display is touched.
TEST_F(IdleEvents, ACableRemovalWithAnUpdateThatAsksForAResetStopsIdling)
{
    IN_FRESH_PROCESS(
        SimSapi processor = sim_sapi_install();
        ConfigFiles files(root_);
        const std::string script = "#!/bin/sh\nexit 98\n";
        files.mkdir("/tmp/stage");
        files.write("/tmp/stage/install", script);
        files.sign("/tmp/stage/install");
        ASSERT_TRUE(write_tgz(root_.path() + "/mnt/vfat/PKG.TGZ",
                              {{'0', "install", script, "", 0755},
                               {'0', "install.sig", files.read("/tmp/stage/install.sig"), "", 0644}}));
        ResetRequested = 0;
        event({"EVENT=usb_power_removed"});
        EXPECT_EQ(Handle_IdleEvents(0, &woke_), 1);
        EXPECT_EQ(ResetRequested, 1);
        EXPECT_NE(standin_calls(root_.path(), "tavix-msd").find("--stop"), std::string::npos);
    );
}

} // namespace
