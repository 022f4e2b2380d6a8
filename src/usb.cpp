/*
 * The device's USB port (see usb.h).
 */
#include "src/usb.h"

#include "platform/device.h"
#include "src/VQXConfig.h"
#include "platform/root.h"
#include "src/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <termios.h>

namespace {

int usb_default_config = USB_MODE_MASS_STORAGE;
int usb_mode = USB_MODE_MASS_STORAGE;
int usb_serial_fd = -1;

constexpr const char SERIAL_DEVICE[] = "/dev/ttyGS0";

/* The line the host link runs on: raw bytes at 115200 8N1, receiver on, modem
 * lines ignored; a read returns as soon as one byte is there. */
int set_serial_line(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return -1;
    tio.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return -1;
    tcflush(fd, TCOFLUSH);
    tcflush(fd, TCIFLUSH);
    return 0;
}

/* Reads the 11 bytes of the label field of the image. 0, -1 (cannot open) or
 * -2 (short read), each logged. */
int read_label_field(char field[MSD_LABEL_SIZE])
{
    FILE *image = vqx_fopen(MSD_IMAGE_PATH, "rb");
    if (image == nullptr) {
        VQX_LOG("%sFailed to open MSD image. Error - %d.\n", errno);
        return -1;
    }
    size_t got = 0;
    if (fseek(image, MSD_LABEL_OFFSET, SEEK_SET) == 0)
        got = fread(field, 1, MSD_LABEL_SIZE, image);
    fclose(image);
    if (got < MSD_LABEL_SIZE) {
        VQX_LOG("%sfailed to read MSD volume label from the MSD image. val - %d\n", (int)got);
        return -2;
    }
    return 0;
}

/* The label as the volume shows it: the field cut at its first blank or zero
 * byte, copied into buffer. 0, or -3 (logged) when it does not fit. */
int cut_label(const char field[MSD_LABEL_SIZE], char *buffer, size_t size)
{
    size_t n = 0;
    while (n < MSD_LABEL_SIZE && field[n] != ' ' && field[n] != '\0')
        n++;
    if (buffer == nullptr || n + 1 > size) {
        VQX_LOG("%sDestination buffer overflow. Failed to get MSD volume label from MSD "
                "image.\n");
        return -3;
    }
    memcpy(buffer, field, n);
    buffer[n] = '\0';
    return 0;
}

} // namespace

int usb_serial_comms_end = 0;

void read_usb_config(const char *path)
{
    dictionary *ini = config_load(path);
    if (ini == nullptr)
        return;
    const char *mode = iniparser_getstring(ini, "USB:default", nullptr);
    if (mode != nullptr && strcasecmp(mode, "Mass Storage") == 0)
        usb_default_config = USB_MODE_MASS_STORAGE;
    else if (mode != nullptr && strcasecmp(mode, "Serial") == 0)
        usb_default_config = USB_MODE_SERIAL;
    iniparser_freedict(ini);
}

void USB_Init(void)
{
    if (usb_default_config == USB_MODE_MASS_STORAGE || usb_default_config == USB_MODE_SERIAL)
        usb_mode = usb_default_config;
}

int get_default_usb_config(void)
{
    return usb_default_config;
}

int USB_Mode(void)
{
    return usb_mode;
}

int USB_Serial_Init(void)
{
    USB_Serial_Close(); /* a descriptor still held would be lost */
    int fd = dev_open(SERIAL_DEVICE, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        VQX_LOG("%sUSB_Serial_Init() - Failed to open /dev/ttyGS0. Error - %i\n", errno);
        return 1;
    }
    usb_serial_fd = fd;
    /* A line that cannot be set up is still the host link: the gadget's own
     * defaults carry the bytes. */
    set_serial_line(fd);
    return 0;
}

int USB_Serial_Close(void)
{
    if (usb_serial_fd < 0)
        return 0;
    int fd = usb_serial_fd;
    usb_serial_fd = -1;
    if (dev_close(fd) != 0) {
        VQX_LOG("%sUSB_Serial_Close() - Couldn't close usb_serial_fd %d\n", fd);
        return 1;
    }
    return 0;
}

int get_usb_serial_handle(void)
{
    return usb_serial_fd;
}

int get_msd_volume_label(char *buffer, size_t size)
{
    char field[MSD_LABEL_SIZE];
    int r = read_label_field(field);
    return r != 0 ? r : cut_label(field, buffer, size);
}

int read_msd_label_config(const char *path, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    buffer[0] = '\0';
    dictionary *ini = config_load(path);
    if (ini == nullptr)
        return 0;
    const char *label = iniparser_getstring(ini, "MSD:label", nullptr);
    size_t n = label != nullptr ? strlen(label) : size;
    if (n < size)
        memcpy(buffer, label, n + 1);
    iniparser_freedict(ini);
    return n < size ? (int)n : 0;
}
