/*
 * PIN entry and the PIN status messages (see pin-entry.h).
 *
 * The screen text is built once per entry: the label, the amount line and the
 * prompt, with room kept for the masking characters of the longest PIN the
 * device takes, so that every digit the device accepted is shown and counted.
 */
#include "src/pin-entry.h"

#include "platform/device.h"
#include "platform/secpe_dev.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/beeper.h"
#include "src/font.h"
#include "src/host_block.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/numeric-entry.h"
#include "src/session.h"
#include "src/tlv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>

// Draws the PIN screen, follows the secure device key by key and tells the host how far the entry
// has got. GetPIN has pin_screen compose the text, opens the device, announces the start and hands
// over to run_entry, which redraws the screen and calls VQX_PinStatusChange as the count changes.
// Only a count and the masked text are kept here, so a discarded digit has to go from both this
// side and the device. pin_screen also loads PIN_ENTRY_ReportLengthChange, which helps decide
// whether counts are sent, so it must run before the first count is reported.
uint8_t PinEntryStatus = 0;
uint8_t PinEntryLastTry = 0;
uint8_t PinEntryAmountMode = 0;
int32_t PIN_ENTRY_ReportLengthChange = 0;

namespace {

constexpr const char DYNAMIC_CFG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
/* The display text's longest length, and the masking characters the screen
 * text leaves room for: one per digit of the longest PIN. */
constexpr size_t DISPLAY_TEXT_MAX = 356;
// pin_screen cuts its text to 356 - 12 = 344 bytes and run_entry adds masks while the text is
// below 356, so at least 12 always fit.
constexpr size_t MASK_ROOM = 12;
constexpr size_t LABEL_MAX = 512;
constexpr size_t KEY_MAX = 127;
constexpr int WAIT_MS = 100;

/* Drops the last character of text (a whole UTF-8 sequence when utf8). */
void drop_last_character(std::string &text, bool utf8)
{
    // Without this return, size() - 1 would wrap around on an empty string.
    if (text.empty())
        return;
    size_t at = text.size() - 1;
    // UTF-8 continuation bytes have the form 10xxxxxx. For C3 A9 the loop steps back from A9 to C3
    // and both bytes go; at > 0 ends it on text made of continuation bytes alone.
    while (utf8 && at > 0 && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80)
        at--;
    text.erase(at);
}

/* The width of text in pixels, or -1 when it cannot be measured. */
long text_width(const std::string &text)
{
    uint32_t width = 0, height = 0;
    if (fontman_get_dimensions(text.c_str(), nullptr, character_encoding != 0, &width, &height) < 0)
        return -1;
    return static_cast<long>(width);
}

/* Line 1: the label cut to the screen width, its justification, a line feed. */
std::string label_line(const char *label, dictionary *ini)
{
    std::string text(label != nullptr ? label : "");
    // Bounds the loop below, which measures the text again for every character it drops.
    if (text.size() > LABEL_MAX)
        text.resize(LABEL_MAX);
    for (;;) {
        long width = text_width(text);
        if (width < 0) {
            VQX_LOG("%s%s: Error: couldn't get string dimensions, formatting may not work "
                    "correctly\n",
                    "FormatLabelLine");
            break;
        }
        // The empty() test ends the loop even if empty text measured too wide, since dropping from
        // it changes nothing.
        if (width <= Environment.screen_width || text.empty())
            break;
        drop_last_character(text, character_encoding != 0);
    }
    // The justification markup is added after the cutting, so that shortening a long label cannot
    // damage it.
    const char *key = "PIN_Entry_Label_Line:Justify";
    const char *value = ini != nullptr ? iniparser_getstring(ini, key, nullptr) : nullptr;
    if (value == nullptr)
        VQX_LOG("%sno entry for: %s\n", key);
    else if (strcmp(value, "right") == 0 || strcmp(value, "left") == 0 ||
             strcmp(value, "centre") == 0)
        text = std::string("\x02") + value + "\x03" + text;
    else
        VQX_LOG("%sbad config for: %s : %s\n", key, value);
    text += "\n";
    VQX_LOG("%sline 1 '%s'\n", text.c_str());
    return text;
}

/* Line 2: the amount, or an empty line when the transaction shows none. */
std::string amount_line(const uint8_t *amount, const uint8_t *currency, int exponent)
{
    // The bare line feed keeps the prompt on the same line whether or not an amount is shown.
    if (PinEntryAmountMode != 0)
        return "\n";
    // A heap string: its text is copied out before mstr_destroy, which runs on the failure path
    // too. If formatting or aligning fails, the line is left empty.
    mstr line = {MSTR_HEAP, 0, 0, nullptr};
    std::string text;
    if (formatAmount(&line, amount, currency, exponent, AMOUNT_PIN_ENTRY) >= 0 &&
        alignLine(&line, 2, AMOUNT_PIN_ENTRY) == 0 && mstr_get(&line) != nullptr)
        text = mstr_get(&line);
    mstr_destroy(&line);
    text += "\n";
    VQX_LOG("%sline 2 '%s'\n", text.c_str());
    return text;
}

/* A prompt value that fits: at least one character and a width above 0 and
 * below the screen's. */
bool prompt_fits(const char *value)
{
    if (value == nullptr || value[0] == '\0')
        return false;
    long width = text_width(value);
    if (width < 0) {
        VQX_LOG("%s%s: Error: couldn't get string dimensions, formatting may not be as "
                "expected\n",
                "GetPIN");
        return false;
    }
    // Stricter than label_line: a prompt exactly as wide as the screen is refused, while a label
    // of that width is kept.
    return width > 0 && width < Environment.screen_width;
}

/* The configured prompt: the default key, then the first language of the
 * preference whose key has a value that fits. Empty when none does. */
std::string configured_prompt(dictionary *ini, const char *language, bool bypass, bool last_try)
{
    // Bypass picks the family and the last try its number: bypass on a last try reads
    // PIN_Entry_BypassPrompt2, a plain first try PIN_Entry_Prompt1.
    const char *family = bypass ? (last_try ? "PIN_Entry_BypassPrompt2" : "PIN_Entry_BypassPrompt1")
                                : (last_try ? "PIN_Entry_Prompt2" : "PIN_Entry_Prompt1");
    std::string prompt;
    char key[KEY_MAX + 1];
    snprintf(key, sizeof key, "%s:default", family);
    VQX_LOG("%slooking for '%s'\n", key);
    if (const char *v = iniparser_getstring(ini, key, nullptr); v != nullptr) {
        VQX_LOG("%sfound '%s'\n", v);
        // A default that does not fit leaves the prompt empty, but a language below may still
        // supply one.
        if (prompt_fits(v)) {
            prompt = v;
            VQX_LOG("%sdefault set '%s'\n", v);
        }
    }
    if (language == nullptr || language[0] == '\0') {
        VQX_LOG("%sno language_preference found\n");
        return prompt;
    }
    VQX_LOG("%sfound language_preference '%s'\n", language);
    // Takes the codes in pairs: "enfr" tries "en", then "fr". An odd character at the end is
    // ignored, so "enf" tries only "en".
    for (size_t i = 0; language[i] != '\0' && language[i + 1] != '\0'; i += 2) {
        snprintf(key, sizeof key, "%s:%.2s", family, language + i);
        VQX_LOG("%slooking for '%s'\n", key);
        const char *v = iniparser_getstring(ini, key, nullptr);
        if (v == nullptr)
            continue;
        VQX_LOG("%sfound '%s'\n", v);
        // A value that does not fit does not end the search; the next language gets its turn, and
        // the default stays if none fits.
        if (prompt_fits(v)) {
            prompt = v;
            VQX_LOG("%susing '%s'\n", v);
            break;
        }
    }
    return prompt;
}

/* The whole PIN screen before any digit. */
std::string pin_screen(const char *label, const uint8_t *amount, const uint8_t *currency,
                       int exponent, const char *language, bool last_try, bool bypass)
{
    dictionary *ini = config_load(DYNAMIC_CFG);
    std::string screen = label_line(label, ini);
    screen += amount_line(amount, currency, exponent);
    std::string prompt;
    // Without a configuration the built-in prompt is used and PIN_ENTRY_ReportLengthChange keeps
    // the value of the previous entry.
    if (ini != nullptr) {
        prompt = configured_prompt(ini, language, bypass, last_try);
        PIN_ENTRY_ReportLengthChange =
            config_getint(ini, "PIN_Entry_Notifications:ReportLengthChange", 0);
        if (PIN_ENTRY_ReportLengthChange != 0)
            VQX_LOG("%sPIN_Entry_Notifications::ReportLengthChange: %d'\n",
                    PIN_ENTRY_ReportLengthChange);
        else
            VQX_LOG("%sPIN_Entry_Notifications::ReportLengthChange DEFAULT: %d'\n",
                    PIN_ENTRY_ReportLengthChange);
        // The strings iniparser returns live inside the dictionary, so it is freed only after the
        // prompt has been copied.
        iniparser_freedict(ini);
    }
    if (!prompt.empty()) {
        VQX_LOG("%sEnter PIN prompt '%s'\n", prompt.c_str());
        // The literal is split because a hex escape takes all hex digits that follow: "\x02centre"
        // would swallow the c and e.
        screen += "\x02" "centre\x03" + prompt + "\n";
        VQX_LOG("%sFinal Enter PIN screen '%s'\n", screen.c_str());
    } else {
        // Has no line feed at the end, so the masks follow the nine spaces; after a configured
        // prompt they start on a new line.
        screen += last_try ? "Enter PIN (LAST TRY)\n         " : "     Enter PIN\n         ";
        VQX_LOG("%sBasic English default used\n");
    }
    /* Room for one masking character per digit the device may accept. */
    while (screen.size() > DISPLAY_TEXT_MAX - MASK_ROOM)
        drop_last_character(screen, character_encoding != 0);
    return screen;
}

// Waits 100,000 ns, or 0.1 ms, after a handled key or an ignored extra digit.
void pause_after_byte()
{
    struct timespec pause = {0, 100 * 1000};
    nanosleep(&pause, nullptr);
}

/* One entry on the open device: the result, with *digits the count. */
int run_entry(int fd, const std::string &screen, int abort_kind, bool bypass, int *digits)
{
    // The working copy takes the masks; screen stays untouched so that Cancel can start again from
    // it.
    std::string shown = screen;
    print_string(shown.c_str());
    led_pin_entry(0);
    *digits = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = dev_poll(&p, 1, WAIT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return PIN_ENTRY_DEVICE_ERROR;
        if (ready == 0) {
            // Aborts are looked for only when the wait ran out with no key. The device drops its
            // digits before the return, while *digits keeps the count reached.
            if (CheckAbort(abort_kind) != 0) {
                dev_ioctl_value(fd, SECPE_IOC_DISCARD_ALL, 0);
                return PIN_ENTRY_CANCELLED;
            }
            continue;
        }
        uint8_t byte;
        ssize_t n = dev_read(fd, &byte, 1);
        // The device is opened non-blocking, so a wake-up without a byte shows up as EAGAIN and is
        // simply waited out.
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n != 1) {
            // A read of 0 bytes sets no errno, so it is treated as EIO and ends the entry as a
            // device error.
            int err = n < 0 ? errno : EIO;
            if (err == ETIME) {
                VQX_LOG("%sPin entry timeout: %s\n", strerror(err));
                return PIN_ENTRY_TIMEOUT;
            }
            // The device has already ignored this digit, so the count and the screen stay as they
            // are and there is no beep.
            if (err == EOVERFLOW) {
                VQX_LOG("%sPin too long (extra numeric keys ignored)\n");
                pause_after_byte();
                continue;
            }
            VQX_LOG("%sUnexpected error: %s\n", strerror(err));
            return PIN_ENTRY_DEVICE_ERROR;
        }
        beep();
        switch (byte) {
        case SECPE_KEY_ENTER:
            VQX_LOG("%s[ENT]\n");
            // With 4 or more digits the device is told to complete, and only its acceptance gives
            // PIN_ENTRY_OK. With 1 to 3 digits Enter is ignored, and with none it counts only when
            // bypass is allowed.
            if (*digits >= 4) {
                int rv = dev_ioctl_value(fd, SECPE_IOC_COMPLETE, 0);
                if (rv < 0) {
                    VQX_LOG("%sWrite PIN failed: rv=%x, (%s)\n", rv, strerror(errno));
                    return PIN_ENTRY_DEVICE_ERROR;
                }
                return PIN_ENTRY_OK;
            }
            if (*digits == 0 && bypass)
                return PIN_ENTRY_BYPASS;
            VQX_LOG("%sIgnored, pin too short\n");
            break;
        case SECPE_KEY_CANCEL:
            VQX_LOG("%s[CNL]\n");
            dev_ioctl_value(fd, SECPE_IOC_DISCARD_ALL, 0);
            // The first Cancel after some digits only clears them and restarts the entry; a Cancel
            // with none ends it.
            if (*digits == 0) {
                VQX_LOG("%sCanceled PIN entry\n");
                return PIN_ENTRY_CANCELLED;
            }
            VQX_LOG("%sCleared buffer\n");
            *digits = 0;
            shown = screen;
            print_string(shown.c_str());
            led_pin_entry(0);
            VQX_PinStatusChange(0);
            break;
        case SECPE_KEY_CLEAR:
            VQX_LOG("%s[CLR]\n");
            // Each digit added exactly one byte to shown, so with a count above 0 the last byte is
            // a mask and pop_back cannot reach the prompt.
            if (*digits > 0) {
                shown.pop_back();
                --*digits;
                print_string(shown.c_str());
                led_pin_entry(*digits);
                VQX_PinStatusChange(static_cast<int8_t>(*digits));
                dev_ioctl_value(fd, SECPE_IOC_DISCARD_LAST, 0);
            }
            break;
        default:
            // Any other byte counts as one digit and is itself appended as the mask. From a
            // 344-byte screen, 12 digits reach 356 and a 13th is taken back from the device.
            if (shown.size() < DISPLAY_TEXT_MAX) {
                ++*digits;
                shown.push_back(static_cast<char>(byte));
                print_string(shown.c_str());
                led_pin_entry(*digits);
                VQX_PinStatusChange(static_cast<int8_t>(*digits));
            } else {
                /* Not shown, so not counted: the device drops it too. */
                dev_ioctl_value(fd, SECPE_IOC_DISCARD_LAST, 0);
            }
            break;
        }
        pause_after_byte();
    }
}

} // namespace

int GetPIN(const char *label, const uint8_t *amount, const uint8_t *currency, int exponent,
           const char *language, int *digits_out, int last_try, int abort_kind,
           int bypass_allowed)
{
    VQX_LOG("%sGetPIN()\n");
    const bool bypass = bypass_allowed == 1;
    if (digits_out != nullptr)
        *digits_out = 0;
    // Built before the device is opened, so the configuration is read and the text measured before
    // any key can arrive.
    std::string screen =
        pin_screen(label, amount, currency, exponent, language, last_try != 0, bypass);
    // O_NONBLOCK leaves the waiting to dev_poll, so aborts can be served; O_CLOEXEC keeps the
    // device out of programs started by exec.
    int fd = dev_open(SECPE_DEVICE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        VQX_LOG("%sSecure Pin Entry open failed: %s\n", strerror(errno));
        return PIN_ENTRY_OPEN_FAILED;
    }
    VQX_PinStatusChange(PIN_EVENT_STARTED);
    int digits = 0;
    int result = run_entry(fd, screen, abort_kind, bypass, &digits);
    print_string("");
    led_pin_entry(255);
    // A failed close replaces any result, even PIN_ENTRY_OK, and leaves *digits_out at 0.
    if (dev_close(fd) != 0) {
        VQX_LOG("%sSecure Pin Entry close failed: %s\n", strerror(errno));
        return PIN_ENTRY_CLOSE_FAILED;
    }
    if (digits_out != nullptr)
        *digits_out = digits;
    return result;
}

int VQX_PinStatusChange(int8_t event)
{
    VQX_LOG("%s%s: status %d digits %d\n", "VQX_PinStatusChange", PinEntryStatus, event);
    // With a display, counts are sent only when the setting is exactly 1; without one they are
    // always sent. The negative events, start and result, pass in either case.
    if (event >= 0 && PIN_ENTRY_ReportLengthChange != 1 && Environment.display_present != 0)
        return fflush(stdout);
    uint8_t storage[64];
    mbuf inner = {MBUF_ARRAY, 1, 0, sizeof storage, storage};
    const uint8_t kind = 0x02;
    bool ok = TLV_Append(&inner, "\xC3", &kind, 1) >= 0;
    if (event == PIN_EVENT_RESULT) {
        static const struct {
            uint8_t status;
            const char *text;
        } kResults[] = {{PIN_STATUS_OK, "PIN OK"},
                        {PIN_STATUS_INCORRECT, "INCORRECT PIN"},
                        {PIN_STATUS_COMPLETED, "PIN ENTRY COMPLETED"}};
        // A status without a text here, such as PIN_STATUS_INVALID_LENGTH, sends no C4 but still
        // sends its value in DF A1 02.
        for (const auto &r : kResults)
            if (r.status == PinEntryStatus) {
                VQX_LOG("%sReporting pin entry status: %s\n", r.text);
                ok = ok && TLV_Append(&inner, "\xC4", r.text, (uint32_t)strlen(r.text)) >= 0;
            }
        ok = ok && TLV_Append(&inner, "\xDF\xA1\x02", &PinEntryStatus, 1) >= 0;
    } else {
        VQX_LOG("%sReporting pin entry status: Enter PIN\n");
        static const char kEnter[] = "Enter PIN";
        const uint8_t on = 0x01;
        // PIN_EVENT_STARTED is -1 and would become 255 as a byte, so the start is reported as 0
        // digits.
        const uint8_t count = static_cast<uint8_t>(event == PIN_EVENT_STARTED ? 0 : event);
        ok = ok && TLV_Append(&inner, "\xC4", kEnter, sizeof kEnter - 1) >= 0;
        // Goes by the global PinEntryLastTry, while GetPIN's last_try argument only chooses the
        // prompt; the caller has to keep the two in step.
        if (PinEntryLastTry == 1)
            ok = ok && TLV_Append(&inner, "\xC5", &on, 1) >= 0;
        ok = ok && TLV_Append(&inner, "\xDF\xA1\x01", &count, 1) >= 0;
        if (PinEntryLastTry == 1)
            ok = ok && TLV_Append(&inner, "\xDF\xA1\x02", &PinEntryStatus, 1) >= 0;
    }
    ResponseBlock record = {};
    // One failed append clears ok for good, so an incomplete message is never sent.
    if (!ok || TLV_Respond(&record, "\xE6", storage, inner.used) != 0) {
        VQX_LOG("%s%s: Error with TLV_Append\n", "VQX_PinStatusChange");
        return fflush(stdout);
    }
    record.PCB = 0x40;
    record.SW1 = 0x90;
    record.SW2 = 0x00;
    return TX_Response(datasource, &record);
}
