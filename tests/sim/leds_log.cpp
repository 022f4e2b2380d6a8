// The LEDs from outside: the log of recent changes with their times (the
// core's clock), as the control socket's "leds log" reports it, and the
// contactless LED layout each root's profile chooses.
#include "helper_root.h"

#include "helper_clock.h"
#include "platform/root.h"
#include "sim/sim_control.h"
#include "sim/sim_leds.h"
#include "sim/sim_terminal.h"
#include "src/leds.h"

namespace {

class LedsLog : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        test_clock_install();
        ASSERT_EQ(sim_leds_install(), 0);
        led_init(0);
        ASSERT_EQ(sim_leds_log_start(), 0);
    }
    void TearDown() override
    {
        sim_leds_log_stop();
        test_clock_remove();
    }
};

TEST_F(LedsLog, ChangesAreKeptWithTheirTimes)
{
    SimTerminalDevices devices;
    devices.leds = true;
    EXPECT_EQ(sim_control_execute(devices, "leds log"), "ok none");
    // The steps of a success on single-colour LEDs: 75 ms apart, then 750 ms.
    led_on(10, 255);
    ASSERT_TRUE(sim_leds_log_sync(5000));
    test_clock_advance_ms(75);
    led_on(11, 255);
    led_on(11, 255); // written again with the same value: no change
    ASSERT_TRUE(sim_leds_log_sync(5000));
    test_clock_advance_ms(750);
    led_blink_start(12, 51, 300);
    EXPECT_EQ(sim_control_execute(devices, "leds log"),
              "ok 0 LED2:AMBER:CONLESS2 brightness=255; 75 LED3:GREEN:CONLESS3 brightness=255; "
              "825 LED4:RED:CONLESS4 delay_on=51; 825 LED4:RED:CONLESS4 delay_off=300");
    std::vector<SimLedChange> log = sim_leds_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].at_ns - log[0].at_ns, 75000000);
    EXPECT_EQ(sim_control_execute(devices, "leds journal"), "error usage: leds [log]");
}

// Brightness 0 ends a blink as the LED class does (its trigger goes back to
// none): the log shows delay_on=0 and the report no longer shows the blink;
// a blink started again, with the same times, blinks again. Brightness 0
// without a blink, or another brightness, ends nothing.
TEST_F(LedsLog, BrightnessZeroEndsABlink)
{
    SimTerminalDevices devices;
    devices.leds = true;
    auto report_of = [&](const std::string &led) {
        const std::string all = sim_control_execute(devices, "leds");
        const size_t at = all.find(led + "=");
        return at == std::string::npos ? all : all.substr(at, all.find(" LED", at) - at);
    };
    led_blink_start(9, 51, 300);
    EXPECT_EQ(report_of("LED1:BLUE:CONLESS1"), "LED1:BLUE:CONLESS1=0/blink 51-300");
    led_on(9, 255);
    EXPECT_EQ(report_of("LED1:BLUE:CONLESS1"), "LED1:BLUE:CONLESS1=255/blink 51-300");
    led_off(9);
    EXPECT_EQ(report_of("LED1:BLUE:CONLESS1"), "LED1:BLUE:CONLESS1=0");
    led_blink_start(9, 51, 300);
    EXPECT_EQ(report_of("LED1:BLUE:CONLESS1"), "LED1:BLUE:CONLESS1=0/blink 51-300");
    led_off(9); // brightness 0 written over brightness 0: still the end of the blink
    EXPECT_EQ(report_of("LED1:BLUE:CONLESS1"), "LED1:BLUE:CONLESS1=0");
    led_off(10); // no blink to end
    EXPECT_EQ(sim_control_execute(devices, "leds log"),
              "ok 0 LED1:BLUE:CONLESS1 delay_on=51; 0 LED1:BLUE:CONLESS1 delay_off=300; "
              "0 LED1:BLUE:CONLESS1 brightness=255; 0 LED1:BLUE:CONLESS1 delay_on=0; "
              "0 LED1:BLUE:CONLESS1 brightness=0; 0 LED1:BLUE:CONLESS1 delay_on=51; "
              "0 LED1:BLUE:CONLESS1 delay_on=0");
}

// A watcher that falls behind reads a file when it takes in its event, so it
// can read a blink started after a brightness 0 it has not taken in yet (the
// contactless error: red blink stopped, all LEDs off, red blink started).
// That brightness 0 ends no blink: the log shows the blink started once.
TEST_F(LedsLog, ALateWatcherEndsNoBlinkStartedAfterTheBrightnessZero)
{
    SimTerminalDevices devices;
    devices.leds = true;
    sim_leds_log_hold(true);
    led_blink_stop(12);
    led_off(12);
    led_blink_start(12, 51, 300);
    sim_leds_log_hold(false);
    EXPECT_EQ(sim_control_execute(devices, "leds log"),
              "ok 0 LED4:RED:CONLESS4 delay_on=51; 0 LED4:RED:CONLESS4 delay_off=300");
    const std::string report = sim_control_execute(devices, "leds");
    EXPECT_NE(report.find("LED4:RED:CONLESS4=0/blink 51-300"), std::string::npos) << report;
}

// A pulse the application writes (on, then off) before the watcher looks at
// the LEDs is seen whole: each value as it was written, in order, however
// late the watcher takes them in. Writes to another LED in between keep
// their place.
TEST_F(LedsLog, APulseWrittenBeforeTheWatcherLooksIsSeenWhole)
{
    SimTerminalDevices devices;
    devices.leds = true;
    sim_leds_log_hold(true);
    led_on(10, 255);
    test_clock_advance_ms(5);
    led_on(12, 1);
    led_off(10);
    EXPECT_TRUE(sim_leds_log().empty());
    sim_leds_log_hold(false);
    EXPECT_EQ(sim_control_execute(devices, "leds log"),
              "ok 0 LED2:AMBER:CONLESS2 brightness=255; 5 LED4:RED:CONLESS4 brightness=1; "
              "5 LED2:AMBER:CONLESS2 brightness=0");
}

// Values written one after the other through one stream (flushed between,
// as a writer that keeps the file open does) leave the last one, as an LED
// class file does: in the report and in the log, which shows no value that
// was written over before the stream closed.
TEST_F(LedsLog, TwoValuesWrittenThroughOneStreamLeaveTheLast)
{
    SimTerminalDevices devices;
    devices.leds = true;
    struct Case {
        const char *led;
        std::vector<std::string> writes;
        const char *last;
    } cases[] = {
        {"LED1:BLUE:CONLESS1", {"255\n", "1\n"}, "1"},
        {"LED2:AMBER:CONLESS2", {"1\n", "255"}, "255"},
        {"LED3:GREEN:CONLESS3", {"255\n", "7 \n", "\n"}, "7"},
    };
    std::string log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.led);
        const std::string path = std::string("/sys/class/leds/") + c.led + "/brightness";
        FILE *f = vqx_fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (const std::string &w : c.writes) {
            ASSERT_GE(fputs(w.c_str(), f), 0);
            ASSERT_EQ(fflush(f), 0);
        }
        fclose(f);
        ASSERT_TRUE(sim_leds_log_sync(5000));
        const std::string report = sim_control_execute(devices, "leds");
        EXPECT_NE(report.find(std::string(c.led) + "=" + c.last + " "), std::string::npos) << report;
        log += std::string(log.empty() ? "" : "; ") + "0 " + c.led + " brightness=" + c.last;
    }
    EXPECT_EQ(sim_control_execute(devices, "leds log"), "ok " + log);
}

TEST_F(LedsLog, TheLogKeepsTheMostRecentChanges)
{
    for (size_t i = 0; i <= SIM_LED_LOG_LIMIT; i++)
        led_on(7, (int)(i % 2 ? 255 : 1));
    ASSERT_TRUE(sim_leds_log_sync(5000));
    std::vector<SimLedChange> log = sim_leds_log();
    // Writes the watcher took in together may be seen once; the newest stays.
    ASSERT_LE(log.size(), SIM_LED_LOG_LIMIT);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().value, SIM_LED_LOG_LIMIT % 2 ? "255" : "1");
}

TEST_F(LedsLog, WithoutTheWatcherTheLogIsRefused)
{
    sim_leds_log_stop();
    SimTerminalDevices devices;
    devices.leds = true;
    EXPECT_EQ(sim_control_execute(devices, "leds log"), "error the LED log is not running");
}

TEST_F(RootTest, EachRootChoosesItsContactlessLedLayout)
{
    struct Case {
        const char *profile;
        int coloured;
    } cases[] = {
        {"[terminal]\nwifi = 1\n", 1},
        {"[terminal]\nsingle_colour_leds = 1\n", 0},
    };
    mkdir(at("/sim").c_str(), 0755);
    for (const Case &c : cases) {
        write("/sim/terminal.ini", c.profile);
        EXPECT_EQ(led_colored_leds_available(), c.coloured) << c.profile;
        SimTerminalProfile p;
        std::string why;
        ASSERT_EQ(sim_profile_read(root_.path(), &p, &why), 0) << why;
        EXPECT_EQ(p.single_colour_leds, c.coloured == 0);
    }
}

} // namespace
