/*
 * Printing and the printer device (see printer-test.h).
 */
#include "src/printer-test.h"

#include "Font-lib/raster.h"
#include "Font-lib/render_control.h"
#include "platform/device.h"
#include "platform/root.h"
#include "src/R830-charging-monitor.h"
#include "src/Retail_API.h"
#include "src/bmp.h"
#include "src/font.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ctime>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

std::atomic<int> PrinterInitialised{0};
std::atomic<void (*)(const char *step)> printer_job_step{nullptr};

namespace {

constexpr const char kPrinterDevice[] = "/dev/hid-serial-printer";
constexpr int kPrinterFamily = 2; /* the large printer font */
constexpr int kReleaseMs = 20;
constexpr int kPaperAnswerMs = 500;
constexpr uint8_t kPaperOutBit = 0x02;

const uint8_t kRowHeader[] = {0x1B, 0x6D, 0x00};
const uint8_t kRowStart[] = {0x1B, 0x67};
const uint8_t kPaperFeed[] = {0x1B, 0x46, 0x01, 0x2C};
const uint8_t kPaperStatus[] = {0x1B, 0x6B, 0x00};

int printer_fd = -1;

/* The print parameters' reset: the defaults in the large printer font, and
 * a markup reset that comes back here. */
void printer_params_defaults(RenderParams *params)
{
    render_control_params_reset(params);
    params->family = kPrinterFamily;
    params->reset = printer_params_defaults;
}

RenderParams printer_params(void)
{
    RenderParams params;
    printer_params_defaults(&params);
    return params;
}

RenderParams direct_params = printer_params();
RenderParams spool_params = printer_params();

/* Writes all bytes, going on after a part taken and after an interrupted
 * write: true, or false with errno when a write fails. *done counts what was
 * written. */
bool write_all(const uint8_t *data, size_t count, size_t *done)
{
    *done = 0;
    while (*done < count) {
        ssize_t n = dev_write(printer_fd, data + *done, count - *done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        *done += (size_t)n;
    }
    return true;
}

/* Writes a command: true, or false after the log line "what". */
bool write_command(const uint8_t *bytes, size_t count, const char *what)
{
    size_t done;
    if (write_all(bytes, count, &done))
        return true;
    int err = errno;
    VQX_LOG(what, (int)done, err, strerror(err));
    return false;
}

/* The raster's rows as bytes. */
size_t raster_bytes(const raster_t *raster)
{
    return (size_t)raster_get_pitch(raster) * (size_t)raster_get_height(raster);
}

/* One job on the docked printer, under the device lock from initialising to
 * releasing: the job's PrintResult, 4 without a docked printer, 1 when the
 * device cannot be initialised. The docked state is looked at once, before
 * the lock is waited for: a job that found the printer docked goes ahead
 * after a charging monitor poll it waited behind, also one that lost the
 * dock (such a poll leaves the printer line as it was). */
int printer_job(const std::function<int()> &job)
{
    if (!is_hid_serial_printer_docked())
        return PRINT_FAILED;
    if (auto hook = printer_job_step.load())
        hook("docked");
    if (printer_device_lock() != 0)
        return PRINT_FAILED;
    int result;
    if (hid_serial_printer_init() != 0) {
        VQX_LOG("%sPRINT: Failed to initialize printer.\n");
        result = PRINT_NOT_READY;
    } else {
        result = job();
        release_serial_printer();
    }
    printer_device_unlock();
    return result;
}

/* Direct printing of a raster: a PrintResult. */
int print_raster(raster_t *raster)
{
    return printer_job([raster] {
        int result = PRINT_OK;
        /* Only a printer that says it has no paper stops the print; one that
         * does not answer may well have paper and prints. */
        if (hid_printer_paper() == PAPER_OUT) {
            VQX_LOG("%sPRINT: Paper out. Failed to print.\n");
            result = PRINT_FAILED;
        } else if (hid_serial_printer_print_data(raster_get_memptr(raster),
                                                 raster_bytes(raster)) != 0) {
            result = PRINT_FAILED;
        }
        sync();
        return result;
    });
}

/* Spools or prints a raster: a PrintResult. */
int spool_or_print(raster_t *raster, int spool)
{
    if (spool)
        return hid_serial_printer_spool(raster_get_memptr(raster), raster_bytes(raster));
    return print_raster(raster);
}

} // namespace

int print_text(const char *text, int spool)
{
    if (!get_hid_serial_printer_handlers_init_status())
        return PRINT_NOT_READY;
    RenderParams *params = spool ? &spool_params : &direct_params;
    int utf8 = character_encoding ? 1 : 0;
    uint32_t width = 0, height = 0;
    if (fontman_get_dimensions(text, nullptr, utf8, &width, &height) != 0 || height == 0) {
        VQX_LOG("%s%s: Error: couldn't get string dimensions\n", "hid_serial_printer_print_text");
        return PRINT_FAILED;
    }
    raster_t *raster = raster_new(PRINT_WIDTH, height, 1);
    if (raster == nullptr)
        return PRINT_FAILED;
    int result;
    int drawn = fontman_print_string(&raster, text, params, utf8, 1, 1);
    if (drawn < 0) {
        VQX_LOG("%sPRINT: Text render failed - %i\n", drawn);
        result = PRINT_FAILED;
    } else {
        result = spool_or_print(raster, spool);
    }
    raster_delete(raster);
    return result;
}

int print_bmp(const char *path, int spool)
{
    if (!get_hid_serial_printer_handlers_init_status())
        return PRINT_NOT_READY;
    int32_t height = get_image_height(path);
    if (height > PRINT_MAX_IMAGE_ROWS) {
        VQX_LOG("%s%s: Warning - reported image height is out of range (%u), and will be "
                "truncated\n",
                "hid_serial_printer_print_bmp", (unsigned)height);
        height = PRINT_MAX_IMAGE_ROWS;
    }
    if (vqx_access(path, F_OK) != 0) {
        VQX_LOG("%sPRINT: %s file not present. Failed to print.\n", path);
        return PRINT_NO_FILE;
    }
    if (height <= 0) {
        /* No image header to go by: nothing can be loaded. */
        VQX_LOG("%sPRINT: Failed to load %s.\n", path);
        return PRINT_BAD_FILE;
    }
    raster_t *raster = raster_new(PRINT_WIDTH, (uint32_t)height, 1);
    if (raster == nullptr)
        return PRINT_NOT_READY;
    if (spool) {
        int32_t width = get_image_width(path);
        if (width > PRINT_WIDTH)
            VQX_LOG("%s%s: Warning - image width is out of range (%i), and will be truncated\n",
                    "hid_serial_printer_print_bmp", width);
        else if (width > 0)
            raster_set_xpos(raster, (PRINT_WIDTH - width) / 2);
    }
    int result;
    if (bmp_load(raster, path) != 0) {
        VQX_LOG("%sPRINT: Failed to load %s.\n", path);
        result = PRINT_BAD_FILE;
    } else {
        VQX_LOG("%sPRINT: print height %d\n", height);
        result = spool_or_print(raster, spool);
    }
    raster_delete(raster);
    return result;
}

int hid_printer_paper_feed(void)
{
    return printer_job([] {
        return write_command(kPaperFeed, sizeof kPaperFeed,
                             "%sPRINT: FAILED TO WRITE HEADER 1 %i, %i, %s\n")
                   ? PRINT_OK
                   : PRINT_FAILED;
    });
}

int hid_serial_printer_spool(const uint8_t *data, size_t count)
{
    int r = printer_buffer_push(data, count);
    if (r == 0)
        return PRINT_OK;
    VQX_LOG("%sPRINT: Failed to feed printer spool.\n");
    return r == 1 ? PRINT_SPOOL_FULL : PRINT_FAILED;
}

int print_params_reset(void)
{
    printer_params_defaults(&direct_params);
    printer_params_defaults(&spool_params);
    return clear_spool_buffer();
}

int hid_serial_printer_init(void)
{
    if (dev_access(kPrinterDevice) != 0) {
        VQX_LOG("%sPRINT: No printer device found. Failed to init.!\n");
        return 1;
    }
    int fd = dev_open(kPrinterDevice, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        VQX_LOG("%sPRINT: USB_Serial_Init() - Failed to open /dev/hid-serial-printer. Error - "
                "%i\n",
                errno);
        return 1;
    }
    struct termios tio = {};
    cfsetispeed(&tio, B230400);
    cfsetospeed(&tio, B230400);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);
    printer_fd = fd;
    PrinterInitialised = 1;
    VQX_LOG("%sPRINT: USB Serial Printer initialized.\n");
    return 0;
}

void release_serial_printer(void)
{
    if (printer_fd < 0)
        return;
    struct timespec wait = {0, kReleaseMs * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    dev_close(printer_fd);
    printer_fd = -1;
    PrinterInitialised = 0;
}

int hid_serial_printer_print_data(const uint8_t *data, size_t count)
{
    uint8_t row[sizeof kRowStart + 1 + PRINT_ROW_BYTES];
    for (size_t at = 0; at < count; at += PRINT_ROW_BYTES) {
        size_t n = std::min<size_t>(PRINT_ROW_BYTES, count - at);
        if (!write_command(kRowHeader, sizeof kRowHeader,
                           "%sPRINT: FAILED TO WRITE HEADER 1 %i, %i, %s\n"))
            return 1;
        memcpy(row, kRowStart, sizeof kRowStart);
        row[sizeof kRowStart] = (uint8_t)n;
        memcpy(row + sizeof kRowStart + 1, data + at, n);
        if (!write_command(row, sizeof kRowStart + 1 + n,
                           "%sPRINT: FAILED TO WRITE DATA %i, %i, %s\n"))
            return 1;
    }
    return 0;
}

int hid_printer_paper(void)
{
    if (!write_command(kPaperStatus, sizeof kPaperStatus,
                       "%sPRINT: Failed to write header for paper status %i, %i, %s\n"))
        return PAPER_UNKNOWN;
    struct pollfd p = {printer_fd, POLLIN, 0};
    uint8_t status = 0;
    int ready;
    while ((ready = dev_poll(&p, 1, kPaperAnswerMs)) < 0 && errno == EINTR) {
    }
    ssize_t n = ready > 0 ? dev_read(printer_fd, &status, 1) : -1;
    if (n != 1) {
        int err = ready == 0 ? ETIMEDOUT : errno;
        VQX_LOG("%sPRINT: Failed to read paper status %i, %i, %s\n", (int)n, err, strerror(err));
        return PAPER_UNKNOWN;
    }
    VQX_LOG("%sPRINT: Paper status - 0x%X\n", status);
    return (status & kPaperOutBit) ? PAPER_OUT : PAPER_IN;
}

int hid_printer_paper_out(void)
{
    return hid_printer_paper() == PAPER_IN ? 0 : 1;
}
