/*
 * The main loop's event source (see events.h).
 */
#include "src/events.h"

#include "core/mbuf.h"
#include "core/mica.h"
#include "platform/device.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/console.h"
#include "src/udev-event.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Turns device messages, stripe reads and waiting keys into one event code per call.
// Events_Check_with_keypad receives a datagram, decode_message picks out its fields,
// enumerate_event looks them up in the table, and post_event puts a positive code on the bus
// before it is returned. Events_Wait only reports that something is ready and consumes nothing, so
// a check or flush must follow. They share the socket descriptor, where -1 means closed, so
// Events_Open has to succeed first.
int event_socket = -1;
// Starting at 255 lets the first SleepUI call with any other state reach the backlight.
int uisleepstate = 255;

struct EventRow {
    const char *name;
    const char *parameter; /* null: the row takes no parameter */
    int code;
};

// Order matters for rows with the same name, since a lookup without a parameter takes the first:
// "power_key_off" alone gives 4, with "pressed" it gives 8. A row with a null parameter does not
// match when a parameter is given.
const EventRow event_rows[] = {
    {"usb_power_insert", nullptr, EVENT_USB_POWER_INSERT},
    {"usb_power_removed", nullptr, EVENT_USB_POWER_REMOVED},
    {"low_battery", nullptr, EVENT_LOW_BATTERY},
    {"power_key_off", nullptr, EVENT_POWER_KEY_OFF},
    {"power_key_off", "pressed", EVENT_POWER_KEY_PRESSED},
    {"power_key_off", "released", EVENT_POWER_KEY_RELEASED},
    {"clamshell_open", nullptr, EVENT_CLAMSHELL_OPEN},
    {"clamshell_close", nullptr, EVENT_CLAMSHELL_CLOSE},
    {"user_timeout", nullptr, EVENT_USER_TIMEOUT},
    {"sc_inserted", nullptr, EVENT_SC_INSERTED},
    {"sc_removed", nullptr, EVENT_SC_REMOVED},
    {"mag_sense_0", nullptr, EVENT_MAG_SENSE_0},
    {"mag_sense_1", nullptr, EVENT_MAG_SENSE_1},
    {"usb", "add", EVENT_PRINTER_DOCKED},
    {"usb", "remove", EVENT_PRINTER_UNDOCKED},
    {"1mins_to_security_test", nullptr, EVENT_SECURITY_TEST_1MIN},
};

/* The printer dock's USB vendor and product, as the PRODUCT value holds them. */
const char DOCK_PRODUCT[] = "4d8/df";

void post_event(int code)
{
    uint8_t byte = (uint8_t)code;
    mbuf payload = {MBUF_BUFFER, 1, 1, 1, &byte};
    mica *bus = mica_singleton();
    // Without a bus nothing is posted, but the main loop still gets the code as the return value.
    if (bus != nullptr)
        mica_send(bus, USB_EVENT_CHANNEL, &payload);
}

int decode_message(const char *message, size_t n)
{
    const char *event = get_data("EVENT", message, n);
    if (event) {
        int code = enumerate_event(event, get_data("PARAM", message, n));
        // An unknown event that names a DEVPATH is ignored with 0; without one the message counts
        // as an error.
        if (code == 0)
            return get_data("DEVPATH", message, n) ? 0 : -1;
        return code;
    }
    const char *product = get_data("PRODUCT", message, n);
    // Matches anywhere in the value, so "4d8/df/100" is accepted too. Other USB products give 0,
    // not an error.
    if (!product || !strstr(product, DOCK_PRODUCT))
        return 0;
    const char *action = get_data("ACTION", message, n);
    const char *subsystem = get_data("SUBSYSTEM", message, n);
    if (!action || !subsystem)
        return -1;
    // The subsystem serves as the name and the action as the parameter: "usb" with "add" gives 14.
    return enumerate_event(subsystem, action);
}

bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return dev_poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

} // namespace

int Events_Open(void)
{
    event_socket = udev_socket_open();
    return event_socket < 0 ? -1 : 0;
}

void Events_Close(void)
{
    if (event_socket >= 0)
        close(event_socket);
    // Marks the socket closed, so later checks and waits return -1 instead of using a stale
    // descriptor.
    event_socket = -1;
}

int enumerate_event(const char *name, const char *parameter)
{
    if (!name)
        return 0;
    for (const EventRow &row : event_rows) {
        if (strcmp(row.name, name) != 0)
            continue;
        if (!parameter)
            return row.code;
        if (row.parameter && strcmp(row.parameter, parameter) == 0)
            return row.code;
    }
    return 0;
}

const char *get_data(const char *key, const char *message, size_t length)
{
    return get_key_data(key, message, length);
}

int Events_Check_with_keypad(int check_keypad)
{
    if (event_socket < 0)
        return -1;
    struct pollfd p = {event_socket, POLLIN, 0};
    int rc = poll(&p, 1, 0);
    if (rc < 0)
        return 0;
    if (rc > 0 && (p.revents & POLLIN)) {
        // The extra byte holds the terminator written after a datagram of full size.
        char message[UDEV_MESSAGE_SIZE + 1];
        ssize_t n = recv(event_socket, message, UDEV_MESSAGE_SIZE, 0);
        if (n <= 0)
            return -1;
        message[n] = '\0';
        int code = decode_message(message, (size_t)n);
        if (code > 0)
            post_event(code);
        // A received message ends the check even when its code is 0; stripe and keypad wait for
        // the next call.
        return code;
    }
    if (PollMAGReader() > 0)
        return EVENT_STRIPE_READ;
    if (check_keypad && CheckKey() > 0)
        return EVENT_KEY_WAITING;
    return EVENT_NONE;
}

int Events_Check(void) { return Events_Check_with_keypad(1); }

int Events_Wait(int timeout_ms)
{
    if (event_socket < 0)
        return -1;
    struct pollfd p[2] = {{event_socket, POLLIN, 0}, {get_keypad_handle(), POLLIN, 0}};
    // Without a keypad handle only the socket is watched. A failed poll gives 0, the same as a
    // time-out.
    int n = p[1].fd >= 0 ? 2 : 1;
    return dev_poll(p, (nfds_t)n, timeout_ms) > 0 ? 1 : 0;
}

void flush_events(void)
{
    for (;;) {
        int keypad = get_keypad_handle();
        bool socket_ready = event_socket >= 0 && readable(event_socket);
        // The keypad is looked at only once the socket is empty, so each pass drops from one
        // source and the loop ends when neither is ready.
        bool key_ready = !socket_ready && keypad >= 0 && readable(keypad);
        if (!socket_ready && !key_ready)
            return;
        if (socket_ready) {
            // Needs no room for a terminator, because the bytes are dropped without being parsed.
            char message[UDEV_MESSAGE_SIZE];
            printf("Received event data\n");
            if (recv(event_socket, message, sizeof message, 0) < 0)
                printf("Error receiving data from event socket. Error %i\n", errno);
            fflush(stdout);
            continue;
        }
        /* A read that gives no key (a release, a report) still consumes it. */
        if (GetKey() < 0)
            return;
    }
}

int SleepUI(int state)
{
    if (state == uisleepstate)
        return state;
    uisleepstate = state;
    return Display_Backlight(state);
}
