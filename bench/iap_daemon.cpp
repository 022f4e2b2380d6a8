// External Accessory data through the iAP daemon in version 2 against a raw
// relay, in the same run over the same socket kinds (local stream sockets:
// the daemon's client socket, and the stand-in adapter's RFCOMM channel):
//   daemon  client -> daemon thread (iAP2 link) -> channel 14 -> simulated
//           phone, which sends every byte back -> daemon -> client;
//   raw     client -> a relay thread -> a socket pair -> a thread that sends
//           every byte back -> relay -> client, in batches of the daemon's
//           size (2048 bytes).
// 4 MiB out and back, written by one thread while another reads; the best of
// three runs after one to warm up. Prints the ratio daemon/raw (target: at
// most 3).
#include "examples/made-for-apple/iap-daemon.h"
#include "platform/root.h"
#include "sim/sim_bt.h"
#include "sim/sim_copro.h"
#include "sim/sim_device.h"
#include "sim/sim_phone_iap2_socket.h"
#include "sim/simroot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kTotal = 4 << 20;
constexpr size_t kBatch = 2048;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool send_all(int fd, const uint8_t *data, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* Writes data into fd from a thread while this one reads it back whole: the
 * seconds it took, -1 when it did not come back unchanged. */
double round_trip(int fd, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> got(data.size());
    auto t0 = Clock::now();
    std::thread writer([&] { send_all(fd, data.data(), data.size()); });
    size_t at = 0;
    while (at < got.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            break;
        ssize_t n = read(fd, got.data() + at, got.size() - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    double s = seconds_since(t0);
    writer.join();
    return at == got.size() && got == data ? s : -1;
}

/* Copies each readable end's bytes to the other end until one closes. */
void relay(int a, int b)
{
    uint8_t buf[kBatch];
    for (;;) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            return;
        for (int i = 0; i < 2; i++) {
            if (!p[i].revents)
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0 || !send_all(p[1 - i].fd, buf, static_cast<size_t>(n)))
                return;
        }
    }
}

/* Sends back what it reads until the other end closes. */
void echo(int fd)
{
    uint8_t buf[kBatch];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        if (!send_all(fd, buf, static_cast<size_t>(n)))
            return;
}

double raw_run(const std::vector<uint8_t> &data)
{
    int local[2], channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, local) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0)
        return -1;
    std::thread r([&] { relay(local[1], channel[0]); });
    std::thread e([&] { echo(channel[1]); });
    double s = round_trip(local[0], data);
    shutdown(local[0], SHUT_RDWR);
    r.join();
    shutdown(channel[0], SHUT_RDWR);
    e.join();
    for (int fd : {local[0], local[1], channel[0], channel[1]})
        close(fd);
    return s;
}

/* The simulated phone sends back every byte of session data it receives. */
void phone_echo(SimPhoneIap2Socket &phone, const std::atomic<bool> &stop)
{
    while (!stop.load()) {
        if (!phone.wait_for([](const SimPhoneIap2 &p) { return !p.data_received().empty(); }, 100))
            continue;
        phone.with([](SimPhoneIap2 &p) {
            std::vector<uint8_t> back = p.data_received();
            p.clear_received();
            p.send_data(back.data(), back.size());
            return 0;
        });
    }
}

bool wait_for_file(const char *unrooted)
{
    struct stat st;
    for (int i = 0; i < 2000; i++) {
        if (vqx_stat(unrooted, &st) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

int main()
{
    SimRoot root;
    if (!root.ok())
        return 1;
    auto copro = sim_install<SimCoPro>();
    auto adapter = sim_bt_install();
    std::vector<uint8_t> data(kTotal);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 131 + 7 + i / 509);
    // The daemon logs to standard output; the results go to what it was.
    fflush(stdout);
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    if (out == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        return 1;

    iap_set_version(2);
    if (iap_init() != 0 || !wait_for_file("/host/rfcomm-14")) {
        fprintf(out, "iap_daemon: the daemon does not listen\n");
        return 1;
    }
    int fd = sim_bt_peer_connect("AA:BB:CC:DD:EE:01", IAP_RFCOMM_CHANNEL);
    if (fd < 0)
        return 1;
    SimPhoneIap2Socket phone(fd);
    int client = -1;
    if (phone.wait_for([](const SimPhoneIap2 &p) { return p.session_open(); }, 20000) &&
        wait_for_file(IAP_SOCKET_NAME))
        client = iap_get_connect();
    if (client < 0) {
        fprintf(out, "iap_daemon: no session\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread echoing([&] { phone_echo(phone, stop); });

    double best_daemon = 1e9, best_raw = 1e9;
    for (int round = 0; round < 4; round++) {
        double d = round_trip(client, data);
        double r = raw_run(data);
        if (d < 0 || r < 0) {
            fprintf(out, "iap_daemon: the data did not come back whole\n");
            stop = true;
            echoing.join();
            return 1;
        }
        if (round > 0) {
            best_daemon = std::min(best_daemon, d);
            best_raw = std::min(best_raw, r);
        }
    }
    stop = true;
    echoing.join();
    close(client);
    iap_stop_session();
    sim_bt_uninstall();

    fprintf(out, "iap_daemon: 4 MiB out and back: daemon %.1f ms (%.1f MB/s each way), "
                 "raw relay %.1f ms\n",
            best_daemon * 1e3, kTotal / best_daemon / 1e6, best_raw * 1e3);
    fprintf(out, "ratio daemon/raw: %.2f (target at most 3)\n", best_daemon / best_raw);
    return 0;
}
