// Wire format of the message bus over socket pairs: whole messages of every size
// arrive intact through both decoders, sends finish despite short sends and
// signals, and lengths beyond the limit are refused before any storage grows.
#include "core/mica_protocol.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "helper_thread.h"
#include "mica_test.h"

using namespace mica_test;

namespace {

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void close_writer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = (char)(i * 31 + i / 251);
    return s;
}

/* Calls the client decoder until it reports a whole message or an end. */
int recv_whole(int fd, uint32_t *count, mica_header *h, mbuf *payload)
{
    int64_t end = now_ms() + kPatienceMs;
    for (;;) {
        int r = mica_protocol_recv(fd, count, h, payload);
        if (r != 0 || now_ms() > end)
            return r;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
}

int recv2_whole(int fd, mbuf *buffer)
{
    int64_t end = now_ms() + kPatienceMs;
    for (;;) {
        int r = mica_protocol_recv2(fd, buffer);
        if (r != 0 || now_ms() > end)
            return r;
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
}

class RoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(RoundTrip, BothDecodersGetTheWholeMessage)
{
    const std::string body = pattern(GetParam());
    for (int server_side = 0; server_side < 2; ++server_side) {
        SocketPair sp;
        Bytes payload(body);
        /* Large messages do not fit the socket: the sender blocks meanwhile.
         * A case that fails before reading it all shuts the socket down, so
         * that the sender returns and is joined. */
        JoiningThread sender(
            [&] {
                EXPECT_EQ(mica_protocol_send(sp.fd[1], MICA_DATA, 0xA1B2C3D4u,
                                             body.empty() ? nullptr : &payload.b),
                          0);
            },
            [&] { shutdown(sp.fd[0], SHUT_RDWR); });
        Bytes got;
        if (server_side) {
            ASSERT_EQ(recv2_whole(sp.fd[0], &got.b), 1);
            EXPECT_EQ(got.str(), frame_bytes(MICA_DATA, 0xA1B2C3D4u, body));
        } else {
            uint32_t count = 0;
            mica_header h = {};
            ASSERT_EQ(recv_whole(sp.fd[0], &count, &h, &got.b), 1);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(uint32_t(h.type), MICA_DATA);
            EXPECT_EQ(uint32_t(h.channel), 0xA1B2C3D4u);
            EXPECT_EQ(uint32_t(h.length), body.size());
            EXPECT_TRUE(got.str() == body);
        }
        sender.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(0, 1, 4096, 3 * 1024 * 1024 + 7));

TEST(MicaProtocol, HeaderIsNineLittleEndianBytes)
{
    SocketPair sp;
    uint32_t value = 0x11223344;
    mbuf one = {MBUF_VARIABLE, 4, 1, 1, &value};
    ASSERT_EQ(mica_protocol_send(sp.fd[1], MICA_REGISTER, 0x01020304u, &one), 0);
    const uint8_t expected[] = {0x61, 0x04, 0x03, 0x02, 0x01, 0x04, 0x00, 0x00,
                                0x00, 0x44, 0x33, 0x22, 0x11};
    uint8_t got[sizeof expected + 1];
    ASSERT_EQ(recv(sp.fd[0], got, sizeof got, MSG_DONTWAIT), (ssize_t)sizeof expected);
    EXPECT_EQ(memcmp(got, expected, sizeof expected), 0);
}

TEST(MicaProtocol, MessagesArriveAcrossManyCallsAndBackToBack)
{
    SocketPair sp;
    const std::string stream = frame_bytes(MICA_DATA, 7, "first") + frame_bytes(MICA_DATA, 8, "") +
                               frame_bytes(MICA_DATA, 9, pattern(300));
    uint32_t count = 0;
    mica_header h = {};
    Bytes payload;
    std::vector<std::pair<uint32_t, std::string>> got;
    /* One byte at a time: every call before the last byte of a message says
     * "more needed", and the count keeps its place. */
    for (char c : stream) {
        ASSERT_EQ(write(sp.fd[1], &c, 1), 1);
        int r = mica_protocol_recv(sp.fd[0], &count, &h, &payload.b);
        ASSERT_GE(r, 0);
        if (r == 1)
            got.push_back({uint32_t(h.channel), payload.str()});
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(7u, std::string("first")));
    EXPECT_EQ(got[1], std::make_pair(8u, std::string()));
    EXPECT_EQ(got[2], std::make_pair(9u, pattern(300)));
    EXPECT_EQ(mica_protocol_recv(sp.fd[0], &count, &h, &payload.b), 0); // nothing ready
}

TEST(MicaProtocol, CloseIsReportedAlsoInsideAMessage)
{
    for (const std::string &sent : {std::string(), frame_bytes(MICA_DATA, 1, "abc").substr(0, 4),
                                     frame_bytes(MICA_DATA, 1, "abc").substr(0, 10)}) {
        SocketPair a, b;
        ASSERT_EQ(write(a.fd[1], sent.data(), sent.size()), (ssize_t)sent.size());
        ASSERT_EQ(write(b.fd[1], sent.data(), sent.size()), (ssize_t)sent.size());
        a.close_writer();
        b.close_writer();
        uint32_t count = 0;
        mica_header h;
        Bytes payload, whole;
        EXPECT_EQ(recv_whole(a.fd[0], &count, &h, &payload.b), -1) << sent.size();
        EXPECT_EQ(recv2_whole(b.fd[0], &whole.b), -1) << sent.size();
    }
}

struct LengthCase {
    uint32_t length;
    bool accepted; // by both decoders
};

class Lengths : public ::testing::TestWithParam<LengthCase> {};

/* A length whose 9 + length wraps in 32 bits, or exceeds what a byte buffer may
 * hold, ends the stream before anything is reserved for it. */
TEST_P(Lengths, LimitIsCheckedBeforeReserving)
{
    const LengthCase c = GetParam();
    const std::string head = frame_bytes(MICA_DATA, 3, "").substr(0, 5);
    std::string bytes = head + std::string((const char *)&c.length, 4);
    SocketPair a, b;
    ASSERT_EQ(write(a.fd[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    ASSERT_EQ(write(b.fd[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    uint32_t count = 0;
    mica_header h;
    Bytes payload, whole;
    EXPECT_EQ(mica_protocol_recv(a.fd[0], &count, &h, &payload.b), c.accepted ? 0 : -1);
    EXPECT_EQ(mica_protocol_recv2(b.fd[0], &whole.b), c.accepted ? 0 : -1);
    if (!c.accepted) {
        EXPECT_LT(mbuf_capacity(&payload.b), 64);
        EXPECT_LT(mbuf_capacity(&whole.b), 64);
    } else {
        EXPECT_GE(mbuf_capacity(&whole.b), (int64_t)c.length + 9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lengths,
    ::testing::Values(LengthCase{0xFFFFFFFFu, false}, LengthCase{0xFFFFFFF7u, false},
                      LengthCase{0xFFFFFFFAu, false}, LengthCase{MICA_MAX_PAYLOAD + 1, false},
                      LengthCase{MICA_MAX_PAYLOAD, true}, LengthCase{1000, true}));

TEST(MicaProtocol, SendRefusesWhatNoReceiverCouldHold)
{
    SocketPair sp;
    uint32_t word = 0;
    /* The record claims more bytes than exist; it must be refused unread. */
    mbuf too_long = {MBUF_ARRAY, 4, MICA_MAX_PAYLOAD / 4 + 1, MICA_MAX_PAYLOAD / 4 + 1, &word};
    EXPECT_EQ(mica_protocol_send(sp.fd[1], MICA_DATA, 1, &too_long), -1);
    mbuf invalid = {0x12345678, 1, 0, 0, nullptr};
    EXPECT_EQ(mica_protocol_send(sp.fd[1], MICA_DATA, 1, &invalid), -1);
    char c;
    EXPECT_EQ(recv(sp.fd[0], &c, 1, MSG_DONTWAIT), -1); // nothing went out
    EXPECT_EQ(mica_protocol_send(-1, MICA_DATA, 1, nullptr), -1);
}

std::atomic<int> signals_seen{0};
void count_signal(int)
{
    signals_seen++;
}

/* A sender interrupted by signals while the socket is full, and taken out of a
 * send with part of the message written, still delivers the whole message. */
TEST(MicaProtocol, SendSurvivesShortSendsAndSignals)
{
    struct sigaction sa = {};
    sa.sa_handler = count_signal; // no SA_RESTART: blocked sends return early
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

    SocketPair sp;
    int small = 4096;
    setsockopt(sp.fd[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string body = pattern(2 * 1024 * 1024);
    Bytes payload(body);
    std::atomic<bool> done{false};
    int result = -2;
    /* A case that fails before reading it all shuts the socket down under
     * the sender and stops the pester, and joins them both. */
    JoiningThread sender(
        [&] {
            result = mica_protocol_send(sp.fd[1], MICA_DATA, 42, &payload.b);
            done = true;
        },
        [&] { shutdown(sp.fd[0], SHUT_RDWR); });
    pthread_t target = sender.native_handle();
    JoiningThread pester(
        [&] {
            while (!done) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        },
        [&] { done = true; });
    /* Nothing is read until a signal has reached the sender, blocked on the
     * full socket: a busy machine may otherwise run the pester only once
     * the send is over. */
    ASSERT_TRUE(wait_until([&] { return signals_seen.load() > 0; }, 20000));
    Bytes got;
    ASSERT_EQ(recv2_whole(sp.fd[0], &got.b), 1);
    pester.join();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_GT(signals_seen.load(), 0);
    EXPECT_TRUE(got.str() == frame_bytes(MICA_DATA, 42, body));
}

TEST(MicaProtocol, DecodersRefuseBuffersTheyCannotUse)
{
    SocketPair sp;
    ASSERT_TRUE(frame_bytes(MICA_DATA, 1, "x").size() == 10);
    uint32_t words[4];
    mbuf wide = {MBUF_ARRAY, 4, 0, 4, words};
    uint32_t count = 0;
    mica_header h;
    EXPECT_EQ(mica_protocol_recv(sp.fd[0], &count, &h, &wide), -1);
    EXPECT_EQ(mica_protocol_recv2(sp.fd[0], &wide), -1);
    EXPECT_EQ(mica_protocol_recv(sp.fd[0], nullptr, &h, nullptr), -1);
}

/* The inbox of the bus threads reads ahead: many messages per read, handed out
 * whole and in order, also when they straddle reads or exceed the read-ahead. */
TEST(MicaInbox, HandsOutWholeMessagesInOrderAcrossReads)
{
    SocketPair sp;
    std::vector<std::string> bodies = {"", "a", pattern(100), pattern(MICA_READ_AHEAD + 5000),
                                       "tail", pattern(3)};
    std::string stream;
    for (size_t i = 0; i < bodies.size(); ++i)
        stream += frame_bytes(MICA_DATA, (uint32_t)i + 1, bodies[i]);
    /* A case that fails while the writer runs shuts the socket down under
     * it (sent without SIGPIPE) and joins it. */
    JoiningThread writer(
        [&] {
            /* Uneven pieces, so that headers and payloads are cut anywhere. */
            size_t at = 0, piece = 1;
            while (at < stream.size()) {
                size_t n = std::min(piece, stream.size() - at);
                ASSERT_EQ(send(sp.fd[1], stream.data() + at, n, MSG_NOSIGNAL), (ssize_t)n);
                at += n;
                piece = piece * 7 % 9973 + 1;
            }
        },
        [&] { shutdown(sp.fd[0], SHUT_RDWR); });
    mica_inbox inbox;
    mica_inbox_init(&inbox, "test");
    size_t got = 0;
    int64_t end = now_ms() + kPatienceMs;
    while (got < bodies.size() && now_ms() < end) {
        uint8_t *message;
        uint32_t size;
        int r = mica_inbox_next(sp.fd[0], &inbox, &message, &size);
        ASSERT_GE(r, 0);
        if (r == 0) {
            struct pollfd p = {sp.fd[0], POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        EXPECT_TRUE(std::string((char *)message, size) ==
                    frame_bytes(MICA_DATA, (uint32_t)got + 1, bodies[got]))
            << "message " << got;
        ++got;
    }
    writer.join();
    EXPECT_EQ(got, bodies.size());
    mica_inbox_destroy(&inbox);
}

TEST(MicaInbox, ReportsWhatIsBufferedAndTheEnd)
{
    SocketPair sp;
    std::string three = frame_bytes(MICA_DATA, 1, "x") + frame_bytes(MICA_DATA, 2, "yy") +
                        frame_bytes(MICA_DATA, 3, "z").substr(0, 5);
    ASSERT_EQ(write(sp.fd[1], three.data(), three.size()), (ssize_t)three.size());
    mica_inbox inbox;
    mica_inbox_init(&inbox, "test");
    uint8_t *message;
    uint32_t size;
    EXPECT_EQ(mica_inbox_buffered(&inbox), 0);
    ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 1);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(mica_inbox_buffered(&inbox), 1); // the second came with the first read
    ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 1);
    EXPECT_EQ(std::string((char *)message, size), frame_bytes(MICA_DATA, 2, "yy"));
    EXPECT_EQ(mica_inbox_buffered(&inbox), 0); // only part of the third
    EXPECT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 0);
    sp.close_writer();
    EXPECT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), -1);
    mica_inbox_destroy(&inbox);
}

TEST(MicaInbox, RefusesLengthsBeyondTheLimitWithoutReserving)
{
    for (uint32_t length : {0xFFFFFFF7u, MICA_MAX_PAYLOAD + 1}) {
        SocketPair sp;
        std::string bytes = frame_bytes(MICA_DATA, 1, "ok") + frame_bytes(MICA_DATA, 2, "");
        memcpy(&bytes[bytes.size() - 4], &length, 4);
        ASSERT_EQ(write(sp.fd[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        mica_inbox inbox;
        mica_inbox_init(&inbox, "test");
        uint8_t *message;
        uint32_t size;
        ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 1);
        EXPECT_EQ(mica_inbox_buffered(&inbox), 1); // the refusal needs no read
        EXPECT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), -1);
        EXPECT_LE(mbuf_capacity(&inbox.data), (int64_t)MICA_READ_AHEAD);
        mica_inbox_destroy(&inbox);
    }
}

/* True when the inbox's storage holds nothing but the message handed out last
 * and the bytes not yet handed out: everything before them and after the bytes
 * read is zero. */
bool holds_only_unread(mica_inbox *inbox)
{
    const uint8_t *bytes = (const uint8_t *)mbuf_begin(&inbox->data);
    const uint8_t *used = bytes + mbuf_size(&inbox->data);
    const uint8_t *end = bytes + mbuf_capacity(&inbox->data);
    auto zero = [](uint8_t b) { return b == 0; };
    return std::all_of(bytes, bytes + inbox->start, zero) && std::all_of(used, end, zero);
}

/* What was handed out is wiped when the next message is asked for, and the
 * place an incomplete rest is moved from is wiped too. */
TEST(MicaInbox, WipesWhatItHandsOutAndWhatItMoves)
{
    SocketPair sp;
    const std::string first = frame_bytes(MICA_DATA, 1, std::string(50, 'A')),
                      second = frame_bytes(MICA_DATA, 2, std::string(30, 'B')),
                      third = frame_bytes(MICA_DATA, 3, std::string(200, 'C'));
    /* The third arrives in two parts: its first part lies behind the others. */
    const std::string sent = first + second + third.substr(0, 100);
    ASSERT_EQ(write(sp.fd[1], sent.data(), sent.size()), (ssize_t)sent.size());
    mica_inbox inbox;
    mica_inbox_init(&inbox, "test");
    uint8_t *message;
    uint32_t size;
    for (const std::string *expected : {&first, &second}) {
        ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 1);
        EXPECT_TRUE(std::string((char *)message, size) == *expected);
        EXPECT_TRUE(holds_only_unread(&inbox));
    }
    ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 0);
    EXPECT_EQ(mbuf_size(&inbox.data), 100); // the rest, moved to the front
    EXPECT_TRUE(holds_only_unread(&inbox));

    ASSERT_EQ(write(sp.fd[1], third.data() + 100, third.size() - 100),
              (ssize_t)(third.size() - 100));
    ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 1);
    EXPECT_TRUE(std::string((char *)message, size) == third);
    ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 0);
    EXPECT_EQ(mbuf_size(&inbox.data), 0);
    EXPECT_TRUE(holds_only_unread(&inbox));
    mica_inbox_destroy(&inbox);
}

/* Storage grown for one large message is given back as soon as the message under
 * way fits the read-ahead again; a rest already read moves with it. */
TEST(MicaInbox, GivesBackWhatALargeMessageTook)
{
    SocketPair sp;
    const std::string large = frame_bytes(MICA_DATA, 1, pattern(4 * MICA_READ_AHEAD)),
                      small = frame_bytes(MICA_DATA, 2, "small");
    const std::string stream = large + small.substr(0, 4);
    std::thread writer([&] {
        ASSERT_EQ(write(sp.fd[1], stream.data(), stream.size()), (ssize_t)stream.size());
    });
    mica_inbox inbox;
    mica_inbox_init(&inbox, "test");
    uint8_t *message;
    uint32_t size;
    int r;
    int64_t end = now_ms() + kPatienceMs;
    while ((r = mica_inbox_next(sp.fd[0], &inbox, &message, &size)) == 0 && now_ms() < end) {
        struct pollfd p = {sp.fd[0], POLLIN, 0};
        poll(&p, 1, 100);
    }
    writer.join();
    ASSERT_EQ(r, 1);
    EXPECT_TRUE(std::string((char *)message, size) == large);
    EXPECT_GT(mbuf_capacity(&inbox.data), (int64_t)MICA_READ_AHEAD);

    /* Every byte was written: the start of the small one is all there is. */
    ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 0);
    EXPECT_EQ(mbuf_size(&inbox.data), 4);
    EXPECT_LE(mbuf_capacity(&inbox.data), (int64_t)MICA_READ_AHEAD);
    EXPECT_TRUE(holds_only_unread(&inbox));
    ASSERT_EQ(write(sp.fd[1], small.data() + 4, small.size() - 4), (ssize_t)(small.size() - 4));
    ASSERT_EQ(mica_inbox_next(sp.fd[0], &inbox, &message, &size), 1);
    EXPECT_EQ(std::string((char *)message, size), small);
    mica_inbox_destroy(&inbox);
}

/* A reset buffer keeps its storage for the next message, unless one large
 * message made it grow: that is given back. */
TEST(MicaProtocol, ResetGivesBackOnlyWhatALargeMessageTook)
{
    for (uint32_t n : {MICA_READ_AHEAD, MICA_READ_AHEAD + 1}) {
        Bytes b;
        ASSERT_EQ(mbuf_fill(&b.b, 0, n, 'x'), 0);
        int64_t grown = mbuf_capacity(&b.b);
        mica_buffer_reset(&b.b);
        EXPECT_EQ(mbuf_size(&b.b), 0);
        if (grown > (int64_t)MICA_READ_AHEAD) {
            EXPECT_LE(mbuf_capacity(&b.b), (int64_t)MICA_READ_AHEAD) << n;
        } else {
            EXPECT_EQ(mbuf_capacity(&b.b), grown) << n;
        }
        ASSERT_EQ(mbuf_concat(&b.b, "next", 4), 0);
        EXPECT_EQ(b.str(), "next");
    }
}

TEST(MicaProtocol, ParseHexTakesOnlyLowercaseDigits)
{
    uint32_t v = 0;
    EXPECT_EQ(mica_parse_hex("0a1f9", 5, &v), 0);
    EXPECT_EQ(v, 0x0a1f9u);
    EXPECT_EQ(mica_parse_hex("ffffffff", 8, &v), 0);
    EXPECT_EQ(v, 0xffffffffu);
    v = 7;
    EXPECT_EQ(mica_parse_hex("12G45", 5, &v), -1);
    EXPECT_EQ(mica_parse_hex("1234", 5, &v), -1); // the NUL is not a digit
    EXPECT_EQ(v, 7u);
}

} // namespace
