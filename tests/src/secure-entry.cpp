// Secure keyed entry: PANs, dates and CVVs keyed through the control socket's
// key command into the store, the PAN error screen and its time, Cancel and
// the host's abort, the full store, retrieval decrypted with the tests' own
// DUKPT and its failures, clearing and the link end, and the keyed values kept
// out of the log and out of freed memory.
#include "src/secure-entry.h"
#include "src/key_manager.h" // before the input header, which has a KEY_OK of its own

#include "core/allocator_hooks.h"
#include "helper_memory_host.h"
#include "helper_terminal_keys.h"
#include "helpers.h"
#include "platform/device.h"
#include "platform/display_dev.h"
#include "sim/sim_control.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "platform/secproc_dev.h"
#include "sim/sim_secproc.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/numeric-entry.h"
#include "src/tlv.h"

#include <chrono>
#include <unistd.h>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

const char DYNAMIC[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
const int kPrompts[3] = {1, 2, 0};

// One answer of the terminal: data in hex and the status word.
struct Answer {
    // Starts at a value that no test expects, so an answer whose call was skipped can't pass for a
    // real return code.
    int rc = -99;
    std::string data;
    std::string sw;
};

class SecureEntry : public ::testing::Test {
protected:
    // The environment, the encoding and the keyed store are process-wide, so each test sets the
    // values it depends on. sred_enforced must be set back to 1 here because one test leaves it at
    // 0. The two files written last are the defaults that single tests overwrite or remove.
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
        keypad_ = sim_keypad_install();
        fb_ = sim_framebuffer_install();
        devices_.keypad = keypad_;
        Environment.display_present = 1;
        Environment.screen_width = 132;
        Environment.screen_height = 64;
        Environment.sred_enforced = 1;
        character_encoding = 0;
        put(ACC_DATA_PROMPTS_FILE, "Card number\nExpiry\nCVV\n");
        put(DYNAMIC, "[Get_Secure_PAN]\nerror_prompt = Invalid card number\n"
                     "error_prompt_time = 1\n");
    }
    // The store outlives the fixture object: without the wipe, elements keyed by one test would be
    // retrieved by the next. The devices are unregistered so that the next SetUp can install its
    // own.
    void TearDown() override
    {
        clearStorageState();
        dev_unregister(FRAMEBUFFER_DEVICE);
        dev_unregister(KEYPAD_DEVICE);
    }
    // The assertion returns only from this helper: a failed write marks the test as failed, but
    // the test's remaining lines still run.
    void put(const std::string &path, const std::string &content)
    {
        ASSERT_TRUE(write_file(root_.path() + path, content));
    }

    // Sends keys through the control socket's key command once the entry
    // reads the keypad: digits, 'E' Enter, 'C' Cancel, 'X' Clear; '|' waits
    // for the entry to open the keypad again (after an error screen); '~'
    // waits for it to stop reading keys (an error screen); '!' sends the
    // host's abort.
    void send_keys(const char *keys, int opens)
    {
        // Polls every 5 ms, up to 4000 times, so it waits 20 seconds or a little more. On a
        // timeout it returns without a failure and the remaining keys are sent anyway; the test's
        // own expectations then show the problem.
        auto wait_for = [&](const std::function<bool()> &done) {
            for (int i = 0; i < 4000 && !done(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        // Callers pass no keys when the entry is expected to fail before it reads the keypad.
        // Waiting for an open that doesn't come would cost the full timeout.
        if (*keys == '\0')
            return;
        // Opens are counted rather than looked at as a state. If the count was 3 before the
        // request, the first key waits for 4, and a '|' later waits for 5. An open that happens
        // before this thread gets to run is therefore still noticed.
        int next_open = opens + 1;
        wait_for([&] { return keypad_->opens() >= next_open; });
        for (const char *p = keys; *p != '\0'; p++) {
            const char k = *p;
            if (k == '|') {
                next_open++; // the entry's next read of the keypad
                wait_for([&] { return keypad_->opens() >= next_open; });
                continue;
            }
            if (k == '~') {
                wait_for([&] { return keypad_->open_descriptors() == 0; });
                continue;
            }
            if (k == '!') {
                // The abort travels over the host link, not the keypad, so it reaches the entry
                // even while no key is being read.
                host_.send_command({0xD0, 0xFF, 0x00, 0x00});
                continue;
            }
            std::string name = k == 'E' ? "enter" : k == 'C' ? "cancel" : k == 'X' ? "clear"
                                                                                 : std::string(1, k);
            answers_ += sim_control_execute(devices_, "key " + name) + "\n";
        }
    }

    // Runs one entry to its end. requestSecureData blocks while it waits for keys, so it runs on
    // the calling thread while a second thread plays the person at the keypad. The log is added to
    // log_, which lets a test search the text of several calls together.
    Answer request(int element, const char *keys, uint8_t p2 = 0)
    {
        CommandBlock command = {};
        command.P2 = p2;
        ResponseBlock response = {};
        // Must be read before the entry starts: read later, it could already include the entry's
        // first open, and the key thread would wait for one more that doesn't come.
        const int opens = keypad_->opens();
        std::thread presser([&] { send_keys(keys, opens); });
        Answer a;
        {
            LogCapture log;
            a.rc = requestSecureData(&command, &response, kPrompts, element);
            log_ += log.text();
        }
        // The key thread holds references to this function's locals, so it has to be joined before
        // they go out of scope.
        presser.join();
        a.data = hex_text(std::vector<uint8_t>(response.data, response.data + response.len));
        a.sw = hex_text(std::vector<uint8_t>{response.SW1, response.SW2});
        return a;
    }

    Answer retrieve()
    {
        ResponseBlock response = {};
        Answer a;
        {
            LogCapture log;
            a.rc = retrieveSecureData(&response);
            log_ += log.text();
        }
        a.data = hex_text(std::vector<uint8_t>(response.data, response.data + response.len));
        a.sw = hex_text(std::vector<uint8_t>{response.SW1, response.SW2});
        return a;
    }

    // The elements of a retrieval: the store decrypted with the key the tests
    // derive from the BDK, and the masked PAN.
    struct Opened {
        // Still carries the zero padding that fills the last 8-byte block.
        std::vector<uint8_t> plain;
        // Stays empty when the answer has no masked PAN element, so an absent element and an empty
        // one look the same here.
        std::string masked;
    };
    // Takes the ciphertext and the KSN out of the answer and decrypts with a key derived from that
    // KSN, independently of the terminal's own encryption code. It returns a value, so it can only
    // use EXPECT: after a missing element it carries on with a length of 0.
    static Opened open(const Answer &a)
    {
        std::vector<uint8_t> r = hex_bytes(a.data);
        uint8_t cipher[256], ksn[16], masked[32];
        uint32_t cipher_len = 0, ksn_len = 0, masked_len = 0;
        Opened o;
        char tag[8];
        EXPECT_EQ(TLV_Extract(r.data(), r.size(), 0, strcpy(tag, "\xDF\xAE\x02"), cipher,
                              sizeof cipher, &cipher_len),
                  0);
        EXPECT_EQ(TLV_Extract(r.data(), r.size(), 0, strcpy(tag, "\xDF\xAE\x03"), ksn, sizeof ksn,
                              &ksn_len),
                  0);
        // Not finding this tag is no failure, because a store without a PAN answers without it.
        if (TLV_Extract(r.data(), r.size(), 0, strcpy(tag, "\xDF\xA2\x08"), masked, sizeof masked,
                        &masked_len) == 0)
            o.masked.assign((const char *)masked, masked_len);
        EXPECT_EQ(ksn_len, 10u);
        o.plain = TerminalKeys::sred_decrypt(ksn, std::vector<uint8_t>(cipher, cipher + cipher_len));
        return o;
    }

    // TLV of a tag over ASCII digits, in hex.
    static std::string element(const char *tag_hex, const std::string &digits)
    {
        // Room for two hex digits and the terminator. The length is written as a single byte: 16
        // digits give "10", so a 16-digit PAN becomes DFA211, 10 and then 16 ASCII bytes, 20 bytes
        // in all.
        char len[3];
        snprintf(len, sizeof len, "%02X", (unsigned)digits.size());
        return std::string(tag_hex) + len + hex_text(std::vector<uint8_t>(digits.begin(), digits.end()));
    }

    // Must be declared before keys_, which is constructed from it; members are initialised in
    // declaration order and destroyed in reverse.
    SimRoot root_;
    TerminalKeys keys_{root_};
    MemoryHost host_;
    std::shared_ptr<SimKeypad> keypad_;
    std::shared_ptr<SimFramebuffer> fb_;
    SimTerminalDevices devices_;
    std::string answers_;
    std::string log_;
};

// ---- the PAN ----

struct PanCase {
    const char *name;
    const char *pan;
    // The first six and last four digits stay readable and each digit between them becomes a star,
    // so 12 digits give 2 stars and 19 give 9.
    const char *masked;
};

class SecurePan : public SecureEntry, public ::testing::WithParamInterface<PanCase> {};

// The return code of a stored PAN is its digit count. The decrypted store has to be the element
// followed by zero bytes alone: 12 digits make 16 bytes and already fit the 8-byte blocks, while
// 16 digits make 20 bytes and need zeros up to 24.
TEST_P(SecurePan, StoredAndMasked)
{
    const PanCase &c = GetParam();
    char keys[32];
    snprintf(keys, sizeof keys, "%sE", c.pan);
    Answer a = request(SECURE_PAN, keys);
    EXPECT_EQ(a.sw, "9000");
    EXPECT_EQ(a.rc, (int)strlen(c.pan));
    Answer r = retrieve();
    ASSERT_EQ(r.sw, "9000");
    Opened o = open(r);
    std::string stored = element("DFA211", c.pan);
    std::string plain = hex_text(o.plain);
    EXPECT_EQ(plain.substr(0, stored.size()), stored);
    EXPECT_EQ(plain.substr(stored.size()), std::string(plain.size() - stored.size(), '0'));
    EXPECT_EQ(o.plain.size() % 8, 0u);
    EXPECT_EQ(o.masked, c.masked);
}

// Each number passes the Luhn check, otherwise Enter would bring up the error screen and the entry
// would not end.
INSTANTIATE_TEST_SUITE_P(
    Table, SecurePan,
    ::testing::Values(PanCase{"Twelve", "123456789015", "123456**9015"},
                      PanCase{"Sixteen", "4111111111111111", "411111******1111"},
                      PanCase{"Nineteen", "4012345678901234565", "401234*********4565"}),
    [](const auto &info) { return std::string(info.param.name); });

// A PAN that fails the Luhn check shows the error screen and is offered again
// for editing: Clear drops its last digit.
TEST_F(SecureEntry, LuhnFailureShowsTheErrorAndEditsTheDigits)
{
    // The Luhn sum of the first number is 31, so it is refused. The '|' holds back Clear until the
    // keypad is open again after the error screen; then Clear removes the 2 and the 1 makes the
    // sum 30.
    Answer a = request(SECURE_PAN, "4111111111111112E|X1E");
    EXPECT_EQ(a.sw, "9000");
    EXPECT_NE(log_.find("value read from file/updated: 1."), std::string::npos) << log_;
    Opened o = open(retrieve());
    // 40 hex characters are the 20 bytes of the element; the padding behind them is left out.
    EXPECT_EQ(hex_text(o.plain).substr(0, 40), element("DFA211", "4111111111111111"));
}

// The error screen serves the host: its abort ends the entry at once.
TEST_F(SecureEntry, HostAbortDuringTheErrorScreen)
{
    // The long error time is what gives the test its meaning: the 50-second limit below can only
    // be met if the abort cuts the screen short. The '~' delays the abort until the keypad is
    // closed, since an earlier one would end the digit entry instead of the error screen.
    put(DYNAMIC, "[Get_Secure_PAN]\nerror_prompt = Invalid\nerror_prompt_time = 60\n");
    const auto start = std::chrono::steady_clock::now();
    Answer a = request(SECURE_PAN, "4111111111111112E~!");
    EXPECT_EQ(a.sw, "9F41");
    EXPECT_EQ(a.rc, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    // An empty E1 template: the aborted entry stored nothing.
    EXPECT_EQ(retrieve().data, "E100");
}

struct TimeCase {
    const char *name;
    const char *line; // the error_prompt_time line, nullptr: none
    int seconds;
    bool above_range; // logged as above the range
};

class ErrorTime : public SecureEntry, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ErrorTime, ReadFromTheConfiguration)
{
    const TimeCase &c = GetParam();
    put(DYNAMIC, std::string("[Get_Secure_PAN]\nerror_prompt = Invalid\n") +
                     (c.line ? std::string(c.line) + "\n" : ""));
    LogCapture log;
    EXPECT_EQ(secure_pan_error_time(), c.seconds);
    // Compares two booleans, so the case also fails when the message is logged for a value inside
    // the range.
    EXPECT_EQ(log.text().find("Value above range; defaulting to 60.") != std::string::npos,
              c.above_range);
}

// Values below 1, text and a missing line all give the default of 2 without the range message,
// while values above 60 are cut to 60 with it. The number's prefix sets its base, so 010 is read
// as octal and gives 8.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTime,
    ::testing::Values(TimeCase{"Missing", nullptr, 2, false},
                      TimeCase{"Zero", "error_prompt_time = 0", 2, false},
                      TimeCase{"One", "error_prompt_time = 1", 1, false},
                      TimeCase{"Sixty", "error_prompt_time = 60", 60, false},
                      TimeCase{"SixtyOne", "error_prompt_time = 61", 60, true},
                      TimeCase{"NotANumber", "error_prompt_time = abc", 2, false},
                      TimeCase{"Negative", "error_prompt_time = -5", 2, false},
                      TimeCase{"Octal", "error_prompt_time = 010", 8, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- dates, Cancel, abort, errors ----

struct DateCase {
    const char *name;
    int element;
    const char *keys;
    const char *sw;
    const char *stored; // the element in hex, "" when nothing is stored
};

class SecureDate : public SecureEntry, public ::testing::WithParamInterface<DateCase> {};

// Compares only the start of the decrypted store, because a three-digit CVV makes 7 bytes and is
// followed by a padding byte.
TEST_P(SecureDate, KeysGiveTheDate)
{
    const DateCase &c = GetParam();
    Answer a = request(c.element, c.keys);
    EXPECT_EQ(a.sw, c.sw);
    Answer r = retrieve();
    if (c.stored[0] == '\0') {
        EXPECT_EQ(r.data, "E100");
    } else {
        EXPECT_EQ(hex_text(open(r).plain).substr(0, strlen(c.stored)), c.stored);
    }
}

// Refused digits are dropped and the entry goes on. In 2613E2E the 3 would make month 13, Enter is
// ignored at three digits, and the 2 completes 2612. In 200125E the leading 2 and the second 0
// (month 00) are dropped, leaving 0125. Cancel with digits present only empties the field, which
// is why 1030C1230E stores 1230 and why other rows need a second C to end the entry.
INSTANTIATE_TEST_SUITE_P(
    Table, SecureDate,
    ::testing::Values(
        DateCase{"KindOneMonthThirteenRefused", SECURE_DATE_KIND1, "2613E2E", "9000",
                 "DFA21204" "32363132"},
        DateCase{"KindOneClearDropsTheNewest", SECURE_DATE_KIND1, "2611X2E", "9000",
                 "DFA21204" "32363132"},
        DateCase{"KindTwoFirstDigitTwoRefused", SECURE_DATE_KIND2, "200125E", "9000",
                 "DFA21304" "30313235"},
        DateCase{"KindTwoMonthTenAndTwelve", SECURE_DATE_KIND2, "1030C1230E", "9000",
                 "DFA21304" "31323330"},
        DateCase{"KindThreeYymm", SECURE_DATE_KIND3, "3012E", "9000", "DFA21404" "33303132"},
        DateCase{"KindFourMmyy", SECURE_DATE_KIND4, "0930E", "9000", "DFA21504" "30393330"},
        DateCase{"EnterNeedsFourDigits", SECURE_DATE_KIND1, "261EC" "C", "9F41", ""},
        DateCase{"CancelOnEmpty", SECURE_DATE_KIND1, "C", "9F41", ""},
        DateCase{"HostAbort", SECURE_DATE_KIND1, "26!", "9F41", ""},
        DateCase{"CvvOfThree", SECURE_CVV, "123E", "9000", "DFA21603" "313233"},
        DateCase{"CvvNeedsThree", SECURE_CVV, "12E" "C" "C", "9F41", ""},
        DateCase{"PanCancelled", SECURE_PAN, "4111C" "C", "9F41", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// An entry that cannot run (no prompt file) is an error, never an error
// screen or a cancel.
TEST_F(SecureEntry, EntryErrorAnswersInternalError)
{
    // The prompts are read for each entry, so removing the file after SetUp is enough to make all
    // three kinds fail. No keys are sent because the keypad isn't reached.
    ASSERT_EQ(unlink((root_.path() + ACC_DATA_PROMPTS_FILE).c_str()), 0);
    for (int element : {SECURE_PAN, SECURE_CVV, SECURE_DATE_KIND1}) {
        Answer a = request(element, "");
        EXPECT_EQ(a.sw, "9F0D") << element;
        EXPECT_EQ(a.rc, -1) << element;
    }
    // The PAN entry must tell its own failure apart from a wrong number; otherwise it would show
    // the error screen and ask again.
    EXPECT_EQ(log_.find("Check LUHN failed"), std::string::npos) << log_;
    EXPECT_EQ(retrieve().data, "E100");
}

// The 3 is refused with 261 already keyed, so the attempted value is 2613. The first C empties the
// field and the second ends the entry. The log is cleared on each pass so that the second pass
// can't find text left by the first.
TEST_F(SecureEntry, RefusedDateDigitNamedOnlyWithoutSred)
{
    for (uint8_t sred : {1, 0}) {
        Environment.sred_enforced = sred;
        log_.clear();
        Answer a = request(SECURE_DATE_KIND1, "2613C" "C");
        EXPECT_EQ(a.sw, "9F41");
        // In the entries' own text: a process or thread id may hold 2613.
        bool named = false;
        for (const std::string &line : log_lines_without_their_ids(log_))
            named = named || line.find("2613") != std::string::npos;
        EXPECT_EQ(named, sred == 0) << log_;
        EXPECT_EQ(log_.find("SRED NOT FORCED: 2613") != std::string::npos, sred == 0) << log_;
    }
}

TEST_F(SecureEntry, UnknownElementLeavesTheStore)
{
    // Something must be in the store beforehand, or the test couldn't tell a kept store from a
    // wiped one.
    ASSERT_EQ(request(SECURE_CVV, "987E").sw, "9000");
    Answer a = request(7, "");
    EXPECT_EQ(a.sw, "9F0D");
    EXPECT_EQ(a.rc, -1);
    Answer r = retrieve();
    EXPECT_EQ(hex_text(open(r).plain).substr(0, 16), element("DFA216", "987") + "00");
    // Without a PAN the answer holds no masked PAN, not even an empty one.
    std::vector<uint8_t> d = hex_bytes(r.data);
    uint8_t value[64];
    uint32_t n = 0;
    char tag[8];
    // Asks for the tag directly, because open() would report an empty masked PAN in both cases. A
    // nonzero result means the tag isn't there.
    EXPECT_NE(TLV_Extract(d.data(), d.size(), 0, strcpy(tag, "\xDF\xA2\x08"), value, sizeof value, &n),
              0)
        << r.data;
}

// Four 19-digit PANs, a 16-digit one, a date and a 4-digit CVV fill the 128
// bytes exactly; one more element is refused and the store is kept.
TEST_F(SecureEntry, FullStoreRefusesTheNextElement)
{
    // Repeated elements are appended, not replaced. Each 19-digit PAN takes 3 tag bytes, 1 length
    // byte and 19 digits, so four take 92; the 16-digit PAN brings the store to 112, the date to
    // 120 and the four-digit CVV to 128.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(request(SECURE_PAN, "9876543210987654327E").sw, "9000");
    ASSERT_EQ(request(SECURE_PAN, "4111111111111111E").sw, "9000");
    ASSERT_EQ(request(SECURE_DATE_KIND1, "2612E").sw, "9000");
    ASSERT_EQ(request(SECURE_CVV, "1234E").sw, "9000") << "128 bytes fit";
    Answer a = request(SECURE_CVV, "567E");
    EXPECT_EQ(a.sw, "9F0D");
    EXPECT_EQ(a.rc, -1);
    Opened o = open(retrieve());
    ASSERT_EQ(o.plain.size(), 128u);
    // The last element starts at byte 120, which is character 240 of the hex text.
    EXPECT_EQ(hex_text(o.plain).substr(2 * 120), element("DFA216", "1234"));
    // With several PANs stored, the masked one comes from the PAN keyed last.
    EXPECT_EQ(o.masked, "411111******1111");
}

// ---- retrieval ----

TEST_F(SecureEntry, RoundTripThenEmpty)
{
    ASSERT_EQ(request(SECURE_PAN, "4012345678901234565E").sw, "9000");
    ASSERT_EQ(request(SECURE_CVV, "321E").sw, "9000");
    ASSERT_EQ(request(SECURE_DATE_KIND2, "1227E").sw, "9000");
    Answer r = retrieve();
    ASSERT_EQ(r.sw, "9000");
    // The return code counts response bytes, and the hex text has two characters for each.
    EXPECT_EQ(r.rc, (int)r.data.size() / 2);
    EXPECT_EQ(r.data.substr(0, 2), "E1");
    Opened o = open(r);
    // Elements keep the order in which they were keyed, not the order of their tags: 23, 7 and 8
    // bytes.
    std::string expected = element("DFA211", "4012345678901234565") + element("DFA216", "321") +
                           element("DFA213", "1227");
    expected += std::string(2 * (40 - expected.size() / 2), '0'); // 38 bytes padded to 40
    EXPECT_EQ(hex_text(o.plain), expected);
    EXPECT_EQ(o.masked, "401234*********4565");
    // A successful retrieval empties the store, so the same data can't be fetched twice. The
    // second call still answers 9000, with an empty template.
    EXPECT_EQ(secure_entry_wiped(), 1);
    Answer again = retrieve();
    EXPECT_EQ(again.data, "E100");
    EXPECT_EQ(again.sw, "9000");
}

struct FailCase {
    const char *name;
    uint8_t code;
    // Zero means that the security processor refuses nothing and the installed key file is removed
    // instead.
    uint8_t op;
    bool used; // the SRED key was used: the next encryption loads a fresh one
    const char *sw;
};

class RetrievalFails : public SecureEntry, public ::testing::WithParamInterface<FailCase> {};

// Whichever step fails, the answer must carry no data and the store must survive, so that the host
// can ask again without the cardholder keying everything a second time.
TEST_P(RetrievalFails, StoreIsKept)
{
    const FailCase &c = GetParam();
    ASSERT_EQ(request(SECURE_CVV, "321E").sw, "9000");
    if (c.used) {
        uint8_t ksn[10];
        ASSERT_EQ(get_ksn_for_mac(ksn), 0);
        sred_key_status.used = 1;
    }
    // The refusal applies to one operation only, which is why the second retrieval below can
    // succeed.
    if (c.op != 0)
        keys_.processor().refuse_next(c.code, c.op);
    else
        unlink((root_.path() + TerminalKeys::kInstalled + "dukpt-sred-0001.mpk").c_str());
    Answer a = retrieve();
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.data, "");
    EXPECT_EQ(secure_entry_wiped(), 0);
    // The row without a key is left out because its key file is still gone and a second try would
    // fail as well.
    if (c.op != 0) {
        Answer r = retrieve();
        ASSERT_EQ(r.sw, "9000");
        EXPECT_EQ(hex_text(open(r).plain), element("DFA216", "321") + "00");
    }
}

// Each failing step has its own status word, from the initial key load to the missing key, so the
// host can tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Table, RetrievalFails,
    ::testing::Values(
        FailCase{"InitialKeyLoad", SAPI_ERR_INVALID_IKSN, SAPI_OP_DUKPT_INITIAL_LOAD, false, "9FE3"},
        FailCase{"KeyLoad", SAPI_ERR_HARDWARE, SAPI_OP_KEY_LOAD, true, "9FE4"},
        FailCase{"Encryption", SAPI_ERR_HARDWARE, SAPI_OP_ENCRYPT, false, "9FE5"},
        FailCase{"NoKey", 0, 0, false, "9FE6"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- clearing ----

TEST_F(SecureEntry, ClearAndLinkEndWipeTheStore)
{
    ASSERT_EQ(request(SECURE_PAN, "4111111111111111E").sw, "9000");
    ResponseBlock response = {};
    EXPECT_EQ(clearSecureData(&response), 0);
    EXPECT_EQ(hex_text(std::vector<uint8_t>{response.SW1, response.SW2}), "9000");
    EXPECT_EQ(secure_entry_wiped(), 1);

    // The store has to be filled again, since the clear above already wiped it. The check for 0
    // that follows shows that the wiped state really changes with new data, so the 1 after the
    // link end means something.
    ASSERT_EQ(request(SECURE_PAN, "4111111111111111E").sw, "9000");
    EXPECT_EQ(secure_entry_wiped(), 0);
    clearStorageState();
    EXPECT_EQ(secure_entry_wiped(), 1) << "the link end left keyed data in memory";
    EXPECT_EQ(retrieve().data, "E100");
}

// ---- secrets ----

TEST_F(SecureEntry, KeyedDigitsReachNoLogAndNoFreedBlock)
{
#ifndef VQX_ALLOCATOR_HOOKS
    GTEST_SKIP() << "needs the allocator hooks of a sanitizer build";
#else
    const std::string cvv = short_secret({"9173", "8264", "7358"});
    // Each candidate starts with a month from 10 to 12, as this kind of date needs, and so is
    // accepted without a refused digit.
    const std::string date = short_secret({"1227", "1128", "1029"}); // MMYY
    ASSERT_TRUE(allocator_hooks::install());
    // Comes before the real checks: if the hooks couldn't notice a block freed with its contents,
    // the empty result at the end would prove nothing.
    ASSERT_TRUE(allocator_hooks::sees_an_unwiped_block());
    ASSERT_TRUE(allocator_hooks::watch("PAN", "4012345678901234565"));
    // Catches a block that was only partly overwritten and still holds the start of the PAN.
    ASSERT_TRUE(allocator_hooks::watch("PAN head", "40123456"));
    ASSERT_TRUE(allocator_hooks::watch("CVV", cvv.c_str()));
    ASSERT_TRUE(allocator_hooks::watch("date", date.c_str()));
    // The sequence empties the store in three ways, by retrieval, by the clear command and by the
    // link end, with fresh data keyed before each, so that each path's buffers are covered.
    ASSERT_EQ(request(SECURE_PAN, "4012345678901234565E").sw, "9000");
    ASSERT_EQ(request(SECURE_CVV, (cvv + "E").c_str()).sw, "9000");
    ASSERT_EQ(request(SECURE_DATE_KIND2, (date + "E").c_str()).sw, "9000");
    ASSERT_EQ(retrieve().sw, "9000");
    ASSERT_EQ(request(SECURE_CVV, (cvv + "E").c_str()).sw, "9000");
    ResponseBlock response = {};
    clearSecureData(&response);
    ASSERT_EQ(request(SECURE_DATE_KIND2, (date + "E").c_str()).sw, "9000");
    clearStorageState();
    EXPECT_EQ(allocator_hooks::found(), "");
    // The date with a slash, such as 12/27, is searched for too, because a log line could hold it
    // in that form where the plain digits wouldn't match.
    const std::string shown_date = date.substr(0, 2) + "/" + date.substr(2);
    for (const char *secret : {"40123456", cvv.c_str(), date.c_str(), shown_date.c_str()})
        EXPECT_EQ(log_.find(secret), std::string::npos) << secret << " in\n" << log_;
    // Shows that the log was really captured, so the missing secrets aren't due to an empty text.
    // The PAN, CVV and date take 23, 8 and 8 bytes, and 39 is padded to 40.
    EXPECT_NE(log_.find("Encripted data len = 40"), std::string::npos) << log_;
#endif
}

} // namespace
