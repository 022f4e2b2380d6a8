// Whole contactless transactions (DE C1) on the running terminal: vqx-sim
// started as a child process on a fresh root and driven over its USB serial
// link as a host program does, the ctls_offline card tapped through the
// control socket before each start (so the reader finds it at its first
// look at the field) and the screen's pictures switched off (the
// simulator's PNG files are not the application's time). kTransactions
// purchases of 10.00, each approved offline with a TC.
// Per transaction, in one run: the time from writing C1 to reading its
// answer; the card's own time for the reader's command APDUs (SELECT of the
// payment system environment and of the application, GET PROCESSING OPTIONS
// with the PDOL data, the record of the AFL) sent straight into a simulated
// card of the same profile; and the raw link's time for the same blocks
// (host end -> relay -> terminal end, as bench/terminal_link.cpp). No
// specified wait lies on this path: the reader polls the field without
// waiting once a card is there, no prompt has a hold time and the coloured
// LEDs take no timed steps for a card read. The rest is the application's:
// target at most 5 ms a transaction. It includes what the simulated devices
// cost the application: some fifty writes of the contactless LEDs' files (a
// regular file each under the root, where a terminal has sysfs) and one run
// of the configuration tool's stand-in (a small program, as the terminal's
// tool is) for the LED layout.
// The root lies under /dev/shm when that is a tmpfs, so that the LED files
// cost what sysfs writes cost rather than a disk's; the transactions are
// then timed once more on a root in the temporary folder for comparison.
// The work before "present card" (kernel set-up, configuration, CA keys and
// the transaction record, twice as the command sets up the kernel and then
// the transaction) is measured on its own: C1 with the entry point answering
// "no card" at once through the kernel's fault switch.
#include "bench/raw_echo.h"
#include "bench/terminal_process.h"
#include "sim/sim_emv_card.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"

#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace raw_echo;
using namespace terminal_process;

constexpr int kWarmUp = 3;
constexpr int kTransactions = 60;
constexpr double kTargetMs = 5.0;
constexpr char kProfile[] = "ctls_offline";
// A purchase of 10.00 in pounds, no status messages asked for.
const Bytes kStart = {0xDE, 0xC1, 0x00, 0x00, 0x13, 0xE0, 0x11, 0x9F, 0x02, 0x06, 0x00, 0x00,
                      0x00, 0x00, 0x10, 0x00, 0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x08, 0x26};

double median(std::vector<double> v) { return percentile(v, 50); }

Bytes select(const std::string &name)
{
    return apdu(0xA4, 0x04, 0x00, Bytes(name.begin(), name.end()), 0);
}

// Microseconds the simulated card of the profile takes to answer what a
// reader sends it in one transaction; -1 when the profile does not load or
// the card refuses a step.
double card_us(const std::string &profile)
{
    std::string error;
    auto card = SimEmvCard::load(profile, &error);
    if (card == nullptr)
        return -1;
    const Bytes aid = {0xA0, 0x00, 0x00, 0x09, 0x99, 0x10, 0x10};
    // The PDOL of the profile asks for 33 bytes (9F66 9F02 9F03 9F1A 95 5F2A
    // 9A 9C 9F37).
    Bytes pdol_data = {0x83, 33};
    pdol_data.resize(35, 0);
    const std::vector<Bytes> commands = {
        select("2PAY.SYS.DDF01"),
        apdu(0xA4, 0x04, 0x00, aid, 0),
        apdu(0xA8, 0x00, 0x00, pdol_data, 0, 0x80),
        apdu(0xB2, 0x01, 0x0C, {}, 0),
    };
    card->reset();
    auto start = Clock::now();
    for (const Bytes &c : commands)
        if (!status_ok(card->transmit(c)))
            return -1;
    return us_since(start);
}

// One C1 from writing it to its answer; the blocks exchanged go to *plan.
// Its status word and first data byte must be `sw` and `templ` (0: any).
bool start(Terminal &t, uint16_t sw, uint8_t templ, std::vector<Exchange> *plan, double *us)
{
    auto begin = Clock::now();
    Bytes answer = t.command(kStart, plan);
    *us = us_since(begin);
    return answer.size() >= 2 && (answer[answer.size() - 2] << 8 | answer.back()) == sw &&
           (templ == 0 || (answer.size() > 2 && answer[0] == templ));
}

bool raw_link_us(const std::string &host, const std::string &terminal,
                 const std::vector<Exchange> &plan, double *us)
{
    std::vector<double> exchanges;
    if (!run(host, terminal, plan, &exchanges))
        return false;
    *us = 0;
    for (double e : exchanges)
        *us += e;
    return true;
}

bool transactions(Terminal &t, const std::string &where, const std::string &raw_host,
                  const std::string &raw_terminal)
{
    const double card = card_us(t.root() + "/sim/cards/" + kProfile + ".ini");
    if (card < 0) {
        fprintf(stderr, "the card of %s does not answer the reader's commands\n", kProfile);
        return false;
    }
    std::vector<double> total, link, app;
    for (int i = 0; i < kWarmUp + kTransactions; i++) {
        if (t.control(std::string("tap ") + kProfile).rfind("ok", 0) != 0) {
            fprintf(stderr, "the card could not be tapped\n");
            return false;
        }
        std::vector<Exchange> plan;
        double us = 0, link_us = 0;
        if (!start(t, 0x9000, 0xE3, &plan, &us)) {
            fprintf(stderr, "the transaction did not end approved (E3)\n");
            return false;
        }
        if (!raw_link_us(raw_host, raw_terminal, plan, &link_us)) {
            fprintf(stderr, "the raw link failed\n");
            return false;
        }
        if (i < kWarmUp)
            continue;
        total.push_back(us / 1000);
        link.push_back(link_us / 1000);
        app.push_back((us - card - link_us) / 1000);
    }
    const double a = median(app);
    printf("%s, root under %s (%d transactions, 4 card APDUs each): C1 to answer median "
           "%.2f ms; card %.3f ms, raw link %.2f ms, specified waits 0 ms\n",
           kProfile, where.c_str(), kTransactions, median(total), card / 1000, median(link));
    printf("%s, root under %s: application median %.2f ms (p90 %.2f ms) a transaction; ratio "
           "application/target %.2f (target <= %.1f ms, %s)\n",
           kProfile, where.c_str(), a, percentile(app, 90), a / kTargetMs, kTargetMs,
           verdict(a <= kTargetMs));
    return true;
}

// The work before "present card": C1 answered 9F 42 at once by the entry
// point's fault switch, less the raw link's time of the same blocks.
bool set_up(Terminal &t, const std::string &raw_host, const std::string &raw_terminal)
{
    std::vector<double> app;
    for (int i = 0; i < kWarmUp + kTransactions; i++) {
        if (t.control("emv-fault entrypoint_transaction 1 8").rfind("ok", 0) != 0) {
            fprintf(stderr, "the entry point's fault switch could not be armed\n");
            return false;
        }
        std::vector<Exchange> plan;
        double us = 0, link_us = 0;
        if (!start(t, 0x9F42, 0, &plan, &us) ||
            !raw_link_us(raw_host, raw_terminal, plan, &link_us)) {
            fprintf(stderr, "the start without a card did not answer 9F 42\n");
            return false;
        }
        if (i >= kWarmUp)
            app.push_back((us - link_us) / 1000);
    }
    printf("work before \"present card\" (set-up, configuration, CA keys, record; with the "
           "answer): median %.2f ms (p90 %.2f ms)\n",
           median(app), percentile(app, 90));
    return true;
}

// The run of the configuration tool's stand-in that asks for the LED layout
// once a transaction, timed on its own: spawned, its answer read and its end
// waited for, as the application does.
bool layout_query(Terminal &t)
{
    const std::string tool = t.root() + "/usr/bin/tavix-conf";
    const std::string root = "VQX_ROOT=" + t.root();
    char *argv[] = {const_cast<char *>(tool.c_str()), const_cast<char *>("--get"),
                    const_cast<char *>("LEDs"), nullptr};
    char *envp[] = {const_cast<char *>(root.c_str()), const_cast<char *>("PATH=/usr/bin:/bin"),
                    nullptr};
    std::vector<double> runs;
    for (int i = 0; i < kWarmUp + kTransactions; i++) {
        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        auto begin = Clock::now();
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string answer;
        char buf[256];
        for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof buf)) > 0;)
            answer.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = -1;
        if (spawned != 0 || waitpid(pid, &status, 0) != pid || status != 0 ||
            answer.rfind("LEDs=", 0) != 0) {
            fprintf(stderr, "the configuration tool's stand-in did not answer: %s\n",
                    answer.c_str());
            return false;
        }
        if (i >= kWarmUp)
            runs.push_back(us_since(begin) / 1000);
    }
    printf("the configuration tool's stand-in asked for the LED layout (once a transaction, "
           "within the application's time): median %.2f ms (p90 %.2f ms)\n",
           median(runs), percentile(runs, 90));
    return true;
}

} // namespace

int main()
{
    return on_memory_and_disk([](Terminal &t, const std::string &where, bool first,
                                 const std::string &raw_host, const std::string &raw_terminal) {
        return transactions(t, where, raw_host, raw_terminal) &&
               (!first || (set_up(t, raw_host, raw_terminal) && layout_query(t)));
    });
}
