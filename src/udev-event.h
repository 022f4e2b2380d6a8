/*
 * The device-event socket and the decoding of its messages.
 *
 * The operating system's device-event daemon writes one datagram per event to
 * the abstract local address "/org/kernel/udev/monitor": a run of NUL-terminated
 * "KEY=value" strings, ended early by an empty string. Only one socket can be
 * bound to the address at a time; the main loop's event source holds it from
 * start-up to shutdown, and the list-based event wait binds its own while the
 * main loop's is closed. Under a simulated root the abstract name carries the
 * root's suffix (platform/root.h), so two roots never meet.
 *
 * Main thread only; no lock.
 */
#pragma once

#include "platform/udev_dev.h"

#include <cstddef>

/* Largest message taken; a longer datagram is cut. */
constexpr size_t UDEV_MESSAGE_SIZE = 4096;

/* Makes a close-on-exec local datagram socket bound to the device-event
 * address. The descriptor, or -1 with errno; when bind fails, "bind failed: %s"
 * is logged and the socket closed. Failing socket creation logs
 * "error getting socket: %s". */
int udev_socket_open(void);

/* The wait's own device-event socket: a pointer to it when created and bound,
 * null otherwise (logged as udev_socket_open logs). */
int *setup_udev_socket(void);

/* Closes the wait's socket: 0 when already closed, else close's result. */
int close_udev_socket(void);

/* The value of the first string of message (length bytes) that is key followed
 * at once by "=", or null. An empty string ends the walk; a string runs to its
 * NUL or to the end of the bytes, so the byte at message[length] must be a NUL
 * (the receivers keep one behind what they received). */
const char *get_key_data(const char *key, const char *message, size_t length);

/* The wait code of a device event, from its DEVPATH and EVENT values (prefix
 * comparisons over the table's texts); 35 when no row matches. */
int decode_udev_event(const char *devpath, const char *event);
