// External Accessory data from the accessory to the phone through both iAP2
// link layers (the accessory's and the simulated phone's), in one process:
// 4 MiB sent in packets of the session limit as the window allows, framed,
// checked and acknowledged on both sides. Beside it, in the same run, the
// same bytes checksummed and copied in the same chunks: the floor any link
// has to pay. Both destinations are in memory before the clock starts.
// Prints the ratio link/floor (target: at most 4).
// Then the cost per byte of input fed in one call: a 4 MiB burst of session
// packets against a 64 KiB one (target: at most 1.5).
#include "examples/made-for-apple/iap2.h"
#include "sim/sim_phone_iap2.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kTotal = 4 << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int certificate(iap2_link *, uint8_t *buffer, int capacity, void *)
{
    const std::vector<uint8_t> &c = sim_iap2_stand_in_certificate();
    if (c.size() > static_cast<size_t>(capacity))
        return 0;
    memcpy(buffer, c.data(), c.size());
    return static_cast<int>(c.size());
}

int challenge(iap2_link *, const uint8_t *c, int length, uint8_t *out, int capacity, void *)
{
    std::vector<uint8_t> s = sim_iap2_stand_in_sign(c, static_cast<size_t>(length));
    if (s.size() > static_cast<size_t>(capacity))
        return 0;
    memcpy(out, s.data(), s.size());
    return static_cast<int>(s.size());
}

/* A link and a phone with an open session; no faults, the real clock. */
struct Pair {
    iap2_link *link = nullptr;
    SimPhoneIap2 phone{SimPhoneIap2Options{}};
    std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024);

    Pair()
    {
        iap2_identity id;
        static const uint8_t address[6] = {1, 2, 3, 4, 5, 6};
        iap2_identity_init(&id, "bench", "VQX-200", "Tavix Systems", "1", "1.0", "VQX-200",
                           "com.tavix.vqx", "", address);
        link = iap2_create(IAP2_TRANSPORT_BLUETOOTH, &id, nullptr, nullptr, nullptr, certificate,
                           challenge, nullptr, nullptr);
        iap2_set_verbosity(link, 0);
        while (move()) {
        }
    }
    ~Pair() { iap2_destroy(link); }

    bool move()
    {
        bool moved = false;
        int n;
        while ((n = iap2_transport_read(link, buf.data(), static_cast<int>(buf.size()))) > 0) {
            phone.receive(buf.data(), static_cast<size_t>(n));
            moved = true;
        }
        std::vector<uint8_t> back = phone.take_output();
        if (!back.empty()) {
            iap2_transport_write(link, back.data(), static_cast<int>(back.size()));
            moved = true;
        }
        return moved;
    }
};

/* Sends data through the pair; false when it does not arrive whole. */
bool transfer(Pair &p, const std::vector<uint8_t> &data, size_t chunk)
{
    size_t sent = 0;
    while (p.phone.data_received().size() < data.size()) {
        while (sent < data.size() && iap2_session_ready(p.link)) {
            size_t n = std::min(chunk, data.size() - sent);
            iap2_session_send(p.link, data.data() + sent, static_cast<int>(n));
            sent += n;
        }
        if (!p.move())
            return false;
    }
    return true;
}

/* The time of the second of two transfers, so that the phone's buffer for
 * what it receives is in memory, as the floor's destination is. */
double link_run(const std::vector<uint8_t> &data, size_t *chunk_out)
{
    Pair p;
    if (!iap2_session_active(p.link))
        return -1;
    size_t chunk = static_cast<size_t>(iap2_session_limit(p.link));
    *chunk_out = chunk;
    if (!transfer(p, data, chunk) || p.phone.data_received() != data)
        return -1;
    p.phone.clear_received();
    auto t0 = Clock::now();
    bool ok = transfer(p, data, chunk);
    double s = seconds_since(t0);
    return ok && p.phone.data_received() == data ? s : -1;
}

/* The floor: checksum each chunk and copy it into memory already in place. */
double floor_run(const std::vector<uint8_t> &data, size_t chunk)
{
    std::vector<uint8_t> out(data.size(), 0);
    auto t0 = Clock::now();
    unsigned sums = 0;
    for (size_t at = 0; at < data.size(); at += chunk) {
        size_t n = std::min(chunk, data.size() - at);
        uint8_t s = 0;
        for (size_t i = 0; i < n; i++)
            s = static_cast<uint8_t>(s + data[at + i]);
        sums += s;
        memcpy(out.data() + at, data.data() + at, n);
    }
    double t = seconds_since(t0);
    volatile unsigned keep = sums + out[out.size() / 2];
    (void)keep;
    return t;
}

/* Session packets for the accessory, as the phone frames them, fed in one
 * call; the time per byte. */
double burst_per_byte(size_t bytes)
{
    Pair p;
    if (!iap2_session_active(p.link))
        return -1;
    /* A phone that sends without waiting: its packets all in one stream. */
    std::vector<uint8_t> stream;
    std::vector<uint8_t> payload(2036, 0x33);
    /* The phone's last PSN of the handshake is 0x46: data follows from 0x47. */
    uint8_t psn = 0x47;
    while (stream.size() < bytes) {
        size_t n = 9 + 2 + payload.size() + 1;
        /* header(8) checksum | session 01 01 | payload | checksum, in place */
        std::vector<uint8_t> pk(n, 0x00);
        const uint8_t header[8] = {0xFF, 0x5A, static_cast<uint8_t>(n >> 8),
                                   static_cast<uint8_t>(n), 0x40, psn++, 0, 11};
        std::copy(header, header + 8, pk.begin());
        uint8_t s = 0;
        for (size_t i = 0; i < 8; i++)
            s = static_cast<uint8_t>(s + pk[i]);
        pk[8] = static_cast<uint8_t>(0 - s);
        pk[9] = 0x01;
        pk[10] = 0x01;
        std::copy(payload.begin(), payload.end(), pk.begin() + 11);
        s = 0;
        for (size_t i = 9; i + 1 < n; i++)
            s = static_cast<uint8_t>(s + pk[i]);
        pk[n - 1] = static_cast<uint8_t>(0 - s);
        stream.insert(stream.end(), pk.begin(), pk.end());
    }
    auto t0 = Clock::now();
    iap2_transport_write(p.link, stream.data(), static_cast<int>(stream.size()));
    double t = seconds_since(t0);
    /* Every packet follows the one before: all are framed, checked, taken in
     * sequence and acknowledged every third. */
    return t / static_cast<double>(stream.size());
}

} // namespace

int main()
{
    std::vector<uint8_t> data(kTotal);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    fflush(stdout);
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    if (!out || !freopen("/dev/null", "w", stdout))
        return 1;
    double best_link = 1e9, best_floor = 1e9;
    size_t chunk = 0;
    for (int round = 0; round < 5; round++) {
        double l = link_run(data, &chunk);
        if (l < 0) {
            fprintf(out, "iap2_link: the data did not arrive whole\n");
            return 1;
        }
        best_link = std::min(best_link, l);
        best_floor = std::min(best_floor, floor_run(data, chunk));
    }
    fprintf(out, "iap2_link: 4 MiB in %zu-byte packets: link %.2f ms, checksum and copy %.3f ms\n",
            chunk, best_link * 1e3, best_floor * 1e3);
    fprintf(out, "ratio link/floor: %.2f (target at most 4)\n", best_link / best_floor);
    double small = 1e9, large = 1e9;
    for (int round = 0; round < 5; round++) {
        small = std::min(small, burst_per_byte(64 * 1024));
        large = std::min(large, burst_per_byte(4 << 20));
    }
    fprintf(out, "burst fed in one call: 64 KiB %.2f ns/byte, 4 MiB %.2f ns/byte\n", small * 1e9,
            large * 1e9);
    fprintf(out, "ratio 4MiB/64KiB per byte: %.2f (target at most 1.5)\n", large / small);
    return 0;
}
