// PIN entry: the key table on the simulated PIN device (results, digit
// counts, the device's requests and the E6 status messages byte for byte),
// the prompt choice by language, the notifications switch, the status
// messages of the transaction's results, the published PIN block through
// keys sent as the control socket sends them, and the PIN kept out of the log,
// the screen, the host and the control answers.
#include "src/pin-entry.h"
#include "src/key_manager.h" // before the input header, which has a KEY_OK of its own

#include "helper_memory_host.h"
#include "helper_terminal_keys.h"
#include "helpers.h"
#include "platform/device.h"
#include "platform/display_dev.h"
#include "sim/sim_control.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/sim_pin_device.h"
#include "sim/sim_secure_store.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/font.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

const char DYNAMIC[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
const uint8_t AMOUNT[6] = {0x00, 0x00, 0x00, 0x00, 0x12, 0x34};
const uint8_t GBP[2] = {0x08, 0x26};

// The E6 messages: "Enter PIN" progress with the digit count, and the
// result messages, each with its status word.
const char kEnterPin[] = "C409456E7465722050494E";
std::string progress(int digits)
{
    char count[3];
    snprintf(count, sizeof count, "%02X", digits);
    return std::string("E613C30102") + kEnterPin + "DFA10101" + count + "9000";
}

struct PinRun {
    int result = -99;
    int digits = 77;
    std::string log;
    std::vector<std::string> messages; // E6 blocks: data and status word in hex
    std::vector<std::string> requests; // the device's requests, "C003" or "C003!" failed
    std::string stored;                // the secure store's PIN afterwards
};

class PinEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_secure_store_clear();
        keypad_ = sim_keypad_install();
        pin_ = sim_pin_device_install(keypad_);
        fb_ = sim_framebuffer_install();
        devices_.keypad = keypad_;
        devices_.pin_device = pin_;
        Environment.display_present = 1;
        Environment.screen_width = 132;
        Environment.screen_height = 64;
        character_encoding = 0;
        PinEntryStatus = 0;
        PinEntryLastTry = 0;
        PinEntryAmountMode = 0;
        config("[PIN_Entry_Notifications]\nReportLengthChange = 1\n");
    }
    void TearDown() override
    {
        dev_unregister(FRAMEBUFFER_DEVICE);
        dev_unregister(SECPE_DEVICE);
        dev_unregister(KEYPAD_DEVICE);
        sim_secure_store_clear();
    }

    void config(const std::string &text)
    {
        ASSERT_TRUE(write_file(root_.path() + DYNAMIC, text));
    }

    // Sends the keys as the control socket does once the entry holds the
    // device: digits, 'E' Enter, 'C' Cancel, 'X' Clear, 'T' the time limit.
    void send_keys(const std::string &keys)
    {
        for (int i = 0; i < 2000 && !keys.empty() && !pin_->is_open(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (char k : keys) {
            // Clear and Cancel act when the entry's request comes: the next
            // key waits for it, as a person waits to see the screen change.
            const bool acknowledged = (k == 'X' || k == 'C') && pin_->held() > 0;
            const unsigned long request = k == 'X' ? SECPE_IOC_DISCARD_LAST : SECPE_IOC_DISCARD_ALL;
            const int before = pin_->count(request);
            std::string name = k == 'E' ? "enter" : k == 'C' ? "cancel" : k == 'X' ? "clear"
                                                                                 : std::string(1, k);
            std::string answer = k == 'T' ? sim_control_execute(devices_, "pin-device expire")
                                          : sim_control_execute(devices_, "key " + name);
            answers_ += answer + "\n";
            for (int i = 0; acknowledged && i < 2000 && pin_->is_open() && pin_->count(request) == before; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    PinRun run(const std::string &keys, int bypass = 0, const char *language = "",
               int last_try = 0)
    {
        pin_->clear_log();
        PinRun r;
        std::thread presser([&] { send_keys(keys); });
        {
            LogCapture log;
            r.result = GetPIN("Total", AMOUNT, GBP, 2, language, &r.digits, last_try, 0, bypass);
            r.log = log.text();
        }
        presser.join();
        for (const SimRequest &q : pin_->log())
            if (q.kind == SimRequest::Ioctl) {
                char text[16];
                snprintf(text, sizeof text, "%04lX%s", q.request, q.error ? "!" : "");
                r.requests.push_back(text);
            }
        r.messages = messages();
        char pin[SIM_SECURE_PIN_MAX + 1];
        r.stored = sim_secure_store_pin(pin, sizeof pin) == 0 ? pin : "";
        return r;
    }

    // The unsolicited blocks (PCB 40) the host received, in order.
    std::vector<std::string> messages()
    {
        std::vector<uint8_t> all = host_.answers();
        std::vector<std::string> out;
        for (size_t i = 0; i + 3 < all.size();) {
            size_t len = all[i + 2];
            if (all[i + 1] == 0x40)
                out.push_back(hex_text(
                    std::vector<uint8_t>(all.begin() + (long)i + 3, all.begin() + (long)(i + 3 + len))));
            i += 4 + len;
        }
        return out;
    }

    SimRoot root_;
    MemoryHost host_;
    std::shared_ptr<SimKeypad> keypad_;
    std::shared_ptr<SimPinDevice> pin_;
    std::shared_ptr<SimFramebuffer> fb_;
    SimTerminalDevices devices_;
    std::string answers_;
};

// ---- the key table ----

struct KeyCase {
    const char *name;
    const char *keys;
    int bypass;
    std::function<void(SimPinDevice &, MemoryHost &)> arrange;
    int result;
    int digits;
    std::vector<std::string> requests;
    std::vector<int> progress; // the digit counts of the progress messages
    const char *stored;
    const char *logged;
};

class PinKeys : public PinEntry, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PinKeys, ResultCountRequestsAndMessages)
{
    const KeyCase &c = GetParam();
    if (c.arrange)
        c.arrange(*pin_, host_);
    PinRun r = run(c.keys, c.bypass);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.digits, c.digits);
    EXPECT_EQ(r.requests, c.requests);
    std::vector<std::string> expected;
    for (int n : c.progress)
        expected.push_back(progress(n));
    EXPECT_EQ(r.messages, expected);
    EXPECT_EQ(r.stored, c.stored);
    if (c.logged) {
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
    }
    EXPECT_FALSE(pin_->is_open()) << "the entry leaves the device open";
    EXPECT_EQ(fb_->ascii().find('#'), std::string::npos) << "the PIN screen was left drawn";
}

const auto none = std::function<void(SimPinDevice &, MemoryHost &)>();

INSTANTIATE_TEST_SUITE_P(
    Table, PinKeys,
    ::testing::Values(
        KeyCase{"FourDigits", "1234E", 0, none, 0, 4, {"C003"}, {0, 1, 2, 3, 4}, "1234", nullptr},
        KeyCase{"EnterAfterThreeIgnored", "123E4E", 0, none, 0, 4, {"C003"},
                {0, 1, 2, 3, 4}, "1234", "Ignored, pin too short"},
        KeyCase{"Bypass", "E", 1, none, 4, 0, {}, {0}, "", nullptr},
        KeyCase{"EnterAfterDigitsIsNoBypass", "12E34E", 1, none, 0, 4, {"C003"},
                {0, 1, 2, 3, 4}, "1234", "Ignored, pin too short"},
        KeyCase{"EnterWithoutBypassIgnored", "EC", 0, none, 2, 0, {"C001"}, {0}, "",
                "Ignored, pin too short"},
        KeyCase{"BypassMustBeOne", "EC", 2, none, 2, 0, {"C001"}, {0}, "", nullptr},
        KeyCase{"CancelTwice", "12CC", 0, none, 2, 0, {"C001", "C001"}, {0, 1, 2, 0}, "",
                "Cleared buffer"},
        KeyCase{"ClearWithNone", "X1234E", 0, none, 0, 4, {"C003"}, {0, 1, 2, 3, 4}, "1234",
                nullptr},
        KeyCase{"ClearDropsTheLastDigit", "123X45E", 0, none, 0, 4, {"C002", "C003"},
                {0, 1, 2, 3, 2, 3, 4}, "1245", nullptr},
        KeyCase{"CompletionRefused", "1234E", 0,
                [](SimPinDevice &d, MemoryHost &) { d.fail_request(SECPE_IOC_COMPLETE, EIO); },
                1, 4, {"C003!"}, {0, 1, 2, 3, 4}, "", "Write PIN failed: rv=ffffffff"},
        KeyCase{"TimeLimit", "12T", 0, none, 3, 2, {}, {0, 1, 2}, "", "Pin entry timeout"},
        KeyCase{"ThirteenthDigitDropped", "9081726354451E", 0, none, 0, 12, {"C003"},
                {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "908172635445",
                "Pin too long (extra numeric keys ignored)"},
        KeyCase{"HostAbort", "", 0,
                [](SimPinDevice &, MemoryHost &h) { h.send_command({0xD0, 0xFF, 0x00, 0x00}); },
                2, 0, {"C001"}, {0}, "", nullptr},
        KeyCase{"OpenFails", "", 0,
                [](SimPinDevice &d, MemoryHost &) { d.fail_open(ENODEV); }, 10, 0, {}, {}, "",
                "Secure Pin Entry open failed"},
        KeyCase{"CloseFails", "1234E", 0,
                [](SimPinDevice &d, MemoryHost &) { d.fail_close(EIO); }, 11, 0, {"C003"},
                {0, 1, 2, 3, 4}, "1234", "Secure Pin Entry close failed"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the screen ----

// The prompt that replaces the basic English one, and the screen it shows.
std::string chosen_prompt(const std::string &log)
{
    const std::string mark = "Enter PIN prompt '";
    size_t at = log.find(mark);
    if (at == std::string::npos)
        return log.find("Basic English default used") != std::string::npos ? "<basic>" : "<none>";
    at += mark.size();
    return log.substr(at, log.find("'\n", at) - at);
}

long width_of(const char *text)
{
    uint32_t w = 0, h = 0;
    return fontman_get_dimensions(text, nullptr, 0, &w, &h) < 0 ? -1 : (long)w;
}

struct PromptCase {
    const char *name;
    const char *prompts; // the PIN_Entry_Prompt1 section's keys
    const char *language;
    int screen_width;    // -1: as wide as "Deutsch", -2: one pixel wider

    const char *chosen;
};

class PinPrompt : public PinEntry, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PinPrompt, ByLanguagePreference)
{
    const PromptCase &c = GetParam();
    config(std::string("[PIN_Entry_Prompt1]\n") + c.prompts);
    Environment.screen_width = c.screen_width;
    if (c.screen_width < 0) {
        long de = width_of("Deutsch");
        ASSERT_GT(de, 0);
        Environment.screen_width = (int32_t)(de + (c.screen_width == -2 ? 1 : 0));
    }
    PinRun r = run("C", 0, c.language);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(chosen_prompt(r.log), c.chosen) << r.log;
}

const char kTooWide[] = "fr = A prompt far too wide for any screen of this terminal\n"
                       "en = Another prompt far too wide for any screen of it\n"
                       "de = Deutsch\n";

INSTANTIATE_TEST_SUITE_P(
    Table, PinPrompt,
    ::testing::Values(
        PromptCase{"FirstLanguage", "default = PIN\nfr = Code\nen = Pin\nde = Deutsch\n",
                   "frende", 132, "Code"},
        PromptCase{"GermanWhenOthersMissingOrEmpty", "default = PIN\nen = \"\"\nde = Deutsch\n",
                   "frende", 132, "Deutsch"},
        PromptCase{"TooWideSkipped", kTooWide, "frende", 132, "Deutsch"},
        PromptCase{"DefaultWithoutLanguage", "default = PIN\nfr = Code\n", "", 132, "PIN"},
        PromptCase{"DefaultWhenNoLanguageFits", "default = PIN\nit = Codice\n", "frende", 132,
                   "PIN"},
        PromptCase{"AsWideAsTheScreenSkipped", "fr = Deutsch\nen = PIN\n", "fren", -1, "PIN"},
        PromptCase{"OnePixelNarrowerUsed", "fr = Deutsch\nen = PIN\n", "fren", -2, "Deutsch"},
        PromptCase{"NoneConfigured", "", "fr", 132, "<basic>"}),
    [](const auto &info) { return std::string(info.param.name); });

// The prompt key of each bypass and last-try choice, the basic English texts
// without a configured prompt, and the amount line the transaction may hide.
struct ScreenCase {
    const char *name;
    bool configured;
    int bypass;
    int last_try;
    uint8_t amount_mode;
    const char *chosen;
    const char *shown;  // in the screen text drawn
    const char *hidden; // not in it
};

class PinScreen : public PinEntry, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(PinScreen, PromptKeyAndLines)
{
    const ScreenCase &c = GetParam();
    config(c.configured ? "[PIN_Entry_Prompt1]\ndefault = Plain\n"
                          "[PIN_Entry_Prompt2]\ndefault = Last\n"
                          "[PIN_Entry_BypassPrompt1]\ndefault = Bypass\n"
                          "[PIN_Entry_BypassPrompt2]\ndefault = BypassLast\n"
                        : "");
    PinEntryAmountMode = c.amount_mode;
    PinRun r = run("C", c.bypass, "", c.last_try);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(chosen_prompt(r.log), c.chosen) << r.log;
    const std::string mark = "Display ";
    size_t at = r.log.find(mark);
    ASSERT_NE(at, std::string::npos) << r.log;
    const std::string drawn = r.log.substr(at, r.log.find(")\n\n", at) - at);
    EXPECT_NE(drawn.find(c.shown), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find(c.hidden), std::string::npos) << drawn;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PinScreen,
    ::testing::Values(
        ScreenCase{"Prompt", true, 0, 0, 0, "Plain", "12.34", "LAST TRY"},
        ScreenCase{"LastTryPrompt", true, 0, 1, 0, "Last", "\x02" "centre\x03Last\n", "Plain"},
        ScreenCase{"BypassPrompt", true, 1, 0, 0, "Bypass", "\x02" "centre\x03" "Bypass\n",
                   "BypassLast"},
        ScreenCase{"BypassLastTryPrompt", true, 1, 1, 0, "BypassLast",
                   "\x02" "centre\x03" "BypassLast\n", "Plain"},
        ScreenCase{"BasicText", false, 0, 0, 0, "<basic>", "\n     Enter PIN\n         ",
                   "LAST TRY"},
        ScreenCase{"BasicLastTryText", false, 0, 1, 0, "<basic>",
                   "\nEnter PIN (LAST TRY)\n         ", "     Enter PIN"},
        ScreenCase{"NoAmountLine", true, 0, 0, 1, "Plain", "Total\n\n", "12.34"}),
    [](const auto &info) { return std::string(info.param.name); });

// The masking characters on each screen drawn: one per digit, one less after
// Clear, none after Cancel with digits, and an empty screen at the end.
TEST_F(PinEntry, ScreenFollowsTheDigits)
{
    PinRun r = run("12X3C4567E");
    ASSERT_EQ(r.result, 0);
    std::string masks;
    const std::string mark = "Display ";
    for (size_t at = r.log.find(mark); at != std::string::npos; at = r.log.find(mark, at + 1)) {
        size_t end = r.log.find(")\n\n", at);
        ASSERT_NE(end, std::string::npos);
        size_t stars = 0;
        while (stars < end - at && r.log[end - 1 - stars] == '*')
            stars++;
        const bool empty = r.log.compare(at, 16, "Display 0 bytes ") == 0;
        masks += empty ? "-" : std::to_string(stars);
    }
    EXPECT_EQ(masks, "0121201234-") << r.log;
}

// Line 1: the label, cut while wider than the screen, behind the configured
// justification block.
TEST_F(PinEntry, LabelLine)
{
    struct Case {
        const char *justify; // nullptr: no key
        int extra;           // screen width beyond the label's
        const char *line;
        const char *logged;
    } cases[] = {
        {nullptr, 0, "Total\n", "no entry for: PIN_Entry_Label_Line:Justify"},
        {nullptr, -1, "Tota\n", nullptr},
        {"left", 10, "\x02left\x03Total\n", nullptr},
        {"right", 10, "\x02right\x03Total\n", nullptr},
        {"centre", 10, "\x02" "centre\x03Total\n", nullptr},
        {"middle", 10, "Total\n", "bad config for: PIN_Entry_Label_Line:Justify : middle"},
    };
    const long total = width_of("Total");
    ASSERT_GT(total, 0);
    for (const Case &c : cases) {
        config(c.justify ? std::string("[PIN_Entry_Label_Line]\nJustify = ") + c.justify + "\n"
                         : std::string());
        Environment.screen_width = (int32_t)(total + c.extra);
        PinRun r = run("C");
        ASSERT_EQ(r.result, 2);
        const std::string mark = "line 1 '";
        size_t at = r.log.find(mark);
        ASSERT_NE(at, std::string::npos) << r.log;
        at += mark.size();
        EXPECT_EQ(r.log.substr(at, r.log.find("'\n", at) - at), c.line) << c.extra;
        if (c.logged) {
            EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
        }
    }
}

// A label of markup blocks draws nothing but fills the screen text: the text
// keeps room for the masking characters of the longest PIN, so that every
// digit the device takes is shown and counted.
TEST_F(PinEntry, FullScreenTextStillCountsEveryDigit)
{
    std::string label;
    for (int i = 0; i < 60; i++)
        label += "\x02left\x03";
    pin_->clear_log();
    std::thread presser([&] { send_keys("908172635445EC"); });
    int digits = -1;
    int result = GetPIN(label.c_str(), AMOUNT, GBP, 2, "", &digits, 0, 0, 0);
    presser.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(digits, 12);
    char pin[SIM_SECURE_PIN_MAX + 1];
    ASSERT_EQ(sim_secure_store_pin(pin, sizeof pin), 0);
    EXPECT_STREQ(pin, "908172635445");
}

// A device that takes a thirteenth digit the screen has no room for: the
// entry drops it from the device too, so the PIN and the count agree.
TEST_F(PinEntry, DigitThatCannotBeShownIsDroppedFromTheDevice)
{
    std::string label;
    for (int i = 0; i < 60; i++)
        label += "\x02left\x03";
    pin_->set_max_digits(13);
    pin_->clear_log();
    std::thread presser([&] { send_keys("9081726354451EC"); });
    int digits = -1;
    int result = GetPIN(label.c_str(), AMOUNT, GBP, 2, "", &digits, 0, 0, 0);
    presser.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(digits, 12);
    EXPECT_EQ(pin_->count(SECPE_IOC_DISCARD_LAST), 1);
    char pin[SIM_SECURE_PIN_MAX + 1];
    ASSERT_EQ(sim_secure_store_pin(pin, sizeof pin), 0);
    EXPECT_STREQ(pin, "908172635445");
}

// The digit counts the entry gave the LEDs, in order.
std::string led_steps(const std::string &log)
{
    static const std::string mark = "led_pin_entry start digits: ";
    std::string steps;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at)) {
        at += mark.size();
        steps += (steps.empty() ? "" : " ") + log.substr(at, log.find('\n', at) - at);
    }
    return steps;
}

struct NotifyCase {
    const char *name;
    const char *config;
    uint8_t display;
    std::vector<int> progress;
};

class PinNotify : public PinEntry, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(PinNotify, DigitCountsReachTheHostWhenAsked)
{
    const NotifyCase &c = GetParam();
    config(c.config);
    Environment.display_present = c.display;
    PinRun r = run("1234E");
    ASSERT_EQ(r.result, 0);
    std::vector<std::string> expected;
    for (int n : c.progress)
        expected.push_back(progress(n));
    EXPECT_EQ(r.messages, expected);
    // Without a display the LEDs follow the digits, and the end of the entry
    // ends their display.
    EXPECT_EQ(led_steps(r.log), c.display ? "" : "0 1 2 3 4 255") << r.log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PinNotify,
    ::testing::Values(
        NotifyCase{"AbsentWithDisplay", "", 1, {0}},
        NotifyCase{"OneWithDisplay", "[PIN_Entry_Notifications]\nReportLengthChange = 1\n", 1,
                   {0, 1, 2, 3, 4}},
        NotifyCase{"TwoWithDisplay", "[PIN_Entry_Notifications]\nReportLengthChange = 2\n", 1,
                   {0}},
        NotifyCase{"AbsentWithoutDisplay", "", 0, {0, 1, 2, 3, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the status messages of the transaction ----

struct StatusCase {
    const char *name;
    uint8_t status;
    uint8_t last_try;
    int event;
    uint8_t display;
    const char *sent; // data and status word, "" when nothing is sent
};

class PinStatus : public PinEntry, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PinStatus, MessageBytes)
{
    const StatusCase &c = GetParam();
    config("");
    PIN_ENTRY_ReportLengthChange = 0;
    PinEntryStatus = c.status;
    PinEntryLastTry = c.last_try;
    Environment.display_present = c.display;
    VQX_PinStatusChange((int8_t)c.event);
    std::vector<std::string> expected;
    if (c.sent[0] != '\0')
        expected.push_back(c.sent);
    EXPECT_EQ(messages(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PinStatus,
    ::testing::Values(
        StatusCase{"PinOk", 2, 0, -2, 1, "E610C30102C40650494E204F4BDFA10201029000"},
        StatusCase{"IncorrectPin", 3, 0, -2, 1,
                   "E617C30102C40D494E434F525245435420" "50494EDFA10201039000"},
        StatusCase{"Completed", 5, 0, -2, 1,
                   "E61DC30102C41350494E20454E54525920434F4D504C45544544DFA10201059000"},
        StatusCase{"InvalidLengthHasNoText", 4, 0, -2, 1, "E608C30102DFA10201049000"},
        StatusCase{"LastTryStart", 1, 1, -1, 1,
                   "E61BC30102C409456E7465722050494EC50101DFA1010100DFA10201019000"},
        StatusCase{"LastTryDigitsWithoutDisplay", 1, 1, 3, 0,
                   "E61BC30102C409456E7465722050494EC50101DFA1010103DFA10201019000"},
        StatusCase{"DigitsHeldBackWithDisplay", 0, 0, 3, 1, ""},
        StatusCase{"ClearedToNoDigitHeldBackWithDisplay", 0, 0, 0, 1, ""},
        StatusCase{"ClearedToNoDigitWithoutDisplay", 0, 0, 0, 0,
                   "E613C30102C409456E7465722050494EDFA10101009000"},
        StatusCase{"Start", 0, 0, -1, 1, "E613C30102C409456E7465722050494EDFA10101009000"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the PIN leaves the device only for the processor ----

// The published DUKPT vector: keys 1, 2, 3, 4, Enter sent as the control
// socket sends them, then the online PIN block of PAN 4012345678909.
TEST_F(PinEntry, PublishedPinBlockFromKeysOnTheKeypad)
{
    TerminalKeys keys(root_);
    ASSERT_TRUE(keys.ok());
    ASSERT_TRUE(keys.install("dukpt-pin", 1));
    ASSERT_TRUE(write_file(root_.path() + TerminalKeys::kInstalled + "PIN-0001", ""));
    PinRun r = run("1234E");
    ASSERT_EQ(r.result, 0);
    uint8_t block[32], ksn[10];
    int len = sizeof block;
    ASSERT_EQ(get_encrypted_pin_block(block, &len, 0, "4012345678909", ksn), 0);
    EXPECT_EQ(hex_text(std::vector<uint8_t>(block, block + len)), "1B9C1845EB993A7A");
    EXPECT_EQ(hex_text(std::vector<uint8_t>(ksn, ksn + 10)), "FFFF9876543210E00001");
}

TEST_F(PinEntry, PinReachesNoLogScreenHostKeypadOrControlAnswer)
{
    const std::string pin = "908172635445";
    int app = dev_open(KEYPAD_DEVICE, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(app, 0);
    std::string status;
    pin_->clear_log();
    std::thread presser([&] {
        send_keys(pin);
        status = sim_control_execute(devices_, "pin-device");
        send_keys("E");
    });
    PinRun r;
    {
        LogCapture log;
        r.result = GetPIN("Total", AMOUNT, GBP, 2, "", &r.digits, 0, 0, 0);
        r.log = log.text();
    }
    presser.join();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(status, "ok open 12");
    EXPECT_EQ(sim_control_execute(devices_, "pin-device"), "ok closed");
    EXPECT_NE(r.log.find("Display"), std::string::npos) << "the screens were not logged";
    EXPECT_NE(r.log.find("************"), std::string::npos) << r.log;
    for (size_t i = 0; i + 4 <= pin.size(); i++) {
        const std::string part = pin.substr(i, 4);
        EXPECT_EQ(answers_.find(part), std::string::npos) << answers_;
        EXPECT_EQ(hex_text(host_.answers()).find(hex_text(std::vector<uint8_t>(part.begin(), part.end()))),
                  std::string::npos);
    }
    EXPECT_EQ(r.log.find(pin.substr(0, 6)), std::string::npos);
    EXPECT_EQ(r.log.find(pin.substr(6)), std::string::npos);
    struct input_event ev;
    EXPECT_EQ(dev_read(app, &ev, sizeof ev), -1) << "the keypad saw a key of the PIN";
    dev_close(app);
}

} // namespace
