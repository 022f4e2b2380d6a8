// The process around the session: the configuration start-up reads with its
// edge cases, one session with a host from greeting to closing message (how
// it ended decides the message; the beeps; print parameters reset; card data
// wiped), shutdown ending the printer dock, a signal that ends a confirmation
// prompt, and a second signal that ends the process.
#include "src/startup.h"

#include "helper_printer.h"
#include "helper_process.h"
#include "helper_session.h"
#include "helpers.h"
#include "platform/root.h"
#include "sim/sim_beeper.h"
#include "sim/sim_keypad.h"
#include "sim/sim_leds.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"
#include "src/R830-charging-monitor.h"
#include "src/Retail_API.h"
#include "src/beeper.h"
#include "src/card_status.h"
#include "src/console.h"
#include "src/events.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/idle-events.h"
#include "src/leds.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

const char kProduction[] = "/home/zazu-zavu/VQX-Production.cfg";
const char kDynamic[] = "/home/zazu-zavu/VQX-Dynamic.cfg";

// ---- configuration read at start-up ----

struct ConfigCase {
    const char *name;
    const char *dynamic;    // VQX-Dynamic.cfg
    const char *production; // VQX-Production.cfg
    int (*value)(const SimPower &);
    int expected;
    const char *logged; // or nullptr
};

int suspend_ms(const SimPower &) { return powerButtonState.suspend_ms; }
int shutdown_s(const SimPower &power) { return (int)power.shutdown_time(); }
int idle_sleep_s(const SimPower &) { return idle_sleep_timeout; }
int bt_idle_blink(const SimPower &) { return bt_led_config.idle; }
int battery_led_level(const SimPower &) { return low_battery_ledlevel; }

// The values as a fresh process has them, before any reader ran: a value
// refused keeps what was there.
const int kIdleSleepAtStart = idle_sleep_timeout;
const int kLedLevelAtStart = low_battery_ledlevel;

class StartupConfig : public ::testing::TestWithParam<ConfigCase> {
protected:
    void SetUp() override
    {
        powerButtonState = PowerButtonState{};
        bt_led_config = BtLedConfig{};
        idle_sleep_timeout = kIdleSleepAtStart;
        low_battery_ledlevel = kLedLevelAtStart;
    }
};

TEST_P(StartupConfig, ValueAfterReading)
{
    const ConfigCase &c = GetParam();
    SimRoot root;
    ASSERT_TRUE(root.ok());
    auto power = sim_power_install();
    Environment.display_present = 0;
    ASSERT_TRUE(write_file(vqx_path(kDynamic), c.dynamic));
    ASSERT_TRUE(write_file(vqx_path(kProduction), c.production));
    LogCapture log;
    read_power_button_config(kDynamic);
    read_timeout_config();
    read_bt_led_config(kProduction);
    read_battery_status_config();
    EXPECT_EQ(c.value(*power), c.expected);
    if (c.logged) {
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, StartupConfig,
    ::testing::Values(
        ConfigCase{"Suspend300Ignored", "[power_button]\nsuspend = 300\n", "", suspend_ms, 1000,
                   "suspend value (300) invalid, must be >=500 and <=7500, ignoring"},
        ConfigCase{"Suspend499Ignored", "[power_button]\nsuspend = 499\n", "", suspend_ms, 1000,
                   "suspend value (499) invalid"},
        ConfigCase{"Suspend500Taken", "[power_button]\nsuspend = 500\n", "", suspend_ms, 500,
                   nullptr},
        ConfigCase{"Suspend7500Taken", "[power_button]\nsuspend = 7500\n", "", suspend_ms, 7500,
                   nullptr},
        ConfigCase{"Suspend7501Ignored", "[power_button]\nsuspend = 7501\n", "", suspend_ms,
                   1000, "suspend value (7501) invalid"},
        ConfigCase{"ShutdownTwoSecondsAfterSuspend",
                   "[power_button]\nsuspend = 4000\nshutdown = 5000\n", "", shutdown_s, 6,
                   "shutdown value (5000) should be at least 2000ms longer than suspend"},
        ConfigCase{"ShutdownFarEnoughAfterSuspend",
                   "[power_button]\nsuspend = 3000\nshutdown = 7000\n", "", shutdown_s, 7,
                   nullptr},
        ConfigCase{"IdleSleepMinusOneKeepsTheDefault", "[timeout]\nidle_sleep = -1\n", "",
                   idle_sleep_s, 60, "idle_sleep_timeout = 60"},
        ConfigCase{"IdleSleepZeroTaken", "[timeout]\nidle_sleep = 0\n", "", idle_sleep_s, 0,
                   "idle_sleep_timeout = 0"},
        ConfigCase{"BlinkOneKeepsTheDefault", "", "[bluetooth]\nled_config_nondisplay = true\n"
                                                  "led_idle = blink:1\n",
                   bt_idle_blink, 500, "configured badly, using default 500"},
        ConfigCase{"BlinkTwoTaken", "", "[bluetooth]\nled_config_nondisplay = true\n"
                                        "led_idle = blink:2\n",
                   bt_idle_blink, 2, nullptr},
        ConfigCase{"Blink1999Taken", "", "[bluetooth]\nled_config_nondisplay = true\n"
                                         "led_idle = blink:1999\n",
                   bt_idle_blink, 1999, nullptr},
        ConfigCase{"Blink2000KeepsTheDefault", "", "[bluetooth]\nled_config_nondisplay = true\n"
                                                   "led_idle = blink:2000\n",
                   bt_idle_blink, 500, "configured badly, using default 500"},
        ConfigCase{"LedLevelZeroBecomesFour", "[battery_status]\nlow_battery_ledlevel = 0\n", "",
                   battery_led_level, 4, nullptr},
        ConfigCase{"LedLevelOneTaken", "[battery_status]\nlow_battery_ledlevel = 1\n", "",
                   battery_led_level, 1, nullptr},
        ConfigCase{"LedLevel64Taken", "[battery_status]\nlow_battery_ledlevel = 64\n", "",
                   battery_led_level, 64, nullptr},
        ConfigCase{"LedLevel65BecomesFour", "[battery_status]\nlow_battery_ledlevel = 65\n", "",
                   battery_led_level, 4, nullptr}),
    [](const ::testing::TestParamInfo<ConfigCase> &i) { return std::string(i.param.name); });

// ---- one session ----

// How a session ends decides its closing message; the greeting always comes
// first, and the card's unmasked track 2 never outlives the session.
struct EndingCase {
    const char *name;
    void (*end)(HostLink &); // makes the session end
    const char *message;     // the closing message, or nullptr for none
};

void host_ends_session(HostLink &link) { link.host_write(command({0x01, 0x23, 0x45, 0x67})); }
void sigterm(HostLink &)
{
    struct sigaction sa = {};
    sa.sa_handler = sigint_hdlr;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    raise(SIGTERM);
}
void reset_requested(HostLink &) { ResetRequested = 1; }
void reboot_requested(HostLink &) { RebootRequested = 1; }

const char *const kClosing[] = {"Device powering off", "Device resetting", "Device rebooting"};

class SessionEnding : public SessionLink, public ::testing::WithParamInterface<EndingCase> {
protected:
    // Everything the terminal sent that the host has not read yet, once no
    // byte is on its way any more.
    std::string all_sent()
    {
        std::vector<uint8_t> got = link_->host_drain();
        for (int i = 0; i < 500 && link_->cable().flush_to_host(20) != 0; i++) {
            std::vector<uint8_t> more = link_->host_drain();
            got.insert(got.end(), more.begin(), more.end());
        }
        std::vector<uint8_t> last = link_->host_drain();
        got.insert(got.end(), last.begin(), last.end());
        return std::string(got.begin(), got.end());
    }
};

TEST_P(SessionEnding, ClosingMessage)
{
    const EndingCase &c = GetParam();
    int h = up(command({0x70, 0x00, 0x00, 0x00}));
    memset(OP_Track2, '5', sizeof OP_Track2 - 1);
    const uint8_t row[PRINTER_SPOOL_ROW_BYTES] = {0xFF};
    ASSERT_EQ(printer_buffer_push(row, sizeof row), 0); // left from before
    c.end(*link_);
    run_session(h);
    EXPECT_EQ(printer_buffer_empty(), 1) << "the print parameters were not reset";
    const std::string text = all_sent();
    EXPECT_NE(text.find("Device powered on"), std::string::npos) << text;
    for (const char *closing : kClosing)
        EXPECT_EQ(text.find(closing) != std::string::npos,
                  c.message != nullptr && strcmp(c.message, closing) == 0)
            << closing << " in: " << text;
    EXPECT_EQ(text.find("Device powered on"), text.rfind("Device powered on")) << text;
    EXPECT_EQ(std::string(OP_Track2, sizeof OP_Track2), std::string(sizeof OP_Track2, '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SessionEnding,
    ::testing::Values(EndingCase{"EndOfSessionCommand", host_ends_session, nullptr},
                      EndingCase{"Sigterm", sigterm, "Device powering off"},
                      EndingCase{"ResetRequest", reset_requested, "Device resetting"},
                      EndingCase{"RebootRequest", reboot_requested, "Device rebooting"}),
    [](const ::testing::TestParamInfo<EndingCase> &i) { return std::string(i.param.name); });

// The contactless LEDs' blink sequence runs on the session loop's ticks and
// ends with the session: a later tick changes nothing.
class SessionBlink : public SessionLink {};

TEST_F(SessionBlink, ContactlessSequenceTicksUntilTheSessionEnds)
{
    ASSERT_EQ(sim_leds_install(), 0);
    led_init(0);
    const std::string led9 = std::string(LED_PATHS[9]).substr(16);
    auto brightness = [&] { return sim_led_state(led9).brightness; };
    CtlsLedParams blink{0x01, 0x00, 20, 20, 0};
    led_ctls_update_init(&blink);
    int h = up(command({0x70, 0x00, 0x00, 0x00}));
    bool lit = false, dark = false;
    std::thread host([&] {
        lit = wait_until([&] { return brightness() == "255"; }, 10000);
        dark = lit && wait_until([&] { return brightness() == "0"; }, 10000);
        link_->host_write(command({0x01, 0x23, 0x45, 0x67}));
    });
    run_session(h);
    host.join();
    EXPECT_TRUE(lit);
    EXPECT_TRUE(dark);
    ASSERT_EQ(led_on(9, 7), 0);
    for (int64_t t = 0; t < 100; t += 10)
        led_ctls_update_check(t);
    EXPECT_EQ(brightness(), "7");
}

// A device with a beeper beeps up as the session starts and down as it ends,
// and pauses 125 ms after the greeting beep; without one it pauses 250 ms.
struct BeeperCase {
    const char *name;
    uint8_t beeper;
    int pause_ms;
    std::vector<uint32_t> tones; // frequencies
};

class SessionBeeps : public SessionLink, public ::testing::WithParamInterface<BeeperCase> {};

TEST_P(SessionBeeps, UpAndDown)
{
    const BeeperCase &c = GetParam();
    auto beeper = sim_beeper_install();
    Environment.beeper_present = c.beeper;
    beeper_set_wait([](int) {});
    EXPECT_EQ(session_greeting_pause_ms(), c.pause_ms);
    int h = up(command({0x01, 0x23, 0x45, 0x67}));
    run_session(h);
    std::vector<uint32_t> heard;
    for (const SimTone &t : beeper->tones())
        heard.push_back(t.step.frequency_hz);
    EXPECT_EQ(heard, c.tones);
    beeper_set_wait(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SessionBeeps,
    ::testing::Values(BeeperCase{"WithABeeper", 1, 125,
                                 {1760, 1976, 2092, 1976, 2350, 2350, 2092, 1976, 2092, 1760}},
                      BeeperCase{"WithoutABeeper", 0, 250, {}}),
    [](const ::testing::TestParamInfo<BeeperCase> &i) { return std::string(i.param.name); });

// ---- shutdown ----

// Shutdown ends the printer dock's spooler and charging monitor with the
// rest, so that no timer of theirs runs on into the process's end.
TEST(Shutdown, EndsThePrinterDock)
{
    PrinterDock dock;
    ASSERT_TRUE(dock.ok());
    ASSERT_TRUE(dock.ready());
    // A receipt waits in the spool for a printer that was taken off its dock:
    // the spooler keeps trying.
    const uint8_t row[PRINTER_SPOOL_ROW_BYTES] = {0xFF};
    ASSERT_EQ(printer_buffer_push(row, sizeof row), 0);
    ASSERT_TRUE(dock.detach());
    ASSERT_TRUE(eventually([] { return is_hid_serial_printer_docked() == 0; }));
    ASSERT_EQ(schedule_printer_spooler(), 0);
    ASSERT_EQ(is_printer_spooler_active(), 1);
    ASSERT_EQ(is_charging_monitor_active(), 1);
    ASSERT_EQ(Events_Open(), 0);
    shut_down();
    EXPECT_EQ(is_charging_monitor_active(), 0);
    EXPECT_EQ(is_printer_spooler_active(), 0);
}

// ---- signals ----

// SIGTERM ends a confirmation prompt, which waits on nothing else: the
// handler itself sets console_abort. (A late Cancel ends a prompt that the
// signal failed to end, so that the test fails instead of hanging.)
TEST(Signals, EndAConfirmationPrompt)
{
    const uint8_t was_running = running, was_interrupted = interrupted;
    SimRoot root;
    ASSERT_TRUE(root.ok());
    auto keypad = sim_keypad_install();
    ASSERT_EQ(OpenKeypad(), 0);
    struct sigaction sa = {};
    sa.sa_handler = sigint_hdlr;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &sa, nullptr), 0);
    std::atomic<bool> answered{false};
    std::thread actor([&] {
        raise(SIGTERM);
        if (!wait_until([&] { return answered.load(); }, 20000))
            keypad->press(KEYCODE_CANCEL);
    });
    int answer = Display_Confirm("Sure?");
    answered = true;
    actor.join();
    EXPECT_EQ(answer, 0) << "ended by a key, not by the signal";
    CloseKeypad();
    // The main loop would now act on the signal and end: the process is left
    // as it was, the signal taken and the flags back, for the cases after.
    handle_pending_signal();
    interrupted = was_interrupted;
    running = was_running;
    console_abort = 0;
}

// The handler itself puts the default action back: a second SIGTERM ends the
// process at once, while the main thread has not yet acted on the first (here
// it never does).
TEST(Signals, ASecondSignalEndsTheProcessAtOnce)
{
    for (int sig : {SIGTERM, SIGINT}) {
        EXPECT_EXIT(
            {
                struct sigaction sa = {};
                sa.sa_handler = sigint_hdlr;
                sigemptyset(&sa.sa_mask);
                sigaction(sig, &sa, nullptr);
                raise(sig);
                if (console_abort != 1 || lastHandledSignal != sig)
                    _exit(2); // the first signal was not taken by the handler
                raise(sig);
                _exit(0);
            },
            ::testing::KilledBySignal(sig), "")
            << sig;
    }
}

} // namespace
