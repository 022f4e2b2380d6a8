// Class D2's secure entry on the simulated keypad, display and security
// processor: the PAN keyed for INS 5A and answered only encrypted, the
// elements INS E0 requests, retrieves and clears; each refused without the
// SRED key or with bad parameters, ended by Cancel or the host's abort. The
// answers are checked byte for byte around the cipher text, which the tests
// open with their own DUKPT; the keyed digits stay out of the log, with SRED
// enforced or not, and out of every freed block.
#include "src/Class_Display.h"
#include "src/key_manager.h" // before the input header, which has a KEY_OK of its own

#include "core/allocator_hooks.h"
#include "helper_key_script.h"
#include "helper_memory_scan.h"
#include "helper_memory_host.h"
#include "helper_session.h"
#include "helper_terminal_keys.h"
#include "helpers.h"
#include "platform/device.h"
#include "platform/display_dev.h"
#include "platform/secproc_dev.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/simroot.h"
#include "src/console.h"
#include "src/lcd-test.h"
#include "src/numeric-entry.h"
#include "src/secure-entry.h"
#include "src/tlv.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

const char DYNAMIC[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
const char KEYSIGN_CERT[] = "/usr/local/share/certs/keysign-zazu-zavu.crt";

// A template over items given in hex, in hex.
std::string tmpl(const std::string &items_hex, const char *tag_hex = "E0")
{
    char len[3];
    snprintf(len, sizeof len, "%02X", (unsigned)hex_bytes(items_hex).size());
    return std::string(tag_hex) + len + items_hex;
}

// Requests: 5A with the prompt lines 1 and 2; E0 with the prompts 1, 2, 0 and
// an element.
const std::string kPanRequest = tmpl("DFA206 04 0001 0002");
std::string data_request(int element)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%02X", element);
    return tmpl(std::string("DFA206 06 0001 0002 0000 DFA210 01 ") + hex);
}

// A TLV of ASCII text, in hex.
std::string text_tlv(const char *tag_hex, const std::string &text)
{
    char len[3];
    snprintf(len, sizeof len, "%02X", (unsigned)text.size());
    return std::string(tag_hex) + len + hex_text(Bytes(text.begin(), text.end()));
}

// An encrypted answer taken apart: the plain text under the tests' own DUKPT,
// the masked PAN, and the answer rebuilt from its parts, so that a test
// compares every byte around the cipher text and the KSN.
struct Opened {
    std::string plain;  // hex
    std::string masked; // "" when there is none
    std::string rebuilt;
    std::string ksn;
};

Opened open_answer(const Bytes &answer)
{
    uint8_t cipher[256], ksn[16], masked[32];
    uint32_t cipher_len = 0, ksn_len = 0, masked_len = 0;
    char tag[8];
    Opened o;
    if (TLV_Extract(answer.data(), answer.size(), 0, strcpy(tag, "\xDF\xAE\x02"), cipher,
                    sizeof cipher, &cipher_len) != 0 ||
        TLV_Extract(answer.data(), answer.size(), 0, strcpy(tag, "\xDF\xAE\x03"), ksn, sizeof ksn,
                    &ksn_len) != 0 ||
        ksn_len != 10)
        return o;
    if (TLV_Extract(answer.data(), answer.size(), 0, strcpy(tag, "\xDF\xA2\x08"), masked,
                    sizeof masked, &masked_len) == 0)
        o.masked.assign((const char *)masked, masked_len);
    const Bytes c(cipher, cipher + cipher_len);
    o.plain = hex_text(TerminalKeys::sred_decrypt(ksn, c));
    o.ksn = hex_text(Bytes(ksn, ksn + 10));
    char len[9];
    snprintf(len, sizeof len, "%02X", (unsigned)cipher_len);
    std::string inner = std::string("DFAE02") + len + hex_text(c) + "DFAE030A" + o.ksn;
    if (masked_len != 0)
        inner += text_tlv("DFA208", o.masked);
    snprintf(len, sizeof len, "%02X", (unsigned)inner.size() / 2);
    o.rebuilt = std::string("E1") + len + inner;
    return o;
}

// Hex of the plain text a store or PAN block gives: the TLVs, then zero bytes
// up to a multiple of 8.
std::string padded(std::string hex)
{
    while (hex.size() % 16 != 0)
        hex += "00";
    return hex;
}

class SecureD2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        keys_ = std::make_unique<TerminalKeys>(root_);
        ASSERT_TRUE(keys_->ok());
        keypad_ = sim_keypad_install();
        fb_ = sim_framebuffer_install();
        Environment.display_present = 1;
        Environment.display_backlight = 1;
        Environment.screen_width = 132;
        Environment.screen_height = 64;
        Environment.sred_enforced = 1;
        character_encoding = 0;
        logdisplays = 1; // the terminal's default: every screen text is logged
        put(ACC_DATA_PROMPTS_FILE, "Card number\nPlease\nCVV\n");
        put(DYNAMIC, "[Get_Secure_PAN]\nerror_prompt = Invalid card number\n"
                     "error_prompt_time = 1\n");
        ASSERT_EQ(OpenKeypad(), 0);
    }
    void TearDown() override
    {
        CloseKeypad();
        clearStorageState();
        dev_unregister(FRAMEBUFFER_DEVICE);
        dev_unregister(KEYPAD_DEVICE);
    }
    void put(const std::string &path, const std::string &content)
    {
        ASSERT_TRUE(write_file(root_.path() + path, content));
    }

    // One command to the handler with keys pressed into its entry (none: the
    // command must not open the keypad). Whatever it answers, the encoding,
    // the screen log switch and the console's keypad are as they were.
    Answer d2(uint8_t ins, uint8_t p1, uint8_t p2, const std::string &data_hex,
              const char *keys = "")
    {
        const int opens = keypad_->opens();
        Answer a;
        {
            LogCapture log;
            KeyScript script(*keypad_, host_, keys);
            a = handle(Class_Display, 0xD2, ins, p1, p2, hex_bytes(data_hex));
            left_on_stack_ = secret_ != nullptr && stack_holds(secret_);
            script.ended();
            log_ += log.text();
        }
        EXPECT_EQ(character_encoding, 0) << "encoding not restored";
        EXPECT_EQ(logdisplays, 1) << "screen log switch not restored";
        EXPECT_GE(get_keypad_handle(), 0) << "keypad not reopened";
        if (keys[0] == '\0') {
            EXPECT_EQ(keypad_->opens(), opens) << "an entry ran";
        } else {
            EXPECT_EQ(numeric_entry_buffers_wiped(), 1) << "the entry kept what was typed";
        }
        return a;
    }
    Answer retrieve() { return d2(0xE0, 0x02, 0, ""); }
    bool blank_screen() const { return fb_->ascii().find('#') == std::string::npos; }

    SimRoot root_;
    std::unique_ptr<TerminalKeys> keys_;
    MemoryHost host_;
    std::shared_ptr<SimKeypad> keypad_;
    std::shared_ptr<SimFramebuffer> fb_;
    std::string log_;
    const char *secret_ = nullptr; // looked for on the stack after each command
    bool left_on_stack_ = false;
};

// ---- INS 5A: the PAN answered encrypted ----

struct PanCase {
    const char *name;
    uint8_t p2;
    const char *keys;
    const char *pan; // as stored in the plain DFA208
    const char *masked;
};

class SecurePan : public SecureD2, public ::testing::WithParamInterface<PanCase> {};

TEST_P(SecurePan, AnsweredEncrypted)
{
    const PanCase &c = GetParam();
    secret_ = c.pan;
    Answer a = d2(0x5A, 0, c.p2, kPanRequest, c.keys);
    ASSERT_EQ(a.sw, 0x9000) << log_;
    EXPECT_FALSE(left_on_stack_) << "the PAN was left in a buffer";
    Opened o = open_answer(a.data);
    EXPECT_EQ(hex_text(a.data), o.rebuilt);
    EXPECT_EQ(o.ksn.substr(0, 15), std::string(TerminalKeys::kIksn).substr(0, 15));
    EXPECT_EQ(o.plain, padded(text_tlv("DFA208", c.pan)));
    EXPECT_EQ(o.masked, c.masked);
    EXPECT_TRUE(blank_screen());
    EXPECT_EQ(log_.find(c.pan), std::string::npos) << log_;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecurePan,
    ::testing::Values(
        // 3 + 1 + 12 bytes: one whole block pair, no padding
        PanCase{"Twelve", 0, "123456789015E", "123456789015", "123456**9015"},
        PanCase{"Sixteen", 0, "4111111111111111E", "4111111111111111", "411111******1111"},
        PanCase{"NineteenUtf8", 0x80, "4012345678901234565E", "4012345678901234565",
                "401234*********4565"},
        // the rejected digits come back to edit: Clear drops the last one
        PanCase{"LuhnFailureEdited", 0, "4111111111111112E|X1E", "4111111111111111",
                "411111******1111"}),
    [](const auto &info) { return std::string(info.param.name); });

struct FailCase {
    const char *name;
    uint8_t code;
    uint8_t op;
    bool used; // the SRED key was used: the next encryption loads a fresh one
    uint16_t sw;
    const char *logged;
};

class SecurePanFails : public SecureD2, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SecurePanFails, NoData)
{
    const FailCase &c = GetParam();
    if (c.used) {
        uint8_t ksn[10];
        ASSERT_EQ(get_ksn_for_mac(ksn), 0);
        sred_key_status.used = 1;
    }
    keys_->processor().refuse_next(c.code, c.op);
    secret_ = "4111111111111111";
    Answer a = d2(0x5A, 0, 0, kPanRequest, "4111111111111111E");
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_FALSE(left_on_stack_) << "the PAN was left in a buffer";
    EXPECT_TRUE(a.data.empty());
    EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecurePanFails,
    ::testing::Values(FailCase{"InitialKeyLoad", SAPI_ERR_INVALID_IKSN, SAPI_OP_DUKPT_INITIAL_LOAD,
                               false, 0x9FE3, "GetSecurePAN: load_dukpt_initial_key error 25"},
                      FailCase{"KeyLoad", SAPI_ERR_HARDWARE, SAPI_OP_KEY_LOAD, true, 0x9FE4,
                               "GetSecurePAN: load_dukpt_key error 26"},
                      FailCase{"Encryption", SAPI_ERR_HARDWARE, SAPI_OP_ENCRYPT, false, 0x9FE5,
                               "GetSecurePAN: encrypt_buffer error 27"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- both instructions: refused before any key ----

struct RefusalCase {
    const char *name;
    uint8_t ins, p1;
    std::string data_hex;
    const char *logged;
    const char *logged_too; // "" when one line tells
};

class Refused : public SecureD2, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refused, FormatError)
{
    const RefusalCase &c = GetParam();
    ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_CVV), "321E").sw, 0x9000);
    Answer a = d2(c.ins, c.p1, 0, c.data_hex);
    EXPECT_EQ(a.sw, 0x9F14);
    EXPECT_TRUE(a.data.empty());
    EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
    EXPECT_NE(log_.find(c.logged_too), std::string::npos) << log_;
    EXPECT_EQ(open_answer(retrieve().data).plain, padded(text_tlv("DFA216", "321")))
        << "the store changed";
}

const char kInvalid[] = "GetSecureData INVALID or missing parameters for GET SECURE DATA - ";
const std::string kPrompts6 = "DFA206 06 0001 0002 0000 ";
const std::string kCvv = "DFA210 01 06";

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusalCase{"PanNoData", 0x5A, 0, "", "Command formatting error", ""},
        RefusalCase{"PanNoTemplate", 0x5A, 0, "DFA206 04 0001 0002", "Command formatting error",
                    ""},
        RefusalCase{"PanTemplateE1", 0x5A, 0, tmpl("DFA206 04 0001 0002", "E1"),
                    "Command formatting error", ""},
        RefusalCase{"PanPromptsOfThree", 0x5A, 0, tmpl("DFA206 03 000100"),
                    "Command formatting error", "TAG: "},
        RefusalCase{"PanPromptsOfFive", 0x5A, 0, tmpl("DFA206 05 0001000200"),
                    "Command formatting error", "VAL: "},
        RefusalCase{"DataNoData", 0xE0, 1, "", kInvalid, "DATA - 00"},
        RefusalCase{"DataNoTemplate", 0xE0, 1, kPrompts6 + kCvv, kInvalid, "DATA - 00"},
        RefusalCase{"DataTemplateE1", 0xE0, 1, tmpl(kPrompts6 + kCvv, "E1"), kInvalid,
                    "DATA - 00"},
        RefusalCase{"DataPromptsOfFive", 0xE0, 1, tmpl("DFA206 05 0001000200" + kCvv),
                    "GetSecureData: Wrong length <<Secure Prompt>> received; needed 6, received 5.",
                    "DATA - 02"},
        RefusalCase{"DataPromptsOfSeven", 0xE0, 1, tmpl("DFA206 07 00010002000000" + kCvv),
                    "needed 6, received 7.", "DATA - 02"},
        RefusalCase{"DataBlankPrompts", 0xE0, 1, tmpl("DFA206 06 000000000000" + kCvv),
                    "GetSecureData: All prompts are blank !", "DATA - 02"},
        RefusalCase{"DataNoPrompts", 0xE0, 1, tmpl(kCvv), kInvalid, "DATA - 02"},
        RefusalCase{"DataElementZero", 0xE0, 1, tmpl(kPrompts6 + "DFA210 01 00"),
                    "GetSecureData: requested element is out of bounds (0).", "DATA - 01"},
        RefusalCase{"DataElementSeven", 0xE0, 1, tmpl(kPrompts6 + "DFA210 01 07"),
                    "requested element is out of bounds (7).", "DATA - 01"},
        RefusalCase{"DataElementOfTwo", 0xE0, 1, tmpl(kPrompts6 + "DFA210 02 0001"),
                    "GetSecureData: Wrong length <<Secure data element requested>> received; "
                    "needed 1, received 2.",
                    "DATA - 01"},
        RefusalCase{"DataNoElement", 0xE0, 1, tmpl(kPrompts6), kInvalid, "DATA - 01"}),
    [](const auto &info) { return std::string(info.param.name); });

// Without the SRED key neither instruction keys, shows, clears or answers
// anything: 9F E0. A key store whose status cannot be read (84: the key
// signing certificate missing) counts as no key, though that status code has
// the SRED key's bit; the store is kept for when the key is back.
struct KeyCase {
    const char *name;
    uint8_t ins, p1;
    std::string data_hex;
};

class WithoutKey : public SecureD2, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(WithoutKey, NothingDone)
{
    const KeyCase &c = GetParam();
    ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_CVV), "321E").sw, 0x9000);
    for (int variant = 0; variant < 2; variant++) {
        const std::string cert = root_.path() + KEYSIGN_CERT;
        if (variant == 0) {
            ASSERT_EQ(rename(cert.c_str(), (cert + ".away").c_str()), 0);
        } else { // the key store without the SRED key
            ASSERT_EQ(unlink((root_.path() + TerminalKeys::kInstalled + "dukpt-sred-0001.mpk")
                                 .c_str()),
                      0);
        }
        const std::string before = fb_->ascii();
        log_.clear();
        Answer a = d2(c.ins, c.p1, 0x80, c.data_hex);
        EXPECT_EQ(a.sw, 0x9FE0) << variant;
        EXPECT_TRUE(a.data.empty()) << variant;
        EXPECT_NE(log_.find("P2PE error"), std::string::npos) << log_;
        EXPECT_EQ(fb_->ascii(), before) << variant;
        if (variant == 0) {
            ASSERT_EQ(rename((cert + ".away").c_str(), cert.c_str()), 0);
        }
    }
    EXPECT_EQ(secure_entry_wiped(), 0) << "the store was cleared";
}

INSTANTIATE_TEST_SUITE_P(Table, WithoutKey,
                         ::testing::Values(KeyCase{"Pan", 0x5A, 0, kPanRequest},
                                           KeyCase{"Request", 0xE0, 1, data_request(SECURE_PAN)},
                                           KeyCase{"Retrieve", 0xE0, 2, ""},
                                           KeyCase{"Clear", 0xE0, 0, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Cancel and the host's abort ----

struct StopCase {
    const char *name;
    uint8_t ins;
    std::string data_hex;
    const char *keys;
};

class Stopped : public SecureD2, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stopped, Answers9F41)
{
    const StopCase &c = GetParam();
    Answer a = d2(c.ins, 1, 0, c.data_hex, c.keys);
    EXPECT_EQ(a.sw, 0x9F41);
    EXPECT_TRUE(a.data.empty());
    EXPECT_TRUE(blank_screen());
    if (c.ins == 0x5A) {
        EXPECT_NE(log_.find("Cancelled-time-out"), std::string::npos) << log_;
    }
    EXPECT_EQ(hex_text(retrieve().data), "E100");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stopped,
    ::testing::Values(StopCase{"PanCancel", 0x5A, kPanRequest, "C"},
                      StopCase{"PanCancelAfterDigits", 0x5A, kPanRequest, "4111CC"},
                      StopCase{"PanAbort", 0x5A, kPanRequest, "41!"},
                      StopCase{"RequestedPanCancel", 0xE0, data_request(SECURE_PAN), "C"},
                      StopCase{"RequestedDateAbort", 0xE0, data_request(SECURE_DATE_KIND1), "26!"},
                      StopCase{"RequestedCvvCancel", 0xE0, data_request(SECURE_CVV), "12CC"}),
    [](const auto &info) { return std::string(info.param.name); });

// The error screen of a rejected PAN serves the host: its abort ends the
// entry at once instead of a minute later.
TEST_F(SecureD2, AbortDuringThePanErrorScreen)
{
    put(DYNAMIC, "[Get_Secure_PAN]\nerror_prompt = Invalid\nerror_prompt_time = 60\n");
    const auto start = std::chrono::steady_clock::now();
    Answer a = d2(0x5A, 0, 0, kPanRequest, "4111111111111112E!");
    EXPECT_EQ(a.sw, 0x9F41);
    EXPECT_TRUE(a.data.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    EXPECT_NE(log_.find("Check LUHN failed"), std::string::npos) << log_;
}

// An entry that cannot run (no prompt file) is an internal error.
TEST_F(SecureD2, PanEntryErrorAnswers9F0D)
{
    ASSERT_EQ(unlink((root_.path() + ACC_DATA_PROMPTS_FILE).c_str()), 0);
    LogCapture log;
    Answer a = handle(Class_Display, 0xD2, 0x5A, 0, 0, hex_bytes(kPanRequest));
    EXPECT_EQ(a.sw, 0x9F0D);
    EXPECT_TRUE(a.data.empty());
    EXPECT_NE(log.text().find("Internal module error"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Check LUHN failed"), std::string::npos) << log.text();
}

// ---- INS E0: request, retrieve, clear ----

// The PAN, the CVV and a date requested one by one come back as one block in
// the order keyed, then the store is empty.
TEST_F(SecureD2, RequestedElementsRetrievedInOrder)
{
    secret_ = "4012345678901234565";
    for (auto [element, keys] : {std::pair<int, const char *>{SECURE_PAN, "4012345678901234565E"},
                                 {SECURE_CVV, "321E"},
                                 {SECURE_DATE_KIND2, "1227E"}}) {
        Answer a = d2(0xE0, 1, 0, data_request(element), keys);
        EXPECT_EQ(a.sw, 0x9000) << element;
        EXPECT_FALSE(left_on_stack_) << element << ": the keyed PAN was left in a buffer";
        EXPECT_TRUE(a.data.empty()) << element;
        EXPECT_TRUE(blank_screen()) << element;
    }
    Answer r = retrieve();
    ASSERT_EQ(r.sw, 0x9000);
    Opened o = open_answer(r.data);
    EXPECT_EQ(hex_text(r.data), o.rebuilt);
    EXPECT_EQ(o.plain, padded(text_tlv("DFA211", "4012345678901234565") +
                              text_tlv("DFA216", "321") + text_tlv("DFA213", "1227")));
    EXPECT_EQ(o.masked, "401234*********4565");
    Answer again = retrieve();
    EXPECT_EQ(hex_text(again.data), "E100");
    EXPECT_EQ(again.sw, 0x9000);
}

// Any P1 but 1 and 2 clears the store.
TEST_F(SecureD2, OtherP1Clears)
{
    for (uint8_t p1 : {0x00, 0x03, 0xFF}) {
        ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_PAN), "4111111111111111E").sw, 0x9000);
        log_.clear();
        Answer a = d2(0xE0, p1, 0, "");
        EXPECT_EQ(a.sw, 0x9000) << (int)p1;
        EXPECT_TRUE(a.data.empty()) << (int)p1;
        EXPECT_NE(log_.find("clearSecureData done"), std::string::npos) << log_;
        EXPECT_EQ(secure_entry_wiped(), 1) << (int)p1;
        EXPECT_EQ(hex_text(retrieve().data), "E100") << (int)p1;
    }
}

// A retrieval that fails answers its error and keeps the store.
TEST_F(SecureD2, FailedRetrievalKeepsTheStore)
{
    ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_CVV), "321E").sw, 0x9000);
    keys_->processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_ENCRYPT);
    Answer a = retrieve();
    EXPECT_EQ(a.sw, 0x9FE5);
    EXPECT_TRUE(a.data.empty());
    Answer r = retrieve();
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(open_answer(r.data).plain, padded(text_tlv("DFA216", "321")));
}

// ---- the keyed digits ----

// With SRED enforced or not, no keyed PAN or CVV reaches the log (the
// entries' screens included) or a freed block; a refused date digit is named
// only where SRED is not enforced.
class Secrets : public SecureD2, public ::testing::WithParamInterface<int> {};

TEST_P(Secrets, KeptOutOfTheLogAndFreedMemory)
{
    Environment.sred_enforced = (uint8_t)GetParam();
    const std::string cvv = short_secret({"9173", "8264", "7358"});
    const std::string date = short_secret({"1227", "1128", "1029"}); // MMYY
    const std::string shown_date = date.substr(0, 2) + "/" + date.substr(2);
#ifdef VQX_ALLOCATOR_HOOKS
    ASSERT_TRUE(allocator_hooks::install());
    ASSERT_TRUE(allocator_hooks::sees_an_unwiped_block());
    for (const char *secret : {"4012345678909", "40123456", "4111111111111112", "41111111",
                               "6011000990139424", "60110009", cvv.c_str(), date.c_str()})
        ASSERT_TRUE(allocator_hooks::watch(secret, secret));
#endif
    const std::string cvv_keys = cvv + "E";
    const std::string date_keys = "1327C" + date + "E";
    // Rejected, then cleared digit by digit and keyed anew.
    ASSERT_EQ(d2(0x5A, 0, 0, kPanRequest, "4111111111111112E|XXXXXXXXXXXXXXXX4012345678909E").sw,
              0x9000)
        << log_;
    ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_PAN), "6011000990139424E").sw, 0x9000);
    ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_CVV), cvv_keys.c_str()).sw, 0x9000);
    ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_DATE_KIND2), date_keys.c_str()).sw, 0x9000);
    ASSERT_EQ(retrieve().sw, 0x9000);
    ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_CVV), cvv_keys.c_str()).sw, 0x9000);
    ASSERT_EQ(d2(0xE0, 0, 0, "").sw, 0x9000);
    ASSERT_EQ(d2(0xE0, 1, 0, data_request(SECURE_PAN), "6011000990139424E").sw, 0x9000);
    clearStorageState();
    for (const char *secret : {"40123456", "41111111", "60110009", cvv.c_str(), shown_date.c_str()})
        EXPECT_EQ(log_.find(secret), std::string::npos) << secret << " in\n" << log_;
    EXPECT_EQ(log_.find("SRED NOT FORCED: __13") != std::string::npos, GetParam() == 0) << log_;
#ifdef VQX_ALLOCATOR_HOOKS
    EXPECT_EQ(allocator_hooks::found(), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Sred, Secrets, ::testing::Values(1, 0),
                         [](const auto &info) { return info.param ? "Enforced" : "NotEnforced"; });

} // namespace
