// The whole terminal: vqx-sim on a fresh root of its own, driven as a host
// drives it (through the host end of the USB serial link) and as a person
// does (through the control socket).
#include "helper_dukpt_oracle.h"
#include "helper_build_paths.h"
#include "helper_emv_oracle.h"
#include "helper_process.h"
#include "src/helper_bmp.h"
#include "sim/sim_control_client.h"
#include "sim/sim_host.h"
#include "sim/sim_terminal.h"
#include "sim/simroot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// An APDU of a class no handler takes: answered 6D 00 without side effects.
const Bytes kProbe = {0x7F, 0x00, 0x00, 0x00};
constexpr int kStartMs = 60000; // generous: a loaded CI machine, sanitizers

std::string to_hex_of(const Bytes &b)
{
    return dukpt_oracle::to_hex(b);
}

std::string text_of(const HostAnswer &a)
{
    return std::string(a.data.begin(), a.data.end());
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/vqx-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
    }
    // A failed case shows what the terminal logged and what the simulator
    // printed on its error output (a sanitizer's report), whatever failed.
    void TearDown() override
    {
        if (host_ >= 0)
            close(host_);
        if (HasFailure())
            print_terminal_log();
        sim_.reset();
        if (sim_root_remove(root_) != 0)
            rmdir(root_.c_str());
    }

    // Starts vqx-sim with options (--wifi, ...) on the root.
    void start(const std::vector<std::string> &options = {})
    {
        std::vector<std::string> argv = {built_program("vqx-sim")};
        argv.insert(argv.end(), options.begin(), options.end());
        sim_ = std::make_unique<ChildProcess>(argv,
                                              std::vector<std::string>{"VQX_ROOT=" + root_});
        ASSERT_TRUE(sim_->ok());
        ASSERT_TRUE(log_shows("Waiting for connect...")) << log() << sim_->err();
    }

    static std::string read_file_text(const std::string &path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The log and the simulator's error output, on the test's output, in
    // printable ASCII, tab and line feed (other bytes left out).
    void print_terminal_log() const
    {
        auto printable = [](std::string text) {
            text.erase(std::remove_if(text.begin(), text.end(),
                                      [](unsigned char c) {
                                          return c != '\t' && c != '\n' && (c < 0x20 || c > 0x7E);
                                      }),
                       text.end());
            return text;
        };
        std::printf("---- the terminal's log, %s/home/zazu-zavu/vqx.log:\n%s", root_.c_str(),
                    printable(log()).c_str());
        if (sim_ && !sim_->err().empty())
            std::printf("---- vqx-sim's error output:\n%s", printable(sim_->err()).c_str());
        std::printf("---- end of the terminal's log\n");
        std::fflush(stdout);
    }

    std::string log() const
    {
        std::ifstream in(root_ + "/home/zazu-zavu/vqx.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until the log holds text count times.
    bool log_shows(const std::string &text, int count = 1, int timeout_ms = kStartMs)
    {
        return wait_until(
            [&] {
                std::string l = log();
                int n = 0;
                for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
                    n++;
                return n >= count;
            },
            timeout_ms);
    }

    // Brings the link up: sends the probe until the terminal answers it;
    // what came unsolicited before the answer is kept in unsolicited_.
    bool link_up() { return link_up_at(root_ + "/host/ttyGS0", &host_, &unsolicited_); }

    // The same over the link at target (a path, or HOST:PORT) into *fd. A
    // probe sent before the terminal reads its port is lost, so probes go
    // again until one is answered; those still unanswered then are answered
    // later, and their answers are read away here (up to the answer to a
    // command that answers 90 00), so that no late 6D 00 waits on the link
    // for the next command or the next program to open the port.
    static bool link_up_at(const std::string &target, int *fd,
                           std::vector<HostAnswer> *unsolicited)
    {
        if (*fd >= 0)
            close(*fd);
        *fd = host_wait_link(target, kStartMs, unsolicited);
        return *fd >= 0;
    }

    HostAnswer command(const Bytes &apdu)
    {
        HostAnswer a;
        EXPECT_EQ(host_transact(host_, apdu, &a, &unsolicited_, 10000), HOST_OK);
        return a;
    }

    // The next unsolicited message, from those kept or from the link.
    bool next_unsolicited(HostAnswer *a, int timeout_ms = 20000)
    {
        if (!unsolicited_.empty()) {
            *a = unsolicited_.front();
            unsolicited_.erase(unsolicited_.begin());
            return true;
        }
        return host_read_answer(host_, a, timeout_ms) == HOST_OK && a->unsolicited;
    }

    // Milliseconds from since until the process is done (ended, or its last
    // log line written: a sanitizer's own work at exit is not the
    // terminal's), or -1 when it still runs 10 s on.
    int64_t ms_until_done(std::chrono::steady_clock::time_point since)
    {
        if (!wait_until(
                [&] { return !sim_->running() || log().find("exiting...") != std::string::npos; },
                10000))
            return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - since)
            .count();
    }

    // Sends one command to the control socket, its words joined by single
    // spaces as vqx-simctl joins them: 0 when it is answered "ok ...", 1 when
    // it is answered otherwise or the socket closes first, 2 when no terminal
    // listens, -1 when no answer comes within 20 s. answer_ holds the answer
    // line, empty without one.
    int control(const std::string &command)
    {
        std::string line;
        std::istringstream words(command);
        for (std::string w; words >> w;)
            line += (line.empty() ? "" : " ") + w;
        answer_.clear();
        int fd = sim_control_connect(root_);
        if (fd < 0)
            return 2;
        struct timeval limit = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        errno = 0; // a closed socket leaves errno as it was
        bool answered = sim_control_ask(fd, line, &answer);
        int timed_out = !answered && (errno == EAGAIN || errno == EWOULDBLOCK);
        close(fd);
        if (!answered)
            return timed_out ? -1 : 1;
        answer_ = answer + "\n";
        return answer.rfind("ok", 0) == 0 ? 0 : 1;
    }

    std::string picture() const
    {
        std::ifstream in(root_ + "/sim/screen.png", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until the screen's picture is (or, with same false, is not) the
    // given one.
    bool picture_is(const std::string &expected, bool same = true)
    {
        return wait_until([&] { return (picture() == expected) == same; }, kStartMs);
    }

    std::string root_;
    std::string answer_; // the control socket's last answer line
    std::unique_ptr<ChildProcess> sim_;
    int host_ = -1;
    std::vector<HostAnswer> unsolicited_;
};

// The serial number (9F1E) in the answer to D0 00 00 00, or empty.
std::string serial_of(const HostAnswer &a)
{
    const Bytes tag = {0x9F, 0x1E};
    auto at = std::search(a.data.begin(), a.data.end(), tag.begin(), tag.end());
    if (at + 2 >= a.data.end() || at + 3 + at[2] > a.data.end())
        return "";
    return std::string(at + 3, at + 3 + at[2]);
}

// The command that selects name in the temporary folder, and the block that
// streams sent to it (offset 0, size 4096, a wait of 30 s for each piece of
// data: far longer than any test here waits) followed by those bytes.
Bytes select_temporary(const std::string &name)
{
    Bytes select = {0x00, 0xA4, 0x01, 0x00, (uint8_t)name.size()};
    select.insert(select.end(), name.begin(), name.end());
    return select;
}

Bytes stream_of(const Bytes &sent)
{
    const Bytes stream = {0x00, 0xD7, 0x01, 0x00, 0x16, 0xE0, 0x14,
                          0xDF, 0xA3, 0x01, 0x03, 0x00, 0x00, 0x00,
                          0xDF, 0xA3, 0x02, 0x03, 0x00, 0x10, 0x00,
                          0xDF, 0xA3, 0x03, 0x02, 0x0B, 0xB8};
    Bytes block = host_frame(stream);
    block.insert(block.end(), sent.begin(), sent.end());
    return block;
}

Bytes file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// The answers a host reads up to the one to its command (unsolicited ones
// kept in *before), HOST_OK when that one came.
int answer_after_unsolicited(int fd, HostAnswer *a, std::vector<HostAnswer> *before)
{
    for (;;) {
        int got = host_read_answer(fd, a, 10000);
        if (got != HOST_OK || !a->unsolicited)
            return got;
        before->push_back(*a);
    }
}

TEST_F(Terminal, GreetsTheHostAndAnswersCommands)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    HostAnswer greeting;
    ASSERT_TRUE(next_unsolicited(&greeting));
    EXPECT_NE(text_of(greeting).find("Device powered on"), std::string::npos);
    EXPECT_EQ(greeting.data[0], 0xE6);
    EXPECT_EQ(greeting.sw1, 0x90);

    HostAnswer a = command({0x7F, 0x01, 0x00, 0x00});
    EXPECT_EQ(a.sw1, 0x6D);
    EXPECT_EQ(a.sw2, 0x00);

    // A system command: the device's configuration comes back as TLV data.
    a = command({0xD0, 0x01, 0x00, 0x00});
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
    EXPECT_FALSE(a.data.empty());

    // File commands: a file of the temporary folder is written and read back.
    Bytes select = {0x00, 0xA4, 0x01, 0x00, 0x07, 'E', '2', 'E', '.', 'T', 'X', 'T'};
    EXPECT_EQ(command(select).sw1, 0x90);
    a = command({0x00, 0xD6, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
    a = command({0x00, 0xB0, 0x00, 0x00, 0x05});
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "hello");
}

// An update in the temporary folder whose script asks for a reset: the host
// hears "Device resetting" and the process exits 1.
TEST_F(Terminal, AResetRequestSaysResettingAndExitsOne)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    std::string temp = root_ + "/home/zazu-zavu/VQXtempfiles";
    mkdir(temp.c_str(), 0777);
    std::string stage = root_ + "/tmp/stage";
    mkdir(stage.c_str(), 0755);
    std::ofstream(stage + "/install") << "#!/bin/sh\nexit 98\n";
    std::string pack = "cd '" + stage + "' && chmod 755 install && " +
                       "sha256sum install | cut -c1-64 > install.sig && " +
                       "tar czf '" + temp + "/u.tgz' install install.sig";
    ASSERT_EQ(system(pack.c_str()), 0);

    HostAnswer a = command({0xD0, 0x00, 0x01, 0x00});
    EXPECT_EQ(a.sw1, 0x90);
    bool found = false;
    while (!found && next_unsolicited(&a))
        found = text_of(a).find("Device resetting") != std::string::npos;
    EXPECT_TRUE(found) << log();
    EXPECT_EQ(sim_->wait(kStartMs), 1) << log() << sim_->err();
    EXPECT_NE(log().find("resetting..."), std::string::npos);
}

// The printer's status byte of an unsolicited printer status message, -1 for
// another message.
int printer_status_of(const HostAnswer &a)
{
    const Bytes tag = {0xDF, 0xA4, 0x01, 0x01};
    auto at = std::search(a.data.begin(), a.data.end(), tag.begin(), tag.end());
    return at == a.data.end() || at + 4 == a.data.end() ? -1 : at[4];
}

// A terminal with a printer dock: a host that asked for printer status hears
// the dock attached, the printer docked, and the dock detached again; the
// dock charges the terminal meanwhile.
TEST_F(Terminal, APrinterDockIsReportedToTheHost)
{
    start({"--printer"});
    ASSERT_TRUE(link_up()) << log();
    EXPECT_NE(read_file_text(root_ + "/sim/terminal.ini").find("printer"), std::string::npos);
    ASSERT_EQ(control("dock"), 0);
    EXPECT_EQ(answer_, "ok detached battery 100\n");
    HostAnswer a = command({0xD0, 0x63, 0x01, 0x00});
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);

    ASSERT_EQ(control("dock attach"), 0) << answer_;
    // Each status change is heard, until the printer shows as docked.
    int status = -1;
    while (!(status > 0 && (status & 0x01)) && next_unsolicited(&a))
        status = printer_status_of(a);
    EXPECT_EQ(status & 0x03, 0x03) << log();
    EXPECT_TRUE(wait_until(
        [&] { return control("dock") == 0 && answer_.find("charging on") != std::string::npos; },
        kStartMs))
        << answer_;

    ASSERT_EQ(control("dock detach"), 0) << answer_;
    status = -1;
    while (status < 0 && next_unsolicited(&a))
        status = printer_status_of(a);
    EXPECT_EQ(status, 0) << log();
}

// A terminal that ends while its printer is docked removes the printer's
// node; one that a killed run left behind -- a link to a pseudo-terminal that
// by now is another device's -- is not taken for a docked printer at the next
// start: the host links, and the node is gone.
TEST_F(Terminal, ARestartAfterADockedRunLinksItsHost)
{
    start({"--printer"});
    ASSERT_TRUE(link_up()) << log();
    ASSERT_EQ(control("dock attach"), 0) << answer_;
    const std::string node = root_ + "/dev/hid-serial-printer";
    struct stat st;
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    sim_->kill(SIGTERM);
    ASSERT_EQ(sim_->wait(kStartMs), 0) << log() << sim_->err();
    EXPECT_NE(lstat(node.c_str(), &st), 0) << "the printer's node outlived its run";

    int other = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(grantpt(other), 0);
    ASSERT_EQ(unlockpt(other), 0);
    unlink(node.c_str());
    ASSERT_EQ(symlink(ptsname(other), node.c_str()), 0);
    close(host_);
    host_ = -1;
    unsolicited_.clear();
    start(); // the profile keeps the printer
    EXPECT_TRUE(link_up()) << log();
    EXPECT_NE(lstat(node.c_str(), &st), 0) << "the stale node was kept";
    close(other);
}

TEST_F(Terminal, SigtermDuringASessionSaysPoweringOffAndExitsZero)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    sim_->kill(SIGTERM);
    HostAnswer a;
    bool found = false;
    while (!found && next_unsolicited(&a))
        found = text_of(a).find("Device powering off") != std::string::npos;
    EXPECT_TRUE(found) << log();
    EXPECT_EQ(sim_->wait(kStartMs), 0) << log() << sim_->err();
    EXPECT_NE(log().find("SIGINT/TERM/KILL got: 15"), std::string::npos);
    EXPECT_NE(log().find("exiting..."), std::string::npos);
}

// A stop signal from the simulator's first moment -- before it has laid the
// terminal out, long before the application runs -- ends it cleanly with
// exit status 0. The signal is sent as soon as the process exists (its exec
// done), and it starts with the signal blocked, so that the signal waits
// for the first instruction of its own that takes it, whatever the
// machine's load: that instruction is the earliest a program can act.
TEST_F(Terminal, AStopSignalFromTheFirstMomentEndsWithZero)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        sigset_t held, saved;
        sigemptyset(&held);
        sigaddset(&held, sig);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &saved), 0);
        sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{built_program("vqx-sim")},
                                              std::vector<std::string>{"VQX_ROOT=" + root_});
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        ASSERT_TRUE(sim_->ok());
        sim_->kill(sig);
        EXPECT_EQ(sim_->wait(kStartMs), 0) << log() << sim_->err();
        EXPECT_NE(log().find("SIGINT/TERM/KILL got: " + std::to_string(sig)), std::string::npos)
            << log();
    }
}

TEST_F(Terminal, PullingTheCableEndsTheSessionAndPluggingStartsANewOne)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    ASSERT_EQ(control("cable pull"), 0);
    ASSERT_TRUE(log_shows("Disconnected")) << log();
    ASSERT_TRUE(log_shows("Waiting for connect...", 2)) << log();
    ASSERT_EQ(control("cable plug"), 0);
    unsolicited_.clear();
    ASSERT_TRUE(link_up()) << log();
    EXPECT_TRUE(log_shows("Got Connection", 2));
    HostAnswer greeting;
    ASSERT_TRUE(next_unsolicited(&greeting));
    EXPECT_NE(text_of(greeting).find("Device powered on"), std::string::npos);
}

TEST_F(Terminal, AKeyPressedThroughTheControlSocketReachesTheApplication)
{
    start();
    ASSERT_EQ(control("key 7"), 0);
    EXPECT_TRUE(log_shows("Keypressed 8")) << log();
}

// What a person sees and does with no host: the idle screen on the display,
// the LEDs and tones readable through the control socket, and the shutdown
// menu that a long press of the power button opens, which Cancel closes
// (back to the idle screen) and Enter answers by powering off.
TEST_F(Terminal, TheIdleScreenShowsAndTheShutdownMenuAnswersKeys)
{
    start();
    ASSERT_TRUE(wait_until([&] { return !picture().empty(); }, kStartMs)) << log();
    ASSERT_EQ(control("screen"), 0);
    EXPECT_EQ(answer_.rfind("ok " + root_ + "/sim/screen.png frames ", 0), 0u) << answer_;
    ASSERT_EQ(control("leds"), 0);
    EXPECT_NE(answer_.find("LED9:BLUE:BLUETOOTH="), std::string::npos) << answer_;
    ASSERT_EQ(control("tones"), 0);
    EXPECT_EQ(answer_.rfind("ok ", 0), 0u) << answer_;

    // The idle screen stays as it is while nothing happens.
    std::string idle = picture();
    ASSERT_FALSE(idle.empty());

    // The power key opens the menu only after the terminal has been awake a
    // while; until then a long press is ignored.
    ASSERT_TRUE(log_shows("Waiting for connect...")) << log();
    usleep(11 * 1000 * 1000);
    ASSERT_TRUE(picture_is(idle));
    ASSERT_EQ(control("power-button 2500"), 0);
    ASSERT_TRUE(log_shows("(Shutdown? (Cnl/Ent))")) << log();
    ASSERT_TRUE(picture_is(idle, false));
    ASSERT_EQ(control("key stroke cancel"), 0);
    EXPECT_TRUE(picture_is(idle)) << log();

    ASSERT_EQ(control("power-button 2500"), 0);
    ASSERT_TRUE(log_shows("(Shutdown? (Cnl/Ent))", 2)) << log();
    ASSERT_EQ(control("key stroke enter"), 0);
    EXPECT_EQ(sim_->wait(kStartMs), 0) << log();
    EXPECT_TRUE(log_shows("SIGINT/TERM/KILL got: 15")) << log();
}

// SIGTERM while the shutdown menu waits for a key (5 s) ends the process
// within 2 s with 0, as it does on the idle screen.
TEST_F(Terminal, ASignalWhileTheShutdownMenuShowsEndsTheProcessAtOnce)
{
    start();
    usleep(11 * 1000 * 1000); // the menu opens only after the first 10 s awake
    ASSERT_EQ(control("power-button 2500"), 0);
    ASSERT_TRUE(log_shows("(Shutdown? (Cnl/Ent))")) << log();
    const auto signalled = std::chrono::steady_clock::now();
    sim_->kill(SIGTERM);
    const int64_t took = ms_until_done(signalled);
    ASSERT_GE(took, 0) << "still running 10 s after the signal\n" << log();
    EXPECT_LE(took, 2000) << log();
    EXPECT_EQ(sim_->wait(kStartMs), 0) << log() << sim_->err();
    EXPECT_TRUE(log_shows("SIGINT/TERM/KILL got: 15")) << log();
}

TEST_F(Terminal, CleanInstallRemovesThePairingsAndExitsTwo)
{
    start();
    sim_->kill(SIGTERM);
    ASSERT_EQ(sim_->wait(kStartMs), 0) << log();

    // The terminal starts again on its root, with the marker, a Bluetooth
    // daemon and two paired devices.
    std::string state = root_ + "/var/lib/vqx-sim";
    mkdir(state.c_str(), 0755);
    std::ofstream(state + "/dbus-send.devices") << "/org/bluez/77/hci0/dev_00_11\n"
                                                   "/org/bluez/77/hci0/dev_22_33\n";
    mkdir((root_ + "/proc/77").c_str(), 0755);
    std::ofstream(root_ + "/proc/77/stat") << "77 (bluetoothd) S 1 77 77 0 -1\n";
    std::ofstream(root_ + "/home/zazu-zavu/cleaninstall_rebootme") << "";
    std::ofstream(root_ + "/home/zazu-zavu/VQX-Production.cfg", std::ios::app)
        << "[MSD]\nlabel = FRESHVOL\n";
    sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{built_program("vqx-sim")},
                                          std::vector<std::string>{"VQX_ROOT=" + root_});
    EXPECT_EQ(sim_->wait(kStartMs), 2) << log() << sim_->err();
    std::ifstream in(state + "/dbus-send.calls");
    std::string calls(std::istreambuf_iterator<char>(in), {});
    const char *common = "--system --dest=org.bluez /org/bluez/77/hci0 --print-reply ";
    EXPECT_EQ(calls, std::string(common) + "org.bluez.Adapter.ListDevices\n" + common +
                         "org.bluez.Adapter.RemoveDevice objpath:/org/bluez/77/hci0/dev_00_11\n" +
                         common +
                         "org.bluez.Adapter.RemoveDevice objpath:/org/bluez/77/hci0/dev_22_33\n");
    EXPECT_NE(log().find("Exiting with code 2 to request a reboot."), std::string::npos);
    // The mass-storage volume takes the configured label before the reboot.
    EXPECT_NE(log().find(") changing to FRESHVOL."), std::string::npos) << log();
    struct stat st;
    EXPECT_NE(stat((root_ + "/home/zazu-zavu/cleaninstall_rebootme").c_str(), &st), 0);
}

// ---- Wi-Fi (vqx-sim --wifi): hosts over loopback TCP ----

class WiFiTerminal : public Terminal {
protected:
    void TearDown() override
    {
        if (wifi_ >= 0)
            close(wifi_);
        Terminal::TearDown();
    }

    // Lays the terminal out before it first starts, with more lines for its
    // dynamic configuration.
    void lay_out(const std::string &dynamic)
    {
        std::string why;
        ASSERT_EQ(sim_terminal_lay_out(root_, &why), 0) << why;
        std::ofstream(root_ + "/home/zazu-zavu/VQX-Dynamic.cfg", std::ios::app) << dynamic;
    }

    // The port the terminal listens on, once its interface is up.
    std::string wifi_target()
    {
        EXPECT_TRUE(wait_until(
            [&] { return control("wifi") == 0 && answer_.find("ssid=vqx-sim") != std::string::npos; },
            kStartMs))
            << answer_;
        std::string port = answer_.substr(answer_.find("port=") + 5);
        return "127.0.0.1:" + port.substr(0, port.find_first_not_of("0123456789"));
    }

    // A TCP connection to the terminal, tried until it listens; -1 at the end.
    int wifi_connect()
    {
        std::string target = wifi_target();
        int fd = -1;
        wait_until([&] { return (fd = host_open(target)) >= 0; }, kStartMs);
        return fd;
    }

    // The next answer on the Wi-Fi link, unsolicited ones passed over.
    bool wifi_answer(HostAnswer *a, int timeout_ms = 20000)
    {
        while (host_read_answer(wifi_, a, timeout_ms) == HOST_OK)
            if (!a->unsolicited)
                return true;
        return false;
    }

    int wifi_ = -1;
    std::vector<HostAnswer> wifi_unsolicited_;
};

TEST_F(WiFiTerminal, AHostIsAnsweredAndNoPskReachesTheLog)
{
    start({"--wifi"});
    std::string target = wifi_target();
    ASSERT_TRUE(log_shows("Listening on socket")) << log();
    ChildProcess host({built_program("vqx-host"), "--port", target, "D0", "00", "00", "00"});
    EXPECT_EQ(host.wait(20000), 0) << host.out() << host.err();
    EXPECT_NE(host.out().find("\n90 00\n"), std::string::npos) << host.out();
    ASSERT_TRUE(link_up_at(target, &wifi_, &wifi_unsolicited_)) << log();
    HostAnswer a;
    ASSERT_EQ(host_transact(wifi_, {0xD0, 0x00, 0x00, 0x00}, &a, &wifi_unsolicited_, 10000),
              HOST_OK);
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
    EXPECT_FALSE(a.data.empty());
    EXPECT_TRUE(log_shows("Found \"USB_WiFi\" = \"Yes\""));
    std::ifstream cfg(root_ + "/home/zazu-zavu/wifi.cfg");
    std::string line, psk;
    while (std::getline(cfg, line))
        if (line.rfind("psk = ", 0) == 0)
            psk = line.substr(6);
    ASSERT_FALSE(psk.empty());
    EXPECT_EQ(log().find(psk), std::string::npos);
}

// A USB host in a session keeps the link; a Wi-Fi host that writes meanwhile
// waits pending, and is answered once the USB link ends.
TEST_F(WiFiTerminal, UsbAndWiFiHostsAtOnceTheFirstPendingWins)
{
    start({"--wifi"});
    ASSERT_TRUE(log_shows("Listening on socket")) << log();
    ASSERT_TRUE(link_up()) << log();
    wifi_ = wifi_connect();
    ASSERT_GE(wifi_, 0);
    ASSERT_EQ(host_write(wifi_, host_frame(kProbe)), 0);
    HostAnswer a;
    EXPECT_EQ(host_read_answer(wifi_, &a, 1500), HOST_TIMEOUT);
    EXPECT_EQ(command(kProbe).sw1, 0x6D); // USB still served
    ASSERT_EQ(control("cable pull"), 0);
    ASSERT_TRUE(wifi_answer(&a)) << log();
    EXPECT_EQ(a.sw1, 0x6D);
}

// A Wi-Fi host hangs up while its stream waits for more bytes: the stream ends
// at once (the socket says the host has gone), not after its wait for each
// piece of data, and sends nothing. Each host that connects after it gets its
// greeting and its own answers only, none of another connection's, and the
// file holds the first host's bytes.
TEST_F(WiFiTerminal, AHostThatHangsUpWhileItsStreamWaitsLeavesLaterHostsTheirOwnAnswers)
{
    start({"--wifi"});
    ASSERT_TRUE(log_shows("Listening on socket")) << log();
    const std::string target = wifi_target();
    ASSERT_TRUE(link_up_at(target, &wifi_, &wifi_unsolicited_)) << log();
    HostAnswer a;
    ASSERT_EQ(host_transact(wifi_, {0xD0, 0x00, 0x00, 0x00}, &a, nullptr, 10000), HOST_OK);
    const std::string serial = serial_of(a);
    ASSERT_FALSE(serial.empty());
    ASSERT_EQ(host_transact(wifi_, select_temporary("HUNGUP.BIN"), &a, nullptr, 10000), HOST_OK);
    ASSERT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
    Bytes sent(1000);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = (uint8_t)(i * 5 + 3);
    ASSERT_EQ(host_write(wifi_, stream_of(sent)), HOST_OK);
    const std::string file = root_ + "/home/zazu-zavu/VQXtempfiles/HUNGUP.BIN";
    ASSERT_TRUE(wait_until([&] { return file_bytes(file).size() >= sent.size(); }, 10000))
        << log();

    close(wifi_);
    wifi_ = -1;
    // Far less than the stream's 30 s wait for its next bytes.
    EXPECT_TRUE(log_shows("The host left the stream after 1000 bytes", 1, 5000)) << log();
    for (int host = 0; host < 3; host++) {
        SCOPED_TRACE("host " + std::to_string(host));
        int fd = wifi_connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(host_write(fd, host_frame({0xD0, 0x00, 0x00, 0x00})), HOST_OK);
        std::vector<HostAnswer> before;
        int got = answer_after_unsolicited(fd, &a, &before);
        close(fd);
        ASSERT_EQ(got, HOST_OK) << log();
        EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000) << log();
        EXPECT_EQ(serial_of(a), serial);
        for (const HostAnswer &u : before) // the greeting alone
            EXPECT_NE(std::string(u.data.begin(), u.data.end()).find("Device powered on"),
                      std::string::npos)
                << to_hex_of(u.data);
    }
    EXPECT_EQ(to_hex_of(file_bytes(file)), to_hex_of(sent)) << log();
}

// With reporting on for Wi-Fi, a Wi-Fi host that waits while USB is active
// gets the link status report, saying another link is active.
TEST_F(WiFiTerminal, TheLinkStatusReportReachesAWaitingWiFiHost)
{
    lay_out("[comms_status_reporting]\nwifi = true\nperiod = 250\n");
    start({"--wifi"});
    ASSERT_TRUE(log_shows("Listening on socket")) << log();
    ASSERT_TRUE(link_up()) << log();
    wifi_ = wifi_connect();
    ASSERT_GE(wifi_, 0);
    HostBlockIn block;
    ASSERT_EQ(host_read_block(wifi_, &block, 20000), HOST_OK) << log();
    Bytes inf = {0xE6, 0x05, 0xDF, 0xAD, 0x06, 0x01, 0x00, 0x90, 0x00};
    EXPECT_EQ(block.inf, inf);
}

// The link quality reaches the idle screen: a weaker signal redraws its Wi-Fi
// bars, and so does a stronger one again.
TEST_F(WiFiTerminal, TheIdleScreenShowsTheSignalStrength)
{
    start({"--wifi"});
    ASSERT_TRUE(log_shows("Listening on socket")) << log();
    ASSERT_TRUE(wait_until([&] { return !picture().empty(); }, kStartMs));
    std::string before = picture();
    ASSERT_EQ(control("wifi signal 10"), 0);
    ASSERT_TRUE(picture_is(before, false)) << log();
    std::string weak = picture();
    ASSERT_EQ(control("wifi signal 100"), 0);
    EXPECT_TRUE(picture_is(weak, false)) << log();
}

// Without wifi.cfg the Wi-Fi stays unconfigured, which no key can change:
// the terminal serves USB, answers the comms key and ends on SIGTERM.
TEST_F(WiFiTerminal, WithoutSettingsUsbServesAndSigtermEndsIt)
{
    start({"--wifi"});
    ASSERT_TRUE(log_shows("Initialised Wi-Fi comms")) << log();
    sim_->kill(SIGTERM);
    ASSERT_EQ(sim_->wait(kStartMs), 0) << log();
    ASSERT_EQ(unlink((root_ + "/home/zazu-zavu/wifi.cfg").c_str()), 0);
    start(); // the profile keeps Wi-Fi
    ASSERT_TRUE(log_shows("State reported UNCONFIGURED...")) << log();
    ASSERT_EQ(control("key stroke down"), 0);
    EXPECT_TRUE(log_shows("Unhandled signal 104 in state 2")) << log(); // the key's cancel
    ASSERT_TRUE(link_up()) << log();
    sim_->kill(SIGTERM);
    EXPECT_EQ(sim_->wait(10000), 0) << log();
}

// Holding the comms key shows the Wi-Fi configuration; Enter then restarts
// the interface (stopped, then started again).
TEST_F(WiFiTerminal, TheCommsKeyShowsTheConfigurationAndEnterRestartsTheInterface)
{
    lay_out("[bluetooth_commskey]\nstart_keydowntime = 300\nstart_keyreleasetime = 5000\n");
    start({"--wifi"});
    wifi_target();
    ASSERT_TRUE(log_shows("Listening on socket")) << log();
    ASSERT_TRUE(wait_until([&] { return !picture().empty(); }, kStartMs));
    std::string idle = picture();
    // Held 2 s: past the 300 ms that start the menu, well inside the window
    // for its release.
    ASSERT_EQ(control("key press down"), 0);
    usleep(2000 * 1000);
    ASSERT_EQ(control("key release down"), 0);
    ASSERT_TRUE(picture_is(idle, false)) << log();
    ASSERT_EQ(control("key stroke enter"), 0);
    ASSERT_TRUE(log_shows("Got key ENT while showing Wi-Fi config")) << log();
    ASSERT_TRUE(log_shows("start wifi: 0", 2)) << log();
    std::ifstream in(root_ + "/var/lib/vqx-sim/tavix-net.calls");
    std::string calls(std::istreambuf_iterator<char>(in), {});
    size_t stop = calls.find("--stop-wifi-if wifi.conf");
    ASSERT_NE(stop, std::string::npos) << calls;
    EXPECT_NE(calls.find("--start-wifi-if wifi.conf", stop), std::string::npos) << calls;
}

} // namespace

namespace {

// An edited emv.cfg goes to the terminal with vqx-host --put and is installed
// with D0 00 01 00: its revision shows in D0 01 and the date marker of the
// daily split is gone. A refused one is logged with its line, and the
// installed revision stays.
TEST_F(Terminal, EmvConfigurationPutAndInstalled)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    const std::string marker = root_ + "/home/zazu-zavu/emvl2config.date";
    std::ofstream(marker) << "\x24\x06\x01";
    std::ifstream laid_out(root_ + "/home/zazu-zavu/emvconfig/emv.cfg");
    std::string cfg(std::istreambuf_iterator<char>(laid_out), {});
    ASSERT_NE(cfg.find("$Revision: 1.0 $"), std::string::npos);

    auto put_and_install = [&](const std::string &text) {
        std::string local = root_ + "/tmp/emv-edited.cfg";
        std::ofstream(local) << text;
        close(host_); // the tool has the link to itself
        host_ = -1;
        ChildProcess put({built_program("vqx-host"), "--port", root_ + "/host/ttyGS0",
                          "--timeout", "30000", "--put", local, "emv.cfg"});
        EXPECT_EQ(put.wait(20000), 0) << put.out() << put.err() << log();
        EXPECT_TRUE(link_up());
        EXPECT_EQ(command({0xD0, 0x00, 0x01, 0x00}).sw1, 0x90);
    };
    auto listed_revision = [&]() {
        HostAnswer a = command({0xD0, 0x01, 0x00, 0x00});
        std::string text = text_of(a);
        size_t at = text.find("emv.cfg");
        return at == std::string::npos ? std::string() : text.substr(at, 20);
    };

    std::string edited = cfg;
    edited.replace(edited.find("$Revision: 1.0 $"), 16, "$Revision: 1.1 $");
    put_and_install(edited + "9F1B=00002710\n");
    EXPECT_NE(listed_revision().find("1.1"), std::string::npos) << listed_revision();
    EXPECT_FALSE(std::ifstream(marker).good());

    std::ofstream(marker) << "\x24\x06\x01";
    std::string bad = edited;
    bad.replace(bad.find("$Revision: 1.1 $"), 16, "$Revision: 1.2 $");
    put_and_install(bad + "RID=A000000999\n");
    EXPECT_TRUE(log_shows("Refused emv.cfg at line")) << log();
    EXPECT_NE(listed_revision().find("1.1"), std::string::npos) << listed_revision();
    EXPECT_TRUE(std::ifstream(marker).good());
}

// A file put in the persistent folder, in one stream or in blocks, comes back
// whole with --get.
TEST_F(Terminal, FilesPutAndGotBack)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    close(host_);
    host_ = -1;
    std::string data;
    for (int i = 0; i < 40000; i++)
        data += (char)(i * 7 + i / 256);
    std::string local = root_ + "/tmp/blob.bin";
    std::ofstream(local, std::ios::binary) << data;
    for (const char *mode : {"--put", "--blocks"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> put = {built_program("vqx-host"), "--port",
                                        root_ + "/host/ttyGS0", "--timeout", "30000",
                                        "--persistent"};
        if (std::string(mode) == "--blocks")
            put.push_back("--blocks");
        for (const char *a : {"--put", local.c_str(), "blob.bin"})
            put.push_back(a);
        ChildProcess p(put);
        ASSERT_EQ(p.wait(60000), 0) << p.out() << p.err() << log();
        std::string back = root_ + "/tmp/back.bin";
        unlink(back.c_str());
        ChildProcess g({built_program("vqx-host"), "--port", root_ + "/host/ttyGS0",
                        "--timeout", "30000", "--persistent", "--get", "blob.bin", back});
        ASSERT_EQ(g.wait(60000), 0) << g.out() << g.err() << log();
        std::ifstream in(back, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
    }
    ChildProcess missing({built_program("vqx-host"), "--port", root_ + "/host/ttyGS0",
                          "--get", "none.bin", root_ + "/tmp/none.bin"});
    EXPECT_EQ(missing.wait(20000), 1);
    EXPECT_FALSE(std::ifstream(root_ + "/tmp/none.bin").good());
}

// A host that leaves in the middle of a stream: it selects a file of the
// temporary folder, announces 4096 bytes, sends 1,000 and closes its end of
// the port. The stream fails at once, so the next host's command, sent while
// the stream would still be waiting for its bytes, gets its own answer and
// none of its bytes lands in the file.
TEST_F(Terminal, AHostThatLeavesInTheMiddleOfAStreamLeavesTheNextHostItsExchange)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    // D0 00 00 00 answered on an undisturbed link, the answer the second host
    // must get.
    HostAnswer expected = command({0xD0, 0x00, 0x00, 0x00});
    ASSERT_EQ(expected.sw1 << 8 | expected.sw2, 0x9000);
    const Bytes serial_tag = {0x9F, 0x1E};
    auto tag = std::search(expected.data.begin(), expected.data.end(), serial_tag.begin(),
                           serial_tag.end());
    ASSERT_TRUE(tag + 2 < expected.data.end() && tag + 3 + tag[2] <= expected.data.end())
        << to_hex_of(expected.data);
    const std::string serial(tag + 3, tag + 3 + tag[2]);

    Bytes select = {0x00, 0xA4, 0x01, 0x00, 0x08, 'L', 'E', 'F', 'T', '.', 'B', 'I', 'N'};
    HostAnswer selected = command(select);
    ASSERT_EQ(selected.sw1 << 8 | selected.sw2, 0x9000);
    // Offset 0, size 4096, a wait of 3 s for each piece of data: long enough
    // for the second host to come while the stream still waits.
    Bytes stream = {0x00, 0xD7, 0x01, 0x00, 0x16, 0xE0, 0x14,
                    0xDF, 0xA3, 0x01, 0x03, 0x00, 0x00, 0x00,
                    0xDF, 0xA3, 0x02, 0x03, 0x00, 0x10, 0x00,
                    0xDF, 0xA3, 0x03, 0x02, 0x01, 0x2C};
    Bytes sent(1000);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = (uint8_t)(i * 7 + i / 256 + 1);
    Bytes block = host_frame(stream);
    block.insert(block.end(), sent.begin(), sent.end());
    ASSERT_EQ(host_write(host_, block), HOST_OK);
    close(host_);
    host_ = -1;

    // The next host comes 50 ms later, as a point of sale that reconnects
    // does; the gap is the one the fault was seen with, not a wait for an
    // event.
    usleep(50 * 1000);
    ChildProcess next({built_program("vqx-host"), "--port", root_ + "/host/ttyGS0", "--timeout",
                       "20000", "D0", "00", "00", "00"});
    ASSERT_EQ(next.wait(40000), 0) << next.out() << next.err() << log();
    // What the port held before the command (the failed stream's answer) is
    // shown as stale; the answer after the command is D0 00's own: 90 00 and
    // the terminal's serial number.
    const std::string out = next.out(), echo = "> D0 00 00 00\n";
    size_t sent_at = out.find(echo);
    ASSERT_NE(sent_at, std::string::npos) << out;
    std::string answer = out.substr(sent_at + echo.size());
    EXPECT_EQ(answer.rfind("90 00\n", 0), 0u) << out << log();
    EXPECT_NE(answer.find("\"" + serial + "\""), std::string::npos) << out;

    std::ifstream in(root_ + "/home/zazu-zavu/VQXtempfiles/LEFT.BIN", std::ios::binary);
    Bytes kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(to_hex_of(kept), to_hex_of(sent)) << log();
}

// A host leaves in the middle of a stream, once the terminal has taken its
// bytes, and the next host opens the port at once: raw, with no pause, as a
// point of sale that reopens its port may. The terminal still sees the first
// host go however soon the next one opened: the next host's block is not taken
// for file data, it gets its own answer and nothing else (no answer to the
// stream of the host that left), and the file holds the first host's bytes.
// Each next host is the one that leaves in the next round.
TEST_F(Terminal, AHostThatOpensThePortAtOnceAfterAnotherLeftMidStreamGetsItsOwnAnswer)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    const std::string serial = serial_of(command({0xD0, 0x00, 0x00, 0x00}));
    ASSERT_FALSE(serial.empty());
    const std::string port = root_ + "/host/ttyGS0";
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "LEFT" + std::to_string(round) + ".BIN";
        HostAnswer selected = command(select_temporary(name));
        ASSERT_EQ(selected.sw1 << 8 | selected.sw2, 0x9000);
        Bytes sent(1000);
        for (size_t i = 0; i < sent.size(); i++)
            sent[i] = (uint8_t)(i * 7 + round + 1);
        ASSERT_EQ(host_write(host_, stream_of(sent)), HOST_OK);
        const std::string file = root_ + "/home/zazu-zavu/VQXtempfiles/" + name;
        ASSERT_TRUE(wait_until([&] { return file_bytes(file).size() >= sent.size(); }, 10000))
            << log();

        close(host_);
        host_ = host_open(port);
        ASSERT_GE(host_, 0);
        ASSERT_EQ(host_write(host_, host_frame({0xD0, 0x00, 0x00, 0x00})), HOST_OK);
        HostAnswer a;
        std::vector<HostAnswer> before;
        ASSERT_EQ(answer_after_unsolicited(host_, &a, &before), HOST_OK) << log();
        EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000) << log();
        EXPECT_EQ(serial_of(a), serial);
        EXPECT_TRUE(before.empty());
        EXPECT_EQ(host_read_answer(host_, &a, 300), HOST_TIMEOUT) << "an answer not asked for";
        EXPECT_EQ(to_hex_of(file_bytes(file)), to_hex_of(sent)) << log();
    }
    EXPECT_TRUE(log_shows("The host left the stream after 1000 bytes", 5)) << log();
}

} // namespace

namespace {

// The value of tag in the template EE of a short answer (one-byte lengths), or
// empty.
Bytes ee_value(const HostAnswer &a, const Bytes &tag)
{
    const Bytes &d = a.data;
    if (d.size() < 2 || d[0] != 0xEE)
        return {};
    for (size_t at = 2; at + tag.size() + 1 <= d.size();) {
        bool match = std::equal(tag.begin(), tag.end(), d.begin() + (long)at);
        size_t t = at + 1;
        while ((d[at] & 0x1F) == 0x1F && t < d.size() && (d[t] & 0x80))
            t++;
        if ((d[at] & 0x1F) == 0x1F)
            t++;
        if (t >= d.size())
            return {};
        size_t len = d[t], value = t + 1;
        if (value + len > d.size())
            return {};
        if (match)
            return Bytes(d.begin() + (long)value, d.begin() + (long)(value + len));
        at = value + len;
    }
    return {};
}

// Key injection as an integrator runs it: scripts/inject-test-keys against the
// running terminal, with vqx-host and vqx-keyinject. E0 shows the first phase
// (01) and then both DUKPT keys (06); the injected SRED key is the test BDK's,
// as the MAC of an uploaded file shows (E4 accepts a MAC made from the BDK at
// the KSN E5 names, and refuses it with one bit changed), and so does E3's
// DFAE02 of a PAN put into the pool before the keys came.
TEST_F(Terminal, TestKeysInjectedThroughTheHostLink)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    EXPECT_EQ(to_hex_of(command({0xEE, 0xE0, 0x00, 0x00}).data), "E105DFAE010100");
    // A PAN in the TLV pool while the terminal has no SRED key yet.
    const Bytes pan = {0x47, 0x61, 0x73, 0x90, 0x01, 0x01, 0x00, 0x10};
    Bytes put_pan = {0x00, 0xDA, 0x00, 0x5A, 0x08};
    put_pan.insert(put_pan.end(), pan.begin(), pan.end());
    EXPECT_EQ(command(put_pan).sw1, 0x90);
    close(host_);
    host_ = -1;
    ChildProcess script({std::string(VQX_SOURCE_DIR) + "/scripts/inject-test-keys", root_,
                         VQX_BINARY_DIR});
    ASSERT_EQ(script.wait(240000), 0) << script.out() << script.err() << log();
    std::string out = script.out();
    size_t e1 = out.find("> EE E1 00 00\n90 00");
    ASSERT_NE(e1, std::string::npos) << out;
    EXPECT_NE(out.find("DF AE 01 (1): 01", e1), std::string::npos) << out;
    EXPECT_NE(out.find("DF AE 01 (1): 06"), std::string::npos) << out;

    const std::string content = "host parameters 1\n";
    std::string local = root_ + "/tmp/params.cfg";
    std::ofstream(local) << content;
    ChildProcess put({built_program("vqx-host"), "--port", root_ + "/host/ttyGS0", "--timeout",
                      "30000", "--put", local, "params.cfg"});
    ASSERT_EQ(put.wait(60000), 0) << put.out() << put.err();
    ASSERT_TRUE(link_up()) << log();
    Bytes ksn = ee_value(command({0xEE, 0xE5, 0x00, 0x00}), {0xDF, 0xAE, 0x03});
    ASSERT_EQ(ksn.size(), 10u);
    EXPECT_EQ(to_hex_of(Bytes(ksn.begin(), ksn.begin() + 7)), "FFFF9876543210");
    dukpt_oracle::Key key = dukpt_oracle::mac_key(dukpt_oracle::transaction_key(
        dukpt_oracle::key_of("0123456789ABCDEFFEDCBA9876543210"), ksn));
    Bytes mac = dukpt_oracle::retail_mac(key, Bytes(content.begin(), content.end()));
    ASSERT_EQ(mac.size(), 8u);
    for (uint8_t flip : {0x00, 0x01}) {
        Bytes m = mac;
        m[0] ^= flip;
        Bytes request = {0xEE, 0xE4, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x84, 0x0A};
        request.insert(request.end(), {'p', 'a', 'r', 'a', 'm', 's', '.', 'c', 'f', 'g'});
        request.insert(request.end(), {0xDF, 0xAE, 0x06, 0x08});
        request.insert(request.end(), m.begin(), m.end());
        request[4] = (uint8_t)(request.size() - 5);
        request[6] = (uint8_t)(request.size() - 7);
        HostAnswer a = command(request);
        EXPECT_EQ(a.sw1, 0x90);
        EXPECT_EQ(to_hex_of(ee_value(a, {0xDF, 0xAE, 0x07})), flip ? "00" : "01");
    }
    // The PAN comes back encrypted under the BDK's key at the KSN given; the
    // tests' own DUKPT and vqx-p2pe both open it.
    HostAnswer e3 = command({0xEE, 0xE3, 0x00, 0x00, 0x01, 0x5A});
    ASSERT_EQ(e3.sw1, 0x90);
    Bytes cipher = ee_value(e3, {0xDF, 0xAE, 0x02});
    Bytes e3_ksn = ee_value(e3, {0xDF, 0xAE, 0x03});
    ASSERT_EQ(e3_ksn.size(), 10u);
    dukpt_oracle::Key data_key = dukpt_oracle::data_key(dukpt_oracle::transaction_key(
        dukpt_oracle::key_of("0123456789ABCDEFFEDCBA9876543210"), e3_ksn));
    EXPECT_EQ(to_hex_of(dukpt_oracle::tdes_cbc(data_key, cipher, false)),
              "5A084761739001010010000000000000");
    ChildProcess p2pe({built_program("vqx-p2pe"), "--bdk", "0123456789ABCDEFFEDCBA9876543210",
                       "--ksn", to_hex_of(e3_ksn), to_hex_of(cipher)});
    ASSERT_EQ(p2pe.wait(20000), 0) << p2pe.err();
    EXPECT_NE(p2pe.out().find("5A (8): 47 61 73 90 01 01 00 10\n"), std::string::npos)
        << p2pe.out();
    // The date-signing key came with the package.
    HostAnswer signed_date = command({0xEE, 0x1A, 0x00, 0x00});
    EXPECT_EQ(signed_date.sw1, 0x90);
    EXPECT_NE(to_hex_of(signed_date.data).find("DFAE1A820100"), std::string::npos);
}

// ---- display and print commands (class D2) ----

// A marked-up UTF-8 text sent with vqx-host --text shows as the golden
// picture; a composed screen with a flashing area changes the picture back
// and forth on its own.
TEST_F(Terminal, TextsAndComposedScreensReachTheScreen)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    close(host_); // the tool has the link to itself, and brings it up again after this host
    host_ = -1;
    ChildProcess host({built_program("vqx-host"), "--port", root_ + "/host/ttyGS0", "--wait-link",
                       "20000", "D2", "01", "00", "80", "--text", "\\x02" "centre\\x03" "Caf\xC3\xA9\\nPAID 12.50"});
    ASSERT_EQ(host.wait(20000), 0) << host.err();
    EXPECT_NE(host.out().find("\n90 00\n"), std::string::npos) << host.out();
    std::ifstream golden(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/screens/d2-text.png",
                         std::ios::binary);
    const std::string want(std::istreambuf_iterator<char>(golden), {});
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(picture_is(want)) << "see " << root_ << "/sim/screen.png";
    ASSERT_TRUE(link_up()) << log(); // the test's own host again

    // "Flash" at 10, 20; the band 0,0 to 131,15 flashing 50 ms each way.
    const std::string text = "Flash";
    Bytes items = {0xDF, 0xAC, 0x01, 0x04, 0x00, 0x0A, 0x00, 0x14,
                   0xDF, 0xAC, 0x02, (uint8_t)text.size()};
    items.insert(items.end(), text.begin(), text.end());
    for (uint8_t b : {0xDF, 0xAC, 0x04, 0x02, 0x00, 0x32, 0xDF, 0xAC, 0x07, 0x08, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x83, 0x00, 0x0F})
        items.push_back(b);
    Bytes apdu = {0xD2, 0x20, 0x00, 0x00, (uint8_t)(items.size() + 2), 0xE0,
                  (uint8_t)items.size()};
    apdu.insert(apdu.end(), items.begin(), items.end());
    HostAnswer a = command(apdu);
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
    ASSERT_TRUE(picture_is(want, false));
    const std::string first = picture();
    EXPECT_TRUE(picture_is(first, false)) << "no flash";
    EXPECT_TRUE(picture_is(first)) << "the flash did not come back";
}

// An amount entry: E0 { DFA206 prompts 1, 2, 0; DFA207 6 and 2 digits; 123.45
// GBP on line 1 }, whose first prompt shows "Enter amount".
const Bytes kAmountEntry = {0xD2, 0x04, 0x00, 0x00, 0x29, 0xE0, 0x27, 0xDF, 0xA2, 0x06, 0x06,
                            0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0xDF, 0xA2, 0x07, 0x02, 0x06,
                            0x02, 0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x5F,
                            0x2A, 0x02, 0x08, 0x26, 0x5F, 0x36, 0x01, 0x02, 0xDF, 0xA2, 0x0E,
                            0x01, 0x01};

// The prompt and currency files the amount entry reads, under root.
void write_amount_entry_files(const std::string &root)
{
    std::ofstream(root + "/usr/local/zazu-zavu/prompts.txt") << "Enter amount\nPlease\n";
    std::ofstream(root + "/usr/local/zazu-zavu/numeric-entry.cfg")
        << "[Num_Entry_Currency_Symbol]\n826 = A3\n";
}

// An amount entry answered with keys through the control socket, cancelled,
// and ended by the host's abort, with other commands busy meanwhile.
TEST_F(Terminal, AmountEntryAnswersTheKeysTyped)
{
    start();
    write_amount_entry_files(root_);
    ASSERT_TRUE(link_up()) << log();
    const Bytes &entry = kAmountEntry;
    ASSERT_EQ(entry.size(), 0x29u + 5);
    auto shown = [&] {
        std::string l = log();
        int n = 0;
        for (size_t at = l.find("Enter amount"); at != std::string::npos;
             at = l.find("Enter amount", at + 1))
            n++;
        return n;
    };
    // Sends the entry and waits until its screen is up.
    auto begin = [&] {
        const int before = shown();
        EXPECT_EQ(host_write(host_, host_frame(entry)), 0);
        return wait_until([&] { return shown() > before; }, 20000);
    };
    auto answer = [&] {
        HostAnswer a;
        EXPECT_EQ(host_read_answer(host_, &a, 20000), HOST_OK);
        return a;
    };

    ASSERT_TRUE(begin()) << log();
    for (const char *key : {"1", "2", "3", "4", "enter"})
        ASSERT_EQ(control(std::string("key ") + key), 0) << answer_;
    HostAnswer a = answer();
    EXPECT_EQ(to_hex_of(a.data), "E109DFA20805" + to_hex_of(Bytes{'1', '2', '.', '3', '4'}));
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);

    ASSERT_TRUE(begin()) << log();
    ASSERT_EQ(control("key cancel"), 0);
    a = answer();
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9F41);

    ASSERT_TRUE(begin()) << log();
    a = command({0xD0, 0x01, 0x00, 0x00});
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9FFF);
    a = command({0xD0, 0xFF, 0x00, 0x00});
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
    a = answer();
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9F41);
}

// A receipt spooled (a text, then a logo with A3 P1 2) prints on the paper
// once its commands were answered; C2 blinks a contactless LED.
TEST_F(Terminal, AReceiptSpooledPrintsAndTheContactlessLedBlinks)
{
    start({"--printer"});
    ASSERT_TRUE(link_up()) << log();
    ASSERT_EQ(control("dock attach"), 0) << answer_;
    Bmp logo;
    logo.width = 64;
    logo.height = 16;
    logo.index = [](int x, int y) { return (x / 8 + y / 8) % 2; };
    std::ofstream(root_ + "/tmp/logo.bmp", std::ios::binary) << logo.bytes();
    const std::string text = "\x02" "centre\x03" "PAID 12.50\nThank you";
    Bytes spool = {0xD2, 0xA3, 0x00, 0x00, (uint8_t)text.size()};
    spool.insert(spool.end(), text.begin(), text.end());
    // The printer is docked once the dock charges the terminal.
    ASSERT_TRUE(wait_until(
        [&] { return control("dock") == 0 && answer_.find("charging on") != std::string::npos; },
        kStartMs))
        << answer_;
    HostAnswer a = command(spool);
    ASSERT_EQ(a.sw1 << 8 | a.sw2, 0x9000) << to_hex_of(a.data);
    const std::string path = "/tmp/logo.bmp";
    Bytes start_printing = {0xD2, 0xA3, 0x02, 0x01, (uint8_t)path.size()};
    start_printing.insert(start_printing.end(), path.begin(), path.end());
    a = command(start_printing);
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000) << to_hex_of(a.data);
    EXPECT_TRUE(wait_until(
        [&] {
            int rows = 0;
            return control("paper") == 0 &&
                   sscanf(answer_.c_str(), "ok %*s rows %d", &rows) == 1 && rows > 0;
        },
        kStartMs))
        << answer_;
    struct stat st;
    EXPECT_TRUE(wait_until([&] { return stat((root_ + "/sim/paper.png").c_str(), &st) == 0; },
                           kStartMs));

    a = command({0xD2, 0xC2, 0x01, 0x00});
    EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
    auto led9 = [&](const std::string &brightness) {
        return wait_until(
            [&] {
                if (control("leds") != 0)
                    return false;
                size_t at = answer_.find("CONLESS1=");
                if (at == std::string::npos)
                    return false;
                at += 9;
                return answer_.substr(at, answer_.find_first_of(" \n/", at) - at) == brightness;
            },
            20000);
    };
    EXPECT_TRUE(led9("255")) << answer_;
    EXPECT_TRUE(led9("0")) << answer_;
    EXPECT_TRUE(led9("255")) << answer_;
}

// ---- Bluetooth (vqx-sim --bluetooth): hosts as devices on the stand-in adapter ----

class BluetoothTerminal : public Terminal {
protected:
    static constexpr const char *kDevice = "02:00:00:00:00:01";
    bool bitmap_ = false; // the prompts configured as images

    // Starts unpaired, which enters pairing.
    void start_pairing()
    {
        start({"--bluetooth"});
        ASSERT_TRUE(log_shows("initialise pairing")) << log();
    }
    // Pairs the host's device with the passkey confirmed on the screen.
    void pair()
    {
        start_pairing();
        ASSERT_TRUE(wait_until([&] { return control(std::string("bt pair ") + kDevice + " 123456") == 0; },
                               kStartMs))
            << answer_;
        EXPECT_EQ(answer_, "ok passkey=123456\n");
        const std::string want = golden(bitmap_ ? "bt-passkey-bitmap.png" : "bt-passkey.png");
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(picture_is(want)) << "see " << root_ << "/sim/screen.png";
        ASSERT_EQ(control("key enter"), 0);
        if (bitmap_) {
            EXPECT_TRUE(picture_is(golden("bt-passkey-ok-bitmap.png")));
        }
        ASSERT_TRUE(log_shows("exit pairing")) << log();
        ASSERT_EQ(control("bt"), 0);
        EXPECT_NE(answer_.find(std::string("paired=") + kDevice), std::string::npos) << answer_;
    }
    // Runs vqx-host with the arguments until it succeeds (the terminal may
    // still be taking the link down after an earlier host): its output, and
    // its last exit code in *code.
    std::string host(const std::vector<std::string> &args, int *code, int tries = 20)
    {
        std::vector<std::string> argv = {built_program("vqx-host")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        for (int i = 0; i < tries; ++i) {
            ChildProcess tool(argv);
            *code = tool.wait(60000);
            out = tool.out() + tool.err();
            if (*code == 0)
                break;
            wait_until([] { return false; }, 200);
        }
        return out;
    }
    std::string channel(int n) const { return root_ + "/host/rfcomm-" + std::to_string(n); }
    static std::string golden(const char *name)
    {
        std::ifstream in(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/screens/" + name,
                         std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(BluetoothTerminal, TheConfigurationListsBluetooth)
{
    start({"--bluetooth"});
    EXPECT_TRUE(log_shows("Found \"USB_Bluetooth\" = \"LM506-0516\"")) << log();
    std::string profile = read_file_text(root_ + "/sim/terminal.ini");
    profile.erase(std::remove(profile.begin(), profile.end(), ' '), profile.end());
    EXPECT_NE(profile.find("\nbluetooth=1"), std::string::npos) << profile;
    // The adapter switched off and on through the control socket.
    ASSERT_EQ(control("bt adapter off"), 0) << answer_;
    ASSERT_EQ(control("bt"), 0);
    EXPECT_EQ(answer_.rfind("ok adapter=off ", 0), 0u) << answer_;
    ASSERT_EQ(control("bt adapter on"), 0) << answer_;
    ASSERT_EQ(control("bt"), 0);
    EXPECT_EQ(answer_.rfind("ok adapter=on ", 0), 0u) << answer_;
    EXPECT_NE(control("bt adapter sideways"), 0);
    EXPECT_NE(control("bt pair 02-00-00-00-00-01"), 0);
    EXPECT_NE(answer_.find("six hexadecimal pairs"), std::string::npos) << answer_;
}

TEST_F(BluetoothTerminal, APairedHostIsAnsweredAndAnotherDeviceRefused)
{
    pair();
    int code = -1;
    std::string out = host({"--port", channel(1), "D0", "00", "00", "00"}, &code);
    EXPECT_EQ(code, 0) << out << log();
    EXPECT_NE(out.find("\n90 00\n"), std::string::npos) << out;
    out = host({"--port", channel(1), "--bt-address", "02:00:00:00:00:02", "--timeout", "3000",
                "D0", "00", "00", "00"},
               &code, 1);
    EXPECT_NE(code, 0) << out;
    EXPECT_EQ(out.find("\n90 00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("the terminal refused the device 02:00:00:00:00:02"), std::string::npos)
        << out;
    // Pairing is over: the agent is gone.
    EXPECT_NE(control("bt pair 02:00:00:00:00:03"), 0);
    EXPECT_NE(answer_.find("not pairing"), std::string::npos) << answer_;
}

// A file through class 00 byte for byte, twice: the host that hung up after
// the first finds the terminal listening again.
TEST_F(BluetoothTerminal, A64KiBFileGoesBothWaysByteExact)
{
    pair();
    std::string local = root_ + "/tmp/e2e-64k.bin";
    std::string back = root_ + "/tmp/e2e-64k.back";
    std::string bytes(65536, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (char)((i * 131 + (i >> 8)) & 0xFF);
    std::ofstream(local, std::ios::binary) << bytes;
    int code = -1;
    std::string out = host({"--port", channel(1), "--put", local, "big.bin"}, &code);
    ASSERT_EQ(code, 0) << out << log();
    out = host({"--port", channel(1), "--get", "big.bin", back}, &code);
    ASSERT_EQ(code, 0) << out << log();
    EXPECT_TRUE(read_file_text(back) == bytes);
}

// A phone on the accessory protocol, in either version, carries a host's
// commands and a 64 KiB file both ways.
TEST_F(BluetoothTerminal, HostsOverIap2AndIap1AreAnswered)
{
    pair();
    std::string local = root_ + "/tmp/e2e-iap.bin";
    std::string bytes(65536, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (char)((i * 7 + (i >> 9)) & 0xFF);
    std::ofstream(local, std::ios::binary) << bytes;
    for (const char *version : {"2", "1"}) {
        SCOPED_TRACE(std::string("iAP ") + version);
        const std::vector<std::string> iap = {"--port", channel(14), "--iap", version, "--timeout",
                                              "20000"};
        auto with = [&](std::vector<std::string> more) {
            more.insert(more.begin(), iap.begin(), iap.end());
            return more;
        };
        int code = -1;
        std::string out = host(with({"D0", "00", "00", "00"}), &code);
        EXPECT_EQ(code, 0) << out << log();
        EXPECT_NE(out.find("\n90 00\n"), std::string::npos) << out;
        std::string back = local + version;
        out = host(with({"--put", local, "iap.bin"}), &code);
        ASSERT_EQ(code, 0) << out << log();
        out = host(with({"--get", "iap.bin", back}), &code);
        ASSERT_EQ(code, 0) << out << log();
        EXPECT_TRUE(read_file_text(back) == bytes);
    }
}

// Phones of either version one after another on one terminal: a phone
// without iAP2 leaves the next phone's link in iAP2.
TEST_F(BluetoothTerminal, Iap1ThenIap2ThenIap1PhonesAreAnswered)
{
    pair();
    for (const char *version : {"1", "2", "1"}) {
        SCOPED_TRACE(std::string("iAP ") + version);
        int code = -1;
        std::string out = host({"--port", channel(14), "--iap", version, "--timeout", "20000",
                                "D0", "00", "00", "00"},
                               &code, 3);
        EXPECT_EQ(code, 0) << out << log();
        EXPECT_NE(out.find("\n90 00\n"), std::string::npos) << out;
    }
}

// The daemon killed: the watchdog takes the worker through unavailable,
// starts the daemon again, and a host is served again.
TEST_F(BluetoothTerminal, TheWatchdogRestartsADeadDaemon)
{
    pair();
    ASSERT_EQ(control("bt kill-daemon"), 0) << answer_;
    ASSERT_TRUE(log_shows("Bluetooth daemon died, restarting comms")) << log();
    ASSERT_TRUE(wait_until([&] { return control("bt") == 0 && answer_.find("daemon=none") == std::string::npos; },
                           kStartMs));
    int code = -1;
    std::string out = host({"--port", channel(1), "D0", "00", "00", "00"}, &code);
    EXPECT_EQ(code, 0) << out << log();
}

// An adapter switched off drops its links, as a terminal's does: a host on
// the serial channel sees its link close, neither channel is there to answer
// a host until the adapter is on again, and then a host is served again.
TEST_F(BluetoothTerminal, AnAdapterSwitchedOffDropsItsLinks)
{
    pair();
    // The channel's file shows once the terminal listens on it again.
    struct stat listening;
    ASSERT_TRUE(wait_until([&] { return stat(channel(1).c_str(), &listening) == 0; }, kStartMs))
        << log();
    ChildProcess listener({built_program("vqx-host"), "--port", channel(1), "--timeout", "20000",
                           "--listen", "D0", "00", "00", "00"});
    ASSERT_TRUE(wait_until([&] { return listener.out().find("\n90 00\n") != std::string::npos; },
                           kStartMs))
        << listener.out() << listener.err() << log();
    ASSERT_EQ(control("bt adapter off"), 0) << answer_;
    EXPECT_EQ(listener.wait(10000), 0) << listener.err();
    EXPECT_NE(listener.out().find("link closed"), std::string::npos) << listener.out();
    const std::vector<std::string> hosts[] = {
        {"--port", channel(1), "--timeout", "3000", "D0", "00", "00", "00"},
        {"--port", channel(14), "--iap", "2", "--timeout", "3000", "D0", "00", "00", "00"},
    };
    for (const auto &args : hosts) {
        SCOPED_TRACE(args[1]);
        struct stat st;
        EXPECT_NE(stat(args[1].c_str(), &st), 0);
        int code = -1;
        std::string out = host(args, &code, 1);
        EXPECT_NE(code, 0) << out;
        EXPECT_EQ(out.find("\n90 00\n"), std::string::npos) << out;
    }
    ASSERT_EQ(control("bt adapter on"), 0) << answer_;
    int code = -1;
    std::string out = host({"--port", channel(1), "D0", "00", "00", "00"}, &code);
    EXPECT_EQ(code, 0) << out << log();
}

// Prompts configured in bitmap form: the prompt image with the passkey, then
// the accepted image.
TEST_F(BluetoothTerminal, BitmapPromptsShowTheirImages)
{
    std::string why;
    ASSERT_EQ(sim_terminal_lay_out(root_, &why), 0) << why;
    std::ofstream(root_ + "/home/zazu-zavu/VQX-Production.cfg", std::ios::app)
        << "[bluetooth]\npairing_format = bitmap\n";
    bitmap_ = true;
    pair();
}

// A clean exit makes no noise: what the programs the terminal runs complain
// about (killall finding no daemon to end) goes to the log.
TEST_F(BluetoothTerminal, SigtermWhilePairingEndsWithZero)
{
    start_pairing();
    sim_->kill(SIGTERM);
    EXPECT_EQ(sim_->wait(kStartMs), 0) << log() << sim_->err();
    EXPECT_EQ(sim_->err(), "");
}

} // namespace

// ---- contact transactions (class DE) through vqx-host ----

namespace {

namespace oracle = emv_oracle;

// One answer as vqx-host printed it: its first line ("90 00", "unsolicited
// 90 00", "9F 25"), the template it holds and its primitive objects.
struct Printed {
    std::string head;
    std::string tmpl;
    oracle::Objects objects;
    std::string text;
};

// The answers of vqx-host's output (the commands it sent are left out).
std::vector<Printed> printed_answers(const std::string &out)
{
    std::vector<Printed> all;
    std::istringstream in(out);
    bool in_answer = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            in_answer = line[0] != '>';
            if (in_answer)
                all.push_back({line, "", {}, ""});
            continue;
        }
        if (!in_answer)
            continue;
        Printed &p = all.back();
        p.text += line + "\n";
        const size_t at = line.find_first_not_of(' ');
        const size_t open = line.find(" (", at), colon = line.find("): ", at);
        if (p.tmpl.empty())
            p.tmpl = line.substr(at, open == std::string::npos ? std::string::npos : open - at);
        if (open == std::string::npos || colon == std::string::npos)
            continue;
        const Bytes tag = oracle::hex(line.substr(at, open - at));
        uint32_t t = 0;
        for (uint8_t b : tag)
            t = t << 8 | b;
        const size_t end = line.find("  \"", colon);
        p.objects[t] = oracle::hex(line.substr(colon + 3, end == std::string::npos
                                                              ? std::string::npos
                                                              : end - colon - 3));
    }
    return all;
}

std::string card_profile(const std::string &name)
{
    return std::string(VQX_SOURCE_DIR) + "/sim/standins/sim/cards/" + name + ".ini";
}

// A purchase of 10.00 on 12 December 2026 at noon, and the same with the
// cardholder choosing the application on the device.
const char kPurchase[] = "DE D1 00 00 19 E0 17 9F02 06 000000001000 9A 03 261212 "
                         "9F21 03 120000 9C 01 00";
const char kPurchaseDeviceMenu[] = "DE D1 00 00 1E E0 1C 9F02 06 000000001000 9A 03 261212 "
                                   "9F21 03 120000 9C 01 00 DFA204 01 01";

// The terminal up, and its link left to vqx-host, which runs each
// transaction as a host would; the PINs are typed through the control socket.
class Transactions : public Terminal {
protected:
    void SetUp() override
    {
        Terminal::SetUp();
        start();
        ASSERT_TRUE(link_up()) << log();
        close(host_);
        host_ = -1;
    }

    // Inserts the card of a profile and starts a transaction through vqx-host
    // with the options.
    std::unique_ptr<ChildProcess> begin(const std::string &profile,
                                        const std::vector<std::string> &options = {},
                                        const char *command = kPurchase)
    {
        log_at_ = log().size();
        control("card remove"); // (the slot may be empty)
        EXPECT_EQ(control("card insert " + profile), 0) << answer_;
        std::vector<std::string> argv = {built_program("vqx-host"), "--port",
                                         root_ + "/host/ttyGS0", "--timeout", "60000"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(command);
        return std::make_unique<ChildProcess>(argv);
    }

    // Waits until a PIN entry holds the PIN device.
    bool pin_entry_open()
    {
        return wait_until(
            [&] { return control("pin-device") == 0 && answer_.rfind("ok open", 0) == 0; },
            kStartMs);
    }

    // Types a PIN and Enter once a PIN entry holds the PIN device.
    void type_pin(const std::string &pin)
    {
        ASSERT_TRUE(pin_entry_open()) << answer_ << log();
        for (char digit : pin) {
            ASSERT_EQ(control(std::string("key ") + digit), 0);
            EXPECT_EQ(answer_, "ok key to the PIN device\n");
        }
        ASSERT_EQ(control("key enter"), 0);
    }

    // Waits for vqx-host to end: its answers, the final one last.
    std::vector<Printed> finish(ChildProcess &tool)
    {
        EXPECT_EQ(tool.wait(kStartMs), 0) << tool.out() << tool.err() << log_since();
        std::vector<Printed> answers = printed_answers(tool.out());
        EXPECT_FALSE(answers.empty()) << tool.out();
        return answers;
    }

    std::string log_since() const { return log().substr(std::min(log_at_, log().size())); }

    size_t log_at_ = 0;
};

// The answer holding a template, or nullptr.
const Printed *with_template(const std::vector<Printed> &answers, const std::string &tmpl)
{
    for (const Printed &p : answers)
        if (p.tmpl == tmpl && p.head == "90 00")
            return &p;
    return nullptr;
}

// The cryptogram of a result template is the card's.
void expect_cards_cryptogram(const std::string &profile, int which, const oracle::Objects &o,
                             const std::string &application = "credit")
{
    const oracle::Card card = oracle::card_of(card_profile(profile), application);
    ASSERT_TRUE(card.ok) << profile;
    std::string why;
    EXPECT_TRUE(oracle::check(card, which, o, &why)) << profile << ": " << why;
}

// The offline PIN card: a wrong PIN first is refused by the card ("INCORRECT
// PIN" reaches the host), the right one then approves offline with a TC.
TEST_F(Transactions, OfflinePinApprovesAfterAWrongPin)
{
    auto tool = begin("offline_pin");
    type_pin("5678");
    ASSERT_TRUE(wait_until([&] { return tool->out().find("INCORRECT PIN") != std::string::npos; },
                           kStartMs))
        << tool->out() << log_since();
    type_pin("1234");
    std::vector<Printed> answers = finish(*tool);
    const Printed &result = answers.back();
    ASSERT_EQ(result.head, "90 00") << result.text;
    ASSERT_EQ(result.tmpl, "E3") << result.text;
    EXPECT_EQ(result.objects.at(0x9F27), Bytes{0x40});
    expect_cards_cryptogram("offline_pin", 1, result.objects);
    // No PIN in the log, not even inside a PIN block.
    for (const char *pin : {"5678FFFF", "1234FFFF"})
        EXPECT_EQ(log_since().find(pin), std::string::npos) << pin;
}

// The online PIN card goes online: the request E4 carries the card's ARQC
// and a PIN block that decrypts to the PIN typed; the issuer's answer decides.
TEST_F(Transactions, OnlinePinAsTheIssuerAnswers)
{
    ChildProcess keys({std::string(VQX_SOURCE_DIR) + "/scripts/inject-test-keys", root_,
                       VQX_BINARY_DIR});
    ASSERT_EQ(keys.wait(240000), 0) << keys.out() << keys.err() << log();
    // An issuer that does not share the card's key.
    std::string other = read_file_text(card_profile("online_pin"));
    other.replace(other.find("00112233445566778899AABBCCDDEEFF"), 32,
                  "0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    std::ofstream(root_ + "/sim/cards/other_issuer.ini") << other;

    struct Case {
        const char *issuer;   // --issuer, or none
        const char *result;   // E3 approved, E5 declined
        const char *arc;      // 8A in the result, as the card was given it
        bool auth_failed;     // the TVR says issuer authentication failed
    } cases[] = {
        {"online_pin:00", "E3", "00", false},  // the right ARPC
        {"online_pin:05", "E5", "05", false},  // declined by the issuer
        {"other_issuer:00", "E5", "00", true}, // a wrong ARPC: the card declines
        {nullptr, "E5", "Y3", false},          // no answer: the default action asks for
                                               // a TC, which the card refuses unauthenticated
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.issuer ? c.issuer : "no issuer");
        std::vector<std::string> options;
        if (c.issuer)
            options = {"--issuer", c.issuer};
        auto tool = begin("online_pin", options);
        type_pin("1234");
        std::vector<Printed> answers = finish(*tool);
        const Printed *request = with_template(answers, "E4");
        ASSERT_NE(request, nullptr) << tool->out();
        expect_cards_cryptogram("online_pin", 1, request->objects);
        EXPECT_EQ(request->objects.at(0x9F27), Bytes{0x80});

        // ISO format 0 under the PIN key of the test BDK at the KSN given.
        const Bytes block = request->objects.count(0xDFAE04) ? request->objects.at(0xDFAE04)
                                                               : Bytes();
        const Bytes ksn = request->objects.count(0xDFAE05) ? request->objects.at(0xDFAE05)
                                                             : Bytes();
        ASSERT_EQ(block.size(), 8u) << request->text;
        ASSERT_EQ(ksn.size(), 10u) << request->text;
        Bytes clear = dukpt_oracle::tdes_ecb(
            dukpt_oracle::pin_key(dukpt_oracle::transaction_key(dukpt_oracle::kTestBdk, ksn)),
            block, false);
        const Bytes pan_field = oracle::hex("0000999002000001"); // PAN 9999990020000010
        for (size_t i = 0; i < clear.size() && i < 8; i++)
            clear[i] ^= pan_field[i];
        EXPECT_EQ(to_hex_of(clear), "041234FFFFFFFFFF");

        const Printed &result = answers.back();
        ASSERT_EQ(result.head, "90 00") << result.text;
        ASSERT_EQ(result.tmpl, c.result) << result.text;
        const std::string arc(c.arc);
        EXPECT_EQ(result.objects.at(0x8A), Bytes(arc.begin(), arc.end()));
        EXPECT_EQ(result.objects.at(0x9F27), Bytes{(uint8_t)(c.result[1] == '3' ? 0x40 : 0x00)});
        ASSERT_EQ(result.objects.at(0x95).size(), 5u);
        EXPECT_EQ((result.objects.at(0x95)[4] & 0x40) != 0, c.auth_failed);
        expect_cards_cryptogram("online_pin", 2, result.objects);
        EXPECT_EQ(log_since().find("1234FFFF"), std::string::npos); // no PIN in the log
    }
}

// Cards without a PIN: a decline offline, a blocked application (no
// cryptogram asked for at all), and combined DDA/AC generation, whose
// signature opens under the profile's ICC key to the same cryptogram.
TEST_F(Transactions, DeclinedBlockedAndCdaCards)
{
    auto tool = begin("decline");
    std::vector<Printed> answers = finish(*tool);
    ASSERT_EQ(answers.back().tmpl, "E5") << answers.back().text;
    EXPECT_EQ(answers.back().objects.at(0x9F27), Bytes{0x00});
    expect_cards_cryptogram("decline", 1, answers.back().objects);

    tool = begin("blocked");
    answers = finish(*tool);
    EXPECT_EQ(answers.back().head, "9F 25") << answers.back().text;
    EXPECT_NE(log_since().find("EMV_LOG_CMD_APDU  - [SELECT"), std::string::npos) << log_since();
    EXPECT_EQ(log_since().find("[GEN AC"), std::string::npos) << log_since();

    tool = begin("cda");
    answers = finish(*tool);
    const Printed &result = answers.back();
    ASSERT_EQ(result.tmpl, "E3") << result.text;
    const oracle::Card card = oracle::card_of(card_profile("cda"));
    ASSERT_TRUE(result.objects.count(0x9F4B)) << result.text;
    const Bytes signed_ac = oracle::cda_cryptogram(card, result.objects.at(0x9F4B));
    ASSERT_EQ(signed_ac.size(), 8u);
    EXPECT_EQ(signed_ac, result.objects.at(0x9F26));
    expect_cards_cryptogram("cda", 1, result.objects);
}

// Two applications: the host picks debit from the candidate list E2; with
// local selection the cardholder picks credit on the device's menu and
// gives its offline PIN.
TEST_F(Transactions, TwoApplicationsChosenByTheHostOrOnTheDevice)
{
    auto tool = begin("two_apps", {"--choose", "A0000009992010"});
    std::vector<Printed> answers = finish(*tool);
    const Printed *list = with_template(answers, "E2");
    ASSERT_NE(list, nullptr) << tool->out();
    EXPECT_NE(list->text.find("9F 06 (7): A0 00 00 09 99 10 10"), std::string::npos) << list->text;
    EXPECT_NE(list->text.find("9F 06 (7): A0 00 00 09 99 20 10"), std::string::npos) << list->text;
    const Printed &debit = answers.back();
    ASSERT_EQ(debit.tmpl, "E3") << debit.text;
    EXPECT_EQ(to_hex_of(debit.objects.at(0x9F06)), "A0000009992010");
    expect_cards_cryptogram("two_apps", 1, debit.objects, "debit");

    tool = begin("two_apps", {}, kPurchaseDeviceMenu);
    ASSERT_TRUE(wait_until([&] { return log_since().find("Display_Menu3") != std::string::npos; },
                           kStartMs))
        << log_since();
    ASSERT_EQ(control("key 1"), 0) << answer_;
    type_pin("4321");
    answers = finish(*tool);
    EXPECT_EQ(with_template(answers, "E2"), nullptr);
    const Printed &credit = answers.back();
    ASSERT_EQ(credit.tmpl, "E3") << credit.text;
    EXPECT_EQ(to_hex_of(credit.objects.at(0x9F06)), "A0000009991010");
    expect_cards_cryptogram("two_apps", 1, credit.objects, "credit");
}

// A transaction ended during the PIN entry: the card pulled (9F 23), Cancel on
// the keypad (9F 41), the host's abort D0 FF (answered at once, then a decline
// without cryptogram).
TEST_F(Transactions, EndedDuringThePinEntry)
{
    struct Case {
        const char *act;
        const char *final_head;
    } cases[] = {
        {"card remove", "9F 23"},
        {"key cancel", "9F 41"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.act);
        auto tool = begin("offline_pin");
        ASSERT_TRUE(pin_entry_open()) << log_since();
        ASSERT_EQ(control(c.act), 0) << answer_;
        std::vector<Printed> answers = finish(*tool);
        EXPECT_EQ(answers.back().head, c.final_head) << tool->out();
    }

    // The abort comes on the host's link, which the test holds itself.
    log_at_ = log().size();
    control("card remove");
    ASSERT_EQ(control("card insert offline_pin"), 0);
    ASSERT_TRUE(link_up());
    Bytes d1 = oracle::hex(kPurchase);
    ASSERT_EQ(host_write(host_, host_frame(d1)), HOST_OK);
    ASSERT_TRUE(pin_entry_open()) << log_since();
    ASSERT_EQ(host_write(host_, host_frame({0xD0, 0xFF, 0x00, 0x00})), HOST_OK);
    std::vector<HostAnswer> answers;
    HostAnswer a;
    while (answers.size() < 2 && host_read_answer(host_, &a, kStartMs) == HOST_OK)
        if (!a.unsolicited)
            answers.push_back(a);
    ASSERT_EQ(answers.size(), 2u) << log_since();
    EXPECT_EQ(answers[0].sw1 << 8 | answers[0].sw2, 0x9000);
    EXPECT_TRUE(answers[0].data.empty());
    EXPECT_EQ(answers[1].sw1 << 8 | answers[1].sw2, 0x9000);
    ASSERT_FALSE(answers[1].data.empty());
    EXPECT_EQ(answers[1].data[0], 0xE5);
    oracle::Objects result = oracle::objects(answers[1].data);
    EXPECT_EQ(result.count(0x9F26), 0u) << to_hex_of(answers[1].data);
    EXPECT_NE(log_since().find("Txn Aborted"), std::string::npos);
}

// One hash byte flipped in the CA key file: no transaction, not one APDU.
TEST_F(Transactions, ATamperedCaKeyFileStopsBeforeAnyApdu)
{
    const std::string path = root_ + "/usr/local/zazu-zavu/capkeys.cfg";
    std::string keys = read_file_text(path);
    size_t hash = keys.find("HASH=");
    ASSERT_NE(hash, std::string::npos);
    char &digit = keys[hash + 5];
    digit = digit == '0' ? '1' : '0';
    std::ofstream(path) << keys;
    auto tool = begin("cda");
    std::vector<Printed> answers = finish(*tool);
    EXPECT_EQ(answers.back().head, "9F 40") << tool->out();
    EXPECT_EQ(log_since().find("EMV_LOG_CMD_APDU"), std::string::npos) << log_since();
}

// ---- contactless transactions (DE C1) ----

// A host starts contactless purchases with vqx-host and a person taps the
// card with vqx-simctl: the host gets the card's answer and the status
// messages it asked for (P1 07), and the LEDs and tones of the reading show
// in the control socket's logs.
class Contactless : public Transactions {
protected:
    // Starts the purchase of amount through vqx-host with the options and taps
    // the card of the profile.
    std::unique_ptr<ChildProcess> tap_and_start(const std::string &profile, const char *amount,
                                                const std::vector<std::string> &options = {})
    {
        log_at_ = log().size();
        std::vector<std::string> argv = {built_program("vqx-host"), "--port",
                                         root_ + "/host/ttyGS0", "--timeout", "60000"};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const char *word : {"DE", "C1", "07", "00", "13", "E0", "11", "9F02", "06"})
            argv.push_back(word);
        argv.push_back(amount);
        for (const char *word : {"9C", "01", "00", "5F2A", "02", "0826"})
            argv.push_back(word);
        auto tool = std::make_unique<ChildProcess>(argv);
        EXPECT_EQ(control("tap " + profile), 0) << answer_;
        return tool;
    }

    // The LED changes of "leds log" without their times.
    std::vector<std::string> led_changes()
    {
        EXPECT_EQ(control("leds log"), 0) << answer_;
        std::vector<std::string> changes;
        std::string text = answer_.substr(answer_.rfind("ok ", 0) == 0 ? 3 : 0);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (text == "none")
            text.clear();
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("; ", at);
            std::string change = text.substr(at, end == std::string::npos ? end : end - at);
            changes.push_back(change.substr(change.find(' ') + 1));
            at = end == std::string::npos ? text.size() : end + 2;
        }
        return changes;
    }
    // The recent tones, "HZ/VOLUME/MS" each.
    std::vector<std::string> tones()
    {
        EXPECT_EQ(control("tones"), 0) << answer_;
        std::vector<std::string> all;
        std::istringstream words(answer_);
        for (std::string w; words >> w;)
            if (w != "ok" && w != "none")
                all.push_back(w);
        return all;
    }
    // What came after the before's entries, joined.
    static std::string added(const std::vector<std::string> &before,
                             const std::vector<std::string> &after, const char *separator)
    {
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(),
                               after.begin() + std::min(before.size(), after.size())));
        std::string out;
        for (size_t i = before.size(); i < after.size(); i++)
            out += (out.empty() ? "" : separator) + after[i];
        return out;
    }
};

// The card's cryptogram in a template, as its issuer computes it.
void expect_contactless_cryptogram(const std::string &profile, const oracle::Objects &o)
{
    std::string why;
    oracle::Bytes ac = oracle::contactless_cryptogram(card_profile(profile), o, &why);
    auto it = o.find(0x9F26);
    ASSERT_NE(it, o.end()) << profile;
    EXPECT_EQ(to_hex_of(ac), to_hex_of(it->second)) << profile << ": " << why;
}

// One contactless purchase from start to end: what is set up before it,
// what happens while the reader waits, and what the host, the LEDs and the
// beeper show.
struct Reading {
    const char *name;
    const char *profile; // tapped at once, or nullptr
    enum Setup { kNoSetup, kExceptedPan, kShortTimeout, kBadCaKeys } setup;
    enum During { kNothing, kInsertCard, kHostAbort, kHostCleansTornLogs } during;
    const char *p1;       // the status messages asked for
    const char *head;     // the final answer's status words
    const char *tmpl;     // its template
    const char *messages; // the status messages' texts, in order ("|" between)
    const char *logged;   // a log line of the reading, or nullptr
    const char *leds;     // the LED changes, in order, without their times
    const char *tones;    // the new tones
    // LED changes that may follow leds: a light lit for less time than the
    // simulator's LED watcher can be late on a loaded machine (it reads a
    // file when it takes in its write, and by then the light may be off
    // again). The unit tests of the callbacks pin it.
    const char *pulse = nullptr;
};

std::ostream &operator<<(std::ostream &out, const Reading &r)
{
    return out << r.name;
}

class ContactlessReading : public Contactless,
                           public ::testing::WithParamInterface<Reading> {};

const char kContactlessPurchase[] = "DE C1 07 00 13 E0 11 9F02 06 000000001000 9C 01 00 "
                                    "5F2A 02 0826";

TEST_P(ContactlessReading, EndsAsTheHostExpects)
{
    const Reading &r = GetParam();
    const std::string home = root_ + "/home/zazu-zavu/";
    switch (r.setup) {
    case Reading::kNoSetup:
        break;
    case Reading::kExceptedPan: // ctls_offline's PAN among others
        std::ofstream(home + "exception-list.cfg") << "# stolen\n9999990030000031\n"
                                                      "9999990030000015\n";
        break;
    case Reading::kShortTimeout: {
        std::ofstream(home + "VQX-Dynamic.cfg", std::ios::app) << "[contactless]\ntimeout = 1\n";
        break;
    }
    case Reading::kBadCaKeys: {
        const std::string path = root_ + "/usr/local/zazu-zavu/capkeys.cfg";
        std::string keys = read_file_text(path);
        const size_t hash = keys.find("HASH=");
        ASSERT_NE(hash, std::string::npos);
        char &digit = keys[hash + 5];
        digit = digit == '0' ? '1' : '0';
        std::ofstream(path) << keys;
        break;
    }
    }
    const std::vector<std::string> leds_before = led_changes(), tones_before = tones();
    log_at_ = log().size();

    Printed result;
    std::string messages;
    Bytes command = oracle::hex(kContactlessPurchase);
    command[2] = oracle::hex(r.p1)[0];
    if (r.during == Reading::kHostAbort || r.during == Reading::kHostCleansTornLogs) {
        // The second command comes on the host's link, which the test holds.
        ASSERT_TRUE(link_up());
        ASSERT_EQ(host_write(host_, host_frame(command)), HOST_OK);
        ASSERT_TRUE(wait_until(
            [&] { return log_since().find("*** Calling Entry Point ***") != std::string::npos; },
            kStartMs))
            << log_since();
        const Bytes second = r.during == Reading::kHostAbort ? Bytes{0xD0, 0xFF, 0x00, 0x00}
                                                             : Bytes{0x00, 0xFE, 0x00, 0x00};
        ASSERT_EQ(host_write(host_, host_frame(second)), HOST_OK);
        std::vector<HostAnswer> answers;
        HostAnswer a;
        while (answers.size() < 2 && host_read_answer(host_, &a, kStartMs) == HOST_OK) {
            if (a.unsolicited)
                messages += text_of(a) + "|";
            else
                answers.push_back(a);
        }
        ASSERT_EQ(answers.size(), 2u) << log_since();
        EXPECT_EQ(answers[0].sw1 << 8 | answers[0].sw2, 0x9000) << "the second command";
        char head[8];
        snprintf(head, sizeof head, "%02X %02X", answers[1].sw1, answers[1].sw2);
        result.head = head;
        result.tmpl = answers[1].data.empty() ? "" : to_hex_of({answers[1].data[0]});
        result.text = to_hex_of(answers[1].data);
    } else {
        std::vector<std::string> argv = {built_program("vqx-host"), "--port",
                                         root_ + "/host/ttyGS0", "--timeout", "60000"};
        std::istringstream words(kContactlessPurchase);
        for (std::string w; words >> w;)
            argv.push_back(argv.size() == 7 ? r.p1 : w);
        ChildProcess tool(argv);
        if (r.profile) {
            EXPECT_EQ(control(std::string("tap ") + r.profile), 0) << answer_;
        }
        if (r.during == Reading::kInsertCard) {
            ASSERT_TRUE(wait_until(
                [&] {
                    return log_since().find("*** Calling Entry Point ***") != std::string::npos;
                },
                kStartMs))
                << log_since();
            ASSERT_EQ(control("card insert offline_pin"), 0) << answer_;
        }
        std::vector<Printed> answers = finish(tool);
        ASSERT_FALSE(answers.empty());
        result = answers.back();
        for (const Printed &p : answers)
            if (p.head.rfind("unsolicited", 0) == 0) {
                const size_t quote = p.text.find("C4 (");
                const size_t open = p.text.find('"', quote), close = p.text.rfind('"');
                if (quote != std::string::npos && open != std::string::npos)
                    messages += p.text.substr(open + 1, close - open - 1) + "|";
            }
        if (result.tmpl == "E3")
            expect_contactless_cryptogram(r.profile, result.objects);
    }
    EXPECT_EQ(result.head, r.head) << result.text << log_since();
    EXPECT_EQ(result.tmpl, r.tmpl) << result.text << log_since();
    EXPECT_EQ(messages, r.messages);
    if (r.logged) {
        EXPECT_NE(log_since().find(r.logged), std::string::npos) << log_since();
    }
    const std::string leds = added(leds_before, led_changes(), "; ");
    if (r.pulse && leds != r.leds) {
        EXPECT_EQ(leds, std::string(r.leds) + "; " + r.pulse);
    } else {
        EXPECT_EQ(leds, r.leds);
    }
    EXPECT_EQ(added(tones_before, tones(), " "), r.tones);
}

// The LEDs of a reading: the blue one blinks while the reader waits for a
// card, the green one shows the card read, the red one blinks on an error.
// A reading that ends without a card switches the blue one off (brightness
// 0), which ends its blink.
#define WAITING "LED1:BLUE:CONLESS1 delay_on=51; LED1:BLUE:CONLESS1 delay_off=300"
#define GAVE_UP WAITING "; LED1:BLUE:CONLESS1 delay_on=0"
#define READ WAITING "; LED1:BLUE:CONLESS1 delay_on=0; LED3:GREEN:CONLESS3 brightness=255; " \
                     "LED3:GREEN:CONLESS3 brightness=0"
#define FAILED WAITING "; LED1:BLUE:CONLESS1 delay_on=0; LED4:RED:CONLESS4 delay_on=51; " \
                       "LED4:RED:CONLESS4 delay_off=300; LED4:RED:CONLESS4 delay_on=0"
// After "see phone" the blue one is lit until the reading ends, at once.
#define SEE_PHONE "LED1:BLUE:CONLESS1 brightness=255; LED1:BLUE:CONLESS1 brightness=0"

INSTANTIATE_TEST_SUITE_P(
    Contactless, ContactlessReading,
    ::testing::Values(
        Reading{"offline", "ctls_offline", Reading::kNoSetup, Reading::kNothing, "07", "90 00",
                "E3", "Success BEEP|", nullptr, READ, ""},
        Reading{"decline", "ctls_decline", Reading::kNoSetup, Reading::kNothing, "07", "90 00",
                "E5", "Success BEEP|", nullptr, READ, ""},
        Reading{"insert", "ctls_insert", Reading::kNoSetup, Reading::kNothing, "07", "9F C3",
                "E6", "Error BEEP|", nullptr, FAILED, "2092/50/50 2092/50/50"},
        Reading{"phone", "ctls_phone", Reading::kNoSetup, Reading::kNothing, "07", "9F C2",
                "E6", "Success BEEP|SEE PHONE|", "ctls_prompt 17,", READ, "", SEE_PHONE},
        // P1 without bit 2: no "SEE PHONE" message.
        Reading{"phone_unasked", "ctls_phone", Reading::kNoSetup, Reading::kNothing, "03",
                "9F C2", "E6", "Success BEEP|", "ctls_prompt 17,", READ, "", SEE_PHONE},
        Reading{"mismatch", "ctls_mismatch", Reading::kNoSetup, Reading::kNothing, "07",
                "9F C2", "E6", "Success BEEP|", "ctls_prompt 14,", READ, ""},
        Reading{"excepted_pan", "ctls_offline", Reading::kExceptedPan, Reading::kNothing, "07",
                "90 00", "E5", "Success BEEP|", "PAN MATCHED", READ, ""},
        Reading{"no_tap", nullptr, Reading::kShortTimeout, Reading::kNothing, "07", "9F 42",
                "E6", "", "Configured timeout 1.", GAVE_UP, ""},
        Reading{"card_inserted", nullptr, Reading::kNoSetup, Reading::kInsertCard, "07",
                "9F 43", "E6", "", nullptr, GAVE_UP, ""},
        Reading{"host_abort", nullptr, Reading::kNoSetup, Reading::kHostAbort, "07", "9F 41",
                "E6", "", nullptr, GAVE_UP, ""},
        Reading{"torn_logs_cleaned", nullptr, Reading::kNoSetup, Reading::kHostCleansTornLogs,
                "07", "9F 41", "E6", "", nullptr, GAVE_UP, ""},
        // The keys fail their check before the reader starts: no LED.
        Reading{"bad_ca_keys", "ctls_offline", Reading::kBadCaKeys, Reading::kNothing, "07",
                "9F 40", "", "", "CAPKey Import", "", ""}),
    [](const ::testing::TestParamInfo<Reading> &info) { return std::string(info.param.name); });

// ---- signals during long waits ----

// A long operation a host started, and the signals that come while it waits.
struct LongWait {
    const char *name;
    Bytes command;       // starts the operation
    const char *waiting; // a log line that shows it waits
    bool twice;          // a second SIGTERM while the first is handled
};

std::ostream &operator<<(std::ostream &out, const LongWait &w)
{
    return out << w.name;
}

// Whether the process pid has a handler of its own for sig ("SigCgt" of its
// status in /proc); false once it has ended.
bool catches_signal(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    return false;
}

class SignalDuringAWait : public Terminal, public ::testing::WithParamInterface<LongWait> {};

// SIGTERM ends the wait at once, as it ends a session that waits for nothing:
// the host gets the operation's answer and then the closing message, and the
// process is done within 2 s (its last log line; a sanitizer's own work at
// exit is not the terminal's) and exits 0. A second SIGTERM, once the handler
// has taken the first, ends the process as soon, whichever of the two ends it.
TEST_P(SignalDuringAWait, EndsTheProcessAtOnce)
{
    const LongWait &w = GetParam();
    start();
    write_amount_entry_files(root_);
    ASSERT_TRUE(link_up()) << log();
    HostAnswer a;
    ASSERT_TRUE(next_unsolicited(&a)) << "the greeting";
    ASSERT_EQ(host_write(host_, host_frame(w.command)), HOST_OK);
    ASSERT_TRUE(log_shows(w.waiting)) << log();

    const auto signalled = std::chrono::steady_clock::now();
    sim_->kill(SIGTERM);
    if (w.twice) {
        ASSERT_TRUE(wait_until([&] { return !catches_signal(sim_->pid(), SIGTERM); }, 5000))
            << "the first SIGTERM was never taken\n"
            << log();
        sim_->kill(SIGTERM);
    }
    bool answered = false, closed = false;
    while (!w.twice && !closed && host_read_answer(host_, &a, 5000) == HOST_OK) {
        if (!a.unsolicited)
            answered = true;
        else
            closed = text_of(a).find("Device powering off") != std::string::npos;
    }
    const int64_t took = ms_until_done(signalled);
    ASSERT_GE(took, 0) << "still running 10 s after the signal\n" << log();
    EXPECT_LE(took, 2000) << log();
    const int code = sim_->wait(kStartMs);
    if (w.twice) {
        EXPECT_TRUE(code == 0 || code == 128 + SIGTERM) << code << "\n" << log();
    } else {
        EXPECT_EQ(code, 0) << log() << sim_->err();
        EXPECT_TRUE(answered) << "the operation was never answered\n" << log();
        EXPECT_TRUE(closed) << "no closing message\n" << log();
        EXPECT_NE(log().find("SIGINT/TERM/KILL got: 15"), std::string::npos) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SignalDuringAWait,
    ::testing::Values(LongWait{"amount_entry", kAmountEntry, "Enter amount", false},
                      LongWait{"amount_entry_signalled_twice", kAmountEntry, "Enter amount",
                               true},
                      // No card comes: the reader would wait its 30 s.
                      LongWait{"contactless_start", oracle::hex(kContactlessPurchase),
                               "*** Calling Entry Point ***", false},
                      LongWait{"contactless_start_signalled_twice",
                               oracle::hex(kContactlessPurchase), "*** Calling Entry Point ***",
                               true}),
    [](const ::testing::TestParamInfo<LongWait> &info) { return std::string(info.param.name); });

// Online PIN: the PIN typed at the PIN device, the online request E4 with the
// card's ARQC and a PIN block that the test BDK opens to the typed PIN, the
// issuer's answer from vqx-host --issuer, and E3.
TEST_F(Contactless, OnlinePinApprovedByTheIssuer)
{
    ChildProcess keys({std::string(VQX_SOURCE_DIR) + "/scripts/inject-test-keys", root_,
                       VQX_BINARY_DIR});
    ASSERT_EQ(keys.wait(240000), 0) << keys.out() << keys.err() << log();
    const std::vector<std::string> leds_before = led_changes(), tones_before = tones();
    auto tool = tap_and_start("ctls_online_pin", "000000002500",
                              {"--issuer", "ctls_online_pin:00"});
    type_pin("4321");
    std::vector<Printed> answers = finish(*tool);
    const Printed *request = with_template(answers, "E4");
    ASSERT_NE(request, nullptr) << tool->out();
    expect_contactless_cryptogram("ctls_online_pin", request->objects);
    const oracle::Bytes block = request->objects.at(0xDFAE04), ksn = request->objects.at(0xDFAE05);
    ASSERT_EQ(block.size(), 8u);
    ASSERT_EQ(ksn.size(), 10u);
    dukpt_oracle::Key key = dukpt_oracle::pin_key(dukpt_oracle::transaction_key(
        dukpt_oracle::key_of("0123456789ABCDEFFEDCBA9876543210"), ksn));
    Bytes clear = dukpt_oracle::tdes_ecb(key, block, false);
    // ISO format 0 over the 12 PAN digits before the check digit of
    // 9999990030000023.
    const Bytes pan = dukpt_oracle::from_hex("0000999003000002");
    for (int i = 0; i < 8; i++)
        clear[i] ^= pan[i];
    EXPECT_EQ(to_hex_of(clear), "044321FFFFFFFFFF");
    EXPECT_EQ(answers.back().head, "90 00");
    EXPECT_EQ(answers.back().tmpl, "E3") << tool->out();
    // The amber LED while the issuer is asked; a key tone a key typed.
    EXPECT_EQ(added(leds_before, led_changes(), "; "),
              READ "; LED2:AMBER:CONLESS2 brightness=255; LED2:AMBER:CONLESS2 brightness=0");
    EXPECT_EQ(added(tones_before, tones(), " "),
              "1500/50/100 1500/50/100 1500/50/100 1500/50/100 1500/50/100");
}

#undef WAITING
#undef GAVE_UP
#undef READ
#undef FAILED
#undef SEE_PHONE

} // namespace

// NFC pass-through as a host and a person use it: the host starts NFC mode
// (vqx-host ... DC C1 00 01), a person holds a tag to the reader
// (vqx-simctl ROOT tap PROFILE), the host sends raw requests
// (vqx-host --raw) and hears a repeat's deferred answer (--listen).
TEST_F(Terminal, NfcPassThroughWithRawRequestsAndTappedTags)
{
    start();
    ASSERT_TRUE(link_up()) << log();
    close(host_);
    host_ = -1;
    const std::pair<const char *, const char *> profiles[] = {
        {"nfc_poll", "answer_after = 2\n[answers]\n06 = 0F 01 02\n"},
        {"nfc_mute", "mute = 1\n"},
        {"nfc_error", "reader_error = 1\n"},
    };
    for (const auto &p : profiles)
        std::ofstream(root_ + "/sim/cards/" + p.first + ".ini")
            << "[card]\ntype = nfc_tag\n" << p.second;
    auto host = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {built_program("vqx-host"), "--port",
                                         root_ + "/host/ttyGS0", "--timeout", "20000"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess p(argv);
        EXPECT_EQ(p.wait(60000), 0) << p.err();
        return p.out();
    };
    const std::string card_answered = "DF A4 03 (5): 0D 0E 0F 90 00";
    const std::string no_answer = "DF A4 04 (1): 46";
    const std::string reader_failed = "DF A4 04 (1): 41";

    EXPECT_NE(host({"--raw", "DF A4 01 01 0A"}).find("DF A4 04 (1): 42"), std::string::npos);
    EXPECT_NE(host({"DC", "C1", "00", "01"}).find("90 00"), std::string::npos) << log();
    ASSERT_EQ(control("tap nfc_tag"), 0) << answer_;
    EXPECT_NE(host({"--raw", "DF A4 01 03 0A 0B 0C"}).find(card_answered), std::string::npos);
    ASSERT_EQ(control("tap remove"), 0) << answer_;
    EXPECT_NE(host({"--raw", "DF A4 01 03 0A 0B 0C"}).find(no_answer), std::string::npos);
    for (const auto &c : {std::make_pair("nfc_mute", no_answer),
                          std::make_pair("nfc_error", reader_failed),
                          std::make_pair("nfc_poll", no_answer)}) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(control(std::string("tap ") + c.first), 0) << answer_;
        EXPECT_NE(host({"--raw", "DF A4 01 01 06"}).find(c.second), std::string::npos);
        ASSERT_EQ(control(std::string("tap remove")), 0) << answer_;
    }

    // A polling tag answers the third poll of a repeat: the host hears the
    // acceptance, then the deferred answer.
    ASSERT_EQ(control("tap nfc_poll"), 0) << answer_;
    ChildProcess listener({built_program("vqx-host"), "--port", root_ + "/host/ttyGS0",
                           "--listen", "--raw", "DF A4 02 01 64 DF A4 06 02 00 96 DF A4 07 01 05",
                           "DF A4 08 01 01 DF A4 01 01 06"});
    const std::string deferred = "DF A4 03 (3): 0F 01 02";
    EXPECT_TRUE(wait_until([&] { return listener.out().find(deferred) != std::string::npos; },
                           kStartMs))
        << listener.out() << log();
    EXPECT_NE(listener.out().find("DF A4 04 (1): 40"), std::string::npos);
    listener.kill(SIGTERM);
    EXPECT_EQ(listener.wait(20000), 0);
    EXPECT_NE(host({"DC", "C0", "00", "00"}).find("90 00"), std::string::npos);
}

namespace {

namespace oracle = emv_oracle;

// ---- A production terminal: card data and PINs stay inside ----

// The test BDK's data key at a KSN opens an encrypted answer.
Bytes opened(const Bytes &cipher, const Bytes &ksn)
{
    if (ksn.size() != 10 || cipher.empty() || cipher.size() % 8 != 0)
        return {};
    return dukpt_oracle::tdes_cbc(
        dukpt_oracle::data_key(dukpt_oracle::transaction_key(dukpt_oracle::kTestBdk, ksn)),
        cipher, false);
}

// The plain data of the DFAE02 and DFAE03 of an answer's TLV data; empty
// when it holds none.
Bytes opened_answer(const Bytes &data)
{
    const oracle::Objects o = oracle::objects(data);
    auto cipher = o.find(0xDFAE02), ksn = o.find(0xDFAE03);
    if (cipher == o.end() || ksn == o.end())
        return {};
    return opened(cipher->second, ksn->second);
}

bool holds(const Bytes &plain, const std::string &hex)
{
    const std::string text = to_hex_of(plain);
    return text.find(hex) != std::string::npos;
}

// The forms a secret could take outside the terminal.
struct Needle {
    std::string what;
    std::string bytes;
    bool isolated = false; // short: counts only with no hex digit next to it
};

std::string hex_spaced(const Bytes &b)
{
    std::string out;
    for (uint8_t x : b) {
        char two[4];
        snprintf(two, sizeof two, out.empty() ? "%02X" : " %02X", x);
        out += two;
    }
    return out;
}

// A PAN or track as ASCII, its ASCII as hex text (with and without spaces),
// packed BCD, and the BCD as hex text with spaces ('=' is the separator D).
void add_card_data(std::vector<Needle> *needles, const std::string &what, const std::string &digits)
{
    const Bytes ascii(digits.begin(), digits.end());
    std::vector<std::pair<const char *, std::string>> forms = {
        {"ASCII", digits}, {"hex of ASCII", to_hex_of(ascii)}, {"spaced hex of ASCII", hex_spaced(ascii)}};
    std::string nibbles = digits;
    std::replace(nibbles.begin(), nibbles.end(), '=', 'D');
    if (nibbles.size() % 2 != 0)
        nibbles += 'F';
    if (nibbles.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
        const Bytes bcd = dukpt_oracle::from_hex(nibbles);
        forms.push_back({"packed BCD", std::string(bcd.begin(), bcd.end())});
        forms.push_back({"BCD as hex", nibbles});
        forms.push_back({"BCD as spaced hex", hex_spaced(bcd)});
    }
    for (const auto &[form, text] : forms)
        needles->push_back({what + " " + form, text});
}

// A PIN typed for a PAN: its ISO 9564 format 0 block in clear, the PIN field
// alone (bytes and hex text), and the digits themselves.
void add_pin(std::vector<Needle> *needles, const std::string &pin, const std::string &pan)
{
    std::string field = "0" + std::to_string(pin.size()) + pin;
    field.resize(16, 'F');
    const std::string pan_field = "0000" + pan.substr(pan.size() - 13, 12);
    Bytes block = dukpt_oracle::from_hex(field);
    const Bytes pan_bytes = dukpt_oracle::from_hex(pan_field);
    for (size_t i = 0; i < 8; i++)
        block[i] ^= pan_bytes[i];
    const Bytes field_bytes = dukpt_oracle::from_hex(field);
    const std::string what = "PIN " + pin;
    for (const Bytes &b : {block, field_bytes}) {
        needles->push_back({what + " block", std::string(b.begin(), b.end())});
        needles->push_back({what + " block as hex", to_hex_of(b)});
        needles->push_back({what + " block as spaced hex", hex_spaced(b)});
    }
    const Bytes ascii(pin.begin(), pin.end());
    needles->push_back({what + " hex of ASCII", to_hex_of(ascii)});
    needles->push_back({what + " spaced hex of ASCII", hex_spaced(ascii)});
    needles->push_back({what + " ASCII", pin, true});
}

// Where a needle is in text, upper or lower case alike: "" when nowhere.
std::string found(const std::string &hay, const Needle &n)
{
    const std::string &same = hay;
    std::string upper = hay;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    for (const std::string *h : {&same, (const std::string *)&upper})
        for (size_t at = h->find(n.bytes); at != std::string::npos;
             at = h->find(n.bytes, at + 1)) {
            auto hexdigit = [&](size_t i) {
                return i < h->size() && isxdigit((unsigned char)(*h)[i]);
            };
            if (n.isolated && ((at > 0 && hexdigit(at - 1)) || hexdigit(at + n.bytes.size())))
                continue;
            size_t from = at < 60 ? 0 : at - 60;
            return h->substr(from, std::min<size_t>(160, h->size() - from));
        }
    return "";
}

// Every regular file under a folder, by path (the card profiles, which are
// the simulated cards themselves, left out).
void read_tree(const std::string &dir, const std::string &skip,
               std::vector<std::pair<std::string, std::string>> *files)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (path == skip || lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            read_tree(path, skip, files);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            files->push_back({path, std::string(std::istreambuf_iterator<char>(in), {})});
        }
    }
    closedir(d);
}

// One path that touches card data, run on the production terminal.
struct CardPath {
    const char *name;
    enum Kind {
        kContact,      // a contact purchase of profile, the PIN typed
        kContactOnline, // the same going online; EE E3 while the issuer is asked
        kContactless,  // a tap of profile for amount, the PIN typed if any
        kSwipe,        // a swipe of profile, the tracks reported to the host
        kSwipeMixed,   // a swipe of profile whose track 2 alone is in an excluded range
        kKeyedPan,     // D2 5A: the PAN keyed, answered encrypted at once
        kKeyedData,    // D2 E0: the PAN keyed, then retrieved encrypted
        kIccGetData,   // class 80 GET DATA of the inserted card
        kPassThrough,  // NAD 11 APDUs to the inserted card
        kPassThroughCut, // NAD 11 windows of a record of a card honouring Le: READ
                         // RECORD cut short, then GET RESPONSE
        kNfc,          // NFC pass-through: PPSE, application, GPO, READ RECORD
        kNfcCut,       // NFC pass-through of a card honouring Le: READ RECORD cut to 20
                       // and 10 bytes, GET RESPONSE cut, a repeat's deferred cut record
        kNfcStripe,    // NFC pass-through: READ BINARY of a tag holding a stripe image
        kOnlinePinCommand, // a contact purchase going online; DE D6 while the issuer is asked
        kOnlineGetData, // the same; 00 CA of 9F1F and 9F20 while the issuer is asked
        kPinKeyOnline,  // a contact purchase whose PIN the card checks, going online;
                        // 00 CA of 9F2D and its issuer's chain while the issuer is asked
        kPinKeyPassThrough, // NAD 11 reads of the card's records, then 00 CA of 9F2D
                            // and its chain with NAD 01, no transaction
        kPinKeyHostList, // the host's ARQCDOL.CFG names 9F2D and its chain: a purchase's E4
    } kind;
    const char *profile;
    const char *pan;    // the card data it touches (the PAN), or nullptr
    const char *track2; // its track 2 (or equivalent data), or nullptr
    const char *pin;    // the PIN typed, or nullptr
    const char *amount; // contactless
    bool plain = false; // its data may go out in clear (an excluded range)
    const char *opdol = nullptr; // DE D6: the OPDOL.CFG the host installs (nullptr: shipped)
    const char *arqcdol_extra = nullptr; // lines the host adds to the shipped ARQCDOL.CFG
    const char *track1_dd = nullptr; // the card's track 1 discretionary data (text), or nullptr
    const char *track2_dd = nullptr; // its track 2 discretionary data (digits), or nullptr
};

// A card data object: its tag, as a list names it, and its value in hex.
struct TaggedValue {
    uint32_t tag;
    const char *name;
    std::string value;
};

// The track 1 and track 2 discretionary data of a path's card (none when it
// names none).
std::vector<TaggedValue> discretionary_data(const CardPath &p)
{
    if (p.track1_dd == nullptr || p.track2_dd == nullptr)
        return {};
    const std::string dd1 = p.track1_dd;
    return {{0x9F1F, "9F1F", to_hex_of(Bytes(dd1.begin(), dd1.end()))},
            {0x9F20, "9F20", p.track2_dd}};
}

// The terminal started with --production, the test keys injected, every
// path run on it; then nothing of any card's PAN, track or PIN may be found
// in clear in any file under the root, in its standard output or in what the
// host received.
class ProductionTerminal : public Contactless {
protected:
    void SetUp() override
    {
        Terminal::SetUp();
        start({"--production"});
        ASSERT_TRUE(log_shows("**** ENFORCING SRED ****")) << log();
        // Keys whose HSM certificate names the J-Mups network, which opens
        // the card pass-through (NAD 11).
        ChildProcess keys({std::string(VQX_SOURCE_DIR) + "/scripts/inject-test-keys", root_,
                           VQX_BINARY_DIR, "--hsm-organisation", "J-Mups Center"});
        ASSERT_EQ(keys.wait(240000), 0) << keys.out() << keys.err() << log();
        received_ += keys.out();
        // The offline PIN card with a PIN of its own, less common than 1234,
        // and its PAN in its FCI as well as in its records.
        std::string offline = read_file_text(card_profile("offline_pin"));
        offline.replace(offline.find("pin = 1234"), 10, "pin = 8642");
        offline.replace(offline.find("[credit]\n"), 9, "[credit]\nfci_data = 5A\n");
        std::ofstream(root_ + "/sim/cards/offline_8642.ini") << offline;
        // A tag answering READ RECORD with a PAN and track 2.
        std::ofstream(root_ + "/sim/cards/nfc_record.ini")
            << "[card]\ntype = nfc_tag\n[answers]\n00 B2 01 0C = 70 1D 5A 08 99 99 99 00 "
               "50 00 00 14 57 11 99 99 99 00 50 00 00 14 D3 01 22 01 00 00 00 00 00 "
               "00 90 00\n";
        write_nfc_profiles();
        // The online PIN card with a PAN of its own, honouring a short Le.
        std::string le = read_file_text(card_profile("online_pin"));
        for (size_t at; (at = le.find("9999990020000010")) != std::string::npos;)
            le.replace(at, 16, "9999990130000016");
        le.replace(le.find("[card]\n"), 7, "[card]\nhonour_le = 1\n");
        std::ofstream(root_ + "/sim/cards/nad11_le.ini") << le;
    }

    // The contactless card of ctls_offline with a PAN of its own, honouring a
    // short Le (nfc_le), and a tag answering READ BINARY with a stripe image
    // in ASCII (nfc_stripe).
    void write_nfc_profiles()
    {
        std::string card = read_file_text(card_profile("ctls_offline"));
        for (size_t at; (at = card.find("9999990030000015")) != std::string::npos;)
            card.replace(at, 16, kNfcLePan);
        card.replace(card.find("[card]\n"), 7, "[card]\nhonour_le = 1\n");
        std::ofstream(root_ + "/sim/cards/nfc_le.ini") << card;
        std::ofstream(root_ + "/sim/cards/nfc_stripe.ini")
            << "[card]\ntype = nfc_tag\n[answers]\n00 B0 = " << hex_spaced(nfc_stripe_answer())
            << "\n";
    }
    static constexpr const char *kNfcLePan = "9999990110000010";
    static constexpr const char *kNfcStripeTrack2 = "9999990120000018=30121010000000000000";
    static Bytes nfc_stripe_answer()
    {
        const std::string image = std::string(";") + kNfcStripeTrack2 + "?";
        Bytes answer(image.begin(), image.end());
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    }

    // vqx-host with the arguments; what it printed is kept as received.
    std::string host_tool(const std::vector<std::string> &args)
    {
        drop_link();
        std::vector<std::string> argv = {built_program("vqx-host"), "--port",
                                         root_ + "/host/ttyGS0", "--timeout", "30000"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess tool(argv);
        EXPECT_EQ(tool.wait(kStartMs), 0) << tool.out() << tool.err();
        received_ += tool.out();
        return tool.out();
    }
    // The answer to one block of a node address on the test's own link.
    HostAnswer block(const Bytes &apdu, uint8_t nad = 0x01)
    {
        HostAnswer a;
        if (host_ < 0) {
            EXPECT_TRUE(link_up()) << log();
        }
        if (nad == 0x01) {
            EXPECT_EQ(host_transact(host_, apdu, &a, &unsolicited_, 20000), HOST_OK);
        } else {
            EXPECT_EQ(host_write(host_, host_frame(apdu, nad)), HOST_OK);
            EXPECT_EQ(host_read_answer(host_, &a, 20000), HOST_OK);
        }
        keep(a);
        return a;
    }
    // Card and stripe events on (tracks 1 to 3 reported) or off: the
    // terminal answers with the status message alone.
    void card_events(bool on)
    {
        if (host_ < 0) {
            ASSERT_TRUE(link_up()) << log();
        }
        ASSERT_EQ(host_write(host_, host_frame({0xD0, 0x60, (uint8_t)(on ? 0x1D : 0x00), 0x00})),
                  HOST_OK);
        HostAnswer status;
        ASSERT_TRUE(next_unsolicited(&status)) << log();
        keep(status);
    }
    void keep(const HostAnswer &a)
    {
        received_ += std::string(a.data.begin(), a.data.end()) + "\n" + to_hex_of(a.data) + "\n";
    }
    // Hands the link to vqx-host: what came unsolicited is kept first.
    void drop_link()
    {
        for (const HostAnswer &a : unsolicited_)
            keep(a);
        unsolicited_.clear();
        if (host_ >= 0)
            close(host_);
        host_ = -1;
    }
    std::vector<Printed> run_tool(std::unique_ptr<ChildProcess> tool, const char *pin)
    {
        if (pin != nullptr)
            type_pin(pin);
        std::vector<Printed> answers = finish(*tool);
        received_ += tool->out();
        return answers;
    }

    void run(const CardPath &p);
    // A purchase with the card of p in the slot, its PIN typed: the online
    // request E4 the host receives.
    HostAnswer online_request(const CardPath &p);
    // The issuer's approval of the request: the transaction ends with E3.
    void issuer_approves(const CardPath &p, const HostAnswer &request);
    // DE D6 quoting the masked track 2 of the request, its PIN typed.
    void online_pin_command(const CardPath &p, const HostAnswer &request);
    // The card of a profile inserted afresh, its application selected through
    // NAD 11: the answer.
    HostAnswer insert_and_select(const char *profile)
    {
        control("card remove");
        EXPECT_EQ(control(std::string("card insert ") + profile), 0) << answer_;
        return block(
            {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x09, 0x99, 0x10, 0x10, 0x00}, 0x11);
    }
    // The host installs a list file of the DOL builders.
    void install_list(const std::string &name, const std::string &text);
    // The card's PIN encipherment key certificate 9F2D and its issuer's chain
    // (90, 92, 9F32, 8F) as the host got them in plain: on a production
    // terminal 9F2D never, else the whole of it, which opens with the CA key
    // of capkeys.cfg to the card's PAN.
    void check_pin_key_certificate(const CardPath &p, const oracle::Objects &got);
    // 00 CA with NAD 01 of 9F2D and its chain: what was answered 90 00.
    oracle::Objects pin_key_chain_by_get_data();
    // The discretionary data of p in an answer's objects: in clear where a
    // test terminal was asked for them, absent on a production terminal.
    void check_discretionary_data(const CardPath &p, const oracle::Objects &o, bool asked);

    // One raw request: the settings (hex) and DFA401 with the command (hex);
    // the raw answer.
    HostAnswer nfc_exchange(const std::string &settings, const std::string &command);
    // A card's answer (hex) as the host may get it: sealed in DFA403
    // { EE { DFAE02, DFAE03 } } on a production terminal with a SRED key,
    // DFA404 A without one, as the card gave it on a test terminal.
    void expect_nfc_answer(const HostAnswer &a, const std::string &card);
    // Runs the paths, then finds nothing of their PANs, tracks or PINs in
    // clear in any file under the root, in the terminal's output or in what
    // the host received.
    void expect_nothing_in_clear(const std::vector<const CardPath *> &paths);

    std::string received_; // every block the host received, as bytes and hex text
    bool production_ = true; // SRED enforced
    bool sred_key_ = true;   // the test keys injected
};

// The clear ISO 9564 format 0 block of a PIN and PAN, opened from DFAE04
// under the PIN key at DFAE05.
std::string pin_block_of(const oracle::Objects &o, const std::string &pan)
{
    auto block = o.find(0xDFAE04), ksn = o.find(0xDFAE05);
    if (block == o.end() || ksn == o.end() || block->second.size() != 8 ||
        ksn->second.size() != 10)
        return "no PIN block";
    Bytes clear = dukpt_oracle::tdes_ecb(
        dukpt_oracle::pin_key(dukpt_oracle::transaction_key(dukpt_oracle::kTestBdk, ksn->second)),
        block->second, false);
    const Bytes pan_field = dukpt_oracle::from_hex("0000" + pan.substr(pan.size() - 13, 12));
    for (size_t i = 0; i < 8; i++)
        clear[i] ^= pan_field[i];
    return to_hex_of(clear);
}

HostAnswer ProductionTerminal::online_request(const CardPath &p)
{
    const std::string pan = p.pan;
    HostAnswer request;
    control("card remove");
    EXPECT_EQ(control(std::string("card insert ") + p.profile), 0) << answer_;
    if (host_ < 0) {
        EXPECT_TRUE(link_up()) << log();
    }
    log_at_ = log().size();
    EXPECT_EQ(host_write(host_, host_frame(oracle::hex(kPurchase))), HOST_OK);
    type_pin(p.pin);
    while (host_read_answer(host_, &request, kStartMs) == HOST_OK) {
        keep(request);
        if (!request.unsolicited && !request.data.empty() && request.data[0] == 0xE4)
            break;
    }
    if (request.data.empty() || request.data[0] != 0xE4) {
        ADD_FAILURE() << "no online request\n" << log_since();
        return request;
    }
    const oracle::Objects o = oracle::objects(request.data);
    std::string field = std::string("0") + std::to_string(strlen(p.pin)) + p.pin;
    field.resize(16, 'F');
    // The PIN block of an online PIN (CVM 02); a PIN the card checked (CVM
    // 04, enciphered) has none.
    const auto cvm = o.find(0x9F34);
    if (cvm != o.end() && cvm->second.size() == 3 && (cvm->second[0] & 0x3F) == 0x04) {
        EXPECT_EQ(to_hex_of(cvm->second).substr(4), "02") << "the card refused the PIN";
        EXPECT_EQ(o.count(0xDFAE04), 0u) << to_hex_of(request.data);
    } else {
        EXPECT_EQ(pin_block_of(o, pan), field);
    }
    return request;
}

void ProductionTerminal::issuer_approves(const CardPath &p, const HostAnswer &request)
{
    const oracle::Objects o = oracle::objects(request.data);
    const oracle::Card card = oracle::card_of(card_profile(p.profile));
    ASSERT_TRUE(o.count(0x9F26) && o.count(0x9F36)) << to_hex_of(request.data);
    const Bytes arc = {'0', '0'};
    Bytes arpc = oracle::arpc(card.master, o.at(0x9F36), o.at(0x9F26), arc);
    arpc.insert(arpc.end(), arc.begin(), arc.end());
    Bytes answer = {0xE0, 0x10, 0x8A, 0x02, '0', '0', 0x91, 0x0A};
    answer.insert(answer.end(), arpc.begin(), arpc.end());
    Bytes next = {0xDE, 0xD2, 0x00, 0x00, (uint8_t)answer.size()};
    next.insert(next.end(), answer.begin(), answer.end());
    ASSERT_EQ(host_write(host_, host_frame(next)), HOST_OK);
    HostAnswer result;
    while (host_read_answer(host_, &result, kStartMs) == HOST_OK) {
        keep(result);
        if (!result.unsolicited)
            break;
    }
    ASSERT_FALSE(result.data.empty()) << log_since();
    EXPECT_EQ(result.data[0], 0xE3) << to_hex_of(result.data) << log_since();
}

void ProductionTerminal::online_pin_command(const CardPath &p, const HostAnswer &request)
{
    const std::string pan = p.pan;
    const oracle::Objects o = oracle::objects(request.data);
    ASSERT_TRUE(o.count(0xDFAE57)) << to_hex_of(request.data);
    const Bytes &masked = o.at(0xDFAE57);
    // Amount 10.00, prompt, the masked track 2 and the currency.
    Bytes objects = oracle::hex("9F0206000000001000 5004 56495341");
    const Bytes currency = oracle::hex("5F2A020826");
    objects.insert(objects.end(), {0xDF, 0xAE, 0x57, (uint8_t)masked.size()});
    objects.insert(objects.end(), masked.begin(), masked.end());
    objects.insert(objects.end(), currency.begin(), currency.end());
    Bytes d6 = {0xDE, 0xD6, 0x01, 0x00, (uint8_t)(objects.size() + 2), 0xE0,
                (uint8_t)objects.size()};
    d6.insert(d6.end(), objects.begin(), objects.end());
    ASSERT_EQ(host_write(host_, host_frame(d6)), HOST_OK);
    type_pin(p.pin);
    HostAnswer a;
    while (host_read_answer(host_, &a, kStartMs) == HOST_OK) {
        keep(a);
        if (!a.unsolicited)
            break;
    }
    ASSERT_EQ(a.sw1 << 8 | a.sw2, 0x9000) << log_since();
    ASSERT_FALSE(a.data.empty()) << log_since();
    ASSERT_EQ(a.data[0], 0xE1) << to_hex_of(a.data);
    // The PIN block over the card's PAN always; the PAN and track 2 in clear
    // only on a test terminal, left out under SRED as in every other list.
    const oracle::Objects answer = oracle::objects(a.data);
    std::string field = std::string("0") + std::to_string(strlen(p.pin)) + p.pin;
    field.resize(16, 'F');
    EXPECT_EQ(pin_block_of(answer, pan), field);
    const std::string list = p.opdol != nullptr ? p.opdol : "5A\n";
    std::vector<TaggedValue> card_data = {{0x5A, "5A", pan}, {0x57, "57", p.track2}};
    for (const TaggedValue &d : discretionary_data(p))
        card_data.push_back(d);
    for (const auto &[tag, name, value] : card_data) {
        const bool listed = list.find(std::string(name) + "\n") != std::string::npos;
        const auto at = answer.find(tag);
        if (listed && !production_) {
            EXPECT_EQ(at != answer.end() ? to_hex_of(at->second) : "none", value)
                << name << " " << to_hex_of(a.data);
        } else {
            EXPECT_EQ(at, answer.end()) << name << " " << to_hex_of(a.data);
        }
        EXPECT_EQ(log_since().find(std::string("Access denied for ") + name + " due to SRED") !=
                      std::string::npos,
                  listed && production_)
            << log_since();
    }
    // The card data of the online request, where listed, only encrypted.
    if (list.find("DFAE02\n") != std::string::npos) {
        const Bytes plain = opened_answer(a.data);
        EXPECT_TRUE(holds(plain, "5A08" + pan)) << to_hex_of(plain);
    }
}

void ProductionTerminal::check_discretionary_data(const CardPath &p, const oracle::Objects &o,
                                                  bool asked)
{
    for (const auto &[tag, name, value] : discretionary_data(p)) {
        const auto at = o.find(tag);
        const std::string got = at != o.end() ? to_hex_of(at->second) : "none";
        EXPECT_EQ(got, asked && !production_ ? value : "none") << name;
    }
}

void ProductionTerminal::install_list(const std::string &name, const std::string &text)
{
    const std::string local = root_ + "/tmp/" + name;
    std::ofstream(local) << text;
    host_tool({"--put", local, name});
    ASSERT_TRUE(link_up()) << log();
    EXPECT_EQ(block({0xD0, 0x00, 0x01, 0x00}).sw1, 0x90);
    EXPECT_EQ(read_file_text(root_ + "/home/zazu-zavu/emvconfig/" + name), text);
}

// The tags of the PIN encipherment key certificate and its issuer's chain.
const uint32_t kPinKeyChain[] = {0x9F2D, 0x90, 0x92, 0x9F32, 0x8F};

oracle::Objects ProductionTerminal::pin_key_chain_by_get_data()
{
    oracle::Objects got;
    for (uint32_t tag : kPinKeyChain) {
        const HostAnswer a = block({0x00, 0xCA, (uint8_t)(tag >> 8), (uint8_t)tag, 0x00});
        if ((a.sw1 << 8 | a.sw2) == 0x9000)
            got[tag] = a.data;
        else
            EXPECT_TRUE(a.data.empty()) << std::hex << tag << " " << to_hex_of(a.data);
    }
    return got;
}

void ProductionTerminal::check_pin_key_certificate(const CardPath &p, const oracle::Objects &got)
{
    auto profile = oracle::read_profile(card_profile(p.profile));
    auto value = [&](const char *key) {
        return oracle::hex(profile[std::string("credit.cert:") + key]);
    };
    const auto cert = got.find(0x9F2D);
    if (production_) {
        EXPECT_TRUE(cert == got.end()) << "9F2D in plain: " << to_hex_of(cert->second);
        return;
    }
    ASSERT_NE(cert, got.end());
    EXPECT_EQ(to_hex_of(cert->second), to_hex_of(value("tag.9F2D")));
    for (uint32_t tag : kPinKeyChain)
        ASSERT_TRUE(got.count(tag)) << std::hex << tag;
    // The chain opened with public keys alone, the CA key as capkeys.cfg
    // ships it: the PAN is in 9F2D.
    auto ca = oracle::read_profile(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/emv/sim-ca.key");
    EXPECT_EQ(to_hex_of(got.at(0x8F)), ca["ca:index"]);
    const oracle::Certified issuer =
        oracle::open_certificate(oracle::hex(ca["ca:modulus"]), oracle::hex(ca["ca:exponent"]),
                                 got.at(0x90), 0x02, got.at(0x92), got.at(0x9F32));
    ASSERT_TRUE(issuer.ok) << issuer.why;
    const oracle::Certified pin = oracle::open_certificate(
        issuer.key, got.at(0x9F32), cert->second, 0x04, value("tag.9F2F"), value("tag.9F2E"));
    ASSERT_TRUE(pin.ok) << pin.why;
    EXPECT_EQ(to_hex_of(pin.id).substr(0, 16), p.pan);
}

void ProductionTerminal::run(const CardPath &p)
{
    const std::string pan = p.pan ? p.pan : "";
    switch (p.kind) {
    case CardPath::kContact: {
        drop_link();
        std::vector<Printed> answers = run_tool(begin(p.profile), p.pin);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().tmpl, "E3") << answers.back().text << log_since();
        break;
    }
    case CardPath::kContactOnline: {
        // Played on the test's own link: the online request's PIN block,
        // then EE E3 of the transaction's PAN and track 2 while the issuer is
        // asked, then the issuer's answer.
        const HostAnswer request = online_request(p);
        if (request.data.empty() || request.data[0] != 0xE4)
            break;
        HostAnswer e3 = block({0xEE, 0xE3, 0x00, 0x00, 0x02, 0x5A, 0x57});
        EXPECT_EQ(e3.sw1 << 8 | e3.sw2, 0x9000) << log_since();
        const Bytes plain = opened_answer(e3.data);
        EXPECT_TRUE(holds(plain, "5A08" + pan)) << to_hex_of(plain);
        EXPECT_TRUE(holds(plain, std::string("5711") + p.track2)) << to_hex_of(plain);
        issuer_approves(p, request);
        break;
    }
    case CardPath::kOnlinePinCommand: {
        if (p.opdol != nullptr)
            install_list("OPDOL.CFG", p.opdol);
        // The online request's list with lines added, the shipped one put
        // back afterwards for the paths that follow.
        const std::string arqcdol = root_ + "/home/zazu-zavu/emvconfig/ARQCDOL.CFG";
        const std::string shipped = read_file_text(arqcdol);
        if (p.arqcdol_extra != nullptr)
            install_list("ARQCDOL.CFG", shipped + p.arqcdol_extra);
        const HostAnswer request = online_request(p);
        if (!request.data.empty() && request.data[0] == 0xE4) {
            check_discretionary_data(p, oracle::objects(request.data), p.arqcdol_extra != nullptr);
            online_pin_command(p, request);
            issuer_approves(p, request);
        }
        if (p.arqcdol_extra != nullptr)
            install_list("ARQCDOL.CFG", shipped);
        break;
    }
    case CardPath::kOnlineGetData: {
        // The host reads the card's discretionary data from the kernel while
        // the issuer is asked: a production terminal refuses with 6A 88.
        const HostAnswer request = online_request(p);
        if (request.data.empty() || request.data[0] != 0xE4)
            break;
        check_discretionary_data(p, oracle::objects(request.data), false);
        for (const auto &[tag, name, value] : discretionary_data(p)) {
            SCOPED_TRACE(name);
            const HostAnswer a = block({0x00, 0xCA, (uint8_t)(tag >> 8), (uint8_t)tag, 0x00});
            EXPECT_EQ(a.sw1 << 8 | a.sw2, production_ ? 0x6A88 : 0x9000) << log_since();
            EXPECT_EQ(to_hex_of(a.data), production_ ? "" : value);
        }
        issuer_approves(p, request);
        break;
    }
    case CardPath::kPinKeyOnline: {
        const HostAnswer request = online_request(p);
        if (request.data.empty() || request.data[0] != 0xE4)
            break;
        check_pin_key_certificate(p, pin_key_chain_by_get_data());
        issuer_approves(p, request);
        break;
    }
    case CardPath::kPinKeyPassThrough: {
        // The card's records through NAD 11 (sealed on a production
        // terminal): SFI 1, then SFI 2 records 1 to 3, the last holding 9F2D.
        HostAnswer a = insert_and_select(p.profile);
        EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
        for (const Bytes &read :
             {Bytes{0x00, 0xB2, 0x01, 0x0C, 0x00}, Bytes{0x00, 0xB2, 0x01, 0x14, 0x00},
              Bytes{0x00, 0xB2, 0x02, 0x14, 0x00}, Bytes{0x00, 0xB2, 0x03, 0x14, 0x00}}) {
            a = block(read, 0x11);
            EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000) << to_hex_of(read);
        }
        check_pin_key_certificate(p, pin_key_chain_by_get_data());
        break;
    }
    case CardPath::kPinKeyHostList: {
        // The online request's list with 9F2D and its chain added, the
        // shipped one put back afterwards.
        const std::string shipped =
            read_file_text(root_ + "/home/zazu-zavu/emvconfig/ARQCDOL.CFG");
        install_list("ARQCDOL.CFG", shipped + "9F2D\n90\n92\n9F32\n8F\n");
        const HostAnswer request = online_request(p);
        if (!request.data.empty() && request.data[0] == 0xE4) {
            check_pin_key_certificate(p, oracle::objects(request.data));
            issuer_approves(p, request);
        }
        install_list("ARQCDOL.CFG", shipped);
        break;
    }
    case CardPath::kContactless: {
        drop_link();
        control("card remove"); // a card in the slot stops a tap
        std::vector<std::string> options;
        if (p.pin)
            options = {"--issuer", std::string(p.profile) + ":00"};
        std::vector<Printed> answers = run_tool(tap_and_start(p.profile, p.amount, options), p.pin);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().tmpl, "E3") << answers.back().text << log_since();
        if (p.pin) {
            const Printed *request = with_template(answers, "E4");
            ASSERT_NE(request, nullptr) << log_since();
            std::string field = std::string("0") + std::to_string(strlen(p.pin)) + p.pin;
            field.resize(16, 'F');
            EXPECT_EQ(pin_block_of(request->objects, pan), field);
        }
        break;
    }
    case CardPath::kSwipe: {
        card_events(true);
        ASSERT_EQ(control(std::string("swipe ") + p.profile), 0) << answer_;
        // The swipe's message: its tracks encrypted, or in plain for a range
        // sred-mag.cfg excludes.
        HostAnswer a;
        bool tracks = false;
        while (!tracks && next_unsolicited(&a)) {
            keep(a);
            const oracle::Objects o = oracle::objects(a.data);
            if (o.count(0xDFAE02)) {
                tracks = true;
                EXPECT_FALSE(p.plain) << to_hex_of(a.data);
                const Bytes plain = opened_answer(a.data);
                const std::string text(plain.begin(), plain.end());
                EXPECT_NE(text.find(p.track2), std::string::npos) << to_hex_of(plain);
            } else if (to_hex_of(a.data).find(to_hex_of(Bytes(p.track2, p.track2 + 10))) !=
                       std::string::npos) {
                tracks = true;
                EXPECT_TRUE(p.plain) << to_hex_of(a.data);
            }
        }
        EXPECT_TRUE(tracks) << log();
        card_events(false);
        break;
    }
    case CardPath::kSwipeMixed: {
        // Track 2 of the excluded range in plain; track 1, which names
        // another account, only inside DFAE02.
        card_events(true);
        ASSERT_EQ(control(std::string("swipe ") + p.profile), 0) << answer_;
        HostAnswer a;
        bool tracks = false;
        while (!tracks && next_unsolicited(&a)) {
            keep(a);
            const oracle::Objects o = oracle::objects(a.data);
            tracks = o.count(0x5F22) || o.count(0xDFAE02) || o.count(0x5F21);
            if (!tracks)
                continue;
            EXPECT_FALSE(o.count(0x5F21)) << to_hex_of(a.data);
            ASSERT_TRUE(o.count(0x5F22)) << to_hex_of(a.data);
            const Bytes &t2 = o.at(0x5F22);
            EXPECT_NE(std::string(t2.begin(), t2.end()).find("6009990090000027="),
                      std::string::npos)
                << to_hex_of(t2);
            const Bytes plain = opened_answer(a.data);
            const std::string text(plain.begin(), plain.end());
            EXPECT_NE(text.find(std::string("B") + pan + "^SIM/MIXED STRIPE^"), std::string::npos)
                << to_hex_of(plain);
            EXPECT_EQ(text.find("6009990090000027"), std::string::npos) << to_hex_of(plain);
        }
        EXPECT_TRUE(tracks) << log();
        card_events(false);
        break;
    }
    case CardPath::kKeyedPan:
    case CardPath::kKeyedData: {
        drop_link();
        const bool alone = p.kind == CardPath::kKeyedPan;
        std::vector<std::string> args = {"--timeout", "60000"};
        const char *ask = alone ? "D2 5A 00 00 0A E0 08 DF A2 06 04 00 01 00 02"
                                : "D2 E0 01 00 11 E0 0F DF A2 06 06 00 01 00 02 00 00 DF A2 10 01 01";
        std::istringstream words(ask);
        for (std::string w; words >> w;)
            args.push_back(w);
        std::vector<std::string> argv = {built_program("vqx-host"), "--port",
                                         root_ + "/host/ttyGS0"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string before = picture();
        auto tool = std::make_unique<ChildProcess>(argv);
        // The entry reads the keypad once its prompt shows.
        ASSERT_TRUE(picture_is(before, false)) << log();
        for (const char *k = p.pan; *k; k++)
            ASSERT_EQ(control(std::string("key ") + *k), 0) << answer_;
        ASSERT_EQ(control("key enter"), 0) << answer_;
        std::vector<Printed> answers = run_tool(std::move(tool), nullptr);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().head, "90 00") << answers.back().text << log();
        oracle::Objects o = answers.back().objects;
        if (!alone)
            o = printed_answers(host_tool({"D2", "E0", "02", "00"})).back().objects;
        ASSERT_TRUE(o.count(0xDFAE02) && o.count(0xDFAE03)) << log();
        const Bytes plain = opened(o.at(0xDFAE02), o.at(0xDFAE03));
        const Bytes ascii(pan.begin(), pan.end());
        EXPECT_TRUE(holds(plain, pan) || holds(plain, to_hex_of(ascii))) << to_hex_of(plain);
        break;
    }
    case CardPath::kIccGetData: {
        control("card remove");
        ASSERT_EQ(control(std::string("card insert ") + p.profile), 0) << answer_;
        // A tag the host may read, and the PAN it may not.
        HostAnswer a = block({0x80, 0xCA, 0x9F, 0x70, 0x00});
        EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
        a = block({0x80, 0xCA, 0x00, 0x5A, 0x00});
        EXPECT_NE(a.sw1 << 8 | a.sw2, 0x9000);
        EXPECT_TRUE(a.data.empty()) << to_hex_of(a.data);
        break;
    }
    case CardPath::kPassThrough: {
        // SELECT answers encrypted too: the FCI's label, SIM CREDIT, reads
        // as a run of 14 BCD digits, which could be a PAN. It opens to the
        // FCI and its status word. The answers holding card data only
        // encrypted, and open to the card's data.
        HostAnswer a = insert_and_select(p.profile);
        EXPECT_EQ(a.nad, 0x11);
        EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
        ASSERT_FALSE(a.data.empty());
        EXPECT_EQ(a.data[0], 0xEE) << to_hex_of(a.data);
        EXPECT_TRUE(holds(opened_answer(a.data), "6F1F8407A0000009991010"))
            << to_hex_of(opened_answer(a.data));
        const struct {
            Bytes apdu;
            std::string opens_to; // hex in the opened answer
        } encrypted[] = {
            {{0x00, 0xB2, 0x01, 0x0C, 0x00}, "5A08" + pan},
            {{0x80, 0xCA, 0x00, 0x5A, 0x00}, "5A08" + pan + "9000"},
            {{0x80, 0xCA, 0x00, 0x57, 0x00}, std::string("5711") + p.track2},
            // The card has no PIN to verify: its refusal, encrypted too.
            {{0x00, 0x20, 0x00, 0x80}, "6A81"},
        };
        for (const auto &e : encrypted) {
            SCOPED_TRACE(to_hex_of(e.apdu));
            a = block(e.apdu, 0x11);
            EXPECT_EQ(a.nad, 0x11);
            ASSERT_FALSE(a.data.empty());
            EXPECT_EQ(a.data[0], 0xEE) << to_hex_of(a.data);
            EXPECT_TRUE(holds(opened_answer(a.data), e.opens_to))
                << to_hex_of(opened_answer(a.data));
        }
        break;
    }
    case CardPath::kPassThroughCut: {
        // Windows a hostile host picks: READ RECORD with Le = offset, then
        // GET RESPONSE with Le = length. The first window below starts
        // inside track 2, where 01 22 reads as one element of 34 bytes
        // holding the whole PAN: sealed whatever its bytes.
        HostAnswer a = insert_and_select(p.profile);
        EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
        const struct {
            uint8_t offset, length;
            std::string opens_to; // hex in the opened window
        } windows[] = {
            {0x0E, 0x24, "5A08" + pan},
            {0x06, 0x05, pan.substr(2, 10)},
            {0x16, 0x0A, "5A08" + pan.substr(0, 12)},
        };
        for (const auto &w : windows) {
            SCOPED_TRACE(w.opens_to);
            for (const Bytes &apdu : {Bytes{0x00, 0xB2, 0x01, 0x0C, w.offset},
                                      Bytes{0x00, 0xC0, 0x00, 0x00, w.length}}) {
                a = block(apdu, 0x11);
                EXPECT_EQ(a.nad, 0x11);
                EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x9000);
                ASSERT_FALSE(a.data.empty());
                EXPECT_EQ(a.data[0], 0xEE) << to_hex_of(a.data);
                if (apdu[1] == 0xC0) {
                    EXPECT_TRUE(holds(opened_answer(a.data), w.opens_to))
                        << to_hex_of(opened_answer(a.data));
                }
            }
        }
        // The rest of the record, then nothing left to read: the status
        // word alone, in plain.
        a = block({0x00, 0xC0, 0x00, 0x00, 0x00}, 0x11);
        ASSERT_FALSE(a.data.empty());
        EXPECT_EQ(a.data[0], 0xEE) << to_hex_of(a.data);
        a = block({0x00, 0xC0, 0x00, 0x00, 0x05}, 0x11);
        EXPECT_EQ(a.sw1 << 8 | a.sw2, 0x6985);
        EXPECT_TRUE(a.data.empty()) << to_hex_of(a.data);
        break;
    }
    case CardPath::kNfc: {
        // The card read in NFC mode as a host can read a payment card, each
        // command a raw request, then READ RECORD once more as a repeat,
        // whose answer comes deferred: answers holding card data come only
        // as DFA403 { EE { DFAE02, DFAE03 } }, which opens to the card's
        // answer.
        EXPECT_EQ(block({0xDC, 0xC1, 0x00, 0x01}).sw1, 0x90);
        ASSERT_EQ(control(std::string("tap ") + p.profile), 0) << answer_;
        const std::string pdol_data(2 * 0x21, '0');
        const std::string commands[] = {
            "00A404000E325041592E5359532E444446303100", // SELECT PPSE
            "00A4040007A000000999101000",               // SELECT the application
            "80A80000238321" + pdol_data + "00",        // GET PROCESSING OPTIONS
            "00B2010C00",                               // READ RECORD 1 of SFI 1
        };
        Bytes opened_answers;
        auto exchange = [&](const std::string &settings, const std::string &command) {
            return nfc_exchange(settings, command);
        };
        auto take = [&](const HostAnswer &a) {
            const oracle::Objects o = oracle::objects(a.data);
            auto card = o.find(0xDFA403);
            if (card == o.end() || card->second.empty() || card->second[0] != 0xEE)
                return;
            const Bytes plain = opened_answer(card->second);
            EXPECT_FALSE(plain.empty()) << to_hex_of(a.data);
            opened_answers.insert(opened_answers.end(), plain.begin(), plain.end());
        };
        for (const std::string &command : commands)
            take(exchange("", command));
        EXPECT_TRUE(holds(opened_answers, "5A08" + pan)) << to_hex_of(opened_answers);
        EXPECT_TRUE(holds(opened_answers, std::string("5711") + p.track2))
            << to_hex_of(opened_answers);
        opened_answers.clear();
        EXPECT_EQ(to_hex_of(exchange("DFA40201C8DFA4060200C8DFA4070101", commands[3]).data),
                  "DFA4040140");
        HostAnswer deferred;
        EXPECT_EQ(host_read_answer(host_, &deferred, 20000), HOST_OK) << log_since();
        keep(deferred);
        take(deferred);
        EXPECT_TRUE(holds(opened_answers, "5A08" + pan)) << to_hex_of(deferred.data);
        control("tap remove");
        EXPECT_EQ(block({0xDC, 0xC0, 0x00, 0x00}).sw1, 0x90);
        break;
    }
    case CardPath::kNfcCut: {
        // Read as a hostile host reads a card that honours a short Le: each
        // cut answer is not whole BER-TLV, so it counts as card data.
        const std::string record = "703B5711" + std::string(p.track2) + "5A08" + pan +
                                   "5F200C" + to_hex_of(Bytes{'S', 'I', 'M', '/', 'S', 'I', 'M',
                                                             ' ', 'C', 'T', 'L', 'S'}) +
                                   "5F2403301231" "5F28020826" "5F340101";
        auto cut = [&](size_t from, size_t n) { return record.substr(2 * from, 2 * n) + "9000"; };
        EXPECT_EQ(block({0xDC, 0xC1, 0x00, 0x01}).sw1, 0x90);
        ASSERT_EQ(control(std::string("tap ") + p.profile), 0) << answer_;
        nfc_exchange("", "00A4040007A000000999101000"); // SELECT: its FCI, whole
        expect_nfc_answer(nfc_exchange("", "00B2010C14"), cut(0, 20));
        expect_nfc_answer(nfc_exchange("", "00B2010C0A"), cut(0, 10));
        expect_nfc_answer(nfc_exchange("", "00C0000014"), cut(10, 20));
        // Windows a host picks: PAN digits 5 to 14 that read as two empty
        // elements and padding, and the expiry with the service code. A
        // window is never judged by its bytes.
        expect_nfc_answer(nfc_exchange("", "00B2010C06"), cut(0, 6));
        expect_nfc_answer(nfc_exchange("", "00C0000005"), cut(6, 5));
        expect_nfc_answer(nfc_exchange("", "00B2010C0C"), cut(0, 12));
        expect_nfc_answer(nfc_exchange("", "00C0000006"), cut(12, 6));
        EXPECT_EQ(to_hex_of(nfc_exchange("DFA40201C8DFA4060200C8DFA4070101", "00B2010C14").data),
                  "DFA4040140");
        HostAnswer deferred;
        EXPECT_EQ(host_read_answer(host_, &deferred, 20000), HOST_OK) << log_since();
        keep(deferred);
        expect_nfc_answer(deferred, cut(0, 20));
        // The next window, read by a repeat: deferred, sealed all the same.
        EXPECT_EQ(to_hex_of(nfc_exchange("DFA40201C8DFA4060200C8DFA4070101", "00C0000005").data),
                  "DFA4040140");
        EXPECT_EQ(host_read_answer(host_, &deferred, 20000), HOST_OK) << log_since();
        keep(deferred);
        expect_nfc_answer(deferred, cut(20, 5));
        control("tap remove");
        EXPECT_EQ(block({0xDC, 0xC0, 0x00, 0x00}).sw1, 0x90);
        break;
    }
    case CardPath::kNfcStripe: {
        EXPECT_EQ(block({0xDC, 0xC1, 0x00, 0x01}).sw1, 0x90);
        ASSERT_EQ(control(std::string("tap ") + p.profile), 0) << answer_;
        expect_nfc_answer(nfc_exchange("", "00B0000000"), to_hex_of(nfc_stripe_answer()));
        control("tap remove");
        EXPECT_EQ(block({0xDC, 0xC0, 0x00, 0x00}).sw1, 0x90);
        break;
    }
    }
}

// An online PIN list a host installs: track 2 and the encrypted card data
// beside the PIN block.
const char kOpdolWithTrack2[] = "57\n5F34\n9F02\n5F2A\nDFAE02\nDFAE03\nDFAE04\nDFAE05\n";

// An online PIN list and the lines added to the online request's list, each
// naming the card's track 1 and track 2 discretionary data.
const char kOpdolWithDiscretionaryData[] = "5A\n9F1F\n9F20\n5F34\n9F02\n5F2A\nDFAE04\nDFAE05\n";
const char kArqcdolDiscretionaryData[] = "9F1F\n9F20\n";

// The card data of every path.
const CardPath kCardPaths[] = {
    {"contact_online_pin", CardPath::kContactOnline, "online_pin", "9999990020000010",
     "9999990020000010D30122010000000000", "2580", nullptr},
    {"contact_offline_pin", CardPath::kContact, "offline_8642", "9999990010000012",
     "9999990010000012D30122010000000000", "8642", nullptr},
    {"contactless_online_pin", CardPath::kContactless, "ctls_online_pin", "9999990030000023",
     "9999990030000023D30122010000000000", "3691", "000000002500"},
    {"contactless", CardPath::kContactless, "ctls_offline", "9999990030000015",
     "9999990030000015D30122010000000000", nullptr, "000000001000"},
    {"swipe_standard", CardPath::kSwipe, "stripe_only", "9999990070000019",
     "9999990070000019=30121010000000000000", nullptr, nullptr},
    {"swipe_jis2", CardPath::kSwipe, "jis2", "9999990080000017",
     "9999990080000017 SIM JIS II 3012", nullptr, nullptr},
    {"swipe_excluded", CardPath::kSwipe, "excluded", nullptr,
     "6009990090000014=30121010000000000000", nullptr, nullptr, true},
    // pan: the account of track 1, which must stay inside; track 2 may go in plain.
    {"swipe_mixed", CardPath::kSwipeMixed, "mixed_stripe", "9999990090000031", nullptr, nullptr,
     nullptr},
    {"keyed_pan", CardPath::kKeyedPan, nullptr, "4761739001010119", nullptr, nullptr, nullptr},
    {"keyed_data", CardPath::kKeyedData, nullptr, "5413330089010434", nullptr, nullptr, nullptr},
    {"icc_get_data", CardPath::kIccGetData, "online_pin", "9999990020000010",
     "9999990020000010D30122010000000000", nullptr, nullptr},
    {"pass_through", CardPath::kPassThrough, "online_pin", "9999990020000010",
     "9999990020000010D30122010000000000", nullptr, nullptr},
    {"pass_through_windows", CardPath::kPassThroughCut, "nad11_le", "9999990130000016",
     "9999990130000016D30122010000000000", nullptr, nullptr},
    {"nfc_pass_through", CardPath::kNfc, "nfc_record", "9999990050000014",
     "9999990050000014D30122010000000000", nullptr, nullptr},
    {"nfc_payment_card", CardPath::kNfc, "ctls_offline", "9999990030000015",
     "9999990030000015D30122010000000000", nullptr, nullptr},
    // A card honouring a short Le, and a tag's stripe image, through NFC.
    {"nfc_cut_answers", CardPath::kNfcCut, "nfc_le", "9999990110000010",
     "9999990110000010D30122010000000000", nullptr, nullptr},
    {"nfc_stripe_image", CardPath::kNfcStripe, "nfc_stripe", "9999990120000018",
     "9999990120000018=30121010000000000000", nullptr, nullptr},
    {"online_pin_command", CardPath::kOnlinePinCommand, "online_pin", "9999990020000010",
     "9999990020000010D30122010000000000", "7193", nullptr},
    {"online_pin_command_track2", CardPath::kOnlinePinCommand, "online_pin", "9999990020000010",
     "9999990020000010D30122010000000000", "6047", nullptr, false, kOpdolWithTrack2},
    // The online PIN card's track 1 and track 2 discretionary data, read by
    // GET DATA and named by host-installed lists while the issuer is asked.
    {"online_get_data_discretionary", CardPath::kOnlineGetData, "online_pin", "9999990020000010",
     "9999990020000010D30122010000000000", "3058", nullptr, false, nullptr, nullptr,
     "0815472690", "5860319427"},
    {"online_lists_discretionary", CardPath::kOnlinePinCommand, "online_pin", "9999990020000010",
     "9999990020000010D30122010000000000", "2741", nullptr, false, kOpdolWithDiscretionaryData,
     kArqcdolDiscretionaryData, "0815472690", "5860319427"},
    {"contact_cdol_pan", CardPath::kContact, "cdol_pan", "9999990090000015",
     "9999990090000015D30122010000000000", nullptr, nullptr},
};

// The card with a PIN encipherment key: its PIN checked by the card, then
// online. Its 9F2D (and 9F46) open with public keys to its PAN.
const CardPath kPinKeyPaths[] = {
    {"pin_key_online_get_data", CardPath::kPinKeyOnline, "pin_key", "9999990100000013",
     "9999990100000013D30122010000000000", "7351", nullptr},
    {"pin_key_pass_through", CardPath::kPinKeyPassThrough, "pin_key", "9999990100000013",
     "9999990100000013D30122010000000000", nullptr, nullptr},
    {"pin_key_host_list", CardPath::kPinKeyHostList, "pin_key", "9999990100000013",
     "9999990100000013D30122010000000000", "7351", nullptr},
};

HostAnswer ProductionTerminal::nfc_exchange(const std::string &settings,
                                            const std::string &command)
{
    const Bytes apdu = oracle::hex(command);
    Bytes request = oracle::hex(settings + "DFA401");
    request.push_back((uint8_t)apdu.size());
    request.insert(request.end(), apdu.begin(), apdu.end());
    if (host_ < 0) {
        EXPECT_TRUE(link_up()) << log();
    }
    EXPECT_EQ(host_write(host_, host_frame_raw(request)), HOST_OK);
    HostAnswer a;
    EXPECT_EQ(host_read_answer(host_, &a, 20000), HOST_OK) << log_since();
    keep(a);
    EXPECT_TRUE(a.raw);
    return a;
}

void ProductionTerminal::expect_nfc_answer(const HostAnswer &a, const std::string &card)
{
    const oracle::Objects o = oracle::objects(a.data);
    if (production_ && !sred_key_) {
        EXPECT_EQ(to_hex_of(a.data), "DFA4040141");
        return;
    }
    ASSERT_TRUE(o.count(0xDFA403)) << to_hex_of(a.data);
    const Bytes &value = o.at(0xDFA403);
    if (!production_) {
        EXPECT_EQ(to_hex_of(value), card);
        return;
    }
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(value[0], 0xEE) << to_hex_of(value);
    EXPECT_TRUE(holds(opened_answer(value), card)) << to_hex_of(opened_answer(value));
}

// The kinds of the paths a terminal with no SRED key, or a test terminal, runs.
std::vector<const CardPath *> nfc_cut_paths()
{
    std::vector<const CardPath *> paths;
    for (const CardPath &p : kCardPaths)
        if (p.kind == CardPath::kNfcCut || p.kind == CardPath::kNfcStripe)
            paths.push_back(&p);
    return paths;
}

TEST_F(ProductionTerminal, NoCardDataOrPinLeavesInClear)
{
    std::vector<const CardPath *> paths;
    for (const CardPath &p : kCardPaths)
        paths.push_back(&p);
    expect_nothing_in_clear(paths);
}

// The ICC PIN encipherment key certificate and the ICC key certificate of
// the card with a PIN key, and nothing of its PAN, in clear anywhere: the pool
// at the online request, after NAD 11 reads, a host's own list, the log.
TEST_F(ProductionTerminal, NoPinKeyCertificateLeavesInClear)
{
    std::vector<const CardPath *> paths;
    for (const CardPath &p : kPinKeyPaths)
        paths.push_back(&p);
    expect_nothing_in_clear(paths);
}

// A certificate of a card (hex) in the forms it could take outside: bytes,
// hex text with and without spaces, whole and in pieces of 8 bytes: a dump of
// 16 bytes a line, wherever its lines start, holds one of them whole.
void add_certificate(std::vector<Needle> *needles, const std::string &what, const std::string &hex)
{
    const Bytes cert = oracle::hex(hex);
    for (size_t at = 0; at < cert.size(); at += 8) {
        const Bytes piece(cert.begin() + (long)at,
                          cert.begin() + (long)std::min(cert.size(), at + 8));
        const std::string name = what + (at == 0 ? "" : " from byte " + std::to_string(at));
        needles->push_back({name + " bytes", std::string(piece.begin(), piece.end())});
        needles->push_back({name + " as hex", to_hex_of(piece)});
        needles->push_back({name + " as spaced hex", hex_spaced(piece)});
    }
    needles->push_back({what + " whole as hex", to_hex_of(cert)});
}

void ProductionTerminal::expect_nothing_in_clear(const std::vector<const CardPath *> &paths)
{
    std::vector<Needle> anywhere;
    for (const CardPath *path : paths) {
        const CardPath &p = *path;
        SCOPED_TRACE(p.name);
        run(p);
        if (p.plain)
            continue;
        if (p.pan)
            add_card_data(&anywhere, std::string(p.name) + " PAN", p.pan);
        if (p.track2)
            add_card_data(&anywhere, std::string(p.name) + " track 2", p.track2);
        if (p.pin)
            add_pin(&anywhere, p.pin, p.pan);
        if (p.track1_dd)
            add_card_data(&anywhere, std::string(p.name) + " track 1 discretionary data",
                          p.track1_dd);
        if (p.track2_dd)
            add_card_data(&anywhere, std::string(p.name) + " track 2 discretionary data",
                          p.track2_dd);
        // The certificates that hold the PAN, of a card with a PIN key.
        auto profile = oracle::read_profile(card_profile(p.profile ? p.profile : ""));
        if (!profile["credit.cert:tag.9F2D"].empty())
            for (const char *tag : {"9F2D", "9F46"})
                add_certificate(&anywhere, std::string(p.name) + " " + tag,
                                profile[std::string("credit.cert:tag.") + tag]);
    }
    drop_link();
    sim_->kill(SIGTERM);
    EXPECT_EQ(sim_->wait(kStartMs), 0);

    std::vector<std::pair<std::string, std::string>> places;
    read_tree(root_, root_ + "/sim/cards", &places);
    places.push_back({"standard output", sim_->out()});
    places.push_back({"standard error", sim_->err()});
    places.push_back({"what the host received", received_});
    for (const auto &[where, text] : places)
        for (const Needle &n : anywhere) {
            std::string at = found(text, n);
            EXPECT_EQ(at, "") << n.what << " in " << where;
        }
}

// The terminal of the paths above as a test terminal (SRED not enforced), with
// the test keys injected; extra: the injection's further arguments.
class TestTerminalWithKeys : public ProductionTerminal {
protected:
    void SetUp() override { start_with_keys({}); }
    void start_with_keys(const std::vector<std::string> &extra)
    {
        Terminal::SetUp();
        start();
        production_ = false;
        std::vector<std::string> argv = {std::string(VQX_SOURCE_DIR) + "/scripts/inject-test-keys",
                                         root_, VQX_BINARY_DIR};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ChildProcess keys(argv);
        ASSERT_EQ(keys.wait(240000), 0) << keys.out() << keys.err() << log();
    }
};

// The same with keys whose HSM certificate names the J-Mups network, which
// opens the card pass-through (NAD 11).
class TestTerminalWithJmupsKeys : public TestTerminalWithKeys {
protected:
    void SetUp() override { start_with_keys({"--hsm-organisation", "J-Mups Center"}); }
};

// On a test terminal the card's 9F2D is answered as before by every route,
// and opens with the public keys to the card's PAN.
TEST_F(TestTerminalWithJmupsKeys, PinKeyCertificateAnsweredAsBefore)
{
    for (const CardPath &p : kPinKeyPaths) {
        SCOPED_TRACE(p.name);
        run(p);
    }
}

// A production terminal without the test keys: no SRED key.
class ProductionTerminalWithoutKeys : public ProductionTerminal {
protected:
    void SetUp() override
    {
        Terminal::SetUp();
        start({"--production"});
        ASSERT_TRUE(log_shows("**** ENFORCING SRED ****")) << log();
        write_nfc_profiles();
        sred_key_ = false;
    }
};

// Without a SRED key a card's cut answers and a tag's stripe image are
// refused (DFA404 A), immediate and deferred, and leave nothing in clear.
TEST_F(ProductionTerminalWithoutKeys, NfcCutAnswersAreRefused)
{
    expect_nothing_in_clear(nfc_cut_paths());
}

// On a test terminal the same NFC reads answer as the card gave them.
TEST_F(TestTerminalWithKeys, NfcCutAnswersLeaveAsTheCardGaveThem)
{
    write_nfc_profiles();
    for (const CardPath *p : nfc_cut_paths()) {
        SCOPED_TRACE(p->name);
        run(*p);
    }
}

// The online PIN command during the online wait on a test terminal: the
// answer carries the card data its list names in clear (the PAN of the
// shipped list, the track 2 of one the host installed) beside the PIN block.
TEST_F(TestTerminalWithKeys, OnlinePinCommandAnswersTheListedCardData)
{
    for (const CardPath &p : kCardPaths) {
        if (p.kind != CardPath::kOnlinePinCommand || p.track1_dd != nullptr)
            continue;
        SCOPED_TRACE(p.name);
        run(p);
    }
}

// The card's track 1 and track 2 discretionary data on a test terminal with
// its SRED key: GET DATA during the online wait answers them, and lists the
// host installs carry them in the online request and the online PIN answer.
TEST_F(TestTerminalWithKeys, DiscretionaryDataAnsweredAsAsked)
{
    for (const CardPath &p : kCardPaths) {
        if (p.track1_dd == nullptr)
            continue;
        SCOPED_TRACE(p.name);
        run(p);
    }
}

} // namespace
