/*
 * Pictures of rasters (see screen_picture.h), on libpng.
 */
#include "sim/screen_picture.h"

#include "Font-lib/raster.h"

#include <cstdio>
#include <png.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns a raster into text or a grey PNG, reading it pixel by pixel, with a nonzero value counting
// as ink. The text form appends straight to a string. The PNG form fills a complete enlarged
// buffer, points a row table into it and passes that table to write_rows for libpng.
constexpr uint8_t kWhite = 0xFF;
constexpr uint8_t kBlack = 0x00;

/* Writes the grey rows to an open file; false when libpng fails. */
bool write_rows(FILE *f, uint32_t width, uint32_t height, std::vector<png_bytep> &rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this setjmp, which then returns nonzero, so a
    // failure in the png calls below ends in this cleanup. The caller owns the rows, so the jump
    // skips no destructor.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

std::string raster_ascii(const raster_t *r)
{
    return raster_ascii(r, 0, 0, raster_get_width(r), raster_get_height(r));
}

std::string raster_ascii(const raster_t *r, int x, int y, int width, int height)
{
    if (raster_valid(r) != 0)
        return "";
    std::string out;
    // The area is cut at the right and bottom edges; an x at or past the width still gives a bare
    // line end for each row.
    for (int row = y; row < y + height && row < r->height; row++) {
        for (int col = x; col < x + width && col < r->width; col++) {
            uint8_t v = 0;
            raster_get_pixel(r, col, row, &v);
            out += v ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

int raster_write_png(const raster_t *r, const std::string &path, int scale)
{
    if (raster_valid(r) != 0 || scale < 1 || scale > 16 || r->width == 0 || r->height == 0)
        return -1;
    const uint32_t w = uint32_t(r->width) * uint32_t(scale);
    const uint32_t h = uint32_t(r->height) * uint32_t(scale);
    std::vector<uint8_t> grey(size_t(w) * h, kWhite);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t v = 0;
            // Integer division repeats source pixels: at scale 3, x 0 to 2 read column 0 and x 3
            // to 5 read column 1.
            raster_get_pixel(r, int32_t(x / uint32_t(scale)), int32_t(y / uint32_t(scale)), &v);
            if (v)
                grey[size_t(y) * w + x] = kBlack;
        }
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; y++)
        rows[y] = grey.data() + size_t(y) * w;
    const std::string part = path + ".part";
    FILE *f = fopen(part.c_str(), "wbe");
    if (f == nullptr)
        return -1;
    bool ok = write_rows(f, w, h, rows);
    // Closing flushes buffered data, so a full disk may show only here; the rename must wait for
    // it.
    if (fclose(f) != 0)
        ok = false;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return -1;
    }
    return 0;
}
