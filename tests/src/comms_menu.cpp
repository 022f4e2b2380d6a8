// The pairing and configuration keys of the transport manager against a
// configurable test transport: a worker of the framework on the application's
// bus, reached through the real proxy, that records what it is asked (the
// configure, cancel, disable and stop signals, its configuration text, and
// the key events on channel 100). A person at the simulated keypad is played
// by a thread that follows a script: each step waits for something the
// transport recorded, then presses or releases a key after a delay. The key
// timings come from the dynamic configuration file: the hold times are short,
// the upper bounds long, so that a slow machine only makes a key later than the
// script meant, never too late for what the script expects. The manager reads
// them at its first start and keeps every transport attached, so each case
// runs in a fresh process.
#include "src/comms_manager.h"

#include "helper_link.h"
#include "helper_process.h"
#include "helpers.h"
#include "core/mica.h"
#include "core/mica_server.h"
#include "platform/root.h"
#include "sim/sim_keypad.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/comms_interface.h"
#include "src/comms_worker.h"
#include "src/console.h"
#include "src/events.h"
#include "src/idle-screen.h"
#include "src/sleep_timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t B = 1300; // the test transport's block
constexpr uint32_t T = 2300; // and its status channel

// Enter: held 1500 ms starts configuring, a release up to 2500 ms later goes
// on with it. The comms key (Down) starts after 150 ms.
const char kTimings[] = "[bluetooth_pairing]\n"
                        "start_keydowntime = 1500\n"
                        "start_keyreleasetime = 2500\n"
                        "[bluetooth_commskey]\n"
                        "start_keydowntime = 150\n";

const char kConfigText[] = "SSID test-net";

// ---- The test transport ----

std::mutex record_mutex;
std::vector<std::string> records;

void record(const std::string &what)
{
    std::lock_guard<std::mutex> g(record_mutex);
    records.push_back(what);
}

std::vector<std::string> recorded()
{
    std::lock_guard<std::mutex> g(record_mutex);
    return records;
}

bool has_record(const std::string &what)
{
    std::vector<std::string> r = recorded();
    return std::find(r.begin(), r.end(), what) != r.end();
}

// Configure starts configuring, cancel ends it; stop takes the transport down.
template <uint32_t Next> void configure(CommsWorker *w)
{
    record("configure@" + std::to_string(w->state));
    changeState(w, Next);
}
template <uint32_t Next> void cancel(CommsWorker *w)
{
    record("cancel@" + std::to_string(w->state));
    if (Next != w->state)
        changeState(w, Next);
}
void disable(CommsWorker *w)
{
    record("disable@" + std::to_string(w->state));
}
void stop(CommsWorker *w)
{
    record("stop@" + std::to_string(w->state));
    changeState(w, COMMS_UNINITIALISED);
}

// Slots: enter, leave, reset, start, stop, configure, cancel, enable, disable.
const CommsHandlerTable kTable = {
    {}, {},
    /* 2 */ {nullptr, nullptr, nullptr, nullptr, nullptr, configure<COMMS_CONFIGURING>,
             cancel<COMMS_UNCONFIGURED>},
    /* 3 */ {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, cancel<COMMS_UNCONFIGURED>},
    /* 4 */ {nullptr, nullptr, nullptr, nullptr, stop, nullptr, cancel<COMMS_IDLE>, nullptr,
             disable},
};

int config_signal(CommsWorker *, uint8_t code, mbuf *reply)
{
    if (code != COMMS_SIGNAL_GET_CONFIG)
        return 0;
    record("config");
    mbuf_concat(reply, kConfigText, sizeof kConfigText - 1);
    return 1;
}

const CommsWorkerType kType = {B, T, 1, &kTable, nullptr, nullptr, config_signal};

CommsWorker worker = {};
std::atomic<uint32_t> reported{COMMS_NOT_REPORTED};

// A key event on channel 100 while configuring: {code, 1 pressed / 0 released}.
// The release of Enter finishes the configuring (a pairing confirmed).
void key_event(mica *, uint32_t, mbuf *payload, void *)
{
    if (mbuf_size(payload) != 4)
        return record("key of " + std::to_string(mbuf_size(payload)) + " bytes");
    const uint16_t *k = (const uint16_t *)mbuf_begin(payload);
    record("key " + std::to_string(k[0]) + " " + std::to_string(k[1]));
    if (k[0] == KEYCODE_ENTER && k[1] == 0 && worker.state == COMMS_CONFIGURING)
        changeState(&worker, COMMS_IDLE);
}

// The texts handed to the idle screen (channel 300, command 4 and the
// encoding byte before the text), in the order they came.
std::vector<std::string> shown;

void idle_screen_message(mica *, uint32_t, mbuf *payload, void *)
{
    if (payload == nullptr || mbuf_size(payload) < 2)
        return;
    const char *bytes = (const char *)mbuf_begin(payload);
    if ((uint8_t)bytes[0] != IDLE_SCREEN_TEXT)
        return;
    std::lock_guard<std::mutex> g(record_mutex);
    shown.emplace_back(bytes + 2, (size_t)mbuf_size(payload) - 2);
}

void state_report(mica *, uint32_t, mbuf *payload, void *)
{
    if (mbuf_size(payload) == 1)
        reported = *(uint8_t *)mbuf_begin(payload);
}

// ---- The person at the keypad ----

// Waits for what holds, for long enough that only a fault keeps it false.
template <class Holds> bool eventually(Holds holds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Step {
    const char *after; // a record to wait for first (none: right away)
    int delay_ms;
    bool press;        // else release
    uint16_t key;
};

class Menu : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(write_file(vqx_path("/home/zazu-zavu/VQX-Dynamic.cfg"), kTimings));
        keypad_ = sim_keypad_install();
        link_ = std::make_unique<HostLink>();
        ASSERT_TRUE(link_->ok());
        ASSERT_EQ(Events_Open(), 0);
        ASSERT_EQ(OpenKeypad(), 0);
    }
    void TearDown() override
    {
        if (person_.joinable())
            person_.join();
        CloseKeypad();
        Events_Close();
    }

    // The test transport in state initial, of link type type, appended to the
    // manager's transports.
    void transport(uint32_t initial, uint8_t type = COMMS_LINK_BLUETOOTH)
    {
        mica *app = mica_singleton();
        ASSERT_EQ(mica_register(app, T, state_report, nullptr), 0);
        mstr name = {MSTR_HEAP, 0, 0, nullptr};
        ASSERT_EQ(mica_server_listen(mica_server_singleton(), &name, nullptr), 0);
        ASSERT_EQ(comms_worker_start(&worker, &kType, &name, mtimer_singleton(), initial), 0);
        mstr_destroy(&name);
        ASSERT_EQ(mica_register(worker.client, COMMS_KEY_CHANNEL, key_event, nullptr), 0);
        notifyStateChange(&worker, initial);
        ASSERT_EQ(micaProxy_init(&record_, app, B), 0);
        record_.index = 1;
        record_.link_type = type;
        record_.state = &reported;
        ASSERT_EQ(comms_attach_transport(&record_), 0);
        eventually([&] { return reported == initial; });
        ASSERT_EQ(reported.load(), initial);
    }

    // Listens to what the idle screen is asked to show.
    void watch_idle_screen()
    {
        ASSERT_EQ(mica_register(mica_singleton(), IDLE_SCREEN_CHANNEL, idle_screen_message,
                                nullptr),
                  0);
    }

    // The texts shown, once count of them came.
    std::vector<std::string> texts_shown(size_t count)
    {
        eventually([count] {
            std::lock_guard<std::mutex> g(record_mutex);
            return shown.size() >= count;
        });
        std::lock_guard<std::mutex> g(record_mutex);
        return shown;
    }

    // Plays the steps on another thread.
    void person(std::vector<Step> steps)
    {
        person_ = std::thread([this, steps] {
            for (const Step &s : steps) {
                if (s.after != nullptr)
                    eventually([&s] { return has_record(s.after); });
                std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
                if (s.press)
                    keypad_->press(s.key);
                else
                    keypad_->release(s.key);
            }
        });
    }

    std::vector<std::string> done()
    {
        if (person_.joinable())
            person_.join();
        return recorded();
    }

    SimRoot root_;
    std::shared_ptr<SimKeypad> keypad_;
    std::unique_ptr<HostLink> link_;
    CommsInterface record_ = {};
    std::thread person_;
};

using Records = std::vector<std::string>;

// ---- The menu key held for a time ----

struct HoldCase {
    const char *name;
    uint16_t key;
    std::vector<Step> steps; // after the key went down
    Records records;
};

class Hold : public Menu, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(Hold, DecidesBetweenConfiguringAndCancel)
{
    IN_FRESH_PROCESS(
        const HoldCase &c = GetParam();
        transport(COMMS_UNCONFIGURED);
        keypad_->press(c.key);
        person(c.steps);
        LogCapture log;
        comms_menu(c.key);
        EXPECT_EQ(done(), c.records);
    );
}

// Configuring goes on until the person confirms with Enter (when the menu
// cancelled instead, the confirmation only reaches the keypad).
const std::vector<Step> kConfirm = {{nullptr, 200, true, KEYCODE_ENTER},
                                    {nullptr, 150, false, KEYCODE_ENTER}};

std::vector<Step> then(std::vector<Step> a, const std::vector<Step> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hold,
    ::testing::Values(
        HoldCase{"ReleasedBeforeTheHoldTime", KEYCODE_ENTER,
                 then({{nullptr, 0, false, KEYCODE_ENTER}}, kConfirm), {"cancel@2"}},
        // 250 ms is past the comms key's hold time, not past Enter's.
        HoldCase{"EnterReleasedAfter250ms", KEYCODE_ENTER,
                 then({{nullptr, 250, false, KEYCODE_ENTER}}, kConfirm), {"cancel@2"}},
        HoldCase{"CommsKeyReleasedAfter250ms", KEYCODE_DOWN,
                 then({{nullptr, 250, false, KEYCODE_DOWN}}, kConfirm),
                 {"configure@2", "key 28 1", "key 28 0"}},
        HoldCase{"ReleasedWithinTheWindow", KEYCODE_ENTER,
                 then({{"configure@2", 0, false, KEYCODE_ENTER}}, kConfirm),
                 {"configure@2", "key 28 1", "key 28 0"}},
        HoldCase{"HeldPastTheWindow", KEYCODE_ENTER,
                 then({{"configure@2", 2600, false, KEYCODE_ENTER}}, kConfirm),
                 {"configure@2", "cancel@3"}}),
    [](const ::testing::TestParamInfo<HoldCase> &i) { return std::string(i.param.name); });

// The Wi-Fi transport shows its configuration text; Enter while it is shown
// stops the transport so that it restarts with its new configuration.
TEST_F(Menu, WiFiShowsItsConfigurationAndEnterRestartsIt)
{
    IN_FRESH_PROCESS(
        Environment.display_present = 1;
        transport(COMMS_IDLE, COMMS_LINK_WIFI);
        watch_idle_screen();
        keypad_->press(KEYCODE_ENTER);
        // The keys queue up in order: the first round of the text reads the
        // second Enter, whenever it comes.
        person({{"config", 0, false, KEYCODE_ENTER},
                {nullptr, 0, true, KEYCODE_ENTER},
                {"stop@4", 0, false, KEYCODE_ENTER}});
        LogCapture log;
        comms_menu(KEYCODE_ENTER);
        EXPECT_EQ(done(), (Records{"config", "config", "disable@4", "stop@4"}));
        // The text goes to the idle screen over the bus, once each time it was fetched.
        EXPECT_EQ(texts_shown(2), (Records{kConfigText, kConfigText}));
        std::string text = log.text();
        EXPECT_NE(text.find("Got key ENT while showing Wi-Fi config, stopping interface to force "
                            "restart..."),
                  std::string::npos);
        EXPECT_NE(text.find("Waiting for key release, this shouldn't take long..."),
                  std::string::npos);
    );
}

TEST_F(Menu, WiFiRoundsEndOnAnyOtherKey)
{
    IN_FRESH_PROCESS(
        transport(COMMS_IDLE, COMMS_LINK_WIFI);
        watch_idle_screen();
        keypad_->press(KEYCODE_ENTER);
        // Cancel queues up behind the release of Enter: the first round of
        // the text reads it, whenever it comes.
        person({{"config", 0, false, KEYCODE_ENTER},
                {nullptr, 0, true, KEYCODE_CANCEL},
                {nullptr, 0, false, KEYCODE_CANCEL}});
        comms_menu(KEYCODE_ENTER);
        EXPECT_EQ(done(), (Records{"config", "config"})); // one round, then the key ended them
        EXPECT_EQ(texts_shown(2), (Records{kConfigText, kConfigText}));
    );
}

// ---- The configuring loop ----

TEST_F(Menu, KeysGoToTheTransportUntilItLeavesConfiguring)
{
    IN_FRESH_PROCESS(
        transport(COMMS_UNCONFIGURED);
        sleep_timer_stop();
        person({{"configure@2", 100, true, KEYCODE_DIGIT_1},
                {nullptr, 250, false, KEYCODE_DIGIT_1},
                {nullptr, 250, true, KEYCODE_ENTER},
                {nullptr, 250, false, KEYCODE_ENTER}});
        LogCapture log;
        comms_handle_configuring(&record_);
        EXPECT_EQ(done(), (Records{"configure@2", "key 2 1", "key 2 0", "key 28 1", "key 28 0"}));
        std::string text = log.text();
        EXPECT_LT(text.find("Entering"), text.find("Exiting"));
        EXPECT_EQ(sleep_timer_stop(), 0) << "the sleep timer runs again";
    );
}

struct ClearCase {
    const char *name;
    uint8_t display;
    Records records;
};

class ClearKey : public Menu, public ::testing::WithParamInterface<ClearCase> {};

// Without a display Clear is the battery-status key, not a key for the
// transport.
TEST_P(ClearKey, GoesToTheTransportOnlyWithADisplay)
{
    IN_FRESH_PROCESS(
        Environment.display_present = GetParam().display;
        transport(COMMS_CONFIGURING);
        person({{nullptr, 200, true, KEYCODE_CLEAR},
                {nullptr, 200, false, KEYCODE_CLEAR},
                {nullptr, 200, true, KEYCODE_ENTER},
                {nullptr, 200, false, KEYCODE_ENTER}});
        comms_handle_configuring(&record_);
        EXPECT_EQ(done(), GetParam().records);
    );
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClearKey,
    ::testing::Values(ClearCase{"WithDisplay", 1, {"key 355 1", "key 355 0", "key 28 1", "key 28 0"}},
                      ClearCase{"WithoutDisplay", 0, {"key 28 1", "key 28 0"}}),
    [](const ::testing::TestParamInfo<ClearCase> &i) { return std::string(i.param.name); });

TEST_F(Menu, AnotherTransportTakingTheHostCancelsConfiguring)
{
    IN_FRESH_PROCESS(
        ASSERT_GE(link_->up({0x01}), 0); // USB serial active
        transport(COMMS_CONFIGURING);
        LogCapture log;
        comms_handle_configuring(&record_);
        EXPECT_EQ(recorded(), Records{"cancel@3"});
        EXPECT_NE(log.text().find("Another interface is connecting/sending data..."),
                  std::string::npos);
    );
}

TEST_F(Menu, AStopRequestOfTheIdleHandlerEndsConfiguring)
{
    IN_FRESH_PROCESS(
        transport(COMMS_CONFIGURING);
        Events_Close(); // a failed event source asks for a reboot
        RebootRequested = 0;
        LogCapture log;
        comms_handle_configuring(&record_);
        EXPECT_EQ(RebootRequested, 1);
        EXPECT_NE(log.text().find("Handle_IdleEvents() requested stop idling..."), std::string::npos);
        EXPECT_TRUE(recorded().empty());
    );
}

struct StopCase {
    const char *name;
    uint8_t *flag;
};

class StopFlag : public Menu, public ::testing::WithParamInterface<StopCase> {};

// A transport that stays configuring (no time-out) still lets a stop or a
// reboot or power-off request through: configuring is cancelled and left.
TEST_P(StopFlag, EndsConfiguringThatNeverTimesOut)
{
    IN_FRESH_PROCESS(
        transport(COMMS_CONFIGURING);
        *GetParam().flag = 1;
        LogCapture log;
        comms_handle_configuring(&record_);
        *GetParam().flag = 0;
        EXPECT_EQ(recorded(), Records{"cancel@3"});
        EXPECT_NE(log.text().find("Stop requested, leaving configuring"), std::string::npos);
    );
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopFlag,
    ::testing::Values(StopCase{"Interrupted", &interrupted}, StopCase{"Reboot", &RebootRequested},
                      StopCase{"Poweroff", &PoweroffRequested}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

TEST_F(Menu, ATransportNotConfiguringIsLeftAlone)
{
    IN_FRESH_PROCESS(
        transport(COMMS_IDLE);
        LogCapture log;
        comms_handle_configuring(&record_);
        EXPECT_TRUE(recorded().empty());
        std::string text = log.text();
        EXPECT_NE(text.find("Exiting"), std::string::npos);
    );
}

} // namespace
