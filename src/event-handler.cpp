/*
 * The list-based event wait (see event-handler.h).
 *
 * One pass of the wait polls the device-event socket (when open) and the
 * keypad, with the time left of the caller's time-out. A device event is
 * handled before a key that is ready in the same pass; the key stays pending
 * for the next pass or call. The time-out bounds the whole call: the time
 * waited is taken off the caller's record after every pass, as select(2) does
 * on Linux, so dropped events never lengthen it. After the time-out has passed
 * without 33 listed there is no time left, and later passes block until the
 * next event.
 */
#include "src/event-handler.h"

#include "platform/device.h"
#include "platform/keypad_dev.h"
#include "platform/power_dev.h"
#include "src/udev-event.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* The fixed text the wait's log lines carry as their first field. */
const char LOG_NAME[] = "WiFi-network-scan";

int keypad_file_desc = -1;
int *p_event_socket = nullptr;
int key_rel_event = 0;
int poweroff_pause_ms = 10000;

struct KeyRow {
    int key;
    int code;
};

const KeyRow key_rows[] = {
    {KEY_UP, WAIT_KEY_UP},       {KEY_DOWN, WAIT_KEY_DOWN},   {KEY_CLEAR, WAIT_KEY_CLEAR},
    {KEY_1, 4},                  {KEY_2, 5},                  {KEY_3, 6},
    {KEY_4, 7},                  {KEY_5, 8},                  {KEY_6, 9},
    {KEY_7, 10},                 {KEY_8, 11},                 {KEY_9, 12},
    {KEY_CANCEL, WAIT_KEY_CANCEL}, {KEY_0, WAIT_KEY_0},       {KEY_ENTER, WAIT_KEY_ENTER},
    {KEY_KPASTERISK, WAIT_KEY_STAR},
};

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

/* Failures that persist (a receive or keypad read that keeps failing) are
 * retried at this pace instead of at full speed. */
constexpr useconds_t RETRY_PACE_US = 10000;

int64_t monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t timeval_ms(const struct timeval *tv)
{
    return (int64_t)tv->tv_sec * 1000 + tv->tv_usec / 1000;
}

/* Takes the time waited off the caller's record, never below zero. */
void lower_timeout(struct timeval *tv, int64_t waited_ns)
{
    int64_t left_us = (int64_t)tv->tv_sec * 1000000 + tv->tv_usec - waited_ns / 1000;
    if (left_us < 0)
        left_us = 0;
    tv->tv_sec = (time_t)(left_us / 1000000);
    tv->tv_usec = (suseconds_t)(left_us % 1000000);
}

/* Handles one readable device-event socket: the wait code to return, or -1 to
 * go on to the keypad, or -2 to start a new pass at once. */
int take_device_event(const int32_t *list, int count)
{
    char message[UDEV_MESSAGE_SIZE + 1];
    ssize_t n = recv(*p_event_socket, message, UDEV_MESSAGE_SIZE, 0);
    if (n <= 0) {
        log_line("%s error receiving udev message: %s\n", LOG_NAME,
                 strerror(n == 0 ? EIO : errno));
        usleep(RETRY_PACE_US);
        return -2;
    }
    message[n] = '\0';
    const char *devpath = get_key_data("DEVPATH", message, (size_t)n);
    if (!devpath) {
        log_line("%s Event has no DEVPATH. Error: %i\n", LOG_NAME, errno);
        return -1;
    }
    const char *event = get_key_data("EVENT", message, (size_t)n);
    if (!event) {
        log_line("%s Event has no EVENT key. Error: %i\n", LOG_NAME, errno);
        return -1;
    }
    log_line("%s Event - %s\n", LOG_NAME, event);
    int code = decode_udev_event(devpath, event);
    if (code == WAIT_POWER_KEY_OFF && is_event_in_list(code, list, count) != 0) {
        /* Nobody asked for the power key: the device is switched off. */
        poweroff();
        usleep((useconds_t)poweroff_pause_ms * 1000);
        return -1;
    }
    return is_event_in_list(code, list, count) == 0 ? code : -1;
}

} // namespace

int init_events(int use_device_events)
{
    if (use_device_events) {
        p_event_socket = setup_udev_socket();
        if (!p_event_socket) {
            log_line("error getting socket: %s\n", strerror(errno));
            return 1;
        }
    } else {
        p_event_socket = nullptr;
    }
    keypad_file_desc = dev_open(KEYPAD_DEVICE, O_RDONLY | O_CLOEXEC);
    if (keypad_file_desc < 0) {
        log_line("%s error opening keypad device. Error: %s\n", LOG_NAME, strerror(errno));
        return 1;
    }
    return 0;
}

int event_exit(void)
{
    if (p_event_socket) {
        close_udev_socket();
        p_event_socket = nullptr;
    }
    if (keypad_file_desc >= 0) {
        dev_close(keypad_file_desc);
        keypad_file_desc = -1;
    }
    return 0;
}

int is_event_in_list(int code, const int32_t *list, int count)
{
    for (int i = 0; list && i < count; i++)
        if (list[i] == code)
            return 0;
    return 1;
}

void set_key_rel_event(void) { key_rel_event = 1; }
void clear_key_rel_event(void) { key_rel_event = 0; }

void event_handler_set_poweroff_pause_ms(int ms) { poweroff_pause_ms = ms < 0 ? 0 : ms; }

int get_key_event(void)
{
    struct input_event ev;
    ssize_t n = dev_read(keypad_file_desc, &ev, sizeof ev);
    if (n < 0) {
        log_line("%s: Error reading from keypad device. Error %s\n", LOG_NAME, strerror(errno));
        usleep(RETRY_PACE_US);
        return WAIT_OTHER;
    }
    if (n != (ssize_t)sizeof ev) {
        log_line("%s: Error reading event keys. Error %s\n", LOG_NAME, strerror(errno));
        return WAIT_OTHER;
    }
    if (ev.type != EV_KEY)
        return WAIT_OTHER;
    if (ev.value == 0 && key_rel_event == 0)
        return WAIT_OTHER;
    for (const KeyRow &row : key_rows)
        if (row.key == ev.code)
            return row.code;
    log_line("%s Unexpected key event\n", LOG_NAME);
    return WAIT_OTHER;
}

int get_next_event_timeval(const int32_t *list, int count, struct timeval *timeout)
{
    if (!list || count <= 0)
        return WAIT_OTHER;
    int64_t started = monotonic_ns();
    for (;;) {
        /* The time of the last pass (its wait and its handling) is taken off
         * the caller's record before the next wait. */
        if (timeout) {
            int64_t now = monotonic_ns();
            lower_timeout(timeout, now - started);
            started = now;
        }
        struct pollfd fds[2];
        nfds_t n = 0;
        int sock_at = -1, key_at = -1;
        if (p_event_socket && *p_event_socket >= 0) {
            sock_at = (int)n;
            fds[n++] = {*p_event_socket, POLLIN, 0};
        }
        if (keypad_file_desc >= 0) {
            key_at = (int)n;
            fds[n++] = {keypad_file_desc, POLLIN, 0};
        }
        int wait_ms = -1;
        if (timeout) {
            int64_t ms = timeval_ms(timeout);
            /* Round up, so a wait never ends before its time. */
            if ((int64_t)timeout->tv_usec % 1000)
                ms++;
            wait_ms = ms > INT32_MAX ? INT32_MAX : (int)ms;
        }
        int rc = dev_poll(fds, n, wait_ms);
        if (timeout) {
            int64_t now = monotonic_ns();
            lower_timeout(timeout, now - started);
            started = now;
        }
        if (rc < 0) {
            if (errno != EINTR) {
                log_line("%s error receiving event. Message: %s\n", LOG_NAME, strerror(errno));
                usleep(RETRY_PACE_US);
            }
            continue;
        }
        if (rc == 0) {
            if (is_event_in_list(WAIT_TIMEOUT, list, count) == 0)
                return WAIT_TIMEOUT;
            /* No time left: the next passes block until an event comes. */
            if (timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0)
                timeout = nullptr;
            continue;
        }
        if (sock_at >= 0 && (fds[sock_at].revents & (POLLIN | POLLERR | POLLHUP))) {
            int code = take_device_event(list, count);
            if (code >= 0)
                return code;
            if (code == -2)
                continue;
        }
        if (key_at >= 0 && (fds[key_at].revents & (POLLIN | POLLERR | POLLHUP))) {
            int code = get_key_event();
            if (is_event_in_list(code, list, count) == 0)
                return code;
        }
    }
}

int get_next_event(const int32_t *list, int count)
{
    return get_next_event_timeval(list, count, nullptr);
}

int poweroff(void)
{
    int fd = dev_open(POWER_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_line("Error opening power supply device. Error - %s", strerror(errno));
        return 1;
    }
    if (dev_ioctl_value(fd, POWER_IOC_POWER_OFF, 0) != 0) {
        log_line("Event-test: status ioctl failed. Error: %s\n", strerror(errno));
        dev_close(fd);
        return 1;
    }
    dev_close(fd);
    return 0;
}
