/*
 * BMP images (see bmp.h).
 */
#include "src/bmp.h"

#include "Font-lib/raster.h"
#include "core/mdebug.h"
#include "platform/root.h"
#include "src/logging.h"
#include "src/utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Decodes BMP headers and copies monochrome pixel rows into a raster. bmp_load reads the header
// with read_bmp_header, lets refuse() turn down what it cannot draw, then seeks to the pixel data
// and draws the rows from the bottom of the image upwards. The size queries go through
// header_field and open_with_header instead; they skip refuse(), so they also answer for images
// that bmp_load rejects. Nothing is kept between calls.
constexpr int kHeaderSize = 54;
constexpr int32_t kMaxWidth = 1024;

/* Reads exactly n bytes unless the file ends or fails: the count read. */
ssize_t read_full(int fd, uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // read may deliver less than asked, so the loop continues at buf + got. An error after
        // some bytes yields the short count, which callers detect by comparing it with n.
        ssize_t k = read(fd, buf + got, n - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        got += size_t(k);
    }
    return ssize_t(got);
}

uint32_t le32(const uint8_t *p)
{
    // Built byte by byte, so the result does not depend on the processor's byte order: 36 00 00 00
    // (hex) gives 54.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

/* Closes the file on every path out of a function. */
struct FileCloser {
    int fd;
    ~FileCloser()
    {
        // A negative descriptor is skipped, so the struct can be filled directly from an open that
        // may fail.
        if (fd >= 0)
            close(fd);
    }
};

/* The reason an image is not accepted, logged; 0 when it is. */
int refuse(const BmpHeader &h)
{
    if (h.magic[0] != 'B' || h.magic[1] != 'M') {
        VQX_LOG("%sBMP: Invalid file type.\n");
        return 1;
    }
    if (h.bits_per_pixel != 1) {
        VQX_LOG("%sBMP: File is not 1 bit-per-pixel.\n");
        return 1;
    }
    if (h.compression != 0) {
        VQX_LOG("%sBMP Error: compressed image not accepted (compression %u).\n",
                h.compression);
        return 1;
    }
    if (h.width < 0) {
        VQX_LOG("%sBMP Error: negative image width %d not accepted.\n", h.width);
        return 1;
    }
    // This limit keeps rows inside the row buffer of bmp_load: 1024 pixels need exactly its 128
    // bytes. Raise it only through kMaxWidth, which sizes both.
    if (h.width == 0 || h.width > kMaxWidth) {
        VQX_LOG("%sBMP Error: image line length longer than temp buffer.\n");
        return 1;
    }
    // In a BMP a negative height marks rows stored top first. A height of 0 passes; bmp_load then
    // draws nothing and returns 0.
    if (h.height < 0) {
        VQX_LOG("%sBMP Error: top-down image (height %d) not accepted.\n", h.height);
        return 1;
    }
    return 0;
}

/* Opens the file and reads its header: the descriptor, or -1 / -2 (logged as
 * the size queries log them). */
int open_with_header(const char *path, BmpHeader *h)
{
    int fd = open_host_file(path, O_RDONLY);
    if (fd < 0) {
        // Saved at once, because log_escape runs before the value is printed and may change errno.
        const int err = errno;
        VQX_LOG("%sBMP Error: could not open file %s. Error - %d\n", log_escape(path).c_str(), err);
        return -1;
    }
    if (read_bmp_header(fd, h) != 0) {
        VQX_LOG("%sBMP: Invalid bitmap file. Error - %i\n", errno);
        close(fd);
        return -2;
    }
    return fd;
}

/* One field of the file's header, or the error of open_with_header. */
int32_t header_field(const char *path, int32_t BmpHeader::*field)
{
    BmpHeader h;
    int fd = open_with_header(path, &h);
    if (fd < 0)
        return fd;
    close(fd);
    return h.*field;
}

} // namespace

int read_bmp_header(int fd, BmpHeader *h)
{
    uint8_t b[kHeaderSize];
    // Nothing is written to h unless all 54 bytes arrived, so after a result of 1 its fields are
    // not to be used.
    if (h == nullptr || read_full(fd, b, sizeof b) != kHeaderSize)
        return 1;
    // Fields are decoded by file offset, not copied as a block: alignment normally puts file_size
    // at offset 4 of the struct, while the file has it at 2.
    memcpy(h->magic, b, 2);
    h->file_size = le32(b + 2);
    h->reserved = le32(b + 6);
    h->data_offset = le32(b + 10);
    h->info_size = le32(b + 14);
    h->width = int32_t(le32(b + 18));
    h->height = int32_t(le32(b + 22));
    h->planes = le16(b + 26);
    h->bits_per_pixel = le16(b + 28);
    h->compression = le32(b + 30);
    h->image_size = le32(b + 34);
    h->x_resolution = int32_t(le32(b + 38));
    h->y_resolution = int32_t(le32(b + 42));
    h->colours_used = le32(b + 46);
    h->important_colours = le32(b + 50);
    return 0;
}

int bmp_load(raster_t *raster, const char *path)
{
    if (raster_valid(raster) != 0) {
        mdebug_fn("Error: bad raster structure");
        return 1;
    }
    FileCloser file{open_host_file(path, O_RDONLY)};
    if (file.fd < 0) {
        const int err = errno;
        VQX_LOG("%s--BMP Error: could not open file %s - %s\n", log_escape(path).c_str(),
                strerror(err));
        return 1;
    }
    BmpHeader h;
    if (read_bmp_header(file.fd, &h) != 0) {
        VQX_LOG("%sBMP: Invalid bitmap file. Error - %i\n", errno);
        return 1;
    }
    if (refuse(h) != 0)
        return 1;
    // The palette lies between header and pixels, so reading cannot simply go on after byte 54.
    if (lseek(file.fd, off_t(h.data_offset), SEEK_SET) == off_t(-1)) {
        VQX_LOG("%sBMP Error: Seek in file failed.\n");
        return 1;
    }
    // Rounds the row up to whole 32-bit words: width 32 gives 4 bytes, width 33 gives 8.
    const size_t row_bytes = size_t((h.width - 1) / 32 + 1) * 4;
    uint8_t row[kMaxWidth / 8];
    const int64_t left = raster_get_xpos(raster);
    // Computed in 64 bits so that a huge height from the file cannot wrap. At y 10 with height 3
    // the rows land on 12, 11 and 10.
    const int64_t bottom = int64_t(raster_get_ypos(raster)) + h.height - 1;
    for (int32_t i = 0; i < h.height; i++) {
        ssize_t got = read_full(file.fd, row, row_bytes);
        if (got != ssize_t(row_bytes)) {
            VQX_LOG("%sBMP Error: bad read length: %d\n", int(got));
            return 1;
        }
        // The padding bits are flipped too; raster_set_pixels is given h.width as the row's pixel
        // count.
        if (h.important_colours == 0)
            for (size_t k = 0; k < row_bytes; k++)
                row[k] = uint8_t(~row[k]);
        // Rows that get dropped have still been read above, which keeps the file position in step
        // with i.
        int64_t target = bottom - i;
        if (target < RASTER_MAX_HEIGHT) /* rows below the raster are dropped */
            raster_set_pixels(raster, uint32_t(left), uint32_t(target), row,
                              uint32_t(h.width));
    }
    return 0;
}

int32_t get_image_width(const char *path)
{
    return header_field(path, &BmpHeader::width);
}

int32_t get_image_height(const char *path)
{
    return header_field(path, &BmpHeader::height);
}
