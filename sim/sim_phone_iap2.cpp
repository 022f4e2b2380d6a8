/*
 * The simulated phone's iAP2 side (see sim_phone_iap2.h). The phone is the
 * device end: it answers, it never starts the link. Its framer and checks
 * follow the packet and message tables of the link, written for this peer
 * alone.
 */
#include "sim/sim_phone_iap2.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr uint8_t kSyn = 0x80, kAck = 0x40, kEak = 0x20, kRst = 0x10;
constexpr uint8_t kControlSession = 10, kEaSession = 11;
// A header is two start bytes, a two-byte length, control, PSN, acknowledgement, session and a
// checksum over the first eight. The length field counts the whole packet, header included.
constexpr size_t kHeader = 9;
constexpr int64_t kNsPerMs = 1000000;

// Returns the byte that brings the sum of the n bytes to zero modulo 256. For kDetect the bytes 02
// 00 EE add up to F0, so the checksum is 10; n of zero gives 0.
uint8_t sum_complement(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = static_cast<uint8_t>(s + p[i]);
    return static_cast<uint8_t>(0 - s);
}

// Numbers are big-endian in packets, messages and parameters: the bytes 01 02 read as 0x0102. The
// caller makes sure two bytes are there.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void add16(std::vector<uint8_t> &v, unsigned x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// The length in front of a parameter counts its own four header bytes, so one byte of data under
// ID 0 is written as 00 05 00 00 and then the byte.
void add_param(std::vector<uint8_t> &v, uint16_t id, const std::vector<uint8_t> &data)
{
    add16(v, static_cast<unsigned>(data.size() + 4));
    add16(v, id);
    v.insert(v.end(), data.begin(), data.end());
}

const std::vector<uint8_t> kDetect = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
const std::vector<uint8_t> kIap1Identify = {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE};

// Text must end in a zero byte and hold no other: the first zero found has to be the last byte. A
// lone zero passes as the empty string, while a parameter without data does not.
bool is_text(const std::vector<uint8_t> &v)
{
    return !v.empty() && v.back() == 0 &&
           std::find(v.begin(), v.end(), 0) == v.end() - 1;
}

// Returns the first parameter with this ID, so a duplicate further on is not looked at. The
// pointer refers into params and is valid only as long as that vector lives unchanged.
const std::vector<uint8_t> *find_param(
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &params, uint16_t id)
{
    for (const auto &p : params)
        if (p.first == id)
            return &p.second;
    return nullptr;
}

// True only if the certificate parses, yields a key and the signature matches; each failure on the
// way gives false.
bool verify_signature(const std::vector<uint8_t> &cert_der, const std::vector<uint8_t> &challenge,
                      const std::vector<uint8_t> &signature)
{
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy.
    const unsigned char *at = cert_der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &at, static_cast<long>(cert_der.size())), X509_free);
    if (!cert)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()),
                                                           EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                               EVP_MD_CTX_free);
    /* The co-processor signs the SHA-1 digest of the challenge, PKCS #1 v1.5. */
    EVP_PKEY_CTX *pctx = nullptr;
    // The order matters: pctx is set by EVP_DigestVerifyInit and belongs to ctx, so the padding
    // can be chosen only after it and pctx is not freed here.
    return ctx &&
           EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha1(), nullptr, key.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), challenge.data(),
                            challenge.size()) == 1;
}

} // namespace

// Splits a run of parameters and appends each ID with its data to out. An empty run is valid. On
// false, out may already hold the parameters before the broken one.
bool sim_iap2_parameters(const uint8_t *params, size_t n,
                         std::vector<std::pair<uint16_t, std::vector<uint8_t>>> *out)
{
    size_t at = 0;
    while (at < n) {
        if (n - at < 4)
            return false;
        size_t len = get16(params + at);
        // A length below 4 could not cover the parameter's own header, and a length of 0 would
        // keep the loop on the same spot.
        if (len < 4 || len > n - at)
            return false;
        out->emplace_back(get16(params + at + 2),
                          std::vector<uint8_t>(params + at + 4, params + at + len));
        at += len;
    }
    return true;
}

SimPhoneIap2::SimPhoneIap2(const SimPhoneIap2Options &options)
    : options_(options), rng_(options.seed)
{
    reset();
}

// Returns the link to the state before detection. Stream data still waiting in pending_ and the
// records (messages_, received_, problems_) are left as they are, so they carry over to the next
// link.
void SimPhoneIap2::reset()
{
    stage_ = WAIT_DETECT;
    in_.clear();
    unacked_.clear();
    ahead_.clear();
    accessory_syn_.clear();
    next_psn_ = options_.initial_psn;
    expected_ = 0;
    ack_due_ = false;
    syn_repeats_ = 0;
}

void SimPhoneIap2::problem(const std::string &what) { problems_.push_back(what); }

std::vector<uint8_t> SimPhoneIap2::take_output()
{
    std::vector<uint8_t> out;
    out.swap(out_);
    return out;
}

// The bytes get no PSN and no place in unacked_, so they are not sent again after a timeout.
void SimPhoneIap2::send_raw(const std::vector<uint8_t> &bytes)
{
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

// Until a SYN with the full 16 bytes of parameters has arrived, the limits are 128 bytes and, in
// accessory_window, one packet in flight.
uint16_t SimPhoneIap2::accessory_max_len() const
{
    return accessory_syn_.size() == 16 ? get16(accessory_syn_.data() + 2) : 128;
}

uint8_t SimPhoneIap2::accessory_window() const
{
    return accessory_syn_.size() == 16 ? accessory_syn_[1] : 1;
}

// Builds a packet and appends it to out_. A reliable packet uses up a PSN and stays in unacked_
// until acknowledged; others repeat the last PSN used, so they leave no gap in the numbering.
void SimPhoneIap2::send_packet(uint8_t control, uint8_t session,
                               const std::vector<uint8_t> &payload, bool reliable)
{
    std::vector<uint8_t> p = {0xFF, 0x5A};
    // An empty payload has no checksum byte: a bare acknowledgement is 9 bytes, while one byte of
    // payload makes 11.
    add16(p, static_cast<unsigned>(kHeader + (payload.empty() ? 0 : payload.size() + 1)));
    p.push_back(control);
    p.push_back(reliable ? next_psn_++ : static_cast<uint8_t>(next_psn_ - 1));
    // The acknowledgement names the last packet taken in order, one before expected_; the cast
    // wraps 0 to 255.
    p.push_back(static_cast<uint8_t>(expected_ - 1));
    p.push_back(session);
    p.push_back(sum_complement(p.data(), 8));
    if (!payload.empty()) {
        p.insert(p.end(), payload.begin(), payload.end());
        p.push_back(sum_complement(payload.data(), payload.size()));
    }
    out_.insert(out_.end(), p.begin(), p.end());
    if (reliable)
        unacked_.push_back({std::move(p), timestamp_get()});
    // The packet just written carried the current acknowledgement, so receive() need not send a
    // separate one.
    ack_due_ = false;
}

void SimPhoneIap2::send_ack() { send_packet(kAck, 0, {}, false); }

// Lists the PSNs held in ahead_, so that the accessory can tell which packets after the gap have
// arrived. The acknowledgement field still names the last one taken in order.
void SimPhoneIap2::send_eak()
{
    std::vector<uint8_t> list;
    for (const auto &a : ahead_)
        list.push_back(a.first);
    send_packet(kAck | kEak, 0, list, false);
}

// Puts a control message into one reliable packet. The message length counts its six header bytes,
// so a message without parameters and with ID 0xAA00 is 40 40 00 06 AA 00.
void SimPhoneIap2::send_control(uint16_t id, const std::vector<uint8_t> &params)
{
    std::vector<uint8_t> msg = {0x40, 0x40};
    add16(msg, static_cast<unsigned>(6 + params.size()));
    add16(msg, id);
    msg.insert(msg.end(), params.begin(), params.end());
    send_packet(kAck, kControlSession, msg, true);
}

void SimPhoneIap2::send_ea(uint16_t session, const uint8_t *data, size_t n)
{
    std::vector<uint8_t> payload;
    add16(payload, session);
    payload.insert(payload.end(), data, data + n);
    send_packet(kAck, kEaSession, payload, true);
}

void SimPhoneIap2::send_rst()
{
    // The packet goes out before reset(), because its PSN and acknowledgement come from the state
    // that reset() overwrites.
    send_packet(kRst, 0, {}, false);
    reset();
}

// Queues stream data and sends what the window allows. The buffer is emptied only once everything
// in it has been sent, so pending_at_ stays a valid offset into it.
void SimPhoneIap2::send_data(const uint8_t *data, size_t n)
{
    if (pending_at_ == pending_.size()) {
        pending_.clear();
        pending_at_ = 0;
    }
    pending_.insert(pending_.end(), data, data + n);
    pump();
}

void SimPhoneIap2::pump()
{
    // The 12 bytes are the header (9), the session ID (2) and the payload checksum (1). With a
    // limit of 128 each packet carries up to 116 bytes of data.
    size_t chunk = accessory_max_len() - 12u;
    // Each send adds to unacked_, which ends the loop when the accessory's window is full;
    // receive() calls pump() again after acknowledgements have made room.
    while (stage_ == SESSION_OPEN && data_pending() && unacked_.size() < accessory_window()) {
        size_t n = std::min(chunk, data_pending());
        send_ea(options_.ea_session, pending_.data() + pending_at_, n);
        pending_at_ += n;
    }
}

// The time at which on_time() next has something to resend, or the null timestamp when nothing
// awaits an acknowledgement.
timestamp SimPhoneIap2::deadline() const
{
    if (unacked_.empty())
        return timestamp_null();
    timestamp oldest = unacked_.front().sent;
    // The front of the queue need not be the oldest: on_time() renews the time only of packets
    // that were due, so a later packet can have the earlier time.
    for (const Sent &s : unacked_)
        oldest = std::min(oldest, s.sent);
    return timestamp_add_nsec(oldest, get16(options_.syn_params + 4) * kNsPerMs);
}

void SimPhoneIap2::on_time()
{
    /* The queue stays in PSN order, which acknowledgements rely on; every
     * packet due goes again. */
    timestamp now = timestamp_get();
    int64_t timeout = get16(options_.syn_params + 4) * kNsPerMs;
    for (Sent &s : unacked_) {
        if (timestamp_diff_nsec(now, s.sent) < timeout)
            continue;
        // The stored bytes go out unchanged, with the same PSN, so the accessory can recognise a
        // copy.
        out_.insert(out_.end(), s.packet.begin(), s.packet.end());
        s.sent = now;
    }
}

void SimPhoneIap2::receive(const uint8_t *data, size_t n)
{
    if (in_.empty()) {
        /* Whole packets are framed where they lie; only a rest is kept. */
        size_t used = frame(data, n);
        in_.assign(data + used, data + n);
    } else {
        in_.insert(in_.end(), data, data + n);
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(frame(in_.data(), in_.size())));
    }
    // One acknowledgement covers all packets taken from this input. It is left out if a reply
    // written meanwhile already carried it.
    if (ack_due_)
        send_ack();
    pump();
}

// Takes messages and packets off the front of the data and returns how many bytes are used up. An
// incomplete one ends the loop and stays with the caller, as does a single last byte, which could
// be the start of a packet.
size_t SimPhoneIap2::frame(const uint8_t *data, size_t n)
{
    size_t at = 0;
    while (n - at >= 2) {
        const uint8_t *p = data + at;
        size_t left = n - at, take = 0;
        bool fault = false;
        if (p[0] == 0xFF && p[1] == 0x55) {
            // The third byte must be present before the length can be read from it. The total is
            // three bytes in front, the counted bytes and the checksum: 2 counted bytes make 6.
            if (left < 3 || left < 3u + p[2] + 1u)
                break;
            take = 3u + p[2] + 1u;
            std::vector<uint8_t> msg(p, p + take);
            if (sum_complement(msg.data() + 2, take - 3) != msg.back()) {
                fault = true;
            } else if (msg == kDetect) {
                detects_++;
                // A detect that arrives once the SYN has been taken is counted but not answered.
                // With iap1_only the stage does not move, so further detects get the same reply.
                if (stage_ <= WAIT_SYN) {
                    send_raw(options_.iap1_only ? kIap1Identify : kDetect);
                    if (!options_.iap1_only)
                        stage_ = WAIT_SYN;
                }
            } else if (msg.size() == 18 && msg[3] == 0x00 && msg[4] == 0x13) {
                unsupported_++;
            } else {
                problem("unexpected iAP1 message");
            }
        } else if (p[0] == 0xFF && p[1] == 0x5A) {
            if (left < kHeader)
                break;
            size_t len = get16(p + 2);
            // The header checksum is tested before the length is used; a corrupted length could
            // otherwise keep the framer waiting for up to 65535 bytes.
            if (sum_complement(p, 8) != p[8] || len < kHeader) {
                fault = true;
            } else {
                if (left < len)
                    break;
                if (len > get16(options_.syn_params + 2) && p[4] == kAck && p[7] == kEaSession)
                    problem("session packet longer than the phone takes");
                if (len > kHeader && sum_complement(p + kHeader, len - kHeader - 1) != p[len - 1]) {
                    fault = true;
                } else {
                    take = len;
                    handle_packet(p, len);
                }
            }
        } else {
            fault = true;
        }
        if (fault) {
            framing_faults_++;
            // After a fault the search resumes at the next 0xFF behind the current byte, not
            // behind the claimed length, so a good packet that follows damaged bytes is still
            // found.
            const uint8_t *ff = static_cast<const uint8_t *>(memchr(p + 1, 0xFF, left - 1));
            take = ff ? static_cast<size_t>(ff - p) : left;
        }
        at += take;
    }
    return at;
}

// Acknowledgements are cumulative: everything up to and including this PSN leaves the queue. When
// that empties the queue after the SYN, the link is up and the certificate is requested.
void SimPhoneIap2::acknowledge(uint8_t ack)
{
    if (unacked_.empty())
        return;
    // The distance is taken modulo 256, so it works across the wrap: with PSN 254 at the front, an
    // acknowledgement of 1 gives 3 and removes 254, 255, 0 and 1. An old acknowledgement of 253
    // gives 255, beyond a shorter queue, and is ignored.
    size_t d = static_cast<uint8_t>(ack - unacked_.front().packet[5]);
    if (d >= unacked_.size())
        return;
    unacked_.erase(unacked_.begin(), unacked_.begin() + static_cast<long>(d + 1));
    if (stage_ == WAIT_SYN_ACKED && unacked_.empty()) {
        stage_ = WAIT_CERTIFICATE;
        send_control(0xAA00, {});
    }
}

void SimPhoneIap2::handle_packet(const uint8_t *p, size_t n)
{
    uint8_t control = p[4];
    if (control & kRst) {
        problem("accessory sent RST");
        return;
    }
    if (control & kSyn) {
        if (n != 26)
            problem("SYN of " + std::to_string(n) + " bytes");
        std::vector<uint8_t> params(p + kHeader, p + n - 1);
        // A repeated SYN with the same parameters and PSN needs no new reply, as the earlier one
        // is still in unacked_ and on_time() resends it. The comparison relies on the order of the
        // stages.
        if (stage_ > WAIT_SYN_ACKED || (stage_ == WAIT_SYN_ACKED && accessory_syn_ == params &&
                                        expected_ == static_cast<uint8_t>(p[5] + 1)))
            return; /* a copy of the SYN already answered */
        if (stage_ == WAIT_DETECT)
            problem("SYN before detect answered");
        // A SYN that differs from the last one restarts the negotiation. Three such restarts are
        // answered; the fourth is recorded as a problem.
        if (stage_ == WAIT_SYN_ACKED && ++syn_repeats_ > 3) {
            problem("accessory keeps refusing the link parameters");
            return;
        }
        accessory_syn_ = params;
        expected_ = static_cast<uint8_t>(p[5] + 1);
        // Drops the reply to the previous SYN. The new reply has a new PSN, so a late
        // acknowledgement of the old one does not open the link.
        unacked_.clear();
        stage_ = WAIT_SYN_ACKED;
        send_packet(kSyn | kAck, 0,
                    std::vector<uint8_t>(options_.syn_params, options_.syn_params + 16), true);
        return;
    }
    if (stage_ < WAIT_SYN_ACKED)
        return; /* left over from before a reset: no link yet */
    // An acknowledgement counts on data packets too, and is handled before the payload so that
    // replies see the updated queue.
    if (control & kAck)
        acknowledge(p[6]);
    if (control == (kAck | kEak)) {
        /* Resend at once what the accessory does not hold. */
        std::vector<uint8_t> held(p + kHeader, p + n - 1);
        for (const Sent &s : unacked_)
            if (std::find(held.begin(), held.end(), s.packet[5]) == held.end())
                out_.insert(out_.end(), s.packet.begin(), s.packet.end());
        return;
    }
    if (n == kHeader) {
        if (control != kAck)
            problem("unexpected header-only packet");
        return;
    }
    if (control != kAck) {
        problem("unexpected control byte");
        return;
    }
    uint8_t psn = p[5];
    uint8_t window = options_.syn_params[1];
    if (psn == expected_) {
        // Advanced before the packet is handled, so that a reply sent from the handler already
        // acknowledges it and clears ack_due_.
        expected_++;
        ack_due_ = true;
        handle_in_order(p, n);
        // The packet may have closed a gap. Held packets are taken for as long as the next PSN is
        // there, each removed from ahead_ before it is handled.
        for (auto it = ahead_.find(expected_); it != ahead_.end(); it = ahead_.find(expected_)) {
            std::vector<uint8_t> next = std::move(it->second);
            ahead_.erase(it);
            expected_++;
            handle_in_order(next.data(), next.size());
        }
    } else if (static_cast<uint8_t>(expected_ - 1 - psn) < 128) {
        // The accessory may have missed the earlier acknowledgement and would go on resending
        // without this one.
        send_ack(); /* a copy of one already taken */
    } else if (static_cast<uint8_t>(psn - expected_) < window) {
        // The bytes are copied, because p points into a receive buffer that does not outlast the
        // call.
        ahead_[psn].assign(p, p + n);
        send_eak();
    } else {
        problem("PSN beyond the window");
    }
}

void SimPhoneIap2::handle_in_order(const uint8_t *p, size_t n)
{
    if (p[7] == kEaSession) {
        handle_ea(p, n);
        return;
    }
    if (p[7] != kControlSession) {
        problem("packet on unknown session");
        return;
    }
    std::vector<uint8_t> msg(p + kHeader, p + n - 1);
    // A control message must fill the payload of its packet exactly; messages spread over several
    // packets are not joined.
    if (msg.size() < 6 || msg[0] != 0x40 || msg[1] != 0x40 || get16(&msg[2]) != msg.size()) {
        problem("badly formed control message");
        return;
    }
    // Recorded before its parameters are checked, so messages_ also holds messages that
    // handle_control() then rejects.
    messages_.emplace_back(get16(&msg[4]), msg);
    handle_control(msg);
}

void SimPhoneIap2::handle_ea(const uint8_t *p, size_t n)
{
    // The smallest packet is 12 bytes: header, session ID and payload checksum with no data
    // between. The data therefore starts at offset 11.
    if (n < 12 || get16(p + kHeader) != options_.ea_session) {
        problem("EA packet for another session");
        return;
    }
    // The problem is recorded, but the data is still added to received_.
    if (stage_ != SESSION_OPEN)
        problem("EA data without an open session");
    received_.insert(received_.end(), p + 11, p + n - 1);
}

// Drives the exchange after the link is up: certificate, challenge, signature, identification,
// session. A message out of turn is recorded as a problem and leaves the stage unchanged.
void SimPhoneIap2::handle_control(const std::vector<uint8_t> &msg)
{
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> params;
    if (!sim_iap2_parameters(msg.data() + 6, msg.size() - 6, &params)) {
        problem("control parameters do not fit the message");
        return;
    }
    uint16_t id = get16(&msg[4]);
    const std::vector<uint8_t> *first = find_param(params, 0);
    switch (id) {
    case 0xAA01:
        if (stage_ != WAIT_CERTIFICATE || !first) {
            problem("certificate out of turn or empty");
            return;
        }
        certificate_ = *first;
        challenge_.resize(options_.challenge_length);
        // The challenge comes from the seeded generator, so the same seed and the same course of
        // events give the same bytes.
        for (auto &b : challenge_)
            b = static_cast<uint8_t>(rng_());
        stage_ = WAIT_SIGNATURE;
        {
            std::vector<uint8_t> out;
            add_param(out, 0, challenge_);
            send_control(0xAA02, out);
        }
        return;
    case 0xAA03: {
        if (stage_ != WAIT_SIGNATURE || !first) {
            problem("signature out of turn or empty");
            return;
        }
        bool ok = verify_signature(certificate_, challenge_, *first);
        if (!ok)
            problem("signature does not verify");
        // Both conditions are needed: with pass_authentication off, even a signature that verifies
        // is answered with the failure message and ends in DONE.
        auth_result_ = ok && options_.pass_authentication ? 1 : 0;
        send_control(auth_result_ ? 0xAA05 : 0xAA04, {});
        if (!auth_result_) {
            stage_ = DONE;
            return;
        }
        stage_ = WAIT_IDENTIFICATION;
        send_control(0x1D00, {});
        return;
    }
    case 0x1D01: {
        if (stage_ != WAIT_IDENTIFICATION) {
            problem("identification out of turn");
            return;
        }
        size_t before = problems_.size();
        check_identification(msg);
        // check_identification() reports only through problems_, so a longer list means that it
        // found something. The identification is then refused even if accept_identification is
        // set.
        if (problems_.size() != before || !options_.accept_identification) {
            send_control(0x1D03, {});
            stage_ = DONE;
            return;
        }
        send_control(0x1D02, {});
        if (!options_.start_session) {
            stage_ = DONE;
            return;
        }
        std::vector<uint8_t> out;
        add_param(out, 0, {options_.ea_protocol});
        add_param(out, 1, {static_cast<uint8_t>(options_.ea_session >> 8),
                           static_cast<uint8_t>(options_.ea_session)});
        stage_ = WAIT_SESSION_STATUS;
        send_control(0xEA00, out);
        return;
    }
    case 0xEA03: {
        const std::vector<uint8_t> *status = find_param(params, 1);
        // The status must name this session and be a single zero byte. For session 0x0102,
        // parameter 0 is 01 02 and parameter 1 is 00.
        if (!first || first->size() != 2 || get16(first->data()) != options_.ea_session ||
            !status || *status != std::vector<uint8_t>{0}) {
            problem("bad session status");
            return;
        }
        // A repeated status for a session that is already open changes nothing.
        if (stage_ == WAIT_SESSION_STATUS)
            stage_ = SESSION_OPEN;
        return;
    }
    // Accepted without a reply; the message can still be read from messages_.
    case 0x1D05:
    case 0xAE03:
        return;
    default:
        problem("unexpected control message " + std::to_string(id));
        return;
    }
}

void SimPhoneIap2::check_identification(const std::vector<uint8_t> &msg)
{
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> params;
    // The result is not needed here: handle_control() has already split the same bytes
    // successfully.
    sim_iap2_parameters(msg.data() + 6, msg.size() - 6, &params);
    identification_.clear();
    int last = -1;
    for (const auto &[id, data] : params) {
        identification_.emplace(id, data);
        // IDs must rise strictly, so a duplicate is reported as out of order as well.
        if (id <= last)
            problem("identification parameter " + std::to_string(id) + " out of order");
        last = id;
    }
    struct Rule {
        uint16_t id;
        bool required;
        int size; /* -1 text, -2 even and not empty, -3 group, else exact */
    };
    static const Rule rules[] = {
        {0, true, -1}, {1, true, -1}, {2, true, -1}, {3, true, -1}, {4, true, -1},
        {5, true, -1}, {6, true, -2}, {7, true, -2}, {8, true, 1}, {9, true, 2},
        {10, true, -3}, {11, false, -1}, {12, true, -1}, {13, true, -1},
        {15, false, -3}, {17, false, -3},
    };
    for (const Rule &r : rules) {
        const std::vector<uint8_t> *v = find_param(params, r.id);
        std::string name = "identification parameter " + std::to_string(r.id);
        if (!v) {
            if (r.required)
                problem(name + " missing");
            continue;
        }
        // For a group only its presence counts here; the members are checked further down.
        bool ok = r.size == -1 ? is_text(*v)
                  : r.size == -2 ? !v->empty() && v->size() % 2 == 0
                  : r.size == -3 ? true
                                 : v->size() == static_cast<size_t>(r.size);
        if (!ok)
            problem(name + " malformed");
    }
    for (const auto &p : params)
        if (std::none_of(std::begin(rules), std::end(rules),
                         [&](const Rule &r) { return r.id == p.first; }))
            problem("identification parameter " + std::to_string(p.first) + " unknown");
    /* The groups: their members' sizes. */
    auto group = [&](uint16_t id, std::initializer_list<std::pair<uint16_t, int>> members) {
        const std::vector<uint8_t> *v = find_param(params, id);
        // An absent group is no problem at this point: the rules have already reported group 10,
        // and 15 and 17 are optional one by one, though one of them must be there.
        if (!v)
            return;
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> inner;
        if (!sim_iap2_parameters(v->data(), v->size(), &inner)) {
            problem("identification group " + std::to_string(id) + " malformed");
            return;
        }
        for (auto [mid, size] : members) {
            const std::vector<uint8_t> *m = find_param(inner, mid);
            // A size of 0 asks for a member that is present without data. Members not listed are
            // ignored.
            if (!m || (size == -1 ? !is_text(*m) : m->size() != static_cast<size_t>(size)))
                problem("identification group " + std::to_string(id) + " member " +
                        std::to_string(mid) + " missing or malformed");
        }
    };
    group(10, {{0, 1}, {1, -1}, {2, 1}});
    group(15, {{0, 2}, {1, -1}, {2, 0}});
    group(17, {{0, 2}, {1, -1}, {2, 0}, {3, 6}});
    if (!find_param(params, 15) && !find_param(params, 17))
        problem("identification names no transport");
}

SimIap2Pipe::SimIap2Pipe(const SimIap2Faults &faults) : faults_(faults), rng_(faults.seed) {}

bool SimIap2Pipe::chance(double p)
{
    // The first test keeps a fault that is switched off from drawing a random number, so it does
    // not shift the sequence for the others.
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

// Passes one unit on with the faults applied in a fixed order. Noise is added before the drop is
// decided, so it can appear even where the unit itself is lost.
void SimIap2Pipe::emit(std::vector<uint8_t> &out, const std::vector<uint8_t> &unit)
{
    if (chance(faults_.garbage)) {
        /* Noise without 0xFF, so it never looks like the start of a packet. */
        size_t n = 1 + rng_() % 8;
        for (size_t i = 0; i < n; i++)
            out.push_back(static_cast<uint8_t>(rng_() % 0xFF));
    }
    if (chance(faults_.drop))
        return;
    std::vector<uint8_t> copy = unit;
    if (chance(faults_.corrupt)) {
        size_t at = rng_() % copy.size();
        // The mask runs from 1 to 255, so the chosen byte does change.
        copy[at] = static_cast<uint8_t>(copy[at] ^ (1 + rng_() % 0xFF));
    }
    // Only one unit is held at a time. It follows the next unit that gets through, after that
    // unit's duplicate if there is one; a dropped unit leaves it waiting.
    if (!holding_ && chance(faults_.reorder)) {
        held_ = copy;
        holding_ = true;
        return;
    }
    out.insert(out.end(), copy.begin(), copy.end());
    if (chance(faults_.duplicate))
        out.insert(out.end(), copy.begin(), copy.end());
    if (holding_) {
        out.insert(out.end(), held_.begin(), held_.end());
        holding_ = false;
    }
}

// Cuts the stream into units so that faults hit whole packets, however the bytes were split on the
// way in. An incomplete unit waits in partial_ for the next call.
std::vector<uint8_t> SimIap2Pipe::carry(const uint8_t *data, size_t n)
{
    partial_.insert(partial_.end(), data, data + n);
    std::vector<uint8_t> out;
    size_t at = 0;
    /* Units: a packet (FF 5A with its length), an iAP1-format message (FF 55
     * with its length), or a lone byte of anything else. */
    while (at < partial_.size()) {
        size_t left = partial_.size() - at, len = 1;
        const uint8_t *p = partial_.data() + at;
        if (p[0] == 0xFF && left >= 2 && p[1] == 0x5A) {
            if (left < 4)
                break;
            // The length is taken without a checksum test. The minimum of 4 keeps the loop moving
            // when the field says less, such as 0.
            len = std::max<size_t>(get16(p + 2), 4);
        } else if (p[0] == 0xFF && left >= 2 && p[1] == 0x55) {
            if (left < 3)
                break;
            len = 3u + p[2] + 1u;
        } else if (p[0] == 0xFF && left < 2) {
            // A lone 0xFF at the end may be the first half of a start sequence, so it waits for
            // the byte after it.
            break;
        }
        if (left < len)
            break;
        packets_++;
        emit(out, std::vector<uint8_t>(p, p + len));
        at += len;
    }
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<long>(at));
    return out;
}
