/*
 * USB gadget modes (see usb.h).
 *
 * The driver switch is one table: each mode the port can be configured for
 * names its load option, the tool's code for "this driver is loaded" and its
 * log lines; each driver the tool may report names its unload option. Loading
 * the wanted driver while another one is loaded unloads that one first and
 * loads again once.
 */
#include "src/usb.h"

#include "core/tavix-system.h"
#include "platform/device.h"
#include "platform/root.h"
#include "src/VQXConfig.h"
#include "src/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

int usb_serial_comms_end = 0;

namespace {

const char USB_TOOL[] = "/usr/bin/tavix-usb";
const char MSD_TOOL[] = "/usr/bin/tavix-msd";
/* Size of the volume the mass-storage tool makes when it relabels it. */
const char MSD_VOLUME_SIZE[] = "0x2000000";

int usb_default_config = USB_MODE_MASS_STORAGE;
int usb_mode = USB_MODE_MASS_STORAGE;
int msd_export_enabled = 1;
int usb_serial_fd = -1;

constexpr const char SERIAL_DEVICE[] = "/dev/ttyGS0";

/* A driver the USB tool may report as loaded, and how to take it away. */
struct LoadedDriver {
    int code;
    const char *unload;
    const char *found; /* log line: "%s%s: ... loaded, attempting to unload\n" */
};

const LoadedDriver LOADED_DRIVERS[] = {
    {10, "--unload-msd-driver", "%s%s: MSD driver loaded, attempting to unload\n"},
    {11, "--unload-serial-driver", "%s%s: Serial driver loaded, attempting to unload\n"},
    {12, "--unload-ether-driver", "%s%s: Ethernet driver loaded, attempting to unload\n"},
};

/* A mode the port can be configured for. */
struct ConfigurableMode {
    int mode;
    const char *load;
    int own_code; /* the tool's code for "this driver is loaded already" */
    const char *already;
    const char *loaded;
    const char *load_failed;
};

const ConfigurableMode MODES[] = {
    {USB_MODE_MASS_STORAGE, "--load-msd-driver", 10, "%s%s: MSD driver already loaded\n",
     "%s%s: MSD driver loaded successfully\n", "%s%s: Error - MSD driver load FAILED!\n"},
    {USB_MODE_SERIAL, "--load-serial-driver", 11, "%s%s: USB serial driver already loaded\n",
     "%s%s: USB serial driver loaded successfully\n",
     "%s%s: Error - USB serial driver load FAILED!\n"},
};

int usb_tool(const char *option)
{
    return tavix_system(USB_TOOL, "tavix-usb", option, nullptr);
}

/* The tool's exit code, or -1 when it did not exit by itself (killed, not
 * started, not waited for). */
int exit_code(int status)
{
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const LoadedDriver *loaded_driver(int code)
{
    for (const LoadedDriver &d : LOADED_DRIVERS)
        if (d.code == code)
            return &d;
    return nullptr;
}

/* Has the tool put the driver of m in place. */
void load_driver(const ConfigurableMode &m)
{
    static const char fn[] = "USB_Init";
    int status = usb_tool(m.load);
    int code = exit_code(status);
    if (status == 0 || code == m.own_code) {
        VQX_LOG(m.already, fn);
        return;
    }
    const LoadedDriver *other = loaded_driver(code);
    if (other != nullptr) {
        VQX_LOG(other->found, fn);
        if (usb_tool(other->unload) == 0) {
            VQX_LOG(usb_tool(m.load) == 0 ? m.loaded : m.load_failed, fn);
            return;
        }
    }
    VQX_LOG("%s%s: Error - Couldn't unload the driver!\n", fn);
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

/* Length of a label without the blanks and zero bytes that pad it. */
size_t padded_length(const char *label, size_t n)
{
    while (n > 0 && (label[n - 1] == ' ' || label[n - 1] == '\0'))
        n--;
    return n;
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

} // namespace

void read_usb_config(const char *path)
{
    dictionary *ini = config_load(path);
    if (ini != nullptr) {
        const char *mode = iniparser_getstring(ini, "USB:default", nullptr);
        if (mode != nullptr && strcasecmp(mode, "Mass Storage") == 0)
            usb_default_config = USB_MODE_MASS_STORAGE;
        else if (mode != nullptr && strcasecmp(mode, "Serial") == 0)
            usb_default_config = USB_MODE_SERIAL;
        if (usb_default_config == USB_MODE_MASS_STORAGE) {
            const char *exp = iniparser_getstring(ini, "MSD:export", "enabled");
            msd_export_enabled =
                strcmp(exp, "disabled") == 0 || strcmp(exp, "Disabled") == 0 ? 0 : 1;
        }
        iniparser_freedict(ini);
    }
    VQX_LOG("%sread_usb_config() - Default USB mode is: \"%s\"\n",
            usb_mode_string(usb_default_config));
}

int get_default_usb_config(void)
{
    return usb_default_config;
}

int USB_Mode(void)
{
    return usb_mode;
}

int is_msd_export_enabled(void)
{
    return msd_export_enabled;
}

const char *usb_mode_string(int mode)
{
    switch (mode) {
    case USB_MODE_MASS_STORAGE:
        return "Mass Storage";
    case USB_MODE_SERIAL:
        return "Serial";
    case USB_MODE_ETHERNET:
        return "Ethernet";
    default:
        return "Invalid";
    }
}

void USB_Init(void)
{
    static const char fn[] = "USB_Init";
    if (vqx_access(USB_TOOL, X_OK) != 0) {
        VQX_LOG("%sUSB_Init() - Failed to access %s.\n", USB_TOOL);
        return;
    }
    sync();
    const ConfigurableMode *wanted = nullptr;
    for (const ConfigurableMode &m : MODES)
        if (m.mode == usb_default_config)
            wanted = &m;
    if (wanted == nullptr) {
        VQX_LOG("%s%s: Unsupported value for usb_default_config - %i\n", fn,
                usb_default_config);
    } else {
        load_driver(*wanted);
        usb_mode = wanted->mode;
    }
    VQX_LOG("%s%s: USB mode changed to: \"%s\"\n", fn, usb_mode_string(usb_mode));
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

void set_msd_label_config(const char *path)
{
    char field[MSD_LABEL_SIZE];
    char current[MSD_LABEL_SIZE + 1] = "";
    bool readable = read_label_field(field) == 0;
    if (readable)
        cut_label(field, current, sizeof current);
    char wanted[MSD_LABEL_SIZE + 1];
    int n = read_msd_label_config(path, wanted, sizeof wanted);
    if (n == 0)
        return;
    /* The volume is compared as its whole label field, padding taken off both
     * sides: a label with an inner blank, which the volume shows cut at the
     * blank, still equals its configured text, so the volume is not remade at
     * every start. */
    if (readable) {
        size_t have = padded_length(field, MSD_LABEL_SIZE);
        size_t want = padded_length(wanted, (size_t)n);
        if (have == want && memcmp(field, wanted, have) == 0)
            return;
    }
    VQX_LOG("%sCurrent MSD label (%s) changing to %s.\n", current, wanted);
    if (tavix_system(MSD_TOOL, "tavix-msd", "--make-msd", wanted, MSD_VOLUME_SIZE, nullptr) != 0)
        VQX_LOG("%sFailed to change the MSD volume label.\n");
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
