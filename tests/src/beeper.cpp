// The beeper against the simulated /dev/beeper: each tone operation's steps
// and pauses (on a clock the test moves where the module waits), devices
// without a beeper, failing requests, the asynchronous success tone, and the
// key click.
#include "src/beeper.h"

#include "core/timestamp.h"
#include "helper_fake_clock.h"
#include "helpers.h"
#include "platform/keypad_dev.h"
#include "sim/sim_beeper.h"
#include "sim/sim_keypad.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/console.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The module's pauses move the test's clock.
void test_wait(int ms)
{
    // Widened to 64 bits before the multiplication, so a long pause cannot overflow int; a pause
    // of 25 ms moves the clock by 25000 us.
    fake_clock_advance_us(int64_t(ms) * 1000);
}

// Gives each test its own simulated root and beeper, with a clock that starts at 7000 and moves
// only through the module's waits. Pauses can thus be checked without real sleeping.
class Beeper : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        beeper_ = sim_beeper_install();
        // Environment is global and one test below sets this to 0, so it is set again before every
        // test.
        Environment.beeper_present = 1;
        fake_clock_install(7000);
        beeper_set_wait(test_wait);
    }
    void TearDown() override
    {
        // The wait function and the clock are process-wide. Left in place, they would carry this
        // test's frozen time into the next one.
        beeper_set_wait(nullptr);
        timestamp_set_clock(nullptr);
        dev_unregister(BEEPER_DEVICE);
    }

    // Waits (in real time, at most 5 s) until the condition holds.
    static bool eventually(const std::function<bool()> &condition)
    {
        // At most 500 rounds of 10 ms; a condition that already holds costs no sleep.
        for (int i = 0; i < 500 && !condition(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Asked again after the loop, so a condition that came true during the last sleep still
        // counts. It must therefore stay true once reached.
        return condition();
    }

    SimRoot root_;
    std::shared_ptr<SimBeeper> beeper_;
};

// ---- the tone table ----

struct Tone {
    uint32_t hz, volume, ms;
    // Not compared for the last tone, which has no successor; the table puts 0 there.
    int pause_ms; // before the next tone
};

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct ToneCase {
    const char *name;
    std::function<int()> play;
    std::vector<Tone> tones;
};

class Tones : public Beeper, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(Tones, StepsAndPausesAsTheTableSays)
{
    const ToneCase &c = GetParam();
    EXPECT_EQ(c.play(), 0);
    std::vector<SimTone> got = beeper_->tones();
    // Must stop the test on a mismatch, because the loop below indexes the expected tones by the
    // number received.
    ASSERT_EQ(got.size(), c.tones.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].step.frequency_hz, c.tones[i].hz) << i;
        EXPECT_EQ(got[i].step.volume, c.tones[i].volume) << i;
        EXPECT_EQ(got[i].step.duration_us, c.tones[i].ms * 1000) << i;
        if (i + 1 < got.size()) {
            // The distance between two steps is the pause alone, since the tone's own length does
            // not move the test's clock: the 50 ms tones of Alert are 25 ms apart. The last tone
            // has nothing to be measured against.
            EXPECT_NEAR((got[i + 1].at_ns - got[i].at_ns) / 1e6, c.tones[i].pause_ms, 0.5) << i;
        }
    }
    // A whole sequence shares one opening of the device, however many tones it has, and leaves no
    // descriptor behind.
    EXPECT_EQ(beeper_->opens(), 1);
    EXPECT_EQ(beeper_->open_descriptors(), 0);
}

// The second argument of beep_note is in microseconds: 30000 gives a tone of 30 ms. An unknown
// note plays the plain beep with its own 100 ms and ignores the length asked, as 999000 shows.
INSTANTIATE_TEST_SUITE_P(
    Table, Tones,
    ::testing::Values(
        ToneCase{"Beep", beep, {{1500, 50, 100, 0}}},
        ToneCase{"Alert", beep_alert, {{2092, 50, 50, 25}, {2092, 50, 50, 0}}},
        ToneCase{"CtlsAlert", beep_ctls_alert, {{750, 75, 200, 200}, {750, 75, 200, 0}}},
        ToneCase{"Up",
                 beep_up,
                 {{1760, 50, 25, 25},
                  {1976, 50, 25, 25},
                  {2092, 50, 25, 25},
                  {1976, 50, 25, 25},
                  {2350, 50, 100, 0}}},
        ToneCase{"Down",
                 beep_down,
                 {{2350, 50, 25, 25},
                  {2092, 50, 25, 25},
                  {1976, 50, 25, 25},
                  {2092, 50, 25, 25},
                  {1760, 50, 100, 0}}},
        ToneCase{"Wake",
                 beep_wake,
                 {{1760, 25, 100, 75},
                  {1976, 25, 100, 75},
                  {2092, 25, 100, 75},
                  {1976, 25, 100, 75},
                  {2350, 25, 100, 0}}},
        ToneCase{"Sleep",
                 beep_sleep,
                 {{2350, 25, 100, 75},
                  {2092, 25, 100, 75},
                  {1976, 25, 100, 75},
                  {2092, 25, 100, 75},
                  {1760, 25, 100, 0}}},
        ToneCase{"NoteA", [] { return beep_note('A', 30000); }, {{1760, 50, 30, 0}}},
        ToneCase{"NoteG", [] { return beep_note('G', 2000); }, {{3136, 50, 2, 0}}},
        ToneCase{"NoteLowC", [] { return beep_note('c', 250000); }, {{1046, 50, 250, 0}}},
        ToneCase{"NoteLowG", [] { return beep_note('g', 1000); }, {{1568, 50, 1, 0}}},
        ToneCase{"UnknownNote", [] { return beep_note('h', 999000); }, {{1500, 50, 100, 0}}},
        ToneCase{"NoNote", [] { return beep_note('\0', 5000); }, {{1500, 50, 100, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Beeper, PausesAreRealWithoutATestClock)
{
    beeper_set_wait(nullptr);
    timestamp_set_clock(nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(beep_alert(), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // Only lower bounds are checked here, because a busy machine may stretch a real pause but not
    // shorten it.
    EXPECT_GE(took, std::chrono::milliseconds(25));
    std::vector<SimTone> got = beeper_->tones();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(got[1].at_ns - got[0].at_ns, 25 * 1000000);
}

// ---- without a beeper, failures ----

TEST_F(Beeper, WithoutABeeperNothingIsOpened)
{
    Environment.beeper_present = 0;
    // These share one signature and fit in a list; beep_note takes arguments and is checked on its
    // own.
    for (auto op : {beeper_open, beeper_close, beep, beep_alert, beep_ctls_alert, beep_up,
                    beep_down, beep_wake, beep_sleep, beep_ctls_success})
        EXPECT_EQ(op(), 1);
    EXPECT_EQ(beep_note('A', 1000), 1);
    EXPECT_EQ(beeper_->opens(), 0);
}

TEST_F(Beeper, AFailingRequestEndsTheSequenceAndClosesTheDevice)
{
    // Lets one tone through and fails the next, so the two-tone alert stops with one tone
    // recorded.
    beeper_->fail_tone_after(1, EIO);
    LogCapture log;
    EXPECT_EQ(beep_alert(), 1);
    EXPECT_EQ(beeper_->tones().size(), 1u);
    EXPECT_EQ(beeper_->open_descriptors(), 0);
    EXPECT_NE(log.text().find("Event monitor: Error with beeper ioctl. Error - Input/output "
                              "error\n"),
              std::string::npos);
    // The next sequence opens the device afresh.
    beeper_->fail_tone_after(0, 0);
    EXPECT_EQ(beep(), 0);
}

TEST_F(Beeper, AnOpenFailureIsLoggedAndTheToneFails)
{
    beeper_->fail_open(ENOENT);
    LogCapture log;
    // Opening and closing report 0 even when the device cannot be opened. The failure reaches the
    // caller only through the tone, whose request on the bad descriptor gives the second log
    // message.
    EXPECT_EQ(beeper_open(), 0);
    EXPECT_EQ(beeper_close(), 0);
    EXPECT_EQ(beep_up(), 1);
    EXPECT_NE(log.text().find("Event-monitor: Error opening beeper. Error No such file or "
                              "directory\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("Event monitor: Error with beeper ioctl. Error - Bad file "
                              "descriptor\n"),
              std::string::npos);
    EXPECT_TRUE(beeper_->tones().empty());
}

// ---- the asynchronous success tone ----

TEST_F(Beeper, SuccessToneReturnsBeforeTheToneEnds)
{
    beeper_->hold(); // the driver plays the tone to its end before answering
    EXPECT_EQ(beep_ctls_success(), 0);
    // The tone comes from another thread, so its arrival has to be waited for in real time, which
    // the test's clock does not affect.
    ASSERT_TRUE(eventually([&] { return beeper_->held() == 1; }));
    // Meanwhile the caller goes on, and a synchronous tone has its own
    // descriptor.
    EXPECT_EQ(beeper_->open_descriptors(), 1);
    beeper_->release();
    // The descriptor is closed after the tone, so once none is open the recorded tones are
    // complete and can be read.
    ASSERT_TRUE(eventually([&] { return beeper_->open_descriptors() == 0; }));
    std::vector<SimTone> got = beeper_->tones();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].step.frequency_hz, 1500u);
    EXPECT_EQ(got[0].step.volume, 75u);
    EXPECT_EQ(got[0].step.duration_us, 500000u);
    // The thread frees its buffer as it ends; the leak check at exit sees it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(Beeper, AsyncThreadRefusesABufferThatIsNotOne)
{
    EXPECT_EQ(beep_async_thread(nullptr), nullptr);
    EXPECT_EQ(beeper_->opens(), 0);
}

// ---- the key click ----

TEST_F(Beeper, KeyPressesAndReleasesClick)
{
    auto keypad = sim_keypad_install();
    ASSERT_EQ(OpenKeypad(), 0);
    keypad->press(KEY_ENTER);
    EXPECT_EQ(GetKey(), KEY_ENTER);
    EXPECT_EQ(GetKey(), 0); // the report gives no key and no click
    keypad->release(KEY_ENTER);
    EXPECT_EQ(GetKeyRelease(), KEY_ENTER);
    CloseKeypad();
    std::vector<SimTone> got = beeper_->tones();
    // One click for the press and one for the release; the GetKey that returned 0 added none.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].step.frequency_hz, 1500u);
    EXPECT_EQ(got[1].step.frequency_hz, 1500u);
}

} // namespace
