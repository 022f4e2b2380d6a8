/*
 * Helpers of the iAP2 tests: the accessory's link and the simulated phone
 * meeting through two fault pipes on the fake clock, the co-processor model
 * (read through the accessory's co-processor module, in a simulated root made
 * when first needed) behind the certificate and challenge callbacks, and a
 * packet builder of the tests' own.
 */
#pragma once

#include "core/timestamp.h"
#include "examples/made-for-apple/iap2.h"
#include "sim/sim_phone_iap2.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Iap2Bytes = std::vector<uint8_t>;

struct IapTerminal;

/* A link packet built by the tests: FF 5A, length, control, PSN, ACK,
 * session, header checksum, then payload and its checksum when not empty. */
Iap2Bytes iap2_test_packet(uint8_t control, uint8_t psn, uint8_t ack, uint8_t session,
                           const Iap2Bytes &payload = {});
/* A control message on session 10: 40 40, length, identifier, parameters. */
Iap2Bytes iap2_test_control(uint8_t psn, uint8_t ack, uint16_t id, const Iap2Bytes &params);
/* One parameter: length, identifier, data. */
Iap2Bytes iap2_test_param(uint16_t id, const Iap2Bytes &data);

/* The link and the phone, wired. The fake clock starts on a whole second. */
class Iap2Rig {
public:
    /* The clock starts clock_us microseconds past a whole second. */
    explicit Iap2Rig(const SimPhoneIap2Options &phone = {}, const SimIap2Faults &faults = {},
                     int transports = IAP2_TRANSPORT_BLUETOOTH, int64_t clock_us = 0);
    ~Iap2Rig();
    Iap2Rig(const Iap2Rig &) = delete;
    Iap2Rig &operator=(const Iap2Rig &) = delete;

    /* Moves bytes both ways once; true while anything moves. */
    bool exchange();
    /* Moves bytes until nothing moves; no time passes. */
    void settle();
    /* Moves the clock to the nearest timer (the link's or the phone's) and
     * fires it; false when none is set. */
    bool tick();
    /* Settles and ticks until done() or no timer is left; done()'s result. */
    bool run_until(const std::function<bool()> &done, int max_ticks = 200000);
    /* What the link has to send, taken out without the phone seeing it. */
    Iap2Bytes take_link_output();
    /* Feeds bytes to the link directly. */
    void feed(const Iap2Bytes &bytes);
    /* A new link from identity, as a new connection; the phone is unchanged. */
    void relink();

    iap2_identity identity;
    int transports;

    iap2_link *link = nullptr;
    SimPhoneIap2 phone;
    SimIap2Pipe to_phone, to_link;

    /* What the link asked of its callbacks. */
    timestamp timer_due = -1;
    std::vector<unsigned> timer_requests;
    int timer_stops = 0;
    int fallbacks = 0;
    int fallback_answer = 0;
    std::vector<int> auth_statuses;
    std::vector<Iap2Bytes> challenges;
    /* The certificate handed out in place of the co-processor's, when set. */
    Iap2Bytes certificate;
    bool fail_certificate = false;
    bool fail_signature = false;
    /* The simulated root with the co-processor, made at its first use. */
    std::unique_ptr<IapTerminal> terminal;
    /* Called on every exchange: the accessory's client at work. */
    std::function<void()> client;
};

/* Session data of a given size, from a seed. */
Iap2Bytes iap2_test_data(size_t n, uint32_t seed);
