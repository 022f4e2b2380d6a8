/*
 * Idle-time event handling (see idle-events.h).
 */
#include "src/idle-events.h"

#include "core/tavix-system.h"
#include "core/timestamp.h"
#include "platform/keypad_dev.h"
#include "src/Retail_API.h"
#include "src/battery.h"
#include "src/comms_manager.h"
#include "src/console.h"
#include "src/events.h"
#include "src/R830-charging-monitor.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/idle-screen.h"
#include "src/installer.h"
#include "src/logging.h"
#include "src/security_check.h"
#include "src/sleep_timer.h"
#include "src/startup.h"
#include "src/tlv.h"
#include "src/usb.h"
#include "src/utils.h"

#include "src/leds.h"

#include <algorithm>
#include <unistd.h>

PowerButtonState powerButtonState;
int low_battery_threshold = 5;
int low_battery_ledlevel = 4;
std::atomic<int> idle_battery_critical_show_ms{10000};

namespace {

constexpr int kPowerKeyMaxSuspendMs = 10000;
constexpr int kCriticalBatteryPercent = 1;
constexpr int kMenuStepMs = 10;
constexpr const char kDefaultMenuText[] = "Shutdown? (Cnl/Ent)";
constexpr const char kBatteryCriticalImage[] = "/home/zazu-zavu/battery-critical.bmp";
constexpr int kDarkWaitStepMs = 100;

int64_t last_wake = -1;
int low_battery_flag = 0;
int prev_event = 0;

int64_t ms_since(int64_t then)
{
    return (timestamp_get() - then) / 1000000;
}

void restart_sleep_timer()
{
    sleep_timer_start((unsigned)idle_sleep_timeout * 1000u);
}

/* Devices without a display show a low battery on LED 6. */
void keep_low_battery_led()
{
    if (Environment.display_present)
        return;
    int percent = Get_Battery_Percentage();
    if (percent <= low_battery_threshold) {
        led_on(6, low_battery_ledlevel & 0xFF);
        low_battery_flag = 1;
    } else if (low_battery_flag) {
        led_off(6);
        low_battery_flag = 0;
    }
}

void run_msd(const char *action)
{
    tavix_system("/usr/bin/tavix-msd", "tavix-msd", action, (char *)nullptr);
}

/* The log and updates go through the mass-storage volume only in
 * mass-storage mode (0) with the export enabled. */
bool msd_export_mode(int usb_mode)
{
    return usb_mode == 0 && is_msd_export_enabled();
}

void shutdown_menu()
{
    const PowerButtonState &b = powerButtonState;
    stop_idle_screen_display_thread();
    if (b.menu_format.empty() || b.menu_format == "text")
        Display_String(b.menu_text.empty() ? kDefaultMenuText : b.menu_text.c_str());
    else if (b.menu_format == "bitmap")
        Display_Image(b.menu_file.c_str());
    else
        Display_String(kDefaultMenuText);
    if (b.shutdown_menu_timeout_ms > 0) {
        /* The count is nominal: kMenuStepMs per wait. A stop signal ends the
         * menu as its time-out does. */
        for (int count = 0; count < b.shutdown_menu_timeout_ms && !console_abort;
             count += kMenuStepMs) {
            int key = GetKey();
            if (key == KEYCODE_ENTER)
                Power_Down(); /* a refused power-off leaves the menu waiting */
            else if (key != 0)
                break;
            usleep(kMenuStepMs * 1000);
        }
    }
    idle_screen();
}

/* The power key came up: a suspend-length press asks for standby now. */
void power_key_released(int *sleep_now, int *sleep_wanted, int *min_awake, int *code)
{
    PowerButtonState &b = powerButtonState;
    int64_t now = timestamp_get();
    if (b.pressed && (now - last_wake) / 1000000 > IDLE_MIN_AWAKE_MS) {
        int64_t held = (now - b.press_time) / 1000000;
        if (b.shutdown_menu_show_ms != 0 && held > b.shutdown_menu_show_ms) {
            if (Environment.display_present)
                shutdown_menu();
        } else if (held > b.suspend_ms && held < kPowerKeyMaxSuspendMs) {
            *sleep_now = 1;
            *sleep_wanted = 1;
            *min_awake = 0;
            *code = 0;
        }
    }
    b.pressed = 0;
}

/* How a pass goes on after an event. */
enum Next { IdleExit, GoOn, Stop };

Next act(int *code, int *sleep_now, int *sleep_wanted, int *min_awake)
{
    switch (*code) {
    case EVENT_NONE:
        return GoOn;
    case EVENT_USB_POWER_INSERT:
        if (!is_charging_monitor_active() && msd_export_mode(get_default_usb_config())) {
            exportlogfile();
            run_msd("--start");
        }
        return IdleExit;
    case EVENT_USB_POWER_REMOVED:
        if (is_charging_monitor_active()) {
            reset_status_flags();
        } else if (msd_export_mode(get_default_usb_config())) {
            run_msd("--stop");
            remove_trash_folders("/mnt/vfat");
            if (ProcessSoftwareUpdate(1) != 0)
                return Stop; /* a reboot or reset was asked for */
        }
        return IdleExit;
    case EVENT_LOW_BATTERY:
        *sleep_now = *sleep_wanted = 1;
        *min_awake = 0;
        *code = 0;
        return GoOn;
    case EVENT_CLAMSHELL_OPEN:
        return IdleExit;
    case EVENT_CLAMSHELL_CLOSE:
        *sleep_wanted = 1;
        return GoOn;
    case EVENT_POWER_KEY_PRESSED:
        powerButtonState.press_time = timestamp_get();
        powerButtonState.pressed = 1;
        return IdleExit;
    case EVENT_POWER_KEY_RELEASED:
        power_key_released(sleep_now, sleep_wanted, min_awake, code);
        return GoOn;
    case EVENT_SC_INSERTED:
    case EVENT_STRIPE_READ:
        restart_sleep_timer();
        return IdleExit;
    case EVENT_SC_REMOVED:
        restart_sleep_timer();
        ResetTLVPool();
        return IdleExit;
    case EVENT_PRINTER_DOCKED:
        if (prev_event != EVENT_PRINTER_DOCKED) {
            prev_event = EVENT_PRINTER_DOCKED;
            set_printer_presence(1);
            set_printer_status_change_flag(1);
            if (get_hid_serial_printer_handlers_init_status() == 0)
                init_hid_serial_printer_handlers();
            if (!is_charging_monitor_active())
                schedule_charging_monitor();
        }
        return GoOn;
    case EVENT_PRINTER_UNDOCKED:
        if (prev_event != EVENT_PRINTER_UNDOCKED) {
            prev_event = EVENT_PRINTER_UNDOCKED;
            set_printer_presence(0);
            stop_charging_monitor();
            reset_status_flags();
            set_printer_status_change_flag(1);
        }
        return GoOn;
    case EVENT_KEY_WAITING:
        return IdleExit;
    default:
        return GoOn;
    }
}

/* Takes the links down before standby, in the order the idle screen wants. */
void links_down()
{
    if (sleep_comms_icon_default()) {
        Display_Comms_State();
        comms_disconnect(-1);
        if (Environment.display_present)
            stop_idle_screen_display_thread();
        comms_end();
    } else {
        comms_disconnect(-1);
        comms_end();
        Display_Comms_State();
        if (Environment.display_present)
            stop_idle_screen_display_thread();
    }
}

bool battery_critical()
{
    return Get_Battery_Percentage() <= kCriticalBatteryPercent;
}

/* Standby until the device charges or the battery recovers, or a stop
 * signal comes. */
void standby()
{
    bool again;
    do {
        if (has_hid_serial_printer())
            R830_prepare_standby();
        debug_datestamp();
        Power_Standby();
        debug_datestamp();
        again = Get_Battery_ChargeStatus(nullptr) == 0 && battery_critical() &&
                console_abort_wait(1000) == 0;
        if (again)
            flush_events();
    } while (again);
    if (has_hid_serial_printer())
        R830_resume_from_standby();
}

} // namespace

int Handle_IdleEvents(int sleep_now, int *woke)
{
    if (last_wake < 0)
        last_wake = timestamp_get();
    if (woke != nullptr)
        *woke = 0;
    keep_low_battery_led();
    int sleep_wanted = sleep_now;
    int min_awake = IDLE_MIN_AWAKE_MS;
    int code = Events_Check();

    for (;;) {
        if (code < 0) {
            RebootRequested = 1;
            SleepUI(1);
            return 1;
        }
        Next next = act(&code, &sleep_now, &sleep_wanted, &min_awake);
        if (next == Stop)
            return 1;
        /* A stop signal ends every wait of the pass as an event that lights
         * the display does: the caller then acts on the signal. */
        if (next == IdleExit || !sleep_wanted || console_abort) {
            SleepUI(1);
            if (sleep_now)
                log_battery_data();
            return 0;
        }

        /* The sleep attempt. */
        if (Get_Battery_ChargeStatus(nullptr) != 0) {
            SleepUI(1);
            return 0;
        }
        if (code != 0) {
            code = Events_Check(); /* events still pending come first */
            continue;
        }
        if (!sleep_now && Get_ClamshellStatus() != 1) {
            /* Sleep on the lid alone needs the lid to read closed; wait for
             * the next event meanwhile. */
            Events_Wait(kDarkWaitStepMs);
            code = Events_Check();
            continue;
        }
        if (securityCheck_ShouldActivate()) {
            SecurityCheckRequested = 1;
            return 1;
        }
        SleepUI(0);
        int64_t awake = ms_since(last_wake);
        if (awake <= min_awake) {
            /* Dark but not yet allowed to sleep: wait for an event or for the
             * rest of the awake time, in steps, as the clock may be moved. */
            int64_t left = min_awake - awake + 1;
            Events_Wait((int)std::min<int64_t>(left, kDarkWaitStepMs));
            code = Events_Check();
            continue;
        }
        log_battery_data();
        if (!Environment.display_present || Environment.hardware_id == 10)
            led_blink_stop(8);
        if (Environment.display_present && battery_critical()) {
            Display_Image(kBatteryCriticalImage);
            if (console_abort_wait(idle_battery_critical_show_ms.load()) != 0)
                continue; /* no standby: the stop signal's exit above */
        }
        int64_t s = securityCheck_TimeUntilActivation() + 10;
        Set_RTC_Alarm((int)(s / 86400), (int)((s % 86400) / 3600), (int)((s % 3600) / 60),
                      (int)(s % 60));
        if (msd_export_mode(USB_Mode()))
            run_msd("--stop");
        links_down();
        standby();
        if (securityCheck_ShouldActivate()) {
            SecurityCheckRequested = 1;
            return 1;
        }
        last_wake = timestamp_get();
        min_awake = IDLE_MIN_AWAKE_MS;
        Clear_RTC_Alarm();
        comms_wait_reinit();
        comms_init();
        Display_Comms_State();
        if (woke != nullptr)
            *woke = 1;
        log_battery_data();
        code = Events_Check();
    }
}
