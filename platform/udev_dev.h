/*
 * The device-event daemon's socket: the daemon writes one datagram per device
 * event, a run of NUL-terminated "KEY=value" strings, to this abstract local
 * address (suffixed under a simulated root, see root.h).
 */
#pragma once

#define UDEV_MONITOR_NAME "/org/kernel/udev/monitor"
