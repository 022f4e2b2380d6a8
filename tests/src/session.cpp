// The session loop over the simulated USB serial link, as a host uses it:
// dispatch by NAD and class, the end-of-session command, classes of missing
// hardware, the raw TLV mode, the sleep key sequence, the stop requests, the
// abort check answering busy to everything but the abort commands, and a stop
// signal ending the operation's waits.
#include "src/session.h"

#include "helper_nfc.h"
#include "helper_printer.h"
#include "helper_process.h"
#include "helper_relay_hold.h"
#include "helper_session.h"
#include "helper_storage.h"
#include "helper_terminal_keys.h"
#include "src/helper_memory_scan.h"
#include "src/Class_NFC.h"
#include "platform/root.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_nfc_tag.h"
#include "sim/sim_udev.h"
#include "src/R830-charging-monitor.h"
#include "src/Retail_API.h"
#include "src/console.h"
#include "src/events.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/host_block.h"
#include "src/logging.h"
#include "src/printer-test.h"
#include "src/card_status.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class Session : public SessionLink {};

// A raw request that only changes settings: no block answers it, and the
// host that sent it is the one a deferred raw answer goes to.
const std::vector<uint8_t> kRawSettingsOnly = {0xFF, 0xE0, 0x05, 0xDF, 0xA4, 0x02, 0x01, 0xC8};

// Nothing of an answer is left in a buffer of bytes: empty, and zero over
// its whole capacity.
bool buffer_wiped(const mbuf &buffer)
{
    const auto *p = static_cast<const uint8_t *>(buffer.bufptr);
    return buffer.used == 0 &&
           std::all_of(p, p + buffer.capacity, [](uint8_t b) { return b == 0; });
}

// Nothing of a deferred NFC answer is left in its buffer.
bool deferred_buffer_wiped()
{
    return NFC_Deferred_Response_Buf.capacity == NFC_DEFERRED_CAPACITY &&
           buffer_wiped(NFC_Deferred_Response_Buf);
}

struct DispatchCase {
    const char *name;
    std::vector<uint8_t> block;
    std::vector<uint8_t> answer;
};

class Dispatch : public Session, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, CommandIsAnswered)
{
    const DispatchCase &c = GetParam();
    int h = up(c.block);
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(c.answer.size()), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    ::testing::Values(
        DispatchCase{"NadZeroIsBusy", command({0x00, 0xA4, 0x00, 0x00}, 0x00), status(0x9F, 0xFF)},
        DispatchCase{"UnknownClass", command({0x42, 0x00, 0x00, 0x00}), status(0x6D, 0x00)},
        DispatchCase{"DisplayClassWithoutDisplay", command({0xD2, 0x01, 0x00, 0x00}),
                     status(0x6D, 0x00)},
        DispatchCase{"CardDataClassUnknownInstruction", command({0x80, 0x01, 0x00, 0x00}),
                     status(0x9F, 0x0F)},
        DispatchCase{"EmvClassUnknownInstruction", command({0xDE, 0x03, 0x00, 0x00}),
                     status(0x9F, 0x0F)},
        DispatchCase{"NfcClassWithoutContactlessReader", command({0xDC, 0xC1, 0x00, 0x01}),
                     status(0x9F, 0x41)},
        DispatchCase{"EncryptionClassUnknownInstruction", command({0xEE, 0x01, 0x00, 0x00}),
                     status(0x9F, 0x0F)},
        DispatchCase{"EndOfSessionOtherForm", command({0x01, 0x23, 0x45, 0x00}),
                     status(0x9F, 0x0F)},
        DispatchCase{"RawTlvInvalidLengthForm", {0xFF, 0xE0, 0x85, 0x01, 0x02},
                     {0xFF, 0xE1, 0x05, 0xDF, 0xA4, 0x04, 0x01, 0x43}},
        DispatchCase{"RawTlvCommandBeforeNfcMode",
                     {0xFF, 0xE0, 0x05, 0xDF, 0xA4, 0x01, 0x01, 0x0A},
                     {0xFF, 0xE1, 0x05, 0xDF, 0xA4, 0x04, 0x01, 0x42}}),
    [](const ::testing::TestParamInfo<DispatchCase> &i) { return std::string(i.param.name); });

// Card APDUs with NAD 11 on a terminal of the J-Mups network: the card's
// answer comes back with NAD 11, a failure (here: no card) with NAD 01.
TEST_F(Session, CardApduPassThroughAnswersWithItsNad)
{
    struct Case {
        uint8_t options;
        bool card;
        std::vector<uint8_t> answer;
    } cases[] = {
        {1, false, status(0xFF, 0x00, 0x01)},
        {1, true, block({0x11, 0x00, 0x06, 0x9F, 0x17, 0x01, 0x03, 0x90, 0x00})},
    };
    int h = -1;
    for (const Case &c : cases) {
        Environment.options = c.options;
        if (c.card) {
            ASSERT_EQ(sim_card_insert("offline_pin"), 0);
        }
        std::vector<uint8_t> cmd = command({0x80, 0xCA, 0x9F, 0x17, 0x00}, 0x11);
        if (h < 0) {
            h = up(cmd);
        } else {
            ASSERT_TRUE(link_->host_write(cmd));
        }
        EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
        EXPECT_EQ(link_->host_read(c.answer.size()), c.answer) << int(c.options) << c.card;
        sim_card_remove();
    }
}

// With card status reporting on, each change of the slot comes unsolicited:
// 48 03 00 on insertion, 48 00 00 on removal (the TLV pool emptied), once
// each.
TEST_F(Session, CardStatusMessagesOnInsertionAndRemoval)
{
    int h = up_idle();
    ICC_Event_Reporting = 1;
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    Answer in = receive();
    EXPECT_EQ(hex_text(in.data), "E10448020300");
    EXPECT_EQ(in.pcbs, std::vector<uint8_t>{0x40});
    EXPECT_EQ(in.sw, 0x9000);
    const uint8_t pan[2] = {0x12, 0x34};
    ASSERT_EQ(tlvPutData("\x5A", pan, 2), 0);
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    ASSERT_EQ(sim_card_remove(), 0);
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    Answer out = receive();
    EXPECT_EQ(hex_text(out.data), "E10448020000");
    EXPECT_EQ(tlvGetDataLen("\x5A"), 0u);
    EXPECT_TRUE(link_->host_read(1, 100).empty()) << "one message per change";
}

// A deferred raw answer of NFC pass-through goes out on the next idle pass,
// once: FF E1, its length and the value; the flag is clear afterwards.
TEST_F(Session, DeferredRawAnswerIsSentOnce)
{
    int h = up(kRawSettingsOnly);
    ASSERT_EQ(pass(h), EVENT_LOOP_DONE);
    const uint8_t value[] = {0xDF, 0xA4, 0x03, 0x02, 0x0F, 0x01};
    ASSERT_EQ(mbuf_clear(&NFC_Deferred_Response_Buf), 0);
    ASSERT_EQ(mbuf_concat(&NFC_Deferred_Response_Buf, value, sizeof value), 0);
    NFC_Deferred_Response.store(1, std::memory_order_release);
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_EQ(hex_text(link_->host_read(9)), "FFE106DFA403020F01");
    EXPECT_EQ(NFC_Deferred_Response.load(), 0);
    EXPECT_TRUE(deferred_buffer_wiped());
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_TRUE(link_->host_read(1, 100).empty()) << "sent once";
}

// On a production terminal the idle pass seals a deferred card answer holding
// a PAN before it sends it: encrypted under the SRED key, or DFA404 A without
// one; on a test terminal it goes as the card gave it. Sent, it is wiped.
TEST_F(Session, IdlePassSealsADeferredAnswerHoldingAPan)
{
    const std::string card = "701D5A08999999003000001557119999990030000015D30122010000000000"
                             "9000";
    const std::string pan = "9999990030000015";
    struct Case {
        const char *name;
        int sred;
        TerminalKeys::Setup keys;
        const char *sent; // hex prefix of what the host receives
    } cases[] = {
        // In this order: a SRED key once installed stays in the root.
        {"production, no SRED key", 1, TerminalKeys::Setup::Store, "FFE105DFA4040141"},
        {"production, SRED key", 1, TerminalKeys::Setup::SredKey, "FFE1"},
        {"test terminal", 0, TerminalKeys::Setup::SredKey, "FFE125DFA40321701D5A08"},
    };
    int h = up(kRawSettingsOnly);
    ASSERT_EQ(pass(h), EVENT_LOOP_DONE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TerminalKeys keys(root_, c.keys);
        ASSERT_TRUE(keys.ok());
        Environment.sred_enforced = (uint8_t)c.sred;
        const std::vector<uint8_t> answer = hex_bytes(card);
        ASSERT_EQ(mbuf_clear(&NFC_Deferred_Response_Buf), 0);
        ASSERT_GT(TLV_Append(&NFC_Deferred_Response_Buf, "\xDF\xA4\x03", answer.data(),
                             (uint32_t)answer.size()),
                  0);
        NFC_Deferred_Response.store(1, std::memory_order_release);
        EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
        std::vector<uint8_t> block = link_->host_read(3); // FF E1 and a short length
        ASSERT_EQ(block.size(), 3u);
        const std::vector<uint8_t> value = link_->host_read(block[2]);
        block.insert(block.end(), value.begin(), value.end());
        const std::string sent = hex_text(block);
        EXPECT_EQ(sent.rfind(c.sent, 0), 0u) << sent;
        EXPECT_EQ(sent.find(pan) != std::string::npos, c.sred == 0) << sent;
        if (c.keys == TerminalKeys::Setup::SredKey && c.sred) {
            EXPECT_EQ(sent.substr(sent.find("DFA403") + 8, 2), "EE") << sent;
        }
        EXPECT_EQ(NFC_Deferred_Response.load(), 0);
        EXPECT_TRUE(deferred_buffer_wiped());
    }
}

// A deferred raw answer goes to the host whose raw request it answers, never
// to the next host on the link: when that host left, or when no raw request
// came on the link, the answer is wiped unsent.
TEST_F(Session, ADeferredRawAnswerWhoseHostLeftIsNotSent)
{
    const std::vector<uint8_t> value = {0xDF, 0xA4, 0x03, 0x02, 0x0F, 0x01};
    auto defer = [&] {
        ASSERT_EQ(mbuf_clear(&NFC_Deferred_Response_Buf), 0);
        ASSERT_EQ(mbuf_concat(&NFC_Deferred_Response_Buf, value.data(), value.size()), 0);
        NFC_Deferred_Response.store(1, std::memory_order_release);
    };
    // No raw request yet on this link.
    int h = up_idle();
    defer();
    LogCapture never_asked;
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_TRUE(link_->host_read(1, 100).empty());
    EXPECT_EQ(NFC_Deferred_Response.load(), 0);
    EXPECT_TRUE(deferred_buffer_wiped());
    EXPECT_NE(never_asked.text().find("The host left before its NFC answer: none sent"),
              std::string::npos);

    // The host that asked leaves; the next one sends a command of its own.
    LogCapture log;
    const std::vector<uint8_t> next = command({0x70, 0x01, 0x00, 0x00}); // 6D 00
    ASSERT_TRUE(link_->leave_then_next_sends(kRawSettingsOnly, next, log)) << log.text();
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE); // the raw request: no block
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00));
    defer(); // the answer to the host that left
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_TRUE(link_->host_read(1, 300).empty()) << "nothing for the next host";
    EXPECT_EQ(NFC_Deferred_Response.load(), 0);
    EXPECT_TRUE(deferred_buffer_wiped());
    EXPECT_NE(log.text().find("The host left before its NFC answer: none sent"),
              std::string::npos);

    // Its own raw request's deferred answer reaches it.
    ASSERT_TRUE(link_->host_write(kRawSettingsOnly));
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    defer();
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_EQ(hex_text(link_->host_read(9)), "FFE106DFA403020F01");

    // A raw request, then a new link on the same interface (the cable
    // pulled and plugged again): its host never asked.
    ASSERT_TRUE(link_->host_write(kRawSettingsOnly));
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    session_link_began();
    defer();
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_TRUE(link_->host_read(1, 300).empty()) << "nothing for the new link";
    EXPECT_TRUE(deferred_buffer_wiped());
}

// A raw request block (FF E0) with the value given in hex.
std::vector<uint8_t> raw_block(const std::string &hex)
{
    std::vector<uint8_t> value = hex_bytes(hex);
    std::vector<uint8_t> b = {0xFF, 0xE0, (uint8_t)value.size()};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// NFC mode with a host on the link, its timers fired only when a case says
// so; NFC mode and the field end with the case, whatever failed.
class NfcSession : public Session {
protected:
    void SetUp() override
    {
        Session::SetUp();
        sim_nfc_reset();
        Environment.ctls_present = 1;
        strcpy(OSVer, "7-12");
    }
    void TearDown() override
    {
        NFC_End();
        sim_ctls_remove();
        Session::TearDown();
    }
    // Puts a tag with these profile keys into the field.
    void tap(const std::string &name, const std::string &keys)
    {
        std::string tag = root_.path() + "/sim/cards/" + name + ".ini";
        ASSERT_TRUE(write_file(tag, "[card]\ntype = nfc_tag\n" + keys));
        ASSERT_EQ(sim_ctls_tap({tag}), 0);
    }
    // Brings the link up with DC C1: NFC mode on. The handle.
    int start()
    {
        int h = up(command({0xDC, 0xC1, 0x00, 0x01}));
        EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
        EXPECT_EQ(link_->host_read(6), status(0x90, 0x00));
        return h;
    }
    ManualNfcTimers timers_; // nothing fires until the case says so
    // A repeat of the command 0A; its acceptance.
    const std::vector<uint8_t> repeat_ =
        raw_block("DFA40201 64 DFA40602 0096 DFA40701 05 DFA40101 0A");
    const std::vector<uint8_t> accepted_ = hex_bytes("FFE105DFA4040140");
};

// A repeat's deferred answer is owed to the host that started the repeat: a
// later host's raw request, refused because the repeat runs, does not take
// it over. When the card comes after the first host left, the answer is
// wiped unsent; the later host's own repeat is answered to it.
TEST_F(NfcSession, ARefusedRequestDoesNotTakeAnotherHostsDeferredAnswer)
{
    tap("mute", "mute = 1\n");
    int h = start();
    const std::vector<uint8_t> refused = hex_bytes("FFE105DFA4040151"); // Q: a repeat runs
    // Host A starts a repeat with no card in the field and leaves; host B
    // sends the same request, refused while A's repeat runs.
    LogCapture log;
    ASSERT_TRUE(link_->leave_then_next_sends(repeat_, repeat_, log)) << log.text();
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(refused.size()), refused);
    // The card comes: A's repeat gets its answer.
    sim_ctls_remove();
    tap("answers", "[answers]\n0A = 0F01\n");
    ASSERT_TRUE(timers_.fire(NFC_TIMER_REPEAT));
    ASSERT_EQ(NFC_Deferred_Response.load(), 1);
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_TRUE(link_->host_read(1, 300).empty()) << "nothing of A's for B";
    EXPECT_EQ(NFC_Deferred_Response.load(), 0);
    EXPECT_TRUE(deferred_buffer_wiped());
    EXPECT_NE(log.text().find("The host left before its NFC answer: none sent"),
              std::string::npos);
    // B's own repeat: its answer is B's.
    ASSERT_TRUE(link_->host_write(repeat_));
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(accepted_.size()), accepted_);
    ASSERT_TRUE(timers_.fire(NFC_TIMER_REPEAT));
    ASSERT_EQ(NFC_Deferred_Response.load(), 1);
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_EQ(hex_text(link_->host_read(9)), "FFE106DFA403020F01");
}

// A repeat's answer is ready (the card has answered) but not yet sent when
// its host leaves, and the next host's raw request is read before an idle
// pass could send it: that request, which the repeat no longer refuses, does
// not take the answer over. The next host gets its own card answer and
// nothing else; the first host's is wiped unsent.
TEST_F(NfcSession, ANextHostsRequestDoesNotTakeAWaitingDeferredAnswer)
{
    tap("answers", "[answers]\n0A = 0F01\n0B = 0F02\n");
    int h = start();
    LogCapture log;
    ASSERT_TRUE(link_->leave_then_next_sends(repeat_, raw_block("DFA40701 00 DFA40101 0B"), log))
        << log.text();
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE); // A's repeat; A has left: no acceptance sent
    ASSERT_TRUE(timers_.fire(NFC_TIMER_REPEAT));
    ASSERT_EQ(NFC_Deferred_Response.load(), 1); // A's answer waits
    // B's request, read with no idle pass before it: the poll waits for it
    // to reach the session (a guard of a minute, returned from at once).
    ASSERT_GT(RX_Poll_timeout(h, 60000), 0);
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    EXPECT_EQ(hex_text(link_->host_read(9)), "FFE106DFA403020F02");
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE); // the idle pass
    EXPECT_TRUE(link_->host_read(1, 300).empty()) << "nothing of A's for B";
    EXPECT_EQ(NFC_Deferred_Response.load(), 0);
    EXPECT_TRUE(deferred_buffer_wiped());
    EXPECT_NE(log.text().find("The host left before its NFC answer: none sent"),
              std::string::npos);
}

// A raw request whose host leaves before its answer: the card's answer is
// not sent to the next host, and it is wiped from the answer's buffer, not
// left there unsent.
TEST_F(NfcSession, ARawAnswerWhoseHostLeftIsWiped)
{
    tap("answers", "[answers]\n0B = 5A0899999900300000159000\n");
    int h = start();
    LogCapture log;
    const std::vector<uint8_t> next = command({0x70, 0x01, 0x00, 0x00}); // 6D 00
    ASSERT_TRUE(link_->leave_then_next_sends(raw_block("DFA40101 0B"), next, log)) << log.text();
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_NE(log.text().find("The host left before its answer: none sent"), std::string::npos);
    EXPECT_TRUE(buffer_wiped(txTLVProtBuf)) << "the card's answer is left in the buffer";
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00));
    EXPECT_TRUE(link_->host_read(1, 300).empty());
}

// A raw request that only changes settings is answered with no block at all.
TEST_F(Session, RawSettingsOnlyRequestGetsNoBlock)
{
    int h = up(kRawSettingsOnly);
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_TRUE(link_->host_read(1, 100).empty());
}

// The session loop hands the deferred NFC answers over in order: a repeat whose
// result is decided while the answer of the one before still waits holds
// it, and the timer thread writes it the moment the session loop has sent
// the first; no NFC request takes the lock in between, so only the flag
// orders the session loop's reading of the buffer before that write.
TEST_F(Session, HeldNfcAnswerFollowsTheOneTheLoopSent)
{
    sim_nfc_reset();
    Environment.ctls_present = 1;
    strcpy(OSVer, "7-12");
    std::string tag = root_.path() + "/sim/cards/poll.ini";
    ASSERT_TRUE(write_file(tag, "[card]\ntype = nfc_tag\n[answers]\n06 = 0F01\n"));
    ASSERT_EQ(sim_ctls_tap({tag}), 0);
    NFC_SetTimerOps(nullptr); // the shared timer thread
    int h = up(command({0xDC, 0xC1, 0x00, 0x01}));
    ASSERT_EQ(pass(h), EVENT_LOOP_DONE);
    ASSERT_EQ(link_->host_read(6), status(0x90, 0x00));
    const std::vector<uint8_t> accepted = hex_bytes("FFE105DFA4040140");
    // Response time-out 1 ms, interval 2 ms, two polls: the card answers 06
    // at once, never 07.
    auto repeat = [&](uint8_t command) {
        std::vector<uint8_t> b = hex_bytes("FFE015DFA40201 01 DFA40602 0002 DFA40701 02 DFA40101");
        b.push_back(command);
        return b;
    };
    // One command pass each, no idle pass: the session loop sends nothing
    // else meanwhile.
    auto request = [&](uint8_t command) {
        ASSERT_TRUE(link_->host_write(repeat(command)));
        ASSERT_GT(RX_Poll_timeout(h, 60000), 0);
        ASSERT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
        ASSERT_EQ(link_->host_read(accepted.size()), accepted);
    };
    request(0x06);
    // The guard of a broken build, not a timing: the answer is there at once.
    for (int i = 0; i < 60000 && NFC_Deferred_Response.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(NFC_Deferred_Response.load(), 1);
    request(0x07);

    const std::vector<uint8_t> expected = hex_bytes("FFE106DFA403020F01 FFE105DFA4040146");
    std::vector<uint8_t> got;
    for (int i = 0; i < 6000 && got.size() < expected.size(); i++) {
        ASSERT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
        std::vector<uint8_t> more = link_->host_drain();
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(hex_text(got), hex_text(expected));
    NFC_End();
}


TEST_F(Session, EndOfSessionIsAnsweredThenEndsTheSession)
{
    int h = up(command({0x01, 0x23, 0x45, 0x67}));
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(6), status(0x90, 0x00));
    EXPECT_EQ(running, 0);
}

// D0 C0 ends one USB serial session: the next session goes on after its first
// command.
TEST_F(Session, SerialSessionEndEndsOneSessionOnly)
{
    int h = up(command({0xD0, 0xC0, 0x00, 0x00}));
    EXPECT_EQ(pass(h), EVENT_LOOP_USB_SESSION_ENDED);
    EXPECT_EQ(link_->host_read(6), status(0x90, 0x00));
    h = up(command({0x70, 0x00, 0x00, 0x00}));
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00));
    ASSERT_TRUE(link_->host_write(command({0x70, 0x01, 0x00, 0x00})));
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00));
}

// A host sends a command and closes its port at once; the next host opens it
// and sends its own. The command of the host that left is carried out but not
// answered: the next host reads its own answer and nothing else.
TEST_F(Session, ACommandWhoseHostLeftIsNotAnsweredToTheNextHost)
{
    int h = up_idle();
    LogCapture log;
    const std::vector<uint8_t> left = command({0x00, 0xA4, 0x00, 0x00}, 0x00); // busy
    const std::vector<uint8_t> next = command({0x70, 0x01, 0x00, 0x00});       // 6D 00
    ASSERT_TRUE(link_->leave_then_next_sends(left, next, log)) << log.text();
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_NE(log.text().find("The host left before its answer: none sent"), std::string::npos);
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00));
    EXPECT_TRUE(link_->host_read(1, 300).empty());
}

// A card APDU (NAD 11) whose host leaves before its answer: the card's answer
// (digits of a PAN in a proprietary tag, in plain on a test terminal) is not
// sent to the next host, and nothing of it is left on the stack where the
// session loop held the block it was not sent in.
TEST_F(Session, ACardAnswerWhoseHostLeftIsWiped)
{
    Environment.options = 1; // J-Mups: NAD 11 passes card APDUs
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    const std::vector<uint8_t> pan = hex_bytes("9999990030000015");
    std::vector<uint8_t> answer = {0xDF, 0x01, 0x08};
    answer.insert(answer.end(), pan.begin(), pan.end());
    answer.insert(answer.end(), {0x90, 0x00});
    sim_card_alter_answers([&](const std::vector<uint8_t> &, std::vector<uint8_t> *a) {
        *a = answer;
    });
    int h = up_idle();
    LogCapture log;
    const std::vector<uint8_t> next = command({0x70, 0x01, 0x00, 0x00}); // 6D 00
    ASSERT_TRUE(link_->leave_then_next_sends(command({0x80, 0xCA, 0xDF, 0x01, 0x00}, 0x11),
                                             next, log))
        << log.text();
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    const bool left = stack_holds(pan.data(), pan.size());
    sim_card_alter_answers(nullptr);
    sim_card_remove();
    EXPECT_NE(log.text().find("The host left before its answer: none sent"), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("encrypt this"), std::string::npos)
        << "the answer is to leave in plain here: " << log.text();
    EXPECT_FALSE(left) << "the card's answer was left on the stack";
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00));
    EXPECT_TRUE(link_->host_read(1, 300).empty());
}

// A host selects a file, starts a 10,000-byte stream, sends 1,895 bytes of
// it and closes its port; the next host opens the port at once and sends a
// command of its own. The cable's relay is held from before the stream until after
// that block, as a stopped simulator is, and finds it all waiting: it cannot
// tell where the first host's bytes end, so none of them goes on and the
// leaving is reported. Nothing of the next host's block lands in the file,
// the next host reads no answer to the stream, and its block sent again is
// answered as its own.
TEST_F(Session, BlocksOfTwoHostsQueuedBeforeTheCableLooksNeverMix)
{
    ASSERT_EQ(mkdir((root_.path() + kTemp).c_str(), 0777), 0);
    int h = up_idle();
    LogCapture log;
    // Each command is read once all of it has reached the terminal's end.
    auto sends = [&](const std::vector<uint8_t> &block) {
        const uint64_t before = link_->cable().carried_to_device();
        return link_->host_write(block) &&
               wait_until(
                   [&] { return link_->cable().carried_to_device() >= before + block.size(); },
                   10000);
    };
    ASSERT_TRUE(sends(command(apdu(0x00, 0xA4, 0x01, 0x00, text("LEFT.BIN")))));
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    ASSERT_EQ(receive().sw, 0x9000);
    const std::string file = root_.path() + kTemp + "LEFT.BIN";
    ASSERT_EQ(read_file(file), "");

    const std::vector<uint8_t> next = command({0x70, 0x01, 0x00, 0x00}); // 6D 00
    std::vector<uint8_t> stream =
        command(apdu(0x00, 0xD7, 0x01, 0x00, stream_params(0, 10000, 100)));
    const std::vector<uint8_t> sent = pattern(1895, 7);
    stream.insert(stream.end(), sent.begin(), sent.end());
    {
        RelayHold relay(link_->cable());
        ASSERT_TRUE(relay.hold());
        ASSERT_TRUE(link_->host_write(stream));
        link_->close_host();
        ASSERT_TRUE(link_->open_host());
        ASSERT_TRUE(link_->host_write(next));
        ASSERT_TRUE(relay.let_go());
    }
    ASSERT_TRUE(wait_until(
        [&] { return log.text().find("USB host closed its port.") != std::string::npos; },
        10000));

    ASSERT_TRUE(sends(next));
    ASSERT_TRUE(wait_until([&] { return RX_Poll_timeout(h, 0) > 0; }, 10000));
    EXPECT_EQ(pass(h), EVENT_LOOP_DONE);
    EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00)) << log.text();
    EXPECT_EQ(read_file(file).size(), 0u);
}

TEST_F(Session, AFailedReadEndsTheLink)
{
    int h = up({0x01, 0x00, 0x04, 0xD0});
    LogCapture log;
    EXPECT_EQ(pass(h), EVENT_LOOP_LINK_ENDED);
    EXPECT_NE(log.text().find("RX_Command Timedout"), std::string::npos);
}

struct KeysCase {
    const char *name;
    std::vector<uint16_t> keys;
    bool sleeps;
};

class SleepKeys : public Session, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(SleepKeys, ClearFiveEnterAsksForSleep)
{
    int h = up_idle();
    SleepRequested = 0;
    breakseq = 0;
    unsigned last = EVENT_LOOP_DONE;
    for (uint16_t k : GetParam().keys) {
        keypad_->press(k);
        // One pass takes one key; reports and releases give no key.
        for (int i = 0; i < 4 && last == EVENT_LOOP_DONE; i++)
            last = Event_Loop(h, nullptr, nullptr, 0);
        if (last != EVENT_LOOP_DONE)
            break;
    }
    EXPECT_EQ(last == EVENT_LOOP_LINK_ENDED, GetParam().sleeps);
    EXPECT_EQ(SleepRequested, GetParam().sleeps ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SleepKeys,
    ::testing::Values(KeysCase{"InARow", {KEY_CLEAR, KEY_5, KEY_ENTER}, true},
                      KeysCase{"OtherKeyBetween", {KEY_CLEAR, KEY_5, KEY_7, KEY_ENTER}, false},
                      KeysCase{"AfterOtherKeys", {KEY_1, KEY_CLEAR, KEY_5, KEY_ENTER}, true},
                      KeysCase{"WithoutClear", {KEY_5, KEY_ENTER}, false}),
    [](const ::testing::TestParamInfo<KeysCase> &i) { return std::string(i.param.name); });

// ---- Device events of an idle pass ----

struct EventCase {
    const char *name;
    std::vector<std::string> fields;
    unsigned result;
    bool security_check;
    int monitor_after;
};

class DeviceEvents : public Session, public ::testing::WithParamInterface<EventCase> {};

TEST_P(DeviceEvents, EventDecidesThePass)
{
    const EventCase &c = GetParam();
    int h = up_idle();
    SecurityCheckRequested = 0;
    ASSERT_EQ(sim_udev_send(c.fields), 0);
    unsigned r = EVENT_LOOP_DONE;
    for (int i = 0; i < 20 && r == EVENT_LOOP_DONE; i++)
        r = Event_Loop(h, nullptr, nullptr, 0);
    if (c.result == EVENT_LOOP_DONE)
        r = Event_Loop(h, nullptr, nullptr, 0);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(SecurityCheckRequested, c.security_check ? 1 : 0);
    EXPECT_EQ(is_charging_monitor_active(), c.monitor_after);
    SecurityCheckRequested = 0;
    stop_charging_monitor();
}

// The simulated terminal's default USB mode is serial: a cable plugged in
// ends the link, so that the connect loop brings up the serial link again.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceEvents,
    ::testing::Values(
        EventCase{"UsbConnectedInSerialMode", {"EVENT=usb_power_insert"}, EVENT_LOOP_LINK_ENDED,
                  false, 0},
        EventCase{"SecurityCheckInAMinute", {"EVENT=1mins_to_security_test"},
                  EVENT_LOOP_REQUEST, true, 0},
        EventCase{"PrinterDockedStartsTheChargingMonitor", {"EVENT=usb", "PARAM=add"},
                  EVENT_LOOP_DONE, false, 1},
        EventCase{"UnknownEventGoesOn", {"EVENT=low_battery"}, EVENT_LOOP_DONE, false, 0}),
    [](const ::testing::TestParamInfo<EventCase> &i) { return std::string(i.param.name); });

TEST_F(Session, PrinterDockChangesAreActedOnOnce)
{
    int h = up_idle();
    auto run = [&](const std::vector<std::string> &fields) {
        EXPECT_EQ(sim_udev_send(fields), 0);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    };
    run({"EVENT=usb", "PARAM=add"});
    EXPECT_EQ(is_charging_monitor_active(), 1);
    EXPECT_EQ(get_printer_status() & PRINTER_PRESENT, PRINTER_PRESENT);
    set_printer_status_change_flag(0);
    run({"EVENT=usb", "PARAM=add"}); /* the same change again: nothing to do */
    EXPECT_EQ(printer_status_available(), 0);
    run({"EVENT=usb", "PARAM=remove"});
    EXPECT_EQ(is_charging_monitor_active(), 0);
    EXPECT_EQ(get_printer_status() & PRINTER_PRESENT, 0);
    EXPECT_EQ(printer_status_available(), 1);
}

// Undocking clears the dock's state: the status loses its docked bit, a
// direct print answers 4, and a spool feed waits without starting the
// charging monitor again.
TEST_F(Session, UndockingClearsTheDockedState)
{
    int h = up_idle();
    PrinterDock d(false);
    auto passes = [&] {
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
    };
    ASSERT_TRUE(d.attach());
    passes();
    ASSERT_TRUE(eventually([] { return is_hid_serial_printer_docked() == 1; }));
    EXPECT_EQ(get_printer_status(), PRINTER_DOCKED | PRINTER_PRESENT);
    ASSERT_TRUE(d.detach());
    passes();
    EXPECT_EQ(get_printer_status(), 0);
    EXPECT_EQ(print_text("PAID", 0), PRINT_FAILED);
    LogCapture log;
    std::vector<uint8_t> row(48, 0xFF);
    ASSERT_EQ(hid_serial_printer_spool(row.data(), row.size()), PRINT_OK);
    ASSERT_EQ(schedule_printer_spooler(), 0);
    ASSERT_TRUE(eventually([&] { return log.text().find("Procrastinating") != std::string::npos; }));
    EXPECT_EQ(is_charging_monitor_active(), 0);
}

TEST_F(Session, StopRequestsEndThePass)
{
    int h = up_idle();
    ResetRequested = 1;
    LogCapture log;
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_REQUEST);
    EXPECT_NE(log.text().find("Event_Loop returning 3, "), std::string::npos);
    ResetRequested = 0;
    EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
}

// The log is rotated inside a session too, on an idle pass as on a pass that
// answers a command, so a long session keeps it bounded.
TEST_F(Session, TheLogIsRotatedDuringTheSession)
{
    int h = up_idle();
    const std::string log_path = vqx_path("/home/zazu-zavu/vqx.log");
    const std::string previous = log_path + ".1";
    for (bool command_waits : {false, true}) {
        unlink(previous.c_str());
        LogCapture log(log_path);
        const std::string line(999, 'a');
        for (long written = 0; written <= LOG_ROTATE_THRESHOLD; written += 1000)
            printf("%s\n", line.c_str());
        fflush(stdout);
        if (command_waits) {
            ASSERT_TRUE(link_->host_write(command({0x70, 0x00, 0x00, 0x00})));
            ASSERT_GT(RX_Poll_timeout(h, 5000), 0);
        }
        EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
        EXPECT_GT(read_file(previous).size(), (size_t)LOG_ROTATE_THRESHOLD) << command_waits;
        EXPECT_LT(read_file(log_path).size(), 1000u) << command_waits;
        if (command_waits) {
            EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00));
        }
    }
}

// ---- CheckAbort ----

struct AbortCase {
    const char *name;
    std::vector<uint8_t> block;
    int result;
    std::vector<uint8_t> answer;
    uint8_t txn_abort, cleantorn;
};

class Abort : public Session, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(Abort, CommandDuringAnOperation)
{
    const AbortCase &c = GetParam();
    up(c.block);
    TxnAbort = 0;
    cleantorn = 0;
    int r = 0;
    std::vector<uint8_t> got;
    for (int i = 0; i < 100 && got.empty(); i++) {
        r |= CheckAbort(0);
        got = link_->host_drain();
    }
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(TxnAbort, c.txn_abort);
    EXPECT_EQ(cleantorn, c.cleantorn);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Abort,
    ::testing::Values(
        AbortCase{"AbortCommand", command({0xD0, 0xFF, 0x00, 0x00}), 1, status(0x90, 0x00), 1, 0},
        AbortCase{"OtherSystemCommandIsBusy", command({0xD0, 0x01, 0x00, 0x00}), 0,
                  status(0x9F, 0xFF), 0, 0},
        AbortCase{"EmvAbortD5", command({0xDE, 0xD5, 0x00, 0x00}), 1, status(0x90, 0x00), 1, 0},
        AbortCase{"EmvAbortD7FF", command({0xDE, 0xD7, 0xFF, 0x00}), 1, status(0x90, 0x00), 1, 0},
        AbortCase{"EmvD6WithOtherP1IsBusy", command({0xDE, 0xD6, 0x01, 0x00}), 0,
                  status(0x9F, 0xFF), 0, 0},
        AbortCase{"AbortOnNadZeroIsBusy", command({0xD0, 0xFF, 0x00, 0x00}, 0x00), 0,
                  status(0x9F, 0xFF), 0, 0},
        AbortCase{"TornLogClean", command({0x00, 0xFE, 0x00, 0x00}), 0, status(0x90, 0x00), 0, 1}),
    [](const ::testing::TestParamInfo<AbortCase> &i) { return std::string(i.param.name); });

// A stop signal (the handler of SIGTERM sets console_abort) ends every long
// operation: each kind of abort check aborts at once, where without the flag
// it goes on (no card is in the slot, no host command waits), and a
// transaction's nested wait for the host ends as on the host's abort. The
// top-level pass goes on: the session loop acts on the signal itself.
TEST_F(Session, AStopSignalEndsTheOperationsWaits)
{
    int h = up_idle();
    uint8_t buffer[64];
    int length = 0;
    for (bool stop : {false, true}) {
        console_abort = stop;
        for (int type : {0, 2}) {
            TxnAbort = 0;
            EXPECT_EQ(CheckAbort(type), stop ? 1 : 0) << type << " stop " << stop;
            EXPECT_EQ(TxnAbort, stop ? 1 : 0) << type << " stop " << stop;
        }
        TxnAbort = 0;
        EXPECT_EQ(Event_Loop(h, buffer, &length, sizeof buffer),
                  stop ? EVENT_LOOP_REQUEST : EVENT_LOOP_DONE)
            << "nested, stop " << stop;
        EXPECT_EQ(TxnAbort, stop ? 1 : 0) << "nested, stop " << stop;
        TxnAbort = 0;
        EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE) << "top level";
        EXPECT_EQ(TxnAbort, 0) << "top level";
    }
    console_abort = 0;
}

TEST_F(Session, ARawRequestDuringAnOperationIsDroppedWhole)
{
    // The raw value holds bytes that look like an abort block; they must not
    // be read as one.
    std::vector<uint8_t> fake = command({0xD0, 0xFF, 0x00, 0x00});
    std::vector<uint8_t> raw = {0xFF, 0xE0, (uint8_t)fake.size()};
    raw.insert(raw.end(), fake.begin(), fake.end());
    up(raw);
    TxnAbort = 0;
    int r = 0;
    std::vector<uint8_t> got;
    for (int i = 0; i < 100 && got.empty(); i++) {
        r |= CheckAbort(0);
        got = link_->host_drain();
    }
    EXPECT_EQ(got, status(0x9F, 0xFF));
    for (int i = 0; i < 5; i++)
        r |= CheckAbort(0);
    EXPECT_EQ(r, 0) << "the value's bytes were not taken as an abort";
    EXPECT_EQ(TxnAbort, 0);
    EXPECT_TRUE(link_->host_drain().empty());
}

TEST_F(Session, CleanTornIsReadOnce)
{
    cleantorn = 1;
    EXPECT_EQ(CheckCleanTorn(), 1);
    EXPECT_EQ(CheckCleanTorn(), 0);
}

} // namespace
