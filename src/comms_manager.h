/*
 * The transport manager: the application's only face of host communications.
 * It starts the message-bus server and one worker per transport, and offers the
 * main thread a polled connect, reads, writes and disconnect on integer link
 * handles (10000 + the transport's position in the transport table).
 *
 * Transports, in handle order: USB serial always, then Bluetooth and Wi-Fi
 * when the device configuration tool lists them. All functions run on the main
 * thread.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct CommsInterface;

constexpr int COMMS_HANDLE_BASE = 10000;

/* Starts (first call) or resets and restarts the transports. 0, or -2 when the
 * timer service, the bus or a transport's proxy cannot be made (logged). */
int comms_init(void);

/* One polling pass: 2 with *handle set when a transport holds or takes the host
 * link, 1 while one is enabled and waiting, -2 when none is. */
int comms_connect(int *handle);

/* 1 when received data waits (waiting up to timeout_ms), 0 when none came but
 * the link is still active, -1 when it is not or the handle is unknown. A
 * negative timeout_ms waits without a limit. Once console_abort is set (a stop
 * signal) the wait ends within 100 ms as if nothing came. The wait also ends,
 * with 0, when the host leaves the link while the link stays
 * (comms_host_departures counts it). */
int comms_read_check(int handle, int timeout_ms);

/* How many hosts have left the link of the handle while the link stayed (a
 * host that closed its end of the serial port), each counted once every byte
 * it sent has been read: a reader that notes the count when a host's command
 * arrives knows, when it changes, that nothing more comes from that host and
 * that what follows is another's. 0 for an unknown handle. */
uint32_t comms_host_departures(int handle);

/* Takes up to size received bytes: their count, or -1 when nothing waited or
 * the handle is unknown. */
int comms_read(int handle, uint8_t *buffer, size_t size);

/* 1 while the transport's last reported state is active, else 0. */
int comms_write_check(int handle);

/* Writes the bytes to the host through the transport's worker: length once the
 * worker has written them all; -1 when the handle is unknown, the bus refused
 * them or the worker could not write them all (the host stopped reading, the
 * link went down) -- the block may then have left in part. errno is set on
 * -1: EBADF for an unknown handle, EINVAL for bad arguments, EIO when the
 * block did not leave whole. */
int comms_write(int handle, const uint8_t *data, size_t length);

/* Disconnects the transport of the handle (-1: every transport). 0, or -1 when
 * there is no such transport. */
int comms_disconnect(int handle);

/* Stops every transport (their workers go on and can be started again). 0. */
int comms_end(void);

/* For the end of the process: stops every transport as comms_end does, then
 * stops their workers' threads and waits for them, so that nothing of host
 * communications runs while the process tears down devices and logs. The
 * transports cannot be used again. 0. (The first comms_init also arranges
 * for the threads to be stopped at exit.) */
int comms_close(void);

/* Waits until every transport answers with a state from 1 to 8, at most
 * comms_reinit_timeout_ms; then logs the transports that did not and goes on.
 * 0 when all answered, -1 after the bound. */
int comms_wait_reinit(void);
extern std::atomic<int> comms_reinit_timeout_ms;

/* The pairing and configuration key handler, called while the key (Enter, or
 * the comms key Down with timings of its own) is held: released before its
 * hold time, or held past the release window, it cancels configuring; released
 * within the window, every configurable transport is configured (the Wi-Fi
 * transport shows its configuration text, and Enter while it is shown
 * restarts it). Main thread; returns when configuring has ended. */
void comms_menu(int key_code);

/* The key loop while the transport is unconfigured or configuring: keys go to
 * the transport on the key channel as {code, 1} and {code, 0}, the idle
 * handling runs between them; it ends when the transport leaves configuring,
 * another transport takes the host or the idle handling asks to stop, and
 * then restarts the sleep timer. */
void comms_handle_configuring(CommsInterface *record);

/* For tests: appends a transport whose worker and proxy were made elsewhere
 * after the present ones (its handle is 10000 + its position). 0, or -1. */
int comms_attach_transport(const CommsInterface *record);

/* Drops the data the transport has received so far. */
void comms_flush(CommsInterface *record);

/* The last reported state of link type 1 (Bluetooth), 2 (USB serial) or
 * 3 (Wi-Fi); 9 before any report, 0 for any other type. */
uint8_t comms_status(int link_type);

/* Stores the state of a link type (1 to 3) as its worker's report does, and
 * the Bluetooth link-connected flag: for a simulated terminal that has no
 * worker of that kind, and for tests. */
void comms_status_set(int link_type, uint8_t state);
void comms_bt_connected_set(int connected);

/* The Bluetooth state as a display level: 1 unconfigured or configuring,
 * 2 idle, 3 disconnected, 4 connected, pending or active, else 0. */
int bluetooth_status(void);

/* The Bluetooth link-connected flag. */
int comms_bt_connected(void);

/* Always 1. */
int comms_type(void);

/* Does nothing; 0. */
int update_comms_state(void);

/* 1 when the device configuration tool ("tavix-conf --show") lists the
 * feature with a value other than empty or "N/A", else 0. */
int tavixConfHas(const char *feature);

/* ---- The unsolicited link status report ---- */

constexpr int COMMS_STATUS_REPORT_MIN_MS = 250;
constexpr int COMMS_STATUS_REPORT_MAX_MS = 10000;
constexpr int COMMS_STATUS_REPORT_SIZE = 13;

/* The first report comes this long after the first comms_init (5000 ms;
 * tests shorten it). */
extern std::atomic<uint32_t> comms_status_report_first_ms;

/* The period used for a configured one: 0 stays 0 (no report); others are
 * brought within 250 to 10000 ms (logged). */
int comms_status_report_period(int configured);

/* The 13-byte report block: 01 40 09 E6 05 DF AD 06 01 vv 90 00 LRC, vv 01 when
 * no other transport is active, else 00. */
void comms_status_report_frame(int other_active, uint8_t *frame);
