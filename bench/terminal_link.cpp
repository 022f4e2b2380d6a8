// The whole running terminal over its host links: vqx-sim is started as a child
// process on a fresh root and driven as a host program does, beside the raw
// link in the same run, whose terminal end only answers, replaying the very
// block pattern the terminal exchanged. Two links, each against its own raw
// baseline: USB serial (the host end of its cable; raw: a cable of the same
// kind, host end -> relay -> terminal end) and Wi-Fi (a terminal started with
// --wifi, reached over loopback TCP; raw: a loopback TCP connection; targets:
// the round trip's, and at least half the raw throughput for every transfer)
// and Bluetooth's serial port (a terminal started with --bluetooth, the bench's
// device paired through the control socket, connecting on the stand-in
// adapter's channel 1, a local stream socket; raw: a local stream socket pair;
// the same targets as Wi-Fi, and idle CPU while it listens at most 1 % of a
// core above the terminal without Bluetooth).
//   round trip  a small class 00 command (16 bytes of test data) written, the
//               whole answer read: median and 99th percentile; target: median
//               under 1 ms above the raw link's;
//   transfers   a 1 MiB file uploaded through class 00 in update blocks and as
//               one stream (target: at least 70 % of the raw link's
//               throughput for the same pattern), and a 64 KiB file downloaded
//               in read blocks (target: at least half);
//   idle        CPU with no host as a share of one core: the whole vqx-sim
//               process, the simulator's own threads (named "sim-...") and the
//               application alone (target under 0.5 %); its resident and
//               private dirty memory (targets at most 12 MiB and 5 MiB).
#include "bench/proc_stats.h"
#include "bench/raw_echo.h"
#include "bench/terminal_process.h"
#include "sim/sim_host.h"
#include "sim/sim_host_bt.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"
#include "tests/helper_process.h"
#include "tests/src/helper_storage.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace proc_stats;
using namespace raw_echo;
using namespace terminal_process;
using Bytes = std::vector<uint8_t>;

constexpr int kWarmUp = 100;
constexpr int kRounds = 2000;
constexpr int kBatch = 200;
static_assert(kRounds % kBatch == 0, "whole batches");
constexpr int kTransfers = 5;
constexpr size_t kUploadSize = 1 << 20;
constexpr size_t kDownloadSize = 64 * 1024;
constexpr double kUploadTarget = 0.7;
constexpr double kDownloadTarget = 0.5;
constexpr double kWifiTarget = 0.5;
// An update block as a host sends it: Lc 249, the low offset byte then data.
constexpr size_t kUpdateData = 248;
// A read block whose answer fits one block with its status word.
constexpr size_t kReadData = 252;
constexpr int kIdleSettleS = 2;
constexpr int kIdleS = 20;
constexpr double kIdleAppTarget = 0.5;      /* % of one core */
constexpr long kIdleRssTargetKib = 12 << 10;
constexpr long kIdleDirtyTargetKib = 5 << 10;
constexpr double kBtTarget = 0.5;
constexpr double kBtIdleMoreTarget = 1.0; /* % of one core more than without Bluetooth */
const Bytes kFileName = text("BENCH.BIN");

// ------------------------------------------------------------- raw links

// Runs a plan over a raw link, appending each exchange's microseconds to *us
// when given. False when the link failed.
using RawRun = std::function<bool(const std::vector<Exchange> &, std::vector<double> *)>;

// A loopback TCP listener for raw connections; -1 when it cannot be made.
int tcp_listener(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &size) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The plan over a fresh loopback TCP connection to listener.
bool run_tcp(int listener, uint16_t port, const std::vector<Exchange> &plan,
             std::vector<double> *us)
{
    int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int terminal = -1;
    if (host >= 0 && connect(host, (struct sockaddr *)&a, sizeof a) == 0)
        terminal = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return run_ends(host, terminal, plan, us);
}

// Selects the file in the temporary folder; truncated when asked.
bool select(Terminal &t, bool truncate)
{
    return status_ok(t.command(apdu(0xA4, truncate ? 0x01 : 0x00, TEMPORARY, kFileName), nullptr));
}

// ------------------------------------------------------------- the transfers

// One transfer's commands; false when one failed.
using Transfer = bool (*)(Terminal &, const Bytes &file, Bytes *got, std::vector<Exchange> *);

bool upload_blocks(Terminal &t, const Bytes &file, Bytes *, std::vector<Exchange> *plan)
{
    for (size_t at = 0; at < file.size(); at += kUpdateData) {
        size_t n = std::min(kUpdateData, file.size() - at);
        AtOffset a = at_offset((long)at, Bytes(file.begin() + at, file.begin() + at + n));
        if (!status_ok(t.command(apdu(0xD6, a.p1, a.p2, a.data), plan)))
            return false;
    }
    return true;
}

bool upload_stream(Terminal &t, const Bytes &file, Bytes *, std::vector<Exchange> *plan)
{
    Bytes params = stream_params(0, (long)file.size(), 100);
    return status_ok(t.command(apdu(0xD7, 0x00, 0x00, params), plan, file));
}

bool download(Terminal &t, const Bytes &file, Bytes *got, std::vector<Exchange> *plan)
{
    got->clear();
    for (size_t at = 0; at < file.size(); at += kReadData) {
        size_t n = std::min(kReadData, file.size() - at);
        AtOffset a = at_offset((long)at);
        Bytes answer = t.command(apdu(0xB0, a.p1, a.p2, a.data, (int)n), plan);
        if (!status_ok(answer) || answer.size() != n + 2)
            return false;
        got->insert(got->end(), answer.begin(), answer.end() - 2);
    }
    return true;
}

double median_of(std::vector<double> v) { return percentile(v, 50); }

// The writes' capacity check sizes the folder with "du -s" in a child process:
// the median milliseconds of one such run on this machine, -1 when it fails.
double capacity_check_ms(const std::string &folder)
{
    std::vector<double> ms;
    for (int i = 0; i < 11; i++) {
        const char *argv[] = {"du", "-s", folder.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int status = 0;
        auto start = Clock::now();
        int r = posix_spawn(&pid, "/usr/bin/du", &quiet, nullptr, const_cast<char **>(argv),
                            environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (r != 0 || waitpid(pid, &status, 0) != pid || status != 0)
            return -1;
        ms.push_back(us_since(start) / 1000);
    }
    return median_of(ms);
}

// Runs a transfer kTransfers times through the terminal, each followed by its
// recorded pattern over the raw link (taking turns evens out the load of the
// machine); prints both and the ratio. False when the transfer failed or the
// file did not come out right.
bool compare_transfer(Terminal &t, const RawRun &raw_link, const char *name, Transfer transfer,
                      bool truncate, const Bytes &file, double target)
{
    std::vector<double> app_us, raw_us;
    std::vector<Exchange> plan;
    for (int i = 0; i < kTransfers; i++) {
        if (!select(t, truncate)) {
            fprintf(stderr, "%s: the file could not be selected\n", name);
            return false;
        }
        plan.clear();
        Bytes got;
        auto start = Clock::now();
        bool ok = transfer(t, file, &got, &plan);
        app_us.push_back(us_since(start));
        if (!ok) {
            fprintf(stderr, "%s: a command failed\n", name);
            return false;
        }
        if (!got.empty() && got != file) {
            fprintf(stderr, "%s: the file read back differs from the one uploaded\n", name);
            return false;
        }
        start = Clock::now();
        if (!raw_link(plan, nullptr)) {
            fprintf(stderr, "%s: the raw link failed\n", name);
            return false;
        }
        raw_us.push_back(us_since(start));
    }
    std::ifstream in(t.root() + kTemp + std::string(kFileName.begin(), kFileName.end()),
                     std::ios::binary);
    if (truncate && Bytes((std::istreambuf_iterator<char>(in)), {}) != file) {
        fprintf(stderr, "%s: the stored file differs from the one uploaded\n", name);
        return false;
    }
    const double mib = (double)file.size() / (1 << 20);
    const double app = mib / (median_of(app_us) / 1e6), raw = mib / (median_of(raw_us) / 1e6);
    printf("%s, %zu KiB in %zu exchanges (median of %d): terminal %.2f MiB/s, raw link %.2f "
           "MiB/s; ratio terminal/raw %.2f (target >= %.2f, %s)\n",
           name, file.size() / 1024, plan.size(), kTransfers, app, raw, app / raw, target,
           verdict(app / raw >= target));
    return true;
}

// Round trip: 16 bytes of test data asked for and read, in batches that take
// turns with the same exchanges over the raw link. False when a command or
// the raw link failed.
bool compare_round_trip(Terminal &t, const RawRun &raw_link, const char *link)
{
    const Bytes small = apdu(0x01, 0x80, 0x10, {});
    std::vector<Exchange> plan;
    std::vector<double> app_us, raw_us;
    for (int i = 0; i < kWarmUp + kRounds; i++) {
        auto start = Clock::now();
        const bool timed = i >= kWarmUp;
        Bytes answer = t.command(small, timed && plan.size() < (size_t)kBatch ? &plan : nullptr);
        if (!status_ok(answer) || answer.size() != 18) {
            fprintf(stderr, "%s: the test-data command failed\n", link);
            return false;
        }
        if (timed)
            app_us.push_back(us_since(start));
        if (timed && (i - kWarmUp) % kBatch == kBatch - 1 && !raw_link(plan, &raw_us)) {
            fprintf(stderr, "%s: the raw link failed\n", link);
            return false;
        }
    }
    const double app_median = percentile(app_us, 50), raw_median = percentile(raw_us, 50);
    const double above = app_median - raw_median;
    printf("%s round trip (%zu bytes out, %zu back; %zu rounds each): terminal median %.1f us "
           "p99 %.1f us; raw link median %.1f us p99 %.1f us\n",
           link, plan[0].out, plan[0].in, app_us.size(), app_median, percentile(app_us, 99),
           raw_median, percentile(raw_us, 99));
    printf("%s round trip median above raw: %.1f us (target < 1000 us, %s), ratio %.3f\n", link,
           above, verdict(above < 1000), above / 1000);
    return true;
}

// The round trip and the three transfers over one link; the download reads
// the start of the file the uploads left. False when any failed.
bool compare_link(Terminal &t, const RawRun &raw_link, const char *link, double upload_target,
                  double download_target)
{
    const Bytes upload = pattern(kUploadSize, 14);
    const Bytes head(upload.begin(), upload.begin() + kDownloadSize);
    const std::string blocks = std::string(link) + " upload in update blocks";
    const std::string stream = std::string(link) + " upload as one stream";
    const std::string down = std::string(link) + " download in read blocks";
    return compare_round_trip(t, raw_link, link) &&
           compare_transfer(t, raw_link, blocks.c_str(), upload_blocks, true, upload,
                            upload_target) &&
           compare_transfer(t, raw_link, stream.c_str(), upload_stream, true, upload,
                            upload_target) &&
           compare_transfer(t, raw_link, down.c_str(), download, false, head, download_target);
}

// CPU of a running vqx-sim over kIdleS seconds after kIdleSettleS, as shares
// of one core: the whole process, the simulator's threads ("sim-..."), and per
// thread name.
struct Idle {
    double wall = 0, share = 0, sim_share = 0;
    std::string by_name;
    double app_share() const { return share - sim_share; }
};

Idle measure_idle(pid_t pid)
{
    sleep(kIdleSettleS);
    const auto threads0 = thread_cpu(pid);
    const auto wall0 = Clock::now();
    sleep(kIdleS);
    const auto threads1 = thread_cpu(pid);
    Idle idle;
    idle.wall = us_since(wall0) / 1e6;
    double cpu = 0, sim_cpu = 0;
    std::map<std::string, double> by_name;
    for (const auto &[tid, now] : threads1) {
        auto before = threads0.find(tid);
        double used = now.cpu_s - (before == threads0.end() ? 0 : before->second.cpu_s);
        by_name[now.name] += used;
        cpu += used;
        if (simulator_thread(now.name))
            sim_cpu += used;
    }
    idle.share = cpu / idle.wall * 100.0;
    idle.sim_share = sim_cpu / idle.wall * 100.0;
    for (const auto &[name, used] : by_name) {
        char part[128];
        snprintf(part, sizeof part, " %s %.3f %%;", name.c_str(), used / idle.wall * 100.0);
        idle.by_name += part;
    }
    return idle;
}

// Wi-Fi: a terminal of its own, reached over loopback TCP, beside a raw
// loopback TCP connection. False when a step failed.
bool compare_wifi()
{
    uint16_t port = 0;
    int listener = tcp_listener(&port);
    Terminal w({"--wifi"});
    std::string why;
    if (listener < 0 || w.pid() <= 0 || !w.log_shows("Listening on socket")) {
        fprintf(stderr, "vqx-sim --wifi did not listen: %s\n", w.err().c_str());
    } else if (!w.link_up(&why, w.wifi_target())) {
        fprintf(stderr, "Wi-Fi: %s\n", why.c_str());
    } else {
        const RawRun tcp_run = [&](const std::vector<Exchange> &plan, std::vector<double> *us) {
            return run_tcp(listener, port, plan, us);
        };
        bool ok = compare_link(w, tcp_run, "Wi-Fi TCP", kWifiTarget, kWifiTarget);
        close(listener);
        return ok;
    }
    if (listener >= 0)
        close(listener);
    return false;
}

// A terminal started with Bluetooth, the bench's device paired through the
// control socket with the passkey confirmed; false when pairing failed.
bool pair_device(Terminal &b)
{
    if (!b.log_shows("initialise pairing"))
        return false;
    bool asked = wait_until(
        [&] {
            return b.control(std::string("bt pair ") + kHostBtAddress + " 123456").rfind("ok", 0) ==
                   0;
        },
        kStartMs);
    return asked && b.log_shows("confirm this passkey: 123456") &&
           b.control("key enter").rfind("ok", 0) == 0 && b.log_shows("exit pairing");
}

} // namespace

int main()
{
    // This process's own root holds the raw link's cable.
    SimRoot own;
    if (!own.ok()) {
        fprintf(stderr, "no simulated root\n");
        return 1;
    }
    SimUsbSerial cable;
    if (cable.start() != 0) {
        fprintf(stderr, "the raw link's cable could not be made\n");
        return 1;
    }
    const std::string raw_host = cable.host_path(), raw_terminal = cable.device_path();

    Terminal t;
    if (t.pid() <= 0 || !t.log_shows("Waiting for connect...")) {
        fprintf(stderr, "vqx-sim did not start: %s\n", t.err().c_str());
        return 1;
    }

    // Idle with no host: nothing has opened the host end yet. The application
    // redraws its screen, and the simulated display writes each frame as a
    // picture on a thread of its own.
    const Idle idle = measure_idle(t.pid());
    printf("idle, no host, %.1f s: whole vqx-sim %.3f %% of one core; simulator's threads %.3f "
           "%%; application alone %.3f %%; ratio application/target %.2f (target < %.1f %%, "
           "%s)\n",
           idle.wall, idle.share, idle.sim_share, idle.app_share(),
           idle.app_share() / kIdleAppTarget, kIdleAppTarget,
           verdict(idle.app_share() < kIdleAppTarget));
    printf("idle CPU by thread name:%s\n", idle.by_name.c_str());
    print_memory(t.pid(), "at idle");
    const long rss = rollup_kib(t.pid(), "Rss:"), dirty = rollup_kib(t.pid(), "Private_Dirty:");
    printf("idle memory: ratio resident/target %.2f (target <= %ld KiB, %s), ratio private "
           "dirty/target %.2f (target <= %ld KiB, %s)\n",
           (double)rss / kIdleRssTargetKib, kIdleRssTargetKib,
           verdict(rss >= 0 && rss <= kIdleRssTargetKib), (double)dirty / kIdleDirtyTargetKib,
           kIdleDirtyTargetKib, verdict(dirty >= 0 && dirty <= kIdleDirtyTargetKib));

    std::string why;
    if (!t.link_up(&why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }

    const RawRun cable_run = [&](const std::vector<Exchange> &plan, std::vector<double> *us) {
        return run(raw_host, raw_terminal, plan, us);
    };
    if (!compare_link(t, cable_run, "USB serial", kUploadTarget, kDownloadTarget))
        return 1;

    printf("the writes' capacity check (du -s of the folder, a child process) takes %.1f ms "
           "here: once per stream, once every 100 update blocks\n",
           capacity_check_ms(t.root() + kTemp));
    print_memory(t.pid(), "after the transfers");

    // Wi-Fi: a terminal of its own, reached over loopback TCP.
    bool ok = compare_wifi();
    // Bluetooth: a terminal of its own, paired with the bench's device, which
    // connects on the stand-in adapter's serial-port channel (a local stream
    // socket); raw: a local stream socket pair.
    Terminal b({"--bluetooth"});
    if (b.pid() <= 0 || !pair_device(b)) {
        fprintf(stderr, "vqx-sim --bluetooth did not pair: %s\n", b.err().c_str());
        return 1;
    }
    const Idle listening = measure_idle(b.pid());
    const double more = listening.share - idle.share;
    printf("idle, Bluetooth listening, %.1f s: whole vqx-sim %.3f %% of one core; %.3f %% more "
           "than without Bluetooth; ratio more/target %.2f (target <= %.1f %%, %s)\n",
           listening.wall, listening.share, more, more / kBtIdleMoreTarget, kBtIdleMoreTarget,
           verdict(more <= kBtIdleMoreTarget));
    printf("idle CPU by thread name, Bluetooth listening:%s\n", listening.by_name.c_str());
    b.set_opener([](const std::string &path) {
        std::string why;
        return host_open_bluetooth(path, kHostBtAddress, 0, kStartMs, &why);
    });
    if (!b.link_up(&why, b.root() + "/host/rfcomm-1")) {
        fprintf(stderr, "Bluetooth: %s\n", why.c_str());
        return 1;
    }
    const RawRun socket_run = [&](const std::vector<Exchange> &plan, std::vector<double> *us) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        return run_ends(ends[0], ends[1], plan, us);
    };
    ok = compare_link(b, socket_run, "Bluetooth SPP", kBtTarget, kBtTarget) && ok;
    return ok ? 0 : 1;
}
