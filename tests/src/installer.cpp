// Software installation on a fresh simulated root each: signed packages from
// the USB volume and the temporary folder with every result of their script,
// bad and unverifiable signatures, hostile archives, loose scripts, stale
// packages, legacy fonts, the wait for the script, the progress shown on LEDs
// or the display, and the delivered display files.
#include "src/installer.h"

#include "helpers.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/console.h"
#include "src/helper_archive.h"
#include "src/helper_config_files.h"

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string VOLUME = "/mnt/vfat/";
const std::string TEMP = "/home/zazu-zavu/VQXtempfiles/";
const std::string HOME = "/home/zazu-zavu/";
const std::string INSTALLED = "/usr/local/zazu-zavu/install";

class Installer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        files_.mkdir(TEMP);
        files_.mkdir(HOME + "emvconfig");
        files_.mkdir("/tmp/stage");
        // Nothing left by an earlier test of the process: an empty text shown
        // on a display clears the image path the console keeps; then no
        // display, as a fresh process has, and no restart asked for.
        Environment.display_present = 1;
        Display_String("");
        Environment.display_present = 0;
        RebootRequested = 0;
        ResetRequested = 0;
    }

    std::string at(const std::string &p) const { return root_.path() + p; }
    bool exists(const std::string &p) const { return files_.exists(p); }

    // An install script that notes its run and ends with code.
    static std::string script(int code)
    {
        return "#!/bin/sh\necho ran >> \"$VQX_ROOT/tmp/script-ran\"\nexit " +
               std::to_string(code) + "\n";
    }

    // The script and its signature as archive members (dir is "" or "x/").
    std::vector<TarMember> package(const std::string &text, bool good_signature = true,
                                   const std::string &dir = "") const
    {
        files_.write("/tmp/stage/install", text);
        if (good_signature)
            files_.sign("/tmp/stage/install");
        else
            files_.sign_badly("/tmp/stage/install");
        return {{'0', dir + "install", text, "", 0755},
                {'0', dir + "install.sig", files_.read("/tmp/stage/install.sig"), "", 0644}};
    }

    void archive(const std::string &p, const std::vector<TarMember> &members) const
    {
        ASSERT_TRUE(write_tgz(at(p), members)) << p;
    }

    int runs() const { return (int)read_file(at("/tmp/script-ran")).size() / 4; }
    std::string auth_calls() const { return standin_calls(root_.path(), "tavix-auth"); }

    // The LED directory of a device that has it.
    void led(const char *dir) const { files_.mkdir(std::string("/sys/class/leds/") + dir); }
    std::string led_file(const char *dir, const char *file) const
    {
        return files_.read(std::string("/sys/class/leds/") + dir + "/" + file);
    }

    SimRoot root_;
    TerminalKeys keys_{root_};
    ConfigFiles files_{root_, &keys_};
};

// ---- signed packages and the results of their script ----

struct ResultCase {
    const char *name;
    int selector;
    const char *archive; // where the package lies
    int code;            // the script's exit code
    int answer;          // ProcessSoftwareUpdate
    uint8_t reboot, reset;
    const char *log;
};

class SignedPackage : public Installer, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SignedPackage, InstallsRunsAndAsksForItsResult)
{
    const ResultCase &c = GetParam();
    led("LED3:YELLOW:PIN3");
    led("LED8:GREEN");
    led("LED9:BLUE:BLUETOOTH");
    files_.write(INSTALLED, "left from before\n");
    archive(c.archive, package(script(c.code)));
    LogCapture log;
    EXPECT_EQ(ProcessSoftwareUpdate(c.selector), c.answer);
    EXPECT_EQ(RebootRequested, c.reboot);
    EXPECT_EQ(ResetRequested, c.reset);
    EXPECT_EQ(runs(), 1);
    std::string text = log.text();
    EXPECT_NE(text.find(c.log), std::string::npos) << text;

    // The tool removed what was installed before, installed the extracted,
    // checked script and removed it once it had run.
    const std::string folder = at(c.selector == 1 ? VOLUME : TEMP);
    EXPECT_EQ(auth_calls(), "--remove " + at(INSTALLED) + "\n--install " + folder + "install " +
                                at("/usr/local/zazu-zavu/") + "\n--remove " + at(INSTALLED) +
                                "\n");
    EXPECT_FALSE(exists(INSTALLED));
    for (const char *line : {"handle_installation\n", "Executing install script\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    // Progress on a device without display: LED 7 blinks and LED 2 is lit while
    // it runs; both go out unless the device is about to restart.
    bool restarting = c.answer == 1;
    EXPECT_EQ(led_file("LED8:GREEN", "delay_off"), "500\n");
    EXPECT_EQ(led_file("LED8:GREEN", "delay_on"), restarting ? "500\n" : "0\n");
    EXPECT_EQ(led_file("LED3:YELLOW:PIN3", "brightness"), restarting ? "255\n" : "0\n");
    // The communications LED stops blinking for an update from the volume;
    // the link state drawn at the end, unless the device restarts, sets it too.
    EXPECT_EQ(led_file("LED9:BLUE:BLUETOOTH", "delay_on"),
              c.selector == 1 || !restarting ? "0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Results, SignedPackage,
    ::testing::Values(
        ResultCase{"RebootFromTheVolume", 1, "/mnt/vfat/PKG.TGZ", 0, 1, 1, 0,
                   "Executed install script\n"},
        ResultCase{"ResetFromTheTemporaryFolder", 0, "/home/zazu-zavu/VQXtempfiles/u.tar.gz",
                   98, 1, 0, 1, "handle_installscript result 98\n"},
        ResultCase{"NoResetFromTheVolume", 1, "/mnt/vfat/sub/u.tgz", 99, 0, 0, 0,
                   "Reset not requested\n"},
        ResultCase{"OtherResultFromTheTemporaryFolder", 2,
                   "/home/zazu-zavu/VQXtempfiles/u.tgz", 5, 0, 0, 0,
                   "Execution of install script returned: 5\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Installer, ProgressOnADisplay)
{
    Environment.display_present = 1;
    files_.write(HOME + "Wi-Fi-restart.bmp", "BM");
    archive("/mnt/vfat/u.tgz", package(script(99)));
    EXPECT_EQ(ProcessSoftwareUpdate(1), 0);
    EXPECT_EQ(console_screen_image(), HOME + "Wi-Fi-restart.bmp");
}

TEST_F(Installer, NothingInstallableTouchesNothing)
{
    led("LED3:YELLOW:PIN3");
    Environment.display_present = 1;
    files_.write(HOME + "Wi-Fi-restart.bmp", "BM");
    files_.write(VOLUME + "readme.txt", "no update");
    archive("/mnt/vfat/other.tgz", {{'0', "notes", "x", "", 0644}});
    LogCapture log;
    EXPECT_EQ(ProcessSoftwareUpdate(1), 0);
    EXPECT_EQ(log.text().find("handle_installation"), std::string::npos);
    EXPECT_EQ(console_screen_image(), "");
    EXPECT_EQ(led_file("LED3:YELLOW:PIN3", "brightness"), "");
    EXPECT_EQ(auth_calls(), "");
}

// ---- packages that must not install ----

TEST_F(Installer, BadSignatureInstallsNothing)
{
    files_.write(INSTALLED, "left from before\n");
    archive("/mnt/vfat/u.tgz", package(script(0), false));
    LogCapture log;
    EXPECT_EQ(ProcessSoftwareUpdate(1), 0);
    EXPECT_EQ(RebootRequested | ResetRequested, 0);
    EXPECT_EQ(runs(), 0);
    EXPECT_FALSE(exists(INSTALLED)); // what was installed before is gone too
    std::string text = log.text();
    EXPECT_NE(text.find("Installation of install script failed.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("handle_installscript result -1\n"), std::string::npos);
    EXPECT_EQ(text.find("Executing install script"), std::string::npos);
}

// A signing tool that cannot run to its end has verified nothing.
struct UnverifiedCase {
    const char *name;
    bool missing;       // the tool is not there at all
    const char *answer; // else its answer to --install
};

class SignatureCheckCannotRun : public Installer,
                                public ::testing::WithParamInterface<UnverifiedCase> {};

TEST_P(SignatureCheckCannotRun, CountsAsNotVerified)
{
    const UnverifiedCase &c = GetParam();
    archive("/mnt/vfat/u.tgz", package(script(0)));
    if (c.missing) {
        ASSERT_EQ(unlink(at("/usr/bin/tavix-auth").c_str()), 0);
    } else {
        ASSERT_TRUE(standin_answers(root_.path(), "tavix-auth", c.answer));
    }
    LogCapture log;
    EXPECT_EQ(handle_installscript(VOLUME.c_str()), -1);
    EXPECT_EQ(runs(), 0);
    EXPECT_NE(log.text().find("Installation of install script failed.\n"), std::string::npos);
    EXPECT_EQ(log.text().find("Executing install script"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Tools, SignatureCheckCannotRun,
                         ::testing::Values(UnverifiedCase{"Missing", true, ""},
                                           UnverifiedCase{"Killed", false, "--install kill\n"},
                                           UnverifiedCase{"Fails", false, "--install 1\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct HostileCase {
    const char *name;
    TarMember member;
};

class HostilePackage : public Installer, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePackage, ChangesNothingOutsideItsFolder)
{
    files_.write("/etc/passwd", "root\n");
    std::vector<TarMember> members = package(script(0));
    members.push_back(GetParam().member);
    archive("/mnt/vfat/u.tgz", members);
    LogCapture log;
    EXPECT_EQ(ProcessSoftwareUpdate(1), 0);
    EXPECT_EQ(RebootRequested | ResetRequested, 0);
    EXPECT_EQ(runs(), 0);
    EXPECT_NE(log.text().find("Error checking /mnt/vfat/ for install script\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(files_.read("/etc/passwd"), "root\n");
    for (const char *p : {"/etc/x", "/mnt/x", "/mnt/vfat/install", "/mnt/vfat/lnk", INSTALLED.c_str()})
        EXPECT_FALSE(exists(p)) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Members, HostilePackage,
    ::testing::Values(HostileCase{"DotDot", {'0', "../../etc/x", "x", "", 0644}},
                      HostileCase{"Absolute", {'0', "/etc/x", "x", "", 0644}},
                      HostileCase{"SymbolicLinkOut", {'2', "lnk", "", "/etc", 0777}},
                      HostileCase{"HardLinkOut", {'1', "lnk", "", "../../etc/passwd", 0644}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Installer, LooseScriptIsDeletedAndTheConfigurationInstalledInstead)
{
    files_.write(VOLUME + "install", script(0));
    files_.sign(VOLUME + "install");
    files_.write(TEMP + "install", script(0));
    files_.write(TEMP + "install.sig", "x");
    LogCapture log;
    EXPECT_EQ(handle_installscript(VOLUME.c_str()), 99);
    EXPECT_EQ(runs(), 0);
    for (const std::string &f : {VOLUME + "install", VOLUME + "install.sig", TEMP + "install",
                                 TEMP + "install.sig"})
        EXPECT_FALSE(exists(f)) << f;
    EXPECT_NE(log.text().find("Failed to find OS or VQX upgrade archives\n"), std::string::npos);
}

TEST_F(Installer, ScriptWithoutSignature)
{
    std::vector<TarMember> members = package(script(0));
    members.pop_back();
    archive("/mnt/vfat/u.tgz", members);
    LogCapture log;
    EXPECT_EQ(handle_installscript(VOLUME.c_str()), 1);
    EXPECT_EQ(runs(), 0);
    EXPECT_NE(log.text().find("Failed to find install script signature in /mnt/vfat/\n"),
              std::string::npos);
}

TEST_F(Installer, StalePackagesAreRemovedFirst)
{
    files_.mkdir(VOLUME + "old");
    files_.write(VOLUME + "old/R800-ABCVQX-Vx-x-INST-V7.tgz", "stale");
    files_.write(VOLUME + "old/R800-VQX-V1-43-INST-V1.tgz", "current");
    LogCapture log;
    handle_installscript(VOLUME.c_str());
    EXPECT_FALSE(exists(VOLUME + "old/R800-ABCVQX-Vx-x-INST-V7.tgz"));
    EXPECT_TRUE(exists(VOLUME + "old/R800-VQX-V1-43-INST-V1.tgz"));
    EXPECT_NE(log.text().find("Removing file: /mnt/vfat/old/R800-ABCVQX-Vx-x-INST-V7.tgz\n"),
              std::string::npos);
}

// ---- fonts of a downgrade ----

struct FontCase {
    const char *name;
    int legacy; // how many of the four legacy fonts are there
    bool removed;
    const char *log;
};

class LegacyFonts : public Installer, public ::testing::WithParamInterface<FontCase> {};

TEST_P(LegacyFonts, NewerFontsGoOnlyWhenAllFourAreThere)
{
    const FontCase &c = GetParam();
    const char *legacy[] = {"16x30.bdf", "9x17.bdf", "8x16.bdf", "6x10.bdf"};
    const char *newer[] = {"Sazanami-Mincho-Regular-20.bdf", "Sazanami-Mincho-Regular-10.bdf",
                           "14x28.bdf", "9x18.bdf", "6x12.bdf"};
    // The root links the build's fonts here: each link is replaced by a file of
    // the test's own, never written through.
    auto font = [&](const char *name) {
        std::string path = std::string("/usr/local/zazu-zavu/") + name;
        unlink(at(path).c_str());
        files_.write(path, "font");
    };
    for (int i = 0; i < c.legacy; i++)
        font(legacy[i]);
    for (const char *f : newer)
        font(f);
    archive("/mnt/vfat/u.tgz", package(script(0)));
    LogCapture log;
    EXPECT_EQ(ProcessSoftwareUpdate(1), 1);
    for (const char *f : newer)
        EXPECT_EQ(exists(std::string("/usr/local/zazu-zavu/") + f), !c.removed) << f;
    std::string text = log.text();
    if (*c.log) {
        EXPECT_NE(text.find(c.log), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("Legacy font file /usr/local/zazu-zavu/6x10.bdf found (4)\n") !=
                  std::string::npos,
              c.legacy == 4);
    if (c.removed) {
        EXPECT_LT(text.find("Removing font /usr/local/zazu-zavu/6x12.bdf\n"),
                  text.find("REBOOT!\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, LegacyFonts,
    ::testing::Values(FontCase{"None", 0, false, ""},
                      FontCase{"Three", 3,
                               false, "Some legacy fonts found, but not all - leaving new fonts "
                                      "alone just in case.\n"},
                      FontCase{"Four", 4, true,
                               "Looks like an VQX downgrade with legacy fonts, removing "
                               "irrelevant fonts.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- waiting for the script ----

struct WaitCase {
    const char *name;
    const char *script;
    int signal; // lastHandledSignal before the run
    const char *log;
};

class ScriptWait : public Installer, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ScriptWait, GivesUpWithMinusOne)
{
    const WaitCase &c = GetParam();
    archive("/mnt/vfat/u.tgz", package(c.script));
    lastHandledSignal = c.signal;
    LogCapture log;
    EXPECT_EQ(handle_installscript(VOLUME.c_str()), -1);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Execution of install script returned: -1\n"), std::string::npos);
    // A script still running is ended here, not left to the machine.
    std::string pid = read_file(at("/tmp/script-pid"));
    if (!pid.empty())
        kill(std::stoi(pid), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ScriptWait,
    ::testing::Values(
        WaitCase{"OsUpdateTakesOver",
                 "#!/bin/sh\necho $$ > \"$VQX_ROOT/tmp/script-pid\"\n"
                 ": > \"$VQX_ROOT/tmp/os-update-in-progress\"\nexec sleep 30\n",
                 0, "run_main_user_prog: Exiting due to os-upgrade notification\n"},
        WaitCase{"TerminatingSignal", "#!/bin/sh\nexit 0\n", SIGTERM,
                 "run_main_user_prog: Exiting due to signal 15\n"},
        WaitCase{"KilledScript", "#!/bin/sh\nkill -KILL $$\n", 0,
                 "run_main_user_prog: Exit status not specified.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Installer, ScriptThatCannotBeExecutedEndsWithMinusOne)
{
    archive("/mnt/vfat/u.tgz", package("not a program\n"));
    LogCapture log;
    // the child's exit status -1, as the wait reads it
    EXPECT_EQ(handle_installscript(VOLUME.c_str()), 255);
    EXPECT_NE(log.text().find("Execution of install script returned: 255\n"), std::string::npos);
}

// ---- display files ----

TEST_F(Installer, DisplayFilesGoToTheFlashOrIntoPlace)
{
    const std::vector<std::pair<std::string, std::string>> renamed = {
        {"VQX-init.bmp", "init.bmp"},         {"VQX-shutdown.bmp", "shutdown.bmp"},
        {"VQX-restart.bmp", "Wi-Fi-restart.bmp"}, {"VQX-idle.bmp", "idle-screen.bmp"},
        {"VQX-idle-0.bmp", "idle-screen-0.bmp"},  {"VQX-idle-3.bmp", "idle-screen-3.bmp"},
    };
    for (const auto &[from, to] : renamed) {
        files_.write(HOME + from, "new " + from);
        files_.write(HOME + to, "old");
    }
    for (const char *f : {"VQX-boot.bmp", "VQX-sysimage-0.bmp", "VQX-sysimage-31.bmp",
                          "VQX-sysimage-32.bmp", "VQX-idle-4.bmp"})
        files_.write(HOME + f, "screen");
    LogCapture log;
    ProcessDisplayFiles();
    std::string text = log.text();
    for (const auto &[from, to] : renamed) {
        EXPECT_FALSE(exists(HOME + from)) << from;
        EXPECT_EQ(files_.read(HOME + to), "new " + from) << to;
        EXPECT_NE(text.find("Installing: " + HOME + from + "\n"), std::string::npos) << from;
    }
    // Flash screens are deleted whether the flash took them or not.
    for (const char *f : {"VQX-boot.bmp", "VQX-sysimage-0.bmp", "VQX-sysimage-31.bmp"}) {
        EXPECT_FALSE(exists(HOME + f)) << f;
        EXPECT_NE(text.find("Installing: " + HOME + f + "\n"), std::string::npos) << f;
    }
    EXPECT_NE(text.find("could not open frame buffer device"), std::string::npos);
    // Beyond the slots and the names: left alone.
    EXPECT_TRUE(exists(HOME + "VQX-sysimage-32.bmp"));
    EXPECT_TRUE(exists(HOME + "VQX-idle-4.bmp"));
}

} // namespace
