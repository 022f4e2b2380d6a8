/*
 * The Bluetooth transport worker (see comms_bluetooth.h).
 */
#include "src/comms_bluetooth.h"

#include "src/comms_worker.h"

char bluetooth_name[256] = "";
int use_iAP_connection_state = 0;

namespace {

/* No state has a handler yet. */
const CommsHandlerTable theHandlers = {};
const CommsWorkerType bluetooth_type = {
    COMMS_BLUETOOTH_BASE, COMMS_BLUETOOTH_STATUS, 1, &theHandlers, nullptr, nullptr, nullptr,
};

} // namespace

int comms_bluetooth_init(mstr *server_address, mtimer *timers)
{
    return comms_worker_new(&bluetooth_type, server_address, timers, COMMS_UNAVAILABLE);
}

int bluetooth_get_name(mstr *name)
{
    return mstr_strcpy(name, bluetooth_name);
}
