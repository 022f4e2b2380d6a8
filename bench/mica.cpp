// The message bus against a plain socket pair, measured in the same run:
//   RoundTrip    a 1-byte signal from one client to another and its 1-byte reply,
//                as the transport proxies use it (send, then wait in
//                mica_receive), beside a 1-byte ping-pong over a socket pair;
//   Throughput   messages of a given payload size from one client to another,
//                received by a callback, beside the same messages written one by
//                one into a socket pair and read by another thread.
// The counters "ratio" give bus time / raw time for the round trip and raw rate /
// bus rate for the throughput, so smaller is better in both. The round trip also
// shows "relay_us": the same path built from bare sockets -- through a
// forwarding thread to an echoing thread and back to a receiving thread that
// wakes the caller -- the least any bus with a server thread can cost here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/mica.h"
#include "core/mica_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

mica *new_client(mica_server *server)
{
    mstr name = {MSTR_HEAP, 0, 0, nullptr};
    mica *client = nullptr;
    if (mica_server_listen(server, &name, nullptr) == 0)
        client = mica_new(&name);
    mstr_destroy(&name);
    return client;
}

bool read_exact(int fd, void *to, size_t n)
{
    size_t at = 0;
    while (at < n) {
        ssize_t got = read(fd, (char *)to + at, n - at);
        if (got <= 0)
            return false;
        at += (size_t)got;
    }
    return true;
}

/* Seconds per 1-byte ping-pong over a socket pair with an echoing thread. */
double raw_round_trip(int rounds)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::thread echo([fd = sv[1]] {
        char c;
        while (read(fd, &c, 1) == 1 && write(fd, &c, 1) == 1) {
        }
    });
    char c = 's';
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (write(sv[0], &c, 1) != 1 || read(sv[0], &c, 1) != 1)
            break;
    }
    double per = seconds_since(start) / rounds;
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    return per;
}

/* Seconds per 1-byte round trip over the bus's path with nothing of the bus:
 * caller -> forwarder -> echoer -> forwarder -> receiver -> condition -> caller. */
double relay_round_trip(int rounds)
{
    int a[2], b[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b);
    std::atomic<bool> stop{false};
    auto forward = [&](int from, int to) {
        char c;
        return read(from, &c, 1) == 1 && write(to, &c, 1) == 1;
    };
    std::thread forwarder([&] {
        struct pollfd p[2] = {{a[1], POLLIN, 0}, {b[1], POLLIN, 0}};
        while (!stop && poll(p, 2, 100) >= 0) {
            if ((p[0].revents && !forward(a[1], b[1])) || (p[1].revents && !forward(b[1], a[1])))
                return;
        }
    });
    std::thread echoer([&] {
        struct pollfd p = {b[0], POLLIN, 0};
        while (!stop && poll(&p, 1, 100) >= 0)
            if (p.revents && !forward(b[0], b[0]))
                return;
    });
    std::mutex mutex;
    std::condition_variable arrived;
    int got = 0;
    std::thread receiver([&] {
        struct pollfd p = {a[0], POLLIN, 0};
        char c;
        while (!stop && poll(&p, 1, 100) >= 0) {
            if (p.revents && read(a[0], &c, 1) == 1) {
                std::lock_guard<std::mutex> g(mutex);
                ++got;
                arrived.notify_all();
            }
        }
    });
    char c = 's';
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (write(a[0], &c, 1) != 1)
            break;
        std::unique_lock<std::mutex> g(mutex);
        arrived.wait(g, [&] { return got > i; });
    }
    double per = seconds_since(start) / rounds;
    stop = true;
    forwarder.join();
    echoer.join();
    receiver.join();
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
    return per;
}

/* Messages per second written one by one into a socket pair and read whole by
 * another thread. */
double raw_throughput(size_t size, int count)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    const std::string message(size, 'm');
    std::thread reader([&, fd = sv[1]] {
        std::string buf(size, '\0');
        for (int i = 0; i < count; ++i)
            if (!read_exact(fd, buf.data(), size))
                return;
    });
    auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (write(sv[0], message.data(), size) != (ssize_t)size)
            break;
    reader.join();
    double rate = count / seconds_since(start);
    close(sv[0]);
    close(sv[1]);
    return rate;
}

struct Pair {
    mica_server *server = nullptr;
    mica *a = nullptr, *b = nullptr;
    Pair()
    {
        server = mica_server_new();
        a = new_client(server);
        b = new_client(server);
    }
    ~Pair()
    {
        mica_delete(&a);
        mica_delete(&b);
        mica_server_delete(&server);
    }
    bool ok() const { return a != nullptr && b != nullptr; }
};

void reply(mica *client, uint32_t, mbuf *payload, void *)
{
    mica_send(client, 2, payload);
}

void BM_RoundTrip(benchmark::State &state)
{
    Pair bus;
    if (!bus.ok() || mica_register(bus.b, 1, reply, nullptr) != 0 ||
        mica_register(bus.a, 2, nullptr, nullptr) != 0) {
        state.SkipWithError("bus setup failed");
        return;
    }
    uint8_t byte = 1;
    mbuf signal = {MBUF_VARIABLE, 1, 1, 1, &byte};
    mbuf answer = {MBUF_HEAP, 1, 0, 0, nullptr};
    double raw = raw_round_trip(20000);
    double relay = relay_round_trip(20000);
    auto start = Clock::now();
    for (auto _ : state) {
        if (mica_send(bus.a, 1, &signal) != 0 ||
            mica_receive(bus.a, 2, &answer, nullptr, 5000) != 0) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    double per = seconds_since(start) / (double)state.iterations();
    mbuf_destroy(&answer);
    state.counters["bus_us"] = per * 1e6;
    state.counters["raw_us"] = raw * 1e6;
    state.counters["relay_us"] = relay * 1e6;
    state.counters["ratio"] = per / raw;
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->MinTime(2.0);

/* Counts received messages; the sender waits on it to bound what is in flight,
 * as a real sender is bounded by its receiver. */
struct Counter {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> wanted{UINT64_MAX}; // what a waiting sender waits for
    std::mutex mutex;
    std::condition_variable changed;

    static void take(mica *, uint32_t, mbuf *, void *data)
    {
        Counter *c = (Counter *)data;
        if (++c->received >= c->wanted.load()) {
            std::lock_guard<std::mutex> g(c->mutex);
            c->changed.notify_all();
        }
    }

    void wait_until(uint64_t n)
    {
        std::unique_lock<std::mutex> g(mutex);
        wanted = n;
        changed.wait(g, [&] { return received.load() >= n; });
        wanted = UINT64_MAX;
    }
};

void BM_Throughput(benchmark::State &state)
{
    const size_t size = (size_t)state.range(0);
    const int batch = 20000;
    const uint64_t window = size <= 64 ? 4096 : 32;
    Pair bus;
    Counter counter;
    if (!bus.ok() || mica_register(bus.b, 1, Counter::take, &counter) != 0) {
        state.SkipWithError("bus setup failed");
        return;
    }
    std::string message(size, 'm');
    mbuf payload = {MBUF_BUFFER, 1, (uint32_t)size, (uint32_t)size, message.data()};
    double raw = raw_throughput(size, batch);
    uint64_t sent = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (sent - counter.received.load() >= window)
                counter.wait_until(sent - window / 2);
            mica_send(bus.a, 1, &payload);
            ++sent;
        }
        counter.wait_until(sent);
    }
    double rate = (double)sent / seconds_since(start);
    state.SetItemsProcessed((int64_t)sent);
    state.counters["bus_msg_s"] = rate;
    state.counters["raw_msg_s"] = raw;
    state.counters["ratio"] = raw / rate;
}
BENCHMARK(BM_Throughput)->Arg(8)->Arg(4096)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
