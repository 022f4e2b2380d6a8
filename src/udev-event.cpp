/*
 * The device-event socket and the decoding of its messages (see udev-event.h).
 */
#include "src/udev-event.h"

#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Binds the device-event address and turns its messages into wait codes. This descriptor belongs
// to setup_udev_socket and close_udev_socket, with -1 meaning closed; udev_socket_open itself
// leaves it alone and hands its socket to the caller. A received message goes through get_key_data
// for its values, and decode_udev_event maps two of them to a code.
int event_socket = -1;

/* The codes of the device-event table, grouped by device path. Within a group
 * the names are tried in order, each as a prefix of the event's name. */
struct UdevRow {
    const char *devpath;
    const char *event;
    int code;
};

const UdevRow udev_rows[] = {
    {"/devices/platform/lp3910-pmic.0", "usb_power_insert", 20},
    {"/devices/platform/lp3910-pmic.0", "usb_power_remove", 21},
    {"/devices/platform/lp3910-pmic.0", "low_battery", 26},
    {"/devices/platform/lp3910-pmic.0", "power_key_off", 0},
    {"/devices/platform/lp3910-pmic.0", "clamshell_open", 24},
    {"/devices/platform/lp3910-pmic.0", "clamshell_close", 25},
    {"/devices/platform/lp3910-pmic.0", "cradle_power_insert", 22},
    {"/devices/platform/lp3910-pmic.0", "cradle_power_remove", 23},
    {"/devices/platform/emvl1_uart_dev.0", "sc_insert", 18},
    {"/devices/platform/emvl1_uart_dev.0", "sc_remove", 19},
    {"/devices/platform/imxdi_rtc.0", "user_timeout", 27},
    {"/devices/platform/imxdi_rtc.0", "120mins_to_security_test", 28},
    {"/devices/platform/imxdi_rtc.0", "60mins_to_security_test", 29},
    {"/devices/platform/imxdi_rtc.0", "10mins_to_security_test", 30},
    {"/devices/platform/imxdi_rtc.0", "1mins_to_security_test", 31},
    {"/devices/platform/imxdi_rtc.0", "0mins_to_security_test", 32},
    {"/devices/platform/msd_control", "host_connected", 34},
};

// No match needs a code of its own, as 0 is already taken by power_key_off.
constexpr int UDEV_OTHER = 35;

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

int udev_socket_open(void)
{
    // Close-on-exec matters because a child process inheriting the descriptor would keep the
    // address bound after the close here.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("error getting socket: %s\n", strerror(errno));
        fflush(stdout);
        return -1;
    }
    sockaddr_un addr;
    socklen_t alen;
    if (vqx_abstract_address(UDEV_MONITOR_NAME, &addr, &alen) != 0 ||
        bind(fd, (sockaddr *)&addr, alen) != 0) {
        // Saved at once, since printf, fflush and close may change errno before the caller reads
        // it.
        int err = errno;
        printf("bind failed: %s\n", strerror(err));
        fflush(stdout);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int *setup_udev_socket(void)
{
    event_socket = udev_socket_open();
    return event_socket < 0 ? nullptr : &event_socket;
}

int close_udev_socket(void)
{
    if (event_socket < 0)
        return 0;
    int rc = close(event_socket);
    // Cleared even when close fails, so the same number is not closed twice after it may have been
    // reused.
    event_socket = -1;
    return rc;
}

const char *get_key_data(const char *key, const char *message, size_t length)
{
    if (!key || !message)
        return nullptr;
    size_t klen = strlen(key);
    size_t at = 0;
    while (at < length) {
        const char *s = message + at;
        // The search stops at the bytes left, so a last string without a NUL is still handled.
        const char *nul = (const char *)memchr(s, '\0', length - at);
        size_t slen = nul ? (size_t)(nul - s) : length - at;
        if (slen == 0)
            return nullptr;
        // For key DEVPATH, "DEVPATH=/x" matches with '=' at index 7 and the result points at "/x";
        // "DEVPATH_OLD=/x" fails there. The length test keeps s[klen] inside the string.
        if (slen > klen && memcmp(s, key, klen) == 0 && s[klen] == '=')
            return s + klen + 1;
        at += slen + 1;
    }
    return nullptr;
}

int decode_udev_event(const char *devpath, const char *event)
{
    if (!devpath || !event)
        return UDEV_OTHER;
    // Both prefixes must match: a path below the emvl1_uart_dev.0 device with "sc_insert" gives
    // 18, the same event under another device 35.
    for (const UdevRow &row : udev_rows)
        if (starts_with(devpath, row.devpath) && starts_with(event, row.event))
            return row.code;
    return UDEV_OTHER;
}
