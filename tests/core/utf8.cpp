// UTF-8 operations: decoding and validation checked against GLib on malformed
// and valid input, conversion, code-point edits, repair and justification.
#include "core/utf8.h"
#include "core/mstr_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace {

// ---------------------------------------------------------------------------
// Decoding and validation against GLib.

// Where our allowed-range table deliberately departs from GLib's rules.
enum Difference {
    SAME,               // both accept (with the same value) or both refuse
    SURROGATE_ACCEPTED, // U+D800..U+DFFF: we accept, GLib refuses
    RANGE_REFUSED,      // a valid Unicode scalar outside our allowed ranges
};

// The sign of count carries the verdict: zero or more is the number of code points in valid text,
// a negative value is the decoder's error code. The test derives validity from it, so a row needs
// no separate flag.
struct DecodeCase {
    const char *name;
    const char *bytes;
    int32_t first;    // utf8_get at offset 0
    int count;        // utf8_count: code points, or the first decoding error
    Difference glib;
};

// In these rows -2 marks a byte that cannot lead a sequence, -3 a continuation byte with no lead,
// -5 a sequence cut off by the end, -6 a lead followed by a wrong byte, -7 a value outside the
// allowed ranges and -8 an overlong form. Overlong C0 and C1 count as bad leads (-2), while those
// under E0 and F0 give -8. The two results differ when the fault comes later: "a" followed by E2
// 82 decodes 'a' at offset 0, yet its count is -5.
const DecodeCase decode_cases[] = {
    {"Ascii", "abc", 'a', 3, SAME},
    {"Euro", "a\xE2\x82\xAC", 'a', 2, SAME},
    {"TwoBytes", "\xC3\xA9", 0xE9, 1, SAME},
    {"ThreeBytesMax", "\xEF\xBF\xBF", 0xFFFF, 1, SAME},
    {"FourBytesAllowed", "\xF0\x9F\x98\x80", 0x1F600, 1, SAME},
    {"LastAllowed", "\xF4\x8F\xBF\xBF", 0x10FFFF, 1, SAME},
    {"TagPlane", "\xF3\xA0\x80\x81", 0xE0001, 1, SAME},
    {"OverlongNulTwo", "\xC0\x80", -2, -2, SAME},
    {"OverlongC1", "\xC1\xBF", -2, -2, SAME},
    {"OverlongNulThree", "\xE0\x80\x80", -8, -8, SAME},
    {"OverlongLetterThree", "\xE0\x81\x81", -8, -8, SAME},
    {"OverlongSlashFour", "\xF0\x80\x80\xAF", -8, -8, SAME},
    {"HighSurrogate", "\xED\xA0\x80", 0xD800, 1, SURROGATE_ACCEPTED},
    {"LowSurrogate", "\xED\xBF\xBF", 0xDFFF, 1, SURROGATE_ACCEPTED},
    {"TruncatedThree", "\xE2\x82", -5, -5, SAME},
    {"TruncatedFour", "\xF0\x9F\x98", -5, -5, SAME},
    {"TruncatedMidText", "a\xE2\x82", 'a', -5, SAME},
    {"ByteFE", "\xFE", -2, -2, SAME},
    {"ByteFF", "\xFF", -2, -2, SAME},
    {"LeadF5", "\xF5\x80\x80\x80", -2, -2, SAME},
    {"StrayContinuation", "\x80", -3, -3, SAME},
    {"StrayInsideText", "a\xBF" "b", 'a', -3, SAME},
    {"MissingContinuation", "\xE2\x41\x41", -6, -6, SAME},
    {"AboveMaximum", "\xF4\x90\x80\x80", -7, -7, SAME},
    {"PlaneOneGap", "\xF0\x94\x80\x80", -7, -7, RANGE_REFUSED},    // U+14000
    {"PlaneTwoEnd", "\xF0\xAC\x80\x80", -7, -7, RANGE_REFUSED},    // U+2C000
    {"PlaneThree", "\xF0\xB0\x80\x80", -7, -7, RANGE_REFUSED},     // U+30000
    {"Empty", "", -1, 0, SAME},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase; a failing row then prints its name instead of raw bytes.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class AgainstGlib : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AgainstGlib, DecodeAndValidate)
{
    const DecodeCase &c = GetParam();
    mstr s = const_wrap(c.bytes);
    // The length stops at the first NUL, so a row cannot hold an embedded zero byte; U+0000
    // appears only in its overlong spellings.
    const gssize len = gssize(std::strlen(c.bytes));
    EXPECT_EQ(utf8_get(&s, 0), c.first);
    EXPECT_EQ(utf8_count(&s), c.count);

    const bool ours_valid = c.count >= 0;
    const bool glib_valid = g_utf8_validate(c.bytes, len, nullptr);
    switch (c.glib) {
    case SAME:
        EXPECT_EQ(ours_valid, glib_valid);
        // Lengths are compared only for text GLib accepts, because g_utf8_strlen expects valid
        // UTF-8.
        if (glib_valid) {
            EXPECT_EQ(c.count, int(g_utf8_strlen(c.bytes, len)));
        }
        break;
    case SURROGATE_ACCEPTED:
        EXPECT_TRUE(ours_valid);
        EXPECT_FALSE(glib_valid);
        break;
    case RANGE_REFUSED:
        EXPECT_FALSE(ours_valid);
        EXPECT_TRUE(glib_valid);
        break;
    }

    // The empty row must leave here: its first is -1, which the code below would match with
    // gunichar(-1), whereas GLib answers -2 for zero bytes.
    if (len == 0)
        return;
    // The first code point: same value where both decode it; GLib's "partial"
    // answer (-2) is our truncated sequence (-5).
    gunichar g = g_utf8_get_char_validated(c.bytes, len);
    // This branch looks at first, not count, so a row whose text breaks later, such as 'a' before
    // a truncated sequence, still has its leading code point compared.
    if (c.glib == SAME && c.first >= 0) {
        EXPECT_EQ(gunichar(c.first), g);
    } else if (c.glib == SAME) {
        EXPECT_EQ(g, c.first == -5 ? gunichar(-2) : gunichar(-1));
    } else if (c.glib == SURROGATE_ACCEPTED) {
        EXPECT_EQ(g, gunichar(-1));
    } else {
        // gunichar is unsigned, so GLib's error answers -1 and -2 are huge values; being below
        // 0x110000 proves that GLib decoded a real code point.
        EXPECT_LT(g, 0x110000u);
    }
}

// The row names become test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, AgainstGlib, ::testing::ValuesIn(decode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Seven code points in 15 bytes, with sequences of one to four bytes. They start at offsets 0, 1,
// 3, 6, 10, 11 and 12.
const char mixed[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z \xE4\xB8\xAD";

TEST(AgainstGlib, IndexNextAndPrevWalkLikeGlib)
{
    mstr s = const_wrap(mixed);
    const int count = utf8_count(&s);
    ASSERT_EQ(count, int(g_utf8_strlen(mixed, -1)));
    // The loop includes n == count, because the index one past the last code point is the end
    // offset, here 15. Reading and stepping forward need a code point at the offset, so they skip
    // that last round; stepping back skips the first.
    for (int n = 0; n <= count; n++) {
        const char *g = g_utf8_offset_to_pointer(mixed, n);
        int at = utf8_index(&s, uint32_t(n));
        EXPECT_EQ(at, int(g - mixed)) << "code point " << n;
        if (n < count) {
            EXPECT_EQ(utf8_next(&s, uint32_t(at)), int(g_utf8_next_char(g) - mixed));
            EXPECT_EQ(utf8_get(&s, uint32_t(at)), int32_t(g_utf8_get_char(g)));
        }
        if (n > 0) {
            EXPECT_EQ(utf8_prev(&s, uint32_t(at)), int(g_utf8_find_prev_char(mixed, g) - mixed));
        }
    }
    EXPECT_EQ(utf8_index(&s, uint32_t(count + 1)), -1);
    EXPECT_EQ(utf8_prev(&s, 0), -1);
    EXPECT_EQ(utf8_next(&s, uint32_t(std::strlen(mixed))), -1);
    EXPECT_EQ(utf8_next(&s, 2), -1); // inside a sequence
}

TEST(AgainstGlib, EncodingMatchesGlib)
{
    // The values sit at the edges of the encoded sizes (0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
    // 0x10000) and beside gaps in the allowed ranges: 0x13FFF and 0x16000 enclose a refused block.
    // 0xD800 can be compared too, since g_unichar_to_utf8 does not reject surrogates.
    for (int32_t cp : {0x01, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xFFFF, 0x10000, 0x13FFF, 0x16000,
                       0x1F600, 0x2BFFF, 0x2F000, 0xE0FFF, 0xF0000, 0x10FFFF}) {
        TestString t(MSTR_HEAP, 0);
        ASSERT_EQ(utf8_push_back(&t.s, cp), 0) << std::hex << cp;
        // g_unichar_to_utf8 may need six bytes and writes no terminator, which is why the expected
        // string is built from the returned length.
        char g[8] = {};
        int n = g_unichar_to_utf8(gunichar(cp), g);
        EXPECT_EQ(t.text(), std::string(g, size_t(n))) << std::hex << cp;
        EXPECT_EQ(utf8_size(cp), n);
        EXPECT_EQ(utf8_get(&t.s, 0), cp);
    }
}

TEST(AgainstGlib, Latin1ConversionMatchesGConvert)
{
    char latin1[256];
    // Byte values 1 to 255 land at indexes 0 to 254, and the last slot takes the terminator. Zero
    // is left out because it would end the source text at once.
    for (int i = 1; i < 256; i++)
        latin1[i - 1] = char(i);
    latin1[255] = '\0';
    mstr src = const_wrap(latin1);
    // The starting text must be gone afterwards: conversion overwrites its destination and does
    // not append.
    TestString out(MSTR_HEAP, 0, "replaced");
    ASSERT_EQ(utf8_from_8bit(&out.s, &src, nullptr), 0);
    gsize written = 0;
    gchar *g = g_convert(latin1, 255, "UTF-8", "ISO-8859-1", nullptr, &written, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(out.text(), std::string(g, written));
    g_free(g);
}

// ---------------------------------------------------------------------------
// Sizes, errors and the documented examples.

TEST(Utf8, SizeOfCodePoints)
{
    // Refused values give -1 rather than a length, though they would fit in four bytes: 0x14000
    // and 0x15FFF are the ends of a gap, and 0x16000 is allowed again. The surrogate 0xD800 has a
    // size, in line with the decoder accepting it.
    const struct {
        int32_t cp;
        int size;
    } cases[] = {{0, 1},        {0x7F, 1},     {0x80, 2},      {0x7FF, 2},  {0x800, 3},
                 {0xD800, 3},   {0xFFFF, 3},   {0x10000, 4},   {0x14000, -1}, {0x15FFF, -1},
                 {0x16000, 4},  {0x2C000, -1}, {0xE1000, -1},  {0x10FFFF, 4}, {0x110000, -1},
                 {-5, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(utf8_size(c.cp), c.size) << std::hex << c.cp;
}

TEST(Utf8, ErrorsCountsInvalidBytesAndFindsTheFirst)
{
    struct Case {
        const char *bytes;
        int errors, first;
    } cases[] = {
        {"ab\x80" "c\xBF", 2, 2},
        {"\xE2\x82", 2, 0},          // a truncated sequence: each byte counts
        {"\xC3\xA9 ok", 0, -1},
        {"x\xF4\x90\x80\x80", 4, 1}, // above U+10FFFF: lead and three continuation bytes
    };
    for (const Case &c : cases) {
        mstr s = const_wrap(c.bytes);
        // Reset for each row, as text without errors must end with -1 here.
        int first = -1;
        EXPECT_EQ(utf8_errors(&s, &first), c.errors) << c.bytes;
        EXPECT_EQ(first, c.first) << c.bytes;
        EXPECT_EQ(utf8_errors(&s, nullptr), c.errors);
    }
    // A zero-initialised mstr is not an empty string: it is refused with -1, where the count of ""
    // is 0.
    mstr bad{};
    EXPECT_EQ(utf8_errors(&bad, nullptr), -1);
    EXPECT_EQ(utf8_count(&bad), -1);
    EXPECT_EQ(utf8_get(&bad, 0), -1);
}

TEST(Utf8, IndexOfEuroExample)
{
    mstr s = const_wrap("a\xE2\x82\xAC");
    EXPECT_EQ(utf8_count(&s), 2);
    EXPECT_EQ(utf8_index(&s, 0), 0);
    EXPECT_EQ(utf8_index(&s, 1), 1);
    // Index 2 equals the number of code points, so it gives the end offset: one byte for 'a' plus
    // three for the euro sign. One index further is an error.
    EXPECT_EQ(utf8_index(&s, 2), 4);
    EXPECT_EQ(utf8_index(&s, 3), -1);
    mstr empty = const_wrap("");
    EXPECT_EQ(utf8_index(&empty, 0), 0);
    EXPECT_EQ(utf8_index(&empty, 1), -1);
    mstr broken = const_wrap("a\x80" "b");
    // Reaching index 2 means walking over the stray byte at offset 1, so the decoder's code -3
    // comes back instead of an offset.
    EXPECT_EQ(utf8_index(&broken, 2), -3);
}

// ---------------------------------------------------------------------------
// Edits.

TEST(Utf8, RemoveLastCodePointWithPrevAndErase)
{
    // Ten bytes holding sequences of one, two, three and four bytes. Going back from the end finds
    // offsets 6, 3, 1 and 0, and each erase removes one whole sequence.
    TestString t(MSTR_HEAP, 0, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    const char *expected[] = {"a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9", "a", ""};
    for (const char *e : expected) {
        int at = utf8_prev(&t.s, uint32_t(mstr_length(&t.s)));
        ASSERT_GE(at, 0);
        EXPECT_EQ(utf8_erase(&t.s, uint32_t(at)), 0);
        EXPECT_EQ(t.text(), e);
    }
    EXPECT_EQ(utf8_prev(&t.s, 0), -1);
    // A stray byte before the end is no code point to remove.
    mstr_strcpy(&t.s, "a\x80");
    EXPECT_EQ(utf8_prev(&t.s, 2), -1);
}

TEST(Utf8, InsertReplaceEraseAndPushBack)
{
    TestString t(MSTR_HEAP, 0, "ac");
    EXPECT_EQ(utf8_insert(&t.s, 1, 0x20AC), 0);
    EXPECT_EQ(t.text(), "a\xE2\x82\xAC" "c");
    // The text is five bytes long here, so offset 5 is its end. After this append the length is 6,
    // which puts offset 7 in the next call past the end.
    EXPECT_EQ(utf8_insert(&t.s, 5, 'd'), 0); // at the end: appends
    EXPECT_EQ(utf8_insert(&t.s, 7, 'x'), -1);
    EXPECT_EQ(utf8_insert(&t.s, 0, 0x14000), -1);
    // Three bytes become two, so the tail "cd" has to move down by one.
    EXPECT_EQ(utf8_replace(&t.s, 1, 0xE9), 0);
    EXPECT_EQ(t.text(), "a\xC3\xA9" "cd");
    EXPECT_EQ(utf8_replace(&t.s, 2, 'x'), -1); // inside a sequence
    EXPECT_EQ(utf8_replace(&t.s, 0, 0x110000), -1);
    EXPECT_EQ(utf8_erase(&t.s, 1), 0);
    EXPECT_EQ(t.text(), "acd");
    // Offset 3 is the length of "acd": insertion accepts the end, but erasing needs a code point
    // there.
    EXPECT_EQ(utf8_erase(&t.s, 3), -1);
    EXPECT_EQ(utf8_push_back(&t.s, 0x1F600), 0);
    EXPECT_EQ(t.text(), "acd\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_push_back(&t.s, -1), -1);
    // A wrapped constant can be read but not edited, so both edits fail even though the shrinking
    // one needs no room.
    mstr c = const_wrap("abc");
    EXPECT_EQ(utf8_push_back(&c, 'x'), -1);
    EXPECT_EQ(utf8_erase(&c, 0), -1);
}

TEST(Utf8, ReplaceThatDoesNotFitChangesNothing)
{
    // The four bytes fill the string exactly, so a replacement succeeds only if it is no longer
    // than what it replaces. Putting a two-byte character over 'a' would also need 4 - 1 + 2 = 5
    // bytes.
    TestString t(MSTR_STACK, 4, "ab\xC3\xA9");
    EXPECT_EQ(utf8_replace(&t.s, 2, 0x20AC), -1); // three bytes for two: 5 > 4
    EXPECT_EQ(t.text(), "ab\xC3\xA9");
    EXPECT_EQ(utf8_replace(&t.s, 0, 0xE9), -1);
    EXPECT_EQ(t.text(), "ab\xC3\xA9");
    EXPECT_EQ(utf8_replace(&t.s, 2, 'c'), 0);
    EXPECT_EQ(t.text(), "abc");
}

TEST(Utf8, RepairReplacesEveryInvalidByte)
{
    // The expected value is the number of bytes replaced, not of faulty sequences: C0 80 yields
    // two replacement characters, and a truncated E2 82 yields two question marks.
    struct Case {
        const char *in, *out;
        int32_t replacement;
        int expected;
    } cases[] = {
        {"a\x80" "b\xFF", "a?b?", '?', 2},
        {"\xE2\x82", "??", '?', 2},
        {"ok \xC3\xA9", "ok \xC3\xA9", '?', 0},
        {"x\xC0\x80y", "x\xEF\xBF\xBD\xEF\xBF\xBDy", 0xFFFD, 2},
        // Valid sequences next to bad bytes are kept whole.
        {"\xC3\xA9\x80\xE2\x82\xAC\xF5", "\xC3\xA9?\xE2\x82\xAC?", '?', 2},
        {"a\x80", "a\x80", 0x14000, -1}, // replacement not allowed: unchanged
    };
    for (const Case &c : cases) {
        TestString t(MSTR_HEAP, 0, c.in);
        EXPECT_EQ(utf8_repair(&t.s, c.replacement), c.expected) << c.in;
        EXPECT_EQ(t.text(), c.out);
        if (c.expected >= 0) {
            EXPECT_EQ(utf8_errors(&t.s, nullptr), 0);
        }
    }
    // The three-byte replacement would make the result 1 + 3 + 1 = 5 bytes, over the limit of 3.
    TestString small(MSTR_STACK, 3, "a\x80" "b");
    EXPECT_EQ(utf8_repair(&small.s, 0xFFFD), -1); // result does not fit: unchanged
    EXPECT_EQ(small.text(), "a\x80" "b");
    mstr c = const_wrap("a\x80");
    EXPECT_EQ(utf8_repair(&c, '?'), -1);
}

TEST(Utf8, From8bitWithAndWithoutTable)
{
    mstr src = const_wrap("caf\xE9");
    TestString out(MSTR_HEAP, 0);
    EXPECT_EQ(utf8_from_8bit(&out.s, &src, nullptr), 0);
    EXPECT_EQ(out.text(), "caf\xC3\xA9");

    // An identity table behaves like the null one; changing the entry for E9 alone shows that the
    // lookup goes by source byte. When that entry is a refused code point the call gives -3 and
    // the earlier output stays.
    int32_t table[256];
    for (int i = 0; i < 256; i++)
        table[i] = i;
    table[0xE9] = 0x20AC;
    EXPECT_EQ(utf8_from_8bit(&out.s, &src, table), 0);
    EXPECT_EQ(out.text(), "caf\xE2\x82\xAC");

    table[0xE9] = 0x14000;
    EXPECT_EQ(utf8_from_8bit(&out.s, &src, table), -3);
    EXPECT_EQ(out.text(), "caf\xE2\x82\xAC");

    // Four source bytes grow to five, since E9 takes two in UTF-8. A destination that is too small
    // and one that is constant share the code -2, while -1 stands for an uninitialised string or
    // the same string on both sides.
    TestString small(MSTR_STACK, 4, "old");
    EXPECT_EQ(utf8_from_8bit(&small.s, &src, nullptr), -2); // five bytes
    EXPECT_EQ(small.text(), "old");
    mstr constant = const_wrap("x");
    EXPECT_EQ(utf8_from_8bit(&constant, &src, nullptr), -2);
    EXPECT_EQ(utf8_from_8bit(&out.s, &out.s, nullptr), -1);
    mstr bad{};
    EXPECT_EQ(utf8_from_8bit(&bad, &src, nullptr), -1);
    EXPECT_EQ(utf8_from_8bit(&out.s, &bad, nullptr), -1);
}

TEST(Utf8, FilterAndCombineRoundTrip)
{
    TestString text(MSTR_HEAP, 0, mixed), stash(MSTR_HEAP, 0, "junk");
    // Filtering swaps each multi-byte code point for a single FF and puts its bytes in the stash,
    // dropping what the stash held. FF never occurs in valid UTF-8, so the marker cannot be
    // confused with text, and the filtered string has one byte per code point.
    ASSERT_EQ(utf8_filter(&text.s, &stash.s), 0);
    EXPECT_EQ(text.text(), "a\xFF\xFF\xFFz \xFF");
    EXPECT_EQ(stash.text(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD");
    // Combining takes one sequence from the stash for each FF, in order, and empties it, so the
    // pair must be kept together and unaltered between the two calls.
    ASSERT_EQ(utf8_combine(&text.s, &stash.s), 0);
    EXPECT_EQ(text.text(), mixed);
    EXPECT_EQ(stash.text(), "");

    // Refusals: invalid text, the same string twice, a stash that runs out.
    TestString bad(MSTR_HEAP, 0, "a\x80");
    EXPECT_EQ(utf8_filter(&bad.s, &stash.s), -1);
    EXPECT_EQ(bad.text(), "a\x80");
    EXPECT_EQ(utf8_filter(&text.s, &text.s), -1);
    // Two markers but only one stashed character: the call fails as a whole and does not fill the
    // first marker.
    TestString filtered(MSTR_HEAP, 0, "\xFF\xFF");
    mstr_strcpy(&stash.s, "\xC3\xA9");
    EXPECT_EQ(utf8_combine(&filtered.s, &stash.s), -1);
    EXPECT_EQ(filtered.text(), "\xFF\xFF");
}

// ---------------------------------------------------------------------------
// Justification by code points.

int (*const utf8_layouts[])(mstr *, uint32_t) = {utf8_justify_left, utf8_justify_right,
                                                   utf8_justify_centre, utf8_justify_full};

TEST(Utf8Justify, CountsEachCodePointAsOneColumn)
{
    // Width is in columns, not bytes. In the last row five columns are stretched to seven, so each
    // of the two gaps gets one more space; in the first, each line is padded on its own.
    struct Case {
        int form; // index into utf8_layouts
        const char *in;
        uint32_t width;
        const char *out;
    } cases[] = {
        {0, "\xC3\xA9t\xC3\xA9\n\xC3\xA0", 4, "\xC3\xA9t\xC3\xA9 \n\xC3\xA0   "},
        {1, "\xE2\x82\xAC" "5", 4, "  \xE2\x82\xAC" "5"},
        {2, "\xC3\xBC", 3, " \xC3\xBC "},
        {3, "\xC3\xA0 b \xC3\xA7", 7, "\xC3\xA0  b  \xC3\xA7"},
    };
    for (const Case &c : cases) {
        TestString t(MSTR_HEAP, 0, c.in);
        EXPECT_EQ(utf8_layouts[c.form](&t.s, c.width), 0) << c.in;
        EXPECT_EQ(t.text(), c.out);
    }
}

TEST(Utf8Justify, FailuresLeaveTheText)
{
    TestString invalid(MSTR_HEAP, 0, "a\x80");
    EXPECT_EQ(utf8_justify_left(&invalid.s, 4), -1);
    EXPECT_EQ(invalid.text(), "a\x80");

    TestString too_long(MSTR_HEAP, 0, "\xC3\xA9\xC3\xA9\xC3\xA9");
    // Three code points cannot fit in two columns, which has its own code, -4, apart from the -7
    // for a result the string cannot hold.
    EXPECT_EQ(utf8_justify_right(&too_long.s, 2), -4);
    EXPECT_EQ(utf8_justify_right(&too_long.s, 3), 0); // six bytes, three columns

    TestString fixed(MSTR_STACK, 4, "\xC3\xA9");
    EXPECT_EQ(utf8_justify_left(&fixed.s, 4), -7); // five bytes do not fit in four
    EXPECT_EQ(fixed.text(), "\xC3\xA9");
    // One column fewer makes it fit: two bytes for the letter and two spaces fill the four
    // exactly.
    EXPECT_EQ(utf8_justify_left(&fixed.s, 3), 0);
    EXPECT_EQ(fixed.text(), "\xC3\xA9  ");

    // A constant string reports the same -7 as one without room.
    mstr c = const_wrap("ab");
    EXPECT_EQ(utf8_justify_centre(&c, 4), -7);
}

} // namespace
