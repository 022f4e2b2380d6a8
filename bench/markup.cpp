// Drawing a full 132 x 64 screen of four marked-up lines with the display font
// (6x13) through the markup, the font table and the raster, against a baseline
// that loads the same glyphs straight from FreeType and copies their bits into
// a raster; and the time to build the font table at start-up. After the runs,
// prints the ratio of the markup's time to the baseline's (target: at most 5).
#include "Font-lib/raster.h"
#include "Font-lib/render_control.h"
#include "platform/root.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/font.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collector.h"
#include <ft2build.h>
#include FT_FREETYPE_H

namespace {

// Four lines of 13 pixels: centred and underlined, a total with a mark between
// word and amount, double width, right-justified.
const char kScreen[] = "\x02"
                       "centre;ul\x03PAYMENT RECEIVED\n"
                       "\x02left;noul\x03Total\x1F"
                       "EUR 1234.99\n"
                       "\x02"
                       "centre;dw\x03"
                       "APPROVED\n"
                       "\x02right;sw\x03Thank you, goodbye";

// The visible text of each line and its width multiplier, for the baseline.
const struct {
    const char *text;
    int width_multiplier;
} kLines[] = {{"PAYMENT RECEIVED", 1},
              {"TotalEUR 1234.99", 1},
              {"APPROVED", 2},
              {"Thank you, goodbye", 1}};

SimRoot *root()
{
    static SimRoot r;
    return &r;
}

void draw_markup(benchmark::State &state)
{
    root();
    Environment.screen_type = 0;
    if (fontman_init() != 0) {
        state.SkipWithError("no display font");
        return;
    }
    raster_t *r = raster_new(132, 64, 1);
    RenderParams p;
    for (auto _ : state) {
        raster_clear(r);
        raster_set_xpos(r, 0);
        raster_set_ypos(r, 0);
        render_control_params_reset(&p);
        benchmark::DoNotOptimize(fontman_print_string(&r, kScreen, &p, 1, 0, 0));
    }
    raster_delete(r);
}

// Copies a 1-bit glyph bitmap into the pixel memory, each bit wm times.
void blit(raster_t *r, const FT_Bitmap &bm, int left, int top, int wm)
{
    uint8_t *mem = raster_get_memptr(r);
    const int pitch = raster_get_pitch(r), width = raster_get_width(r),
              height = raster_get_height(r);
    for (unsigned y = 0; y < bm.rows; y++) {
        int row = top + int(y);
        if (row < 0 || row >= height)
            continue;
        const uint8_t *src = bm.buffer + size_t(y) * unsigned(bm.pitch);
        for (unsigned x = 0; x < bm.width; x++) {
            if (!((src[x / 8] >> (7 - x % 8)) & 1))
                continue;
            for (int k = 0; k < wm; k++) {
                int col = left + int(x) * wm + k;
                if (col >= 0 && col < width)
                    mem[row * pitch + col / 8] |= uint8_t(0x80 >> (col % 8));
            }
        }
    }
}

void draw_freetype(benchmark::State &state)
{
    root();
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) != 0 ||
        FT_New_Face(lib, vqx_path("/usr/local/zazu-zavu/lcd-std.bdf").c_str(), 0, &face) != 0 ||
        FT_Set_Pixel_Sizes(face, 6, 13) != 0) {
        state.SkipWithError("no display font");
        return;
    }
    raster_t *r = raster_new(132, 64, 1);
    const int ascent = int(face->size->metrics.ascender / 64);
    for (auto _ : state) {
        raster_clear(r);
        int line_top = 0;
        for (const auto &line : kLines) {
            int pen = 0;
            for (const char *c = line.text; *c; c++) {
                FT_Load_Char(face, FT_ULong(uint8_t(*c)), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO);
                FT_GlyphSlot g = face->glyph;
                blit(r, g->bitmap, pen + g->bitmap_left * line.width_multiplier,
                     line_top + ascent - g->bitmap_top, line.width_multiplier);
                pen += int(g->advance.x / 64) * line.width_multiplier;
            }
            line_top += 13;
        }
        benchmark::ClobberMemory();
    }
    raster_delete(r);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

// Start-up: the whole font set of a 132 x 64 screen, Japanese fonts included.
void build_font_table(benchmark::State &state)
{
    root();
    Environment.screen_type = 0;
    for (auto _ : state) {
        font_table *kept = spFontTable;
        spFontTable = nullptr;
        if (fontman_init() != 0) {
            state.SkipWithError("no display font");
            break;
        }
        font_table_delete(spFontTable);
        spFontTable = kept;
    }
}

BENCHMARK(draw_markup)->Unit(benchmark::kMicrosecond);
BENCHMARK(draw_freetype)->Unit(benchmark::kMicrosecond);
BENCHMARK(build_font_table)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The font manager logs each font it adds to standard output; the results go
    // to standard error so that they stay readable.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Processor time: the drawing is single-threaded, and processor time is
    // steadier than wall time on a busy machine.
    Collector collector(Collector::CPU);
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    double ours = collector.times["draw_markup"], theirs = collector.times["draw_freetype"];
    if (theirs > 0)
        fprintf(stderr, "ratio draw_markup/draw_freetype (132x64, four marked-up lines): %.2f "
                        "(target at most 5)\n",
                ours / theirs);
    return 0;
}
