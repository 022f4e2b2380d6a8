// Logging: the time prefix, hex dumps, the masked TLV dump (PIN-related values
// never reach the log in any form), the date line, and rotation, export,
// archive and removal of the log file inside a simulated root, where standard
// output is the root's log file as on the terminal.
#include "src/logging.h"

#include "core/timestamp.h"
#include "platform/root.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/utils.h"

#include "helpers.h"
#include "src/helper_masked_dump.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 2024-03-01 13:04:05.678 UTC, a Friday.
constexpr int64_t kFixedSeconds = 1709298245;
// 678 million nanoseconds are the .678 in the expected prefix, so a prefix that dropped or rounded
// the milliseconds would show up.
constexpr long kFixedNanos = 678000000;

// Stands in for clock_gettime behind timestamp_set_clock. Wall-clock time is frozen, which lets
// the tests compare whole log lines; other clock ids still reach the real clock, so whatever
// measures elapsed time through this hook keeps advancing.
int fixed_clock(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_REALTIME)
        return clock_gettime(id, ts);
    ts->tv_sec = kFixedSeconds;
    ts->tv_nsec = kFixedNanos;
    return 0;
}

// Fails for the wall clock alone and leaves ts unwritten, so the caller has nothing but the return
// value to go by.
int broken_clock(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_REALTIME)
        return clock_gettime(id, ts);
    return -1;
}

// Base of most suites here, partly through aliases such as HexDump and MaskedDump, which give the
// same fixture several suite names.
class FixedClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected texts are in UTC. Without this the hour, and near midnight the date, would
        // follow the zone of the machine running the tests; tzset makes the C library take up the
        // new value.
        setenv("TZ", "UTC", 1);
        tzset();
        timestamp_set_clock(fixed_clock);
    }
    // The hook outlives the fixture object, so it has to be taken out here or later tests would
    // run on the frozen time. TZ stays at UTC.
    void TearDown() override { timestamp_set_clock(nullptr); }
};

// Fourteen characters: twelve of time, then a colon and a space. The buffer sizes 14 and 15 and
// the hex dump's indent below all depend on this length.
const std::string kPrefix = "13:04:05.678: ";

// ------------------------------------------------------------ prefix

using Timestamp = FixedClock;

TEST_F(Timestamp, IsTheTimeOfDayWithMilliseconds)
{
    char buffer[32];
    GetTimestamp(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), kPrefix);
    // The smallest buffer that works: 14 characters of prefix plus the terminating NUL.
    char exact[15];
    GetTimestamp(exact, sizeof exact);
    EXPECT_EQ(std::string(exact), kPrefix);
    EXPECT_EQ(std::string(log_prefix().text), kPrefix);
}

TEST_F(Timestamp, ABufferTooSmallIsOnlyZeroed)
{
    // One byte short, as there is room for the text but not for its NUL. The result must be an
    // empty string, not a truncated time.
    char small[14];
    // Filling with 'x' first proves that the zeros checked below were written by the call and were
    // not there by chance.
    memset(small, 'x', sizeof small);
    GetTimestamp(small, sizeof small);
    for (char c : small)
        EXPECT_EQ(c, 0);
}

TEST_F(Timestamp, AFailingClockSaysSo)
{
    timestamp_set_clock(broken_clock);
    char buffer[32];
    GetTimestamp(buffer, sizeof buffer);
    // The error text is also 14 characters long, so log lines keep their alignment when the clock
    // fails.
    EXPECT_STREQ(buffer, "GET TIME ERR: ");
}

// ---------------------------------------------------------- hex dump

using HexDump = FixedClock;

TEST_F(HexDump, SixteenBytesPerLineAlignedUnderTheFirstByte)
{
    // Bytes 0 to 15 become 00, 11, 22 up to FF. Byte 16 is 16 * 0x11 = 0x110, which the cast cuts
    // to 10, the lone byte expected on the second line.
    std::vector<uint8_t> data(17);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 0x11);
    LogCapture log;
    debug_buffer("RX: ", data.data(), 16);
    debug_buffer("RX: ", data.data(), 17);
    // Continuation lines start under the first byte: 4 columns for the label "RX: " and 14 for the
    // time prefix.
    const std::string indent(4 + 14, ' ');
    const std::string line = "00112233445566778899AABBCCDDEEFF";
    // The break and indent follow the sixteenth byte even if no byte comes after it, so a dump of
    // exactly 16 bytes ends in a line of blanks. Code that reads these logs has to expect that
    // line.
    EXPECT_EQ(log.text(), kPrefix + "RX: " + line + "\n" + indent + "\n" + //
                              kPrefix + "RX: " + line + "\n" + indent + "10\n");
}

TEST_F(HexDump, NoBytesGiveTheLabelAlone)
{
    LogCapture log;
    // A real byte stands behind the pointer, so AB would appear in the log if a length of 0 or -3
    // were taken as at least one byte.
    uint8_t byte = 0xAB;
    debug_buffer("Empty: ", &byte, 0);
    debug_buffer("Negative: ", &byte, -3);
    EXPECT_EQ(log.text(), kPrefix + "Empty: \n" + kPrefix + "Negative: \n");
}

// ------------------------------------------------ host and card text

struct EscapeCase {
    const char *name;
    std::string text; // all bytes count, NULs included
    std::string logged;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, NoByteCanEndOrForgeALine)
{
    const EscapeCase &c = GetParam();
    EXPECT_EQ(log_escape(c.text.data(), c.text.size()), c.logged);
    // The forms without a length are compared only for texts free of NULs, because a C string ends
    // at its first NUL: "ab\0cd" would come out as "ab" and not as "ab\x00cd".
    if (c.text.find('\0') == std::string::npos) {
        EXPECT_EQ(log_escape(c.text), c.logged);
        EXPECT_EQ(log_escape(c.text.c_str()), c.logged);
    }
}

// Bytes 20 to 7E pass unchanged except the backslash; line feed, carriage return and tab become
// letter escapes, and the rest become \x with two upper-case digits. Doubling the backslash keeps
// the result unambiguous: a text that already holds a backslash and an n comes out with two
// backslashes, while a real line feed gives one. High bytes are escaped one by one, so the pair C3
// A9 is not kept as a UTF-8 character.
INSTANTIATE_TEST_SUITE_P(
    Texts, Escape,
    ::testing::Values(
        EscapeCase{"Plain", "AID A0000000031010 ~!{}", "AID A0000000031010 ~!{}"},
        EscapeCase{"Empty", "", ""},
        EscapeCase{"LineFeedAndForgedLine", "a.bin\n12:00:00.000: forged",
                   "a.bin\\n12:00:00.000: forged"},
        EscapeCase{"CarriageReturnAndTab", "x\ry\tz", "x\\ry\\tz"},
        EscapeCase{"NulInsideTheLength", std::string("ab\0cd", 5), "ab\\x00cd"},
        EscapeCase{"EscapeAndOtherControls", "\x1b[2J\x01\x1f", "\\x1B[2J\\x01\\x1F"},
        EscapeCase{"DeleteAndHighBytes", "\x7f\x80\x9b\xc3\xa9\xff", "\\x7F\\x80\\x9B\\xC3\\xA9\\xFF"},
        EscapeCase{"BackslashIsDoubled", "C:\\n", "C:\\\\n"},
        EscapeCase{"PrintableBounds", " ~", " ~"}),
    [](const ::testing::TestParamInfo<EscapeCase> &info) { return info.param.name; });

TEST(EscapeNull, ANullTextIsEmpty)
{
    // The cast makes the argument a typed character pointer, so the call picks the C string form.
    EXPECT_EQ(log_escape((const char *)nullptr), "");
    // The length must not be believed when the pointer is null: 4 is passed, yet nothing may be
    // read.
    EXPECT_EQ(log_escape(nullptr, 4), "");
}

// ------------------------------------------------------- masked dump

using MaskedDump = FixedClock;

// The text of the log without line breaks and indents, so that a value split
// over two dump lines is still found.
std::string joined(const std::string &log)
{
    // Blanks inside the prefix and label disappear too, so expected text with blanks must go
    // through this function as well: "TX: " is compared as "TX:".
    std::string out;
    for (char c : log)
        if (c != '\n' && c != ' ')
            out += c;
    return out;
}

TEST_F(MaskedDump, PinRelatedValuesAndCardDataBecomeStarsOfTheSameLength)
{
    // NAD PCB LEN, template E1 { DFAE02 (8), DFAE03 (10), DFAE04 (4), 5A (2) }, LRC.
    std::vector<uint8_t> msg = hex_bytes(
        "01 00 28 E1 26 DF AE 02 08 11 22 33 44 55 66 77 88 DF AE 03 0A 01 02 03 04 05 06 "
        "07 08 09 0A DF AE 04 04 99 AA BB CC 5A 02 12 34 7E");
    // The length byte counts what lies between the three lead bytes and the one trail byte: 44 - 4
    // = 40, or 28 hex. Inside it, template length 26 hex is 38 = 12 + 14 + 8 + 4 for the four
    // elements.
    msg[2] = (uint8_t)(msg.size() - 4);
    LogCapture log;
    debug_sensitive_data("TX: ", msg.data(), (int)msg.size(), 3, 1);
    // The expectation starts as the full message in hex and then has three values overwritten. A
    // masked byte appears as 2A, the ASCII star, while tags and lengths stay readable. The value
    // of DFAE03 is left alone, so it must show in clear between its two masked neighbours.
    std::string expected = hex_text(msg);
    expected.replace(expected.find("1122334455667788"), 16, "2A2A2A2A2A2A2A2A");
    expected.replace(expected.find("99AABBCC"), 8, "2A2A2A2A");
    expected.replace(expected.find("5A021234"), 8, "5A022A2A");
    EXPECT_EQ(joined(log.text()), joined(kPrefix + "TX: ") + expected);
}

// The tags next to the masked ones are shown: the masking names its tags and
// their ranges, nothing around them.
TEST_F(MaskedDump, NeighboursOfCardDataTagsAreShown)
{
    // Several of these sit directly beside a tag the Sentinel cases expect masked: 5F20 and 5F24
    // enclose 5F21 to 5F23, 5B follows 5A, and DFDF43 follows DFDF42. A range that is one too wide
    // therefore fails here.
    for (const char *element : {"5F 20 02 12 34", "5F 24 02 12 34", "DF A1 20 02 12 34",
                                "DF A1 24 02 12 34", "DF AE 03 02 12 34", "DF AE 22 02 12 34",
                                "9F 17 02 12 34", "5B 02 12 34", "DF DF 43 02 12 34"}) {
        std::vector<uint8_t> value = hex_bytes(element);
        // The template length is computed from the element, so the message parses whether the tag
        // takes one, two or three bytes.
        std::vector<uint8_t> msg = {0xE1, (uint8_t)value.size()};
        msg.insert(msg.end(), value.begin(), value.end());
        LogCapture log;
        debug_sensitive_data("TX: ", msg.data(), (int)msg.size(), 0, 0);
        EXPECT_EQ(joined(log.text()), joined(kPrefix + "TX: ") + hex_text(msg)) << element;
    }
}

// The track 1 and track 2 discretionary data and the ICC PIN encipherment
// key certificate, in the template or nested, as the "TX: " and "opdata: "
// lines dump them: stars on a production terminal, shown on a test terminal.
TEST_F(MaskedDump, UnlistedCardDataMaskedOnAProductionTerminal)
{
    struct Case {
        const char *message;
        // Written without blanks because it is looked up in the hex_text form of the message. Its
        // 8 digits are 4 value bytes, hence the four 2A pairs put in their place.
        const char *value;
    } cases[] = {
        {"E1 0B 9F 1F 04 31 32 33 34 9F 02 01 10", "31323334"},
        {"E1 09 E2 07 9F 20 04 58 60 31 94", "58603194"},
        {"E1 0B 9F 02 01 10 9F 2D 04 6A 1F 2E BC", "6A1F2EBC"},
    };
    for (uint8_t production : {0, 1}) {
        // The same messages run with the flag at 0 and then at 1, so the flag alone decides
        // between clear and masked.
        Environment.sred_enforced = production;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.message) + (production ? ", production" : ", test"));
            const std::vector<uint8_t> msg = hex_bytes(c.message);
            LogCapture log;
            debug_sensitive_data("opdata: ", msg.data(), (int)msg.size(), 0, 0);
            std::string expected = hex_text(msg);
            if (production)
                expected.replace(expected.find(c.value), 8, "2A2A2A2A");
            EXPECT_EQ(joined(log.text()), joined(kPrefix + "opdata: ") + expected);
        }
    }
    // The flag is global. Left at 1 it would mask these tags in later tests of the process. The
    // checks above are non-fatal, so this line is reached even after a mismatch.
    Environment.sred_enforced = 0;
}

TEST_F(MaskedDump, InvalidBoundsAreRefusedWithoutADump)
{
    // Lead 3 plus trail 2 exceeds the 4 bytes, and that call logs its parameters. The lengths 0
    // and 1025 must add no line at all, which the comparison of the whole log proves. As the array
    // has 4 bytes, the call with 1025 has to return before it reads the data.
    uint8_t msg[4] = {0xE1, 0x02, 0x5A, 0x00};
    LogCapture log;
    debug_sensitive_data("TX: ", msg, 4, 3, 2);
    debug_sensitive_data("TX: ", msg, 0, 0, 0);
    debug_sensitive_data("TX: ", msg, 1025, 0, 0);
    EXPECT_EQ(log.text(), kPrefix + "debug_sensitive_data: Invalid input parameters; "
                                    "debugLen = 4, leadBytes = 3, trailBytes = 2.\n");
}

struct SentinelCase {
    const char *name;
    const char *message; // hex; SECRET marks where the secret value goes
    // Numbers of bytes before and after the template, passed on as leadBytes and trailBytes.
    // Several cases give values that don't fit the message on purpose.
    int lead;
    int trail;
};

// Not derived from FixedClock, so these cases run on the real time. That is enough because they
// search the log for the secret and don't compare whole lines.
class Sentinel : public ::testing::TestWithParam<SentinelCase> {};

// The secret of DFAE02 and DFAE04 values in every case.
const char kSecret[] = "C00602053470B375";

std::vector<uint8_t> with_secret(const char *pattern)
{
    std::string hex = pattern;
    // Puts the 16 hex digits, 8 bytes, in place of the six-letter marker until none is left. The
    // loop ends because the inserted digits don't contain the marker.
    for (size_t at; (at = hex.find("SECRET")) != std::string::npos;)
        hex.replace(at, 6, kSecret);
    return hex_bytes(hex);
}

// Searches for the secret in three forms: its hex digits with line breaks removed, so a value
// split over two dump lines is still found; its raw bytes in the untouched log; and its middle
// four bytes in hex, which catches a dump that masks only the ends.
TEST_P(Sentinel, TheSecretNeverReachesTheLog)
{
    const SentinelCase &c = GetParam();
    setenv("TZ", "UTC", 1);
    std::vector<uint8_t> msg = with_secret(c.message);
    LogCapture log;
    debug_sensitive_data("TX: ", msg.data(), (int)msg.size(), c.lead, c.trail);
    std::string text = log.text();
    std::string flat = joined(text);
    EXPECT_EQ(flat.find(kSecret), std::string::npos) << text;
    std::vector<uint8_t> secret = hex_bytes(kSecret);
    EXPECT_EQ(text.find(std::string(secret.begin(), secret.end())), std::string::npos);
    EXPECT_EQ(flat.find("EE15DEAD"), std::string::npos) << "not even a part of it";
}

// What varies is the framing around the secret, including framing that contradicts itself.
// TrailTooLong declares 14 trail bytes for a 14-byte message, which leaves nothing for the
// template. In TemplateRunsIntoTheTrail the template's 14 hex, or 20 bytes, are 8 of padding, 4 of
// tag and length and the 8 of the secret, while a trail of 8 claims those same last bytes. A new
// case needs the SECRET marker in its message, otherwise it passes without testing anything.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sentinel,
    ::testing::Values(
        SentinelCase{"WellFormed", "E1 0B DF AE 02 08 SECRET", 0, 0},
        // card data: the SRED list and the stripe tracks
        SentinelCase{"Pan", "E1 0A 5A 08 SECRET", 0, 0},
        SentinelCase{"Track2Equivalent", "E1 0A 57 08 SECRET", 0, 0},
        SentinelCase{"Track1", "E1 0B 5F 21 08 SECRET", 0, 0},
        SentinelCase{"Track3", "E1 0B 5F 23 08 SECRET", 0, 0},
        SentinelCase{"JisTrack1", "E1 0C DF A1 21 08 SECRET", 0, 0},
        SentinelCase{"JisTrack3", "E1 0C DF A1 23 08 SECRET", 0, 0},
        SentinelCase{"SredListedPrivate", "E1 0C DF DF 42 08 SECRET", 0, 0},
        SentinelCase{"CardStatusTracks", "E1 18 48 02 00 07 5F 22 08 SECRET DF A1 22 04 31 32 33 34", 0, 0},
        SentinelCase{"PinBlock", "E1 0F 5A 02 12 34 DF AE 04 08 SECRET", 0, 0},
        SentinelCase{"WithLeadAndTrail", "01 00 0E E1 0B DF AE 02 08 SECRET 55", 3, 1},
        // long-form lengths
        SentinelCase{"LongFormLength", "E1 0C DF AE 02 81 08 SECRET", 0, 0},
        SentinelCase{"LongFormTemplateLength", "E1 81 0B DF AE 02 08 SECRET", 0, 0},
        SentinelCase{"FourByteLength", "E1 10 DF AE 02 84 00 00 00 08 SECRET", 0, 0},
        // the parse stops early
        SentinelCase{"ValueRunsPastTheTemplate", "E1 0B DF AE 02 09 SECRET", 0, 0},
        SentinelCase{"TemplateRunsPastTheData", "E1 20 DF AE 02 08 SECRET", 0, 0},
        SentinelCase{"BadInnerTag", "E1 10 9F 81 82 83 84 DF AE 02 08 SECRET", 0, 0},
        SentinelCase{"BadTemplateTag", "9F 81 82 83 84 DF AE 02 08 SECRET", 0, 0},
        SentinelCase{"BadTemplateLength", "E1 85 DF AE 02 08 SECRET", 0, 0},
        SentinelCase{"SecretAfterTheTemplate", "E1 02 5A 00 DF AE 02 08 SECRET", 0, 0},
        // the caller's trail does not match the template
        SentinelCase{"TrailTooLong", "E1 0B DF AE 02 08 SECRET", 0, 14},
        SentinelCase{"TemplateRunsIntoTheTrail",
                     "E1 14 00 00 00 00 00 00 00 00 DF AE 02 08 SECRET", 0, 8},
        SentinelCase{"TrailClaimsPartOfTheSecret", "E1 0B DF AE 02 08 SECRET", 0, 4},
        SentinelCase{"TrailTooShort", "01 00 0E E1 0B DF AE 02 08 SECRET 55 66", 3, 1},
        // the PIN-related tag is the template itself, its value parses or not
        SentinelCase{"NoTemplateAtAll", "DF AE 02 08 SECRET", 0, 0},
        SentinelCase{"PinTagIsTheTemplate", "DF AE 02 0A 5A 08 SECRET", 0, 0},
        SentinelCase{"PinTagIsTheTemplateWithLeadAndTrail", "01 00 0C DF AE 04 0A 5A 08 SECRET 7E",
                     3, 1},
        // nested templates
        SentinelCase{"Nested", "E1 10 E2 0E 5A 00 DF AE 04 08 SECRET", 0, 0},
        SentinelCase{"NestedThreeDeep", "E1 13 E2 11 BF 0C 0E 70 0C DF AE 02 08 SECRET", 0, 0},
        SentinelCase{"NestedAfterPadding", "E1 13 00 E2 10 5A 01 99 FF DF AE 02 08 SECRET", 0, 0},
        // a tag whose second byte is 00 must not put the parser out of step
        SentinelCase{"ZeroAfterTheFirstTagByte", "E1 10 5F 00 01 0C DF AE 02 08 SECRET", 0, 0},
        SentinelCase{"ZeroInAThreeByteTag", "E1 11 9F 81 00 01 0C DF AE 02 08 SECRET", 0, 0},
        // a long value (247 bytes ending in the secret)
        SentinelCase{"LongValue",
                     "E1 81 FC DF AE 02 81 F7 "
                     "000000000000000000000000000000000000000000000000000000000000000000"
                     "000000000000000000000000000000000000000000000000000000000000000000"
                     "000000000000000000000000000000000000000000000000000000000000000000"
                     "000000000000000000000000000000000000000000000000000000000000000000"
                     "000000000000000000000000000000000000000000000000000000000000000000"
                     "000000000000000000000000000000000000000000000000000000000000000000"
                     "000000000000000000000000000000000000000000000000000000000000000000"
                     "0000000000000000000000 SECRET",
                     0, 0}),
    [](const ::testing::TestParamInfo<SentinelCase> &info) { return info.param.name; });

TEST_F(MaskedDump, AnUnparsableMessageIsReportedMaskedAndWhole)
{
    // The template's length of 12 fits, but the inner value claims 9 bytes where 8 remain, so
    // parsing fails inside the template.
    std::vector<uint8_t> msg = with_secret("E1 0C DF AE 02 09 SECRET");
    LogCapture log;
    debug_sensitive_data("TX: ", msg.data(), (int)msg.size(), 0, 0);
    std::string text = log.text();
    EXPECT_NE(text.find(kPrefix + "debug_sensitive_data: Error while parsing sensitive data.\n"),
              std::string::npos);
    // Once parsing fails no boundary can be relied on, so tags and lengths are starred as well: 14
    // bytes, 14 stars. That is below 16, so the dump stays on one line and can be searched for
    // without joined.
    std::string stars;
    for (size_t i = 0; i < msg.size(); i++)
        stars += "2A";
    EXPECT_NE(text.find(kPrefix + "debugData: " + stars + "\n"), std::string::npos) << text;
}

// The dump keeps the message's layout: padding, long-form lengths and tags
// with a 00 byte are shown as they came, only the PIN-related value masked.
TEST_F(MaskedDump, LayoutIsKeptWithOnlyTheSecretMasked)
{
    // The template's 15 hex, or 21 bytes, are two 00 of padding, five for the tag and its
    // long-form length, eight of secret, one FF, and five for the element with tag 9F 00.
    const char *pattern = "01 00 1C E1 81 15 00 00 DF AE 02 81 08 SECRET FF 9F 00 02 12 34 7E";
    std::vector<uint8_t> msg = with_secret(pattern);
    LogCapture log;
    debug_sensitive_data("TX: ", msg.data(), (int)msg.size(), 3, 1);
    std::string expected = hex_text(msg);
    expected.replace(expected.find(kSecret), 16, "2A2A2A2A2A2A2A2A");
    EXPECT_EQ(joined(log.text()), joined(kPrefix + "TX: ") + expected);
}

// A nested template is masked element by element; a primitive value (9F 1E
// here) is shown as it is, whatever its bytes look like.
TEST_F(MaskedDump, NestedTemplatesAreMaskedPrimitivesShown)
{
    // The value of 50 is the bytes DF AE 02, and that of 9F 1E looks like a complete empty DFAE02
    // element. A mask that searched for tag bytes instead of following the structure would trip
    // over both; only the real DFAE04 inside E2 loses its two bytes.
    std::vector<uint8_t> msg = hex_bytes("E1 14 E2 0B DF AE 04 02 11 22 50 03 DF AE 02 "
                                         "9F 1E 04 DF AE 02 00");
    LogCapture log;
    debug_sensitive_data("TX: ", msg.data(), (int)msg.size(), 0, 0);
    EXPECT_EQ(joined(log.text()), joined(kPrefix + "TX: ") +
                                      "E114E20BDFAE04022A2A5003DFAE029F1E04DFAE0200");
}

// Random messages from a fixed seed (see helper_masked_dump.h): none shows its
// sentinel, and each one framed right is dumped whole with exactly its
// sentinel bytes masked.
TEST_F(MaskedDump, RandomMessagesNeverShowTheSentinel)
{
    // The C++ standard fixes the output sequence of mt19937 for a given seed, so a failing message
    // comes up again on the next run.
    std::mt19937 engine(20261212);
    // Gives a number from 0 to n - 1, so n must not be 0. The plain remainder avoids the standard
    // distributions, whose results differ between libraries.
    masked_dump::Draw draw = [&engine](unsigned n) { return (unsigned)(engine() % n); };
    int judged = 0, exact = 0;
    for (int i = 0; i < 3000; i++) {
        masked_dump::Message m = masked_dump::generate(draw);
        std::string text;
        {
            LogCapture log;
            debug_sensitive_data("TX: ", m.bytes.data(), (int)m.bytes.size(), m.lead,
                                 m.trail);
            // The text is copied out and the capture closed before the check, so a failure report
            // doesn't end up in the captured log.
            text = log.text();
        }
        ASSERT_EQ(masked_dump::check_log(m, text), "")
            << "message " << hex_text(m.bytes) << " lead " << m.lead << " trail " << m.trail
            << "\n" << text;
        // A message counts as exact only if it was framed right and the log has no "debugData",
        // the label of the fully starred fallback. The two totals keep the test from passing on
        // messages that put nothing to the proof.
        bool counts = masked_dump::judgeable(m) && m.secrets > 0;
        judged += counts;
        exact += counts && m.framed && text.find("debugData") == std::string::npos;
    }
    // The generator reaches what it is meant to: about half the messages carry
    // a secret and can be judged, and most of those are parsed.
    EXPECT_GT(judged, 1200);
    EXPECT_GT(exact, 1000);
}

// ---------------------------------------------------------- date line

using DateLine = FixedClock;

TEST_F(DateLine, IsWrittenAndRearmedOnTheTimerThread)
{
    // With 20 ms between lines, three of them take a fraction of a second instead of three
    // quarters of an hour.
    datestamp_period_ms = 20;
    LogCapture log;
    debug_datestamp();
    const std::string line = kPrefix + "Date: 2024-03-01 (Fri)\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Polls until three lines are there or ten seconds are over, so a slow machine delays the
        // test but doesn't fail it at once. More lines may have arrived by then, hence the "at
        // least" and the comparison of just the first three. They are identical because the clock
        // is frozen.
        text = log.text();
    } while (text.size() < 3 * line.size() && std::chrono::steady_clock::now() < deadline);
    // The line is re-armed at its usual 15 minutes, so no date line of this
    // test lands in the log of a later test of the process.
    datestamp_period_ms = 900000;
    debug_datestamp();
    ASSERT_GE(text.size(), 3 * line.size());
    EXPECT_EQ(text.substr(0, 3 * line.size()), line + line + line);
}

// ---------------------------------------------------- the log file

const char kLog[] = "/home/zazu-zavu/vqx.log";
// Where rotation puts the old log. Like the other two names it is a path inside the simulated
// root, so reading it on the host goes through vqx_path.
const char kPrevious[] = "/home/zazu-zavu/vqx.log.1";
const char kArchive[] = "/home/zazu-zavu/VQXtempfiles/vqx.log";

// The simulated root is a member and each test's LogCapture is a local, so the capture ends before
// the folder holding its file goes away.
class LogFile : public FixedClock {
protected:
    void SetUp() override
    {
        // The override hides the base version, and without this call the clock would not be frozen
        // and no expected prefix would match.
        FixedClock::SetUp();
        ASSERT_TRUE(root_.ok());
        // The banner prints these two joined by "-V", which gives the "R800-tavixos-V3-12" of
        // kBanner.
        strcpy(OSName, "R800-tavixos");
        strcpy(OSVer, "3-12");
    }
    std::string path(const char *p) { return vqx_path(p); }
    std::string file(const char *p) { return read_file(vqx_path(p)); }
    bool exists(const char *p)
    {
        struct stat st;
        // vqx_stat is given the unmapped path, unlike read_file and LogCapture, which get the
        // result of vqx_path.
        return vqx_stat(p, &st) == 0;
    }

    SimRoot root_;
};

const std::string kBanner = kPrefix + "R800-VQX-V1-43\n" + kPrefix +
                            "Operating system R800-tavixos-V3-12\n";

TEST_F(LogFile, RotatesOnlyAboveTheThreshold)
{
    LogCapture log(path(kLog));
    // 999 letters and a line feed are 1000 bytes, so 500 blocks reach exactly 500000, the largest
    // size that must not rotate.
    std::string block(999, 'a');
    block += '\n';
    for (int i = 0; i < 500; i++)
        fputs(block.c_str(), stdout);
    fflush(stdout);
    ASSERT_EQ(ftell(stdout), 500000);
    rotatelogfile();
    EXPECT_FALSE(exists(kPrevious));
    EXPECT_EQ(file(kLog).size(), 500000u);

    // One more byte, 500001, is enough to trigger the rotation.
    fputs("b", stdout);
    rotatelogfile();
    std::string previous = file(kPrevious);
    // The 18 is the length of "rotating logfile." with its line feed. The closing notice and the
    // banner go to the old file after the last logged byte.
    EXPECT_EQ(previous.size(), 500001 + kPrefix.size() + 18 + kBanner.size());
    EXPECT_EQ(previous.substr(500001), kPrefix + "rotating logfile.\n" + kBanner);
    EXPECT_EQ(file(kLog), kPrefix + "archived logfile.\n");
    // "archived logfile." also takes 18 bytes with its line feed. The position proves that
    // standard output starts again at the beginning of the new file and doesn't carry on at its
    // old offset.
    EXPECT_EQ(ftell(stdout), (long)(kPrefix.size() + 18));
}

TEST_F(LogFile, RotationDuringABurstLosesNoLine)
{
    LogCapture log(path(kLog));
    // Writers log numbered lines without pause while the main thread rotates
    // once; they stop when the rotation is done.
    constexpr int kWriters = 4;
    std::atomic<bool> stop{false};
    std::vector<int> written(kWriters, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([w, &stop, &written] {
            int i = 0;
            // VQX_LOG itself supplies the argument for the leading %s. The row of dots makes the
            // lines longer, so the threshold is reached sooner.
            for (; !stop; i++)
                VQX_LOG("%swriter %d line %06d %s\n", w, i,
                        "................................................................");
            // Each thread writes its own element, and the main thread reads them after join, so
            // the vector needs no lock.
            written[w] = i;
        });
    }
    // Calls below the threshold change nothing, so the loop runs until the writers have filled the
    // log. It ends with the first rotation, so the two files read below hold the whole burst.
    while (!exists(kPrevious))
        rotatelogfile();
    stop = true;
    for (auto &t : writers)
        t.join();

    std::string previous = file(kPrevious);
    std::string current = file(kLog);
    ASSERT_NE(previous.find("rotating logfile."), std::string::npos);
    std::multiset<std::string> seen;
    std::istringstream lines(previous + current);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("writer ");
        if (at != std::string::npos)
            seen.insert(line.substr(at, 20));
    }
    int lost = 0, doubled = 0;
    for (int w = 0; w < kWriters; w++) {
        ASSERT_GT(written[w], 0);
        for (int i = 0; i < written[w]; i++) {
            char key[64];
            snprintf(key, sizeof key, "writer %d line %06d", w, i);
            // A multiset keeps repeats, so a count of 0 means a lost line and more than 1 a line
            // that landed in both files or twice in one.
            size_t n = seen.count(key);
            lost += n == 0;
            doubled += n > 1;
        }
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
}

TEST_F(LogFile, ExportMovesTheWholeLogToTheUsbVolumeOnTestTerminals)
{
    ASSERT_TRUE(write_file(path(kPrevious), "older part\n"));
    LogCapture log(path(kLog));
    log_printf("current part\n");

    // With the flag at 0 the export must leave both files as they were.
    Environment.test_terminal = 0;
    exportlogfile();
    EXPECT_EQ(file(kLog), "current part\n");
    EXPECT_EQ(file(kPrevious), "older part\n");

    Environment.test_terminal = 1;
    exportlogfile();
    // The name comes from the frozen clock as two-digit year, month and day, then the time:
    // 240301-130405. The older file comes first, so the exported log reads in order of time.
    EXPECT_EQ(file("/mnt/vfat/vqx-240301-130405.log"),
              "older part\ncurrent part\n" + kBanner);
    EXPECT_FALSE(exists(kPrevious));
    EXPECT_EQ(file(kLog), "");
    // Written after the export to show that standard output goes on from the start of the emptied
    // log, with no gap where the old text was.
    log_printf("after\n");
    EXPECT_EQ(file(kLog), "after\n");
}

TEST_F(LogFile, ArchiveAndRemove)
{
    // The archive's folder is created here, before archivelogfile has to put a file into it.
    ASSERT_EQ(vqx_mkdir("/home/zazu-zavu/VQXtempfiles", 0755), 0);
    LogCapture log(path(kLog));
    log_printf("kept for the host\n");
    archivelogfile();
    EXPECT_EQ(file(kArchive), "kept for the host\n" + kBanner);
    EXPECT_EQ(file(kLog), "");
    EXPECT_FALSE(exists(kPrevious));

    // Refills the log and plants a previous file, so the removal has something to clear in all
    // three places, the archive from above included.
    log_printf("more\n");
    ASSERT_TRUE(write_file(path(kPrevious), "old\n"));
    removelogfile();
    EXPECT_FALSE(exists(kArchive));
    EXPECT_FALSE(exists(kPrevious));
    EXPECT_EQ(file(kLog), "");
    // The log is emptied while standard output stays open on it, so the write position must return
    // to 0 as well.
    EXPECT_EQ(ftell(stdout), 0);
}

} // namespace
