/*
 * Helpers of the iAP2 tests (see helper_iap2.h).
 */
#include "made-for-apple/helper_iap2.h"

#include "examples/made-for-apple/apple-co-pro.h"
#include "made-for-apple/helper_iap.h"
#include "src/helper_fake_clock.h"


#include <cstdlib>
#include <random>

namespace {

// Builds iAP2 packets and drives a link and a simulated phone against each other without real time
// passing. The link's callbacks receive the rig as their user pointer and record requests in it,
// including the link's single timer. exchange carries bytes through the two pipes, settle repeats
// that until all is quiet, and tick then moves the fake clock to the next deadline. Tests normally
// call run_until, which combines these steps.
uint8_t test_checksum(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = static_cast<uint8_t>(s + p[i]);
    return static_cast<uint8_t>(0 - s);
}

void push16(Iap2Bytes &v, size_t x)
{
    // High byte first: 0x1234 becomes 12 34. Bits above the sixteenth are lost.
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

Iap2Rig *rig_of(void *user) { return static_cast<Iap2Rig *>(user); }

void on_start_timer(iap2_link *, unsigned ms, void *user)
{
    Iap2Rig *r = rig_of(user);
    r->timer_requests.push_back(ms);
    // A new start replaces the earlier deadline. The product is widened first, because 3000 ms is
    // already 3,000,000,000 ns, beyond a signed 32-bit number.
    r->timer_due = timestamp_add_nsec(timestamp_get(), int64_t(ms) * 1000000);
}

void on_stop_timer(iap2_link *, void *user)
{
    rig_of(user)->timer_stops++;
    rig_of(user)->timer_due = -1;
}

int on_fallback(iap2_link *, void *user)
{
    rig_of(user)->fallbacks++;
    return rig_of(user)->fallback_answer;
}

void need_coprocessor(Iap2Rig *r)
{
    // Made once and kept, so certificate and signature come from the same co-processor.
    if (!r->terminal)
        r->terminal = std::make_unique<IapTerminal>();
}

int on_certificate(iap2_link *, uint8_t *buffer, int capacity, void *user)
{
    Iap2Rig *r = rig_of(user);
    if (r->fail_certificate)
        return 0;
    // A certificate set by the test wins, and then no simulated root is needed here.
    Iap2Bytes c = r->certificate;
    if (c.empty()) {
        need_coprocessor(r);
        mbuf cert = {MBUF_HEAP, 1, 0, 0, nullptr};
        // The bytes are copied out before the buffer is destroyed, which happens whether or not
        // the read succeeded.
        if (get_accessory_cert(&cert) == 0)
            c.assign(static_cast<uint8_t *>(cert.bufptr),
                     static_cast<uint8_t *>(cert.bufptr) + cert.used);
        mbuf_destroy(&cert);
    }
    if (c.empty() || c.size() > static_cast<size_t>(capacity))
        return 0;
    std::copy(c.begin(), c.end(), buffer);
    return static_cast<int>(c.size());
}

int on_challenge(iap2_link *, const uint8_t *challenge, int length, uint8_t *out, int capacity,
                 void *user)
{
    Iap2Rig *r = rig_of(user);
    // Recorded before the failure switch is looked at, so a test also sees challenges that get no
    // signature.
    r->challenges.emplace_back(challenge, challenge + length);
    if (r->fail_signature)
        return 0;
    need_coprocessor(r);
    // Goes in as the room available and is returned as the signature's length.
    int n = capacity;
    if (set_challenge_data(challenge, length) != 0 || get_challenge_signature(out, &n) != 0)
        return 0;
    return n;
}

void on_auth_status(iap2_link *, int passed, void *user)
{
    rig_of(user)->auth_statuses.push_back(passed);
}

} // namespace

Iap2Bytes iap2_test_packet(uint8_t control, uint8_t psn, uint8_t ack, uint8_t session,
                           const Iap2Bytes &payload)
{
    Iap2Bytes p = {0xFF, 0x5A};
    // The length covers the 9 header bytes, the payload and its checksum: 3 payload bytes give 13,
    // none give 9.
    push16(p, 9 + (payload.empty() ? 0 : payload.size() + 1));
    p.insert(p.end(), {control, psn, ack, session});
    // Covers the 8 bytes so far, making the 9 header bytes add up to 0 modulo 256.
    p.push_back(test_checksum(p.data(), 8));
    if (!payload.empty()) {
        p.insert(p.end(), payload.begin(), payload.end());
        p.push_back(test_checksum(payload.data(), payload.size()));
    }
    return p;
}

Iap2Bytes iap2_test_param(uint16_t id, const Iap2Bytes &data)
{
    Iap2Bytes p;
    // The length counts its own field and the identifier: 2 data bytes give 6.
    push16(p, data.size() + 4);
    push16(p, id);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Iap2Bytes iap2_test_control(uint8_t psn, uint8_t ack, uint16_t id, const Iap2Bytes &params)
{
    Iap2Bytes m = {0x40, 0x40};
    // The 6 are the two marker bytes, the length and the identifier, so a message without
    // parameters has length 6 and its packet 16 bytes.
    push16(m, params.size() + 6);
    push16(m, id);
    m.insert(m.end(), params.begin(), params.end());
    return iap2_test_packet(0x40, psn, ack, 10, m);
}

Iap2Bytes iap2_test_data(size_t n, uint32_t seed)
{
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on
    // every platform.
    std::mt19937 rng(seed);
    Iap2Bytes d(n);
    for (auto &b : d)
        b = static_cast<uint8_t>(rng());
    return d;
}

Iap2Rig::Iap2Rig(const SimPhoneIap2Options &options, const SimIap2Faults &faults,
                 int transports, int64_t clock_us)
    : phone(options), to_phone(faults), to_link([&] {
          SimIap2Faults back = faults;
          // A different seed keeps the two directions from failing in step; seed 1 becomes 7920.
          back.seed = faults.seed * 7919 + 1;
          return back;
      }())
{
    fake_clock_install(1700000000);
    fake_clock_advance_us(clock_us);
    static const uint8_t address[6] = {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x99};
    iap2_identity_init(&identity, "Terminal 0042", "VQX-200", "Tavix Systems", "SN0042",
                       "1.2.3", "VQX-200", "com.tavix.vqx", "", address);
    this->transports = transports;
    // Comes last because it uses the clock, the identity and the transports set above.
    relink();
}

void Iap2Rig::relink()
{
    if (link)
        iap2_destroy(link);
    // Cleared after the old link is gone, so its deadline cannot fire on the new one. The recorded
    // requests are kept.
    timer_due = -1;
    link = iap2_create(transports, &identity, on_start_timer, on_stop_timer, on_fallback,
                       on_certificate, on_challenge, on_auth_status, this);
    if (link)
        iap2_set_verbosity(link, 0);
}

Iap2Rig::~Iap2Rig()
{
    iap2_destroy(link);
}

bool Iap2Rig::exchange()
{
    bool moved = false;
    uint8_t buf[8192];
    int n;
    while ((n = iap2_transport_read(link, buf, sizeof buf)) > 0) {
        // Bytes count as moved even if the pipe delivers none of them.
        moved = true;
        Iap2Bytes out = to_phone.carry(buf, static_cast<size_t>(n));
        if (!out.empty())
            phone.receive(out.data(), out.size());
    }
    Iap2Bytes back = phone.take_output();
    if (!back.empty()) {
        moved = true;
        Iap2Bytes out = to_link.carry(back.data(), back.size());
        if (!out.empty())
            iap2_transport_write(link, out.data(), static_cast<int>(out.size()));
    }
    // The client's work keeps the exchange going only through what the link or phone then has to
    // send, so a client that always sends would never let settle end.
    if (client)
        client();
    return moved || iap2_transport_poll(link) > 0 || phone.has_output();
}

void Iap2Rig::settle()
{
    while (exchange()) {
    }
}

bool Iap2Rig::tick()
{
    timestamp phone_due = phone.deadline();
    timestamp due = timer_due;
    if (due < 0 || (phone_due >= 0 && phone_due < due))
        due = phone_due;
    if (due < 0)
        return false;
    int64_t ahead = timestamp_diff_nsec(due, timestamp_get());
    // Rounded up to whole microseconds: 1500 ns advances 2, since 1 would stop short of the
    // deadline. A deadline already past leaves the clock alone.
    if (ahead > 0)
        fake_clock_advance_us((ahead + 999) / 1000);
    timestamp now = timestamp_get();
    if (timer_due >= 0 && timer_due <= now) {
        // Cleared before the call, because the link may start a new timer inside it and that one
        // must survive.
        timer_due = -1;
        iap2_timeout(link, this);
    }
    // Uses the deadline taken at the start, so both sides fire in one tick when both are due.
    if (phone_due >= 0 && phone_due <= now)
        phone.on_time();
    settle();
    return true;
}

bool Iap2Rig::run_until(const std::function<bool()> &done, int max_ticks)
{
    // Lets done() be met before any time passes.
    settle();
    for (int i = 0; i < max_ticks && !done(); i++)
        if (!tick())
            break;
    return done();
}

Iap2Bytes Iap2Rig::take_link_output()
{
    // A negative poll result is treated as nothing to read.
    Iap2Bytes out(static_cast<size_t>(std::max(iap2_transport_poll(link), 0)));
    int n = iap2_transport_read(link, out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

void Iap2Rig::feed(const Iap2Bytes &bytes)
{
    // Bypasses the pipe and moves nothing else; the link's answer waits for an exchange or
    // take_link_output.
    iap2_transport_write(link, bytes.data(), static_cast<int>(bytes.size()));
}
