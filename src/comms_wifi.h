/*
 * The Wi-Fi transport worker: the framework's state machine (see
 * comms_worker.h) over the Wi-Fi TCP link.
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
int comms_wifi_init(mstr *server_address, mtimer *timers);
