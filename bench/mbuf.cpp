// Typed buffers against std::vector on the same data: appending chunks to an
// empty buffer, inserting a chunk in the middle and erasing one from the
// middle, for a small and a large buffer (arguments: buffer bytes, chunk
// bytes). After the runs, prints the ratio of the buffer's time to the
// vector's for each operation and arguments.
#include "core/mbuf.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collector.h"

namespace {


std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// A chunk of state.range(1) bytes, with a view of it as the buffer operations
// take their source.
struct Chunk {
    explicit Chunk(const benchmark::State &state)
        : size(static_cast<uint32_t>(state.range(1))), bytes(pattern(size)),
          view{MBUF_BUFFER, 1, size, size, bytes.data()}
    {
    }
    uint32_t size;
    std::vector<uint8_t> bytes;
    mbuf view;
};

// Builds a buffer of state.range(0) bytes from empty, one chunk at a time.
void append_mbuf(benchmark::State &state)
{
    Chunk c(state);
    auto chunks = static_cast<uint32_t>(state.range(0) / c.size);
    for (auto _ : state) {
        mbuf b = {MBUF_HEAP, 1, 0, 0, nullptr};
        for (uint32_t i = 0; i < chunks; i++)
            mbuf_append(&b, &c.view);
        benchmark::DoNotOptimize(b.bufptr);
        mbuf_destroy(&b);
    }
}

void append_std(benchmark::State &state)
{
    Chunk c(state);
    auto chunks = static_cast<uint32_t>(state.range(0) / c.size);
    for (auto _ : state) {
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < chunks; i++)
            v.insert(v.end(), c.bytes.begin(), c.bytes.end());
        benchmark::DoNotOptimize(v.data());
    }
}

// A heap buffer holding the pattern of `size` bytes, with room for a chunk more.
mbuf filled_mbuf(uint32_t size, uint32_t spare)
{
    std::vector<uint8_t> data = pattern(size);
    mbuf b = {MBUF_HEAP, 1, 0, 0, nullptr};
    mbuf_concat(&b, data.data(), size);
    mbuf_reserve(&b, size + spare);
    return b;
}

std::vector<uint8_t> filled_std(uint32_t size, uint32_t spare)
{
    std::vector<uint8_t> v = pattern(size);
    v.reserve(size + spare);
    return v;
}

// Inserts a chunk in the middle of a buffer of state.range(0) bytes, then
// drops the last chunk so that the size stays the same.
void insert_mbuf(benchmark::State &state)
{
    Chunk c(state);
    auto size = static_cast<uint32_t>(state.range(0));
    mbuf b = filled_mbuf(size, c.size);
    for (auto _ : state) {
        mbuf_insert(&b, size / 2, &c.view);
        mbuf_updatesize(&b, size);
        benchmark::ClobberMemory();
    }
    mbuf_destroy(&b);
}

void insert_std(benchmark::State &state)
{
    Chunk c(state);
    auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> v = filled_std(size, c.size);
    for (auto _ : state) {
        v.insert(v.begin() + size / 2, c.bytes.begin(), c.bytes.end());
        v.resize(size);
        benchmark::ClobberMemory();
    }
}

// Erases a chunk from the middle of a buffer of state.range(0) bytes, then
// restores the size without copying.
void erase_mbuf(benchmark::State &state)
{
    Chunk c(state);
    auto size = static_cast<uint32_t>(state.range(0));
    mbuf b = filled_mbuf(size, 0);
    for (auto _ : state) {
        mbuf_erase(&b, size / 2, size / 2 + c.size);
        mbuf_updatesize(&b, size);
        benchmark::ClobberMemory();
    }
    mbuf_destroy(&b);
}

void erase_std(benchmark::State &state)
{
    Chunk c(state);
    auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> v = filled_std(size, 0);
    for (auto _ : state) {
        v.erase(v.begin() + size / 2, v.begin() + size / 2 + c.size);
        v.resize(size);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(append_mbuf)->Args({256, 16})->Args({65536, 16})->Args({65536, 1024});
BENCHMARK(append_std)->Args({256, 16})->Args({65536, 16})->Args({65536, 1024});
BENCHMARK(insert_mbuf)->Args({256, 16})->Args({65536, 16});
BENCHMARK(insert_std)->Args({256, 16})->Args({65536, 16});
BENCHMARK(erase_mbuf)->Args({256, 16})->Args({65536, 16});
BENCHMARK(erase_std)->Args({256, 16})->Args({65536, 16});

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    // Each "<op>_mbuf/<args>" against "<op>_std/<args>".
    for (const auto &[name, ours] : collector.times) {
        size_t at = name.find("_mbuf/");
        if (at == std::string::npos)
            continue;
        auto theirs = collector.times.find(name.substr(0, at) + "_std/" + name.substr(at + 6));
        if (theirs != collector.times.end() && theirs->second > 0)
            std::printf("ratio %s %s: %.2f\n", name.substr(0, at).c_str(),
                        name.substr(at + 6).c_str(), ours / theirs->second);
    }
    return 0;
}
