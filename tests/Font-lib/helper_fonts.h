// Font tables over the hand-written fixture fonts of tests/fixtures/fonts, so
// that expected pictures never depend on an installed font:
//   tiny6.bdf  a 3x5 capital alphabet, digits and a few signs in 4x7 cells
//              (ascender 5, descender 2); lower case draws as upper case, 'g'
//              reaches one row below the baseline, glyph 0 is a solid box
//   kana8.bdf  U+3000, U+3042 and U+4E00 in 8x8 cells (ascender 7, descender 1)
#pragma once

#include "Font-lib/font_table.h"
#include "Font-lib/raster.h"

#include <memory>
#include <string>

std::string font_fixture(const char *name);

// Display family 0 at size 6 (index 0) and the Japanese family 10 at size 8
// (index 1), with the alternate maps of the display font for U+3000..U+30FF and
// U+4E00..U+9FFF.
font_table *fixture_font_table(void);

struct TableDeleter {
    void operator()(font_table *t) const { font_table_delete(t); }
};
using TablePtr = std::unique_ptr<font_table, TableDeleter>;

struct RasterDeleter {
    void operator()(raster_t *r) const { raster_delete(r); }
};
using RasterPtr = std::unique_ptr<raster_t, RasterDeleter>;

struct ListDeleter {
    void operator()(glyph_list *l) const { glyph_list_delete(l); }
};
using ListPtr = std::unique_ptr<glyph_list, ListDeleter>;

constexpr FontDescriptor kTiny{0, 6, 0, 0, 4, 6, 0};
constexpr FontDescriptor kKana{10, 8, 0, 0, 8, 8, 0};
