/*
 * The framebuffer display "/dev/fb0": its geometry and screen type, the one
 * frame raster of the process, the whole-screen drawing operations (a
 * marked-up text, a BMP image, an image with texts), the backlight and the
 * contrast; and two services on the frame raster after it has been drawn: the
 * flash effect (an area inverted and restored periodically) and programming a
 * BMP as one of the screen images kept in the flash partition "screens".
 *
 * Every drawing operation redraws the complete screen: the frame raster is
 * cleared, drawn and written whole, in one write at offset 0 of the freshly
 * opened device, which is closed afterwards. Drawing ends a running flash
 * effect first.
 *
 * The frame raster is shared with the idle screen's thread: drawing into it
 * and writing it hold the display lock (display_lock), which the idle screen
 * takes too, so two threads never draw into it at once. Everything else --
 * the flash effect's state, flash programming -- runs on the main thread.
 */
#pragma once

#include <cstdint>
#include <linux/fb.h>
#include <mutex>

struct raster_t;

/* The screen types by size (xres x yres); any size not listed is type 0. */
enum ScreenType {
    SCREEN_132x64 = 0,
    SCREEN_132x48 = 1,
    SCREEN_128x64 = 2,
    SCREEN_256x128 = 3,
};

/* The geometry last read from the device. */
extern fb_var_screeninfo lcd_info;
/* The frame raster: made on the first successful open (xres_virtual x yres
 * x bits_per_pixel) and kept for the life of the process. */
extern raster_t *spFrameBuffer;
/* 1 (the start): print_string logs every text it shows. Sensitive-entry
 * screens clear it and restore it afterwards. */
extern uint8_t logdisplays;

/* The lock over drawing into the frame raster and writing it. */
std::recursive_mutex &display_lock(void);

/* Opens the device and reads its geometry, making the frame raster on the
 * first success; with raster non-null the raster is cleared, its position set
 * to (0, 0) and handed out. 0, or 1 (logged; the descriptor closed and -1). */
int init_frame_buffer(int *fd, raster_t **raster);
/* Closes a non-negative descriptor and sets it to -1; 0. */
int exit_frame_buffer(int *fd, raster_t **raster);

/* The ScreenType of the geometry last read. */
int get_screen_res(void);
/* Fills the screen type, width and height of Environment from the device
 * (132 x 64, type 0, without a display or when it cannot be opened). */
void init_display_environment(void);

/* Whole-screen drawing: 0 shown, 1 not shown or not written (and at once
 * without a display). */
int print_string(const char *text);
int show_image(const char *path);
/* The image, then the text at (x, y) when one is given. */
int show_image_and_text(const char *path, const char *text, int x, int y);
/* The image with up to two centred lines: the first at the top in the small
 * printer font (the display font when that is too wide), the second on the
 * bottom edge in the display font. */
int show_image_and_text2(const char *path, const char *line1, const char *line2);

/* Shows a raster composed off screen (of the frame raster's size): the
 * flash effect ended, the raster copied into the frame raster and written.
 * 0, or 1 (logged) when the device cannot be opened or written, or the
 * raster's size differs. */
int show_raster(const raster_t *composed);
/* Switches the backlight (0 off, 1 on) when Environment says it can be
 * switched: 0 done or nothing to do, -1 an argument other than 0 and 1
 * (logged), 1 the device failed (logged). */
int lcd_backlight(int value);
/* One step of contrast up or down, held within 12..60: 0, or 1 (logged). */
int lcd_contrast_up(void);
int lcd_contrast_down(void);
constexpr int LCD_CONTRAST_MIN = 12;
constexpr int LCD_CONTRAST_MAX = 60;

/* ---- The flash effect ---- */

/* The seven values of a flash request, in this order. */
struct LcdFlashParams {
    uint16_t on_ms;       /* the area normal */
    uint16_t off_ms;      /* the area inverted */
    uint16_t duration_ms; /* 0: until stopped */
    uint16_t x, y, width, height; /* all 0: the whole screen */
};

/* Starts the effect (a null request does nothing). */
void lcd_update_init(const LcdFlashParams *params);
/* The main loop's tick, with the milliseconds since its reference point. */
void lcd_update_check(int64_t now_ms);
/* Ends the effect with the area restored. */
void lcd_update_stop(void);
/* Inverts the effect's area once in the frame raster and writes the frame. */
void lcd_flash(void);

/* ---- Screen images in flash ---- */

/* The offset of a slot in the partition and the size of one image, for a
 * screen type and the geometry last read. */
struct FlashSlot {
    uint32_t offset;
    uint32_t size;
};
FlashSlot flash_slot(int screen_type, int slot);

/* Where the erase for a slot ending at slot_end stops: the end of the write
 * unit holding it (the next unit when the end is aligned), rounded up to the
 * erase size. */
uint32_t flash_erase_end(uint32_t slot_end, uint32_t write_size, uint32_t erase_size);

/* The copy of the partition's start kept while a slot is programmed; it is
 * left in place when the partition could not be written back. */
#define FLASH_SYNC_COPY "/tmp/.tavix_screens"

/* Programs the BMP at path into screen image slot of the partition
 * "screens": 0 programmed, 1 failure (logged).
 *
 * Only the erase blocks that hold the slot are erased and rewritten, from a
 * copy of the partition with the new image in the slot's place; each block
 * is read back after writing, and a block that did not take is erased and
 * written again (three tries). Should that still fail, the copy is kept, so
 * the other slots' only copy is never deleted. */
int flash_write_image(const char *path, int slot);
