/*
 * The contact kernel's callbacks (see emvL2callbacks.h).
 */
#include "src/emvL2callbacks.h"

#include "core/mbuf.h"
#include "core/wiped_bytes.h"
#include "src/CONF-Import.h"
#include "src/Class_Display.h"
#include "src/Class_Encryption.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/beeper.h"
#include "src/convert.h"
#include "src/card_status.h"
#include "src/dol_builder.h"
#include "src/emv_online_reply.h"
#include "src/emvL2config.h"
#include "src/emvL2utils.h"
#include "src/emvL2wrapper.h"
#include "src/host_block.h"
#include "src/key_manager.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/pin-entry.h"
#include "src/session.h"
#include "src/tlv.h"

#include <iniparser.h>

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers the contact kernel while it runs a transaction: going online, PIN entry and its
// feedback, and logging of the card dialogue. callback_auth builds the request, exchange sends it
// and waits, and the host's reply reaches the kernel only after its MAC is accepted. A last-try
// status from callback_set_status is remembered in PinEntryLastTry and used by the next
// callback_get_pin. Failures that must end the transaction set TxnAbort. The log callback also
// keeps state: a command must be logged before its response, because the response is judged by
// what the command left behind.
constexpr int kHostWaitSize = 2040;
// Limit for the request alone. The buffer is larger because it also takes the host's answer, so a
// request of 1025 to 2040 bytes can be built but aborts the transaction.
constexpr int kHostMessageMax = 1024;
constexpr int kScriptMax = 255;
constexpr char kDynamicCfg[] = "/home/zazu-zavu/VQX-Dynamic.cfg";

std::string hex(const unsigned char *data, int length)
{
    return ToHEXString(data, length);
}

/* A kernel data object as a view, or false. */
bool object(uint32_t tag, EMV_DATA_OBJECT *o)
{
    *o = EMV_DATA_OBJECT{};
    // Without a kernel context the lookup is skipped, and the clearing above leaves the caller a
    // view of length 0 with a null value.
    return hEMV && EMV_ContextGetDataObject(hEMV, tag, o) == 0;
}

/* The card's language preference 5F2D (1 to 8 bytes) as text; "" when none. */
std::string language_preference(void)
{
    EMV_DATA_OBJECT o;
    if (object(0x5F2D, &o) && o.length >= 1 && o.length <= 8) {
        VQX_LOG("%sdob_language_preference found\n");
        // The kernel's value is a counted view, so the length is passed instead of relying on a
        // terminator.
        return std::string((const char *)o.value, o.length);
    }
    VQX_LOG("%sdob_language_preference missing\n");
    return "";
}

/* ---- callback_auth ---- */

void add_pin_block(void)
{
    EMV_DATA_OBJECT pan;
    // Without a PAN object the call below still takes place, with length 0.
    if (!object(0x5A, &pan))
        pan.length = 0;
    online_pin_block(pan.value, (int)pan.length);
}

/* The digits of the session's last numeric entry go with the next online
 * request once, then are wiped. */
void add_numeric_data(void)
{
    size_t n = strnlen(OP_Numeric_Data, sizeof OP_Numeric_Data);
    if (n == 0)
        return;
    tlvPutData("\xDF\xA2\x08", OP_Numeric_Data, (uint32_t)n);
    // The whole array is wiped, not just the n characters in use. explicit_bzero is used because a
    // plain memset may be optimised away.
    explicit_bzero(OP_Numeric_Data, sizeof OP_Numeric_Data);
}

/* The online request: E4 { ARQCDOL.CFG data }; its length, or -1. */
int build_request(uint8_t *out, int capacity)
{
    static const OnlineRequestLines lines = {
        "callback_auth", "%s%s: BuildDOLFromFile(ARQCDOL.CFG) return len = %d.\n",
        "%s%s: Adding empty %s.\n"};
    return online_request(
        [](mbuf *list) { BuildDOLFromFile(hEMV, "ARQCDOL.CFG", list, 0); }, lines, out,
        capacity);
}

/* Sends the request with SW 90 00 and waits for the host's DE D2 data while
 * the card stays in the slot. The data's length, 0 for none, -1 aborted. */
int exchange(const uint8_t *request, int length, uint8_t *answer)
{
    static ResponseBlock resp;
    resp = ResponseBlock{};
    // The request is copied out before Event_Loop runs, which lets callback_auth pass one buffer
    // as both request and answer. The copy has no bound of its own: the caller must have limited
    // length first.
    memcpy(resp.data, request, (size_t)length);
    resp.len = length;
    resp.SW1 = 0x90;
    if (TX_Response(datasource, &resp) != 0)
        TxnAbort = 1;
    /* Sent: the copy of the request (card data, PIN block) goes at once. */
    explicit_bzero(&resp, sizeof resp);
    int received = 0;
    // A failed send has already set TxnAbort, so the wait is skipped. Event_Loop returning 0 means
    // keep waiting, and the card is then checked; a nonzero result ends the wait with received as
    // it stands.
    while (!TxnAbort) {
        unsigned rc = Event_Loop(datasource, answer, &received, kHostWaitSize);
        if (rc != 0)
            break;
        UpdateICCStatus();
        if (ICC_Status == 0)
            TxnAbort = 1;
    }
    // Tested again after the loop because an abort outweighs an answer that arrived at the same
    // time.
    if (TxnAbort) {
        VQX_LOG("%sABORT requested\n");
        return -1;
    }
    return received;
}

} // namespace

int emv_log_redacted(void)
{
    return SRED_InForce();
}

// Returns 0 on each path; a failure shows as a *response_length of 0, with TxnAbort set where the
// transaction must end. PIN block and numeric data are prepared before build_request, so that the
// request can include them.
extern "C" int callback_auth(const unsigned char *, int, unsigned char *response,
                             int *response_length)
{
    *response_length = 0;
    VQX_LOG("%s%s\n", "callback_auth");
    if (onlinepin_required == 1)
        add_pin_block();
    add_numeric_data();
    /* The request, then the host's answer: wiped when the exchange ends. */
    static uint8_t buffer[kHostWaitSize];
    // Placed before the first return that follows, so the early exits wipe the buffer too.
    WipeOnExit wipe_buffer(buffer, sizeof buffer);
    int length = build_request(buffer, sizeof buffer);
    if (length < 0)
        return 0;
    if (length > kHostMessageMax) {
        VQX_LOG("%sTLV_Append DOL too big!\n");
        TxnAbort = 1;
        VQX_LOG("%sABORT requested\n");
        return 0;
    }
    int received = exchange(buffer, length, buffer);
    if (received < 0)
        return 0;
    OnlineReply r;
    if (!online_reply_read(&r, buffer, received))
        return 0;
    // Nothing from the reply is passed to the kernel before this test. A MAC result other than OK
    // aborts instead of continuing as if no host had answered.
    if (online_reply_mac(&r) != ONLINE_MAC_OK) {
        TxnAbort = 1;
        return 0;
    }
    *response_length = online_reply_response(&r, response, EMV_AUTH_RESPONSE_SIZE);
    return 0;
}

extern "C" void callback_reversal(const unsigned char *data, int length)
{
    VQX_LOG("%s%s\n", "callback_reversal");
    if (length == 0)
        return;
    // SRED decides which dump routine sees the data. The masking below is switched on in both
    // cases, but not when the call brings no data.
    if (emv_log_redacted())
        debug_card_data("onLineData: ", data, length);
    else
        debug_sensitive_data("onLineData: ", data, length, 0, 0);
    enableTxTagMasking();
}

extern "C" int callback_referral(const unsigned char *data, int length, void *, int *out_length)
{
    VQX_LOG("%s%s\n", "callback_referral");
    debug_card_data("referralData: ", data, length);
    if (out_length)
        *out_length = 0;
    return 0;
}

extern "C" void callback_completion(const unsigned char *data, int length)
{
    VQX_LOG("%s%s\n", "callback_completion");
    debug_card_data("completionData: ", data, length);
}

// The record is only logged and nothing of it is kept; the result is 0 for a null record too.
extern "C" int callback_store_proprietary_tlv(const EMV_TLV_RECORD *record)
{
    if (record == nullptr)
        return 0;
    VQX_LOG("%s%s : Tag %02x Len %2x\n", "callback_store_proprietary_tlv",
            (unsigned)record->tag, (unsigned)record->length);
    if (record->length != 0 && record->value)
        debug_card_data("", record->value, (int)record->length);
    return 0;
}

// Collects label, amount, currency and language for GetPIN and translates its result for the
// kernel. The digits themselves never come back: pin is filled with asterisks and only their
// number is real. *length is the capacity on entry and the count on return.
extern "C" int callback_get_pin(unsigned char *pin, int *length)
{
    VQX_LOG("%s%s\n", "callback_get_pin");
    EMV_DATA_OBJECT o;
    uint8_t table = 0;
    char preferred[17] = "";
    uint32_t n = 0;
    // The kernel's own object comes first and the TLV pool is the fallback. A kernel object of the
    // wrong length is treated as missing.
    if (object(0x9F11, &o) && o.length == 1)
        table = o.value[0];
    else if (tlvGetData("9F11", &table, 1, &n) != 0)
        table = 0;
    if (object(0x9F12, &o) && o.length >= 1 && o.length <= 16)
        memcpy(preferred, o.value, o.length);
    else if (tlvGetData("9F12", preferred, sizeof preferred - 1, &n) == 0)
        preferred[n] = 0;
    if (table)
        VQX_LOG("%sCode table index %02X\n", table);
    char label[88] = "EMV CARD";
    // The preferred name is used only with code table 1. With table 2, or without a name, the
    // label comes from tag 50, and EMV CARD remains if that is absent as well.
    if (table == 1 && preferred[0]) {
        VQX_LOG("%susing preferred name\n");
        snprintf(label, sizeof label, "%s", preferred);
    } else {
        VQX_LOG("%sno preferred name to use\n");
        char name[88] = {};
        if (tlvGetDataCut("50", name, sizeof name - 1) > 0)
            snprintf(label, sizeof label, "%s", name);
    }
    int bypass = 0;
    if (get_PIN_Bypass_override()) {
        VQX_LOG("%sPIN Bypass Disabled\n");
    } else {
        EMV_DATA_OBJECT aid, country, date;
        // Only the first five bytes of the application identifier go into the lookup:
        // A0000000031010 is cut to A000000003. Objects that are missing are passed as empty text.
        std::string rid = object(0x9F06, &aid) ? hex(aid.value, aid.length < 5 ? (int)aid.length : 5) : "";
        std::string cc = object(0x9F1A, &country) ? hex(country.value, (int)country.length) : "";
        std::string day = object(0x9A, &date) ? hex(date.value, (int)date.length) : "";
        bypass = bypassSupported(rid.c_str(), cc.c_str(), day.c_str());
    }
    VQX_LOG("%sdisplay label: %s\n", log_escape(label).c_str());
    // Amount and currency stay zero when the kernel has no object of exactly the expected length.
    uint8_t amount[6] = {0}, currency[2] = {0};
    if (object(0x9F02, &o) && o.length == 6)
        memcpy(amount, o.value, 6);
    if (object(0x5F2A, &o) && o.length == 2)
        memcpy(currency, o.value, 2);
    int exponent = 2;
    if (object(0x5F36, &o) && o.length == 1)
        exponent = o.value[0];
    else
        VQX_LOG("%s!!! dob_currency_exponent invalid, defaulting to 2 !!!\n");
    std::string languages = language_preference();
    int digits = 0;
    int rc = GetPIN(label, amount, currency, exponent, languages.c_str(), &digits,
                    PinEntryLastTry, 1, bypass);
    switch (rc) {
    case PIN_ENTRY_CANCELLED:
    case PIN_ENTRY_TIMEOUT:
        VQX_LOG("%sPin cancelled\n");
        return EMV_PIN_CANCELLED;
    case PIN_ENTRY_BYPASS:
        VQX_LOG("%sPin bypassed\n");
        return EMV_PIN_BYPASSED;
    case PIN_ENTRY_OK:
        break;
    default:
        /* The PIN device failed: no PIN to verify, whatever count it gave. */
        VQX_LOG("%sPin entry failed %d\n", rc);
        *length = 0;
        return EMV_PIN_FAILED;
    }
    // The count is limited in turn to 12, to no less than 0 and to the caller's capacity, so
    // memset stays inside pin. A count of 14 with a capacity of 8 ends as 8.
    if (digits > 12)
        digits = 12;
    if (digits < 0)
        digits = 0;
    if (digits > *length)
        digits = *length;
    memset(pin, '*', (size_t)digits);
    *length = digits;
    VQX_LOG("%sPin done error %d length %d\n", rc, digits);
    return EMV_PIN_ENTERED;
}

extern "C" void callback_set_status(int status)
{
    VQX_LOG("%s%s\n", "callback_set_status");
    std::string languages = language_preference();
    switch (status) {
    case EMV_PIN_STATUS_LAST_TRY:
        VQX_LOG("%sDISPLAY: LAST PIN TRY\n");
        // The last-try state is stored for the PIN prompt that follows. Unlike the result statuses
        // below, it raises no PIN_EVENT_RESULT.
        PinEntryStatus = PIN_STATUS_LAST_TRY;
        PinEntryLastTry = 1;
        NotifyPINStatus("Last_Try_PIN", languages.c_str());
        break;
    case EMV_PIN_STATUS_OK:
        VQX_LOG("%sDISPLAY: PIN OK\n");
        PinEntryStatus = PIN_STATUS_OK;
        NotifyPINStatus("Valid_PIN", languages.c_str());
        VQX_PinStatusChange(PIN_EVENT_RESULT);
        break;
    case EMV_PIN_STATUS_INCORRECT:
        VQX_LOG("%sDISPLAY: INCORRECT PIN\n");
        PinEntryStatus = PIN_STATUS_INCORRECT;
        NotifyPINStatus("Incorrect_PIN", languages.c_str());
        VQX_PinStatusChange(PIN_EVENT_RESULT);
        beep_alert();
        // Comes after the message and the beep so that the cardholder can notice them before the
        // kernel goes on; the callback does not return until the wait ends.
        emv_pin_feedback_pause();
        break;
    case EMV_PIN_STATUS_INVALID_LENGTH:
        VQX_LOG("%sDISPLAY: INVALID PIN LENGTH\n");
        PinEntryStatus = PIN_STATUS_INVALID_LENGTH;
        break;
    case EMV_PIN_STATUS_PROCESSING:
        VQX_LOG("%sDISPLAY: PROCESSING...\n");
        PinEntryStatus = PIN_STATUS_COMPLETED;
        VQX_PinStatusChange(PIN_EVENT_RESULT);
        break;
    default:
        VQX_LOG("%s!!! Huh?, set_status=%d !!!\n", status);
        break;
    }
}

// Finds the message for a PIN status and shows it, or sets the LEDs when there is no display. The
// default text is read first and replaced by the first language that has its own. Without a
// configuration file text stays empty and the built-in words are used.
void NotifyPINStatus(const char *name, const char *languages)
{
    std::string text;
    dictionary *ini = config_load(kDynamicCfg);
    if (ini) {
        // A name of 109 characters gives a default key of 10 + 109 + 8 = 127, the same limit as
        // for the language keys below.
        if (strlen(name) > 109) {
            text = "CONFIG 1 ERROR";
            VQX_LOG("%sNotifyPINStatus Configuration 1 ERROR '%s'\n", name);
        } else {
            std::string key = std::string("PIN_Entry_") + name + ":default";
            VQX_LOG("%slooking for '%s'\n", key.c_str());
            const char *v = iniparser_getstring(ini, key.c_str(), "");
            // An entry that is empty or has 356 characters or more counts as absent. The value is
            // copied into text because v points into the dictionary, which is freed below.
            if (v[0] && strlen(v) < 356) {
                text = v;
                VQX_LOG("%sfound '%s'\n", v);
            }
        }
        if (languages && languages[0]) {
            VQX_LOG("%sfound language_preference '%s'\n", log_escape(languages).c_str());
            // Languages are two letters each, in order of preference: fren tries fr, then en, and
            // stops at the first text found. An odd letter at the end is ignored. If none matches,
            // the default text stays.
            for (size_t i = 0; i + 2 <= strlen(languages); i += 2) {
                std::string key = std::string("PIN_Entry_") + name + ":" +
                                  std::string(languages + i, 2);
                if (key.size() > 127) {
                    text = "CONFIG 2 ERROR";
                    VQX_LOG("%sNotifyPINStatus Configuration 2 ERROR '%s'\n", name);
                    break;
                }
                const char *v = iniparser_getstring(ini, key.c_str(), "");
                if (v[0] && strlen(v) < 356) {
                    text = v;
                    break;
                }
            }
        } else {
            VQX_LOG("%sno language_preference found\n");
        }
        iniparser_freedict(ini);
    }
    VQX_LOG("%susing '%s'\n", text.c_str());
    bool valid = strcmp(name, "Valid_PIN") == 0, incorrect = strcmp(name, "Incorrect_PIN") == 0;
    if (Environment.display_present) {
        // With a display only the valid and incorrect results are printed; the last-try notice has
        // effect here only through the LEDs.
        if (valid)
            print_string(text.empty() ? "\n       PIN OK" : text.c_str());
        else if (incorrect)
            print_string(text.empty() ? "\n    INCORRECT PIN" : text.c_str());
    } else if (valid) {
        // LED 6 may still be blinking from an earlier last-try notice, so it is stopped before LED
        // 7 shows success.
        led_blink_stop(6);
        led_on(7, 255);
    } else if (incorrect) {
        led_on(6, 255);
    } else if (strcmp(name, "Last_Try_PIN") == 0) {
        led_blink_start(6, 250, 250);
    }
}

// Reduces a host response code to 00, 01 or 51, in place. These three pass unchanged and leave
// hostARC alone. With the default lists, 05 is in neither and becomes 51. code must hold at least
// two characters.
void TranslateARC(char *code, int capacity)
{
    int value = (uint8_t)(code[0] - '0') * 10 + (uint8_t)(code[1] - '0');
    if (value == 0 || value == 1 || value == 51)
        return;
    char approve[65] = "0010", refer[65] = "01";
    uint32_t n = 0;
    if (tlvGetData("\xDF\xDF\x50", approve, 64, &n) == 0)
        approve[n] = 0;
    else
        log_printf("Default Approved ARCs : %s\n", approve);
    if (tlvGetData("\xDF\xDF\x51", refer, 64, &n) == 0)
        refer[n] = 0;
    else
        log_printf("Default Refer ARCs : %s\n", refer);
    // The host's own code is kept in hostARC before code is overwritten; afterwards it could not
    // be recovered from the reduced one.
    memset(hostARC, 0, sizeof hostARC);
    hostARC[0] = code[0];
    hostARC[1] = code[1];
    const unsigned char pair[2] = {(unsigned char)code[0], (unsigned char)code[1]};
    // The approve list is asked first, so a code present in both lists becomes 00.
    const char *made = inPairedList((const unsigned char *)approve, (int)strlen(approve), pair)
                           ? "00"
                       : inPairedList((const unsigned char *)refer, (int)strlen(refer), pair)
                           ? "01"
                           : "51";
    log_printf("Created Temporary ARC: %s\n", made);
    if (capacity > 1) {
        code[0] = made[0];
        code[1] = made[1];
    }
}

// Makes sure a script begins with a 9F18 element of four bytes. Such a script, or one whose first
// element cannot be read, is copied as it is; otherwise a zero-filled 9F18 goes in front and other
// top-level 9F18 elements are left out. A script of one 7-byte element thus grows to 14 bytes.
// Returns the new length, or 0 when no script was written.
int WorkaroundParseScriptBug(unsigned char *out, int capacity, uint32_t, const unsigned char *script,
                             int length)
{
    const unsigned char *p = script, *end = script + (length > 0 ? length : 0);
    uint32_t tag = 0, n = 0;
    const unsigned char *value = nullptr;
    bool readable = length > 0 && length <= kScriptMax &&
                    TLV_decode_tlv(&p, end, &tag, &n, &value) == 0;
    if (!readable || (tag == 0x9F18 && n == 4)) {
        if (length < 0 || length > capacity) {
            VQX_LOG("%sWorkaroundParseScriptBug ERROR, origscript_len too long\n");
            return 0;
        }
        memcpy(out, script, (size_t)length);
        return length;
    }
    VQX_LOG("%sWorkaroundParseScriptBug\n");
    VQX_LOG("%s9F18 needs adding or fixing...\n");
    std::vector<unsigned char> made = {0x9F, 0x18, 0x04, 0, 0, 0, 0};
    // Starts again from the beginning, since the test above already moved p past the first
    // element.
    p = script;
    while (p < end) {
        const unsigned char *start = p;
        if (TLV_decode_tlv(&p, end, &tag, &n, &value) != 0) {
            VQX_LOG("%s%s: Error with TLV Append\n", "WorkaroundParseScriptBug");
            return 0;
        }
        // The bytes from start to p are the element as received, with tag and length, so kept
        // elements are not encoded anew.
        if (tag != 0x9F18)
            made.insert(made.end(), start, p);
    }
    debug_card_data("old script: ", script, length);
    debug_card_data("new script: ", made.data(), (int)made.size());
    // Checked before out is touched. The added element takes 7 bytes, so 248 other bytes just fit
    // into 255 and 249 are refused.
    if ((int)made.size() > capacity || (int)made.size() > kScriptMax) {
        VQX_LOG("%sWorkaroundParseScriptBug ERROR, buff_len too long\n");
        return 0;
    }
    memcpy(out, made.data(), made.size());
    return (int)made.size();
}

/* ---- callback_log_info ---- */

std::atomic<int> emv_incorrect_pin_pause_ms{2000};

void emv_pin_feedback_pause(void)
{
    // Read once, so the test and the wait use the same value even if it is changed meanwhile. Zero
    // or less means no pause.
    int ms = emv_incorrect_pin_pause_ms.load();
    if (ms > 0)
        console_abort_wait(ms); /* a stop signal ends the transaction at once */
}

namespace {

// Set or cleared by each logged command and read by log_response, which cannot tell from the bytes
// alone that they answer a GET CHALLENGE.
bool after_get_challenge = false;

/* The label of a command by its class and instruction. */
std::string command_label(const uint8_t *c, int length)
{
    if (length < 4)
        return "";
    char text[64];
    uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
    bool secure = cla == 0x84 || cla == 0x8C;
    if (cla == 0x80 && ins == 0xCA) return "[GET DATA] ";
    if (secure && ins == 0x24) return "[PIN CHANGE/UNBLOCK] ";
    if (secure && ins == 0x18) return "[APPLICATION UNBLOCK] ";
    if (secure && ins == 0x1E) return "[APPLICATION BLOCK] ";
    if (secure && ins == 0x16) return "[CARD BLOCK] ";
    if (cla == 0x80 && ins == 0xD0) return "[RECOVER AC] ";
    if (cla == 0x80 && ins == 0x2A) return "[COMP CRYPTO CHECK] ";
    if (cla == 0x80 && ins == 0xA8) return "[GET PROCESSING OPTIONS] ";
    if (cla == 0x00 && ins == 0x82) return "[EXTERNAL AUTHENTICATE] ";
    if (cla == 0x00 && ins == 0x84) return "[GET CHALLENGE] ";
    if (cla == 0x00 && ins == 0x88) return "[INTERNAL AUTHENTICATE] ";
    if (cla == 0x00 && ins == 0x20) return "[VERIFY] ";
    if (cla == 0x00 && ins == 0xA4) {
        snprintf(text, sizeof text, "[SELECT %s] ", p1 & 0x04 ? "by name" : "");
        return text;
    }
    if (cla == 0x80 && ins == 0xAE) {
        static const char *const types[] = {"AAC", "TC", "ARQC", "RFU"};
        // The top two bits of P1 give 0 to 3 and so stay inside types. P1 0x80 gives 2, ARQC; 0x90
        // is the same with the signature bit set.
        snprintf(text, sizeof text, "[GEN AC (%s) %s] ", types[p1 >> 6],
                 p1 & 0x10 ? "CDA signature reqd" : "CDA signature not reqd");
        return text;
    }
    if (cla == 0x00 && ins == 0xB2) {
        // The upper five bits of P2 are the file and bit 0x04 says that P1 is a record number: P2
        // 0x14 with P1 3 reads as SFI=2, Rec. 3.
        std::string s = "[READ RECORD SFI=" + std::to_string(p2 >> 3);
        if (p2 & 0x04)
            s += ", Rec. " + std::to_string(p1);
        return s + "] ";
    }
    return "";
}

/* The RID of a SELECT: up to five bytes after the header and Lc, never past
 * the command's end. */
void watch_fallback(const uint8_t *c, int length)
{
    if (FallbackBlocked == 2)
        return;
    // The smallest of the bytes present, Lc and 5 is taken. A 13-byte SELECT with Lc 7 goes from 8
    // to 7 to 5; a command of only 4 bytes gives -1 and an empty RID.
    int held = length - 5;
    if (length > 4 && c[4] < held)
        held = c[4];
    if (held > 5)
        held = 5;
    std::string rid = held > 0 ? hex(c + 5, held) : "";
    // A refusal sets FallbackBlocked to 1, which is provisional: an allowed SELECT clears it, and
    // log_response turns it into 2 or 0 at the next FCI answer. The value 2 is left alone here.
    int allowed = fallbackAllowed(rid.c_str());
    log_printf("%s\nFallbackAllowed = %d for %s\n", log_prefix().text, allowed, rid.c_str());
    if (!allowed)
        FallbackBlocked = 1;
    else if (FallbackBlocked == 1)
        FallbackBlocked = 0;
}

/* Command data are a run of values, not TLV elements, so nothing shows
 * whether they hold card data: the values a card's CDOL or DDOL asks for may
 * be its PAN and track 2. Under SRED a command with data is logged as its
 * header, Lc and the length of its data. */
std::string command_bytes(const uint8_t *c, int length)
{
    constexpr int kHeader = 5; /* CLA INS P1 P2 Lc */
    if (length <= kHeader || emv_log_redacted() == 0)
        return hex(c, length);
    // Lc may claim more than was sent, and a trailing Le is not data, so the smaller number
    // counts. A 10-byte command with Lc 4 has 5 bytes after its header and logs 4.
    int data = c[4] < length - kHeader ? c[4] : length - kHeader;
    char count[64];
    snprintf(count, sizeof count, " (data length %d, SRED enforced)", data);
    return hex(c, kHeader) + count;
}

void log_command(const uint8_t *c, int length)
{
    after_get_challenge = length >= 2 && c[0] == 0x00 && c[1] == 0x84;
    std::string line = command_label(c, length) + command_bytes(c, length);
    log_printf("%sEMV_LOG_CMD_APDU  - %s\n", log_prefix().text, line.c_str());
    if (length >= 2 && c[0] == 0x00 && c[1] == 0xA4)
        watch_fallback(c, length);
}

/* Logs the elements of data, descending into constructed ones. */
void decode_elements(const uint8_t *data, const uint8_t *end, bool redacted)
{
    const uint8_t *p = data;
    while (p < end) {
        uint32_t tag = 0, length = 0;
        const uint8_t *value = nullptr;
        int rc = TLV_decode_tlv(&p, end, &tag, &length, &value);
        // Padding at the end is expected and ends the walk with its own message, apart from the
        // failure case below.
        if (rc == 200) {
            log_printf("TLV_decode_tlv - EOF returned: response probably padded with zeroes\n");
            return;
        }
        if (rc != 0) {
            log_printf("TLV_decode_tlv failed\n");
            return;
        }
        char raw[5];
        int n = 0;
        // Unpacks the tag to its bytes, highest first, without leading zeros: 0x9F6E gives two
        // bytes. Testing n keeps zeros inside a tag, and shift 0 makes sure even tag 0 gives one
        // byte.
        for (int shift = 24; shift >= 0; shift -= 8)
            if ((tag >> shift) & 0xFF || n || shift == 0)
                raw[n++] = (char)((tag >> shift) & 0xFF);
        raw[n] = 0;
        log_printf("%s%s, %d : ", log_prefix().text, tag_lookup(tag), (int)length);
        bool constructed = (raw[0] & 0x20) != 0;
        /* A template holding card data anywhere is not shown whole; its
         * elements follow one by one. */
        if (redacted && (tag == 0x70 || tag == 0x77 ||
                         (constructed && SRED_RestrictedData(value, length))))
            log_printf("SRED Enforced CDO REDACTED\n");
        else if (redacted && SRED_RestrictedTag(raw))
            log_printf("SRED Enforced TAG REDACTED\n");
        else
            log_printf("%s\n", hex(value, (int)length).c_str());
        // This is more than logging: the value goes into the TLV pool for later use, whether or
        // not it was redacted in the log.
        if (tag == 0x9F6E && length >= 1 && length <= 254 &&
            tlvPutData("\x9F\x6E", value, length) != 0)
            VQX_LOG("%sError adding tag 9F6E to TLV pool.\n");
        // Under SRED the walk does not enter 70 and 77. Other constructed elements are entered and
        // their parts judged singly. Each level covers only the value of the one above, so the
        // recursion ends.
        if (constructed && !(redacted && (tag == 0x70 || tag == 0x77)))
            decode_elements(value, value + length, redacted);
    }
}

void log_response(const uint8_t *r, int length)
{
    bool redacted = emv_log_redacted() != 0;
    std::string line;
    if (length <= 0) {
        line = "No response";
    } else {
        if (length >= 2 && r[0] == 0x6A && r[1] == 0x82)
            line += "[File not found] ";
        bool shown = true;
        switch (r[0]) {
        case 0x6F:
            line += "[SELECT RESPONSE - FCI Template] ";
            // Settles the provisional state left by watch_fallback. An FCI answer ending in 62 83
            // makes it 2, which later SELECT commands no longer change; other endings clear it to
            // 0.
            if (FallbackBlocked == 1 && length >= 2) {
                bool blocked = r[length - 2] == 0x62 && r[length - 1] == 0x83;
                FallbackBlocked = blocked ? 2 : 0;
                if (blocked)
                    line += "FallbackBlocked set ";
            }
            break;
        case 0x70:
            line += "[READ RECORD RESPONSE] ";
            if (redacted) {
                line += "SRED Enforced READ RECORD REDACTED";
                shown = false;
            }
            break;
        case 0x77:
            line += "[RESPONSE - Constructed DO (Format 2)] ";
            if (redacted) {
                line += "SRED Enforced DATA REDACTED";
                shown = false;
            }
            break;
        case 0x80: line += "[RESPONSE - Primitive DO (Format 1)] "; break;
        default: break;
        }
        /* Whatever its template, an answer holding card data (or one that
         * cannot be shown to hold none) is not shown whole under SRED. */
        if (shown && redacted && length > 2 && SRED_RestrictedData(r, (size_t)length - 2)) {
            line += "SRED Enforced DATA REDACTED";
            shown = false;
        }
        if (shown)
            line += hex(r, length);
    }
    log_printf("%sEMV_LOG_RESP_APDU - %s\n", log_prefix().text, line.c_str());
    // Ten bytes are eight of challenge and two of status. The challenge is random and has no TLV
    // structure, so decoding it would only log nonsense or errors.
    if (after_get_challenge && length == 10) {
        log_printf("Looks like get challenge resp\n");
        return;
    }
    // Needs at least one byte before the status word, which is cut off so that it is not decoded
    // as an element.
    if (length >= 3)
        decode_elements(r, r + length - 2, redacted);
}

} // namespace

// Sorts the kernel's log entries by type. Null data is passed on with length 0, so the handlers do
// not read through it. The APDU cases also maintain FallbackBlocked and the pool's 9F6E, so they
// have to run even when nobody needs the text.
extern "C" void callback_log_info(int type, const void *data, int value)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    switch (type) {
    case EMV_LOG_FUNC_CALL:
        log_printf("EMV_LOG_FUNC_CALL: %s, value=%x\n", data ? (const char *)data : "",
                   (unsigned)value);
        break;
    case EMV_LOG_BUFFER:
        debug_card_data("EMV_LOG_BUFFER: ", bytes, bytes ? value : 0);
        break;
    case EMV_LOG_CMD_APDU:
        log_command(bytes, bytes ? value : 0);
        break;
    case EMV_LOG_RESP_APDU:
        log_response(bytes, bytes ? value : 0);
        break;
    default:
        log_printf("log type=%d, pdata=%lx, value=%x\n", type, (unsigned long)(uintptr_t)data,
                   (unsigned)value);
        break;
    }
}
