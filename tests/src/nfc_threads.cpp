// NFC pass-through on the real shared timer thread: rounds of repeats that a
// card answers, repeats cancelled, NFC mode stopped under a repeat, and
// card-detection time-outs, while a second thread sends the deferred answers
// as the session loop does. Every repeat gives at most one deferred answer,
// and exactly one when nothing stopped it. Also run under ThreadSanitizer
// (make test-tsan).
#include "helper_nfc.h"
#include "helpers.h"

#include "sim/sim_ctls_field.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The session loop's part: sends each deferred answer once, as its idle
// passes do (the flag read with acquire, cleared with release).
class DeferredSender {
public:
    DeferredSender() : thread_([this] { loop(); }) {}
    ~DeferredSender()
    {
        stop_ = true;
        thread_.join();
    }

    // Waits until answer has been sent count times in all; false when it
    // has not after a minute (the guard of a broken build, not a timing).
    bool wait_for(const std::string &answer, int count)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::minutes(1),
                                 [&] { return sent_[answer] >= count; });
    }
    std::map<std::string, int> sent()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sent_;
    }

private:
    void loop()
    {
        while (!stop_) {
            if (NFC_Deferred_Response.load(std::memory_order_acquire) == 1) {
                auto *p = (uint8_t *)mbuf_begin(&NFC_Deferred_Response_Buf);
                std::vector<uint8_t> value(p, p + mbuf_size(&NFC_Deferred_Response_Buf));
                NFC_Deferred_Response.store(0, std::memory_order_release);
                std::lock_guard<std::mutex> g(lock_);
                sent_[hex_text(value)]++;
                changed_.notify_all();
            } else {
                // An idle pass polls the host link with a short time-out.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, int> sent_;
    std::thread thread_;
};

std::string seq_hex(int seq)
{
    char b[8];
    snprintf(b, sizeof b, "%04X", seq);
    return b;
}

TEST(NfcThreads, EachRepeatGivesOneDeferredAnswer)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    NFC_SetTimerOps(nullptr); // the shared timer thread
    DeferredSender session;

    enum Kind { Answered, Cancelled, Stopped, Detection };
    const Kind cycle[] = {Answered, Cancelled, Answered, Stopped, Answered, Cancelled, Stopped};
    std::map<int, Kind> rounds;
    int expected_g = 0;
    ASSERT_EQ(t.start().sw, 0x9000);
    for (int seq = 1; seq <= 70; seq++) {
        Kind kind = seq % 25 == 0 ? Detection : cycle[seq % 7];
        rounds[seq] = kind;
        std::string s = seq_hex(seq);
        sim_ctls_remove();
        if (kind == Detection) {
            ASSERT_TRUE(t.tap("mute = 1\n"));
            ASSERT_EQ(t.stop().sw, 0x9000);
            ASSERT_EQ(t.start("DFA40502 03E8").sw, 0x9000); // 1 s
        } else {
            ASSERT_TRUE(t.tap("answer_after = " + std::to_string(seq % 3) + "\n[answers]\n06" + s +
                              " = 0F" + s + "\n"));
        }
        // Response time-out 1 ms, interval 25 ms with the field off between
        // exchanges (odd rounds) or 2 ms with it on; 255 polls of a mute card
        // outlast the detection time-out at 100 ms.
        std::string rf = kind == Detection ? "DFA40602 0064 DFA40801 01"
                         : seq % 2         ? "DFA40602 0019 DFA40801 01"
                                           : "DFA40602 0002 DFA40801 00";
        ASSERT_EQ(t.raw("DFA40201 01 DFA40701 FF " + rf + " DFA40103 06" + s), nfc_status(0x40));
        switch (kind) {
        case Answered:
            ASSERT_TRUE(session.wait_for(nfc_card_answer("0F" + s), 1));
            break;
        case Cancelled: {
            std::string a = t.raw("DFA40901 01");
            ASSERT_TRUE(a == nfc_status(0x40) || a == nfc_status('B')) << a;
            if (a == nfc_status('B')) // it had ended: its answer comes
                ASSERT_TRUE(session.wait_for(nfc_card_answer("0F" + s), 1));
            else
                rounds[seq] = Stopped; // no answer may follow
            break;
        }
        case Stopped:
            ASSERT_EQ(t.stop().sw, 0x9000);
            ASSERT_EQ(t.start().sw, 0x9000);
            break;
        case Detection:
            expected_g++;
            ASSERT_TRUE(session.wait_for(nfc_status('G'), expected_g));
            ASSERT_EQ(t.start().sw, 0x9000); // the time-out ended NFC mode
            break;
        }
    }
    t.stop();
    NFC_End(); // waits for a timer callback still running

    std::map<std::string, int> sent = session.sent();
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.first);
        int n = sent[nfc_card_answer("0F" + seq_hex(r.first))];
        if (r.second == Answered || r.second == Cancelled)
            EXPECT_EQ(n, 1);
        else
            EXPECT_LE(n, 1);
    }
    EXPECT_EQ(sent[nfc_status('G')], expected_g);
    EXPECT_EQ(sent[nfc_status('F')], 0);
    EXPECT_EQ(sent[nfc_status('A')], 0);
}

} // namespace
