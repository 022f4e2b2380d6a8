/*
 * The process: start-up in its fixed order, the outer loop that waits for a
 * host and runs sessions, and shutdown with the exit code that tells the
 * operating system what to do next (0 normal end, also after a requested
 * reboot, a power-off or the security check; 1 reset requested or a fatal
 * start-up failure; 2 clean install done).
 *
 * Signals: the handler of SIGINT and SIGTERM does only what is safe in a
 * handler: it records the signal, sets console_abort and puts the signal's
 * default action back, so that a second one ends the process at once. Every
 * long wait (entries, prompts, transactions, streams, the link) polls
 * console_abort and ends within a second; the main thread notices the signal
 * at its next poll (every 50 ms in the connect loop and the session) and does
 * the logging, the shutdown screen and the flags there.
 *
 * Main thread only.
 */
#pragma once

#include <csignal>
#include <cstdint>

/* Exit codes of the process. */
enum : int {
    VQX_EXIT_NORMAL = 0,
    VQX_EXIT_RESET = 1,
    VQX_EXIT_CLEAN_INSTALL = 2,
};

/* The application's main: both the terminal build and the simulator call it. */
int vqx_main(int argc, char **argv);

/* Signal handlers: SIGINT/SIGTERM record the signal and set console_abort,
 * SIGPIPE is logged. */
void sigint_hdlr(int sig);
void signal_logger(int sig);

/* Installs sigint_hdlr for SIGINT and SIGTERM. Called again after a stop
 * signal came, it leaves the default action the handler put back, so that a
 * second signal still ends the process at once. */
void catch_stop_signals(void);

/* Acts on a signal the handler recorded: logs it, shows the shutdown screen
 * unless a reboot is requested, sets `interrupted`, clears `running`. 1 when
 * there was one, else 0. */
int handle_pending_signal(void);


/* Timeouts and settings read at start-up (seconds unless said). */
extern int input_sleep_timeout;
extern int idle_sleep_timeout;
extern int IP_config_SSL_mode;

/* The Bluetooth LED per link state: 0 off, 1 on, 2 to 1999 blinking with
 * that many ms on and off. */
struct BtLedConfig {
    int unavailable = 0;
    int pairing = 100;
    int idle = 500;
    int idle_iap = 1;
    int connected = 1;
};
extern BtLedConfig bt_led_config;
extern int iAP_connection_state;

/* Sets the Bluetooth LED (LED 8) to one of the settings above. */
void Configure_BT_LED(int setting);

/* Reads the Bluetooth LED settings of the production configuration. */
void read_bt_led_config(const char *path);

/* The contact-card reader "/dev/emvl1_uart": opened once (VQX_scr_open set
 * while open, scrh its handle), closed when open, closed and opened again when
 * open. */
extern uint8_t VQX_scr_open;
extern int scrh;
void VQX_open_scr(void);
void VQX_close_scr(void);
void VQX_reopen_scr(void);

/* Probes the device into Environment. */
void InitialiseEnvironment(void);
void SetJMupsSupport(void);

/* The unsolicited device status messages: E6 { C3 code, C4 text }, 90 00. */
enum : uint8_t {
    DEVICE_POWERED_ON = 0x01,
    DEVICE_POWERING_OFF = 0x0A,
    DEVICE_REBOOTING = 0x0B,
    DEVICE_RESETTING = 0x0C,
};
/* Sends one on the link handle: TX_Response's result. */
int UnsolicitedMessage(int handle, uint8_t code);

/* Reads the "power_button" keys of the dynamic configuration file into
 * powerButtonState and hands the shutdown time to the power device. */
void read_power_button_config(const char *path);

/* Read at start-up from the dynamic configuration file: the "timeout" keys
 * (a negative or missing value keeps the default), and on devices without a
 * display the "battery_status" keys (an LED level outside 1..64 becomes 4). */
void read_timeout_config(void);
void read_battery_status_config(void);

/* The steps after the outer loop: the system-error, update or shutdown
 * screen, the transports, keypad, stripe reader and event sources ended, the
 * printer dock's spooler, charging monitor and HID library ended when its
 * handlers were set up, the buffers purged, backlight and LEDs off. */
void shut_down(void);

/* One session with the host on the link handle: the greeting, the session
 * loop until it ends, and the closing steps (LEDs, TLV pool, the card's
 * track 2 wiped, the closing message, the beep down). */
void run_session(int handle);

/* The pause after the greeting beep: 125 ms on a device with a beeper (which
 * beeps up first), else 250 ms. */
int session_greeting_pause_ms(void);
