/*
 * The framebuffer display /dev/fb0 and the screen images kept in its flash
 * partition.
 *
 * First version of the module: programming a screen image into the flash
 * partition is not built yet, so it fails as when the framebuffer cannot be
 * opened.
 *
 * Main thread only.
 */
#pragma once

/* Writes the BMP at path into screen image slot of the flash partition that
 * holds the start-up screens. 0 programmed, 1 failure (logged). */
int flash_write_image(const char *path, int slot);
