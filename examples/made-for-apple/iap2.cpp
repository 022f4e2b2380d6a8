/*
 * iAP2 link layer and control sessions (see iap2.h).
 *
 * Input is framed where the caller holds it (from a receive buffer when a
 * packet spans two writes): an iAP2 packet (FF 5A, length,
 * control, sequence number, acknowledgement, session, header checksum, payload,
 * payload checksum) or one of the raw iAP1 messages a device may answer with.
 * A framing fault drops bytes up to the next 0xFF and frames again. Every
 * packet then passes the acknowledgement and sequence checks before it is
 * dispatched by kind; packets ahead of sequence wait in a short list and are
 * handled once the missing one arrives.
 *
 * Sent packets go to the transmit queue; SYN and session packets also wait
 * in the retransmission queue until the device acknowledges them. One timer
 * covers both the cumulative acknowledgement and the oldest retransmission.
 * Runs on its owner's thread only.
 */
#include "examples/made-for-apple/iap2.h"

#include "core/mdebug.h"
#include "core/timestamp.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kMagic = 0x32504169; /* "iAP2" in memory order */
constexpr int64_t kNsPerMs = 1000000;

// SYN and EAK appear combined with ACK in this code, so the control byte is compared as a whole
// (kSyn | kAck, kAck | kEak) wherever a packet is classified.
constexpr uint8_t kSyn = 0x80, kAck = 0x40, kEak = 0x20, kRst = 0x10, kSlp = 0x08;
// Offsets in the header: 2 length, 4 control, 5 sequence number (PSN), 6 acknowledged PSN, 7
// session, 8 checksum. The payload therefore starts at 9, and a packet with a payload ends in one
// more checksum byte.
constexpr int kHeader = 9;

/* Link parameter block offsets. */
enum {
    // The maximum length and the two time-outs are two bytes each, high byte first. The two
    // session entries are three bytes each, and their first byte is the session number carried in
    // the packet header.
    P_VERSION = 0, P_OUTSTANDING = 1, P_MAX_LEN = 2, P_RETRANSMIT = 4,
    P_CUMULATIVE = 6, P_RETRIES = 8, P_MAX_CUMULATIVE = 9, P_CONTROL_SESSION = 10,
    P_EA_SESSION = 13, P_SIZE = 16,
};

// In force from a reset until the device's SYN is accepted: packets of at most 128 bytes and a
// retransmission after 1000 ms. The maximum cumulative count of 0 turns the count check in
// in_sequence off, because mod(0 - 1) is 255 and no distance exceeds that.
constexpr uint8_t kInitialSynParams[P_SIZE] = {
    1, 1, 0x00, 0x80, 0x03, 0xE8, 0x00, 0x0A, 30, 0, 10, 0, 1, 11, 2, 1};
// What send_syn proposes: 5 outstanding packets, 2048 bytes (0x0800), retransmission after 2000
// ms, cumulative acknowledgement 73 ms, 30 retries. The last six bytes are also what
// syn_acceptable demands unchanged from the device.
constexpr uint8_t kDesiredSynParams[P_SIZE] = {
    1, 5, 0x08, 0x00, 0x07, 0xD0, 0x00, 0x49, 30, 3, 10, 0, 1, 11, 2, 1};
// Put into the local block whatever the device's SYN says. It is both the window in_sequence
// accepts ahead of the expected packet and the limit of the out-of-sequence list.
constexpr uint8_t kLocalOutstanding = 5;
constexpr uint16_t kLocalMaxLen = 2048, kUsbMaxLen = 256;
/* Session data held for the owner's client: a packet that would take the
 * receive buffer past this is neither taken nor acknowledged, so a device
 * whose data nobody reads fills its window and waits (retransmitting) instead
 * of filling this side's memory. */
constexpr size_t kEaReceiveLimit = 4 * kLocalMaxLen;

// Serves both ways: send_detect sends it, and the same bytes coming back are what takes the link
// out of the detect state.
constexpr uint8_t kDetect[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
constexpr uint8_t kRequestIdentify[] = {0x55, 0x02, 0x00, 0x00, 0xFE};
constexpr uint8_t kRequestIdentifyFF[] = {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE};
constexpr uint8_t kErrorAck[] = {0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08};
constexpr uint8_t kErrorAckFF[] = {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08};
// The answer to an iAP1 message when the owner has no fallback or its fallback returns 0.
constexpr uint8_t kUnsupported[] = {0xFF, 0x55, 0x0E, 0x00, 0x13, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xEB};

struct RawMessage {
    const uint8_t *bytes;
    size_t length;
    bool detect;
};
// No entry is the beginning of another, so their order does not matter to match_raw. An entry
// added here must keep that, and must stay shorter than the 9-byte header, or classify and
// handle_packet would read it as an iAP2 packet.
constexpr RawMessage kRawMessages[] = {
    {kRequestIdentify, sizeof kRequestIdentify, false},
    {kDetect, sizeof kDetect, true},
    {kRequestIdentifyFF, sizeof kRequestIdentifyFF, false},
    {kErrorAck, sizeof kErrorAck, false},
    {kErrorAckFF, sizeof kErrorAckFF, false},
};

/* Framing faults. */
enum { FAULT_UNKNOWN = -2, FAULT_HEADER = -3, FAULT_PAYLOAD = -4, FAULT_LENGTH = -5 };

/* Control messages. */
enum : uint16_t {
    MSG_START_IDENTIFICATION = 0x1D00, MSG_IDENTIFICATION = 0x1D01,
    MSG_IDENTIFICATION_ACCEPTED = 0x1D02, MSG_IDENTIFICATION_REJECTED = 0x1D03,
    MSG_CANCEL_IDENTIFICATION = 0x1D05, MSG_REQUEST_CERTIFICATE = 0xAA00,
    MSG_CERTIFICATE = 0xAA01, MSG_REQUEST_CHALLENGE = 0xAA02,
    MSG_CHALLENGE_RESPONSE = 0xAA03, MSG_AUTH_FAILED = 0xAA04,
    MSG_AUTH_SUCCEEDED = 0xAA05, MSG_POWER_UPDATE = 0xAE01,
    MSG_POWER_SOURCE_UPDATE = 0xAE03, MSG_START_EA = 0xEA00, MSG_STOP_EA = 0xEA01,
    MSG_EA_STATUS = 0xEA03,
};

constexpr int kCertificateCapacity = 2048;
/* The certificate message is built in 2048 bytes: 6 of message header and 4
 * of parameter header leave 2038 for the certificate. */
constexpr int kMaxCertificate = kCertificateCapacity - 10;
constexpr int kSignatureCapacity = 1024;
// Size of the buffer the challenge is decoded into; a longer challenge is refused, not cut short.
constexpr int kMaxChallenge = 20;

enum PacketKind { K_UNSUPPORTED, K_SLP, K_RST, K_ACK, K_EAK, K_CONTROL, K_EA, K_SYN };

/* A byte stream read from the front; the consumed front is dropped once it
 * outweighs what is left, so appends and reads stay linear. */
struct Stream {
    std::vector<uint8_t> bytes;
    size_t start = 0;

    size_t size() const { return bytes.size() - start; }
    const uint8_t *data() const { return bytes.data() + start; }
    void append(const uint8_t *p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
    // n must not exceed size(). The front is only moved out when that pays: with 10000 bytes held,
    // consuming 5001 erases them, while consuming 4000 merely advances start. Pointers from data()
    // do not outlive this call or an append.
    void consume(size_t n)
    {
        start += n;
        if (start == bytes.size()) {
            bytes.clear();
            start = 0;
        } else if (start > 4096 && start > bytes.size() / 2) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(start));
            start = 0;
        }
    }
    void clear()
    {
        bytes.clear();
        start = 0;
    }
};

/* A packet's bytes, shared by the retransmission queue and the transmit
 * queue, so a packet is never copied to be sent. */
using Packet = std::shared_ptr<const std::vector<uint8_t>>;

/* Bytes waiting to be sent: whole packets, the first partly read. */
struct TransmitQueue {
    std::deque<Packet> packets;
    // How much of the front packet has been read already; back to 0 whenever that packet is
    // popped.
    size_t first_read = 0;
    // Unread bytes over all packets, kept up to date by push and read so that polling need not
    // walk the queue.
    size_t bytes = 0;

    void push(Packet p)
    {
        bytes += p->size();
        packets.push_back(std::move(p));
    }
    // Fills the buffer across packet borders. With packets of 22 and 9 bytes and a 16-byte buffer,
    // the first call gives 16 and leaves first_read at 16; the next gives the remaining 6 and the
    // 9, 15 in all.
    size_t read(uint8_t *out, size_t size)
    {
        size_t done = 0;
        while (done < size && !packets.empty()) {
            const std::vector<uint8_t> &front = *packets.front();
            size_t n = std::min(size - done, front.size() - first_read);
            memcpy(out + done, front.data() + first_read, n);
            done += n;
            first_read += n;
            if (first_read == front.size()) {
                packets.pop_front();
                first_read = 0;
            }
        }
        bytes -= done;
        return done;
    }
    void clear()
    {
        packets.clear();
        first_read = 0;
        bytes = 0;
    }
};

// A packet awaiting acknowledgement. Its time is that of the latest sending, and re-sent packets
// go to the back of the queue, so the front is the one due first.
struct Queued {
    Packet packet;
    timestamp queued;
    uint8_t retries_left;
};

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// High byte first. Only the low 16 bits of x are written, so a length passed here must fit in
// them.
void put16(std::vector<uint8_t> &v, unsigned x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// Brings sequence number arithmetic back to 8 bits, so distances hold across the wrap: from 0xFE
// to 0x02 is mod(0x02 - 0xFE) = 4.
uint8_t mod(int x) { return static_cast<uint8_t>(x); }

} // namespace

struct iap2_link {
    uint32_t magic;
    int verbosity;
    int transports;
    int state;
    uint8_t ea_protocol;
    uint16_t ea_session;
    // Parameters this side works by: its own window and packet size limit for input, and the
    // time-outs, retries and session numbers taken from the device's SYN.
    uint8_t local[P_SIZE];
    // The device's parameters as received. Its window and maximum length bound the session data
    // sent to it.
    uint8_t peer[P_SIZE];
    timestamp last_ack_time;
    // The device PSN most recently reported back to it. While it differs from last_received, an
    // acknowledgement is owed.
    uint8_t last_acked;
    // Taken and advanced by SYN and session packets only; bare acknowledgements repeat the number
    // before it.
    uint8_t next_psn;
    // Where distances are measured from when an acknowledgement arrives: the PSN of the first
    // packet put in an empty retransmission queue, later the last PSN the device acknowledged.
    uint8_t ack_base;
    uint8_t initial_psn;
    // The last device PSN accepted in order; it goes out as the acknowledgement in packets other
    // than a plain SYN.
    uint8_t last_received;
    // Set when a packet runs out of retries. A reset of the link leaves it set.
    bool failed;
    unsigned resets; /* counts resets, so framing knows its input is gone */
    // Whole packets with their headers, at most one for each PSN and no more than the local window
    // allows.
    std::vector<std::vector<uint8_t>> out_of_sequence;
    // Null while no timer is wanted. iap2_timeout checks it against the clock, so a callback that
    // comes early does nothing.
    timestamp deadline;
    std::deque<Queued> retransmit;
    TransmitQueue transmit;
    // The tail of earlier writes that did not yet make a whole packet; empty in the usual case.
    Stream receive;
    // Session data with packet headers and session identifiers already removed, waiting for
    // iap2_session_recv.
    Stream ea_receive;
    iap2_identity identity;
    iap2_start_timer_fn start_timer;
    iap2_stop_timer_fn stop_timer;
    iap2_fallback_fn fallback;
    iap2_certificate_fn certificate;
    iap2_challenge_fn challenge;
    iap2_auth_status_fn auth_status;
    void *user;
};

namespace {

// The public functions pass through this check before they use a link; iap2_destroy zeroes the
// mark. It does read the mark, so the pointer has to be null or point at readable memory.
bool valid(const iap2_link *l) { return l && l->magic == kMagic; }

// A link may be created for both transports at once. Wherever the two would differ in packet size
// or power messages, USB decides.
bool usb(const iap2_link *l) { return l->transports & IAP2_TRANSPORT_USB_DEVICE; }

#define VERBOSE(l, ...) \
    do { \
        if ((l)->verbosity) \
            mdebug_fn(__VA_ARGS__); \
    } while (0)

/* ---- timer ---- */

int64_t cumulative_delay_ns(const iap2_link *l)
{
    /* Three quarters of the cumulative acknowledgement time-out, from its two
     * bytes: 256 ms of the high byte is 192 ms, four of the low byte 3 ms. */
    return (l->local[P_CUMULATIVE] * 192 + (l->local[P_CUMULATIVE + 1] / 4) * 3) * kNsPerMs;
}

int64_t retransmit_ns(const iap2_link *l) { return be16(l->local + P_RETRANSMIT) * kNsPerMs; }

// Replaces whatever deadline was set, without comparing. recompute_timer is the one that weighs
// deadlines against each other.
void arm(iap2_link *l, int64_t ms)
{
    l->deadline = timestamp_add_nsec(timestamp_get(), ms * kNsPerMs);
    if (l->start_timer)
        l->start_timer(l, static_cast<unsigned>(ms), l->user);
}

void disarm(iap2_link *l)
{
    l->deadline = timestamp_null();
    if (l->stop_timer)
        l->stop_timer(l, l->user);
}

// Chooses the earlier of the acknowledgement owed and the oldest retransmission, and touches the
// owner's timer only if the one running would come too late. To be called when either cause may
// have arisen or gone.
void recompute_timer(iap2_link *l)
{
    bool have = false;
    timestamp candidate = 0;
    if (l->last_received != l->last_acked) {
        candidate = timestamp_add_nsec(l->last_ack_time, cumulative_delay_ns(l));
        have = true;
        VERBOSE(l, "Cumulative Ack Timer selected as candidate...");
    }
    if (!l->retransmit.empty()) {
        timestamp r = timestamp_add_nsec(l->retransmit.front().queued, retransmit_ns(l));
        // The retransmission takes over only if it is due at least 1 ms sooner; otherwise the
        // acknowledgement stays the candidate and the retransmission is looked at again after the
        // time-out.
        if (!have || timestamp_diff_nsec(candidate, r) >= kNsPerMs) {
            candidate = r;
            have = true;
            VERBOSE(l, "Re-transmission Timer selected as candidate...");
        }
    }
    if (!have) {
        if (timestamp_valid(l->deadline))
            disarm(l);
        return;
    }
    // A running timer that ends before the candidate, or no more than 1 ms after it, is left
    // alone. Firing early costs nothing: iap2_timeout finds nothing due and comes back here for
    // the proper time.
    if (timestamp_valid(l->deadline) &&
        timestamp_diff_nsec(l->deadline, candidate) <= kNsPerMs)
        return;
    timestamp now = timestamp_get();
    int64_t left = timestamp_diff_nsec(candidate, now);
    // Already overdue: the timer is started with 0 ms instead of handling the time-out here, so
    // that work is not done in the middle of whatever called this function.
    if (left <= 0) {
        l->deadline = now;
        if (l->start_timer)
            l->start_timer(l, 0, l->user);
        return;
    }
    l->deadline = candidate;
    // The delay is rounded up to whole milliseconds so that the callback does not come before the
    // deadline: 2.3 ms left gives 3, and exactly 2 ms also gives 3.
    if (l->start_timer)
        l->start_timer(l, static_cast<unsigned>(left / kNsPerMs + 1), l->user);
}

/* ---- sending ---- */

void send_packet(iap2_link *l, const Packet &packet)
{
    if (l->verbosity)
        mdebug_fn_buffer_impl(__FILE__, __func__, "TX:", packet->data(),
                              static_cast<unsigned>(packet->size()));
    // Nothing leaves the link here. The bytes wait until the owner fetches them with
    // iap2_transport_read.
    l->transmit.push(packet);
}

// For messages outside the iAP2 packet format: they carry no PSN and are not retransmitted.
void send_raw(iap2_link *l, const uint8_t *bytes, size_t n)
{
    send_packet(l, std::make_shared<const std::vector<uint8_t>>(bytes, bytes + n));
}

void queue_packet(iap2_link *l, std::vector<uint8_t> &&bytes, bool retransmit)
{
    Packet packet = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    send_packet(l, packet);
    if (!retransmit)
        return;
    // Both queues share the same bytes, so a retransmission repeats the packet exactly, including
    // the acknowledgement number it was built with.
    l->retransmit.push_back({std::move(packet), timestamp_get(), l->local[P_RETRIES]});
    // Only the first packet in an empty queue sets the base and the timer. Behind an older packet,
    // neither the base nor the earliest deadline changes.
    if (l->retransmit.size() == 1) {
        l->ack_base = (*l->retransmit.front().packet)[5];
        recompute_timer(l);
    }
}

/* A packet with a header for the control byte and session and room for the
 * payload; the PSN is the next one for packets that carry data. */
std::vector<uint8_t> packet_header(iap2_link *l, uint8_t control, uint8_t psn, uint8_t session,
                                   size_t payload)
{
    std::vector<uint8_t> p;
    // A packet without payload is the bare 9 bytes; any payload adds its own checksum byte. The 16
    // bytes of SYN parameters give 9 + 16 + 1 = 26. The caller must append exactly the announced
    // number of bytes and then call finish_payload.
    size_t n = kHeader + (payload ? payload + 1 : 0);
    p.reserve(n);
    p.push_back(0xFF);
    p.push_back(0x5A);
    put16(p, static_cast<unsigned>(n));
    p.push_back(control);
    p.push_back(psn);
    // A plain SYN opens the exchange before any device PSN is known, so it acknowledges 0. A SYN
    // with ACK does carry the device's number.
    p.push_back(control == kSyn ? 0 : l->last_received);
    p.push_back(session);
    p.push_back(iap2_checksum(p.data(), 8));
    return p;
}

void finish_payload(std::vector<uint8_t> &p)
{
    p.push_back(iap2_checksum(p.data() + kHeader, p.size() - kHeader));
}

// Called for packets that carry last_received in their header, not just for bare acknowledgements:
// session data going out settles the debt as well.
void note_acknowledged(iap2_link *l)
{
    l->last_acked = l->last_received;
    l->last_ack_time = timestamp_get();
}

// Uses up no sequence number: with next_psn at 0x31 the packet carries 0x30. It is not kept for
// retransmission either; if it is lost, the device repeats its packet and in_sequence answers
// again.
void send_ack(iap2_link *l)
{
    queue_packet(l, packet_header(l, kAck, mod(l->next_psn - 1), 0, 0), false);
    note_acknowledged(l);
}

void send_eak(iap2_link *l)
{
    // The payload is one byte for each stored packet, its PSN. The header still acknowledges the
    // last packet received in order, so the device can tell which ones are absent between the two.
    auto p = packet_header(l, kAck | kEak, mod(l->next_psn - 1), 0, l->out_of_sequence.size());
    for (const auto &stored : l->out_of_sequence)
        p.push_back(stored[5]);
    finish_payload(p);
    queue_packet(l, std::move(p), false);
    note_acknowledged(l);
}

void send_syn(iap2_link *l)
{
    // The state chooses the packet: a plain SYN while this side is opening, a SYN with ACK once
    // the device's SYN has been seen. Callers must therefore set the state first.
    uint8_t control = l->state == IAP2_STATE_SYN_SENT ? kSyn : (kSyn | kAck);
    auto p = packet_header(l, control, l->next_psn++, 0, P_SIZE);
    // Start of the parameter block within the packet, needed to overwrite its maximum length for
    // USB (0x0100) before the checksum is taken.
    size_t at = p.size();
    p.insert(p.end(), kDesiredSynParams, kDesiredSynParams + P_SIZE);
    if (usb(l)) {
        p[at + P_MAX_LEN] = kUsbMaxLen >> 8;
        p[at + P_MAX_LEN + 1] = kUsbMaxLen & 0xFF;
        mdebug_fn("SYN reqeuested max packet size modified due to IAP2_TRANSPORT_USB_DEVICE: "
                  "0x%04X", kUsbMaxLen);
    }
    finish_payload(p);
    queue_packet(l, std::move(p), true);
}

void send_detect(iap2_link *l)
{
    send_raw(l, kDetect, sizeof kDetect);
    // If no answer comes within a second, iap2_timeout finds the link still in the detect state
    // and calls this again, without a limit on the number of attempts.
    arm(l, 1000);
}

/* Wraps a payload for a session in a packet with the next PSN, queued for
 * retransmission. */
void send_session_packet(iap2_link *l, uint8_t session, const uint8_t *prefix, size_t prefix_n,
                         const uint8_t *data, size_t n)
{
    auto p = packet_header(l, kAck, l->next_psn++, session, prefix_n + n);
    p.insert(p.end(), prefix, prefix + prefix_n);
    p.insert(p.end(), data, data + n);
    finish_payload(p);
    // Before queueing, not after: queue_packet may recompute the timer, which would otherwise be
    // set for an acknowledgement that this very packet carries.
    note_acknowledged(l);
    queue_packet(l, std::move(p), true);
}

void send_control(iap2_link *l, uint16_t id, const std::vector<uint8_t> &params)
{
    std::vector<uint8_t> msg;
    controlSessionPayloadCreate(msg, id, params);
    send_session_packet(l, l->local[P_CONTROL_SESSION], nullptr, 0, msg.data(), msg.size());
}

/* ---- link state ---- */

uint8_t clock_psn()
{
    // The low 8 bits of the clock's value within a billion, so the first PSN tends to differ from
    // one reset to the next.
    return static_cast<uint8_t>(timestamp_get() % 1000000000);
}

// Puts parameters, state and numbering back to the start. Queues, buffers and the timer are left
// to the caller, which is why reset_link clears them itself first.
void reset_numbers(iap2_link *l)
{
    memcpy(l->local, kInitialSynParams, P_SIZE);
    memcpy(l->peer, kInitialSynParams, P_SIZE);
    l->state = IAP2_STATE_DETECT;
    l->ea_protocol = 0;
    l->ea_session = 0;
    l->last_ack_time = timestamp_null();
    l->last_acked = l->ack_base = l->last_received = 0;
    l->next_psn = l->initial_psn = clock_psn();
}

void reset_link(iap2_link *l)
{
    mdebug_fn("RST packet received, resetting link state...");
    // Tells frame_bytes and iap2_transport_write that the bytes they are working through are gone,
    // since the receive buffer is emptied below.
    l->resets++;
    l->retransmit.clear();
    l->out_of_sequence.clear();
    // Emptied before send_detect, so the detect message is the first thing the device receives
    // after the reset.
    l->transmit.clear();
    l->receive.clear();
    l->ea_receive.clear();
    reset_numbers(l);
    send_detect(l);
}

// Bounds on the device's proposal. The cumulative time-out may be at most half the retransmission
// time-out, so that an acknowledgement can arrive before the packet is repeated: with 1000 ms, 500
// passes and 600 does not. The session entries must equal the ones proposed here.
bool syn_acceptable(const uint8_t *p)
{
    uint16_t retransmit = be16(p + P_RETRANSMIT);
    uint16_t cumulative = be16(p + P_CUMULATIVE);
    return p[P_VERSION] == 1 && p[P_OUTSTANDING] >= 1 && p[P_OUTSTANDING] <= 127 &&
           be16(p + P_MAX_LEN) >= 24 && retransmit >= 20 && cumulative >= 10 &&
           cumulative <= retransmit / 2 && p[P_RETRIES] >= 1 && p[P_RETRIES] <= 30 &&
           memcmp(p + P_CONTROL_SESSION, kDesiredSynParams + P_CONTROL_SESSION, 6) == 0;
}

// Negotiates until the device's parameters are acceptable. Each refusal sends this side's proposal
// again and leaves the link in SYN_SEEN, where the next SYN is tried; acceptance makes both
// parameter blocks valid and ends with an acknowledgement.
void handle_syn(iap2_link *l, const uint8_t *p, size_t n)
{
    if (l->state != IAP2_STATE_SYN_SENT && l->state != IAP2_STATE_SYN_SEEN) {
        mdebug_fn("SYN packet received in wrong state.");
        return;
    }
    mdebug_fn("Got SYN packet.");
    // The first SYN defines where the device's numbering starts, whatever its PSN. Later ones have
    // been through in_sequence, which has already advanced last_received.
    if (l->state == IAP2_STATE_SYN_SENT) {
        l->last_received = p[5];
        l->state = IAP2_STATE_SYN_SEEN;
    }
    // Exactly 26 bytes: a SYN with more or fewer session entries is answered with this side's own
    // proposal.
    if (n != kHeader + P_SIZE + 1) {
        mdebug_fn("Incomptible SYN packet received!");
        send_syn(l);
        return;
    }
    const uint8_t *params = p + kHeader;
    if (!syn_acceptable(params)) {
        mdebug_fn("SYN parameters rejected");
        send_syn(l);
        return;
    }
    // Time-outs, retries and session numbers are adopted from the device. What this side can
    // receive is its own affair, so the local window and maximum length are overwritten below,
    // while the peer block keeps the device's limits for sending.
    memcpy(l->local, params, P_SIZE);
    memcpy(l->peer, params, P_SIZE);
    l->local[P_OUTSTANDING] = kLocalOutstanding;
    uint16_t max_len = usb(l) ? kUsbMaxLen : kLocalMaxLen;
    l->local[P_MAX_LEN] = static_cast<uint8_t>(max_len >> 8);
    l->local[P_MAX_LEN + 1] = static_cast<uint8_t>(max_len);
    if (usb(l))
        mdebug_fn("Local params max packet size modified due to IAP2_TRANSPORT_USB_DEVICE: "
                  "0x%04X", max_len);
    mdebug_fn_buffer_impl(__FILE__, __func__, "Local SYN params set to:", l->local, P_SIZE);
    l->state = IAP2_STATE_SYNCHRONISED;
    send_ack(l);
}

/* ---- control session ---- */

void send_identification(iap2_link *l)
{
    const iap2_identity &id = l->identity;
    std::vector<uint8_t> params;
    // The terminating zero is part of each text value, so an empty text still takes one byte.
    auto text = [&](std::vector<uint8_t> &into, uint16_t pid, const char *s) {
        controlSessionParameterAppend(into, pid, s, strlen(s) + 1);
    };
    text(params, 0, id.name);
    text(params, 1, id.model);
    text(params, 2, id.manufacturer);
    text(params, 3, id.serial);
    text(params, 4, id.firmware);
    text(params, 5, id.hardware);
    // Message identifiers of two bytes each. The External Accessory ones come first because
    // without USB only the front of each list is announced: one identifier sent (2 bytes) and two
    // received (4 bytes). The power messages must stay behind them.
    static const uint8_t sent[] = {0xEA, 0x03, 0xAE, 0x00, 0xAE, 0x02, 0xAE, 0x03};
    static const uint8_t received[] = {0xEA, 0x00, 0xEA, 0x01, 0xAE, 0x01};
    controlSessionParameterAppend(params, 6, sent, usb(l) ? sizeof sent : 2);
    controlSessionParameterAppend(params, 7, received, usb(l) ? sizeof received : 4);
    uint8_t power = usb(l) ? 2 : 0;
    controlSessionParameterAppend(params, 8, &power, 1);
    static const uint8_t no_current[2] = {0, 0};
    controlSessionParameterAppend(params, 9, no_current, 2);
    // Holds the parameters nested inside one outer parameter. It is reused for each group, so it
    // is cleared before the next one is built.
    std::vector<uint8_t> group;
    static const uint8_t protocol_id = 0, match_action = 1;
    controlSessionParameterAppend(group, 0, &protocol_id, 1);
    text(group, 1, id.protocol);
    controlSessionParameterAppend(group, 2, &match_action, 1);
    controlSessionParameterAppend(params, 10, group.data(), group.size());
    // Without a team text the parameter is left out entirely instead of being sent empty.
    if (id.team[0])
        text(params, 11, id.team);
    text(params, 12, "en");
    text(params, 13, "en");
    if (usb(l)) {
        static const uint8_t component[2] = {0x00, 0x00};
        group.clear();
        controlSessionParameterAppend(group, 0, component, 2);
        text(group, 1, "USB Device");
        // A parameter with no value: just its 4-byte header, whose presence is the information.
        controlSessionParameterAppend(group, 2, nullptr, 0);
        controlSessionParameterAppend(params, 15, group.data(), group.size());
    }
    if (l->transports & IAP2_TRANSPORT_BLUETOOTH) {
        static const uint8_t component[2] = {0x00, 0x02};
        group.clear();
        controlSessionParameterAppend(group, 0, component, 2);
        text(group, 1, "Bluetooth");
        controlSessionParameterAppend(group, 2, nullptr, 0);
        controlSessionParameterAppend(group, 3, id.address, 6);
        controlSessionParameterAppend(params, 17, group.data(), group.size());
    }
    send_control(l, MSG_IDENTIFICATION, params);
}

void identification_completed(iap2_link *l)
{
    // With USB the power message sent below acknowledges the acceptance in its header. Without it
    // nothing else goes out, so a separate acknowledgement is needed.
    if (!usb(l)) {
        send_ack(l);
        return;
    }
    std::vector<uint8_t> params;
    static const uint8_t current[2] = {0x08, 0x34};
    static const uint8_t charge = 1;
    controlSessionParameterAppend(params, 0, current, 2);
    controlSessionParameterAppend(params, 1, &charge, 1);
    send_control(l, MSG_POWER_SOURCE_UPDATE, params);
}

void send_certificate(iap2_link *l)
{
    // Queued before the certificate is asked for, so the request is acknowledged even if the
    // callback fails and nothing further is sent.
    send_ack(l);
    std::vector<uint8_t> cert(kCertificateCapacity);
    // The callback may fill the whole buffer; a missing callback counts as a failure. What it
    // returns is then held to the smaller limit that leaves room for both headers in the message.
    int n = l->certificate ? l->certificate(l, cert.data(), kCertificateCapacity, l->user) : 0;
    if (n <= 0) {
        mdebug_fn("Failed to get cert data!");
        return;
    }
    if (n > kMaxCertificate) {
        mdebug_fn("Certificate of %d bytes exceeds %d, not sent", n, kMaxCertificate);
        return;
    }
    std::vector<uint8_t> params;
    controlSessionParameterAppend(params, 0, cert.data(), static_cast<size_t>(n));
    send_control(l, MSG_CERTIFICATE, params);
}

void send_challenge_response(iap2_link *l, const uint8_t *p, size_t n)
{
    send_ack(l);
    uint8_t challenge[kMaxChallenge];
    int length = 0;
    // A challenge over 20 bytes makes the decoder return 0 and copies nothing, so missing and
    // oversized challenges end the same way: acknowledged but not answered.
    if (!controlSessionParameterDecode(p, static_cast<int>(n), 0, challenge, kMaxChallenge,
                                       &length) ||
        length < 1) {
        mdebug_fn("Challenge missing or longer than %d bytes, not answered", kMaxChallenge);
        return;
    }
    std::vector<uint8_t> signature(kSignatureCapacity);
    int s = l->challenge ? l->challenge(l, challenge, length, signature.data(),
                                        kSignatureCapacity, l->user)
                         : 0;
    // The returned count is checked against the buffer before it is used to read the signature
    // back out.
    if (s <= 0 || s > kSignatureCapacity) {
        mdebug_fn("Failed to get challenge response data!");
        return;
    }
    std::vector<uint8_t> params;
    controlSessionParameterAppend(params, 0, signature.data(), static_cast<size_t>(s));
    send_control(l, MSG_CHALLENGE_RESPONSE, params);
}

void start_ea_session(iap2_link *l, const uint8_t *p, size_t n)
{
    // 15 bytes of packet and message header, 5 for a one-byte protocol parameter, 6 for a two-byte
    // session parameter and 1 checksum byte make 27.
    if (n < 27) {
        mdebug_fn("Start EA Session packet too short!");
        return;
    }
    uint8_t protocol = 0, session[2] = {0, 0};
    int protocol_n = 0, session_n = 0;
    // The decoder accepts values shorter than the buffer, so the lengths are compared separately.
    // The link is changed only after both parameters have passed.
    if (!controlSessionParameterDecode(p, static_cast<int>(n), 0, &protocol, 1, &protocol_n) ||
        !controlSessionParameterDecode(p, static_cast<int>(n), 1, session, 2, &session_n) ||
        protocol_n != 1 || session_n != 2) {
        mdebug_fn("Start EA session has bad/missing parameters");
        return;
    }
    l->ea_protocol = protocol;
    l->ea_session = be16(session);
    mdebug_fn("Start EA session: protocol %u, session %u", l->ea_protocol, l->ea_session);
    // From here iap2_session_active reports the session, and arriving session data is taken. The
    // status message below echoes the identifier and also acknowledges the request.
    l->state = IAP2_STATE_SESSION_OPEN;
    std::vector<uint8_t> params;
    static const uint8_t status = 0;
    controlSessionParameterAppend(params, 0, session, 2);
    controlSessionParameterAppend(params, 1, &status, 1);
    send_control(l, MSG_EA_STATUS, params);
}

void stop_ea_session(iap2_link *l, const uint8_t *p, size_t n)
{
    // One parameter fewer than at the start of a session: 15 header bytes, 6 for the session
    // identifier and 1 checksum byte.
    if (n < 22) {
        mdebug_fn("Stop EA Session packet too short!");
        return;
    }
    uint8_t session[2] = {0, 0};
    int session_n = 0;
    if (!controlSessionParameterDecode(p, static_cast<int>(n), 0, session, 2, &session_n) ||
        session_n != 2) {
        mdebug_fn("Stop EA session has bad/missing parameters");
        return;
    }
    // A stop for another session leaves the current one open.
    if (be16(session) != l->ea_session) {
        mdebug_fn("Wrong session ID received: %u, expected: %u", be16(session), l->ea_session);
        return;
    }
    mdebug_fn("Stop EA session: protocol %u, session %u", l->ea_protocol, l->ea_session);
    // Closes the session but not the link. Data already received stays in ea_receive, and
    // iap2_session_recv still hands it out.
    l->state = IAP2_STATE_IDENTIFIED;
    send_ack(l);
}

void handle_control(iap2_link *l, const uint8_t *p, size_t n)
{
    // The control message begins at offset 9 with 0x40 0x40, then its length at 11 and its
    // identifier at 13; parameters start at 15. The size is tested first so that these reads stay
    // inside the packet.
    if (n <= 15 || p[kHeader] != 0x40 || p[kHeader + 1] != 0x40 || be16(p + 13) == 0) {
        mdebug_fn("Badly formed Control Session message!");
        return;
    }
    uint16_t id = be16(p + 13);
    switch (id) {
    case MSG_START_IDENTIFICATION:
        send_identification(l);
        break;
    case MSG_IDENTIFICATION_ACCEPTED:
        mdebug_fn("Identification Accepted");
        // Set before the follow-up is sent, so the state is already right when the owner's timer
        // callback runs.
        l->state = IAP2_STATE_IDENTIFIED;
        identification_completed(l);
        break;
    case MSG_IDENTIFICATION_REJECTED:
        mdebug_fn("Identification Rejected!");
        // An empty parameter list gives a message of just its 6 header bytes. The state is not
        // changed by a rejection.
        send_control(l, MSG_CANCEL_IDENTIFICATION, {});
        break;
    case MSG_REQUEST_CERTIFICATE:
        send_certificate(l);
        break;
    case MSG_REQUEST_CHALLENGE:
        send_challenge_response(l, p, n);
        break;
    case MSG_AUTH_FAILED:
        mdebug_fn("Authentication Failed");
        if (l->auth_status)
            l->auth_status(l, 0, l->user);
        send_ack(l);
        break;
    case MSG_AUTH_SUCCEEDED:
        mdebug_fn("Authentication Passed");
        // Changed before the callback, so an owner that asks for iap2_state from within it sees
        // the new state. A failure, by contrast, leaves the state as it was.
        l->state = IAP2_STATE_AUTHENTICATED;
        if (l->auth_status)
            l->auth_status(l, 1, l->user);
        send_ack(l);
        break;
    case MSG_POWER_UPDATE:
        break;
    case MSG_START_EA:
        start_ea_session(l, p, n);
        break;
    case MSG_STOP_EA:
        stop_ea_session(l, p, n);
        break;
    default:
        mdebug_fn("Unsupported Control Session message: 0x%04X", id);
        break;
    }
}

void handle_ea_data(iap2_link *l, const uint8_t *p, size_t n)
{
    if (l->state != IAP2_STATE_SESSION_OPEN) {
        mdebug_fn("EA session packet received when no session is active!");
        return;
    }
    if (be16(p + kHeader) != l->ea_session) {
        mdebug_fn("EA session packet has wrong session ID!");
        return;
    }
    // The 12 bytes that are not data are the header (9), the session identifier (2) and the
    // checksum (1): a packet of 112 bytes delivers 100.
    l->ea_receive.append(p + kHeader + 2, n - 12);
    // Data is not acknowledged one packet at a time. This starts the cumulative timer, unless
    // in_sequence has just acknowledged because enough packets had gathered.
    recompute_timer(l);
}

/* ---- receiving ---- */

PacketKind classify(const iap2_link *l, const uint8_t *p, size_t n)
{
    // Raw iAP1 messages come through here too. They are 5 to 8 bytes long, so they miss this
    // branch and fall under the limit of 11 below; none can be mistaken for a reset.
    if (n == kHeader) {
        switch (p[4]) {
        case kSlp: return K_SLP;
        case kRst: return K_RST;
        case kAck: return K_ACK;
        default: return K_UNSUPPORTED;
        }
    }
    // Header, one payload byte and checksum: the shortest packet that carries anything.
    if (n < 11)
        return K_UNSUPPORTED;
    uint8_t control = p[4];
    if (control == (kAck | kEak))
        return K_EAK;
    if (control == kAck) {
        // The minimum lengths make the handlers' fixed offsets readable: 16 is packet header,
        // message header and checksum; 12 for session data is a packet with an identifier and no
        // data.
        if (p[7] == l->local[P_CONTROL_SESSION] && n >= 16)
            return K_CONTROL;
        if (p[7] == l->local[P_EA_SESSION] && n >= 12)
            return K_EA;
        return K_UNSUPPORTED;
    }
    if ((control == kSyn || control == (kSyn | kAck)) && n >= 23)
        return K_SYN;
    return K_UNSUPPORTED;
}

// Removes every packet up to and including a. Distances are taken from the base: with base 0xFE
// and next_psn 0x02, FE, FF, 00 and 01 are outstanding; a = 0x00 has distance 2 of at most 3 and
// removes the first three. a = 0x05 has distance 7 and is ignored.
void process_acknowledgement(iap2_link *l, uint8_t a)
{
    if (l->retransmit.empty())
        return;
    uint8_t b = l->ack_base;
    if (mod(a - b) > mod(l->next_psn - 1 - b)) {
        mdebug_fn("No outstanding packets acknowledged");
        return;
    }
    for (auto it = l->retransmit.begin(); it != l->retransmit.end();) {
        uint8_t psn = (*it->packet)[5];
        if (mod(psn - b) <= mod(a - b)) {
            VERBOSE(l, "Acked: 0x%02X", psn);
            it = l->retransmit.erase(it);
        } else {
            ++it;
        }
    }
    // While packets remain, the running timer is left as it is; if it now fires too early,
    // iap2_timeout finds the right time for the next one.
    if (l->retransmit.empty()) {
        VERBOSE(l, "No more unacknowledged packets");
        recompute_timer(l);
    }
    // A repeat of the same acknowledgement then has distance 0, which is accepted and removes
    // nothing.
    l->ack_base = a;
}

void store_out_of_sequence(iap2_link *l, const uint8_t *p, size_t n)
{
    uint8_t w = l->local[P_OUTSTANDING];
    // Dropped without an answer. The device has had no acknowledgement for the packet and has to
    // send it again.
    if (l->out_of_sequence.size() >= w) {
        mdebug_fn("Too many out of sequence packets, discarding!");
        return;
    }
    // A PSN is held once only, the later copy replacing the earlier; recovery relies on finding at
    // most one packet for the number it wants.
    for (auto &stored : l->out_of_sequence) {
        if (stored[5] == p[5]) {
            stored.assign(p, p + n);
            mdebug_fn("Existing out of sequence packet updated");
            send_eak(l);
            return;
        }
    }
    l->out_of_sequence.emplace_back(p, p + n);
    mdebug_fn("Packet appended to out of sequence list");
    send_eak(l);
}

/* The sequence check; false when the packet goes no further. */
bool in_sequence(iap2_link *l, const uint8_t *p, size_t n)
{
    // e is the last PSN accepted, d the one received, w the local window. The three tests below
    // split the 256 possible distances into next, old, and ahead.
    uint8_t e = l->last_received, d = p[5], w = l->local[P_OUTSTANDING];
    if (d == mod(e + 1)) {
        l->last_received = d;
        uint8_t max_cumulative = l->local[P_MAX_CUMULATIVE];
        // With a maximum of 3 and 0x10 last acknowledged, 0x11 and 0x12 wait for the timer and
        // 0x13, at distance 3 > 2, is acknowledged at once. last_received is advanced first so
        // that the acknowledgement covers this packet.
        if (mod(d - l->last_acked) > mod(max_cumulative - 1)) {
            VERBOSE(l, "Max cumulative acks invoked: %02X->%02X->%02X", l->last_acked, e, d);
            send_ack(l);
        }
        return true;
    }
    // From e - w up to e: with e = 0x20 and w = 5, that is 0x1B to 0x20. The device repeats such a
    // packet when the acknowledgement did not reach it, so it is sent once more and the packet is
    // not handled twice.
    if (mod(d + w - e) <= w) {
        mdebug_fn("Packet has old sequence number, re-sending ACK");
        send_ack(l);
        return false;
    }
    // What may be stored is e + 2 to e + w. With e = 0x20 and w = 5, 0x22 to 0x25 give 0 to 3 and
    // pass; 0x26 gives 4 and is dropped.
    if (mod(d - e - 2) > mod(w - 2)) {
        mdebug_fn("Completely whacky PSN received, got %02X, expected %02X", d, mod(e + 1));
        return false;
    }
    mdebug_fn("Out of sequence packet received, got %02X, expected %02X", d, mod(e + 1));
    store_out_of_sequence(l, p, n);
    return false;
}

void handle_packet(iap2_link *l, const uint8_t *p, size_t n, bool detect);

// Resets and bare acknowledgements do not come this far: handle_packet acts on the first itself
// and has used the second once its acknowledgement number is processed.
void dispatch(iap2_link *l, const uint8_t *p, size_t n, PacketKind kind)
{
    switch (kind) {
    case K_SLP: mdebug_fn("SLP message not handled."); break;
    case K_EAK: mdebug_fn("EAK received"); break;
    case K_CONTROL: handle_control(l, p, n); break;
    case K_EA: handle_ea_data(l, p, n); break;
    case K_SYN: handle_syn(l, p, n); break;
    default: mdebug_fn("Unsupported message."); break;
    }
}

void handle_packet(iap2_link *l, const uint8_t *p, size_t n, bool detect)
{
    PacketKind kind = classify(l, p, n);
    // Ahead of all other checks, so a reset works in any state and with any PSN. The caller must
    // not touch the input afterwards.
    if (kind == K_RST) {
        reset_link(l);
        return;
    }
    // Until the device returns the detect message, whatever it sends is taken as an iAP1 answer,
    // and the owner's fallback decides whether to go on with iAP1.
    if (l->state == IAP2_STATE_DETECT) {
        if (detect) {
            // Ends the one-second repetition of the detect message. recompute_timer would
            // otherwise keep that earlier deadline when the SYN is queued for retransmission.
            disarm(l);
            l->state = IAP2_STATE_SYN_SENT;
            send_syn(l);
            return;
        }
        mdebug_fn("Got iAP1 response");
        if (!l->fallback || l->fallback(l, l->user) == 0)
            send_raw(l, kUnsupported, sizeof kUnsupported);
        return;
    }
    // Done before the sequence check, because a repeated or early packet still carries a useful
    // acknowledgement number. The size test keeps raw messages out.
    if (n > 8 && (p[4] & kAck))
        process_acknowledgement(l, p[6]);
    /* Header-only packets and EAKs repeat the last PSN the device sent: one
     * that overtakes a lost packet must not take that packet's place. */
    bool sequenced = n > kHeader && kind != K_EAK;
    size_t ea_data = n > 12 ? n - 12 : 0;
    // Must precede in_sequence, which would advance last_received and so acknowledge the packet.
    // With 8000 bytes waiting, 200 more would make 8200, above the limit of 8192. Only the next
    // packet in order is held back; old ones go on to have their acknowledgement repeated.
    if (kind == K_EA && l->state == IAP2_STATE_SESSION_OPEN &&
        p[5] == mod(l->last_received + 1) && l->ea_receive.size() + ea_data > kEaReceiveLimit) {
        VERBOSE(l, "Session data not taken: %zu bytes wait for the client", l->ea_receive.size());
        return;
    }
    if (sequenced && l->state >= IAP2_STATE_SYN_SEEN && !in_sequence(l, p, n))
        return;
    if (n <= kHeader && kind != K_SLP) {
        VERBOSE(l, "Packet discarded");
        return;
    }
    dispatch(l, p, n, kind);
}

/* After a packet in sequence: the stored packets that now follow on. */
void recover_out_of_sequence(iap2_link *l)
{
    // Each pass takes one packet off the list, so the loop ends even if the packet is not
    // accepted. An accepted one advances last_received, which may make the next stored packet fit.
    for (;;) {
        auto it = std::find_if(l->out_of_sequence.begin(), l->out_of_sequence.end(),
                               [&](const std::vector<uint8_t> &s) {
                                   return s[5] == mod(l->last_received + 1);
                               });
        if (it == l->out_of_sequence.end() || !valid(l))
            return;
        // Moved out and erased before handling, so the bytes stay owned here whatever
        // handle_packet does to the list.
        std::vector<uint8_t> packet = std::move(*it);
        l->out_of_sequence.erase(it);
        mdebug_fn("Out of sequence packet %02X recovered", packet[5]);
        handle_packet(l, packet.data(), packet.size(), false);
    }
}

/* Length of a raw message at the front, 0 when the input may still become one,
 * -1 when it matches none. */
int match_raw(const uint8_t *p, size_t n, bool *detect)
{
    bool prefix = false;
    for (const RawMessage &m : kRawMessages) {
        // Compares only as much as both sides have. FF 55 02 agrees with two of the messages but
        // completes neither, so the answer is 0 and the bytes wait.
        size_t k = std::min(n, m.length);
        if (memcmp(p, m.bytes, k) != 0)
            continue;
        if (n >= m.length) {
            *detect = m.detect;
            return static_cast<int>(m.length);
        }
        prefix = true;
    }
    return prefix ? 0 : -1;
}

/* Logs a framing fault; the bytes to drop: up to the next 0xFF after the
 * first byte, or all. */
size_t framing_fault(const uint8_t *p, size_t n, int fault)
{
    mdebug_fn("Parsing fault: %d", fault);
    if (fault != FAULT_UNKNOWN)
        mdebug_fn_buffer_impl(__FILE__, __func__, "Buffer contents:", p,
                              static_cast<unsigned>(std::min<size_t>(n, 64)));
    // The search skips the first byte, so at least one byte is dropped and framing moves on. If
    // the next 0xFF lies at offset 7, 7 bytes go; that 0xFF is then tried as a new start.
    const void *ff = n > 1 ? memchr(p + 1, 0xFF, n - 1) : nullptr;
    return ff ? static_cast<size_t>(static_cast<const uint8_t *>(ff) - p) : n;
}

/* Frames the n bytes at p and handles every whole packet where it lies; the
 * bytes used, the rest waiting for more. A reset empties the input: its
 * rest is used up unseen. */
size_t frame_bytes(iap2_link *l, const uint8_t *p, size_t n)
{
    size_t at = 0;
    unsigned resets = l->resets;
    // Two bytes are needed to tell an iAP2 packet from a raw message; a single one waits for the
    // next write.
    while (n - at >= 2) {
        const uint8_t *q = p + at;
        size_t left = n - at, length = 0;
        bool detect = false;
        int fault = 0;
        if (q[0] == 0xFF && q[1] == 0x5A) {
            if (left < kHeader)
                break;
            // Not to be believed until the header checksum has been verified, which is why the
            // checksum is tested first below.
            length = be16(q + 2);
            if (iap2_checksum(q, 8) != q[8]) {
                fault = FAULT_HEADER;
            } else if (length < kHeader || length > be16(l->local + P_MAX_LEN)) {
                /* A length that cannot hold the header, or more than this side
                 * takes, would never be consumed or would hold the input up. */
                fault = FAULT_LENGTH;
            } else if (left < length) {
                break;
            } else if (length > kHeader &&
                       iap2_checksum(q + kHeader, length - kHeader - 1) != q[length - 1]) {
                fault = FAULT_PAYLOAD;
            }
        } else {
            int raw = match_raw(q, left, &detect);
            if (raw == 0)
                break;
            if (raw < 0)
                fault = FAULT_UNKNOWN;
            // For no match this is a converted -1, which is never used: the fault branch below is
            // taken first.
            length = static_cast<size_t>(raw);
        }
        if (fault) {
            at += framing_fault(q, left, fault);
            continue;
        }
        if (l->verbosity)
            mdebug_fn_buffer_impl(__FILE__, __func__, "RX:", q, static_cast<unsigned>(length));
        at += length;
        // Stored packets can only have become next in line if this packet moved last_received, so
        // the list is searched in that case alone.
        uint8_t before = l->last_received;
        handle_packet(l, q, length, detect);
        if (l->last_received != before)
            recover_out_of_sequence(l);
        // p may point into the link's own receive buffer, which the reset has just emptied, so the
        // remaining bytes are not looked at.
        if (l->resets != resets)
            return n;
    }
    return at;
}

} // namespace

/* ---- public ---- */

uint8_t iap2_checksum(const uint8_t *data, size_t length)
{
    // A zero length is logged as a mistake, so callers only take checksums over bytes that exist.
    if (!data || !length) {
        mdebug_fn("NULL pointer or zero length given to calcChecksum!");
        return 0;
    }
    /* Summed in 8 bits, which the compiler turns into wide vector adds. */
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++)
        sum = static_cast<uint8_t>(sum + data[i]);
    // The negated sum: adding the checksum to the bytes it covers gives 0 modulo 256. For FF 5A
    // the sum is 0x159, in 8 bits 0x59, and the checksum is 0xA7.
    return static_cast<uint8_t>(0 - sum);
}

void iap2_identity_init(iap2_identity *id, const char *name, const char *model,
                        const char *manufacturer, const char *serial, const char *firmware,
                        const char *hardware, const char *protocol, const char *team,
                        const uint8_t address[6])
{
    if (!id)
        return;
    // Fills every text with zeros, so a null argument leaves an empty text and a value cut to
    // IAP2_TEXT_SIZE - 1 characters still ends in a zero.
    memset(id, 0, sizeof *id);
    // The two arrays are matched by position; a field added to one needs its value at the same
    // place in the other, and the loop's count changed.
    char *fields[] = {id->name, id->model, id->manufacturer, id->serial,
                      id->firmware, id->hardware, id->protocol, id->team};
    const char *values[] = {name, model, manufacturer, serial, firmware, hardware, protocol, team};
    for (size_t i = 0; i < 8; i++)
        if (values[i])
            strncpy(fields[i], values[i], IAP2_TEXT_SIZE - 1);
    if (address)
        memcpy(id->address, address, 6);
}

iap2_link *iap2_create(int transport_types, const iap2_identity *identity,
                       iap2_start_timer_fn start_timer, iap2_stop_timer_fn stop_timer,
                       iap2_fallback_fn fallback, iap2_certificate_fn certificate,
                       iap2_challenge_fn challenge, iap2_auth_status_fn auth_status, void *user)
{
    // At least one transport, and no bits other than the two known ones.
    if (transport_types == 0 ||
        (transport_types & ~(IAP2_TRANSPORT_USB_DEVICE | IAP2_TRANSPORT_BLUETOOTH))) {
        mdebug_fn("Invalid transport type(s) specified");
        return nullptr;
    }
    // The parentheses zero the structure, so without an identity all its texts are empty.
    iap2_link *l = new (std::nothrow) iap2_link();
    if (!l) {
        mdebug_fn("Couldn't allocate iAP2 control structure");
        return nullptr;
    }
    l->magic = kMagic;
    l->verbosity = 1;
    l->transports = transport_types;
    l->failed = false;
    l->resets = 0;
    l->deadline = timestamp_null();
    if (identity)
        l->identity = *identity;
    // Stored before send_detect below, which already starts the timer: the owner's start_timer is
    // called with the new link before iap2_create has returned it.
    l->start_timer = start_timer;
    l->stop_timer = stop_timer;
    l->fallback = fallback;
    l->certificate = certificate;
    l->challenge = challenge;
    l->auth_status = auth_status;
    l->user = user;
    reset_numbers(l);
    send_detect(l);
    return l;
}

int iap2_destroy(iap2_link *l)
{
    if (!valid(l))
        return -1;
    // Called whether or not a timer is running, so the owner's stop function has to accept both.
    if (l->stop_timer)
        l->stop_timer(l, l->user);
    l->magic = 0;
    delete l;
    return 0;
}

void iap2_set_verbosity(iap2_link *l, int level)
{
    if (valid(l))
        l->verbosity = level;
}

// Returns 0 once the bytes are taken over, even if they were faulty and dropped, and -1 only for
// bad arguments. Answers produced on the way are left in the transmit queue, so the owner should
// poll it after a write.
int iap2_transport_write(iap2_link *l, const uint8_t *data, int count)
{
    if (!valid(l) || !data || count <= 0)
        return -1;
    size_t n = static_cast<size_t>(count);
    if (l->receive.size() == 0) {
        /* The usual case: whole packets framed where the caller holds them. */
        size_t used = frame_bytes(l, data, n);
        if (used < n)
            l->receive.append(data + used, n - used);
        return 0;
    }
    // The bytes are framed inside this buffer, and an append may move it. No callback reached from
    // here may write further input to the same link.
    l->receive.append(data, n);
    unsigned resets = l->resets;
    size_t used = frame_bytes(l, l->receive.data(), l->receive.size());
    // After a reset the buffer is already empty, and consuming the old count would push its start
    // beyond the end.
    if (l->resets == resets)
        l->receive.consume(used);
    return 0;
}

// Gives what is waiting up to size, 0 when nothing is, possibly ending in the middle of a packet;
// the next call continues there.
int iap2_transport_read(iap2_link *l, uint8_t *buffer, int size)
{
    if (!valid(l) || !buffer || size < 0)
        return -1;
    return static_cast<int>(l->transmit.read(buffer, static_cast<size_t>(size)));
}

int iap2_transport_poll(iap2_link *l)
{
    return valid(l) ? static_cast<int>(l->transmit.bytes) : -1;
}

void iap2_timeout(iap2_link *l, void *)
{
    if (!valid(l))
        return;
    timestamp now = timestamp_get();
    // A callback up to 1 ms early is accepted as on time. Anything earlier is ignored, and the
    // deadline stays as it was.
    if (!timestamp_valid(l->deadline) || timestamp_diff_nsec(l->deadline, now) > kNsPerMs) {
        mdebug_fn("iAP2 Timeout called too soon or without timer active (no action taken)...");
        return;
    }
    VERBOSE(l, "iAP2 Timeout:");
    // Cleared first, as this timer has run out; otherwise recompute_timer would take it for one
    // still running and start none.
    l->deadline = timestamp_null();
    if (l->state == IAP2_STATE_DETECT) {
        send_detect(l);
        return;
    }
    if (l->last_received != l->last_acked &&
        timestamp_diff_nsec(now, l->last_ack_time) >= cumulative_delay_ns(l)) {
        VERBOSE(l, "Cumulative Ack Timer Expired:");
        send_ack(l);
    }
    // The front is the packet sent longest ago, so the loop may stop at the first one not yet due.
    // Re-sent packets go to the back with the time now and are therefore not met again in this
    // round.
    while (!l->retransmit.empty() &&
           timestamp_diff_nsec(now, l->retransmit.front().queued) >= retransmit_ns(l)) {
        Queued q = std::move(l->retransmit.front());
        l->retransmit.pop_front();
        if (q.retries_left == 0) {
            /* The device never took this packet: what it carried is lost, so
             * the link is no use any more. */
            mdebug_fn("Packet %02X used up its retransmissions, link failed", (*q.packet)[5]);
            // Only a mark for iap2_link_failed: the packet is dropped, and the remaining ones are
            // still treated. Acting on the failure is up to the owner.
            l->failed = true;
            continue;
        }
        send_packet(l, q.packet);
        q.queued = now;
        q.retries_left--;
        l->retransmit.push_back(std::move(q));
    }
    recompute_timer(l);
}

int iap2_state(iap2_link *l) { return valid(l) ? l->state : -1; }

int iap2_link_failed(iap2_link *l) { return valid(l) ? (l->failed ? 1 : 0) : -1; }

int iap2_session_active(iap2_link *l)
{
    return valid(l) && l->state == IAP2_STATE_SESSION_OPEN ? 1 : 0;
}

// To be asked before iap2_session_send. If the device allows 5 outstanding packets and none has
// been acknowledged yet, 4 sent gives 1 and 5 sent gives 0.
int iap2_session_ready(iap2_link *l)
{
    if (!iap2_session_active(l))
        return 0;
    /* With nothing awaiting acknowledgement nothing is outstanding, whatever
     * the base last became. */
    int outstanding = l->retransmit.empty() ? 0 : mod(l->next_psn - l->ack_base);
    return outstanding <= l->peer[P_OUTSTANDING] - 1 ? 1 : 0;
}

int iap2_session_limit(iap2_link *l)
{
    if (!iap2_session_active(l))
        return 0;
    // Room for data in one packet after header, session identifier and checksum: 2036 for a device
    // that takes 2048. As syn_acceptable demands at least 24, the result is at least 12.
    return be16(l->peer + P_MAX_LEN) - 12;
}

int iap2_session_send(iap2_link *l, const uint8_t *data, int length)
{
    // Without an open session the limit is 0, so any length is refused. The window is not looked
    // at here; data is split and paced by the caller.
    if (!valid(l) || !data || length <= 0 || length > iap2_session_limit(l))
        return -1;
    uint8_t session[2] = {static_cast<uint8_t>(l->ea_session >> 8),
                          static_cast<uint8_t>(l->ea_session)};
    send_session_packet(l, l->local[P_EA_SESSION], session, 2, data,
                        static_cast<size_t>(length));
    return 0;
}

// Packet borders are not kept: the data is a plain stream, read in pieces of whatever size. The
// state is not checked, so the rest can be read after the session has stopped.
int iap2_session_recv(iap2_link *l, uint8_t *buffer, int size)
{
    if (!valid(l) || !buffer || size < 0)
        return -1;
    size_t n = std::min(l->ea_receive.size(), static_cast<size_t>(size));
    if (n == 0)
        return 0;
    memcpy(buffer, l->ea_receive.data(), n);
    l->ea_receive.consume(n);
    return static_cast<int>(n);
}

void controlSessionPayloadCreate(std::vector<uint8_t> &buf, uint16_t id,
                                 const std::vector<uint8_t> &params)
{
    // params must be a different vector from buf, which is emptied here before they are copied.
    buf.clear();
    buf.reserve(6 + params.size());
    buf.push_back(0x40);
    buf.push_back(0x40);
    // The length counts the 6 header bytes as well, so a message without parameters states 6.
    put16(buf, static_cast<unsigned>(6 + params.size()));
    put16(buf, id);
    buf.insert(buf.end(), params.begin(), params.end());
}

void controlSessionParameterAppend(std::vector<uint8_t> &buf, uint16_t id, const void *value,
                                   size_t length)
{
    // The length includes this 4-byte header: a 2-byte value is announced as 6. For an empty
    // parameter pass a null value together with length 0.
    put16(buf, static_cast<unsigned>(length + 4));
    put16(buf, id);
    if (value && length) {
        const uint8_t *v = static_cast<const uint8_t *>(value);
        buf.insert(buf.end(), v, v + length);
    }
}

int controlSessionParameterDecode(const uint8_t *packet, int length, uint16_t id, uint8_t *out,
                                  int capacity, int *found_length)
{
    // 15 bytes of headers and the checksum are the least a control packet can have. On any failure
    // the result is 0 and found_length is not written, so callers give it a starting value.
    if (!packet || length < 16 || !out || capacity < 0)
        return 0;
    /* Parameters lie between the message header and the payload checksum. */
    size_t end = static_cast<size_t>(length) - 1, at = 15;
    while (at + 4 <= end) {
        size_t plen = be16(packet + at);
        // A length below 4 cannot cover its own header, and 0 would keep the loop on the same spot
        // for good.
        if (plen < 4) {
            mdebug_fn("Parameter length parse error");
            return 0;
        }
        // A parameter reaching into the checksum or beyond the packet ends the search, before any
        // of its value is read.
        if (at + plen > end)
            return 0;
        // The first parameter with the identifier decides; later ones with the same identifier are
        // not seen. One with an empty value counts as found, with length 0.
        if (be16(packet + at + 2) == id) {
            size_t data_n = plen - 4;
            if (data_n > static_cast<size_t>(capacity)) {
                mdebug_fn("Parameter 0x%04X of %zu bytes exceeds %d", id, data_n, capacity);
                return 0;
            }
            memcpy(out, packet + at + 4, data_n);
            if (found_length)
                *found_length = static_cast<int>(data_n);
            return 1;
        }
        at += plen;
    }
    return 0;
}
