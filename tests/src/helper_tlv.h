// Building expected TLV bytes in tests: one element with a BER length, the
// concatenation of parts, and the host's Continue Transaction command.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

// A TLV of a tag (bytes) over a value: short length, or 81 / 82 extended.
inline std::vector<uint8_t> tlv(const std::vector<uint8_t> &tag, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> out = tag;
    if (value.size() > 255)
        out.push_back(0x82), out.push_back(static_cast<uint8_t>(value.size() >> 8));
    else if (value.size() > 127)
        out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The host's Continue Transaction command DE D2 00 00 with its data; Lc is
// always there (00 without data). Built in place: growing a short vector by
// insert trips the optimiser's bounds warnings.
inline std::vector<uint8_t> continue_transaction(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> out(5 + data.size(), 0x00);
    out[0] = 0xDE;
    out[1] = 0xD2;
    out[4] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), out.begin() + 5);
    return out;
}
