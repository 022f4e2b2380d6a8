/*
 * The simulated phone's iAP2 side: the device end of the iAP2 link and of its
 * control session, as an independent peer with its own framer and checks.
 *
 * It answers the accessory's detect, answers the accessory's SYN with a
 * SYN+ACK carrying the parameters a test sets, acknowledges in order, keeps
 * packets that arrive ahead of sequence and lists them in an EAK, retransmits
 * what the accessory does not acknowledge, asks for the certificate and a
 * challenge response (verified with OpenSSL against the certificate's key),
 * reports the result, checks the identification and accepts or rejects it,
 * starts and stops the External Accessory session and moves its data.
 * An iAP1-only phone answers the detect in iAP1.
 *
 * Every problem it finds in what the accessory sends is kept in problems();
 * framing faults that the pipe caused on purpose are counted apart.
 *
 * SimIap2Pipe carries bytes one way between the two ends and applies faults,
 * seeded and repeatable: drop, reorder, duplicate, corrupt a byte, garbage
 * between packets. Single threaded; time comes from the core's clock.
 */
#pragma once

#include "core/timestamp.h"

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

struct SimPhoneIap2Options {
    /* The phone's link parameters, sent in its SYN+ACK. */
    uint8_t syn_params[16] = {1, 5, 0x08, 0x00, 0x07, 0xD0, 0x00, 0x49,
                              30, 3, 10, 0, 1, 11, 2, 1};
    bool iap1_only = false;
    /* Authentication passes when the signature verifies and this is set. */
    bool pass_authentication = true;
    bool accept_identification = true;
    /* After identification is accepted, start the session at once. */
    bool start_session = true;
    uint8_t ea_protocol = 0;
    uint16_t ea_session = 0x0101;
    uint8_t initial_psn = 0x40;
    /* Bytes of challenge sent (1 to 20 make sense). */
    size_t challenge_length = 20;
    uint32_t seed = 1;
};

class SimPhoneIap2 {
public:
    enum Stage {
        WAIT_DETECT, WAIT_SYN, WAIT_SYN_ACKED, WAIT_CERTIFICATE, WAIT_SIGNATURE,
        WAIT_IDENTIFICATION, WAIT_SESSION_STATUS, SESSION_OPEN, DONE,
    };

    explicit SimPhoneIap2(const SimPhoneIap2Options &options);

    /* Bytes from the accessory. */
    void receive(const uint8_t *data, size_t n);
    /* Bytes for the accessory, taken out. */
    std::vector<uint8_t> take_output();
    bool has_output() const { return !out_.empty(); }
    /* When the phone's retransmission is due; null when nothing waits. */
    timestamp deadline() const;
    /* Retransmits what is due now. */
    void on_time();

    /* Queues session data for the accessory; sent as the window allows. */
    void send_data(const uint8_t *data, size_t n);
    size_t data_pending() const { return pending_.size() - pending_at_; }
    /* Forgets the session data received, keeping its buffer. */
    void clear_received() { received_.clear(); }
    /* Session data received, in order. */
    const std::vector<uint8_t> &data_received() const { return received_; }

    /* Sends a control message with the given parameter bytes. */
    void send_control(uint16_t id, const std::vector<uint8_t> &params);
    /* Sends an EA packet naming the session given, with the data. */
    void send_ea(uint16_t session, const uint8_t *data, size_t n);
    /* Sends RST and starts over, waiting for the accessory's detect. */
    void send_rst();
    /* Sends any bytes as they stand. */
    void send_raw(const std::vector<uint8_t> &bytes);

    Stage stage() const { return stage_; }
    bool link_up() const { return stage_ >= WAIT_CERTIFICATE; }
    bool session_open() const { return stage_ == SESSION_OPEN; }
    /* The accessory's SYN payload as received. */
    const std::vector<uint8_t> &accessory_syn() const { return accessory_syn_; }
    /* Every control message received: identifier and its whole message. */
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &messages() const
    {
        return messages_;
    }
    /* The identification's parameters, by identifier, as received. */
    const std::multimap<uint16_t, std::vector<uint8_t>> &identification() const
    {
        return identification_;
    }
    const std::vector<std::string> &problems() const { return problems_; }
    int authentication_result() const { return auth_result_; } /* -1 none yet */
    int unsupported_seen() const { return unsupported_; }
    int detects_seen() const { return detects_; }
    int framing_faults() const { return framing_faults_; }

private:
    struct Sent {
        std::vector<uint8_t> packet;
        timestamp sent;
    };

    void problem(const std::string &what);
    /* Frames and handles the packets at data; the bytes used. */
    size_t frame(const uint8_t *data, size_t n);
    void handle_packet(const uint8_t *p, size_t n);
    void handle_in_order(const uint8_t *p, size_t n);
    void handle_control(const std::vector<uint8_t> &message);
    void handle_ea(const uint8_t *p, size_t n);
    void check_identification(const std::vector<uint8_t> &message);
    void acknowledge(uint8_t ack);
    void send_packet(uint8_t control, uint8_t session, const std::vector<uint8_t> &payload,
                     bool reliable);
    void send_ack();
    void send_eak();
    void pump();
    uint16_t accessory_max_len() const;
    uint8_t accessory_window() const;
    void reset();

    SimPhoneIap2Options options_;
    std::mt19937 rng_;
    Stage stage_ = WAIT_DETECT;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> accessory_syn_;
    uint8_t next_psn_ = 0;
    uint8_t expected_ = 0;      /* PSN expected next from the accessory */
    std::deque<Sent> unacked_;  /* in PSN order */
    std::map<uint8_t, std::vector<uint8_t>> ahead_;
    std::vector<uint8_t> pending_;
    size_t pending_at_ = 0;
    std::vector<uint8_t> received_;
    std::vector<uint8_t> certificate_;
    std::vector<uint8_t> challenge_;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> messages_;
    std::multimap<uint16_t, std::vector<uint8_t>> identification_;
    std::vector<std::string> problems_;
    int auth_result_ = -1;
    int unsupported_ = 0;
    int detects_ = 0;
    int framing_faults_ = 0;
    bool ack_due_ = false;
    int syn_repeats_ = 0;
};

struct SimIap2Faults {
    /* Chances per packet, 0 to 1. */
    double drop = 0, reorder = 0, duplicate = 0, corrupt = 0, garbage = 0;
    uint32_t seed = 1;
};

/* One direction of the wire: splits the byte stream into packets and applies
 * the faults to each. */
class SimIap2Pipe {
public:
    explicit SimIap2Pipe(const SimIap2Faults &faults);
    /* Bytes into the pipe; what comes out at the far end. */
    std::vector<uint8_t> carry(const uint8_t *data, size_t n);
    void set_faults(const SimIap2Faults &faults) { faults_ = faults; }
    /* Whole packets seen, before the faults. */
    size_t packets() const { return packets_; }

private:
    bool chance(double p);
    void emit(std::vector<uint8_t> &out, const std::vector<uint8_t> &unit);

    SimIap2Faults faults_;
    std::mt19937 rng_;
    std::vector<uint8_t> partial_;
    std::vector<uint8_t> held_;
    bool holding_ = false;
    size_t packets_ = 0;
};

/* The control-session parameters of a message (40 40, length, identifier,
 * parameters), read by the phone's own parser: identifier and data of each,
 * in order; false when a parameter does not fit the message. */
bool sim_iap2_parameters(const uint8_t *params, size_t n,
                         std::vector<std::pair<uint16_t, std::vector<uint8_t>>> *out);

/* The co-processor model's key for runs without the device: its
 * certificate (DER) and a signature of a challenge as the chip makes it
 * (PKCS #1 v1.5 over the SHA-1 digest of the challenge). */
const std::vector<uint8_t> &sim_iap2_stand_in_certificate();
std::vector<uint8_t> sim_iap2_stand_in_sign(const uint8_t *challenge, size_t n);
