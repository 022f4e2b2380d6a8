/*
 * The printer dock's spooler and status (see hid-serial-printer-spooler.h).
 *
 * The spool is a ring of PRINTER_SPOOL_ROWS rows of 48 bytes, allocated on the
 * first push: `first` is the oldest row, `rows` the count. A whole queue is
 * printed within one timer callback, so the timer thread is busy that long.
 */
#include "src/hid-serial-printer-spooler.h"

#include "core/mtimer.h"
#include "platform/hid_dev.h"
#include "platform/root.h"
#include "src/R830-charging-monitor.h"
#include "src/logging.h"
#include "src/printer-test.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

std::atomic<void (*)(const char *step)> printer_spooler_step{nullptr};

namespace {

constexpr uint32_t kFeedMs = 100;

std::atomic<int> handlers_init{0};
std::atomic<int> printer_present{0};
std::atomic<int> printer_spooler_active{0};
std::atomic<int> status_reporting{0};
std::atomic<int> printer_status_changed{0};
std::atomic<int> printer_error{0};
/* Feed flags (timer thread): a job is printing; the printer's absence or its
 * lack of paper was reported already. */
bool print_started = false;
bool not_powered_reported = false;
bool paper_out_reported = false;

/* The spool (buffer lock). */
std::unique_ptr<uint8_t[]> printer_buffer;
int first = 0;
int rows = 0;

/* An error-checking mutex made once; `made` tells whether it was. */
struct CheckedLock {
    pthread_mutex_t mutex;
    std::atomic<bool> made{false};
    const char *name;
};
CheckedLock buffer_lock{{}, {}, "buffer"};
CheckedLock device_lock{{}, {}, "device"};

/* Guards the timer manager and its handle. */
std::mutex timer_state;
mtimer *spooler_timer = nullptr;
mtimer_handle printer_spooler_timer_id = MTIMER_HANDLE_IDLE;

int one_or_zero(int value)
{
    return value == 1 ? 1 : 0;
}

/* Guards the making of the two locks. */
std::mutex making;

/* Makes the lock unless it was made: at the set-up, or at its first use (the
 * spool is cleared at every connection, dock or not). */
void make_lock(CheckedLock &l)
{
    std::lock_guard<std::mutex> g(making);
    if (l.made.load())
        return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    int err = pthread_mutex_init(&l.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0)
        VQX_LOG("%sPRINT_SPOOLER: \n Printer %s lock init failed. Error - %s.\n", l.name,
                strerror(err));
    else
        l.made = true;
}

int take(CheckedLock &l)
{
    make_lock(l);
    int err = l.made.load() ? pthread_mutex_lock(&l.mutex) : EINVAL;
    if (err == 0)
        return 0;
    VQX_LOG("%sPRINT_SPOOLER: \n Printer %s lock failed. Error - %s.\n", l.name, strerror(err));
    return -1;
}

int give(CheckedLock &l)
{
    int err = l.made.load() ? pthread_mutex_unlock(&l.mutex) : EINVAL;
    if (err == 0)
        return 0;
    VQX_LOG("%sPRINT_SPOOLER: \n Printer %s unlock failed. Error - %s.\n", l.name,
            strerror(err));
    return -1;
}

/* Copies the oldest row into row: false when the spool is empty or cannot be
 * locked. */
bool first_row(uint8_t *row)
{
    if (printer_buffer_lock() != 0) {
        VQX_LOG("%sPRINT_SPOOLER: Failed to get data. Iterator failed. \n");
        return false;
    }
    bool found = rows > 0;
    if (found)
        memcpy(row, &printer_buffer[(size_t)first * PRINTER_SPOOL_ROW_BYTES],
               PRINTER_SPOOL_ROW_BYTES);
    else
        VQX_LOG("%sPRINT_SPOOLER: Buffer Empty. Failed to get data.\n");
    printer_buffer_unlock();
    return found;
}

void erase_first_row(void)
{
    if (printer_buffer_lock() != 0) {
        VQX_LOG("%sPRINT_SPOOLER: Failed to erase entry from printer buffer. \n");
        return;
    }
    if (rows > 0) {
        first = (first + 1) % PRINTER_SPOOL_ROWS;
        rows--;
    }
    printer_buffer_unlock();
}

/* The end of a feed that used the printer: device released, lock given back,
 * the charging monitor running again. */
void end_feed(void)
{
    sync();
    release_serial_printer();
    printer_device_unlock();
    schedule_charging_monitor();
}

/* A feed that could not start (no device, no paper): the spool stays for the
 * next tick; the error is reported once. */
int feed_postponed(void)
{
    if (printer_error.exchange(4) == 0)
        set_printer_status_change_flag(1);
    return 1;
}

/* Feeds the whole spool to the printer (timer thread): 0 printed or nothing
 * to print, 1 not printed now. */
int feed_printer(void)
{
    if (printer_buffer_empty())
        return 0;
    if (!is_hid_serial_printer_docked()) {
        if (!not_powered_reported) {
            VQX_LOG("%sPRINT_SPOOLER: Failed to print. Printer not powered. Procrastinating the "
                    "print. \n");
            not_powered_reported = true;
            set_printer_status_change_flag(1);
        }
        return 1;
    }
    not_powered_reported = false;
    stop_charging_monitor();
    printer_device_lock();
    if (hid_serial_printer_init() != 0) {
        VQX_LOG("%sPRINT_SPOOLER: Failed to initialize printer.\n");
        printer_device_unlock();
        schedule_charging_monitor();
        printer_error = 4;
        return 1;
    }
    int paper = hid_printer_paper();
    if (paper == PAPER_OUT) {
        if (!paper_out_reported)
            VQX_LOG("%sPRINT_SPOOLER: Failed to print. Paper out. Procrastinating the print.\n");
        paper_out_reported = true;
        end_feed();
        return feed_postponed();
    }
    paper_out_reported = false;
    if (!print_started) {
        print_started = true;
        set_printer_status_change_flag(1);
    }
    /* A printer that does not answer the paper question is fed all the
     * same: only an answer of "paper out" keeps the rows waiting. */
    uint8_t row[PRINTER_SPOOL_ROW_BYTES];
    while (!printer_buffer_empty()) {
        if (!first_row(row)) {
            VQX_LOG("%sPRINT_SPOOLER: Failed to print. Printer buffer read failed.\n");
            break;
        }
        if (hid_serial_printer_print_data(row, sizeof row) != 0) {
            VQX_LOG("%sPRINT_SPOOLER: Failed to print. Printer fail.\n");
            break;
        }
        erase_first_row();
    }
    print_started = false;
    if (printer_buffer_empty()) {
        VQX_LOG("%sPRINT_SPOOLER: Print completed.\n");
        printer_error = 0;
        end_feed();
        return 0;
    }
    clear_spool_buffer();
    set_printer_status_change_flag(1);
    printer_error = 4;
    end_feed();
    return 1;
}

void spooler_step_reached(const char *step)
{
    if (auto hook = printer_spooler_step.load())
        hook(step);
}

/* The 100 ms tick (timer thread). The spooler stops itself under the timer
 * state lock, under which a start also decides whether the spooler runs, so
 * rows pushed and started meanwhile are never left behind: either this tick
 * sees them, or their start comes after the stop and starts it again. */
void printer_spooler_callback(mtimer *manager, mtimer_handle *handle, void *)
{
    if (!printer_buffer_empty()) {
        feed_printer();
        return;
    }
    spooler_step_reached("idle");
    std::lock_guard<std::mutex> g(timer_state);
    if (!printer_buffer_empty())
        return; /* the next tick feeds them */
    spooler_step_reached("stopping");
    set_printer_status_change_flag(1);
    VQX_LOG("%sPRINT_SPOOLER: stoping printer spooler.\n");
    mtimer_cancel(manager, handle);
    printer_spooler_active = 0;
}

} // namespace

int has_hid_serial_printer(void)
{
    return vqx_access("/dev/hid-serial-printer", F_OK) == 0 ? 1 : 0;
}

int is_printer_present(void)
{
    return has_hid_serial_printer();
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
    printer_status_changed = one_or_zero(value);
}

int printer_status_reporting(void)
{
    return status_reporting.load();
}

int printer_status_available(void)
{
    return printer_status_changed.load();
}

uint8_t get_printer_status(void)
{
    uint8_t status = 0;
    if (is_hid_serial_printer_docked())
        status |= PRINTER_DOCKED;
    if (printer_present.load())
        status |= PRINTER_PRESENT;
    if (printer_spooler_active.load())
        status |= PRINTER_SPOOLING;
    const uint8_t ready = PRINTER_DOCKED | PRINTER_PRESENT | PRINTER_SPOOLING;
    if ((status & ready) == ready)
        status |= PRINTER_READY;
    if (printer_error.load() != 0)
        status |= PRINTER_ERROR;
    return status;
}

int init_hid_serial_printer_handlers(void)
{
    make_lock(buffer_lock);
    make_lock(device_lock);
    if (init_charging_monitor() != 0)
        VQX_LOG("%sFailed to initialise charging monitor.\n");
    if (!is_charging_monitor_active() && schedule_charging_monitor() != 0)
        VQX_LOG("%sFailed to start charging monitor.\n");
    {
        std::lock_guard<std::mutex> g(timer_state);
        if (spooler_timer == nullptr) {
            spooler_timer = mtimer_new();
            if (spooler_timer == nullptr) {
                VQX_LOG("%sPRINT_SPOOLER: Failed to create printer spooler timer.\n");
                VQX_LOG("%sFailed to initialise printer spooler.\n");
            }
        }
    }
    int result = 0;
    if (vqx_hid_init() != 0) {
        VQX_LOG("%sFailed to initialize HID interface.\n");
        result = -1;
    }
    handlers_init = 1;
    return result;
}

int get_hid_serial_printer_handlers_init_status(void)
{
    return handlers_init.load();
}

int printer_buffer_push(const uint8_t *data, size_t count)
{
    if (count == 0)
        return 0;
    size_t needed = (count + PRINTER_SPOOL_ROW_BYTES - 1) / PRINTER_SPOOL_ROW_BYTES;
    if (printer_buffer_lock() != 0)
        return -1;
    if (!printer_buffer)
        printer_buffer = std::make_unique<uint8_t[]>((size_t)PRINTER_SPOOL_ROWS *
                                                     PRINTER_SPOOL_ROW_BYTES);
    if (needed > (size_t)(PRINTER_SPOOL_ROWS - rows)) {
        printer_buffer_unlock();
        VQX_LOG("%sPRINT_SPOOLER: Printer buffer full. Cannot buffer.\n");
        return 1;
    }
    for (size_t done = 0; done < count; done += PRINTER_SPOOL_ROW_BYTES) {
        uint8_t *row = &printer_buffer[(size_t)((first + rows) % PRINTER_SPOOL_ROWS) *
                                       PRINTER_SPOOL_ROW_BYTES];
        size_t n = std::min<size_t>(PRINTER_SPOOL_ROW_BYTES, count - done);
        memcpy(row, data + done, n);
        memset(row + n, 0, PRINTER_SPOOL_ROW_BYTES - n);
        rows++;
    }
    printer_buffer_unlock();
    return 0;
}

int clear_spool_buffer(void)
{
    if (printer_buffer_lock() != 0)
        return -1;
    first = 0;
    rows = 0;
    printer_buffer_unlock();
    return 0;
}

int printer_buffer_rows(void)
{
    if (printer_buffer_lock() != 0)
        return 0;
    int n = rows;
    printer_buffer_unlock();
    return n;
}

int printer_buffer_empty(void)
{
    return printer_buffer_rows() == 0 ? 1 : 0;
}

int printer_buffer_full(void)
{
    return printer_buffer_rows() == PRINTER_SPOOL_ROWS ? 1 : 0;
}

int printer_buffer_lock(void)
{
    return take(buffer_lock);
}

int printer_buffer_unlock(void)
{
    return give(buffer_lock);
}

int printer_device_lock(void)
{
    return take(device_lock);
}

int printer_device_unlock(void)
{
    return give(device_lock);
}

int schedule_printer_spooler(void)
{
    spooler_step_reached("starting");
    std::lock_guard<std::mutex> g(timer_state);
    if (printer_spooler_active.load())
        return 0; /* running: its next tick sees what was queued */
    if (spooler_timer == nullptr ||
        mtimer_schedule(spooler_timer, &printer_spooler_timer_id, kFeedMs, kFeedMs,
                        printer_spooler_callback, nullptr) != 0) {
        VQX_LOG("%sPRINT_SPOOLER: Failed to start printer spooler timer");
        if (spooler_timer != nullptr)
            mtimer_delete(&spooler_timer);
        printer_spooler_timer_id = MTIMER_HANDLE_IDLE;
        return -1;
    }
    printer_spooler_active = 1;
    return 0;
}

int is_printer_spooler_active(void)
{
    return printer_spooler_active.load() ? 1 : 0;
}

void cleanup_printer_spooler(void)
{
    std::unique_lock<std::mutex> g(timer_state);
    mtimer *ending = spooler_timer;
    spooler_timer = nullptr;
    printer_spooler_timer_id = MTIMER_HANDLE_IDLE;
    g.unlock();
    if (ending != nullptr)
        mtimer_delete(&ending);
    printer_spooler_active = 0;
}

void close_hid_serial_printer(void)
{
    if (handlers_init.load())
        vqx_hid_exit();
}
