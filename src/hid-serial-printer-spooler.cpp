/*
 * The printer dock's spooler and status (see hid-serial-printer-spooler.h).
 */
#include "src/hid-serial-printer-spooler.h"

namespace {

int printer_present = 0;
int status_reporting = 0;
int status_changed = 0;

int one_or_zero(int value)
{
    return value == 1 ? 1 : 0;
}

} // namespace

int is_charging_monitor_active(void)
{
    return 0;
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
