// The Bluetooth settings read from the configuration: the name with its
// {serial} sub-parameter, the pairing prompts and format, the display mode
// and the device class (one table), the pairing key times, and the iAP
// settings.
#include "src/comms_bluetooth.h"

#include "examples/made-for-apple/iap-daemon.h"
#include "helpers.h"
#include "platform/root.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Both paths are written as the terminal sees them. The readers get them unchanged, while config()
// maps them with vqx_path to place the file. The Bluetooth and iAP settings are read from this
// file.
const char kProduction[] = "/home/zazu-zavu/VQX-Production.cfg";
// Holds the pairing key times, which have a reader of their own, read_bt_pairing_config.
const char kDynamic[] = "/home/zazu-zavu/VQX-Dynamic.cfg";

// Gives each test its own simulated root with a known serial number. The parameterised suites
// below derive from it, so every row of their tables starts without a configuration file until
// config() writes one.
class BtConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no reader is called
        // without a usable root.
        ASSERT_TRUE(root_.ok());
        // The serial is ten characters long, dash included, and the {serial} cases count on that:
        // counted from 0, the dash is at 3 and "456" at 4 to 6.
        ASSERT_TRUE(write_file(vqx_path("/proc/cpuinfo"),
                               "Hardware\t: R13\nSerial\t\t: 123-456789\n"));
    }
    // Writes text as the whole file at path. A failed write is a fatal failure, but it only leaves
    // this helper: the calling test still goes on to its own checks.
    void config(const char *path, const std::string &text)
    {
        ASSERT_TRUE(write_file(vqx_path(path), text));
    }
    SimRoot root_;
};

struct NameCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique there and hold only letters, digits or underscores.
    const char *name;
    std::string section; // the [bluetooth] lines
    std::string expected;
    const char *logged; // a line the log holds, or nullptr
};

class BtName : public BtConfig, public ::testing::WithParamInterface<NameCase> {};

// The name in effect before the file is read, kept when the file's is refused.
const char kBefore[] = "Before";

// Checks the name left in effect together with the log, since several refused rows end with the
// same old name and differ only in the reason logged.
TEST_P(BtName, IsExpandedAndCheckedWhole)
{
    const NameCase &c = GetParam();
    // The name is a global that outlives each test, so it is preset: a refused or missing name
    // then shows as "Before", not as whatever an earlier row left.
    snprintf(bluetooth_name, sizeof bluetooth_name, "%s", kBefore);
    config(kProduction, "[bluetooth]\n" + c.section);
    LogCapture log;
    read_bt_config(kProduction);
    std::string text = log.text();
    EXPECT_EQ(bluetooth_name, c.expected) << text;
    if (c.logged != nullptr) {
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    // Expected for refused names too: the log then reports the name that stays, so the "Dot" row
    // needs both the invalid characters line and one that says "Before".
    EXPECT_NE(text.find("Set bluetooth name to: \"" + c.expected + "\""),
              std::string::npos)
        << text;
}

// An empty name still gives a line with the key and no value, which is refused with a log line;
// the "Missing" row has no such line and expects none.
std::string named(const std::string &name)
{
    return "name = " + name + "\n";
}

// The begin is inclusive and the end exclusive: 4 and 7 pick "456" from 123-456789. A negative
// begin counts from the end, and an end of 0 with it means the end of the serial, so -4 and 0 give
// "6789". An end of 11 lies past the ten characters. A sub-parameter that fails becomes "?" and
// the name is still taken, though a "?" written in the file is refused. The length limit applies
// after expansion: 124 characters and a four-digit serial make 128, one too many.
INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, BtName,
    ::testing::Values(
        NameCase{"Plain", named("Pay Point-1_A & B"), "Pay Point-1_A & B", nullptr},
        NameCase{"SerialTail", named("Pay{serial}") + "serial_begin = -4\nserial_end = 0\n",
                 "Pay6789", nullptr},
        NameCase{"SerialMiddle", named("Pay{serial}X") + "serial_begin = 4\nserial_end = 7\n",
                 "Pay456X", nullptr},
        NameCase{"SerialOneCharacter", named("P{serial}") + "serial_begin = 5\nserial_end = 6\n",
                 "P5", nullptr},
        NameCase{"SerialEndMissing", named("Pay{serial}") + "serial_begin = -4\n", "Pay?",
                 "Non-integer parameters for serial_begin and/or serial_end"},
        NameCase{"SerialBeginNotInteger",
                 named("Pay{serial}") + "serial_begin = four\nserial_end = 0\n", "Pay?",
                 "Non-integer parameters for serial_begin and/or serial_end"},
        NameCase{"SerialBeginNotBelowEnd",
                 named("Pay{serial}") + "serial_begin = 5\nserial_end = 5\n", "Pay?",
                 "Parameters for serial_begin and serial_end don't make sense"},
        NameCase{"SerialPastTheEnd", named("Pay{serial}") + "serial_begin = 0\nserial_end = 11\n",
                 "Pay?", "Parameters for serial_begin and serial_end don't make sense"},
        NameCase{"UnknownSubParameter", named("Pay{model}Z"), "Pay?Z",
                 "Unknown bluetooth name sub-parameter: \"model\""},
        NameCase{"NoClosingBrace", named("Pay{serial"), "Pay?",
                 "Malformed bluetooth name sub-parameter: \"{serial\""},
        NameCase{"Of127", named(std::string(127, 'N')), std::string(127, 'N'), nullptr},
        NameCase{"Of128", named(std::string(128, 'N')), kBefore, "Bluetooth name is too long"},
        NameCase{"Of128Expanded",
                 named(std::string(124, 'N') + "{serial}") + "serial_begin = -4\nserial_end = 0\n",
                 kBefore, "Bluetooth name is too long"},
        NameCase{"Dot", named("Pay.Point"), kBefore, "Bluetooth name contains invalid characters"},
        NameCase{"QuestionMarkWritten", named("Pay?"), kBefore,
                 "Bluetooth name contains invalid characters"},
        NameCase{"Empty", named(""), kBefore, "Bluetooth name contains invalid characters"},
        NameCase{"Missing", "device_class = 080518\n", kBefore, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The prompts, their format, the display mode and the device class.
struct SettingsCase {
    const char *name;
    std::string section;
    const char *format;
    // A std::string, unlike its neighbours, because the length rows build the prompt from k383.
    std::string prompt;
    const char *accepted;
    int displaymode;
    uint32_t device_class;
    // Where this is nullptr, only the resulting values are checked.
    const char *logged;
};

class BtSettings : public BtConfig, public ::testing::WithParamInterface<SettingsCase> {};

// Nothing is preset here, unlike in the name test. Every setting is compared in each row, so a
// refused value must leave its default and must not disturb the others.
TEST_P(BtSettings, AreTakenWhenTheyFit)
{
    const SettingsCase &c = GetParam();
    config(kProduction, "[bluetooth]\n" + c.section);
    LogCapture log;
    read_bt_config(kProduction);
    std::string text = log.text();
    EXPECT_STREQ(bluetooth_pairing_format, c.format);
    EXPECT_EQ(bluetooth_pairing_prompt, c.prompt);
    EXPECT_STREQ(bluetooth_pairing_accepted, c.accepted);
    EXPECT_EQ(bluetooth_pairing_displaymode, c.displaymode);
    EXPECT_EQ(bluetooth_device_class, c.device_class);
    if (c.logged != nullptr) {
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

// The longest prompt that is taken: 383 characters and the terminating zero make 384 bytes. One
// more character, as in "PromptOf384", and the default prompt stays.
const std::string k383(383, 'p');

// A format of up to 15 characters is taken whatever it says, and 16 leave "text". With "bitmap"
// both texts become fixed image paths, even where the file sets a prompt. A display mode of 2 ends
// as 1. The class needs exactly six hex digits in either case: 1f0A0c gives 0x1F0A0C, while five
// digits, seven digits or a G are logged as errors and leave 0x080518.
INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, BtSettings,
    ::testing::Values(
        SettingsCase{"Defaults", "", "text", "Confirm passkey:", "passkey Accepted", 1, 0x080518,
                     "Bluetooth Device Class set to: 0x080518"},
        SettingsCase{"Texts", "pairing_prompt = Same code?\npairing_accepted = Paired\n", "text",
                     "Same code?", "Paired", 1, 0x080518,
                     "Bluetooth pairing prompt set to: \"Same code?\""},
        SettingsCase{"PromptOf383", "pairing_prompt = " + k383 + "\n", "text", k383,
                     "passkey Accepted", 1, 0x080518, nullptr},
        SettingsCase{"PromptOf384", "pairing_prompt = " + k383 + "q\n", "text",
                     "Confirm passkey:", "passkey Accepted", 1, 0x080518, nullptr},
        SettingsCase{"Bitmap", "pairing_format = bitmap\npairing_prompt = Same code?\n", "bitmap",
                     "/home/zazu-zavu/BT-passkey.bmp", "/home/zazu-zavu/BT-passkey-ok.bmp", 1,
                     0x080518, "Bluetooth pairing format set to: \"bitmap\""},
        SettingsCase{"FormatOf15", "pairing_format = " + std::string(15, 'f') + "\n",
                     "fffffffffffffff", "Confirm passkey:", "passkey Accepted", 1, 0x080518,
                     nullptr},
        SettingsCase{"FormatOf16", "pairing_format = " + std::string(16, 'f') + "\n", "text",
                     "Confirm passkey:", "passkey Accepted", 1, 0x080518, nullptr},
        SettingsCase{"DisplayModeOff", "pairing_displaymode = 0\n", "text", "Confirm passkey:",
                     "passkey Accepted", 0, 0x080518,
                     "Bluetooth pairing display mode set to: 0"},
        SettingsCase{"DisplayModeOther", "pairing_displaymode = 2\n", "text", "Confirm passkey:",
                     "passkey Accepted", 1, 0x080518, nullptr},
        SettingsCase{"Class", "device_class = 1f0A0c\n", "text", "Confirm passkey:",
                     "passkey Accepted", 1, 0x1F0A0C, "Bluetooth Device Class set to: 0x1F0A0C"},
        SettingsCase{"ClassOfFive", "device_class = 1F0A0\n", "text", "Confirm passkey:",
                     "passkey Accepted", 1, 0x080518,
                     "ERROR Device Class invalid length: \"1F0A0\""},
        SettingsCase{"ClassOfSeven", "device_class = 1F0A0C0\n", "text", "Confirm passkey:",
                     "passkey Accepted", 1, 0x080518,
                     "ERROR Device Class invalid length: \"1F0A0C0\""},
        SettingsCase{"ClassBeyondF", "device_class = 1F0A0G\n", "text", "Confirm passkey:",
                     "passkey Accepted", 1, 0x080518,
                     "ERROR Device Class invalid hex value: \"1F0A0G\""}),
    [](const auto &info) { return std::string(info.param.name); });

// config() is not called, so neither reader finds a file under the new root.
TEST_F(BtConfig, AFileThatDoesNotLoadChangesNothing)
{
    snprintf(bluetooth_name, sizeof bluetooth_name, "%s", kBefore);
    read_bt_config(kProduction);
    read_apple_config(kProduction);
    EXPECT_STREQ(bluetooth_name, kBefore);
    // The prompt and the iAP version are not preset as the name is; they are compared with their
    // default values.
    EXPECT_STREQ(bluetooth_pairing_prompt, "Confirm passkey:");
    EXPECT_EQ(iap_version.load(), 1);
}

// Key times: the defaults by display, the comms key's defaulting to the Enter
// key's, and -1 as missing.
struct KeyCase {
    const char *name;
    bool display;
    const char *file; // null: no file
    PairingKeyTimes enter;
    PairingKeyTimes comms;
};

class BtKeyTimes : public BtConfig, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(BtKeyTimes, AreReadWithTheirDefaults)
{
    const KeyCase &c = GetParam();
    // Selects the set of defaults, so it has to be in place before the read: without a display the
    // start key is held 2000 instead of 4000.
    Environment.display_present = c.display ? 1 : 0;
    if (c.file != nullptr)
        config(kDynamic, c.file);
    LogCapture log;
    read_bt_pairing_config(kDynamic);
    // Compares all three times, so a single field that took the wrong default fails the row.
    auto same = [](const PairingKeyTimes &a, const PairingKeyTimes &b) {
        return a.start_keydowntime == b.start_keydowntime &&
               a.start_keyreleasetime == b.start_keyreleasetime &&
               a.cancel_keydowntime == b.cancel_keydowntime;
    };
    EXPECT_TRUE(same(pairing_key_enter, c.enter));
    EXPECT_TRUE(same(pairing_key_comms, c.comms));
    // The log must show the value in effect after defaulting, not the one in the file: 700 in
    // "CommsFollowsEnter", where the comms key has no section of its own.
    std::string line = "pairing_key_comms.cancel_keydowntime = " +
                       std::to_string(c.comms.cancel_keydowntime);
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
}

// The times stand in the order start down, start release, cancel down. In "CommsOwn" the Enter key
// keeps 4000 and 2000 and reads 700. The comms key reads its own 1500 for cancel, but its start of
// -1 counts as missing and falls back to the Enter key's 4000.
INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, BtKeyTimes,
    ::testing::Values(
        KeyCase{"DisplayNoFile", true, nullptr, {4000, 2000, 0}, {4000, 2000, 0}},
        KeyCase{"NoDisplayNoFile", false, nullptr, {2000, 600000, 3000}, {2000, 600000, 3000}},
        KeyCase{"CommsFollowsEnter", true,
                "[bluetooth_pairing]\nstart_keydowntime = 5000\ncancel_keydowntime = 700\n",
                {5000, 2000, 700}, {5000, 2000, 700}},
        KeyCase{"CommsOwn", true,
                "[bluetooth_pairing]\ncancel_keydowntime = 700\n"
                "[bluetooth_commskey]\ncancel_keydowntime = 1500\nstart_keydowntime = -1\n",
                {4000, 2000, 700}, {4000, 2000, 1500}}),
    [](const auto &info) { return std::string(info.param.name); });

struct AppleCase {
    const char *name;
    const char *version; // null: no key
    // The version after the read; 0 where the file's is refused, as the test presets it.
    int taken;
    // Needed in every row, as the test searches for it without a null check, unlike the tables
    // above.
    const char *logged;
};

class BtApple : public BtConfig, public ::testing::WithParamInterface<AppleCase> {};

TEST_P(BtApple, VersionIsOneOrTwo)
{
    const AppleCase &c = GetParam();
    // The second key keeps the section present when the row has no version, and shows that a
    // refused version does not stop the other setting from being read.
    std::string file = "[iAP]\nuse_iAP_connection_state = 1\n";
    if (c.version != nullptr)
        file += std::string("version = ") + c.version + "\n";
    config(kProduction, file);
    iap_version = 0; // no version: a refused one leaves it
    LogCapture log;
    read_apple_config(kProduction);
    EXPECT_EQ(iap_version.load(), c.taken);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(use_iAP_connection_state, 1);
}

// A missing version counts as 1, which can only come from the read since the preset is 0. In the
// "Zero" row the value is 0 whether taken or refused, so only the log line tells them apart;
// "Three" shows the refusal by the value too.
INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, BtApple,
    ::testing::Values(AppleCase{"Default", nullptr, 1, "iAP version: 1"},
                      AppleCase{"Zero", "0", 0, "ERROR - bad iAP version: 0"},
                      AppleCase{"One", "1", 1, "iAP version: 1"},
                      AppleCase{"Two", "2", 2, "iAP version: 2"},
                      AppleCase{"Three", "3", 0, "ERROR - bad iAP version: 3"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
