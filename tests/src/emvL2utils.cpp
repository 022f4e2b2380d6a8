// The transaction data helpers: the persistent sequence counter (vectors,
// cut writes), the YYMMDD dates against a set clock, the kernel object helpers
// and the PIN-bypass test of the TVR.
#include "src/emvL2utils.h"

#include "sim/emvk.h"
#include "src/helper_emv_config.h"
#include "src/helper_hex.h"
#include "helpers.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kTsn = "/home/zazu-zavu/.emv/TSN";

// Fixture for the tests that need the counter file or the clock. The counter lives in a file as
// four raw BCD bytes, and the helpers turn both the file and the counter given out into eight hex
// digits, so one expected string serves for both.
class Utils : public EmvConfigTest {
protected:
    void SetUp() override
    {
        EmvConfigTest::SetUp();
        files_.mkdir("/home/zazu-zavu/.emv");
    }
    std::string counter_file() const { return hex_text(hex_bytes_of(files_.read(kTsn))); }
    static std::vector<uint8_t> hex_bytes_of(const std::string &s)
    {
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    std::string next_counter()
    {
        // The EE filler makes a call that leaves the buffer untouched show up as EEEEEEEE, which
        // no expected counter equals.
        unsigned char c[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        GetTransSeqNumber(c, 4);
        return hex_text(std::vector<uint8_t>(c, c + 4));
    }
};

// ---- Sequence counter ----

struct CounterCase {
    const char *name;
    const char *file;    // the file before (nullptr: none)
    const char *set;     // a counter set first (nullptr: none)
    int set_length;
    // Read only when set is given; rows without a set leave it empty.
    const char *stored;  // the file after the set
    const char *next;    // the counter given out next
};

class Counter : public Utils, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(Counter, GivesOutTheNextInBcd)
{
    const CounterCase &c = GetParam();
    // The length of 4 is explicit because the bytes are binary: built from the pointer alone, the
    // string would end at the first zero byte.
    if (c.file)
        files_.write(kTsn, std::string((const char *)hex_bytes(c.file).data(), 4));
    if (c.set) {
        // Setting a counter stores the one before it, so the value set is itself the next given
        // out: 00001234 is stored as 00001233. Zero steps back to 99999999, whose successor is
        // 00000001, so 00000000 is not given out. A set of three bytes leaves the file as it was.
        SetTransSeqCounter(hex_bytes(c.set).data(), c.set_length);
        EXPECT_EQ(counter_file(), c.stored);
    }
    EXPECT_EQ(next_counter(), c.next);
    EXPECT_EQ(counter_file(), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Counter,
    ::testing::Values(CounterCase{"FirstEver", nullptr, nullptr, 0, "", "00000001"},
                      CounterCase{"Digit", "00000008", nullptr, 0, "", "00000009"},
                      CounterCase{"CarryInAByte", "00000009", nullptr, 0, "", "00000010"},
                      CounterCase{"CarryAcrossBytes", "00009999", nullptr, 0, "", "00010000"},
                      CounterCase{"Top", "99999998", nullptr, 0, "", "99999999"},
                      CounterCase{"Wraps", "99999999", nullptr, 0, "", "00000001"},
                      CounterCase{"Set", "00000005", "00001234", 4, "00001233", "00001234"},
                      CounterCase{"SetZero", nullptr, "00000000", 4, "99999999", "00000001"},
                      CounterCase{"SetShort", "00000005", "000012", 3, "00000005", "00000006"}),
    [](const auto &i) { return std::string(i.param.name); });

// A counter file shorter than four bytes is corrupt: it is logged, the
// counter starts again at 1 and the file is written whole again.
TEST_F(Utils, AShortCounterFileStartsAgainAtOne)
{
    // Length 4 is the control: the same bytes, whole, must count on from 00001234 to 00001235
    // without the corrupt line in the log.
    for (size_t length = 0; length <= 4; length++) {
        SCOPED_TRACE(length);
        files_.write(kTsn, std::string("\x00\x00\x12\x34", length));
        LogCapture log;
        const bool whole = length == 4;
        EXPECT_EQ(next_counter(), whole ? "00001235" : "00000001");
        EXPECT_EQ(counter_file(), whole ? "00001235" : "00000001");
        EXPECT_EQ(log.text().find("TSN file corrupt") != std::string::npos, !whole) << log.text();
    }
}

// A write cut at each of its steps leaves the previous counter or the new
// one, never a damaged file, so no counter is given out twice.
TEST_F(Utils, CutCounterWritesNeverGiveACounterTwice)
{
    // These must match the names the counter code passes to emv_file_step. A name that is not
    // reported lets the child finish with status 0, and the check for 7 below fails.
    const char *steps[] = {"counter write", "counter written beside", "counter replaced"};
    for (const char *step : steps) {
        SCOPED_TRACE(step);
        files_.write(kTsn, std::string("\x00\x00\x00\x41", 4));
        // The cut happens in a child process, so the hook set there does not reach the parent,
        // which then reads what was left on disk.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A static can be used in the lambda without a capture, which keeps the lambda
            // convertible to a plain function pointer.
            static const char *cut_at;
            cut_at = step;
            emv_file_step = [](const char *s) {
                // _exit ends the child at once, without destructors or exit handlers that could
                // tidy up after the cut.
                if (strcmp(s, cut_at) == 0)
                    _exit(7);
            };
            unsigned char c[4];
            GetTransSeqNumber(c, 4);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(WEXITSTATUS(status), 7);
        std::string after = counter_file();
        EXPECT_TRUE(after == "00000041" || after == "00000042") << after;
        // The cut process never handed its counter out: the next may be 42
        // only when the file still holds 41.
        std::string next = next_counter();
        EXPECT_EQ(next, after == "00000041" ? "00000042" : "00000043");
    }
}

// ---- Dates ----

TEST(EmvDates, CheckAndCompare)
{
    struct Case {
        const char *date;
        // The return code, not a truth value: 0 accepts the date and -1 refuses it.
        int valid;
    } checks[] = {
        {"250229", 0}, {"240230", -1}, {"241231", 0}, {"241232", -1}, {"241301", -1},
        {"241200", -1}, {"240001", -1}, {"991231", 0}, {"A01231", -1}, {"24011A", 0},
    };
    for (const Case &c : checks)
        EXPECT_EQ(checkDate(hex_bytes(c.date).data()), c.valid) << c.date;

    struct Compare {
        const char *a, *b;
        // The sign is the reverse of strcmp: 1 when a is the earlier date, -1 when it is the
        // later. -2 reports a bad first date, -3 a bad second one.
        int result;
    } compares[] = {
        {"240601", "240602", 1}, {"240601", "240601", 0}, {"240602", "240601", -1},
        {"231231", "240101", 1}, {"240701", "240630", -1}, {"241301", "240101", -2},
        {"240101", "240230", -3},
    };
    for (const Compare &c : compares)
        EXPECT_EQ(ConfigcompareDates(hex_bytes(c.a).data(), hex_bytes(c.b).data()), c.result)
            << c.a << " " << c.b;
}

TEST_F(Utils, TodayComesFromTheClock)
{
    unsigned char today[3];
    getYYMMDD(today);
    EXPECT_EQ(hex_text(std::vector<uint8_t>(today, today + 3)), "240601");
    struct Case {
        const char *from, *to;
        // 1 when today lies in the range, both ends included; -1 when the range has not begun, -2
        // when it is over. With today at 240601, a range from 240602 gives -1 and one ending
        // 240531 gives -2.
        int result;
    } cases[] = {
        {"240101", "231231", -2}, {"260101", "271231", -1}, {"240601", "240601", 1},
        {"240602", "241231", -1}, {"240101", "240531", -2}, {"ZZZZZZ", "240601", 1},
        {"240601", "99", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(validToday(c.from, c.to), c.result) << c.from << "-" << c.to;

    // The expiry day itself is still allowed. A malformed date on either side, such as 2406 or
    // month 13, is refused.
    struct Expiry {
        const char *date, *expiry;
        int allowed;
    } expiries[] = {
        {"240601", "240601", 1}, {"240602", "240601", 0}, {"240531", "240601", 1},
        {"240601", "2406", 0},   {"241301", "250101", 0},
    };
    for (const Expiry &e : expiries)
        EXPECT_EQ(checkExpiryDate(e.date, e.expiry), e.allowed) << e.date << " " << e.expiry;
}

// ---- Kernel objects ----

TEST_F(Utils, UpdateChangesOnlyTerminalObjectsOfTheSameLength)
{
    emv_context ctx;
    emvk_set(&ctx, 0x9F1A, {0x08, 0x26}, 'T');
    emvk_set(&ctx, 0x5F28, {0x08, 0x26}, 'C');
    emvk_set(&ctx, 0x9F41, {0, 0, 0, 1}, 'T');
    EMV_HANDLE h = &ctx;
    const unsigned char three[3] = {1, 2, 3}, two[2] = {0x02, 0x50};
    // Three bytes for a two-byte object: the length differs, so the value stays.
    UpdateEMVDataObject(h, "\x9F\x1A", three, 3);
    EXPECT_EQ(hex_text(*emvk_get(&ctx, 0x9F1A)), "0826");
    // The length fits here, but the object was set with source C instead of T, so it stays too.
    UpdateEMVDataObject(h, "\x5F\x28", two, 2);
    EXPECT_EQ(hex_text(*emvk_get(&ctx, 0x5F28)), "0826");
    UpdateEMVDataObject(h, "\x9F\x1A", two, 2);
    EXPECT_EQ(hex_text(*emvk_get(&ctx, 0x9F1A)), "0250");

    // The sequence counter: the file then holds it as the last given out.
    const unsigned char tsc[4] = {0x00, 0x00, 0x12, 0x34};
    // Unlike SetTransSeqCounter, this path stores the value itself, not the one before it, so the
    // next counter is 00001235.
    UpdateEMVDataObject(h, "\x9F\x41", tsc, 4);
    EXPECT_EQ(hex_text(*emvk_get(&ctx, 0x9F41)), "00001234");
    EXPECT_EQ(counter_file(), "00001234");
    EXPECT_EQ(next_counter(), "00001235");

    EXPECT_EQ(IsDataObjectExist(h, "\x9F\x1A"), 1);
    EXPECT_EQ(IsDataObjectExist(h, "\x9F\x02"), 0);
}

TEST_F(Utils, BypassedPinIsBitFourOfTheThirdTvrByte)
{
    struct Case {
        const char *tvr;
        int bypassed;
    } cases[] = {{"0000080000", 1}, {"0000F70000", 0}, {"FFFFF7FFFF", 0}, {"0000", 0}};
    for (const Case &c : cases) {
        emv_context ctx;
        emvk_set(&ctx, 0x95, hex_bytes(c.tvr), 'T');
        EXPECT_EQ(check_TVR_pin_bypassed(&ctx), c.bypassed) << c.tvr;
    }
    emv_context empty;
    EXPECT_EQ(check_TVR_pin_bypassed(&empty), 0);
}

TEST(EmvOptions, PairsAndOverrides)
{
    const unsigned char list[] = {0x30, 0x30, 0x35, 0x31, 0x39};
    struct Case {
        const char *pair;
        // The list reads as the pairs 00 and 51 plus a lone 9. 05 occurs only across two pairs, so
        // it is not found; with length 2 only 00 is searched; the lone 9 forms no pair.
        int length, found;
    } cases[] = {{"00", 5, 1}, {"51", 5, 1}, {"05", 5, 0}, {"51", 2, 0}, {"9\x00", 5, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(inPairedList(list, c.length, (const unsigned char *)c.pair), c.found)
            << c.pair << " " << c.length;
    set_PIN_bypass_override(1);
    EXPECT_EQ(get_PIN_Bypass_override(), 1);
    // Only the first two characters of the language are kept.
    set_terminal_preference_language("frx");
    EXPECT_STREQ(get_terminal_preference_language(), "fr");
}

} // namespace
