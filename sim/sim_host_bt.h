/*
 * The host's side of the simulated terminal's Bluetooth link: a host program
 * connects as a device (a Bluetooth address of its choice) to a channel of
 * the stand-in adapter, <root>/host/rfcomm-N.
 *
 * On channel 1 (serial port) the host's bytes go as they are. With the phone
 * accessory protocol (channel 14) the simulated phone runs its handshake with
 * the terminal first, then carries the host's bytes as the External Accessory
 * session's data both ways: iAP1 (identification, authentication of the
 * terminal's co-processor, the session; a terminal that offers iAP2 first is
 * answered as a phone without iAP2 answers it) or iAP2 (link, authentication,
 * identification, the session). The descriptor handed out is then the host's
 * end of a local stream whose other end a bridge thread serves; closing it
 * (host_close_bluetooth) ends the link.
 *
 * For host tools and tests; the bridge is a thread of the caller's process.
 */
#pragma once

#include <string>

/* The default address a host connects with. */
constexpr const char kHostBtAddress[] = "02:00:00:00:00:01";

/* Whether path names a channel of a simulated terminal (ROOT/host/rfcomm-N, a
 * socket). */
bool host_is_bluetooth_path(const std::string &path);

/* Connects to the channel at path as the device address; iap 0 carries bytes
 * as they are, 1 runs iAP1 first, 2 iAP2. The descriptor, or -1 with the reason in
 * *why. On the serial channel of a terminal paired with another device the
 * terminal's refusal (the link closed before its greeting) is waited for
 * (timeout_ms at most) and named in *why. */
int host_open_bluetooth(const std::string &path, const std::string &address, int iap,
                        int timeout_ms, std::string *why);

/* Closes a descriptor from host_open_bluetooth (any other is just closed),
 * ending its bridge. */
void host_close_bluetooth(int fd);
