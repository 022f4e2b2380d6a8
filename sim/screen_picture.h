/*
 * Pictures of rasters for people and tests: an ASCII picture ('#' ink, '.'
 * background, one text line a row) that tests compare with goldens written in
 * their source, and a PNG file (ink black on white, each pixel drawn as a
 * scale x scale square) that a person can open.
 *
 * Any thread; no state. The PNG is written beside the target and renamed over
 * it, so a reader never sees half a picture.
 */
#pragma once

#include <cstdint>
#include <string>

struct raster_t;

/* The whole raster, or the area from (x, y) of width x height clipped to it, as
 * rows of '#' and '.' each ended by '\n'; "" for a bad raster. */
std::string raster_ascii(const raster_t *r);
std::string raster_ascii(const raster_t *r, int x, int y, int width, int height);

/* Writes the raster as an 8-bit grey PNG scaled up by scale (1 to 16): 0, or -1
 * (bad raster or scale, file not written). */
int raster_write_png(const raster_t *r, const std::string &path, int scale);
