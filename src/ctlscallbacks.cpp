/*
 * The contactless kernels' callbacks (see ctlscallbacks.h).
 */
#include "src/ctlscallbacks.h"

#include "core/mbuf.h"
#include "core/mstr.h"
#include "core/timestamp.h"
#include "core/wiped_bytes.h"
#include "platform/emv_ctls.h"
#include "platform/emv_hal.h"
#include "platform/root.h"
#include "src/CONF-Import.h"
#include "src/Class_EMV.h"
#include "src/Retail_API.h"
#include "src/beeper.h"
#include "src/console.h"
#include "src/convert.h"
#include "src/dol_builder.h"
#include "src/emv_online_reply.h"
#include "src/emvL2utils.h"
#include "src/host_block.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/numeric-entry.h"
#include "src/pin-entry.h"
#include "src/session.h"
#include "src/tlv.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// Serves the contactless kernels during a transaction: polls for aborts, turns user-interface
// requests into prompts, LEDs and beeps, searches the exception list and runs the online exchange
// with the host. The callbacks share transact, whose context holds the kernel data, and the flags
// TxnAbort, CTLS_onlinepin and CTLS_online_canceled. The outcome callback sets CTLS_onlinepin,
// which makes the later online exchange ask for a PIN. Once CTLS_online_canceled is set, the
// raw-data, user-interface and outcome callbacks return at once. Polls and host waits borrow
// emvl1_dev_fd for the contact reader and put it back from CTLS_handle.
int CTLS_handle = -1;
// Descriptor that contact_reader_in makes current.
int SCR_handle = -1;
}

uint8_t onlineProcessed;

namespace {

constexpr char kPromptsFile[] = "/home/zazu-zavu/ctls-prompts.txt";
constexpr char kLogoFile[] = "/home/zazu-zavu/ctls-logo.bmp";
constexpr char kExceptionList[] = "/home/zazu-zavu/exception-list.cfg";
constexpr int kPromptSize = 337;
// fgets is given one more than this, so a read puts at most 335 characters and a NUL into
// prompt_line.
constexpr int kPromptLineMax = 335;
constexpr int kHostWaitSize = 2040;
constexpr int kHostMessageMax = 1024;
constexpr uint32_t kEraseMax = 1280;
constexpr int kKeyCancel = 223;
constexpr int kLedCtls = LED_CTLS_FIRST; /* LEDs 9 to 12 */

/* The last line read from the prompts file. */
char prompt_line[kPromptSize];

/* The contactless LED layout of this transaction: 1 coloured, 0 single-colour,
 * -1 not asked yet. Asking runs the configuration tool, which would cost more
 * than the rest of a transaction's work at every user-interface request; the
 * layout is the hardware's and cannot change within a transaction. */
int coloured_leds = -1;

void real_wait(int ms)
{
    if (ms > 0)
        console_abort_wait(ms);
}

// The pauses of the LED sequences and of the prompt hold go through this pointer, so ctls_set_wait
// replaces them all at once.
void (*wait_fn)(int ms) = real_wait;

void wait_ms(int ms)
{
    wait_fn(ms);
}

/* ---- the reader descriptors ---- */

/* Puts the contact reader in place for a poll of the slot. */
void contact_reader_in(void)
{
    // The current descriptor is saved before it is replaced. The pair does not nest: a second call
    // before contactless_reader_back would save SCR_handle over the contactless descriptor and
    // lose it.
    CTLS_handle = emvl1_dev_fd;
    emvl1_dev_fd = SCR_handle;
}

void contactless_reader_back(void)
{
    emvl1_dev_fd = CTLS_handle;
}

/* ---- kernel data ---- */

bool object(uint32_t tag, EMV_CTLS_DATA_OBJECT *o)
{
    *o = EMV_CTLS_DATA_OBJECT{};
    // The object is cleared first because callers reuse one variable for several tags, and nothing
    // of the previous tag may remain in it.
    return EMV_CTLS_ContextGetDataObject(transact.context, tag, o) == 0;
}

std::string hex(const unsigned char *data, int length)
{
    return ToHEXString(data, length);
}

/* Overwrites a text's characters before it is dropped. */
void wipe(std::string *s)
{
    // A plain memset just before the memory is freed may be dropped by the compiler;
    // explicit_bzero is not. Only size() characters are reached, so a text must not be cut before
    // it is wiped.
    explicit_bzero(s->data(), s->size());
}

/* ---- user interface ---- */

/* Line of the prompts file for a message identifier; 0 for none. */
int prompt_line_of(uint8_t message)
{
    static const struct {
        uint8_t message;
        int line;
    } kLines[] = {
        {0x03, 1},  {0x07, 2},  {0x09, 3},  {0x0F, 4},  {0x10, 5},  {0x14, 6},  {0x15, 7},
        {0x16, 8},  {0x17, 9},  {0x18, 10}, {0x19, 11}, {0x1A, 12}, {0x1B, 13}, {0x1C, 14},
        {0x1D, 15}, {0x1E, 16}, {0x20, 17}, {0x21, 18}, {0xFE, 19},
    };
    for (const auto &l : kLines)
        if (l.message == message)
            return l.line;
    return 0;
}

/* The contactless LEDs: only `on` lit (0: none), the others off. */
void ctls_leds_only(int on)
{
    for (int led = kLedCtls; led < kLedCtls + 4; led++)
        if (led == on)
            led_on(led, 255);
        else
            led_off(led);
}

void ctls_led_blink(int led)
{
    led_blink_start(led, 51, 300);
}

void coloured_status(uint8_t status)
{
    // A blink started by an earlier status would run on under the new one. These three are the
    // LEDs that statuses 2, 6 and 5 set blinking.
    led_blink_stop(kLedCtls);
    led_blink_stop(kLedCtls + 2);
    led_blink_stop(kLedCtls + 3);
    switch (status) {
    case 1:
        ctls_leds_only(kLedCtls);
        break;
    case 2:
        ctls_leds_only(0);
        ctls_led_blink(kLedCtls);
        break;
    case 3:
        ctls_leds_only(kLedCtls + 1);
        break;
    case 4:
        ctls_leds_only(kLedCtls + 2);
        send_status_message(CTLS_beep_success_status_message, 0xCB, "Success BEEP");
        break;
    case 5:
        ctls_leds_only(0);
        ctls_led_blink(kLedCtls + 3);
        beep_alert();
        send_status_message(CTLS_beep_error_status_message, 0xCE, "Error BEEP");
        // Holds the callback so that the error blink is seen before it is stopped again.
        wait_ms(750);
        led_blink_stop(kLedCtls + 3);
        break;
    case 6:
        ctls_leds_only(0);
        ctls_led_blink(kLedCtls + 2);
        break;
    default:
        break;
    }
}

void single_colour_status(uint8_t status)
{
    switch (status) {
    case 2:
        led_blink_stop(kLedCtls);
        ctls_leds_only(kLedCtls);
        break;
    case 4:
        // The LEDs fill up one by one: the second at once, the third after 75 ms, the fourth after
        // another 75 ms, then all stay for 750 ms. That is 900 ms inside the callback. The first
        // LED is not touched here and keeps the state status 2 gave it until all go dark.
        led_off(kLedCtls + 1);
        led_off(kLedCtls + 2);
        led_off(kLedCtls + 3);
        led_on(kLedCtls + 1, 255);
        beep_ctls_success();
        send_status_message(CTLS_beep_success_status_message, 0xCB, "Success BEEP");
        wait_ms(75);
        led_on(kLedCtls + 2, 255);
        wait_ms(75);
        led_on(kLedCtls + 3, 255);
        wait_ms(750);
        ctls_leds_only(0);
        break;
    case 5:
        beep_alert();
        ctls_leds_only(0);
        send_status_message(CTLS_beep_error_status_message, 0xCE, "Error BEEP");
        break;
    default:
        break;
    }
}

/* The prompt with an amount under the contactless logo. false: not shown
 * (logged). */
bool show_amount(mstr *prompt, const unsigned char *request)
{
    // The amount is read from byte 14 of the request and the currency code from byte 20. With 0x29
    // in byte 20 the shift gives an exponent of 2.
    static const char kName[] = "ctls_send_user_interface";
    mstr amount = {MSTR_HEAP, 0, 0, nullptr};
    bool shown = false;
    /* The currency code's first digit carries the exponent; the amount
     * texts are looked up by the last three. */
    if (formatAmount(&amount, request + 14, request + 20, request[20] >> 4,
                     AMOUNT_PRESENT_CARD) < 0) {
        VQX_LOG("%s%s: VALUE_AMOUNT - format amount error\n", kName);
    } else if (mstr_strip(prompt, 1, 1) < 0 || mstr_strip(&amount, 1, 1) < 0) {
        VQX_LOG("%s%s: VALUE_AMOUNT - strip amount error\n", kName);
    } else {
        alignLine(&amount, 4, AMOUNT_PRESENT_CARD);
        const char *line1 = mstr_get(prompt), *line2 = mstr_get(&amount);
        show_image_and_text2(kLogoFile, line1 ? line1 : "", line2 ? line2 : "");
        shown = true;
    }
    // Reached on the failing paths too, so the heap text is released whatever happened above.
    mstr_destroy(&amount);
    return shown;
}

/* The prompt with a balance appended. false: not formatted (logged). */
bool append_balance(mstr *prompt, const unsigned char *request)
{
    mstr balance = {MSTR_HEAP, 0, 0, nullptr};
    // The exponent is fixed at 2 here, not taken from the currency code as in show_amount. The
    // append runs only when the formatting worked.
    bool done = formatAmount(&balance, request + 14, request + 20, 2, AMOUNT_PRESENT_CARD) >= 0 &&
                mstr_append(prompt, &balance) >= 0;
    if (!done)
        VQX_LOG("%s%s: VALUE_BALANCE - format amount error\n", "ctls_send_user_interface");
    mstr_destroy(&balance);
    return done;
}

/* Shows the prompt with the request's value: false when the value could not
 * be formatted. */
bool show_prompt(const char *text, const unsigned char *request)
{
    mstr prompt = {MSTR_HEAP, 0, 0, nullptr};
    bool done = mstr_strcpy(&prompt, text) >= 0;
    // Byte 13 of the request selects the value: 1 puts an amount under the prompt, 2 appends a
    // balance, and other values show the prompt alone.
    if (done && request[13] == 1) {
        done = show_amount(&prompt, request);
    } else if (done) {
        if (request[13] == 2)
            done = append_balance(&prompt, request);
        const char *shown = mstr_get(&prompt);
        // An empty prompt leaves the display as it is and still counts as done, so the caller goes
        // on with its hold time.
        if (done && shown && shown[0])
            print_string(shown);
    }
    mstr_destroy(&prompt);
    return done;
}

/* ---- online authorisation ---- */

/* The card label of the PIN screen. */
std::string card_label(void)
{
    if (transact.transaction_type == 0x20)
        return "REFUND";
    EMV_CTLS_DATA_OBJECT o;
    // -1 stands for "no index found", which differs from an index of 0. The kernel's data is asked
    // first, the tag pool second, here and for the names below.
    int index = -1;
    uint8_t b = 0;
    uint32_t n = 0;
    if (object(0x9F11, &o) && o.length == 1)
        index = o.value[0];
    else if (tlvGetData("\x9F\x11", &b, 1, &n) == 0 && n == 1)
        index = b;
    if (index >= 0)
        VQX_LOG("%sCode table index %02X\n", index);
    char pool[88] = {0};
    std::string name;
    if (object(0x9F12, &o) && o.length >= 1 && o.length <= 16)
        name.assign((const char *)o.value, o.length);
    else if (tlvGetData("\x9F\x12", pool, 16, &n) == 0 && n >= 1)
        name.assign(pool, n);
    // The preferred name is used only with code table index 1. With index 2, or with none, the
    // label comes from tag 50, and "EMV CARD" is the last resort.
    if (index == 1 && !name.empty()) {
        VQX_LOG("%susing preferred name\n");
        return name;
    }
    VQX_LOG("%sno preferred name to use\n");
    if (object(0x50, &o) && o.length >= 1 && o.length <= 16)
        return std::string((const char *)o.value, o.length);
    if (size_t cut = tlvGetDataCut("\x50", pool, sizeof pool - 1); cut >= 1)
        return std::string(pool, cut);
    return "EMV CARD";
}

/* Whether the cardholder may bypass the PIN. */
int pin_bypass_allowed(void)
{
    // The override decides before any card data is looked at.
    if (get_PIN_Bypass_override()) {
        VQX_LOG("%sPIN Bypass Disabled\n");
        return 0;
    }
    EMV_CTLS_DATA_OBJECT aid, country, date;
    // The first five bytes of the AID are its registered provider part: A0000000031010 gives
    // A000000003. The length test keeps hex from reading past a shorter value. An object that is
    // missing goes on as an empty text.
    std::string rid = object(0x9F06, &aid) && aid.length > 4 ? hex(aid.value, 5) : "";
    std::string cc = object(0x9F1A, &country) ? hex(country.value, (int)country.length) : "";
    std::string day = object(0x9A, &date) ? hex(date.value, (int)date.length) : "";
    return bypassSupported(rid.c_str(), cc.c_str(), day.c_str());
}

/* A type 3 card without 5A gets the PAN of its track 2 equivalent data. */
void pan_from_track2(void)
{
    EMV_CTLS_DATA_OBJECT pan, t2;
    // An existing 5A is kept; only a missing one is derived.
    if (object(0x5A, &pan) || transact.ctls_type != 3 || !object(0x57, &t2))
        return;
    uint32_t n = t2.length > 19 ? 19 : t2.length;
    for (uint32_t i = 0; i < n; i++) {
        // Separator in the high half: the digits before it fill whole bytes, so i bytes are the
        // number. 12 34 D2 gives 12 34. The high half is tested before the low one because it
        // comes first in the track.
        if ((t2.value[i] & 0xD0) == 0xD0) {
            EMV_CTLS_ContextSetTagValue(transact.context, 0x5A, t2.value, i);
            return;
        }
        if ((t2.value[i] & 0x0D) == 0x0D) {
            // Separator in the low half: the number has an odd count of digits, and the separator
            // becomes the padding F. 12 34 5D gives 12 34 5F. The change is made in a copy so that
            // the value of tag 57 stays intact, and the copy is wiped once the tag is set.
            std::vector<unsigned char> made(t2.value, t2.value + i + 1);
            made[i] |= 0x0F;
            EMV_CTLS_ContextSetTagValue(transact.context, 0x5A, made.data(), i + 1);
            explicit_bzero(made.data(), made.size());
            return;
        }
    }
}

void add_pin_block(void)
{
    // Must come before the lookup of 5A, which then finds a number derived from the track. If
    // there is still none, the PIN block is requested with a length of 0.
    pan_from_track2();
    EMV_CTLS_DATA_OBJECT pan;
    if (!object(0x5A, &pan))
        pan.length = 0;
    online_pin_block(pan.value, (int)pan.length);
}

/* Waits for the host's DE D2 data with the contact reader current, so the
 * abort checks can poll the slot. TxnInProgress is 1 during the wait and
 * gets back the value it had: the start command is still running. The
 * data's length, or -1 aborted. */
int wait_for_host(uint8_t *answer)
{
    int in_progress = TxnInProgress;
    TxnInProgress = 1;
    contact_reader_in();
    int received = 0;
    while (!TxnAbort) {
        unsigned rc = Event_Loop(datasource, answer, &received, kHostWaitSize);
        if (rc == EVENT_LOOP_EMV_DATA) {
            VQX_LOG("%sEvent_Loop return %d (online_data_size=%d)\n", (int)rc, received);
            break;
        }
        // EVENT_LOOP_DONE alone keeps the wait going. Any other result ends it, with received as
        // it then stands.
        if (rc != EVENT_LOOP_DONE) {
            VQX_LOG("%sEvent_Loop return %d (online_data_size=%d) - break\n", (int)rc,
                    received);
            break;
        }
    }
    // Both ways out of the loop pass here, so the descriptor and TxnInProgress are restored after
    // an abort as well.
    contactless_reader_back();
    TxnInProgress = in_progress;
    // An abort wins over data that has already arrived.
    return TxnAbort ? -1 : received;
}

/* Sends the request and waits for the answer: its length, -1 abandoned. */
int exchange(uint8_t *buffer, int length)
{
    static ResponseBlock resp;
    resp = ResponseBlock{};
    // The same buffer later takes the host's answer, so the request is copied out first. The
    // caller has limited length to kHostMessageMax.
    memcpy(resp.data, buffer, (size_t)length);
    resp.len = length;
    set_sw(&resp, 0x90, 0x00);
    // A failed send needs no return of its own: with TxnAbort set, wait_for_host skips its loop
    // and returns -1.
    if (TX_Response(datasource, &resp) != 0)
        TxnAbort = 1;
    /* Sent: the copy of the request (card data, PIN block) goes at once. */
    explicit_bzero(&resp, sizeof resp);
    return wait_for_host(buffer);
}

/* The online exchange given up: no response, the rest of the transaction's
 * callbacks stand still. */
int abandon(void)
{
    // The 0 is the callback's own result; the response length was already set to 0 when the
    // exchange began.
    VQX_LOG("%sABORT requested\n");
    CTLS_online_canceled = 1;
    return 0;
}

} // namespace

void ctls_store_transaction_mode(void)
{
    unsigned char mode = 0;
    if (EMV_CTLS_GetTransactionMode(transact.context, &mode) != 0)
        return;
    // DF 30 gets two bytes, the card type and then the mode. When the kernel gives no mode, the
    // tag is left as it was.
    const uint8_t value[2] = {transact.ctls_type, mode};
    tlvPutData("\xDF\x30", value, 2);
    VQX_LOG("%sContactless Type %s\n", hex(value, 2).c_str());
}

void ctls_forget_led_layout(void)
{
    coloured_leds = -1;
}

void ctls_set_wait(void (*fn)(int ms))
{
    // A null pointer brings the real wait back.
    wait_fn = fn ? fn : real_wait;
}

void ctls_prompt(int line, char *out, int size, char lang0, char lang1)
{
    if (size > kPromptSize) {
        VQX_LOG("%sctls_prompt buffer too small\n");
        return;
    }
    VQX_LOG("%sctls_prompt %d, ccode='%c%c'\n", line, lang0 ? lang0 : ' ', lang1 ? lang1 : ' ');
    if (line == 0) {
        memset(prompt_line, 0, sizeof prompt_line);
        return;
    }
    FILE *f = nullptr;
    // Languages 'f' and 'r' open ctls-prompts.txt.fr. The default file steps in only when that
    // file cannot be opened, not when it lacks the line. The path is escaped for the log because
    // the two characters can come straight from a request.
    if (lang0 != 0 || lang1 != 0) {
        char path[128];
        snprintf(path, sizeof path, "%s.%c%c", kPromptsFile, lang0, lang1);
        VQX_LOG("%sTerminal Language Preference supplied. Opening %s\n", log_escape(path).c_str());
        f = vqx_fopen(path, "r");
        if (f == nullptr)
            VQX_LOG("%sFailed to open prompts file '%s'. Trying default prompts file.\n",
                    log_escape(path).c_str());
    }
    if (f == nullptr)
        f = vqx_fopen(kPromptsFile, "r");
    if (f == nullptr) {
        VQX_LOG("%sFailed to open prompts file. Cannot read ctls_prompt strings.\n");
        return;
    }
    int n = 0;
    // Each read overwrites the one before, so the wanted line is what remains, with its newline. A
    // line of more than 335 characters takes several reads and counts as several lines, which
    // would shift the numbers after it.
    while (n < line && fgets(prompt_line, kPromptLineMax + 1, f) != nullptr)
        n++;
    if (n < line) {
        if (feof(f))
            VQX_LOG("%sRequired prompt not present. Failed to read ctls_prompt string.\n");
        else if (ferror(f))
            VQX_LOG("%sFailed to read prompts file. Failed to read ctls_prompt string.\n");
        else
            VQX_LOG("%sFailed to read ctls_prompt strings. Unknown Error.\n");
    } else if (strncmp(prompt_line, "no_prompt", 9) == 0) {
        /* the output stays as it is */
    } else if (out != nullptr && size > 0) {
        /* The copy is bounded by the caller's buffer, whatever the line's length. */
        snprintf(out, (size_t)size, "%s",
                 strncmp(prompt_line, "clear_screen", 12) == 0 ? "\n\n\n\n" : prompt_line);
    }
    fclose(f);
}

void send_status_message(int flag, uint8_t code, const char *text)
{
    static const char kName[] = "send_status_message";
    VQX_LOG("%s%s: %d, %s\n", kName, flag, text);
    // A zero flag switches the message off for the host; it is still logged.
    if (flag == 0)
        return;
    // The 64 bytes on top of the text leave room for the tags, the lengths and the code. "Success
    // BEEP" has 12 characters and gets 76 bytes.
    mbuf *inner = emv_fixed_bytes(64 + (uint32_t)strlen(text));
    static ResponseBlock resp;
    resp = ResponseBlock{};
    // The host receives an E6 template with the code in C3 and the text in C4. The conditions run
    // in order, so a failed allocation stops before the first append.
    if (inner == nullptr || TLV_Append(inner, "\xC3", &code, 1) < 0 ||
        TLV_Append(inner, "\xC4", text, (uint32_t)strlen(text)) < 0 ||
        TLV_Respond(&resp, "\xE6", mbuf_begin(inner), (uint32_t)mbuf_rawsize(inner)) != 0) {
        VQX_LOG("%s%s: Error TLV Append failed\n", kName);
    } else {
        resp.PCB = 0x40;
        set_sw(&resp, 0x90, 0x00);
        // The result is not looked at: a status message that cannot be sent does not stop the
        // transaction.
        TX_Response(datasource, &resp);
    }
    mbuf_delete(&inner);
}

extern "C" int ctls_process_events(int skip_checks)
{
    // The abort checks poll the slot through emvl1_dev_fd, so the contact reader must be current
    // for them. Each return below has to be preceded by contactless_reader_back.
    contact_reader_in();
    // A nonzero skip_checks leaves out the torn-log and key checks only; CheckAbort runs either
    // way.
    if (!skip_checks) {
        if (CheckCleanTorn()) {
            VQX_LOG("%sCheckCleanTorn\n");
            onlineProcessed = 0;
            kernel2_clean_expired_torn(transact.context);
            // The 2 reaches the kernel as this callback's result unless a check below replaces it;
            // a cancel key in the same poll turns it into 1.
            TxnAbort = 2;
        }
        if (GetKey() == kKeyCancel) {
            VQX_LOG("%sGetKeyAborted\n");
            TxnAbort = 1;
        }
    }
    if (CheckAbort(2)) {
        VQX_LOG("%sCheckAborted\n");
        // Keeps the exact reason before 3 and 4 are folded into 1 below.
        CTLSTxAborted = TxnAbort;
        if (TxnAbort == 3 || TxnAbort == 4) {
            TxnAbort = 1;
            contactless_reader_back();
            VQX_LOG("%sctls TxnAbort set\n");
            return 1;
        }
    }
    contactless_reader_back();
    if (TxnAbort == 0)
        return 0;
    VQX_LOG("%sctls TxnAbort set\n");
    return TxnAbort;
}

extern "C" int ctls_send_signals(void)
{
    return 0;
}

extern "C" int ctls_send_raw_data(const unsigned char *record, int length)
{
    if (CTLS_online_canceled || record == nullptr || length <= 0)
        return 0;
    TLV *tree = nullptr;
    // Only a record with the outer tag FF8106 is of interest, and from it only DF8115 is passed on
    // to the log function. Other records are dropped without an error.
    if (TLV_long_create(&tree, record, (uint32_t)length) == 0 && tree && tree->tag == 0xFF8106) {
        const TLV *error = TLV_find(tree, 0xDF8115);
        /* Six bytes as the kernels write it; a shorter value only its own. */
        if (error && transact.params.log_function)
            transact.params.log_function(EMV_LOG_BUFFER, error->value,
                                         error->length < 6 ? (int)error->length : 6);
    }
    TLV_free(tree);
    return 0;
}

extern "C" int ctls_send_user_interface(const unsigned char *request)
{
    if (CTLS_online_canceled || request == nullptr)
        return 0;
    // Taken before the LEDs and beeps so that the time they use counts towards the hold time
    // below.
    timestamp start = timestamp_get();
    char lang[2] = {(char)request[5], (char)request[6]};
    // The language in the request comes first; the terminal's preference is used only when its
    // first byte is 0.
    if (request[5] == 0) {
        const char *preferred = get_terminal_preference_language();
        lang[0] = preferred[0];
        lang[1] = preferred[1];
    }
    uint8_t message = request[0];
    // Starts empty because ctls_prompt leaves it alone when the line is missing or reads
    // "no_prompt".
    char text[kPromptSize] = {0};
    int line = prompt_line_of(message);
    if (line != 0)
        ctls_prompt(line, text, sizeof text, lang[0], lang[1]);
    if (message == 0x1D)
        CTLS_Set_insert_card_request(1);

    if (coloured_leds < 0)
        coloured_leds = led_colored_leds_available();
    if (coloured_leds)
        coloured_status(request[1]);
    else
        single_colour_status(request[1]);

    // A value that cannot be formatted ends the request here, without the phone message or the
    // hold time.
    if (!show_prompt(text, request))
        return 0;
    if (message == 0x20)
        send_status_message(CTLS_see_phone_status_message, 0xC0, "SEE PHONE");
    // Byte 4 counts in units of 100 ms: 15 means 1.5 seconds, and if the LEDs already took 900 ms,
    // 600 ms remain. The largest value, 255, makes 25.5 billion nanoseconds, which needs the
    // 64-bit type.
    int64_t hold_ns = (int64_t)request[4] * 100 * 1000000;
    for (;;) {
        int64_t left = hold_ns - timestamp_diff_nsec(timestamp_get(), start);
        if (left <= 0 || console_abort)
            break; /* a stop signal ends the transaction: no more holding */
        // Rounded up to whole milliseconds: with 0.4 ms left, rounding down would wait 0 ms and
        // spin.
        wait_ms((int)((left + 999999) / 1000000));
    }
    if (transact.ctls_type == 3 && message == 0x20)
        ctls_leds_only(kLedCtls);
    return 0;
}

extern "C" int ctls_send_outcome_param(const unsigned char *outcome)
{
    if (CTLS_online_canceled || outcome == nullptr)
        return 0;
    uint8_t cvm = outcome[2];
    // Other values leave DF 28 as it was. Only 2 asks for the online PIN, and the flag is never
    // cleared here.
    if (cvm == 0 || cvm == 2 || cvm == 3)
        tlvPutData("\xDF\x28", &cvm, 1);
    if (cvm == 2)
        CTLS_onlinepin = 1;
    return 0;
}

extern "C" int ctls_check_exception_file(const unsigned char *t2e, int length)
{
    // At most 19 bytes are accepted, which make 38 hex digits. A null pointer or a length of 0 or
    // less yields an empty text and ends with -2 below.
    if (length >= 20) {
        VQX_LOG("%sctls_check_exception_file - T2Elen too big: %d\n", length);
        return -1;
    }
    std::string pan = hex(t2e, length);
    if (pan.empty()) {
        VQX_LOG("%sctls_check_exception_file - ToHEX error\n");
        return -2;
    }
    // Searching for a capital D works because ToHEX writes upper-case digits. A separator at
    // position 20 or later would mean an account number of more than 19 digits.
    size_t separator = pan.find('D');
    if (separator != std::string::npos && separator >= 20) {
        VQX_LOG("%sctls_check_exception_file - Separator location error\n");
        wipe(&pan);
        return -3;
    }
    /* The account number is the text before the separator; the text is not
     * cut, so that the wipe reaches the rest of the track as well. */
    const size_t pan_length = separator != std::string::npos ? separator : pan.size();
    FILE *f = vqx_fopen(kExceptionList, "r");
    // A list that cannot be opened counts as "not listed".
    if (f == nullptr) {
        wipe(&pan);
        return 0;
    }
    int result = 0;
    char line[64];
    for (;;) {
        if (fgets(line, sizeof line, f) == nullptr) {
            VQX_LOG("%sctls_check_exception_file - End of config\n");
            break;
        }
        size_t n = strlen(line);
        // A length of 1 is a line with nothing but its newline.
        if (n <= 1 || line[0] == '#' || strncmp(line, "//", 2) == 0)
            continue;
        // n shrinks together with the text, as the length and digit tests below rely on it. The
        // last line of the file may lack a newline and is then taken whole.
        if (line[n - 1] == '\n')
            line[--n] = 0;
        if (n < 12 || n > 19) {
            VQX_LOG("%s ctls_check_exception_file - Wrong configuration, check the length of "
                    "the PAN in config file");
            // One malformed entry ends the search with -1, so the entries after it are not
            // compared. A match further up has already returned 1.
            result = -1;
            break;
        }
        if (strspn(line, "0123456789") != n) {
            VQX_LOG("%s ctls_check_exception_file - Wrong configuration, check that PAN "
                    "contains only digits");
            result = -1;
            break;
        }
        // The lengths must agree as well, so a 13-digit entry does not match a 16-digit number
        // that begins with it.
        if (n == pan_length && pan.compare(0, pan_length, line) == 0) {
            VQX_LOG("%sctls_check_exception_file - PAN MATCHED\n");
            result = 1;
            break;
        }
    }
    fclose(f);
    wipe(&pan);
    memset(line, 0, sizeof line);
    return result;
}

int eraseCTLSTag(uint32_t tag)
{
    EMV_CTLS_DATA_OBJECT o = {};
    int rc = EMV_CTLS_ContextGetDataObject(transact.context, tag, &o);
    // The kernel's own code is passed back for a tag it cannot deliver; an empty value has nothing
    // to erase and gives 0.
    if (rc != 0)
        return rc;
    if (o.length == 0)
        return 0;
    if (o.length > kEraseMax) {
        VQX_LOG("%s%s: Upper bound reached for tag %lX; maximum is 1280, needed %d.\n",
                "eraseCTLSTag", (unsigned long)tag, (int)o.length);
        return 0;
    }
    // Noted before the removal, because the object describes the entry that is about to go.
    uint32_t length = o.length;
    std::vector<unsigned char> zeros(length, 0);
    // The tag is set again with as many zeros as it had bytes, so it stays present with its length
    // while its content is gone.
    EMV_CTLS_ContextRemoveTag(transact.context, tag);
    EMV_CTLS_ContextSetTagValue(transact.context, tag, zeros.data(), length);
    return 0;
}

int secureEraseCTLSPool(void)
{
    return SRED_EraseSensitiveTags(eraseCTLSTag);
}

int CheckPANandT2E(void)
{
    EMV_CTLS_DATA_OBJECT pan, t2;
    // With either tag missing, or another card type, there is nothing to compare and the answer is
    // 0. The online exchange calls this before pan_from_track2 can derive a 5A.
    if (transact.ctls_type != 3 || !object(0x5A, &pan) || !object(0x57, &t2))
        return 0;
    if (t2.length < pan.length) {
        VQX_LOG("%sCheckPANandT2E - BAD T2E\n");
        return 1;
    }
    if (pan.length > 10 || t2.length > 19) {
        VQX_LOG("%sCheckPANandT2E - BAD T2E LEN\n");
        return 1;
    }
    std::string p = hex(pan.value, (int)pan.length), t = hex(t2.value, (int)t2.length);
    // The padding of 5A has no counterpart in the track. 12 34 5F becomes "12345", which is the
    // start of "12345D22", so the two agree.
    while (!p.empty() && p.back() == 'F')
        p.pop_back();
    int result = t.compare(0, p.size(), p) == 0 ? 0 : 1;
    if (result)
        VQX_LOG("%sCheckPANandT2E PAN in 57 and 5A are not identical!\n");
    wipe(&p);
    wipe(&t);
    return result;
}

int ctls_get_pin(void)
{
    std::string label = card_label();
    int bypass = pin_bypass_allowed();
    VQX_LOG("%sdisplay label: %s\n", log_escape(label).c_str());
    EMV_CTLS_DATA_OBJECT o;
    uint8_t amount[6], currency[2];
    // Returns 0 for a PIN entered, 4 for a bypass, 2 for cancel or timeout, 1 for a failed device
    // and -1 without a usable amount or currency. The online exchange goes on only after 0 and 4.
    if (!object(0x9F02, &o) || o.length != 6)
        return -1;
    // Copied out because the next lookup reuses the same object.
    memcpy(amount, o.value, 6);
    if (!object(0x5F2A, &o) || o.length != 2)
        return -1;
    memcpy(currency, o.value, 2);
    int exponent = 2;
    if (object(0x5F36, &o) && o.length == 1)
        exponent = o.value[0];
    else
        VQX_LOG("%s!!! dob_currency_exponent invalid, defaulting to 2 !!!\n");
    std::string languages;
    // Only 1 to 8 bytes are taken; otherwise GetPIN gets an empty language list.
    if (object(0x5F2D, &o) && o.length >= 1 && o.length <= 8) {
        VQX_LOG("%sdob_language_preference found\n");
        languages.assign((const char *)o.value, o.length);
    } else {
        VQX_LOG("%sdob_language_preference missing\n");
    }
    int digits = 0;
    int rc = GetPIN(label.c_str(), amount, currency, exponent, languages.c_str(), &digits, 0, 0,
                    bypass);
    switch (rc) {
    case PIN_ENTRY_CANCELLED:
    case PIN_ENTRY_TIMEOUT:
        VQX_LOG("%sPin canceled (%d)\n", rc);
        return 2;
    case PIN_ENTRY_BYPASS:
        VQX_LOG("%sPin bypassed\n");
        return 4;
    case PIN_ENTRY_OK:
        VQX_LOG("%sPin done error %d length %d\n", rc, digits > 12 ? 12 : digits);
        return 0;
    default:
        /* The PIN device failed: no PIN was entered, so no PIN block can be
         * made and the exchange must not go on. */
        VQX_LOG("%sPin done error %d length %d\n", rc, 0);
        return 1;
    }
}

// The result is 0 on every path. The outcome shows in the response length, which stays 0 without
// an answer, and in TxnAbort and CTLS_online_canceled.
extern "C" int ctls_online_auth_exchange(const void *, int, unsigned char *response,
                                         int *response_length)
{
    static const char kName[] = "ctls_online_auth_exchange";
    *response_length = 0;
    CTLS_close();
    if (CheckPANandT2E() == 1) {
        VQX_LOG("%s%s PAN Mismatch\n", kName);
        TxnAbort = 1;
        return 0;
    }
    EMV_CTLS_DATA_OBJECT cid;
    // The top two bits of the cryptogram information give its type, and 00 is a decline: 0x00
    // matches, 0x80 (a request to go online) does not. The host is then not asked.
    if (object(0x9F27, &cid) && cid.length >= 1 && (cid.value[0] & 0xC0) == 0 &&
        transact.ctls_type == 3) {
        VQX_LOG("%sDecline Required\n");
        // Template 70 with 4 bytes: tag 8A, length 2, response code "51". It has the form of a
        // host answer, so the decline takes the same way back to the kernel.
        static const unsigned char kDecline[] = {0x70, 0x04, 0x8A, 0x02, '5', '1'};
        memcpy(response, kDecline, sizeof kDecline);
        *response_length = sizeof kDecline;
        return 0;
    }
    VQX_LOG("%s%s\n", kName);
    // A bypass continues without a PIN block. A cancelled or failed entry gives the exchange up
    // before any request is built.
    if (CTLS_onlinepin == 1) {
        int rc = ctls_get_pin();
        if (rc == 4)
            VQX_LOG("%sPIN Bypassed\n");
        else if (rc != 0)
            return abandon();
        else
            add_pin_block();
    }
    ctls_store_transaction_mode();
    /* The request, then the host's answer: wiped when the exchange ends. */
    static uint8_t buffer[kHostWaitSize];
    // The buffer is static, so without this its card data would outlive the call. The wipe runs on
    // each of the returns below.
    WipeOnExit wipe_buffer(buffer, sizeof buffer);
    static const OnlineRequestLines lines = {
        kName, "%s%s: BuildCTLSDOLFromFile(ARQCDOL.CFG) return len = %d.\n",
        "%s%s: Adding empty %s template.\n"};
    int length = online_request(
        [](mbuf *list) { BuildCTLSDOLFromFile(transact.context, "ARQCDOL.CFG", list, 0); },
        lines, buffer, sizeof buffer);
    if (length < 0)
        return 0;
    // The buffer is larger than this because it also has to take the answer; the request itself
    // may not exceed 1024 bytes.
    if (length > kHostMessageMax) {
        VQX_LOG("%s%s: TLV_Append DOL too big!\n", kName);
        TxnAbort = 1;
        return abandon();
    }
    // The answer overwrites the request, so nothing of the request can be read from the buffer
    // after this.
    int received = exchange(buffer, length);
    if (received < 0)
        return abandon();
    OnlineReply reply;
    if (!online_reply_read(&reply, buffer, received))
        return 0;
    // The MAC is judged before anything is copied into the response, so a refused answer leaves
    // the length at 0. A refusal also sets CTLS_online_canceled, which silences the later
    // callbacks; a wrong size sets only the abort.
    switch (online_reply_mac(&reply)) {
    case ONLINE_MAC_OK:
        break;
    case ONLINE_MAC_BAD_SIZE:
        TxnAbort = 1;
        return 0;
    case ONLINE_MAC_REFUSED:
        TxnAbort = 1;
        CTLS_online_canceled = 1;
        return 0;
    }
    *response_length = online_reply_response(&reply, response, CTLS_AUTH_RESPONSE_SIZE);
    return 0;
}
