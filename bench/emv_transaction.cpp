// Whole contact transactions (DE D1) on the running terminal: vqx-sim started
// as a child process on a fresh root and driven over its USB serial link as a
// host program does, the card inserted through the control socket and the
// screen's pictures switched off (the simulator's PNG files are not the
// application's time). Two kinds, each run kTransactions times:
//   cda offline  the cda card, no cardholder verification, approved offline
//                with a combined DDA/AC signature;
//   online       the same card deciding online (a copy of its profile), the
//                online request E4 answered by a scripted issuer (the ARPC of
//                tools/issuer.h) with DE D2, approved with a TC.
// Per transaction, in one run: the time from writing D1 to reading the final
// answer; the card's own time for the same command APDUs (read back from the
// log) replayed straight into a simulated card of the same profile; the raw
// link's time for the same blocks (host end -> relay -> terminal end, as
// bench/terminal_link.cpp); and the specified waits, three 50 ms link polls
// of the transaction's abort checks. The rest is the application's: target
// at most 5 ms a transaction.
#include "bench/raw_echo.h"
#include "bench/terminal_process.h"
#include "sim/sim_emv_card.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"
#include "tools/issuer.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace raw_echo;
using namespace terminal_process;

constexpr int kWarmUp = 3;
constexpr int kTransactions = 60;
constexpr int kQuietMs = 100; // the log still this long: the insertion is handled
constexpr double kTargetMs = 5.0;
constexpr double kWaitsMs = 3 * 50.0; // three link polls of 50 ms each
// A purchase of 10.00 on 12 December 2026 at noon.
const Bytes kStart = {0xDE, 0xD1, 0x00, 0x00, 0x19, 0xE0, 0x17, 0x9F, 0x02, 0x06, 0x00,
                      0x00, 0x00, 0x00, 0x10, 0x00, 0x9A, 0x03, 0x26, 0x12, 0x12, 0x9F,
                      0x21, 0x03, 0x12, 0x00, 0x00, 0x9C, 0x01, 0x00};

struct Kind {
    const char *name;
    const char *profile;
};

// The times of one transaction, in milliseconds.
struct Times {
    std::vector<double> total, card, link, app;
};

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One transaction from D1 to its final answer, the online request answered
// by the issuer of the card's key; the blocks exchanged go to *plan. True
// when it ended approved (E3).
bool transaction(Terminal &t, const Bytes &master_key, std::vector<Exchange> *plan, double *us,
                 std::string *why)
{
    auto start = Clock::now();
    Bytes answer = t.command(kStart, plan);
    while (status_ok(answer) && answer[0] == 0xE4) {
        Bytes request(answer.begin(), answer.end() - 2);
        Bytes data = issuer_answer(master_key, request, {'0', '0'}, why);
        if (data.empty())
            return false;
        answer = t.command(apdu(0xD2, 0x00, 0x00, data, -1, 0xDE), plan);
    }
    *us = us_since(start);
    if (!status_ok(answer) || answer[0] != 0xE3) {
        *why = "the transaction did not end approved";
        return false;
    }
    return true;
}

// What the log of the root holds past offset, also when it was rotated since
// (its start then is in the previous file).
std::string log_since(const std::string &root, size_t offset)
{
    const std::string log = read_text(root + "/home/zazu-zavu/vqx.log");
    if (log.size() >= offset)
        return log.substr(offset);
    const std::string previous = read_text(root + "/home/zazu-zavu/vqx.log.1");
    return previous.substr(std::min(offset, previous.size())) + log;
}

// The command APDUs a log shows, in order.
std::vector<Bytes> logged_commands(const std::string &log)
{
    std::vector<Bytes> commands;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("EMV_LOG_CMD_APDU");
        if (at == std::string::npos || (at = line.find("] ", at)) == std::string::npos)
            continue;
        Bytes command;
        std::string hex = line.substr(at + 2);
        for (size_t i = 0; i + 1 < hex.size() && isxdigit((unsigned char)hex[i]); i += 2)
            command.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
        if (command.size() >= 4)
            commands.push_back(command);
    }
    return commands;
}

// Microseconds the simulated card of the profile takes to answer the
// commands, replayed from a fresh insertion.
double card_us(const std::string &profile, const std::vector<Bytes> &commands)
{
    std::string error;
    auto card = SimEmvCard::load(profile, &error);
    if (card == nullptr)
        return -1;
    card->reset();
    auto start = Clock::now();
    for (const Bytes &c : commands)
        (void)card->transmit(c);
    return us_since(start);
}

double median(std::vector<double> v) { return percentile(v, 50); }

// Runs one kind kWarmUp + kTransactions times; false on a failure.
bool run_kind(Terminal &t, const Kind &kind, const std::string &raw_host,
              const std::string &raw_terminal)
{
    const std::string profile = t.root() + "/sim/cards/" + kind.profile + ".ini";
    std::string error;
    auto card = SimEmvCard::load(profile, &error);
    if (card == nullptr) {
        fprintf(stderr, "%s: %s\n", kind.name, error.c_str());
        return false;
    }
    const std::string log_path = t.root() + "/home/zazu-zavu/vqx.log";
    Times ms;
    size_t apdus = 0;
    for (int i = 0; i < kWarmUp + kTransactions; i++) {
        t.control("card remove");
        if (t.control(std::string("card insert ") + kind.profile).rfind("ok", 0) != 0) {
            fprintf(stderr, "%s: the card could not be inserted\n", kind.name);
            return false;
        }
        // The application has handled the card's insertion when its log stops
        // growing; only then does the transaction start.
        size_t log_at = read_text(log_path).size();
        for (int waited = 0; waited < kStartMs; waited += kQuietMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
            const size_t now = read_text(log_path).size();
            if (now == log_at)
                break;
            log_at = now;
        }
        std::vector<Exchange> plan;
        double total = 0;
        std::string why;
        if (!transaction(t, card->master_key(), &plan, &total, &why)) {
            fprintf(stderr, "%s: %s\n", kind.name, why.c_str());
            return false;
        }
        const std::vector<Bytes> commands = logged_commands(log_since(t.root(), log_at));
        const double card_time = card_us(profile, commands);
        if (card_time < 0 || commands.empty()) {
            fprintf(stderr, "%s: no card commands in the log to replay\n", kind.name);
            return false;
        }
        // The raw link's exchanges alone (not the opening of its ends).
        std::vector<double> exchanges;
        if (!run(raw_host, raw_terminal, plan, &exchanges)) {
            fprintf(stderr, "%s: the raw link failed\n", kind.name);
            return false;
        }
        double link_time = 0;
        for (double us : exchanges)
            link_time += us;
        if (i < kWarmUp)
            continue;
        apdus = commands.size();
        ms.total.push_back(total / 1000);
        ms.card.push_back(card_time / 1000);
        ms.link.push_back(link_time / 1000);
        ms.app.push_back((total - card_time - link_time) / 1000 - kWaitsMs);
    }
    const double app = median(ms.app);
    printf("%s (%d transactions, %zu card APDUs each): D1 to final answer median %.2f ms; "
           "card %.2f ms, raw link %.2f ms, specified waits %.0f ms\n",
           kind.name, kTransactions, apdus, median(ms.total), median(ms.card), median(ms.link),
           kWaitsMs);
    printf("%s: application median %.2f ms (least %.2f, p90 %.2f) a transaction; ratio "
           "application/target %.2f (target <= %.1f ms, %s)\n",
           kind.name, app, percentile(ms.app, 0), percentile(ms.app, 90), app / kTargetMs,
           kTargetMs, verdict(app <= kTargetMs));
    return true;
}

} // namespace

int main()
{
    // This process's own root holds the raw link's cable.
    SimRoot own;
    SimUsbSerial cable;
    Terminal t;
    if (!ready_with_raw_link(own, cable, t))
        return 1;
    // The online kind: the cda card deciding online.
    std::string online = read_text(t.root() + "/sim/cards/cda.ini");
    const std::string offline = "decision = offline";
    if (online.find(offline) == std::string::npos) {
        fprintf(stderr, "the cda profile does not decide offline\n");
        return 1;
    }
    online.replace(online.find(offline), offline.size(), "decision = online");
    std::ofstream(t.root() + "/sim/cards/cda_online.ini") << online;

    const Kind kinds[] = {{"cda offline", "cda"}, {"online, scripted issuer", "cda_online"}};
    for (const Kind &k : kinds)
        if (!run_kind(t, k, cable.host_path(), cable.device_path()))
            return 1;
    return 0;
}
