// The device configuration tool's stand-in in a simulated root: its listing
// follows the terminal's profile, a listing file replaces it, a failure file
// makes every call fail, and each option answers with its exit code.
#include "helper_process.h"
#include "helper_root.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

class TavixConf : public RootTest {
protected:
    // The tools under test: the root's, and where the build made one (the
    // sanitizer builds, whose roots get a plain build) the same source built
    // with the sanitizers.
    std::vector<std::string> tools() const
    {
        std::vector<std::string> all = {at("/usr/bin/tavix-conf")};
        const std::string checked = built_program("tavix-conf-checked");
        if (access(checked.c_str(), X_OK) == 0)
            all.push_back(checked);
        return all;
    }
    // Runs tool with args: its exit code, its standard output in *out.
    int run(const std::string &tool, const std::string &args, std::string *out) const
    {
        std::string command = "VQX_ROOT=" + root_.path() + " " + tool + " " + args + " 2>/dev/null";
        FILE *p = popen(command.c_str(), "r");
        out->clear();
        char chunk[256];
        for (size_t n; p != nullptr && (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
            out->append(chunk, n);
        int status = p != nullptr ? pclose(p) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(TavixConf, AnswersByProfile)
{
    struct Case {
        const char *name, *profile; // the [terminal] section's lines
        const char *args, *answer;
        int code;
    } cases[] = {
        {"coloured LEDs", "", "--get LEDs", "LEDs=4-B-A-G-R\n", 0},
        {"single colour LEDs", "single_colour_leds = 1\n", "--get LEDs", "LEDs=4-G-G-G-G\n", 0},
        {"no Wi-Fi", "wifi = 0\n", "--get USB_WiFi", "USB_WiFi=N/A\n", 0},
        {"Wi-Fi", " wifi\t= 1 \n", "--get USB_WiFi", "USB_WiFi=Yes\n", 0},
        {"Bluetooth", "bluetooth=1\n", "--get USB_Bluetooth", "USB_Bluetooth=LM506-0516\n", 0},
        {"accessory co-processor with Bluetooth", "bluetooth=1\n", "--get MFi", "MFi=Yes\n", 0},
        {"no accessory co-processor", "", "--get MFi", "MFi=N/A\n", 0},
        {"a value other than 1", "bluetooth = 10\n", "--get USB_Bluetooth",
         "USB_Bluetooth=N/A\n", 0},
        {"no such key", "", "--get Nothing", "", 1},
        {"get without a key", "", "--get", "", 1},
        {"show with more", "", "--show LEDs", "", 1},
        {"unknown option", "", "--set LEDs", "", 2},
    };
    for (const std::string &tool : tools()) {
        SCOPED_TRACE(tool);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The option in another section counts for nothing.
            write("/sim/terminal.ini", std::string("[terminal]\n") + c.profile +
                                           "[other]\nwifi = 1\nsingle_colour_leds = 1\n");
            std::string out;
            EXPECT_EQ(run(tool, c.args, &out), c.code);
            EXPECT_EQ(out, c.answer);
        }
        std::string out;
        write("/sim/terminal.ini", "[terminal]\n");
        ASSERT_EQ(run(tool, "--show", &out), 0);
        EXPECT_EQ(out, "Charge_cradle=N/A\nHardware=R13\nSmartcard=Yes\nContactless=Yes\n"
                       "Mag=Yes\nMag_sense=N/A\nKeyboard=Yes\nDisplay=Yes\nBacklight=Yes\n"
                       "Printer=N/A\nSound=Sounder\nUSB_OTG=Device-only\nUSB_Bluetooth=N/A\n"
                       "USB_WiFi=N/A\nMFi=N/A\nKB_backlight=Yes\nSerial=0123456789\n"
                       "LEDs=4-B-A-G-R\n");
    }
}

TEST_F(TavixConf, ListingFileAndFailureFile)
{
    std::filesystem::create_directories(at("/var/lib/vqx-sim"));
    for (const std::string &tool : tools()) {
        SCOPED_TRACE(tool);
        write("/var/lib/vqx-sim/tavix-conf.show", "Printer=Yes\nLEDs=2-G-G\nLEDs=9");
        std::filesystem::remove(at("/var/lib/vqx-sim/fail-tavix-conf"));
        std::string out;
        EXPECT_EQ(run(tool, "--get LEDs", &out), 0);
        EXPECT_EQ(out, "LEDs=2-G-G\n");
        EXPECT_EQ(run(tool, "--show", &out), 0);
        EXPECT_EQ(out, "Printer=Yes\nLEDs=2-G-G\nLEDs=9");
        EXPECT_EQ(run(tool, "--get Display", &out), 1);
        write("/var/lib/vqx-sim/fail-tavix-conf", "");
        EXPECT_EQ(run(tool, "--get Printer", &out), 1);
        EXPECT_EQ(out, "");
    }
}

} // namespace
