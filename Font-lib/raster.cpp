/*
 * Rasters (see raster.h). Any thread; the owner of a raster guards it.
 */
#include "Font-lib/raster.h"

#include "core/mdebug.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Allocates, checks, edits and grows packed bitmaps, each held in a single heap block. raster_new
// builds the header, and later calls pass the record through raster_valid, directly or by way of
// checked, before using it. Pixel reads and writes mostly go through pixel_byte, which turns a
// column and row into a byte and a shift without checking bounds, so callers clip or test
// coordinates first. raster_extend may move the block, which invalidates earlier copies of the
// raster pointer and of pMem.
const char kBadRaster[] = "Error: bad raster_t structure given";

uint8_t *pixels_behind(const raster_t *r)
{
    return reinterpret_cast<uint8_t *>(const_cast<raster_t *>(r) + 1);
}

uint32_t pitch_for(uint32_t width, uint32_t bpp)
{
    // Rounds up to whole bytes: 10 pixels at 1 bpp need (10 + 7) / 8 = 2 bytes.
    return (width * bpp + 7) / 8;
}

uint8_t depth_mask(const raster_t *r)
{
    // The shift is done in 32 bits, so a depth of 8 gives 256 - 1 = 255 instead of overflowing a
    // byte.
    return uint8_t((1u << r->bpp) - 1);
}

bool inside(const raster_t *r, int64_t x, int64_t y)
{
    // Signed 64-bit arguments let negative coordinates fail here, before callers convert them to
    // unsigned.
    return x >= 0 && y >= 0 && x < r->width && y < r->height;
}

/* The byte of pixel (x, y) and the right shift of its bits. */
uint8_t *pixel_byte(const raster_t *r, uint32_t x, uint32_t y, unsigned *shift)
{
    // The depth divides 8, so a pixel never straddles two bytes. At 2 bpp, x = 5 starts at bit 10:
    // byte 1 of the row, shift 8 - 2 - 2 = 4.
    uint32_t bit = x * r->bpp;
    *shift = 8 - r->bpp - bit % 8;
    return r->pMem + size_t(y) * r->pitch + bit / 8;
}

void put_pixel(raster_t *r, uint32_t x, uint32_t y, uint8_t value)
{
    unsigned shift;
    uint8_t *b = pixel_byte(r, x, y, &shift);
    // The mask confines the write to one pixel: neighbours in the byte survive and excess high
    // bits of value are dropped.
    uint8_t mask = uint8_t(depth_mask(r) << shift);
    *b = uint8_t((*b & ~mask) | ((value << shift) & mask));
}

uint8_t take_pixel(const raster_t *r, uint32_t x, uint32_t y)
{
    unsigned shift;
    const uint8_t *b = pixel_byte(r, x, y, &shift);
    return uint8_t((*b >> shift) & depth_mask(r));
}

/* Checks the record and logs the common refusal. */
bool checked(const raster_t *r, const char *function)
{
    if (raster_valid(r) == 0)
        return true;
    // The caller's name is passed in so the log names the public function that refused, not this
    // helper.
    mdebug_fn_impl(__FILE__, function, kBadRaster);
    return false;
}

int set_position(raster_t *r, uint16_t raster_t::*field, int32_t position,
                 const char *function)
{
    if (!checked(r, function))
        return -1;
    // Clamping precedes the narrowing cast, which would turn 70000 into 4464. The raster's own
    // width and height are not consulted, so a position beyond its edges is accepted.
    r->*field = uint16_t(std::clamp<int32_t>(position, 0, 0xFFFF));
    return 0;
}

/* One field of a sound record, or -1. */
int field_or_fail(const raster_t *r, uint16_t raster_t::*field, const char *function)
{
    // The fields are unsigned 16-bit, so no stored value can be mistaken for -1.
    return checked(r, function) ? int(r->*field) : -1;
}

char debug_char(const raster_t *r, uint8_t v)
{
    // Values 10 to 15 print as letters, so 11 becomes B; deeper values share the ink sign to keep
    // one character per pixel.
    if (v == 0)
        return '.';
    if (r->bpp == 1 || v >= 16)
        return '#';
    return v < 10 ? char('0' + v) : char('A' + v - 10);
}

} // namespace

raster_t *raster_new(uint32_t width, uint32_t height, uint32_t bpp)
{
    // These limits keep the later casts to 16 bits lossless and pitch * height at no more than
    // 4096 * 16384 bytes, which fits 32 bits. A zero width or height passes and yields a block
    // without pixel memory.
    if (width > RASTER_MAX_WIDTH || height > RASTER_MAX_HEIGHT ||
        (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8)) {
        mdebug_fn("Error: ridiculous size or BPP requested: width %i, height %i, BPP %i",
                  int(width), int(height), int(bpp));
        return nullptr;
    }
    uint32_t pitch = pitch_for(width, bpp);
    uint32_t mem = pitch * height;
    auto *r = static_cast<raster_t *>(calloc(1, sizeof(raster_t) + mem));
    if (r == nullptr) {
        mdebug_fn("Error: failed to allocate raster memory");
        return nullptr;
    }
    r->magic = RASTER_MAGIC;
    r->bpp = uint16_t(bpp);
    r->pitch = uint16_t(pitch);
    r->width = uint16_t(width);
    r->height = uint16_t(height);
    r->memSize = mem;
    r->pMem = pixels_behind(r);
    return r;
}

int raster_valid(const raster_t *r)
{
    if (r == nullptr || r->magic != RASTER_MAGIC)
        return -1;
    // Must precede the next test, which divides by bpp.
    if (r->bpp != 1 && r->bpp != 2 && r->bpp != 4 && r->bpp != 8)
        return -1;
    // Bounding the pitch as well as the height keeps their 32-bit product below from wrapping.
    if (uint32_t(r->pitch) * 8 / r->bpp > RASTER_MAX_WIDTH || r->width > RASTER_MAX_WIDTH ||
        r->height > RASTER_MAX_HEIGHT)
        return -1;
    /* Every pixel of every row must lie inside the pixel memory. */
    if (r->pitch < pitch_for(r->width, r->bpp) ||
        r->memSize < uint32_t(r->pitch) * r->height)
        return -1;
    // A header copied to another address fails here, because its pMem still points behind the
    // original.
    return r->pMem == pixels_behind(r) ? 0 : -1;
}

int raster_delete(raster_t *r)
{
    if (!checked(r, __func__))
        return -1;
    // The length is computed before memset starts, so clearing memSize along with the header does
    // not shorten the wipe.
    memset(static_cast<void *>(r), 0, sizeof(raster_t) + r->memSize);
    free(r);
    return 0;
}

int raster_clear(raster_t *r)
{
    if (!checked(r, __func__))
        return -1;
    // Covers memSize rather than pitch * height, so spare memory below the last row is zeroed too;
    // raster_extend can later expose it without clearing.
    memset(r->pMem, 0, r->memSize);
    return 0;
}

int raster_get_dimensions(const raster_t *r, uint16_t *width, uint16_t *height)
{
    if (!checked(r, __func__))
        return -1;
    if (width)
        *width = r->width;
    if (height)
        *height = r->height;
    return 0;
}

int raster_get_width(const raster_t *r)
{
    return field_or_fail(r, &raster_t::width, __func__);
}

int raster_get_height(const raster_t *r)
{
    return field_or_fail(r, &raster_t::height, __func__);
}

int raster_get_bpp(const raster_t *r)
{
    return field_or_fail(r, &raster_t::bpp, __func__);
}

int raster_get_pitch(const raster_t *r)
{
    return field_or_fail(r, &raster_t::pitch, __func__);
}

int raster_get_xpos(const raster_t *r)
{
    return field_or_fail(r, &raster_t::xpos, __func__);
}

int raster_get_ypos(const raster_t *r)
{
    return field_or_fail(r, &raster_t::ypos, __func__);
}

uint8_t *raster_get_memptr(raster_t *r)
{
    return checked(r, __func__) ? r->pMem : nullptr;
}

uint32_t raster_get_memsize(const raster_t *r)
{
    // Zero is a genuine size for a raster with no width or height, so it cannot signal failure.
    return checked(r, __func__) ? r->memSize : 0xFFFFFFFFu;
}

int raster_set_xpos(raster_t *r, int32_t position)
{
    return set_position(r, &raster_t::xpos, position, __func__);
}

int raster_set_ypos(raster_t *r, int32_t position)
{
    return set_position(r, &raster_t::ypos, position, __func__);
}

int raster_get_pixel(const raster_t *r, int32_t x, int32_t y, uint8_t *out)
{
    if (raster_valid(r) != 0 || out == nullptr || !inside(r, x, y))
        return -1;
    *out = take_pixel(r, uint32_t(x), uint32_t(y));
    return 0;
}

int raster_set_pixel(raster_t *r, int32_t x, int32_t y, uint8_t value)
{
    if (raster_valid(r) != 0 || !inside(r, x, y))
        return -1;
    put_pixel(r, uint32_t(x), uint32_t(y), value);
    return 0;
}

int raster_set_pixels(raster_t *r, uint32_t x, uint32_t y, const uint8_t *source,
                      uint32_t bits)
{
    if (!checked(r, __func__))
        return -1;
    // A null source counts as nothing to copy and reports success, like an empty or off-raster
    // request.
    if (y >= r->height || bits == 0 || x >= r->width || source == nullptr)
        return 0;
    uint32_t at = 0; /* bit offset in the source stream */
    if (r->bpp == 1) {
        /* One bit a pixel: bit for bit, without the general pixel walk. */
        uint8_t *row = r->pMem + size_t(y) * r->pitch;
        for (; bits > 0 && x < r->width; x++, at++, bits--) {
            // Source and destination bits are addressed separately, so they need not share
            // alignment: x = 10 selects mask 0x20 in row byte 1, while at = 3 reads bit 4 of
            // source byte 0.
            uint8_t mask = uint8_t(0x80u >> (x % 8));
            if ((source[at / 8] >> (7 - at % 8)) & 1u)
                row[x / 8] |= mask;
            else
                row[x / 8] &= uint8_t(~mask);
        }
        return 0;
    }
    for (; bits > 0 && x < r->width; x++) {
        uint8_t value = 0;
        for (unsigned k = 0; k < r->bpp; k++, at++) {
            unsigned bit = (source[at / 8] >> (7 - at % 8)) & 1u;
            value = uint8_t(value << 1 | bit);
            // Breaking at zero stops the unsigned count from wrapping. At 4 bpp with 6 bits, the
            // second pixel gets two: source 01 over old 1110 gives 0100 | 0010 = 0110. If the last
            // bit completes a pixel, rest is 0 and nothing old is kept.
            if (--bits == 0) {
                /* A pixel cut short keeps its remaining destination bits. */
                unsigned rest = r->bpp - k - 1;
                uint8_t old = take_pixel(r, x, y);
                value = uint8_t(value << rest | (old & ((1u << rest) - 1)));
                break;
            }
        }
        put_pixel(r, x, y, value);
    }
    return 0;
}

int raster_invert_area(raster_t *r, uint32_t x, uint32_t y, uint32_t width,
                       uint32_t height)
{
    if (!checked(r, __func__))
        return -1;
    if (x >= r->width || y >= r->height)
        return -1;
    /* 64-bit ends: a large size reaches the edge instead of wrapping short. */
    uint32_t x_end = uint32_t(std::min<uint64_t>(uint64_t(x) + width, r->width));
    uint32_t y_end = uint32_t(std::min<uint64_t>(uint64_t(y) + height, r->height));
    // Subtracting from the all-ones value flips the pixel's bits: at 4 bpp, 3 becomes 15 - 3 = 12.
    uint8_t ink = depth_mask(r);
    for (uint32_t row = y; row < y_end; row++)
        for (uint32_t col = x; col < x_end; col++)
            put_pixel(r, col, row, uint8_t(ink - take_pixel(r, col, row)));
    return 0;
}

int raster_invert(raster_t *r)
{
    // Both sizes exceed the largest raster, so clipping reduces them to the full area. A raster
    // with no width or height returns -1, since its start is already outside.
    return raster_invert_area(r, 0, 0, 0xFFFF, 0xFFFF);
}

int raster_extend(raster_t **pr, uint32_t rows)
{
    if (pr == nullptr || raster_valid(*pr) != 0) {
        mdebug_fn(kBadRaster);
        return -1;
    }
    raster_t *r = *pr;
    if (rows > RASTER_MAX_HEIGHT) {
        mdebug_fn("Error: ridiculous value for rows: %i", int(rows));
        return -2;
    }
    // Room is counted from the drawing position, not from the current bottom: ypos 100 and rows 24
    // ask for a height of 124.
    uint32_t wanted = uint32_t(r->ypos) + rows; /* never wraps: both below 2^17 */
    if (wanted > RASTER_MAX_HEIGHT) {
        mdebug_fn("Error: requested row addition breaks max height: %i", int(wanted));
        return -3;
    }
    if (r->height >= wanted)
        return 0;
    uint32_t need = uint32_t(r->pitch) * wanted;
    // Existing memory suffices, so the block stays put and the newly exposed rows keep whatever
    // they hold.
    if (r->memSize >= need) {
        r->height = uint16_t(wanted);
        return 0;
    }
    // The result goes into a separate pointer because a failed realloc leaves the old block
    // allocated, and *pr must still refer to it.
    auto *grown = static_cast<raster_t *>(realloc(r, sizeof(raster_t) + need));
    if (grown == nullptr) {
        mdebug_fn("Error: failed to allocated memory extension");
        return -4;
    }
    // The copied pMem still holds the old address, so it is reset before use. memSize must remain
    // the old size until the memset is done: growing from 1000 to 1240 bytes clears 240 bytes from
    // offset 1000.
    grown->pMem = pixels_behind(grown);
    memset(grown->pMem + grown->memSize, 0, need - grown->memSize);
    grown->memSize = need;
    grown->height = uint16_t(wanted);
    *pr = grown;
    return 0;
}

int raster_debug(const raster_t *r)
{
    if (!checked(r, __func__))
        return -1;
    printf("Raster debug:\n");
    printf("  - sizeof(raster_t): %i\n", int(sizeof(raster_t)));
    printf("  - pointer: 0x%p\n", static_cast<const void *>(r));
    printf("  - magic: 0x%X\n", r->magic);
    printf("  - bpp: %i\n  - pitch: %i\n  - width: %i\n  - height: %i\n", r->bpp, r->pitch,
           r->width, r->height);
    printf("  - xpos: %i\n  - ypos: %i\n  - memSize: %u\n", r->xpos, r->ypos, r->memSize);
    printf("  - pMem: 0x%p\n", static_cast<const void *>(r->pMem));
    // Prints the column ruler as three rows of hundreds, tens and units; thousands are dropped, so
    // column 1234 reads 2, 3, 4 downwards.
    for (int divisor : {100, 10, 1}) {
        printf("   |");
        for (int x = 0; x < r->width; x++)
            putchar('0' + x / divisor % 10);
        printf("|\n");
    }
    printf("   |%s|\n", std::string(r->width, '=').c_str());
    for (uint32_t y = 0; y < r->height; y++) {
        printf("%03i|", int(y));
        for (uint32_t x = 0; x < r->width; x++)
            putchar(debug_char(r, take_pixel(r, x, y)));
        printf("|\n");
    }
    fflush(stdout);
    return 0;
}
