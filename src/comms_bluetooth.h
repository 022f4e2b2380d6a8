/*
 * The Bluetooth transport worker: the framework's state machine (see
 * comms_worker.h) over Bluetooth links, serial-port (RFCOMM channel 1) or the
 * iAP daemon's local socket, through Bluetooth control (bt_control.h).
 *
 * Besides the framework's states it restarts the Bluetooth daemon when it is
 * gone (unavailable, watched every 2 s), brings the adapter up, keeps the
 * terminal paired with one device only (the expected pair), and pairs in the
 * configuring state with the pairing agent, whose passkey it shows and whose
 * answer the user gives with Enter or Cancel. Its handlers run on its own
 * bus-client thread.
 */
#pragma once

#include "core/mstr.h"
#include "core/mtimer.h"

#include <cstdint>
#include <iniparser.h>
#include <ctime>
#include <string>

/* Creates the worker on the bus server's 13-character address. 0, or -1 when
 * the address is not a valid string, the timer manager is missing or the
 * worker's bus client cannot be made. */
int comms_bluetooth_init(mstr *server_address, mtimer *timers);

/* The device's Bluetooth name (at most 255 bytes and the NUL); empty until
 * the worker or the configuration names the device. */
extern char bluetooth_name[256];
extern uint32_t bluetooth_device_class;

/* Copies the Bluetooth name into name: 0, or -1 when name is not a valid
 * string or cannot hold it (name unchanged). */
int bluetooth_get_name(mstr *name);

/* Configured (iAP): a connected Bluetooth link counts as connected for the
 * idle screen's choice of content. */
extern int use_iAP_connection_state;

/* Pairing prompts: the format ("text", or "bitmap" for images), the prompt
 * shown above the passkey and the answers, as texts or image paths. */
extern int bluetooth_pairing_displaymode; /* 1: the passkey is shown for confirming */
extern char bluetooth_pairing_format[16];
extern char bluetooth_pairing_prompt[384];
extern char bluetooth_pairing_accepted[384];
extern char bluetooth_pairing_rejected[384];

/* How long the pairing keys are held and released (ms). */
struct PairingKeyTimes {
    int start_keydowntime;
    int start_keyreleasetime;
    int cancel_keydowntime;
};
/* The Enter key's and the comms key's; of these the worker acts only on the
 * comms key's cancel_keydowntime (holding Cancel or the comms key in pairing
 * when a device was paired before). */
extern PairingKeyTimes pairing_key_enter;
extern PairingKeyTimes pairing_key_comms;

/* The key times of an INI (null: the defaults), for a terminal with or
 * without a display: the bluetooth_pairing keys fill enter, the
 * bluetooth_commskey keys comms, each defaulting to enter's value. A key
 * reading -1 counts as missing. */
void bluetooth_pairing_key_times(const dictionary *ini, bool display,
                                 PairingKeyTimes *enter, PairingKeyTimes *comms);

/* Configuration readers, run by the main thread before the worker starts; a
 * file that does not load changes nothing. read_bt_config: the name (with
 * {serial} expanded; refused when longer than 127 characters or holding other
 * than letters, digits and "-_ &"), the prompts, the display mode and the
 * device class. read_bt_pairing_config: the key times (logged also without a
 * file). read_apple_config: the iAP protocol, bundle seed ID, version (1 or 2)
 * and whether a connected link counts as connected for the idle screen. */
void read_bt_config(const char *path);
void read_bt_pairing_config(const char *path);
void read_apple_config(const char *path);

/* The worker's waits; the terminal keeps the defaults, tests shorten them. */
struct CommsBluetoothTimings {
    uint32_t restart_sleep_ms = 1000; /* around the daemon's restart */
    uint32_t adapter_wait_ms = 500;   /* between looks for the adapter */
    uint32_t adapter_tries = 20;
    uint32_t tick_ms = 100;
    uint32_t watchdog_ms = 2000;
    uint32_t result_ms = 2000; /* the passkey's answer stays on the screen */
};
extern CommsBluetoothTimings comms_bluetooth_timings;

/* The expected pair file's text when it names a device: six pairs of
 * hexadecimal digits joined by '_' (17 bytes, nothing else). */
bool bluetooth_valid_expected_pair(const char *text, size_t length);

/* An agent datagram (received from sender) that the worker acts on: kind
 * "bt-addr" with a whole ':'-separated address or "passkey" with digits only,
 * NUL-terminated, at least 9 bytes; the value copied to value (32 bytes).
 * 1 "bt-addr", 2 "passkey", 0 refused. */
int bluetooth_agent_message(const char *sender, const uint8_t *data, size_t length,
                            char value[32]);

/* The address (with ':') of the lastused line whose local date and time lies
 * closest to now; a later line replaces the kept one only when strictly
 * closer. Lines that are not an address, a "Y-M-D" date and an "H:M:S" time
 * are skipped. "" when no line qualifies. */
std::string bluetooth_newest_pair(const std::string &lastused, time_t now);
