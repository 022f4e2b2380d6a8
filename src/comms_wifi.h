/*
 * The Wi-Fi transport worker: the framework's state machine (see
 * comms_worker.h) over a TCP link on the wireless interface "wlan0".
 *
 * The worker reads its settings once, when it is made, from
 * /home/zazu-zavu/wifi.cfg, and writes from them the two files of the
 * interface tools in /home/zazu-zavu/.ip_config/ (the address settings
 * "wifi.conf" and the wireless daemon's "wlan-config"). Starting and stopping
 * the interface and scanning run as jobs on a command worker of its own, since
 * the tools take seconds; every other handler runs on the worker's bus-client
 * thread.
 *
 * Life of the link: start leads to idle when the settings are complete (else
 * to unconfigured, which only stop and configure leave); entering idle starts
 * the interface; the 100 ms tick notes the access point once the interface is
 * up, and enable then leads to disconnected. There the tick listens on the
 * listen port and connects out to the configured server: an inbound host makes
 * the link pending, an outbound connection connected (pending on its first
 * bytes), and activate lets the host's bytes flow. A once-a-second check drops
 * the access point (back to idle, which restarts the interface) when its SSID
 * has not been seen for over 5 s, and so does a lasting low signal when the
 * reconnect watch is configured. Every fifth timer event the link quality of
 * /proc/net/wireless goes to the idle screen on channel 1250.
 *
 * The settings are checked before they reach the daemon's file: an SSID is
 * written in hexadecimal form, so no byte of it can break the file, and a PSK
 * with a control character or shorter than 8 characters (which the daemon
 * refuses) is not taken. PSKs are logged by length only. Sockets are written
 * with MSG_NOSIGNAL, and the outbound connection is one non-blocking socket at
 * a time, closed when it fails.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/mstr.h"
#include "core/mtimer.h"
#include "core/timestamp.h"

constexpr uint32_t WIFI_ACCESS_POINTS = 10;
constexpr uint32_t WIFI_SSID_SIZE = 32;
constexpr uint32_t WIFI_PSK_SIZE = 32;
constexpr uint32_t WIFI_PSK_MIN = 8; /* the wireless daemon refuses shorter ones */

/* Bus channels of the worker beyond the framework's block. */
constexpr uint32_t COMMS_WIFI_SAMPLE_CHANNEL = 1222;  /* 48-byte strength samples */

struct WifiAccessPoint {
    uint8_t ssid_length;
    uint8_t ssid[WIFI_SSID_SIZE];
    uint8_t psk_length;
    uint8_t psk[WIFI_PSK_SIZE];
};

/* The settings of wifi.cfg. Addresses in network byte order, 0 = not given. */
struct WifiConfig {
    uint8_t configured;
    uint8_t dhcp;
    uint32_t address, netmask, gateway, dns, server_address;
    uint32_t server_port, listen_port; /* 0 = not given */
    uint32_t interface_timeout;        /* ms */
    uint8_t threshold_start, threshold_stop;
    uint32_t duration; /* ms; 0 = no reconnect watch */
    WifiAccessPoint access_points[WIFI_ACCESS_POINTS];
};

/* What the display shows when the settings are unusable. */
struct WifiConfigError {
    std::string text;
    int period_s;
    bool show;
};

constexpr const char WIFI_CFG[] = "/home/zazu-zavu/wifi.cfg";
constexpr const char WIFI_CONF[] = "/home/zazu-zavu/.ip_config/wifi.conf";
constexpr const char WIFI_WLAN_CONFIG[] = "/home/zazu-zavu/.ip_config/wlan-config";

/* Fills config (interface_timeout preset to 10000 ms) from wifi.cfg and the
 * error text and its period from VQX-Dynamic.cfg, logging each setting. */
void read_wifi_config(WifiConfig *config, WifiConfigError *error);

/* Writes wifi.conf and wlan-config from config. 0, or -1 when a file could not
 * be written whole (logged). */
int write_wifi_configs(const WifiConfig *config);

/* ---- Tool outputs, read as the worker reads them ---- */

/* The interface is up when the ifconfig output has a line beginning "UP" and
 * one beginning "inet addr:", leading blanks skipped. */
bool wifi_interface_ready(const std::string &ifconfig_output);
/* The digits and dots after "inet addr:" ("" when there are none). */
std::string wifi_interface_address(const std::string &ifconfig_output);
/* The link quality of /proc/net/wireless: the third field of the third line,
 * digits followed by '.' or the end; 0 otherwise (and above 255). */
uint32_t wifi_link_quality(const std::string &proc_wireless);

/* A 48-byte strength sample: SSID length, SSID, the strength at byte 33, the
 * monotonic time (native int64) at byte 40, other bytes zero. */
constexpr size_t WIFI_SAMPLE_SIZE = 48;
constexpr size_t WIFI_SAMPLE_STRENGTH = 33;
constexpr size_t WIFI_SAMPLE_TIME = 40;
/* Splits one line of the scan tool (blanks around it already stripped) into a
 * sample taken at now: 0 with sample filled (all zero for an SSID over 32
 * bytes), -1 for a line that is skipped. */
int wifi_scan_line(const char *line, timestamp now, uint8_t sample[WIFI_SAMPLE_SIZE]);

/* The configuration text answered to signal 51: SSID (cut to 21 bytes) or
 * "[none]", address or "[none]", listen port, quality (0 above 100). */
std::string wifi_config_text(const std::string &ssid, const std::string &address,
                             uint32_t listen_port, uint32_t quality);

/* ---- The worker ---- */

/* Creates the worker on the bus server's 13-character address. 0, or -1 when
 * the address is not a valid string, the timer manager is missing or the
 * worker's bus client cannot be made. */
int comms_wifi_init(mstr *server_address, mtimer *timers);

/* Timings of the worker; tests shorten them before the worker is made. */
struct CommsWifiTimings {
    std::atomic<uint32_t> tick_ms{100};
    std::atomic<uint32_t> ap_check_ms{1000};
    std::atomic<uint32_t> interface_poll_ms{500};   /* while the start job waits */
    std::atomic<int64_t> ap_lost_ns{5000999999};    /* SSID unseen this long: dropped */
    std::atomic<int64_t> stop_wait_ns{2000999999};  /* uninitialised waits for the stop job */
    std::atomic<int64_t> sample_age_ns{90000999999};
};
extern CommsWifiTimings comms_wifi_timings;
