// The console's keypad against the simulated input device (codes of presses
// and releases, the events that give no key, read errors, wrong-size events,
// a closed keypad), the screen wrappers with and without a display, the paged
// menu driven by keys with a card in the slot, a quiet host and a clock the
// test moves, the prompts chosen by language, and the confirmations.
#include "src/console.h"

#include "helper_bmp.h"
#include "helper_fake_clock.h"
#include "helper_memory_host.h"
#include "helpers.h"
#include "platform/emv_hal.h"
#include "platform/display_dev.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_keypad.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/font.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Waits in real time, to let another thread get on. The time-outs under test are driven with
// fake_clock_advance instead, so no test has to sleep through them.
void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Base fixture: a simulated root and a keypad device that is installed but not open. Tests that
// need keys call OpenKeypad themselves, because the closed state is itself under test.
class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test runs on a broken root;
        // TearDown still runs.
        ASSERT_TRUE(root_.ok());
        keypad_ = sim_keypad_install();
    }
    // Also runs after tests that never opened the keypad or closed it already, so it relies on
    // CloseKeypad accepting a closed keypad.
    void TearDown() override { CloseKeypad(); }
    SimRoot root_;
    std::shared_ptr<SimKeypad> keypad_;
};

// ---- keypad ----

struct KeyCase {
    const char *name;
    std::function<void(SimKeypad &)> arrive; // what the keypad delivers
    int (*read)(void);                       // GetKey or GetKeyRelease
    // The event code when the wanted event was read, 0 when there was none, -1 when the read
    // failed, -2 when the record had the wrong size.
    int code;
    const char *logged; // nullptr: nothing about keys is logged
};

// Runs the same single read through GetKey or GetKeyRelease, so both functions are held to one
// table.
class Keys : public Console, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, OneReadGivesTheCodeOfTheWantedEvent)
{
    // The keypad is opened and the event delivered before the capture starts, so the log text
    // holds just what the read itself wrote. Otherwise the check that nothing with "Key " was
    // logged could trip over earlier lines.
    const KeyCase &c = GetParam();
    ASSERT_EQ(OpenKeypad(), 0);
    c.arrive(*keypad_);
    LogCapture log;
    EXPECT_EQ(c.read(), c.code);
    std::string text = log.text();
    if (c.logged)
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    else
        EXPECT_EQ(text.find("Key "), std::string::npos) << text;
}

// Sends the bare key event with value 1 (0 in release below), without the report that SimKeypad's
// own press adds. One read therefore meets exactly the event a case is about; an auto-repeat is
// the same event with value 2.
void press(SimKeypad &k, uint16_t code) { k.event(EV_KEY, code, 1); }
void release(SimKeypad &k, uint16_t code) { k.event(EV_KEY, code, 0); }

// The expected codes are decimal while the release log prints hexadecimal: 28 appears as 1C and
// 355 as 163. An event of the other kind is expected to give 0 and no log line, rather than an
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    ::testing::Values(
        KeyCase{"PressOfEnter", [](SimKeypad &k) { press(k, KEYCODE_ENTER); }, GetKey, 28,
                "Key pressed\n"},
        KeyCase{"PressOfClear", [](SimKeypad &k) { press(k, KEYCODE_CLEAR); }, GetKey, 355,
                "Key pressed\n"},
        KeyCase{"ReleaseIsNoPress", [](SimKeypad &k) { release(k, KEYCODE_ENTER); }, GetKey, 0,
                nullptr},
        KeyCase{"ReleaseOfEnter", [](SimKeypad &k) { release(k, KEYCODE_ENTER); },
                GetKeyRelease, 28, "Key released 1C\n"},
        KeyCase{"ReleaseOfClear", [](SimKeypad &k) { release(k, KEYCODE_CLEAR); },
                GetKeyRelease, 355, "Key released 163\n"},
        KeyCase{"PressIsNoRelease", [](SimKeypad &k) { press(k, KEYCODE_CANCEL); },
                GetKeyRelease, 0, nullptr},
        KeyCase{"AutoRepeatIsNoPress", [](SimKeypad &k) { k.event(EV_KEY, KEYCODE_DOWN, 2); },
                GetKey, 0, nullptr},
        KeyCase{"AutoRepeatIsNoRelease",
                [](SimKeypad &k) { k.event(EV_KEY, KEYCODE_DOWN, 2); }, GetKeyRelease, 0,
                nullptr},
        KeyCase{"SyncReportIsNoKey", [](SimKeypad &k) { k.event(EV_SYN, SYN_REPORT, 1); },
                GetKey, 0, nullptr},
        KeyCase{"NothingWaiting", [](SimKeypad &) {}, GetKey, 0, nullptr},
        KeyCase{"NothingWaitingForRelease", [](SimKeypad &) {}, GetKeyRelease, 0, nullptr},
        KeyCase{"EventOfTheWrongSize",
                [](SimKeypad &k) {
                    // On 64-bit Linux struct input_event takes 24 bytes, so this 16-byte record is
                    // no whole event and must give -2 instead of being interpreted.
                    unsigned char old_layout[16] = {0};
                    k.push(old_layout, sizeof old_layout);
                },
                GetKey, -2, "Error reading event"},
        KeyCase{"WrongSizeForRelease",
                [](SimKeypad &k) {
                    // One byte less than a whole event, so even a near miss in size must be
                    // refused.
                    unsigned char longer[sizeof(struct input_event) - 1] = {0};
                    k.push(longer, sizeof longer);
                },
                GetKeyRelease, -2, "Error reading event"},
        KeyCase{"ReadError",
                [](SimKeypad &k) {
                    // The press is waiting, yet the read has to report the injected error: -1 and
                    // the system's text for EIO, not 28.
                    press(k, KEYCODE_ENTER);
                    k.fail_read(EIO);
                },
                GetKey, -1, "Error reading from keypad device. Error Input/output error\n"}),
    [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

// A key stroke is two events: the key and the report; each read takes one.
TEST_F(Console, StrokeIsReadOneEventAtATime)
{
    // The stroke below queues four events: press, report, release, report.
    ASSERT_EQ(OpenKeypad(), 0);
    keypad_->press(KEYCODE_DIGIT_5);
    keypad_->release(KEYCODE_DIGIT_5);
    EXPECT_GT(CheckKey(), 0);
    EXPECT_GT(CheckKey(), 0); // checking takes nothing
    // A braced list is evaluated left to right, so the reads happen in this order. GetKey takes
    // the press and then its report (0), GetKeyRelease takes the release and then its report (0),
    // and the fifth read finds the queue empty.
    int got[] = {GetKey(), GetKey(), GetKeyRelease(), GetKeyRelease(), GetKey()};
    EXPECT_EQ(got[0], KEYCODE_DIGIT_5);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], KEYCODE_DIGIT_5);
    EXPECT_EQ(got[3], 0);
    EXPECT_EQ(got[4], 0);
    EXPECT_EQ(CheckKey(), 0);
}

// The device exists and has a key waiting, but without OpenKeypad the handle stays -1 and the
// reads must answer 0, the same as for no key.
TEST_F(Console, ClosedKeypadGivesNoKeys)
{
    LogCapture log;
    EXPECT_EQ(get_keypad_handle(), -1);
    keypad_->press(KEYCODE_ENTER);
    EXPECT_EQ(GetKey(), 0);
    EXPECT_EQ(GetKeyRelease(), 0);
    EXPECT_EQ(CheckKey(), 0);
    std::string text = log.text();
    // GetKey and GetKeyRelease are expected to log the same text, so it must occur twice; the
    // second search starts one character after the first hit to find another occurrence.
    size_t first = text.find("GetKey error, hkeypad not open\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("GetKey error, hkeypad not open\n", first + 1), std::string::npos);
}

TEST_F(Console, OpenAndCloseTheKeypad)
{
    // The second OpenKeypad must succeed without touching the device: the handle is unchanged and
    // the device still counts one open.
    ASSERT_EQ(OpenKeypad(), 0);
    int fd = get_keypad_handle();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(OpenKeypad(), 0); // an open keypad stays as it is
    EXPECT_EQ(get_keypad_handle(), fd);
    EXPECT_EQ(keypad_->opens(), 1);
    CloseKeypad();
    EXPECT_EQ(get_keypad_handle(), -1);
    CloseKeypad(); // closing twice is harmless

    // Without the device the open fails and is logged; reads give no keys.
    dev_unregister(KEYPAD_DEVICE);
    LogCapture log;
    // A failed open must leave the handle at -1, so that later reads take the path for a closed
    // keypad.
    EXPECT_EQ(OpenKeypad(), -1);
    EXPECT_EQ(get_keypad_handle(), -1);
    EXPECT_NE(log.text().find("error opening keypad: No such file or directory\n"),
              std::string::npos);
}

// ---- display ----

TEST_F(Console, ScreenWrappersDrawOnlyOnADisplay)
{
    auto fb = sim_framebuffer_install();
    // With no display the text call returns 1, records no text and does not even open the
    // framebuffer. With a display the same call returns 0.
    Environment.display_present = 0;
    EXPECT_EQ(Display_String("Hello"), 1);
    EXPECT_EQ(console_screen_text(), "");
    EXPECT_EQ(fb->opens(), 0);

    Environment.display_present = 1;
    Bmp logo;
    // The file is written below the simulated root, while Display_Image gets the path without that
    // prefix; the calls under test see the root as "/".
    ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/logo.bmp", logo.bytes()));
    EXPECT_EQ(Display_String("Hello"), 0);
    EXPECT_EQ(console_screen_text(), "Hello");
    EXPECT_EQ(Display_Image("/home/zazu-zavu/logo.bmp"), 0);
    EXPECT_EQ(console_screen_image(), "/home/zazu-zavu/logo.bmp");
    EXPECT_EQ(console_screen_text(), ""); // the image replaced the text
    EXPECT_EQ(fb->frames(), 2);

    LogCapture log;
    // A failed load must not count as a frame, so the picture shown before stays up.
    EXPECT_EQ(Display_Image("/home/zazu-zavu/missing.bmp"), 1);
    EXPECT_EQ(fb->frames(), 2); // the screen stays as it was
    EXPECT_NE(log.text().find("VQX: bmp_load failed\n"), std::string::npos);

    // The splash is drawn as text: it replaces the recorded image with an empty one and adds the
    // third frame.
    EXPECT_EQ(Display_Splash(), 0);
    // The literal is split after \x02 because a hex escape takes as many hex digits as follow: the
    // "ce" of "centre" would become part of the character.
    EXPECT_EQ(console_screen_text(),
              "\x02" "centre" "\x03" "* TAVIX SYSTEMS *\nPayments Interface\nV1-43");
    EXPECT_EQ(console_screen_image(), "");
    EXPECT_EQ(fb->frames(), 3);
    // Console::TearDown closes the keypad but leaves the framebuffer registered, so the test
    // removes the device itself.
    dev_unregister(FRAMEBUFFER_DEVICE);
}

TEST_F(Console, BacklightSwitchesOnlyWhenControllable)
{
    auto fb = sim_framebuffer_install();
    // Without backlight control the call still reports success, but nothing is switched: both
    // values stay at -1, the state before any switching.
    Environment.display_backlight = 0;
    EXPECT_EQ(Display_Backlight(1), 0);
    EXPECT_EQ(console_backlight(), -1);
    EXPECT_EQ(fb->backlight(), -1);

    Environment.display_backlight = 1;
    EXPECT_EQ(Display_Backlight(1), 0);
    EXPECT_EQ(console_backlight(), 1);
    EXPECT_EQ(fb->backlight(), 1);
    LogCapture log;
    // Just 0 and 1 are accepted. The refused value must leave both the recorded state and the
    // device at 1.
    EXPECT_EQ(Display_Backlight(2), -1);
    EXPECT_EQ(console_backlight(), 1);
    EXPECT_EQ(fb->backlight(), 1);
    EXPECT_NE(log.text().find("VQX: Invalid argument to lcd_backlight\n"), std::string::npos);
    EXPECT_EQ(Display_Backlight(0), 0);
    EXPECT_EQ(console_backlight(), 0);
    EXPECT_EQ(fb->backlight(), 0);
    dev_unregister(FRAMEBUFFER_DEVICE);
}

// ---- menus (a card in the slot, a quiet host, a clock the test moves) ----

class Menu : public Console {
protected:
    // Adds to the base what a menu needs to stay up: a display, an open keypad, a card in the slot
    // and a clock that does not run on by itself. The card matters because a menu ends with an
    // abort once the slot is empty. The base set-up comes first, since it provides the root and
    // the keypad device.
    void SetUp() override
    {
        Console::SetUp();
        fb_ = sim_framebuffer_install();
        Environment.display_present = 1;
        // The width that titles are shortened to; the expected texts of the MenuTitle table depend
        // on it.
        Environment.screen_width = 132;
        sim_card_readers_install();
        ASSERT_EQ(hal_scr_open(&reader_, "/dev/emvl1_uart", 0), 0);
        ASSERT_EQ(sim_card_insert("offline_pin"), 0);
        fake_clock_install(1700000000);
        ASSERT_EQ(OpenKeypad(), 0);
    }
    // Undoes the set-up in reverse, with the base last, which closes the keypad.
    void TearDown() override
    {
        hal_scr_close(reader_);
        dev_unregister(FRAMEBUFFER_DEVICE);
        Console::TearDown();
    }

    // Runs the menu while what() acts on it from another thread (the keypad,
    // the clock, the slot) once its first page is drawn.
    int run(const char *title, const char *list, std::function<void()> what)
    {
        // Counted before the thread starts. If the actor took the count itself, the menu might
        // already have drawn its page, and the actor would wait for a change that had already
        // happened.
        const int frames = fb_->frames();
        std::thread actor([&] {
            // Waits up to 1000 times 5 ms, about five seconds, and then acts anyway, so a menu
            // that draws nothing does not block the actor forever.
            for (int i = 0; i < 1000 && fb_->frames() == frames; i++)
                sleep_ms(5);
            what();
        });
        LogCapture log;
        // "More" is the label of key 3 on menus with several pages.
        int result = Display_Menu3(title, list, "More");
        log_ = log.text();
        // The join is needed before returning: the thread uses this function's locals by
        // reference, and destroying a std::thread that is still joinable ends the program.
        actor.join();
        return result;
    }

    // Presses keys one after the other, each once the screen has settled.
    std::function<void()> keys(std::vector<uint16_t> codes)
    {
        // The codes are captured by copy because the returned function runs after this call has
        // ended, on the actor's thread.
        return [this, codes] {
            for (uint16_t c : codes) {
                keypad_->press(c);
                // The pause gives the menu time to handle the key and redraw, so that the next key
                // applies to the new page.
                sleep_ms(80);
            }
        };
    }

    // The text of the last screen drawn.
    std::string last_screen() const
    {
        size_t at = log_.rfind("bytes (");
        if (at == std::string::npos)
            return "<none>";
        // The 7 is the length of "bytes (". For "bytes (Pick)\n\n" at position 0 the text starts
        // at 7, the closing bracket is at 11, and 11 - 0 - 7 gives the 4 characters of "Pick".
        return log_.substr(at + 7, log_.find(")\n\n", at) - at - 7);
    }

    int reader_ = -1;
    MemoryHost host_;
    std::shared_ptr<SimFramebuffer> fb_;
    std::string log_;
};

// The digit keys have consecutive codes, so the later ones are reached by adding to the first.
constexpr uint16_t KEY1 = KEYCODE_DIGIT_1, KEY2 = KEYCODE_DIGIT_1 + 1, KEY3 = KEYCODE_DIGIT_1 + 2;

struct MenuCase {
    const char *name;
    const char *list;
    std::vector<uint16_t> keys;
    // The item's number counted from 1 across all pages, or 0 when nothing was chosen.
    int result;
    const char *logged;
};

class MenuKeys : public Menu, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuKeys, Choice)
{
    const MenuCase &c = GetParam();
    // Copied because the parameter is shared and const, while the closing cancel has to be
    // appended.
    std::vector<uint16_t> presses = c.keys;
    presses.push_back(KEYCODE_CANCEL); // ends a menu the keys did not end
    int result = run("Pick", c.list, keys(presses));
    EXPECT_EQ(result, c.result) << log_;
    if (c.logged) {
        EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
    }
    EXPECT_EQ(last_screen(), ""); // every end leaves a cleared screen
}

// A page shows two items and key 3 turns to the next, so an item's number is (page - 1) * 2 + key:
// key 1 on page 3 gives 5. After the last page comes the first again. Two items fit on one page,
// where key 3 has no meaning: it is logged as invalid and the menu goes on, as the choice after it
// shows. A trailing comma adds no item.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuKeys,
    ::testing::Values(
        MenuCase{"FirstItem", "Visa,Mastercard,Amex", {KEY1}, 1, "Chose 1 of 3 items\n"},
        MenuCase{"SecondItem", "Visa,Mastercard,Amex", {KEY2}, 2, "Chosen item 2 on page 1\n"},
        MenuCase{"ThirdOnPageTwo", "Visa,Mastercard,Amex", {KEY3, KEY1}, 3,
                 "Chosen item 3 on page 2\n"},
        MenuCase{"MissingOptionOnLastPage", "Visa,Mastercard,Amex", {KEY3, KEY2}, 0,
                 "you chose a missing option...\n"},
        MenuCase{"NextPageWrapsToTheFirst", "Visa,Mastercard,Amex", {KEY3, KEY3, KEY2}, 2,
                 "Chosen item 2 on page 1\n"},
        MenuCase{"TrailingCommaTwoItems", "Visa,Mastercard,", {KEY3, KEY2}, 2,
                 "KEYPAD INPUT: INVALID KEYPRESS 1\n"},
        MenuCase{"EnterIsInvalid", "Visa,Mastercard", {KEYCODE_ENTER, KEY1}, 1,
                 "KEYPAD INPUT: INVALID KEYPRESS 1\n"},
        MenuCase{"FourOfFiveItemsIsMissing", "a,b,c,d,e", {KEY3 + 1}, 0,
                 "you chose a missing option...\n"},
        MenuCase{"SixIsInvalidWithFiveItems", "a,b,c,d,e", {KEY3 + 4}, 0,
                 "KEYPAD INPUT: INVALID KEYPRESS 1\n"},
        MenuCase{"FifthOnPageThree", "a,b,c,d,e", {KEY3, KEY3, KEY1}, 5,
                 "Chose 5 of 5 items\n"},
        MenuCase{"Cancel", "Visa,Mastercard", {}, 0, "KEYPAD INPUT: CANCEL\n"}),
    [](const ::testing::TestParamInfo<MenuCase> &i) { return std::string(i.param.name); });

TEST_F(Menu, PagesAsShown)
{
    // With three items the title carries a page counter after \x1F. The literals are split there
    // because the digit that follows would be read as part of the hex escape.
    run("Pick", "Visa,Mastercard,Amex", keys({KEY3, KEYCODE_CANCEL}));
    EXPECT_NE(log_.find("(Pick\x1F" "1/2\n1 Visa\n2 Mastercard\n3 More)"), std::string::npos)
        << log_;
    // The missing second item leaves an empty line, so "3 More" keeps its place on the last page.
    EXPECT_NE(log_.find("(Pick\x1F" "2/2\n1 Amex\n\n3 More)"), std::string::npos);
    EXPECT_NE(log_.find("Display_Menu3: Pick : Visa,Mastercard,Amex\n"), std::string::npos);

    // Two items need a single page, so neither the counter nor the "More" line may appear.
    run("Pick", "Visa,Mastercard,", keys({KEYCODE_CANCEL}));
    EXPECT_NE(log_.find("(Pick\n1 Visa\n2 Mastercard)"), std::string::npos) << log_;
}

// The menu is more lenient than GetKey, which gives 0 for a repeat event.
TEST_F(Menu, AutoRepeatCountsAsAPress)
{
    int result = run("Pick", "Visa,Mastercard", [this] { keypad_->repeat(KEY2); });
    EXPECT_EQ(result, 2);
}

TEST_F(Menu, NoKeyForThirtyOneSecondsEndsTheMenu)
{
    // The actor's thread sets both and they are read after run has joined it, so they need no
    // lock. The -1 marks a value that was never set.
    int up_after_restart = -1, up_at_the_end = -1;
    int result = run("Pick", "Visa,Mastercard", [&] {
        // While the menu is merely waiting nothing is drawn, so an unchanged count means it is
        // still up; clearing the screen at its end adds a frame.
        const int shown = fb_->frames();
        // Traced from the start: 29 s pass, then the key restarts the count. 30 s more make 59 s
        // in all but 30 since the key, and the menu stays. One more second makes 31 since the key
        // and ends it. The real sleeps give the menu time to notice each step.
        fake_clock_advance(29);
        sleep_ms(200);
        keypad_->press(KEY3); // an invalid key restarts the time-out
        sleep_ms(200);
        fake_clock_advance(30);
        sleep_ms(300);
        up_after_restart = fb_->frames() == shown; // 30 s since the key: still up
        fake_clock_advance(1);
        sleep_ms(300);
        up_at_the_end = fb_->frames() == shown;
        keypad_->press(KEYCODE_CANCEL); // ends a menu that did not time out
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(up_after_restart, 1);
    EXPECT_EQ(up_at_the_end, 0);
    EXPECT_NE(log_.find("Got tired waiting...\n"), std::string::npos) << log_;
    EXPECT_EQ(last_screen(), "");
}

TEST_F(Menu, CardRemovedAborts)
{
    // The removal must both end the menu with 0 and leave TxnAbort set for the code that called
    // it.
    int result = run("Pick", "Visa,Mastercard", [] { sim_card_remove(); });
    EXPECT_EQ(result, 0);
    EXPECT_NE(log_.find("Received Abort...\n"), std::string::npos);
    EXPECT_EQ(TxnAbort, 1);
}

TEST_F(Menu, HostAbortAndBusyMeanwhile)
{
    int result = run("Pick", "Visa,Mastercard", [this] {
        // This command is answered with 9F FF while the menu is up. The actor waits for that
        // answer, at most 400 times 5 ms, before sending the second command, so the two answers
        // arrive in a known order.
        host_.send_command({0xD0, 0x01, 0x00, 0x00});
        for (int i = 0; i < 400 && host_.answers().empty(); i++)
            sleep_ms(5);
        host_.send_command({0xDE, 0xD5, 0x00, 0x00});
    });
    EXPECT_EQ(result, 0);
    // The answers accumulate in one byte sequence, so the expected blocks are joined in the order
    // sent; comparing the whole also rules out extra answers.
    std::vector<uint8_t> expected = status_block(0x9F, 0xFF);
    std::vector<uint8_t> abort = status_block(0x90, 0x00);
    expected.insert(expected.end(), abort.begin(), abort.end());
    EXPECT_EQ(host_.answers(), expected);
    EXPECT_NE(log_.find("Received Abort...\n"), std::string::npos);
}

// The wait sleeps in the keypad poll: a few seconds of waiting read the
// keypad only when a key comes and poll the host a bounded number of times.
TEST_F(Menu, WaitingDoesNotSpin)
{
    int result = run("Pick", "Visa,Mastercard", [this] {
        sleep_ms(1000);
        keypad_->press(KEY1);
    });
    EXPECT_EQ(result, 1);
    // One second of waiting at one host poll per 50 ms makes 20, with 5 to spare. A loop without a
    // sleep would go far beyond that.
    EXPECT_LE(host_.polls(), 1000 / 50 + 5);
    // A press queues two events, the key and its report, so two reads are the most it can account
    // for.
    EXPECT_LE(keypad_->reads(), 2);
}

struct TitleCase {
    const char *name;
    const char *title;
    const char *list;
    // The title as drawn, including the \x1F and the counter when there is one.
    const char *first_line;
};

class MenuTitle : public Menu, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(MenuTitle, ShortenedToTheScreen)
{
    const TitleCase &c = GetParam();
    run(c.title, c.list, keys({KEYCODE_CANCEL}));
    // The opening bracket and the "\n1 " of the first item pin both ends, so a title cut too late
    // or too early does not match.
    const std::string first = std::string("(") + c.first_line + "\n1 ";
    EXPECT_NE(log_.find(first), std::string::npos) << log_;
}

// The counter takes its room from the title: the long title keeps 22 characters on a single page
// and 19 when the three characters of "1/2" have to fit as well.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuTitle,
    ::testing::Values(
        TitleCase{"FitsAsItIs", "Choose", "a,b,c", "Choose\x1F" "1/2"},
        TitleCase{"LongTitleLosesItsEnd", "Choose your application please", "a,b,c",
                  "Choose your applica\x1F" "1/2"},
        TitleCase{"OnePageNoCounter", "Choose your application please", "a,b",
                  "Choose your applicatio"}),
    [](const ::testing::TestParamInfo<TitleCase> &i) { return std::string(i.param.name); });

// A screen too narrow for the counter alone: the title goes, the counter
// stays, and the menu still comes up.
TEST_F(Menu, CounterWiderThanTheScreen)
{
    Environment.screen_width = 10;
    // Choosing item 1 ends this menu, so no cancel is needed.
    run("Title", "a,b,c", keys({KEY1}));
    EXPECT_NE(log_.find("(\x1F" "1/2\n1 a"), std::string::npos) << log_;
}

TEST_F(Menu, NothingToChooseFrom)
{
    // Calls the menu directly, since run would wait for a first page that is not drawn here. An
    // empty list and a null one must both return 0 before any frame, even a clearing one.
    for (const char *list : std::vector<const char *>{"", nullptr}) {
        LogCapture log;
        EXPECT_EQ(Display_Menu3("Pick", list, "More"), 0);
        EXPECT_NE(log.text().find("Not enough items present\n"), std::string::npos);
    }
    EXPECT_EQ(fb_->frames(), 0);
}

// ---- prompts by language ----

struct PromptCase {
    const char *name;
    // With nullptr no file is written, which tests the lookup without any configuration.
    const char *config;
    // Two-letter language codes set one after the other, in order of preference: "frde" is fr,
    // then de.
    const char *preference;
    const char *prompt; // the buffer after the call
};

class Prompt : public Console, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(Prompt, Choice)
{
    const PromptCase &c = GetParam();
    Environment.screen_width = 132;
    if (c.config) {
        ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/VQX-Dynamic.cfg", c.config));
    }
    // Filled beforehand so that a call that finds no usable prompt can be told apart: it must
    // leave this text in place.
    char buffer[24] = "unchanged";
    GetLanguagePrompt(buffer, sizeof buffer, "APP_Select_Menu_Prompt", c.preference);
    EXPECT_STREQ(buffer, c.prompt);
}

// There is no entry for fr, and the es text is far longer than the others, so it can stand for one
// that does not fit.
const char kPrompts[] = "[APP_Select_Menu_Prompt]\n"
                        "default = Select\n"
                        "de = Auswahl\n"
                        "es = Seleccione una aplicacion por favor\n"
                        "it = \"\"\n";

// The codes are tried in order and the default comes last. "frde" finds no fr and takes de; "esde"
// passes over the long es text instead of cutting it; in "frd" the single letter left over is
// ignored, so the default is used. A default that does not fit leaves the buffer alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Prompt,
    ::testing::Values(
        PromptCase{"NoFile", nullptr, "de", "unchanged"},
        PromptCase{"DefaultWithoutPreference", kPrompts, "", "Select"},
        PromptCase{"FirstPresentLanguage", kPrompts, "frde", "Auswahl"},
        PromptCase{"TooWideIsSkipped", kPrompts, "esde", "Auswahl"},
        PromptCase{"EmptyIsSkipped", kPrompts, "it", "Select"},
        PromptCase{"OddCodeIgnored", kPrompts, "frd", "Select"},
        PromptCase{"DefaultTooWide", "[APP_Select_Menu_Prompt]\ndefault = "
                                     "Seleccione una aplicacion por favor\n",
                   "", "unchanged"}),
    [](const ::testing::TestParamInfo<PromptCase> &i) { return std::string(i.param.name); });

// A text must be narrower than the screen: one exactly as wide is skipped,
// the default as a language's text.
struct EdgeCase {
    const char *name;
    const char *config;
    const char *preference;
    int narrower; // the screen's width less the width of "Auswahl"
    const char *prompt;
};

class PromptEdge : public Console, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(PromptEdge, ScreenWidthIsTooWide)
{
    const EdgeCase &c = GetParam();
    uint32_t width = 0, height = 0;
    // The width is measured rather than written down, so the cases stay on the exact edge if the
    // font changes.
    ASSERT_EQ(fontman_get_dimensions("Auswahl", nullptr, 0, &width, &height), 0);
    ASSERT_GT(width, 0u);
    // If the text is w wide, a 0 makes the screen w and the text is skipped; a 1 makes it w + 1
    // and the text is taken.
    Environment.screen_width = (int)width + c.narrower;
    ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/VQX-Dynamic.cfg", c.config));
    char buffer[24] = "unchanged";
    GetLanguagePrompt(buffer, sizeof buffer, "P", c.preference);
    EXPECT_STREQ(buffer, c.prompt);
}

// "Wahl" is the shorter text, so it still fits on a screen where "Auswahl" just fails.
const char kEdge[] = "[P]\ndefault = Wahl\nde = Auswahl\n";

INSTANTIATE_TEST_SUITE_P(
    Table, PromptEdge,
    ::testing::Values(EdgeCase{"LanguageAsWide", kEdge, "de", 0, "Wahl"},
                      EdgeCase{"LanguageNarrower", kEdge, "de", 1, "Auswahl"},
                      EdgeCase{"DefaultAsWide", "[P]\ndefault = Auswahl\n", "", 0, "unchanged"},
                      EdgeCase{"DefaultNarrower", "[P]\ndefault = Auswahl\n", "", 1, "Auswahl"}),
    [](const ::testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

TEST_F(Console, PromptCutNeverSplitsACharacter)
{
    character_encoding = 1;
    // Wide enough for the whole prompt, so that the buffer's size is the one limit at work.
    Environment.screen_width = 256;
    // The text is "ab" and two characters of two bytes each: 6 bytes, or 7 with the terminator.
    ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/VQX-Dynamic.cfg",
                           "[P]\ndefault = ab\xC3\xA4\xC3\xB6\n"));
    for (size_t size = 3; size <= 7; size++) {
        char buffer[8];
        // Reset on each round, so a result left over from the previous size cannot pass for a new
        // one.
        strcpy(buffer, "x");
        GetLanguagePrompt(buffer, size, "P", "");
        // Indexed by the size; the first three entries just fill the places of 0 to 2. Size 4 has
        // room for 3 bytes, which would cut the third character in half, so "ab" remains; size 5
        // holds that character whole.
        const char *expected[] = {"", "", "", "ab", "ab", "ab\xC3\xA4", "ab\xC3\xA4",
                                  "ab\xC3\xA4\xC3\xB6"};
        EXPECT_STREQ(buffer, expected[size]) << "size " << size;
    }
}

// ---- confirmations ----

class Confirm : public Console {
protected:
    void SetUp() override
    {
        Console::SetUp();
        fake_clock_install(1700000000);
        // These are globals that other tests change: the abort cases set the flag and one test
        // sets the time-out to 0. Each test therefore starts from known values.
        console_abort = 0;
        auto_cancel_timeout = 30;
        ASSERT_EQ(OpenKeypad(), 0);
    }
    void TearDown() override
    {
        // Cleared again so that an abort raised here does not reach tests outside this fixture.
        console_abort = 0;
        Console::TearDown();
    }
    // Runs call while what() acts from another thread after a short pause.
    // Should the call still wait long after, a late abort ends it, so that a
    // confirmation a fault keeps waiting fails the test instead of hanging.
    int run(std::function<int()> call, std::function<void()> what)
    {
        std::mutex lock;
        std::condition_variable changed;
        // The lock guards returned, which both threads use; aborted_late is written by the actor
        // and read after the join.
        bool returned = false, aborted_late = false;
        std::thread actor([&] {
            // Lets the call reach its waiting state first, so that the action meets a confirmation
            // in progress.
            sleep_ms(100);
            what();
            std::unique_lock<std::mutex> g(lock);
            // Gives false only if ten seconds pass without the call returning; the predicate also
            // covers a call that returned before this wait began.
            if (!changed.wait_for(g, std::chrono::seconds(10), [&] { return returned; })) {
                aborted_late = true;
                console_abort = 1;
            }
        });
        LogCapture log;
        int result = call();
        log_ = log.text();
        {
            // Setting the flag under the lock keeps the notification from falling between the
            // actor's check and its wait, where it would be lost.
            std::lock_guard<std::mutex> g(lock);
            returned = true;
        }
        changed.notify_all();
        actor.join();
        EXPECT_FALSE(aborted_late) << "the call went on waiting";
        return result;
    }
    std::string log_;
};

struct ConfirmCase {
    const char *name;
    bool key_confirm; // GetKey_Confirm, else Display_Confirm
    std::function<void(SimKeypad &)> what;
    // The two functions answer differently: Display_Confirm gives the code of a key,
    // GetKey_Confirm gives 1 for enter, 0 for cancel or time-out and -1 for an abort or a read
    // error.
    int result;
    const char *logged;
};

class Confirmation : public Confirm, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(Confirmation, Answer)
{
    const ConfirmCase &c = GetParam();
    // Both branches are turned into the same std::function type because the conditional operator
    // needs one common type; the lambda supplies the text that Display_Confirm takes.
    auto call = c.key_confirm ? std::function<int()>(GetKey_Confirm)
                              : std::function<int()>([] { return Display_Confirm("Sure?"); });
    int result = run(call, [&] { c.what(*keypad_); });
    EXPECT_EQ(result, c.result) << log_;
    if (c.logged) {
        EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Confirmation,
    ::testing::Values(
        ConfirmCase{"ConfirmEnter", false,
                    [](SimKeypad &k) {
                        // A digit comes first to show that other keys do not end the wait; the
                        // result is the code of enter, 28.
                        k.press(KEYCODE_DIGIT_5);
                        k.press(KEYCODE_ENTER);
                    },
                    28, "Display_Confirm: Sure?\n"},
        ConfirmCase{"ConfirmCancel", false, [](SimKeypad &k) { k.press(KEYCODE_CANCEL); }, 223,
                    nullptr},
        ConfirmCase{"ConfirmAbortGivesTheLastKey", false,
                    [](SimKeypad &k) {
                        k.press(KEYCODE_DIGIT_5);
                        // The abort may come only after the digit was read, or there would be no
                        // last key to return. The wait is limited to 2000 times 5 ms, about ten
                        // seconds.
                        for (int i = 0; i < 2000 && k.reads() == 0; i++)
                            sleep_ms(5);
                        console_abort = 1; // once the key was read
                    },
                    6, nullptr},
        ConfirmCase{"ConfirmReadError", false, [](SimKeypad &k) { k.fail_read(EIO); k.press(2); },
                    0, "Error reading from keypad device."},
        ConfirmCase{"KeyEnter", true, [](SimKeypad &k) { k.press(KEYCODE_ENTER); }, 1,
                    "GetKey_Confirm()\n"},
        ConfirmCase{"KeyCancel", true,
                    [](SimKeypad &k) {
                        // The release is logged but decides nothing; the cancel that follows gives
                        // the 0.
                        k.release(KEYCODE_DIGIT_5);
                        k.press(KEYCODE_CANCEL);
                    },
                    0, "Key released\n"},
        ConfirmCase{"KeyAbort", true, [](SimKeypad &) { console_abort = 1; }, -1, nullptr},
        ConfirmCase{"KeyReadError", true, [](SimKeypad &k) { k.fail_read(EIO); k.press(2); },
                    -1, nullptr},
        ConfirmCase{"KeyAutoCancel", true, [](SimKeypad &) { fake_clock_advance(31); }, 0,
                    "Auto cancel\n"}),
    [](const ::testing::TestParamInfo<ConfirmCase> &i) { return std::string(i.param.name); });

// Presses restart the time-out; a configured time-out of 0 cancels at once.
TEST_F(Confirm, AutoCancelCountsFromTheLastPress)
{
    int result = run(GetKey_Confirm, [this] {
        // 40 s pass in all, more than the limit of 30, but just 20 since the digit was pressed, so
        // the enter is still accepted and gives 1.
        fake_clock_advance(20);
        sleep_ms(200);
        keypad_->press(KEYCODE_DIGIT_5);
        sleep_ms(200);
        fake_clock_advance(20);
        sleep_ms(300);
        keypad_->press(KEYCODE_ENTER);
    });
    EXPECT_EQ(result, 1) << log_;

    auto_cancel_timeout = 0;
    // The actor does nothing and the clock stands still, so the cancel can come from the zero
    // time-out alone.
    result = run(GetKey_Confirm, [] {});
    EXPECT_EQ(result, 0);
    EXPECT_NE(log_.find("Auto cancel\n"), std::string::npos);
}

} // namespace
