// The display and print commands of class D2 on the whole running terminal:
// vqx-sim --printer started as a child process, driven over its USB serial
// link as a host program does, with the screen's pictures switched off
// through the control socket (so the application's drawing is timed, not the
// simulator writing PNG files).
//   display  a four-line DisplayText (D2 01) and a composed screen (D2 20),
//            in rounds that take turns with a bare command (class 7F, which no
//            handler takes: the link and the dispatch alone); target: each
//            one's median under 2 ms above the bare command's;
//   spool    a text of about 200 printer rows spooled (D2 A3 00 00) while the
//            spooler prints a queue of about 2000 rows at the printer line's
//            rate, against the same command with the printer idle (spool
//            empty, nothing printing), in rounds that take turns; target:
//            busy median within 1.5 times the idle one.
#include "bench/raw_echo.h"
#include "bench/terminal_process.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace raw_echo;
using namespace terminal_process;

constexpr uint8_t kDisplay = 0xD2;
constexpr int kWarmUp = 50;
constexpr int kRounds = 1000;
constexpr double kDisplayTargetUs = 2000;
constexpr int kTextRows = 200;
constexpr int kQueueRows = 2000;
constexpr int kSpoolRounds = 40;
// Spools timed in each round: the queue and these fit the 3000-row spool.
constexpr int kSpoolsPerRound = 4;
constexpr double kSpoolTarget = 1.5;
constexpr int kQuietMs = 500;
const Bytes kBare = {0x7F, 0x00, 0x00, 0x00};

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes display(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data)
{
    return apdu(ins, p1, p2, data, -1, kDisplay);
}

// Microseconds of one command; -1 when its answer is not the status word sw.
double timed(Terminal &t, const Bytes &command, uint16_t sw = 0x9000)
{
    auto start = Clock::now();
    Bytes answer = t.command(command, nullptr);
    double us = us_since(start);
    if (answer.size() < 2 || answer[answer.size() - 2] != (sw >> 8) || answer.back() != (sw & 0xFF))
        return -1;
    return us;
}

// The rows on the paper, from the control socket's "ok in|out rows N ...";
// -1 when it does not say.
long paper_rows(Terminal &t)
{
    const std::string a = t.control("paper");
    size_t at = a.find(" rows ");
    return at == std::string::npos ? -1 : std::stol(a.substr(at + 6));
}

// Waits until the paper's rows have not changed for kQuietMs (the printer has
// stopped and its paper picture is drawn); the rows then, -1 on a failure.
long paper_settled(Terminal &t)
{
    long rows = paper_rows(t);
    for (int i = 0; i < kStartMs / kQuietMs; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
        long now = paper_rows(t);
        if (now == rows)
            return rows;
        rows = now;
    }
    return -1;
}

// The rows one spooled text prints: spooled and printed on fresh paper.
long printed_rows(Terminal &t, const Bytes &text)
{
    if (t.control("paper tear").rfind("ok", 0) != 0 ||
        !status_ok(t.command(display(0xA3, 0x02, 0x00, text), nullptr)))
        return -1;
    return paper_settled(t);
}

// One round's timed spools of a text, appended to *us; false when one failed.
bool spools_timed(Terminal &t, const Bytes &spool, std::vector<double> *us, const char *when)
{
    for (int i = 0; i < kSpoolsPerRound; i++) {
        double one = timed(t, spool);
        if (one < 0) {
            fprintf(stderr, "spool: a spool %s failed\n", when);
            return false;
        }
        us->push_back(one);
    }
    return true;
}

bool display_rounds(Terminal &t)
{
    const Bytes four_lines =
        display(0x01, 0x00, 0x00, text_bytes("PAID 12.50\nTHANK YOU\nCARD **** 1234\nAPPROVED"));
    // "Hi" at 10,20 on a composed screen.
    const Bytes composed =
        display(0x20, 0x00, 0x00,
                {0xE0, 0x0E, 0xDF, 0xAC, 0x01, 0x04, 0x00, 0x0A, 0x00, 0x14, 0xDF, 0xAC, 0x02,
                 0x02, 0x48, 0x69});
    std::vector<double> bare_us, text_us, screen_us;
    for (int i = 0; i < kWarmUp + kRounds; i++) {
        double b = timed(t, kBare, 0x6D00), x = timed(t, four_lines), s = timed(t, composed);
        if (b < 0 || x < 0 || s < 0) {
            fprintf(stderr, "display: a command failed (bare %s, D2 01 %s, D2 20 %s)\n",
                    b < 0 ? "failed" : "ok", x < 0 ? "failed" : "ok", s < 0 ? "failed" : "ok");
            return false;
        }
        if (i < kWarmUp)
            continue;
        bare_us.push_back(b);
        text_us.push_back(x);
        screen_us.push_back(s);
    }
    // Both answer 90 00 even when they draw nothing: their log must show
    // neither a text that could not be laid out nor a malformed screen.
    std::ifstream in(t.root() + "/home/zazu-zavu/vqx.log");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    for (const char *fault : {"cannot be laid out", "Invalid"})
        if (log.find(fault) != std::string::npos) {
            fprintf(stderr, "display: the log shows \"%s\"\n", fault);
            return false;
        }
    const double bare = percentile(bare_us, 50);
    printf("bare command round trip (%zu rounds): median %.1f us p99 %.1f us\n", bare_us.size(),
           bare, percentile(bare_us, 99));
    struct Row {
        const char *name;
        std::vector<double> &us;
    } rows[] = {{"four-line DisplayText (D2 01)", text_us}, {"composed screen (D2 20)", screen_us}};
    for (Row &r : rows) {
        const double median = percentile(r.us, 50), above = median - bare;
        printf("%s: median %.1f us p99 %.1f us; above the bare command %.1f us (target < %.0f "
               "us, %s), ratio %.3f\n",
               r.name, median, percentile(r.us, 99), above, kDisplayTargetUs,
               verdict(above < kDisplayTargetUs), above / kDisplayTargetUs);
    }
    return true;
}

bool spool_rounds(Terminal &t)
{
    // A text line's rows, then a text of about kTextRows rows.
    const long line_rows = printed_rows(t, text_bytes("ROW 00"));
    if (line_rows <= 0) {
        fprintf(stderr, "spool: a one-line text printed no rows\n");
        return false;
    }
    std::string s;
    for (long i = 0; i < (kTextRows + line_rows / 2) / line_rows; i++)
        s += (i ? "\nROW " : "ROW ") + std::to_string(10 + i);
    const Bytes text = text_bytes(s);
    const long text_rows = printed_rows(t, text);
    if (text_rows <= 0 || text.size() > 250) {
        fprintf(stderr, "spool: the bench's text (%zu bytes) printed no rows\n", text.size());
        return false;
    }
    const long queued = (kQueueRows + text_rows / 2) / text_rows;
    const Bytes spool = display(0xA3, 0x00, 0x00, text);
    const Bytes clear = display(0xA3, 0x01, 0x00, {});
    const Bytes start = display(0xA3, 0x02, 0x00, {});

    std::vector<double> idle_us, busy_us;
    long printed_meanwhile = 0, busy_ms = 0;
    for (int round = 0; round < kSpoolRounds; round++) {
        // Idle: nothing queued or printing; each spooled text stays queued.
        if (!status_ok(t.command(clear, nullptr)) || paper_settled(t) < 0)
            return false;
        if (!spools_timed(t, spool, &idle_us, "with the printer idle"))
            return false;
        // Busy: the queue spooled, its printing started, then the same texts.
        if (!status_ok(t.command(clear, nullptr)) ||
            t.control("paper tear").rfind("ok", 0) != 0)
            return false;
        for (long i = 0; i < queued; i++)
            if (!status_ok(t.command(spool, nullptr)))
                return false;
        if (!status_ok(t.command(start, nullptr)))
            return false;
        // The printer is under way once rows reach the paper.
        const auto started = Clock::now();
        while (paper_rows(t) <= 0)
            if (us_since(started) > kAnswerMs * 1000.0) {
                fprintf(stderr, "spool: the queue did not start printing\n");
                return false;
            }
        const long before = paper_rows(t);
        const auto window = Clock::now();
        if (!spools_timed(t, spool, &busy_us, "while printing"))
            return false;
        busy_ms += (long)(us_since(window) / 1000);
        const long after = paper_rows(t);
        printed_meanwhile += after - before;
        if (after >= queued * text_rows) {
            fprintf(stderr, "spool: the queue was printed before the timed spools ended\n");
            return false;
        }
    }
    if (!status_ok(t.command(clear, nullptr)))
        return false;
    const double idle = percentile(idle_us, 50), busy = percentile(busy_us, 50);
    printf("spool a text of %ld rows (%zu bytes; %zu spools each, %d rounds): printer idle "
           "median %.1f us p99 %.1f us; printing a queue of %ld rows median %.1f us p99 %.1f us "
           "(%ld rows printed in %ld ms of timed spools)\n",
           text_rows, text.size(), idle_us.size(), kSpoolRounds, idle, percentile(idle_us, 99),
           queued * text_rows, busy, percentile(busy_us, 99), printed_meanwhile, busy_ms);
    printf("spool while printing / idle: ratio %.2f (target <= %.2f, %s)\n", busy / idle,
           kSpoolTarget, verdict(busy / idle <= kSpoolTarget));
    return true;
}

} // namespace

int main()
{
    Terminal t({"--printer"});
    if (t.pid() <= 0 || !t.log_shows("Waiting for connect...")) {
        fprintf(stderr, "vqx-sim did not start: %s\n", t.err().c_str());
        return 1;
    }
    std::string why;
    if (!t.link_up(&why)) {
        fprintf(stderr, "%s: %s\n", why.c_str(), t.err().c_str());
        return 1;
    }
    const std::string pictures = t.control("screen pictures off");
    if (pictures.rfind("ok", 0) != 0) {
        fprintf(stderr, "the screen's pictures could not be switched off: %s\n",
                pictures.c_str());
        return 1;
    }
    if (!display_rounds(t))
        return 1;

    // The host is connected: dock, and wait for the printer to be powered.
    const std::string docked = t.control("dock attach");
    if (docked.rfind("ok", 0) != 0) {
        fprintf(stderr, "the dock did not attach: %s\n", docked.c_str());
        return 1;
    }
    if (!wait_until([&] { return t.control("dock").find("charging on") != std::string::npos; },
                    kStartMs)) {
        fprintf(stderr, "the docked printer was never powered: %s\n", t.control("dock").c_str());
        return 1;
    }
    return spool_rounds(t) ? 0 : 1;
}
