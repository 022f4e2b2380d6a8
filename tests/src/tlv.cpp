// The TLV pool and the BER-TLV codec: tag and length readers over every form,
// extraction by tag and by index, appends in the shortest length form, and
// data whose declared lengths run past what the caller holds. Sources are
// copied into heap blocks of their exact size, so that AddressSanitizer stops
// any read past the end.
#include "src/tlv.h"

#include "core/mbuf.h"
#include "src/utils.h"

#include "helpers.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The bytes in a heap block of exactly their size.
struct ExactBytes {
    // An empty vector gets a block of one byte while size stays 0, so a reader handed both has to
    // go by the size and not by the pointer.
    explicit ExactBytes(const std::vector<uint8_t> &v)
        : size(v.size()), data(new uint8_t[v.empty() ? 1 : v.size()])
    {
        // The data pointer of an empty vector may be null, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (!v.empty())
            memcpy(data.get(), v.data(), v.size());
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// The length comes from strlen, so the tag must be zero-terminated and hold no 00 byte itself; a
// tag with one would be cut there. The tags in the tables below have none.
std::string tag_hex(const char *tag)
{
    return hex_text(std::vector<uint8_t>(tag, tag + strlen(tag)));
}

// ---------------------------------------------------------------- tags

struct TagCase {
    const char *bytes;
    int expected; // bytes read, 0 for an error
    // Compared as text with tag_hex, so written without spaces. Left empty, and not looked at,
    // when an error is expected.
    const char *tag;
};

class TagReader : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagReader, ReadsOneToFourBytesAndRefusesTheRest)
{
    const TagCase &c = GetParam();
    ExactBytes in(hex_bytes(c.bytes));
    char tag[5];
    // A filler other than zero, so that the terminator checked below can only come from
    // tlv_gettag. Five bytes hold the longest tag of four and its zero.
    memset(tag, 0x55, sizeof tag);
    ASSERT_EQ(tlv_gettag(in.data.get(), in.size, tag), c.expected);
    if (c.expected > 0) {
        EXPECT_EQ(tag_hex(tag), c.tag);
        EXPECT_EQ(tag[c.expected], '\0');
    }
}

// The low five bits of 9F are all set, so more tag bytes follow, and each following byte with its
// top bit set announces another. 9F 02 06 thus ends at 02 and gives 2, with 06 left as the length,
// while in 9F 81 82 83 04 the fourth byte still asks for a fifth.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagReader,
    ::testing::Values(TagCase{"5A", 1, "5A"}, TagCase{"E1 0B", 1, "E1"},
                      TagCase{"9F 02 06", 2, "9F02"}, TagCase{"DF A4 04", 3, "DFA404"},
                      TagCase{"DF AE 02 08", 3, "DFAE02"},
                      TagCase{"FF 81 82 03", 4, "FF818203"},
                      // a fifth byte would be needed
                      TagCase{"9F 81 82 83 84", 0, ""},
                      TagCase{"9F 81 82 83 04", 0, ""},
                      // continuation bytes missing from the data
                      TagCase{"9F", 0, ""}, TagCase{"DF AE", 0, ""},
                      TagCase{"", 0, ""}));

// ------------------------------------------------------------- lengths

struct LengthCase {
    const char *bytes;
    int expected; // length bytes read, 0 for an error
    uint32_t length;
};

class LengthReader : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthReader, ReadsEveryFormAndRefusesTheMalformed)
{
    const LengthCase &c = GetParam();
    ExactBytes in(hex_bytes(c.bytes));
    // None of the expected lengths has this value, so a reader that returns the right byte count
    // without storing the length fails.
    uint32_t len = 0xDEADBEEF;
    ASSERT_EQ(tlv_getlen(in.data.get(), in.size, &len), c.expected);
    if (c.expected > 0) {
        EXPECT_EQ(len, c.length);
    }
}

// A first byte below 80 is the length itself; 81 to 84 say how many bytes follow, highest first:
// 82 01 00 is 1 * 256 + 0 = 256, read from 3 bytes. Forms longer than needed are accepted, as 83
// 00 00 7F for 127, and 80 reads as length 0. 85 is refused for its count alone, although its
// value would be just 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, LengthReader,
    ::testing::Values(
        // 0
        LengthCase{"00", 1, 0}, LengthCase{"80", 1, 0}, LengthCase{"81 00", 2, 0},
        LengthCase{"82 00 00", 3, 0}, LengthCase{"84 00 00 00 00", 5, 0},
        // 127
        LengthCase{"7F", 1, 127}, LengthCase{"81 7F", 2, 127},
        LengthCase{"83 00 00 7F", 4, 127},
        // 128
        LengthCase{"81 80", 2, 128}, LengthCase{"82 00 80", 3, 128},
        // 255
        LengthCase{"81 FF", 2, 255}, LengthCase{"84 00 00 00 FF", 5, 255},
        // 256
        LengthCase{"82 01 00", 3, 256}, LengthCase{"83 00 01 00", 4, 256},
        // 65535
        LengthCase{"82 FF FF", 3, 65535}, LengthCase{"84 00 00 FF FF", 5, 65535},
        // 65536
        LengthCase{"83 01 00 00", 4, 65536}, LengthCase{"84 00 01 00 00", 5, 65536},
        LengthCase{"84 FF FF FF FF", 5, 0xFFFFFFFFu},
        // more than four length bytes
        LengthCase{"85 00 00 00 00 01", 0, 0}, LengthCase{"88", 0, 0},
        LengthCase{"FF", 0, 0},
        // length bytes missing from the data
        LengthCase{"", 0, 0}, LengthCase{"81", 0, 0}, LengthCase{"82 01", 0, 0},
        LengthCase{"84 00 01 00", 0, 0}));

// The count stops at the first other byte, so 00 FF 00 5A gives 3 and the 00 after 5A does not add
// to it. The other two calls have no such byte: there only the size ends the run, at the last byte
// of the block.
TEST(Padding, CountsZeroAndFFBytesWithinTheData)
{
    ExactBytes in(hex_bytes("00 FF 00 5A 00"));
    EXPECT_EQ(tlv_getpadding(in.data.get(), in.size), 3u);
    EXPECT_EQ(tlv_getpadding(in.data.get() + 4, 1), 1u);
    ExactBytes all(hex_bytes("FF FF"));
    EXPECT_EQ(tlv_getpadding(all.data.get(), all.size), 2u);
}

// ------------------------------------------------------------- extract

const char kTemplate[] = "E1 0B 9F 02 02 12 34 00 00 5A 02 AB CD";

struct ExtractCase {
    const char *name;
    const char *data;
    // 0 searches for the tag; a higher number takes that element of the template, counted from 1,
    // with padding bytes not counted.
    unsigned index;
    const char *tag; // searched tag (index 0), or expected tag (index > 0); hex
    // The room offered for the value, not the size of the source.
    size_t size;
    // 0 when found. The error tells which step failed: 2 the outer tag, 3 the outer length, 4 an
    // inner tag, 5 an inner length, 6 no such element or too little room for its value.
    int expected;
    const char *value; // hex, when found
};

class Extract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, FindsByTagOrIndexWithinTheSource)
{
    const ExtractCase &c = GetParam();
    ExactBytes in(hex_bytes(c.data));
    // Input for a search by tag, output for one by index. The zero fill leaves a terminator behind
    // the copied bytes, as a tag has four at most.
    char tag[5] = {};
    if (c.index == 0) {
        std::vector<uint8_t> t = hex_bytes(c.tag);
        memcpy(tag, t.data(), t.size());
    }
    std::vector<uint8_t> out(c.size + 1, 0xEE);
    // Starts at a value that no case expects, so both a refusal and an empty value must really
    // store 0 here.
    uint32_t len = 99;
    ASSERT_EQ(TLV_Extract(in.data.get(), in.size, c.index, tag, out.data(), c.size, &len),
              c.expected);
    if (c.expected != 0) {
        EXPECT_EQ(len, 0u);
        return;
    }
    out.resize(len);
    EXPECT_EQ(hex_text(out), std::string(hex_text(hex_bytes(c.value))));
    // After a search by tag this shows that the caller's tag was left as it was; after one by
    // index, that the tag of the element found was written.
    EXPECT_EQ(tag_hex(tag), hex_text(hex_bytes(c.tag)));
}

// The 0B bytes of kTemplate are 5 for 9F02, 2 of padding and 4 for 5A, so index 2 is 5A and index
// 3 finds nothing. A nested template is stepped over whole: searching 5A finds the empty one
// behind E2, not the 11 inside it. In OuterLengthHuge, FFFFFFFF plus the 6 header bytes would wrap
// to 5 in 32 bits and seem to fit, so a length must be held against the bytes left. The room of 64
// in InnerValuePastTheTemplate rules out the shortage that gives 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, Extract,
    ::testing::Values(
        ExtractCase{"ByTagAfterPadding", kTemplate, 0, "5A", 16, 0, "AB CD"},
        ExtractCase{"ByTagFirst", kTemplate, 0, "9F02", 16, 0, "12 34"},
        ExtractCase{"ByIndexFirst", kTemplate, 1, "9F02", 16, 0, "12 34"},
        ExtractCase{"ByIndexSecond", kTemplate, 2, "5A", 16, 0, "AB CD"},
        ExtractCase{"ByIndexPastTheEnd", kTemplate, 3, "", 16, 6, ""},
        ExtractCase{"TagAbsent", kTemplate, 0, "57", 16, 6, ""},
        ExtractCase{"SizeExactlyTheValue", kTemplate, 0, "5A", 2, 0, "AB CD"},
        ExtractCase{"SizeOneShort", kTemplate, 0, "5A", 1, 6, ""},
        ExtractCase{"LeadingPaddingBeforeTemplate", "00 FF E1 03 5A 01 77", 0, "5A", 4, 0,
                    "77"},
        ExtractCase{"EmptyValue", "E1 02 5A 00", 0, "5A", 4, 0, ""},
        ExtractCase{"NestedTemplateIsOneElement", "E1 07 E2 03 5A 01 11 5A 00", 0, "5A",
                    4, 0, ""},
        ExtractCase{"NestedTemplateByIndex", "E1 07 E2 03 5A 01 11 5A 00", 1, "E2", 4, 0,
                    "5A 01 11"},
        ExtractCase{"ThreeByteTag", "E1 05 DF AE 02 01 2A", 0, "DFAE02", 4, 0, "2A"},
        ExtractCase{"LongFormOuterLength", "E1 81 04 5A 02 01 02", 0, "5A", 4, 0,
                    "01 02"},
        ExtractCase{"EmptyTemplate", "E1 00", 1, "", 4, 6, ""},
        ExtractCase{"OnlyPadding", "E1 02 00 FF", 1, "", 4, 6, ""},
        // bytes after the outer TLV belong to nobody
        ExtractCase{"ElementAfterTheTemplate", "E1 02 5A 00 9F 02 01 01", 0, "9F02", 4, 6,
                    ""},
        // malformed data
        ExtractCase{"NoData", "", 1, "", 4, 2, ""},
        ExtractCase{"OuterTagTooLong", "9F 81 82 83 84 00", 1, "", 4, 2, ""},
        ExtractCase{"OuterTagCut", "9F", 1, "", 4, 2, ""},
        ExtractCase{"OuterLengthTooLong", "E1 85 00 00 00 00 01 5A", 1, "", 4, 3, ""},
        ExtractCase{"OuterLengthPastTheData", "E1 0C 5A 02 01 02", 1, "", 4, 3, ""},
        ExtractCase{"OuterLengthHuge", "E1 84 FF FF FF FF 5A 01 01", 1, "", 4, 3, ""},
        ExtractCase{"OuterLengthCut", "E1 82 01", 1, "", 4, 3, ""},
        ExtractCase{"InnerTagTooLong", "E1 06 9F 81 82 83 84 00", 1, "", 4, 4, ""},
        ExtractCase{"InnerTagCutByTemplate", "E1 01 9F 02 00", 1, "", 4, 4, ""},
        ExtractCase{"InnerLengthTooLong", "E1 03 5A 85 01", 1, "", 4, 5, ""},
        ExtractCase{"InnerValuePastTheTemplate", "E1 04 5A 10 01 02", 1, "", 64, 5, ""},
        ExtractCase{"InnerValueHuge", "E1 07 5A 84 FF FF FF F0 01", 0, "5A", 64, 5, ""},
        ExtractCase{"InnerLengthCutByTemplate", "E1 02 5A 82 01 00", 1, "", 4, 5, ""}),
    [](const ::testing::TestParamInfo<ExtractCase> &info) { return info.param.name; });

TEST(ExtractArguments, NoSourceOrNoResultPlaceIsRefused)
{
    ExactBytes in(hex_bytes(kTemplate));
    char tag[5] = "\x5A";
    uint8_t out[4];
    // Not 0 at the start, so the check after the first call proves that even a refusal for a null
    // source clears the length.
    uint32_t len = 7;
    // The size of 10 makes the null pointer the reason for the refusal: a source of size 0 gives 2
    // instead, as in the NoData case.
    EXPECT_EQ(TLV_Extract(nullptr, 10, 0, tag, out, sizeof out, &len), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(TLV_Extract(in.data.get(), in.size, 0, tag, out, sizeof out, nullptr), 1);
    EXPECT_EQ(TLV_Extract(in.data.get(), in.size, 0, nullptr, out, sizeof out, &len), 1);
    EXPECT_EQ(TLV_Extract(in.data.get(), in.size, 0, tag, nullptr, sizeof out, &len), 1);
}

TEST(ExtractBounds, EveryCutOfAValidMessageStaysInsideTheCut)
{
    // Each prefix of a valid message, in a block of exactly its size: the outer
    // length then runs past the data and nothing beyond the cut is read.
    std::vector<uint8_t> whole = hex_bytes("FF E1 82 00 10 9F 02 02 12 34 DF AE 02 81 03 "
                                           "AA BB CC 00 5A 00");
    // The message has 21 bytes: one of padding, four of outer tag and length, and the 16 declared.
    // The cut at 20 already holds the searched 5A and lacks just its length byte; it must still
    // fail, because 15 bytes are fewer than 16.
    for (size_t n = 0; n < whole.size(); n++) {
        ExactBytes cut(std::vector<uint8_t>(whole.begin(), whole.begin() + (long)n));
        char tag[5] = "\x5A";
        uint8_t out[16];
        uint32_t len = 0;
        EXPECT_NE(TLV_Extract(cut.data.get(), cut.size, 0, tag, out, sizeof out, &len), 0)
            << "cut at " << n;
    }
    // The uncut message must succeed, which shows that the cuts, and not some flaw in the message,
    // made the calls above fail. The value found has its length of 3 in the long form 81 03.
    ExactBytes full(whole);
    char tag[5] = "\xDF\xAE\x02";
    uint8_t out[16];
    uint32_t len = 0;
    ASSERT_EQ(TLV_Extract(full.data.get(), full.size, 0, tag, out, sizeof out, &len), 0);
    EXPECT_EQ(hex_text(std::vector<uint8_t>(out, out + len)), "AABBCC");
}

// -------------------------------------------------------------- append

struct AppendCase {
    const char *tag; // hex
    uint32_t len;
    const char *header; // expected tag and length bytes, hex
};

class Append : public ::testing::TestWithParam<AppendCase> {};

TEST_P(Append, WritesTheShortestLengthFormAndReadsBack)
{
    const AppendCase &c = GetParam();
    std::vector<uint8_t> t = hex_bytes(c.tag);
    std::string tag(t.begin(), t.end());
    std::vector<uint8_t> value(c.len + 1); // one more, so that no length has a null value
    // Steps of 7 run through all 256 byte values before they repeat, so a value copied one byte
    // off does not compare equal.
    for (uint32_t i = 0; i < c.len; i++)
        value[i] = (uint8_t)(i * 7 + 1);

    // An empty heap buffer of one-byte elements with no storage yet: TLV_Append has to make it
    // grow, and mbuf_destroy at the end releases what it took.
    mbuf out = {MBUF_HEAP, 1, 0, 0, nullptr};
    std::vector<uint8_t> header = hex_bytes(c.header);
    // The result counts everything written: 300 bytes under E1 82 01 2C give 4 + 300 = 304.
    ASSERT_EQ(TLV_Append(&out, tag.c_str(), value.data(), c.len),
              (int)(header.size() + c.len));
    auto *bytes = static_cast<uint8_t *>(mbuf_begin(&out));
    std::vector<uint8_t> written(bytes, bytes + mbuf_size(&out));
    EXPECT_EQ(hex_text(std::vector<uint8_t>(written.begin(), written.begin() + (long)header.size())),
              hex_text(header));
    EXPECT_TRUE(std::equal(value.begin(), value.begin() + c.len,
                           written.begin() + (long)header.size()));

    // Read back inside a template built around it.
    uint32_t n = (uint32_t)written.size();
    // Four length bytes serve every case, since the reader accepts forms longer than needed. The
    // largest case needs more than two: 4 tag bytes, 3 length bytes and 65535 of value make 65542,
    // written 00 01 00 06.
    std::vector<uint8_t> wrapped = {0xE1, 0x84, (uint8_t)(n >> 24), (uint8_t)(n >> 16),
                                    (uint8_t)(n >> 8), (uint8_t)n};
    wrapped.insert(wrapped.end(), written.begin(), written.end());
    ExactBytes in(wrapped);
    char found[5] = {};
    std::vector<uint8_t> back(c.len + 1);
    uint32_t len = 0;
    // Index 1 takes the first element whatever its tag, so found is filled from the written bytes
    // and can be compared with the tag that went in.
    ASSERT_EQ(TLV_Extract(in.data.get(), in.size, 1, found, back.data(), back.size(), &len), 0);
    EXPECT_EQ(found, tag);
    ASSERT_EQ(len, c.len);
    EXPECT_TRUE(std::equal(value.begin(), value.begin() + c.len, back.begin()));
    mbuf_destroy(&out);
}

// The lengths sit on both sides of each change of form: 127 still fits one byte, 128 needs 81, 255
// is the last with 81, and 256 needs 82. 65535 is the longest value appended here; one byte more
// is refused in the next test.
INSTANTIATE_TEST_SUITE_P(
    Cases, Append,
    ::testing::Values(AppendCase{"5A", 0, "5A 00"}, AppendCase{"E1", 127, "E1 7F"},
                      AppendCase{"E1", 128, "E1 81 80"}, AppendCase{"9F02", 255, "9F 02 81 FF"},
                      AppendCase{"DFAE02", 256, "DF AE 02 82 01 00"},
                      AppendCase{"E1", 300, "E1 82 01 2C"},
                      AppendCase{"DF818203", 65535, "DF 81 82 03 82 FF FF"}));

TEST(AppendRefusals, BadArgumentsAndInsaneLengths)
{
    mbuf out = {MBUF_HEAP, 1, 0, 0, nullptr};
    uint8_t value[1] = {1};
    // Really as long as the length passed below, so the refusal comes from the length and not from
    // missing data.
    std::vector<uint8_t> big(65536);
    EXPECT_EQ(TLV_Append(nullptr, "\x5A", value, 1), -1);
    // Differs from out in its first field alone, as words below does in its element size alone, so
    // each -1 can be put down to that one field.
    mbuf broken = {0x12345678, 1, 0, 0, nullptr};
    EXPECT_EQ(TLV_Append(&broken, "\x5A", value, 1), -1);
    mbuf words = {MBUF_HEAP, 4, 0, 0, nullptr};
    EXPECT_EQ(TLV_Append(&words, "\x5A", value, 1), -1);
    mbuf_destroy(&words);
    EXPECT_EQ(TLV_Append(&out, "", value, 1), -2);
    EXPECT_EQ(TLV_Append(&out, nullptr, value, 1), -2);
    EXPECT_EQ(TLV_Append(&out, "\x9F\x81\x82\x83\x04", value, 1), -2);
    EXPECT_EQ(TLV_Append(&out, "\x5A", nullptr, 1), -3);
    EXPECT_EQ(TLV_Append(&out, "\x5A", big.data(), 65536), -10);
    // Still empty after all the refusals: the arguments are checked before the first byte is
    // written.
    EXPECT_EQ(mbuf_size(&out), 0);
    mbuf_destroy(&out);
}

struct RoomCase {
    uint32_t capacity;
    uint32_t len;
    // The full count when everything fits, otherwise a negative number that names the step that
    // ran out of room.
    int expected;
    const char *kept; // bytes left in the buffer, hex
};

class AppendRoom : public ::testing::TestWithParam<RoomCase> {};

// TLV_Append writes tag, length bytes and value in turn and takes nothing back on a shortage, so a
// caller that gets one of these errors has a partial element at the end of its buffer.
TEST_P(AppendRoom, EachStepReportsItsOwnShortageAndKeepsWhatWasWritten)
{
    const RoomCase &c = GetParam();
    uint8_t storage[8];
    memset(storage, 0, sizeof storage);
    // MBUF_ARRAY puts the buffer on storage that the test owns, with a fixed capacity: it cannot
    // grow as the heap buffers above do, and there is nothing to destroy.
    mbuf out = {MBUF_ARRAY, 1, 0, c.capacity, storage};
    std::vector<uint8_t> value(c.len, 0x11);
    EXPECT_EQ(TLV_Append(&out, "\x5A", value.data(), c.len), c.expected);
    EXPECT_EQ(hex_text(std::vector<uint8_t>(storage, storage + mbuf_size(&out))), c.kept);
}

// With 300 bytes to append, capacity 2 takes 5A and 82 and fails at 01 with -7; capacity 3 takes
// 01 too and fails at 2C with -8, the code a lone length byte such as 05 also gives. Capacity 4
// with 5 bytes has room for 2 of them after 5A 05, yet writes none: the value goes in whole or not
// at all. Capacity 7 fits exactly, 1 + 1 + 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendRoom,
    ::testing::Values(RoomCase{0, 1, -4, ""}, RoomCase{1, 300, -5, "5A"},
                      RoomCase{1, 200, -6, "5A"}, RoomCase{2, 300, -7, "5A82"},
                      RoomCase{3, 300, -8, "5A8201"}, RoomCase{1, 5, -8, "5A"},
                      RoomCase{4, 5, -9, "5A05"}, RoomCase{7, 5, 7, "5A051111111111"}));

// ---------------------------------------------------------------- pool

class Pool : public ::testing::Test {
protected:
    // The pool and its count are global, so entries left by one test would spoil the counts that
    // the next one expects.
    void TearDown() override { tlvPurge(); }

    static std::string get(const char *tag, size_t size = 64)
    {
        std::vector<uint8_t> out(size);
        uint32_t len = 0;
        if (tlvGetData(tag, out.data(), size, &len) != 0)
            return "<none>";
        out.resize(len);
        return hex_text(out);
    }
};

// A key counts with its whole string, not by the tag rules: the text 9F11 starts with 39, a
// complete one-byte tag, so by those rules 9F11 and 9F12 would be the same key. The text 50 is
// likewise two bytes and differs from the single byte 0x50.
TEST_F(Pool, KeysOfOneToFourBytesAndTextKeysAreDistinct)
{
    struct {
        const char *key;
        const char *value;
    } entries[] = {
        {"\x5A", "11"},          {"\x9F\x02", "2222"},    {"\xDF\xAE\x02", "333333"},
        {"\xFF\x81\x82\x03", "44"}, {"50", "5050"},        {"9F11", "01"},
        {"9F12", "AABBCC"},      {"\x9F\x12", "99"},      {"\x50", "77"},
    };
    for (auto &e : entries) {
        std::vector<uint8_t> v = hex_bytes(e.value);
        ASSERT_EQ(tlvPutData(e.key, v.data(), (uint32_t)v.size()), 0) << e.key;
    }
    EXPECT_EQ(tlvobjects, 9);
    // Read back only after all the puts, so that a later key overwriting an earlier one would
    // show.
    for (auto &e : entries) {
        EXPECT_EQ(get(e.key), e.value);
        EXPECT_EQ(tlvGetDataLen(e.key), hex_bytes(e.value).size());
    }
    EXPECT_EQ(get("\x57"), "<none>");
    EXPECT_EQ(tlvGetDataLen("\x57"), 0u);
}

// The second value is the shorter one, so the stored length must shrink from 6 to 2 and nothing of
// the old tail may follow 1234.
TEST_F(Pool, PutReplacesTheValueOfAnExistingTag)
{
    uint8_t first[6] = {0, 0, 0, 0, 1, 0};
    uint8_t second[2] = {0x12, 0x34};
    ASSERT_EQ(tlvPutData("\x9F\x02", first, sizeof first), 0);
    ASSERT_EQ(tlvPutData("\x9F\x02", second, sizeof second), 0);
    EXPECT_EQ(tlvobjects, 1);
    EXPECT_EQ(tlvGetDataLen("\x9F\x02"), 2u);
    EXPECT_EQ(get("\x9F\x02"), "1234");
}

// Room for exactly the value is enough; with one byte less the call fails instead of handing out a
// shortened value.
TEST_F(Pool, GetNeedsRoomForTheWholeValue)
{
    uint8_t value[3] = {1, 2, 3};
    ASSERT_EQ(tlvPutData("\x5A", value, sizeof value), 0);
    EXPECT_EQ(get("\x5A", 3), "010203");
    EXPECT_EQ(get("\x5A", 2), "<none>");
}

TEST_F(Pool, RefusesBadKeysAndArguments)
{
    uint8_t value[1] = {1};
    uint32_t len = 0;
    EXPECT_EQ(tlvGetData("\x5A", value, 1, &len), 1); // empty pool
    EXPECT_EQ(tlvPutData("\x9F\x81\x82\x83\x04", value, 1), 1);
    EXPECT_EQ(tlvPutData("", value, 1), 1);
    EXPECT_EQ(tlvPutData(nullptr, value, 1), 1);
    EXPECT_EQ(tlvPutData("\x5A", nullptr, 1), 1);
    EXPECT_EQ(tlvobjects, 0);
    // With an entry in place, the refusals that follow are due to the null arguments and no longer
    // to an empty pool.
    ASSERT_EQ(tlvPutData("\x5A", value, 1), 0);
    EXPECT_EQ(tlvGetData(nullptr, value, 1, &len), 1);
    EXPECT_EQ(tlvGetData("\x5A", nullptr, 1, &len), 1);
    EXPECT_EQ(tlvGetData("\x5A", value, 1, nullptr), 1);
}

// A length of 0 from tlvGetDataLen therefore means either an absent tag or an empty value, and
// tlvGetData refuses both; here only the object count shows that the entry exists.
TEST_F(Pool, AnEmptyValueIsStoredButNeverHandedOut)
{
    uint8_t value[1] = {1};
    ASSERT_EQ(tlvPutData("\x5A", value, 0), 0);
    EXPECT_EQ(tlvobjects, 1);
    EXPECT_EQ(tlvGetDataLen("\x5A"), 0u);
    EXPECT_EQ(get("\x5A"), "<none>");
}

TEST_F(Pool, PurgeEmptiesThePoolAndItCanBeFilledAgain)
{
    uint8_t value[2] = {1, 2};
    for (const char *key : {"\x5A", "\x57", "9F11"})
        ASSERT_EQ(tlvPutData(key, value, 2), 0);
    tlvPurge();
    EXPECT_EQ(tlvobjects, 0);
    EXPECT_EQ(tlvpool, nullptr);
    EXPECT_EQ(get("\x5A"), "<none>");
    // A put straight after the purge works without any other call to set the pool up again.
    ASSERT_EQ(tlvPutData("\x57", value, 1), 0);
    EXPECT_EQ(get("\x57"), "01");
}

TEST_F(Pool, ResetLeavesExactlyTheSessionTagAndTheSerialNumber)
{
    // Must be set before ResetTLVPool, which stores it under 9F1E. The value expected there is its
    // 8 characters without the terminating zero.
    strcpy(SerialNumber, "12456789");
    uint8_t value[2] = {1, 2};
    ASSERT_EQ(tlvPutData("\x5A", value, 2), 0);
    ResetTLVPool();
    EXPECT_EQ(tlvobjects, 2);
    EXPECT_EQ(get("\xC1"), "00");
    EXPECT_EQ(get("\x9F\x1E"), hex_text(std::vector<uint8_t>(SerialNumber, SerialNumber + 8)));
    EXPECT_EQ(get("\x5A"), "<none>");
}

} // namespace
