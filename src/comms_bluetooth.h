/*
 * The Bluetooth transport worker: the framework's state machine (see
 * comms_worker.h) over the Bluetooth RFCOMM link (and the iAP links over it).
 *
 * First version of the module: the worker stands on the framework but has no
 * adapter support yet, so it reports itself unavailable and handles no
 * signal. Its handlers run on its own bus-client thread.
 */
#pragma once

#include "core/mstr.h"
#include "core/mtimer.h"

/* Creates the worker on the bus server's 13-character address. 0, or -1 when
 * the address is not a valid string, the timer manager is missing or the
 * worker's bus client cannot be made. */
int comms_bluetooth_init(mstr *server_address, mtimer *timers);

/* The device's Bluetooth name (at most 255 bytes and the NUL); empty until
 * the worker or the configuration names the device. */
extern char bluetooth_name[256];

/* Copies the Bluetooth name into name: 0, or -1 when name is not a valid
 * string or cannot hold it (name unchanged). */
int bluetooth_get_name(mstr *name);

/* Configured (iAP): a connected Bluetooth link counts as connected for the
 * idle screen's choice of content. */
extern int use_iAP_connection_state;
