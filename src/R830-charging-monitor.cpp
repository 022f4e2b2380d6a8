/*
 * The printer dock's charging monitor (see R830-charging-monitor.h).
 *
 * Threads: the private timer thread only queues polls; the command worker runs
 * them; the main thread and the spooler's timer thread start, stop and reset.
 * A poll acts on the dock's answer (flags, printer line, host charging) under
 * act_lock and only while the monitor is active; stopping and resetting take
 * the same lock. So once a stop has returned no poll acts any more, also one
 * that was waiting for the dock then, and what the stopper does next (host
 * charging on before standby, the dock's state cleared on undocking) stays.
 */
#include "src/R830-charging-monitor.h"

#include "core/mcmd.h"
#include "core/mtimer.h"
#include "platform/device.h"
#include "platform/hid_dev.h"
#include "platform/power_dev.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/logging.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>

namespace {

constexpr uint32_t kPollMs = 100;
constexpr uint32_t kWorkerJobs = 500;
/* Consecutive answers with a printer before it counts as docked / powered. */
constexpr int kDockedAfter = 5;
constexpr int kPoweredAfter = 20;

/* The dock's report bytes. */
constexpr uint8_t kStatusRequest = 0x80;
constexpr int kPrinterByte = 10;
constexpr uint8_t kPrinterAttached = 0x04;
constexpr uint8_t kPrinterControl = 0x08;
constexpr int kSetByte = 11;
constexpr int kClearByte = 12;
constexpr uint8_t kPrinterLine = 0x08;

std::atomic<int> charging_monitor_active{0};
std::atomic<int> printer_enabled{0};
std::atomic<int> printer_docked{0};
std::atomic<int> printer_power{0};
std::atomic<int> dock_debounce{0};
std::atomic<int> charge_debounce{0};
/* The last host-charging state the polls set (0 until one switches it on). */
std::atomic<int> charge_enable_prev{0};

/* The dock, open only during a poll (worker thread). */
vqx_hid *dock = nullptr;

/* Guards the worker and timer pointers and the timer handle. */
std::mutex state_lock;
mcmd *worker = nullptr;
mtimer *timer = nullptr;
mtimer_handle tick_handle = MTIMER_HANDLE_IDLE;

/* A poll's acting, stopping and resetting exclude each other. */
std::mutex act_lock;

/* The charger status word of the power record; -1 when it cannot be read. */
int charger_status(void)
{
    int fd = dev_open(POWER_DEVICE, O_RDONLY);
    if (fd < 0) {
        VQX_LOG("%sPRINT: Get_Battery_ChargeStatus Failed to open power device. Error: %s\n",
                strerror(errno));
        return -1;
    }
    power_record record = {};
    int r = dev_ioctl(fd, POWER_IOC_READ_RECORD, &record);
    int err = errno;
    dev_close(fd);
    if (r < 0) {
        VQX_LOG("%sPRINT: Get_Battery_ChargeStatus status ioctl failed. Error: %s\n",
                strerror(err));
        return -1;
    }
    return (int32_t)record.charger_status;
}

/* A count that stops once it has passed every threshold. */
void count_up(std::atomic<int> &count)
{
    if (count.load() <= kPoweredAfter)
        count++;
}

void clear_dock_state(void)
{
    printer_power = 0;
    printer_docked = 0;
    dock_debounce = 0;
    charge_debounce = 0;
}

/* A poll that cannot talk to the dock: its state is cleared and host charging
 * pulsed off, on, off (act_lock held). */
void dock_lost(void)
{
    clear_dock_state();
    printer_enabled = 0;
    charge_enable_prev = 0;
    set_host_charging(0);
    set_host_charging(1);
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
    set_host_charging(0);
}

/* Asks the dock for its status into answer: true when it answered in full. */
bool ask_dock(uint8_t *answer)
{
    uint8_t request[DOCK_REPORT_BYTES] = {kStatusRequest};
    if (vqx_hid_write(dock, request, sizeof request) < 0) {
        VQX_LOG("%sPRINT: Unable to write() (2). Error - %ls\n", vqx_hid_error(dock));
        return false;
    }
    int n = vqx_hid_read_timeout(dock, answer, DOCK_REPORT_BYTES, DOCK_ANSWER_MS);
    if (n < 0) {
        VQX_LOG("%sPRINT: Unable to read(). Error - %ls\n", vqx_hid_error(dock));
        return false;
    }
    if (n == 0) {
        VQX_LOG("%sPRINT: Unable to read(). Error - no answer in %d ms\n", DOCK_ANSWER_MS);
        return false;
    }
    /* Only byte 10 means something in the answer; the other bytes are the
     * dock firmware's own. */
    if (n != DOCK_REPORT_BYTES) {
        VQX_LOG("%sPRINT: Unable to read(). Error - a garbled answer of %d bytes\n", n);
        return false;
    }
    return true;
}

/* Acts on the dock's answer: the debounced flags, the printer line and host
 * charging (act_lock held). */
void follow_dock(const uint8_t *answer)
{
    int wanted, compared;
    if (answer[kPrinterByte] & kPrinterAttached) {
        if (!printer_enabled.load())
            enable_hid_Printer(1);
        count_up(dock_debounce);
        count_up(charge_debounce);
        printer_docked = dock_debounce.load() >= kDockedAfter;
        printer_power = charge_debounce.load() >= kPoweredAfter;
        wanted = 1;
        compared = printer_power.load();
    } else {
        if (printer_enabled.load())
            enable_hid_Printer(0);
        clear_dock_state();
        wanted = 0;
        compared = 0;
    }
    if (compared != charge_enable_prev.load()) {
        set_host_charging(wanted);
        charge_enable_prev = compared;
        set_printer_status_change_flag(1);
    }
}

/* One poll (worker thread). */
void charging_monitor(void *)
{
    if (printer_power.load()) {
        int status = charger_status();
        if (status < 0)
            VQX_LOG("%sPRINT: Is_PMIC_Charging() - Error: Could npt read battery status.\n");
        else if (status != 0)
            return; /* charging: the dock is left alone */
    }
    if (printer_device_lock() != 0)
        return;
    if (!charging_monitor_active.load()) {
        printer_device_unlock();
        return;
    }
    dock = vqx_hid_open(DOCK_VENDOR, DOCK_PRODUCT_ID);
    uint8_t answer[DOCK_REPORT_BYTES] = {};
    bool answered = false;
    if (dock == nullptr) {
        printf("unable to open HID device\n");
        VQX_LOG("%sPRINT: Failed to initialize HID device.\n");
    } else {
        answered = ask_dock(answer);
    }
    {
        /* Stopped while the dock was asked: the stop stands. */
        std::lock_guard<std::mutex> g(act_lock);
        if (charging_monitor_active.load() && answered)
            follow_dock(answer);
        else if (charging_monitor_active.load())
            dock_lost();
    }
    vqx_hid_close(dock);
    dock = nullptr;
    printer_device_unlock();
}

/* The timer's tick: one poll queued unless one is queued or running. */
void charge_monitor_callback(mtimer *, mtimer_handle *, void *)
{
    std::lock_guard<std::mutex> g(state_lock);
    if (worker != nullptr && mcmd_busy(worker) == 0)
        mcmd_execute(worker, charging_monitor, nullptr);
}

} // namespace

int init_charging_monitor(void)
{
    VQX_LOG("%sPRINT: Initialising Charging monitor.\n");
    std::lock_guard<std::mutex> g(state_lock);
    if (worker == nullptr)
        worker = mcmd_new(kWorkerJobs, 0, 0);
    if (worker == nullptr) {
        VQX_LOG("%sPRINT: Failed to create command queue.\n");
        return -1;
    }
    if (timer == nullptr)
        timer = mtimer_new();
    if (timer == nullptr) {
        VQX_LOG("%sPRINT: Failed to create charging monitor timer.\n");
        mcmd_terminate(worker);
        mcmd_delete(&worker);
        return -2;
    }
    return 0;
}

int is_charging_monitor_active(void)
{
    return charging_monitor_active.load() ? 1 : 0;
}

int schedule_charging_monitor(void)
{
    std::lock_guard<std::mutex> g(state_lock);
    if (charging_monitor_active.load())
        return 0;
    if (timer != nullptr) {
        VQX_LOG("%sPRINT: Starting charging monitor.\n");
        if (mtimer_schedule(timer, &tick_handle, kPollMs, kPollMs, charge_monitor_callback,
                            nullptr) != 0) {
            VQX_LOG("%sPRINT: Failed to start periodic timer");
            return -1;
        }
    }
    charging_monitor_active = 1;
    return 0;
}

int stop_charging_monitor(void)
{
    std::lock_guard<std::mutex> g(state_lock);
    if (charging_monitor_active.load()) {
        if (timer != nullptr)
            mtimer_cancel(timer, &tick_handle);
        VQX_LOG("%sPRINT: Stopping charging monitor.\n");
        std::lock_guard<std::mutex> a(act_lock);
        charging_monitor_active = 0;
        printer_power = 0;
    }
    return 0;
}

void reset_status_flags(void)
{
    std::lock_guard<std::mutex> g(act_lock);
    clear_dock_state();
    charge_enable_prev = 0;
    /* A dock attached again starts with its printer line off: the next poll
     * that finds the printer switches it on. */
    printer_enabled = 0;
}

int is_hid_serial_printer_docked(void)
{
    return printer_docked.load() ? 1 : 0;
}

int R830_prepare_standby(void)
{
    stop_charging_monitor();
    return set_host_charging(1);
}

int R830_resume_from_standby(void)
{
    return schedule_charging_monitor();
}

void cleanup_charging_monitor(void)
{
    stop_charging_monitor();
    std::unique_lock<std::mutex> g(state_lock);
    mcmd *ending = worker;
    mtimer *ending_timer = timer;
    worker = nullptr;
    timer = nullptr;
    tick_handle = MTIMER_HANDLE_IDLE;
    g.unlock();
    /* Without the lock: a tick that waits for it must be able to finish. */
    if (ending_timer != nullptr)
        mtimer_delete(&ending_timer);
    if (ending != nullptr) {
        mcmd_terminate(ending);
        mcmd_delete(&ending);
    }
}

int set_host_charging(int on)
{
    int fd = dev_open(POWER_DEVICE, O_RDWR);
    if (fd < 0) {
        VQX_LOG("%sPRINT: Error opening power supply device. Error - %s\n", strerror(errno));
        return -1;
    }
    int32_t value = on ? 1 : 0;
    int r = dev_ioctl(fd, POWER_IOC_HOST_CHARGING, &value);
    int err = errno;
    dev_close(fd);
    if (r < 0) {
        VQX_LOG("%sPRINT: Failed to set host charging . %s\n", strerror(err));
        return -2;
    }
    return 0;
}

int enable_hid_Printer(int on)
{
    if (dock != nullptr) {
        uint8_t report[DOCK_REPORT_BYTES] = {kPrinterControl};
        report[on ? kSetByte : kClearByte] = kPrinterLine;
        if (vqx_hid_write(dock, report, sizeof report) < 0) {
            VQX_LOG("%sPRINT: Unable to write(). Failed to set/clear nGEBE_RESET.\n");
            return -1;
        }
        printer_enabled = on ? 1 : 0;
    }
    return 0;
}
