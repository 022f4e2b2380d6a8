/*
 * iAP2 link layer: detect and SYN bytes, the SYN parameter checks, framing
 * faults, the receive window with its out-of-sequence list, acknowledgements
 * and the one timer (cumulative acknowledgement, retransmission, failure).
 */
#include <gtest/gtest.h>

#include "made-for-apple/helper_iap2.h"
#include "src/helper_fake_clock.h"

namespace {

const Iap2Bytes kDetect = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
const Iap2Bytes kSyn = {0xFF, 0x5A, 0x00, 0x1A, 0x80, 0x00, 0x00, 0x00, 0x0D,
                        0x01, 0x05, 0x08, 0x00, 0x07, 0xD0, 0x00, 0x49, 0x1E,
                        0x03, 0x0A, 0x00, 0x01, 0x0B, 0x02, 0x01, 0x98};
/* The phone's parameters the tests answer with unless a case says otherwise. */
const Iap2Bytes kPhoneParams = {1, 5, 0x08, 0x00, 0x07, 0xD0, 0x00, 0x49,
                                30, 3, 10, 0, 1, 11, 2, 1};

void advance_ms(int64_t ms) { fake_clock_advance_us(ms * 1000); }

/* A rig whose link has sent its SYN (PSN 0 on the whole second). */
struct Synced {
    Iap2Rig rig;
    Synced() { rig.take_link_output(); rig.feed(kDetect); }
    Iap2Bytes syn() { return rig.take_link_output(); }
    /* Answers the SYN with a SYN+ACK of PSN psn carrying params. */
    void answer(const Iap2Bytes &params, uint8_t psn = 0x20)
    {
        rig.feed(iap2_test_packet(0xC0, psn, 0x00, 0, params));
    }
};

TEST(Iap2Link, DetectAtCreationAndEverySecondUnanswered)
{
    Iap2Rig rig;
    ASSERT_NE(rig.link, nullptr);
    EXPECT_EQ(rig.take_link_output(), kDetect);
    EXPECT_EQ(rig.timer_requests, std::vector<unsigned>{1000});
    for (int i = 0; i < 3; i++) {
        advance_ms(1000);
        iap2_timeout(rig.link, &rig);
        EXPECT_EQ(rig.take_link_output(), kDetect) << "repeat " << i;
    }
    EXPECT_EQ(rig.timer_requests, (std::vector<unsigned>{1000, 1000, 1000, 1000}));
    EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_DETECT);
}

TEST(Iap2Link, AnsweredDetectSendsTheSynOnAWholeSecond)
{
    Synced s;
    EXPECT_EQ(s.syn(), kSyn);
    EXPECT_EQ(iap2_state(s.rig.link), IAP2_STATE_SYN_SENT);
    EXPECT_EQ(s.rig.timer_stops, 1);
    /* The SYN waits for its acknowledgement: after the initial 1000 ms it goes again. */
    advance_ms(1000);
    iap2_timeout(s.rig.link, &s.rig);
    EXPECT_EQ(s.syn(), kSyn);
}

TEST(Iap2Link, DetectSplitAcrossWritesIsStillRecognised)
{
    Iap2Rig rig;
    rig.take_link_output();
    rig.feed({0xFF, 0x55, 0x02});
    EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_DETECT);
    rig.feed({0x00, 0xEE, 0x10});
    EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_SYN_SENT);
}

TEST(Iap2Link, UsbSynAsksForAtMost256Bytes)
{
    Iap2Rig rig({}, {}, IAP2_TRANSPORT_USB_DEVICE);
    rig.take_link_output();
    rig.feed(kDetect);
    Iap2Bytes syn = rig.take_link_output();
    ASSERT_EQ(syn.size(), 26u);
    EXPECT_EQ(syn[11], 0x01);
    EXPECT_EQ(syn[12], 0x00);
}

TEST(Iap2Link, InvalidTransportTypesAreRefused)
{
    for (int types : {0, 2, 8, 0x05 | 0x10}) {
        EXPECT_EQ(iap2_create(types, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr),
                  nullptr)
            << types;
    }
}

/* Every check of the phone's parameters at its boundary: one byte of the
 * block set to a value, or the payload cut or stretched. */
TEST(Iap2Link, SynParametersAcceptedOnlyWithinTheirBounds)
{
    struct Case {
        const char *what;
        size_t at;     /* byte of the block, or 99 for none */
        unsigned value;
        bool two_bytes;
        int payload;   /* payload length sent */
        bool accepted;
    };
    const Case cases[] = {
        {"version 1", 0, 1, false, 16, true},
        {"version 2", 0, 2, false, 16, false},
        {"version 0", 0, 0, false, 16, false},
        {"outstanding 0", 1, 0, false, 16, false},
        {"outstanding 1", 1, 1, false, 16, true},
        {"outstanding 127", 1, 127, false, 16, true},
        {"outstanding 128", 1, 128, false, 16, false},
        {"length 23", 2, 23, true, 16, false},
        {"length 24", 2, 24, true, 16, true},
        {"cumulative 9", 6, 9, true, 16, false},
        {"cumulative 10", 6, 10, true, 16, true},
        {"cumulative 1000 of 2000", 6, 1000, true, 16, true},
        {"cumulative 1001 of 2000", 6, 1001, true, 16, false},
        {"retries 0", 8, 0, false, 16, false},
        {"retries 1", 8, 1, false, 16, true},
        {"retries 30", 8, 30, false, 16, true},
        {"retries 31", 8, 31, false, 16, false},
        {"control session id", 10, 9, false, 16, false},
        {"control session type", 11, 1, false, 16, false},
        {"control session version", 12, 2, false, 16, false},
        {"EA session id", 13, 12, false, 16, false},
        {"EA session type", 14, 1, false, 16, false},
        {"EA session version", 15, 0, false, 16, false},
        {"any max cumulative", 9, 0xFF, false, 16, true},
        {"25 bytes", 99, 0, false, 15, false},
        {"26 bytes", 99, 0, false, 16, true},
        {"27 bytes", 99, 0, false, 17, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Synced s;
        s.syn();
        Iap2Bytes params = kPhoneParams;
        if (c.at != 99) {
            if (c.two_bytes) {
                params[c.at] = static_cast<uint8_t>(c.value >> 8);
                params[c.at + 1] = static_cast<uint8_t>(c.value);
            } else {
                params[c.at] = static_cast<uint8_t>(c.value);
            }
        }
        params.resize(static_cast<size_t>(c.payload), 0);
        s.answer(params);
        Iap2Bytes out = s.syn();
        if (c.accepted) {
            EXPECT_EQ(iap2_state(s.rig.link), IAP2_STATE_SYNCHRONISED);
            /* The ACK: PSN of the SYN, acknowledging the phone's 0x20. */
            EXPECT_EQ(out, iap2_test_packet(0x40, 0x00, 0x20, 0));
        } else {
            EXPECT_EQ(iap2_state(s.rig.link), IAP2_STATE_SYN_SEEN);
            ASSERT_EQ(out.size(), 26u);
            EXPECT_EQ(out[4], 0xC0);  /* SYN again, now acknowledging */
            EXPECT_EQ(out[5], 0x01);
            EXPECT_EQ(out[6], 0x20);
        }
    }
}

/* The retransmission time-out is checked against 20 ms with a cumulative
 * time-out that stays within half of it. */
TEST(Iap2Link, RetransmissionTimeoutBound)
{
    for (auto [ms, accepted] : {std::pair{19, false}, std::pair{20, true}}) {
        SCOPED_TRACE(ms);
        Synced s;
        s.syn();
        Iap2Bytes params = kPhoneParams;
        params[4] = 0;
        params[5] = static_cast<uint8_t>(ms);
        params[6] = 0;
        params[7] = 10;
        s.answer(params);
        EXPECT_EQ(iap2_state(s.rig.link),
                  accepted ? IAP2_STATE_SYNCHRONISED : IAP2_STATE_SYN_SEEN);
    }
}

/* After acceptance this side takes packets up to 2048 bytes (256 on USB),
 * whatever the phone asked; a longer one is a framing fault and skipped. */
TEST(Iap2Link, LocalMaximumPacketLengthAfterAcceptance)
{
    for (auto [types, limit] : {std::pair{IAP2_TRANSPORT_BLUETOOTH, 2048},
                                std::pair{IAP2_TRANSPORT_USB_DEVICE, 256}}) {
        for (int length : {limit, limit + 1}) {
            SCOPED_TRACE(length);
            Iap2Rig rig({}, {}, types);
            rig.take_link_output();
            rig.feed(kDetect);
            rig.take_link_output();
            Iap2Bytes params = kPhoneParams;
            params[2] = 0;
            params[3] = 64; /* the phone takes 64 bytes */
            rig.feed(iap2_test_packet(0xC0, 0x20, 0x00, 0, params));
            ASSERT_EQ(iap2_state(rig.link), IAP2_STATE_SYNCHRONISED);
            rig.take_link_output();
            /* A control message of the given total length, of an unknown id. */
            Iap2Bytes param = iap2_test_param(1, Iap2Bytes(static_cast<size_t>(length) - 20, 0));
            Iap2Bytes packet = iap2_test_control(0x21, 0x00, 0x7777, param);
            ASSERT_EQ(packet.size(), static_cast<size_t>(length));
            rig.feed(packet);
            /* Taken in sequence or not: the next PSN is then fresh or old. */
            rig.feed(iap2_test_control(0x21, 0x00, 0x7777, {}));
            Iap2Bytes out = rig.take_link_output();
            bool taken = length == limit;
            /* The second copy of 0x21 is old once the first was taken: ACK. */
            EXPECT_EQ(out.size(), taken ? 9u : 0u);
        }
    }
}

/* Framing: a bad header, a bad payload, a header whose length cannot be a
 * packet; each is skipped to the next 0xFF and the packet behind it is
 * handled. */
TEST(Iap2Link, FramingFaultsSkipToTheNextPacket)
{
    struct Case {
        const char *what;
        Iap2Bytes junk;
    };
    Iap2Bytes bad_header = iap2_test_packet(0x40, 0x21, 0, 10, {1, 2, 3});
    bad_header[8] ^= 1;
    Iap2Bytes bad_payload = iap2_test_packet(0x40, 0x21, 0, 10, {1, 2, 3});
    bad_payload.back() ^= 1;
    auto header_of_length = [](unsigned n) {
        Iap2Bytes h = {0xFF, 0x5A, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                       0x40, 0x21, 0x00, 0x0A};
        uint8_t s = 0;
        for (uint8_t b : h)
            s = static_cast<uint8_t>(s + b);
        h.push_back(static_cast<uint8_t>(0 - s));
        return h;
    };
    const Case cases[] = {
        {"header checksum", bad_header},
        {"payload checksum", bad_payload},
        {"length 0", header_of_length(0)},
        {"length 8", header_of_length(8)},
        {"length above the maximum", header_of_length(2049)},
        {"unknown bytes", {0x12, 0x34, 0x56}},
        {"bytes without 0xFF after a start", {0x55, 0x02, 0x00, 0x00, 0x11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Synced s;
        s.syn();
        s.answer(kPhoneParams);
        s.syn();
        Iap2Bytes input = c.junk;
        /* 0xAA00 asks for the certificate: ACK then the certificate message. */
        Iap2Bytes request = iap2_test_control(0x21, 0x00, 0xAA00, {});
        input.insert(input.end(), request.begin(), request.end());
        ASSERT_EQ(iap2_transport_write(s.rig.link, input.data(), static_cast<int>(input.size())),
                  0);
        Iap2Bytes out = s.syn();
        ASSERT_GE(out.size(), 9u + 16u);
        EXPECT_EQ(Iap2Bytes(out.begin(), out.begin() + 9), iap2_test_packet(0x40, 0, 0x21, 0));
        EXPECT_EQ(out[9 + 13], 0xAA);
        EXPECT_EQ(out[9 + 14], 0x01);
    }
}

/* Before the link is synchronised this side takes packets of 9 to 128
 * bytes; any whole packet then counts as an answer in iAP1, while a length
 * out of bounds is a framing fault and passes unseen. */
TEST(Iap2Link, PacketLengthBoundsBeforeSynchronisation)
{
    auto header_only = [](unsigned n) {
        Iap2Bytes h = iap2_test_packet(0x40, 0, 0, 0);
        h[2] = static_cast<uint8_t>(n >> 8);
        h[3] = static_cast<uint8_t>(n);
        h[8] = 0;
        uint8_t s = 0;
        for (size_t i = 0; i < 8; i++)
            s = static_cast<uint8_t>(s + h[i]);
        h[8] = static_cast<uint8_t>(0 - s);
        h.resize(std::max<size_t>(n, 9), 0);
        return h;
    };
    struct Case {
        const char *what;
        Iap2Bytes input;
        int fallbacks;
    };
    const Case cases[] = {
        {"length 0", header_only(0), 0},
        {"length 8", header_only(8), 0},
        {"length 9", header_only(9), 1},
        {"length 128", iap2_test_packet(0x40, 0, 0, 10, Iap2Bytes(118, 1)), 1},
        {"length 129", iap2_test_packet(0x40, 0, 0, 10, Iap2Bytes(119, 1)), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Iap2Rig rig;
        rig.fallback_answer = 1;
        rig.feed(c.input);
        EXPECT_EQ(rig.fallbacks, c.fallbacks);
    }
}

/* An iAP1 answer to the detect: the owner is asked to fall back; declined,
 * the iAP1 "unsupported" answer goes out. */
TEST(Iap2Link, Iap1AnswerAsksForTheFallback)
{
    const Iap2Bytes unsupported = {0xFF, 0x55, 0x0E, 0x00, 0x13, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEB};
    const Iap2Bytes answers[] = {
        {0x55, 0x02, 0x00, 0x00, 0xFE},
        {0xFF, 0x55, 0x02, 0x00, 0x00, 0xFE},
        {0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08},
        {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08},
    };
    for (const Iap2Bytes &answer : answers) {
        for (int decision : {0, 1}) {
            SCOPED_TRACE(answer.size() * 10 + static_cast<size_t>(decision));
            Iap2Rig rig;
            rig.fallback_answer = decision;
            rig.take_link_output();
            rig.feed(answer);
            EXPECT_EQ(rig.fallbacks, 1);
            EXPECT_EQ(rig.take_link_output(), decision ? Iap2Bytes{} : unsupported);
        }
    }
}

/* The link in state 6 with the phone's last PSN at 0xFD, and the session
 * data packets fed by hand from there. */
struct Window {
    Iap2Rig rig;
    uint8_t e;
    explicit Window(SimPhoneIap2Options o = {}) : rig([&] {
        o.initial_psn = 0xF7; /* seven packets to the open session end at 0xFD */
        return o;
    }())
    {
        EXPECT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
        rig.settle();
        e = 0xFD;
    }
    Iap2Bytes data_packet(uint8_t psn)
    {
        return iap2_test_packet(0x40, psn, 0, 11, {0x01, 0x01, psn});
    }
    Iap2Bytes received()
    {
        uint8_t buf[64];
        int n = iap2_session_recv(rig.link, buf, sizeof buf);
        return Iap2Bytes(buf, buf + std::max(n, 0));
    }
};

TEST(Iap2Link, ReceiveWindowWithWrap)
{
    ASSERT_EQ(Window().e, 0xFD);
    struct Case {
        const char *what;
        std::vector<int> offsets; /* PSNs fed, relative to the last received */
        Iap2Bytes delivered;      /* offsets of the data handled, in order */
        Iap2Bytes eak;            /* PSNs listed by the last EAK sent */
        int acks;                 /* plain ACKs sent */
    };
    const Case cases[] = {
        {"next", {1}, {1}, {}, 0},
        {"duplicate", {1, 1}, {1}, {}, 1},
        {"old", {-3}, {}, {}, 1},
        {"oldest still old", {-5}, {}, {}, 1},
        {"older than w", {-6}, {}, {}, 0},
        {"ahead by 2", {2}, {}, {2}, 0},
        {"ahead by w", {5}, {}, {5}, 0},
        {"beyond w", {6}, {}, {}, 0},
        {"beyond w, then the gap filled", {6, 1}, {1}, {}, 0},
        {"stored copy updated", {3, 3}, {}, {3}, 0},
        {"recovery order", {3, 2, 4, 1}, {1, 2, 3, 4}, {3, 2, 4}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Window w;
        Iap2Bytes eak;
        int acks = 0;
        for (int off : c.offsets) {
            w.rig.feed(w.data_packet(static_cast<uint8_t>(w.e + off)));
            Iap2Bytes out = w.rig.take_link_output();
            for (size_t at = 0; at + 9 <= out.size();) {
                size_t len = static_cast<size_t>(out[at + 2] << 8 | out[at + 3]);
                if (out[at + 4] == 0x60)
                    eak.assign(out.begin() + static_cast<long>(at + 9),
                               out.begin() + static_cast<long>(at + len - 1));
                else if (out[at + 4] == 0x40 && len == 9)
                    acks++;
                at += len;
            }
        }
        Iap2Bytes expected_data, expected_eak;
        for (uint8_t off : c.delivered)
            expected_data.push_back(static_cast<uint8_t>(w.e + off));
        for (uint8_t off : c.eak)
            expected_eak.push_back(static_cast<uint8_t>(w.e + off));
        EXPECT_EQ(w.received(), expected_data);
        EXPECT_EQ(eak, expected_eak);
        EXPECT_EQ(acks, c.acks);
    }
}

/* An ACK or EAK repeats the last PSN the phone sent; when the packet of that
 * PSN was lost on the way, the ACK arrives with the PSN expected next and
 * must not take the lost packet's place. */
TEST(Iap2Link, PacketsWithoutDataKeepNoSequenceNumber)
{
    struct Case {
        const char *what;
        uint8_t control;
        Iap2Bytes payload;
    };
    const Case cases[] = {
        {"ACK", 0x40, {}},
        {"EAK", 0x60, {0x10}},
        {"SLP", 0x08, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Window w;
        uint8_t next = static_cast<uint8_t>(w.e + 1);
        w.rig.feed(iap2_test_packet(c.control, next, 0, 0, c.payload));
        w.rig.feed(w.data_packet(next));
        EXPECT_EQ(w.received(), Iap2Bytes{next});
    }
}

TEST(Iap2Link, AcknowledgementsFreeWhatTheyCover)
{
    struct Case {
        const char *what;
        int ack;                  /* relative to the first data packet's PSN */
        size_t retransmitted;     /* packets resent after the time-out */
    };
    const Case cases[] = {
        {"not yet sent", 3, 3},
        {"one frees one", 0, 2},
        {"one frees several", 1, 1},
        {"all", 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Iap2Rig rig;
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
        rig.settle();
        /* Three packets the phone never sees. */
        for (uint8_t i = 0; i < 3; i++)
            ASSERT_EQ(iap2_session_send(rig.link, &i, 1), 0);
        Iap2Bytes sent = rig.take_link_output();
        ASSERT_EQ(sent.size(), 3u * 13);
        uint8_t first = sent[5];
        rig.feed(iap2_test_packet(0x40, 0xFF, static_cast<uint8_t>(first + c.ack), 0));
        EXPECT_EQ(rig.take_link_output(), Iap2Bytes{});
        fake_clock_advance(2);
        iap2_timeout(rig.link, &rig);
        Iap2Bytes again = rig.take_link_output();
        EXPECT_EQ(again.size(), c.retransmitted * 13);
        if (c.retransmitted) {
            EXPECT_EQ(Iap2Bytes(again.end() - 13, again.end()),
                      Iap2Bytes(sent.end() - 13, sent.end()));
        }
    }
}

TEST(Iap2Link, SequenceNumbersWrapAndAcknowledgeAcrossTheWrap)
{
    /* 11000 ns past the second: the initial PSN is 0xF8. */
    Iap2Rig rig({}, {}, IAP2_TRANSPORT_BLUETOOTH, 11);
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
    rig.settle();
    /* SYN F8, certificate F9, response FA, identification FB, status FC. */
    Iap2Bytes psns;
    for (uint8_t i = 0; i < 4; i++) {
        ASSERT_EQ(iap2_session_send(rig.link, &i, 1), 0);
        psns.push_back(rig.take_link_output()[5]);
    }
    EXPECT_EQ(psns, (Iap2Bytes{0xFD, 0xFE, 0xFF, 0x00}));
    rig.feed(iap2_test_packet(0x40, 0xFF, 0x00, 0));
    fake_clock_advance(3);
    iap2_timeout(rig.link, &rig);
    EXPECT_EQ(rig.take_link_output(), Iap2Bytes{}) << "the ACK of 00 covered FD to 00";
}

/* Cumulative acknowledgement after 3/4 of the phone's time-out (its high
 * byte counting 192 ms, its low byte 3 ms for every 4): 73 ms gives 54 ms,
 * 1000 ms (03 E8) 750 ms; the third packet unacknowledged is acknowledged at
 * once. */
TEST(Iap2Link, CumulativeAcknowledgementTimer)
{
    struct Case {
        unsigned timeout_ms; /* the phone's cumulative acknowledgement time-out */
        int64_t delay_ms;    /* when the acknowledgement goes */
    };
    for (const Case &c : {Case{73, 54}, Case{1000, 750}}) {
        SCOPED_TRACE(c.timeout_ms);
        SimPhoneIap2Options o;
        o.syn_params[6] = static_cast<uint8_t>(c.timeout_ms >> 8);
        o.syn_params[7] = static_cast<uint8_t>(c.timeout_ms);
        Window w(o);
        w.rig.take_link_output();
        w.rig.timer_requests.clear();
        w.rig.feed(w.data_packet(static_cast<uint8_t>(w.e + 1)));
        EXPECT_EQ(w.rig.take_link_output(), Iap2Bytes{});
        ASSERT_FALSE(w.rig.timer_requests.empty());
        EXPECT_EQ(w.rig.timer_requests.back(), static_cast<unsigned>(c.delay_ms + 1));
        advance_ms(c.delay_ms - 1);
        iap2_timeout(w.rig.link, &w.rig);
        EXPECT_EQ(w.rig.take_link_output(), Iap2Bytes{}) << "a millisecond too soon";
        advance_ms(1);
        iap2_timeout(w.rig.link, &w.rig);
        Iap2Bytes ack = w.rig.take_link_output();
        ASSERT_EQ(ack.size(), 9u);
        EXPECT_EQ(ack[6], static_cast<uint8_t>(w.e + 1));
    }

    Window w;
    w.rig.take_link_output();
    w.rig.feed(w.data_packet(static_cast<uint8_t>(w.e + 1)));
    advance_ms(54);
    iap2_timeout(w.rig.link, &w.rig);
    ASSERT_EQ(w.rig.take_link_output().size(), 9u);

    w.rig.feed(w.data_packet(static_cast<uint8_t>(w.e + 2)));
    w.rig.feed(w.data_packet(static_cast<uint8_t>(w.e + 3)));
    EXPECT_EQ(w.rig.take_link_output(), Iap2Bytes{});
    w.rig.feed(w.data_packet(static_cast<uint8_t>(w.e + 4)));
    Iap2Bytes ack = w.rig.take_link_output();
    ASSERT_EQ(ack.size(), 9u) << "the third unacknowledged packet";
    EXPECT_EQ(ack[6], static_cast<uint8_t>(w.e + 4));
}

/* Retransmission after 2000 ms with the same bytes; once the phone's
 * retransmissions are used up the link is marked failed. */
TEST(Iap2Link, RetransmissionAndFailure)
{
    SimPhoneIap2Options o;
    o.syn_params[8] = 2; /* two retransmissions */
    Iap2Rig rig(o);
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
    rig.settle();
    uint8_t byte = 7;
    ASSERT_EQ(iap2_session_send(rig.link, &byte, 1), 0);
    Iap2Bytes sent = rig.take_link_output();
    size_t requests = rig.timer_requests.size();
    advance_ms(1998);
    iap2_timeout(rig.link, &rig);
    EXPECT_EQ(rig.take_link_output(), Iap2Bytes{}) << "called too soon";
    EXPECT_EQ(rig.timer_requests.size(), requests) << "called too soon changes nothing";
    advance_ms(1);
    iap2_timeout(rig.link, &rig);
    EXPECT_EQ(rig.take_link_output(), Iap2Bytes{}) << "1999 ms is not yet 2000";
    advance_ms(1);
    iap2_timeout(rig.link, &rig);
    EXPECT_EQ(rig.take_link_output(), sent) << "at 2000 ms";
    /* The second and last retransmission when the timer comes due. */
    fake_clock_advance_us(timestamp_diff_nsec(rig.timer_due, timestamp_get()) / 1000);
    iap2_timeout(rig.link, &rig);
    EXPECT_EQ(rig.take_link_output(), sent);
    EXPECT_EQ(iap2_link_failed(rig.link), 0);
    fake_clock_advance_us(timestamp_diff_nsec(rig.timer_due, timestamp_get()) / 1000);
    iap2_timeout(rig.link, &rig);
    EXPECT_EQ(rig.take_link_output(), Iap2Bytes{});
    EXPECT_EQ(iap2_link_failed(rig.link), 1);
}

TEST(Iap2Link, RstResetsToDetect)
{
    Iap2Rig rig;
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
    rig.settle();
    /* Session data the client has not read yet goes with the reset. */
    const uint8_t data[] = {1, 2, 3, 4};
    rig.phone.send_data(data, sizeof data);
    rig.settle();
    uint8_t first = 0;
    ASSERT_EQ(iap2_session_recv(rig.link, &first, 1), 1);
    rig.feed(iap2_test_packet(0x10, 0x33, 0x00, 0));
    uint8_t rest[8];
    EXPECT_EQ(iap2_session_recv(rig.link, rest, sizeof rest), 0);
    EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_DETECT);
    EXPECT_EQ(rig.take_link_output(), kDetect);
    EXPECT_EQ(rig.timer_requests.back(), 1000u);
    EXPECT_EQ(iap2_session_active(rig.link), 0);
}

/* A reset empties the input: what came with the RST is not taken, whether
 * the RST ended a split packet or came whole. */
TEST(Iap2Link, RstDropsTheRestOfItsInput)
{
    for (bool split : {false, true}) {
        SCOPED_TRACE(split);
        Iap2Rig rig;
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
        rig.settle();
        Iap2Bytes input = iap2_test_packet(0x10, 0x33, 0x00, 0);
        input.insert(input.end(), kDetect.begin(), kDetect.end());
        if (split) {
            rig.feed(Iap2Bytes(input.begin(), input.begin() + 4));
            input.erase(input.begin(), input.begin() + 4);
        }
        rig.feed(input);
        EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_DETECT);
        /* The link frames afresh: the next detect answer starts it. */
        rig.feed(kDetect);
        EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_SYN_SENT);
    }
}

/* Session packets shorter than the session identifier and its checksum carry
 * nothing: an 11-byte one (one payload byte) is dropped even when that byte
 * and the payload checksum spell the open session's identifier. */
TEST(Iap2Link, SessionPacketsShorterThanTheirHeaderAreDropped)
{
    struct Case {
        const char *what;
        Iap2Bytes payload;
        Iap2Bytes delivered;
    };
    const Case cases[] = {
        {"11 bytes, payload 01 and checksum FF", {0x01}, {}},
        {"12 bytes, the identifier only", {0x01, 0xFF}, {}},
        {"13 bytes, one byte of data", {0x01, 0xFF, 0x42}, {0x42}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimPhoneIap2Options o;
        o.ea_session = 0x01FF;
        Window w(o);
        w.rig.feed(iap2_test_packet(0x40, static_cast<uint8_t>(w.e + 1), 0, 11, c.payload));
        EXPECT_EQ(w.received(), c.delivered);
        EXPECT_EQ(iap2_session_active(w.rig.link), 1);
    }
}

/* Until the phone's parameters are accepted the link's window is the
 * initial one: one packet is held ahead of sequence, a second is not. */
TEST(Iap2Link, BeforeAcceptanceOnePacketIsHeldOutOfSequence)
{
    Synced s;
    s.syn();
    Iap2Bytes rejected = kPhoneParams;
    rejected[0] = 2;
    s.answer(rejected, 0x20);
    ASSERT_EQ(iap2_state(s.rig.link), IAP2_STATE_SYN_SEEN);
    s.syn();
    Iap2Bytes eak;
    for (uint8_t psn : {0x22, 0x23}) {
        s.rig.feed(iap2_test_control(psn, 0x00, 0x7777, {}));
        Iap2Bytes out = s.rig.take_link_output();
        if (!out.empty() && out[4] == 0x60)
            eak.assign(out.begin() + 9, out.end() - 1);
    }
    EXPECT_EQ(eak, Iap2Bytes{0x22});
}

/* The accessory keeps as many packets unacknowledged as the phone asked for,
 * from 1 to 127. */
TEST(Iap2Link, OutstandingPacketsAsThePhoneAsked)
{
    for (int asked : {1, 5, 127}) {
        SCOPED_TRACE(asked);
        SimPhoneIap2Options o;
        o.syn_params[1] = static_cast<uint8_t>(asked);
        Iap2Rig rig(o);
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
        rig.settle();
        int sent = 0;
        const uint8_t byte = 7;
        while (sent < 200 && iap2_session_ready(rig.link) &&
               iap2_session_send(rig.link, &byte, 1) == 0)
            sent++;
        EXPECT_EQ(sent, asked);
    }
}

/* Nobody reads the session's data: the link holds a few packets' worth and
 * leaves the rest unacknowledged, so the phone's window stalls; once read,
 * every byte arrives in order. */
TEST(Iap2Link, UnreadSessionDataStaysBounded)
{
    Iap2Rig rig;
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
    const Iap2Bytes data = iap2_test_data(4 << 20, 9);
    rig.phone.send_data(data.data(), data.size());
    rig.run_until([&] { return rig.phone.data_pending() == 0; }, 50);
    EXPECT_GT(rig.phone.data_pending(), 0u) << "the phone waits";
    Iap2Bytes got(data.size() + 1);
    int held = iap2_session_recv(rig.link, got.data(), static_cast<int>(got.size()));
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 4 * 2048);
    got.resize(static_cast<size_t>(std::max(held, 0)));
    rig.client = [&] {
        uint8_t buf[4096];
        int n;
        while ((n = iap2_session_recv(rig.link, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    };
    ASSERT_TRUE(rig.run_until([&] { return got.size() >= data.size(); }));
    EXPECT_TRUE(got == data);
    EXPECT_EQ(rig.phone.problems(), std::vector<std::string>{});
}

/* The link holds at most 8192 bytes of session data: packets that fill the
 * bound exactly are taken, one byte more waits unacknowledged. The bound
 * holds back new data only: a packet taken already, sent again because its
 * acknowledgement was lost, is acknowledged again even with the buffer full. */
TEST(Iap2Link, SessionDataBoundHoldsBackNewDataOnly)
{
    struct Case {
        const char *what;
        size_t last;     /* data bytes of the fifth packet, after four of 2036 */
        size_t held;     /* bytes the link holds for the client */
        int acknowledged; /* the last packet taken, relative to the window */
    };
    const Case cases[] = {
        {"fills the bound", 48, 8192, 5},
        {"one byte past it", 49, 4 * 2036, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Window w;
        std::vector<Iap2Bytes> packets;
        for (int i = 1; i <= 5; i++) {
            Iap2Bytes payload = {0x01, 0x01};
            Iap2Bytes data = iap2_test_data(i < 5 ? 2036 : c.last, static_cast<uint32_t>(i));
            payload.insert(payload.end(), data.begin(), data.end());
            packets.push_back(iap2_test_packet(0x40, static_cast<uint8_t>(w.e + i), 0, 11, payload));
            w.rig.feed(packets.back());
        }
        w.rig.take_link_output();
        /* The phone sends the last packet taken again. */
        w.rig.feed(packets[static_cast<size_t>(c.acknowledged - 1)]);
        Iap2Bytes out = w.rig.take_link_output();
        ASSERT_EQ(out.size(), 9u) << "one plain ACK";
        EXPECT_EQ(out[4], 0x40);
        EXPECT_EQ(out[6], static_cast<uint8_t>(w.e + c.acknowledged));
        Iap2Bytes got(9000);
        EXPECT_EQ(iap2_session_recv(w.rig.link, got.data(), static_cast<int>(got.size())),
                  static_cast<int>(c.held));
    }
}

TEST(Iap2Link, InvalidArgumentsAreRefused)
{
    Iap2Rig rig;
    uint8_t b[4] = {};
    EXPECT_EQ(iap2_transport_write(nullptr, b, 1), -1);
    EXPECT_EQ(iap2_transport_write(rig.link, nullptr, 1), -1);
    EXPECT_EQ(iap2_transport_write(rig.link, b, 0), -1);
    EXPECT_EQ(iap2_transport_read(rig.link, nullptr, 4), -1);
    EXPECT_EQ(iap2_transport_poll(nullptr), -1);
    EXPECT_EQ(iap2_session_recv(rig.link, nullptr, 4), -1);
    EXPECT_EQ(iap2_destroy(nullptr), -1);
}

} // namespace
