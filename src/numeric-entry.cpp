/*
 * Numeric and amount entry (see numeric-entry.h).
 *
 * One entry at a time keeps its state in the module record `entry`: the raw
 * digits typed (no separators), the result or amount text, and the four screen
 * lines. The record is cleared when an entry starts and wiped when it ends, so
 * no typed number stays in memory after the call.
 *
 * The field never takes more digits than it can return: with decimals the
 * value goes through 6 BCD bytes, so the field holds at most 12 digits
 * whatever the caller asks; and a result field too small for the largest
 * number the field admits shortens the field to what the result can hold
 * (a 19-digit field with a 19-byte result takes 18 digits), rather than the
 * entry throwing the number away at Enter as if it had been cancelled.
 */
#include "src/numeric-entry.h"

#include "core/utf8.h"
#include "core/wiped_bytes.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/convert.h"
#include "src/event-handler.h"
#include "src/font.h"
#include "src/lcd-test.h"
#include "src/logging.h"
#include "src/session.h"
#include "src/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char DYNAMIC_CFG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";

constexpr int LINE_MAX_CHARS = 255;
/* Digits that 6 BCD bytes hold. */
constexpr int AMOUNT_DIGITS = 12;
/* The grouped integer part of an amount. */
constexpr int GROUPED_MAX = 16;
/* The result text of an entry with decimals. */
constexpr int DOTTED_MAX = 14;
/* Prompt file lines that name a file: the text after the colon looked at. */
constexpr size_t FILE_LINE_MAX = 35;
/* The event wait of one turn. */
constexpr suseconds_t TURN_US = 250000;

struct EntryState {
    char raw[LINE_MAX_CHARS + 1];    /* typed digits only */
    char dotted[LINE_MAX_CHARS + 1]; /* result text, or the formatted amount */
    char line[4][LINE_MAX_CHARS + 1];
};
EntryState entry;

/* The entry's parameters as the key handling and drawing need them. */
struct EntryField {
    int max_integer_digits;
    int decimals;
    int length; /* digits the field holds */
    int prompt_file;
    const uint8_t *currency_code;
};

/* ---- configuration ---- */

/* Keys of one family of amount texts. */
struct AmountFamily {
    const char *file; /* of the per-currency texts */
    const char *prefix, *symbol, *suffix; /* formats taking the currency key */
    const char *position, *thousands, *decimal, *justify;
};

const AmountFamily kFamilies[4] = {
    {DYNAMIC_CFG, "Present_Card_Entry_Amount_Prefix:%s", "Present_Card_Entry_Currency_Symbol:%s",
     "Present_Card_Entry_Amount_Suffix:%s",
     "Present_Card_Entry_Amount_Line:Currency_symbol_position",
     "Present_Card_Entry_Amount_Line:Thousands_Separator",
     "Present_Card_Entry_Amount_Line:Decimal_Separator", "Present_Card_Entry_Amount_Line:Justify"},
    {NUMERIC_ENTRY_CFG, "Num_Entry_Amount_Prefix:%s", "Num_Entry_Currency_Symbol:%s",
     "Num_Entry_Amount_Suffix:%s", "Num_Entry_Justifications:Currency_symbol_position",
     "Num_Entry_Justifications:Thousands_Separator", "Num_Entry_Justifications:Decimal_Separator",
     "Num_Entry_Justifications:line%d"},
    {NUMERIC_ENTRY_CFG, "Num_Entry_Amount_Prefix:%s", "Num_Entry_Currency_Symbol:%s",
     "Num_Entry_Amount_Suffix:%s", "Num_Entry_Justifications:Currency_symbol_position",
     "Num_Entry_Justifications:Thousands_Separator", "Num_Entry_Justifications:Decimal_Separator",
     "Num_Entry_Justifications:line%d"},
    {DYNAMIC_CFG, "PIN_Entry_Amount_Prefix:%s", "PIN_Entry_Currency_Symbol:%s",
     "PIN_Entry_Amount_Suffix:%s", "PIN_Entry_Amount_Line:Currency_symbol_position",
     "PIN_Entry_Amount_Line:Thousands_Separator", "PIN_Entry_Amount_Line:Decimal_Separator",
     "PIN_Entry_Amount_Line:Justify"},
};

const char *config_string(dictionary *ini, const char *key)
{
    return ini != nullptr ? iniparser_getstring(ini, key, nullptr) : nullptr;
}

/* A separator value is exactly one character. */
enum SeparatorRead { SEPARATOR_MISSING, SEPARATOR_OK, SEPARATOR_BAD };

SeparatorRead read_separator(dictionary *ini, const char *key, std::string *out)
{
    const char *value = config_string(ini, key);
    if (value == nullptr)
        return SEPARATOR_MISSING;
    if (get_char_num(value) != 1) {
        *out = value; /* for the caller's log line */
        return SEPARATOR_BAD;
    }
    *out = value;
    return SEPARATOR_OK;
}

/* The separators an entry uses: thousands none unless configured, decimal
 * "." unless configured; a bad decimal value leaves none (the formatting then
 * falls back to "."). */
struct Separators {
    std::string decimal = ".";
    std::string thousands;
};

Separators entry_separators(void)
{
    static const char name[] = "init_print_str";
    Separators s;
    dictionary *ini = config_load(DYNAMIC_CFG);
    if (ini == nullptr) {
        VQX_LOG("%s%s: Error opening config file.\n", name);
        VQX_LOG("%sdecimalSeparator defaulted to <.>, thousandsSeparator is empty.\n");
        return s;
    }
    std::string value;
    switch (read_separator(ini, "Num_Entry_Justifications:Thousands_Separator", &value)) {
    case SEPARATOR_OK:
        s.thousands = value;
        break;
    case SEPARATOR_BAD:
        VQX_LOG("%s%s: Bad configuration for Num_Entry_Justifications:Thousands_Separator: "
                "%s.\n",
                name, value.c_str());
        break;
    case SEPARATOR_MISSING:
        break;
    }
    switch (read_separator(ini, "Num_Entry_Justifications:Decimal_Separator", &value)) {
    case SEPARATOR_OK:
        s.decimal = value;
        break;
    case SEPARATOR_BAD:
        VQX_LOG("%s%s: Bad configuration for Num_Entry_Justifications:Decimal_Separator: %s.\n",
                name, value.c_str());
        s.decimal.clear();
        break;
    case SEPARATOR_MISSING:
        break;
    }
    iniparser_freedict(ini);
    return s;
}

/* The decimal separator of the result text: "." unless configured. */
std::string result_decimal_separator(void)
{
    static const char name[] = "prepareDottedNumeralForReturn";
    dictionary *ini = config_load(DYNAMIC_CFG);
    if (ini == nullptr) {
        VQX_LOG("%s%s: Error opening config file; using default decimal separator (.).\n", name);
        return ".";
    }
    std::string value;
    SeparatorRead r = read_separator(ini, "Num_Entry_Justifications:Decimal_Separator", &value);
    iniparser_freedict(ini);
    if (r == SEPARATOR_BAD)
        VQX_LOG("%s%s: Bad configuration for Num_Entry_Justifications:Decimal_Separator: %s; "
                "using default (.).\n",
                name, value.c_str());
    return r == SEPARATOR_OK ? value : ".";
}

/* ---- amounts ---- */

/* The 12 digits of 6 BCD bytes; false when a nibble is not a digit. */
bool bcd_digits(const uint8_t *amount, char (&digits)[AMOUNT_DIGITS + 1])
{
    for (int i = 0; i < AMOUNT_DIGITS / 2; i++) {
        const int hi = amount[i] >> 4, lo = amount[i] & 0x0F;
        if (hi > 9 || lo > 9)
            return false;
        digits[2 * i] = (char)('0' + hi);
        digits[2 * i + 1] = (char)('0' + lo);
    }
    digits[AMOUNT_DIGITS] = '\0';
    return true;
}

/* Digit text to 6 BCD bytes, the last 12 digits, zero-padded on the left;
 * false when the text holds something other than digits. */
bool formatBCDAmount(const char *digits, uint8_t (&amount)[AMOUNT_DIGITS / 2])
{
    size_t n = strlen(digits);
    const char *from = n > AMOUNT_DIGITS ? digits + n - AMOUNT_DIGITS : digits;
    char padded[AMOUNT_DIGITS + 1];
    const size_t used = strlen(from);
    memset(padded, '0', AMOUNT_DIGITS - used);
    memcpy(padded + AMOUNT_DIGITS - used, from, used + 1);
    for (int i = 0; i < AMOUNT_DIGITS; i++)
        if (padded[i] < '0' || padded[i] > '9')
            return false;
    for (int i = 0; i < AMOUNT_DIGITS / 2; i++)
        amount[i] = (uint8_t)(((padded[2 * i] - '0') << 4) | (padded[2 * i + 1] - '0'));
    return true;
}

/* Digits with a thousands separator after every third digit from the right,
 * never in front of the first. */
std::string addThousandsSeparator(const std::string &digits, const std::string &separator)
{
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; i++) {
        if (i > 0 && (n - i) % 3 == 0)
            out += separator;
        out += digits[i];
    }
    return out;
}

/* The pound sign in the configured text encoding. */
const char *pound_sign(void)
{
    return character_encoding == 1 ? "\xC2\xA3" : "\xA3";
}

/* With UTF-8 texts, every byte of a currency symbol that is not part of a
 * valid UTF-8 sequence becomes the UTF-8 form of the same code point. */
std::string symbol_as_text(const std::string &symbol)
{
    if (character_encoding != 1)
        return symbol;
    mstr s{MSTR_CONST, 0, 0, const_cast<char *>(symbol.c_str())};
    std::string out;
    uint32_t at = 0;
    while (at < symbol.size()) {
        int32_t cp = utf8_get(&s, at);
        if (cp >= 0) {
            const int size = utf8_size(cp);
            out.append(symbol, at, (size_t)size);
            at += (uint32_t)size;
            continue;
        }
        const uint8_t byte = (uint8_t)symbol[at];
        VQX_LOG("%sReplacing: %02X\n", byte);
        out += (char)(0xC0 | (byte >> 6));
        out += (char)(0x80 | (byte & 0x3F));
        at++;
    }
    return out;
}

/* The value of a per-currency key (format filled with the currency key),
 * with the key written into key. */
const char *currency_value(dictionary *ini, const char *format, const char *currency,
                           char (&key)[96])
{
    snprintf(key, sizeof key, format, currency);
    return config_string(ini, key);
}

/* A prefix or suffix of 1 to 4 characters; "" (logged) otherwise. */
std::string read_affix(dictionary *ini, const char *format, const char *currency,
                       const char *bad_format)
{
    char key[96];
    const char *value = currency_value(ini, format, currency, key);
    if (value == nullptr)
        return "";
    const int chars = get_char_num(value);
    if (chars < 1 || chars > 4) {
        VQX_LOG(bad_format, "formatAmount", key, value);
        return "";
    }
    return value;
}

/* The currency symbol in the display's text encoding: even-length
 * hexadecimal text of at most 16 digits decoding to 1 to 4 characters without
 * a zero byte; "" (logged) otherwise. */
std::string read_symbol(dictionary *ini, const char *format, const char *currency)
{
    char key[96];
    const char *value = currency_value(ini, format, currency, key);
    if (value == nullptr)
        return "";
    const size_t n = strlen(value);
    uint8_t bytes[8];
    bool ok = n > 0 && n % 2 == 0 && n <= 16 && FromHEX(bytes, value) == (int)(n / 2) &&
              memchr(bytes, 0, n / 2) == nullptr;
    std::string symbol = ok ? symbol_as_text(std::string((const char *)bytes, n / 2)) : "";
    if (ok) {
        const int chars = get_char_num(symbol.c_str());
        ok = chars >= 1 && chars <= 4;
    }
    if (!ok) {
        VQX_LOG("%s%s: Bad configuration for %s : %s.\n", "formatAmount", key, value);
        return "";
    }
    return symbol;
}

/* The separator of a family's key: fallback when missing, bad or empty
 * (logged when bad). */
std::string family_separator(dictionary *ini, const char *key, const char *fallback)
{
    std::string value;
    switch (read_separator(ini, key, &value)) {
    case SEPARATOR_OK:
        return value;
    case SEPARATOR_BAD:
        VQX_LOG("%s%s: Bad configuration for %s: %s.\n", "formatAmount", key, value.c_str());
        break;
    case SEPARATOR_MISSING:
        break;
    }
    return fallback;
}

int format_failed(int result)
{
    VQX_LOG("%s%s: error = %d\n", "formatAmount", result);
    return result;
}

/* The fixed text of the PIN-entry family without its file: the pound sign
 * and the plain amount. */
int fixed_pin_amount(mstr *out, const uint8_t *amount, int decimals)
{
    mstr plain = {MSTR_HEAP, 0, 0, nullptr};
    int rc = addSeparators(&plain, amount, decimals, ".", "");
    if (rc == 0) {
        std::string text = std::string(pound_sign()) + mstr_get(&plain);
        rc = mstr_strcpy(out, text.c_str()) == 0 ? mstr_length(out) : -2;
    } else {
        VQX_LOG("%s%s: Error formatting the amount.\n", "formatAmount");
        rc = -3;
    }
    mstr_destroy(&plain);
    return format_failed(rc);
}

/* ---- prompt lines ---- */

/* Whether prompts.txt points at the accessory-data prompts: a line naming a
 * file ("File" and ':') whose text after the colon holds a '$' followed by
 * "acc-data-prompts". */
bool prompts_file_refused(void)
{
    FILE *f = vqx_fopen(PROMPTS_FILE, "re");
    if (f == nullptr)
        return false;
    bool refused = false;
    char buffer[1024];
    while (!refused && fgets(buffer, sizeof buffer, f) != nullptr) {
        if (strstr(buffer, "File") == nullptr)
            continue;
        const char *colon = strchr(buffer, ':');
        if (colon == nullptr)
            continue;
        std::string after(colon + 1, strnlen(colon + 1, FILE_LINE_MAX));
        size_t dollar = after.find('$');
        refused = dollar != std::string::npos &&
                  after.find("acc-data-prompts", dollar + 1) != std::string::npos;
    }
    fclose(f);
    return refused;
}

/* Reads prompt index (1 = the first line) of the prompt file into out (at most
 * 255 characters, ended at the first CR or LF). 0, or -1 (logged). */
int get_lcd_line(const char *path, int index, std::string *out)
{
    static const char name[] = "get_lcd_line";
    FILE *f = vqx_fopen(path, "re");
    if (f == nullptr) {
        VQX_LOG("%s%s: Failed to open prompts file. Cannot read LCD display strings.\n", name);
        return -1;
    }
    int rc = -1;
    char *line = nullptr;
    size_t capacity = 0;
    int at = 0;
    ssize_t n = 0;
    while (at < index && (n = getline(&line, &capacity, f)) >= 0)
        at++;
    if (at == index) {
        std::string text(line, (size_t)n);
        text = text.substr(0, text.find_first_of("\r\n"));
        *out = text.substr(0, LINE_MAX_CHARS);
        rc = 0;
    } else if (ferror(f)) {
        VQX_LOG("%s%s: Failed to read prompts file. Failed to read LCD display string.\n", name);
    } else {
        VQX_LOG("%s%s: Required prompt not present. Failed to read LCD display string.\n", name);
    }
    free(line);
    if (fclose(f) != 0)
        VQX_LOG("%s%s: Failed to close prompts file.\n", name);
    return rc;
}

/* Measures a marked-up line in the display's text encoding: its width, or -1. */
int64_t line_width(const char *text, int utf8)
{
    uint32_t width = 0, height = 0;
    if (fontman_get_dimensions(text, nullptr, utf8, &width, &height) < 0)
        return -1;
    return width;
}

/* Builds prompt line number (1..3) from prompt index into entry.line. 0, -1
 * (prompt not read, line too wide) or -3 (not measured). */
int checkUpdateLineContent(int number, int index, const char *prompt_path, const char *amount_text,
                           int amount_line)
{
    static const char name[] = "checkUpdateLineContent";
    std::string prompt;
    if (index != 0 && get_lcd_line(prompt_path, index, &prompt) != 0) {
        VQX_LOG("%s%s: Failed to get prompt message for line %d.\n", name, number);
        return -1;
    }
    const bool with_amount = number == amount_line && amount_text != nullptr && *amount_text;
    /* The amount follows its prompt after one space ("Enter amount £1.00"),
     * unless the prompt or the amount text brings its own; without a prompt
     * the amount stands alone. */
    const bool spaced = prompt.empty() || prompt.ends_with(' ') || amount_text == nullptr ||
                        amount_text[0] == ' ';
    std::string text = with_amount ? prompt + (spaced ? "" : " ") + amount_text : prompt;
    mstr line = {MSTR_HEAP, 0, 0, nullptr};
    int rc = mstr_strcpy(&line, text.c_str()) == 0 &&
                     alignLine(&line, number,
                               with_amount ? AMOUNT_NUMERIC_ENTRY_AMOUNT : AMOUNT_NUMERIC_ENTRY) == 0
                 ? 0
                 : -1;
    if (rc == 0 && mstr_length(&line) > LINE_MAX_CHARS)
        rc = -1;
    if (rc != 0) {
        VQX_LOG("%s%s: Not enough room to add the message. Needed %d, available %d.\n", name,
                (int)text.size(), LINE_MAX_CHARS);
        mstr_destroy(&line);
        return -1;
    }
    const int64_t width = line_width(mstr_get(&line), character_encoding == 1);
    if (width < 0) {
        mstr_destroy(&line);
        return -3;
    }
    if (width > Environment.screen_width) {
        VQX_LOG("%s%s: Not enough room to add the message. Needed %d, available %d.\n", name,
                (int)width, (int)Environment.screen_width);
        mstr_destroy(&line);
        return -1;
    }
    snprintf(entry.line[number - 1], sizeof entry.line[0], "%s", mstr_get(&line));
    mstr_destroy(&line);
    return 0;
}

/* ---- the entry line ---- */

/* Line 4 from the raw digits. */
void format_line4(const EntryField &f)
{
    static const char name[] = "format_line4";
    char *line4 = entry.line[3];
    line4[0] = '\0';
    if (f.max_integer_digits == 0 && f.decimals == 0 && entry.raw[0] == '\0')
        return;
    WipedString shown;
    if (f.prompt_file == 1) {
        shown = entry.raw;
    } else if (f.prompt_file == 0) {
        if (f.decimals > 0) {
            uint8_t amount[AMOUNT_DIGITS / 2];
            mstr text = {MSTR_HEAP, 0, 0, nullptr};
            int n = -1;
            if (formatBCDAmount(entry.raw, amount))
                n = formatAmount(&text, amount, f.currency_code, f.decimals,
                                 AMOUNT_NUMERIC_ENTRY);
            if (n > 0)
                snprintf(entry.dotted, sizeof entry.dotted, "%s", mstr_get(&text));
            mstr_destroy(&text);
            if (n <= 0) {
                VQX_LOG("%s%s: Could not format amount line.\n", name);
                return;
            }
            shown = entry.dotted;
        } else {
            shown = entry.raw;
        }
    } else {
        VQX_LOG("%s%s: Unknown prompts file: %d.\n", name, f.prompt_file);
        return;
    }
    mstr line = {MSTR_HEAP, 0, 0, nullptr};
    if (mstr_strcpy(&line, shown.c_str()) == 0 && alignLine(&line, 4, AMOUNT_NUMERIC_ENTRY) == 0)
        snprintf(line4, sizeof entry.line[0], "%s", mstr_get(&line));
    mstr_destroy(&line);
}

/* Formats line 4 and draws the four lines. */
void print_to_lcd(const EntryField &f)
{
    format_line4(f);
    WipedString screen = WipedString(entry.line[0]) + "\n" + entry.line[1] + "\n" +
                         entry.line[2] + "\n" + entry.line[3];
    print_string(screen.c_str());
}

/* The result text with decimals: the raw digits with the configured decimal
 * separator and no thousands separator. */
std::string prepareDottedNumeralForReturn(const EntryField &f)
{
    uint8_t amount[AMOUNT_DIGITS / 2];
    if (!formatBCDAmount(entry.raw, amount))
        return "";
    mstr text = {MSTR_HEAP, 0, 0, nullptr};
    std::string out;
    if (addSeparators(&text, amount, f.decimals, result_decimal_separator().c_str(), "") == 0 &&
        get_char_num(mstr_get(&text)) <= DOTTED_MAX)
        out = mstr_get(&text);
    mstr_destroy(&text);
    return out;
}

/* The longest result text the field can give, in bytes. */
int largest_result(const EntryField &f, const std::string &decimal_separator)
{
    if (f.decimals == 0) /* an unbounded field takes one digit */
        return std::max({f.length, 1, (int)strlen(entry.raw)});
    const std::string separator = decimal_separator.empty() ? "." : decimal_separator;
    return std::max(f.length, f.decimals + 1) + (int)separator.size();
}

/* Shortens the field until its longest result text fits result_size bytes
 * with the NUL, so the entry never takes a number it cannot return. False when
 * not even the shortest field fits (or the number to edit is already longer). */
bool fit_to_result(EntryField &f, const std::string &decimal_separator, int result_size)
{
    static const char name[] = "get_numeric_entry";
    const int largest = largest_result(f, decimal_separator);
    if (largest < result_size)
        return true;
    VQX_LOG("%s%s: Result field too small; needed %d, available %d.\n", name, largest + 1,
            result_size);
    while (f.length > 1 && largest_result(f, decimal_separator) >= result_size)
        f.length--;
    if (largest_result(f, decimal_separator) >= result_size)
        return false;
    VQX_LOG("%s%s: Field limited to %d digits.\n", name, f.length);
    return true;
}

/* Raw digits from the number to edit. */
void take_number_to_edit(const char *number, const Separators &s)
{
    static const char name[] = "get_numeric_entry";
    if (number == nullptr)
        return;
    WipedString raw;
    if (!s.decimal.empty() && strstr(number, s.decimal.c_str()) != nullptr) {
        WipedString text = number;
        for (const std::string &sep : {s.decimal, s.thousands}) {
            if (sep.empty())
                continue;
            for (size_t at; (at = text.find(sep.c_str(), 0, sep.size())) != WipedString::npos;)
                text.erase(at, sep.size());
        }
        raw = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    } else {
        raw = number;
    }
    if (raw.size() > LINE_MAX_CHARS) {
        VQX_LOG("%s%s: Not enough room to copy amount; needed %d, available %d.\n", name,
                (int)raw.size(), LINE_MAX_CHARS);
        return;
    }
    snprintf(entry.raw, sizeof entry.raw, "%s", raw.c_str());
}

/* Applies one digit key; true when it filled the field and the entry ends by
 * itself. */
bool type_digit(const EntryField &f, char digit, bool auto_end)
{
    const int n = (int)strlen(entry.raw);
    if (n < f.length) {
        if (f.decimals > 0 && strcmp(entry.raw, "0") == 0) {
            if (digit != '0')
                entry.raw[0] = digit; /* 0.07, never 0.007 */
            return false;
        }
        entry.raw[n] = digit;
        entry.raw[n + 1] = '\0';
        return auto_end && n + 1 == f.length;
    }
    if (n == 0 && f.length == 0) {
        entry.raw[0] = digit;
        entry.raw[1] = '\0';
        return auto_end;
    }
    return false;
}

/* The wait codes of the entry. */
const int32_t kEntryEvents[] = {
    WAIT_KEY_1,     WAIT_KEY_1 + 1, WAIT_KEY_1 + 2, WAIT_KEY_1 + 3, WAIT_KEY_1 + 4,
    WAIT_KEY_1 + 5, WAIT_KEY_1 + 6, WAIT_KEY_1 + 7, WAIT_KEY_9,     WAIT_KEY_CANCEL,
    WAIT_KEY_CLEAR, WAIT_KEY_0,     WAIT_KEY_ENTER, WAIT_TIMEOUT,
};

/* Takes the result at Enter: its length; -1 while fewer than min_digits
 * digits were typed (the entry goes on). */
int take_result(const EntryField &f, int min_digits, char *result, int result_size)
{
    if ((int)strlen(entry.raw) < min_digits) {
        VQX_LOG("%sENT_KEY Ignored\n");
        return -1;
    }
    memset(result, 0, (size_t)result_size);
    const WipedString text =
        f.decimals > 0 ? WipedString(prepareDottedNumeralForReturn(f).c_str()) : WipedString(entry.raw);
    if ((int)text.size() >= result_size) {
        VQX_LOG("%s%s: Failed to take amount, buffer overflow; needed: %d, available %d\n.",
                "amount_entry", (int)text.size() + 1, result_size);
        return 0;
    }
    memcpy(result, text.c_str(), text.size());
    return (int)text.size();
}

/* Waits for keys until the entry ends: the result's length, or 0. */
int run_entry(const EntryField &f, int min_digits, bool auto_end, char *result, int result_size)
{
    static const char name[] = "get_numeric_entry";
    bool enter_now = false;
    for (;;) {
        int code = WAIT_KEY_ENTER;
        if (!enter_now) {
            struct timeval turn = {0, TURN_US};
            code = get_next_event_timeval(kEntryEvents,
                                          (int)(sizeof kEntryEvents / sizeof kEntryEvents[0]),
                                          &turn);
        }
        enter_now = false;
        if ((code >= WAIT_KEY_1 && code <= WAIT_KEY_9) || code == WAIT_KEY_0) {
            const char digit = code == WAIT_KEY_0 ? '0' : (char)('1' + code - WAIT_KEY_1);
            enter_now = type_digit(f, digit, auto_end);
            print_to_lcd(f);
        } else if (code == WAIT_KEY_CLEAR) {
            const size_t n = strlen(entry.raw);
            if (n > 0) {
                entry.raw[n - 1] = '\0';
                print_to_lcd(f);
            }
        } else if (code == WAIT_KEY_CANCEL) {
            if (entry.raw[0] == '\0')
                return 0;
            explicit_bzero(entry.raw, sizeof entry.raw);
            print_to_lcd(f);
        } else if (code == WAIT_KEY_ENTER) {
            const int n = take_result(f, min_digits, result, result_size);
            if (n >= 0)
                return n;
        } else if (code == WAIT_TIMEOUT) {
            if (CheckAbort(0) != 0)
                return 0;
        } else {
            VQX_LOG("%s%s: Unhandled event: %c.\n", name, code);
        }
    }
}

void wipe_entry(void)
{
    explicit_bzero(&entry, sizeof entry);
}

} // namespace

/* ---- amount formatting ---- */

int addSeparators(mstr *out, const uint8_t *amount, int decimals, const char *decimal_separator,
                  const char *thousands_separator)
{
    static const char name[] = "addSeparators";
    if (decimal_separator == nullptr || *decimal_separator == '\0') {
        VQX_LOG("%s%s: NULL or empty decimal separator - fallback to default.\n", name);
        decimal_separator = ".";
    }
    char all[AMOUNT_DIGITS + 1];
    if (amount == nullptr || decimals < 0 || decimals > AMOUNT_DIGITS || !bcd_digits(amount, all))
        return -1;
    const std::string thousands = thousands_separator != nullptr ? thousands_separator : "";
    std::string digits = all + std::min(strspn(all, "0"), (size_t)AMOUNT_DIGITS);
    const int d = decimals;
    const int n = (int)digits.size();
    std::string text;
    if (d >= 1 && n <= d) {
        text = "0";
        text += decimal_separator;
        text.append((size_t)(d - n), '0');
        text += digits;
    } else {
        const std::string integer = digits.substr(0, (size_t)(n - d));
        const std::string grouped = addThousandsSeparator(integer, thousands);
        if (get_char_num(grouped.c_str()) > GROUPED_MAX) {
            VQX_LOG("%s%s: Not enough room to copy ineger part; needed %d, available %d.\n", name,
                    get_char_num(grouped.c_str()), GROUPED_MAX);
            return -1;
        }
        text = grouped;
        if (d >= 1) {
            text += decimal_separator;
            text += digits.substr((size_t)(n - d));
        }
    }
    return mstr_strcpy(out, text.c_str()) == 0 ? 0 : -1;
}

int formatAmount(mstr *out, const uint8_t *amount, const uint8_t *currency, int decimals,
                 int type)
{
    static const char name[] = "formatAmount";
    if (type < AMOUNT_PRESENT_CARD || type > AMOUNT_PIN_ENTRY) {
        VQX_LOG("%s%s: Unknown parameter file: %d\n", name, type);
        return -2;
    }
    const AmountFamily &family = kFamilies[type - 1];
    dictionary *own = config_load(family.file);
    if (own == nullptr) {
        if (type == AMOUNT_PIN_ENTRY)
            return fixed_pin_amount(out, amount, decimals);
        VQX_LOG("%s%s: SYSTEM ERROR\n", name);
        return format_failed(-3);
    }
    const bool shared = strcmp(family.file, DYNAMIC_CFG) == 0;
    dictionary *dynamic = shared ? own : config_load(DYNAMIC_CFG);
    int rc = 0;
    char hex[8] = "";
    if (dynamic == nullptr) {
        VQX_LOG("%s%s: SYSTEM ERROR\n", name);
        rc = -3;
    } else if (currency == nullptr || ToHEX(hex, sizeof hex, currency, 2) != 4) {
        VQX_LOG("%s%s: Wrong currency code length: %s.\n", name, hex);
        rc = -2;
    }
    if (rc == 0) {
        const char *key = hex + 1;
        const std::string prefix =
            read_affix(own, family.prefix, key, "%s%s: Bad configuration for %s : %s.\n");
        const std::string suffix =
            read_affix(own, family.suffix, key, "%s%s: Bad configuration for: %s : %s.\n");
        const std::string symbol = read_symbol(own, family.symbol, key);
        const char *position = config_string(dynamic, family.position);
        const bool after = position != nullptr && strcmp(position, "after") == 0;
        const std::string thousands = family_separator(dynamic, family.thousands, "");
        const std::string decimal = family_separator(dynamic, family.decimal, ".");

        mstr digits = {MSTR_HEAP, 0, 0, nullptr};
        if (addSeparators(&digits, amount, decimals, decimal.c_str(), thousands.c_str()) != 0) {
            VQX_LOG("%s%s: Error formatting the amount.\n", name);
            rc = -3;
        } else {
            std::string text = prefix + (after ? "" : symbol) + mstr_get(&digits) +
                               (after ? symbol : "") + suffix;
            if (mstr_strcpy(out, text.c_str()) != 0) {
                VQX_LOG("%s%s: Not enough room for the amount; needed %d, available %d.\n", name,
                        (int)text.size(), mstr_capacity(out));
                rc = -2;
            } else {
                rc = mstr_length(out);
            }
        }
        mstr_destroy(&digits);
    }
    if (!shared && dynamic != nullptr)
        iniparser_freedict(dynamic);
    iniparser_freedict(own);
    return rc < 0 ? format_failed(rc) : rc;
}

int alignLine(mstr *text, int line, int type)
{
    static const char name[] = "alignLine";
    if (type < AMOUNT_PRESENT_CARD || type > AMOUNT_PIN_ENTRY) {
        VQX_LOG("%s%s: Unknown config type (%d) for line %d justification.\n", name, type, line);
        return -1;
    }
    char key[96];
    snprintf(key, sizeof key, kFamilies[type - 1].justify, line);
    std::string value;
    dictionary *ini = config_load(DYNAMIC_CFG);
    if (const char *v = config_string(ini, key); v != nullptr) {
        char copy[64];
        snprintf(copy, sizeof copy, "%s", v);
        value = trim_whitespace(copy);
        if (value != "right" && value != "full" && value != "left" && value != "centre") {
            VQX_LOG("%s%s: bad configuration for %s: %s\n", name, key, v);
            value.clear();
        }
    }
    if (ini != nullptr)
        iniparser_freedict(ini);
    if (value.empty()) {
        switch (type) {
        case AMOUNT_PRESENT_CARD:
            value = "centre";
            break;
        case AMOUNT_NUMERIC_ENTRY:
            value = line == 4 ? "right" : "none";
            break;
        default:
            value = "right";
            break;
        }
    }
    mstr justified = {MSTR_HEAP, 0, 0, nullptr};
    int rc = mstr_assign(&justified, text);
    if (rc == 0 && value != "none")
        rc = mstr_strip(&justified, 1, 1) < 0 ? -1 : 0;
    if (rc == 0)
        rc = mstr_insert_cstr(&justified, 0, ("\x02" + value + "\x03").c_str());
    if (rc == 0)
        rc = mstr_assign(text, &justified);
    mstr_destroy(&justified);
    return rc == 0 ? 0 : -1;
}

/* ---- the entry ---- */

int get_numeric_entry(int prompt1, int prompt2, int prompt3, int max_integer_digits,
                      int decimals, const char *number_to_edit, char *result, int result_size,
                      int min_digits, int prompt_file, int auto_end, const char *amount_text,
                      int amount_line, const uint8_t *currency_code)
{
    static const char name[] = "get_numeric_entry";
    if (prompt_file != 0 && prompt_file != 1) {
        VQX_LOG("%s%s: Invalid file requested.\n", name);
        return -1;
    }
    if (prompt_file == 0 && prompts_file_refused()) {
        VQX_LOG("%s%s: Invalid file requested.\n", name);
        return -1;
    }
    const char *prompt_path = prompt_file == 1 ? ACC_DATA_PROMPTS_FILE : PROMPTS_FILE;
    if (result == nullptr || result_size <= 0 || max_integer_digits < 0 || decimals < 0) {
        VQX_LOG("%s%s: Invalid arguments.\n", name);
        return -2;
    }

    std::string zeros((size_t)std::min(max_integer_digits, LINE_MAX_CHARS), '0');
    if (decimals > 0) {
        zeros += '.';
        zeros.append((size_t)std::min(decimals, LINE_MAX_CHARS), '0');
    }
    const int64_t width = line_width(zeros.c_str(), 1);
    if (width < 0) {
        VQX_LOG("%sError: couldn't get string width\n");
        return -3;
    }
    if (width > Environment.screen_width)
        VQX_LOG("%sNumber of characters (%d + %d) exceed display possibilities (%d > %d), and "
                "might produce display errors!\n",
                max_integer_digits, decimals, (int)width, (int)Environment.screen_width);

    wipe_entry();
    const int prompts[3] = {prompt1, prompt2, prompt3};
    for (int i = 0; i < 3; i++) {
        int rc = checkUpdateLineContent(i + 1, prompts[i], prompt_path, amount_text, amount_line);
        if (rc != 0) {
            VQX_LOG("%s%s: Could not prepare line%d (index = %d)\n", name, i + 1, prompts[i]);
            wipe_entry();
            return rc;
        }
    }

    if (init_events(0) != 0) {
        VQX_LOG("%s%s: Failed to initialize event listeners.\n", name);
        event_exit();
        wipe_entry();
        return -3;
    }
    const Separators separators = entry_separators();
    take_number_to_edit(number_to_edit, separators);

    EntryField field;
    field.max_integer_digits = max_integer_digits & 0xFF;
    field.decimals = decimals & 0xFF;
    field.length = std::min(field.max_integer_digits + field.decimals, LINE_MAX_CHARS);
    if (field.decimals > 0 && field.length > AMOUNT_DIGITS) {
        VQX_LOG("%s%s: Field limited to %d digits.\n", name, AMOUNT_DIGITS);
        field.length = AMOUNT_DIGITS;
    }
    field.prompt_file = prompt_file;
    static const uint8_t no_currency[2] = {0, 0};
    field.currency_code = currency_code != nullptr ? currency_code : no_currency;

    int rc = 0;
    memset(result, 0, (size_t)result_size);
    if (!fit_to_result(field, separators.decimal, result_size)) {
        rc = -2;
    } else {
        print_to_lcd(field);
        rc = run_entry(field, min_digits & 0xFF, (auto_end & 0xFF) != 0, result, result_size);
    }
    wipe_entry();
    if (event_exit() != 0) {
        VQX_LOG("%s%s: Failed to stop event listeners.\n", name);
        return -3;
    }
    return rc;
}

int numeric_entry_buffers_wiped(void)
{
    const unsigned char *p = (const unsigned char *)&entry;
    for (size_t i = 0; i < sizeof entry; i++)
        if (p[i] != 0)
            return 0;
    return 1;
}
