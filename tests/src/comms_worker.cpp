// The transport worker framework against a recording test worker: a table of
// states and signals -- which handlers run (enter, leave, the signalled slot),
// the reply and the channel it comes on, the status reports (one per change,
// none without), unknown signals and empty cells, a state out of range, the
// status frame signal, the data channel's refusal and its report of what was
// written, and the timer path.
#include "src/comms_worker.h"

#include "helpers.h"
#include "core/mica_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t B = 1300; // the test worker's block
constexpr uint32_t T = 2300;
constexpr int kWaitMs = 5000;

// What the worker's handlers did, in order ("enable@4", "enter@5", ...).
std::mutex record_mutex;
std::vector<std::string> records;

void record(const std::string &what)
{
    std::lock_guard<std::mutex> g(record_mutex);
    records.push_back(what);
}

std::vector<std::string> take_records()
{
    std::lock_guard<std::mutex> g(record_mutex);
    std::vector<std::string> r;
    r.swap(records);
    return r;
}

const char *const kSlotNames[COMMS_SLOT_COUNT] = {
    "enter",  "leave",   "reset",      "start",    "stop",      "configure",
    "cancel", "enable", "disable", "disconnect", "activate", "deactivate",
};

// Where each handler takes the worker (none: it stays). Enter of 5 carries
// the change on to 6, as an enter handler may.
constexpr uint32_t NONE = 99;
uint32_t target(uint32_t state, uint32_t slot)
{
    if (state == COMMS_IDLE && slot == COMMS_SLOT_ENABLE)
        return COMMS_DISCONNECTED;
    if (state == COMMS_DISCONNECTED && slot == COMMS_SLOT_ENTER)
        return COMMS_CONNECTED;
    if (state == COMMS_CONNECTED && slot == COMMS_SLOT_ACTIVATE)
        return COMMS_ACTIVE;
    if (state == COMMS_ACTIVE && slot == COMMS_SLOT_DEACTIVATE)
        return COMMS_CONNECTED;
    return NONE;
}

template <uint32_t Slot> void handler(CommsWorker *w)
{
    uint32_t state = w->state;
    record(std::string(kSlotNames[Slot]) + "@" + std::to_string(state));
    if (target(state, Slot) != NONE)
        changeState(w, target(state, Slot));
}

// States 4 to 8 have enter and leave handlers; the signalled cells exist only
// where the table above moves the worker, plus disconnect in 6 (which stays).
constexpr CommsHandler E = handler<COMMS_SLOT_ENTER>;
constexpr CommsHandler L = handler<COMMS_SLOT_LEAVE>;
const CommsHandlerTable kTable = {
    {}, {}, {}, {},
    /* 4 */ {E, L, nullptr, nullptr, nullptr, nullptr, nullptr, handler<COMMS_SLOT_ENABLE>},
    /* 5 */ {E, L},
    /* 6 */
    {E, L, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     handler<COMMS_SLOT_DISCONNECT>, handler<COMMS_SLOT_ACTIVATE>},
    /* 7 */ {E, L},
    /* 8 */
    {E, L, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     handler<COMMS_SLOT_DEACTIVATE>},
};

size_t recording_send(CommsWorker *w, const uint8_t *data, size_t length)
{
    record("send@" + std::to_string(w->state) + ":" + hex_text({data, data + length}));
    return length > 2 ? length - 2 : length; // blocks above 2 bytes lose 2
}

void recording_timeout(CommsWorker *w, mtimer_handle *fired)
{
    record("timeout@" + std::to_string(w->state) + ":" +
           std::to_string(reinterpret_cast<uintptr_t>(fired)));
}

const CommsWorkerType kType = {B, T, 1, &kTable, recording_send, recording_timeout, nullptr};

// A timeout that takes 20 ms, as a worker's check that runs a slow tool.
void slow_timeout(CommsWorker *w, mtimer_handle *fired)
{
    recording_timeout(w, fired);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

const CommsWorkerType kSlowTimeoutType = {B,       T, 1, &kTable, recording_send, slow_timeout,
                                          nullptr};

// A bus of its own with the test worker on it and a client playing the proxy.
class Worker : public ::testing::Test {
protected:
    void start(uint32_t initial, const CommsWorkerType *type = &kType)
    {
        server_ = mica_server_new();
        ASSERT_NE(server_, nullptr);
        timers_ = mtimer_new();
        mstr name = {MSTR_HEAP, 0, 0, nullptr};
        ASSERT_EQ(mica_server_listen(server_, &name, nullptr), 0);
        ASSERT_EQ(comms_worker_start(&worker_, type, &name, timers_, initial), 0);
        ASSERT_EQ(mica_server_listen(server_, &name, nullptr), 0);
        proxy_ = mica_new(&name);
        mstr_destroy(&name);
        ASSERT_NE(proxy_, nullptr);
        for (uint32_t ch : {B, B + COMMS_CH_RECEIVED, T})
            ASSERT_EQ(mica_register(proxy_, ch, nullptr, nullptr), 0);
        take_records();
    }

    void TearDown() override
    {
        if (timers_ != nullptr)
            mtimer_delete(&timers_);
        mica_delete(&proxy_);
        comms_worker_stop(&worker_);
        mica_server_delete(&server_);
    }

    void send(uint32_t channel, const std::vector<uint8_t> &bytes)
    {
        mbuf payload = {MBUF_BUFFER, 1, (uint32_t)bytes.size(), (uint32_t)bytes.size(),
                        const_cast<uint8_t *>(bytes.data())};
        ASSERT_EQ(mica_send(proxy_, channel, bytes.empty() ? nullptr : &payload), 0);
    }

    // The next message on a channel, if one comes within ms.
    std::optional<std::vector<uint8_t>> next(uint32_t channel, int ms = kWaitMs)
    {
        mbuf out = {MBUF_HEAP, 1, 0, 0, nullptr};
        std::optional<std::vector<uint8_t>> got;
        if (mica_receive(proxy_, channel, &out, nullptr, ms) == 0) {
            uint8_t *p = (uint8_t *)mbuf_begin(&out);
            got = std::vector<uint8_t>(p, p + mbuf_size(&out));
        }
        mbuf_destroy(&out);
        return got;
    }

    // Everything reported on T so far (the worker has answered on B by now,
    // and it reports before it answers).
    std::vector<uint8_t> reports()
    {
        std::vector<uint8_t> r;
        while (auto m = next(T, 0))
            r.insert(r.end(), m->begin(), m->end());
        return r;
    }

    mica_server *server_ = nullptr;
    mtimer *timers_ = nullptr;
    mica *proxy_ = nullptr;
    CommsWorker worker_ = {};
};

struct SignalCase {
    const char *name;
    uint32_t initial;
    std::vector<uint8_t> signal; // on B+1
    int reply;                   // the reply byte on B; -1: none comes
    std::vector<std::string> ran;
    std::vector<uint8_t> reported; // on T
    const char *logged;            // nullptr: nothing in particular
};

class Signals : public Worker, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, RunTheirCellAndAnswer)
{
    const SignalCase &c = GetParam();
    start(c.initial);
    LogCapture log;
    send(B + COMMS_CH_SIGNAL, c.signal);
    if (c.reply < 0) {
        // No answer: the next one on B belongs to a get-state sent after it.
        send(B + COMMS_CH_SIGNAL, {});
        auto r = next(B);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, std::vector<uint8_t>{(uint8_t)worker_.state});
    } else {
        auto r = next(B);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, std::vector<uint8_t>{(uint8_t)c.reply});
    }
    EXPECT_EQ(take_records(), c.ran);
    EXPECT_EQ(reports(), c.reported);
    EXPECT_FALSE(next(B, 50).has_value()); // one answer per signal
    EXPECT_FALSE(next(B + COMMS_CH_RECEIVED, 0).has_value());
    if (c.logged != nullptr) {
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

using S = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

INSTANTIATE_TEST_SUITE_P(
    CommsWorker, Signals,
    ::testing::Values(
        SignalCase{"GetState", COMMS_IDLE, {}, 4, {}, {}, nullptr},
        SignalCase{"IsConfigurableAnswersTheConstant", COMMS_IDLE, {50}, 1, {}, {}, nullptr},
        SignalCase{"EnableLeavesEntersAndReportsOnce",
                   COMMS_IDLE,
                   {105},
                   6,
                   S{"enable@4", "leave@4", "enter@5", "leave@5", "enter@6"},
                   Bytes{6},
                   "State change: 5 -> 6"},
        SignalCase{"AHandlerThatStaysReportsNothing",
                   COMMS_CONNECTED,
                   {107},
                   6,
                   S{"disconnect@6"},
                   {},
                   nullptr},
        SignalCase{"ActivateFromConnected", COMMS_CONNECTED, {108}, 8,
                   S{"activate@6", "leave@6", "enter@8"}, Bytes{8}, "State change: 6 -> 8"},
        SignalCase{"AnEmptyCellIsLogged", COMMS_CONNECTED, {105}, 6, {}, {},
                   "Unhandled signal 105 in state 6"},
        SignalCase{"AnUnknownCodeIsLogged", COMMS_IDLE, {77}, 4, {}, {},
                   "Unhandled signal 77 in state 4"},
        SignalCase{"GetConfigIsUnknownWithoutAHandler", COMMS_IDLE, {51}, 4, {}, {},
                   "Unhandled signal 51 in state 4"},
        SignalCase{"ResetBelowTheSlotsIsUnhandled", COMMS_IDLE, {100}, 4, {}, {},
                   "Unhandled signal 100 in state 4"},
        SignalCase{"CodesPastTheSlotsAreUnknown", COMMS_ACTIVE, {110}, 8, {}, {},
                   "Unhandled signal 110 in state 8"},
        SignalCase{"AStateOutOfRangeAnswersItself", 12, {105}, 12, {}, {},
                   "Signal received in invalid state 12"},
        SignalCase{"GetStateOutOfRange", 12, {}, 12, {}, {}, nullptr},
        SignalCase{"StatusFrameWhileConnectedIsSentUnanswered", COMMS_CONNECTED,
                   {60, 0x01, 0x40}, -1, S{"send@6:0140"}, {}, nullptr},
        SignalCase{"StatusFrameWhilePendingIsSentUnanswered", COMMS_PENDING, {60, 0xAB}, -1,
                   S{"send@7:AB"}, {}, nullptr},
        SignalCase{"StatusFrameWhileActiveIsDropped", COMMS_ACTIVE, {60, 0x01}, -1, {}, {},
                   nullptr},
        SignalCase{"StatusFrameWhileIdleIsDropped", COMMS_IDLE, {60, 0x01}, -1, {}, {},
                   nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

uint32_t written_reply(const std::vector<uint8_t> &r)
{
    uint32_t n = 0xFFFFFFFF;
    if (r.size() == sizeof n)
        memcpy(&n, r.data(), sizeof n);
    return n;
}

// Host bytes go only to the link the reader has taken (active): a connected or
// pending link is a host that connected since and is not yet taken, and an
// answer sent late for the host before it must not reach it.
TEST_F(Worker, DataIsRefusedOutsideTheActiveLinkAndItsWrittenCountAnswered)
{
    start(COMMS_IDLE);
    LogCapture log;
    send(B + COMMS_CH_SEND, {1, 2, 3});
    auto r = next(B);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(written_reply(*r), 0u);
    EXPECT_TRUE(take_records().empty());
    EXPECT_NE(log.text().find("data send not valid in state: 4"), std::string::npos);

    for (uint32_t state : {COMMS_CONNECTED, COMMS_PENDING, COMMS_ACTIVE}) {
        send(B + COMMS_CH_SIGNAL, {}); // the worker's thread owns the state
        ASSERT_TRUE(next(B).has_value());
        worker_.state = state;
        send(B + COMMS_CH_SEND, {1, 2, 3});
        r = next(B);
        ASSERT_TRUE(r.has_value());
        if (state == COMMS_ACTIVE) {
            EXPECT_EQ(written_reply(*r), 1u); // the test send loses two bytes
            EXPECT_EQ(take_records(), S{"send@" + std::to_string(state) + ":010203"});
        } else {
            EXPECT_EQ(written_reply(*r), 0u) << "state " << state;
            EXPECT_TRUE(take_records().empty()) << "state " << state;
            EXPECT_NE(log.text().find("data send not valid in state: " + std::to_string(state)),
                      std::string::npos);
        }
    }
    send(B + COMMS_CH_SEND, {});
    r = next(B);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(written_reply(*r), 0u);
    EXPECT_TRUE(take_records().empty());
}

TEST_F(Worker, ATimerFiresOnTheWorkersThreadWithItsHandle)
{
    start(COMMS_IDLE);
    mtimer_handle handle = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(comms_worker_schedule(&worker_, &handle, 10, 0), 0);
    std::vector<std::string> got;
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = take_records();
    }
    EXPECT_EQ(got, S{"timeout@4:" + std::to_string(reinterpret_cast<uintptr_t>(&handle))});
    // Cancelled in time, it never fires: a later timer fires alone.
    mtimer_handle later = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(comms_worker_schedule(&worker_, &handle, 1000, 0), 0);
    EXPECT_EQ(comms_worker_cancel(&worker_, &handle), 0);
    ASSERT_EQ(comms_worker_schedule(&worker_, &later, 1500, 0), 0);
    got.clear();
    for (int i = 0; i < 3000 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = take_records();
    }
    EXPECT_EQ(got, S{"timeout@4:" + std::to_string(reinterpret_cast<uintptr_t>(&later))});
}

// A periodic timer whose timeout is slower than its period (20 ms against
// 1 ms) keeps at most one expiry waiting on the worker's queue: once it is
// cancelled, a signal is answered after that one at most, and no expiry runs
// after the answer. Queued one per period, a second's expiries would hold the
// answer back for some 19 s.
TEST_F(Worker, APeriodicTimerSlowerThanItsPeriodKeepsOneExpiryWaiting)
{
    start(COMMS_IDLE, &kSlowTimeoutType);
    mtimer_handle tick = MTIMER_HANDLE_IDLE;
    ASSERT_EQ(comms_worker_schedule(&worker_, &tick, 1, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(comms_worker_cancel(&worker_, &tick), 0);
    std::vector<std::string> ran = take_records();
    EXPECT_GE(ran.size(), 5u) << "the timer fired";
    send(B + COMMS_CH_SIGNAL, {});
    auto r = next(B, 3000);
    ASSERT_TRUE(r.has_value()) << "the signal waited behind the timer's expiries";
    EXPECT_EQ(*r, Bytes{COMMS_IDLE});
    ran = take_records();
    EXPECT_LE(ran.size(), 2u) << "expiries queued behind the running one";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(take_records().empty()) << "an expiry ran after the answer";
}

// The host's end of the link hanging up once: the worker drops the link, and
// its enter handler of 5 brings a new one up at once (a host that came back).
void hang_up_once(mica *client, struct pollfd fd, void *context)
{
    mica_clear_monitors(client);
    comms_worker_descriptor_ready((CommsWorker *)context, fd, true);
}

// A disconnect meant for the link the last activate took applies to that link
// only: one coming after the host hung up and made a new link is passed over,
// while a plain one, or one for the same link, runs the disconnect cell.
TEST_F(Worker, ADisconnectForALinkThatHasGoneLeavesTheNewOne)
{
    const std::vector<uint8_t> taken = {COMMS_SIGNAL_DISCONNECT, COMMS_DISCONNECT_TAKEN_LINK};
    auto answer = [&](const std::vector<uint8_t> &signal) {
        send(B + COMMS_CH_SIGNAL, signal);
        auto r = next(B);
        return r && r->size() == 1 ? (int)(*r)[0] : -1;
    };
    start(COMMS_IDLE);
    ASSERT_EQ(answer({COMMS_SIGNAL_ENABLE}), COMMS_CONNECTED);
    // Taken and given back, the link is the same one: the disconnect applies.
    ASSERT_EQ(answer({COMMS_SIGNAL_ACTIVATE}), COMMS_ACTIVE);
    ASSERT_EQ(answer({COMMS_SIGNAL_DEACTIVATE}), COMMS_CONNECTED);
    take_records();
    EXPECT_EQ(answer(taken), COMMS_CONNECTED);
    EXPECT_EQ(take_records(), std::vector<std::string>{"disconnect@6"});

    ASSERT_EQ(answer({COMMS_SIGNAL_ACTIVATE}), COMMS_ACTIVE);
    reports();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(mica_monitor(worker_.client, pair[0], hang_up_once, &worker_), 0);
    close(pair[1]);
    EXPECT_EQ(next(T), std::vector<uint8_t>{COMMS_CONNECTED}); // 8 -> 5 -> 6
    take_records();
    LogCapture log;
    EXPECT_EQ(answer(taken), COMMS_CONNECTED);
    EXPECT_EQ(take_records(), std::vector<std::string>{});
    EXPECT_NE(log.text().find("passed over"), std::string::npos) << log.text();
    EXPECT_EQ(answer({COMMS_SIGNAL_DISCONNECT}), COMMS_CONNECTED);
    EXPECT_EQ(take_records(), std::vector<std::string>{"disconnect@6"});
    close(pair[0]);
}

TEST(CommsWorkerStart, RefusesWhatItCannotUse)
{
    CommsWorker w = {};
    mstr bad = {0, 0, 0, nullptr};
    mtimer *timers = mtimer_singleton();
    char block[MSTR_STACK_BYTES(16)];
    mstr name = {MSTR_STACK, 0, 16, _mstr_init_data(block, 16, MSTR_STACK)};
    mstr_strcpy(&name, "00000deadbeef");
    EXPECT_EQ(comms_worker_start(&w, &kType, &bad, timers, COMMS_IDLE), -1);
    EXPECT_EQ(comms_worker_start(&w, &kType, &name, nullptr, COMMS_IDLE), -1);
    EXPECT_EQ(comms_worker_start(&w, &kType, &name, timers, COMMS_IDLE), -1); // nobody there
    EXPECT_EQ(w.client, nullptr);
}

// A host that hung up makes a socket send fail with EPIPE: the link drops to
// disconnected and the process lives on (no SIGPIPE).
TEST(CommsWorkerSocket, AHungUpHostDropsTheLinkWithoutSignal)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    CommsWorker w = {};
    w.type = &kType;
    w.handlers = kType.handlers;
    w.state = COMMS_ACTIVE;
    LogCapture log;
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(comms_worker_send_socket(&w, pair[0], data, sizeof data), 0u);
    EXPECT_NE(log.text().find("State change: 8 -> 5"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("send() error -1, errno 32, terminating connection"),
              std::string::npos)
        << log.text();
    close(pair[0]);
}

// A host that takes nothing (its socket full): in the active state the block
// gets four send calls, waiting for room between them; in the other link
// states the rest of the block is dropped after the first.
TEST(CommsWorkerSocket, AFullSocketGetsFourCallsOnlyWhenActive)
{
    struct Case {
        uint32_t state;
        size_t short_sends; // "Short send" lines before the block is given up
    };
    for (const Case &c : {Case{COMMS_ACTIVE, 3}, Case{COMMS_CONNECTED, 0}, Case{COMMS_PENDING, 0}}) {
        SCOPED_TRACE(c.state);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const std::vector<uint8_t> filler(4096, 0x55);
        while (send(pair[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        CommsWorker w = {};
        w.type = &kType;
        w.handlers = kType.handlers;
        w.state = c.state;
        LogCapture log;
        const uint8_t data[] = {1, 2, 3};
        EXPECT_EQ(comms_worker_send_socket(&w, pair[0], data, sizeof data), 0u);
        std::string text = log.text();
        size_t short_sends = 0;
        for (size_t at = text.find("Short send (EAGAIN)"); at != std::string::npos;
             at = text.find("Short send (EAGAIN)", at + 1))
            ++short_sends;
        EXPECT_EQ(short_sends, c.short_sends) << text;
        if (c.short_sends) {
            EXPECT_NE(text.find("Short send (EAGAIN): 3 remaining, retrying 1 more times"),
                      std::string::npos)
                << text;
        }
        EXPECT_NE(text.find("Failed to send 3 bytes, comms state may be inconsistent now!"),
                  std::string::npos)
            << text;
        EXPECT_EQ(w.state, c.state) << "a full socket is not a broken link";
        close(pair[0]);
        close(pair[1]);
    }
}

} // namespace
