// The online request's data as a transaction builds it: BuildDOLFromFile of
// the default ARQCDOL.CFG of a fresh root over a contact kernel context holding
// every object of the list (the P2PE data and KSN already in the TLV pool, as
// after the first build), under SRED. Beside it, a raw baseline in the same
// run reads the same list file and copies the same values from a std::map
// into TLVs. Prints the time of a build (target under 0.5 ms) and the ratio to
// the baseline (target within 5).
#include "core/mbuf.h"
#include "platform/root.h"
#include "sim/emvk.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/dol_builder.h"
#include "src/tlv.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collector.h"

namespace {

using Bytes = std::vector<uint8_t>;

SimRoot *root()
{
    static SimRoot r;
    return &r;
}

const char kList[] = "/home/zazu-zavu/emvconfig/ARQCDOL.CFG";

/* The tags of the list file, as numbers. */
std::vector<uint32_t> listed_tags()
{
    std::ifstream in(vqx_path(kList));
    std::vector<uint32_t> tags;
    for (std::string line; std::getline(in, line) && !line.empty() && line[0] != '$';)
        tags.push_back((uint32_t)std::stoul(line, nullptr, 16));
    return tags;
}

/* A value for each listed tag: a PAN and a track 2 where the pseudo-tags take
 * them from, sixteen bytes elsewhere. */
std::map<uint32_t, Bytes> values()
{
    std::map<uint32_t, Bytes> v;
    for (uint32_t tag : listed_tags())
        v[tag] = Bytes(16, (uint8_t)tag);
    v[0x5A] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56};
    v[0x57] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0xD2,
               0x51, 0x21, 0x01, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00};
    v[0xDFAE03] = Bytes(10, 0x01);
    return v;
}

emv_context *context()
{
    static emv_context ctx;
    static bool filled = false;
    if (!filled) {
        root();
        Environment.sred_enforced = 1;
        for (const auto &[tag, value] : values()) {
            if (tag >> 16 == 0xDF && (tag & 0xFF00) == 0xAE00) {
                char t[5] = {(char)0xDF, (char)0xAE, (char)(tag & 0xFF), 0, 0};
                tlvPutData(t, value.data(), (uint32_t)value.size());
            } else {
                EMV_ContextSetTagValue(&ctx, tag, value.data(), (uint32_t)value.size());
            }
        }
        filled = true;
    }
    return &ctx;
}

void build_dol(benchmark::State &state)
{
    emv_context *ctx = context();
    uint8_t out[2040];
    size_t built = 0;
    for (auto _ : state) {
        mbuf b = {MBUF_BUFFER, 1, 0, sizeof out, out};
        BuildDOLFromFile(ctx, "ARQCDOL.CFG", &b, 0);
        built = (size_t)mbuf_size(&b);
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = (double)built;
}

void raw_build(benchmark::State &state)
{
    context();
    std::map<uint32_t, Bytes> v = values();
    /* The masked pseudo-tags carry the kernel's PAN and track 2. */
    v[0xDFAE5A] = v[0x5A];
    v[0xDFAE57] = v[0x57];
    const std::string path = vqx_path(kList);
    Bytes out;
    for (auto _ : state) {
        out.clear();
        std::ifstream in(path);
        for (std::string line; std::getline(in, line) && !line.empty() && line[0] != '$';) {
            uint32_t tag = (uint32_t)std::stoul(line, nullptr, 16);
            auto it = v.find(tag);
            if (it == v.end())
                continue;
            for (int shift = 24; shift >= 0; shift -= 8)
                if ((tag >> shift) != 0)
                    out.push_back((uint8_t)(tag >> shift));
            out.push_back((uint8_t)it->second.size());
            out.insert(out.end(), it->second.begin(), it->second.end());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = (double)out.size();
}

BENCHMARK(build_dol)->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_build)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The builder logs to standard output; the results go to standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Collector collector(Collector::REAL);
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    auto &t = collector.times;
    if (t["raw_build"] > 0)
        fprintf(stderr,
                "ARQCDOL build %.1f us (target under 500 us); ratio build_dol/raw_build: %.2f "
                "(target at most 5)\n",
                t["build_dol"], t["build_dol"] / t["raw_build"]);
    return 0;
}
