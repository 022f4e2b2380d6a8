/*
 * BMP images: loads monochrome Windows BMP files into a raster and reports an
 * image's size, for screen images, the idle screen's bitmap and icons, boot
 * screens programmed into flash and images printed on the docked printer.
 *
 * The path may come from a host: it is opened as every host-named file is
 * (open_host_file), so only a regular file is read, never a device or a FIFO.
 *
 * Accepted: magic "BM", 1 bit per pixel, no compression, width 1 to 1024, stored
 * bottom-up (a positive height). Stored rows are padded to a multiple of 4 bytes.
 * The palette is not read: when the header's important-colours word is 0 each
 * row is inverted, so that with the usual palette (index 0 black) black pixels
 * become ink. Everything else is refused with a log line and loads nothing.
 *
 * Any thread; no state.
 */
#pragma once

#include <cstdint>

struct raster_t;

/* The 54-byte file and information header, little-endian on disk. */
struct BmpHeader {
    char magic[2];
    uint32_t file_size;
    uint32_t reserved;
    uint32_t data_offset;
    uint32_t info_size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bits_per_pixel;
    uint32_t compression;
    uint32_t image_size;
    int32_t x_resolution;
    int32_t y_resolution;
    uint32_t colours_used;
    uint32_t important_colours;
};

/* Reads the header from the start of an open file: 0, or 1 when any field
 * cannot be read in full. */
int read_bmp_header(int fd, BmpHeader *header);

/* Draws the image with its top-left corner at the raster's position (which
 * stays); pixels outside the raster are dropped. 0 loaded, 1 refused or failed
 * (rows copied before a read failure stay). */
int bmp_load(raster_t *raster, const char *path);

/* The header's width or height; -1 when the file cannot be opened, -2 when the
 * header cannot be read. */
int32_t get_image_width(const char *path);
int32_t get_image_height(const char *path);
