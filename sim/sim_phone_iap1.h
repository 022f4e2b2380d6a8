/*
 * The simulated phone, iAP1 side: an iOS device speaking the General lingo to
 * the accessory over one stream descriptor.
 *
 * It is an independent peer: its framer and checks below are its own, written
 * from the packet layout (0x55, length, lingo, command, transaction ID,
 * payload, checksum), never the accessory's code. It answers the accessory's
 * identification (StartIDPS, RequestTransportMaxPayloadSize, SetFIDTokenValues,
 * EndIDPS), then authenticates it: it asks for the certificate, collects the
 * sections, sends a random 20-byte challenge and verifies the signature with
 * OpenSSL against the public key of the certificate it received. A test then
 * opens the data session and moves data both ways.
 *
 * Switches (Options): StartIDPS refused a number of times, the FID
 * acknowledgements replaced, the EndIDPS status, the announced maximum
 * payload, a bit of the signature flipped before the check, data
 * acknowledgements held back, and for every packet it writes: garbage before
 * it, the packet in two writes split at a moving offset, data packets sent
 * twice with the same transaction ID. stall() makes it stop in the middle of
 * its next packet. Raw bytes (broken lengths, short payloads) go out through
 * send_raw and send_command.
 *
 * A reader thread answers the accessory; the test thread sends and waits on
 * the recorded state. The state is guarded by one mutex; waits use a
 * condition variable with a bound.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* The phone's own packet codec. */
struct SimIap1Packet {
    uint8_t lingo = 0;
    uint8_t command = 0;
    uint16_t transaction = 0;
    std::vector<uint8_t> payload;
};

/* Encodes a packet; the small form up to a length field of 251. */
std::vector<uint8_t> sim_iap1_encode(uint8_t command, uint16_t transaction,
                                     const std::vector<uint8_t> &payload);

/* Takes bytes as they arrive and hands out whole packets in order. Bytes
 * before a start byte are skipped; a packet with a bad checksum or length is
 * counted and skipped. */
class SimIap1Decoder {
public:
    void feed(const uint8_t *data, size_t length);
    bool next(SimIap1Packet *packet);
    int rejected() const { return rejected_; }

private:
    std::vector<uint8_t> pending_;
    int rejected_ = 0;
};

class SimPhoneIap1 {
public:
    struct Options {
        int refuse_start_idps = 0;         /* StartIDPS answered with status 4 so often */
        uint16_t max_payload = 506;         /* announced maximum payload */
        bool replace_fid_acks = false;      /* answer SetFIDTokenValues with fid_acks */
        std::vector<uint8_t> fid_acks;
        uint8_t idps_status = 0;            /* IDPSStatus sent after EndIDPS */
        bool authenticate = true;           /* ask for the certificate after IDPS */
        bool flip_signature_bit = false;    /* the signature checked has one bit changed */
        bool hold_data_acks = false;        /* AccessoryDataTransfer left unacknowledged */
        uint16_t session_id = 0x0102;
        bool garbage_before_packets = false; /* bytes without a start byte first */
        bool split_writes = false;           /* each packet in two writes */
        bool repeat_data = false;            /* every data packet sent twice */
    };

    /* What the phone has seen. */
    struct State {
        int start_idps = 0;                  /* StartIDPS packets */
        std::vector<uint16_t> accessory_ids; /* transaction ID of every packet received */
        std::vector<uint8_t> fid_tokens;     /* the SetFIDTokenValues payload */
        bool idps_done = false;              /* IDPSStatus sent */
        std::vector<uint8_t> certificate;    /* sections joined */
        std::vector<std::vector<uint8_t>> section_headers; /* major, minor, index, last */
        std::vector<size_t> section_sizes;
        int signatures = 0;
        int auth_status = -1;                 /* sent in AckAccessoryAuthenticationStatus */
        std::vector<std::pair<uint8_t, uint8_t>> accessory_acks; /* status, command */
        std::vector<uint8_t> data;           /* client data from AccessoryDataTransfer */
        int data_packets = 0;
        int held_acks = 0;                   /* data acknowledgements held back */
        int rejected = 0;                    /* packets its checks refused */
        bool closed = false;                 /* the accessory closed the link */
    };

    SimPhoneIap1(int fd, Options options);
    SimPhoneIap1(int fd) : SimPhoneIap1(fd, Options()) {}
    ~SimPhoneIap1();
    SimPhoneIap1(const SimPhoneIap1 &) = delete;
    SimPhoneIap1 &operator=(const SimPhoneIap1 &) = delete;

    /* Phone commands; each takes the phone's next transaction ID and returns it. */
    uint16_t send_command(uint8_t command, const std::vector<uint8_t> &payload);
    uint16_t open_session();
    uint16_t close_session();
    uint16_t send_data(const std::vector<uint8_t> &data);
    /* Sends the data packet of transaction ID id again, unchanged. */
    void resend_data(uint16_t id);
    /* Data packets the accessory has not acknowledged yet, oldest first. */
    std::vector<uint16_t> unacknowledged() const;
    /* Releases the held data acknowledgements. */
    void release_data_acks();
    /* Bytes as they stand. */
    void send_raw(const std::vector<uint8_t> &bytes);
    /* The next packet stops half-way; nothing is written after it. */
    void stall();

    State state() const;
    /* Waits until pred holds (true) or ms milliseconds pass (false). */
    bool wait_for(const std::function<bool(const State &)> &pred, int ms = 10000) const;

private:
    void run();
    using Outgoing = std::vector<std::vector<uint8_t>>;
    /* Handles one packet with the lock held; what to send goes to out, written
     * after the lock is released. */
    void handle(const SimIap1Packet &packet, Outgoing *out);
    /* Writes one packet with the fault switches applied. */
    void write_packet(const std::vector<uint8_t> &bytes);
    void write_all(const std::vector<uint8_t> &bytes); /* write lock held */
    uint16_t next_id(); /* lock held */
    void check_signature(const std::vector<uint8_t> &signature, Outgoing *out); /* lock held */

    const int fd_;
    const Options options_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::mutex write_lock_;
    State state_;
    uint16_t next_transaction_ = 0;
    std::vector<uint8_t> challenge_;
    std::map<uint16_t, std::vector<uint8_t>> unacked_data_; /* id -> packet bytes */
    std::vector<uint16_t> held_ids_;
    size_t split_offset_ = 0; /* write lock held */
    bool stall_next_ = false; /* write lock held */
    bool stalled_ = false;    /* write lock held */
};
