// The console's keypad against the simulated input device (codes of presses
// and releases, the events that give no key, read errors, wrong-size events,
// a closed keypad) and the screen wrappers with and without a display.
#include "src/console.h"

#include "helper_bmp.h"
#include "helpers.h"
#include "platform/display_dev.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

namespace {

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        keypad_ = sim_keypad_install();
    }
    void TearDown() override { CloseKeypad(); }
    SimRoot root_;
    std::shared_ptr<SimKeypad> keypad_;
};

// ---- keypad ----

struct KeyCase {
    const char *name;
    std::function<void(SimKeypad &)> arrive; // what the keypad delivers
    int (*read)(void);                       // GetKey or GetKeyRelease
    int code;
    const char *logged; // nullptr: nothing about keys is logged
};

class Keys : public Console, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, OneReadGivesTheCodeOfTheWantedEvent)
{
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

void press(SimKeypad &k, uint16_t code) { k.event(EV_KEY, code, 1); }
void release(SimKeypad &k, uint16_t code) { k.event(EV_KEY, code, 0); }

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
                    unsigned char old_layout[16] = {0};
                    k.push(old_layout, sizeof old_layout);
                },
                GetKey, -2, "Error reading event"},
        KeyCase{"WrongSizeForRelease",
                [](SimKeypad &k) {
                    unsigned char longer[sizeof(struct input_event) - 1] = {0};
                    k.push(longer, sizeof longer);
                },
                GetKeyRelease, -2, "Error reading event"},
        KeyCase{"ReadError",
                [](SimKeypad &k) {
                    press(k, KEYCODE_ENTER);
                    k.fail_read(EIO);
                },
                GetKey, -1, "Error reading from keypad device. Error Input/output error\n"}),
    [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

// A key stroke is two events: the key and the report; each read takes one.
TEST_F(Console, StrokeIsReadOneEventAtATime)
{
    ASSERT_EQ(OpenKeypad(), 0);
    keypad_->press(KEYCODE_DIGIT_5);
    keypad_->release(KEYCODE_DIGIT_5);
    EXPECT_GT(CheckKey(), 0);
    EXPECT_GT(CheckKey(), 0); // checking takes nothing
    int got[] = {GetKey(), GetKey(), GetKeyRelease(), GetKeyRelease(), GetKey()};
    EXPECT_EQ(got[0], KEYCODE_DIGIT_5);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], KEYCODE_DIGIT_5);
    EXPECT_EQ(got[3], 0);
    EXPECT_EQ(got[4], 0);
    EXPECT_EQ(CheckKey(), 0);
}

TEST_F(Console, ClosedKeypadGivesNoKeys)
{
    LogCapture log;
    EXPECT_EQ(get_keypad_handle(), -1);
    keypad_->press(KEYCODE_ENTER);
    EXPECT_EQ(GetKey(), 0);
    EXPECT_EQ(GetKeyRelease(), 0);
    EXPECT_EQ(CheckKey(), 0);
    std::string text = log.text();
    size_t first = text.find("GetKey error, hkeypad not open\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("GetKey error, hkeypad not open\n", first + 1), std::string::npos);
}

TEST_F(Console, OpenAndCloseTheKeypad)
{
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
    EXPECT_EQ(OpenKeypad(), -1);
    EXPECT_EQ(get_keypad_handle(), -1);
    EXPECT_NE(log.text().find("error opening keypad: No such file or directory\n"),
              std::string::npos);
}

// ---- display ----

TEST_F(Console, ScreenWrappersDrawOnlyOnADisplay)
{
    auto fb = sim_framebuffer_install();
    Environment.display_present = 0;
    EXPECT_EQ(Display_String("Hello"), 1);
    EXPECT_EQ(console_screen_text(), "");
    EXPECT_EQ(fb->opens(), 0);

    Environment.display_present = 1;
    Bmp logo;
    ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/logo.bmp", logo.bytes()));
    EXPECT_EQ(Display_String("Hello"), 0);
    EXPECT_EQ(console_screen_text(), "Hello");
    EXPECT_EQ(Display_Image("/home/zazu-zavu/logo.bmp"), 0);
    EXPECT_EQ(console_screen_image(), "/home/zazu-zavu/logo.bmp");
    EXPECT_EQ(console_screen_text(), ""); // the image replaced the text
    EXPECT_EQ(fb->frames(), 2);

    LogCapture log;
    EXPECT_EQ(Display_Image("/home/zazu-zavu/missing.bmp"), 1);
    EXPECT_EQ(fb->frames(), 2); // the screen stays as it was
    EXPECT_NE(log.text().find("VQX: bmp_load failed\n"), std::string::npos);

    EXPECT_EQ(Display_Splash(), 0);
    EXPECT_EQ(console_screen_text(),
              "\x02" "centre" "\x03" "* TAVIX SYSTEMS *\nPayments Interface\nV1-43");
    EXPECT_EQ(console_screen_image(), "");
    EXPECT_EQ(fb->frames(), 3);
    dev_unregister(FRAMEBUFFER_DEVICE);
}

TEST_F(Console, BacklightSwitchesOnlyWhenControllable)
{
    auto fb = sim_framebuffer_install();
    Environment.display_backlight = 0;
    EXPECT_EQ(Display_Backlight(1), 0);
    EXPECT_EQ(console_backlight(), -1);
    EXPECT_EQ(fb->backlight(), -1);

    Environment.display_backlight = 1;
    EXPECT_EQ(Display_Backlight(1), 0);
    EXPECT_EQ(console_backlight(), 1);
    EXPECT_EQ(fb->backlight(), 1);
    LogCapture log;
    EXPECT_EQ(Display_Backlight(2), -1);
    EXPECT_EQ(console_backlight(), 1);
    EXPECT_EQ(fb->backlight(), 1);
    EXPECT_NE(log.text().find("VQX: Invalid argument to lcd_backlight\n"), std::string::npos);
    EXPECT_EQ(Display_Backlight(0), 0);
    EXPECT_EQ(console_backlight(), 0);
    EXPECT_EQ(fb->backlight(), 0);
    dev_unregister(FRAMEBUFFER_DEVICE);
}

} // namespace
