// A whole terminal for the benchmarks that drive one as a host program does:
// vqx-sim started as a child process on a fresh root (from this build tree),
// its host link opened and greeted, commands sent and their whole answers
// read, and its control socket asked.
#pragma once

#include "bench/raw_echo.h"
#include "sim/sim_host.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"
#include "tests/helper_process.h"

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace terminal_process {

using Bytes = std::vector<uint8_t>;
using raw_echo::Exchange;

constexpr int kStartMs = 60000;
constexpr int kAnswerMs = 10000;

inline const char *verdict(bool met) { return met ? "met" : "MISSED"; }

inline bool status_ok(const Bytes &answer)
{
    return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
}

// A command of class cla (00 unless given): data with its Lc when there is
// any, then Le when given.
inline Bytes apdu(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data, int le = -1,
                  uint8_t cla = 0x00)
{
    // Sized first and filled in place.
    const size_t lc = data.empty() ? 0 : 1 + data.size();
    Bytes a(4 + lc + (le >= 0 ? 1 : 0), 0x00);
    a[0] = cla;
    a[1] = ins;
    a[2] = p1;
    a[3] = p2;
    if (lc > 0) {
        a[4] = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), a.begin() + 5);
    }
    if (le >= 0)
        a.back() = static_cast<uint8_t>(le);
    return a;
}

// The temporary folder: TMPDIR, else /tmp.
inline std::string temp_folder()
{
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A folder for a root whose device files should cost what a terminal's do:
// on a terminal the LEDs' and other devices' files are sysfs writes, which a
// memory file system matches and a disk's journal does not. /dev/shm when it
// is a writable tmpfs, else the temporary folder; *which says where and why.
inline std::string memory_folder(std::string *which)
{
    struct statfs fs;
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
        access("/dev/shm", W_OK | X_OK) == 0) {
        *which = "/dev/shm (tmpfs)";
        return "/dev/shm";
    }
    const std::string folder = temp_folder();
    *which = folder + " (no writable tmpfs at /dev/shm)";
    return folder;
}

// vqx-sim on a fresh root under folder with the given options, killed and
// its root removed at the end.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string> &options = {},
                      const std::string &folder = temp_folder())
    {
        std::string dir = folder + "/vqx-bench-XXXXXX";
        if (mkdtemp(dir.data()) == nullptr)
            return;
        root_ = dir;
        std::vector<std::string> argv = {built_program("vqx-sim")};
        argv.insert(argv.end(), options.begin(), options.end());
        sim_ = std::make_unique<ChildProcess>(argv,
                                              std::vector<std::string>{"VQX_ROOT=" + root_});
    }
    ~Terminal()
    {
        if (host_ >= 0)
            close(host_);
        if (sim_ && sim_->ok()) {
            sim_->kill(SIGTERM);
            if (sim_->wait(kStartMs) < 0)
                sim_->kill(SIGKILL);
        }
        sim_.reset();
        if (!root_.empty())
            sim_root_remove(root_);
    }

    pid_t pid() const { return sim_ ? sim_->pid() : -1; }
    std::string err() const { return sim_ ? sim_->err() : ""; }
    const std::string &root() const { return root_; }

    bool log_shows(const std::string &text)
    {
        auto shown = [&] {
            std::ifstream in(root_ + "/home/zazu-zavu/vqx.log");
            std::string log((std::istreambuf_iterator<char>(in)), {});
            return log.find(text) != std::string::npos;
        };
        return sim_ && sim_->ok() && wait_until(shown, kStartMs);
    }

    // The Wi-Fi link's target, 127.0.0.1:PORT, from the terminal's wifi.cfg.
    std::string wifi_target()
    {
        std::ifstream in(root_ + "/home/zazu-zavu/wifi.cfg");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("listen_port = ", 0) == 0)
                return "127.0.0.1:" + line.substr(14);
        return "";
    }

    // Opens the link at target (the USB host end when empty) and sends a
    // command no handler takes until it is answered; then waits for the
    // greeting. False with what went wrong.
    bool link_up(std::string *why, std::string target = "")
    {
        if (target.empty())
            target = root_ + "/host/ttyGS0";
        const Bytes probe = {0x7F, 0x00, 0x00, 0x00};
        std::vector<HostAnswer> unsolicited;
        bool up = wait_until(
            [&] {
                if (host_ < 0)
                    host_ = opener_(target);
                HostAnswer a;
                int r = host_ >= 0 ? host_transact(host_, probe, &a, &unsolicited, 1000)
                                   : HOST_LINK_ERROR;
                if (r == HOST_LINK_ERROR && host_ >= 0) {
                    close(host_);
                    host_ = -1;
                }
                return r == HOST_OK && a.sw1 == 0x6D;
            },
            kStartMs);
        if (!up) {
            *why = "the terminal did not answer on its link";
            return false;
        }
        auto greeted = [&] {
            for (const HostAnswer &a : unsolicited)
                if (std::string(a.data.begin(), a.data.end()).find("Device powered on") !=
                    std::string::npos)
                    return true;
            return false;
        };
        while (!greeted()) {
            HostAnswer a;
            if (host_read_answer(host_, &a, kStartMs) != HOST_OK || !a.unsolicited) {
                *why = "no \"Device powered on\" greeting";
                return false;
            }
            unsolicited.push_back(a);
        }
        return true;
    }

    // Sends one command (and the bytes that follow it on the link, for a
    // stream) and reads its whole response; the exchange's bytes on the wire
    // are appended to *plan. Unsolicited messages are read and left out.
    // The response's data and status word, or empty when the link failed.
    Bytes command(const Bytes &apdu, std::vector<Exchange> *plan, const Bytes &after = {})
    {
        Bytes out = host_frame(apdu);
        out.insert(out.end(), after.begin(), after.end());
        if (host_write(host_, out, kAnswerMs) != HOST_OK)
            return {};
        Bytes answer;
        size_t wire = 0;
        for (;;) {
            HostBlockIn b;
            if (host_read_block(host_, &b, kAnswerMs) != HOST_OK)
                return {};
            if (b.pcb == 0x40)
                continue;
            wire += 4 + b.inf.size();
            answer.insert(answer.end(), b.inf.begin(), b.inf.end());
            if (!(b.pcb & 0x01))
                break;
        }
        if (plan != nullptr)
            plan->push_back(Exchange{out.size(), wire});
        return answer;
    }

    // One line to the control socket and its answer line ("ok ..." or
    // "error ..."); empty when the socket could not be reached.
    std::string control(const std::string &line)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        const std::string path = root_ + "/sim/control";
        std::string answer;
        if (fd >= 0 && path.size() < sizeof a.sun_path) {
            path.copy(a.sun_path, path.size());
            if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0) {
                const std::string out = line + "\n";
                char c;
                if (write(fd, out.data(), out.size()) == (ssize_t)out.size())
                    while (read(fd, &c, 1) == 1 && c != '\n')
                        answer += c;
            }
        }
        if (fd >= 0)
            close(fd);
        return answer;
    }

    // How link_up opens its target (host_open by default).
    void set_opener(std::function<int(const std::string &)> opener) { opener_ = std::move(opener); }

private:
    std::string root_;
    std::unique_ptr<ChildProcess> sim_;
    int host_ = -1;
    std::function<int(const std::string &)> opener_ = host_open;
};

// The set-up of the whole-transaction benchmarks: the raw link's cable in
// this process's own root (own, made by the caller) started, the terminal's
// link up and its screen's pictures off. False, with what failed on
// standard error.
inline bool ready(Terminal &t);

inline bool ready_with_raw_link(const SimRoot &own, SimUsbSerial &cable, Terminal &t)
{
    if (!own.ok() || cable.start() != 0) {
        fprintf(stderr, "the raw link's cable could not be made\n");
        return false;
    }
    return ready(t);
}

// A further terminal of the same benchmark: its link up and its screen's
// pictures off.
inline bool ready(Terminal &t)
{
    std::string why;
    if (t.pid() <= 0 || !t.log_shows("Waiting for connect...") || !t.link_up(&why)) {
        fprintf(stderr, "vqx-sim did not start or answer: %s %s\n", why.c_str(),
                t.err().c_str());
        return false;
    }
    t.control("screen pictures off");
    return true;
}

// The main of a whole-transaction benchmark: body run on a terminal whose
// root lies in memory (memory_folder) and, when that is not the temporary
// folder, once more on one rooted there for comparison (first false), with
// where naming the folder and the raw link's ends for its timings. The exit
// status: 0, or 1 when a set-up or a body failed.
using Body = std::function<bool(Terminal &t, const std::string &where, bool first,
                                const std::string &raw_host, const std::string &raw_terminal)>;
inline int on_memory_and_disk(const Body &body)
{
    // This process's own root holds the raw link's cable.
    SimRoot own;
    SimUsbSerial cable;
    std::string where;
    const std::string memory = memory_folder(&where);
    Terminal t({}, memory);
    if (!ready_with_raw_link(own, cable, t) ||
        !body(t, where, true, cable.host_path(), cable.device_path()))
        return 1;
    if (memory != temp_folder()) {
        Terminal disk({}, temp_folder());
        if (!ready(disk) || !body(disk, temp_folder() + ", for comparison", false,
                                  cable.host_path(), cable.device_path()))
            return 1;
    }
    return 0;
}

} // namespace terminal_process
