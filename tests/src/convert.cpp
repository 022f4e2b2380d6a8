// Conversions between hex text, bytes and numbers.
#include "src/convert.h"

#include "helpers.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct FromHexCase {
    const char *text;
    int expected;
    const char *written; // bytes written, hex (also on failure)
};

class FromHex : public ::testing::TestWithParam<FromHexCase> {};

// On failure the function returns 0 even when it has already stored some pairs, so the return
// value and the bytes left in the buffer are checked separately.
TEST_P(FromHex, ConvertsPairsOrFailsWithZero)
{
    const FromHexCase &c = GetParam();
    // The 0xEE fill makes a stray write visible. A case must convert to fewer than 8 bytes,
    // because the byte just after the result is read too.
    std::vector<uint8_t> out(8, 0xEE);
    EXPECT_EQ(FromHEX(out.data(), c.text), c.expected);
    std::vector<uint8_t> written = hex_bytes(c.written);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), out.begin()));
    EXPECT_EQ(out[written.size()], 0xEE) << "nothing written past the converted bytes";
}

// "ABC" has an odd length and writes nothing, while "12G4" stores 12 before the bad pair stops it.
// "1 23" has an even length but fails on its first pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromHex,
    ::testing::Values(FromHexCase{"0a1B", 2, "0A 1B"}, FromHexCase{"FFff00", 3, "FF FF 00"},
                      FromHexCase{"ABC", 0, ""}, FromHexCase{"", 0, ""},
                      FromHexCase{"12G4", 0, "12"}, FromHexCase{"1 23", 0, ""},
                      FromHexCase{"9F1E", 2, "9F 1E"}));

TEST(FromHexArguments, MissingTextOrOutput)
{
    uint8_t out[2];
    EXPECT_EQ(FromHEX(nullptr, "12"), 0);
    EXPECT_EQ(FromHEX(out, nullptr), 0);
}

TEST(Hex2Bin, DigitsOfBothCasesAndErrors)
{
    EXPECT_EQ(hex2bin('0'), 0);
    EXPECT_EQ(hex2bin('9'), 9);
    EXPECT_EQ(hex2bin('a'), 10);
    EXPECT_EQ(hex2bin('F'), 15);
    LogCapture log;
    // 255 cannot be mistaken for a digit value, which ends at 15. The log shows the character's
    // code in hex, 67 for 'g', and then the character itself.
    EXPECT_EQ(hex2bin('g'), 255);
    EXPECT_EQ(log.text(), "\nhex2bin error 67 g\n");
}

TEST(ToHex, NeedsRoomForTheDigitsAndTheTerminator)
{
    const uint8_t data[3] = {0x0A, 0xBC, 0xFF};
    char out[8];
    memset(out, 'x', sizeof out);
    // Three bytes give six digits, so 7 is the smallest size that also holds the terminator, which
    // the returned 6 leaves out.
    EXPECT_EQ(ToHEX(out, 7, data, 3), 6);
    EXPECT_STREQ(out, "0ABCFF");

    memset(out, 'x', sizeof out);
    LogCapture log;
    EXPECT_EQ(ToHEX(out, 6, data, 3), 0);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(log.text(), "ToHEX ERROR inLen 3 outbuff len 6\n");
    // Empty input also returns 0, like the refusal above; only the terminator written to the
    // buffer tells them apart.
    EXPECT_EQ(ToHEX(out, 1, data, 0), 0);
    EXPECT_STREQ(out, "");
}

TEST(LongFromByte, BigEndianUpToFourBytes)
{
    const uint8_t bytes[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(LongFromByte(bytes, 2), 258u);
    EXPECT_EQ(LongFromByte(bytes, 4), 0x01020304u);
    EXPECT_EQ(LongFromByte(bytes, 0), 0u);
    // Five bytes do not fit 32 bits and give 0, not a truncated number.
    EXPECT_EQ(LongFromByte(bytes, 5), 0u);
}

struct StrFromLongCase {
    uint32_t value;
    const char *bytes; // hex of the string written
};

class StrFromLong : public ::testing::TestWithParam<StrFromLongCase> {};

TEST_P(StrFromLong, WritesTheNumberBackAsRawBytes)
{
    const StrFromLongCase &c = GetParam();
    char out[8];
    memset(out, 'x', sizeof out);
    strFromLong(c.value, out, sizeof out);
    // strlen finds the end of the raw bytes, so a case value must not contain a zero byte between
    // its digits.
    EXPECT_EQ(hex_text(std::vector<uint8_t>(out, out + strlen(out))), c.bytes);
    for (size_t i = strlen(out); i < sizeof out; i++)
        EXPECT_EQ(out[i], 0) << "the rest is zeroed";
}

INSTANTIATE_TEST_SUITE_P(Cases, StrFromLong,
                         ::testing::Values(StrFromLongCase{0x5A, "5A"},
                                           StrFromLongCase{0x9F1E, "9F1E"},
                                           StrFromLongCase{0xDFAE02, "DFAE02"},
                                           StrFromLongCase{0xFF818203, "FF818203"},
                                           // an odd number of digits keeps its value
                                           StrFromLongCase{0x123, "0123"},
                                           StrFromLongCase{0x1, "01"}));

TEST(StrFromLongRoom, TooSmallAnOutputIsLeftAlone)
{
    char out[4] = {'a', 'b', 'c', 'd'};
    strFromLong(0x5A, out, sizeof out);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // Passes by returning without a crash; there is no output to compare.
    strFromLong(0x5A, nullptr, 8);
}

} // namespace
