/*
 * The printer dock's spooler and status (see hid-serial-printer-spooler.h).
 */
#include "src/hid-serial-printer-spooler.h"

#include "src/R830-charging-monitor.h"
#include "src/logging.h"
#include "platform/root.h"

#include <unistd.h>

namespace {

int printer_present = 0;
int status_reporting = 0;
int status_changed = 0;
int handlers_init = 0;

int one_or_zero(int value)
{
    return value == 1 ? 1 : 0;
}

} // namespace

int has_hid_serial_printer(void)
{
    return vqx_access("/dev/hid-serial-printer", F_OK) == 0 ? 1 : 0;
}

void set_printer_presence(int value)
{
    printer_present = one_or_zero(value);
}

void set_printer_status_reporting(int value)
{
    status_reporting = one_or_zero(value);
}

void set_printer_status_change_flag(int value)
{
    status_changed = one_or_zero(value);
}

int printer_status_reporting(void)
{
    return status_reporting;
}

int printer_status_available(void)
{
    return status_changed;
}

uint8_t get_printer_status(void)
{
    return printer_present ? PRINTER_PRESENT : 0;
}

int init_hid_serial_printer_handlers(void)
{
    if (!handlers_init && !is_charging_monitor_active() && schedule_charging_monitor() != 0)
        VQX_LOG("%sFailed to start charging monitor.\n");
    handlers_init = 1;
    return 0;
}

int get_hid_serial_printer_handlers_init_status(void)
{
    return handlers_init;
}
