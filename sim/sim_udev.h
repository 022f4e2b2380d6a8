/*
 * The simulated device-event daemon: sends one device-event message, a run of
 * NUL-terminated "KEY=value" strings, to the device-event socket of the root
 * this process runs in, as the operating system's daemon does.
 */
#pragma once

#include <string>
#include <vector>

/* Sends the strings as one datagram (each followed by its NUL). 0, or -1 with
 * errno (ECONNREFUSED when nobody listens). */
int sim_udev_send(const std::vector<std::string> &fields);

/* Sends raw bytes as one datagram. */
int sim_udev_send_raw(const std::string &bytes);
