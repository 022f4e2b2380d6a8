// The file store of class 00 as the tests address it: the two folders, the
// folder bit of P2, names as bytes, the contents a test uploads, and the
// parameters of a stream upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

inline constexpr char kStorage[] = "/home/zazu-zavu/VQXstoragefiles/";
inline constexpr char kTemp[] = "/home/zazu-zavu/VQXtempfiles/";

// P2 bit 0 picks the folder.
inline constexpr uint8_t PERSISTENT = 0x01;
inline constexpr uint8_t TEMPORARY = 0x00;

inline std::vector<uint8_t> text(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// n bytes that differ from seed to seed.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

inline std::vector<uint8_t> be3(long v)
{
    return std::vector<uint8_t>{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v)};
}

// The stream parameters: E0 { DFA301 offset, DFA302 size, DFA303 time-out in
// 10 ms units }, each left out when negative.
inline std::vector<uint8_t> stream_params(long offset, long size, long timeout)
{
    std::vector<uint8_t> inner;
    auto add = [&](uint8_t last, const std::vector<uint8_t> &v) {
        inner.insert(inner.end(), {0xDF, 0xA3, last, static_cast<uint8_t>(v.size())});
        inner.insert(inner.end(), v.begin(), v.end());
    };
    if (offset >= 0)
        add(0x01, be3(offset));
    if (size >= 0)
        add(0x02, be3(size));
    if (timeout >= 0)
        add(0x03, std::vector<uint8_t>{static_cast<uint8_t>(timeout)});
    inner.insert(inner.begin(), {0xE0, static_cast<uint8_t>(inner.size())});
    return inner;
}

// P1, P2 and the data of a read or write in the extended offset form: P1 with
// bit 7 set, P2 and the first data byte carry the offset; the chunk follows.
struct AtOffset {
    uint8_t p1, p2;
    std::vector<uint8_t> data;
};

inline AtOffset at_offset(long offset, const std::vector<uint8_t> &chunk = {})
{
    AtOffset a{static_cast<uint8_t>(0x80 | (offset >> 16)), static_cast<uint8_t>(offset >> 8),
               {static_cast<uint8_t>(offset)}};
    a.data.insert(a.data.end(), chunk.begin(), chunk.end());
    return a;
}
