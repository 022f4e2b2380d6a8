/*
 * The printer dock (see hid-serial-printer-spooler.h).
 */
#include "src/hid-serial-printer-spooler.h"

int is_charging_monitor_active(void)
{
    return 0;
}
