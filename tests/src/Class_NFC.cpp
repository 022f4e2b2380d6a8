// NFC pass-through: class DC starts and stops NFC mode on the simulated
// contactless reader; raw TLV requests carry the exchange settings and the
// card commands; repeats and time-outs run on timers that the test fires by
// hand, so every interleaving of a timer with a command is chosen, not hoped
// for.
#include "helper_card_windows.h"
#include "helper_emv_oracle.h"
#include "helper_nfc.h"
#include "helpers.h"
#include "helper_memory_scan.h"
#include "helper_terminal_keys.h"

#include "platform/emv_hal.h"
#include "platform/root.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_nfc_tag.h"
#include "src/Class_EMV.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/startup.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr uint16_t OK = 0x9000;

bool reader_open()
{
    return get_cless_device() >= 0;
}

bool any_timer_armed(const ManualNfcTimers &t)
{
    return t.armed(NFC_TIMER_COMM) || t.armed(NFC_TIMER_DETECT) || t.armed(NFC_TIMER_REPEAT);
}

// Fires the repeat timer until the repeat stops arming it; the number fired.
int run_repeat(NfcTerminal &t)
{
    int fired = 0;
    while (t.timers.fire(NFC_TIMER_REPEAT) && fired < 1000)
        fired++;
    return fired;
}

// NFC mode (with the start data given) and a repeat, response time-out 100 ms
// and interval 150 ms, of a command that the mute tag in the field never
// answers.
void start_unanswered_repeat(NfcTerminal &t, const std::string &start_data,
                             const std::string &count, const std::string &rf_control)
{
    ASSERT_TRUE(t.tap("mute = 1\n"));
    ASSERT_EQ(t.start(start_data).sw, OK);
    ASSERT_EQ(t.raw("DFA40201 64 DFA40602 0096 DFA40701 " + count + " DFA40801 " + rf_control +
                    " DFA40101 06"),
              nfc_status(0x40));
}

// A tag in the field, NFC mode (with the start data given) and a repeat of
// the request accepted.
void start_repeat(NfcTerminal &t, const std::string &tag, const std::string &start_data,
                  const std::string &request)
{
    ASSERT_TRUE(t.tap(tag));
    ASSERT_EQ(t.start(start_data).sw, OK);
    ASSERT_EQ(t.raw(request), nfc_status(0x40));
}

// NFC mode (with the start data given) and a repeat that the card answered
// with 0F01 at once: its answer waits to be sent.
void card_answer_waiting(NfcTerminal &t, const std::string &start_data)
{
    start_repeat(t, "[answers]\n06 = 0F01\n", start_data,
                 "DFA40201 64 DFA40602 0096 DFA40701 02 DFA40101 06");
    run_repeat(t);
    ASSERT_EQ(NFC_Deferred_Response.load(), 1);
}

TEST(NfcPlatform, CheckedUntilItPassesThenOncePerProcess)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    struct Case {
        const char *name;
        uint8_t reader;
        const char *os;
        const char *logged;
    } refused[] = {
        {"no contactless reader", 0, "7-12", "NFC_PlatformCheck: No contactless device detected."},
        {"OS 7-6", 1, "7-6", "NFC_PlatformCheck: OS version 7-7 or greater is required."},
        {"OS 6-12", 1, "6-12", "NFC_PlatformCheck: OS version 7-7 or greater is required."},
        {"major not a number", 1, "x-7", "NFC_PlatformCheck: Internal Error, parsing OS major."},
        {"no minor", 1, "7", "NFC_PlatformCheck: Internal Error, parsing OS major."},
        {"minor not a number", 1, "7-", "NFC_PlatformCheck: Internal Error, parsing OS minor."},
        {"minor with trailing text", 1, "7-7b", "NFC_PlatformCheck: Internal Error, parsing OS minor."},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        Environment.ctls_present = c.reader;
        strcpy(OSVer, c.os);
        LogCapture log;
        EXPECT_EQ(t.dc(0xC0, 0x00, 0x00).sw, 0x9F41);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_EQ(t.dc(0xC2, 0x00, 0x00).sw, 0x9F41); // the LEDs too
    }
    Environment.ctls_present = 1;
    strcpy(OSVer, "7-7");
    EXPECT_EQ(t.stop().sw, 0x9F42); // checked and passed: not started
    strcpy(OSVer, "3-12");
    EXPECT_EQ(t.stop().sw, 0x9F42); // not checked again
}

TEST(NfcStart, RefusalsOpenNothingArmNothingAndEmptyTheTlvPool)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    struct Case {
        const char *name;
        uint8_t p1, p2;
        const char *data;
        int txn, ctls_txn;
        uint16_t sw;
    } cases[] = {
        {"P1 P2 00 00", 0x00, 0x00, "", 0, 0, 0x6A86},
        {"P1 P2 01 01", 0x01, 0x01, "", 0, 0, 0x6A86},
        {"contact transaction running", 0x00, 0x01, "", 1, 0, 0x9F43},
        {"contactless transaction running", 0x00, 0x01, "", 0, 1, 0x9F43},
        {"another element", 0x00, 0x01, "DFA40401 00", 0, 0, 0x9F43},
        {"DFA405 beside another element", 0x00, 0x01, "DFA40502 03E8 9F0201 00", 0, 0, 0x9F43},
        {"DFA405 of no bytes", 0x00, 0x01, "DFA40500", 0, 0, 0x9F43},
        {"DFA405 of 4 bytes", 0x00, 0x01, "DFA40504 00001000", 0, 0, 0x9F43},
        {"DFA405 running past the data", 0x00, 0x01, "DFA40503 0003", 0, 0, 0x9F43},
        {"detection 999 ms", 0x00, 0x01, "DFA40502 03E7", 0, 0, 0x9F44},
        {"detection 1 ms", 0x00, 0x01, "DFA40501 01", 0, 0, 0x9F44},
        {"detection 3600001 ms", 0x00, 0x01, "DFA40503 36EE81", 0, 0, 0x9F44},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TxnInProgress = c.txn;
        CTLSTxnInProgress = c.ctls_txn;
        ASSERT_EQ(tlvPutData("\x5F\x20", "HOLDER", 6), 0);
        EXPECT_EQ(t.dc(0xC1, c.p1, c.p2, c.data).sw, c.sw);
        EXPECT_EQ(tlvGetDataLen("\x5F\x20"), 0u); // the pool was emptied
        EXPECT_FALSE(reader_open());
        EXPECT_TRUE(sim_nfc_settings().empty()); // the reader was never set up
        EXPECT_FALSE(any_timer_armed(t.timers));
        EXPECT_FALSE(NFC_ModeActive());
    }
    TxnInProgress = 0;
    CTLSTxnInProgress = 0;
}

TEST(NfcStart, DetectionTimeOutBoundsAndTimers)
{
    struct Case {
        const char *data;
        uint32_t detect_ms; // 0: no detection timer
    } cases[] = {
        {"", 0},
        {"DFA40501 00", 0},
        {"DFA40502 03E8", 1000},
        {"DFA40503 36EE80", 3600000},
        {"00 DFA40502 03E8 FF", 1000}, // padding around the element
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.start(c.data).sw, OK);
        EXPECT_TRUE(NFC_ModeActive());
        EXPECT_TRUE(reader_open());
        EXPECT_EQ(t.timers.armed(NFC_TIMER_DETECT), c.detect_ms != 0);
        EXPECT_EQ(t.timers.delay(NFC_TIMER_DETECT), c.detect_ms);
        EXPECT_EQ(t.start(c.data).sw, 0x9F42); // already started
        EXPECT_EQ(t.stop().sw, OK);
    }
}

// The host-communication time-out is kept whole: "contactless:timeout"
// allows 3600 s, which one byte would turn into 16 (and 300 into 44).
TEST(NfcStart, HostCommunicationTimerTakesTheWholeConfiguredTimeOut)
{
    struct Case {
        const char *configured;
        uint32_t armed_ms;
        bool above_range = false; // logged as above range
    } cases[] = {
        {nullptr, 30000}, {"255", 255000}, {"256", 256000}, {"300", 300000}, {"3600", 3600000},
        {"4000", 3600000, true}, {"3601", 3600000, true}, {"1", 1000},
        {"0", 30000},   // 0 is no time-out: the default
        {"010", 8000},  // a leading 0 reads octal
        {"09", 30000},  // octal stops at the 9: 0, the default
        {"20s", 30000}, // not all digits: the default
        {"99999999999999999999", 3600000, true}, // too long for an int
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configured ? c.configured : "missing");
        NfcTerminal t(c.configured);
        ASSERT_TRUE(t.ok());
        LogCapture log;
        ASSERT_EQ(t.start().sw, OK);
        EXPECT_EQ(t.timers.delay(NFC_TIMER_COMM), c.armed_ms);
        EXPECT_EQ(log.text().find("getCTLS_timeout: Value above range; defaulting to 3600.") !=
                      std::string::npos,
                  c.above_range);
        // A command re-arms it for the same time.
        ASSERT_TRUE(t.tap("[answers]\n0A = 0B\n"));
        EXPECT_EQ(t.raw("DFA40101 0A"), nfc_card_answer("0B"));
        EXPECT_EQ(t.timers.armings(NFC_TIMER_COMM),
                  (std::vector<uint32_t>{c.armed_ms, c.armed_ms}));
        EXPECT_EQ(t.stop().sw, OK);
    }
}

// Without the configuration file the host-communication time-out is the
// default 30 s.
TEST(NfcStart, HostCommunicationTimeOutWithoutTheConfigurationFile)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(unlink(vqx_path("/home/zazu-zavu/VQX-Dynamic.cfg").c_str()), 0);
    ASSERT_EQ(t.start().sw, OK);
    EXPECT_EQ(t.timers.delay(NFC_TIMER_COMM), 30000u);
}

TEST(NfcStart, ReaderRequestsInOrderAndEachFailureLeavesTheReaderClosed)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    const unsigned long requests[] = {CTLS_IOCTL_GP_SET_READER_MODE,
                                      CTLS_IOCTL_GP_SET_APP_CARD_DET,
                                      CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT};
    for (size_t failing = 0; failing < 3; failing++) {
        SCOPED_TRACE(failing);
        sim_nfc_reset();
        sim_nfc_fail_request(requests[failing], EIO);
        EXPECT_EQ(t.start().sw, 0x9F41);
        EXPECT_FALSE(reader_open());
        EXPECT_FALSE(any_timer_armed(t.timers));
        EXPECT_FALSE(NFC_ModeActive());
        EXPECT_EQ(sim_nfc_settings().size(), failing); // none asked after the failing one
    }
    sim_nfc_reset();
    ASSERT_EQ(t.start().sw, OK);
    std::vector<SimNfcSetting> s = sim_nfc_settings();
    ASSERT_EQ(s.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(s[i].request, requests[i]);
    EXPECT_EQ(s[0].value, 1);
    EXPECT_EQ(s[1].value, 1);
    EXPECT_EQ(s[2].value, 200);
}

TEST(NfcStop, StopsModeTimersAndReader)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(tlvPutData("\x5F\x20", "HOLDER", 6), 0);
    EXPECT_EQ(t.stop().sw, 0x9F42);
    EXPECT_EQ(tlvGetDataLen("\x5F\x20"), 0u);
    ASSERT_EQ(t.start("DFA40502 03E8").sw, OK);
    ASSERT_EQ(tlvPutData("\x5F\x20", "HOLDER", 6), 0);
    EXPECT_EQ(t.dc(0xC0, 0x00, 0x01).sw, 0x6A86);
    EXPECT_EQ(tlvGetDataLen("\x5F\x20"), 0u);
    EXPECT_TRUE(NFC_ModeActive());
    EXPECT_EQ(t.stop().sw, OK);
    EXPECT_FALSE(NFC_ModeActive());
    EXPECT_FALSE(reader_open());
    EXPECT_FALSE(any_timer_armed(t.timers));
    EXPECT_EQ(t.dc(0xC5, 0x00, 0x00).sw, 0x9F0F);
}

// DC C2 drives the contactless LEDs as D2 C2 does.
TEST(NfcLeds, C2AnswersAsTheDisplayClass)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.dc(0xC2, 0x10, 0x00).sw, 0x6A86);
}

// An EMV start during NFC mode would have pass-through switch the readers
// under the transaction (its timers too): the contactless (DE C1) and the
// contact start (DE D1) answer 9F 26 until NFC mode ends.
TEST(NfcMode, EmvStartsRefusedDuringNfcMode)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    for (uint8_t ins : {0xC1, 0xD1}) {
        SCOPED_TRACE(ins);
        auto emv_start = [&] {
            CommandBlock cmd{};
            cmd.CLA = 0xDE;
            cmd.INS = ins;
            ResponseBlock resp{};
            Class_EMV(&resp, &cmd);
            return (uint16_t)(resp.SW1 << 8 | resp.SW2);
        };
        ASSERT_EQ(t.start().sw, OK);
        EXPECT_EQ(emv_start(), 0x9F26);
        EXPECT_EQ(TxnInProgress, 0);
        ASSERT_EQ(t.stop().sw, OK);
        EXPECT_NE(emv_start(), 0x9F26);
        EXPECT_EQ(TxnInProgress, 0);
    }
}

// The contact reader stays the reader layer's current one through every
// opening and closing of the contactless reader, by commands and by the
// timers: a slot call works after each step.
TEST(NfcMode, ContactReaderStaysCurrent)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    VQX_open_scr();
    ASSERT_TRUE(VQX_scr_open);
    ASSERT_TRUE(t.tap("mute = 1\n"));
    struct Step {
        const char *name;
        std::function<void()> action;
        bool reader_open_after;
    } steps[] = {
        {"start fails at a reader request", [&] {
             sim_nfc_fail_request(CTLS_IOCTL_GP_SET_APP_CARD_DET, EIO);
             EXPECT_EQ(t.start().sw, 0x9F41);
             sim_nfc_reset();
         }, false},
        {"start", [&] { EXPECT_EQ(t.start().sw, OK); }, true},
        {"command, field off after", [&] {
             EXPECT_EQ(t.raw("DFA40801 01 DFA40101 06"), nfc_status('F'));
         }, false},
        {"command, field on again", [&] { EXPECT_EQ(t.raw("DFA40101 06"), nfc_status('F')); },
         false},
        {"repeat accepted", [&] {
             EXPECT_EQ(t.raw("DFA40201 64 DFA40602 0096 DFA40701 03 DFA40101 06"),
                       nfc_status(0x40));
         }, true},
        {"repeat exchange, field off", [&] { EXPECT_TRUE(t.timers.fire(NFC_TIMER_REPEAT)); },
         false},
        {"repeat, field on", [&] { EXPECT_TRUE(t.timers.fire(NFC_TIMER_REPEAT)); }, true},
        {"repeat to its end", [&] { run_repeat(t); }, false},
        {"command opens the field", [&] {
             EXPECT_EQ(t.raw("DFA40701 00 DFA40801 00 DFA40101 06"), nfc_status('F'));
         }, true},
        {"stop", [&] { EXPECT_EQ(t.stop().sw, OK); }, false},
        {"start with detection", [&] { EXPECT_EQ(t.start("DFA40502 03E8").sw, OK); }, true},
        {"detection time-out", [&] { EXPECT_TRUE(t.timers.fire(NFC_TIMER_DETECT)); }, false},
        {"start again", [&] { EXPECT_EQ(t.start().sw, OK); }, true},
        {"host-communication time-out", [&] { EXPECT_TRUE(t.timers.fire(NFC_TIMER_COMM)); },
         false},
    };
    for (Step &s : steps) {
        SCOPED_TRACE(s.name);
        s.action();
        EXPECT_EQ(reader_open(), s.reader_open_after); // the step did what it says
        int status = -1;
        EXPECT_EQ(hal_scr_get_status(0, &status), HAL_SCR_OK);
        EXPECT_EQ(emvl1_dev_fd, scrh);
    }
    t.take_deferred();
    VQX_close_scr();
}

// When the contactless reader itself was the current one, closing it leaves
// no current descriptor, never the closed one (a later open may reuse its
// number for another device).
TEST(NfcMode, ClosingTheCurrentContactlessReaderLeavesNoneCurrent)
{
    struct Case {
        const char *name;
        std::function<void(NfcTerminal &)> close;
    } cases[] = {
        {"stop", [](NfcTerminal &t) { EXPECT_EQ(t.stop().sw, OK); }},
        {"command, field off after", [](NfcTerminal &t) {
             EXPECT_EQ(t.raw("DFA40801 01 DFA40101 06"), nfc_status('F'));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.tap("mute = 1\n"));
        ASSERT_EQ(CTLS_init(1), 0); // the contactless reader is current
        ASSERT_EQ(t.start().sw, OK);
        ASSERT_EQ(emvl1_dev_fd, get_cless_device());
        c.close(t);
        EXPECT_FALSE(reader_open());
        EXPECT_EQ(emvl1_dev_fd, -1);
        t.stop();
    }
}

// A card that was powered in the slot before NFC mode keeps its power through
// the session and after it, and the status the host reads says so; the slot
// polls of the session loop find nothing to change.
TEST(NfcMode, PoweredCardInTheSlotStaysPowered)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    VQX_open_scr();
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    ICC_Status = 0;
    ASSERT_EQ(UpdateICCStatus(), 1);
    ASSERT_EQ(ICC_Status, 3);
    ASSERT_TRUE(sim_card_powered());
    ASSERT_TRUE(t.tap("mute = 1\n"));
    auto poll = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(UpdateICCStatus(), 0); // nothing changed
        EXPECT_EQ(ICC_Status, 3);
        EXPECT_TRUE(sim_card_powered());
    };
    ASSERT_EQ(t.start().sw, OK);
    poll("after the start");
    EXPECT_EQ(t.raw("DFA40801 01 DFA40101 06"), nfc_status('F'));
    poll("after the field went off");
    ASSERT_EQ(t.raw("DFA40201 64 DFA40602 0096 DFA40701 02 DFA40101 06"), nfc_status(0x40));
    ASSERT_TRUE(t.timers.fire(NFC_TIMER_REPEAT));
    ASSERT_TRUE(t.timers.fire(NFC_TIMER_REPEAT)); // the timer turns the field on
    poll("during a repeat");
    run_repeat(t);
    EXPECT_EQ(t.take_deferred(), nfc_status('F'));
    ASSERT_EQ(t.stop().sw, OK);
    poll("after the session");
    sim_card_remove();
    EXPECT_EQ(UpdateICCStatus(), 1);
    EXPECT_EQ(ICC_Status, 0);
    VQX_close_scr();
}

// NFC mode makes the contactless reader current while the session loop polls
// the contact slot: after NFC mode the poll finds the contact reader again,
// and the card in the slot.
TEST(NfcMode, SlotPollFindsTheContactReaderAfterNfcMode)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    VQX_open_scr();
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    ASSERT_EQ(t.start().sw, OK);
    ASSERT_TRUE(t.tap("mute = 1\n"));
    EXPECT_EQ(t.raw("DFA40801 01 DFA40101 06"), nfc_status('F'));
    EXPECT_EQ(t.raw("DFA40101 06"), nfc_status('F')); // the field on again
    ASSERT_EQ(t.stop().sw, OK);
    EXPECT_EQ(UpdateICCStatus(), 1);
    EXPECT_EQ(ICC_Status, 3); // powered up: the reader was found
    VQX_close_scr();
}

// The exchange settings of one NFC mode (or sent with none on) are not those
// of the next: each start takes the defaults, whatever ended the mode before.
TEST(NfcRaw, EachStartTakesTheDefaultSettings)
{
    struct Case {
        const char *name;
        const char *setting;
        const char *request; // in the next NFC mode
        char letter;
    } cases[] = {
        {"repeat count", "DFA40701 03", "DFA40101 06", 'F'},             // no repeat
        {"RF control", "DFA40801 01", "DFA40101 06", 'F'},               // the field stays on
        {"response time-out", "DFA40202 012C", "DFA40101 06", 'F'},      // 200 ms
        {"repeat interval", "DFA40602 4D53", "DFA40701 01 DFA40101 06", 'H'}, // 0: too short
    };
    enum End { Stop, HostTimeOut, DetectionTimeOut, NoModeBefore };
    for (const Case &c : cases) {
        for (End end : {Stop, HostTimeOut, DetectionTimeOut, NoModeBefore}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(end));
            NfcTerminal t;
            ASSERT_TRUE(t.ok());
            ASSERT_TRUE(t.tap("mute = 1\n"));
            if (end != NoModeBefore) {
                ASSERT_EQ(t.start("DFA40502 03E8").sw, OK);
            }
            ASSERT_EQ(t.raw(c.setting), "none");
            switch (end) {
            case Stop:
                ASSERT_EQ(t.stop().sw, OK);
                break;
            case HostTimeOut:
                ASSERT_TRUE(t.timers.fire(NFC_TIMER_COMM));
                break;
            case DetectionTimeOut:
                ASSERT_TRUE(t.timers.fire(NFC_TIMER_DETECT));
                ASSERT_EQ(t.take_deferred(), nfc_status('G'));
                break;
            case NoModeBefore:
                break;
            }
            ASSERT_FALSE(NFC_ModeActive());
            ASSERT_EQ(t.start().sw, OK);
            EXPECT_EQ(sim_nfc_response_timeout(), 200);
            EXPECT_EQ(t.raw(c.request), nfc_status(c.letter));
            EXPECT_TRUE(reader_open());
            if (c.letter == 'F') {
                ASSERT_FALSE(sim_nfc_unanswered().empty());
                EXPECT_EQ(sim_nfc_unanswered().back(), 200);
            }
            EXPECT_EQ(t.take_deferred(), "");
        }
    }
}

TEST(NfcRaw, SettingsAndTheirChecks)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    struct Case {
        const char *request;
        std::string answer;
    } cases[] = {
        {"DFA40201 C8", "none"},           // settings only: no block
        {"DFA40201 01", "none"},           // 1 ms
        {"DFA40202 4D53", "none"},         // 19795 ms
        {"DFA40202 4D54", nfc_status('E')}, // 19796 ms
        {"DFA40201 00", nfc_status('E')},
        {"DFA40203 000001", nfc_status('E')},
        {"DFA40200", nfc_status('E')},
        {"DFA40602 4D53", "none"},
        {"DFA40602 4D54", nfc_status('H')},
        {"DFA40603 000001", nfc_status('H')},
        {"DFA40701 05", "none"},
        {"DFA40702 0005", nfc_status('I')},
        {"DFA40801 01", "none"},
        {"DFA40801 02", nfc_status('P')},
        {"DFA40802 0000", nfc_status('P')},
        {"DFA40100", nfc_status('D')},
        {"DFA40902 0000", nfc_status('C')}, // a bad cancel element
        {"DFA409", nfc_status('C')},        // no length
        {"DFA40105 0A0B", nfc_status('C')}, // value past the end
        {"DFA4", nfc_status('C')},          // tag past the end
        {"DFA40A01 00 9F0201 00", "none"},          // unknown elements skipped
        {"DFA40101 0A", nfc_status('B')},   // NFC mode not started
        {"DFA40901 00", nfc_status('B')},   // cancel with no repeat
        {"DFA40902 0100", nfc_status('B')}, // first byte 1: a cancel
        {"DFA40902 0200", nfc_status('C')}, // first byte 2: not a cancel
        {"DFA40900", nfc_status('C')},      // no first byte to read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(t.raw(c.request), c.answer);
    }
}

TEST(NfcRaw, CommandDataUpTo2048Bytes)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.tap("[answers]\n0A = 0B\n"));
    ASSERT_EQ(t.start().sw, OK);
    std::string longest = "DFA401820800" + std::string(2 * 2048, 'A');
    longest.replace(12, 2, "0A");
    EXPECT_EQ(t.raw(longest), nfc_card_answer("0B"));
    std::string too_long = "DFA401820801" + std::string(2 * 2049, 'A');
    EXPECT_EQ(t.raw(too_long), nfc_status('D'));
}

// A refused request stops where it is refused: the settings before the
// refused element took effect, those after it did not.
TEST(NfcRaw, RefusedRequestChangesNoSettingItDidNotReach)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.tap("mute = 1\n"));
    ASSERT_EQ(t.start().sw, OK);
    EXPECT_EQ(t.raw("DFA40802 0000 DFA40202 0064"), nfc_status('P'));
    EXPECT_EQ(t.raw("DFA40202 012C DFA40801 07 DFA40201 32"), nfc_status('P'));
    EXPECT_EQ(t.raw("DFA40202 012C DFA40201"), nfc_status('C')); // a length past the end
    // The response time-out the reader was given is the reached 300 ms.
    EXPECT_EQ(sim_nfc_response_timeout(), 300);
    EXPECT_EQ(t.raw("DFA40101 0A"), nfc_status('F'));
    ASSERT_FALSE(sim_nfc_unanswered().empty());
    EXPECT_EQ(sim_nfc_unanswered().back(), 300);
}

TEST(NfcRaw, ResponseTimeOutGoesToTheOpenReader)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t.start().sw, OK);
    EXPECT_EQ(t.raw("DFA40202 01F4"), "none");
    EXPECT_EQ(sim_nfc_response_timeout(), 500);
}

TEST(NfcExchange, SingleExchangeAnswers)
{
    struct Case {
        const char *name;
        const char *tag;  // profile keys, nullptr: empty field
        const char *rf_control;
        std::string answer;
        bool reader_open_after;
    } cases[] = {
        {"card answers", "[answers]\n0A0B = 0C0D\n", "00", nfc_card_answer("0C0D"), true},
        {"longest prefix wins", "[answers]\n0A = 01\n0A0B = 02\n", "00", nfc_card_answer("02"), true},
        {"no card", nullptr, "00", nfc_status('F'), true},
        {"no card, RF off after", nullptr, "01", nfc_status('F'), false},
        {"mute card, RF off after", "mute = 1\n", "01", nfc_status('F'), false},
        {"reader error", "reader_error = 1\n", "01", nfc_status('A'), true},
        {"card answers, RF stays on", "[answers]\n0A = 0C\n", "01", nfc_card_answer("0C"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        if (c.tag) {
            ASSERT_TRUE(t.tap(c.tag));
        }
        ASSERT_EQ(t.start().sw, OK);
        EXPECT_EQ(t.raw(std::string("DFA40801 ") + c.rf_control + " DFA40102 0A0B"), c.answer);
        EXPECT_EQ(reader_open(), c.reader_open_after);
        EXPECT_EQ(sim_nfc_settings().size(), 3u); // the field was on: not opened again
        EXPECT_FALSE(t.timers.armed(NFC_TIMER_DETECT)); // no detection time-out given
        EXPECT_TRUE(NFC_ModeActive()); // an exchange never ends NFC mode
        EXPECT_EQ(t.stop().sw, OK);
    }
}

// The card's command and answer reach the log only while SRED is not in
// force; under SRED their lengths do, and nothing of the raw blocks either.
TEST(NfcExchange, UnderSredTheLogShowsLengthsOnly)
{
    for (int sred : {0, 1}) {
        SCOPED_TRACE(sred);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        // A key store without a SRED key: only the Environment byte decides.
        TerminalKeys keys(t.sim_root(), TerminalKeys::Setup::Store);
        ASSERT_TRUE(keys.ok());
        Environment.sred_enforced = (uint8_t)sred;
        ASSERT_TRUE(t.tap("[answers]\n00B2010C = 700A5A0899999900300000319000\n"));
        ASSERT_EQ(t.start().sw, OK);
        LogCapture log;
        // Under SRED and without a SRED key the card data is not sent.
        const bool sent_plain =
            t.raw("DFA40105 00B2010C00") == nfc_card_answer("700A5A0899999900300000319000");
        EXPECT_EQ(sent_plain, sred == 0);
        std::string digits;
        for (char ch : log.text())
            if (isxdigit((unsigned char)ch))
                digits += ch;
        for (const char *secret : {"9999990030000031", "00B2010C"})
            EXPECT_EQ(digits.find(secret) != std::string::npos, sred == 0)
                << secret << "\n" << log.text();
        if (sred) {
            EXPECT_NE(log.text().find("Transceive Tx: (5 bytes, SRED enforced)"),
                      std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find("Transceive Rx: (14 bytes, SRED enforced)"),
                      std::string::npos)
                << log.text();
        }
        EXPECT_EQ(t.stop().sw, OK);
    }
    Environment.sred_enforced = 0;
}

// What the host gets for a card's answer: the answer in plain, the answer
// encrypted under the SRED key inside DFA403, or DFA404 A and nothing of it.
enum class Sent { Plain, Encrypted, Refused };

// The card's answer inside DFA403 { EE { DFAE02, DFAE03 } }, opened with the
// tests' own DUKPT; empty when the answer does not have that form.
std::vector<uint8_t> opened_nfc_answer(const std::string &hex)
{
    const emv_oracle::Objects outer = emv_oracle::objects(hex_bytes(hex));
    if (outer.size() != 1 || !outer.count(0xDFA403))
        return {};
    const std::vector<uint8_t> &value = outer.at(0xDFA403);
    if (value.empty() || value[0] != 0xEE)
        return {};
    const emv_oracle::Objects inner = emv_oracle::objects(value);
    if (inner.size() != 2 || !inner.count(0xDFAE02) || !inner.count(0xDFAE03) ||
        inner.at(0xDFAE03).size() != 10)
        return {};
    return TerminalKeys::sred_decrypt(inner.at(0xDFAE03).data(), inner.at(0xDFAE02));
}

// The bytes as ASCII, in hex.
std::string ascii_hex(const std::string &text)
{
    return hex_text(std::vector<uint8_t>(text.begin(), text.end()));
}

// A card's answer and how it must leave the terminal.
struct SealCase {
    const char *name;
    int sred;
    bool key;
    std::string answer; // the card's
    Sent sent;
    const char *secret; // nowhere in the answer sent unless plain (hex)
    std::string command = "0A"; // what the host has the reader send (hex)
};

// A raw request with one card command (hex).
std::string command_request(const std::string &command)
{
    char length[16];
    snprintf(length, sizeof length, "%02X", (unsigned)command.size() / 2);
    return std::string("DFA401") + length + command;
}

// SRED enforced (or not) for one scope: a failed assertion leaves the next
// test a test terminal.
struct SredFor {
    explicit SredFor(int sred) { Environment.sred_enforced = (uint8_t)sred; }
    ~SredFor() { Environment.sred_enforced = 0; }
};

// Has the card answer each case's answer and checks what the host gets, as a
// command's answer and, with deferred, as a repeat's deferred one too.
void expect_sent(const std::vector<SealCase> &cases, bool deferred_too)
{
    for (bool deferred : {false, true})
        for (const SealCase &c : cases) {
            if (deferred && !deferred_too)
                continue;
            SCOPED_TRACE(std::string(c.name) + (deferred ? ", repeat" : ", command"));
            NfcTerminal t;
            ASSERT_TRUE(t.ok());
            TerminalKeys keys(t.sim_root(),
                              c.key ? TerminalKeys::Setup::SredKey : TerminalKeys::Setup::Store);
            ASSERT_TRUE(keys.ok());
            SredFor sred(c.sred);
            ASSERT_TRUE(t.tap("[answers]\n" + c.command + " = " + c.answer + "\n"));
            ASSERT_EQ(t.start().sw, OK);
            std::string sent;
            if (deferred) {
                ASSERT_EQ(t.raw("DFA40201 64 DFA40602 0096 DFA40701 02 " +
                                command_request(c.command)),
                          nfc_status(0x40));
                run_repeat(t);
                sent = t.take_deferred();
            } else {
                sent = t.raw(command_request(c.command));
            }
            switch (c.sent) {
            case Sent::Plain:
                EXPECT_EQ(sent, nfc_card_answer(c.answer));
                break;
            case Sent::Encrypted: {
                std::vector<uint8_t> padded = hex_bytes(c.answer);
                padded.resize((padded.size() + 7) / 8 * 8, 0x00);
                EXPECT_EQ(hex_text(opened_nfc_answer(sent)), hex_text(padded)) << sent;
                break;
            }
            case Sent::Refused:
                EXPECT_EQ(sent, nfc_status('A'));
                break;
            }
            if (c.secret) {
                EXPECT_EQ(sent.find(c.secret), std::string::npos) << sent;
            }
            EXPECT_TRUE(NFC_ModeActive());
            EXPECT_EQ(t.stop().sw, OK);
        }
    Environment.sred_enforced = 0;
}

// On a production terminal a card's answer leaves in plain only when it is
// shown to hold no card data: a status word alone, or data (less a status
// word) that reads whole as BER-TLV without a PAN, track or PAN-long run of
// digits. Everything else -- card data, an answer cut short by a card that
// honours Le, a tag's own format -- leaves only encrypted, or not at all
// without a SRED key; everything on a test terminal (even one with a SRED
// key) in plain. The same for a command's answer and a repeat's deferred one.
TEST(NfcExchange, UnderSredCardDataLeavesOnlyEncrypted)
{
    const std::string data =
        "701D5A08999999003000001557119999990030000015D30122010000000000";
    const std::string record = data + "9000";
    // What a card that honours Le answers: the first bytes of its data, 90 00.
    auto cut = [&](size_t from, size_t n) { return data.substr(2 * from, 2 * n) + "9000"; };
    const std::string stripe = ascii_hex(";9999990030000015=30121010000000000000?");
    expect_sent({
        {"READ RECORD", 1, true, record, Sent::Encrypted, "9999990030000015"},
        {"READ RECORD, no SRED key", 1, false, record, Sent::Refused, "9999990030000015"},
        {"READ RECORD on a test terminal", 0, true, record, Sent::Plain, nullptr},
        {"track 2 without a template", 1, true, "57119999990030000015D30122010000000000" "9000",
         Sent::Encrypted, "9999990030000015"},
        // No status word: the PAN's own last two bytes read as one.
        {"PAN ending 9000, no status word", 1, true, "5A089999990030009000", Sent::Encrypted,
         "99999900300090"},
        {"TLV that breaks off after its first element", 1, true, "9F1701035A08999999", Sent::Encrypted,
         "5A08999999"},
        {"FCI without card data", 1, true, "6F0E8407A0000009991010A503BF0C009000", Sent::Plain,
         nullptr},
        {"status word only", 1, true, "6A82", Sent::Plain, nullptr},
        // Answers that cannot be read whole as BER-TLV count as card data.
        {"READ RECORD, Le 20", 1, true, cut(0, 20), Sent::Encrypted, "9999990030000015"},
        {"READ RECORD, Le 20, no SRED key", 1, false, cut(0, 20), Sent::Refused,
         "9999990030000015"},
        {"READ RECORD, Le 20, on a test terminal", 0, true, cut(0, 20), Sent::Plain, nullptr},
        {"READ RECORD, Le 10", 1, true, cut(0, 10), Sent::Encrypted, "999999003000"},
        {"GET RESPONSE, Le 20", 1, true, cut(10, 20), Sent::Encrypted, "9999990030000015"},
        {"READ BINARY of a stripe image", 1, true, stripe + "9000", Sent::Encrypted,
         "39393939393930303330"},
        {"tag's own format", 1, true, "0D0E0F9000", Sent::Encrypted, nullptr},
        {"tag's own format, no SRED key", 1, false, "0D0E0F9000", Sent::Refused, nullptr},
        {"tag's own format on a test terminal", 0, true, "0D0E0F9000", Sent::Plain, nullptr},
        // Judged less its status word: an FCI with a warning stays plain, and
        // an answer cut where its status word would complete it is cut.
        {"FCI, status word 62 83", 1, true, "6F0E8407A0000009991010A503BF0C00" "6283",
         Sent::Plain, nullptr},
        {"cut answer that its status word completes", 1, true, "C10431329000", Sent::Encrypted,
         nullptr},
        // 00 padding before the first element is skipped, not taken for the end.
        {"00 padding before a PAN", 1, true, "00005A0899999900300000159000", Sent::Encrypted,
         "9999990030000015"},
        {"00 padding before an FCI", 1, true, "00006F0E8407A0000009991010A503BF0C009000",
         Sent::Plain, nullptr},
        // A run of digits as long as the shortest PAN, even in TLV: BCD
        // digits nibble by nibble (an ASCII digit is two of them), ASCII
        // digits byte by byte.
        {"11 ASCII digits in TLV (22 BCD digits)", 1, true,
         "C10B" + ascii_hex("99999900300") + "9000", Sent::Encrypted, "3939393939393030"},
        {"12 ASCII digits in TLV", 1, true, "C10C" + ascii_hex("999999003000") + "9000",
         Sent::Encrypted, "393939393939303033303030"},
        {"stripe image in TLV", 1, true, "C127" + stripe + "9000", Sent::Encrypted,
         "39393939393930303330"},
        },
        true);
}

// The digits of a PAN without its tag count as card data: a run of 12 or more
// BCD digits, counted nibble by nibble with headers and padding, or of ASCII
// digits. An AID's BCD digits are not judged, so an FCI stays plain. (The
// same check serves a repeat's answer: see above.)
TEST(NfcExchange, UnderSredDigitRunsLeaveOnlyEncrypted)
{
    expect_sent(
        {
        // READ BINARY at the offset where the PAN 4111111111111111 reads as
        // the header 11 11: whole TLV, no restricted tag, 14 of its digits.
        {"window of a record, PAN digits under another header", 1, true,
         "11111111111111" "5F2403301231" "5F28020826" "5F" "9000",
         Sent::Encrypted, "1111111111"},
        {"window of a record, no SRED key", 1, false,
         "11111111111111" "5F2403301231" "5F28020826" "5F" "9000", Sent::Refused,
         "1111111111"},
        {"11 BCD digits", 1, true, "C107" "FF12345678901F" "9000", Sent::Plain, nullptr},
        {"12 BCD digits", 1, true, "C107" "FF123456789012" "9000", Sent::Encrypted,
         "123456789012"},
        // Counted nibble by nibble: a run that starts and ends on a half byte
        // (a PAN padded with F) as one that does not.
        {"11 BCD digits on half bytes", 1, true, "C107" "F12345678901FF" "9000", Sent::Plain,
         nullptr},
        {"12 BCD digits on half bytes, F padded", 1, true, "C107" "F123456789012F" "9000",
         Sent::Encrypted, "2345678901"},
        // The headers count: C1 07 gives three digits before the value's nine.
        {"BCD digits across a header", 1, true, "C107" "123456789FFFFF" "9000", Sent::Encrypted,
         "123456789F"},
        // An AID's BCD digits are not judged (4F, 84, 9F06), its ASCII digits
        // are; an AID that starts with a digit is judged as any value.
        {"PPSE FCI", 1, true,
         "6F31840E325041592E5359532E4444463031A51FBF0C1C611A4F07A0000009991010500853494D2043544C"
         "538701019F2A0102" "9000",
         Sent::Plain, nullptr},
        {"application FCI", 1, true,
         "6F388407A0000009991010A52D500853494D2043544C538701019F38189F66049F02069F03069F1A0295"
         "055F2A029A039C019F37045F2D02656E" "9000",
         Sent::Plain, nullptr},
        {"AID in 9F06", 1, true, "9F0607A0000000031010" "9000", Sent::Plain, nullptr},
        {"the same value in 9F02", 1, true, "9F0207A0000000031010" "9000",
         Sent::Encrypted, nullptr},
        {"AID starting with a digit", 1, true, "4F0712345678901234" "9000", Sent::Encrypted,
         "12345678901234"},
        {"AID of 16 bytes", 1, true, "4F10A0" + std::string(30, '0') + "9000", Sent::Plain,
         nullptr},
        {"AID of 17 bytes", 1, true, "4F11A0" + std::string(32, '0') + "9000", Sent::Encrypted,
         nullptr},
        {"11 ASCII digits in an AID", 1, true, "4F0CA0" + ascii_hex("99999900300") + "9000",
         Sent::Plain, nullptr},
        {"12 ASCII digits in an AID", 1, true, "4F0DA0" + ascii_hex("999999003000") + "9000",
         Sent::Encrypted, "393939393939303033303030"},
        },
        false);
}

// The answers of GET RESPONSE, READ BINARY, READ RECORD and GET DATA, of any
// class, are windows of what the card holds that the host picks: any data
// in them leaves only encrypted on a production terminal, whatever its bytes
// look like, and a status word alone in plain. Other answers are judged
// whole: the structure without the status word, the digit runs over every
// byte, the status word's included.
TEST(NfcExchange, UnderSredWindowsAreNeverJudgedByTheirBytes)
{
    // PAN digits 5 to 14 of the shipped card, read as two empty elements and
    // padding: harmless by their bytes.
    const std::string window = "9900300000" "9000";
    std::vector<SealCase> cases;
    for (const char *command : {"00C0000005", "80C0000005", "00B0000005", "00B1000005",
                                "00B2010C05", "00B3010C05", "80CA9F1705", "00CB3FFF05",
                                "0CB2010C05", "84CA9F1705"})
        cases.push_back({"window", 1, true, window, Sent::Encrypted, "99003000", command});
    for (const char *command : {"00C0000005", "80CA9F1705"}) {
        cases.push_back({"window, no SRED key", 1, false, window, Sent::Refused, "99003000",
                         command});
        cases.push_back({"window on a test terminal", 0, true, window, Sent::Plain, nullptr,
                         command});
        // Free of card data by its bytes, but a window all the same.
        cases.push_back({"GET DATA of a counter", 1, true, "9F170103" "9000", Sent::Encrypted,
                         nullptr, command});
        cases.push_back({"status word alone", 1, true, "6985", Sent::Plain, nullptr, command});
        cases.push_back({"two bytes, no status word", 1, true, "1234", Sent::Encrypted, nullptr,
                         command});
        cases.push_back({"one byte", 1, true, "99", Sent::Encrypted, nullptr, command});
    }
    const std::string select = "00A4040007A000000999101000";
    for (SealCase c : std::vector<SealCase>{
             // The same bytes answering SELECT are judged: their digits run on
             // into the status word (10 + 4).
             {"SELECT, digits running into the status word", 1, true, window, Sent::Encrypted,
              "99003000"},
             {"SELECT, FCI", 1, true, "6F0E8407A0000009991010A503BF0C00" "9000", Sent::Plain,
              nullptr},
             {"a one-byte command, FCI", 1, true, "6F0E8407A0000009991010A503BF0C00" "9000",
              Sent::Plain, nullptr, "A4"},
             // The instruction decides, not the bytes after it.
             {"SELECT whose P1 reads as READ RECORD", 1, true, "9F170103" "9000", Sent::Plain,
              nullptr, "00A4B20C00"},
         }) {
        if (c.command == "0A")
            c.command = select;
        cases.push_back(c);
    }
    expect_sent(cases, true);
}

// The check of a whole answer, row by row at the edges where a slip lets
// card data out or seals what holds none.
TEST(NfcExchange, UnderSredAWholeAnswerIsJudgedAtItsEdges)
{
    expect_sent(
        {
        // 61 xx is a status word (the lowest SW1 of one): the FCI before it
        // reads whole, and its few digits stay few.
        {"FCI ending in 61 10", 1, true, "6F0E8407A0000009991010A503BF0C00" "6110", Sent::Plain,
         nullptr},
        {"one byte before a status word", 1, true, "0D" "9000", Sent::Encrypted, nullptr},
        // An AID of 5 bytes, the shortest: its digits are not judged.
        {"AID of 5 bytes", 1, true, "8405A000000999" "9000", Sent::Plain, nullptr},
        // A first nibble of 9 is a digit, not an AID's.
        {"AID-tagged PAN digits", 1, true, "4F089999990030000015" "9000", Sent::Encrypted,
         "9999990030000015"},
        // 00 padding does not cut a run.
        {"digits through padding", 1, true, "C10412345678" "00" "9000", Sent::Encrypted,
         "12345678"},
        // Padding's own digits count: 3 + 6, 2 of 00 and the 6 of 6A make 12.
        {"padding's digits", 1, true, "C103123456" "00" "6A82", Sent::Encrypted, "123456"},
        {"track 1 discretionary data", 1, true, "9F1F0431323334" "9000", Sent::Encrypted,
         "31323334"},
        // Its tag alone seals it: no run of digits here.
        {"track 1 discretionary data without digits", 1, true, "9F1F02ABCD" "9000",
         Sent::Encrypted, "ABCD"},
        // The ICC PIN encipherment key certificate (the PAN inside, as in
        // 9F46): its tag seals it, in a template too; its exponent does not.
        // A test terminal seals nothing.
        {"PIN encipherment key certificate", 1, true, "9F2D046A1F2EBC" "9000", Sent::Encrypted,
         "6A1F2EBC"},
        {"PIN encipherment key certificate in a template", 1, true, "E1079F2D046A1F2EBC" "9000",
         Sent::Encrypted, "6A1F2EBC"},
        {"PIN encipherment key exponent", 1, true, "9F2E0103" "9000", Sent::Plain, nullptr},
        {"PIN encipherment key certificate, test terminal", 0, true, "9F2D046A1F2EBC" "9000",
         Sent::Plain, nullptr},
        {"a kernel's template", 1, true, "FF200100" "9000", Sent::Encrypted, nullptr},
        },
        true);
}

// A repeat's answer is sealed by the command it answers, even when another
// command has gone to the card since: the window a READ RECORD repeat read
// stays sealed after a SELECT.
TEST(NfcExchange, ARepeatsAnswerIsSealedByItsOwnCommand)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    TerminalKeys keys(t.sim_root(), TerminalKeys::Setup::SredKey);
    ASSERT_TRUE(keys.ok());
    SredFor production(1);
    ASSERT_TRUE(t.tap("[answers]\n00B2010C05 = 9F1701039000\n00A4 = 6F0E8407A0000009991010A503BF0C009000\n"));
    ASSERT_EQ(t.start().sw, OK);
    ASSERT_EQ(t.raw("DFA40201 64 DFA40602 0096 DFA40701 02 " + command_request("00B2010C05")),
              nfc_status(0x40));
    run_repeat(t);
    ASSERT_EQ(NFC_Deferred_Response.load(), 1);
    EXPECT_EQ(t.raw("DFA40701 00 " + command_request("00A4040007A000000999101000")),
              nfc_card_answer("6F0E8407A0000009991010A503BF0C009000"));
    const std::string deferred = t.take_deferred();
    EXPECT_EQ(hex_text(opened_nfc_answer(deferred)), "9F17010390000000") << deferred;
    EXPECT_EQ(t.stop().sw, OK);
}

// A host reads windows of a record of a card that honours a short Le, with
// the shipped PAN and two others: READ RECORD with Le = offset, then GET
// RESPONSE with Le = length, every offset with three lengths (of 1, 2, the
// longest and three picked with a fixed seed, in turn). On a production terminal no answer that
// leaves in plain holds data, so no PAN or track 2 byte; with a SRED key the
// windows leave encrypted, whole; without one not at all.
TEST(NfcExchange, UnderSredNoWindowOfARecordLeavesInPlain)
{
    const std::string select = command_request("00A4040007A000000999101000");
    const std::string shipped = "9999990030000015";
    for (bool key : {true, false})
        for (const std::string &pan : card_windows::pans(shipped)) {
            if (!key && pan != shipped)
                continue;
            SCOPED_TRACE(pan + (key ? "" : ", no SRED key"));
            NfcTerminal t;
            ASSERT_TRUE(t.ok());
            TerminalKeys keys(t.sim_root(),
                              key ? TerminalKeys::Setup::SredKey : TerminalKeys::Setup::Store);
            ASSERT_TRUE(keys.ok());
            const std::string path = t.root() + "/sim/cards/windows.ini";
            ASSERT_TRUE(write_file(
                path, card_windows::profile(read_file(t.root() + "/sim/cards/ctls_offline.ini"),
                                            pan)));
            ASSERT_EQ(sim_ctls_tap({path}), 0);
            ASSERT_EQ(t.start().sw, OK);
            // The whole record, read on a test terminal: where its secrets lie.
            SredFor sred(0); // and a test terminal again when the case ends
            ASSERT_EQ(t.raw(select).substr(0, 6), "DFA403");
            const emv_oracle::Objects whole =
                emv_oracle::objects(hex_bytes(t.raw(command_request("00B2010C00"))));
            ASSERT_EQ(whole.count(0xDFA403), 1u);
            std::vector<uint8_t> record = whole.at(0xDFA403);
            ASSERT_GT(record.size(), 2u);
            ASSERT_EQ(hex_text(std::vector<uint8_t>(record.end() - 2, record.end())), "9000");
            record.resize(record.size() - 2);
            const auto spans = card_windows::secret_spans(record, pan);
            ASSERT_EQ(spans.size(), 2u) << hex_text(record);

            Environment.sred_enforced = 1;
            // The terminal's log of the windows, to a file: about a megabyte,
            // which a busy test runner reads slowly from its pipe. No entry
            // of it holds the PAN.
            LogCapture log;
            size_t windows = 0, checked = 0;
            for (const auto &[offset, length] : card_windows::windows(record.size(), 3)) {
                char cut[32], rest[32];
                snprintf(cut, sizeof cut, "00B2010C%02X", (unsigned)offset);
                snprintf(rest, sizeof rest, "00C00000%02X", (unsigned)length);
                for (const char *command : {cut, rest}) {
                    const bool first = command == cut;
                    const size_t from = first ? 0 : offset, n = first ? offset : length;
                    SCOPED_TRACE(std::string(command) + " after offset " +
                                 std::to_string(offset));
                    const std::string sent = t.raw(command_request(command));
                    const emv_oracle::Objects outer = emv_oracle::objects(hex_bytes(sent));
                    ASSERT_EQ(outer.size(), 1u) << sent;
                    if (!key) {
                        ASSERT_EQ(sent, nfc_status('A'));
                        continue;
                    }
                    ASSERT_EQ(outer.count(0xDFA403), 1u) << sent;
                    const std::vector<uint8_t> &v = outer.at(0xDFA403);
                    ASSERT_FALSE(v.empty());
                    if (v[0] != 0xEE) {
                        // Plain: a status word alone, and so no secret byte.
                        EXPECT_EQ(v.size(), 2u) << sent;
                        EXPECT_FALSE(v.size() > 2 && card_windows::overlaps(spans, from, n))
                            << sent;
                        continue;
                    }
                    // Every window of the first PAN is opened: the card's bytes,
                    // whole, with 90 00.
                    if (pan == shipped) {
                        std::vector<uint8_t> expected(record.begin() + (long)from,
                                                      record.begin() + (long)(from + n));
                        expected.push_back(0x90);
                        expected.push_back(0x00);
                        expected.resize((expected.size() + 7) / 8 * 8, 0x00);
                        ASSERT_EQ(hex_text(opened_nfc_answer(sent)), hex_text(expected));
                        checked++;
                    }
                }
                windows++;
            }
            EXPECT_GE(windows, record.size() - 1); // every offset at least once
            EXPECT_EQ(checked > 0, key && pan == shipped);
            for (const std::string &entry : log_entries(log.text()))
                EXPECT_EQ(entry.find(pan), std::string::npos) << entry;
            EXPECT_EQ(t.stop().sw, OK);
        }
}

// The card's answer is card data: once it has gone out, none of the
// program's static storage holds it, whether a command or a repeat got it.
TEST(NfcExchange, NoCardAnswerLeftInStaticStorage)
{
    const std::string card = "C35A96E17B2D88F4";
    const std::vector<uint8_t> answer = hex_bytes(card);
    struct Case {
        const char *name;
        const char *request;
        bool deferred;
    } cases[] = {
        {"command", "DFA40101 0A", false},
        {"command, RF control 1", "DFA40801 01 DFA40101 0A", false},
        {"repeat", "DFA40201 64 DFA40602 0096 DFA40701 02 DFA40101 0A", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.tap("[answers]\n0A = " + card + "\n"));
        ASSERT_EQ(t.start().sw, OK);
        if (c.deferred) {
            ASSERT_EQ(t.raw(c.request), nfc_status(0x40));
            run_repeat(t);
            EXPECT_EQ(t.take_deferred(), nfc_card_answer(card));
        } else {
            EXPECT_EQ(t.raw(c.request), nfc_card_answer(card));
        }
        EXPECT_FALSE(static_storage_holds(answer.data(), answer.size()));
        EXPECT_EQ(t.stop().sw, OK);
    }
}

// When NFC mode ends, a repeat's card answer that is no longer waiting to be
// sent is wiped from the deferred buffer (whoever sent it); one still waiting
// stays for the session loop to send.
TEST(NfcExchange, ModeEndWipesADeferredAnswerNoLongerWaiting)
{
    const std::vector<uint8_t> answer = hex_bytes("0F01");
    for (bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "waiting" : "sent");
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        card_answer_waiting(t, "");
        if (!waiting)
            NFC_Deferred_Response.store(0, std::memory_order_release); // sent, not wiped
        EXPECT_EQ(t.stop().sw, OK);
        auto *p = static_cast<const uint8_t *>(NFC_Deferred_Response_Buf.bufptr);
        const bool held = std::search(p, p + NFC_DEFERRED_CAPACITY, answer.begin(),
                                      answer.end()) != p + NFC_DEFERRED_CAPACITY;
        EXPECT_EQ(held, waiting);
        if (waiting) {
            EXPECT_EQ(t.take_deferred(), nfc_card_answer("0F01"));
        }
    }
}

TEST(NfcExchange, NextCommandSwitchesTheFieldBackOn)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.tap("answer_after = 1\n[answers]\n0A = 0C\n"));
    ASSERT_EQ(t.start().sw, OK);
    EXPECT_EQ(t.raw("DFA40801 01 DFA40101 0A"), nfc_status('F'));
    EXPECT_TRUE(t.timers.waits().empty()); // the field was on: nothing to settle
    EXPECT_FALSE(reader_open());
    sim_nfc_reset();
    // The field settles 4 ms once it is on again, before the command goes to
    // the card: what the reader had done when the wait began.
    struct AtWait {
        bool reader_open;
        size_t settings;
        size_t exchanges;
    };
    std::vector<AtWait> at_wait;
    t.timers.on_wait = [&](uint32_t) {
        at_wait.push_back({reader_open(), sim_nfc_settings().size(), sim_ctls_apdu_log().size()});
    };
    sim_ctls_keep_log(true);
    EXPECT_EQ(t.raw("DFA40101 0A"), nfc_card_answer("0C"));
    EXPECT_EQ(t.timers.waits(), std::vector<uint32_t>{4});
    ASSERT_EQ(at_wait.size(), 1u);
    EXPECT_TRUE(at_wait[0].reader_open);
    EXPECT_EQ(at_wait[0].settings, 3u);  // set up before the wait
    EXPECT_EQ(at_wait[0].exchanges, 0u); // the command after it
    EXPECT_EQ(sim_ctls_apdu_log().size(), 1u);
    sim_ctls_keep_log(false);
    EXPECT_TRUE(reader_open());
    EXPECT_EQ(sim_nfc_settings().size(), 3u); // opened again with its settings
    // When the field cannot be switched back on, the command answers A,
    // reaches no card, and the reader stays closed.
    EXPECT_EQ(t.raw("DFA40101 07"), nfc_status('F'));
    EXPECT_FALSE(reader_open());
    sim_nfc_fail_request(CTLS_IOCTL_GP_SET_APP_CARD_DET, EIO);
    sim_ctls_keep_log(true);
    EXPECT_EQ(t.raw("DFA40101 0A"), nfc_status('A'));
    EXPECT_TRUE(sim_ctls_apdu_log().empty());
    EXPECT_FALSE(reader_open());
    EXPECT_TRUE(NFC_ModeActive());
    EXPECT_EQ(t.timers.waits().size(), 1u); // the field stayed off: nothing settled
    sim_ctls_keep_log(false);
}

// The shortest repeat interval: the response time-out, plus the 24 ms the
// field needs to settle when it is switched off between exchanges.
TEST(NfcRepeat, IntervalBounds)
{
    struct Case {
        int rf_control;
        int interval;
        bool accepted;
    } cases[] = {
        {1, 100 + 23, false}, {1, 100 + 24, true}, {0, 99, false}, {0, 100, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rf_control) + " " + std::to_string(c.interval));
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        ASSERT_EQ(t.start().sw, OK);
        char req[80];
        snprintf(req, sizeof req, "DFA40201 64 DFA40602 %04X DFA40701 03 DFA40801 %02X DFA40101 0A",
                 c.interval, c.rf_control);
        EXPECT_EQ(t.raw(req), nfc_status(c.accepted ? 0x40 : 'H'));
        EXPECT_EQ(t.timers.armed(NFC_TIMER_REPEAT), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(t.timers.delay(NFC_TIMER_REPEAT), 0u); // the first exchange at once
        }
    }
}

// Each repeat gives exactly one deferred answer: the card's answer when it
// answers, F when the count is used up.
TEST(NfcRepeat, OneDeferredAnswerPerRepeat)
{
    struct Case {
        const char *name;
        const char *tag;
        int rf_control;
        std::string deferred;
        int exchanges;
    } cases[] = {
        {"answers at the third poll", "answer_after = 2\n[answers]\n06 = 0F01\n", 0,
         nfc_card_answer("0F01"), 3},
        {"answers at the third poll, RF off between", "answer_after = 2\n[answers]\n06 = 0F01\n",
         1, nfc_card_answer("0F01"), 3},
        {"answers at the first poll", "[answers]\n06 = 0F01\n", 1, nfc_card_answer("0F01"), 1},
        {"never answers", "mute = 1\n", 0, nfc_status('F'), 4},
        {"never answers, RF off between", "mute = 1\n", 1, nfc_status('F'), 4},
        {"no card", nullptr, 1, nfc_status('F'), 4},
        {"reader error", "reader_error = 1\n", 0, nfc_status('A'), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        if (c.tag) {
            ASSERT_TRUE(t.tap(c.tag));
        }
        sim_ctls_keep_log(true);
        ASSERT_EQ(t.start().sw, OK);
        char req[80];
        snprintf(req, sizeof req, "DFA40201 64 DFA40602 0096 DFA40701 04 DFA40801 %02X DFA40101 06",
                 c.rf_control);
        ASSERT_EQ(t.raw(req), nfc_status(0x40));
        EXPECT_EQ(t.take_deferred(), "");
        run_repeat(t);
        EXPECT_EQ(t.take_deferred(), c.deferred);
        EXPECT_EQ(t.take_deferred(), "");
        EXPECT_FALSE(t.timers.armed(NFC_TIMER_REPEAT));
        EXPECT_EQ((int)sim_ctls_apdu_log().size(), c.exchanges);
        // The repeat is over: a new command is taken again.
        EXPECT_NE(t.raw("DFA40101 06"), nfc_status('Q'));
        sim_ctls_keep_log(false);
    }
}

TEST(NfcRepeat, WaitsBetweenExchanges)
{
    // Response time-out 100 ms, interval 150 ms: with RF control 0 the next
    // exchange follows after 50 ms; with RF control 1 the field goes off for
    // 150 - 100 - 24 = 26 ms and settles 24 ms before the exchange.
    for (int rf : {0, 1}) {
        SCOPED_TRACE(rf);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.tap("mute = 1\n"));
        ASSERT_EQ(t.start().sw, OK);
        char req[80];
        snprintf(req, sizeof req, "DFA40201 64 DFA40602 0096 DFA40701 02 DFA40801 %02X DFA40101 06",
                 rf);
        ASSERT_EQ(t.raw(req), nfc_status(0x40));
        run_repeat(t);
        std::vector<uint32_t> expected =
            rf ? std::vector<uint32_t>{0, 26, 24, 26, 24} : std::vector<uint32_t>{0, 50, 50};
        EXPECT_EQ(t.timers.armings(NFC_TIMER_REPEAT), expected);
        EXPECT_EQ(t.take_deferred(), nfc_status('F'));
    }
}

TEST(NfcRepeat, RequestsDuringARepeatAreRefused)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    start_unanswered_repeat(t, "", "04", "00");
    for (const char *r : {"DFA40101 06", "DFA40201 64", "DFA40602 0096", "DFA40701 01", "DFA40801 00"})
        EXPECT_EQ(t.raw(r), nfc_status('Q')) << r;
    // The host-communication timer stays off while the repeat runs: the
    // refused command does not start it again.
    EXPECT_FALSE(t.timers.armed(NFC_TIMER_COMM));
    // A cancel is taken before a command in the same request.
    EXPECT_EQ(t.raw("DFA40101 06 DFA40901 01"), nfc_status(0x40));
}

TEST(NfcRepeat, CancelStopsItWithoutADeferredAnswer)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.tap("answer_after = 2\n[answers]\n06 = 0F01\n"));
    ASSERT_EQ(t.start().sw, OK);
    ASSERT_EQ(t.raw("DFA40201 64 DFA40602 0096 DFA40701 04 DFA40101 06"), nfc_status(0x40));
    ASSERT_TRUE(t.timers.fire(NFC_TIMER_REPEAT));
    ManualNfcTimers::Expiry due = t.timers.take(NFC_TIMER_REPEAT); // already due
    EXPECT_EQ(t.raw("DFA40901 01"), nfc_status(0x40));
    ManualNfcTimers::run(due);
    run_repeat(t);
    EXPECT_EQ(t.take_deferred(), "");
    EXPECT_EQ(t.raw("DFA40901 01"), nfc_status('B'));
    EXPECT_TRUE(NFC_ModeActive());
}

// C0 during a repeat with RF control 1 ends the repeat too: the field stays
// off and no deferred answer follows, even from an expiry already due.
TEST(NfcRepeat, StopEndsTheRepeat)
{
    for (bool due_before_stop : {false, true}) {
        SCOPED_TRACE(due_before_stop);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        start_unanswered_repeat(t, "", "04", "01");
        ASSERT_TRUE(t.timers.fire(NFC_TIMER_REPEAT)); // no answer: the field goes off
        ASSERT_FALSE(reader_open());
        ManualNfcTimers::Expiry due;
        if (due_before_stop)
            due = t.timers.take(NFC_TIMER_REPEAT);
        EXPECT_EQ(t.stop().sw, OK);
        EXPECT_FALSE(t.timers.armed(NFC_TIMER_REPEAT));
        ManualNfcTimers::run(due);
        run_repeat(t);
        EXPECT_FALSE(reader_open());
        EXPECT_EQ(t.take_deferred(), "");
    }
}

// A timer expiry already due when C0 cancelled its timer finds its work gone.
TEST(NfcTimers, ExpiryDueBeforeAStopDoesNothing)
{
    for (NfcTimer timer : {NFC_TIMER_COMM, NFC_TIMER_DETECT}) {
        SCOPED_TRACE(timer);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        ASSERT_EQ(t.start("DFA40502 03E8").sw, OK);
        ManualNfcTimers::Expiry due = t.timers.take(timer);
        ASSERT_EQ(t.stop().sw, OK);
        ASSERT_EQ(t.start().sw, OK); // a new NFC mode the old expiry must not end
        ManualNfcTimers::run(due);
        EXPECT_TRUE(NFC_ModeActive());
        EXPECT_TRUE(reader_open());
        EXPECT_EQ(t.take_deferred(), "");
    }
}

TEST(NfcTimers, HostCommunicationTimeOutEndsNfcModeSilently)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.tap("mute = 1\n"));
    ASSERT_EQ(t.start("DFA40502 03E8").sw, OK);
    ASSERT_EQ(t.raw("DFA40101 06"), nfc_status('F'));
    ASSERT_TRUE(t.timers.fire(NFC_TIMER_COMM));
    EXPECT_FALSE(NFC_ModeActive());
    EXPECT_FALSE(reader_open());
    EXPECT_FALSE(any_timer_armed(t.timers));
    EXPECT_EQ(t.take_deferred(), "");
    EXPECT_EQ(t.raw("DFA40101 06"), nfc_status('B'));
}

// The host that was told to wait for a repeat's deferred answer is not quiet:
// the host-communication time-out does not run while the repeat does (255
// polls at 200 ms would outlast its 30 s) and starts again, whole, when the
// repeat is over, however it ended. An expiry already due when the repeat
// started finds its arming gone.
TEST(NfcTimers, HostCommunicationTimeOutWaitsForTheRepeat)
{
    struct Case {
        const char *name;
        const char *tag;
        std::string deferred; // "" none
        bool cancel;
    } cases[] = {
        {"card answers", "answer_after = 3\n[answers]\n06 = 0F01\n", nfc_card_answer("0F01"),
         false},
        {"count used up", "mute = 1\n", nfc_status('F'), false},
        {"cancelled", "mute = 1\n", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.tap(c.tag));
        ASSERT_EQ(t.start().sw, OK);
        ManualNfcTimers::Expiry due = t.timers.take(NFC_TIMER_COMM);
        ASSERT_EQ(t.raw("DFA40201 C8 DFA40602 00C8 DFA40701 FF DFA40101 06"), nfc_status(0x40));
        ManualNfcTimers::run(due);
        EXPECT_TRUE(NFC_ModeActive());
        for (int i = 0; i < 5; i++) {
            EXPECT_FALSE(t.timers.armed(NFC_TIMER_COMM)) << i;
            ASSERT_TRUE(t.timers.fire(NFC_TIMER_REPEAT));
            if (!t.timers.armed(NFC_TIMER_REPEAT))
                break; // answered
        }
        if (c.cancel) {
            EXPECT_EQ(t.raw("DFA40901 01"), nfc_status(0x40));
        } else {
            run_repeat(t);
        }
        EXPECT_EQ(t.take_deferred(), c.deferred);
        EXPECT_TRUE(NFC_ModeActive());
        EXPECT_TRUE(t.timers.armed(NFC_TIMER_COMM));
        EXPECT_EQ(t.timers.delay(NFC_TIMER_COMM), 30000u);
        // From now the host is quiet again: the time-out ends NFC mode.
        ASSERT_TRUE(t.timers.fire(NFC_TIMER_COMM));
        EXPECT_FALSE(NFC_ModeActive());
        EXPECT_EQ(t.take_deferred(), "");
    }
}

// Each card answer restarts the detection time-out; its expiry sends a
// deferred G and ends NFC mode.
TEST(NfcTimers, DetectionTimeOutRestartedByCardAnswers)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.tap("answer_after = 1\n[answers]\n0A = 0B\n"));
    ASSERT_EQ(t.start("DFA40502 07D0").sw, OK);
    ASSERT_EQ(t.timers.armings(NFC_TIMER_DETECT).size(), 1u);
    EXPECT_EQ(t.raw("DFA40101 0A"), nfc_status('F'));
    EXPECT_EQ(t.timers.armings(NFC_TIMER_DETECT).size(), 1u); // no answer: not restarted
    EXPECT_EQ(t.raw("DFA40101 0A"), nfc_card_answer("0B"));
    EXPECT_EQ(t.raw("DFA40101 0A"), nfc_card_answer("0B"));
    EXPECT_EQ(t.timers.armings(NFC_TIMER_DETECT), (std::vector<uint32_t>{2000, 2000, 2000}));
    ASSERT_TRUE(t.timers.fire(NFC_TIMER_DETECT));
    EXPECT_EQ(t.take_deferred(), nfc_status('G'));
    EXPECT_FALSE(NFC_ModeActive());
    EXPECT_FALSE(reader_open());
    EXPECT_FALSE(any_timer_armed(t.timers));
}

TEST(NfcTimers, DetectionTimeOutDuringARepeatGivesItsOneAnswer)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    start_unanswered_repeat(t, "DFA40502 03E8", "10", "01");
    ASSERT_TRUE(t.timers.fire(NFC_TIMER_REPEAT));
    ASSERT_TRUE(t.timers.fire(NFC_TIMER_DETECT));
    EXPECT_FALSE(t.timers.armed(NFC_TIMER_REPEAT));
    run_repeat(t);
    EXPECT_EQ(t.take_deferred(), nfc_status('G'));
    EXPECT_EQ(t.take_deferred(), "");
    EXPECT_FALSE(reader_open());
}

// A repeat that ends while the deferred answer of the one before still waits
// to be sent keeps its own until the session loop has sent the other.
TEST(NfcRepeat, ResultWaitsForTheEarlierDeferredAnswer)
{
    struct Case {
        const char *name;
        const char *count;
        std::string second;
    } cases[] = {
        {"count used up", "01", nfc_status('F')},
        {"reader fails to switch the field on", "02", nfc_status('A')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.tap("mute = 1\n"));
        ASSERT_EQ(t.start().sw, OK);
        std::string req = std::string("DFA40201 64 DFA40602 0096 DFA40701 ") + c.count +
                          " DFA40801 01 DFA40101 06";
        ASSERT_EQ(t.raw(req), nfc_status(0x40));
        run_repeat(t); // the first answer waits, not yet sent
        ASSERT_EQ(NFC_Deferred_Response.load(), 1);
        ASSERT_EQ(t.raw(req), nfc_status(0x40));
        if (c.second == nfc_status('A'))
            sim_nfc_fail_request(CTLS_IOCTL_GP_SET_READER_MODE, EIO);
        for (int i = 0; i < 10 && t.timers.armed(NFC_TIMER_REPEAT); i++)
            t.timers.fire(NFC_TIMER_REPEAT);
        EXPECT_TRUE(t.timers.armed(NFC_TIMER_REPEAT)); // holding its answer
        EXPECT_EQ(t.raw("DFA40101 06"), nfc_status('Q'));
        EXPECT_EQ(t.take_deferred(), nfc_status('F'));
        run_repeat(t);
        EXPECT_EQ(t.take_deferred(), c.second);
        EXPECT_EQ(t.take_deferred(), "");
    }
}

// At shutdown NFC mode and its timers end before the lock and the deferred
// answer go: an expiry already due finds nothing to do.
TEST(NfcEnd, EndsModeAndTimers)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    start_unanswered_repeat(t, "DFA40502 03E8", "04", "00");
    ManualNfcTimers::Expiry repeat = t.timers.take(NFC_TIMER_REPEAT);
    ManualNfcTimers::Expiry detect = t.timers.take(NFC_TIMER_DETECT);
    NFC_End();
    EXPECT_FALSE(NFC_ModeActive());
    EXPECT_FALSE(reader_open());
    EXPECT_FALSE(any_timer_armed(t.timers));
    sim_ctls_keep_log(true);
    ManualNfcTimers::run(repeat);
    ManualNfcTimers::run(detect);
    EXPECT_TRUE(sim_ctls_apdu_log().empty()); // no exchange after the end
    EXPECT_EQ(t.take_deferred(), "");
    EXPECT_FALSE(any_timer_armed(t.timers));
    // The lock is made again on the next use.
    EXPECT_EQ(t.start().sw, OK);
}

// While the answer of an earlier repeat waits to be sent, the next repeat
// does not poll (the buffer is not its to write): the waiting answer stays
// as it was, the next one comes after it. A repeat holding its result has
// ended: a cancel finds nothing to stop and its answer still comes.
TEST(NfcRepeat, NoPollWhileTheEarlierAnswerWaits)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    card_answer_waiting(t, "");
    ASSERT_EQ(t.raw("DFA40101 07"), nfc_status(0x40)); // the card does not answer 07
    sim_ctls_keep_log(true);
    for (int i = 0; i < 10 && t.timers.armed(NFC_TIMER_REPEAT); i++)
        t.timers.fire(NFC_TIMER_REPEAT);
    EXPECT_TRUE(sim_ctls_apdu_log().empty());
    EXPECT_EQ(t.raw("DFA40901 01"), nfc_status('B'));
    EXPECT_EQ(t.take_deferred(), nfc_card_answer("0F01"));
    run_repeat(t);
    EXPECT_EQ(t.take_deferred(), nfc_status('F'));
    EXPECT_EQ(t.take_deferred(), "");
    sim_ctls_keep_log(false);
}

// The detection time-out does not overwrite an answer still waiting to be
// sent, nor the result a later repeat holds behind it; it still ends NFC
// mode, and a command after it answers B.
TEST(NfcTimers, DetectionTimeOutKeepsAWaitingAnswer)
{
    for (bool second_repeat : {false, true}) {
        SCOPED_TRACE(second_repeat);
        NfcTerminal t;
        ASSERT_TRUE(t.ok());
        card_answer_waiting(t, "DFA40502 03E8");
        if (second_repeat) {
            ASSERT_EQ(t.raw("DFA40101 07"), nfc_status(0x40)); // the card does not answer 07
            for (int i = 0; i < 10 && t.timers.armed(NFC_TIMER_REPEAT); i++)
                t.timers.fire(NFC_TIMER_REPEAT);
        }
        ASSERT_TRUE(t.timers.fire(NFC_TIMER_DETECT));
        EXPECT_FALSE(NFC_ModeActive());
        EXPECT_EQ(t.raw("DFA40101 06"), nfc_status('B'));
        EXPECT_FALSE(t.timers.armed(NFC_TIMER_COMM));
        EXPECT_EQ(t.take_deferred(), nfc_card_answer("0F01"));
        run_repeat(t);
        EXPECT_EQ(t.take_deferred(), second_repeat ? nfc_status('F') : "");
        EXPECT_EQ(t.take_deferred(), "");
        // The held result ended its repeat after NFC mode: no time-out for a
        // mode that is off.
        EXPECT_FALSE(any_timer_armed(t.timers));
    }
}

// Shutdown while a repeat holds its result behind a waiting answer: no
// timer is left armed and nothing waits to be sent.
TEST(NfcEnd, EndsARepeatHoldingItsAnswer)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    const char req[] = "DFA40201 64 DFA40602 0096 DFA40701 01 DFA40101 06";
    start_repeat(t, "mute = 1\n", "", req);
    run_repeat(t);
    ASSERT_EQ(t.raw(req), nfc_status(0x40));
    for (int i = 0; i < 10 && t.timers.armed(NFC_TIMER_REPEAT); i++)
        t.timers.fire(NFC_TIMER_REPEAT);
    ASSERT_TRUE(t.timers.armed(NFC_TIMER_REPEAT)); // holding its answer
    NFC_End();
    EXPECT_FALSE(any_timer_armed(t.timers));
    EXPECT_EQ(NFC_Deferred_Response.load(), 0);
    // Nothing of the ended repeat is left: a new NFC mode takes commands.
    ASSERT_EQ(t.start().sw, OK);
    EXPECT_EQ(t.raw("DFA40101 06"), nfc_status('F')); // an exchange, not Q
}

// The lines an operator reads in the log for each outcome of class DC and
// of raw requests.
TEST(NfcLog, QuotedLinesOfEachOutcome)
{
    NfcTerminal t;
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.tap("mute = 1\n"));
    struct Step {
        const char *name;
        std::function<void()> action;
        std::vector<const char *> logged;
        const char *not_logged;
    } steps[] = {
        {"stop before start", [&] { t.stop(); },
         {"NFC mode not started.", "NFC: Stop ERROR!!!"}, nullptr},
        {"start with P1 P2 00 00", [&] { t.dc(0xC1, 0x00, 0x00); },
         {"Incorrect parameters P1-P2.", "NFC: Start ERROR!!!"}, "Start SUCCESS"},
        {"stop with P1 P2 00 01", [&] { t.dc(0xC0, 0x00, 0x01); },
         {"Incorrect parameters P1-P2.", "NFC: Stop ERROR!!!"}, nullptr},
        {"start beside a transaction", [&] { TxnInProgress = 1; t.start(); TxnInProgress = 0; },
         {"EMV transaction is in progress.", "NFC: Start ERROR!!!"}, nullptr},
        {"start with another element", [&] { t.start("DFA40401 00"); },
         {"Invalid TLV format.", "NFC: Start ERROR!!!"}, nullptr},
        {"start with detection 999 ms", [&] { t.start("DFA40502 03E7"); },
         {"Invalid NFC Card Detection time-out value.", "NFC: Start ERROR!!!"}, nullptr},
        {"reader fails to open", [&] {
             sim_nfc_fail_request(CTLS_IOCTL_GP_SET_READER_MODE, EIO);
             t.start();
             sim_nfc_reset();
         },
         {"NFC_CTLS_open: Internal Error, CTLS_IOCTL_GP_SET_READER_MODE ioctl() failed.",
          "Internal Error, NFC_CTLS_open() failed.", "NFC: Start ERROR!!!"}, nullptr},
        {"start", [&] { t.start(); }, {"NFC: Start SUCCESS!!!"}, "Start ERROR"},
        {"start again", [&] { t.start(); },
         {"NFC mode already started.", "NFC: Start ERROR!!!"}, nullptr},
        {"unknown instruction", [&] { t.dc(0xC5, 0x00, 0x00); }, {"UNKNOWN INS C5"}, nullptr},
        {"unknown element", [&] { t.raw("DFA40A01 00"); }, {"Unhandled data element"}, nullptr},
        {"cancel with no repeat", [&] { t.raw("DFA40901 01"); },
         {"FeliCa card data is not being repeated (or timed-out)."}, nullptr},
        {"unanswered, RF control 1", [&] { t.raw("DFA40801 01 DFA40101 06"); },
         {"Transceive Timeout.", "NFC_ProcessRawTLVCommands turning RF field off."}, nullptr},
        {"next command", [&] { t.raw("DFA40801 00 DFA40101 06"); },
         {"NFC_ProcessRawTLVCommands turning RF field on."}, nullptr},
        {"repeat", [&] { t.raw("DFA40201 64 DFA40602 0096 DFA40701 01 DFA40101 06"); },
         {"Command accepted, send STOP FELICA CARD DATA command or wait for deferred response "
          "message."}, nullptr},
        {"repeat polls", [&] { t.timers.fire(NFC_TIMER_REPEAT); },
         {"NFC_RepeatTimeoutHandler no card detected."}, nullptr},
        {"cancel", [&] { t.raw("DFA40901 01"); },
         {"Command accepted, FeliCa card data repeat has been stopped."}, nullptr},
        {"stop", [&] { t.stop(); }, {}, "Stop ERROR"},
        {"command before start", [&] { t.raw("DFA40101 06"); }, {"NFC mode not started."},
         nullptr},
    };
    for (Step &s : steps) {
        SCOPED_TRACE(s.name);
        LogCapture log;
        s.action();
        std::string text = log.text();
        for (const char *line : s.logged)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        if (s.not_logged) {
            EXPECT_EQ(text.find(s.not_logged), std::string::npos) << text;
        }
    }
}

TEST(NfcRaw, InvalidParameters)
{
    uint8_t storage[16];
    mbuf tx = {MBUF_ARRAY, 1, 0, sizeof storage, storage};
    RawTlvItem request{}, response{};
    request.len = 3;
    EXPECT_NE(NFC_ProcessRawTLVCommands(&request, &response, &tx), 0); // no value
    EXPECT_NE(NFC_ProcessRawTLVCommands(nullptr, &response, &tx), 0);
    EXPECT_NE(NFC_ProcessRawTLVCommands(&request, nullptr, &tx), 0);
}

} // namespace
