// The EMV configuration a transaction loads: the contact parameter block from
// the default live folder with the CA keys (initProperty, createCAPKeys, both
// released), and one read of the default contactless.cfg. Beside each, a raw
// baseline in the same run reads the same files and hashes the same key bytes
// with OpenSSL. Prints the time of a load (target under 1 ms) and the ratios
// to the baselines (target at most 3).
#include "platform/root.h"
#include "sim/simroot.h"
#include "src/CAPK-Import.h"
#include "src/CONF-Import.h"
#include "src/emvL2config.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "collector.h"

namespace {

SimRoot *root()
{
    static SimRoot r;
    return &r;
}

// The live folder as the first load of the day splits it.
void prepare()
{
    root();
    PARAMS block{};
    createPARAMS(&block);
    releasePARAMS(&block);
}

std::string slurp(const std::string &rooted)
{
    std::string out;
    int fd = open(rooted.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, (size_t)n);
    close(fd);
    return out;
}

void contact_load(benchmark::State &state)
{
    prepare();
    for (auto _ : state) {
        PARAMS block{};
        if (createPARAMS(&block) != 0) {
            state.SkipWithError("no configuration");
            return;
        }
        createCAPKeys(CAPKEYS_FILE, &block.capkeys, &block.num_keys);
        benchmark::DoNotOptimize(block.num_keys);
        releaseCAPKeys(block.capkeys, block.num_keys);
        releasePARAMS(&block);
    }
}

// The same files read whole, and SHA-1 over each key's RID, index, modulus
// and exponent (taken from the loaded keys beforehand).
void raw_load(benchmark::State &state)
{
    prepare();
    CAPKEntry *keys = nullptr;
    int count = 0;
    createCAPKeys(CAPKEYS_FILE, &keys, &count);
    std::vector<std::vector<unsigned char>> key_bytes;
    for (int i = 0; i < count; i++) {
        std::vector<unsigned char> b(keys[i].rid, keys[i].rid + 5);
        b.push_back((unsigned char)keys[i].index);
        b.insert(b.end(), keys[i].modulus, keys[i].modulus + keys[i].modulus_bits / 8);
        b.insert(b.end(), keys[i].exponent, keys[i].exponent + 1);
        key_bytes.push_back(b);
    }
    releaseCAPKeys(keys, count);
    std::string live = vqx_path(EMV_LIVE_FOLDER), capkeys = vqx_path(CAPKEYS_FILE);
    for (auto _ : state) {
        size_t total = 0;
        DIR *dir = opendir(live.c_str());
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                total += slurp(live + "/" + e->d_name).size();
        closedir(dir);
        total += slurp(capkeys).size();
        unsigned char digest[SHA_DIGEST_LENGTH];
        for (const auto &b : key_bytes)
            SHA1(b.data(), b.size(), digest);
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(digest);
    }
}

void contactless_read(benchmark::State &state)
{
    prepare();
    std::vector<CTLS_COMBINATION> combinations(CTLS_COMBINATIONS);
    for (auto _ : state) {
        CTLS_PROPERTY *property = nullptr;
        if (processContactlessConfigInit(CTLS_CONFIG_FILE, combinations.data(), &property)) {
            state.SkipWithError("contactless.cfg refused");
            return;
        }
        resetContactlessConfigUpdate();
        releaseContactlessConfig(combinations.data());
        freeContactlessProperty(property);
    }
}

void raw_contactless(benchmark::State &state)
{
    prepare();
    std::string path = vqx_path(CTLS_CONFIG_FILE);
    for (auto _ : state)
        benchmark::DoNotOptimize(slurp(path).size());
}

BENCHMARK(contact_load)->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_load)->Unit(benchmark::kMicrosecond);
BENCHMARK(contactless_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_contactless)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The readers log to standard output; the results go to standard error.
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
    if (t["raw_load"] > 0 && t["raw_contactless"] > 0)
        fprintf(stderr,
                "contact load %.1f us (target under 1000 us); ratio contact_load/raw_load: "
                "%.2f, contactless_read/raw_contactless: %.2f (target at most 3)\n",
                t["contact_load"], t["contact_load"] / t["raw_load"],
                t["contactless_read"] / t["raw_contactless"]);
    return 0;
}
