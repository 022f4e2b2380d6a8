/*
 * The Wi-Fi transport worker (see comms_wifi.h).
 *
 * Threads: the handlers, the tick and the other timers run on the worker's bus
 * client thread; the start, stop and scan jobs on the worker's command thread.
 * The jobs share nothing with the handlers: the start job works on its own copy
 * of the settings, the stop job takes nothing and the scan job reports only
 * through the bus.
 */
#include "src/comms_wifi.h"

#include "core/mbuf.h"
#include "core/mcmd.h"
#include "core/mdebug.h"
#include "core/tavix-system.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/comms_interface.h"
#include "src/comms_worker.h"
#include "src/idle-screen.h"
#include "src/console.h"
#include "src/logging.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define COMMS_LOG(...) mdebug_fn_impl(__FILE__, __func__, __VA_ARGS__)

// Fields ending in _ms feed timers and sleep_ms, those ending in _ns are compared with elapsed_ns.
// The code reads them at each use, so a changed value counts from the next schedule or comparison
// on.
CommsWifiTimings comms_wifi_timings;

namespace {

constexpr const char DYNAMIC_CFG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
constexpr const char PROC_WIRELESS[] = "/proc/net/wireless";
constexpr const char DEFAULT_ERROR_TEXT[] =
    "  ****  ERROR  ****                          Failed to parse            wifi.cfg";
constexpr int DEFAULT_ERROR_PERIOD_S = 2;
constexpr int MAX_ERROR_PERIOD_S = 10;
constexpr uint32_t DEFAULT_INTERFACE_TIMEOUT_MS = 10000;
constexpr uint32_t JOB_CAPACITY = 20;
constexpr size_t CONFIG_SSID_SHOWN = 21;
// Counts events of the worker's timers taken together, not ticks alone: wifi_timeout refreshes the
// link quality on every fifth one.
constexpr uint32_t QUALITY_EVERY = 5; /* timer events */
constexpr int STOP_POLL_MS = 10;

int64_t elapsed_ns(timestamp since)
{
    return timestamp_diff_nsec(timestamp_get(), since);
}

void sleep_ms(uint32_t ms)
{
    // Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and
    // 500000000 ns.
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so a sleep cut short by a signal goes on for the
    // rest instead of starting over.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* ---- Settings ---- */

bool has_key(const dictionary *ini, const char *key)
{
    return iniparser_find_entry(ini, key) == 1;
}

// Stores the address in network byte order, the form that dotted and the outbound connect use
// directly. A missing or malformed entry leaves *out alone; read_wifi_config has zeroed it, and 0
// stands for "not set" in the later checks.
void read_address(const dictionary *ini, const char *name, uint32_t *out)
{
    std::string key = std::string("general:") + name;
    const char *text = iniparser_getstring(ini, key.c_str(), nullptr);
    struct in_addr a;
    if (text == nullptr) {
        COMMS_LOG("%s: not provided", name);
    } else if (inet_pton(AF_INET, text, &a) == 1) {
        *out = a.s_addr;
        COMMS_LOG("%s: \"%s\" (ok)", name, text);
    } else {
        COMMS_LOG("%s: invalid format \"%s\"", name, log_escape(text).c_str());
    }
}

void read_port(const dictionary *ini, const char *name, uint32_t *out)
{
    std::string key = std::string("general:") + name;
    if (!has_key(ini, key.c_str())) {
        COMMS_LOG("%s not provided", name);
        return;
    }
    int port = config_getint(ini, key.c_str(), 0);
    // Port 1024 and below are refused. A refused port stays 0, which switches its direction off:
    // no firewall opening in start_job, and no listening or connecting in the tick.
    if (port >= 1025 && port <= 65535)
        *out = (uint32_t)port;
    else
        COMMS_LOG("%s out of range: %u", name, (unsigned)port);
}

// A missing or refused value keeps what the caller put there, so the default must be set before
// this call. Accepted are 5 to 30 seconds, ends included.
void read_interface_timeout(const dictionary *ini, WifiConfig *c)
{
    const char *key = "general:interface_timeout";
    if (!has_key(ini, key)) {
        COMMS_LOG("interface_timeout not provided, using default: %u", c->interface_timeout);
        return;
    }
    int ms = config_getint(ini, key, 0);
    if (ms >= 5000 && ms <= 30000) {
        c->interface_timeout = (uint32_t)ms;
        COMMS_LOG("interface_timeout = %u", c->interface_timeout);
    } else {
        COMMS_LOG("interface_timeout value out of range: %u", (unsigned)ms);
    }
}

void read_reconnect(const dictionary *ini, WifiConfig *c)
{
    const char *keys[] = {"reconnect:threshold_start", "reconnect:threshold_stop",
                          "reconnect:duration"};
    // The three values work only together. If one is missing, duration stays 0, and that is what
    // update_quality takes as "reconnect disabled".
    for (const char *key : keys) {
        if (!has_key(ini, key)) {
            COMMS_LOG("reconnect disabled (default)");
            return;
        }
    }
    int start = config_getint(ini, keys[0], 0);
    int stop = config_getint(ini, keys[1], 0);
    int duration = config_getint(ini, keys[2], 0);
    // The stop threshold must lie at least 5 above the start threshold, so that a signal hovering
    // around one value does not start and cancel the timer over and over. With start 20, stop 24
    // is refused and 25 taken. The range of start is tested before start + 5 is computed, so that
    // sum cannot overflow.
    if (start < 1 || start > 75 || stop > 90 || stop < start + 5 || duration < 2500 ||
        duration > 300000) {
        COMMS_LOG("Bad reconnect values: threshold_start %u, threshold_stop %u, duration %u",
                  (unsigned)start, (unsigned)stop, (unsigned)duration);
        return;
    }
    c->threshold_start = (uint8_t)start;
    c->threshold_stop = (uint8_t)stop;
    c->duration = (uint32_t)duration;
    COMMS_LOG("reconnect enabled: threshold_start %u, threshold_stop %u, duration %u",
              (unsigned)start, (unsigned)stop, (unsigned)duration);
}

bool has_control_character(const char *text)
{
    // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and
    // count as below 0x20.
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

/* Takes access point i when its SSID fits and its PSK is one the wireless
 * daemon accepts; true when taken. */
bool read_access_point(const dictionary *ini, unsigned i, WifiAccessPoint *ap)
{
    char ssid_key[32], psk_key[32];
    snprintf(ssid_key, sizeof ssid_key, "ap_%02u:ssid", i);
    snprintf(psk_key, sizeof psk_key, "ap_%02u:psk", i);
    const char *ssid = iniparser_getstring(ini, ssid_key, nullptr);
    const char *psk = iniparser_getstring(ini, psk_key, nullptr);
    if (ssid == nullptr || psk == nullptr)
        return false;
    size_t ssid_length = strlen(ssid), psk_length = strlen(psk);
    if (ssid_length >= WIFI_SSID_SIZE) {
        COMMS_LOG("idx: %u, ssid too long (%u), not taken", i, (unsigned)ssid_length);
        return false;
    }
    // A control character is refused because wlan_config_text writes the PSK as it is between
    // quotes on one line; a newline in it would break the daemon's file.
    if (psk_length >= WIFI_PSK_SIZE || psk_length < WIFI_PSK_MIN ||
        has_control_character(psk)) {
        COMMS_LOG("idx: %u, ssid: >%s< (%u), psk refused (%u characters; %u to %u without "
                  "control characters wanted), not taken",
                  i, log_escape(ssid).c_str(), (unsigned)ssid_length, (unsigned)psk_length, WIFI_PSK_MIN,
                  WIFI_PSK_SIZE - 1);
        return false;
    }
    ap->ssid_length = (uint8_t)ssid_length;
    memcpy(ap->ssid, ssid, ssid_length);
    ap->psk_length = (uint8_t)psk_length;
    memcpy(ap->psk, psk, psk_length);
    /* The log goes to the USB volume: the PSK shows only its length. */
    COMMS_LOG("idx: %u, ssid: >%s< (%u), psk: (%u)", i, log_escape(ssid).c_str(), (unsigned)ssid_length,
              (unsigned)psk_length);
    return true;
}

// Fills in the defaults first, so that the error can be shown even when the dynamic configuration
// does not load. It leaves show false; read_wifi_config decides that.
void read_error_display(WifiConfigError *error)
{
    error->text = DEFAULT_ERROR_TEXT;
    error->period_s = DEFAULT_ERROR_PERIOD_S;
    error->show = false;
    dictionary *ini = config_load(DYNAMIC_CFG);
    if (ini == nullptr)
        return;
    const char *text = iniparser_getstring(ini, "WiFi:cfg_file_parse_err", nullptr);
    if (text != nullptr)
        error->text = text;
    // Too long a period is cut to the maximum while a negative one falls back to the default: 15
    // becomes 10, -3 becomes 2, and 0 is kept.
    int period = config_getint(ini, "WiFi:err_msg_period", DEFAULT_ERROR_PERIOD_S);
    if (period > MAX_ERROR_PERIOD_S)
        period = MAX_ERROR_PERIOD_S;
    else if (period < 0)
        period = DEFAULT_ERROR_PERIOD_S;
    error->period_s = period;
    iniparser_freedict(ini);
}

/* ---- Files of the interface tools ---- */

std::string dotted(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a = {address};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// With DHCP the static addresses are left out even if they were given. Otherwise address, netmask
// and gateway are written; read_wifi_config calls the settings configured only when the three are
// nonzero.
std::string wifi_conf_text(const WifiConfig *c)
{
    if (c->dhcp)
        return "config=auto\n";
    return "config=manual\naddress=" + dotted(c->address) + "\nnetmask=" + dotted(c->netmask) +
           "\ngateway=" + dotted(c->gateway) + "\nroutes=default\n";
}

/* The SSID in the daemon's hexadecimal form, which any byte survives. */
std::string wlan_config_text(const WifiConfig *c)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=zazu-zavu\n";
    for (const WifiAccessPoint &ap : c->access_points) {
        // Slots that read_access_point did not take still have zero lengths and are passed over,
        // so gaps in the ap_NN numbering do no harm.
        if (ap.ssid_length == 0 || ap.psk_length == 0)
            continue;
        text += "network={\n    ssid=";
        for (uint8_t i = 0; i < ap.ssid_length; ++i) {
            // High digit first, two digits a byte: the SSID "Ab" becomes ssid=4162, without
            // quotes, since quotes would make the daemon take the digits as the name itself.
            text += digits[ap.ssid[i] >> 4];
            text += digits[ap.ssid[i] & 15];
        }
        text += "\n    psk=\"";
        text.append((const char *)ap.psk, ap.psk_length);
        text += "\"\n}\n";
    }
    return text;
}

// Returns 0 only when the whole text was written. A failure part way leaves a truncated file
// behind, because O_TRUNC has already emptied the old one.
int write_whole(const char *path, const char *name, const std::string &text)
{
    // The daemon's file holds the PSKs, hence owner-only access for a newly created file. The mode
    // does not change the rights of a file that already exists.
    int fd = vqx_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        COMMS_LOG("Couldn't open \"%s\" for writing", name);
        return -1;
    }
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done. A result of 0 ends
        // it as an error, since retrying could spin for good.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            COMMS_LOG("Error: Write failed");
            break;
        }
        done += (size_t)n;
    }
    close(fd);
    if (done < text.size()) {
        COMMS_LOG("Error: Not all writes were successful!");
        return -1;
    }
    return 0;
}

/* ---- The network tools ---- */

/* Runs a tool and collects its standard output: its wait status, -1 when it
 * could not be started. */
int tool_output(std::string *out, const char *path, const char *name, const char *a1,
                const char *a2 = nullptr)
{
    out->clear();
    FILE *in = tavix_popen(path, name, a1, a2, nullptr);
    if (in == nullptr)
        return -1;
    // Reading up to end of file before tavix_pclose keeps a tool with much output from blocking on
    // a full pipe.
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
        out->append(chunk, n);
    return tavix_pclose(in);
}

// Needs both a clean exit of the tool and an interface that is up with an IPv4 address. It says
// nothing about the access point; callers pair it with current_ssid.
bool interface_ready(void)
{
    std::string out;
    return tool_output(&out, "/sbin/ifconfig", "ifconfig", "wlan0") == 0 &&
           wifi_interface_ready(out);
}

std::string interface_address(void)
{
    std::string out;
    if (tool_output(&out, "/sbin/ifconfig", "ifconfig", "wlan0") != 0)
        return "";
    return wifi_interface_address(out);
}

/* The SSID the interface is associated with; "" when there is none. */
std::string current_ssid(void)
{
    std::string out;
    if (tool_output(&out, "/usr/sbin/iwgetid", "iwgetid", "wlan0", "--raw") != 0)
        return "";
    // Takes off just the one newline the tool adds, because an SSID may itself end in unusual
    // characters.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    // The cap lets tick_idle copy the result into the worker's ssid array without a check of its
    // own.
    if (out.size() > WIFI_SSID_SIZE)
        out.resize(WIFI_SSID_SIZE);
    return out;
}

// The pointer runs on to the end of the whole text, not of the line, so it suits prefix
// comparisons only. Newlines are not skipped, which keeps a blank line from borrowing the start of
// the next one.
const char *line_after_blanks(const std::string &text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return text.c_str() + at;
}

/* Calls fn(start of each line after its leading blanks) until it returns true. */
template <typename Fn> bool any_line(const std::string &text, Fn fn)
{
    for (size_t at = 0; at < text.size();) {
        if (fn(line_after_blanks(text, at)))
            return true;
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

/* ---- The worker ---- */

struct WifiWorker {
    // Must stay the first member: wifi() casts a CommsWorker pointer straight to WifiWorker, and
    // the framework hands the handlers the address of this head.
    CommsWorker head;
    int listen_fd;
    // The one established connection to a host, inbound or outbound, or -1. take_connection sets
    // it and close_data gives it up.
    int data_fd;
    int connect_fd; /* the outbound connection while it is being made */
    mtimer_handle tick;
    mtimer_handle ap_check;
    mtimer_handle sampling; /* never armed here */
    mtimer_handle persistence;
    // Timer events of every kind since the start; wifi_timeout uses the count to pace
    // update_quality.
    uint32_t events;
    mcmd *jobs;
    WifiConfig config;
    // Doubles as the sign that the interface is up: idle_enter starts the interface only while
    // this is 0, and idle_enable moves on only when it is not.
    uint8_t ssid_length; /* 0: no access point known */
    uint8_t ssid[WIFI_SSID_SIZE];
    // When the noted SSID was last confirmed; check_access_point drops the access point once this
    // is too old.
    timestamp ssid_seen;
    uint8_t quality;
    // 1 while the persistence timer runs for a weak signal, so that repeated low readings do not
    // restart it.
    uint8_t low_signal;
    // Scan samples, one per SSID and oldest first; signalStrengthUpdate keeps both properties and
    // sampling_expired relies on the order.
    mbuf samples;
};

WifiWorker *wifi(CommsWorker *worker)
{
    return reinterpret_cast<WifiWorker *>(worker);
}

void send_byte(WifiWorker *w, uint32_t channel, uint8_t value)
{
    mbuf payload = {MBUF_BUFFER, 1, 1, 1, &value};
    mica_send(w->head.client, channel, &payload);
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void close_data(WifiWorker *w)
{
    // The monitors go before the descriptor is closed, since the kernel may give the same number
    // to the next descriptor opened. With no data socket the client's monitors are left alone.
    if (w->data_fd >= 0)
        mica_clear_monitors(w->head.client);
    close_fd(&w->data_fd);
}

/* The sockets that wait for a host: the listening one and an outbound
 * connection under way. */
void close_listen(WifiWorker *w)
{
    close_fd(&w->listen_fd);
    close_fd(&w->connect_fd);
}

void close_sockets(WifiWorker *w)
{
    close_data(w);
    close_listen(w);
}

/* ---- Jobs (command thread) ---- */

void open_port(uint32_t port, const char *direction)
{
    char number[16];
    snprintf(number, sizeof number, "%u", port);
    int status = tavix_system("/sbin/tavix-net", "tavix-net", "--open-port", "tcp", number,
                              direction, nullptr);
    COMMS_LOG(strcmp(direction, "in") == 0 ? "open inward port %s: %d"
                                           : "open outward port %s: %d",
              number, status);
}

// Owns the settings copy that queue_start made and deletes it at the end. Running out of time is
// not reported to the worker: tick_idle waits until the command worker is no longer busy, then
// looks at the interface itself.
void start_job(void *arg)
{
    WifiConfig *c = (WifiConfig *)arg;
    COMMS_LOG("Start interface");
    // The files must be in place before the tool starts the interface from them.
    write_wifi_configs(c);
    int status = tavix_system("/sbin/tavix-net", "tavix-net", "--start-wifi-if", "wifi.conf",
                              nullptr);
    COMMS_LOG("start wifi: %d", status);
    if (c->listen_port != 0)
        open_port(c->listen_port, "in");
    if (c->server_port != 0)
        open_port(c->server_port, "out");
    timestamp opened = timestamp_get();
    // The cast comes before the multiplication because the product does not fit 32 bits: 10000 ms
    // is 10000000000 ns.
    while (elapsed_ns(opened) < (int64_t)c->interface_timeout * 1000000) {
        if (interface_ready() && !current_ssid().empty()) {
            COMMS_LOG("Access Point + IP interface ready");
            break;
        }
        sleep_ms(comms_wifi_timings.interface_poll_ms);
    }
    COMMS_LOG("Wait for interface took %ums (timeout: %ums)",
              (unsigned)(elapsed_ns(opened) / 1000000), c->interface_timeout);
    /* Their output goes to the log. */
    tavix_system("/usr/sbin/iwconfig", "iwconfig", "wlan0", nullptr);
    tavix_system("/sbin/ifconfig", "ifconfig", "wlan0", nullptr);
    delete c;
}

void stop_job(void *)
{
    COMMS_LOG("Stop interface");
    tavix_system("/sbin/tavix-net", "tavix-net", "--stop-wifi-if", "wifi.conf", nullptr);
    COMMS_LOG("Done");
}

// Trims the line in place, blanks and line ends behind and blanks in front. The + 1 in the move
// carries the terminator along; a line of nothing but blanks becomes "".
void strip(char *line)
{
    size_t n = strlen(line);
    while (n > 0 && strchr(" \t\r\n", line[n - 1]) != nullptr)
        line[--n] = '\0';
    size_t lead = strspn(line, " \t");
    memmove(line, line + lead, n - lead + 1);
}

// Turns each usable line of the scan into a sample and sends it over the bus instead of touching
// the samples list, which belongs to the handlers' thread; signalStrengthUpdate takes it from
// there.
void scan_job(void *arg)
{
    WifiWorker *w = (WifiWorker *)arg;
    FILE *in = tavix_popen("/sbin/tavix-net", "tavix-net", "--wifi-scan", nullptr);
    if (in == nullptr) {
        COMMS_LOG("tavix_popen() disaster!\n");
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, in) != nullptr) {
        strip(line);
        uint8_t sample[WIFI_SAMPLE_SIZE];
        if (wifi_scan_line(line, timestamp_get(), sample) != 0)
            continue;
        mbuf payload = {MBUF_BUFFER, 1, WIFI_SAMPLE_SIZE, WIFI_SAMPLE_SIZE, sample};
        mica_send(w->head.client, COMMS_WIFI_SAMPLE_CHANNEL, &payload);
    }
    tavix_pclose(in);
}

// Does nothing without a command worker, as in the first entry into uninitialised from
// comms_wifi_init.
void queue_stop(WifiWorker *w)
{
    if (w->jobs != nullptr && mcmd_execute(w->jobs, stop_job, nullptr) != 0)
        COMMS_LOG("Error: couldn't queue the stop job");
}

void queue_start(WifiWorker *w)
{
    WifiConfig *copy = new (std::nothrow) WifiConfig(w->config);
    // A queued job takes over the copy. When it could not be made or queued, it is deleted here,
    // and deleting a null pointer does nothing.
    if (copy == nullptr || w->jobs == nullptr || mcmd_execute(w->jobs, start_job, copy) != 0) {
        COMMS_LOG("Error: couldn't queue the start job");
        delete copy;
    }
}

/* ---- Handlers ---- */

void forget_access_point(WifiWorker *w)
{
    w->ssid_length = 0;
}

// Shuts the link down and waits a limited time for the command worker to finish, so that the stop
// is normally done before the worker goes on. The wait also covers a start job still under way,
// and it blocks the worker's bus-client thread.
void uninitialised_enter(CommsWorker *worker)
{
    WifiWorker *w = wifi(worker);
    close_data(w);
    // Forgetting the access point makes the next entry into idle start the interface again.
    forget_access_point(w);
    queue_stop(w);
    w->quality = 0;
    send_byte(w, WIFI_STRENGTH_CHANNEL, 0);
    if (w->jobs == nullptr)
        return; /* the first entry, before the command worker exists */
    timestamp start = timestamp_get();
    while (mcmd_busy(w->jobs) > 0 && elapsed_ns(start) <= comms_wifi_timings.stop_wait_ns)
        sleep_ms(STOP_POLL_MS);
    if (mcmd_busy(w->jobs) > 0)
        COMMS_LOG("Warning: stop interface operation not completed before returning");
}

void uninitialised_reset(CommsWorker *) {}

void uninitialised_start(CommsWorker *worker)
{
    // The settings are read once, in comms_wifi_init, so the choice comes out the same on each
    // start.
    changeState(worker, wifi(worker)->config.configured ? COMMS_IDLE : COMMS_UNCONFIGURED);
}

void to_uninitialised(CommsWorker *w) { changeState(w, COMMS_UNINITIALISED); }
void to_unconfigured(CommsWorker *w) { changeState(w, COMMS_UNCONFIGURED); }
void to_configuring(CommsWorker *w) { changeState(w, COMMS_CONFIGURING); }
void to_idle(CommsWorker *w) { changeState(w, COMMS_IDLE); }
void to_disconnected(CommsWorker *w) { changeState(w, COMMS_DISCONNECTED); }
void to_active(CommsWorker *w) { changeState(w, COMMS_ACTIVE); }

void configuring_enter(CommsWorker *worker)
{
    close_sockets(wifi(worker));
}

void idle_enter(CommsWorker *worker)
{
    WifiWorker *w = wifi(worker);
    close_sockets(w);
    // An access point still noted means that the interface is up, as after a disable, so it is not
    // started a second time. drop_access_point clears the note first in order to get a fresh start
    // here.
    if (w->ssid_length == 0)
        queue_start(w);
}

// Ignored while no access point is known; the request is not remembered, so it has to come again
// once tick_idle has noted one.
void idle_enable(CommsWorker *worker)
{
    if (wifi(worker)->ssid_length > 0)
        changeState(worker, COMMS_DISCONNECTED);
}

// Flag and timer go together: a flag left at 1 without a timer would keep update_quality from
// arming it again.
void stop_persistence(WifiWorker *w)
{
    w->low_signal = 0;
    comms_worker_cancel(&w->head, &w->persistence);
}

void disconnected_enter(CommsWorker *worker)
{
    WifiWorker *w = wifi(worker);
    close_sockets(w);
    stop_persistence(w);
    uint32_t period = comms_wifi_timings.ap_check_ms;
    // This periodic check runs on in the connected, pending and active states. It is not cancelled
    // on leaving disconnected; check_access_point cancels it once the state is below disconnected.
    comms_worker_schedule(worker, &w->ap_check, period, period);
}

void disconnected_leave(CommsWorker *worker)
{
    WifiWorker *w = wifi(worker);
    // Once a connection is taken or the link goes down no further host may get in, so the waiting
    // sockets close with the state. The data socket is left alone, as it may be the one just
    // taken.
    close_listen(w);
    // The low-signal timer belongs to the disconnected state; cancelling it here keeps a weak
    // signal from dropping a link that a host is using.
    stop_persistence(w);
}

void disconnected_disable(CommsWorker *worker)
{
    close_data(wifi(worker));
    changeState(worker, COMMS_IDLE);
}

// Looks at the socket once, without waiting, to choose the next state. A hang-up or error wins
// over unread bytes; with bytes waiting the worker is pending, with none it is connected.
void active_deactivate(CommsWorker *worker)
{
    struct pollfd p = {wifi(worker)->data_fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        changeState(worker, COMMS_DISCONNECTED);
    else if (p.revents & POLLIN)
        changeState(worker, COMMS_PENDING);
    else
        changeState(worker, COMMS_CONNECTED);
}

/* enter, leave, reset, start, stop, configure, cancel, enable, disable,
 * disconnect, activate, deactivate. Configuring takes stop and cancel: nothing
 * else could lead out of it, and no key configures this transport. */
const CommsHandlerTable theHandlers = {
    /* 0 unavailable */
    {},
    /* 1 uninitialised */
    {uninitialised_enter, nullptr, uninitialised_reset, uninitialised_start},
    /* 2 unconfigured */
    {nullptr, nullptr, nullptr, nullptr, to_uninitialised, to_configuring},
    /* 3 configuring */
    {configuring_enter, nullptr, nullptr, nullptr, to_uninitialised, nullptr, to_unconfigured},
    /* 4 idle */
    {idle_enter, nullptr, nullptr, nullptr, to_uninitialised, nullptr, nullptr, idle_enable},
    /* 5 disconnected */
    {disconnected_enter, disconnected_leave, nullptr, nullptr, to_uninitialised, nullptr,
     nullptr, nullptr, disconnected_disable},
    /* 6 connected */
    {comms_worker_watch_bytes, nullptr, nullptr, nullptr, to_uninitialised, nullptr, nullptr, nullptr,
     to_idle, to_disconnected, to_active},
    /* 7 pending */
    {comms_worker_watch_hangup, nullptr, nullptr, nullptr, to_uninitialised, nullptr, nullptr, nullptr,
     to_idle, to_disconnected, to_active},
    /* 8 active */
    {comms_worker_watch_bytes, nullptr, nullptr, nullptr, to_uninitialised, nullptr, nullptr, nullptr,
     to_idle, to_disconnected, nullptr, active_deactivate},
};

/* ---- The data socket ---- */

void commsReceiveReady(mica *, struct pollfd fd, void *context)
{
    comms_worker_descriptor_ready((CommsWorker *)context, fd, true);
}

size_t wifi_send(CommsWorker *worker, const uint8_t *data, size_t length)
{
    WifiWorker *w = wifi(worker);
    // Without a connection nothing is sent and the answer is 0.
    if (w->data_fd < 0)
        return 0;
    return comms_worker_send_socket(worker, w->data_fd, data, length);
}

/* Takes fd as the data socket and watches it. */
void take_connection(WifiWorker *w, int fd, uint32_t state)
{
    close_listen(w);
    // Must come before the new monitor is set, because close_data clears the client's monitors.
    close_data(w);
    w->data_fd = fd;
    mica_monitor(w->head.client, fd, commsReceiveReady, &w->head);
    changeState(&w->head, state);
}

/* ---- The tick ---- */

void start_listening(WifiWorker *w)
{
    // Each failure leaves listen_fd at -1, so the next tick in disconnected tries again.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        COMMS_LOG("ERROR: Couldn't create socket!");
        return;
    }
    int one = 1;
    // The tick calls accept without knowing whether a host waits; a blocking socket would hold up
    // the handlers' thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Allows the bind although earlier connections on this port may still linger in TIME_WAIT,
    // which matters because the socket is closed and reopened around each connection.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)w->config.listen_port);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        COMMS_LOG("ERROR: Couldn't bind socket %d", fd);
        close(fd);
        return;
    }
    if (listen(fd, 1) != 0) {
        COMMS_LOG("ERROR: Can't listen on socket %d", fd);
        close(fd);
        return;
    }
    w->listen_fd = fd;
    COMMS_LOG("Listening on socket %d", fd);
}

/* Accepts and marks the descriptor close-on-exec with no fork in between. */
void *accept_nofork(void *arg)
{
    int fd = accept(*(int *)arg, nullptr, nullptr);
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return (void *)(intptr_t)fd;
}

bool accept_inbound(WifiWorker *w)
{
    int fd = (int)(intptr_t)tavix_nofork(accept_nofork, &w->listen_fd);
    // With no host waiting accept fails at once, so this is the usual outcome of a tick and is not
    // logged.
    if (fd < 0)
        return false;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    COMMS_LOG("Got new inbound connection %d", fd);
    // An inbound host goes straight to pending, without waiting for its first bytes; an outbound
    // connection starts as connected instead.
    take_connection(w, fd, COMMS_PENDING);
    return true;
}

/* One step of the outbound connection: a new non-blocking connect, or the
 * completion of the one under way, read with SO_ERROR; a failed socket is
 * closed, and the next tick tries again. */
void connect_outbound(WifiWorker *w)
{
    if (w->connect_fd < 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = w->config.server_address;
        a.sin_port = htons((uint16_t)w->config.server_port);
        // EINPROGRESS is the normal answer of a non-blocking connect: the socket is kept and the
        // poll below, now or on later ticks, sees it finish.
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS) {
            close(fd);
            return;
        }
        w->connect_fd = fd;
    }
    struct pollfd p = {w->connect_fd, POLLOUT, 0};
    // A failed connect also makes poll return, so a positive result means finished, not
    // successful; SO_ERROR tells the two apart.
    if (poll(&p, 1, 0) <= 0)
        return; /* still under way */
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(w->connect_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        close_fd(&w->connect_fd);
        return;
    }
    int fd = w->connect_fd;
    // The descriptor is taken out of connect_fd first, since take_connection closes what is there
    // and would otherwise close the new connection.
    w->connect_fd = -1;
    COMMS_LOG("Got new outbound connection %d", fd);
    take_connection(w, fd, COMMS_CONNECTED);
}

void tick_disconnected(WifiWorker *w)
{
    if (w->config.listen_port != 0 && w->listen_fd < 0)
        start_listening(w);
    // An inbound connection ends the tick: the state has changed and the outbound attempt is
    // closed, so going on would open a second connection beside it.
    if (w->listen_fd >= 0 && accept_inbound(w))
        return;
    if (w->config.server_address != 0 && w->config.server_port != 0)
        connect_outbound(w);
}

/* Idle: once the start job is done, note the access point, or restart the
 * interface when it did not come up. */
void tick_idle(WifiWorker *w)
{
    // Waits until the start job queued by idle_enter is done, and has nothing left to do once the
    // access point is noted.
    if (mcmd_busy(w->jobs) != 0 || w->ssid_length != 0)
        return;
    std::string ssid = interface_ready() ? current_ssid() : "";
    if (!ssid.empty()) {
        w->ssid_length = (uint8_t)ssid.size();
        memcpy(w->ssid, ssid.data(), ssid.size());
        w->ssid_seen = timestamp_get();
        return;
    }
    forget_access_point(w);
    // The stop is queued ahead of the start that idle_enter queues. idle_enter is called directly
    // because the state is already idle, and it starts the interface since the access point was
    // just forgotten.
    queue_stop(w);
    idle_enter(&w->head);
}

void drop_access_point(WifiWorker *w)
{
    queue_stop(w);
    // Must precede the change to idle, where idle_enter queues a start only when no access point
    // is known.
    forget_access_point(w);
    changeState(&w->head, COMMS_IDLE);
}

void check_access_point(WifiWorker *w)
{
    if (w->head.state < COMMS_DISCONNECTED) {
        comms_worker_cancel(&w->head, &w->ap_check);
        return;
    }
    std::string ssid = current_ssid();
    // The time is refreshed before the age is tested, so a long stay in idle, when nothing updates
    // it, does not count as a loss if the access point is still there. A short dropout is
    // tolerated until ap_lost_ns has passed.
    if (ssid.size() == w->ssid_length && memcmp(ssid.data(), w->ssid, ssid.size()) == 0)
        w->ssid_seen = timestamp_get();
    if (elapsed_ns(w->ssid_seen) > comms_wifi_timings.ap_lost_ns) {
        COMMS_LOG("Access Point no longer connected - !!! DROPPING ACCESS POINT !!!");
        drop_access_point(w);
    }
}

void persistence_expired(WifiWorker *w)
{
    if (w->head.state < COMMS_DISCONNECTED || w->head.state >= COMMS_STATE_COUNT)
        return;
    COMMS_LOG("Low signal persistence timer expired - !!! DROPPING ACCESS POINT !!!");
    drop_access_point(w);
}

void sampling_expired(WifiWorker *w)
{
    /* Samples are kept in time order: the old ones are at the front. */
    uint32_t old = 0;
    // Stops at the first sample young enough, so with ages 90, 70 and 10 against a limit of 60 in
    // the same unit, old becomes 2 and the first two are erased.
    while (old < (uint32_t)mbuf_size(&w->samples)) {
        timestamp taken;
        memcpy(&taken, (uint8_t *)mbuf_access(&w->samples, old) + WIFI_SAMPLE_TIME, sizeof taken);
        if (elapsed_ns(taken) <= comms_wifi_timings.sample_age_ns)
            break;
        ++old;
    }
    if (old > 0)
        mbuf_erase(&w->samples, 0, old);
    if (mcmd_execute(w->jobs, scan_job, w) != 0)
        COMMS_LOG("Error: couldn't queue the scan job");
}

// Publishes the link quality and, while disconnected with reconnect enabled, runs the low-signal
// timer between two thresholds. With start 20 and stop 30, a reading of 19 arms it, 25 changes
// nothing and 30 cancels it. If the signal does not recover within duration, persistence_expired
// drops the access point.
void update_quality(WifiWorker *w)
{
    FILE *in = vqx_fopen(PROC_WIRELESS, "r");
    std::string text;
    // If the file cannot be opened the text stays empty and the quality comes out as 0, which
    // counts as a low signal.
    if (in != nullptr) {
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
            text.append(chunk, n);
        fclose(in);
    }
    uint32_t quality = wifi_link_quality(text);
    const WifiConfig &c = w->config;
    if (w->head.state == COMMS_DISCONNECTED && c.duration != 0) {
        if (quality < c.threshold_start && !w->low_signal) {
            COMMS_LOG("Low signal strength (%u%%), starting persistence timer (%ums)", quality,
                      c.duration);
            w->low_signal = 1;
            // A period of 0 makes this a single shot, unlike the tick and the access point check,
            // which repeat.
            comms_worker_schedule(&w->head, &w->persistence, c.duration, 0);
        } else if (quality >= c.threshold_stop && w->low_signal) {
            COMMS_LOG("Signal strength ok (%u%%), cancelled persistence timer", quality);
            stop_persistence(w);
        }
    }
    w->quality = (uint8_t)quality;
    send_byte(w, WIFI_STRENGTH_CHANNEL, w->quality);
}

void wifi_timeout(CommsWorker *worker, mtimer_handle *fired)
{
    WifiWorker *w = wifi(worker);
    ++w->events;
    // The handle's address tells which timer fired, so the handles must stay inside the worker and
    // not be copied.
    if (fired == &w->tick) {
        if (worker->state == COMMS_DISCONNECTED)
            tick_disconnected(w);
        else if (worker->state == COMMS_IDLE)
            tick_idle(w);
    } else if (fired == &w->ap_check) {
        check_access_point(w);
    } else if (fired == &w->persistence) {
        persistence_expired(w);
    } else if (fired == &w->sampling) {
        sampling_expired(w);
    }
    if (w->events % QUALITY_EVERY == 0)
        update_quality(w);
}

/* ---- Signals and samples ---- */

int wifi_other_signal(CommsWorker *worker, uint8_t code, mbuf *reply)
{
    if (code != COMMS_SIGNAL_GET_CONFIG)
        return 0;
    WifiWorker *w = wifi(worker);
    // Runs both tools on the handlers' thread while the request waits, so the SSID and address are
    // current; the strength is the one last stored by update_quality.
    std::string text = wifi_config_text(current_ssid(), interface_address(),
                                        w->config.listen_port, w->quality);
    mbuf_concat(reply, text.data(), (uint32_t)text.size());
    return 1;
}

// Answers 0 for a match, like memcmp. The length byte is compared first, so "Net" does not match
// "Net2" and the comparison stays within the name.
int sample_has_ssid(const void *key, const void *unit, uint32_t)
{
    const uint8_t *a = (const uint8_t *)key, *b = (const uint8_t *)unit;
    return a[0] == b[0] && memcmp(a + 1, b + 1, a[0]) == 0 ? 0 : 1;
}

void signalStrengthUpdate(mica *, uint32_t, mbuf *payload, void *context)
{
    WifiWorker *w = (WifiWorker *)context;
    if (mbuf_size(payload) != (int64_t)WIFI_SAMPLE_SIZE) {
        COMMS_LOG("Wrong size for signal strength data");
        return;
    }
    uint8_t sample[WIFI_SAMPLE_SIZE];
    memcpy(sample, mbuf_begin(payload), sizeof sample);
    // The length comes from the bus and later bounds the memcmp in sample_has_ssid, so a sample
    // claiming more than the field holds is left out.
    if (sample[0] > WIFI_SSID_SIZE)
        return;
    int64_t same = mbuf_find(&w->samples, 0, mk_mref(sample, sizeof sample), sample_has_ssid);
    // The older sample of the same SSID is removed and the new one goes to the end rather than
    // into its place, which keeps the list in time order.
    if (same >= 0)
        mbuf_erase(&w->samples, (uint32_t)same, (uint32_t)same + 1);
    mbuf_push_back(&w->samples, mk_mref(sample, sizeof sample));
}

const CommsWorkerType wifi_type = {
    COMMS_WIFI_BASE, COMMS_WIFI_STATUS, 1, &theHandlers, wifi_send, wifi_timeout,
    wifi_other_signal,
};

void show_config_error(const WifiConfigError &error)
{
    // Shows the message before the worker exists, so comms_wifi_init is held up for as long as the
    // console wait lasts.
    if (!error.show)
        return;
    Display_String(error.text.c_str());
    console_abort_wait(error.period_s * 1000);
}

} // namespace

/* ---- Settings (public) ---- */

void read_wifi_config(WifiConfig *c, WifiConfigError *error)
{
    *c = WifiConfig{};
    c->interface_timeout = DEFAULT_INTERFACE_TIMEOUT_MS;
    read_error_display(error);
    // A missing file counts as Wi-Fi not being set up: show stays false and no message appears. A
    // file that is there but does not load does raise the message.
    if (access(vqx_path(WIFI_CFG).c_str(), F_OK) != 0) {
        COMMS_LOG("Error: couldn't read wifi.cfg");
        return;
    }
    dictionary *ini = config_load(WIFI_CFG);
    if (ini == nullptr) {
        COMMS_LOG("Error: couldn't read wifi.cfg");
        error->show = true;
        return;
    }
    c->dhcp = iniparser_getboolean(ini, "general:dhcp", 0) == 1;
    COMMS_LOG(c->dhcp ? "dhcp is true" : "dhcp is false");
    read_address(ini, "address", &c->address);
    read_address(ini, "netmask", &c->netmask);
    read_address(ini, "gateway", &c->gateway);
    read_address(ini, "dns", &c->dns);
    read_address(ini, "server_address", &c->server_address);
    read_port(ini, "server_port", &c->server_port);
    read_port(ini, "listen_port", &c->listen_port);
    read_interface_timeout(ini, c);
    read_reconnect(ini, c);
    bool any = false;
    // The call stands left of || so that every slot is read; the other way round, reading would
    // stop after the first access point taken.
    for (unsigned i = 0; i < WIFI_ACCESS_POINTS; ++i)
        any = read_access_point(ini, i, &c->access_points[i]) || any;
    iniparser_freedict(ini);
    // DHCP needs no addresses; without it address, netmask and gateway must all be given.
    bool addressed = c->dhcp || (c->address != 0 && c->netmask != 0 && c->gateway != 0);
    c->configured = addressed && any;
    bool reachable = (c->server_address != 0 && c->server_port != 0) || c->listen_port != 0;
    // Settings can be complete and still offer no way to a host, with neither a server address and
    // port nor a listening port. That shows the error too but leaves configured true, so the
    // worker can still start the interface.
    error->show = !c->configured || !reachable;
    COMMS_LOG("configured: %s", c->configured ? "true" : "false");
}

int write_wifi_configs(const WifiConfig *c)
{
    // Both files are written even if the first one fails; the result is 0 only when both
    // succeeded.
    int a = write_whole(WIFI_CONF, "wifi.conf", wifi_conf_text(c));
    int b = write_whole(WIFI_WLAN_CONFIG, "wlan-config", wlan_config_text(c));
    return a == 0 && b == 0 ? 0 : -1;
}

/* ---- Tool outputs (public) ---- */

bool wifi_interface_ready(const std::string &out)
{
    auto starts = [](const char *line, const char *word) {
        return strncmp(line, word, strlen(word)) == 0;
    };
    // The two marks stand on different lines of the ifconfig output, so each gets its own search.
    // An interface that is up but has no address yet is not ready.
    return any_line(out, [&](const char *l) { return starts(l, "UP"); }) &&
           any_line(out, [&](const char *l) { return starts(l, "inet addr:"); });
}

std::string wifi_interface_address(const std::string &out)
{
    size_t at = out.find("inet addr:");
    if (at == std::string::npos)
        return "";
    at += strlen("inet addr:");
    size_t end = out.find_first_not_of("0123456789.", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

uint32_t wifi_link_quality(const std::string &text)
{
    size_t at = 0;
    // Skips the two heading lines of /proc/net/wireless, so the first interface listed is the one
    // read. Text with fewer line ends gives 0.
    for (int line = 0; line < 2; ++line) {
        at = text.find('\n', at);
        if (at == std::string::npos)
            return 0;
        ++at;
    }
    // With no further newline find returns npos, and npos - at still exceeds what is left, so
    // substr takes the rest of the text.
    std::string line = text.substr(at, text.find('\n', at) - at);
    char field[3][64] = {};
    // The widths of 63 leave room for the terminator in each field. From "wlan0: 0000 54. -56."
    // the third field is "54.".
    if (sscanf(line.c_str(), "%63s %63s %63s", field[0], field[1], field[2]) != 3)
        return 0;
    const char *p = field[2];
    size_t digits = strspn(p, "0123456789");
    // A dot may follow the digits, so "54." gives 54, whereas "54x" or a negative number gives 0.
    if (digits == 0 || (p[digits] != '\0' && p[digits] != '.'))
        return 0;
    unsigned long value = strtoul(p, nullptr, 10); /* saturates: far too large is too large */
    return value > 255 ? 0 : (uint32_t)value;
}

// Reads one line such as "45/70 -60 NA xx Cafe Net": strength 45, then 70, -60 and NA are checked
// for form only, xx is passed over, and the SSID is "Cafe Net" of length 8. Returns -1 when the
// line does not have this form.
int wifi_scan_line(const char *line, timestamp now, uint8_t sample[WIFI_SAMPLE_SIZE])
{
    static const char blanks[] = " \t";
    const char *p = line;
    /* field 1: the strength */
    size_t n = strspn(p, "-0123456789");
    if (n == 0)
        return -1;
    errno = 0;
    // A minus sign passes the check above, but strtoul wraps a negative number to a huge one,
    // which the limit of 255 then refuses.
    unsigned long strength = strtoul(p, nullptr, 0);
    if (errno != 0 || strength > 255)
        return -1;
    p = strchr(p, '/');
    if (p == nullptr)
        return -1;
    ++p;
    /* fields 2 to 4, each followed by blanks */
    const char *sets[] = {"0123456789", "-0123456789", "NA-0123456789"};
    for (const char *set : sets) {
        n = strspn(p, set);
        if (n == 0)
            return -1;
        p += n;
        n = strspn(p, blanks);
        if (n == 0)
            return -1;
        p += n;
    }
    /* field 5, up to the next blank, which must lie inside the line */
    n = strcspn(p, blanks);
    // A line that ends with field 5 has no SSID. scan_job has stripped trailing blanks, so a
    // nameless network ends up here and is left out.
    if (n == 0 || p[n] == '\0')
        return -1;
    // Skips exactly one blank; whatever follows, further blanks included, belongs to the SSID.
    const char *ssid = p + n + 1;
    size_t ssid_length = strlen(ssid);
    memset(sample, 0, WIFI_SAMPLE_SIZE);
    if (ssid_length > WIFI_SSID_SIZE)
        return 0;
    sample[0] = (uint8_t)ssid_length;
    memcpy(sample + 1, ssid, ssid_length);
    sample[WIFI_SAMPLE_STRENGTH] = (uint8_t)strength;
    memcpy(sample + WIFI_SAMPLE_TIME, &now, sizeof now);
    return 0;
}

std::string wifi_config_text(const std::string &ssid, const std::string &address,
                             uint32_t listen_port, uint32_t quality)
{
    // Shows at most 21 bytes of the SSID, and snprintf cuts the whole text to its buffer.
    std::string shown = ssid.empty() ? "[none]" : ssid.substr(0, CONFIG_SSID_SHOWN);
    char text[COMMS_CONFIG_TEXT_SIZE + 1];
    snprintf(text, sizeof text, "%s\n%s:%u\nStrength: %i%%", shown.c_str(),
             address.empty() ? "[none]" : address.c_str(), listen_port,
             quality > 100 ? 0 : (int)quality);
    return text;
}

/* ---- The worker (public) ---- */

int comms_wifi_init(mstr *server_address, mtimer *timers)
{
    if (mstr_valid(server_address) != 0 || timers == nullptr)
        return -1;
    WifiWorker *w = new (std::nothrow) WifiWorker{};
    if (w == nullptr)
        return -1;
    WifiConfigError error;
    read_wifi_config(&w->config, &error);
    show_config_error(error);
    // The zeroed worker would hold descriptor 0, which is a valid one, and the first close_data
    // would close it. This must therefore happen before the worker starts.
    w->listen_fd = w->data_fd = w->connect_fd = -1;
    w->tick = w->ap_check = w->sampling = w->persistence = MTIMER_HANDLE_IDLE;
    w->ssid_seen = timestamp_get();
    mbuf_create(&w->samples, WIFI_SAMPLE_SIZE, 0);
    if (comms_worker_start(&w->head, &wifi_type, server_address, timers,
                           COMMS_UNINITIALISED) != 0 ||
        mica_register(w->head.client, COMMS_WIFI_SAMPLE_CHANNEL, signalStrengthUpdate, w) != 0) {
        // The client goes first, because its handlers carry a pointer to the worker and its
        // samples; only then are those released.
        if (w->head.client != nullptr)
            mica_delete(&w->head.client);
        mbuf_destroy(&w->samples);
        delete w;
        return -1;
    }
    uninitialised_enter(&w->head); /* no command worker yet: no stop job */
    w->jobs = mcmd_new(JOB_CAPACITY, 0, 0);
    uint32_t tick = comms_wifi_timings.tick_ms;
    // The tick is armed after the command worker has been made, since tick_idle asks that worker
    // whether it is busy.
    comms_worker_schedule(&w->head, &w->tick, tick, tick);
    notifyStateChange(&w->head, COMMS_UNINITIALISED);
    return 0; /* lives as long as the process */
}
