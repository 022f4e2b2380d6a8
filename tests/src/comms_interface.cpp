// The transport proxy against a scripted worker on a bus of its own: replies
// that come late or not at all, state answers out of range, the count a send
// is answered with, and how received bytes are handed out in parts.
#include "src/comms_interface.h"

#include "helper_process.h"
#include "helpers.h"
#include "core/mica_server.h"
#include "src/comms_worker.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t B = 1400;
using Bytes = std::vector<uint8_t>;

// A worker played by the test: it answers each signal with the next scripted
// reply (after a delay), or not at all.
struct Script {
    std::mutex mutex;
    std::vector<std::vector<Bytes>> answers; // messages per signal, from the front
    int delay_ms = 0;
    std::vector<Bytes> received; // what arrived on B+1 and B+3
    int answered = 0;            // signals whose answer went out
};

void on_message(mica *client, uint32_t channel, mbuf *payload, void *data)
{
    Script *s = (Script *)data;
    std::vector<Bytes> answer;
    int delay;
    {
        std::lock_guard<std::mutex> g(s->mutex);
        uint8_t *p = (uint8_t *)mbuf_begin(payload);
        s->received.push_back(Bytes(p, p + mbuf_size(payload)));
        if (!s->answers.empty()) {
            answer = s->answers.front();
            s->answers.erase(s->answers.begin());
        }
        delay = s->delay_ms;
    }
    (void)channel;
    if (answer.empty())
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    for (Bytes &reply : answer) {
        mbuf out = {MBUF_BUFFER, 1, (uint32_t)reply.size(), (uint32_t)reply.size(),
                    reply.data()};
        mica_send(client, B + COMMS_CH_REPLY, &out);
    }
    std::lock_guard<std::mutex> g(s->mutex);
    s->answered++;
}

class Proxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        comms_proxy_reply_timeout_ms = 300;
        server_ = mica_server_new();
        ASSERT_NE(server_, nullptr);
        app_ = new_client();
        worker_ = new_client();
        ASSERT_EQ(mica_register(worker_, B + COMMS_CH_SIGNAL, on_message, &script_), 0);
        ASSERT_EQ(mica_register(worker_, B + COMMS_CH_SEND, on_message, &script_), 0);
        ASSERT_EQ(micaProxy_init(&record_, app_, B), 0);
    }
    void TearDown() override
    {
        mica_delete(&worker_);
        mica_delete(&app_);
        mica_server_delete(&server_);
    }

    mica *new_client()
    {
        mstr name = {MSTR_HEAP, 0, 0, nullptr};
        mica *c = nullptr;
        if (mica_server_listen(server_, &name, nullptr) == 0)
            c = mica_new(&name);
        mstr_destroy(&name);
        return c;
    }

    // One reply message per signal, in order.
    void replies(const std::vector<Bytes> &r, int delay_ms = 0)
    {
        std::lock_guard<std::mutex> g(script_.mutex);
        script_.answers.clear();
        for (const Bytes &b : r)
            script_.answers.push_back({b});
        script_.delay_ms = delay_ms;
    }
    // The next signal is answered with all these messages.
    void answer_with(const std::vector<Bytes> &messages)
    {
        std::lock_guard<std::mutex> g(script_.mutex);
        script_.answers = {messages};
        script_.delay_ms = 0;
    }

    // Host bytes as the worker passes them on.
    void deliver(const std::string &text)
    {
        mbuf out = {MBUF_BUFFER, 1, (uint32_t)text.size(), (uint32_t)text.size(),
                    const_cast<char *>(text.data())};
        ASSERT_EQ(mica_send(worker_, B + COMMS_CH_RECEIVED, &out), 0);
    }

    std::string take(uint32_t wanted, int expect = 1)
    {
        mbuf out = {MBUF_HEAP, 1, 0, 0, nullptr};
        EXPECT_EQ(record_.receive(&record_, &out, wanted), expect);
        std::string s((const char *)mbuf_begin(&out), (size_t)mbuf_size(&out));
        mbuf_destroy(&out);
        return s;
    }

    mica_server *server_ = nullptr;
    mica *app_ = nullptr;
    mica *worker_ = nullptr;
    Script script_;
    CommsInterface record_ = {};
};

Bytes count(uint32_t n)
{
    Bytes b(4);
    memcpy(b.data(), &n, 4);
    return b;
}

TEST_F(Proxy, ControlSignalsCarryTheirCodesAndReturnTheReplyByte)
{
    struct Op {
        CommsOperation op;
        uint8_t code;
    };
    const Op ops[] = {{record_.reset, 100},     {record_.start, 101},  {record_.stop, 102},
                      {record_.configure, 103}, {record_.cancel, 104}, {record_.enable, 105},
                      {record_.disable, 106},   {record_.disconnect, 107},
                      {record_.activate, 108},  {record_.deactivate, 109}};
    for (const Op &o : ops) {
        replies({{(uint8_t)(o.code - 97)}});
        EXPECT_EQ(o.op(&record_), o.code - 97) << (int)o.code;
    }
    std::lock_guard<std::mutex> g(script_.mutex);
    ASSERT_EQ(script_.received.size(), 10u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(script_.received[i], Bytes{ops[i].code});
}

TEST_F(Proxy, GetStateTakesOnlyStatesOneToEight)
{
    struct Case {
        Bytes reply;
        int state;
    };
    for (const Case &c : {Case{{5}, 5}, Case{{0}, 0}, Case{{8}, 8}, Case{{1}, 1}, Case{{9}, 0},
                          Case{{200}, 0}}) {
        replies({c.reply});
        EXPECT_EQ(record_.getState(&record_), c.state) << (int)c.reply[0];
    }
    std::lock_guard<std::mutex> g(script_.mutex);
    EXPECT_EQ(script_.received.front(), Bytes{}); // get-state is the empty signal
}

TEST_F(Proxy, IsConfigurableIsAnyNonZeroReply)
{
    replies({{1}, {0}, {7}});
    EXPECT_EQ(record_.isConfigurable(&record_), 1);
    EXPECT_EQ(record_.isConfigurable(&record_), 0);
    EXPECT_EQ(record_.isConfigurable(&record_), 1);
    replies({});
    EXPECT_EQ(record_.isConfigurable(&record_), 0); // no answer
}

TEST_F(Proxy, GetConfigReplacesTheText)
{
    std::string text = "SSID=terminal;IP=10.0.0.2";
    replies({Bytes(text.begin(), text.end())});
    mstr out = {MSTR_HEAP, 0, 0, nullptr};
    mstr_strcpy(&out, "old");
    EXPECT_EQ(record_.getConfig(&record_, &out), 0);
    EXPECT_EQ(std::string(mstr_get(&out)), text);
    mstr_destroy(&out);
}

TEST_F(Proxy, ALateReplyCountsAsNoneAndIsNotTakenForTheNext)
{
    replies({{6}}, 500); // past the 300 ms wait
    int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    EXPECT_EQ(record_.enable(&record_), 0);
    int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count() -
                     start;
    EXPECT_GE(waited, 250);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(script_.mutex);
            return script_.answered == 1;
        },
        30000))
        << "the late 6 went out";
    // Sent is not yet arrived: the bus passes it on through its server.
    EXPECT_EQ(mica_poll(app_, B + COMMS_CH_REPLY, 30000), 1) << "the late 6 is waiting";
    replies({{8}});
    EXPECT_EQ(record_.activate(&record_), 8);
}

TEST_F(Proxy, ASendSucceedsOnlyWhenTheWorkerWroteItAll)
{
    Bytes block = {1, 2, 3, 4, 5};
    mbuf payload = {MBUF_BUFFER, 1, 5, 5, block.data()};
    replies({count(5)});
    EXPECT_EQ(record_.send(&record_, &payload), 1);
    replies({count(3)}); // the host took a part
    EXPECT_EQ(record_.send(&record_, &payload), 0);
    replies({});
    EXPECT_EQ(record_.send(&record_, &payload), 0); // no answer
    answer_with({{6}, count(5)}); // a stray state byte ahead of the count
    EXPECT_EQ(record_.send(&record_, &payload), 1);
    std::lock_guard<std::mutex> g(script_.mutex);
    EXPECT_EQ(script_.received.front(), block);
}

TEST_F(Proxy, ReceivedBytesAreHandedOutInOrderAcrossParts)
{
    EXPECT_EQ(record_.poll(&record_, 0), 0);
    EXPECT_EQ(take(10, 0), "");
    deliver("abc");
    deliver("defg");
    ASSERT_EQ(record_.poll(&record_, 5000), 1); // "abc" now held by the proxy
    while (mica_poll(app_, B + COMMS_CH_RECEIVED, 0) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(take(2), "ab");
    EXPECT_EQ(record_.poll(&record_, 0), 1); // held bytes answer at once
    deliver("hi");
    while (mica_poll(app_, B + COMMS_CH_RECEIVED, 0) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(take(4), "cdef"); // the held byte first, then the queue
    EXPECT_EQ(take(100), "ghi");
    EXPECT_EQ(take(1, 0), "");
    EXPECT_EQ(record_.poll(&record_, 20), 0);
}

// A host's leaving (an empty message among the received ones) counts when the
// reader reaches it: no byte after it is handed out with the bytes before it,
// and a wait for bytes ends at it.
TEST_F(Proxy, AHostsLeavingCountsWhereItStandsAmongTheBytes)
{
    auto leave = [&] { ASSERT_EQ(mica_send(worker_, B + COMMS_CH_RECEIVED, nullptr), 0); };
    auto queued = [&](int n) {
        while (mica_poll(app_, B + COMMS_CH_RECEIVED, 0) < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_EQ(record_.departures(&record_), 0u);
    deliver("abc");
    leave();
    deliver("de");
    queued(3);
    EXPECT_EQ(take(10), "abc");
    EXPECT_EQ(record_.departures(&record_), 1u);
    EXPECT_EQ(take(10), "de");

    deliver("xyz");
    leave();
    queued(2);
    EXPECT_EQ(take(1), "x");
    EXPECT_EQ(record_.departures(&record_), 1u); // "yz" still stand before it
    EXPECT_EQ(take(10), "yz");
    EXPECT_EQ(record_.departures(&record_), 2u);

    leave();
    queued(1);
    EXPECT_EQ(record_.poll(&record_, 5000), 0);
    EXPECT_EQ(record_.departures(&record_), 3u);
    EXPECT_EQ(take(1, 0), "");
}

TEST_F(Proxy, ManySmallTakesOfABurstKeepTheOrder)
{
    std::string burst;
    for (int i = 0; i < 3 * 4096; ++i)
        burst.push_back((char)('a' + i % 23));
    for (size_t at = 0; at < burst.size(); at += 4096)
        deliver(burst.substr(at, 4096));
    while (mica_poll(app_, B + COMMS_CH_RECEIVED, 0) < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string got;
    while (got.size() < burst.size())
        got += take(3);
    EXPECT_EQ(got, burst);
}

TEST_F(Proxy, InitRefusesAndUndoesWhatItCannotRegister)
{
    CommsInterface other = {};
    EXPECT_EQ(micaProxy_init(nullptr, app_, 1500), -1);
    EXPECT_EQ(micaProxy_init(&other, nullptr, 1500), -1);
    LogCapture log;
    EXPECT_EQ(micaProxy_init(&other, app_, B), -1); // B is the first record's
    EXPECT_NE(log.text().find("mica_register rx state channel 1400 failed"), std::string::npos);
    ASSERT_EQ(mica_register(app_, 1502, nullptr, nullptr), 0);
    EXPECT_EQ(micaProxy_init(&other, app_, 1500), -1);
    EXPECT_NE(log.text().find("mica_register rx data channel 1502 failed"), std::string::npos);
    EXPECT_EQ(mica_register(app_, 1500, nullptr, nullptr), 0); // given back
}

} // namespace
