/*
 * The Wi-Fi transport worker (see comms_wifi.h).
 */
#include "src/comms_wifi.h"

#include "src/comms_worker.h"

namespace {

/* No state has a handler yet. */
const CommsHandlerTable theHandlers = {};
const CommsWorkerType wifi_type = {
    COMMS_WIFI_BASE, COMMS_WIFI_STATUS, 1, &theHandlers, nullptr, nullptr, nullptr,
};

} // namespace

int comms_wifi_init(mstr *server_address, mtimer *timers)
{
    return comms_worker_new(&wifi_type, server_address, timers, COMMS_UNAVAILABLE);
}
