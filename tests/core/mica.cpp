// Bus clients through a real server: registration, the receive queue and its
// operations, callbacks on the client's thread, many clients at once, the
// monitored descriptor, failures of mica_new, loss of the server, and a clean
// shutdown. A hand-made fake server plays one that answers late or never.
#include "core/mica.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_hooks.h"
#include "core/mica_server.h"
#include "helper_thread.h"
#include "mica_test.h"

using namespace mica_test;

namespace {

mica *connect_to(const std::string &address)
{
    mstr name = {MSTR_CONST, 0, 0, (char *)address.c_str()};
    return mica_new(&name);
}

int send_text(mica *client, uint32_t channel, const std::string &text)
{
    Bytes payload(text);
    return mica_send(client, channel, &payload.b);
}

/* Payloads a callback received, for a test thread to wait on. */
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, std::string>> messages;
    std::vector<pthread_t> threads;

    static void take(mica *, uint32_t channel, mbuf *payload, void *data)
    {
        Inbox *inbox = (Inbox *)data;
        std::string text((const char *)mbuf_begin(payload), (size_t)mbuf_size(payload));
        std::lock_guard<std::mutex> g(inbox->mutex);
        inbox->messages.push_back({channel, text});
        inbox->threads.push_back(pthread_self());
        inbox->changed.notify_all();
    }

    bool wait_count(size_t n)
    {
        std::unique_lock<std::mutex> g(mutex);
        return changed.wait_for(g, std::chrono::milliseconds(kPatienceMs),
                                [&] { return messages.size() >= n; });
    }

    size_t size()
    {
        std::lock_guard<std::mutex> g(mutex);
        return messages.size();
    }
};

class Bus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(server = mica_server_new(), nullptr); }
    void TearDown() override
    {
        for (mica *&c : clients)
            if (c != nullptr) {
                EXPECT_EQ(mica_delete(&c), 0);
            }
        if (server != nullptr) {
            EXPECT_EQ(mica_server_delete(&server), 0);
        }
    }

    mica *client()
    {
        mica *c = connect_to(listen_on(server));
        EXPECT_NE(c, nullptr);
        clients.push_back(c);
        return c;
    }

    mica_server *server = nullptr;
    std::vector<mica *> clients;
};

TEST_F(Bus, ChannelZeroAndBadRecordsAreRefused)
{
    mica *a = client();
    EXPECT_EQ(mica_send(a, 0, nullptr), -1);
    EXPECT_EQ(mica_register(a, 0, nullptr, nullptr), -1);
    EXPECT_EQ(mica_unregister(a, 0), -1);

    mica *none = nullptr;
    EXPECT_EQ(mica_send(none, 1, nullptr), -1);
    EXPECT_EQ(mica_register(none, 1, nullptr, nullptr), -1);
    EXPECT_EQ(mica_unregister(none, 1), -1);
    EXPECT_EQ(mica_receive(none, 1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(mica_poll(none, 1, 0), -1);
    EXPECT_EQ(mica_flush(none, 1), -1);
    EXPECT_EQ(mica_monitor(none, 0, nullptr, nullptr), -1);
    EXPECT_EQ(mica_unmonitor(none, 0), -1);
    EXPECT_EQ(mica_clear_monitors(none), -1);
    EXPECT_EQ(mica_delete(&none), -1);
    EXPECT_EQ(mica_delete(nullptr), -1);
    alignas(16) uint32_t wrong[32] = {0x12345678};
    EXPECT_EQ(mica_send((mica *)wrong, 1, nullptr), -1);
}

// The receive thread delivers the server's acknowledgements. A busy machine
// may leave a new client's thread unrun for longer than a registration waits
// (1000 ms): the client is handed out only once its thread runs, so that a
// registration made at once is acknowledged all the same.
TEST_F(Bus, ARegistrationRightAfterTheClientIsMadeWaitsOnlyForTheServer)
{
    struct Late {
        Late()
        {
            mica_client_thread_begins = [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            };
        }
        ~Late() { mica_client_thread_begins = nullptr; }
    } late;
    mica *a = client();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(mica_register(a, 1, nullptr, nullptr), 0);
}

TEST_F(Bus, ReceiveQueueTakesByChannelInOrder)
{
    mica *a = client(), *b = client();
    ASSERT_EQ(mica_register(a, 1, nullptr, nullptr), 0);
    ASSERT_EQ(mica_register(a, 2, nullptr, nullptr), 0);
    ASSERT_EQ(send_text(b, 1, "first on 1"), 0);
    ASSERT_EQ(send_text(b, 2, "first on 2"), 0);
    ASSERT_EQ(send_text(b, 1, "second on 1"), 0);
    ASSERT_EQ(mica_send(b, 2, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return mica_poll(a, 0, 0) == 4; }));
    EXPECT_EQ(mica_poll(a, 1, 0), 2);
    EXPECT_EQ(mica_poll(a, 2, kPatienceMs), 2);
    EXPECT_EQ(mica_poll(a, 3, 0), 0);

    /* A channel's oldest skips older messages of others, which stay. */
    Bytes out;
    uint32_t channel = 0;
    ASSERT_EQ(mica_receive(a, 2, &out.b, &channel, 0), 0);
    EXPECT_EQ(out.str(), "first on 2");
    EXPECT_EQ(channel, 2u);
    ASSERT_EQ(mica_receive(a, 0, &out.b, &channel, 0), 0);
    EXPECT_EQ(out.str(), "first on 1");
    EXPECT_EQ(channel, 1u);

    /* A buffer that cannot hold the payload fails and the message stays. */
    uint8_t block[2 + 8];
    mbuf small = {MBUF_STACK, 1, 0, 2, _mbuf_init_buffer(block, 2, MBUF_STACK)};
    EXPECT_EQ(mica_receive(a, 1, &small, nullptr, 0), -1);
    mbuf broken = {0x1234, 1, 0, 0, nullptr};
    EXPECT_EQ(mica_receive(a, 1, &broken, nullptr, 0), -1);
    EXPECT_EQ(mica_poll(a, 1, 0), 1);
    ASSERT_EQ(mica_receive(a, 1, nullptr, nullptr, 0), 0);

    /* The empty message is still there; flushing counts what it removes. */
    EXPECT_EQ(mica_flush(a, 0), 1);
    int64_t start = now_ms();
    EXPECT_EQ(mica_receive(a, 0, &out.b, nullptr, 150), -1);
    EXPECT_GE(now_ms() - start, 140);
    EXPECT_EQ(mica_receive(a, 0, &out.b, nullptr, 0), -1);
}

TEST_F(Bus, UnregisterDiscardsTheChannelsMessages)
{
    mica *a = client(), *b = client();
    ASSERT_EQ(mica_register(a, 1, nullptr, nullptr), 0);
    ASSERT_EQ(mica_register(a, 2, nullptr, nullptr), 0);
    for (uint32_t ch : {1u, 1u, 2u, 1u}) {
        ASSERT_EQ(send_text(b, ch, "x"), 0);
    }
    ASSERT_TRUE(eventually([&] { return mica_poll(a, 0, 0) == 4; }));
    /* A channel never registered here: refused, and the others' messages stay. */
    EXPECT_EQ(mica_unregister(a, 5), -1);
    EXPECT_EQ(mica_poll(a, 0, 0), 4);
    EXPECT_EQ(mica_unregister(a, 1), 0);
    EXPECT_EQ(mica_poll(a, 0, 0), 1);
    EXPECT_EQ(mica_poll(a, 2, 0), 1);
    EXPECT_EQ(mica_unregister(a, 1), -1);

    /* The server no longer sends channel 1; it may be registered again. */
    ASSERT_EQ(send_text(b, 1, "gone"), 0);
    ASSERT_EQ(send_text(b, 2, "marker"), 0);
    Bytes out;
    ASSERT_EQ(mica_receive(a, 2, &out.b, nullptr, 0), 0);
    ASSERT_EQ(mica_receive(a, 2, &out.b, nullptr, kPatienceMs), 0);
    EXPECT_EQ(out.str(), "marker");
    EXPECT_EQ(mica_poll(a, 1, 0), 0);
    EXPECT_EQ(mica_register(a, 1, nullptr, nullptr), 0);
}

TEST_F(Bus, SecondRegistrationFailsAtOnceWithoutAskingTheServer)
{
    LogCapture log;
    mica *a = client();
    ASSERT_EQ(mica_register(a, 9, nullptr, nullptr), 0);
    int64_t start = now_ms();
    EXPECT_EQ(mica_register(a, 9, nullptr, nullptr), -1);
    EXPECT_LT(now_ms() - start, 500);
    /* The first registration still holds, and the server saw no repeat. */
    ASSERT_EQ(send_text(a, 9, "self"), 0);
    Bytes out;
    ASSERT_EQ(mica_receive(a, 9, &out.b, nullptr, kPatienceMs), 0);
    EXPECT_EQ(out.str(), "self");
    EXPECT_EQ(log.count("repeat registration"), 0);
}

struct Echo {
    uint32_t to;
};

void echo_back(mica *client, uint32_t, mbuf *payload, void *data)
{
    mica_send(client, ((Echo *)data)->to, payload);
}

TEST_F(Bus, CallbacksRunOnTheClientThreadAndMaySend)
{
    mica *a = client(), *b = client();
    Echo echo = {11};
    Inbox inbox;
    ASSERT_EQ(mica_register(a, 10, echo_back, &echo), 0);
    ASSERT_EQ(mica_register(a, 12, Inbox::take, &inbox), 0);
    ASSERT_EQ(mica_register(b, 11, nullptr, nullptr), 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send_text(b, 10, "ping " + std::to_string(i)), 0);
        ASSERT_EQ(send_text(b, 12, std::to_string(i)), 0);
    }
    Bytes out;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(mica_receive(b, 11, &out.b, nullptr, kPatienceMs), 0);
        EXPECT_EQ(out.str(), "ping " + std::to_string(i));
    }
    ASSERT_TRUE(inbox.wait_count(20));
    std::lock_guard<std::mutex> g(inbox.mutex);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(inbox.messages[i].second, std::to_string(i));
        EXPECT_TRUE(pthread_equal(inbox.threads[i], inbox.threads[0]));
        EXPECT_FALSE(pthread_equal(inbox.threads[i], pthread_self()));
    }
    EXPECT_EQ(mica_poll(a, 0, 0), 0); // nothing went to the queue
}

/* Messages that reach a channel right after its acknowledgement go to the
 * callback like every later one; none is left in a queue nobody reads. */
TEST_F(Bus, NoMessageIsStrandedBetweenAcknowledgementAndCallback)
{
    mica *a = client(), *flooder = client();
    ASSERT_EQ(mica_register(flooder, 20, nullptr, nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    /* A case that fails while the flood runs stops it before joining it. */
    JoiningThread flood(
        [&] {
            Bytes echo;
            for (uint32_t seq = 0; !stop; ++seq) {
                mbuf one = {MBUF_VARIABLE, 4, 1, 1, &seq};
                if (mica_send(flooder, 20, &one) != 0)
                    return;
                sent = (int)seq + 1;
                /* Keep at most 16 in flight, judged by the flooder's own copies. */
                if (seq >= 16 && mica_receive(flooder, 20, &echo.b, nullptr, kPatienceMs) != 0)
                    return;
            }
        },
        [&] { stop = true; });
    ASSERT_TRUE(eventually([&] { return sent.load() > 50; }));
    Inbox inbox;
    ASSERT_EQ(mica_register(a, 20, Inbox::take, &inbox), 0);
    ASSERT_TRUE(inbox.wait_count(50));
    stop = true;
    flood.join();
    int last = sent.load() - 1;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(inbox.mutex);
        uint32_t seq;
        memcpy(&seq, inbox.messages.back().second.data(), 4);
        return (int)seq == last;
    }));
    EXPECT_EQ(mica_poll(a, 20, 0), 0);
    std::lock_guard<std::mutex> g(inbox.mutex);
    uint32_t first;
    memcpy(&first, inbox.messages.front().second.data(), 4);
    for (size_t i = 0; i < inbox.messages.size(); ++i) {
        uint32_t seq;
        ASSERT_EQ(inbox.messages[i].second.size(), 4u);
        memcpy(&seq, inbox.messages[i].second.data(), 4);
        ASSERT_EQ(seq, first + i) << "gap after registration";
    }
}

/* Several clients send on one channel at once, each from its own thread; every
 * client gets every message whole, and each sender's messages in order. */
struct Member {
    mica *client = nullptr;
    int id = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    int own = 0; // own messages come back too: they pace the sending

    static void take(mica *, uint32_t, mbuf *payload, void *data)
    {
        Member *m = (Member *)data;
        std::string text((const char *)mbuf_begin(payload), (size_t)mbuf_size(payload));
        std::lock_guard<std::mutex> g(m->mutex);
        m->own += std::stoi(text) == m->id;
        m->messages.push_back(std::move(text));
        m->changed.notify_all();
    }

    template <typename Pred> bool wait(Pred pred)
    {
        std::unique_lock<std::mutex> g(mutex);
        return changed.wait_for(g, std::chrono::milliseconds(kPatienceMs), pred);
    }
};

TEST_F(Bus, ManyClientsAtOnceKeepEachSendersOrder)
{
    const int kClients = 6, kMessages = 300, kWindow = 16;
    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < kClients; ++i) {
        members.push_back(std::make_unique<Member>());
        Member *m = members.back().get();
        m->client = client();
        m->id = i;
        ASSERT_EQ(mica_register(m->client, 1, Member::take, m), 0);
    }
    auto payload = [](int id, int seq) {
        std::string s = std::to_string(id) + ":" + std::to_string(seq) + ":";
        s.append((size_t)(seq * 37 % 3000), (char)('A' + id));
        return s;
    };
    std::vector<std::thread> senders;
    for (auto &owned : members) {
        senders.emplace_back([&, m = owned.get()] {
            for (int seq = 0; seq < kMessages; ++seq) {
                if (!m->wait([&] { return m->own > seq - kWindow; }))
                    return;
                if (send_text(m->client, 1, payload(m->id, seq)) != 0)
                    return;
            }
        });
    }
    for (auto &t : senders)
        t.join();
    for (auto &m : members) {
        ASSERT_TRUE(m->wait([&] { return m->messages.size() >= kClients * kMessages; }));
        std::map<int, int> next;
        std::lock_guard<std::mutex> g(m->mutex);
        EXPECT_EQ(m->messages.size(), (size_t)(kClients * kMessages));
        for (auto &text : m->messages) {
            int id = std::stoi(text);
            int seq = next[id]++;
            ASSERT_EQ(text, payload(id, seq)) << "receiver " << m->id;
        }
    }
}

/* Counts the bytes of the messages a callback got, keeping none of them. */
struct Tally {
    std::atomic<int> messages{0};
    std::atomic<int64_t> bytes{0};

    static void take(mica *, uint32_t, mbuf *payload, void *data)
    {
        Tally *t = (Tally *)data;
        t->bytes += mbuf_size(payload);
        t->messages++;
    }
};

/* One large message passes the server's and the client's read-ahead and the
 * client's payload buffer; once it is through, all of them give its memory
 * back instead of keeping it for good. */
TEST_F(Bus, ALargeMessageDoesNotKeepItsMemory)
{
#ifdef VQX_ALLOCATOR_HOOKS
    mica *a = client(), *b = client();
    Tally tally;
    ASSERT_EQ(mica_register(a, 5, Tally::take, &tally), 0);
    const uint32_t large = 8u << 20;
    size_t before = allocator_hooks::allocated_bytes();
    {
        mbuf *payload = mbuf_new(1, large);
        ASSERT_NE(payload, nullptr);
        ASSERT_EQ(mbuf_fill(payload, 0, large, 'L'), 0);
        ASSERT_EQ(mica_send(b, 5, payload), 0);
        mbuf_delete(&payload);
    }
    ASSERT_TRUE(eventually([&] { return tally.messages.load() == 1; }));
    EXPECT_EQ(tally.bytes.load(), (int64_t)large);
    /* A small message after it: both threads have moved past the large one. */
    ASSERT_EQ(send_text(b, 5, "small"), 0);
    ASSERT_TRUE(eventually([&] { return tally.messages.load() == 2; }));
    ptrdiff_t kept = (ptrdiff_t)allocator_hooks::allocated_bytes() - (ptrdiff_t)before;
    EXPECT_LT(kept, (ptrdiff_t)(1u << 20)) << "bytes still held after the message";
#else
    GTEST_SKIP() << "needs the allocator of a sanitizer build";
#endif
}

struct Watch {
    std::atomic<int> calls{0};
    std::atomic<short> revents{0};
    std::atomic<int> fd{-1};
};

void on_ready(mica *, struct pollfd fd, void *data)
{
    Watch *w = (Watch *)data;
    uint64_t value;
    if (read(fd.fd, &value, sizeof value) < 0)
        return;
    w->fd = fd.fd;
    w->revents = fd.revents;
    w->calls++;
}

TEST_F(Bus, MonitoredDescriptorCallsBack)
{
    mica *a = client(), *b = client();
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    Watch watch;
    uint64_t one = 1;
    ASSERT_EQ(mica_monitor(a, efd, on_ready, &watch), 0);
    ASSERT_EQ(write(efd, &one, sizeof one), 8);
    ASSERT_TRUE(eventually([&] { return watch.calls.load() == 1; }));
    EXPECT_EQ(watch.fd.load(), efd);
    EXPECT_TRUE(watch.revents.load() & POLLIN);

    /* Refused changes leave the watching as it was. */
    EXPECT_EQ(mica_monitor(a, -1, on_ready, &watch), -1);
    EXPECT_EQ(mica_monitor(a, efd, nullptr, &watch), -1);
    ASSERT_EQ(write(efd, &one, sizeof one), 8);
    ASSERT_TRUE(eventually([&] { return watch.calls.load() == 2; }));

    /* Cleared: an event goes unnoticed, while messages still flow. */
    EXPECT_EQ(mica_unmonitor(a, 12345), 0);
    ASSERT_EQ(write(efd, &one, sizeof one), 8);
    Inbox inbox;
    ASSERT_EQ(mica_register(a, 3, Inbox::take, &inbox), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send_text(b, 3, "tick"), 0);
        ASSERT_TRUE(inbox.wait_count((size_t)i + 1));
    }
    EXPECT_EQ(watch.calls.load(), 2);
    EXPECT_EQ(mica_clear_monitors(a), 0);
    close(efd);
}

/* A new descriptor replaces the watched one, also while the thread waits on the
 * old one: an event of the old one never reaches the new callback, which sees
 * the new descriptor's events only. */
TEST_F(Bus, ReplacedWatchedDescriptorIsNoLongerServed)
{
    mica *a = client();
    int first = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int second = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    uint64_t one = 1;
    Watch old_watch, new_watch;
    ASSERT_EQ(mica_monitor(a, first, on_ready, &old_watch), 0);
    ASSERT_EQ(write(first, &one, sizeof one), 8);
    ASSERT_TRUE(eventually([&] { return old_watch.calls.load() == 1; }));

    /* The thread is back waiting on the first descriptor when it is replaced
     * (given a moment to get there); the first one's event then ends that wait. */
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(mica_monitor(a, second, on_ready, &new_watch), 0);
    ASSERT_EQ(write(first, &one, sizeof one), 8);
    ASSERT_EQ(write(second, &one, sizeof one), 8);
    ASSERT_TRUE(eventually([&] { return new_watch.calls.load() >= 1; }));
    EXPECT_EQ(new_watch.fd.load(), second);
    EXPECT_EQ(new_watch.calls.load(), 1);
    EXPECT_EQ(old_watch.calls.load(), 1);

    ASSERT_EQ(write(second, &one, sizeof one), 8);
    ASSERT_TRUE(eventually([&] { return new_watch.calls.load() == 2; }));
    EXPECT_EQ(new_watch.fd.load(), second);
    EXPECT_EQ(old_watch.calls.load(), 1);
    uint64_t value;
    EXPECT_EQ(read(first, &value, sizeof value), 8); // never taken by a callback
    EXPECT_EQ(mica_clear_monitors(a), 0);
    close(first);
    close(second);
}

/* Records the events of a watched pipe and takes what it reports: a byte of
 * data, or a hang-up, which ends the watching, as an owner must. */
void on_pipe_event(mica *client, struct pollfd fd, void *data)
{
    Watch *w = (Watch *)data;
    w->revents = fd.revents;
    w->calls++;
    char c;
    if ((fd.revents & POLLIN) && read(fd.fd, &c, 1) != 1)
        mica_clear_monitors(client);
    if (fd.revents & (POLLHUP | POLLERR | POLLNVAL))
        mica_clear_monitors(client);
}

TEST_F(Bus, MonitoredEventsLeaveDataUnreadButReportHangUp)
{
    mica *a = client();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Watch watch;
    ASSERT_EQ(mica_monitor(a, p[0], on_pipe_event, &watch), 0);
    ASSERT_EQ(mica_monitor_events(a, 0), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    /* Readable for several passes of the receive thread (one every 100 ms at
     * the latest): with no events asked for, nobody is called. */
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(watch.calls.load(), 0);

    /* Asked for again: the waiting data is reported. */
    ASSERT_EQ(mica_monitor_events(a, POLLIN), 0);
    ASSERT_TRUE(eventually([&] { return watch.calls.load() > 0; }));
    EXPECT_TRUE(watch.revents.load() & POLLIN);

    /* A new watch asks for the default events; a hang-up comes through a mask
     * of none. */
    ASSERT_EQ(mica_monitor(a, p[0], on_pipe_event, &watch), 0);
    ASSERT_EQ(mica_monitor_events(a, 0), 0);
    watch.calls = 0;
    close(p[1]);
    ASSERT_TRUE(eventually([&] { return watch.calls.load() == 1; }));
    EXPECT_TRUE(watch.revents.load() & POLLHUP);
    EXPECT_EQ(mica_monitor_events(nullptr, 0), -1);
    close(p[0]);
}

/* A stream of messages on a client that also watches a descriptor: the first
 * message's callback holds the thread until every message of the stream waits
 * for it, then makes the descriptor ready; the watch notes how many messages
 * had been handled when it was served. */
struct Stream {
    int ready = -1; /* the watched eventfd */
    std::mutex mutex;
    std::condition_variable changed;
    bool all_waiting = false;
    std::atomic<int> handled{0};
    std::atomic<int> handled_when_served{-1};

    static void message(mica *, uint32_t, mbuf *, void *data)
    {
        Stream *s = (Stream *)data;
        if (s->handled == 0) {
            std::unique_lock<std::mutex> g(s->mutex);
            s->changed.wait_for(g, std::chrono::milliseconds(kPatienceMs),
                                [s] { return s->all_waiting; });
            uint64_t one = 1;
            EXPECT_EQ(write(s->ready, &one, sizeof one), 8);
        }
        s->handled++;
    }

    static void served(mica *, struct pollfd fd, void *data)
    {
        Stream *s = (Stream *)data;
        uint64_t value;
        if (read(fd.fd, &value, sizeof value) == 8 && s->handled_when_served < 0)
            s->handled_when_served = s->handled.load();
    }
};

/* A watched descriptor that becomes ready waits for the message being handled
 * and at most one more, however many wait behind them: callbacks may be slow
 * (a worker's handler running a tool), and a stream of them must not hold the
 * descriptor's events back for a batch of messages. */
TEST_F(Bus, AWatchedDescriptorIsServedBetweenTwoMessages)
{
    constexpr int kMessages = 100;
    mica *a = client(), *b = client(), *witness = client();
    Stream stream;
    stream.ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stream.ready, 0);
    ASSERT_EQ(mica_register(a, 3, Stream::message, &stream), 0);
    ASSERT_EQ(mica_register(witness, 3, nullptr, nullptr), 0);
    ASSERT_EQ(mica_monitor(a, stream.ready, Stream::served, &stream), 0);
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(send_text(b, 3, "tick"), 0);
    /* The server passes each message to all its receivers in one step: once
     * the witness holds them all, the rest wait for a's thread. */
    ASSERT_TRUE(eventually([&] { return mica_poll(witness, 3, 0) == kMessages; }));
    {
        std::lock_guard<std::mutex> g(stream.mutex);
        stream.all_waiting = true;
    }
    stream.changed.notify_all();
    ASSERT_TRUE(eventually([&] { return stream.handled_when_served.load() >= 0; }));
    EXPECT_LE(stream.handled_when_served.load(), 2);
    ASSERT_TRUE(eventually([&] { return stream.handled.load() == kMessages; }));
    EXPECT_EQ(mica_clear_monitors(a), 0);
    close(stream.ready);
}

/* A fake server: a listener that answers the code (or never does) and records
 * what the client sends, but never acknowledges a registration. */
class FakeServer {
public:
    explicit FakeServer(bool answer) : answer_(answer)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        socklen_t len = sizeof a;
        bind(listener_, (struct sockaddr *)&a, sizeof(sa_family_t));
        getsockname(listener_, (struct sockaddr *)&a, &len);
        listen(listener_, 1);
        address_ = std::string(a.sun_path + 1, 5) + "0badc0de";
        if (answer_)
            thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer()
    {
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    const std::string &address() const { return address_; }

    /* Waits until n frames came in. */
    std::vector<mica_header> frames(size_t n)
    {
        std::unique_lock<std::mutex> g(mutex_);
        changed_.wait_for(g, std::chrono::milliseconds(kPatienceMs),
                          [&] { return frames_.size() >= n; });
        return frames_;
    }

private:
    void serve()
    {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        mica_header h;
        bool first = true;
        while (recv(fd, &h, sizeof h, MSG_WAITALL) == (ssize_t)sizeof h) {
            if (first && send(fd, "", 1, MSG_NOSIGNAL) != 1)
                break;
            first = false;
            std::lock_guard<std::mutex> g(mutex_);
            frames_.push_back(h);
            changed_.notify_all();
        }
        close(fd);
    }

    bool answer_;
    int listener_;
    std::string address_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<mica_header> frames_;
};

TEST(MicaClient, UnacknowledgedRegistrationIsWithdrawn)
{
    FakeServer fake(true);
    mica *a = connect_to(fake.address());
    ASSERT_NE(a, nullptr);
    int64_t start = now_ms();
    EXPECT_EQ(mica_register(a, 33, nullptr, nullptr), -1);
    EXPECT_GE(now_ms() - start, 900);
    /* Withdrawn: the client asked the server to forget it, and the channel
     * counts as unregistered here. */
    std::vector<mica_header> got = fake.frames(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(uint32_t(got[0].type), MICA_AUTHENTICATE);
    EXPECT_EQ(uint32_t(got[0].channel), 0x0badc0deu);
    EXPECT_EQ(uint32_t(got[1].type), MICA_REGISTER);
    EXPECT_EQ(uint32_t(got[2].type), MICA_UNREGISTER);
    EXPECT_EQ(uint32_t(got[2].channel), 33u);
    /* Unregistering it again, or a channel never registered, asks the server
     * nothing: the next frame it gets is the data sent after. */
    EXPECT_EQ(mica_unregister(a, 33), -1);
    EXPECT_EQ(mica_unregister(a, 34), -1);
    ASSERT_EQ(mica_send(a, 35, nullptr), 0);
    got = fake.frames(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(uint32_t(got[3].type), MICA_DATA);
    EXPECT_EQ(uint32_t(got[3].channel), 35u);
    EXPECT_EQ(mica_delete(&a), 0);
}

struct NewCase {
    const char *name;
    std::string (*address)(mica_server *server);
};

class NewFails : public ::testing::TestWithParam<NewCase> {};

TEST_P(NewFails, ReturnsNoneAndLeavesNothingOpen)
{
    const NewCase &c = GetParam();
    mica_auth_timeout_ms = 300;
    int fds = open_descriptors();
    mica_server *server = mica_server_new();
    ASSERT_NE(server, nullptr);
    std::string address = c.address(server);
    int64_t start = now_ms();
    EXPECT_EQ(connect_to(address), nullptr);
    EXPECT_LT(now_ms() - start, kPatienceMs);
    EXPECT_EQ(mica_server_delete(&server), 0);
    EXPECT_EQ(open_descriptors(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewFails,
    ::testing::Values(
        NewCase{"short_name", [](mica_server *) { return std::string("12345"); }},
        NewCase{"long_name", [](mica_server *s) { return listen_on(s) + "0"; }},
        NewCase{"not_hexadecimal", [](mica_server *) { return std::string("zzzzz12345678"); }},
        NewCase{"no_listener",
                [](mica_server *s) {
                    std::string a = listen_on(s);
                    mstr name = {MSTR_CONST, 0, 0, (char *)a.c_str()};
                    mica_server_ignore(s, &name);
                    return a;
                }},
        NewCase{"wrong_code",
                [](mica_server *s) {
                    std::string a = listen_on(s);
                    a[12] = a[12] == '0' ? '1' : '0';
                    return a;
                }}),
    [](const ::testing::TestParamInfo<NewCase> &info) { return info.param.name; });

// A refused code ends the connection: mica_new fails at once, not at the end of
// the wait for the answer, whatever errno an earlier call left behind.
TEST(MicaClient, NewFailsAtOnceOnAWrongCode)
{
    mica_auth_timeout_ms = 3 * kPatienceMs;
    mica_server *server = mica_server_new();
    ASSERT_NE(server, nullptr);
    std::string address = listen_on(server);
    address[12] = address[12] == '0' ? '1' : '0';
    int64_t start = now_ms();
    errno = EAGAIN;
    EXPECT_EQ(connect_to(address), nullptr);
    EXPECT_LT(now_ms() - start, kPatienceMs);
    EXPECT_EQ(mica_server_delete(&server), 0);
}

TEST(MicaClient, NewGivesUpOnASilentServer)
{
    mica_auth_timeout_ms = 300;
    FakeServer silent(false);
    int fds = open_descriptors();
    int64_t start = now_ms();
    EXPECT_EQ(connect_to(silent.address()), nullptr);
    EXPECT_GE(now_ms() - start, 290);
    EXPECT_LT(now_ms() - start, kPatienceMs);
    EXPECT_EQ(open_descriptors(), fds);
}

/* After the loss of the server the queue stays available, and every wait lasts
 * its time-out as before: a worker that paces itself with mica_poll(..., 100)
 * must not spin a core. */
TEST_F(Bus, LossOfTheServerKeepsTheQueueAndTheTimeOuts)
{
    LogCapture log;
    mica *a = client(), *b = client();
    ASSERT_EQ(mica_register(a, 3, nullptr, nullptr), 0);
    ASSERT_EQ(send_text(b, 3, "kept"), 0);
    ASSERT_EQ(mica_poll(a, 3, kPatienceMs), 1);
    ASSERT_EQ(mica_server_delete(&server), 0);
    ASSERT_TRUE(log.wait_for("mica_client_thread: socket has shutdown", kPatienceMs, 2));

    Bytes out;
    ASSERT_EQ(mica_poll(a, 3, kPatienceMs), 1);
    ASSERT_EQ(mica_receive(a, 3, &out.b, nullptr, kPatienceMs), 0);
    EXPECT_EQ(out.str(), "kept");
    EXPECT_EQ(send_text(a, 3, "nobody"), -1);

    struct Wait {
        const char *name;
        std::function<int()> call;
        int timeout_ms;
        int result;
    };
    const Wait waits[] = {
        {"mica_poll", [&] { return mica_poll(a, 3, 100); }, 100, 0},
        {"mica_poll any", [&] { return mica_poll(a, 0, 150); }, 150, 0},
        {"mica_receive", [&] { return mica_receive(a, 3, &out.b, nullptr, 100); }, 100, -1},
        {"mica_register", [&] { return mica_register(a, 4, nullptr, nullptr); }, 1000, -1},
    };
    for (const Wait &w : waits) {
        int64_t start = now_ms();
        EXPECT_EQ(w.call(), w.result) << w.name;
        int64_t waited = now_ms() - start;
        EXPECT_GE(waited, w.timeout_ms * 9 / 10) << w.name;
        EXPECT_LT(waited, kPatienceMs) << w.name;
    }
}

void delete_self(mica *client, uint32_t, mbuf *, void *data)
{
    mica *self = client;
    ((std::atomic<int> *)data)->store(mica_delete(&self));
}

TEST(MicaClient, ShutdownLeavesNothingRunning)
{
    int fds = open_descriptors(), threads = thread_baseline();
    {
        mica_server *server = mica_server_new();
        ASSERT_NE(server, nullptr);
        mica *a = connect_to(listen_on(server)), *b = connect_to(listen_on(server));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(running_threads(), threads + 3);
        std::atomic<int> self_delete{1};
        ASSERT_EQ(mica_register(a, 1, nullptr, nullptr), 0);
        ASSERT_EQ(mica_register(b, 2, delete_self, &self_delete), 0);
        ASSERT_EQ(send_text(b, 1, "left queued"), 0);
        ASSERT_EQ(send_text(a, 2, "try"), 0);
        ASSERT_TRUE(eventually([&] { return self_delete.load() != 1; }));
        EXPECT_EQ(self_delete.load(), -1); // not from its own thread
        ASSERT_EQ(mica_poll(a, 1, kPatienceMs), 1);
        EXPECT_EQ(mica_delete(&a), 0);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(mica_delete(&b), 0);
        EXPECT_EQ(mica_server_delete(&server), 0);
    }
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_TRUE(eventually([&] { return running_threads() == threads; }));
}

TEST(MicaClient, SingletonTalksToItself)
{
    mica *a = mica_singleton();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(mica_singleton(), a);
    ASSERT_EQ(mica_register(a, 200, nullptr, nullptr), 0);
    ASSERT_EQ(send_text(a, 200, "\x05"), 0);
    Bytes out;
    ASSERT_EQ(mica_receive(a, 200, &out.b, nullptr, kPatienceMs), 0);
    EXPECT_EQ(out.str(), "\x05");
}

} // namespace
