// The application configuration: which file gives the display settings, integer
// and boolean values in and out of range, the MAC settings, the MAC checks of
// files with their companions and digests, and the installation of files from
// the temporary folder and the USB volume.
#include "src/VQXConfig.h"

#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/console.h"
#include "src/helper_config_files.h"
#include "src/sapiwrapper.h"
#include "helper_hash_faults.h"
#include "helpers.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Paths as the device sees them; the helpers place them below the simulated root. HOME has to stay
// first, as the constants after it are built from it during static initialisation, which runs in
// order of definition.
const std::string HOME = "/home/zazu-zavu/";
const std::string PROD = HOME + "VQX-Production.cfg";
const std::string DYN = HOME + "VQX-Dynamic.cfg";
const std::string TEMP = HOME + "VQXtempfiles/";
const std::string STORE = HOME + "MACedfiles/";
const std::string SIGNED = "/usr/local/zazu-zavu/";

// Fixture with a root of its own, the keys for making MACs and signatures, and the folders that
// installation expects. The tests write device files through files_ and then call the
// configuration code.
class Config : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        files_.mkdir(TEMP);
        files_.mkdir(HOME + "emvconfig");
        // Each test starts from the settings of a process that has read none.
        VQXConfig = {1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        // The MAC settings are loaded on first use and then kept for the life of the process.
        // Without this call a test would see the values read by the one before it.
        VQXConfig_forgetMACConfig();
    }
    // The order of these members matters: keys_ is built from root_, and files_ from both. They
    // are destroyed in reverse, so the root outlives its users.
    SimRoot root_;
    TerminalKeys keys_{root_};
    ConfigFiles files_{root_, &keys_};
};

// ---- display settings ----

struct ReadCase {
    const char *name;
    // A null pointer leaves the file out altogether, which is a different case from a file that
    // exists but lacks the key.
    const char *production; // nullptr: no file
    const char *dynamic;
    int displayinit, displaysplash;
    const char *init_text, *init_file, *shutdown_format, *shutdown_text;
};

class ReadConfig : public Config, public ::testing::WithParamInterface<ReadCase> {};

// Writes the files of the row, reads the configuration once and compares all eight settings. Keys
// are not merged across the two files: one file is chosen, and what it lacks comes from defaults.
TEST_P(ReadConfig, FirstFileWithDisplaySplashGivesEveryKey)
{
    const ReadCase &c = GetParam();
    if (c.production)
        files_.write(PROD, c.production);
    if (c.dynamic)
        files_.write(DYN, c.dynamic);
    VQXConfig_readConfig(PROD.c_str(), DYN.c_str());
    EXPECT_EQ(VQXConfig.displayinit, c.displayinit);
    EXPECT_EQ(VQXConfig.displaysplash, c.displaysplash);
    // Fixed for all rows, as none of them sets init_format; the same goes for shutdown_file below.
    EXPECT_STREQ(VQXConfig.init_format, "text");
    EXPECT_STREQ(VQXConfig.init_text, c.init_text);
    EXPECT_STREQ(VQXConfig.init_file, c.init_file);
    EXPECT_STREQ(VQXConfig.shutdown_format, c.shutdown_format);
    EXPECT_STREQ(VQXConfig.shutdown_text, c.shutdown_text);
    EXPECT_STREQ(VQXConfig.shutdown_file, "");
}

// Two sets of defaults are told apart here. If neither file holds displaysplash, init_text is "VQX
// Initialising..."; if a file is chosen but lacks init_text, it is "Initialising". A malformed
// displaysplash=maybe still chooses its file, as the "Bye" from that file shows. In
// DynamicHoldsTheKey the displayinit=0 of the production file has no effect, because that file was
// not chosen. A file that cannot be parsed is passed over even though it mentions the key.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadConfig,
    ::testing::Values(
        ReadCase{"NoFiles", nullptr, nullptr, 1, 1, "VQX Initialising...", "", "text",
                 "*** SHUTTING DOWN ***"},
        ReadCase{"NeitherHoldsTheKey", "[VQX]\ninit_text=Prod\n", "[VQX]\ninit_text=Dyn\n",
                 1, 1, "VQX Initialising...", "", "text", "*** SHUTTING DOWN ***"},
        ReadCase{"DynamicHoldsTheKey", "[VQX]\ninit_text=Prod\ndisplayinit=0\n",
                 "[VQX]\ndisplaysplash=0\ninit_text=Dyn\nshutdown_format=bitmap\n", 1, 0,
                 "Dyn", "", "bitmap", "*** SHUTTING DOWN ***"},
        ReadCase{"ProductionWinsWithoutOtherKeys", "[VQX]\ndisplaysplash=1\n",
                 "[VQX]\ndisplaysplash=0\ninit_text=Dyn\n", 1, 1, "Initialising", "",
                 "text", "*** SHUTTING DOWN ***"},
        ReadCase{"KeysAreCaseInsensitive", nullptr,
                 "[vqx]\nDisplaySplash=no\nINIT_TEXT=Hello\nInit_File=/home/a.bmp\n", 1, 0,
                 "Hello", "/home/a.bmp", "text", "*** SHUTTING DOWN ***"},
        ReadCase{"MalformedBooleanKeepsTheDefault", "[VQX]\ndisplaysplash=maybe\n"
                 "displayinit=perhaps\nshutdown_text=Bye\n",
                 nullptr, 1, 1, "Initialising", "", "text", "Bye"},
        ReadCase{"BrokenProductionIsSkipped", "[VQX\ndisplaysplash=0\n= =\n",
                 "[VQX]\ndisplaysplash=1\ndisplayinit=false\n", 0, 1, "Initialising", "",
                 "text", "*** SHUTTING DOWN ***"}),
    [](const ::testing::TestParamInfo<ReadCase> &i) { return i.param.name; });

// The file holds no init_text, so the logged value "Initialising" shows that the log gives the
// setting after defaults were applied, not the raw entry.
TEST_F(Config, ReadConfigLogsWhereItReads)
{
    files_.write(DYN, "[VQX]\ndisplaysplash=1\n");
    testing::internal::CaptureStdout();
    VQXConfig_readConfig(PROD.c_str(), DYN.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VQXConfig_readConfig() - Reading from " + DYN + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("VQXConfig_readConfig() - VQX:init_text = Initialising\n"),
              std::string::npos);
}

// ---- screens of start-up and shutdown ----

// On a device with a display and a controllable backlight.
class Screens : public Config {
protected:
    // The base SetUp has to be called by hand because this one overrides it, and it must come
    // first since the bitmap is written below the root it prepares. Two bytes are enough for the
    // bitmap: the tests compare the path on the screen, not the picture.
    void SetUp() override
    {
        Config::SetUp();
        Environment.display_present = 1;
        Environment.display_backlight = 1;
        files_.write(HOME + "logo.bmp", "BM");
    }
};

TEST_F(Screens, SplashScreenWithBacklightUnlessSwitchedOff)
{
    VQXConfig_readConfig(PROD.c_str(), DYN.c_str()); // no files: splash on
    EXPECT_EQ(VQXConfig_displaySplashScreen(), 1);
    EXPECT_EQ(console_backlight(), 1);
    // The literal is split because a hex escape takes in all hex digits that follow. Written
    // together, \x02 would run on into the "ce" of "centre".
    EXPECT_EQ(console_screen_text(),
              "\x02" "centre" "\x03" "* TAVIX SYSTEMS *\nPayments Interface\nV1-43");

    // Puts the device into a known state, dark and showing "before", so that the unchanged state
    // below proves that a switched-off splash touches neither backlight nor screen.
    Display_Backlight(0);
    Display_String("before");
    files_.write(PROD, "[VQX]\ndisplaysplash=0\n");
    VQXConfig_readConfig(PROD.c_str(), DYN.c_str());
    EXPECT_EQ(VQXConfig_displaySplashScreen(), 0);
    EXPECT_EQ(console_backlight(), 0);
    EXPECT_EQ(console_screen_text(), "before");
}

// One call of updateDisplay: its arguments, the expected return value and the expected screen. The
// return value is 1 when something was shown and 0 when the screen was left alone.
struct ShowCase {
    const char *name;
    const char *format, *text, *file;
    uint8_t expansion;
    int shown;
    const char *screen_text, *screen_image; // what the screen shows afterwards
};

class UpdateDisplay : public Screens, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(UpdateDisplay, ShowsTheTextOrTheBitmapOfTheFormat)
{
    const ShowCase &c = GetParam();
    // A global, so it is set for each row; otherwise a row would inherit the value of the one run
    // before it.
    variable_expansion = c.expansion;
    // Marks the screen, so that an untouched screen ("before") differs from one whose text was
    // cleared by a bitmap ("").
    Display_String("before");
    EXPECT_EQ(updateDisplay(c.format, c.text, c.file), c.shown);
    EXPECT_EQ(console_screen_text(), c.screen_text);
    EXPECT_EQ(console_screen_image(), c.screen_image);
}

// Kept at namespace scope because the rows store the bare pointer from c_str(). A temporary string
// in the row would be gone before the test reads it.
const std::string LOGO = HOME + "logo.bmp";

// The format alone decides which argument counts. The Text row ignores the file it is given, and
// BitmapWithoutFile does not fall back to the text "Hello". Formats are compared exactly, so
// "Text" shows nothing, unlike the keys of the configuration file, where case does not matter.
INSTANTIATE_TEST_SUITE_P(
    Formats, UpdateDisplay,
    ::testing::Values(
        ShowCase{"Text", "text", "Hello", LOGO.c_str(), 0, 1, "Hello", ""},
        ShowCase{"TextThroughExpansion", "text", "Hello", nullptr, 1, 1, "Hello", ""},
        ShowCase{"EmptyText", "text", "", LOGO.c_str(), 0, 0, "before", ""},
        ShowCase{"NoText", "text", nullptr, LOGO.c_str(), 0, 0, "before", ""},
        ShowCase{"Bitmap", "bitmap", "Hello", LOGO.c_str(), 0, 1, "", LOGO.c_str()},
        ShowCase{"BitmapWithoutFile", "bitmap", "Hello", "", 0, 0, "before", ""},
        ShowCase{"BitmapNullFile", "bitmap", "Hello", nullptr, 0, 0, "before", ""},
        ShowCase{"FormatIsCaseSensitive", "Text", "Hello", LOGO.c_str(), 0, 0, "before", ""},
        ShowCase{"OtherFormat", "none", "Hello", LOGO.c_str(), 0, 0, "before", ""},
        ShowCase{"NoFormat", nullptr, "Hello", LOGO.c_str(), 0, 0, "before", ""}),
    [](const ::testing::TestParamInfo<ShowCase> &i) { return std::string(i.param.name); });

// Expected screens for one production file: first after start-up, then after shutdown. A text or
// image of "" means that the screen holds none.
struct StartStopCase {
    const char *name;
    const char *production; // nullptr: no file
    const char *init_text, *init_image;
    int shutdown_shown;
    const char *shutdown_text, *shutdown_image;
};

class StartStop : public Screens, public ::testing::WithParamInterface<StartStopCase> {};

// Takes the settings through the whole path from the file to the screen, where UpdateDisplay tests
// only the last step with arguments of its own.
TEST_P(StartStop, InitAndShutdownScreensAsConfigured)
{
    const StartStopCase &c = GetParam();
    if (c.production)
        files_.write(PROD, c.production);
    VQXConfig_readConfig(PROD.c_str(), DYN.c_str());
    Display_String("before");
    VQXConfig_displayInitScreen();
    EXPECT_EQ(console_screen_text(), c.init_text);
    EXPECT_EQ(console_screen_image(), c.init_image);

    // Marks the screen again, so that a shutdown screen that shows nothing is not mistaken for the
    // start-up screen still standing.
    Display_String("before");
    EXPECT_EQ(VQXConfig_displayShutdownScreen(), c.shutdown_shown);
    EXPECT_EQ(console_screen_text(), c.shutdown_text);
    EXPECT_EQ(console_screen_image(), c.shutdown_image);
}

// InitSwitchedOff shows that displayinit=0 holds back the start-up screen only: "before" stays
// there, yet shutdown still shows "Bye". In BitmapsWithoutFiles the format asks for a bitmap but
// no file is named, so both screens stay as they were and shutdown returns 0.
INSTANTIATE_TEST_SUITE_P(
    Files, StartStop,
    ::testing::Values(
        StartStopCase{"BuiltIn", nullptr, "VQX Initialising...", "", 1,
                      "*** SHUTTING DOWN ***", ""},
        StartStopCase{"ChosenFileDefaults", "[VQX]\ndisplaysplash=1\n", "Initialising", "", 1,
                      "*** SHUTTING DOWN ***", ""},
        StartStopCase{"InitSwitchedOff",
                      "[VQX]\ndisplaysplash=1\ndisplayinit=0\nshutdown_text=Bye\n", "before",
                      "", 1, "Bye", ""},
        StartStopCase{"Bitmaps",
                      "[VQX]\ndisplaysplash=1\ninit_format=bitmap\n"
                      "init_file=/home/zazu-zavu/logo.bmp\nshutdown_format=bitmap\n"
                      "shutdown_file=/home/zazu-zavu/logo.bmp\n",
                      "", "/home/zazu-zavu/logo.bmp", 1, "", "/home/zazu-zavu/logo.bmp"},
        StartStopCase{"BitmapsWithoutFiles",
                      "[VQX]\ndisplaysplash=1\ninit_format=bitmap\nshutdown_format=bitmap\n",
                      "before", "", 0, "before", ""}),
    [](const ::testing::TestParamInfo<StartStopCase> &i) { return std::string(i.param.name); });

// Before the configuration was read no format is set: nothing is shown.
TEST_F(Screens, NothingShownBeforeTheConfigurationIsRead)
{
    Display_String("before");
    // The fixture has set both formats to null, so this ends like the NoFormat row of
    // UpdateDisplay.
    VQXConfig_displayInitScreen();
    EXPECT_EQ(VQXConfig_displayShutdownScreen(), 0);
    EXPECT_EQ(console_screen_text(), "before");
}

// ---- integers ----

struct IntCase {
    const char *name;
    const char *dynamic; // nullptr: no file
    int enabled;
};

class Workaround : public Config, public ::testing::WithParamInterface<IntCase> {};

// Workaround 1657 is on unless the file switches it off with a readable 0. Number 1658 gives 0 in
// all rows, including the one without a file, so being on by default is not a rule for other
// numbers.
TEST_P(Workaround, Issue1657FromTheDynamicFile)
{
    const IntCase &c = GetParam();
    if (c.dynamic)
        files_.write(DYN, c.dynamic);
    EXPECT_EQ(CheckWorkaroundEnabled(1657), c.enabled);
    EXPECT_EQ(CheckWorkaroundEnabled(1658), 0);
}

// The result is 0 or 1 and not the configured number: 7 gives 1. A value that is not wholly a
// number counts as missing, so "off" leaves the workaround on, and "0x" is not cut down to the 0
// it begins with.
INSTANTIATE_TEST_SUITE_P(
    Values, Workaround,
    ::testing::Values(IntCase{"NoFile", nullptr, 1}, IntCase{"Missing", "[ISSUE_1657]\n", 1},
                      IntCase{"Off", "[ISSUE_1657]\nenabled=0\n", 0},
                      IntCase{"AnyNonZero", "[issue_1657]\nENABLED=7\n", 1},
                      IntCase{"Malformed", "[ISSUE_1657]\nenabled=off\n", 1},
                      IntCase{"TrailingJunk", "[ISSUE_1657]\nenabled=0x\n", 1}),
    [](const ::testing::TestParamInfo<IntCase> &i) { return i.param.name; });

struct MacConfigCase {
    const char *name;
    const char *file; // nullptr: no file
    int host_data, lock_display;
};

class MacConfig : public Config, public ::testing::WithParamInterface<MacConfigCase> {};

// Checks the lazy load: the first getter reads the file, and the second uses what that read
// stored.
TEST_P(MacConfig, SettingsAreReadOnceAndKeptInRange)
{
    const MacConfigCase &c = GetParam();
    if (c.file)
        files_.write(HOME + "MAC.cfg", c.file);
    EXPECT_EQ(getMAC_Host_Data(), c.host_data); // loads on first use
    EXPECT_EQ(getMAC_Lock_Display(), c.lock_display);
    // Replaces the file after the load. The 3 is expected in none of the rows, so a second read
    // would show up in the check that follows.
    files_.write(HOME + "MAC.cfg", "[MAC_Config]\nMAC_Host_Data=3\n");
    EXPECT_EQ(getMAC_Host_Data(), c.host_data); // loaded once
}

// The accepted range is 0 to 255, and the two keys are judged separately: in NegativeKeeps the -1
// is dropped while the 255 beside it is taken. A 257 squeezed into a byte would turn up as 1,
// which the expected 0 rules out. A 256 would become 0, the same as the default, so it takes the
// test over a stored value to tell the two apart.
INSTANTIATE_TEST_SUITE_P(
    Values, MacConfig,
    ::testing::Values(
        MacConfigCase{"NoFile", nullptr, 0, 0},
        MacConfigCase{"BothSet", "[MAC_Config]\nMAC_Host_Data=1\nMAC_Lock_Display=2\n", 1, 2},
        MacConfigCase{"NegativeKeeps", "[MAC_Config]\nMAC_Host_Data=-1\nMAC_Lock_Display=255\n",
                      0, 255},
        MacConfigCase{"TooLargeKeeps", "[MAC_Config]\nMAC_Host_Data=257\nMAC_Lock_Display=256\n",
                      0, 0},
        MacConfigCase{"MalformedKeeps", "[mac_config]\nmac_host_data=yes\n", 0, 0}),
    [](const ::testing::TestParamInfo<MacConfigCase> &i) { return i.param.name; });

// Over a stored non-zero setting: 0 and 255 replace it; 256, which a byte
// would wrap to 0 (switching the host MAC off), and -1 keep it.
struct OverStoredCase {
    const char *name;
    const char *value;
    int result;
};

class MacConfigOverStored : public Config,
                            public ::testing::WithParamInterface<OverStoredCase> {};

TEST_P(MacConfigOverStored, ValueReplacesOnlyWithinRange)
{
    const OverStoredCase &c = GetParam();
    // The 5 is neither the default nor a value tried below. A result of 5 therefore means kept,
    // and it cannot be confused with a setting that was replaced or reset.
    files_.write("/tmp/a.cfg", "[MAC_Config]\nMAC_Host_Data=5\nMAC_Lock_Display=5\n");
    read_MAC_config("/tmp/a.cfg");
    ASSERT_EQ(getMAC_Host_Data(), 5);
    ASSERT_EQ(getMAC_Lock_Display(), 5);
    // Both keys get the same value, so one expected result serves for the two settings.
    files_.write("/tmp/b.cfg", std::string("[MAC_Config]\nMAC_Host_Data=") + c.value +
                                   "\nMAC_Lock_Display=" + c.value + "\n");
    read_MAC_config("/tmp/b.cfg");
    EXPECT_EQ(getMAC_Host_Data(), c.result);
    EXPECT_EQ(getMAC_Lock_Display(), c.result);
}

INSTANTIATE_TEST_SUITE_P(Values, MacConfigOverStored,
                         ::testing::Values(OverStoredCase{"Zero", "0", 0},
                                           OverStoredCase{"Largest", "255", 255},
                                           OverStoredCase{"TooLarge", "256", 5},
                                           OverStoredCase{"Negative", "-1", 5}),
                         [](const ::testing::TestParamInfo<OverStoredCase> &i) {
                             return i.param.name;
                         });

// Reading a second file adds to the settings in force and does not start again from the defaults.
TEST_F(Config, ExplicitReadReplacesOnlyConfiguredValues)
{
    files_.write("/tmp/a.cfg", "[MAC_Config]\nMAC_Host_Data=1\nMAC_Lock_Display=1\n");
    files_.write("/tmp/b.cfg", "[MAC_Config]\nMAC_Lock_Display=0\n");
    read_MAC_config("/tmp/a.cfg");
    // Capturing starts after the first read, so the log lines below can only come from the second
    // file.
    testing::internal::CaptureStdout();
    read_MAC_config("/tmp/b.cfg");
    std::string out = testing::internal::GetCapturedStdout();
    // A missing key is logged as -1. That lies outside the accepted range, which is why the stored
    // 1 stays, while the 0 given for the other key is a real value and replaces its 1.
    EXPECT_NE(out.find("read_MAC_config() -  Host_Data = -1\n"), std::string::npos);
    EXPECT_NE(out.find("read_MAC_config() -  Lock_Display = 0\n"), std::string::npos);
    EXPECT_EQ(getMAC_Host_Data(), 1);
    EXPECT_EQ(getMAC_Lock_Display(), 0);
}

// ---- MAC checks ----

enum Companion { NONE, MAC, SMAC, SHORT_MAC, LONG_MAC, WRONG_MAC, SMAC_OF_OTHER_NAME };

// One file in the temporary folder, the companion delivered with it, and whether a digest from an
// earlier MACed delivery is on the device. accepted is the expected result of VQXConfig_checkMAC.
struct CheckCase {
    const char *name;
    const char *file; // base name in the temporary folder
    size_t size;
    Companion companion;
    bool digest_stored;
    int accepted;
};

class CheckMac : public Config, public ::testing::WithParamInterface<CheckCase> {};

// Prepares the file, its stored digest and its companion, runs the check once, and then looks at
// what it left behind: the companions must be gone and a digest must exist only where a MAC was
// verified.
TEST_P(CheckMac, CompanionDecides)
{
    const CheckCase &c = GetParam();
    const std::string path = TEMP + c.file;
    files_.write(path, std::string(c.size, 'c'));
    if (c.digest_stored) {
        files_.mkdir(STORE);
        // These 32 bytes are not the digest of the file. The presence of a digest is what makes a
        // companion necessary, so without one the file is refused.
        files_.write(STORE + c.file + ".sha256", std::string(32, 'd'));
    }
    switch (c.companion) {
    case NONE:
        break;
    case MAC:
        files_.mac(path);
        break;
    case SMAC:
        files_.smac(path);
        break;
    case SHORT_MAC:
        files_.mac(path);
        // Cuts a correct MAC to 5 bytes, fewer than the 8 that are compared.
        files_.companion(path + ".mac", files_.read(path + ".mac").substr(0, 5));
        break;
    case LONG_MAC:
        files_.mac(path);
        // The correct MAC stays in front and only extra bytes follow it, so the check passes on
        // the first eight.
        files_.companion(path + ".mac", files_.read(path + ".mac") + "tail");
        break;
    case WRONG_MAC:
        // Eight characters, so the length is right and only the value can cause the refusal.
        files_.companion(path + ".mac", "12345678");
        break;
    case SMAC_OF_OTHER_NAME:
        // The contents equal those of the file under test and only the name differs. The refusal
        // therefore shows that a .smac is bound to the name of its file as well as to its
        // contents.
        files_.write(TEMP + "other.cfg", std::string(c.size, 'c'));
        files_.smac(TEMP + "other.cfg");
        files_.companion(path + ".smac", files_.read(TEMP + "other.cfg.smac"));
        break;
    }

    EXPECT_EQ(VQXConfig_checkMAC(path.c_str()), c.accepted);
    EXPECT_FALSE(files_.exists(path + ".mac")) << "a companion is used once";
    EXPECT_FALSE(files_.exists(path + ".smac"));
    // A file can also be accepted without a companion, when nothing protects it. Only an
    // acceptance through a companion may leave a digest behind.
    bool checked_with_mac = c.companion != NONE && c.accepted;
    if (checked_with_mac) {
        // In DigestWithValidMac this also proves that the made-up digest written above was
        // replaced, since it would not match the file.
        EXPECT_EQ(CheckMACedFileSHA256(path.c_str()), 1);
    } else if (!c.digest_stored) {
        EXPECT_FALSE(files_.exists(STORE + c.file + ".sha256"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckMac,
    ::testing::Values(
        CheckCase{"UnprotectedPasses", "a.cfg", 10, NONE, false, 1},
        CheckCase{"ValidMac", "a.cfg", 10, MAC, false, 1},
        CheckCase{"WrongMac", "a.cfg", 10, WRONG_MAC, false, 0},
        CheckCase{"ShortMac", "a.cfg", 10, SHORT_MAC, false, 0},
        CheckCase{"LongMacUsesFirstEight", "a.cfg", 10, LONG_MAC, false, 1},
        CheckCase{"MacAtTheRequestLimit", "a.cfg", 4079, MAC, false, 1},
        CheckCase{"MacOverTheRequestLimit", "a.cfg", 4080, MAC, false, 0},
        CheckCase{"SmacAnySize", "a.cfg", 20000, SMAC, false, 1},
        CheckCase{"SmacOfOtherName", "a.cfg", 100, SMAC_OF_OTHER_NAME, false, 0},
        CheckCase{"DigestWithoutCompanion", "a.cfg", 10, NONE, true, 0},
        CheckCase{"DigestWithValidMac", "a.cfg", 10, MAC, true, 1},
        CheckCase{"MacCfgWithoutCompanion", "MAC.cfg", 10, NONE, false, 0},
        CheckCase{"MacCfgWithMac", "MAC.cfg", 10, MAC, false, 1}),
    [](const ::testing::TestParamInfo<CheckCase> &i) { return i.param.name; });

TEST_F(Config, ProcessorFailureRefusesTheFile)
{
    files_.write(TEMP + "a.cfg", "x");
    files_.mac(TEMP + "a.cfg");
    // The check cannot be made: the file is refused, and the error is no
    // verdict on its MAC.
    keys_.processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_MAC_VERIFY);
    testing::internal::CaptureStdout();
    // The result is the same 0 as for a wrong MAC, so the log has to tell the two apart: it must
    // name the error and must not call the .mac invalid.
    EXPECT_EQ(VQXConfig_checkMAC((TEMP + "a.cfg").c_str()), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR 29 from verify_mac_file\n"), std::string::npos);
    EXPECT_EQ(log.find("has an invalid .mac"), std::string::npos);
}

// The SHA-256 of data, computed here with the library directly.
std::string sha256_of(const std::string &data)
{
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    // Built with an explicit length, because a digest may contain zero bytes that would end a C
    // string early.
    return std::string(reinterpret_cast<char *>(d), n);
}

// Kilobytes of a line of /proc/self/status ("VmRSS:", "VmHWM:").
long status_kb(const std::string &key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    // The key has to stand at the start of the line. stol skips the blanks after it and stops at
    // the unit. A missing line gives -1, which the caller catches by requiring a value above 0.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// The stored digest is the file's SHA-256, whatever the file's size against
// the reading buffer (16 KB).
TEST_F(Config, TheStoredDigestIsTheSha256OfTheWholeFile)
{
    const std::string path = HOME + "sized.cfg";
    // The empty file, one byte, the sizes around one full buffer of 16384, and 100000, which takes
    // six full buffers and a rest of 1696 bytes.
    for (size_t size : {0, 1, 16383, 16384, 16385, 100000}) {
        std::string content;
        // i * 7 alone repeats after 256 bytes, which would make all full buffers alike. The slower
        // i / 251 term makes them differ, so a buffer that is skipped, repeated or taken out of
        // order changes the digest.
        for (size_t i = 0; i < size; i++)
            content += static_cast<char>(i * 7 + i / 251);
        files_.write(path, content);
        SetMACedFileSHA256(path.c_str());
        EXPECT_EQ(files_.read(STORE + "sized.cfg.sha256"), sha256_of(content)) << size;
    }
    // A read that fails after the first buffer stores no digest of the part read.
    files_.write(HOME + "unread.cfg", std::string(100000, 'u'));
    LogCapture log;
    {
        // Lets one read succeed and makes the next one fail. The inner block limits the life of
        // the fault to this single call.
        HashFault fault(HashFault::Read, 1);
        SetMACedFileSHA256((HOME + "unread.cfg").c_str());
    }
    EXPECT_FALSE(files_.exists(STORE + "unread.cfg.sha256"));
    // The 16384 bytes in the message are exactly the one buffer read before the failure, so the
    // error did strike in the middle of the file.
    EXPECT_NE(log.text().find("Error Failed to read file data. Read 16384 bytes. Error 5\n"),
              std::string::npos)
        << log.text();
}

// A large file is hashed through a fixed buffer: storing and checking the
// digest of a 256 MB file raises the process's peak memory by far less than
// the file's size.
TEST_F(Config, ALargeFileIsHashedWithBoundedMemory)
{
    const std::string path = HOME + "large.bin";
    // 256 << 20 is 268435456 bytes. Against that size, a reader that took in the whole file would
    // stand out clearly from the other memory use of the test.
    constexpr off_t kSize = 256L << 20;
    files_.write(path, "");
    {
        int fd = open((root_.path() + path).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The hole takes up hardly any disk space, and extending the file this way keeps 256 MB
        // out of the memory of this process, which is what is being measured. The four bytes
        // written next bring the size to exactly kSize.
        ASSERT_EQ(ftruncate(fd, kSize - 4), 0); // a hole, then the tail below
        ASSERT_EQ(pwrite(fd, "tail", 4, kSize - 4), 4);
        close(fd);
    }
    // The peak resident size starts again from the present one.
    {
        // Writing 5 to this file makes Linux reset VmHWM, the peak, to the present resident size.
        // The block closes the stream, so the value reaches the kernel before the measurement
        // starts.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    // Resident size now, to be compared with the peak afterwards. Both the storing and the
    // checking of the digest fall between the two readings, so a whole-file read in either would
    // show.
    const long before = status_kb("VmRSS:");
    ASSERT_GT(before, 0);
    SetMACedFileSHA256(path.c_str());
    EXPECT_EQ(CheckMACedFileSHA256(path.c_str()), 1);
    const long grown_kb = status_kb("VmHWM:") - before;
    // Both figures are in KB, so the limit is 32 MB, an eighth of the size of the file.
    EXPECT_LT(grown_kb, 32 * 1024) << "peak memory grew by " << grown_kb << " KB";

    // The digest is the file's: zeros through the hole, then the tail.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ASSERT_NE(ctx, nullptr);
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const std::string zeros(1 << 20, '\0');
    // Feeds the zeros in pieces of 1 MB: 255 full ones, then 1048572 bytes, which min cuts short
    // so that the tail follows in the right place. left ends at -4, so it has to be signed for the
    // loop to stop.
    for (off_t left = kSize - 4; left > 0; left -= static_cast<off_t>(zeros.size()))
        EVP_DigestUpdate(ctx, zeros.data(), std::min<off_t>(left, zeros.size()));
    EVP_DigestUpdate(ctx, "tail", 4);
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(files_.read(STORE + "large.bin.sha256"), std::string(reinterpret_cast<char *>(d), n));
}

// Follows one digest through its life: absent, stored, matching, and no longer matching once the
// file changes.
TEST_F(Config, DigestDetectsAChangedFile)
{
    const std::string path = HOME + "emv-pinbypass.cfg";
    files_.write(path, "[pinbypass]\nenabled=1\n");
    // The existence check takes the bare file name, whereas storing and checking take the full
    // path.
    EXPECT_EQ(MACedFileSHA256exists("emv-pinbypass.cfg"), 0);
    EXPECT_EQ(CheckMACedFileSHA256(path.c_str()), 0); // never accepted with a MAC
    SetMACedFileSHA256(path.c_str());
    EXPECT_EQ(MACedFileSHA256exists("emv-pinbypass.cfg"), 1);
    EXPECT_EQ(files_.read(STORE + "emv-pinbypass.cfg.sha256").size(), 32u);
    EXPECT_EQ(CheckMACedFileSHA256(path.c_str()), 1);

    // Only one digit changes and the length stays the same, so the size of the file cannot give
    // the change away.
    files_.write(path, "[pinbypass]\nenabled=0\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckMACedFileSHA256(path.c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "CheckMACedFileSHA256: emv-pinbypass.cfg has been modified!!!\n"),
              std::string::npos);
    // No path and a path without a file are both reported as not matching.
    EXPECT_EQ(CheckMACedFileSHA256(nullptr), 0);
    EXPECT_EQ(CheckMACedFileSHA256((HOME + "missing.cfg").c_str()), 0);

    // A short digest file counts as a different digest.
    SetMACedFileSHA256(path.c_str());
    // The digest was renewed for the present contents just before, so the short file is the only
    // reason left for the refusal.
    files_.write(STORE + "emv-pinbypass.cfg.sha256", "short");
    EXPECT_EQ(CheckMACedFileSHA256(path.c_str()), 0);
}

// ---- installation ----

TEST_F(Config, FilePresentLooksForInstallablePatterns)
{
    // The argument chooses the place searched: 1 is the USB volume and 0 the temporary folder. The
    // test fills one after the other to show that a file in one does not count for the other.
    EXPECT_EQ(VQXConfig_file_present(1), 0);
    EXPECT_EQ(VQXConfig_file_present(0), 0);
    files_.write("/mnt/vfat/readme.txt", "x");
    EXPECT_EQ(VQXConfig_file_present(1), 0);
    files_.mkdir("/mnt/vfat/deep");
    // The match lies in a subfolder, so the search has to descend. The readme.txt written earlier
    // shows that a .txt ending alone is not enough.
    files_.write("/mnt/vfat/deep/fr-prompts.txt", "x");
    EXPECT_EQ(VQXConfig_file_present(1), 1);
    EXPECT_EQ(VQXConfig_file_present(0), 0);
    files_.write(TEMP + "TermDOL.CFG", "x");
    EXPECT_EQ(VQXConfig_file_present(0), 1);
}

// Every kind of file of one installation and where it ends up ("" = deleted).
struct Placement {
    std::string delivered; // path in the temporary folder
    std::string ends_at;
};

// Installs one mixed delivery in a single run, so that the rules are also tested against each
// other: a file handled by one rule must not disturb its neighbours.
TEST_F(Config, InstallSortsEveryKindOfFile)
{
    // Already on the device.
    files_.write(SIGNED + "emv-pinbypass.cfg", "signed");
    // The bitmap has a namesake in the signed folder, as emv-pinbypass.cfg does, but it is still
    // installed to the home folder. The unsigned settings file is deleted instead.
    files_.write(SIGNED + "logo.bmp", "signed");
    // A signed file only replaces one that is already installed, so the old font has to exist for
    // the new one to be taken.
    files_.write(SIGNED + "font.ttf", "old font");
    files_.write(HOME + "emvl2config.date", "date");
    files_.mkdir(STORE);
    // Marks guarded.cfg as a file once accepted with a MAC. It is delivered without one below and
    // is therefore removed.
    files_.write(STORE + "guarded.cfg.sha256", std::string(32, 'd'));

    // Rows with the same path twice are files that stay where they were delivered: readme.txt
    // matches no rule, and the prompts file in the subfolder is ignored although its namesakes at
    // the top level are installed.
    const std::vector<Placement> table = {
        {TEMP + "emv.cfg", HOME + "emvconfig/emv.cfg"},
        {TEMP + "contactless.cfg", HOME + "emvconfig/contactless.cfg"},
        {TEMP + "TermDOL.CFG", HOME + "emvconfig/TermDOL.CFG"},
        {TEMP + "font.ttf", SIGNED + "font.ttf"},
        {TEMP + "wifi.cfg", HOME + "wifi.cfg"},
        {TEMP + "ctls-prompts.txt", HOME + "ctls-prompts.txt"},
        {TEMP + "ctls-prompts.txt.de", HOME + "ctls-prompts.txt.de"},
        {TEMP + "sub/ctls-prompts.txt.fr", TEMP + "sub/ctls-prompts.txt.fr"},
        {TEMP + "logo.bmp", HOME + "logo.bmp"},
        {TEMP + "emv-pinbypass.cfg", ""},
        {TEMP + "terminal.cfg", HOME + "terminal.cfg"},
        {TEMP + "guarded.cfg", ""},
        {TEMP + "protected.cfg", HOME + "protected.cfg"},
        {TEMP + "readme.txt", TEMP + "readme.txt"},
    };
    files_.mkdir(TEMP + "sub");
    // The contents name the delivered path, so a file that ends up in the place of another is
    // noticed by the read below.
    for (const Placement &p : table)
        files_.write(p.delivered, "content of " + p.delivered);
    // The signature and the MAC are made from the contents, so they have to follow the writing of
    // the files.
    files_.sign(TEMP + "font.ttf");
    files_.mac(TEMP + "protected.cfg");

    testing::internal::CaptureStdout();
    EXPECT_EQ(VQXConfig_install(TEMP.c_str()), VQX_INSTALL_RESET); // wifi.cfg and the font
    std::string out = testing::internal::GetCapturedStdout();

    for (const Placement &p : table) {
        if (p.ends_at.empty()) {
            EXPECT_FALSE(files_.exists(p.delivered)) << p.delivered;
            continue;
        }
        EXPECT_EQ(files_.read(p.ends_at), "content of " + p.delivered) << p.delivered;
        // A file that stays in place is its own target, so only moved files are required to have
        // left the temporary folder.
        if (p.ends_at != p.delivered) {
            EXPECT_FALSE(files_.exists(p.delivered)) << p.delivered;
        }
    }
    // Removed by the installation, in the same way as after a successful capkeys.cfg in the
    // Capkeys tests.
    EXPECT_FALSE(files_.exists(HOME + "emvl2config.date"));
    EXPECT_FALSE(files_.exists(TEMP + "font.ttf.sig"));
    EXPECT_EQ(files_.read(SIGNED + "emv-pinbypass.cfg"), "signed");
    EXPECT_EQ(files_.read(SIGNED + "logo.bmp"), "signed");
    // The accepted MAC leaves a digest behind, so a later delivery of protected.cfg will need a
    // companion as well.
    EXPECT_TRUE(files_.exists(STORE + "protected.cfg.sha256"));
    for (const char *line :
         {"Installed emv.cfg\n", "MAC Required, Removing file: guarded.cfg\n",
          "Signature required for emv-pinbypass.cfg, ignoring.\n", "Installed wifi.cfg\n",
          "Ignoring file: readme.txt\n", "Installed ctls-prompts.txt.de\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_NE(out.find("Ignoring " + TEMP + "sub/ctls-prompts.txt.fr\n"),
              std::string::npos);
}

// One delivery consisting of a single file, or none, and the result that VQXConfig_install should
// give for it.
struct ResultCase {
    const char *name;
    const char *file;    // delivered in the temporary folder
    bool signed_file;    // with a good signature, its namesake installed
    int result;
};

class InstallResult : public Config, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(InstallResult, ResetOnlyWhenNeeded)
{
    const ResultCase &c = GetParam();
    // The old namesake is written first, because a signed file that is not yet installed would be
    // refused and the result would say nothing about its kind.
    if (c.signed_file) {
        files_.write(SIGNED + c.file, "old");
        files_.write(TEMP + c.file, "new");
        files_.sign(TEMP + c.file);
    } else if (c.file) {
        files_.write(TEMP + c.file, "new");
    }
    EXPECT_EQ(VQXConfig_install(TEMP.c_str()), c.result);
}

// A reset is asked for by the two VQX configuration files and by fonts, both .bdf and .ttf.
// Prompts and signed settings do without, so a signature alone does not lead to a reset.
INSTANTIATE_TEST_SUITE_P(
    Files, InstallResult,
    ::testing::Values(ResultCase{"Nothing", nullptr, false, VQX_INSTALL_NO_RESET},
                      ResultCase{"Production", "VQX-Production.cfg", false, VQX_INSTALL_RESET},
                      ResultCase{"Dynamic", "VQX-Dynamic.cfg", false, VQX_INSTALL_RESET},
                      ResultCase{"Prompts", "ctls-prompts.txt", false, VQX_INSTALL_NO_RESET},
                      ResultCase{"SignedFont", "6x10.bdf", true, VQX_INSTALL_RESET},
                      ResultCase{"SignedTrueType", "sans.ttf", true, VQX_INSTALL_RESET},
                      ResultCase{"SignedSettings", "capk-extra.cfg", true,
                                 VQX_INSTALL_NO_RESET}),
    [](const ::testing::TestParamInfo<ResultCase> &i) { return i.param.name; });

TEST_F(Config, SignedFileFailuresDeletePayloadAndSignature)
{
    files_.write(SIGNED + "bad.bdf", "old");
    files_.write(TEMP + "bad.bdf", "new");
    files_.sign_badly(TEMP + "bad.bdf");
    files_.write(TEMP + "notinstalled.bdf", "new");
    files_.sign(TEMP + "notinstalled.bdf");
    testing::internal::CaptureStdout();
    int result = VQXConfig_install(TEMP.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("install-check failed\n"), std::string::npos);
    EXPECT_NE(out.find("ERROR notinstalled.bdf is not currently installed\n"), std::string::npos);
    EXPECT_EQ(files_.read(SIGNED + "bad.bdf"), "old");
    for (const char *f : {"bad.bdf", "bad.bdf.sig", "notinstalled.bdf", "notinstalled.bdf.sig"})
        EXPECT_FALSE(files_.exists(TEMP + f)) << f;
    // Both outcomes are accepted, because this test is about what happens to the files;
    // InstallResult covers the result for files that install.
    EXPECT_TRUE(result == VQX_INSTALL_NO_RESET || result == VQX_INSTALL_RESET);
}

// One delivery of capkeys.cfg. installed is the single expected outcome, from which the test
// derives the log line, the contents of the key file and the fate of the date file.
struct CapkeysCase {
    const char *name;
    int signature; // 0 none, 1 good, 2 bad
    bool installed;
    // The default lets the rows about the signature alone leave this field out.
    int tool = 0; // 0 there, 1 killed while checking, 2 missing
};

class Capkeys : public Config, public ::testing::WithParamInterface<CapkeysCase> {};

// A key file the key reader takes whole (its own checks have tests of their own).
const std::string kNewKeys = "# new keys\n";

TEST_P(Capkeys, InstalledOnlyWithAGoodSignature)
{
    const CapkeysCase &c = GetParam();
    files_.write(SIGNED + "capkeys.cfg", "old keys");
    files_.write(HOME + "emvl2config.date", "date");
    files_.write(TEMP + "capkeys.cfg", kNewKeys);
    if (c.signature == 1)
        files_.sign(TEMP + "capkeys.cfg");
    else if (c.signature == 2)
        files_.sign_badly(TEMP + "capkeys.cfg");
    if (c.tool == 1) {
        // The two tool cases come with a good signature, so the refusal can only be due to a check
        // that did not finish or did not start.
        ASSERT_TRUE(standin_answers(root_.path(), "tavix-auth", "--install-check kill\n"));
    }
    if (c.tool == 2) {
        ASSERT_EQ(unlink(files_.at("/usr/bin/tavix-auth").c_str()), 0);
    }
    testing::internal::CaptureStdout();
    VQXConfig_install(TEMP.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Installed capkeys.cfg\n") != std::string::npos, c.installed);
    EXPECT_EQ(files_.read(SIGNED + "capkeys.cfg"), c.installed ? kNewKeys : "old keys");
    // The date file goes exactly when new keys come in. A refused delivery must leave it, as the
    // old keys are still in force.
    EXPECT_EQ(files_.exists(HOME + "emvl2config.date"), !c.installed);
    // The delivery is cleared away whatever the outcome, so a refused key file is not tried again
    // on the next installation.
    EXPECT_FALSE(files_.exists(TEMP + "capkeys.cfg"));
    EXPECT_FALSE(files_.exists(TEMP + "capkeys.cfg.sig"));
    // Without a signature the file is turned away before any check, with a message of its own. A
    // bad signature and a failing tool share the other message.
    if (c.signature == 0) {
        EXPECT_NE(out.find("capkeys.cfg requires capkeys.cfg.sig, ignoring.\n"), std::string::npos);
    }
    if (c.signature == 2 || c.tool != 0) {
        EXPECT_NE(out.find("install-check failed on capkeys.cfg\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Signatures, Capkeys,
                         ::testing::Values(CapkeysCase{"Missing", 0, false},
                                           CapkeysCase{"Good", 1, true},
                                           CapkeysCase{"Bad", 2, false},
                                           // a check that cannot run verified nothing
                                           CapkeysCase{"CheckKilled", 1, false, 1},
                                           CapkeysCase{"ToolMissing", 1, false, 2}),
                         [](const ::testing::TestParamInfo<CapkeysCase> &i) {
                             return i.param.name;
                         });

TEST_F(Config, MacCfgIsInstalledOnlyWithAValidMac)
{
    files_.write(HOME + "MAC.cfg", "[MAC_Config]\nMAC_Host_Data=0\n");
    // Loads the settings now, so that the later change to 1 proves that they were read again and
    // not merely loaded for the first time.
    EXPECT_EQ(getMAC_Host_Data(), 0);

    files_.write(TEMP + "MAC.cfg", "[MAC_Config]\nMAC_Host_Data=1\n");
    EXPECT_EQ(VQXConfig_install(TEMP.c_str()), VQX_INSTALL_NO_RESET);
    EXPECT_FALSE(files_.exists(TEMP + "MAC.cfg"));
    EXPECT_EQ(getMAC_Host_Data(), 0); // refused: the old file stays

    // The refused delivery was deleted, so the file has to be written again before its MAC is
    // made.
    files_.write(TEMP + "MAC.cfg", "[MAC_Config]\nMAC_Host_Data=1\n");
    files_.mac(TEMP + "MAC.cfg");
    EXPECT_EQ(VQXConfig_install(TEMP.c_str()), VQX_INSTALL_NO_RESET);
    EXPECT_EQ(files_.read(HOME + "MAC.cfg"), "[MAC_Config]\nMAC_Host_Data=1\n");
    EXPECT_EQ(getMAC_Host_Data(), 1); // read again after the install
}

// Files from the volume pass through the temporary folder and are then sorted by the same rules.
// Their folders are not kept: images/idle.bmp arrives directly in the home folder.
TEST_F(Config, InstallFromTheVolumeCopiesFirst)
{
    files_.write("/mnt/vfat/terminal.cfg", "settings");
    files_.mkdir("/mnt/vfat/images");
    files_.write("/mnt/vfat/images/idle.bmp", "image");
    files_.write("/mnt/vfat/notes.txt", "notes");
    EXPECT_EQ(VQXConfig_install("/mnt/vfat/"), VQX_INSTALL_NO_RESET);
    EXPECT_EQ(files_.read(HOME + "terminal.cfg"), "settings");
    EXPECT_EQ(files_.read(HOME + "idle.bmp"), "image");
    // An installed file is removed from the volume, so plugging it in again does not install the
    // same file twice.
    EXPECT_FALSE(files_.exists("/mnt/vfat/terminal.cfg"));
    EXPECT_FALSE(files_.exists("/mnt/vfat/images/idle.bmp"));
    EXPECT_EQ(files_.read("/mnt/vfat/notes.txt"), "notes"); // not installable: left
}

TEST_F(Config, VolumeFileStaysWhenItCannotBeCopied)
{
    files_.write("/mnt/vfat/terminal.cfg", "settings");
    // Removes the folder through its path on the host. With nowhere to copy to, the file on the
    // volume is the only copy, so it must not be deleted.
    ASSERT_EQ(system(("rm -rf " + files_.at(TEMP)).c_str()), 0); // no staging folder
    EXPECT_EQ(VQXConfig_install("/mnt/vfat/"), VQX_INSTALL_NO_RESET);
    EXPECT_EQ(files_.read("/mnt/vfat/terminal.cfg"), "settings");
}

} // namespace
