// The USB serial host link against a raw pseudo-terminal echo, measured in the
// same run over the same simulated cable (host end -> relay -> terminal end):
//   raw   a thread reads the terminal's end itself and writes the bytes back;
//   link  the bytes go host end -> serial worker -> bus -> a thread playing the
//         main thread (comms_read_check, comms_read, comms_write) -> bus ->
//         worker -> host end.
// Round trip: one 16-byte block out and back, median and 99th percentile.
// Throughput: 4 MiB from the host end taken by the terminal side.
// Idle: what the link costs while the terminal waits for a host with the cable
// plugged, as a share of one core: every thread of the process but the main
// one (the transports, the bus, the timers and the simulated cable), plus the
// main thread's time inside comms_connect, called every 50 ms as the connect
// loop does.
// Targets: link throughput at least half the raw one (ratio raw/link <= 2),
// a median round trip under 1 ms above the raw echo's, and an idle link under
// 1 % of a core.
#include "bench/raw_echo.h"
#include "platform/root.h"
#include "sim/sim_power.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"
#include "src/comms_interface.h"
#include "src/comms_manager.h"
#include "src/usb.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace raw_echo;

constexpr size_t kBlock = 16;
constexpr int kRounds = 2000;
constexpr size_t kBulk = 4u << 20;

struct Result {
    double median_us = 0, p99_us = 0, mib_s = 0;
};

// The host's side of both measurements over the host end fd.
void measure(int host, Result &r)
{
    uint8_t block[kBlock], back[kBlock];
    for (size_t i = 0; i < kBlock; ++i)
        block[i] = (uint8_t)i;
    std::vector<double> samples;
    for (int i = 0; i < kRounds; ++i) {
        auto t = Clock::now();
        if (!write_all(host, block, kBlock) || !read_all(host, back, kBlock))
            return;
        samples.push_back(us_since(t));
    }
    r.median_us = percentile(samples, 50);
    r.p99_us = percentile(samples, 99);
    // Bulk: the terminal side counts what it takes and answers one byte at the end.
    std::vector<uint8_t> bulk(64 * 1024, 0x5A);
    auto t = Clock::now();
    for (size_t sent = 0; sent < kBulk; sent += bulk.size())
        if (!write_all(host, bulk.data(), bulk.size()))
            return;
    uint8_t done;
    if (!read_all(host, &done, 1))
        return;
    r.mib_s = (double)kBulk / (1 << 20) / (us_since(t) / 1e6);
}

// Terminal side of the raw echo: rounds echoed, then the bulk counted and
// answered with one byte.
std::vector<Exchange> raw_plan()
{
    std::vector<Exchange> plan(kRounds, Exchange{kBlock, kBlock});
    plan.push_back(Exchange{kBulk, 1});
    return plan;
}

// The same through the manager, as the session's main thread does it.
void link_terminal(int handle)
{
    static uint8_t buf[65536];
    size_t echoed = 0;
    while (echoed < kBlock * kRounds) {
        int ready = comms_read_check(handle, 2000);
        if (ready < 0)
            return;
        int n = ready == 1 ? comms_read(handle, buf, kBlock) : 0;
        if (n > 0 && comms_write(handle, buf, (size_t)n) == n)
            echoed += (size_t)n;
    }
    size_t got = 0;
    while (got < kBulk) {
        if (comms_read_check(handle, 2000) < 0)
            return;
        int n = comms_read(handle, buf, sizeof buf);
        if (n > 0)
            got += (size_t)n;
    }
    uint8_t one = 1;
    comms_write(handle, &one, 1);
}

int64_t clock_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The idle link's share of a core over about three seconds.
double idle_share()
{
    const int64_t process0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    const int64_t main0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    const int64_t wall0 = clock_ns(CLOCK_MONOTONIC);
    int64_t connecting = 0;
    while (clock_ns(CLOCK_MONOTONIC) - wall0 < 3000000000) {
        int handle;
        const int64_t before = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        comms_connect(&handle);
        connecting += clock_ns(CLOCK_THREAD_CPUTIME_ID) - before;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int64_t others = (clock_ns(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                           (clock_ns(CLOCK_THREAD_CPUTIME_ID) - main0);
    return (double)(others + connecting) / (double)(clock_ns(CLOCK_MONOTONIC) - wall0);
}

} // namespace

int main()
{
    SimRoot root;
    if (!root.ok())
        return 1;
    auto power = sim_power_install();
    power->set_charger_status(1);
    std::ofstream(vqx_path("/home/zazu-zavu/VQX-Production.cfg")) << "[USB]\ndefault=Serial\n";
    read_usb_config("/home/zazu-zavu/VQX-Production.cfg");
    USB_Init();
    SimUsbSerial cable(power);
    if (cable.start() != 0)
        return 1;
    // The log goes to standard output; the results to what it was.
    fflush(stdout);
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    if (out == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    Result raw, link;
    {
        int host = open_raw(cable.host_path());
        int terminal = open_raw(cable.device_path());
        std::thread t([terminal] { terminal_side(terminal, raw_plan()); });
        measure(host, raw);
        t.join();
        close(terminal);
        close(host);
    }
    if (comms_init() != 0)
        return 1;
    int handle = -1;
    for (int i = 0; i < 500 && comms_status(COMMS_LINK_USB_SERIAL) != 6; ++i) {
        comms_connect(&handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double idle = idle_share();
    int host = open_raw(cable.host_path());
    uint8_t hello = 0;
    write_all(host, &hello, 1);
    for (int i = 0; i < 500 && comms_connect(&handle) != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint8_t first;
    if (comms_read_check(handle, 2000) != 1 || comms_read(handle, &first, 1) != 1)
        return 1;
    std::thread t(link_terminal, handle);
    measure(host, link);
    t.join();
    close(host);
    fprintf(out, "round trip (16 bytes): raw median %.1f us p99 %.1f us; link median %.1f us "
                 "p99 %.1f us; link - raw median %.1f us (target < 1000)\n",
            raw.median_us, raw.p99_us, link.median_us, link.p99_us,
            link.median_us - raw.median_us);
    fprintf(out, "throughput host->terminal: raw %.1f MiB/s, link %.1f MiB/s, raw/link %.2f "
                 "(target <= 2)\n",
            raw.mib_s, link.mib_s, link.mib_s > 0 ? raw.mib_s / link.mib_s : 0.0);
    fprintf(out, "idle link, cable plugged, no host: %.2f %% of a core (target < 1)\n",
            idle * 100);
    fclose(out);
    return 0;
}
