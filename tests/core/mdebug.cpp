// Serialised debug lines: the two prefix forms, base names, the newline rule,
// dumps (also of no data), and whole lines from many threads.
#include "core/mdebug.h"
#include "core/timestamp.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

/* True when s begins with a stamp "pid TTTTTTTT hh:mm:ss.mmm " (T an upper-case
 * hex digit, the rest decimal), of this process and, unless any_thread, this
 * thread; the stamp is then cut off s. */
bool take_stamp(std::string &s, bool any_thread = false)
{
    // The longest case needs 21 of the 32 bytes: a ten-digit pid, a space, eight hex digits, a
    // space and the terminator. The cast through uintptr_t keeps the low 32 bits of the thread
    // handle.
    char ids[32];
    snprintf(ids, sizeof ids, "%u %08X ", (unsigned)getpid(),
             (unsigned)(uintptr_t)pthread_self());
    std::string shape = ids;
    // The ids end in eight digits and a space, so the digits start nine from the end: in "42
    // 0000ABCD ", 12 characters long, at 3. This has to happen before the time pattern is
    // appended, which would shift that offset.
    if (any_thread)
        shape.replace(shape.size() - 9, 8, "XXXXXXXX");
    // 'd' and 'X' can serve as wildcards because the ids hold only decimal and upper-case hex
    // digits, so no literal character is mistaken for one.
    shape += "dd:dd:dd.ddd ";
    // Keeps s[i] below in range for an empty or cut-off line.
    if (s.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++) {
        char c = s[i];
        bool ok = shape[i] == 'd'   ? isdigit((unsigned char)c)
                  : shape[i] == 'X' ? (isdigit((unsigned char)c) || (c >= 'A' && c <= 'F'))
                                    : c == shape[i];
        if (!ok)
            return false;
    }
    // Reached only on a full match. A refused line keeps its text, so the caller's failure message
    // can show it whole.
    s.erase(0, shape.size());
    return true;
}

/* The output split into lines, each with its newline. */
std::vector<std::string> lines_of(const std::string &out)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        // A tail without a newline still becomes a line, which shows a missing line end: "a\nb"
        // gives "a\n" and "b".
        size_t end = nl == std::string::npos ? out.size() : nl + 1;
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

/* Each line of the output with its stamp checked and cut off. */
std::vector<std::string> unstamped(const std::string &out)
{
    std::vector<std::string> lines = lines_of(out);
    // The loop variable is a reference, so the cut takes effect in the returned vector. An EXPECT
    // is used because a fatal ASSERT cannot return from a function that yields a value.
    for (std::string &l : lines)
        EXPECT_TRUE(take_stamp(l)) << l;
    return lines;
}

template <typename F> std::string captured(F &&f)
{
    // The capture redirects stdout for the whole process and cannot be nested. Threads started by
    // f must be joined before it returns, or their late output is missed.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(Mdebug, FunctionAndLineForms)
{
    std::string out = captured([] {
        // The first call gives no newline and gets one; the second brings its own and must not end
        // up with two.
        EXPECT_EQ(mdebug_fn_impl("src/comms_wifi.c", "wifi_start", "up %d/%s", 5, "x"), 0);
        EXPECT_EQ(mdebug_line_impl("src/comms_wifi.c", 212, "ends in newline\n"), 0);
    });
    EXPECT_EQ(unstamped(out), (std::vector<std::string>{"[comms_wifi.c wifi_start] up 5/x\n",
                                                         "[comms_wifi.c:212] ends in newline\n"}));
}

TEST(Mdebug, EmptyFormatGivesAPrefixWithoutLineEnd)
{
    std::string out = captured([] { mdebug_line_impl("x.c", 1, ""); });
    // The only output here without a line end: the newline is added to a text that lacks it, but
    // not to an empty one.
    EXPECT_EQ(unstamped(out), std::vector<std::string>{"[x.c:1] "});
}

struct BaseCase {
    const char *path;
    const char *shown;
};

TEST(Mdebug, PlaceIsTheBaseNameOfTheSourcePath)
{
    // Both slash kinds separate, and the last of either wins, so "a\\b/c.c" and "a/b\\c.c" both
    // give c.c. A path that ends in a separator has an empty base name and prints as "[ f] m".
    const BaseCase cases[] = {
        {"src/comms_wifi.c", "comms_wifi.c"}, {"C:\\build\\src\\iap2.c", "iap2.c"},
        {"plain.c", "plain.c"},               {"a\\b/c.c", "c.c"},
        {"a/b\\c.c", "c.c"},                  {"dir/", ""},
    };
    for (const BaseCase &c : cases) {
        std::string out = captured([&] { mdebug_fn_impl(c.path, "f", "m"); });
        EXPECT_EQ(unstamped(out), std::vector<std::string>{std::string("[") + c.shown + " f] m\n"})
            << c.path;
    }
}

TEST(Mdebug, BufferFormsDumpUnderTheText)
{
    const char data[] = "ABCDEFGHIJKLMNOPQR\x01"; // 19 bytes: a full line and a short one
    std::string out = captured([&] {
        // The length is written out as 19 because sizeof data would count the terminating zero as
        // a twentieth byte.
        mdebug_fn_buffer_impl("src/iap2.c", "send", "frame", data, 19);
        mdebug_line_buffer_impl("src/iap2.c", 7, "frame", data, 19);
    });
    const std::string d1 =
        "  00000000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n";
    // The 13 absent bytes are padded with three columns each, which keeps the text column aligned
    // with the line above. The byte 01 is not printable and shows as a dot.
    const std::string d2 =
        "  00000010  51 52 01                                         |QR.|\n";
    // Only the text lines carry a stamp, so unstamped() would fail on the dump lines. The fatal
    // size check protects the fixed indexes 0 and 3.
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_TRUE(take_stamp(lines[0]));
    EXPECT_TRUE(take_stamp(lines[3]));
    EXPECT_EQ(lines, (std::vector<std::string>{"[iap2.c send] frame\n", d1, d2,
                                               "[iap2.c:7] frame\n", d1, d2}));
}

// No data: the text's line ends, and the next line starts on a line of its own.
TEST(Mdebug, EmptyDumpStillEndsItsLine)
{
    std::string out = captured([] {
        mdebug_fn_buffer_impl("a.c", "f", "nothing", "x", 0);
        mdebug_line_buffer_impl("a.c", 3, "null", nullptr, 0);
        mdebug_line_impl("a.c", 4, "next");
    });
    EXPECT_EQ(unstamped(out), (std::vector<std::string>{"[a.c f] nothing\n", "[a.c:3] null\n",
                                                         "[a.c:4] next\n"}));
}

// Lines (dumps included) from many threads never interleave.
TEST(Mdebug, LinesOfManyThreadsStayWhole)
{
    constexpr int kThreads = 4, kLines = 100;
    const std::string body(200, 'z');
    // 40 bytes dump as lines of 16, 16 and 8, so each dump adds three lines after its head.
    const unsigned char bytes[40] = {0};
    std::string out = captured([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; i++) {
                    mdebug_fn_impl("t.c", "worker", "%d %s", t, body.c_str());
                    mdebug_line_buffer_impl("t.c", (unsigned)t, "dump", bytes, sizeof bytes);
                }
            });
        // Joining inside the captured function gets all output in and keeps the captured
        // references alive while the workers use them.
        for (std::thread &th : threads)
            th.join();
    });
    const std::string zeros16 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ";
    const std::string dumps[3] = {
        "  00000000  " + zeros16 + "|................|\n",
        "  00000010  " + zeros16 + "|................|\n",
        "  00000020  00 00 00 00 00 00 00 00                          |........|\n",
    };
    std::vector<std::string> lines = lines_of(out);
    int texts = 0, heads = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string l = lines[i];
        // The stamps carry the workers' thread ids, not this thread's, hence the looser match.
        ASSERT_TRUE(take_stamp(l, true)) << l;
        if (l.rfind("[t.c worker] ", 0) == 0) {
            // Compares the last 202 characters: a space, the 200 of the body and the newline. A
            // foreign piece inside the body would show up here.
            EXPECT_EQ(l.substr(l.size() - body.size() - 2), " " + body + "\n") << l;
            texts++;
            continue;
        }
        ASSERT_EQ(l.substr(0, 5), "[t.c:") << l;
        // "[t.c:" takes 5 characters, the thread number one and "]" one, so the text starts at 7.
        // This holds while kThreads is at most 10.
        EXPECT_EQ(l.substr(7), " dump\n") << l;
        heads++;
        ASSERT_LT(i + 3, lines.size());
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(lines[i + 1 + k], dumps[k]);
        // Skips the dump just checked; the loop's own step then moves to the next stamped line. A
        // head at 10 has its dump at 11 to 13, and the scan resumes at 14.
        i += 3;
    }
    // The checks above cannot notice a line that is absent altogether; these totals can.
    EXPECT_EQ(texts, kThreads * kLines);
    EXPECT_EQ(heads, kThreads * kLines);
}

} // namespace

namespace {

// Has the signature of clock_gettime, and like it returns 0 for success.
int half_past_one(clockid_t, struct timespec *ts)
{
    ts->tv_sec = 5400 + 7; // 01:30:07 UTC on the first day of the epoch
    ts->tv_nsec = 250000000;
    return 0;
}

TEST(Mdebug, StampReadsTheReplaceableClock)
{
    // Fixes the time zone, so that the expected hour does not depend on the machine's setting.
    setenv("TZ", "UTC", 1);
    tzset();
    timestamp_set_clock(half_past_one);
    std::string out = captured([] { mdebug_fn_impl("x.c", "f", "m"); });
    // The replacement is process-wide, so it is taken out as soon as the line is captured.
    timestamp_set_clock(nullptr);
    EXPECT_NE(out.find(" 01:30:07.250 "), std::string::npos) << out;
}

} // namespace
