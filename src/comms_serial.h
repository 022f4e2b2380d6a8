/*
 * The USB serial transport worker: the framework's state machine (see
 * comms_worker.h) over the gadget serial device /dev/ttyGS0 (src/usb.h).
 *
 * The worker never enters states 0 to 3: it starts idle, and the manager
 * enables it (disconnected). A 100 ms tick connects it once the serial device
 * is open and the port is in serial mode: the device is then watched on the
 * worker's bus client. The tick acts only while disconnected, so it stops
 * itself in any other state and entering disconnected arms it again. The host's first bytes make it pending, with the bytes
 * left in the device; while pending only a hang-up or an error is watched for,
 * so that a readable descriptor nobody reads yet does not wake the worker. The
 * manager activates it, and every chunk read from then on goes to B+2.
 *
 * USB cable events (bus channel 200: 1 plugged, 2 pulled) are settled before
 * the device is touched: the device is opened 1000 ms after a plug and closed
 * 500 ms after a pull (the link drops to disconnected first); a later event
 * replaces the settling one. A hang-up or an error on the device moves the
 * worker to disconnected, which reopens the device.
 *
 * A host that closes its end of the port while the cable stays in (bus
 * channel 201, event 1) leaves the link as it is -- the next host process
 * carries on the session -- but while the link is active the worker reads
 * what the device holds and marks the host's leaving after those bytes
 * (comms_worker_host_left), so that a reader never takes the next host's
 * bytes for the rest of the one that left.
 *
 * The worker leaves the serial device alone while the printer dock's charging
 * monitor runs. All handlers run on the worker's bus-client thread.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mstr.h"
#include "core/mtimer.h"

/* Creates the worker on the bus server's 13-character address. 0, or -1 when
 * the address is not a valid string, the timer manager is missing or the
 * worker's bus client cannot be made. */
int comms_serial_init(mstr *server_address, mtimer *timers);

/* The settling times of cable events and the tick, in ms (tests shorten the
 * first two before the worker is made). */
extern std::atomic<uint32_t> comms_serial_connect_settle_ms;    /* 1000 */
extern std::atomic<uint32_t> comms_serial_disconnect_settle_ms; /* 500 */
constexpr uint32_t COMMS_SERIAL_TICK_MS = 100;

/* Whether the cable logic holds the serial device open: set when the worker
 * opens it at its start or once a plugged cable has settled, cleared once a
 * pulled one has. Read by tests that hand the link on from one simulated
 * cable to the next. */
bool comms_serial_port_held(void);
