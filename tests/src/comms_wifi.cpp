// The Wi-Fi worker on a bus of its own, driven as the proxy drives it, over
// loopback TCP with the stand-ins of the network tools in a simulated root:
// the way up to listening, an inbound host (pending, activated, bytes both
// ways, its close), an outbound connection, the access point lost, the low
// signal watch, a stop job that hangs, the outbound retries' descriptors, the
// states of an unconfigured worker and the link quality and configuration
// text.
#include "src/comms_wifi.h"

#include "helpers.h"
#include "helper_worker_bus.h"
#include "helper_thread.h"
#include "core/mica_server.h"
#include "platform/root.h"
#include "sim/simroot.h"
#include "src/comms_worker.h"
#include "src/idle-screen.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t B = COMMS_WIFI_BASE;
constexpr uint32_t T = COMMS_WIFI_STATUS;
constexpr int kWaitMs = 10000;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A loopback port nobody listens on right now.
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, (struct sockaddr *)&a, sizeof a);
    getsockname(fd, (struct sockaddr *)&a, &size);
    close(fd);
    return ntohs(a.sin_port);
}

struct sockaddr_in loopback(uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Connects to the worker's port, trying until it listens; -1 at the deadline.
int connect_host(uint16_t port)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = loopback(port);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

size_t open_descriptors()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

std::string settings(uint16_t listen_port, const std::string &more = "")
{
    std::string s = "[general]\ndhcp = true\n";
    if (listen_port != 0)
        s += "listen_port = " + std::to_string(listen_port) + "\n";
    return s + more + "[ap_00]\nssid = vqx-sim\npsk = secret-psk\n";
}

class WifiWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        comms_wifi_timings.ap_check_ms = 100;
        comms_wifi_timings.ap_lost_ns = 300000000;
        comms_wifi_timings.interface_poll_ms = 20;
        set_quality(70);
    }

    // Written beside and renamed into place: the worker reads the file at
    // any moment, and a file caught half written reads as quality 0.
    void set_quality(int percent)
    {
        const std::string path = vqx_path("/proc/net/wireless");
        ASSERT_TRUE(write_file(path + ".new",
                               "Inter-| sta-|   Quality        |   Discarded packets\n"
                               " face | tus | link level noise |  nwid  crypt   frag\n"
                               " wlan0: 0000   " + std::to_string(percent) +
                                   ".  -40.  -256        0      0      0\n"));
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }

    void state_file(const std::string &name, bool present)
    {
        std::string path = root_.path() + "/var/lib/vqx-sim/" + name;
        if (present) {
            ASSERT_TRUE(write_file(path, ""));
        } else {
            unlink(path.c_str());
        }
    }

    // Makes the worker on wifi.cfg = cfg ("" = none) and checks its report.
    void start(const std::string &cfg)
    {
        if (!cfg.empty()) {
            ASSERT_TRUE(write_file(vqx_path(WIFI_CFG), cfg));
        }
        mstr name = {MSTR_HEAP, 0, 0, nullptr};
        ASSERT_TRUE(bus_.open({B, B + COMMS_CH_RECEIVED, T, WIFI_STRENGTH_CHANNEL}, &name));
        ASSERT_EQ(comms_wifi_init(&name, bus_.timers()), 0);
        mstr_destroy(&name);
        ASSERT_EQ(reports(1), Bytes{COMMS_UNINITIALISED});
    }

    void send(uint32_t channel, const Bytes &bytes) { ASSERT_TRUE(bus_.send(channel, bytes)); }
    std::optional<Bytes> next(uint32_t channel, int ms = kWaitMs) { return bus_.next(channel, ms); }
    int signal(uint8_t code) { return bus_.signal(B, {code}); }
    Bytes reports(size_t n, int ms = kWaitMs) { return bus_.reports(T, n, ms); }

    // Start, then enable until the interface is up and the access point known.
    void bring_up()
    {
        ASSERT_EQ(signal(COMMS_SIGNAL_RESET), COMMS_UNINITIALISED);
        ASSERT_EQ(signal(COMMS_SIGNAL_START), COMMS_IDLE);
        ASSERT_EQ(reports(1), Bytes{COMMS_IDLE});
        auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (signal(COMMS_SIGNAL_ENABLE) != COMMS_DISCONNECTED) {
            ASSERT_LT(Clock::now(), deadline) << "no access point";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(reports(1), Bytes{COMMS_DISCONNECTED});
    }

    // Waits until the log holds text; false at the deadline.
    bool logged(LogCapture &log, const std::string &text)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (log.text().find(text) == std::string::npos) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // A worker listening on a free port, and a host connected to it (pending).
    int pending_host(uint16_t *port)
    {
        *port = free_port();
        start(settings(*port));
        bring_up();
        int host = connect_host(*port);
        EXPECT_GE(host, 0);
        EXPECT_EQ(reports(1), Bytes{COMMS_PENDING});
        return host;
    }

    std::string calls() { return standin_calls(root_.path(), "tavix-net"); }

    SimRoot root_;
    WorkerBus bus_;
};

// The way up writes the tools' files and starts the interface with its port.
TEST_F(WifiWorker, StartsTheInterfaceAndListens)
{
    uint16_t port;
    int host = pending_host(&port);
    ASSERT_GE(host, 0);
    EXPECT_EQ(read_file(vqx_path(WIFI_CONF)), "config=auto\n");
    EXPECT_EQ(calls(), "--start-wifi-if wifi.conf\n--open-port tcp " + std::to_string(port) +
                           " in\n");
    close(host);
}

// An inbound host: pending, activated, 64 KiB each way byte for byte, and its
// close marks its leaving and brings the worker back to listening.
TEST_F(WifiWorker, AnInboundHostExchangesBytesAndLeaves)
{
    uint16_t port;
    int host = pending_host(&port);
    ASSERT_GE(host, 0);
    ASSERT_EQ(signal(COMMS_SIGNAL_ACTIVATE), COMMS_ACTIVE);
    ASSERT_EQ(reports(1), Bytes{COMMS_ACTIVE});

    Bytes up(64 * 1024), down(64 * 1024);
    for (size_t i = 0; i < up.size(); ++i) {
        up[i] = (uint8_t)(i * 7 + i / 251);
        down[i] = (uint8_t)(i * 13 + i / 241);
    }
    // Host to terminal, sent without SIGPIPE: a case that fails shuts the
    // socket down under the writer before joining it.
    auto shut_host = [&] { shutdown(host, SHUT_RDWR); };
    JoiningThread writer([&] {
        size_t done = 0;
        while (done < up.size()) {
            ssize_t n = ::send(host, up.data() + done, up.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
    }, shut_host);
    Bytes got;
    while (got.size() < up.size()) {
        auto m = next(B + COMMS_CH_RECEIVED);
        ASSERT_TRUE(m.has_value()) << got.size();
        got.insert(got.end(), m->begin(), m->end());
    }
    writer.join();
    EXPECT_TRUE(got == up);

    // Terminal to host, in blocks, each answered with the count written.
    Bytes read_back;
    JoiningThread reader([&] {
        uint8_t buffer[8192];
        while (read_back.size() < down.size()) {
            ssize_t n = read(host, buffer, sizeof buffer);
            if (n <= 0)
                break;
            read_back.insert(read_back.end(), buffer, buffer + n);
        }
    }, shut_host);
    constexpr size_t kBlock = 4096;
    for (size_t at = 0; at < down.size(); at += kBlock) {
        send(B + COMMS_CH_SEND, Bytes(down.begin() + at, down.begin() + at + kBlock));
        auto written = next(B);
        ASSERT_TRUE(written.has_value());
        uint32_t count;
        ASSERT_EQ(written->size(), sizeof count);
        memcpy(&count, written->data(), sizeof count);
        ASSERT_EQ(count, kBlock);
    }
    reader.join();
    EXPECT_TRUE(read_back == down);

    // Its hang-up is its leaving, marked after its last byte by an empty
    // message: a reader waiting for more of its bytes stops at once.
    LogCapture log;
    ASSERT_EQ(write(host, "z", 1), 1);
    close(host);
    EXPECT_EQ(reports(1), Bytes{COMMS_DISCONNECTED});
    EXPECT_NE(log.text().find("remote connection closed"), std::string::npos);
    EXPECT_EQ(next(B + COMMS_CH_RECEIVED), Bytes{'z'});
    EXPECT_EQ(next(B + COMMS_CH_RECEIVED), Bytes{}) << "no leaving marked";
    host = connect_host(port);
    ASSERT_GE(host, 0);
    EXPECT_EQ(reports(1), Bytes{COMMS_PENDING});
    close(host);
}

// While pending, a host's bytes wait in the socket: the worker's thread does
// not spin on the readable socket.
TEST_F(WifiWorker, APendingHostDoesNotKeepTheWorkerBusy)
{
    uint16_t port;
    int host = pending_host(&port);
    ASSERT_GE(host, 0);
    ASSERT_EQ(write(host, "\xD0\x00\x00\x00", 4), 4);
    struct timespec cpu0, cpu1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    double used_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    EXPECT_LT(used_ms, 250.0);
    // The bytes are still there for the session.
    ASSERT_EQ(signal(COMMS_SIGNAL_ACTIVATE), COMMS_ACTIVE);
    auto m = next(B + COMMS_CH_RECEIVED);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, (Bytes{0xD0, 0, 0, 0}));
    close(host);
}

// Outbound: connected once the server accepts, pending on its first bytes.
TEST_F(WifiWorker, ConnectsOutToTheServer)
{
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(server, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, (struct sockaddr *)&a, &size), 0);
    start(settings(0, "server_address = 127.0.0.1\nserver_port = " +
                          std::to_string(ntohs(a.sin_port)) + "\n"));
    bring_up();
    ASSERT_EQ(reports(1), Bytes{COMMS_CONNECTED});
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_NE(calls().find("--open-port tcp " + std::to_string(ntohs(a.sin_port)) + " out"),
              std::string::npos);
    ASSERT_EQ(write(peer, "hi", 2), 2);
    EXPECT_EQ(reports(1), Bytes{COMMS_PENDING});
    close(peer);
    close(server);
}

// Nobody at the server, which refuses each try (after it started) or cannot
// be reached at all (connect fails at once): every tick tries again on one
// socket, and no try leaves a descriptor behind.
class Retries : public WifiWorker, public ::testing::WithParamInterface<const char *> {};

TEST_P(Retries, LeaveNoDescriptor)
{
    comms_wifi_timings.ap_check_ms = 60000; // no tool runs meanwhile
    comms_wifi_timings.tick_ms = 10;
    // A port held by a socket that does not listen: every try is refused,
    // and no try can be given the port as its own and connect to itself.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(holder, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(getsockname(holder, (struct sockaddr *)&a, &size), 0);
    start(settings(0, std::string("server_address = ") + GetParam() + "\nserver_port = " +
                          std::to_string(ntohs(a.sin_port)) + "\n"));
    bring_up();
    size_t before = open_descriptors();
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * 10 + 200)); // 100 ticks
    EXPECT_LE(open_descriptors(), before + 1);
    EXPECT_FALSE(next(T, 0).has_value()); // still disconnected
    close(holder);
}

INSTANTIATE_TEST_SUITE_P(CommsWifi, Retries, ::testing::Values("127.0.0.1", "255.255.255.255"),
                         [](const auto &info) {
                             return std::string(info.index == 0 ? "Refused" : "Unreachable");
                         });

// The access point gone for over the limit drops the link to idle, which
// stops the interface and starts it again.
TEST_F(WifiWorker, ALostAccessPointRestartsTheInterface)
{
    uint16_t port = free_port();
    start(settings(port));
    bring_up();
    LogCapture log;
    state_file("wifi.ap-lost", true);
    EXPECT_EQ(reports(1), Bytes{COMMS_IDLE});
    EXPECT_TRUE(logged(log, "Access Point no longer connected - !!! DROPPING ACCESS POINT !!!"));
    EXPECT_TRUE(logged(log, "start wifi: 0"));
    std::string c = calls();
    size_t stop = c.find("--stop-wifi-if wifi.conf");
    ASSERT_NE(stop, std::string::npos) << c;
    EXPECT_NE(c.find("--start-wifi-if wifi.conf", stop), std::string::npos) << c;
    // Back in reach, it comes up again.
    state_file("wifi.ap-lost", false);
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (signal(COMMS_SIGNAL_ENABLE) != COMMS_DISCONNECTED) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A lasting low signal drops the access point; one that recovers first
// cancels the watch.
TEST_F(WifiWorker, ALowSignalThatLastsDropsTheAccessPoint)
{
    // Only the signal may drop the access point here: the access-point check
    // of the fixture drops it once the SSID goes unseen for 300 ms, which a
    // loaded machine can stretch while this test waits out the 2.5 s timer.
    // (The signal itself is replaced whole: see set_quality.)
    comms_wifi_timings.ap_lost_ns = 3600LL * 1000 * 1000 * 1000;
    uint16_t port = free_port();
    start(settings(port, "[reconnect]\nthreshold_start = 30\nthreshold_stop = 40\n"
                         "duration = 2500\n"));
    bring_up();
    LogCapture log;
    set_quality(20);
    ASSERT_TRUE(logged(log, "Low signal strength (20%), starting persistence timer (2500ms)"));
    set_quality(40);
    ASSERT_TRUE(logged(log, "Signal strength ok (40%), cancelled persistence timer"));
    EXPECT_FALSE(next(T, 3000).has_value()); // the 2.5 s passed: still disconnected
    set_quality(29);
    ASSERT_TRUE(logged(log, "Low signal strength (29%)"));
    EXPECT_EQ(reports(1), Bytes{COMMS_IDLE});
    EXPECT_NE(log.text().find("Low signal persistence timer expired - !!! DROPPING ACCESS POINT"),
              std::string::npos);
    EXPECT_EQ(log.text().find("Access Point no longer connected"), std::string::npos);
}

// The quality goes to the idle screen, and the configuration text shows it.
TEST_F(WifiWorker, ReportsQualityAndConfiguration)
{
    uint16_t port = free_port();
    start(settings(port));
    bring_up();
    std::optional<Bytes> q;
    do
        q = next(WIFI_STRENGTH_CHANNEL);
    while (q && *q != Bytes{70});
    ASSERT_TRUE(q.has_value());
    send(B + COMMS_CH_SIGNAL, {COMMS_SIGNAL_GET_CONFIG});
    auto text = next(B);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(std::string(text->begin(), text->end()),
              "vqx-sim\n127.0.0.1:" + std::to_string(port) + "\nStrength: 70%");
    EXPECT_EQ(signal(COMMS_SIGNAL_IS_CONFIGURABLE), 1);
}

// A stop job that takes too long: stop answers after about 2 s with a
// warning instead of waiting for it.
TEST_F(WifiWorker, AHangingStopJobIsWarnedAbout)
{
    uint16_t port = free_port();
    start(settings(port));
    bring_up();
    ASSERT_TRUE(standin_answers(root_.path(), "tavix-net", "--stop-wifi-if hang\n"));
    LogCapture log;
    auto t0 = Clock::now();
    EXPECT_EQ(signal(COMMS_SIGNAL_STOP), COMMS_UNINITIALISED);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 1900);
    EXPECT_NE(log.text().find("Warning: stop interface operation not completed before returning"),
              std::string::npos);
}

// Without usable settings the worker waits in unconfigured; configuring, which
// no key can complete for this transport, is left by cancel and by stop.
struct UnconfiguredCase {
    const char *name;
    std::vector<uint8_t> signals;
    std::vector<uint8_t> replies;
};

class Unconfigured : public WifiWorker, public ::testing::WithParamInterface<UnconfiguredCase> {};

TEST_P(Unconfigured, LeavesConfiguringOnCancelAndStop)
{
    start("");
    ASSERT_EQ(signal(COMMS_SIGNAL_START), COMMS_UNCONFIGURED);
    std::vector<uint8_t> got;
    for (uint8_t s : GetParam().signals)
        got.push_back((uint8_t)signal(s));
    EXPECT_EQ(got, GetParam().replies);
}

INSTANTIATE_TEST_SUITE_P(
    CommsWifi, Unconfigured,
    ::testing::Values(
        UnconfiguredCase{"Cancel",
                         {COMMS_SIGNAL_CONFIGURE, COMMS_SIGNAL_CANCEL, COMMS_SIGNAL_ENABLE},
                         {COMMS_CONFIGURING, COMMS_UNCONFIGURED, COMMS_UNCONFIGURED}},
        UnconfiguredCase{"Stop",
                         {COMMS_SIGNAL_CONFIGURE, COMMS_SIGNAL_STOP, COMMS_SIGNAL_START},
                         {COMMS_CONFIGURING, COMMS_UNINITIALISED, COMMS_UNCONFIGURED}},
        UnconfiguredCase{"StopUnconfigured", {COMMS_SIGNAL_STOP}, {COMMS_UNINITIALISED}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
