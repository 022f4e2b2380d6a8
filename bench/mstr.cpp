// Appending to and searching in an mstr against std::string on the same data,
// with the ratio mstr/std of each operation printed after the runs.
//
// append/line     a log line of ~100 bytes built from 8 pieces, then cleared
// append/dump     a 4 KB text built from 64 lines of a hex dump, then cleared
// append/text64k  a 64 KB text built from 1024 pieces of 64 bytes, then cleared
// find/hit        a 12-byte needle near the end of a 4 KB text
// find/miss       a needle absent from the text, sharing its first bytes often
#include "core/mstr.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

Pieces line_pieces()
{
    return {"2026-12-12 ", "08:33:00.123 ", "[comms] ", "usb ", "state ",
            "connected ",  "handle=10000 ", "sw=9000\n"};
}

Pieces repeated_pieces(size_t count, size_t size)
{
    Pieces pieces;
    for (size_t i = 0; i < count; i++) {
        std::string p(size - 1, char('a' + i % 26));
        pieces.push_back(p + "\n");
    }
    return pieces;
}

Pieces dump_pieces()
{
    Pieces pieces;
    for (int i = 0; i < 64; i++) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "%08X  6F 2A 84 07 A0 00 00 00 03 10 10 A5 1F 50 04 56  |o*..........P.V|\n",
                      i * 16);
        pieces.push_back(line);
    }
    return pieces;
}

std::string haystack()
{
    std::string text;
    for (int i = 0; text.size() < 4096; i++)
        text += "rx frame " + std::to_string(i) + " status=9000 len=" + std::to_string(i * 7) + "\n";
    return text + "status=9F0D!";
}

void append_mstr(benchmark::State &state, Pieces pieces)
{
    mstr s{MSTR_HEAP, 0, 0, nullptr};
    for (auto _ : state) {
        mstr_truncate(&s, 0);
        for (const std::string &p : pieces)
            mstr_strcat(&s, p.c_str());
        benchmark::DoNotOptimize(s.c_str);
    }
    mstr_destroy(&s);
}

void append_std(benchmark::State &state, Pieces pieces)
{
    std::string s;
    for (auto _ : state) {
        s.clear();
        for (const std::string &p : pieces)
            s.append(p.c_str());
        benchmark::DoNotOptimize(s.data());
    }
}

void find_mstr(benchmark::State &state, std::string needle)
{
    std::string text = haystack();
    mstr s{MSTR_HEAP, 0, 0, nullptr};
    mstr_strcpy(&s, text.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(mstr_find_cstr(&s, 0, needle.c_str()));
    mstr_destroy(&s);
}

void find_std(benchmark::State &state, std::string needle)
{
    std::string text = haystack();
    for (auto _ : state)
        benchmark::DoNotOptimize(text.find(needle.c_str(), 0));
}

// Console output as usual, and the real time per iteration of every run kept by
// name for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const struct {
        const char *name;
        Pieces pieces;
    } appends[] = {
        {"append/line", line_pieces()},
        {"append/dump", dump_pieces()},
        {"append/text64k", repeated_pieces(1024, 64)},
    };
    for (const auto &a : appends) {
        benchmark::RegisterBenchmark((std::string("mstr/") + a.name).c_str(), append_mstr, a.pieces);
        benchmark::RegisterBenchmark((std::string("std/") + a.name).c_str(), append_std, a.pieces);
    }
    const struct {
        const char *name, *needle;
    } finds[] = {{"find/hit", "status=9F0D!"}, {"find/miss", "status=9001"}};
    for (const auto &f : finds) {
        benchmark::RegisterBenchmark((std::string("mstr/") + f.name).c_str(), find_mstr,
                                     std::string(f.needle));
        benchmark::RegisterBenchmark((std::string("std/") + f.name).c_str(), find_std,
                                     std::string(f.needle));
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio mstr/std (real time per iteration; target at most 1.5)\n");
    for (const auto &[name, t] : reporter.times) {
        if (name.rfind("mstr/", 0) != 0)
            continue;
        auto other = reporter.times.find("std/" + name.substr(5));
        if (other != reporter.times.end() && other->second > 0)
            std::printf("  %-16s %6.2f\n", name.substr(5).c_str(), t / other->second);
    }
    benchmark::Shutdown();
    return 0;
}
