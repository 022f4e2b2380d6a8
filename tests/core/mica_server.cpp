// The bus server seen from raw peers that speak the wire protocol by hand:
// listeners, authentication, registration, forwarding, malformed and foreign
// peers, stalled receivers, and a clean shutdown. The per-client send queue is
// also driven directly on a socket pair with a controlled clock.
#include "core/mica_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/timestamp.h"
#include "helper_thread.h"
#include "mica_test.h"

using namespace mica_test;

namespace {

int ignore(mica_server *server, const std::string &address)
{
    mstr name = {MSTR_CONST, 0, 0, (char *)address.c_str()};
    return mica_server_ignore(server, &name);
}

void expect_frame(RawPeer &peer, uint32_t channel, const std::string &payload)
{
    auto f = peer.read_frame();
    ASSERT_TRUE(f.has_value()) << "channel " << channel;
    EXPECT_EQ(uint32_t(f->header.type), MICA_DATA);
    EXPECT_EQ(uint32_t(f->header.channel), channel);
    EXPECT_EQ(f->payload, payload);
}

/* Registers and takes the acknowledgement, which must come next. */
void subscribe(RawPeer &peer, uint32_t channel)
{
    ASSERT_TRUE(peer.send_frame(MICA_REGISTER, channel));
    expect_frame(peer, channel, "");
}

class Server : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(server = mica_server_new(), nullptr); }
    void TearDown() override
    {
        if (server != nullptr) {
            EXPECT_EQ(mica_server_delete(&server), 0);
        }
    }

    /* A raw peer connected to a new listener and authenticated. */
    std::unique_ptr<RawPeer> client()
    {
        std::string address = listen_on(server);
        auto peer = std::make_unique<RawPeer>(address);
        EXPECT_TRUE(peer->authenticate(RawPeer::code_of(address)));
        return peer;
    }

    mica_server *server = nullptr;
};

TEST_F(Server, ListenersAreIndependentAndServeOneClientEach)
{
    std::string a = listen_on(server), b = listen_on(server);
    for (const std::string &name : {a, b}) {
        ASSERT_EQ(name.size(), 13u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    EXPECT_NE(a.substr(0, 5), b.substr(0, 5));

    RawPeer first(a);
    ASSERT_TRUE(first.authenticate(RawPeer::code_of(a)));
    RawPeer late;
    EXPECT_EQ(late.connect_to(a), ECONNREFUSED);

    /* Another listener's code does not open b. */
    RawPeer wrong(b);
    ASSERT_TRUE(wrong.send_frame(MICA_AUTHENTICATE, RawPeer::code_of(a)));
    EXPECT_TRUE(wrong.closed_without_reply());
}

TEST_F(Server, IgnoreWithdrawsAnUnusedListener)
{
    std::string a = listen_on(server);
    EXPECT_EQ(ignore(server, a), 0);
    RawPeer peer;
    EXPECT_EQ(peer.connect_to(a), ECONNREFUSED);
    EXPECT_EQ(ignore(server, a), -1);
    EXPECT_EQ(ignore(server, "zzzzz00000000"), -1);
    EXPECT_EQ(ignore(server, "12"), -1);
    mica_server *bad = nullptr;
    EXPECT_EQ(mica_server_ignore(bad, nullptr), -1);
}

/* Withdrawing one of several listeners, first, middle or last in socket order,
 * leaves the others open to their clients. */
TEST_F(Server, IgnoreWithdrawsOnlyTheNamedListener)
{
    for (size_t named = 0; named < 3; ++named) {
        std::vector<std::string> addresses = {listen_on(server), listen_on(server),
                                              listen_on(server)};
        EXPECT_EQ(ignore(server, addresses[named]), 0) << named;
        for (size_t i = 0; i < addresses.size(); ++i) {
            RawPeer peer;
            if (i == named) {
                EXPECT_EQ(peer.connect_to(addresses[i]), ECONNREFUSED) << named;
                continue;
            }
            ASSERT_EQ(peer.connect_to(addresses[i]), 0) << named << " " << i;
            EXPECT_TRUE(peer.authenticate(RawPeer::code_of(addresses[i]))) << named << " " << i;
        }
    }
}

/* Connect callbacks: what they saw, for the test to wait on. */
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, int>> events;
    std::string opened_from_callback;
    mica_server *server = nullptr;
} seen;

void record_connect(mica_server *server, const char *name, int connected)
{
    std::string opened;
    if (connected == 1 && server == seen.server)
        opened = listen_on(server); // a callback may open the next listener
    std::lock_guard<std::mutex> g(seen.mutex);
    seen.events.push_back({name, connected});
    if (!opened.empty())
        seen.opened_from_callback = opened;
    seen.changed.notify_all();
}

bool wait_events(size_t n)
{
    std::unique_lock<std::mutex> g(seen.mutex);
    return seen.changed.wait_for(g, std::chrono::milliseconds(kPatienceMs),
                                 [&] { return seen.events.size() >= n; });
}

TEST_F(Server, ConnectCallbackReportsAuthenticationAndEnd)
{
    seen.server = server;
    seen.events.clear();
    std::string good = listen_on(server, record_connect);
    std::string bad = listen_on(server, record_connect);
    {
        RawPeer peer(good);
        ASSERT_TRUE(peer.authenticate(RawPeer::code_of(good)));
        ASSERT_TRUE(wait_events(1));
    }
    ASSERT_TRUE(wait_events(2));
    RawPeer intruder(bad);
    intruder.send_frame(MICA_AUTHENTICATE, RawPeer::code_of(bad) ^ 1);
    EXPECT_TRUE(intruder.closed_without_reply());
    ASSERT_TRUE(wait_events(3));

    std::lock_guard<std::mutex> g(seen.mutex);
    ASSERT_EQ(seen.events.size(), 3u);
    EXPECT_EQ(seen.events[0], std::make_pair(good, 1));
    EXPECT_EQ(seen.events[1], std::make_pair(good, 0));
    EXPECT_EQ(seen.events[2], std::make_pair(bad, 0));
    EXPECT_EQ(seen.opened_from_callback.size(), 13u);
}

TEST_F(Server, RegistrationsAndForwarding)
{
    LogCapture log;
    auto a = client(), b = client();
    subscribe(*a, 5);

    /* A repeat is logged and not acknowledged: the next frame answers the next
     * request. */
    ASSERT_TRUE(a->send_frame(MICA_REGISTER, 5));
    subscribe(*a, 6);
    EXPECT_TRUE(log.wait_for("mica_server_thread: repeat registration for channel \"5\""));

    /* A channel registered by the sender alone comes back to the sender. */
    ASSERT_TRUE(a->send_frame(MICA_DATA, 5, "own"));
    expect_frame(*a, 5, "own");

    /* Every registered connection gets it, the sender included; an empty
     * message is a header alone; a channel nobody registered goes nowhere. */
    subscribe(*b, 5);
    ASSERT_TRUE(b->send_frame(MICA_DATA, 99, "lost"));
    ASSERT_TRUE(b->send_frame(MICA_DATA, 5, ""));
    ASSERT_TRUE(b->send_frame(MICA_DATA, 5, std::string(5000, 'x')));
    for (RawPeer *p : {a.get(), b.get()}) {
        expect_frame(*p, 5, "");
        expect_frame(*p, 5, std::string(5000, 'x'));
    }

    /* After unregistering, b no longer gets channel 5. Its requests are taken
     * in order, so the acknowledgement of 8 shows the others were done. */
    ASSERT_TRUE(b->send_frame(MICA_UNREGISTER, 5));
    ASSERT_TRUE(b->send_frame(MICA_UNREGISTER, 77));
    subscribe(*b, 8);
    EXPECT_TRUE(log.wait_for("mica_server_thread: unregister for unregistered channel \"77\""));
    ASSERT_TRUE(a->send_frame(MICA_DATA, 5, "only a"));
    ASSERT_TRUE(a->send_frame(MICA_DATA, 8, "to b"));
    expect_frame(*a, 5, "only a");
    expect_frame(*b, 8, "to b");
}

TEST_F(Server, NothingCountsBeforeAuthenticationAndARepeatIsIgnored)
{
    std::string address = listen_on(server);
    RawPeer peer(address);
    ASSERT_TRUE(peer.send_frame(MICA_REGISTER, 3));
    ASSERT_TRUE(peer.send_frame(MICA_DATA, 3, "early"));
    /* The answer byte is the first thing sent: no acknowledgement came before. */
    ASSERT_TRUE(peer.authenticate(RawPeer::code_of(address)));

    auto other = client();
    subscribe(*other, 3);
    ASSERT_TRUE(other->send_frame(MICA_DATA, 3, "for registered only"));
    expect_frame(*other, 3, "for registered only");

    /* Repeated authentication, right or wrong, changes nothing and sends no
     * stray byte into the framed stream. */
    ASSERT_TRUE(peer.send_frame(MICA_AUTHENTICATE, RawPeer::code_of(address)));
    ASSERT_TRUE(peer.send_frame(MICA_AUTHENTICATE, RawPeer::code_of(address) + 1));
    subscribe(peer, 4); // the very next bytes are the acknowledgement
    ASSERT_TRUE(other->send_frame(MICA_DATA, 4, "after"));
    expect_frame(peer, 4, "after"); // no channel 3 message in between
}

struct MalformedCase {
    const char *name;
    bool authenticate_first;
    std::string bytes;
    bool dropped;
    const char *log;
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

std::string header_with_length(uint8_t type, uint32_t length)
{
    mica_header h = {type, 1, length};
    return std::string((const char *)&h, sizeof h);
}

/* A malformed peer is cut off (or its message discarded) while two healthy
 * clients on the same server go on exchanging messages. */
TEST_P(Malformed, PeerIsHandledWithoutHarmToOthers)
{
    const MalformedCase &c = GetParam();
    LogCapture log;
    mica_server *server = mica_server_new();
    ASSERT_NE(server, nullptr);
    {
        auto healthy = [&](const std::string &address) {
            auto p = std::make_unique<RawPeer>(address);
            EXPECT_TRUE(p->authenticate(RawPeer::code_of(address)));
            EXPECT_TRUE(p->send_frame(MICA_REGISTER, 1));
            auto ack = p->read_frame();
            EXPECT_TRUE(ack && ack->header.channel == 1);
            return p;
        };
        auto a = healthy(listen_on(server));
        auto b = healthy(listen_on(server));

        std::string address = listen_on(server);
        RawPeer bad(address);
        if (c.authenticate_first) {
            ASSERT_TRUE(bad.authenticate(RawPeer::code_of(address)));
        }
        ASSERT_TRUE(bad.send_bytes(c.bytes));
        if (c.dropped) {
            EXPECT_TRUE(bad.closed_within(kPatienceMs));
        } else {
            /* Still served: a registration is acknowledged (when authenticated),
             * and nothing it sent was forwarded. */
            if (c.authenticate_first)
                subscribe(bad, 2);
        }
        if (c.log[0] != '\0') {
            EXPECT_TRUE(log.wait_for(c.log));
        }

        ASSERT_TRUE(a->send_frame(MICA_DATA, 1, "still fine"));
        for (RawPeer *p : {a.get(), b.get()}) {
            auto f = p->read_frame();
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(f->payload, "still fine");
        }
    }
    EXPECT_EQ(mica_server_delete(&server), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(
        MalformedCase{"unknown_type", true, frame_bytes(0x00, 1, "zz") + frame_bytes(0x7F, 1, ""),
                      false, "mica_server_thread: Unknown message type!"},
        MalformedCase{"huge_length", true, header_with_length(MICA_DATA, 0xFFFFFFF0u), true,
                      "mica_protocol_recv2(): Unable to reserve"},
        MalformedCase{"wrapping_length", true, header_with_length(MICA_DATA, 0xFFFFFFF7u), true,
                      "mica_protocol_recv2(): Unable to reserve"},
        MalformedCase{"length_past_limit", true,
                      header_with_length(MICA_DATA, MICA_MAX_PAYLOAD + 1), true,
                      "mica_protocol_recv2(): Unable to reserve"},
        MalformedCase{"garbage_before_authenticating", false, std::string(9, '\xff'), true,
                      "mica_protocol_recv2(): Unable to reserve"},
        MalformedCase{"data_before_authenticating", false,
                      frame_bytes(MICA_REGISTER, 1, "") + frame_bytes(MICA_DATA, 1, "sneak"), false,
                      ""},
        MalformedCase{"wrong_code", false, frame_bytes(MICA_AUTHENTICATE, 0, ""), true, ""}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return info.param.name; });

/* A peer of another process is refused even with the right code. */
TEST_F(Server, PeerOfAnotherProcessIsRefused)
{
    seen.server = nullptr;
    seen.events.clear();
    std::string address = listen_on(server, record_connect);
    uint32_t code = RawPeer::code_of(address);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        /* Only system calls here: the parent has other threads. */
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path + 1, address.data(), 5);
        if (connect(fd, (struct sockaddr *)&a, sizeof(sa_family_t) + 6) != 0)
            _exit(2);
        /* The send may already fail: refused peers are closed at once. */
        mica_header h = {MICA_AUTHENTICATE, code, 0};
        (void)!send(fd, &h, sizeof h, MSG_NOSIGNAL);
        struct pollfd p = {fd, POLLIN, 0};
        char reply;
        if (poll(&p, 1, kPatienceMs) != 1)
            _exit(4);
        _exit(recv(fd, &reply, 1, 0) == 1 ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2 or 4: could not try";
    ASSERT_TRUE(wait_events(1));
    std::lock_guard<std::mutex> g(seen.mutex);
    EXPECT_EQ(seen.events[0], std::make_pair(address, 0));
}

/* Descriptors above 1023 (the limit of select) are served like any other. */
TEST_F(Server, ServesDescriptorsAbove1023)
{
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1200) {
        lim.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    std::vector<int> filler;
    for (int fd = dup(0); fd >= 0 && fd < 1100; fd = dup(0))
        filler.push_back(fd);
    auto a = client(), b = client();
    ASSERT_GT(a->fd(), 1023);
    subscribe(*a, 1);
    ASSERT_TRUE(b->send_frame(MICA_DATA, 1, "high"));
    expect_frame(*a, 1, "high");
    for (int fd : filler)
        close(fd);
}

/* A receiver that stops reading never holds the others back; after about a
 * second its queue is dropped, yet its byte stream stays made of whole frames. */
TEST_F(Server, StalledReceiverIsDroppedWithoutBlockingOthers)
{
    LogCapture log;
    auto sender = client(), good = client(), stalled = client();
    subscribe(*good, 1);
    subscribe(*stalled, 1);
    const int total = 1500;
    auto body = [](int seq) {
        std::string s(1000, (char)('a' + seq % 26));
        memcpy(s.data(), &seq, sizeof seq);
        return s;
    };
    std::atomic<int> good_got{0};
    // A case that fails while the reader waits shuts its socket down first.
    JoiningThread reader(
        [&] {
            for (int i = 0; i < total; ++i) {
                auto f = good->read_frame();
                if (!f || f->payload != body(i))
                    return;
                good_got = i + 1;
            }
        },
        [&] { shutdown(good->fd(), SHUT_RDWR); });
    for (int i = 0; i < total; ++i) {
        ASSERT_TRUE(sender->send_frame(MICA_DATA, 1, body(i)));
    }
    reader.join();
    EXPECT_EQ(good_got.load(), total);

    ASSERT_TRUE(log.wait_for("mica_server_thread: unsent timeout for socket"));
    ASSERT_TRUE(sender->send_frame(MICA_DATA, 1, "after the drop"));

    /* The stalled peer finds whole messages in their order, but not all of
     * them, and then the message sent after the drop. */
    int received = 0, last = -1;
    for (;;) {
        auto f = stalled->read_frame();
        ASSERT_TRUE(f.has_value()) << "after " << last;
        if (f->payload == "after the drop")
            break;
        int seq;
        ASSERT_GE(f->payload.size(), sizeof seq);
        memcpy(&seq, f->payload.data(), sizeof seq);
        ASSERT_GT(seq, last);
        ASSERT_LT(seq, total);
        ASSERT_EQ(f->payload, body(seq));
        last = seq;
        ++received;
    }
    EXPECT_GT(received, 0);
    EXPECT_LT(received, total);
}

/* A clock the tests set: the unsent queues' ages are read from it. */
std::atomic<timestamp> fake_now{1000000000000};

int fake_clock(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_MONOTONIC)
        return clock_gettime(id, ts);
    timestamp_to_timespec(ts, fake_now.load());
    return 0;
}

/* An acknowledgement for a client whose socket is full waits behind the rest of
 * the message under way, never cut into it, and the server goes on serving.
 * The clock stands still meanwhile: however slowly the machine lets the client
 * read, no queue grows old enough to be dropped, so only the order is tested. */
TEST_F(Server, AcknowledgementWaitsBehindAHalfSentMessage)
{
    timestamp_set_clock(fake_clock);
    struct ClockBack {
        ~ClockBack() { timestamp_set_clock(nullptr); }
    } clock_back;
    LogCapture log;
    auto full = client(), sender = client(), other = client();
    subscribe(*full, 1);
    subscribe(*other, 9);
    const std::string big(1 << 20, 'B'); // several times what a socket holds
    ASSERT_TRUE(sender->send_frame(MICA_DATA, 1, big));
    /* The registration must reach the server after it began passing the big
     * message on; sooner, its acknowledgement rightly goes first. */
    ASSERT_TRUE(log.wait_for("mica_server_thread: short send"));
    ASSERT_TRUE(full->send_frame(MICA_REGISTER, 2));
    /* The client reads while the others are served. */
    std::optional<Frame> first;
    std::thread reader([&] { first = full->read_frame(); });

    /* Meanwhile others are served as usual. */
    EXPECT_TRUE(sender->send_frame(MICA_DATA, 9, "meanwhile"));
    expect_frame(*other, 9, "meanwhile");

    reader.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(uint32_t(first->header.channel), 1u);
    EXPECT_TRUE(first->payload == big);
    expect_frame(*full, 2, "");
}

/* Codes come from the kernel's random source, not from random(). */
TEST_F(Server, CodesAreNotTheProcessPseudoRandomSequence)
{
    std::vector<uint32_t> sequence;
    srandom(1);
    for (int i = 0; i < 16; ++i)
        sequence.push_back((uint32_t)random());
    srandom(1);
    std::vector<uint32_t> codes;
    for (int i = 0; i < 16; ++i) {
        std::string address = listen_on(server);
        ASSERT_EQ(address.size(), 13u);
        uint32_t code = RawPeer::code_of(address);
        EXPECT_EQ(std::count(sequence.begin(), sequence.end(), code), 0);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), code), 0);
        codes.push_back(code);
    }
}

TEST_F(Server, DeleteLeavesNothingRunning)
{
    mica_server_delete(&server); // the fixture's; measure from a clean start
    int fds = open_descriptors(), threads = thread_baseline();
    server = mica_server_new();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(running_threads(), threads + 1);
    std::string unused = listen_on(server);
    auto a = client(), b = client();
    subscribe(*a, 1);
    ASSERT_EQ(mica_server_delete(&server), 0);
    EXPECT_EQ(server, nullptr);
    EXPECT_TRUE(a->closed_within(kPatienceMs));
    EXPECT_TRUE(b->closed_within(kPatienceMs));
    a.reset();
    b.reset();
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_TRUE(eventually([&] { return running_threads() == threads; }));
    EXPECT_EQ(mica_server_delete(&server), -1);
    EXPECT_EQ(mica_server_delete(nullptr), -1);
}

TEST(MicaServer, SingletonIsMadeOnce)
{
    mica_server *s = mica_server_singleton();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mica_server_singleton(), s);
    EXPECT_EQ(listen_on(s).size(), 13u);
}

/* ---- The send queue of one client, on a socket pair ---- */

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        timestamp_set_clock(fake_clock);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        mica_listener l = {1, 2, nullptr};
        ASSERT_NE(conn = connection_info_new(&l), nullptr);
    }
    void TearDown() override
    {
        connection_info_free(conn);
        close(fd[0]);
        close(fd[1]);
        timestamp_set_clock(nullptr);
    }

    /* Fills the socket towards the peer until nothing more goes in; the filler
     * bytes are a run of empty frames on channel 0. */
    void fill()
    {
        std::string empty = frame_bytes(MICA_DATA, 0, "");
        std::string block;
        for (int i = 0; i < 100; ++i)
            block += empty;
        while (send(fd[0], block.data(), block.size(), MSG_DONTWAIT) == (ssize_t)block.size()) {
        }
        /* Then byte by byte: pad_ bytes of a last filler frame went in. */
        pad_ = 0;
        while (send(fd[0], empty.data() + pad_ % empty.size(), 1, MSG_DONTWAIT) == 1)
            ++pad_;
        pad_ %= (int)empty.size();
    }

    /* Reads everything the peer can get now and returns the frames that are not
     * filler. The filler is known to be whole frames once padded. */
    std::vector<Frame> drain_frames()
    {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            raw_.append(buf, (size_t)n);
        std::vector<Frame> frames;
        size_t at = 0;
        while (raw_.size() - at >= MICA_HEADER_SIZE) {
            Frame f;
            memcpy(&f.header, raw_.data() + at, MICA_HEADER_SIZE);
            if (raw_.size() - at < MICA_HEADER_SIZE + f.header.length)
                break;
            f.payload = raw_.substr(at + MICA_HEADER_SIZE, f.header.length);
            at += MICA_HEADER_SIZE + f.header.length;
            if (f.header.channel != 0)
                frames.push_back(f);
        }
        raw_.erase(0, at);
        return frames;
    }

    uint32_t queued() { return (uint32_t)mbuf_size(&conn->unsent); }

    void deliver(uint32_t channel, const std::string &payload)
    {
        std::string bytes = frame_bytes(MICA_DATA, channel, payload);
        ASSERT_EQ(mica_deliver(fd[0], conn, bytes.data(), (uint32_t)bytes.size()), 0);
    }

    int fd[2];
    connection_info *conn = nullptr;
    std::string raw_;
    int pad_ = 0;
};

TEST_F(Queue, BlockedMessagesWaitAndGoOutInOrder)
{
    fill();
    /* pad_ bytes of a filler frame went in: its rest is the first queued data. */
    std::string empty = frame_bytes(MICA_DATA, 0, "");
    if (pad_ > 0) {
        ASSERT_EQ(mica_deliver(fd[0], conn, empty.data() + pad_, (uint32_t)(empty.size() - pad_)),
                  0);
    }
    deliver(1, "one");
    deliver(2, "two");
    EXPECT_EQ(queued(), pad_ > 0 ? 3u : 2u);
    EXPECT_EQ(conn->send_ok, 0);

    /* Room again: the queue goes first, then new messages directly. */
    std::vector<Frame> got = drain_frames();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(transmit_unsent(fd[0], conn), 0);
    EXPECT_EQ(conn->send_ok, 1);
    EXPECT_EQ(mbuf_capacity(&conn->unsent), 0); // storage released when empty
    deliver(3, "three");
    got = drain_frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, "one");
    EXPECT_EQ(got[1].payload, "two");
    EXPECT_EQ(got[2].payload, "three");
}

TEST_F(Queue, ShortSendQueuesTheRestAndCompletesIt)
{
    /* One message larger than the socket holds goes out in part at once. */
    std::string big(1 << 20, 'q');
    deliver(7, big);
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(((mica_unsent *)mbuf_access(&conn->unsent, 0))->partial, 1);
    std::vector<Frame> got;
    int64_t end = now_ms() + kPatienceMs;
    while (got.empty() && now_ms() < end) {
        transmit_unsent(fd[0], conn);
        got = drain_frames();
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].payload == big);
    EXPECT_EQ(queued(), 0u);
}

/* What the queue holds costs at most MICA_UNSENT_LIMIT_BYTES, each entry counted
 * with its records: a message that fills the bound exactly is queued behind the
 * others; one byte more drops them first (the clock stands still, so the time
 * limit plays no part). */
struct BoundCase {
    uint32_t over; // bytes by which the second message passes the bound
    bool dropped;
};

class QueueBound : public Queue, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(QueueBound, BoundInBytesDropsWhatWaits)
{
    const BoundCase c = GetParam();
    LogCapture log;
    fill();
    const uint32_t empty = MICA_HEADER_SIZE, cost = MICA_UNSENT_ENTRY_COST;
    /* With it, the empty message that follows costs the bound plus c.over. */
    deliver(1, std::string(MICA_UNSENT_LIMIT_BYTES - 2 * cost - empty - MICA_HEADER_SIZE + c.over,
                           'a'));
    deliver(2, "");
    if (!c.dropped) {
        EXPECT_EQ(queued(), 2u);
        EXPECT_EQ(conn->unsent_cost, (uint64_t)MICA_UNSENT_LIMIT_BYTES);
        EXPECT_EQ(log.count("unsent limit"), 0);
        return;
    }
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(conn->unsent_cost, (uint64_t)empty + cost);
    mica_header head;
    memcpy(&head, mbuf_begin(((mica_unsent *)mbuf_access(&conn->unsent, 0))->data), sizeof head);
    EXPECT_EQ(uint32_t(head.channel), 2u);
    EXPECT_TRUE(log.wait_for("mica_server_thread: unsent limit for socket " +
                             std::to_string(fd[0]) + ", discarding\n"));
    EXPECT_EQ(conn->send_ok, 0);
}

INSTANTIATE_TEST_SUITE_P(Bounds, QueueBound,
                         ::testing::Values(BoundCase{0, false}, BoundCase{1, true}));

/* A partly sent head stays through the drop, so the receiver still gets whole
 * frames: the rest of the large message, then what came after the drop. */
TEST_F(Queue, BoundInBytesKeepsAPartlySentHead)
{
    LogCapture log;
    const std::string big(1 << 20, 'q');
    deliver(7, big);
    ASSERT_EQ(queued(), 1u);
    ASSERT_EQ(((mica_unsent *)mbuf_access(&conn->unsent, 0))->partial, 1);
    uint64_t room = MICA_UNSENT_LIMIT_BYTES - conn->unsent_cost;
    deliver(8, std::string(room - MICA_UNSENT_ENTRY_COST - MICA_HEADER_SIZE, 'r'));
    EXPECT_EQ(queued(), 2u);
    deliver(9, "after the drop");
    ASSERT_EQ(queued(), 2u);
    EXPECT_TRUE(log.wait_for("mica_server_thread: unsent limit for socket"));

    std::vector<Frame> got;
    int64_t end = now_ms() + kPatienceMs;
    while (got.size() < 2 && now_ms() < end) {
        transmit_unsent(fd[0], conn);
        for (Frame &f : drain_frames())
            got.push_back(std::move(f));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(uint32_t(got[0].header.channel), 7u);
    EXPECT_TRUE(got[0].payload == big);
    EXPECT_EQ(got[1].payload, "after the drop");
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(conn->unsent_cost, 0u);
}

struct AgeCase {
    int64_t age_ns;
    bool head_partial;
    uint32_t left; // of 3 entries
};

class QueueAge : public Queue, public ::testing::WithParamInterface<AgeCase> {};

/* Only the head's age counts; past the limit everything goes but a partly sent
 * head, whose rest must still follow to keep the stream whole. */
TEST_P(QueueAge, OldQueueIsDropped)
{
    const AgeCase c = GetParam();
    fill();
    timestamp t0 = fake_now.load();
    for (int i = 0; i < 3; ++i) {
        mbuf *data = mbuf_new(1, 0);
        mbuf_concat(data, "xyz", 3);
        mica_unsent e = {(uint8_t)(i == 0 && c.head_partial), t0 + i * 1000000000LL, data};
        ASSERT_EQ(mbuf_push_back(&conn->unsent, mk_mref(&e, sizeof e)), 0);
    }
    fake_now = t0 + c.age_ns;
    EXPECT_EQ(transmit_unsent(fd[0], conn), (int)c.left);
    if (c.left > 0 && c.head_partial) {
        EXPECT_EQ(((mica_unsent *)mbuf_access(&conn->unsent, 0))->partial, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Ages, QueueAge,
                         ::testing::Values(AgeCase{0, false, 3}, AgeCase{1000999999, false, 3},
                                           AgeCase{1001000000, false, 0},
                                           AgeCase{1001000000, true, 1},
                                           AgeCase{1000999999, true, 3}));

} // namespace
