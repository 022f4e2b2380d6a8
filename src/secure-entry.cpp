/*
 * Secure keyed entry of card data (see secure-entry.h).
 *
 * The store is a fixed module array, so no heap block ever holds keyed data;
 * every buffer that held digits is wiped before the function that filled it
 * returns. Log lines name no PAN, CVV or date digit; a refused date digit is
 * named only on a terminal where SRED is not enforced.
 */
#include "src/secure-entry.h"

#include "core/wiped_bytes.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/console.h"
#include "src/event-handler.h"
#include "src/host_block.h"
#include "src/key_manager.h"
#include "src/lcd-test.h"
#include "src/logging.h"
#include "src/numeric-entry.h"
#include "src/session.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <poll.h>
#include <string>

namespace {

constexpr const char DYNAMIC_CFG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
// Counts the characters without the terminator: a text of exactly 1020 is still shown, and the log
// line for a longer one adds 1 to both figures.
constexpr int ERROR_PROMPT_MAX = 1020;
constexpr int ERROR_TIME_DEFAULT = 2;
constexpr int ERROR_TIME_MAX = 60;
constexpr int CVV_MAX = 4;
constexpr int DATE_DIGITS = 4;
constexpr int LINE_SIZE = 256;
constexpr int RESPONSE_INNER_SIZE = 249;
// While no key is pressed, the date entry wakes this often to ask CheckAbort whether the host has
// ended it. A larger value makes an abort slower to take effect.
constexpr int KEY_WAIT_MS = 250;
constexpr int HOST_WAIT_MS = 50;

/* ---- module state ---- */

uint8_t store_bytes[SECURE_STORE_SIZE];
// Wraps store_bytes so that TLV_Append can add to it, while this module manages used itself. Only
// the first used bytes are elements, and a reset must wipe the array as well as zero used, because
// secure_entry_wiped tests all 128 bytes.
mbuf storageData = {MBUF_ARRAY, 1, 0, SECURE_STORE_SIZE, store_bytes};
// 1 once an element has been stored, 0 when the collection is over. At 0 the next
// requestSecureData wipes the store before its entry, and at 1 it adds to what is there, which
// lets a PAN, a date and a CVV from separate requests leave in one encrypted block.
uint8_t storageState = 0;
// Kept apart from the store because it goes out readable, as DFA208 beside the cipher text. A
// length of 0 means there is none, and the retrieval then leaves the element out.
char maskedPAN_value[SECURE_PAN_SIZE];
uint8_t maskedPAN_len = 0;
// The three prompt lines of a date entry, aligned once by initStaticLines and reused by
// refreshDisplay for each redraw, so the prompt file is not read again at every key.
char staticLines[3][LINE_SIZE];

/* Wipes the store and the masked PAN. */
void reset_store()
{
    OPENSSL_cleanse(store_bytes, sizeof store_bytes);
    storageData.used = 0;
    OPENSSL_cleanse(maskedPAN_value, sizeof maskedPAN_value);
    maskedPAN_len = 0;
}

/* Appends one element; on failure the store is as it was. */
int append_element(const char *tag, const void *value, size_t length)
{
    const uint32_t before = storageData.used;
    if (TLV_Append(&storageData, tag, value, (uint32_t)length) < 0) {
        // TLV_Append may have written part of the element before it failed, so everything from the
        // old end to the end of the array is wiped, not just the length taken back. Elements
        // stored earlier lie below before and stay intact.
        OPENSSL_cleanse(store_bytes + before, sizeof store_bytes - before);
        storageData.used = before;
        return -1;
    }
    storageState = 1;
    return 0;
}

void set_status(ResponseBlock *response, uint8_t sw1, uint8_t sw2)
{
    response->SW1 = sw1;
    response->SW2 = sw2;
}

/* The screen of an entry: no screen text reaches the log, the encoding and
 * backlight follow P2, and the console's keypad is closed (the entry reads
 * keys through the event wait). Everything is put back when it ends. */
class EntryScreen {
public:
    // The initialisers save both globals before the body changes them. Callers open a block around
    // this object so that its destructor restores the screen on each way out, including an early
    // return.
    explicit EntryScreen(uint8_t p2) : logdisplays_(logdisplays), encoding_(character_encoding)
    {
        logdisplays = 0;
        // Only switches the encoding on. With bit 7 clear, the encoding already in force is left
        // as it is.
        if (p2 & 0x80)
            character_encoding = 1;
        Display_Backlight(p2);
        CloseKeypad();
    }
    ~EntryScreen()
    {
        OpenKeypad();
        // The screen is blanked while logdisplays is still 0, and only then are the saved settings
        // put back.
        print_string("");
        logdisplays = logdisplays_;
        character_encoding = encoding_;
    }
    // A copy would run the destructor a second time, reopening the keypad and restoring the
    // globals again, perhaps in the middle of a later entry.
    EntryScreen(const EntryScreen &) = delete;
    EntryScreen &operator=(const EntryScreen &) = delete;

private:
    uint8_t logdisplays_;
    uint8_t encoding_;
};

/* Waits seconds while serving the host: 1 when it aborted. */
int wait_serving_host(int seconds)
{
    // The steady clock keeps the wait at its full length even if the wall clock is set meanwhile.
    // The host is asked before each 50 ms sleep, so an abort ends the wait within about that time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (CheckAbort(0) != 0)
            return 1;
        poll(nullptr, 0, HOST_WAIT_MS);
    }
    return 0;
}

// Stores the full PAN first and derives the masked form only if that worked. A masked PAN that
// does not fit is logged and dropped without failing the request, since the PAN itself is already
// in the store. The result is the digit count, 0 or a negative error.
int request_pan(uint8_t p2, const int prompts[3])
{
    char pan[SECURE_PAN_SIZE] = {};
    int rc;
    {
        EntryScreen screen(p2);
        rc = secure_pan_entry(prompts, pan, sizeof pan);
        if (rc > 0 && append_element("\xDF\xA2\x11", pan, strlen(pan)) != 0) {
            VQX_LOG("%s%s: Error appending secure PAN to local storage.\n", "requestSecurePAN");
            rc = -1;
        }
        if (rc > 0) {
            int n = secure_mask_pan(pan, maskedPAN_value, sizeof maskedPAN_value);
            if (n < 0) {
                VQX_LOG("%s%s: masked PAN buffer overflow prevented; needed %d, available %d.\n",
                        "requestSecurePAN", (int)strlen(pan) + 1, (int)sizeof maskedPAN_value);
                maskedPAN_len = 0;
            } else {
                maskedPAN_len = (uint8_t)n;
            }
        }
    }
    OPENSSL_cleanse(pan, sizeof pan);
    return rc;
}

// Follows the same path as request_pan, but with no check digit to test and no masked form to
// keep. The local buffer is wiped whether the value was stored, cancelled or refused by the store.
int request_cvv(uint8_t p2, const int prompts[3])
{
    char cvv[CVV_MAX + 1] = {};
    int rc;
    {
        EntryScreen screen(p2);
        rc = get_numeric_entry(prompts[0], prompts[1], prompts[2], CVV_MAX, 0, "", cvv,
                               sizeof cvv, 3, 1, 0, nullptr, 0, nullptr);
        if (rc > 0 && append_element("\xDF\xA2\x16", cvv, strlen(cvv)) != 0) {
            VQX_LOG("%s%s: Error appending secure PAN to local storage.\n", "requestSecureCVV");
            rc = -1;
        }
    }
    OPENSSL_cleanse(cvv, sizeof cvv);
    return rc;
}

/* ---- the date entry ---- */

int digits_in(const char *entry)
{
    // An entry is four places filled from the right, with '_' for each empty one, so "__12" counts
    // as 2.
    int n = 0;
    for (int i = 0; i < DATE_DIGITS; i++)
        n += entry[i] != '_';
    return n;
}

/* Whether the candidate's newest digit (the last) may stand where it will end
 * up once the entry is full (its place is the count of digits so far): the
 * month digits of the kind must make a month 01 to 12. */
bool validateDate(const char *candidate, int kind)
{
    const int place = digits_in(candidate);
    int month_first;
    // Kinds 1 and 3 are YYMM, with the month in places 3 and 4; kinds 2 and 4 are MMYY, with it in
    // places 1 and 2. An unknown kind refuses each digit, so such an entry can never fill up.
    switch (kind) {
    case 1:
    case 3:
        month_first = 3;
        break;
    case 2:
    case 4:
        month_first = 1;
        break;
    default:
        VQX_LOG("%s%s: Wrong dateType (%d).\n", "validateDate", kind);
        return false;
    }
    const char digit = candidate[DATE_DIGITS - 1];
    if (place == month_first)
        return digit == '0' || digit == '1';
    // The second month digit depends on the one before it, which now stands just to its left. For
    // MMYY, "__13" is refused because a tens digit of 1 allows only 0 to 2, and "__00" because a
    // tens digit of 0 needs 1 to 9. Year digits are not restricted.
    if (place == month_first + 1) {
        const char tens = candidate[DATE_DIGITS - 2];
        return tens == '0' ? digit >= '1' && digit <= '9' : digit >= '0' && digit <= '2';
    }
    return true;
}

/* A digit comes in from the right when the entry has room and the date
 * stays valid. */
void addChar(char *entry, char digit, int kind)
{
    if (entry[0] != '_')
        return; /* full */
    // The shifted entry is built on the side and copied back only if valid, so a refused key
    // changes nothing. For MMYY, "__12" with key 2 becomes "_122", then with key 6 "1226". The
    // candidate holds keyed digits too and is wiped on both outcomes.
    char candidate[DATE_DIGITS + 1];
    memcpy(candidate, entry + 1, DATE_DIGITS - 1);
    candidate[DATE_DIGITS - 1] = digit;
    candidate[DATE_DIGITS] = '\0';
    if (validateDate(candidate, kind))
        memcpy(entry, candidate, DATE_DIGITS);
    else if (Environment.sred_enforced)
        VQX_LOG("%s%s: Invalid temporary date or buffer overflow (%d - %d).\n", "addChar",
                digits_in(candidate), DATE_DIGITS);
    else
        VQX_LOG("%s%s: Invalid temporary date (SRED NOT FORCED: %s) or buffer overflow (%d - "
                "%d).\n",
                "addChar", candidate, digits_in(candidate), DATE_DIGITS);
    OPENSSL_cleanse(candidate, sizeof candidate);
}

/* Line index of the accessory-data prompt file into out; 0 read, -1 not. */
int get_lcd_line(int index, char *out, size_t size)
{
    static const char name[] = "get_lcd_line";
    out[0] = '\0';
    // Index 0 asks for a blank line and succeeds without opening the file, so an entry whose three
    // prompts are all 0 works even when the file is missing.
    if (index == 0)
        return 0;
    FILE *f = fopen(vqx_path(ACC_DATA_PROMPTS_FILE).c_str(), "re");
    if (f == nullptr) {
        VQX_LOG("%s%s: Failed to open prompts file. Cannot read LCD display strings.\n", name);
        return -1;
    }
    char line[LINE_SIZE];
    int rc = -1;
    // Lines are counted from 1. An index that is negative or past the last line never matches, so
    // the loop runs to the end of the file and reports the prompt as missing.
    for (int n = 1;; n++) {
        if (fgets(line, sizeof line, f) == nullptr) {
            if (ferror(f))
                VQX_LOG("%s%s: Failed to read prompts file. Failed to read LCD display string.\n",
                        name);
            else
                VQX_LOG("%s%s: Required prompt not present. Failed to read LCD display "
                        "string.\n",
                        name);
            break;
        }
        if (n == index) {
            line[strcspn(line, "\r\n")] = '\0';
            snprintf(out, size, "%s", line);
            rc = 0;
            break;
        }
    }
    if (fclose(f) != 0)
        VQX_LOG("%s%s: Failed to close prompts file.\n", name);
    return rc;
}

// Returns 3 when all the lines were found and -1 at the first missing one, which ends the entry
// before any key is read. A line that cannot be aligned or is too long stays blank instead and
// does not stop the entry.
int initStaticLines(const int prompts[3])
{
    static const char name[] = "initStaticLines";
    for (int i = 0; i < 3; i++) {
        staticLines[i][0] = '\0';
        char text[LINE_SIZE];
        if (get_lcd_line(prompts[i], text, sizeof text) != 0) {
            VQX_LOG("%s%s: Text for line %d is missing; provided index is %d.\n", name, i + 1,
                    prompts[i]);
            return -1;
        }
        // A fresh heap string for each line. It must be destroyed at the end of each turn, after
        // the aligned text has been copied out, because aligned points into it.
        mstr line = {MSTR_HEAP, 0, 0, nullptr};
        if (mstr_strcpy(&line, text) == 0 && alignLine(&line, i, 2) == 0) {
            const char *aligned = mstr_get(&line);
            size_t n = aligned != nullptr ? strlen(aligned) : 0;
            if (n > LINE_SIZE - 2)
                VQX_LOG("%s%s: Buffer overflow prevented for line %d; needed %d, available %d.\n",
                        name, i + 1, (int)n + 1, LINE_SIZE - 1);
            else if (aligned != nullptr)
                memcpy(staticLines[i], aligned, n + 1);
        }
        mstr_destroy(&line);
    }
    return 3;
}

// Puts the date under the three static lines and prints all of it as one text. If the date cannot
// be aligned, it is shown as passed in, so the digits stay visible. The text is built in a
// WipedString because it contains them.
void refreshDisplay(const char *display)
{
    WipedString screen;
    for (const char *line : staticLines)
        screen.append(line).append("\n");
    mstr date = {MSTR_HEAP, 0, 0, nullptr};
    if (mstr_strcpy(&date, display) == 0 && alignLine(&date, 4, 1) == 0 &&
        mstr_get(&date) != nullptr)
        screen += mstr_get(&date);
    else
        screen += display;
    mstr_destroy(&date);
    if (screen.size() < 1021)
        print_string(screen.c_str());
}

/* The date loop: 4 when four digits were entered, 0 cancelled or aborted. */
int date_loop(char *entry, int kind)
{
    // The key events that get_next_event_timeval is to wait for. The digit arithmetic below relies
    // on the codes from WAIT_KEY_1 to WAIT_KEY_9 being consecutive: WAIT_KEY_1 + 4 gives '5'.
    // WAIT_KEY_0 lies outside that run and has its own branch.
    static const int32_t events[] = {WAIT_KEY_1,     WAIT_KEY_1 + 1, WAIT_KEY_1 + 2,
                                     WAIT_KEY_1 + 3, WAIT_KEY_1 + 4, WAIT_KEY_1 + 5,
                                     WAIT_KEY_1 + 6, WAIT_KEY_1 + 7, WAIT_KEY_9,
                                     WAIT_KEY_CANCEL, WAIT_KEY_CLEAR, WAIT_KEY_0,
                                     WAIT_KEY_ENTER, WAIT_TIMEOUT};
    for (;;) {
        // Splits the four places around a slash, so "__12" is shown as "__/12". This copy of the
        // digits is wiped before the wait for the next key.
        char display[6] = {entry[0], entry[1], '/', entry[2], entry[3], '\0'};
        refreshDisplay(display);
        OPENSSL_cleanse(display, sizeof display);
        struct timeval wait = {0, KEY_WAIT_MS * 1000};
        int event = get_next_event_timeval(events, (int)std::size(events), &wait);
        if (event >= WAIT_KEY_1 && event <= WAIT_KEY_9) {
            addChar(entry, (char)('1' + (event - WAIT_KEY_1)), kind);
        } else if (event == WAIT_KEY_0) {
            addChar(entry, '0', kind);
        } else if (event == WAIT_KEY_CLEAR) {
            if (digits_in(entry) > 0) {
                // Removes the newest digit by moving the others one place right: "_122" becomes
                // "__12". The source and target overlap, hence memmove.
                memmove(entry + 1, entry, DATE_DIGITS - 1);
                entry[0] = '_';
            }
        } else if (event == WAIT_KEY_CANCEL) {
            // Cancel works in two steps: with digits present it only empties the entry, and a
            // press on an empty entry leaves with 0.
            if (digits_in(entry) == 0)
                return 0;
            memset(entry, '_', DATE_DIGITS);
        } else if (event == WAIT_KEY_ENTER) {
            if (digits_in(entry) == DATE_DIGITS)
                return DATE_DIGITS;
            VQX_LOG("%sENT_KEY Ignored\n");
        } else if (event == WAIT_TIMEOUT) {
            if (CheckAbort(0) != 0)
                return 0;
        } else {
            VQX_LOG("%s%s: Unhandled event: %c.\n", "get_date", event);
        }
    }
}

// Brackets the date loop between init_events and event_exit, and stores the four digits only after
// the listeners have stopped without error. A failed start returns at once, while entry still
// holds only its underscores.
int requestSecureDate(uint8_t p2, const int prompts[3], int kind)
{
    static const char name[] = "requestSecureDate";
    static const char *const tags[] = {"\xDF\xA2\x12", "\xDF\xA2\x13", "\xDF\xA2\x14",
                                       "\xDF\xA2\x15"};
    char entry[DATE_DIGITS + 1] = "____";
    int rc;
    {
        EntryScreen screen(p2);
        if (init_events(0) != 0) {
            VQX_LOG("%s%s: Failed to initialize event listeners.\n", "get_date");
            return -1;
        }
        if (initStaticLines(prompts) < 0) {
            VQX_LOG("%s%s: error initialising static lines.\n", "get_date");
            rc = -1;
        } else {
            rc = date_loop(entry, kind);
        }
        if (event_exit() != 0) {
            VQX_LOG("%s%s: Failed to stop event listeners.\n", "get_date");
            rc = -1;
        }
        if (rc == DATE_DIGITS) {
            if (kind < 1 || kind > 4) {
                VQX_LOG("%s%s: Unknown date type (%d).\n", name, kind);
                // The tags follow the kind numbers. SECURE_DATE_KIND2 is element 3, arrives here
                // as kind 2 and is stored under tags[1], DF A2 13.
                rc = -1;
            } else if (append_element(tags[kind - 1], entry, DATE_DIGITS) != 0) {
                VQX_LOG("%s%s: Error appending secure date (%d) to local storage.\n", name, kind);
                rc = -1;
            }
        }
    }
    OPENSSL_cleanse(entry, sizeof entry);
    return rc;
}

} // namespace

/* ---- shared with the secure PAN command ---- */

int secure_mask_pan(const char *pan, char *out, size_t size)
{
    const size_t n = pan != nullptr ? strlen(pan) : 0;
    if (out == nullptr || n + 1 > size)
        return -1;
    // Keeps the first six and last four digits. Of 16 digits, indexes 6 to 11 become '*'; of 12,
    // only 6 and 7. A null PAN counts as empty and gives an empty text and length 0.
    for (size_t i = 0; i < n; i++)
        out[i] = (i < 6 || i + 4 >= n) ? pan[i] : '*';
    out[n] = '\0';
    return (int)n;
}

int secure_pan_error_time(void)
{
    static const char name[] = "secureInvalidPANScreen";
    dictionary *ini = config_load(DYNAMIC_CFG);
    const char *v =
        ini != nullptr ? iniparser_getstring(ini, "Get_Secure_PAN:error_prompt_time", nullptr)
                       : nullptr;
    int seconds;
    if (v == nullptr) {
        seconds = ERROR_TIME_DEFAULT;
        // Accepting digits only also shuts out a sign, so the value parsed below cannot be
        // negative. The dictionary is freed at the end of the function because v points into it.
        VQX_LOG("%s%s: Value not found; using the default value (%d).\n", name, seconds);
    } else if (v[0] == '\0' || strspn(v, "0123456789") != strlen(v)) {
        seconds = ERROR_TIME_DEFAULT;
        VQX_LOG("%s%s: non-numeric value found inside config file (%s).\n", name, v);
    } else {
        errno = 0;
        long value = strtol(v, nullptr, 0); /* a C integer literal: 010 is eight */
        // errno catches a number too large for long, which is then treated like any other value
        // above the limit: both 61 and a thirty-digit number give 60 seconds.
        if (errno != 0 || value > ERROR_TIME_MAX) {
            seconds = ERROR_TIME_MAX;
            VQX_LOG("%s%s: Value above range; defaulting to %d.\n", name, seconds);
        } else {
            seconds = value == 0 ? ERROR_TIME_DEFAULT : (int)value;
        }
    }
    if (ini != nullptr)
        iniparser_freedict(ini);
    VQX_LOG("%s%s: value read from file/updated: %d.\n", name, seconds);
    return seconds;
}

int secureInvalidPANScreen(void)
{
    static const char name[] = "secureInvalidPANScreen";
    dictionary *ini = config_load(DYNAMIC_CFG);
    if (ini == nullptr) {
        VQX_LOG("%s%s: Could not open the config file.\n", name);
        return 0;
    }
    const char *v = iniparser_getstring(ini, "Get_Secure_PAN:error_prompt", nullptr);
    // The text is copied because v points into the dictionary, which is freed on the next line.
    // After that, v is only compared with null.
    std::string text = v != nullptr ? v : "";
    iniparser_freedict(ini);
    if (v == nullptr) {
        VQX_LOG("%s%s: Display prompt not defined.\n", name);
        return 0;
    }
    if (text.size() > ERROR_PROMPT_MAX) {
        VQX_LOG("%s%s: Buffer overflow prevented; required %d - permitted %d.\n", name,
                (int)text.size() + 1, ERROR_PROMPT_MAX + 1);
        return 0;
    }
    const int seconds = secure_pan_error_time();
    print_string(text.c_str());
    return wait_serving_host(seconds);
}

int secure_pan_entry(const int prompts[3], char *pan, size_t size)
{
    if (pan == nullptr || size < SECURE_PAN_SIZE)
        return -2;
    // Holds the text each round of the entry starts from: empty at first, then the PAN that failed
    // the Luhn check, so the user can correct a digit instead of keying it all again.
    char edit[SECURE_PAN_SIZE] = {};
    int rc;
    for (;;) {
        rc = get_numeric_entry(prompts[0], prompts[1], prompts[2], SECURE_PAN_MAX, 0, edit, pan,
                               SECURE_PAN_SIZE, 12, 1, 0, nullptr, 0, nullptr);
        if (rc <= 0 || checkLUHN(pan))
            break;
        VQX_LOG("%sCheck LUHN failed\n");
        // An abort during the error screen is turned into 0, which callers treat like a cancel,
        // and the rejected PAN still in pan is wiped below.
        if (secureInvalidPANScreen() != 0) {
            rc = 0;
            break;
        }
        if (strlen(pan) <= SECURE_PAN_MAX)
            memcpy(edit, pan, strlen(pan) + 1);
    }
    if (rc <= 0)
        OPENSSL_cleanse(pan, size);
    OPENSSL_cleanse(edit, sizeof edit);
    return rc;
}

/* ---- the requests ---- */

int requestSecureData(const CommandBlock *command, ResponseBlock *response,
                      const int prompts[3], int element)
{
    // Leftovers are wiped only when no collection is under way. With storageState at 1, the
    // elements of earlier requests must survive this one.
    if (storageState == 0)
        reset_store();
    const uint8_t p2 = command != nullptr ? command->P2 : 0;
    int rc;
    switch (element) {
    case SECURE_PAN:
        rc = request_pan(p2, prompts);
        break;
    case SECURE_DATE_KIND1:
    case SECURE_DATE_KIND2:
    case SECURE_DATE_KIND3:
    case SECURE_DATE_KIND4:
        // Elements 2 to 5 become date kinds 1 to 4.
        rc = requestSecureDate(p2, prompts, element - 1);
        break;
    case SECURE_CVV:
        rc = request_cvv(p2, prompts);
        break;
    default:
        VQX_LOG("%s%s: Unknown secure element (%d) requested.\n", "requestSecureData", element);
        rc = -1;
        break;
    }
    if (rc > 0)
        set_status(response, 0x90, 0x00);
    else if (rc == 0)
        set_status(response, 0x9F, 0x41);
    else
        set_status(response, 0x9F, 0x0D);
    // Negative results, such as the -2 of secure_pan_entry, are reduced to -1, so callers see only
    // a digit count, 0 or -1.
    return rc > 0 ? rc : rc == 0 ? 0 : -1;
}

int retrieveSecureData(ResponseBlock *response)
{
    static const char name[] = "retrieveSecureData";
    response->len = 0;
    if (storageState == 0 || storageData.used == 0) {
        storageState = 0;
        reset_store();
        response->data[0] = 0xE1;
        response->data[1] = 0x00;
        response->len = 2;
        set_status(response, 0x90, 0x00);
        return response->len;
    }
    uint8_t plain[SECURE_STORE_SIZE] = {};
    // Rounds up to whole 8-byte blocks: 30 used bytes give 32, and 32 stay 32. The store's 128
    // bytes are themselves a multiple of 8, so the result never exceeds plain, whose zero fill
    // supplies the padding.
    const int padded = (int)((storageData.used + 7) / 8 * 8);
    memcpy(plain, store_bytes, storageData.used);
    uint8_t cipher[SECURE_STORE_SIZE];
    uint8_t ksn[10];
    int cipher_len = 0;
    int rc = encrypt_sred_data(plain, padded, cipher, &cipher_len, ksn);
    OPENSSL_cleanse(plain, sizeof plain);
    if (rc != 0) {
        static const struct {
            int code;
            const char *format;
            uint8_t sw2;
        } kErrors[] = {{KEY_DUKPT_INIT_FAILED, "%s%s: load_dukpt_initial_key error %d\n", 0xE3},
                       {KEY_DUKPT_LOAD_FAILED, "%s%s: load_dukpt_key error %d\n", 0xE4},
                       {KEY_CRYPT_FAILED, "%s%s: encrypt_buffer error %d\n", 0xE5}};
        const char *format = "%s%s: encrypt_buffer error %d\n";
        uint8_t sw2 = 0xE6;
        // Translates the key manager's error into the second status byte. A code not in the table
        // keeps the defaults set above, 9F E6.
        for (const auto &e : kErrors)
            if (e.code == rc) {
                format = e.format;
                sw2 = e.sw2;
            }
        log_printf(format, log_prefix().text, name, rc);
        set_status(response, 0x9F, sw2);
        OPENSSL_cleanse(cipher, sizeof cipher);
        return -1;
    }
    VQX_LOG("%sEncripted data len = %d, KSN len = %d.\n", cipher_len, (int)sizeof ksn);
    uint8_t inner_bytes[RESPONSE_INNER_SIZE];
    mbuf inner = {MBUF_ARRAY, 1, 0, sizeof inner_bytes, inner_bytes};
    const char *failed = nullptr;
    // The conditions run in order and stop at the first failure, leaving its message in failed.
    // enableTxTagMasking is called after the cipher text has been added and before the KSN. The
    // finished elements are then wrapped in E1 by TLV_Respond.
    if (TLV_Append(&inner, "\xDF\xAE\x02", cipher, (uint32_t)cipher_len) < 0)
        failed = "%s%s: Error appending DFAE02.\n";
    else if (enableTxTagMasking(), TLV_Append(&inner, "\xDF\xAE\x03", ksn, sizeof ksn) < 0)
        failed = "%s%s: Error appending DFAE03.\n";
    else if (maskedPAN_len != 0 &&
             TLV_Append(&inner, "\xDF\xA2\x08", maskedPAN_value, maskedPAN_len) < 0)
        failed = "%s%s: Error appending DFA208.\n";
    else if (TLV_Respond(response, "\xE1", inner_bytes, inner.used) != 0)
        failed = "%s%s: Error appending data to E1.\n";
    OPENSSL_cleanse(cipher, sizeof cipher);
    OPENSSL_cleanse(inner_bytes, sizeof inner_bytes);
    if (failed != nullptr) {
        log_printf(failed, log_prefix().text, name);
        response->len = 0;
        set_status(response, 0x9F, 0xE6);
        return -1;
    }
    set_status(response, 0x90, 0x00);
    // The store is wiped only now that the answer is complete. Both error returns above leave it
    // and storageState untouched, so the host can ask again without the card data being keyed a
    // second time.
    storageState = 0;
    reset_store();
    return response->len;
}

int clearSecureData(ResponseBlock *response)
{
    reset_store();
    storageState = 0;
    set_status(response, 0x90, 0x00);
    VQX_LOG("%s%s done, ret = %d.\n", "clearSecureData", 1);
    return 0;
}

void clearStorageState(void)
{
    /* The keyed values go with the link that asked for them. */
    storageState = 0;
    // The reset comes before the log line, which therefore reports the cleared values.
    reset_store();
    VQX_LOG("%s%s done, new values: storageState = %d, maskedPAN_len = %d.\n",
            "clearStorageState", storageState, maskedPAN_len);
}

int secure_entry_wiped(void)
{
    for (uint8_t b : store_bytes)
        if (b != 0)
            return 0;
    for (char c : maskedPAN_value)
        if (c != 0)
            return 0;
    // Checks the lengths as well as the bytes, since a store can hold only zeros while used is not
    // 0. storageState is not part of the test.
    return storageData.used == 0 && maskedPAN_len == 0 ? 1 : 0;
}
