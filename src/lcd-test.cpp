/*
 * The framebuffer display (see lcd-test.h).
 */
#include "src/lcd-test.h"

#include "Font-lib/raster.h"
#include "core/timestamp.h"
#include "platform/device.h"
#include "platform/display_dev.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/bmp.h"
#include "src/font.h"
#include "src/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// Pictures are composed in one shared frame raster in memory and written whole to the framebuffer
// device, which is opened for each drawing and closed after it. The drawing calls stop any running
// flash effect, take the display lock, open with a cleared raster, load or render into it, then
// write and close. The flash effect instead reopens without clearing, inverts an area of the last
// frame and writes it back. Screen images for flash are decoded into the same raster and
// programmed by a read, erase and rewrite of the partition's blocks. Opening the framebuffer also
// refreshes lcd_info, on which the screen type, default flash area and slot sizes depend.
fb_var_screeninfo lcd_info;
// Allocated by the first successful init_frame_buffer and kept after the device is closed, because
// lcd_flash needs the last frame's pixels to invert them.
raster_t *spFrameBuffer = nullptr;
// Nonzero makes print_string log the text it shows.
uint8_t logdisplays = 1;

// The mutex is recursive because a drawing call holds it for the whole drawing while
// init_frame_buffer takes it again on the same thread. As a function-local static it is
// constructed on first use, so callers do not depend on the initialisation order of globals.
std::recursive_mutex &display_lock(void)
{
    static std::recursive_mutex lock;
    return lock;
}

namespace {

using DisplayHold = std::lock_guard<std::recursive_mutex>;

/* ---- one drawing: open, draw, write the frame, close ---- */

/* Writes the whole frame raster at the start of the freshly opened device;
 * false (logged as who) when the device takes less. */
bool write_frame(int fd, const char *who)
{
    const size_t size = raster_get_memsize(spFrameBuffer);
    // A short write need not set errno, so clearing it keeps an older error out of the log line.
    errno = 0;
    ssize_t n = dev_write(fd, raster_get_memptr(spFrameBuffer), size);
    if (n != (ssize_t)size) {
        VQX_LOG("%s%s: Error writing to frame buffer. bytes_written - %i. Error: %s\n", who,
                (int)n, strerror(errno));
        return false;
    }
    return true;
}

/* Opens the display with the frame raster cleared at (0, 0); false (logged
 * with the caller's line naming what was to be shown) when it cannot be
 * opened. */
bool open_for_drawing(int *fd, const char *what_format, const char *what)
{
    if (init_frame_buffer(fd, &spFrameBuffer) == 0)
        return true;
    // Saved before the first log call, which could change errno.
    int err = errno;
    VQX_LOG(what_format, what);
    VQX_LOG("%sVQX: could not open frame buffer device. Error - %i\n", err);
    return false;
}

/* Writes the frame and closes the device: 0, or 1 when the write failed. */
int finish_drawing(int *fd, const char *who)
{
    // The device is closed whether or not the write succeeded; the result is kept until after the
    // close.
    bool written = write_frame(*fd, who);
    exit_frame_buffer(fd, &spFrameBuffer);
    return written ? 0 : 1;
}

/* Renders marked-up text at the frame raster's position, wrap on. */
int render(const char *text)
{
    return fontman_print_string(&spFrameBuffer, text, nullptr, character_encoding != 0, 1, 0);
}

/* Opens the display and loads the BMP into the cleared frame raster; false
 * (logged) when either fails, the device then closed. */
bool open_with_image(int *fd, const char *what_format, const char *path)
{
    if (!open_for_drawing(fd, what_format, path))
        return false;
    if (bmp_load(spFrameBuffer, path) != 0) {
        VQX_LOG("%sVQX: bmp_load failed\n");
        exit_frame_buffer(fd, &spFrameBuffer);
        return false;
    }
    return true;
}

/* Marks up one line of show_image_and_text2 into buffer. */
void centred_line(char (&buffer)[128], const char *style, const char *line)
{
    // The style goes between the bytes 2 and 3, ahead of the text. snprintf cuts text that does
    // not fit: "centre;font1" and its two marks take 14 bytes, leaving 113 of the 127 usable bytes
    // for the line.
    snprintf(buffer, sizeof buffer, "\x02%s\x03%s", style, line);
}

/* Renders one centred line at the raster's position (logged with it). */
void render_line(const char *line, int number)
{
    VQX_LOG("%sbmp & text: %s %d %d\n", line, raster_get_xpos(spFrameBuffer),
            raster_get_ypos(spFrameBuffer));
    if (render(line) < 0)
        VQX_LOG("%s%s: Error, failed to render string %d correctly.\n", "show_image_and_text2",
                number);
}

/* ---- contrast ---- */

/* Reads the contrast, moves it one step within the limits and writes it. */
int contrast_step(int step, const char *open_error, const char *logged)
{
    int fd = dev_open(FRAMEBUFFER_DEVICE, O_RDWR);
    if (fd < 0) {
        VQX_LOG("%s%s\n", open_error);
        return 1;
    }
    uint8_t value = 0;
    int rc = 1;
    if (dev_ioctl(fd, FB_IOC_GET_CONTRAST, &value) != 0) {
        VQX_LOG("%sVQX: IOCTL Failed!. Error - %i\n", errno);
    } else {
        // Computed as an int so that a step down from 0 gives -1 and is clamped to the minimum,
        // where a uint8_t would wrap to 255. At a limit the unchanged value is still written and
        // the call succeeds.
        int next = value + step;
        if (next < LCD_CONTRAST_MIN)
            next = LCD_CONTRAST_MIN;
        if (next > LCD_CONTRAST_MAX)
            next = LCD_CONTRAST_MAX;
        value = (uint8_t)next;
        VQX_LOG(logged, next);
        if (dev_ioctl(fd, FB_IOC_SET_CONTRAST, &value) != 0)
            VQX_LOG("%sVQX: IOCTL Failed!. Error - %i\n", errno);
        else
            rc = 0;
    }
    dev_close(fd);
    return rc;
}

/* ---- the flash effect ---- */

struct FlashEffect {
    // Both on_ms and off_ms must be nonzero for the effect to run, so the zeroed default means no
    // effect.
    LcdFlashParams params{};
    timestamp stop = -1; /* monotonic, -1 none */
    unsigned counter = 0; /* odd: the area is inverted */
};
FlashEffect effect;

bool effect_running(void)
{
    return effect.params.on_ms != 0 && effect.params.off_ms != 0;
}


/* ---- programming a screen image slot ---- */

constexpr int kBlockTries = 3;

/* The device of the first partition named "screens" in the partition list
 * ("mtd%d: ..."), or "" when there is none. */
std::string screens_partition(void)
{
    FILE *f = vqx_fopen(MTD_LIST, "r");
    if (f == nullptr)
        return "";
    char line[256];
    std::string device;
    // Stops at the first line that yields a device. The size is parsed to confirm the line's form
    // and is not used further.
    while (device.empty() && fgets(line, sizeof line, f) != nullptr) {
        int index;
        unsigned size;
        if (strstr(line, "screens") != nullptr && sscanf(line, "mtd%d: %08x", &index, &size) == 2)
            device = "/dev/mtd" + std::to_string(index);
    }
    fclose(f);
    return device;
}

/* Reads length bytes from offset of the device into out: false (logged). */
bool read_device(int fd, uint32_t offset, uint32_t length, uint8_t *out)
{
    while (length > 0) {
        ssize_t n = dev_pread(fd, out, length, offset);
        // A read of 0 bytes counts as a failure; otherwise the loop would never end at the end of
        // the device. Shorter reads than asked for just continue from where they stopped.
        if (n <= 0) {
            VQX_LOG("%s Read from device failed. Error - %s\n",
                    n < 0 ? strerror(errno) : "end of device");
            return false;
        }
        out += n;
        offset += (uint32_t)n;
        length -= (uint32_t)n;
    }
    return true;
}

/* Writes the whole copy to the sync file: false (logged). */
bool write_sync_copy(const std::vector<uint8_t> &copy)
{
    FILE *f = vqx_fopen(FLASH_SYNC_COPY, "w");
    if (f == nullptr) {
        VQX_LOG("%s Could not create buffer to sync new contents with existing contents\n");
        return false;
    }
    bool ok = fwrite(copy.data(), 1, copy.size(), f) == copy.size();
    // Buffered data may reach the file as late as the close, so a failing fclose also means the
    // copy is incomplete.
    if (fclose(f) != 0)
        ok = false;
    if (!ok)
        VQX_LOG("%s Write to file failed. Error - %s\n", strerror(errno));
    return ok;
}

/* Reads the sync file back: false (logged). */
bool read_sync_copy(std::vector<uint8_t> *copy)
{
    FILE *f = vqx_fopen(FLASH_SYNC_COPY, "r");
    if (f == nullptr) {
        VQX_LOG("%s Could not open sync buffer to write to device.\n");
        return false;
    }
    struct stat st;
    bool ok = fstat(fileno(f), &st) == 0;
    if (!ok)
        VQX_LOG("%s While trying to get the sync buffer status.\n");
    if (ok) {
        // The size comes from the file itself, so the caller must compare it with the length it
        // expects before using the copy.
        copy->resize((size_t)st.st_size);
        ok = fread(copy->data(), 1, copy->size(), f) == copy->size();
        if (!ok)
            VQX_LOG("%s Read from sync buffer failed. Error - %s\n", strerror(errno));
    }
    fclose(f);
    return ok;
}

/* Erases one range of whole erase blocks: false (logged). */
bool erase(int fd, uint32_t start, uint32_t length)
{
    erase_info_user e{start, length};
    if (dev_ioctl(fd, MEMERASE, &e) != 0) {
        VQX_LOG("%s Erasing device failed. Error - %s\n", strerror(errno));
        return false;
    }
    return true;
}

/* Writes one erase block of the copy in write units, then reads it back:
 * true when the device holds what the copy holds. */
bool write_block(int fd, const std::vector<uint8_t> &copy, uint32_t start, uint32_t length,
                 uint32_t unit)
{
    // The copy starts at offset 0 of the partition, so one offset serves both the vector and the
    // device. With 131072-byte erase blocks and 2048-byte write units a block takes 64 writes. The
    // length must be a multiple of the unit, which program_slot checks through the erase size.
    for (uint32_t at = start; at < start + length; at += unit) {
        if (dev_pwrite(fd, copy.data() + at, unit, at) != (ssize_t)unit) {
            VQX_LOG("%s Write failed for %u th write. Error - %s\n", at, strerror(errno));
            return false;
        }
        dev_fsync(fd);
    }
    // Comparing what the device returns catches a block that accepted the writes but does not hold
    // the data, which makes write_back try it again.
    std::vector<uint8_t> back(length);
    if (!read_device(fd, start, length, back.data()))
        return false;
    if (memcmp(back.data(), copy.data() + start, length) != 0) {
        VQX_LOG("%s Block at %u does not hold what was written\n", start);
        return false;
    }
    return true;
}

/* Erases the blocks [start, end) and writes them back from the copy; a block
 * that does not take is erased and written again. */
bool write_back(int fd, const std::vector<uint8_t> &copy, uint32_t start, uint32_t end,
                const mtd_info_user &info)
{
    // From here until the last block is written, the old contents of the range exist only in the
    // copy and the sync file.
    if (!erase(fd, start, end - start))
        return false;
    VQX_LOG("%s Erased - %d bytes\n", (int)(end - start));
    for (uint32_t block = start; block < end; block += info.erasesize) {
        bool written = false;
        // The first attempt skips the erase because the whole range was just erased; the second
        // and third erase the block again before writing. After three failures the function gives
        // up, leaving later blocks erased, which is why program_slot then keeps the sync file.
        for (int attempt = 1; !written && attempt <= kBlockTries; attempt++)
            written = (attempt == 1 || erase(fd, block, info.erasesize)) &&
                      write_block(fd, copy, block, info.erasesize, info.writesize);
        if (!written)
            return false;
    }
    return true;
}

/* Programs the frame raster's image into the slot of the screen type. */
int program_slot(int slot)
{
    const std::string device = screens_partition();
    if (device.empty()) {
        VQX_LOG("%s No flash partition \"screens\" in %s\n", MTD_LIST);
        return 1;
    }
    // Relies on lcd_info being filled, which flash_write_image ensures by opening the framebuffer
    // first.
    const FlashSlot where = flash_slot(get_screen_res(), slot);
    int fd = dev_open(device.c_str(), O_RDWR | O_SYNC);
    if (fd < 0) {
        VQX_LOG("%s Device open failed. Error - %s\n", strerror(errno));
        return 1;
    }
    mtd_info_user info{};
    if (dev_ioctl(fd, MEMGETINFO, &info) != 0) {
        VQX_LOG("%s Device IOCTL failed. Error - %s\n", strerror(errno));
        dev_close(fd);
        return 1;
    }
    /* The slot must lie inside the partition, and its blocks too. */
    const uint64_t slot_end = uint64_t(where.offset) + where.size;
    // These checks come before any read or erase. They also keep the divisions by the write and
    // erase sizes from dividing by zero, and the last one keeps the copy of the image from reading
    // past the end of the frame raster.
    if (slot < 0 || info.writesize == 0 || info.erasesize == 0 ||
        info.erasesize % info.writesize != 0 || slot_end > info.size ||
        where.size > raster_get_memsize(spFrameBuffer)) {
        VQX_LOG("%s Screen %d does not fit the partition %s\n", slot, device.c_str());
        dev_close(fd);
        return 1;
    }
    // Capped at the partition size, because flash_erase_end can round past the last block.
    const uint32_t end =
        std::min(flash_erase_end(uint32_t(slot_end), info.writesize, info.erasesize), info.size);
    // Rounded down to a block boundary, since flash is erased in whole blocks: offset 71680 with
    // 16384-byte blocks gives 65536. The bytes between the boundary and the slot are restored from
    // the copy.
    const uint32_t start = where.offset / info.erasesize * info.erasesize;

    /* The partition up to the erase end, the new image in the slot's place. */
    std::vector<uint8_t> copy(end);
    int rc = 1;
    // Set once the sync file is complete but the programming did not succeed; the file then may
    // hold the sole full copy of erased blocks and must not be removed.
    bool kept = false;
    if (read_device(fd, 0, end, copy.data())) {
        memcpy(copy.data() + where.offset, raster_get_memptr(spFrameBuffer), where.size);
        if (write_sync_copy(copy)) {
            // The file is read back and its size checked before write_back erases anything, so a
            // bad sync file leaves the flash untouched. What gets programmed is the content read
            // from the file.
            if (read_sync_copy(&copy) && copy.size() == end &&
                write_back(fd, copy, start, end, info)) {
                rc = 0;
            } else {
                kept = true;
                VQX_LOG("%s Screen %d not programmed; the partition's previous contents with "
                        "the new screen are kept in %s\n",
                        slot, FLASH_SYNC_COPY);
            }
        }
    }
    dev_close(fd);
    // Also reached when the partition could not be read or the sync file not written; nothing was
    // erased then, so a partial file has no use.
    if (!kept)
        vqx_unlink(FLASH_SYNC_COPY);
    return rc;
}

} // namespace

/* ---- opening ---- */

int init_frame_buffer(int *fd, raster_t **raster)
{
    *fd = dev_open(FRAMEBUFFER_DEVICE, O_RDWR);
    // errno is saved around the logging and restored, as callers report it after this returns.
    if (*fd < 0) {
        int err = errno;
        VQX_LOG("%sVQX: error opening framebuffer %d\n", err);
        errno = err;
        return 1;
    }
    if (dev_ioctl(*fd, FBIOGET_VSCREENINFO, &lcd_info) != 0) {
        int err = errno;
        VQX_LOG("%sVQX: IOCTL Failed!\n");
        exit_frame_buffer(fd, raster);
        errno = err;
        return 1;
    }
    DisplayHold hold(display_lock());
    // The raster takes its geometry from the first successful open and is reused by later ones,
    // while lcd_info is read anew each time.
    if (spFrameBuffer == nullptr) {
        spFrameBuffer = raster_new(lcd_info.xres_virtual, lcd_info.yres, lcd_info.bits_per_pixel);
        if (spFrameBuffer == nullptr) {
            int err = errno != 0 ? errno : ENOMEM;
            VQX_LOG("%sFailed to allocate memory for the frame buffer, error: %s\n",
                    strerror(err));
            exit_frame_buffer(fd, raster);
            errno = err;
            return 1;
        }
    }
    // A caller that passes a raster pointer gets the raster blank and at (0, 0). A null pointer
    // leaves the pixels as they were, which lcd_flash depends on and init_display_environment uses
    // just to read the geometry.
    if (raster != nullptr) {
        raster_clear(spFrameBuffer);
        raster_set_xpos(spFrameBuffer, 0);
        raster_set_ypos(spFrameBuffer, 0);
        *raster = spFrameBuffer;
    }
    return 0;
}

// Closes the device but leaves the raster allocated. Setting the descriptor to -1 makes a second
// call on it do nothing.
int exit_frame_buffer(int *fd, raster_t **)
{
    if (*fd >= 0)
        dev_close(*fd);
    *fd = -1;
    return 0;
}

// Matches the visible size in lcd_info exactly, so the display must have been opened before. Every
// other size, including the zeros before the first open, gives SCREEN_132x64.
int get_screen_res(void)
{
    static const struct {
        uint32_t width, height;
        ScreenType type;
    } kSizes[] = {
        {132, 48, SCREEN_132x48},
        {128, 64, SCREEN_128x64},
        {256, 128, SCREEN_256x128},
    };
    for (const auto &s : kSizes)
        if (lcd_info.xres == s.width && lcd_info.yres == s.height)
            return s.type;
    return SCREEN_132x64;
}

void init_display_environment(void)
{
    // Set first so that the environment has usable dimensions when there is no display or it
    // cannot be opened.
    Environment.screen_type = SCREEN_132x64;
    Environment.screen_width = 132;
    Environment.screen_height = 64;
    if (!Environment.display_present) {
        VQX_LOG("%sVQX: Attempt to initialise the display environment without a display.\n");
        return;
    }
    int fd = -1;
    if (init_frame_buffer(&fd, nullptr) != 0) {
        VQX_LOG("%sVQX: Could not open frame buffer device. Error - %i\n", errno);
        return;
    }
    Environment.screen_type = get_screen_res();
    Environment.screen_width = (int32_t)lcd_info.xres;
    Environment.screen_height = (int32_t)lcd_info.yres;
    exit_frame_buffer(&fd, nullptr);
}

/* ---- drawing ---- */

int print_string(const char *text)
{
    if (!Environment.display_present || text == nullptr)
        return 1;
    // Must come before the raster is cleared: stopping inverts the flashed area back, and done
    // later it would invert part of the new picture.
    lcd_update_stop();
    DisplayHold hold(display_lock());
    int fd = -1;
    if (!open_for_drawing(&fd, "%sprint_string: \"%s\"\n", text))
        return 1;
    init_lcd_font();
    if (logdisplays)
        VQX_LOG("%sDisplay %d bytes (%s)\n\n", (int)strlen(text), text);
    // A rendering error is logged but does not stop the drawing; whatever was rendered is still
    // shown, and the result depends on the write alone.
    if (render(text) < 0)
        VQX_LOG("%s%s: Error, failed to render string correctly.\n", "print_string");
    return finish_drawing(&fd, "Event test");
}

int show_image(const char *path)
{
    if (!Environment.display_present || path == nullptr)
        return 1;
    lcd_update_stop();
    DisplayHold hold(display_lock());
    int fd = -1;
    if (!open_with_image(&fd, "%sshow_image: %s\n", path))
        return 1;
    return finish_drawing(&fd, "Event test");
}

int show_raster(const raster_t *composed)
{
    if (!Environment.display_present || composed == nullptr)
        return 1;
    lcd_update_stop();
    DisplayHold hold(display_lock());
    int fd = -1;
    if (!open_for_drawing(&fd, "%sshow_raster: %s\n", "composed screen"))
        return 1;
    // Equal byte counts are not enough: 128x64 and 64x128 at one bit per pixel both take 1024
    // bytes but have different rows. On a mismatch nothing is written, so the display keeps its
    // previous picture.
    if (raster_get_memsize(composed) != raster_get_memsize(spFrameBuffer) ||
        raster_get_width(composed) != raster_get_width(spFrameBuffer)) {
        VQX_LOG("%sshow_raster: composed raster does not match the screen\n");
        exit_frame_buffer(&fd, &spFrameBuffer);
        return 1;
    }
    memcpy(raster_get_memptr(spFrameBuffer), composed->pMem, raster_get_memsize(composed));
    return finish_drawing(&fd, "show_raster");
}

// Text is optional: with a null text the image is shown alone, and x and y are ignored.
int show_image_and_text(const char *path, const char *text, int x, int y)
{
    if (!Environment.display_present || path == nullptr)
        return 1;
    lcd_update_stop();
    DisplayHold hold(display_lock());
    int fd = -1;
    if (!open_with_image(&fd, "%sshow_image_and_text: %s\n", path))
        return 1;
    if (text != nullptr) {
        raster_set_xpos(spFrameBuffer, x);
        raster_set_ypos(spFrameBuffer, y);
        VQX_LOG("%sbmp & text: %s\n", text);
        int rc = render(text);
        if (rc < 0)
            VQX_LOG("%s%s: Error, failed to render string correctly (%i), display may not be "
                    "correct\n",
                    "show_image_and_text", rc);
    }
    return finish_drawing(&fd, "show_image_and_text");
}

int show_image_and_text2(const char *path, const char *line1, const char *line2)
{
    if (!Environment.display_present || path == nullptr)
        return 1;
    lcd_update_stop();
    DisplayHold hold(display_lock());
    int fd = -1;
    if (!open_with_image(&fd, "%sshow_image_and_text2: %s\n", path))
        return 1;
    const int utf8 = character_encoding != 0;
    char line[128];
    uint32_t width = 0, height = 0;
    if (line1 != nullptr) {
        centred_line(line, "centre;font1", line1);
        if (fontman_get_dimensions(line, nullptr, utf8, &width, &height) < 0)
            VQX_LOG("%s%s: Error, failed to get string dimensions, can't determine if font size "
                    "should be reduced.\n",
                    "show_image_and_text2");
        else if ((int64_t)width > Environment.screen_width) {
            VQX_LOG("%sreduced font size.\n");
            // The shorter markup is not measured again, so a line that is still too wide is left
            // to the renderer's wrapping.
            centred_line(line, "centre", line1);
        }
        render_line(line, 1);
    }
    if (line2 != nullptr) {
        centred_line(line, "centre", line2);
        if (fontman_get_dimensions(line, nullptr, utf8, &width, &height) < 0) {
            VQX_LOG("%s%s: Error, failed to get string dimensions, vertical centring will not "
                    "be correct.\n",
                    "show_image_and_text2");
            // Stands in for the unknown height so that the line still lands on the screen: on a
            // 64-row display it starts at row 32.
            height = 32;
        }
        raster_set_xpos(spFrameBuffer, 0);
        // A measured height of 16 on a 64-row screen puts the line at row 48, so that it ends at
        // the bottom.
        raster_set_ypos(spFrameBuffer, Environment.screen_height - (int32_t)height);
        render_line(line, 2);
    }
    return finish_drawing(&fd, "show_image_and_text2");
}

/* ---- backlight and contrast ---- */

int lcd_backlight(int value)
{
    // Without a backlight the request counts as done, before the value is checked. Otherwise a
    // value other than 0 or 1 gives -1 and a device failure 1.
    if (!Environment.display_backlight)
        return 0;
    if (value < 0 || value > 1) {
        VQX_LOG("%sVQX: Invalid argument to lcd_backlight\n");
        return -1;
    }
    int fd = dev_open(FRAMEBUFFER_DEVICE, O_RDWR);
    if (fd < 0) {
        VQX_LOG("%sVQX: backlight - error opening framebuffer\n");
        return 1;
    }
    int rc = 0;
    if (dev_ioctl_value(fd, FB_IOC_BACKLIGHT, (uint32_t)value) != 0) {
        VQX_LOG("%sVQX: IOCTL backlight Failed!. Error - %i\n", errno);
        rc = 1;
    }
    dev_close(fd);
    return rc;
}

int lcd_contrast_up(void)
{
    return contrast_step(+1, "VQX: contrast up -error opening framebuffer",
                         "%sVQX: Contrast up. New value: %i\n");
}

int lcd_contrast_down(void)
{
    return contrast_step(-1, "VQX: contrast down - error opening framebuffer",
                         "%sVQX: Contrast down. New value: %i\n");
}

/* ---- the flash effect ---- */

void lcd_update_init(const LcdFlashParams *params)
{
    if (params == nullptr)
        return;
    effect.params = *params;
    effect.counter = 0;
    LcdFlashParams &p = effect.params;
    // An all-zero area means the whole screen. It is taken from lcd_info, so the display must have
    // been opened before for this to give a real size.
    if (p.x == 0 && p.y == 0 && p.width == 0 && p.height == 0) {
        p.width = (uint16_t)lcd_info.xres_virtual;
        p.height = (uint16_t)lcd_info.yres;
    }
    // The duration is in milliseconds and the timestamp in nanoseconds; widening to 64 bits first
    // keeps the product from overflowing. A duration of 0 runs until lcd_update_stop.
    effect.stop = p.duration_ms != 0
                      ? timestamp_add_nsec(timestamp_get(), int64_t(p.duration_ms) * 1000000)
                      : -1;
}

// To be called repeatedly; it touches the display only when the wanted state differs from the
// shown one. The state follows from now_ms alone, so late or missed calls do not shift the rhythm.
void lcd_update_check(int64_t now_ms)
{
    if (!effect_running())
        return;
    // Less than 1 ms left counts as expired.
    if (effect.stop != -1 && timestamp_diff_nsec(effect.stop, timestamp_get()) < 1000000) {
        lcd_update_stop();
        return;
    }
    const LcdFlashParams &p = effect.params;
    const int64_t period = int64_t(p.on_ms) + p.off_ms;
    int64_t phase = now_ms % period;
    // The remainder of a negative time is negative in C++: with a period of 800, -100 becomes 700.
    if (phase < 0)
        phase += period;
    // The area is normal for on_ms, then inverted for off_ms. With 500 on and 300 off, time 1300
    // has phase 500 and is inverted, while time 1700 has phase 100 and is normal.
    bool inverted = phase >= p.on_ms;
    if (inverted != (effect.counter % 2 == 1))
        lcd_flash();
}

void lcd_update_stop(void)
{
    // An odd counter means the area is still inverted, so one more flash restores it. This must
    // precede the reset below, because lcd_flash takes the area from effect.params.
    if (effect_running() && effect.counter % 2 == 1)
        lcd_flash();
    effect = FlashEffect{};
}

// Toggles the area: inverting the same pixels twice restores them, so each call switches between
// the two states. When the display cannot be opened the counter stays as it is, and
// lcd_update_check tries again on its next call.
void lcd_flash(void)
{
    DisplayHold hold(display_lock());
    int fd = -1;
    if (init_frame_buffer(&fd, nullptr) != 0)
        return;
    const LcdFlashParams &p = effect.params;
    raster_invert_area(spFrameBuffer, p.x, p.y, p.width, p.height);
    const size_t size = raster_get_memsize(spFrameBuffer);
    if (dev_write(fd, raster_get_memptr(spFrameBuffer), size) != (ssize_t)size)
        VQX_LOG("%swrite error...\n");
    exit_frame_buffer(&fd, nullptr);
    // Counted even when the write failed, because the counter describes the raster, which has been
    // inverted by now.
    effect.counter++;
}

/* ---- screen images in flash ---- */

FlashSlot flash_slot(int screen_type, int slot)
{
    static const uint32_t kBase[] = {0, 40960, 71680, 104448};
    // A screen type outside the table uses base 0.
    const uint32_t base = screen_type >= 0 && screen_type < 4 ? kBase[screen_type] : 0;
    /* One image is one frame in the frame raster's own row layout, so that
     * no row is lost when the width is not a multiple of 8. */
    const uint32_t row = (lcd_info.xres_virtual * lcd_info.bits_per_pixel + 7) / 8;
    // With a virtual width of 132 at one bit per pixel a row is (132 + 7) / 8 = 17 bytes, so 64
    // rows take 1088 bytes and slot 3 starts 3264 bytes after the base.
    const uint32_t size = row * lcd_info.yres;
    return {base + uint32_t(slot) * size, size};
}

uint32_t flash_erase_end(uint32_t slot_end, uint32_t write_size, uint32_t erase_size)
{
    // Between 1 and write_size, never 0: an end already on a write boundary moves on by a whole
    // unit. With 512-byte units, 72768 leaves 64, so the tail is 448 and the end 73216.
    const uint64_t tail = write_size - slot_end % write_size;
    const uint64_t end = slot_end + tail;
    // Rounds up to a whole erase block: 73216 with 16384-byte blocks gives 81920. The sum is held
    // in 64 bits so that the rounding cannot wrap.
    return uint32_t((end + erase_size - 1) / erase_size * erase_size);
}

int flash_write_image(const char *path, int slot)
{
    lcd_update_stop();
    DisplayHold hold(display_lock());
    int fb = -1;
    if (init_frame_buffer(&fb, &spFrameBuffer) != 0) {
        VQX_LOG("%s could not open frame buffer device. Error - %i\n", errno);
        return 1;
    }
    int rc = 1;
    // The raster serves here as the decoding buffer for program_slot and is not written to the
    // display. The lock stays held throughout, so no other drawing can change the image while it
    // is being programmed.
    if (bmp_load(spFrameBuffer, path) == 0)
        rc = program_slot(slot);
    exit_frame_buffer(&fb, &spFrameBuffer);
    return rc;
}
