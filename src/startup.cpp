/*
 * The process: start-up, the outer loop with the connect wait and the
 * session, and shutdown (see startup.h).
 */
#include "src/startup.h"

/* Before the keypad header: <linux/input.h> defines KEY_OK as a macro, which
 * would hide the key store's result code of that name. */
#include "src/key_manager.h"

#include "core/tavix-system.h"
#include "core/timestamp.h"
#include "platform/device.h"
#include "platform/keypad_dev.h"
#include "platform/emv_hal.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/battery.h"
#include "src/beeper.h"
#include "src/card_status.h"
#include "src/leds.h"
#include "src/pidof.h"
#include "src/comms_bluetooth.h"
#include "src/comms_manager.h"
#include "src/console.h"
#include "src/events.h"
#include "src/font.h"
#include "src/host_block.h"
#include "src/idle-events.h"
#include "src/idle-screen.h"
#include "src/installer.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/printer-test.h"
#include "src/R830-charging-monitor.h"
#include "src/sapiwrapper.h"
#include "src/Class_NFC.h"
#include "src/Class_System.h"
#include "src/lcd-test.h"
#include "src/logging.h"
#include "src/secure-entry.h"
#include "src/security_check.h"
#include "src/session.h"
#include "src/sleep_timer.h"
#include "src/tlv.h"
#include "src/usb.h"
#include "src/utils.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

uint8_t VQX_scr_open = 0;
// Filled by hal_scr_open and meaningful only while VQX_scr_open is set; after a close the old
// number stays here.
int scrh = -1;
BtLedConfig bt_led_config;
int iAP_connection_state = 0;
int input_sleep_timeout = 600;
// Held in seconds: restart_sleep_timer_for_idle multiplies by 1000, so 60 starts a timer of 60000
// ms.
int idle_sleep_timeout = 60;
int IP_config_SSL_mode = 0;

namespace {

constexpr const char kProduction[] = "/home/zazu-zavu/VQX-Production.cfg";
constexpr const char kDynamic[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
constexpr const char kMacConfig[] = "/home/zazu-zavu/MAC.cfg";
constexpr const char kCleanInstallMarker[] = "/home/zazu-zavu/cleaninstall_rebootme";
constexpr const char kRebootMarker[] = "/home/zazu-zavu/rebootme_now";
constexpr const char kRestartImage[] = "/home/zazu-zavu/Wi-Fi-restart.bmp";
constexpr const char kOsUpdateMarker[] = "/tmp/os-update-in-progress";
constexpr const char kKeyStoreDir[] = "/home/zazu-zavu/key-store/";
constexpr int kConnectNapMs = 50;
constexpr int LED_CTLS_IDLE = 9;
constexpr int kOsUpdateWaitMs = 30000;

/* The signal recorded by the handler and not yet acted on. */
volatile sig_atomic_t pending_signal = 0;

// Makes shut_down show the system error text in place of the other closing screens.
bool fatal_error = false;       /* a peripheral failed during a session */
// Set by connect_wait; it ends the outer loop and makes vqx_main return VQX_EXIT_RESET without
// going through shut_down.
bool fatal_start_error = false; /* the keypad failed while waiting */

// The result of the start is not used: when scheduling fails, a timer that was already running
// goes on counting.
void restart_sleep_timer_for_idle()
{
    sleep_timer_start((unsigned)idle_sleep_timeout * 1000u);
}

bool exists(const char *path)
{
    return vqx_access(path, F_OK) == 0;
}

/* Naps ms milliseconds, going on after signals, unless one must be acted on. */
void nap(int ms)
{
    // Splits the time into whole seconds and nanoseconds: 250 ms becomes 0 s and 250000000 ns.
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into left, so a logged SIGPIPE does not shorten the
    // nap. A stop signal sets pending_signal and ends it early.
    while (nanosleep(&left, &left) != 0 && errno == EINTR && !pending_signal) {
    }
}

/* ---- configuration read at start-up ---- */

void read_display_settings()
{
    // Both flags are cleared first and each file can only set them. A 1 in the production file
    // therefore stays even when the dynamic file says 0.
    character_encoding = 0;
    variable_expansion = 0;
    for (const char *path : {kProduction, kDynamic}) {
        dictionary *ini = config_load(path);
        if (ini == nullptr)
            continue;
        if (config_getint(ini, "display:character_encoding", 0) == 1) {
            character_encoding = 1;
            VQX_LOG("%sdisplay:character_encoding = 1 (%s)\n", path);
        }
        if (config_getint(ini, "display:variable_expansion", 0) == 1) {
            variable_expansion = 1;
            VQX_LOG("%sdisplay:variable_expansion = 1 (%s)\n", path);
        }
        iniparser_freedict(ini);
    }
}

} // namespace

void read_timeout_config(void)
{
    dictionary *ini = config_load(kDynamic);
    struct {
        const char *key;
        const char *name;
        int *value;
    } rows[] = {
        {"timeout:input_sleep", "input_sleep_timeout", &input_sleep_timeout},
        {"timeout:auto_cancel", "auto_cancel_timeout", &auto_cancel_timeout},
        {"timeout:idle_sleep", "idle_sleep_timeout", &idle_sleep_timeout},
    };
    for (const auto &r : rows) {
        int v = ini ? config_getint(ini, r.key, -1) : -1;
        // The -1 stands for a missing key or file, and the setting then keeps its present value.
        // Zero is accepted as a configured value.
        if (v >= 0)
            *r.value = v;
        VQX_LOG("%sread_timeout_config() - %s = %i\n", r.name, *r.value);
    }
    if (ini != nullptr)
        iniparser_freedict(ini);
}

namespace {

void read_ip_and_ctls_config()
{
    dictionary *ini = config_load(kDynamic);
    if (ini != nullptr) {
        int ssl = config_getint(ini, "IP_Configuration:SSL", -1);
        if (ssl >= 0) {
            IP_config_SSL_mode = ssl;
            VQX_LOG("%sread_IP_config() - IP_config_SSL_mode = %d\n", IP_config_SSL_mode);
        }
    }
    /* The magnetic sensor: the device configuration tool knows whether one is
     * fitted. */
    FILE *tool = tavix_popen("/usr/bin/tavix-conf", "tavix-conf", "--get", "Mag_sense",
                             (char *)nullptr);
    bool fitted = false;
    if (tool != nullptr) {
        char line[256];
        // One output line without "N/A" is enough to count the sensor as fitted; a tool that
        // prints nothing leaves it as not fitted.
        while (fgets(line, sizeof line, tool) != nullptr)
            if (strstr(line, "N/A") == nullptr)
                fitted = true;
        tavix_pclose(tool);
    }
    if (fitted) {
        magsense_present = 1;
        // The text belongs to the dictionary, so it must be compared before iniparser_freedict at
        // the end of the function.
        const char *v = ini ? iniparser_getstring(ini, "CTLS_Configuration:magsense", "disabled")
                            : "disabled";
        // Only the exact word "enabled" switches the abort on. CheckAbort needs this flag and
        // magsense_present together before it looks for sensor events.
        magsense_config = strcmp(v, "enabled") == 0;
        VQX_LOG(magsense_config
                    ? "%sread_ctls_config() - CTLS abort on Magsense event enabled.\n"
                    : "%sread_ctls_config() - CTLS abort on Magsense event disabled.\n");
    }
    if (ini != nullptr)
        iniparser_freedict(ini);
}

} // namespace

// Applies only to devices without a display, so the display probe of InitialiseEnvironment must
// have run before. When the file cannot be loaded, the three settings keep their values.
void read_battery_status_config(void)
{
    if (Environment.display_present)
        return;
    dictionary *ini = config_load(kDynamic);
    if (ini == nullptr) {
        log_printf("VQX: Failed to load %s\n", kDynamic);
        return;
    }
    battery_status_request_timeout =
        config_getint(ini, "battery_status:request_button_timeout", 4);
    low_battery_threshold = config_getint(ini, "battery_status:low_battery_threshold", 5);
    low_battery_ledlevel = config_getint(ini, "battery_status:low_battery_ledlevel", 4);
    // The LED level must lie within 1 to 64; a configured 0 or 65 falls back to 4.
    if (low_battery_ledlevel < 1 || low_battery_ledlevel > 64)
        low_battery_ledlevel = 4;
    iniparser_freedict(ini);
}

namespace {

/* ---- the host session ---- */

const char *status_text(uint8_t code)
{
    switch (code) {
    case DEVICE_POWERED_ON:
        return "Device powered on";
    case DEVICE_POWERING_OFF:
        return "Device powering off";
    case DEVICE_REBOOTING:
        return "Device rebooting";
    default:
        return "Device resetting";
    }
}

/* The closing message of a session by the way it ended: a reboot request,
 * a reset or security-check request, a signal (interrupted with running
 * cleared); 0 for none. */
int session_closing_message()
{
    // The reboot test must come first: the key-load reboot also sets interrupted and clears
    // running, which alone would be reported as powering off.
    if (RebootRequested)
        return DEVICE_REBOOTING;
    if (ResetRequested || SecurityCheckRequested)
        return DEVICE_RESETTING;
    if (interrupted && !running)
        return DEVICE_POWERING_OFF;
    return 0;
}

} // namespace

int session_greeting_pause_ms(void)
{
    // The nap before the powered-on packet: 125 ms after the rising beep, 250 ms when there is no
    // beep.
    return Environment.beeper_present ? 125 : 250;
}

// Runs one host connection from greeting to closing message. The caller opens the card reader
// before and disconnects the handle afterwards; here only flags such as running, interrupted and
// timedout are left to tell the outer loop what comes next.
void run_session(int handle)
{
    int64_t connected_at = timestamp_get();
    VQX_LOG("%sGot Connection %d\n", handle);
    // CheckAbort polls and answers through datasource, so it must name the new link before a
    // command is dispatched.
    datasource = handle;
    // Has to come before the first Event_Loop pass, whose idle work could otherwise send this host
    // a deferred NFC answer owed to an earlier one.
    session_link_began();
    print_params_reset();
    Display_Comms_State();
    if (Environment.beeper_present)
        beep_up();
    nap(session_greeting_pause_ms());
    log_battery_data();

    // A greeting that cannot be sent marks the session as timed out, so the loop below is never
    // entered and only the clean-up runs. Link type 2 goes on without the packet.
    if (UnsolicitedMessage(datasource, DEVICE_POWERED_ON) != 0) {
        VQX_LOG("%sCannot send initial packet.\n");
        if (comms_type() == 2)
            VQX_LOG("%sUSB Serial - no need for init packet\n");
        else
            timedout = 1;
    }
    if (Environment.display_present && stop_idle_screen_display_thread() != 0)
        VQX_LOG("%s%s: Failed to stop Idle-screen thread.\n", "main");

    while (running && !timedout && !interrupted) {
        unsigned r = Event_Loop(datasource, nullptr, nullptr, 0);
        // The signal handler only records the signal. This call turns it into running = 0 and
        // interrupted = 1, which ends the loop at its condition even when the pass itself gave no
        // reason to stop.
        handle_pending_signal();
        bool end = true;
        switch (r) {
        case EVENT_LOOP_PERIPHERAL_ERROR:
            VQX_LOG("%sEvent_Loop peripheric error.\n");
            // Clearing running and setting interrupted ends the outer loop too, and makes the
            // closing message "powering off" unless a reboot or reset was requested.
            running = 0;
            interrupted = 1;
            fatal_error = true;
            break;
        case EVENT_LOOP_LINK_ENDED:
            VQX_LOG("%sEvent_Loop time-out, 1st timedout = %d.\n", timedout);
            // The pass result alone does not end the session. After the keys Clear, 5, Enter, for
            // example, the pass returns this result with timedout still 0; the next idle pass then
            // finds SleepRequested and returns EVENT_LOOP_REQUEST, which does end it.
            end = timedout != 0;
            break;
        case EVENT_LOOP_REQUEST:
            VQX_LOG("%sEvent_Loop reboot requested.\n");
            break;
        case EVENT_LOOP_USB_SESSION_ENDED:
            VQX_LOG("%sEvent_Loop serial usb closed.\n");
            break;
        case EVENT_LOOP_LINK_ERROR:
            VQX_LOG("%sEvent_Loop RX_Poll() error.\n");
            break;
        default:
            end = false;
            break;
        }
        if (end)
            break;
        // A due check breaks into a session only when the configuration allows it and no
        // transaction is running. The flag then selects the resetting message below and later the
        // call of Power_SecurityCheck in vqx_main.
        if (securityCheck_WhenConnected() && securityCheck_ShouldActivate() &&
            !TxnInProgress) {
            SecurityCheckRequested = 1;
            break;
        }
        // Ends the session and the outer loop, so that shut_down can wait there for the updater's
        // SIGTERM.
        if (exists(kOsUpdateMarker)) {
            log_printf("O/S upgrade while connected, ending connection\n");
            running = 0;
            interrupted = 1;
            break;
        }
        // The clock difference is divided by a million to give the age of the session in
        // milliseconds: 2500000000 becomes 2500.
        const int64_t now_ms = (timestamp_get() - connected_at) / 1000000;
        lcd_update_check(now_ms);
        led_ctls_update_check(now_ms);
    }

    lcd_update_stop();
    led_ctls_update_stop();
    // LED 9 is also the contactless idle LED; set_ctls_idle_led sets it again in the next outer
    // round.
    for (int led = 9; led <= 12; led++)
        led_off(led);
    Keyboard_Backlight(0);
    ResetTLVPool();
    /* The card's unmasked track 2 does not outlive the session. */
    explicit_bzero(OP_Track2, sizeof OP_Track2);
    // Taken before running is changed below, because the choice between the messages depends on
    // that flag.
    int message = session_closing_message();
    // A reset or security check ends the outer loop through running. A plain reboot request leaves
    // running alone, so that the next outer_round sees the flag and calls Power_Reboot.
    if (message == DEVICE_RESETTING) {
        Display_Image(kRestartImage);
        running = 0;
    }
    if (message != 0 && UnsolicitedMessage(datasource, (uint8_t)message) != 0) {
        VQX_LOG("%sCannot send shutdown/reboot packet.\n");
        timedout = 1;
    }
    Display_Comms_State();
    if (Environment.beeper_present)
        beep_down();
    VQX_LOG("%sDisconnected %d %d %d\n", running, timedout, interrupted);
    debug_datestamp();
}

namespace {

/* ---- the connect wait ---- */

bool request_flag_set()
{
    return SleepRequested || RebootRequested || ResetRequested || PoweroffRequested;
}

/* Polls comms_connect every 50 ms until a host comes: its handle, or -1 when
 * the wait ends without one. */
int connect_wait()
{
    int handle = -1;
    int charging = IsCharging();
    int round = 0;
    // The link states last shown, kept so that the screen or LED is refreshed only after a change.
    uint8_t states[3] = {comms_status(1), comms_status(3), comms_status(2)};
    // A result of 1 means that no host has come yet. Any other result ends the wait, and handle is
    // still -1 if no connection was stored in it.
    while (comms_connect(&handle) == 1) {
        handle_pending_signal();
        if (interrupted)
            return -1;
        // The flags are only noticed here; the next outer_round carries them out, after this wait
        // has returned -1.
        if (request_flag_set()) {
            VQX_LOG("%scomms_connect loop break\n");
            return -1;
        }
        // Plugging in or unplugging the charger counts as activity and gives the device a full
        // idle period again.
        int now_charging = IsCharging();
        if (now_charging != charging)
            restart_sleep_timer_for_idle();
        charging = now_charging;
        // Compares the link states only in every tenth round, which is about every 500 ms with
        // naps of 50 ms.
        if (++round % 10 == 0) {
            uint8_t now[3] = {comms_status(1), comms_status(3), comms_status(2)};
            if (memcmp(now, states, sizeof now) != 0) {
                memcpy(states, now, sizeof now);
                Display_Comms_State();
            }
        }
        nap(kConnectNapMs);
        int key = GetKey();
        // With a printer, a keypad error is fatal and any key restarts the idle time. Without one,
        // a negative key matches none of the later branches and the wait goes on.
        if (Environment.printer_present) {
            if (key < 0) {
                VQX_LOG("%sKeyboard error %d\n", key);
                fatal_start_error = true;
                return -1;
            }
            if (key > 0) {
                restart_sleep_timer_for_idle();
                if (key == KEYCODE_CLEAR) {
                    VQX_LOG("%sSELECT/CLEAR KEY pressed!\n");
                    comms_menu(key);
                } else {
                    VQX_LOG("%sKeypressed\n");
                }
            }
        } else if (key == KEYCODE_DOWN ||
                   (key == KEYCODE_ENTER && Environment.display_present)) {
            comms_menu(key);
            // Restarted after the menu has returned, so the time spent in it does not count as
            // idle time.
            restart_sleep_timer_for_idle();
            // The menu may have raised a request; leaving here skips the idle handling below and
            // lets the outer loop act on it.
            if (SleepRequested || RebootRequested || PoweroffRequested) {
                VQX_LOG("%scomms menu break\n");
                return -1;
            }
        } else if (key == KEYCODE_CLEAR && !Environment.display_present) {
            if (battery_status_requested()) {
                battery_status_show();
            }
        } else if (key > 0) {
            restart_sleep_timer_for_idle();
            VQX_LOG("%sKeypressed %d\n", key);
        }
        int sleepy = 0;
        if (!IsCharging() && Get_Battery_Percentage() <= 1) {
            VQX_LOG("%sbattery critical\n");
            sleepy = 1;
        }
        if (sleep_timer_expired()) {
            // A charging device does not go to sleep when the idle time runs out. It checks
            // whether the security check is due and starts the timer again, so with the default of
            // 60 s the question is asked about once a minute.
            if (IsCharging()) {
                if (securityCheck_ShouldActivate()) {
                    SecurityCheckRequested = 1;
                    return -1;
                }
                restart_sleep_timer_for_idle();
            } else {
                VQX_LOG("%sGot tired waiting...\n");
                sleepy = 1;
            }
        }
        // Runs in every round, with sleepy telling whether the device should sleep now; a non-zero
        // result ends the wait.
        if (Handle_IdleEvents(sleepy, nullptr) != 0) {
            VQX_LOG("%sHandle_IdleEvents() requested we stop idling...\n");
            return -1;
        }
        // After a sleep the wait starts afresh: outer_round handles requests raised meanwhile,
        // refreshes the link state and restarts the idle timer.
        if (sleepy) {
            VQX_LOG("%sHandle_IdleEvents( sleepytime ) returned .. stop idling...\n");
            return -1;
        }
        // Event_Loop bounds the log only during a session, so a long wait without a host has to do
        // it here.
        rotatelogfile();
    }
    return handle;
}

} // namespace

/* ---- signals ---- */

void sigint_hdlr(int sig)
{
    // Kept for good, unlike pending_signal, because shut_down later asks whether SIGTERM has ever
    // come. The handler only stores flags and calls sigemptyset and sigaction, which POSIX permits
    // in a handler; logging and drawing are left to handle_pending_signal.
    lastHandledSignal = sig;
    pending_signal = sig;
    /* Every long wait polls this flag and ends within a second; the main
     * thread then does the rest. */
    console_abort = 1;
    /* A second signal ends the process at once, even while the main thread
     * is still winding down after the first. */
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
}

// start_up installs this for SIGPIPE, whose default action would end the process when a peer
// closes its pipe or socket. With a handler the write fails with EPIPE instead.
void signal_logger(int sig)
{
    VQX_LOG("%s*****************************************\n");
    VQX_LOG("%ssignal_logger: %d\n", sig);
    VQX_LOG("%s*****************************************\n");
}

void catch_stop_signals(void)
{
    // Once a stop signal is pending the handler has put the default action back. Installing it
    // again would take away the immediate end on a second signal.
    if (pending_signal != 0)
        return;
    struct sigaction sa = {};
    // sa_flags stays 0, without SA_RESTART, so a stop signal interrupts blocking calls with EINTR
    // and the waits can look at the flags.
    sa.sa_handler = sigint_hdlr;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Main-thread half of the signal handling: returns 1 once for a recorded signal and 0 otherwise.
// The wait and session loops must call it regularly, since the handler itself changes neither
// running nor interrupted.
int handle_pending_signal(void)
{
    int sig = pending_signal;
    if (sig == 0)
        return 0;
    pending_signal = 0;
    // With a reboot requested the restart image may already be on the screen, and the shutdown
    // screen would replace it.
    if (!RebootRequested)
        VQXConfig_displayShutdownScreen();
    VQX_LOG("%sSIGINT/TERM/KILL got: %d\n", sig);
    interrupted = 1;
    running = 0;
    console_abort = 1;
    return 1;
}

// Builds an unsolicited block holding one E6 template with the code in C3 and its text in C4.
// "Device powered on" has 17 characters, so E6 gets length 5 + 17 = 22 and the block is 24 bytes
// long. Returns the result of TX_Response, where non-zero means not sent.
int UnsolicitedMessage(int handle, uint8_t code)
{
    const char *text = status_text(code);
    ResponseBlock resp = {};
    resp.PCB = 0x40;
    size_t n = strlen(text);
    // Both lengths are single bytes, which in TLV coding holds up to 127. The longest text,
    // "Device powering off", gives 19 here and 24 in the outer template; a much longer text would
    // need another length form.
    uint8_t inner[] = {0xC3, 0x01, code, 0xC4, (uint8_t)n};
    resp.data[0] = 0xE6;
    resp.data[1] = (uint8_t)(sizeof inner + n);
    memcpy(resp.data + 2, inner, sizeof inner);
    memcpy(resp.data + 2 + sizeof inner, text, n);
    resp.len = (int32_t)(2 + sizeof inner + n);
    resp.SW1 = 0x90;
    resp.SW2 = 0x00;
    return TX_Response(handle, &resp);
}

/* ---- the contact-card reader ---- */

void VQX_open_scr(void)
{
    // A second open is ignored, so the handle in use is not overwritten. After a failed open the
    // flag stays 0 and a later call tries again.
    if (VQX_scr_open)
        return;
    int result = hal_scr_open(&scrh, "/dev/emvl1_uart", 0);
    VQX_LOG("%s%s: result %d\n", "VQX_open_scr", result);
    VQX_scr_open = result == 0;
}

void VQX_close_scr(void)
{
    if (!VQX_scr_open)
        return;
    hal_scr_close(scrh);
    VQX_scr_open = 0;
}

void VQX_reopen_scr(void)
{
    // A closed reader stays closed: outer_round keeps it shut while waiting for a host, and a
    // reopen must not change that.
    if (!VQX_scr_open)
        return;
    VQX_close_scr();
    VQX_open_scr();
}

/* ---- the link state ---- */

void Configure_BT_LED(int setting)
{
    // A blink still running from the previous state would go on over the new setting. The values 0
    // and 1 mean off and on; any other number is passed on as both blink times.
    led_blink_stop(LED_COMMS);
    if (setting == 0)
        led_off(LED_COMMS);
    else if (setting == 1)
        led_on(LED_COMMS, 255);
    else
        led_blink_start(LED_COMMS, setting, setting);
}

void Display_Comms_State(void)
{
    int state = bluetooth_status();
    VQX_LOG("%sDisplay_Comms_State(%d)(%d)\n", state, Environment.display_present);
    if (Environment.display_present) {
        // On a device with a display the idle screen shows the link state, and only hardware 10
        // goes on to set the LED as well.
        if (idle_screen() != 0)
            VQX_LOG("%sDisplay_Comms_State: Failed to start Idle-screen.\n");
        if (Environment.hardware_id != 10)
            return;
    }
    switch (state) {
    case 0:
        Configure_BT_LED(bt_led_config.unavailable);
        break;
    case 1:
        Configure_BT_LED(bt_led_config.pairing);
        break;
    case 2:
    case 3:
        Configure_BT_LED(use_iAP_connection_state && comms_bt_connected()
                             ? bt_led_config.idle_iap
                             : bt_led_config.idle);
        break;
    case 4:
        Configure_BT_LED(bt_led_config.connected);
        break;
    default:
        // The configuration accepts blink values up to 1999 only, so 2000 cannot be mistaken for a
        // configured state.
        Configure_BT_LED(2000);
        VQX_LOG("%sDisplay_Comms_State(%d) - Unhandled State\n", state);
        break;
    }
}

namespace {

/* One Bluetooth LED setting: "on", "off" or "blink:N" with N from 2 to 1999;
 * anything else keeps the default. */
void read_bt_led_setting(const dictionary *ini, const char *key, int *value)
{
    const char *text = iniparser_getstring(ini, key, nullptr);
    if (text == nullptr) {
        VQX_LOG("%s'%s' not configured, using default %i\n", key, *value);
        return;
    }
    if (strcmp(text, "on") == 0) {
        *value = 1;
        return;
    }
    if (strcmp(text, "off") == 0) {
        *value = 0;
        return;
    }
    char *end = nullptr;
    // end stays null without the "blink:" prefix. The test below then also refuses a missing
    // number and trailing text: "blink:500" gives 500, while "blink:", "blink:20x" and "blink:1"
    // keep the default.
    long n = strncmp(text, "blink:", 6) == 0 ? strtol(text + 6, &end, 10) : 0;
    if (end != nullptr && end != text + 6 && *end == '\0' && n >= 2 && n <= 1999) {
        *value = (int)n;
        return;
    }
    VQX_LOG("%s'%s' configured badly, using default %i\n", key, *value);
}

} // namespace

void read_bt_led_config(const char *path)
{
    dictionary *ini = config_load(path);
    // A device without a display must ask for its own LED settings with led_config_nondisplay. The
    // display flag comes from InitialiseEnvironment, which therefore has to run first.
    if (ini != nullptr && (Environment.display_present ||
                           iniparser_getboolean(ini, "bluetooth:led_config_nondisplay", 0) == 1)) {
        const struct {
            const char *key;
            int *value;
        } rows[] = {
            {"bluetooth:led_unavailable", &bt_led_config.unavailable},
            {"bluetooth:led_pairing", &bt_led_config.pairing},
            {"bluetooth:led_idle", &bt_led_config.idle},
            {"bluetooth:led_idle_iap", &bt_led_config.idle_iap},
            {"bluetooth:led_connected", &bt_led_config.connected},
        };
        for (const auto &r : rows)
            read_bt_led_setting(ini, r.key, r.value);
    } else {
        VQX_LOG("%sBluetooth LEDs: using the default settings\n");
    }
    if (ini != nullptr)
        iniparser_freedict(ini);
}

/* ---- the device probe ---- */

namespace {

/* Runs the device configuration tool with --get key: 1 when it exits 0 and a
 * line of its output contains want (or, with want empty, no line contains
 * "N/A"). */
int tavix_conf_has(const char *key, const char *want)
{
    FILE *tool = tavix_popen("/usr/bin/tavix-conf", "tavix-conf", "--get", key, (char *)nullptr);
    if (tool == nullptr)
        return 0;
    bool found = false, na = false;
    char line[256];
    while (fgets(line, sizeof line, tool) != nullptr) {
        // strstr finds an empty string in every line, so the search is made only when there is a
        // text to look for.
        if (*want != '\0' && strstr(line, want) != nullptr)
            found = true;
        if (strstr(line, "N/A") != nullptr)
            na = true;
    }
    int status = tavix_pclose(tool);
    bool ok = status == 0;
    // For "Sound" a line with "Sounder" and exit status 0 are needed. For "Contactless" want is
    // empty, so exit status 0 without an "N/A" line is enough, even when nothing was printed.
    return ok && (*want != '\0' ? found : !na);
}

/* A device node the terminal may lack: present when its driver serves it. */
void probe(uint8_t *flag, const char *path, const char *yes, const char *no)
{
    *flag = dev_access(path) == 0;
    VQX_LOG(*flag ? yes : no);
}

} // namespace

// Fills Environment, on which later start-up steps depend, such as led_init and the battery and
// Bluetooth LED settings. It must run before them.
void InitialiseEnvironment(void)
{
    char name[40] = "", version[40] = "";
    GetOSNameVersion(name, version, sizeof name, sizeof version);
    // Only an exact match of one of the two names lifts the enforcement; every other name, an
    // empty one included, keeps it on.
    if (strcmp(name, "R800-DEVOS") == 0 || strcmp(name, "R800-TESTOS") == 0) {
        Environment.test_terminal = 1;
        Environment.sred_enforced = 0;
        VQX_LOG("%s**** TEST TERMINAL - SRED NOT ENFORCED ****\n");
    } else {
        Environment.test_terminal = 0;
        Environment.sred_enforced = 1;
        VQX_LOG("%s**** ENFORCING SRED ****\n");
    }
    probe(&Environment.display_present, "/dev/fb0", "%sDisplay detected\n",
          "%sNo display detected\n");
    if (Environment.display_present) {
        init_display_environment();
        init_lcd_font();
        VQXConfig_displayInitScreen();
    }
    // The printer, clamshell and backlight flags are all judged by the same device node.
    probe(&Environment.printer_present, "/dev/lp0", "%sPrinter detected\n",
          "%sNo printer detected\n");
    probe(&Environment.clamshell_present, "/dev/lp0", "%sClamshell detected\n",
          "%sNo clamshell detected\n");
    probe(&Environment.display_backlight, "/dev/lp0", "%sDisplay backlight detected\n",
          "%sNo display backlight detected\n");
    Environment.beeper_present = (uint8_t)tavix_conf_has("Sound", "Sounder");
    VQX_LOG(Environment.beeper_present ? "%sbeeper detected\n" : "%sNo beeper detected\n");
    Environment.keypad_backlight = (uint8_t)tavix_conf_has("KB_backlight", "Digital");
    Environment.ctls_present = (uint8_t)tavix_conf_has("Contactless", "");
    VQX_LOG(Environment.ctls_present ? "%scontactless device detected\n"
                                     : "%sNo contactless device detected\n");
    char hw[20] = "";
    if (GetHWPartNumber(hw, sizeof hw) == 0) {
        // The first character of the part number is skipped and the digits after it are read: a
        // letter followed by 10 gives 10. Without digits atoi gives 0; when the query fails the
        // field is left as it was.
        Environment.hardware_id = atoi(hw + 1);
        VQX_LOG("%sHW ID %d\n", Environment.hardware_id);
    }
    SetJMupsSupport();
}

void SetJMupsSupport(void)
{
    // Bit 0 is cleared first, so a lookup that does not answer 1 leaves it off; the other option
    // bits are kept. command_pass passes NAD 11 commands to the card only with this bit set.
    Environment.options &= (uint8_t)~1u;
    if (HsmCertOrganisationContains("J-Mups") == 1)
        Environment.options |= 1;
    VQX_LOG("%sJMUPS Supported == %d\n", GetJMupsSupport());
}

void read_power_button_config(const char *path)
{
    dictionary *ini = config_load(path);
    if (ini == nullptr)
        return;
    PowerButtonState &b = powerButtonState;
    // -1 stands for a missing key and is passed over without a log line; other values outside the
    // range are logged and ignored.
    int suspend = config_getint(ini, "power_button:suspend", -1);
    bool suspend_ok = suspend >= 500 && suspend <= 7500;
    if (suspend_ok)
        b.suspend_ms = suspend;
    else if (suspend != -1)
        VQX_LOG("%sread_power_button_config() - suspend value (%i) invalid, must be >=500 and "
                "<=7500, ignoring\n", suspend);
    int shutdown = config_getint(ini, "power_button:shutdown", -1);
    bool shutdown_ok = shutdown >= 3000 && shutdown <= 10000;
    if (!shutdown_ok && shutdown != -1)
        VQX_LOG("%sread_power_button_config() - shutdown value (%i) invalid, must be >=3000 "
                "and <=10000, ignoring\n", shutdown);
    // Shutdown must come at least 2000 ms after suspend. With suspend 2000 and shutdown 3000 it
    // becomes 4000, and a missing shutdown value is derived the same way. The largest suspend,
    // 7500, gives 9500, still under the limit of 10000.
    if (suspend_ok && (!shutdown_ok || shutdown < suspend + 2000)) {
        VQX_LOG("%sread_power_button_config() - shutdown value (%i) should be at least 2000ms "
                "longer than suspend, overriding\n", shutdown);
        shutdown = suspend + 2000;
        shutdown_ok = true;
    }
    // Power_SetShutdownTime gets whole seconds with the rest cut off, so 9500 ms is passed as 9.
    if (shutdown_ok)
        Power_SetShutdownTime(shutdown / 1000);
    int menu = config_getint(ini, "power_button:shutdown_menu", -1);
    if (menu >= 0)
        b.shutdown_menu_show_ms = menu;
    int menu_timeout = config_getint(ini, "power_button:shutdown_menu_timeout", -1);
    if (menu_timeout >= 0)
        b.shutdown_menu_timeout_ms = menu_timeout;
    // Unlike the numbers above, which keep their old value when the key is missing, these three
    // fall back to the defaults given here whenever the file loads.
    b.menu_format = iniparser_getstring(ini, "power_button:shutdown_menu_format", "text");
    b.menu_file = iniparser_getstring(ini, "power_button:shutdown_menu_file", "");
    b.menu_text = iniparser_getstring(ini, "power_button:shutdown_menu_text",
                                      "Shutdown? (Cnl/Ent)");
    iniparser_freedict(ini);
}

/* ---- start-up, outer loop, shutdown ---- */

namespace {

/* Removes every paired Bluetooth device and asks for a reboot. */
int clean_install()
{
    // Removed first, so that the next start does not run the clean install again.
    vqx_unlink(kCleanInstallMarker);
    Display_Image(kRestartImage);
    // The adapter's object path contains the process number of bluetoothd, so it has to be built
    // anew from the running daemon.
    std::string adapter = "/org/bluez/" + std::to_string(get_pidof("bluetoothd")) + "/hci0";
    FILE *list = tavix_popen("/bin/dbus-send", "dbus-send", "--system", "--dest=org.bluez",
                             adapter.c_str(), "--print-reply", "org.bluez.Adapter.ListDevices",
                             (char *)nullptr);
    std::vector<std::string> devices;
    if (list != nullptr) {
        char line[512];
        while (fgets(line, sizeof line, list) != nullptr) {
            if (strstr(line, "object path") == nullptr)
                continue;
            // Takes the text between the first two quotation marks of the line, which is the
            // object path of a paired device; a line without both marks is passed over.
            char *open = strchr(line, '"');
            char *close = open ? strchr(open + 1, '"') : nullptr;
            if (close != nullptr)
                devices.emplace_back(open + 1, close);
        }
        tavix_pclose(list);
    }
    // The list has been read to its end and closed before the first removal. A removal that fails
    // is logged and the remaining devices are still tried.
    for (const auto &device : devices) {
        std::string objpath = "objpath:" + device;
        int status = tavix_system("/bin/dbus-send", "dbus-send", "--system", "--dest=org.bluez",
                                  adapter.c_str(), "--print-reply",
                                  "org.bluez.Adapter.RemoveDevice", objpath.c_str(),
                                  (char *)nullptr);
        if (status != 0)
            log_printf("Error: Removing Pair Failed\n");
    }
    set_msd_label_config(kProduction);
    VQX_LOG("%sExiting with code 2 to request a reboot.\n");
    return VQX_EXIT_CLEAN_INSTALL;
}

/* Start-up from the configuration to the transports. 0, or an exit code. */
int start_up(int argc)
{
    read_display_settings();
    VQXConfig_readConfig(kProduction, kDynamic);
    InitialiseEnvironment();
    led_init(Environment.hardware_id);
    set_key_store_dir(KEY_STORE_DIR);
    read_idle_screen_config(kProduction, kDynamic);
    if (Environment.display_present && idle_screen_init() != 0)
        VQX_LOG("%sIdle-screen handlers not registered\n");
    read_timeout_config();
    read_power_button_config(kDynamic);
    securityCheck_ReadConfig(kDynamic);
    read_ip_and_ctls_config();
    read_usb_config(kProduction);
    read_bt_led_config(kProduction);
    read_bt_config(kProduction);
    read_bt_pairing_config(kDynamic);
    read_apple_config(kProduction);
    read_MAC_config(kMacConfig);
    read_battery_status_config();

    USB_Init();
    // Sets the export according to the power state at start-up; later changes are followed by the
    // USB events of an idle session pass.
    if (get_default_usb_config() == 0 && is_msd_export_enabled()) {
        if (IsCharging()) {
            exportlogfile();
            tavix_system("/usr/bin/tavix-msd", "tavix-msd", "--start", (char *)nullptr);
        } else {
            tavix_system("/usr/bin/tavix-msd", "tavix-msd", "--stop", (char *)nullptr);
        }
    }

    // Has to stand before comms_init, whose result may set RebootRequested again below.
    SleepRequested = RebootRequested = PoweroffRequested = 0;
    sapi_op_key_load_count = 0;
    catch_stop_signals();
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = signal_logger;
    sigaction(SIGPIPE, &sa, nullptr);
    VQX_LOG("%sInitialising (%d)\n", argc);
    VQX_LOG("%s%s-V%s\n", APP_NAME, APP_VERSION);

    GetTruncatedSerialNumber(SerialNumber, sizeof SerialNumber);
    if (Environment.display_present && VQXConfig.displaysplash) {
        Display_Backlight(1);
        Display_Splash();
        console_abort_wait(2000);
    } else {
        led_alloff();
    }

    int battery = log_battery_data();
    if (battery != 0)
        VQX_LOG("%s*** Battery API reports error %d\n", battery);
    ResetTLVPool();
    // Without device events start-up stops here: the non-zero code makes vqx_main return at once,
    // with neither the outer loop nor shut_down.
    if (Events_Open() != 0) {
        VQX_LOG("%sEvents_Open (%d)\n", -1);
        return VQX_EXIT_RESET;
    }
    OpenKeypad();
    OpenMAGReader();
    // A printer already present at start-up is registered here as the docked event would do later.
    if (has_hid_serial_printer()) {
        set_printer_presence(1);
        init_hid_serial_printer_handlers();
    }
    print_params_reset();
    int slot = -1;
    // The card is powered down only when the status query succeeded and reports a card; slot
    // starts at -1 so that a failed query cannot look like one.
    if (hal_scr_get_status(0, &slot) == 0 && slot == HAL_SCR_CARD_PRESENT) {
        VQX_LOG("%sSmartcard present, powering down ICC\n");
        hal_scr_power_down(0);
    }
    // Only the flag is set: start-up still completes, and the first outer_round shows the restart
    // image and reboots.
    if (comms_init() == -2)
        RebootRequested = 1;
    Display_Comms_State();
    return 0;
}

} // namespace

// Chooses the last screen, then closes links and devices and wipes card data. It does not end the
// process; vqx_main afterwards picks the exit code or starts the security check.
void shut_down(void)
{
    if (fatal_error) {
        Display_String("*** SYSTEM ERROR ***\n*** Check syslog ***");
    } else if (exists(kOsUpdateMarker)) {
        /* An operating-system update stops this process with SIGTERM; when
         * none comes the device reboots. */
        Display_Image(kRestartImage);
        int waited = 0;
        // Looks at lastHandledSignal because pending_signal may already have been cleared, so a
        // SIGTERM that came before this point counts as well. Otherwise 3000 naps of 10 ms make up
        // the 30 seconds.
        while (lastHandledSignal != SIGTERM && waited < kOsUpdateWaitMs) {
            nap(10);
            waited += 10;
        }
        if (lastHandledSignal != SIGTERM) {
            VQX_LOG("%sOS update timeout - rebooting...\n");
            RebootRequested = 1;
            Power_Reboot();
        } else {
            VQX_LOG("%sGot term/kill signal after OS update - exiting normally\n");
        }
    } else if (!ResetRequested && !RebootRequested && !SecurityCheckRequested) {
        VQXConfig_displayShutdownScreen();
    }
    comms_close();
    NFC_End();
    CloseKeypad();
    CloseMAGReader();
    // explicit_bzero is used because a plain memset of data not read again may be optimised away.
    explicit_bzero(OP_Track2, sizeof OP_Track2);
    Events_Close();
    if (get_hid_serial_printer_handlers_init_status()) {
        cleanup_printer_spooler();
        cleanup_charging_monitor();
        close_hid_serial_printer();
    }
    tlvPurge();
    clearStorageState();
    Display_Backlight(0);
    led_alloff();
    signal(SIGINT, SIG_DFL);
}

namespace {

/* The contactless idle LED (LED 9) as the dynamic configuration asks. */
void set_ctls_idle_led()
{
    dictionary *ini = config_load(kDynamic);
    if (ini == nullptr)
        VQX_LOG("%s%s: Unable to open %s\n", "getCTLS_IdleLedSetting", kDynamic);
    int setting = ini ? config_getint(ini, "contactless:idle_led_conf", 0) : 0;
    if (ini != nullptr)
        iniparser_freedict(ini);
    // A missing file or key gives 0 and switches the LED off. Any other value lights it steadily
    // on devices with coloured LEDs and blinks it on the rest.
    if (setting == 0)
        led_off(LED_CTLS_IDLE);
    else if (led_colored_leds_available())
        led_on(LED_CTLS_IDLE, 255);
    else
        led_blink_start(LED_CTLS_IDLE, 200, 5000);
}

/* One round of the outer loop: false when the loop ends. */
bool outer_round()
{
    Class_System_Init();
    maskSADtag = false;
    if (SleepRequested) {
        VQX_LOG("%sSleepRequested==1\n");
        Handle_IdleEvents(1, nullptr);
        SleepRequested = 0;
        VQX_LOG("%sSleepRequested==0\n");
    }
    if (iOSMajorVersion == 5) {
        VQX_LOG("%ssapi_op_key_load_count = %d\n", sapi_op_key_load_count);
        // Between sessions the reboot comes from 70 key loads on, earlier than the 80 at which an
        // idle pass of a session asks for it.
        if (sapi_op_key_load_count > 69) {
            RebootRequested = 1;
            VQX_LOG("%sidlecheck sapi_op_key_load_count requested a reboot\n");
        }
    }
    // Only the loop is left here; vqx_main calls Power_SecurityCheck once shut_down has closed the
    // devices.
    if (SecurityCheckRequested)
        return false;
    if (RebootRequested) {
        VQX_LOG("%sReboot Requested\n");
        Display_Image(kRestartImage);
        Power_Reboot();
        return false;
    }
    if (PoweroffRequested) {
        VQX_LOG("%sPoweroff Requested\n");
        Display_Splash();
        Power_Down();
        return false;
    }
    // No power call is made for a reset: vqx_main reports it through the exit code VQX_EXIT_RESET.
    if (ResetRequested) {
        VQX_LOG("%sReset Requested\n");
        Display_Image(kRestartImage);
        return false;
    }
    if (!IsCharging() && Get_Battery_Percentage() <= 1) {
        VQX_LOG("%sBattery too low, sleeping..\n");
        Handle_IdleEvents(1, nullptr);
    }
    Display_Comms_State();
    set_ctls_idle_led();
    // The reader is kept closed during the wait and opened again below before a session can use
    // it.
    VQX_close_scr();
    restart_sleep_timer_for_idle();
    VQX_LOG("%sWaiting for connect...\n");

    int handle = connect_wait();
    if (fatal_start_error)
        return false;
    VQX_open_scr();
    if (handle < 1)
        VQX_LOG("%sNo Connection\n");
    else
        run_session(handle);

    // Cleared after every session, because a value left set would keep the next session's loop
    // from starting.
    timedout = 0;
    datasource = -1;
    if (handle >= 1) {
        VQX_LOG("%scomms_disconnect: %d\n", handle);
        Display_Comms_State();
        // A link that cannot be released ends the outer loop rather than being waited on again.
        if (comms_disconnect(handle) != 0) {
            VQX_LOG("%scomms_disconnect: FAILED, giving up!\n");
            running = 0;
        }
        clearStorageState();
    }
    return running && !interrupted;
}

} // namespace

int vqx_main(int argc, char **argv)
{
    (void)argv;
    char name[40] = "", version[40] = "";
    GetOSNameVersion(name, version, sizeof name, sizeof version);
    VQX_LOG("%sVQX Starting...\n");
    debug_datestamp();
    VQX_LOG("%s%s-V%s\n", APP_NAME, APP_VERSION);
    VQX_LOG("%sOperating system %s-V%s\n", name, version);
    // Only the first character counts: a version starting with "5." gives 5, the value that
    // switches on the key-load reboot checks.
    iOSMajorVersion = version[0] - '0';
    /* Kept for the log banners and the NFC platform check. */
    snprintf(OSName, sizeof OSName, "%.*s", (int)sizeof OSName - 1, name);
    snprintf(OSVer, sizeof OSVer, "%.*s", (int)sizeof OSVer - 1, version);
    ProcessDisplayFiles();

    // Both markers are handled before start_up, so no device or transport has been opened when the
    // process leaves here. The clean install goes first when both files exist.
    if (exists(kCleanInstallMarker))
        return clean_install();
    if (exists(kRebootMarker)) {
        // The marker must go before the reboot, or each start would reboot again.
        vqx_unlink(kRebootMarker);
        Power_Reboot();
        return VQX_EXIT_NORMAL;
    }
    int code = start_up(argc);
    if (code != 0)
        return code;

    // A stop signal caught during start_up is not lost by this: it is still in pending_signal, and
    // the first handle_pending_signal call of the wait or session acts on it.
    running = 1;
    while (running && !interrupted)
        if (!outer_round())
            break;
    if (fatal_start_error)
        return VQX_EXIT_RESET;

    shut_down();
    // A reset wins over a security check when both are requested, since it returns before the
    // check is started.
    if (ResetRequested) {
        VQX_LOG("%sresetting...\n\n");
        return VQX_EXIT_RESET;
    }
    if (SecurityCheckRequested) {
        VQX_LOG("%sCalling Power_SecurityCheck() for security check\n");
        Display_Image(kRestartImage);
        Power_SecurityCheck();
        VQX_LOG("%sPower_SecurityCheck() done\n");
    }
    VQX_LOG("%sexiting...\n\n");
    return VQX_EXIT_NORMAL;
}
