/*
 * The simulated phone, iAP1 side (see sim_phone_iap1.h).
 */
#include "sim/sim_phone_iap1.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Commands of the General lingo the phone knows. */
enum : uint8_t {
    IPOD_ACK = 0x02,
    REQUEST_MAX_PAYLOAD = 0x11,
    RETURN_MAX_PAYLOAD = 0x12,
    GET_AUTH_INFO = 0x14,
    RET_AUTH_INFO = 0x15,
    ACK_AUTH_INFO = 0x16,
    GET_AUTH_SIGNATURE = 0x17,
    RET_AUTH_SIGNATURE = 0x18,
    ACK_AUTH_STATUS = 0x19,
    START_IDPS = 0x38,
    SET_FID_TOKENS = 0x39,
    RET_FID_ACKS = 0x3A,
    END_IDPS = 0x3B,
    IDPS_STATUS = 0x3C,
    OPEN_SESSION = 0x3F,
    CLOSE_SESSION = 0x40,
    ACCESSORY_ACK = 0x41,
    ACCESSORY_DATA = 0x42,
    IPOD_DATA = 0x43,
};

const uint8_t STATUS_BAD_PARAMETER = 0x04;
const uint8_t AUTH_FAILED = 0x08;

// Sums the bytes from first up to but not including last, modulo 256.
uint8_t sum_of(const std::vector<uint8_t> &bytes, size_t first, size_t last)
{
    unsigned sum = 0;
    for (size_t i = first; i < last; i++)
        sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

/* The acknowledgement the phone gives each token it was sent: length, type,
 * subtype, status 0 and, for information and protocol tokens, their first
 * data byte. */
std::vector<uint8_t> acknowledge_tokens(const std::vector<uint8_t> &tokens)
{
    // The first byte counts the acknowledgements and grows with each token handled.
    std::vector<uint8_t> acks = {0};
    size_t at = 1;
    // Walks by the tokens' own lengths, not by the count in the first byte. It stops at the first
    // token that runs past the end or is too short for a type and subtype; what follows gets no
    // acknowledgement.
    while (at < tokens.size() && at + 1 + tokens[at] <= tokens.size() && tokens[at] >= 2) {
        uint8_t type = tokens[at + 1], subtype = tokens[at + 2];
        // The input 01 03 00 02 05 gives 01 04 00 02 00 05: one acknowledgement, four bytes long,
        // ending in the token's data byte 05.
        if ((subtype == 0x02 || subtype == 0x04) && tokens[at] >= 3)
            acks.insert(acks.end(), {4, type, subtype, 0, tokens[at + 3]});
        else
            acks.insert(acks.end(), {3, type, subtype, 0});
        acks[0]++;
        // A token's length does not count the length byte itself, hence the extra 1.
        at += 1 + tokens[at];
    }
    return acks;
}

} // namespace

std::vector<uint8_t> sim_iap1_encode(uint8_t command, uint16_t transaction,
                                     const std::vector<uint8_t> &payload)
{
    /* 55 | length (1 byte, or 00 and 2 bytes) | 00 command transaction(2) |
     * payload | checksum; built in place. */
    size_t length = payload.size() + 4;
    // The length covers lingo, command, transaction and payload. A payload of 247 bytes gives 251
    // and the short form; 248 gives 252 and the long one, whose two bytes limit a payload to
    // 65531.
    size_t head = length <= 251 ? 2 : 4;
    // The zero fill supplies the 00 that marks the long form and the lingo byte, neither of which
    // is written below.
    std::vector<uint8_t> out(head + 4 + payload.size() + 1, 0x00);
    out[0] = 0x55;
    if (head == 2) {
        out[1] = static_cast<uint8_t>(length);
    } else {
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length & 0xFF);
    }
    out[head + 1] = command;
    out[head + 2] = static_cast<uint8_t>(transaction >> 8);
    out[head + 3] = static_cast<uint8_t>(transaction & 0xFF);
    std::copy(payload.begin(), payload.end(), out.begin() + (long)head + 4);
    // Makes everything after the 55 sum to 0 modulo 256, which the decoder tests. Command 38 with
    // transaction 1 and no payload sums to 04 + 38 + 01 = 3D, so the checksum is C3.
    out.back() = static_cast<uint8_t>(0x100 - sum_of(out, 1, out.size() - 1));
    return out;
}

void SimIap1Decoder::feed(const uint8_t *data, size_t length)
{
    pending_.insert(pending_.end(), data, data + length);
}

// Takes the next whole packet out of the bytes fed so far. False means that more bytes are needed;
// since one feed can complete several packets, call it until then.
bool SimIap1Decoder::next(SimIap1Packet *packet)
{
    for (;;) {
        size_t start = 0;
        // Bytes before a start byte are dropped without being counted as rejected.
        while (start < pending_.size() && pending_[start] != 0x55)
            start++;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start));
        if (pending_.size() < 2)
            return false;
        size_t header = 2, length = pending_[1];
        if (length == 0) {
            if (pending_.size() < 4)
                return false;
            header = 4;
            length = static_cast<size_t>(pending_[2] << 8 | pending_[3]);
        }
        size_t total = header + length + 1;
        // A length below 4 cannot hold the lingo, command and transaction, so it is refused at
        // once instead of waiting for more bytes.
        if (length >= 4 && pending_.size() < total)
            return false;
        bool good = length >= 4 && sum_of(pending_, 1, total) == 0;
        if (!good) {
            /* Skip this start byte and look for the next one. */
            rejected_++;
            // Only one byte goes, because a damaged length cannot be relied on and a real packet
            // may begin inside the span it claims.
            pending_.erase(pending_.begin());
            continue;
        }
        packet->lingo = pending_[header];
        packet->command = pending_[header + 1];
        packet->transaction = static_cast<uint16_t>(pending_[header + 2] << 8 |
                                                    pending_[header + 3]);
        // Leaves out the checksum; a length of exactly 4 gives an empty payload.
        packet->payload.assign(pending_.begin() + static_cast<long>(header + 4),
                               pending_.begin() + static_cast<long>(total - 1));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(total));
        return true;
    }
}

// Takes over fd, which the destructor closes. The thread starts last, since run() uses the pipe at
// once.
SimPhoneIap1::SimPhoneIap1(int fd, Options options) : fd_(fd), options_(std::move(options))
{
    // poll passes over a descriptor of -1, so without the pipe the phone still serves the link but
    // cannot be woken through it.
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

// Wakes the thread, joins it and only then closes the descriptors, so that run() never polls or
// reads one that is closed or already reused.
SimPhoneIap1::~SimPhoneIap1()
{
    if (wake_[1] >= 0) {
        char stop = 1;
        (void)!::write(wake_[1], &stop, 1);
    }
    if (thread_.joinable())
        thread_.join();
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
    ::close(fd_);
}

// The phone's thread: reads from the accessory, decodes, and answers each packet before handling
// the next. It ends on the wake-up, on a poll failure or when the link closes.
void SimPhoneIap1::run()
{
    SimIap1Decoder decoder;
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the link, so a stop wins over data that is waiting.
        if (p[1].revents)
            return;
        uint8_t buf[8192];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream and read errors both count as closed; the notification lets wait_for() see
        // it.
        if (n <= 0) {
            std::lock_guard<std::mutex> g(lock_);
            state_.closed = true;
            changed_.notify_all();
            return;
        }
        decoder.feed(buf, static_cast<size_t>(n));
        SimIap1Packet packet;
        while (decoder.next(&packet)) {
            // Answers are collected under lock_ and sent after it is released, so a send that
            // blocks on a full socket does not hold up state() or wait_for(). A waiter can
            // therefore see the new state slightly before the answer is on the link.
            Outgoing out;
            {
                std::lock_guard<std::mutex> g(lock_);
                handle(packet, &out);
                state_.rejected = decoder.rejected();
                changed_.notify_all();
            }
            for (const auto &bytes : out)
                write_packet(bytes);
        }
        std::lock_guard<std::mutex> g(lock_);
        state_.rejected = decoder.rejected();
        changed_.notify_all();
    }
}

// Updates the state for one packet and queues the answers in order. Runs with lock_ held and must
// not write to the link itself.
void SimPhoneIap1::handle(const SimIap1Packet &packet, Outgoing *out)
{
    // Noted before any check, so packets of other lingos are listed too.
    state_.accessory_ids.push_back(packet.transaction);
    const auto &in = packet.payload;
    // An answer carries the accessory's transaction number; commands the phone starts itself take
    // one from next_id().
    auto answer = [&](uint8_t command, const std::vector<uint8_t> &payload) {
        out->push_back(sim_iap1_encode(command, packet.transaction, payload));
    };
    if (packet.lingo != 0) {
        state_.rejected++;
        return;
    }
    switch (packet.command) {
    case START_IDPS:
        state_.start_idps++;
        // The count has already been raised: with refuse_start_idps 2, attempts 1 and 2 are
        // refused and attempt 3 is accepted.
        answer(IPOD_ACK, {state_.start_idps <= options_.refuse_start_idps ? STATUS_BAD_PARAMETER
                                                                          : uint8_t{0},
                          START_IDPS});
        break;
    case REQUEST_MAX_PAYLOAD:
        answer(RETURN_MAX_PAYLOAD, {static_cast<uint8_t>(options_.max_payload >> 8),
                                    static_cast<uint8_t>(options_.max_payload & 0xFF)});
        break;
    case SET_FID_TOKENS:
        state_.fid_tokens = in;
        answer(RET_FID_ACKS, options_.replace_fid_acks ? options_.fid_acks : acknowledge_tokens(in));
        break;
    case END_IDPS:
        answer(IDPS_STATUS, {options_.idps_status});
        // Set whatever status was answered; authentication follows only a status of 0, and its
        // first request goes out behind that answer.
        state_.idps_done = true;
        if (options_.idps_status == 0 && options_.authenticate)
            out->push_back(sim_iap1_encode(GET_AUTH_INFO, next_id(), {}));
        break;
    case RET_AUTH_INFO:
        if (in.size() < 4) {
            state_.rejected++;
            break;
        }
        state_.section_headers.push_back({in[0], in[1], in[2], in[3]});
        state_.section_sizes.push_back(in.size() - 4);
        state_.certificate.insert(state_.certificate.end(), in.begin() + 4, in.end());
        // The third header byte is compared with the fourth: 0 and 1 mean another section follows,
        // 1 and 1 that the certificate is complete. Sections are joined in the order they arrive.
        if (in[2] < in[3]) {
            answer(IPOD_ACK, {0, RET_AUTH_INFO});
        } else {
            answer(ACK_AUTH_INFO, {0});
            // Kept for check_signature(). The retry counter is added to a copy, so it is sent but
            // is not part of the bytes the signature is checked against.
            challenge_.resize(20);
            RAND_bytes(challenge_.data(), 20);
            std::vector<uint8_t> request = challenge_;
            request.push_back(0); /* retry counter */
            out->push_back(sim_iap1_encode(GET_AUTH_SIGNATURE, next_id(), request));
        }
        break;
    case RET_AUTH_SIGNATURE:
        state_.signatures++;
        check_signature(in, out);
        break;
    case ACCESSORY_ACK:
        if (in.size() >= 2) {
            state_.accessory_acks.push_back({in[0], in[1]});
            // Only a status of 0 settles a data packet; a refused one stays available to
            // resend_data().
            if (in[1] == IPOD_DATA && in[0] == 0)
                unacked_data_.erase(packet.transaction);
        } else {
            state_.rejected++;
        }
        break;
    case ACCESSORY_DATA:
        if (in.size() < 2) {
            state_.rejected++;
            break;
        }
        state_.data_packets++;
        // The first two bytes are left out of the collected data and are not compared with
        // session_id.
        state_.data.insert(state_.data.end(), in.begin() + 2, in.end());
        if (options_.hold_data_acks) {
            // The transaction number is kept so that release_data_acks() can still answer this
            // very packet later.
            held_ids_.push_back(packet.transaction);
            state_.held_acks = static_cast<int>(held_ids_.size());
        } else {
            answer(IPOD_ACK, {0, ACCESSORY_DATA});
        }
        break;
    default:
        state_.rejected++;
        break;
    }
}

// Checks the signature over the last challenge with the public key of the collected certificate,
// then reports the result to the accessory. Needs lock_ held, as it is called from handle().
void SimPhoneIap1::check_signature(const std::vector<uint8_t> &signature, Outgoing *out)
{
    std::vector<uint8_t> checked = signature;
    // Changing one bit in the middle of the copy makes even a genuine signature fail, to show how
    // the accessory takes a refusal.
    if (options_.flip_signature_bit && !checked.empty())
        checked[checked.size() / 2] ^= 0x10;
    // d2i_X509 moves the pointer it is given, hence a separate variable.
    const unsigned char *der = state_.certificate.data();
    X509 *cert = d2i_X509(nullptr, &der, static_cast<long>(state_.certificate.size()));
    EVP_PKEY *key = cert ? X509_get_pubkey(cert) : nullptr;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // A certificate that does not parse leaves key null, and a signature that comes before any
    // challenge finds challenge_ empty; both end as failed authentication.
    bool valid = key && ctx && !challenge_.empty() &&
                 EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
                 EVP_DigestVerify(ctx, checked.data(), checked.size(), challenge_.data(),
                                  challenge_.size()) == 1;
    // These functions accept null, so every failure above can share them. The key is a reference
    // of its own and is freed besides the certificate.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    state_.auth_status = valid ? 0 : AUTH_FAILED;
    out->push_back(sim_iap1_encode(ACK_AUTH_STATUS, next_id(),
                                   {static_cast<uint8_t>(state_.auth_status)}));
}

// Call with lock_ held: the phone's thread and the callers of the send methods draw from the same
// counter.
uint16_t SimPhoneIap1::next_id()
{
    return next_transaction_++;
}

// Sends one packet with the disturbances the options ask for. write_lock_ keeps packets from
// different threads from mixing, and is separate from lock_ so that a slow write does not block
// the state.
void SimPhoneIap1::write_packet(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> g(write_lock_);
    if (stalled_)
        return;
    // The packet breaks off halfway, 3 bytes of a 7-byte one, and later packets are dropped by the
    // test above.
    if (stall_next_) {
        stalled_ = true;
        write_all(std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
        return;
    }
    // None of these bytes is a 55, so they cannot be taken for the start of a packet.
    if (options_.garbage_before_packets)
        write_all({0x00, 0x13, 0xAA, 0xFF});
    if (!options_.split_writes || bytes.size() < 2) {
        write_all(bytes);
        return;
    }
    /* Every offset in turn: 1, 2, ... up to the packet's last byte. */
    size_t split = 1 + split_offset_++ % (bytes.size() - 1);
    // The offset advances from packet to packet. With 7-byte packets the first part is 1, 2, ... 6
    // bytes long, then 1 again, and neither part is ever empty.
    write_all(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(split)));
    write_all(std::vector<uint8_t>(bytes.begin() + static_cast<long>(split), bytes.end()));
}

// Takes effect with the next packet written, not at once.
void SimPhoneIap1::stall()
{
    std::lock_guard<std::mutex> g(write_lock_);
    stall_next_ = true;
}

// Call with write_lock_ held. Carries on after a partial send and gives up silently on an error.
// MSG_NOSIGNAL turns a closed link into such an error instead of a SIGPIPE that would end the
// process.
void SimPhoneIap1::write_all(const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Returns the transaction number, so that a caller can match the accessory's answer. lock_ is
// released before the write, so packets of two threads may leave in another order than their
// numbers.
uint16_t SimPhoneIap1::send_command(uint8_t command, const std::vector<uint8_t> &payload)
{
    uint16_t id;
    {
        std::lock_guard<std::mutex> g(lock_);
        id = next_id();
    }
    write_packet(sim_iap1_encode(command, id, payload));
    return id;
}

uint16_t SimPhoneIap1::open_session()
{
    return send_command(OPEN_SESSION, {static_cast<uint8_t>(options_.session_id >> 8),
                                       static_cast<uint8_t>(options_.session_id & 0xFF)});
}

uint16_t SimPhoneIap1::close_session()
{
    return send_command(CLOSE_SESSION, {static_cast<uint8_t>(options_.session_id >> 8),
                                        static_cast<uint8_t>(options_.session_id & 0xFF)});
}

uint16_t SimPhoneIap1::send_data(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> payload = {static_cast<uint8_t>(options_.session_id >> 8),
                                    static_cast<uint8_t>(options_.session_id & 0xFF)};
    payload.insert(payload.end(), data.begin(), data.end());
    std::vector<uint8_t> bytes;
    uint16_t id;
    {
        std::lock_guard<std::mutex> g(lock_);
        id = next_id();
        bytes = sim_iap1_encode(IPOD_DATA, id, payload);
        // Stored before the write, because the acknowledgement can arrive as soon as the bytes are
        // out; stored later, the entry would miss it and look unacknowledged for good.
        unacked_data_[id] = bytes;
    }
    write_packet(bytes);
    // The repeat has the same bytes and transaction number, as a retransmission would.
    if (options_.repeat_data)
        write_packet(bytes);
    return id;
}

// Sends the stored packet again under its old number. Does nothing for a number that is unknown or
// already acknowledged.
void SimPhoneIap1::resend_data(uint16_t id)
{
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = unacked_data_.find(id);
        if (it == unacked_data_.end())
            return;
        // Copied under the lock, since an acknowledgement may erase the entry during the write.
        bytes = it->second;
    }
    write_packet(bytes);
}

std::vector<uint16_t> SimPhoneIap1::unacknowledged() const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<uint16_t> ids;
    for (const auto &entry : unacked_data_)
        ids.push_back(entry.first);
    return ids;
}

void SimPhoneIap1::release_data_acks()
{
    std::vector<uint16_t> ids;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Emptying the list by a swap gives each held packet one acknowledgement, even if two
        // threads release at once. They go out in the order the packets came.
        ids.swap(held_ids_);
        state_.held_acks = 0;
    }
    for (uint16_t id : ids)
        write_packet(sim_iap1_encode(IPOD_ACK, id, {0, ACCESSORY_DATA}));
}

// Goes around the stall, garbage and split handling, but still waits for a packet being written to
// finish.
void SimPhoneIap1::send_raw(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> g(write_lock_);
    write_all(bytes);
}

SimPhoneIap1::State SimPhoneIap1::state() const
{
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

// True as soon as pred holds, at once if it already does; after ms milliseconds, whatever pred
// says then. pred runs with lock_ held, so it must use the state it is given and not call state()
// or other methods that take the lock.
bool SimPhoneIap1::wait_for(const std::function<bool(const State &)> &pred, int ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(state_); });
}
