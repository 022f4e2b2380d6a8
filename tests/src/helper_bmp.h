// BMP files made by tests: monochrome images described by a function of the
// pixel position.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A BMP file: the 54-byte header, a two-entry palette, then rows bottom-up.
struct Bmp {
    int32_t width = 8;
    int32_t height = 8;
    uint16_t bpp = 1;
    uint32_t compression = 0;
    uint32_t important = 0;
    char magic[2] = {'B', 'M'};
    // Palette index of pixel (x, y), y counted from the top of the picture.
    std::function<int(int x, int y)> index = [](int, int) { return 0; };

    std::string bytes() const
    {
        const uint32_t row = width > 0 ? uint32_t((width - 1) / 32 + 1) * 4 : 0;
        const uint32_t rows = uint32_t(height < 0 ? -height : height);
        std::string out;
        auto u16 = [&](uint32_t v) { out += char(v & 0xFF), out += char(v >> 8 & 0xFF); };
        auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
        out += magic[0], out += magic[1];
        u32(62 + row * rows); // file size
        u32(0);
        u32(62); // pixel data offset
        u32(40);
        u32(uint32_t(width));
        u32(uint32_t(height));
        u16(1);
        u16(bpp);
        u32(compression);
        u32(row * rows);
        u32(2835), u32(2835), u32(2);
        u32(important);
        u32(0x00000000), u32(0x00FFFFFF); // palette: 0 black, 1 white
        for (uint32_t stored = 0; stored < rows; stored++) {
            int y = int(rows - 1 - stored);
            std::string line(row, '\0');
            for (int x = 0; x < width; x++)
                if (index(x, y))
                    line[size_t(x / 8)] |= char(0x80 >> (x % 8));
            out += line;
        }
        return out;
    }
};
