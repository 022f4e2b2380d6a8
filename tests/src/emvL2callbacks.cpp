// The contact kernel callbacks: the response code translation and the script
// repair as tables, the online exchange with a host in memory (what goes out,
// what the kernel gets back from each kind of answer), and the trace with its
// fallback watch and SRED redaction.
#include "src/helper_tlv.h"
#include "src/emvL2callbacks.h"

#include "src/Class_Display.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/emvL2wrapper.h"
#include "src/helper_emv_config.h"
#include "src/helper_terminal_keys.h"
#include "src/helper_memory_host.h"
#include "src/pin-entry.h"
#include "src/tlv.h"
#include "helpers.h"
#include "helper_dukpt_oracle.h"
#include "sim/sim_secure_store.h"
#include "src/helper_pin_person.h"
#include "platform/secpe_dev.h"
#include "platform/emv_hal.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_leds.h"
#include "sim/sim_pin_device.h"
#include "sim/emvk.h"
#include "sim/simroot.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string hexs(const std::vector<uint8_t> &b) { return hex_text(b); }

bool has_line(const std::string &log, const char *text)
{
    return log.find(text) != std::string::npos;
}

class Callbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        tlvPurge();
        memset(hostARC, 0, sizeof hostARC);
        TxnAbort = 0;
        Environment.sred_enforced = 0;
        // A key store without a SRED key: SRED is in force only by the
        // Environment byte (an unreadable key store counts as in force).
        keys_ = std::make_unique<TerminalKeys>(root_, TerminalKeys::Setup::Store);
        ASSERT_TRUE(keys_->ok());
    }
    SimRoot root_;
    std::unique_ptr<TerminalKeys> keys_;
};

TEST_F(Callbacks, TranslateArc)
{
    struct Case {
        const char *code;
        const char *approve, *refer; // pool lists; nullptr: the defaults
        const char *becomes;
        const char *kept; // hostARC afterwards
    } cases[] = {
        {"00", nullptr, nullptr, "00", ""},
        {"01", nullptr, nullptr, "01", ""},
        {"51", nullptr, nullptr, "51", ""},
        {"05", nullptr, nullptr, "51", "05"},
        {"10", nullptr, nullptr, "00", "10"},  // second pair of the default approve list
        {"11", nullptr, nullptr, "51", "11"},
        {"Y3", "Y3Y1", "02", "00", "Y3"},
        {"02", "Y3Y1", "02", "01", "02"},
        {"31", "1310", "", "51", "31"}, // pairs are read two by two, not across
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        tlvPurge();
        memset(hostARC, 0, sizeof hostARC);
        if (c.approve)
            tlvPutData("\xDF\xDF\x50", c.approve, (uint32_t)strlen(c.approve));
        if (c.refer)
            tlvPutData("\xDF\xDF\x51", c.refer, (uint32_t)strlen(c.refer));
        char code[3];
        memcpy(code, c.code, 3);
        TranslateARC(code, sizeof code);
        EXPECT_STREQ(code, c.becomes);
        EXPECT_STREQ(hostARC, c.kept);
    }
    // A capacity of one leaves the code as it came.
    char code[3] = "05";
    TranslateARC(code, 1);
    EXPECT_STREQ(code, "05");
    EXPECT_STREQ(hostARC, "05");
}

TEST_F(Callbacks, WorkaroundParseScriptBug)
{
    struct Case {
        const char *name, *script, *repaired;
        int capacity;
    } cases[] = {
        {"9F18 of four bytes first", "9F180400000001 86058418000000",
         "9F180400000001 86058418000000", 255},
        {"no 9F18", "86058418000000", "9F180400000000 86058418000000", 255},
        {"short 9F18 later", "860484180000 9F18020001", "9F180400000000 860484180000", 255},
        {"unreadable", "9F", "9F", 255},
        {"repaired does not fit", "86058418000000", "", 13},
        {"repaired just fits", "86058418000000", "9F180400000000 86058418000000", 14},
        {"as received does not fit", "9F180400000001", "", 6},
        {"as received just fits", "9F180400000001", "9F180400000001", 7},
        {"short 9F18 first", "9F18020001 860484180000", "9F180400000000 860484180000", 255},
        {"unreadable is passed on as it is", "86058418", "86058418", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> script = hex_bytes(c.script);
        std::vector<uint8_t> out(300, 0xEE);
        int n = WorkaroundParseScriptBug(out.data(), c.capacity, 0x71, script.data(),
                                         (int)script.size());
        EXPECT_EQ(hexs(std::vector<uint8_t>(out.begin(), out.begin() + n)),
                  hexs(hex_bytes(c.repaired)));
    }
}

// ---- The online exchange ----

// The host's answer (hex), the kernel's reply (hex) and whether it aborts.
struct ReplyCase {
    const char *name, *answer, *reply;
    uint8_t abort;
};

class Online : public Callbacks {
protected:
    void SetUp() override
    {
        Callbacks::SetUp();
        TxnInProgress = 1;
        ICC_Status = 3;
        onlinepin_required = 0;
    }
    void TearDown() override { TxnInProgress = 0; }

    // The host's continue command with data, queued before the callback runs.
    void host_answers(const std::string &hex)
    {
        std::vector<uint8_t> data = hex_bytes(hex);
        std::vector<uint8_t> apdu = continue_transaction(data);
        host_.send_command(apdu);
    }
    std::string kernel_reply()
    {
        unsigned char response[EMV_AUTH_RESPONSE_SIZE];
        int length = -1;
        EXPECT_EQ(callback_auth(nullptr, 0, response, &length), 0);
        return hexs(std::vector<uint8_t>(response, response + (length > 0 ? length : 0)));
    }
    void expect_replies(const std::vector<ReplyCase> &cases)
    {
        for (const ReplyCase &c : cases) {
            SCOPED_TRACE(c.name);
            TxnAbort = 0;
            host_answers(c.answer);
            EXPECT_EQ(kernel_reply(), hexs(hex_bytes(c.reply)));
            EXPECT_EQ(TxnAbort, c.abort);
        }
    }
    MemoryHost host_;
};

TEST_F(Online, ReplyElementsReachTheKernel)
{
    expect_replies({
        {"code and issuer data", "E010 8A023035 910A00112233445566773030",
         "7010 8A023531 910A00112233445566773030", 0},
        {"script repaired, in order", "E00D 710786058418000000 8A023030",
         "7014 710E9F18040000000086058418000000 8A023030", 0},
        {"other tags skipped", "E009 DF01020102 8A023030", "7004 8A023030", 0},
        {"a script that cannot be repaired is left out alone",
         "E00D 7107 8602AABB 860501 8A023030", "7004 8A023030", 0},
        {"a three-byte code is not one", "E005 8A03303030", "", 0},
        {"only a host MAC", "E00C DFAE0608 0102030405060708", "", 0},
        {"not E0", "E104 8A023030", "", 0},
        {"cut element", "E006 8A023030 9105", "7004 8A023030", 0},
        {"outer length past the data", "E040 8A023030", "", 0},
        {"empty", "", "", 0},
    });
    // The request went out as an intermediate response: E4 and SW 90 00.
    std::vector<uint8_t> sent = host_.answers();
    ASSERT_GE(sent.size(), 7u);
    EXPECT_EQ(sent[1], 0x00); // PCB
    EXPECT_EQ(sent[3], 0xE4);
}

// The digits of the last numeric entry go into the pool for the online
// request once, and are wiped from the session.
TEST_F(Online, NumericEntryGoesWithTheRequestOnce)
{
    strcpy(OP_Numeric_Data, "12.34");
    host_answers("E004 8A023030");
    kernel_reply();
    char value[32] = {};
    uint32_t length = 0;
    ASSERT_EQ(tlvGetData("\xDF\xA2\x08", value, sizeof value, &length), 0);
    EXPECT_EQ(std::string(value, length), "12.34");
    EXPECT_EQ(std::string(OP_Numeric_Data, sizeof OP_Numeric_Data),
              std::string(sizeof OP_Numeric_Data, '\0'));
    tlvPurge();
    host_answers("E004 8A023030");
    kernel_reply();
    EXPECT_EQ(tlvGetDataLen("\xDF\xA2\x08"), 0u);
}

// The longest answer one host block carries (249 bytes), with a script the
// repair lengthens: the kernel's reply fills its 256-byte buffer exactly.
TEST_F(Online, LongestAnswerFillsTheKernelBuffer)
{
    std::string script = "7181EF8681EC" + std::string(236 * 2, 'A'); // 242 bytes, no 9F18
    host_answers("E081F6" + script + "8A023030");
    std::string reply = kernel_reply();
    EXPECT_EQ(reply.size(), 2u * EMV_AUTH_RESPONSE_SIZE);
    EXPECT_EQ(reply.substr(0, 18), "7081FD7181F69F1804");
    EXPECT_EQ(reply.substr(reply.size() - 8), "8A023030");
}

// Two scripts the repair lengthens past the kernel's 256-byte buffer: the
// element that does not fit ends the reply, whose template then does not fit
// either; the kernel gets nothing, and nothing is written past its buffer.
TEST_F(Online, ReplyOverTheKernelBufferIsNotGiven)
{
    std::string s71 = "7178" "8676" + std::string(118 * 2, 'B'); // 122 bytes, no 9F18
    std::string s72 = "7276" "8674" + std::string(116 * 2, 'C'); // 120 bytes, no 9F18
    LogCapture log;
    host_answers("E081F6" + s71 + s72 + "8A023030");
    EXPECT_EQ(kernel_reply(), "");
    EXPECT_NE(log.text().find("TLV_Append ERROR\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("TLV_Append DOL ERROR\n"), std::string::npos);
    EXPECT_EQ(TxnAbort, 0);
}

// Host data MAC checking on: only the elements kept for the check need a MAC.
TEST_F(Online, HostMacCheckedOnlyOverKeptElements)
{
    ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/MAC.cfg",
                           "[MAC_Config]\nMAC_Host_Data=1\n"));
    expect_replies({
        {"only a host MAC", "E00C DFAE0608 0102030405060708", "", 0},
        {"code without a MAC", "E004 8A023030", "", 1},
        {"code and a 7-byte MAC", "E00F 8A023030 DFAE0607 01020304050607", "", 1},
        {"code and a wrong MAC", "E010 8A023030 DFAE0608 0102030405060708", "", 1},
    });
    // With the MAC key installed the check is made: a wrong MAC of the right
    // size is refused, the right one accepted.
    ASSERT_TRUE(keys_->install("dukpt-sred", 1));
    LogCapture log;
    expect_replies({{"code and a wrong MAC, key installed",
                     "E010 8A023030 DFAE0608 0102030405060708", "", 1}});
    EXPECT_TRUE(has_line(log.text(), "Host Data has an invalid MAC")) << log.text();
    const std::string longer =
        "E011 8A023030 DFAE0609" + hexs(keys_->mac(hex_bytes("8A023030"))) + "00";
    expect_replies({{"code and the right MAC with a ninth byte", longer.c_str(), "", 1}});
    const std::string right =
        "E010 8A023030 DFAE0608" + hexs(keys_->mac(hex_bytes("8A023030")));
    expect_replies({{"code and the right MAC", right.c_str(), "7004 8A023030", 0}});
}

// The online request goes out up to 1024 bytes; a longer one is never sent
// and aborts the transaction.
TEST_F(Online, RequestBound)
{
    ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/emvconfig/ARQCDOL.CFG",
                           kFourPoolTags));
    for (int last : {239, 240}) {
        SCOPED_TRACE(last);
        TxnAbort = 0;
        fill_pool_for_four_tags(last);
        bool fits = last == 239;
        if (fits)
            host_answers("E004 8A023030");
        size_t before = host_.answers().size();
        std::string reply = kernel_reply();
        EXPECT_EQ(reply, fits ? "70048A023030" : "");
        EXPECT_EQ(TxnAbort, fits ? 0 : 1);
        EXPECT_EQ(host_.answers().size() > before, fits); // the request went out
    }
}

// The PIN block's account number: a PAN of up to 10 bytes (19 digits and a
// pad, which is not a digit of it) is used, a longer one is refused with a
// line and no block. The test BDK opens the block to the PIN held for it.
TEST_F(Online, PinBlockAccountNumberBound)
{
    ASSERT_TRUE(keys_->install("dukpt-pin", 1));
    ASSERT_TRUE(write_file(root_.path() + TerminalKeys::kInstalled + "PIN-0001", ""));
    emv_context kernel;
    hEMV = &kernel;
    onlinepin_required = 1;
    const std::pair<const char *, const char *> cases[] = {
        // PAN, and the PAN field of the block (the 12 digits before the check digit)
        {"9999990060000011234F", "0000006000001123"},
        {"9999990060000011234567", nullptr},
    };
    for (const auto &[pan, field] : cases) {
        SCOPED_TRACE(pan);
        TxnAbort = 0;
        tlvPurge();
        ASSERT_EQ(sim_secure_store_set_pin("1234"), 0);
        std::vector<uint8_t> p = hex_bytes(pan);
        ASSERT_EQ(EMV_ContextSetTagValue(hEMV, 0x5A, p.data(), (uint32_t)p.size()), 0);
        host_answers("E004 8A023030");
        LogCapture log;
        kernel_reply();
        EXPECT_EQ(has_line(log.text(), "illegal PAN length"), field == nullptr) << log.text();
        uint8_t block[32], ksn[10];
        uint32_t n = 0, m = 0;
        bool made = tlvGetData("\xDF\xAE\x04", block, sizeof block, &n) == 0 && n == 8 &&
                    tlvGetData("\xDF\xAE\x05", ksn, sizeof ksn, &m) == 0 && m == 10;
        EXPECT_EQ(made, field != nullptr) << log.text();
        if (made && field) {
            dukpt_oracle::Key key = dukpt_oracle::pin_key(TerminalKeys::key_at(ksn));
            dukpt_oracle::Bytes clear =
                dukpt_oracle::tdes_ecb(key, dukpt_oracle::Bytes(block, block + 8), false);
            dukpt_oracle::Bytes pan_field = dukpt_oracle::from_hex(field);
            for (int i = 0; i < 8; i++)
                clear[i] ^= pan_field[i];
            EXPECT_EQ(dukpt_oracle::to_hex(clear), "041234FFFFFFFFFF");
        }
    }
    sim_secure_store_clear();
    hEMV = nullptr;
    onlinepin_required = 0;
}

// Once the exchange is over the terminal keeps no copy of it: the request's
// account number, track 2 and PIN block, and the host's answer, are nowhere
// in the program's static storage.
TEST_F(Online, NothingOfTheExchangeKeptAfterIt)
{
    ASSERT_TRUE(keys_->install("dukpt-pin", 1));
    ASSERT_TRUE(write_file(root_.path() + TerminalKeys::kInstalled + "PIN-0001", ""));
    keys_->processor().set_pin("1234");
    ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/emvconfig/ARQCDOL.CFG",
                           "5A\n57\nDFAE04\nDFAE05\n"));
    const std::vector<uint8_t> pan = hex_bytes("4761739001010010");
    const std::vector<uint8_t> track2 = hex_bytes("4761739001010010D22122011143804400000F");
    const std::vector<uint8_t> answer = hex_bytes("E010 8A023035 910A00112233445566773030");
    emv_context kernel;
    hEMV = &kernel;
    onlinepin_required = 1;
    ASSERT_EQ(EMV_ContextSetTagValue(hEMV, 0x5A, pan.data(), (uint32_t)pan.size()), 0);
    ASSERT_EQ(EMV_ContextSetTagValue(hEMV, 0x57, track2.data(), (uint32_t)track2.size()), 0);
    host_answers(hexs(answer));
    EXPECT_EQ(kernel_reply(), "70108A023531910A00112233445566773030");
    hEMV = nullptr;
    onlinepin_required = 0;

    EXPECT_EQ(online_exchange_kept(host_, pan, track2, answer), "");
}

// The card is taken out while the terminal waits for the host: the wait
// ends with an abort and no reply.
TEST_F(Online, CardGoneInTheWaitAborts)
{
    sim_card_readers_install();
    int reader = -1;
    ASSERT_EQ(hal_scr_open(&reader, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
    ASSERT_EQ(sim_card_insert("cda"), 0);
    ICC_Status = 3; // powered, as during a transaction
    host_.on_block([](const std::vector<uint8_t> &block) {
        if (block.size() > 3 && block[3] == 0xE4)
            sim_card_remove(); // no answer comes; the card goes
    });
    EXPECT_EQ(kernel_reply(), "");
    EXPECT_EQ(TxnAbort, 1);
    EXPECT_EQ(ICC_Status, 0);
    host_.on_block(nullptr);
    hal_scr_close(reader);
}

// ---- PIN entry for the kernel ----

// The PIN device's results as the kernel gets them: a PIN only when one was
// entered and handed over; a device that failed is no PIN, whatever count it
// reported.
class PinForKernel : public Callbacks {
protected:
    void SetUp() override
    {
        Callbacks::SetUp();
        person_ = std::make_unique<PinPerson>();
    }
    void TearDown() override { person_.reset(); }
    std::unique_ptr<PinPerson> person_;
    MemoryHost host_;
};

TEST_F(PinForKernel, DeviceResultsAsTheKernelGetsThem)
{
    ASSERT_TRUE(write_file(root_.path() + "/home/zazu-zavu/VQX-Dynamic.cfg",
                           "[PIN_Entry_Prompt1]\ndefault = PIN\n"
                           "[PIN_Entry_Prompt2]\ndefault = Last try\n"));
    struct Case {
        const char *name, *keys;
        std::function<void(SimPinDevice &)> arrange;
        int answer, length;
        uint8_t last_try = 0; // announced by the kernel before the entry
    } cases[] = {
        {"entered", "1234E", nullptr, EMV_PIN_ENTERED, 4},
        {"entered on the last try", "1234E", nullptr, EMV_PIN_ENTERED, 4, 1},
        {"cancelled", "C", nullptr, EMV_PIN_CANCELLED, 0},
        {"timed out", "12T", nullptr, EMV_PIN_CANCELLED, 0},
        {"completion refused", "1234E",
         [](SimPinDevice &d) { d.fail_request(SECPE_IOC_COMPLETE, EIO); }, EMV_PIN_FAILED, 0},
        {"open fails", "", [](SimPinDevice &d) { d.fail_open(ENODEV); }, EMV_PIN_FAILED, 0},
        {"close fails", "1234E", [](SimPinDevice &d) { d.fail_close(EIO); }, EMV_PIN_FAILED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimPinDevice &device = person_->device();
        device.clear_faults();
        if (c.arrange)
            c.arrange(device);
        unsigned char pin[16] = {0};
        int length = 12;
        PinEntryLastTry = c.last_try;
        LogCapture log;
        std::thread person([&] { person_->press(c.keys); });
        int answer = callback_get_pin(pin, &length);
        person.join();
        PinEntryLastTry = 0;
        // The entry's screen takes the last try's prompt only when told.
        EXPECT_EQ(has_line(log.text(), "'PIN_Entry_Prompt2:default'"), c.last_try == 1)
            << log.text();
        EXPECT_EQ(answer, c.answer);
        int shown = answer == EMV_PIN_ENTERED ? length : 0;
        EXPECT_EQ(shown, c.length);
        EXPECT_EQ(std::string((char *)pin, (size_t)shown), std::string((size_t)c.length, '*'));
    }
}

// The application label from the pool is cut to its longest (87 characters),
// never given up for the default.
TEST_F(PinForKernel, PoolLabelCutToItsLongest)
{
    const std::string shown = "display label: " + std::string(87, 'L') + "\n";
    for (size_t length : {87u, 88u}) {
        SCOPED_TRACE(length);
        tlvPurge();
        ASSERT_EQ(tlvPutData("50", std::string(length, 'L').data(), (uint32_t)length), 0);
        unsigned char pin[16] = {0};
        int size = 12;
        LogCapture log;
        std::thread person([&] { person_->press("C"); });
        EXPECT_EQ(callback_get_pin(pin, &size), EMV_PIN_CANCELLED);
        person.join();
        EXPECT_TRUE(has_line(log.text(), shown.c_str())) << log.text();
    }
}

// ---- PIN feedback ----

// The feedback text chosen from VQX-Dynamic.cfg, as the log names it: the
// default key, then the first language of the card's list that has a text.
TEST_F(Callbacks, PinFeedbackTextFromTheDynamicConfiguration)
{
    const std::string cfg = root_.path() + "/home/zazu-zavu/VQX-Dynamic.cfg";
    const std::string longest(355, 'x'), too_long(356, 'y');
    const std::string name109(109, 'N'), name110(110, 'N'), name114(114, 'N'),
        name115(115, 'N');
    struct Case {
        const char *what;
        std::string file; // nothing written when empty
        std::string name;
        const char *languages;
        std::string text; // chosen
    } cases[] = {
        {"no file", "", "Valid_PIN", "fr", ""},
        {"default", "[PIN_Entry_Valid_PIN]\ndefault=Bon\n", "Valid_PIN", "", "Bon"},
        {"first language first",
         "[PIN_Entry_Valid_PIN]\ndefault=D\nfr=F\nen=E\n", "Valid_PIN", "fren", "F"},
        {"order of the card's list",
         "[PIN_Entry_Valid_PIN]\ndefault=D\nfr=F\nen=E\n", "Valid_PIN", "enfr", "E"},
        {"language without a text",
         "[PIN_Entry_Valid_PIN]\ndefault=D\nfr=\nen=E\n", "Valid_PIN", "frde", "D"},
        {"empty text passes to the next",
         "[PIN_Entry_Valid_PIN]\ndefault=D\nfr=\nen=E\n", "Valid_PIN", "fren", "E"},
        {"other feedback's section",
         "[PIN_Entry_Valid_PIN]\ndefault=D\n[PIN_Entry_Incorrect_PIN]\ndefault=I\n",
         "Incorrect_PIN", "", "I"},
        {"355 characters", "[PIN_Entry_Valid_PIN]\ndefault=" + longest + "\n", "Valid_PIN",
         "", longest},
        {"356 characters", "[PIN_Entry_Valid_PIN]\ndefault=" + too_long + "\n", "Valid_PIN",
         "", ""},
        {"language text of 356", "[PIN_Entry_Valid_PIN]\ndefault=D\nfr=" + too_long + "\n",
         "Valid_PIN", "fr", "D"},
        {"name of 109", "[PIN_Entry_Valid_PIN]\ndefault=D\n", name109, "", ""},
        {"name of 110", "[PIN_Entry_Valid_PIN]\ndefault=D\n", name110, "", "CONFIG 1 ERROR"},
        {"language key of 127", "[PIN_Entry_Valid_PIN]\ndefault=D\n", name114, "fr",
         "CONFIG 1 ERROR"},
        {"language key of 128", "[PIN_Entry_Valid_PIN]\ndefault=D\n", name115, "fr",
         "CONFIG 2 ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(cfg.c_str());
        if (!c.file.empty()) {
            ASSERT_TRUE(write_file(cfg, c.file));
        }
        LogCapture log;
        NotifyPINStatus(c.name.c_str(), c.languages);
        EXPECT_NE(log.text().find("using '" + c.text + "'\n"), std::string::npos) << log.text();
    }
}

// With a display the feedback is shown (the configured text or the built-in
// one); the last try shows nothing, the PIN screen says it.
TEST_F(Callbacks, PinFeedbackOnTheDisplay)
{
    PinPerson person; // a display with its framebuffer
    logdisplays = 1;
    const std::string cfg = root_.path() + "/home/zazu-zavu/VQX-Dynamic.cfg";
    struct Case {
        const char *name;
        const char *file;
        const char *shown; // nullptr: the screen is not drawn
    } cases[] = {
        {"Valid_PIN", "", "\n       PIN OK"},
        {"Incorrect_PIN", "", "\n    INCORRECT PIN"},
        {"Last_Try_PIN", "", nullptr},
        {"Valid_PIN", "[PIN_Entry_Valid_PIN]\nen=PIN OK, en\n", "PIN OK, en"},
        {"Incorrect_PIN", "[PIN_Entry_Incorrect_PIN]\ndefault=Nope\n", "Nope"},
        {"Last_Try_PIN", "[PIN_Entry_Last_Try_PIN]\ndefault=Last\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.file);
        std::remove(cfg.c_str());
        if (*c.file) {
            ASSERT_TRUE(write_file(cfg, c.file));
        }
        int frames = person.frames();
        LogCapture log;
        NotifyPINStatus(c.name, "en");
        EXPECT_EQ(person.frames() - frames, c.shown ? 1 : 0);
        if (c.shown) {
            std::string line = "Display " + std::to_string(strlen(c.shown)) + " bytes (" +
                               c.shown + ")";
            EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
        }
    }
    logdisplays = 0;
}

// Without a display the LEDs give the feedback: the last try blinks the red
// LED, a valid PIN stops it and lights the green one, an incorrect PIN lights
// the red one.
TEST_F(Callbacks, PinFeedbackOnTheLedsWithoutADisplay)
{
    ASSERT_EQ(sim_leds_install(), 0);
    Environment.display_present = 0;
    led_init(0);
    auto led = [](int n) {
        SimLedState s = sim_led_state(std::string(LED_PATHS[n]).substr(16));
        return s.brightness + "/" + s.delay_on + (s.delay_on == "0" ? "" : "-" + s.delay_off);
    };
    struct Step {
        const char *name;
        const char *red, *green; // brightness/delay_on[-delay_off while blinking]
    } steps[] = {
        {"Last_Try_PIN", "0/250-250", "0/0"},
        {"Valid_PIN", "0/0", "255/0"},
        {"Incorrect_PIN", "255/0", "255/0"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        NotifyPINStatus(s.name, "");
        EXPECT_EQ(led(LED_RED), s.red);
        EXPECT_EQ(led(LED_GREEN), s.green);
    }
}

// The pause after an incorrect PIN's feedback ends at once on a stop signal
// (console_abort): the transaction is ending.
TEST_F(Callbacks, AStopSignalEndsTheIncorrectPinPause)
{
    ASSERT_EQ(emv_incorrect_pin_pause_ms.load(), 2000);
    console_abort = 1;
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    callback_set_status(EMV_PIN_STATUS_INCORRECT);
    const auto took = std::chrono::steady_clock::now() - start;
    console_abort = 0;
    EXPECT_TRUE(has_line(log.text(), "DISPLAY: INCORRECT PIN\n")) << log.text();
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// ---- The trace ----

TEST_F(Callbacks, FallbackWatchReadsOnlyTheSelect)
{
    // A SELECT of 7 bytes: header, Lc 02 and two name bytes. Nothing past it
    // may be read (ASan watches the exact-size buffer).
    std::unique_ptr<uint8_t[]> select(new uint8_t[7]{0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x00});
    LogCapture log;
    callback_log_info(EMV_LOG_CMD_APDU, select.get(), 7);
    EXPECT_NE(log.text().find("FallbackAllowed = "), std::string::npos);
    EXPECT_NE(log.text().find(" for A000\n"), std::string::npos) << log.text();
}

// Commands to the card: command data are values without tags, so under SRED a
// command with data shows only its header, Lc and the length of its data
// (a CDOL or DDOL may ask for the PAN and track 2); a command without data,
// and any command while SRED is not in force, is shown whole.
TEST_F(Callbacks, CommandDataStayOutOfTheLogUnderSred)
{
    struct Case {
        const char *name;
        const char *command;
        const char *redacted; // the line's end under SRED
    } cases[] = {
        {"GENERATE AC with the PAN and track 2",
         "80AE500023" "000000001000" "5A089999990020000010"
         "57119999990020000010D30122010000000000",
         "[GEN AC (TC) CDA signature reqd] 80AE500023 (data length 35, SRED enforced)\n"},
        {"INTERNAL AUTHENTICATE with the PAN", "008800000E" "5A089999990020000010" "12345678" "00",
         "[INTERNAL AUTHENTICATE] 008800000E (data length 14, SRED enforced)\n"},
        {"Lc beyond the command", "80AE800020" "9999990020000010",
         "[GEN AC (ARQC) CDA signature not reqd] 80AE800020 (data length 8, SRED enforced)\n"},
        {"one data byte", "80CA9F170101", "[GET DATA] 80CA9F1701 (data length 1, SRED enforced)\n"},
        {"READ RECORD without data", "00B2010C00", "[READ RECORD SFI=1, Rec. 1] 00B2010C00\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> command = hex_bytes(c.command);
        for (int sred : {0, 1}) {
            SCOPED_TRACE(sred);
            Environment.sred_enforced = (uint8_t)sred;
            LogCapture log;
            callback_log_info(EMV_LOG_CMD_APDU, command.data(), (int)command.size());
            const std::string text = log.text();
            EXPECT_TRUE(has_line(text, "EMV_LOG_CMD_APDU  - ")) << text;
            const std::string end = sred ? c.redacted : std::string(c.command) + "\n";
            ASSERT_GE(text.size(), end.size()) << text;
            EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
            if (sred) {
                EXPECT_FALSE(has_line(text, "9999990020000010")) << text;
            }
        }
    }
    Environment.sred_enforced = 0;
}

// Card answers of any template: under SRED the trace shows neither the whole
// answer nor a template holding the PAN or track 2 (at any depth, or in data
// that is not TLV); answers free of them are still shown whole. The track 1
// and track 2 discretionary data and the ICC PIN encipherment key certificate
// are card data too on a production terminal: neither their template nor
// their own element shows them.
TEST_F(Callbacks, AnswersOfAnyTemplateHoldingCardDataAreRedacted)
{
    struct Case {
        const char *name;
        const char *answer; // status word included
        bool card_data;
    } cases[] = {
        {"FCI with a PAN", "6F198407A0000009991010A50EBF0C0B5F2D02656E5A04999999009000", true},
        {"track 2 in another template",
         "E1135F2A020826570C9999990020000010D25122019000", true},
        {"a bare PAN", "5A0899999900200000109000", true},
        {"a PAN in a kernel template", "FF81010A5A08999999002000001090 00", true},
        {"not TLV", "5A0999999900200000109000", true},
        {"FCI without card data", "6F0E8407A0000009991010A503BF0C009000", false},
        {"format 1", "800E7C00080101001001010018010200 9000", false},
        {"track 1 discretionary data in an FCI",
         "6F198407A0000009991010A50EBF0C0B9F1F089999990008153000 9000", true},
        {"track 2 discretionary data in another template", "E1099F2006999999005860 9000", true},
        // The ICC PIN encipherment key certificate, the PAN inside it.
        {"PIN encipherment key certificate in another template",
         "E10E9F2D0B6A029999990020000010BC 9000", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.answer;
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        const std::vector<uint8_t> answer = hex_bytes(text);
        const std::string data = text.substr(0, text.size() - 4);
        for (int sred : {0, 1}) {
            SCOPED_TRACE(sred);
            Environment.sred_enforced = (uint8_t)sred;
            LogCapture log;
            callback_log_info(EMV_LOG_RESP_APDU, answer.data(), (int)answer.size());
            std::string digits;
            for (char ch : log.text())
                if (isxdigit((unsigned char)ch))
                    digits += (char)toupper((unsigned char)ch);
            for (const char *card : {"99999900200000", "9999990020000010", "99999900"})
                if (c.card_data && data.find(card) != std::string::npos) {
                    EXPECT_EQ(digits.find(card) != std::string::npos, sred == 0)
                        << card << "\n" << log.text();
                }
            if (!c.card_data) {
                EXPECT_NE(log.text().find(text), std::string::npos) << log.text();
            }
        }
    }
    Environment.sred_enforced = 0;
}

TEST_F(Callbacks, CardDataStayOutOfTheLogUnderSred)
{
    const std::vector<uint8_t> record = hex_bytes("700A 5A0899999900200000109000");
    const std::vector<uint8_t> pan = hex_bytes("9999990020000010");
    EMV_TLV_RECORD proprietary = {0xDF8101, (uint32_t)pan.size(), pan.data()};
    for (int sred : {0, 1}) {
        SCOPED_TRACE(sred);
        Environment.sred_enforced = (uint8_t)sred;
        LogCapture log;
        callback_log_info(EMV_LOG_RESP_APDU, record.data(), (int)record.size());
        callback_log_info(EMV_LOG_BUFFER, pan.data(), (int)pan.size());
        callback_store_proprietary_tlv(&proprietary);
        callback_reversal(pan.data(), (int)pan.size());
        callback_referral(pan.data(), (int)pan.size(), nullptr, nullptr);
        callback_completion(pan.data(), (int)pan.size());
        std::string text = log.text();
        // debug_buffer spaces its bytes: look for the PAN's digits in any form.
        std::string digits;
        for (char ch : text)
            if (isxdigit((unsigned char)ch))
                digits += ch;
        bool shown = digits.find("9999990020000010") != std::string::npos;
        EXPECT_EQ(shown, sred == 0) << text;
    }
    // A SRED key installed puts the same rules in force without the byte.
    Environment.sred_enforced = 0;
    keys_.reset();
    keys_ = std::make_unique<TerminalKeys>(root_, TerminalKeys::Setup::SredKey);
    ASSERT_TRUE(keys_->ok());
    LogCapture log;
    callback_log_info(EMV_LOG_BUFFER, pan.data(), (int)pan.size());
    callback_completion(pan.data(), (int)pan.size());
    std::string digits;
    for (char ch : log.text())
        if (isxdigit((unsigned char)ch))
            digits += ch;
    EXPECT_EQ(digits.find("9999990020000010"), std::string::npos) << log.text();
}

} // namespace
