// Formatted printing bounded by the capacity, justification to a width, the hex
// dump and the debug print of a record.
#include "core/mstr.h"
#include "core/mstr_fixture.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// ---------------------------------------------------------------------------
// Formatted printing.

TEST(Sprintf, FixedKindsCutAtCapacityHeapGrows)
{
    // Each row names a storage kind, its capacity and the text left after printing twelve letters.
    // The fixed kinds keep the first 8, while the heap rows end with all 12 whether they start at
    // capacity 8 or 0.
    struct Case {
        uint32_t magic, capacity;
        const char *text;
    } cases[] = {
        {MSTR_STACK, 8, "abcdefgh"},
        {MSTR_ARRAY, 8, "abcdefgh"},
        {MSTR_HEAP, 8, "abcdefghijkl"},
        {MSTR_HEAP, 0, "abcdefghijkl"},
    };
    for (const Case &c : cases) {
        // The old text is exactly 8 bytes long, so anything appended instead of replaced would
        // show up in the comparison below.
        TestString t(c.magic, c.capacity, "old text");
        // As with snprintf, the result is the length of the full formatted text: 12 even where
        // only 8 characters are stored. A caller detects a cut by comparing it with mstr_length.
        EXPECT_EQ(mstr_sprintf(&t.s, "%s", "abcdefghijkl"), 12);
        EXPECT_EQ(t.text(), c.text);
        EXPECT_EQ(mstr_length(&t.s), int(std::strlen(c.text)));
        EXPECT_EQ(mstr_valid(&t.s), 0);
    }
    TestString heap(MSTR_HEAP, 8);
    EXPECT_EQ(mstr_sprintf(&heap.s, "%d-%s", 42, "x"), 4);
    EXPECT_EQ(heap.text(), "42-x");
    EXPECT_EQ(mstr_capacity(&heap.s), 8); // replaced, not appended; no growth needed
}

TEST(Sprintf, LongTextsAndRefusals)
{
    // Longer than the internal first attempt: formatted again at full size.
    TestString heap(MSTR_HEAP, 0);
    std::string big(1000, 'q');
    // 1000 letters plus the two angle brackets make 1002.
    EXPECT_EQ(mstr_sprintf(&heap.s, "<%s>", big.c_str()), 1002);
    EXPECT_EQ(heap.text(), "<" + big + ">");

    // Past the heap limit: the text stays cut at the current capacity.
    TestString capped(MSTR_HEAP, 16);
    // The width comes from the int argument, so "z" is padded with spaces to one character past
    // the limit without the test building such a string. The full length is still returned,
    // although only 16 characters are kept.
    EXPECT_EQ(mstr_sprintf(&capped.s, "%*s", int(MSTR_HEAP_LIMIT + 1), "z"), int(MSTR_HEAP_LIMIT + 1));
    EXPECT_EQ(mstr_length(&capped.s), 16);
    EXPECT_EQ(mstr_capacity(&capped.s), 16);

    mstr c = const_wrap("const");
    EXPECT_EQ(mstr_sprintf(&c, "x"), -1);
    mstr bad{0x12345678, 0, 0, nullptr};
    EXPECT_EQ(mstr_sprintf(&bad, "x"), -1);
    // A wide character the C locale cannot convert is a formatting error.
    TestString t(MSTR_HEAP, 0, "kept");
    EXPECT_EQ(mstr_sprintf(&t.s, "%ls", L"\u00e9"), -1);
    EXPECT_EQ(t.text(), "kept");
}

// ---------------------------------------------------------------------------
// Justification.

enum Form { LEFT, RIGHT, CENTRE, FULL };

// Lets a table row pick one of the four functions by value, so a single test body serves them all.
int justify(Form f, mstr *s, uint32_t width)
{
    switch (f) {
    case LEFT:
        return mstr_justify_left(s, width);
    case RIGHT:
        return mstr_justify_right(s, width);
    case CENTRE:
        return mstr_justify_centre(s, width);
    case FULL:
        return mstr_justify_full(s, width);
    }
    // Reached only by a value outside the enum; -1 matches what the functions return on refusal.
    return -1;
}

struct JustifyCase {
    Form form;
    const char *text;
    uint32_t width;
    int expected;
    const char *result; // the text afterwards
};

// Spare columns that do not divide evenly go to the right when centring: "ab" in 5 leaves 3, split
// 1 and 2. In full justification they go to the leftmost gaps: "a b c" in 8 has 5 spaces for two
// gaps, giving 3 and 2. A single word has no gap to widen and is padded on the right.
const JustifyCase justify_cases[] = {
    {LEFT, "ab\n c", 4, 0, "ab  \nc   "},
    {LEFT, "ab\n", 4, 0, "ab  \n"}, // no extra empty line
    {LEFT, "", 3, 0, "   "},
    {LEFT, "a\tb\r\n", 4, 0, "a\tb \n"}, // tab kept, carriage return removed
    {CENTRE, "ab", 5, 0, " ab  "},
    {CENTRE, "ab", 6, 0, "  ab  "},
    {RIGHT, "ab", 5, 0, "   ab"},
    {RIGHT, "  ab  \nxyz", 4, 0, "  ab\n xyz"},
    {FULL, "a b c", 7, 0, "a  b  c"},
    {FULL, "a b c", 8, 0, "a   b  c"},
    {FULL, "a b c", 11, 0, "a    b    c"},
    {FULL, "abc", 5, 0, "abc  "},
    {FULL, "one two\nx y z", 9, 0, "one   two\nx   y   z"},
    // a line longer than the width: refused, text kept
    {LEFT, "ab\nabcdef", 5, -1, "ab\nabcdef"},
    {RIGHT, "abcdef", 5, -1, "abcdef"},
    {CENTRE, "abcdef", 5, -1, "abcdef"},
    {FULL, "a b c d", 5, -1, "a b c d"},
};

class Justify : public ::testing::TestWithParam<JustifyCase> {};

TEST_P(Justify, PadsEveryLineToTheWidth)
{
    const JustifyCase &c = GetParam();
    // An empty heap string can grow as needed, so the -1 rows come from the line width and not
    // from the capacity.
    TestString t(MSTR_HEAP, 0, c.text);
    EXPECT_EQ(justify(c.form, &t.s, c.width), c.expected);
    EXPECT_EQ(t.text(), c.result);
}

INSTANTIATE_TEST_SUITE_P(Table, Justify, ::testing::ValuesIn(justify_cases));

TEST(Justify, ResultThatDoesNotFitAFixedStringIsRefused)
{
    TestString t(MSTR_STACK, 8, "ab\ncd");
    EXPECT_EQ(mstr_justify_left(&t.s, 4), -1); // "ab  \ncd  " is 9 bytes
    EXPECT_EQ(t.text(), "ab\ncd");
    // Now the result is 3 + 1 + 3 = 7 bytes, which fits in 8; the earlier refusal left the string
    // usable.
    EXPECT_EQ(mstr_justify_left(&t.s, 3), 0);
    EXPECT_EQ(t.text(), "ab \ncd ");
    mstr c = const_wrap("ab");
    EXPECT_EQ(mstr_justify_right(&c, 4), -1);
    EXPECT_EQ(mstr_justify_full(nullptr, 4), -1);
}

// ---------------------------------------------------------------------------
// Hex dump.

struct DumpCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char *name;
    // Text already in the string before the dump. What follows its last newline sets the indent of
    // the later lines: "log: " gives 5 spaces.
    const char *prefix;
    // Bytes per line, and bytes between spaces, where a group of 0 means no spaces.
    uint32_t per_line, group;
    int offsets;
    uint8_t chars;
    const char *data;
    uint32_t length;
    const char *expected;
};

// Offsets are hexadecimal, so 00000010 marks byte 16. With the character column on, a short last
// line is padded to keep the bars aligned: "6566" lacks two bytes, so 4 spaces come before the
// usual separator.
const DumpCase dump_cases[] = {
    {"SixteenPerLineBothFlags", "", 16, 1, 1, 1, "0123456789ABCDEF\x01HIJ", 20,
     "00000000  30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  |0123456789ABCDEF|\n"
     "00000010  01 48 49 4A                                      |.HIJ|\n"},
    {"GroupsOfFour", "", 8, 4, 1, 0, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10,
     "00000000  01020304 05060708 \n"
     "00000008  090A\n"},
    {"NoGroupsCharacterColumnPadded", "", 4, 0, 0, 1, "abcdef", 6,
     "61626364 |abcd|\n"
     "6566     |ef|\n"},
    {"ZeroPerLineIsOne", "", 0, 0, 0, 0, "ab", 2, "61\n62\n"},
    {"MoreThan32PerLineIs32", "", 40, 0, 0, 0,
     "0123456789abcdef0123456789abcdefXY", 34,
     "3031323334353637383961626364656630313233343536373839616263646566\n"
     "5859\n"},
    {"IndentedUnderPrefix", "12345678901234567890", 1, 0, 0, 0, "ABC", 3,
     "1234567890123456789041\n"
     "                    42\n"
     "                    43\n"},
    {"IndentAfterLastNewline", "first line\nlog: ", 2, 0, 1, 0, "ABC", 3,
     "first line\nlog: 00000000 4142\n"
     "     00000002 43\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DumpCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const DumpCase &c, std::ostream *os) { *os << c.name; }

class Hexdump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(Hexdump, AppendsTheDump)
{
    const DumpCase &c = GetParam();
    TestString t(MSTR_HEAP, 0, c.prefix);
    EXPECT_EQ(mstr_hexdump(&t.s, c.per_line, c.group, c.offsets, c.chars, c.data, c.length), 0);
    EXPECT_EQ(t.text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Hexdump, ::testing::ValuesIn(dump_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Hexdump, RefusalsAndLinesThatDoNotFit)
{
    TestString t(MSTR_HEAP, 0, "keep");
    EXPECT_EQ(mstr_hexdump(&t.s, 16, 1, 1, 1, "x", 0), -1);
    EXPECT_EQ(mstr_hexdump(&t.s, 16, 1, 1, 1, nullptr, 4), -1);
    EXPECT_EQ(t.text(), "keep");
    mstr bad{MSTR_STACK, 0, 4, nullptr};
    EXPECT_EQ(mstr_hexdump(&bad, 16, 1, 1, 1, "x", 1), -1);

    // The first line does not fit, the shorter last one does: the result is that
    // of the last line.
    TestString fixed(MSTR_STACK, 4);
    // "4142\n" needs 5 characters and the capacity is 4, whereas "43\n" needs 3.
    EXPECT_EQ(mstr_hexdump(&fixed.s, 2, 0, 0, 0, "ABC", 3), 0);
    EXPECT_EQ(fixed.text(), "43\n");
    // The last line does not fit: -1, the lines before it stay.
    TestString small(MSTR_STACK, 8);
    // Each line takes 3 characters: two make 6, and a third would need 9 of the 8 available.
    EXPECT_EQ(mstr_hexdump(&small.s, 1, 0, 0, 0, "ABCD", 4), -1);
    EXPECT_EQ(small.text(), "41\n42\n");
}

// ---------------------------------------------------------------------------
// Debug print.

TEST(DebugShow, PrintsRecordWithNativeWidthAddresses)
{
    TestString t(MSTR_HEAP, 0, "hi");
    char expected[256];
    // Two hex digits per byte of a pointer, so 16 digits where pointers have 8 bytes and 8 where
    // they have 4.
    const int w = int(2 * sizeof(void *));
    std::snprintf(expected, sizeof expected,
                  "mstr: 0x%0*" PRIXPTR "\n  magic: 0x5AA55A71\n  lastlen: 2\n  capacity: 2\n"
                  "  c_str: 0x%0*" PRIXPTR " \"hi\"\n",
                  w, uintptr_t(&t.s), w, uintptr_t(t.s.c_str));
    ::testing::internal::CaptureStdout();
    _mstr_debug_show(&t.s);
    _mstr_debug_show(nullptr);
    mstr lazy{MSTR_HEAP, 0, 0, nullptr};
    _mstr_debug_show(&lazy); // not validated, so not allocated either
    std::string out = ::testing::internal::GetCapturedStdout();
    // Only the start is compared, because the output of the other two calls follows in the same
    // capture.
    EXPECT_EQ(out.substr(0, std::strlen(expected)), expected);
    EXPECT_NE(out.find("mstr: NULL pointer!\n"), std::string::npos);
    EXPECT_EQ(lazy.c_str, nullptr);
}

} // namespace
