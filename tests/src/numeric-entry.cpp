// Numeric and amount entry: amounts formatted by key family and currency
// (separators, symbols in either text encoding, prefixes and suffixes, missing
// files), line justification by configuration, and the entry screen driven by
// key sequences on the simulated keypad -- the digits typed, the entry line
// shown and the result returned -- with its errors before any key is read, the
// host's abort or a stop signal, and the module's buffers wiped afterwards.
#include "src/numeric-entry.h"

#include "helper_key_script.h"
#include "helper_memory_host.h"
#include "helpers.h"
#include "platform/display_dev.h"
#include "platform/device.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The absolute path the code under test opens. put() writes it below the temporary root, so a test
// that doesn't put the file runs without it.
const char DYNAMIC[] = "/home/zazu-zavu/VQX-Dynamic.cfg";

// The separators and justifications of a terminal with grouped amounts.
const char kDynamicGrouped[] = "[Num_Entry_Justifications]\n"
                               "Thousands_Separator = ,\n"
                               "Decimal_Separator = .\n";

// Currency texts of the numeric-entry family: pound sign for 826, a euro
// prefix for 978.
const char kNumericCurrencies[] = "[Num_Entry_Currency_Symbol]\n"
                                  "826 = A3\n"
                                  "[Num_Entry_Amount_Prefix]\n"
                                  "978 = EUR:\n";

// Currency codes are two BCD bytes with a leading zero digit, while the configuration keys have
// three digits: 08 26 is looked up as "826" and 09 78 as "978".
const uint8_t GBP[2] = {0x08, 0x26};
const uint8_t EUR[2] = {0x09, 0x78};

// Gives each test its own root directory, so configuration written by one test can't reach the
// next. A file is missing until put() writes it, which is how the cases with a null configuration
// work.
class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        // A global that the formatting reads. Cases set it to 1 for UTF-8, so it goes back to the
        // single-byte encoding before each test.
        character_encoding = 0;
    }
    void put(const std::string &path, const std::string &content)
    {
        // A failed ASSERT leaves only this helper: the test is marked as failed but its body goes
        // on, so later mismatches may just follow from the file that was not written.
        ASSERT_TRUE(write_file(root_.path() + path, content));
    }
    SimRoot root_;
};

// ---- formatAmount ----

struct FormatCase {
    // Becomes the end of the test's name through the lambda at the end of the table, so it must be
    // unique there and hold only letters, digits and underscores.
    const char *name;
    const char *dynamic;  // VQX-Dynamic.cfg, nullptr: missing
    const char *numeric;  // numeric-entry.cfg, nullptr: missing
    const char *amount;   // 6 bytes BCD in hex
    // Two BCD bytes, such as GBP above. They select the line in the symbol, prefix and suffix
    // sections.
    const uint8_t *currency;
    // How many of the amount's digits stand after the decimal separator; 0 leaves the separator
    // out. Twelve is the limit, as six BCD bytes hold no more digits: 12 gives "0.123456789012"
    // and 13 is an error.
    int decimals;
    // Chooses the key family: 1 reads the Present_Card_Entry sections, 2 and 3 the Num_Entry ones,
    // 4 the PIN_Entry ones. Values on either side, 0 and 5, give -2.
    int type;
    // 0 writes the pound sign as the byte A3, 1 as the UTF-8 pair C2 A3, which makes the length
    // one byte longer.
    uint8_t encoding;
    int result;         // the length, or the error
    const char *text;   // the text on success
    const char *logged; // a line the formatting logs, or nullptr
};

// Puts the table's parameter on top of the Files fixture, so every row runs as a test of its own
// with a fresh root.
class Format : public Files, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Format, AmountText)
{
    const FormatCase &c = GetParam();
    if (c.dynamic)
        put(DYNAMIC, c.dynamic);
    if (c.numeric)
        put(NUMERIC_ENTRY_CFG, c.numeric);
    character_encoding = c.encoding;
    mstr out = {MSTR_HEAP, 0, 0, nullptr};
    // The output starts with a text in it, so a row passes only if formatting replaces the old
    // content and doesn't append to it.
    ASSERT_EQ(mstr_strcpy(&out, "old"), 0);
    LogCapture log;
    std::vector<uint8_t> amount = hex_bytes(c.amount);
    EXPECT_EQ(formatAmount(&out, amount.data(), c.currency, c.decimals, c.type), c.result);
    // Error rows carry a null text, and building a std::string from a null pointer is undefined,
    // so the comparison is made for positive lengths only.
    if (c.result > 0) {
        EXPECT_EQ(std::string(mstr_get(&out)), std::string(c.text));
    }
    if (c.logged) {
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    // The string lives on the heap and has no destructor to free it. The checks above are EXPECTs,
    // which carry on after a failure, so this line is still reached.
    mstr_destroy(&out);
}

// Separators are the reverse of the numeric family's, and a symbol and a suffix are both set.
// 123456 with two decimals becomes the pound byte, "1.234,56" and "GBP": 1 + 8 + 3 = 12 bytes.
const char kPin[] = "[PIN_Entry_Currency_Symbol]\n826 = A3\n"
                    "[PIN_Entry_Amount_Suffix]\n826 = GBP\n"
                    "[PIN_Entry_Amount_Line]\nThousands_Separator = .\nDecimal_Separator = ,\n";
// Symbols are written as hex, so 4C is the letter L, while prefixes are plain text. With the
// symbol placed after the number, 250 gives "Pay2.50L". No separators are set here, so the decimal
// point is the default one.
const char kCard[] = "[Present_Card_Entry_Amount_Prefix]\n826 = Pay\n"
                     "[Present_Card_Entry_Amount_Line]\nCurrency_symbol_position = after\n"
                     "[Present_Card_Entry_Currency_Symbol]\n826 = 4C\n";
// Sets no decimal separator, so the row using it also shows that "." is the default when the key
// is absent.
const char kAfter[] = "[Num_Entry_Justifications]\nThousands_Separator = ,\n"
                      "Currency_symbol_position = after\n";
// A separator must be a single character. The two commas are logged and dropped, which leaves the
// amount without grouping: "1234.56".
const char kBadSeparators[] = "[Num_Entry_Justifications]\nThousands_Separator = ,,\n"
                              "Decimal_Separator = \"\"\n";

// Results count bytes, not characters: the pound sign and "1,234.56" are 9 in the single-byte
// encoding and 10 in UTF-8. Literals are split after a hex escape because the escape would
// otherwise swallow following hex digits, as in "\xA3" "1". Symbols, prefixes and suffixes hold up
// to four characters; a longer one is logged and left out while the amount is still formatted.
// Zero with no decimals yields no digit at all, only the symbol. The PIN family works without its
// files, while the numeric family fails if either of its two is missing.
INSTANTIATE_TEST_SUITE_P(
    Table, Format,
    ::testing::Values(
        FormatCase{"PoundBeforeGrouped", kDynamicGrouped, kNumericCurrencies, "000000123456", GBP,
                   2, 2, 0, 9, "\xA3" "1,234.56", nullptr},
        FormatCase{"SymbolAfter", kAfter, kNumericCurrencies, "000000123456", GBP, 2, 3, 0, 9,
                   "1,234.56\xA3", nullptr},
        FormatCase{"PoundInUtf8", kDynamicGrouped, kNumericCurrencies, "000000123456", GBP, 2, 2,
                   1, 10, "\xC2\xA3" "1,234.56", "Replacing: A3\n"},
        FormatCase{"Utf8SymbolKept", kDynamicGrouped, "[Num_Entry_Currency_Symbol]\n826 = C2A3\n",
                   "000000000100", GBP, 2, 2, 1, 6, "\xC2\xA3" "1.00", nullptr},
        FormatCase{"OtherCurrencyKey", kDynamicGrouped, kNumericCurrencies, "000000000705", EUR, 2,
                   2, 0, 8, "EUR:7.05", nullptr},
        FormatCase{"FourCharacterSymbol", kDynamicGrouped,
                   "[Num_Entry_Currency_Symbol]\n826 = 41424344\n", "000000000001", GBP, 0, 2, 0,
                   5, "ABCD1", nullptr},
        FormatCase{"FiveCharacterSymbolIgnored", kDynamicGrouped,
                   "[Num_Entry_Currency_Symbol]\n826 = 4142434445\n", "000000000001", GBP, 0, 2, 0,
                   1, "1", "Bad configuration for Num_Entry_Currency_Symbol:826 : 4142434445."},
        FormatCase{"OddSymbolIgnored", kDynamicGrouped,
                   "[Num_Entry_Currency_Symbol]\n826 = A3B\n", "000000000001", GBP, 0, 2, 0, 1,
                   "1", "Bad configuration for Num_Entry_Currency_Symbol:826 : A3B."},
        FormatCase{"PrefixOfFiveIgnored", kDynamicGrouped,
                   "[Num_Entry_Amount_Prefix]\n826 = Total\n[Num_Entry_Amount_Suffix]\n826 = "
                   "only\n",
                   "000000000001", GBP, 0, 2, 0, 5, "1only",
                   "formatAmount: Bad configuration for Num_Entry_Amount_Prefix:826 : Total."},
        FormatCase{"FiveCents", kDynamicGrouped, kNumericCurrencies, "000000000005", GBP, 2, 2, 0,
                   5, "\xA3" "0.05", nullptr},
        FormatCase{"ZeroWithDecimals", kDynamicGrouped, kNumericCurrencies, "000000000000", GBP,
                   2, 2, 0, 5, "\xA3" "0.00", nullptr},
        FormatCase{"ZeroWithoutDecimalsIsEmpty", kDynamicGrouped, kNumericCurrencies,
                   "000000000000", GBP, 0, 2, 0, 1, "\xA3", nullptr},
        FormatCase{"ThreeDigitsUngrouped", kDynamicGrouped, "", "000000000999", GBP, 0, 2, 0, 3,
                   "999", nullptr},
        FormatCase{"FourDigitsGrouped", kDynamicGrouped, "", "000000001000", GBP, 0, 2, 0, 5,
                   "1,000", nullptr},
        FormatCase{"MillionsGrouped", kDynamicGrouped, "", "000001234567", GBP, 0, 2, 0, 9,
                   "1,234,567", nullptr},
        FormatCase{"TwelveDigits", kDynamicGrouped, "", "999999999999", GBP, 2, 2, 0, 16,
                   "9,999,999,999.99", nullptr},
        FormatCase{"AllDigitsDecimals", kDynamicGrouped, "", "123456789012", GBP, 12, 2, 0, 14,
                   "0.123456789012", nullptr},
        FormatCase{"BadSeparatorsFallBack", kBadSeparators, "", "000000123456", GBP, 2, 2, 0, 7,
                   "1234.56",
                   "Bad configuration for Num_Entry_Justifications:Thousands_Separator: ,,."},
        FormatCase{"PinFamily", kPin, nullptr, "000000123456", GBP, 2, 4, 0, 12,
                   "\xA3" "1.234,56GBP", nullptr},
        FormatCase{"PresentCardFamily", kCard, nullptr, "000000000250", GBP, 2, 1, 0, 8,
                   "Pay2.50L", nullptr},
        FormatCase{"PinFamilyWithoutItsFile", nullptr, nullptr, "000000123456", GBP, 2, 4, 0, 8,
                   "\xA3" "1234.56", "formatAmount: error = 8\n"},
        FormatCase{"PinFamilyWithoutItsFileInUtf8", nullptr, nullptr, "000000123456", GBP, 2, 4,
                   1, 9, "\xC2\xA3" "1234.56", nullptr},
        FormatCase{"NumericFamilyWithoutItsFile", kDynamicGrouped, nullptr, "000000000001", GBP,
                   0, 2, 0, -3, nullptr, "formatAmount: SYSTEM ERROR\n"},
        FormatCase{"NumericFamilyWithoutDynamicFile", nullptr, kNumericCurrencies,
                   "000000000001", GBP, 0, 3, 0, -3, nullptr, "formatAmount: error = -3\n"},
        FormatCase{"PresentCardWithoutFile", nullptr, nullptr, "000000000001", GBP, 0, 1, 0, -3,
                   nullptr, "formatAmount: SYSTEM ERROR\n"},
        FormatCase{"AmountNotBcd", kDynamicGrouped, "", "00000000001A", GBP, 2, 2, 0, -3, nullptr,
                   "formatAmount: Error formatting the amount.\n"},
        FormatCase{"DecimalsBeyondTheDigits", kDynamicGrouped, "", "000000000001", GBP, 13, 2, 0,
                   -3, nullptr, "formatAmount: Error formatting the amount.\n"},
        FormatCase{"UnknownFamilyBelow", kDynamicGrouped, "", "000000000001", GBP, 0, 0, 0, -2,
                   nullptr, "formatAmount: Unknown parameter file: 0\n"},
        FormatCase{"UnknownFamilyAbove", kDynamicGrouped, "", "000000000001", GBP, 0, 5, 0, -2,
                   nullptr, "formatAmount: Unknown parameter file: 5\n"}),
    [](const ::testing::TestParamInfo<FormatCase> &i) { return std::string(i.param.name); });

TEST_F(Files, FormattedAmountThatDoesNotFitIsRefused)
{
    put(DYNAMIC, kDynamicGrouped);
    put(NUMERIC_ENTRY_CFG, kNumericCurrencies);
    // Fixed storage for 8 bytes of text. A stack string can't grow as the heap one in the table
    // does, so this is how the overflow is reached.
    char block[MSTR_STACK_BYTES(8)];
    mstr out = {MSTR_STACK, 0, 8, _mstr_init_data(block, 8, MSTR_STACK)};
    std::vector<uint8_t> amount = hex_bytes("000000123456");
    // The pound byte and "1,234.56" need one byte more than the limit. The code is the same -2
    // that an unknown key family gives.
    EXPECT_EQ(formatAmount(&out, amount.data(), GBP, 2, 2), -2); // 9 bytes
    // After the refusal the output is empty: no cut-off amount is left that could be shown as a
    // valid one.
    EXPECT_STREQ(mstr_get(&out), "");
    // With three decimals the same digits become "123.456", short enough to have no thousands
    // separator: 7 bytes and the symbol fill the string exactly. It also shows that the string can
    // be used again after a refusal.
    EXPECT_EQ(formatAmount(&out, amount.data(), GBP, 3, 2), 8); // 8 bytes fit
    EXPECT_STREQ(mstr_get(&out), "\xA3" "123.456");
}

// ---- alignLine ----

struct AlignCase {
    const char *name;
    const char *dynamic;
    // Number of the screen line. The numeric family uses it to pick the key "line1" to "line4" and
    // the default; the PIN and card families have one "Justify" key for whatever line is given.
    int line;
    int type;
    // 0 also when the configured value is bad or the file is missing, since a default is used
    // then; -1 only for an unknown family.
    int result;
    // The text with its justification block in front: the byte 02, the word, the byte 03.
    const char *aligned;
};

class Align : public Files, public ::testing::WithParamInterface<AlignCase> {};

TEST_P(Align, LineGetsItsBlock)
{
    const AlignCase &c = GetParam();
    if (c.dynamic)
        put(DYNAMIC, c.dynamic);
    mstr text = {MSTR_HEAP, 0, 0, nullptr};
    // The blanks on both sides are there to show the trimming: "none" keeps them, the other
    // justifications remove them, and a refused call leaves the text untouched.
    ASSERT_EQ(mstr_strcpy(&text, " Amount "), 0);
    EXPECT_EQ(alignLine(&text, c.line, c.type), c.result);
    EXPECT_EQ(std::string(mstr_get(&text)), std::string(c.aligned));
    mstr_destroy(&text);
}

// "middle" is not an accepted word, so line2 counts as not configured. The "centre" and "full"
// entries show words that are accepted.
const char kJustified[] = "[Num_Entry_Justifications]\nline1 = left\nline2 = middle\n"
                          "line4 = centre\n"
                          "[PIN_Entry_Amount_Line]\nJustify = full\n"
                          "[Present_Card_Entry_Amount_Line]\nJustify = right\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Align,
    ::testing::Values(
        AlignCase{"PromptLineUnjustifiedByDefault", nullptr, 1, 2, 0, "\x02none\x03 Amount "},
        AlignCase{"EntryLineRightByDefault", nullptr, 4, 2, 0, "\x02right\x03" "Amount"},
        AlignCase{"AmountLineRightByDefault", nullptr, 2, 3, 0, "\x02right\x03" "Amount"},
        AlignCase{"PresentCardCentredByDefault", nullptr, 4, 1, 0, "\x02" "centre\x03" "Amount"},
        AlignCase{"PinEntryRightByDefault", nullptr, 2, 4, 0, "\x02right\x03" "Amount"},
        AlignCase{"ConfiguredPromptLine", kJustified, 1, 2, 0, "\x02left\x03" "Amount"},
        AlignCase{"ConfiguredForAmountLineToo", kJustified, 1, 3, 0, "\x02left\x03" "Amount"},
        AlignCase{"BadValueIsMissing", kJustified, 2, 2, 0, "\x02none\x03 Amount "},
        AlignCase{"ConfiguredEntryLine", kJustified, 4, 2, 0, "\x02" "centre\x03" "Amount"},
        AlignCase{"ConfiguredPinEntry", kJustified, 9, 4, 0, "\x02" "full\x03" "Amount"},
        AlignCase{"ConfiguredPresentCard", kJustified, 1, 1, 0, "\x02right\x03" "Amount"},
        AlignCase{"UnknownFamily", kJustified, 1, 5, -1, " Amount "}),
    [](const ::testing::TestParamInfo<AlignCase> &i) { return std::string(i.param.name); });

TEST_F(Files, BadJustificationIsLogged)
{
    put(DYNAMIC, kJustified);
    mstr text = {MSTR_HEAP, 0, 0, nullptr};
    ASSERT_EQ(mstr_strcpy(&text, "x"), 0);
    LogCapture log;
    // A bad value is reported in the log alone; the return value is the same as for a good one.
    EXPECT_EQ(alignLine(&text, 2, 2), 0);
    EXPECT_EQ(alignLine(&text, 1, 7), -1);
    std::string t = log.text();
    EXPECT_NE(t.find("alignLine: bad configuration for Num_Entry_Justifications:line2: middle\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("alignLine: Unknown config type (7) for line 1 justification.\n"),
              std::string::npos);
    mstr_destroy(&text);
}

// ---- the entry screen ----

struct EntryRun {
    // Length of the number returned, 0 for an entry that was ended without one, or a negative
    // error.
    int result = 0;
    std::string text;  // the result field
    std::string line4; // the entry line last drawn
    std::string log;
};

// Adds a simulated keypad, screen and host link to the files, so that get_numeric_entry can run
// from its first prompt to its return. Tests then overwrite or delete single files to change one
// condition.
class Entry : public Files {
protected:
    void SetUp() override
    {
        // The base version is hidden by this override and must run first: it checks the root
        // directory that the put() calls below write into.
        Files::SetUp();
        keypad_ = sim_keypad_install();
        fb_ = sim_framebuffer_install();
        Environment.display_present = 1;
        // Prompts are picked by line number starting at 1, with 0 for no prompt. With these three
        // lines, 2 is "Please" and 4 is out of range.
        put(PROMPTS_FILE, "Enter amount\nPlease\nThank you\n");
        put(ACC_DATA_PROMPTS_FILE, "Card number\nExpiry\n");
        put(DYNAMIC, kDynamicGrouped);
        put(NUMERIC_ENTRY_CFG, kNumericCurrencies);
    }
    void TearDown() override
    {
        // The devices are registered globally, not per fixture, so they are taken out here before
        // the next test installs its own.
        dev_unregister(FRAMEBUFFER_DEVICE);
        dev_unregister(KEYPAD_DEVICE);
    }

    // The defaults describe an amount of up to 9999.99 in a roomy result field; a test changes
    // only what it is about.
    struct Params {
        int max_integer_digits = 4;
        int decimals = 2;
        const char *number_to_edit = "";
        // Counts the terminating zero byte too. The default amount needs 4 + 1 + 2 + 1 = 8 bytes.
        int result_size = 17;
        // Enter is ignored while fewer digits than this have been typed.
        int min_digits = 1;
        // 0 takes the prompts from prompts.txt, 1 from the account-data prompts; other values are
        // refused.
        int prompt_file = 0;
        // When set, the digit that fills the field ends the entry without an Enter key.
        int auto_end = 0;
        int prompts[3] = {1, 2, 0};
    };

    // Runs the entry while the keys are pressed once it listens.
    EntryRun run(const Params &p, const std::string &keys)
    {
        // Must exist before the call below, which blocks until a key, the host or a signal ends
        // the entry. In the scripts E is Enter, X clears one digit, C cancels and ^ raises the
        // stop signal.
        KeyScript script(*keypad_, host_, keys);
        EntryRun r;
        // Eight bytes more than the entry is told about, all filled with 'z', so that a write just
        // past the field shows up in the check at the end and doesn't damage other memory.
        std::vector<char> result((size_t)p.result_size + 8, 'z');
        {
            LogCapture log;
            r.result = get_numeric_entry(p.prompts[0], p.prompts[1], p.prompts[2],
                                         p.max_integer_digits, p.decimals, p.number_to_edit,
                                         result.data(), p.result_size, p.min_digits,
                                         p.prompt_file, p.auto_end, "", 0, GBP);
            r.log = log.text();
        }
        script.ended();
        // The length search is bounded by the field size, so a result without a terminator can't
        // lead the read beyond the field.
        r.text = std::string(result.data(), strnlen(result.data(), (size_t)p.result_size));
        r.line4 = last_entry_line(r.log);
        EXPECT_EQ(result[(size_t)p.result_size], 'z') << "written past the result field";
        return r;
    }

    // The fourth line of the last screen the display logged.
    static std::string last_entry_line(const std::string &log)
    {
        // Each redraw logs a whole screen, so the search runs from the end to find the one that
        // was showing last.
        size_t at = log.rfind("bytes (");
        if (at == std::string::npos)
            return "<nothing drawn>";
        size_t end = log.find(")\n\n", at);
        // Skips the 7 characters of "bytes (" and takes what stands before the closing bracket,
        // leaving the four lines joined by newlines.
        std::string screen = log.substr(at + 7, end - at - 7);
        // The entry line is the last one, so it starts after the last newline. If the entry line
        // is empty the result is an empty string, distinct from the marker for no screen at all.
        return screen.substr(screen.rfind('\n') + 1);
    }

    MemoryHost host_;
    std::shared_ptr<SimKeypad> keypad_;
    std::shared_ptr<SimFramebuffer> fb_;
};

struct KeysCase {
    const char *name;
    int max_integer_digits;
    int decimals;
    const char *number_to_edit;
    int min_digits;
    int auto_end;
    const char *keys;
    int result;
    const char *text;
    const char *line4;
};

class EntryKeys : public Entry, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(EntryKeys, KeysGiveTheNumber)
{
    const KeysCase &c = GetParam();
    Params p;
    p.max_integer_digits = c.max_integer_digits;
    p.decimals = c.decimals;
    p.number_to_edit = c.number_to_edit;
    p.min_digits = c.min_digits;
    p.auto_end = c.auto_end;
    // The result is compared with the decimal separator but without grouping or symbol, the drawn
    // line with both, since the two texts are built for different readers.
    EntryRun r = run(p, c.keys);
    EXPECT_EQ(r.result, c.result) << r.log;
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.line4, c.line4) << r.log;
    // Has to hold however the entry ended, with Enter, by itself or cancelled, as typed digits may
    // be a card number.
    EXPECT_EQ(numeric_entry_buffers_wiped(), 1);
}

// Digits move in from the right and leading zeros don't count: with two decimals "005" is 0.05.
// The field takes integer digits plus decimals, 4 + 2 = 6, so a seventh is ignored; an amount also
// stops at 12 digits even if the field allows 14. The first cancel empties a field with digits in
// it, the next one ends the entry with 0. The currency symbol is drawn only when there are
// decimals. With auto end, the "5" of "12345" is not taken, as the fourth digit has already ended
// the entry.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryKeys,
    ::testing::Values(
        KeysCase{"Cents", 4, 2, "", 1, 0, "005E", 4, "0.05", "\x02right\x03\xA3" "0.05"},
        KeysCase{"ZeroThenSeven", 4, 2, "", 1, 0, "07E", 4, "0.07", "\x02right\x03\xA3" "0.07"},
        KeysCase{"SeventhDigitIgnored", 4, 2, "", 1, 0, "1234567E", 7, "1234.56",
                 "\x02right\x03\xA3" "1,234.56"},
        KeysCase{"ThirteenthDigitRefused", 12, 2, "", 1, 0, "1234567890123E", 13,
                 "1234567890.12", "\x02right\x03\xA3" "1,234,567,890.12"},
        KeysCase{"ClearTakesTheLastDigit", 6, 0, "", 1, 0, "123XE", 2, "12",
                 "\x02right\x03" "12"},
        KeysCase{"ClearWithoutDigits", 6, 0, "", 1, 0, "X1E", 1, "1", "\x02right\x03" "1"},
        KeysCase{"CancelClearsThenCancels", 6, 0, "", 1, 0, "12CC", 0, "", "\x02right\x03"},
        KeysCase{"TypingAfterACancel", 6, 0, "", 1, 0, "12C3E", 1, "3", "\x02right\x03" "3"},
        KeysCase{"EnterBelowTheMinimum", 6, 0, "", 3, 0, "12E3E", 3, "123",
                 "\x02right\x03" "123"},
        KeysCase{"AutoEndOnTheFourthDigit", 4, 0, "", 1, 1, "12345", 4, "1234",
                 "\x02right\x03" "1234"},
        KeysCase{"AutoEndWithDecimals", 2, 1, "", 1, 1, "123", 4, "12.3",
                 "\x02right\x03\xA3" "12.3"},
        KeysCase{"EditedNumber", 6, 2, "1,234.50", 1, 0, "E", 7, "1234.50",
                 "\x02right\x03\xA3" "1,234.50"},
        KeysCase{"EditedNumberCleared", 6, 2, "0.25", 1, 0, "XE", 4, "0.02",
                 "\x02right\x03\xA3" "0.02"},
        // The leading zeros of the number edited are no digits: the field
        // takes three more.
        KeysCase{"EditedAmountTakesMoreDigits", 2, 2, "0.05", 1, 0, "123E", 5, "51.23",
                 "\x02right\x03\xA3" "51.23"},
        KeysCase{"PlainNumberUnbounded", 0, 0, "", 1, 0, "57E", 1, "5", "\x02right\x03" "5"},
        KeysCase{"EmptyFieldEntersZero", 4, 2, "", 0, 0, "E", 4, "0.00",
                 "\x02right\x03\xA3" "0.00"}),
    [](const ::testing::TestParamInfo<KeysCase> &i) { return std::string(i.param.name); });

TEST_F(Entry, ResultUsesTheConfiguredDecimalSeparator)
{
    put(DYNAMIC, "[Num_Entry_Justifications]\nThousands_Separator = .\nDecimal_Separator = ,\n"
                 "line4 = left\n");
    Params p;
    // The number to edit is read with the same configured separators: the dot groups and is
    // dropped, the comma marks the decimals and is kept in the result.
    p.number_to_edit = "1.234,56";
    EntryRun r = run(p, "E");
    EXPECT_EQ(r.result, 7) << r.log;
    EXPECT_EQ(r.text, "1234,56");
    EXPECT_EQ(r.line4, "\x02left\x03\xA3" "1.234,56");
}

TEST_F(Entry, AccountDataPromptsShowTheDigitsAsTyped)
{
    Params p;
    // Card numbers go beyond the 12 digits an amount can hold; with the account-data prompts the
    // 16 digits are all taken and are drawn without grouping, though a thousands separator is
    // configured.
    p.max_integer_digits = 19;
    p.decimals = 0;
    p.result_size = 20;
    p.prompt_file = 1;
    p.min_digits = 12;
    EntryRun r = run(p, "4111111111111111E");
    EXPECT_EQ(r.result, 16);
    EXPECT_EQ(r.text, "4111111111111111");
    EXPECT_EQ(r.line4, "\x02right\x03" "4111111111111111");
    // This is the first screen, before any digit: 18 bytes for "Card number" with its block and
    // newline, 13 for "Expiry", 7 for the empty third line and 7 for the bare "right" block make
    // 45.
    EXPECT_NE(r.log.find("Display 45 bytes (\x02none\x03" "Card number\n\x02none\x03" "Expiry\n"),
              std::string::npos)
        << r.log;
}

// Without the currency texts the entry line stays empty, but the digits are
// taken.
TEST_F(Entry, AmountLineEmptyWithoutCurrencyTexts)
{
    ASSERT_EQ(unlink((root_.path() + NUMERIC_ENTRY_CFG).c_str()), 0);
    EntryRun r = run(Params{}, "125E");
    EXPECT_EQ(r.result, 4);
    EXPECT_EQ(r.text, "1.25");
    // Not even the justification block is drawn, unlike an entry line that merely has no digits
    // yet.
    EXPECT_EQ(r.line4, "");
    EXPECT_NE(r.log.find("format_line4: Could not format amount line.\n"), std::string::npos);
}

TEST_F(Entry, HostAbortEndsTheEntry)
{
    // Sent before the entry starts, so it is waiting when the entry first looks at the host link.
    // The keys contain no Enter: only the abort can end this run.
    host_.send_command({0xD0, 0xFF, 0x00, 0x00});
    EntryRun r = run(Params{}, "12");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(host_.answers(), status_block(0x90, 0x00));
    EXPECT_EQ(numeric_entry_buffers_wiped(), 1);
}

// A stop signal ends the entry at its next turn, as the host's abort does;
// the digits typed are dropped.
TEST_F(Entry, AStopSignalEndsTheEntry)
{
    EntryRun r = run(Params{}, "12^");
    // The flag is global and would end the next entry at once if it stayed set.
    console_abort = 0;
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(numeric_entry_buffers_wiped(), 1);
}

TEST_F(Entry, OtherHostCommandsAreBusyMeanwhile)
{
    // A command other than the abort is answered with 9F FF and does not disturb the entry, which
    // still returns the digit typed.
    host_.send_command({0xD0, 0x01, 0x00, 0x00});
    const int opens = keypad_->opens();
    // The condition holds the keys back until the host has its answer. Without it Enter could end
    // the entry first, and the command would not be met while the entry runs.
    KeyScript script(*keypad_, host_, "7E", [this] { return !host_.answers().empty(); });
    char result[17];
    int rc = get_numeric_entry(1, 0, 0, 4, 0, "", result, sizeof result, 1, 0, 0, nullptr, 0,
                               GBP);
    script.ended();
    // Shows that a normal entry does open the keypad, so the unchanged count in the refusal tests
    // below means something.
    EXPECT_GT(keypad_->opens(), opens);
    EXPECT_EQ(rc, 1);
    EXPECT_STREQ(result, "7");
    EXPECT_EQ(host_.answers(), status_block(0x9F, 0xFF));
}

// Refusals before any key is read: nothing is drawn and the keypad is never
// opened by the entry.
struct RefusalCase {
    const char *name;
    int prompt_file;
    int prompts[3];
    int max_integer_digits;
    int decimals;
    int result_size;
    const char *prompts_text; // prompts.txt, nullptr: as laid out
    int result;
    const char *logged;
};

// Runs get_numeric_entry directly and not through run(), as no key script is needed when the call
// has to return by itself.
class EntryRefused : public Entry, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EntryRefused, BeforeAnyKey)
{
    const RefusalCase &c = GetParam();
    if (c.prompts_text)
        put(PROMPTS_FILE, c.prompts_text);
    // Compared as a difference, because the count need not be zero when the test begins.
    const int opens = keypad_->opens();
    std::vector<char> result((size_t)c.result_size, 'z');
    host_.send_command({0xD0, 0xFF, 0x00, 0x00}); // ends an entry that runs after all
    LogCapture log;
    int rc = get_numeric_entry(c.prompts[0], c.prompts[1], c.prompts[2], c.max_integer_digits,
                               c.decimals, "", result.data(), c.result_size, 1, c.prompt_file, 0,
                               nullptr, 0, GBP);
    std::string t = log.text();
    EXPECT_EQ(rc, c.result) << t;
    EXPECT_NE(t.find(c.logged), std::string::npos) << t;
    // Prompts are checked before anything is shown, so a refusal leaves the screen as it was.
    EXPECT_EQ(fb_->frames(), 0);
    EXPECT_EQ(keypad_->reads(), 0);
    if (c.result != -2) { // the field check comes after the listeners start
        EXPECT_EQ(keypad_->opens(), opens);
    }
    EXPECT_EQ(numeric_entry_buffers_wiped(), 1);
}

// The last two rows are the edge of what can be limited. Twelve digits need 13 bytes, but one byte
// holds the terminator alone. An amount in 4 bytes has room for the separator and two decimals but
// for no integer digit, so it is refused, while 5 bytes would be enough for a shorter amount.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryRefused,
    ::testing::Values(
        RefusalCase{"PromptBeyondTheFile", 0, {1, 4, 0}, 4, 2, 17, nullptr, -1,
                    "get_lcd_line: Required prompt not present. Failed to read LCD display "
                    "string.\n"},
        RefusalCase{"ThirdPromptNamed", 0, {0, 0, 9}, 4, 2, 17, nullptr, -1,
                    "get_numeric_entry: Could not prepare line3 (index = 9)\n"},
        RefusalCase{"UnknownPromptFile", 2, {1, 0, 0}, 4, 2, 17, nullptr, -1,
                    "get_numeric_entry: Invalid file requested.\n"},
        RefusalCase{"PromptsPointAtAccountData", 0, {1, 0, 0}, 4, 2, 17,
                    "Enter amount\nFile: prompts$acc-data-prompts.txt\n", -1,
                    "get_numeric_entry: Invalid file requested.\n"},
        RefusalCase{"PromptWiderThanTheScreen", 0, {1, 0, 0}, 4, 2, 17,
                    "A prompt far too wide for this small screen\n", -1,
                    "checkUpdateLineContent: Not enough room to add the message."},
        RefusalCase{"ResultFieldWithoutRoomForADigit", 0, {1, 0, 0}, 12, 0, 1, nullptr, -2,
                    "get_numeric_entry: Result field too small; needed 13, available 1.\n"},
        RefusalCase{"AmountFieldWithoutRoomForTheDecimals", 0, {1, 0, 0}, 4, 2, 4, nullptr, -2,
                    "get_numeric_entry: Result field too small; needed 8, available 4.\n"}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// The field sizes just at the bounds above are taken.
TEST_F(Entry, ResultFieldJustLargeEnough)
{
    // Twelve digits and the terminator need 13 bytes; in the second run four digits, a separator,
    // two decimals and the terminator need 8. One byte less in either case and the field would be
    // limited.
    Params p;
    p.max_integer_digits = 12;
    p.decimals = 0;
    p.result_size = 13;
    EntryRun r = run(p, "123456789012E");
    EXPECT_EQ(r.result, 12) << r.log;
    EXPECT_EQ(r.text, "123456789012");

    p.max_integer_digits = 4;
    p.decimals = 2;
    p.result_size = 8;
    r = run(p, "123456E");
    EXPECT_EQ(r.result, 7) << r.log;
    EXPECT_EQ(r.text, "1234.56");
}

// A result field too small for the field's largest number limits the field:
// the entry takes only the digits the result can hold, and says so.
struct LimitCase {
    const char *name;
    int max_integer_digits;
    int decimals;
    int prompt_file;
    int result_size;
    const char *keys;
    // Length of the shortened number, not an error: the entry goes on with fewer digits.
    int result;
    const char *text;
    const char *logged;
};

class EntryLimited : public Entry, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(EntryLimited, ToWhatTheResultHolds)
{
    const LimitCase &c = GetParam();
    Params p;
    p.max_integer_digits = c.max_integer_digits;
    p.decimals = c.decimals;
    p.prompt_file = c.prompt_file;
    p.prompts[1] = 0;
    p.result_size = c.result_size;
    EntryRun r = run(p, c.keys);
    EXPECT_EQ(r.result, c.result) << r.log;
    EXPECT_EQ(r.text, c.text);
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
}

// The limit is the field size less the terminator and, for amounts, less the separator. So 19
// bytes take 18 digits, 7 bytes take 5 ("123.45") and 5 bytes take 3 ("1.23"). Further digits are
// ignored like those beyond a normal field, and Enter still ends the entry.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryLimited,
    ::testing::Values(
        LimitCase{"CardNumberInNineteenBytes", 19, 0, 1, 19, "1234567890123456789E", 18,
                  "123456789012345678",
                  "get_numeric_entry: Result field too small; needed 20, available 19.\n"},
        LimitCase{"CardNumberInSeventeenBytes", 19, 0, 1, 17, "1234567890123456789E", 16,
                  "1234567890123456", "get_numeric_entry: Field limited to 16 digits.\n"},
        LimitCase{"PlainOneByteShort", 12, 0, 0, 12, "123456789012E", 11, "12345678901",
                  "get_numeric_entry: Result field too small; needed 13, available 12.\n"},
        LimitCase{"AmountOneByteShort", 4, 2, 0, 7, "123456E", 6, "123.45",
                  "get_numeric_entry: Result field too small; needed 8, available 7.\n"},
        LimitCase{"AmountOfOneIntegerDigit", 4, 2, 0, 5, "1234E", 4, "1.23",
                  "get_numeric_entry: Field limited to 3 digits.\n"}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

TEST_F(Entry, AmountTextJoinsItsPromptLine)
{
    // One space between the prompt and the amount, whether the amount text
    // or the prompt brings it or neither does; no prompt, no space.
    put(PROMPTS_FILE, "Enter amount\nPlease\nThank you\nTotal \n");
    struct Case {
        int prompt;
        const char *amount, *line;
    } cases[] = {
        {3, " 12.00", "Thank you 12.00"},
        {3, "12.00", "Thank you 12.00"},
        {4, "12.00", "Total 12.00"},
        {0, "12.00", "12.00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.prompt) + " '" + c.amount + "'");
        char result[17];
        // With no digits typed, a single cancel ends the entry with 0, so the screen searched for
        // below is the one with the empty entry line.
        KeyScript script(*keypad_, host_, "C");
        LogCapture log;
        int rc = get_numeric_entry(1, c.prompt, 0, 4, 0, "", result, sizeof result, 1, 0, 0,
                                   c.amount, 2, GBP);
        script.ended();
        EXPECT_EQ(rc, 0);
        // The whole screen is matched, brackets included, so a doubled or missing space can't slip
        // through. An amount text turns the second line from "none" to "right", and the last line
        // is the bare block of an empty entry.
        EXPECT_NE(log.text().find(std::string("(\x02none\x03" "Enter amount\n\x02right\x03") +
                                  c.line + "\n\x02none\x03\n\x02right\x03)"),
                  std::string::npos)
            << log.text();
    }
}

} // namespace
