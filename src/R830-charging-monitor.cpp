/*
 * The printer dock's charging monitor (see R830-charging-monitor.h).
 */
#include "src/R830-charging-monitor.h"

#include "platform/device.h"
#include "platform/power_dev.h"
#include "src/logging.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>

namespace {

std::atomic<int> charging_monitor_active{0};
int printer_power = 0;
int printer_docked = 0;
int charge_enable_prev = -1;
int dock_debounce = 0;
int charge_debounce = 0;

} // namespace

int is_charging_monitor_active(void)
{
    return charging_monitor_active.load();
}

int schedule_charging_monitor(void)
{
    if (!charging_monitor_active.load()) {
        VQX_LOG("%sPRINT: Starting charging monitor.\n");
        charging_monitor_active = 1;
    }
    return 0;
}

int stop_charging_monitor(void)
{
    if (charging_monitor_active.load()) {
        VQX_LOG("%sPRINT: Stopping charging monitor.\n");
        charging_monitor_active = 0;
        printer_power = 0;
    }
    return 0;
}

void reset_status_flags(void)
{
    printer_power = 0;
    printer_docked = 0;
    charge_enable_prev = -1;
    dock_debounce = 0;
    charge_debounce = 0;
}

int is_hid_serial_printer_docked(void)
{
    return printer_docked ? 1 : 0;
}

int R830_prepare_standby(void)
{
    stop_charging_monitor();
    int fd = dev_open(POWER_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int32_t on = 1;
    int r = dev_ioctl(fd, POWER_IOC_HOST_CHARGING, &on);
    dev_close(fd);
    return r < 0 ? -2 : 0;
}
