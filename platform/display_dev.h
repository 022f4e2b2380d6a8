/*
 * The display's devices as their drivers define them: the framebuffer
 * "/dev/fb0" (the variable screen information of <linux/fb.h>, and the
 * driver's own backlight and contrast requests of group 'F') and the flash
 * partitions "/dev/mtdN" with their list "/proc/mtd" (<mtd/mtd-user.h>).
 *
 * Framebuffer frames are rows of (xres_virtual x bits_per_pixel + 7) / 8 bytes,
 * most significant bit first, top row first: the frame raster's own layout.
 */
#pragma once

#include <cstdint>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#define FRAMEBUFFER_DEVICE "/dev/fb0"
#define MTD_LIST "/proc/mtd"

/* Switches the backlight; value argument 0 off, 1 on. */
constexpr unsigned long FB_IOC_BACKLIGHT = 0x40014634UL;
/* Reads the contrast into a uint8_t. */
constexpr unsigned long FB_IOC_GET_CONTRAST = 0x80014631UL;
/* Sets the contrast from a uint8_t. */
constexpr unsigned long FB_IOC_SET_CONTRAST = 0x40014630UL;

static_assert(FBIOGET_VSCREENINFO == 0x4600, "framebuffer geometry request");
static_assert(MEMGETINFO == 0x80204D01UL, "flash geometry request");
static_assert(MEMERASE == 0x40084D02UL, "flash erase request");
