/*
 * Rasters: the one bitmap type of everything that draws.
 *
 * A raster is one heap block: the raster_t header followed directly by the pixel
 * memory. Pixels have 1, 2, 4 or 8 bits; rows run top to bottom, `pitch` bytes
 * each ((width x bpp + 7) / 8, no further padding); within a row pixel x takes bpp
 * bits from bit offset x x bpp, counted from the most significant bit of each
 * byte, so in a 1-bpp raster pixel 0 is bit 7 of byte 0. All bits set is ink.
 * The pixel layout is binding: the display's frame raster is written unchanged to
 * the framebuffer, the printer page's rows are sent unchanged to the printer.
 *
 * The header also carries a drawing position (xpos, ypos), the origin that text
 * and image drawing use and advance.
 *
 * Every operation but raster_new checks the record first (raster_valid). Results
 * are 0 (or a value) on success and negative numbers on failure; refusals are
 * logged with "Error: " through the core's debug lines. Positions and areas are
 * computed in 32 bits and clipped to the raster, so a large position or size never
 * wraps onto the raster.
 *
 * No state, no locks: the owner of a raster guards it (the display lock guards
 * the frame raster).
 */
#pragma once

#include <cstdint>

constexpr uint32_t RASTER_MAGIC = 0x54534152; /* "RAST" in memory order */
constexpr uint32_t RASTER_MAX_WIDTH = 4096;
constexpr uint32_t RASTER_MAX_HEIGHT = 16384;

struct raster_t {
    uint32_t magic;
    uint16_t bpp;
    uint16_t pitch;
    uint16_t width;
    uint16_t height;
    uint16_t xpos;
    uint16_t ypos;
    uint32_t memSize; /* bytes of pixel memory, at least pitch x height */
    uint8_t *pMem;    /* always the address directly behind the header */
};

/* A new zeroed raster with position (0, 0), or null (logged) when width > 4096,
 * height > 16384, bpp not 1, 2, 4 or 8, or memory runs out. */
raster_t *raster_new(uint32_t width, uint32_t height, uint32_t bpp);

/* 0 when the record is a sound raster, -1 when not (not logged). */
int raster_valid(const raster_t *r);

/* Wipes header and pixels, then frees the block. */
int raster_delete(raster_t *r);

/* Zeroes all pixel memory; the position stays. */
int raster_clear(raster_t *r);

/* Fills the non-null outputs. */
int raster_get_dimensions(const raster_t *r, uint16_t *width, uint16_t *height);

/* The field's value, -1 for a bad record. */
int raster_get_width(const raster_t *r);
int raster_get_height(const raster_t *r);
int raster_get_bpp(const raster_t *r);
int raster_get_pitch(const raster_t *r);
int raster_get_xpos(const raster_t *r);
int raster_get_ypos(const raster_t *r);

/* The pixel memory, null for a bad record. */
uint8_t *raster_get_memptr(raster_t *r);

/* Bytes of pixel memory, all ones for a bad record. */
uint32_t raster_get_memsize(const raster_t *r);

/* Sets the drawing position; a value outside 0..65535 is held at the nearer
 * end, so a position far past an edge stays past it instead of wrapping. */
int raster_set_xpos(raster_t *r, int32_t position);
int raster_set_ypos(raster_t *r, int32_t position);

/* The value of pixel (x, y); -1 (not logged) for a bad record, a position
 * outside the raster or a null out. */
int raster_get_pixel(const raster_t *r, int32_t x, int32_t y, uint8_t *out);

/* Stores value masked to the raster's depth; -1 (not logged) for a bad record
 * or a position outside the raster. */
int raster_set_pixel(raster_t *r, int32_t x, int32_t y, uint8_t value);

/* Copies a packed bit stream (most significant bit first, never realigned
 * between pixels) into row y from column x, bpp bits a pixel, until the bits
 * run out or the row ends. Nothing is written (0) when y or x lies outside the
 * raster or bits is 0. */
int raster_set_pixels(raster_t *r, uint32_t x, uint32_t y, const uint8_t *source,
                      uint32_t bits);

/* Inverts every pixel of the area clipped to the raster: 0, or -1 for a bad
 * record or a start outside the raster. */
int raster_invert_area(raster_t *r, uint32_t x, uint32_t y, uint32_t width,
                       uint32_t height);

/* raster_invert_area over the whole raster. */
int raster_invert(raster_t *r);

/* Makes room for rows rows below ypos, growing the raster downwards; *pr may
 * move. 0; -1 bad record, -2 rows above 16384, -3 the height wanted is above
 * 16384, -4 no memory (the raster stays as it was). */
int raster_extend(raster_t **pr, uint32_t rows);

/* Prints the header and the picture on standard output. */
int raster_debug(const raster_t *r);
