// The contactless kernel callbacks: the prompt file lookup with its bounded
// copy, the user-interface table (prompt lines, LEDs of both layouts with
// their timed steps, tones, status messages to the host, hold times), the
// abort polling with the reader descriptors, outcomes and raw data, the
// exception list, the erasure of the sensitive tags, and the online exchange
// with a host in memory.
#include "src/helper_tlv.h"
#include "src/ctlscallbacks.h"

#include "core/allocator_hooks.h"
#include "core/timestamp.h"
#include "helper_fake_clock.h"
#include "helpers.h"
#include "platform/emv_ctls.h"
#include "platform/emv_hal.h"
#include "platform/root.h"
#include "platform/secpe_dev.h"
#include "sim/sim_beeper.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_ctls_context.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_leds.h"
#include "sim/sim_mag_swipe.h"
#include "sim/sim_pin_device.h"
#include "sim/simroot.h"
#include "src/Class_EMV.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/card_status.h"
#include "src/emvL2callbacks.h"
#include "src/emvL2utils.h"
#include "src/helper_display.h"
#include "src/helper_memory_host.h"
#include "src/helper_pin_person.h"
#include "src/helper_terminal_keys.h"
#include "src/leds.h"
#include "src/tlv.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr char kPrompts[] = "/home/zazu-zavu/ctls-prompts.txt";
constexpr char kExceptions[] = "/home/zazu-zavu/exception-list.cfg";

// Sets a data object of the kernel's live context (made when there is none)
// and makes that context the record's.
void card_object(uint32_t tag, const std::vector<uint8_t> &value)
{
    sim_ctls_set_object(tag, value);
    transact.context = sim_ctls_live_context();
}

std::string put(const std::string &path, const std::string &content)
{
    EXPECT_TRUE(write_file(vqx_path(path.c_str()), content)) << path;
    return path;
}

// The prompt file of the tests: "Line N" on each of its 19 lines but for
// the special ones.
std::string prompt_file()
{
    std::string text;
    for (int n = 1; n <= 19; n++) {
        if (n == 3)
            text += "no_prompt\n";
        else if (n == 4)
            text += "clear_screen\n";
        else if (n == 5)
            text += std::string(334, 'x') + "\n"; // 335 characters as read
        else
            text += "Line " + std::to_string(n) + "\n";
    }
    return text;
}

// The contactless LEDs as a line: "on", "off" or "blink" for 9 to 12.
std::string ctls_leds()
{
    std::string out;
    for (int n = 9; n <= 12; n++) {
        SimLedState s = sim_led_state(std::string(LED_PATHS[n]).substr(16));
        const char *state = s.delay_on != "" && s.delay_on != "0" ? "blink"
                            : s.brightness == "255"               ? "on"
                                                                  : "off";
        out += (out.empty() ? "" : " ") + std::string(state);
    }
    return out;
}

class CtlsCallbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        display_state_reset();
        install_display();
        beeper_ = sim_beeper_install();
        ASSERT_EQ(sim_leds_install(), 0);
        led_init(0);
        Environment.display_present = 1;
        Environment.beeper_present = 1;
        Environment.sred_enforced = 0;
        // No settings or options of an earlier test of the process.
        VQXConfig_forgetMACConfig();
        CTLS_beep_success_status_message = 0;
        CTLS_beep_error_status_message = 0;
        CTLS_see_phone_status_message = 0;
        transact = CTLS_TRANSACT{};
        sim_ctls_kernel_reset();
        tlvPurge();
        TxnAbort = 0;
        CTLS_online_canceled = 0;
        CTLS_onlinepin = 0;
        CTLS_insert_card = 0;
        set_terminal_preference_language("\0\0");
        put(kPrompts, prompt_file());
        fake_clock_install(1700000000);
        self_ = this;
        ctls_set_wait([](int ms) {
            self_->waits_.push_back(ms);
            self_->steps_.push_back(ctls_leds());
            fake_clock_advance_us((int64_t)ms * 1000);
        });
    }
    void TearDown() override
    {
        sim_ctls_kernel_reset();
        ctls_set_wait(nullptr);
        timestamp_set_clock(nullptr);
        self_ = nullptr;
    }

    // The screen (a fixture with a PIN person brings its own).
    virtual void install_display() { fb_ = sim_framebuffer_install(); }

    // The coloured layout (the stand-in tool's default) or the single-colour
    // one, asked by the application on every request.
    static void single_colour(bool single)
    {
        put("/var/lib/vqx-sim/tavix-conf.show",
            single ? "Display=Yes\nLEDs=4-G-G-G-G\n" : "Display=Yes\nLEDs=4-B-A-G-R\n");
        SimLedLayout layout;
        layout.coloured_ctls = !single;
        ASSERT_EQ(sim_leds_install(layout), 0);
        led_init(0);
        ctls_forget_led_layout();
    }

    // A user-interface request: message, status, hold time (100 ms units).
    static std::vector<uint8_t> request(uint8_t message, uint8_t status, uint8_t hold = 0)
    {
        std::vector<uint8_t> r(22, 0);
        r[0] = message;
        r[1] = status;
        r[4] = hold;
        return r;
    }

    // Whether a tone followed the first `before` ones; one played on a
    // thread of its own is waited for.
    void expect_tone(size_t before, bool tone)
    {
        for (int i = 0; tone && i < 2000 && beeper_->tones().size() == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(beeper_->tones().size() > before, tone);
    }

    // The status messages the host got: "CODE TEXT" each.
    std::vector<std::string> status_messages()
    {
        std::vector<std::string> out;
        std::vector<uint8_t> a = host_.answers();
        for (size_t i = 0; i + 4 < a.size(); i++) {
            // NAD 01, PCB 40, LEN, E6 LL C3 01 code C4 LL text
            if (a[i] == 0x01 && a[i + 1] == 0x40 && a[i + 3] == 0xE6 && i + 9 < a.size() &&
                a[i + 5] == 0xC3) {
                uint8_t code = a[i + 7];
                size_t n = a[i + 9];
                out.push_back(hex_text({code}) + " " +
                              std::string(a.begin() + (long)i + 10,
                                          a.begin() + (long)(i + 10 + n)));
            }
        }
        return out;
    }

    static CtlsCallbacks *self_;
    SimRoot root_;
    std::shared_ptr<SimFramebuffer> fb_;
    std::shared_ptr<SimBeeper> beeper_;
    MemoryHost host_;
    std::vector<int> waits_;
    std::vector<std::string> steps_; // the LEDs at each wait
};

CtlsCallbacks *CtlsCallbacks::self_ = nullptr;

// ---- prompts ----

TEST_F(CtlsCallbacks, PromptLookup)
{
    put(std::string(kPrompts) + ".fr", "Approuve\nRefuse\n");
    struct Case {
        const char *name;
        int line, size;
        const char *lang;
        std::string expected;
    } cases[] = {
        {"first line", 1, 337, "\0\0", "Line 1\n"},
        {"last line", 19, 337, "\0\0", "Line 19\n"},
        {"past the end", 20, 337, "\0\0", "before"},
        {"no_prompt leaves the buffer", 3, 337, "\0\0", "before"},
        {"clear_screen", 4, 337, "\0\0", "\n\n\n\n"},
        {"language file", 2, 337, "fr", "Refuse\n"},
        {"missing language: default file", 2, 337, "de", "Line 2\n"},
        {"line 0 reads nothing", 0, 337, "\0\0", "before"},
        {"buffer above 337 refused", 1, 338, "\0\0", "before"},
        {"a 335-character line fits 337 bytes", 5, 337, "\0\0", std::string(334, 'x') + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(400, 0);
        strcpy(out.data(), "before");
        ctls_prompt(c.line, out.data(), c.size, c.lang[0], c.lang[1]);
        EXPECT_EQ(std::string(out.data()), c.expected);
    }
}

// A 335-character line into a 32-byte buffer: cut to the buffer, nothing
// written past it (the buffer is exactly 32 bytes on the heap, ASan
// watches its end).
TEST_F(CtlsCallbacks, PromptCopyBoundedByTheBuffer)
{
    std::unique_ptr<char[]> out(new char[32]);
    memset(out.get(), 'q', 32);
    ctls_prompt(5, out.get(), 32, 0, 0);
    EXPECT_EQ(std::string(out.get()), std::string(31, 'x'));
}

TEST_F(CtlsCallbacks, PromptFileMissing)
{
    ASSERT_EQ(vqx_unlink(kPrompts), 0);
    LogCapture log;
    char out[337] = "before";
    ctls_prompt(1, out, sizeof out, 'f', 'r');
    EXPECT_STREQ(out, "before");
    EXPECT_NE(log.text().find("Failed to open prompts file. Cannot read ctls_prompt strings."),
              std::string::npos);
}

// ---- user interface ----

// Each message identifier shows its line of the prompt file; identifiers
// outside the table show nothing.
TEST_F(CtlsCallbacks, MessageIdentifiersPickTheirPromptLine)
{
    struct Case {
        uint8_t message;
        int line; // 0: none
    } cases[] = {
        {0x03, 1},  {0x07, 2},  {0x09, 3},  {0x0F, 4},  {0x10, 5},  {0x14, 6},  {0x15, 7},
        {0x16, 8},  {0x17, 9},  {0x18, 10}, {0x19, 11}, {0x1A, 12}, {0x1B, 13}, {0x1C, 14},
        {0x1D, 15}, {0x1E, 16}, {0x20, 17}, {0x21, 18}, {0xFE, 19}, {0x02, 0},  {0x04, 0},
        {0x1F, 0},  {0x22, 0},  {0xFD, 0},  {0xFF, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex_text({c.message}));
        LogCapture log;
        ctls_send_user_interface(request(c.message, 0).data());
        std::string text = log.text();
        if (c.line == 0) {
            EXPECT_EQ(text.find("ctls_prompt"), std::string::npos);
            EXPECT_EQ(text.find("Display "), std::string::npos);
        } else {
            EXPECT_NE(text.find("ctls_prompt " + std::to_string(c.line) + ","), std::string::npos);
            if (c.line != 3 && c.line != 4 && c.line != 5) {
                EXPECT_NE(text.find("(Line " + std::to_string(c.line) + "\n)"),
                          std::string::npos);
            }
        }
    }
}

TEST_F(CtlsCallbacks, InsertCardMessageMarksTheRequest)
{
    ctls_send_user_interface(request(0x1C, 0).data());
    EXPECT_EQ(CTLS_Get_insert_card_request(), 0);
    ctls_send_user_interface(request(0x1D, 0).data());
    EXPECT_EQ(CTLS_Get_insert_card_request(), 1);
}

// The language of the request picks the prompt file; without one the
// terminal's preferred language does.
TEST_F(CtlsCallbacks, PromptLanguage)
{
    put(std::string(kPrompts) + ".fr", "Approuve\n");
    put(std::string(kPrompts) + ".de", "Genehmigt\n");
    set_terminal_preference_language("de");
    std::vector<uint8_t> fr = request(0x03, 0);
    fr[5] = 'f';
    fr[6] = 'r';
    {
        LogCapture log;
        ctls_send_user_interface(fr.data());
        EXPECT_NE(log.text().find("(Approuve\n)"), std::string::npos);
    }
    {
        LogCapture log;
        ctls_send_user_interface(request(0x03, 0).data());
        EXPECT_NE(log.text().find("(Genehmigt\n)"), std::string::npos);
    }
}

// Each status on both layouts, from LEDs all lit: the LEDs once the request
// returned, the LEDs at each timed step with its wait, and whether a tone
// played (the single-colour success tone plays on a thread of its own).
TEST_F(CtlsCallbacks, StatusLeds)
{
    struct Case {
        bool single;
        uint8_t status;
        const char *after;
        std::vector<std::string> steps;
        std::vector<int> waits;
        bool tone;
    } cases[] = {
        {false, 1, "on off off off", {}, {}, 0},
        {false, 2, "blink off off off", {}, {}, 0},
        {false, 3, "off on off off", {}, {}, 0},
        {false, 4, "off off on off", {}, {}, 0},
        {false, 5, "off off off off", {"off off off blink"}, {750}, 1},
        {false, 6, "off off blink off", {}, {}, 0},
        // Other statuses only stop the blinking of 9, 11 and 12, which
        // leaves them off.
        {false, 0, "off on off off", {}, {}, 0},
        {false, 7, "off on off off", {}, {}, 0},
        {true, 1, "on on on on", {}, {}, 0},
        {true, 2, "on off off off", {}, {}, 0},
        {true, 3, "on on on on", {}, {}, 0},
        // 10 lit with the tone, then 11 and 12 75 ms apart, all off 750 ms later.
        {true, 4, "off off off off", {"on on off off", "on on on off", "on on on on"},
         {75, 75, 750}, 1},
        {true, 5, "off off off off", {}, {}, 1},
        {true, 6, "on on on on", {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.single ? "single-colour " : "coloured ") +
                     std::to_string(c.status));
        single_colour(c.single);
        for (int n = 9; n <= 12; n++)
            led_on(n, 255);
        waits_.clear();
        steps_.clear();
        size_t tones = beeper_->tones().size();
        ctls_send_user_interface(request(0x99, c.status).data());
        EXPECT_EQ(ctls_leds(), c.after);
        EXPECT_EQ(steps_, c.steps);
        EXPECT_EQ(waits_, c.waits);
        expect_tone(tones, c.tone);
    }
}

// Status messages to the host: only those the host asked for.
TEST_F(CtlsCallbacks, StatusMessagesAsRequested)
{
    struct Case {
        const char *name;
        int success, error, phone;
        uint8_t message, status;
        std::vector<std::string> sent;
    } cases[] = {
        {"success asked", 1, 0, 0, 0x03, 4, {"CB Success BEEP"}},
        {"success not asked", 0, 1, 1, 0x03, 4, {}},
        {"error asked", 0, 1, 0, 0x07, 5, {"CE Error BEEP"}},
        {"error not asked", 1, 0, 1, 0x07, 5, {}},
        {"see phone asked", 0, 0, 1, 0x20, 0, {"C0 SEE PHONE"}},
        {"see phone not asked", 1, 1, 0, 0x20, 0, {}},
        {"phone flag, other message", 0, 0, 1, 0x21, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool single : {false, true}) {
            single_colour(single);
            CTLS_beep_success_status_message = c.success;
            CTLS_beep_error_status_message = c.error;
            CTLS_see_phone_status_message = c.phone;
            size_t before = status_messages().size();
            ctls_send_user_interface(request(c.message, c.status).data());
            std::vector<std::string> all = status_messages();
            EXPECT_EQ(std::vector<std::string>(all.begin() + (long)before, all.end()), c.sent);
        }
    }
}

// The request returns when its hold time has passed since it began: at once
// for 0, 2 s later for 20, with what the LED steps waited counted in.
TEST_F(CtlsCallbacks, HoldTime)
{
    single_colour(false);
    struct Case {
        uint8_t status, hold;
        int64_t elapsed_ms;
    } cases[] = {{0, 0, 0}, {0, 1, 100}, {0, 20, 2000}, {5, 20, 2000}, {5, 5, 750}};
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.hold);
        timestamp start = timestamp_get();
        ctls_send_user_interface(request(0x16, c.status, c.hold).data());
        EXPECT_EQ(timestamp_diff_nsec(timestamp_get(), start) / 1000000, c.elapsed_ms);
    }
}

// A stop signal (console_abort) ends a hold at once, on the real clock and
// wait: the transaction is ending.
TEST_F(CtlsCallbacks, AStopSignalEndsTheHold)
{
    single_colour(false);
    // The layout is asked for first: the end of the tool that tells it would
    // cut a wait short by itself.
    ctls_send_user_interface(request(0x16, 0).data());
    ctls_set_wait(nullptr);
    timestamp_set_clock(nullptr);
    console_abort = 0;
    std::thread signal([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        console_abort = 1;
    });
    const auto start = std::chrono::steady_clock::now();
    ctls_send_user_interface(request(0x16, 0, 50).data()); // a hold of 5 s
    const auto took = std::chrono::steady_clock::now() - start;
    signal.join();
    console_abort = 0;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// A value with the prompt: an amount under the contactless symbol with the
// decimals the currency code's first digit gives, a balance after the prompt.
TEST_F(CtlsCallbacks, ValueWithThePrompt)
{
    struct Case {
        const char *name;
        uint8_t qualifier;
        const char *currency, *shown;
    } cases[] = {
        {"amount", 1, "2826", "12.34 0 51"},
        {"amount, no decimals", 1, "0826", "1234 0 51"},
        {"balance", 2, "2826", "(Line 1\n12.34)"},
    };
    // The amount texts of a terminal that configures none of its own.
    put("/home/zazu-zavu/VQX-Dynamic.cfg", "[contactless]\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> r = request(0x03, 0);
        r[13] = c.qualifier;
        const std::vector<uint8_t> value = hex_bytes("000000001234"), code = hex_bytes(c.currency);
        std::copy(value.begin(), value.end(), r.begin() + 14);
        std::copy(code.begin(), code.end(), r.begin() + 20);
        LogCapture log;
        ctls_send_user_interface(r.data());
        EXPECT_NE(log.text().find(c.shown), std::string::npos) << log.text();
    }
}

// "See phone" on a card of contactless type 3 leaves LED 9 lit.
TEST_F(CtlsCallbacks, SeePhoneOnTypeThreeLightsTheFirstLed)
{
    single_colour(false);
    for (uint8_t type : {2, 3}) {
        transact.ctls_type = type;
        ctls_send_user_interface(request(0x20, 5).data());
        EXPECT_EQ(ctls_leds(), type == 3 ? "on off off off" : "off off off off");
    }
}

// Once the online exchange was abandoned, the user interface, the raw data
// and the outcomes are left alone.
TEST_F(CtlsCallbacks, NothingAfterTheExchangeWasAbandoned)
{
    single_colour(false);
    CTLS_online_canceled = 1;
    CTLS_see_phone_status_message = 1;
    LogCapture log;
    ctls_send_user_interface(request(0x20, 1).data());
    const uint8_t outcome[8] = {0, 0, 2};
    ctls_send_outcome_param(outcome);
    EXPECT_EQ(ctls_leds(), "off off off off");
    EXPECT_TRUE(status_messages().empty());
    EXPECT_EQ(CTLS_onlinepin, 0);
    EXPECT_EQ(tlvGetDataLen("\xDF\x28"), 0u);
    EXPECT_EQ(log.text().find("ctls_prompt"), std::string::npos);
}

// ---- outcome and raw data ----

TEST_F(CtlsCallbacks, OutcomeVerificationByte)
{
    struct Case {
        uint8_t cvm;
        bool stored;
        int onlinepin;
    } cases[] = {{0, true, 0}, {1, false, 0}, {2, true, 1}, {3, true, 0}, {4, false, 0},
                 {0xF0, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.cvm);
        tlvPurge();
        CTLS_onlinepin = 0;
        const uint8_t outcome[8] = {1, 0, c.cvm};
        EXPECT_EQ(ctls_send_outcome_param(outcome), 0);
        uint8_t v = 0xEE;
        uint32_t n = 0;
        EXPECT_EQ(tlvGetData("\xDF\x28", &v, 1, &n) == 0, c.stored);
        if (c.stored) {
            EXPECT_EQ(v, c.cvm);
        }
        EXPECT_EQ(CTLS_onlinepin, c.onlinepin);
    }
}

// An error indication goes to the kernel log function when one is set.
TEST_F(CtlsCallbacks, ErrorIndicationToTheLogFunction)
{
    const std::vector<uint8_t> record = hex_bytes("FF8106 0A DF8115 06 000000000A00");
    const std::vector<uint8_t> other = hex_bytes("FF8105 0A DF8115 06 000000000A00");
    for (bool logged : {false, true}) {
        transact.params.log_function = logged ? callback_log_info : nullptr;
        LogCapture log;
        EXPECT_EQ(ctls_send_raw_data(record.data(), (int)record.size()), 0);
        EXPECT_EQ(ctls_send_raw_data(other.data(), (int)other.size()), 0);
        std::string text = log.text();
        size_t first = text.find("EMV_LOG_BUFFER");
        EXPECT_EQ(first != std::string::npos, logged) << text;
        if (logged) {
            EXPECT_EQ(text.find("EMV_LOG_BUFFER", first + 1), std::string::npos) << text;
        }
    }
}

// The error indication reaches the log function with its own length, at most
// the six bytes the kernels write.
TEST_F(CtlsCallbacks, ErrorIndicationOfItsOwnLength)
{
    static std::vector<uint8_t> passed;
    transact.params.log_function = [](int type, const void *data, int length) {
        if (type == EMV_LOG_BUFFER)
            passed.assign((const uint8_t *)data, (const uint8_t *)data + length);
    };
    const std::pair<const char *, const char *> cases[] = {
        {"FF8106 05 DF8115 01 0A", "0A"},
        {"FF8106 0A DF8115 06 000000000A00", "000000000A00"},
        {"FF8106 0B DF8115 07 000000000A0099", "000000000A00"},
    };
    for (const auto &[record, value] : cases) {
        SCOPED_TRACE(record);
        passed.clear();
        const std::vector<uint8_t> r = hex_bytes(record);
        // A copy of its own size, so that a read past it is seen.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[r.size()]);
        memcpy(copy.get(), r.data(), r.size());
        EXPECT_EQ(ctls_send_raw_data(copy.get(), (int)r.size()), 0);
        EXPECT_EQ(hex_text(passed), value);
    }
    transact.params.log_function = nullptr;
}

// ---- exception list ----

TEST_F(CtlsCallbacks, ExceptionList)
{
    put(kExceptions, "# excepted cards\n"
                     "// the test card\n"
                     "\n"
                     "4761739001010010\n"
                     "5413330089600\n");
    struct Case {
        const char *name, *t2e;
        int result;
    } cases[] = {
        {"listed", "4761739001010010D22122011143804400000F", 1},
        {"13 digits listed", "5413330089600D2512", 1},
        {"longer PAN starting with 13 listed digits", "5413330089600010D2512", 0},
        {"not listed", "4000000000000002D2512", 0},
        {"no separator", "4761739001010010", 1},
        {"separator at 19", "4761739001010010FFFD2512", 0},
        {"separator at 20", "47617390010100100000D2512", -3},
        {"19 bytes", "4761739001010010D22122011143804400000F00", -1},
        {"empty", "", -2},
    };
    // The track's text beyond the account number is wiped with the rest.
#ifdef VQX_ALLOCATOR_HOOKS
    ASSERT_TRUE(allocator_hooks::install());
    ASSERT_TRUE(allocator_hooks::sees_an_unwiped_block());
    ASSERT_TRUE(allocator_hooks::watch("track 2 after the PAN", "22122011143804400000"));
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> t2e = hex_bytes(c.t2e);
        int result = 0;
        auto check = [&] { result = ctls_check_exception_file(t2e.data(), (int)t2e.size()); };
#ifdef VQX_ALLOCATOR_HOOKS
        EXPECT_EQ(allocator_hooks::found_while(check), "");
#else
        check();
#endif
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(CtlsCallbacks, ExceptionListFaults)
{
    const std::vector<uint8_t> t2e = hex_bytes("4761739001010010D2212");
    struct Case {
        const char *name, *file;
        int result;
    } cases[] = {
        {"no file", nullptr, 0},
        {"11 digits", "47617390010\n4761739001010010\n", -1},
        {"12 digits", "476173900101\n4761739001010010\n", 1},
        {"19 digits", "4761739001010010123\n4761739001010010\n", 1},
        {"20 digits", "47617390010100101234\n4761739001010010\n", -1},
        {"a letter", "47617390010100A0\n4761739001010010\n", -1},
        {"match before a bad line", "4761739001010010\n123\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vqx_unlink(kExceptions);
        if (c.file)
            put(kExceptions, c.file);
        EXPECT_EQ(ctls_check_exception_file(t2e.data(), (int)t2e.size()), c.result);
    }
}

// ---- erasure ----

// The 15 sensitive tags read back as zeros of their length; others stay.
TEST_F(CtlsCallbacks, SensitiveTagsErased)
{
    const uint32_t sensitive[] = {0x56,     0x57,     0x5A,     0x9F46,   0x9F6B,
                                  0xDF8107, 0xDF8111, 0xDF8113, 0xDFDF41, 0xDFDF42,
                                  0xFF8101, 0xFF8105, 0xFF8106, 0xFF812A, 0xFF812B};
    for (uint32_t tag : sensitive)
        card_object(tag, std::vector<uint8_t>(5 + tag % 7, 0x5A));
    card_object(0x9F02, hex_bytes("000000001000"));
    EXPECT_EQ(secureEraseCTLSPool(), 0);
    for (uint32_t tag : sensitive) {
        SCOPED_TRACE(tag);
        EMV_CTLS_DATA_OBJECT o = {};
        ASSERT_EQ(EMV_CTLS_ContextGetDataObject(transact.context, tag, &o), 0);
        EXPECT_EQ(std::vector<uint8_t>(o.value, o.value + o.length),
                  std::vector<uint8_t>(5 + tag % 7, 0));
    }
    EMV_CTLS_DATA_OBJECT amount = {};
    ASSERT_EQ(EMV_CTLS_ContextGetDataObject(transact.context, 0x9F02, &amount), 0);
    EXPECT_EQ(hex_text(std::vector<uint8_t>(amount.value, amount.value + amount.length)),
              "000000001000");
    // The ICC PIN encipherment key certificate, card data on a production
    // terminal: erased there, left on a test terminal.
    for (uint8_t production : {0, 1}) {
        SCOPED_TRACE(production ? "production terminal" : "test terminal");
        card_object(0x9F2D, hex_bytes("6A1F2EBC"));
        Environment.sred_enforced = production;
        EXPECT_EQ(secureEraseCTLSPool(), 0);
        Environment.sred_enforced = 0;
        EMV_CTLS_DATA_OBJECT o = {};
        ASSERT_EQ(EMV_CTLS_ContextGetDataObject(transact.context, 0x9F2D, &o), 0);
        EXPECT_EQ(hex_text(std::vector<uint8_t>(o.value, o.value + o.length)),
                  production ? "00000000" : "6A1F2EBC");
    }
}

TEST_F(CtlsCallbacks, EraseUpperBound)
{
    for (uint32_t length : {1280u, 1281u}) {
        SCOPED_TRACE(length);
        card_object(0x56, std::vector<uint8_t>(length, 0x42));
        EXPECT_EQ(eraseCTLSTag(0x56), 0);
        EMV_CTLS_DATA_OBJECT o = {};
        ASSERT_EQ(EMV_CTLS_ContextGetDataObject(transact.context, 0x56, &o), 0);
        EXPECT_EQ(o.value[length - 1], length == 1280 ? 0x00 : 0x42);
    }
    // An absent tag is the kernel's read error.
    EXPECT_NE(eraseCTLSTag(0xDF8107), 0);
}

// ---- PAN check ----

TEST_F(CtlsCallbacks, PanAgainstTrack2)
{
    struct Case {
        const char *name;
        uint8_t type;
        const char *pan, *t2e;
        int result;
    } cases[] = {
        {"same", 3, "4761739001010010", "4761739001010010D2212", 0},
        {"padded PAN", 3, "476173900101001F", "476173900101001D2212", 0},
        {"different", 3, "4761739001010010", "4761739001010011D2212", 1},
        {"type 2 not checked", 2, "4761739001010010", "4761739001010011D2212", 0},
        {"no track 2", 3, "4761739001010010", nullptr, 0},
        {"track 2 shorter", 3, "4761739001010010", "47617390", 1},
        {"PAN of 11 bytes", 3, "4761739001010010123456", "4761739001010010123456D2212", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_ctls_clear_objects();
        transact.ctls_type = c.type;
        card_object(0x5A, hex_bytes(c.pan));
        if (c.t2e)
            card_object(0x57, hex_bytes(c.t2e));
        EXPECT_EQ(CheckPANandT2E(), c.result);
    }
}

// ---- abort polling ----

class CtlsEvents : public CtlsCallbacks {
protected:
    void SetUp() override
    {
        CtlsCallbacks::SetUp();
        sim_card_readers_install();
        ASSERT_EQ(hal_scr_open(&SCR_handle, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
        ASSERT_EQ(CTLS_init(1), 0);
        ctls_fd_ = emvl1_dev_fd;
        ASSERT_NE(ctls_fd_, SCR_handle);
        CTLSTxAborted = 0;
        cleantorn = 0;
    }
    void TearDown() override
    {
        CTLS_close();
        hal_scr_close(SCR_handle);
        CtlsCallbacks::TearDown();
    }
    int ctls_fd_ = -1;
};

// Every way out gives the contactless reader back.
TEST_F(CtlsEvents, AbortPolling)
{
    // A stripe reader whose swipes are reported.
    std::shared_ptr<SimMagSwipe> stripe = sim_mag_swipe_install();
    OpenMAGReader();
    ASSERT_GE(mag_swipe_fd, 0);
    MAG_Event_Reporting = 0x1D;
    const StripeTrack tracks[3] = {{}, {"4111111111111111=25121010000000000000"}, {}};
    const std::vector<uint8_t> swiped = stripe_record(tracks);
    ASSERT_FALSE(swiped.empty());
    struct Case {
        const char *name;
        std::function<void(MemoryHost &)> arrange;
        int skip, result, aborted, txn_abort;
    } cases[] = {
        {"nothing", nullptr, 0, 0, 0, 0},
        {"torn logs to clean", [](MemoryHost &) { cleantorn = 1; }, 0, 2, 0, 2},
        {"torn logs not checked", [](MemoryHost &) { cleantorn = 1; }, 1, 0, 0, 0},
        {"host abort", [](MemoryHost &h) { h.send_command({0xD0, 0xFF, 0x00, 0x00, 0x00}); }, 0,
         1, 1, 1},
        {"card inserted", [](MemoryHost &) { sim_card_insert("cda"); }, 0, 1, 3, 1},
        {"card swiped", [&](MemoryHost &) { stripe->swipe(swiped); }, 0, 1, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TxnAbort = 0;
        CTLSTxAborted = 0;
        cleantorn = 0;
        onlineProcessed = 1;
        if (c.arrange)
            c.arrange(host_);
        EXPECT_EQ(ctls_process_events(c.skip), c.result);
        EXPECT_EQ(emvl1_dev_fd, ctls_fd_);
        EXPECT_EQ(CTLSTxAborted, c.aborted);
        EXPECT_EQ(TxnAbort, c.txn_abort);
        if (c.result == 2) {
            EXPECT_EQ(onlineProcessed, 0);
        }
        sim_card_remove();
    }
    MAG_Event_Reporting = 0;
    CloseMAGReader();
}

// ---- online exchange ----

class CtlsOnline : public CtlsCallbacks {
public:
    void SetUp() override
    {
        CtlsCallbacks::SetUp();
        keys_ = std::make_unique<TerminalKeys>(root_, TerminalKeys::Setup::Store);
        ASSERT_TRUE(keys_->ok());
        TxnInProgress = 1;
        card();
    }
    // The card's data in the kernel context: an ARQC of contactless type 2.
    static void card()
    {
        sim_ctls_clear_objects();
        transact.ctls_type = 2;
        card_object(0x9F27, {0x80});
        card_object(0x9F02, hex_bytes("000000001000"));
        card_object(0x5F2A, hex_bytes("0826"));
        card_object(0x5A, hex_bytes("4761739001010010"));
        card_object(0x57, hex_bytes("4761739001010010D22122011143804400000F"));
    }
    void TearDown() override
    {
        TxnInProgress = 0;
        CtlsCallbacks::TearDown();
    }
    void host_answers(const std::string &hex)
    {
        std::vector<uint8_t> data = hex_bytes(hex);
        std::vector<uint8_t> apdu = continue_transaction(data);
        host_.send_command(apdu);
    }
    std::string kernel_reply()
    {
        unsigned char response[CTLS_AUTH_RESPONSE_SIZE];
        int length = -1;
        EXPECT_EQ(ctls_online_auth_exchange(nullptr, 0, response, &length), 0);
        return hex_text(std::vector<uint8_t>(response, response + (length > 0 ? length : 0)));
    }
    // Whether a request E4 went out after the first `from` bytes written (in
    // one block, or chained: its first block's PCB is 01).
    bool request_sent(size_t from = 0)
    {
        std::vector<uint8_t> a = host_.answers();
        for (size_t i = from; i + 3 < a.size(); i++)
            if (a[i] == 0x01 && (a[i + 1] & 0xFE) == 0x00 && a[i + 3] == 0xE4)
                return true;
        return false;
    }
    std::unique_ptr<TerminalKeys> keys_;
    MemoryHost &host() { return host_; }
};

TEST_F(CtlsOnline, HostAnswers)
{
    struct Case {
        const char *name, *answer, *reply;
    } cases[] = {
        {"approved", "E004 8A023030", "70048A023030"},
        {"declined", "E004 8A023035", "70048A023531"},
        {"script repaired", "E00D 710786058418000000 8A023030",
         "7014 710E9F18040000000086058418000000 8A023030"},
        {"a script that cannot be repaired is left out alone",
         "E00D 7107 8602AABB 860501 8A023030", "70048A023030"},
        {"not E0", "E104 8A023030", ""},
        {"code of one byte", "E003 8A0130", ""},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TxnAbort = 0;
        CTLS_online_canceled = 0;
        host_answers(c.answer);
        EXPECT_EQ(kernel_reply(), hex_text(hex_bytes(c.reply)));
        EXPECT_EQ(TxnAbort, 0);
        EXPECT_EQ(CTLS_online_canceled, 0);
        EXPECT_TRUE(request_sent());
    }
}

// The wait for the host leaves TxnInProgress as it found it: the start
// command is still running and refuses another start until it ends.
TEST_F(CtlsOnline, TransactionStaysInProgressAfterTheWait)
{
    host_answers("E004 8A023030");
    kernel_reply();
    EXPECT_EQ(TxnInProgress, 1);
}

// The exchange closes the contactless reader (the kernel reopens it when it
// needs the card again) and leaves no reader of its own current.
TEST_F(CtlsOnline, ContactlessReaderClosed)
{
    sim_card_readers_install();
    ASSERT_EQ(hal_scr_open(&SCR_handle, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
    ASSERT_EQ(CTLS_init(1), 0);
    host_answers("E004 8A023030");
    EXPECT_EQ(kernel_reply(), "70048A023030");
    EXPECT_EQ(emvl1_dev_fd, -1);
    EXPECT_EQ(get_cless_device(), -1);
    hal_scr_close(SCR_handle);
}

// An online request list of the amount and four values, three of 250 bytes
// and the last of last bytes: E4 { 9F02 DF01 DF02 DF03 DF04 } is 779 + last
// bytes long.
void request_of_four_values(size_t last)
{
    put("/home/zazu-zavu/emvconfig/ARQCDOL.CFG", "9F02\nDF01\nDF02\nDF03\nDF04\n");
    for (uint32_t tag = 0xDF01; tag <= 0xDF04; tag++)
        card_object(tag, std::vector<uint8_t>(tag == 0xDF04 ? last : 250, 0x11));
}

// Failures of the exchange: what the kernel gets, the abort flags, and
// whether the request went out at all.
TEST_F(CtlsOnline, Failures)
{
    struct Case {
        const char *name;
        std::function<void(CtlsOnline *)> arrange;
        const char *reply;
        int txn_abort, canceled;
        bool sent;
        const char *line = ""; // in the log
    } cases[] = {
        {"PAN mismatch on type 3",
         [](CtlsOnline *) {
             transact.ctls_type = 3;
             card_object(0x57, hex_bytes("4761739001010011D2212"));
         },
         "", 1, 0, false},
        {"AAC on type 3 declined here",
         [](CtlsOnline *) {
             transact.ctls_type = 3;
             card_object(0x9F27, {0x00});
         },
         "70048A023531", 0, 0, false},
        {"AAC on type 2 goes online", [](CtlsOnline *t) {
             card_object(0x9F27, {0x00});
             t->host_answers("E004 8A023030");
         },
         "70048A023030", 0, 0, true},
        {"abort during the wait",
         [](CtlsOnline *t) {
             t->host().on_block([](const std::vector<uint8_t> &block) {
                 if (block.size() > 3 && block[3] == 0xE4)
                     TxnAbort = 1;
             });
         },
         "", 1, 1, true},
        {"request too big",
         [](CtlsOnline *) {
             // Four values of 250 bytes and the amount: 1023 bytes of list,
             // 1027 with the template.
             put("/home/zazu-zavu/emvconfig/ARQCDOL.CFG", "9F02\nDF01\nDF02\nDF03\nDF04\n");
             for (uint32_t tag = 0xDF01; tag <= 0xDF04; tag++)
                 card_object(tag, std::vector<uint8_t>(250, 0x11));
         },
         "", 1, 1, false},
        {"request of 1024 bytes, the most that goes",
         [](CtlsOnline *t) {
             request_of_four_values(245);
             t->host_answers("E004 8A023030");
         },
         "70048A023030", 0, 0, true},
        // Refused by the exchange itself, before the link would refuse it.
        {"request of 1025 bytes", [](CtlsOnline *) { request_of_four_values(246); }, "", 1, 1,
         false, "TLV_Append DOL too big!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        card();
        TxnAbort = 0;
        CTLS_online_canceled = 0;
        size_t before = host_.answers().size();
        c.arrange(this);
        LogCapture log;
        EXPECT_EQ(kernel_reply(), c.reply);
        EXPECT_EQ(TxnAbort, c.txn_abort);
        EXPECT_EQ(CTLS_online_canceled, c.canceled);
        EXPECT_EQ(request_sent(before), c.sent);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        EXPECT_EQ(TxnInProgress, 1);
        host_.on_block(nullptr);
    }
}

TEST_F(CtlsOnline, HostMac)
{
    put("/home/zazu-zavu/MAC.cfg", "[MAC_Config]\nMAC_Host_Data=1\n");
    struct Case {
        const char *name, *answer;
        int txn_abort, canceled;
        bool mac_key = false; // the MAC key installed (from this row on)
        const char *line = "";
    } cases[] = {
        {"no MAC", "E004 8A023030", 1, 0},
        {"MAC of 7 bytes", "E00F 8A023030 DFAE0607 01020304050607", 1, 0},
        {"MAC of 9 bytes", "E011 8A023030 DFAE0609 010203040506070809", 1, 0, false,
         "Invalid MAC Size 9"},
        {"wrong MAC", "E010 8A023030 DFAE0608 0102030405060708", 1, 1},
        {"wrong MAC, key installed", "E010 8A023030 DFAE0608 0102030405060708", 1, 1, true,
         "Host Data has an invalid MAC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mac_key) {
            ASSERT_TRUE(keys_->install("dukpt-sred", 1));
        }
        TxnAbort = 0;
        CTLS_online_canceled = 0;
        LogCapture log;
        host_answers(c.answer);
        EXPECT_EQ(kernel_reply(), "");
        EXPECT_EQ(TxnAbort, c.txn_abort);
        EXPECT_EQ(CTLS_online_canceled, c.canceled);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
}

// ---- online PIN ----

class CtlsOnlinePin : public CtlsOnline {
protected:
    void install_display() override { person_ = std::make_unique<PinPerson>(); }
    void SetUp() override
    {
        CtlsOnline::SetUp();
        CTLS_onlinepin = 1;
        // The host answers the request once it has it.
        host_.on_block([this](const std::vector<uint8_t> &block) {
            if (block.size() > 3 && block[1] == 0x00 && block[3] == 0xE4)
                host_answers("E004 8A023030");
        });
    }
    void TearDown() override
    {
        host_.on_block(nullptr);
        person_.reset();
        CtlsOnline::TearDown();
    }
    std::unique_ptr<PinPerson> person_;
};

// The PIN device's results: a PIN block only over an entered PIN; a device
// that failed abandons the exchange before anything is sent.
TEST_F(CtlsOnlinePin, PinDeviceResults)
{
    struct Case {
        const char *name, *keys;
        std::function<void(SimPinDevice &)> arrange;
        bool sent;
        int canceled;
    } cases[] = {
        {"entered", "1234E", nullptr, true, 0},
        {"cancelled", "C", nullptr, false, 1},
        {"timed out", "12T", nullptr, false, 1},
        {"completion refused", "1234E",
         [](SimPinDevice &d) { d.fail_request(SECPE_IOC_COMPLETE, EIO); }, false, 1},
        {"open fails", "", [](SimPinDevice &d) { d.fail_open(ENODEV); }, false, 1},
        {"close fails", "1234E", [](SimPinDevice &d) { d.fail_close(EIO); }, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimPinDevice &device = person_->device();
        device.clear_faults();
        if (c.arrange)
            c.arrange(device);
        host_.clear_commands();
        CTLS_online_canceled = 0;
        TxnAbort = 0;
        size_t before = host_.answers().size();
        std::thread person([&] { person_->press(c.keys); });
        std::string reply = kernel_reply();
        person.join();
        EXPECT_EQ(request_sent(before), c.sent);
        EXPECT_EQ(CTLS_online_canceled, c.canceled);
        EXPECT_EQ(reply, c.sent ? "70048A023030" : "");
    }
}

// What the online request carries of the PIN, by the card's PAN: a PIN block
// (DFAE04 with its KSN DFAE05) for a PAN of up to 10 bytes, taken from the
// track 2 equivalent data of a type 3 card without 5A; none for a longer
// PAN. The label on the PIN screen is the card's, or "REFUND".
TEST_F(CtlsOnlinePin, PinBlockByPan)
{
    const std::string long_label(88, 'L');
    const std::string cut_label = "display label: " + std::string(87, 'L') + "\n";
    struct Case {
        const char *name;
        uint8_t ctls_type, txn_type;
        const char *pan, *t2e; // nullptr: absent
        bool block;
        const char *label;
        const char *pool_label = nullptr; // the application label in the pool
    } cases[] = {
        {"PAN of 8 bytes", 2, 0x00, "4761739001010010", "4761739001010010D2212", true,
         "display label: EMV CARD"},
        {"PAN of 10 bytes", 2, 0x00, "47617390010100101234", "47617390010100101234D2212", true,
         "display label: EMV CARD"},
        {"PAN of 11 bytes", 2, 0x00, "4761739001010010123456", "4761739001010010123456D2212",
         false, "display label: EMV CARD"},
        {"PAN from track 2 on type 3", 3, 0x00, nullptr, "4761739001010010D2212", true,
         "display label: EMV CARD"},
        {"no PAN on type 2", 2, 0x00, nullptr, "4761739001010010D2212", true,
         "display label: EMV CARD"},
        {"refund", 2, 0x20, "4761739001010010", "4761739001010010D2212", true,
         "display label: REFUND"},
        {"pool label over 87 bytes is cut", 2, 0x00, "4761739001010010", "4761739001010010D2212",
         true, cut_label.c_str(), long_label.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_ctls_clear_objects();
        card_object(0x9F27, {0x80});
        card_object(0x9F02, hex_bytes("000000001000"));
        card_object(0x5F2A, hex_bytes("0826"));
        if (c.pan)
            card_object(0x5A, hex_bytes(c.pan));
        card_object(0x57, hex_bytes(c.t2e));
        transact.ctls_type = c.ctls_type;
        transact.transaction_type = c.txn_type;
        put("/home/zazu-zavu/emvconfig/ARQCDOL.CFG", "9F02\nDFAE04\nDFAE05\n");
        tlvPurge();
        if (c.pool_label)
            tlvPutData("\x50", c.pool_label, (uint32_t)strlen(c.pool_label));
        CTLS_online_canceled = 0;
        TxnAbort = 0;
        size_t before = host_.answers().size();
        LogCapture log;
        std::thread person([&] { person_->press("1234E"); });
        std::string reply = kernel_reply();
        person.join();
        EXPECT_EQ(reply, "70048A023030");
        EXPECT_NE(log.text().find(c.label), std::string::npos);
        std::vector<uint8_t> sent = host_.answers();
        std::string request =
            hex_text(std::vector<uint8_t>(sent.begin() + (long)before, sent.end()));
        EXPECT_EQ(request.find("DFAE04") != std::string::npos, c.block) << request;
        EMV_CTLS_DATA_OBJECT pan = {};
        bool derived = EMV_CTLS_ContextGetDataObject(transact.context, 0x5A, &pan) == 0;
        EXPECT_EQ(derived, c.pan != nullptr || c.ctls_type == 3);
        if (!c.pan && derived) {
            EXPECT_EQ(hex_text(std::vector<uint8_t>(pan.value, pan.value + pan.length)),
                      "4761739001010010");
        }
    }
}

// Once the exchange is over the terminal keeps no copy of it: the request's
// account number, track 2 equivalent and PIN block, and the host's answer,
// are nowhere in the program's static storage.
TEST_F(CtlsOnlinePin, NothingOfTheExchangeKeptAfterIt)
{
    ASSERT_TRUE(keys_->install("dukpt-pin", 1));
    put(std::string(TerminalKeys::kInstalled) + "PIN-0001", "");
    put("/home/zazu-zavu/emvconfig/ARQCDOL.CFG", "5A\n57\nDFAE04\nDFAE05\n");
    const std::vector<uint8_t> pan = hex_bytes("4761739001010010");
    const std::vector<uint8_t> track2 = hex_bytes("4761739001010010D22122011143804400000F");
    const std::vector<uint8_t> answer = hex_bytes("E004 8A023030"); // the fixture's host
    std::thread person([&] { person_->press("1234E"); });
    std::string reply = kernel_reply();
    person.join();
    EXPECT_EQ(reply, "70048A023030");

    EXPECT_EQ(online_exchange_kept(host_, pan, track2, answer), "");
}

// With host MAC checking off a DFAE06 in the answer is kept and never checked.
TEST_F(CtlsOnline, HostMacNotChecked)
{
    host_answers("E010 8A023030 DFAE0608 0102030405060708");
    EXPECT_EQ(kernel_reply(), "70048A023030");
    EXPECT_EQ(TxnAbort, 0);
}

} // namespace
