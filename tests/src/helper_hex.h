// Upper-case hex of bytes, no separators, as the log's dumps write them.
// Header only, so that fuzz targets use it without the test framework.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::string hex_text(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}
