// The LEDs against the simulated sysfs tree: the paths by hardware and
// layout, on, off and blinking with their limits, numbers outside the table,
// PIN progress, the battery charge, the layout asked on every call, and the
// contactless sequence's timeline.
#include "src/leds.h"

#include "core/timestamp.h"
#include "helper_fake_clock.h"
#include "helper_process.h"
#include "helpers.h"
#include "platform/root.h"
#include "sim/sim_leds.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/idle-screen.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace {

void set_layout(const std::string &leds_line)
{
    ASSERT_TRUE(write_file(vqx_path("/var/lib/vqx-sim/tavix-conf.show"),
                           "Display=No\n" + leds_line + "\n"));
}

class Leds : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_EQ(sim_leds_install(), 0);
        Environment.display_present = 0;
        led_init(0);
    }
    void TearDown() override { timestamp_set_clock(nullptr); }

    // The brightness file of LED number n ("" when it has none).
    static std::string brightness(int n) { return sim_led_state(name(n)).brightness; }
    static std::string name(int n) { return std::string(LED_PATHS[n]).substr(16); }
    // Removes every LED folder, as on a device without LEDs.
    static bool remove_leds()
    {
        std::error_code err;
        std::filesystem::remove_all(vqx_path("/sys/class/leds"), err);
        return !err && std::filesystem::create_directory(vqx_path("/sys/class/leds"), err);
    }
    static void set_brightness(int n, const char *value)
    {
        write_file(vqx_path(LED_PATHS[n]) + "/brightness", std::string(value) + "\n");
    }

    SimRoot root_;
};

// ---- paths ----

struct PathCase {
    const char *name;
    int hardware_id;
    const char *leds_line; // the tool's answer, nullptr: the tool fails
    const char *comms;
    const char *ctls[4];
};

class Paths : public ::testing::TestWithParam<PathCase> {};

TEST_P(Paths, ByHardwareAndContactlessLayout)
{
    const PathCase &c = GetParam();
    SimRoot root;
    ASSERT_TRUE(root.ok());
    if (c.leds_line)
        set_layout(c.leds_line);
    else
        ASSERT_TRUE(write_file(vqx_path("/var/lib/vqx-sim/fail-tavix-conf"), ""));
    led_init(c.hardware_id);
    EXPECT_STREQ(LED_PATHS[0], "/sys/class/leds/LED1:YELLOW:PIN1");
    EXPECT_STREQ(LED_PATHS[5], "/sys/class/leds/LED6:YELLOW:PIN6");
    EXPECT_STREQ(LED_PATHS[6], "/sys/class/leds/LED7:RED");
    EXPECT_STREQ(LED_PATHS[7], "/sys/class/leds/LED8:GREEN");
    EXPECT_STREQ(LED_PATHS[8], c.comms);
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(LED_PATHS[9 + i], c.ctls[i]) << i;
    EXPECT_STREQ(LED_PATHS[13], "/sys/class/leds/LED5:WHITE:KEYPAD");
}

const char *const kBluetooth = "/sys/class/leds/LED9:BLUE:BLUETOOTH";
#define COLOURED                                                                               \
    {                                                                                          \
        "/sys/class/leds/LED1:BLUE:CONLESS1", "/sys/class/leds/LED2:AMBER:CONLESS2",           \
            "/sys/class/leds/LED3:GREEN:CONLESS3", "/sys/class/leds/LED4:RED:CONLESS4"         \
    }
#define GREEN                                                                                  \
    {                                                                                          \
        "/sys/class/leds/LED1:GREEN:CONLESS1", "/sys/class/leds/LED2:GREEN:CONLESS2",          \
            "/sys/class/leds/LED3:GREEN:CONLESS3", "/sys/class/leds/LED4:GREEN:CONLESS4"       \
    }

INSTANTIATE_TEST_SUITE_P(
    Table, Paths,
    ::testing::Values(
        PathCase{"Coloured", 0, "LEDs=4-B-A-G-R", kBluetooth, COLOURED},
        PathCase{"CommsLed", 10, "LEDs=4-B-A-G-R", "/sys/class/leds/LED5:BLUE:COMMS", COLOURED},
        PathCase{"HardwareEleven", 11, "LEDs=4-B-A-G-R", kBluetooth, COLOURED},
        PathCase{"AllGreen", 0, "LEDs=4-G-G-G-G", kBluetooth, GREEN},
        PathCase{"OtherOrder", 0, "LEDs=4-R-G-A-B", kBluetooth, GREEN},
        PathCase{"NoLedsLine", 0, "Hardware=R13", kBluetooth, GREEN},
        PathCase{"ToolFails", 0, nullptr, kBluetooth, GREEN}),
    [](const auto &info) { return std::string(info.param.name); });

// The layout is asked on every call: a tool that failed once decides nothing
// for later calls.
TEST_F(Leds, LayoutIsAskedOnEveryCall)
{
    // The stand-in's default listing has the coloured layout.
    EXPECT_EQ(led_colored_leds_available(), 1);
    const std::string fail = vqx_path("/var/lib/vqx-sim/fail-tavix-conf");
    ASSERT_TRUE(write_file(fail, ""));
    EXPECT_EQ(led_colored_leds_available(), 0);
    ASSERT_EQ(unlink(fail.c_str()), 0);
    EXPECT_EQ(led_colored_leds_available(), 1);
    set_layout("LEDs=4-G-G-G-G");
    EXPECT_EQ(led_colored_leds_available(), 0);
    led_init(0);
    EXPECT_STREQ(LED_PATHS[9], "/sys/class/leds/LED1:GREEN:CONLESS1");
}

// A tool that failed at start-up leaves the contactless LEDs on the single-colour
// layout only until it answers again; a later failure changes nothing.
TEST_F(Leds, AnAnswerAfterAFailedStartMovesTheContactlessLeds)
{
    const std::string fail = vqx_path("/var/lib/vqx-sim/fail-tavix-conf");
    ASSERT_TRUE(write_file(fail, ""));
    led_init(0);
    EXPECT_STREQ(LED_PATHS[9], "/sys/class/leds/LED1:GREEN:CONLESS1");
    ASSERT_EQ(unlink(fail.c_str()), 0);
    EXPECT_EQ(led_colored_leds_available(), 1);
    const char *const coloured[4] = {
        "/sys/class/leds/LED1:BLUE:CONLESS1", "/sys/class/leds/LED2:AMBER:CONLESS2",
        "/sys/class/leds/LED3:GREEN:CONLESS3", "/sys/class/leds/LED4:RED:CONLESS4"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(LED_PATHS[9 + i], coloured[i]) << i;
    EXPECT_EQ(led_on(9, 255), 0);
    EXPECT_EQ(sim_led_state("LED1:BLUE:CONLESS1").brightness, "255");
    ASSERT_TRUE(write_file(fail, ""));
    EXPECT_EQ(led_colored_leds_available(), 0);
    EXPECT_STREQ(LED_PATHS[9], coloured[0]);
}

// ---- on, off, blinking ----

TEST_F(Leds, OnAndOffWriteTheBrightness)
{
    EXPECT_EQ(led_on(3, 200), 0);
    EXPECT_EQ(brightness(3), "200");
    EXPECT_EQ(read_file(vqx_path(LED_PATHS[3]) + "/brightness"), "200\n");
    EXPECT_EQ(led_off(3), 0);
    EXPECT_EQ(read_file(vqx_path(LED_PATHS[3]) + "/brightness"), "0\n");
    EXPECT_EQ(led_on(13, 255), 0);
    EXPECT_EQ(sim_led_state("LED5:WHITE:KEYPAD").brightness, "255");
}

TEST_F(Leds, MissingLedsAndNumbersOutsideTheTableAreRefused)
{
    ASSERT_EQ(remove_leds(), true);
    LogCapture log;
    EXPECT_EQ(led_on(6, 255), 1);
    EXPECT_EQ(led_off(6), 1);
    EXPECT_EQ(led_blink_start(6, 100, 100), 1);
    EXPECT_EQ(led_blink_stop(6), 1);
    EXPECT_NE(log.text().find("LED Test: Error LED not availiable.\n"), std::string::npos);
    EXPECT_NE(log.text().find("LED Test: Error LED not available.\n"), std::string::npos);
    for (int n : {-1, 14, 1000, -100000}) {
        EXPECT_EQ(led_on(n, 255), 1) << n;
        EXPECT_EQ(led_off(n), 1) << n;
        EXPECT_EQ(led_blink_start(n, 100, 100), 1) << n;
        EXPECT_EQ(led_blink_stop(n), 1) << n;
    }
}

struct BlinkCase {
    int on_ms, off_ms;
    int result;
};

class Blink : public Leds, public ::testing::WithParamInterface<BlinkCase> {};

TEST_P(Blink, BothTimesMustExceedFiftyMilliseconds)
{
    const BlinkCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(led_blink_start(8, c.on_ms, c.off_ms), c.result);
    SimLedState s = sim_led_state(name(8));
    if (c.result == 0) {
        EXPECT_EQ(s.delay_on, std::to_string(c.on_ms));
        EXPECT_EQ(s.delay_off, std::to_string(c.off_ms));
    } else {
        EXPECT_EQ(s.delay_on, "0");
        EXPECT_NE(log.text().find("LED Test: Error blink rate not supported\n"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Blink,
                         ::testing::Values(BlinkCase{50, 100, 1}, BlinkCase{100, 50, 1},
                                           BlinkCase{51, 51, 0}, BlinkCase{0, 0, 1},
                                           BlinkCase{-500, 500, 1}, BlinkCase{1000, 250, 0}));

TEST_F(Leds, BlinkStopSwitchesOffAndAllOffSparesContactlessAndKeypad)
{
    for (int n = 0; n < LED_COUNT; n++) {
        ASSERT_EQ(led_blink_start(n, 100, 200), 0) << n;
        ASSERT_EQ(led_on(n, 255), 0) << n;
    }
    led_alloff();
    for (int n = 0; n < LED_COUNT; n++) {
        SimLedState s = sim_led_state(name(n));
        bool spared = n >= 9;
        EXPECT_EQ(s.brightness, spared ? "255" : "0") << n;
        EXPECT_EQ(s.delay_on, spared ? "100" : "0") << n;
    }
}

// ---- PIN progress ----

struct PinCase {
    int digits;
    const char *yellows; // '1' lit, '0' off, 'b' blinking, six LEDs
    bool red_green_off;
};

class PinEntry : public Leds, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinEntry, ShowsProgressOnTheYellowLeds)
{
    const PinCase &c = GetParam();
    for (int n = 0; n <= 7; n++) {
        set_brightness(n, "255");
        led_blink_start(n, 300, 300);
    }
    LogCapture log;
    led_pin_entry(c.digits);
    std::string yellows;
    for (int n = 0; n < 6; n++) {
        SimLedState s = sim_led_state(name(n));
        yellows += s.delay_on == "125" && s.delay_off == "250" ? 'b'
                   : s.brightness == "255"                     ? '1'
                                                               : '0';
    }
    EXPECT_EQ(yellows, c.yellows);
    EXPECT_EQ(brightness(6), c.red_green_off ? "0" : "255");
    EXPECT_EQ(brightness(7), c.red_green_off ? "0" : "255");
    EXPECT_NE(log.text().find("led_pin_entry start digits: " + std::to_string(c.digits) + "\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, PinEntry,
                         ::testing::Values(PinCase{0, "b00000", false},
                                           PinCase{1, "100000", true},
                                           PinCase{4, "111100", true},
                                           PinCase{6, "111111", true},
                                           PinCase{7, "100000", true},
                                           PinCase{12, "111111", true},
                                           PinCase{13, "000000", false}));

// ---- the battery charge ----

struct ChargeCase {
    const char *name;
    uint32_t microvolts; // of the plain battery curve, 3670 mV empty, 4050 mV full
    const char *yellows;
};

class BatteryLeds : public Leds, public ::testing::WithParamInterface<ChargeCase> {};

// LEDs 0 to percentage / 20 while there is charge: LED 0 from any charge, all
// six when full; all six off again afterwards.
TEST_P(BatteryLeds, OnePerTwentyPercent)
{
    // Each case reads the battery long after the last reading of this
    // process, so the battery module reports the raw percentage.
    static int cases = 0;
    fake_clock_install(1700000000 + 1000 * cases++);
    auto power = sim_power_install();
    power->set_battery_uv(GetParam().microvolts);
    for (int n = 0; n < 6; n++)
        set_brightness(n, "0");
    battery_status_leds();
    std::string yellows;
    for (int n = 0; n < 6; n++)
        yellows += brightness(n) == "255" ? '1' : '0';
    EXPECT_EQ(yellows, GetParam().yellows);
    clear_yellow_leds();
    for (int n = 0; n < 6; n++)
        EXPECT_EQ(brightness(n), "0") << n;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BatteryLeds,
    ::testing::Values(ChargeCase{"Empty", 3600000, "100000"}, // 1 %: LED 0 all the same
                      ChargeCase{"Percent19", 3745000, "100000"},
                      ChargeCase{"Percent38", 3818000, "110000"},
                      ChargeCase{"Percent40", 3823000, "111000"},
                      ChargeCase{"Full", 4100000, "111111"}),
    [](const ::testing::TestParamInfo<ChargeCase> &i) { return std::string(i.param.name); });

// The gauge shows for two seconds; a stop signal meanwhile (console_abort)
// switches it off within a second.
TEST_F(Leds, AStopSignalCutsTheBatteryGaugeShort)
{
    auto power = sim_power_install();
    power->set_battery_uv(4100000);
    console_abort = 0;
    std::thread stop([&] {
        if (wait_until([&] { return brightness(0) == "255"; }, 10000))
            console_abort = 1;
    });
    const auto start = std::chrono::steady_clock::now();
    battery_status_show();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    stop.join();
    EXPECT_EQ(console_abort, 1) << "the gauge never lit";
    console_abort = 0;
    EXPECT_LT(took, 1000);
    for (int n = 0; n < 6; n++)
        EXPECT_EQ(brightness(n), "0") << n;
}

TEST_F(Leds, PinEntryLeavesTheLedsOfADisplayDeviceAlone)
{
    Environment.display_present = 1;
    set_brightness(2, "255");
    LogCapture log;
    led_pin_entry(1);
    EXPECT_EQ(brightness(2), "255");
    EXPECT_EQ(log.text(), "");
}

TEST_F(Leds, StatusTellsWhetherThePinLedsExist)
{
    EXPECT_EQ(get_led_status(), 1);
    ASSERT_TRUE(remove_leds());
    EXPECT_EQ(get_led_status(), 0);
}

// ---- the contactless sequence ----

class CtlsSequence : public Leds {
protected:
    void SetUp() override
    {
        Leds::SetUp();
        fake_clock_install(0);
        fake_clock_set_us(kStart * 1000);
        for (int n = 9; n <= 12; n++)
            set_brightness(n, "7"); // as the contactless command left them
    }
    // The four contactless LEDs after a tick at t ms ('1' 255, '0' off, '7'
    // untouched), the clock moved with it.
    std::string tick(int64_t t)
    {
        fake_clock_set_us((kStart + t) * 1000);
        led_ctls_update_check(t);
        return state();
    }
    std::string state()
    {
        std::string out;
        for (int n = 9; n <= 12; n++) {
            std::string b = brightness(n);
            out += b == "255" ? '1' : b == "0" ? '0' : b == "7" ? '7' : '?';
        }
        return out;
    }
    static constexpr int64_t kStart = 5000000;
};

TEST_F(CtlsSequence, MaskedLedsToggleEveryHalfSecondUntilReplaced)
{
    CtlsLedParams p{0x05, 0x01, 500, 500, 0};
    led_ctls_update_init(&p);
    EXPECT_EQ(tick(0), "0707");   // the off part first
    set_brightness(9, "7");       // a later tick of the same part writes nothing
    EXPECT_EQ(tick(499), "7707");
    EXPECT_EQ(tick(500), "1717"); // the on part
    EXPECT_EQ(tick(999), "1717");
    EXPECT_EQ(tick(1000), "0707");
    EXPECT_EQ(tick(1500), "1717");
    EXPECT_EQ(tick(60000), "0707");
    // An all-zero record ends it at once, without final states.
    CtlsLedParams none{};
    led_ctls_update_init(&none);
    EXPECT_EQ(tick(60500), "0707");
}

TEST_F(CtlsSequence, DurationEndsWithEachLedInItsFinalState)
{
    CtlsLedParams p{0x0F, 0x05, 500, 500, 1500};
    led_ctls_update_init(&p);
    EXPECT_EQ(tick(0), "0000");
    EXPECT_EQ(tick(500), "1111");
    EXPECT_EQ(tick(1000), "0000");
    EXPECT_EQ(tick(1499), "0000"); // 1 ms left: still running
    EXPECT_EQ(tick(1500), "1010"); // ended: 9 and 11 on, 10 and 12 off
    EXPECT_EQ(tick(2000), "1010"); // no more toggling
}

TEST_F(CtlsSequence, StartingInTheOnPartWaitsForTheOffPart)
{
    CtlsLedParams p{0x02, 0x00, 300, 200, 0};
    led_ctls_update_init(&p);
    EXPECT_EQ(tick(250), "7777"); // phase 250 of 500: on part, nothing yet
    EXPECT_EQ(tick(500), "7077"); // off part
    EXPECT_EQ(tick(700), "7177");
    EXPECT_EQ(tick(-100), "7177"); // a negative time does nothing
    led_ctls_update_stop();
    EXPECT_EQ(state(), "7077"); // the final state
}

TEST_F(CtlsSequence, NoBlinkTimesDoNothing)
{
    CtlsLedParams p{0x0F, 0x0F, 0, 500, 0};
    led_ctls_update_init(&p);
    EXPECT_EQ(tick(0), "7777");
    EXPECT_EQ(tick(700), "7777");
    led_ctls_update_stop();
    EXPECT_EQ(state(), "7777");
    led_ctls_update_init(nullptr);
    EXPECT_EQ(tick(900), "7777");
}

} // namespace
