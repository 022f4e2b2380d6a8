// Bytes from the device into the iAP2 link in every state, with timer
// expiries between them. The first byte picks how far a scripted device takes
// the link first (detect answered, link synchronised, authenticated,
// identified, session open); the rest is a run of steps: a step byte, then
// the bytes it feeds. Each step feeds its bytes, may let the clock run to the
// link's timer and fire it, and drains what the link sends and receives.
// The link must never crash or hang, never report a negative count, and its
// session limit must fit the data it sends.
#include "core/timestamp.h"
#include "examples/made-for-apple/iap2.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

int64_t now_ns = 1000000000000;
int64_t timer_at = -1;

int fuzz_clock(clockid_t, struct timespec *ts)
{
    ts->tv_sec = static_cast<time_t>(now_ns / 1000000000);
    ts->tv_nsec = static_cast<long>(now_ns % 1000000000);
    return 0;
}

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void start_timer(iap2_link *, unsigned ms, void *) { timer_at = now_ns + int64_t(ms) * 1000000; }
void stop_timer(iap2_link *, void *) { timer_at = -1; }
int fallback(iap2_link *, void *) { return 0; }

int certificate(iap2_link *, uint8_t *buffer, int capacity, void *)
{
    require(capacity > 0);
    for (int i = 0; i < 600 && i < capacity; i++)
        buffer[i] = static_cast<uint8_t>(i);
    return 600;
}

int challenge(iap2_link *, const uint8_t *c, int length, uint8_t *out, int capacity, void *)
{
    require(length >= 1 && length <= 20 && capacity >= 128);
    for (int i = 0; i < 128; i++)
        out[i] = c[i % length];
    return 128;
}

void status(iap2_link *, int, void *) {}

uint8_t sum(const std::vector<uint8_t> &v, size_t from, size_t to)
{
    uint8_t s = 0;
    for (size_t i = from; i < to; i++)
        s = static_cast<uint8_t>(s + v[i]);
    return static_cast<uint8_t>(0 - s);
}

std::vector<uint8_t> packet(uint8_t control, uint8_t psn, uint8_t session,
                            const std::vector<uint8_t> &payload)
{
    size_t n = 9 + (payload.empty() ? 0 : payload.size() + 1);
    std::vector<uint8_t> p = {0xFF, 0x5A, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                              control, psn, 0, session};
    p.push_back(sum(p, 0, 8));
    if (!payload.empty()) {
        p.insert(p.end(), payload.begin(), payload.end());
        p.push_back(sum(p, 9, p.size()));
    }
    return p;
}

std::vector<uint8_t> message(uint8_t psn, uint16_t id, const std::vector<uint8_t> &params)
{
    std::vector<uint8_t> m = {0x40, 0x40, 0, static_cast<uint8_t>(6 + params.size()),
                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    m.insert(m.end(), params.begin(), params.end());
    return packet(0x40, psn, 10, m);
}

/* The scripted device's steps, each taking the link one state further. */
std::vector<std::vector<uint8_t>> script()
{
    return {
        {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10},
        packet(0xC0, 0x10, 0, {1, 5, 0x08, 0x00, 0x07, 0xD0, 0x00, 0x49, 30, 3, 10, 0, 1, 11, 2, 1}),
        message(0x11, 0xAA05, {}),
        message(0x12, 0x1D02, {}),
        message(0x13, 0xEA00, {0, 5, 0, 0, 0, 0, 6, 0, 1, 0x01, 0x01}),
    };
}

void drain(iap2_link *link)
{
    uint8_t buf[4096];
    int n;
    while ((n = iap2_transport_read(link, buf, sizeof buf)) > 0) {
    }
    require(n == 0);
    while ((n = iap2_session_recv(link, buf, sizeof buf)) > 0) {
    }
    require(n == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    timestamp_set_clock(fuzz_clock);
    now_ns = 1000000000000;
    timer_at = -1;
    iap2_identity id;
    static const uint8_t address[6] = {1, 2, 3, 4, 5, 6};
    iap2_identity_init(&id, "n", "m", "f", "s", "1", "h", "p", "t", address);
    iap2_link *link = iap2_create(size > 1 && (data[1] & 1) ? IAP2_TRANSPORT_USB_DEVICE
                                                            : IAP2_TRANSPORT_BLUETOOTH,
                                  &id, start_timer, stop_timer, fallback, certificate,
                                  challenge, status, nullptr);
    require(link != nullptr);
    iap2_set_verbosity(link, 0);
    size_t at = 0;
    if (size > 0) {
        auto steps = script();
        size_t depth = data[0] % (steps.size() + 1);
        for (size_t i = 0; i < depth; i++)
            iap2_transport_write(link, steps[i].data(), static_cast<int>(steps[i].size()));
        at = 1;
    }
    drain(link);
    while (at < size) {
        uint8_t step = data[at++];
        size_t n = std::min<size_t>(step & 0x3F, size - at);
        if (n > 0)
            require(iap2_transport_write(link, data + at, static_cast<int>(n)) == 0);
        at += n;
        if (step & 0x40) {
            /* Let the clock run to the timer, or a little when none is set. */
            now_ns = timer_at >= 0 && timer_at > now_ns ? timer_at : now_ns + 7000000;
            timer_at = -1;
            iap2_timeout(link, nullptr);
        }
        if (step & 0x80) {
            int limit = iap2_session_limit(link);
            require(limit >= 0);
            std::vector<uint8_t> out(static_cast<size_t>(limit) + 1, 0x5A);
            require(iap2_session_send(link, out.data(), limit + 1) == -1);
            if (limit > 0)
                require(iap2_session_send(link, out.data(), limit) == 0);
        }
        require(iap2_transport_poll(link) >= 0);
        require(iap2_state(link) >= 0 && iap2_state(link) <= 6);
        drain(link);
    }
    require(iap2_destroy(link) == 0);
    timestamp_set_clock(nullptr);
    return 0;
}
