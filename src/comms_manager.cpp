/*
 * The transport manager (see comms_manager.h).
 *
 * The manager keeps one CommsInterface record per present transport in
 * commsInterfaces (USB serial, then Bluetooth, then Wi-Fi) and the last state
 * each worker reported on its status channel. The reports arrive on the
 * application bus client's thread and are stored whole in atomics; everything
 * else runs on the main thread, except the periodic link status report, which
 * the shared timer thread sends.
 *
 * comms_connect is one non-blocking pass; a state it cannot use (unavailable,
 * uninitialised, not yet reported, and an unconfigured Wi-Fi, whose settings
 * come from its file and never from the keys) is logged when it first sees it,
 * not again on every 50 ms pass while it stays. comms_wait_reinit waits a bounded time
 * for the transports and then names those that did not answer and goes on, so
 * a missing adapter never freezes start-up or a wake from standby.
 *
 * The pairing and configuration keys (comms_menu, comms_handle_configuring)
 * hold the main thread while a person configures a transport: they poll the
 * keypad, pass the keys to the configuring transport on the key channel and
 * run the idle handling between them.
 */
#include "src/comms_manager.h"

#include "core/mdebug.h"
#include "core/mica.h"
#include "core/mica_server.h"
#include "core/mtimer.h"
#include "core/tavix-system.h"
#include "platform/keypad_dev.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/battery.h"
#include "src/comms_bluetooth.h"
#include "src/comms_interface.h"
#include "src/comms_serial.h"
#include "src/comms_wifi.h"
#include "src/comms_worker.h"
#include "src/console.h"
#include "src/events.h"
#include "src/idle-events.h"
#include "src/idle-screen.h"
#include "src/leds.h"
#include "src/sleep_timer.h"
#include "src/startup.h"
#include "src/host_block.h"
#include "src/utils.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#define COMMS_LOG(...) mdebug_fn_impl(__FILE__, __func__, __VA_ARGS__)

std::atomic<int> comms_reinit_timeout_ms{15000};
std::atomic<uint32_t> comms_status_report_first_ms{5000};

namespace {

constexpr const char DYNAMIC_CFG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
/* The longest single wait of a read check: a stop signal is seen after it. */
constexpr int READ_CHECK_SLICE_MS = 100;

/* The present transports, in handle order; filled once. */
mbuf commsInterfaces = {MBUF_HEAP, sizeof(CommsInterface), 0, 0, nullptr};
int activeInterface = -1;

std::atomic<uint32_t> serial_state{COMMS_NOT_REPORTED};
std::atomic<uint32_t> bt_state{COMMS_NOT_REPORTED};
std::atomic<uint32_t> wifi_state{COMMS_NOT_REPORTED};
std::atomic<uint8_t> bt_connected{0};

/* The state comms_connect saw at its last pass, per position. */
uint32_t last_seen[3] = {COMMS_NOT_REPORTED, COMMS_NOT_REPORTED, COMMS_NOT_REPORTED};

/* The pairing key times (pairing_key_enter, pairing_key_comms) are the
 * Bluetooth worker's settings; the manager reads them again at its start. */

uint8_t statusReportSerial, statusReportBluetooth, statusReportWiFi;
int statusReportPeriod;
mtimer_handle statusReportTimerID = MTIMER_HANDLE_IDLE;


uint32_t interface_count(void)
{
    return (uint32_t)mbuf_size(&commsInterfaces);
}

CommsInterface *interface_at(uint32_t position)
{
    return (CommsInterface *)mbuf_access(&commsInterfaces, position);
}

/* The record of a link handle, or none. */
CommsInterface *interface_of(int handle)
{
    if (handle < COMMS_HANDLE_BASE)
        return nullptr;
    uint32_t position = (uint32_t)(handle - COMMS_HANDLE_BASE);
    return position < interface_count() ? interface_at(position) : nullptr;
}

const char *transport_name(const CommsInterface *r)
{
    switch (r->link_type) {
    case COMMS_LINK_USB_SERIAL:
        return "USB serial";
    case COMMS_LINK_BLUETOOTH:
        return "Bluetooth";
    case COMMS_LINK_WIFI:
        return "Wi-Fi";
    default:
        return "unknown";
    }
}

/* ---- Configuration read at the first start ---- */

void read_key_timings(dictionary *ini)
{
    bluetooth_pairing_key_times(ini, Environment.display_present != 0, &pairing_key_enter,
                                &pairing_key_comms);
    COMMS_LOG("pairing_key_enter.start_keydowntime = %d\n", pairing_key_enter.start_keydowntime);
    COMMS_LOG("pairing_key_enter.start_keyreleasetime = %d\n",
              pairing_key_enter.start_keyreleasetime);
    COMMS_LOG("pairing_key_enter.cancel_keydowntime = %d\n", pairing_key_enter.cancel_keydowntime);
    COMMS_LOG("pairing_key_comms.start_keydowntime = %d\n", pairing_key_comms.start_keydowntime);
    COMMS_LOG("pairing_key_comms.start_keyreleasetime = %d\n",
              pairing_key_comms.start_keyreleasetime);
    COMMS_LOG("pairing_key_comms.cancel_keydowntime = %d\n", pairing_key_comms.cancel_keydowntime);
}

void statusReportCallback(mtimer *, mtimer_handle *, void *);

void start_status_reporting(dictionary *ini)
{
    int period = 0;
    if (ini != nullptr) {
        statusReportSerial = iniparser_getboolean(ini, "comms_status_reporting:usb_serial", 0) == 1;
        statusReportBluetooth = iniparser_getboolean(ini, "comms_status_reporting:bluetooth", 0) == 1;
        statusReportWiFi = iniparser_getboolean(ini, "comms_status_reporting:wifi", 0) == 1;
        period = config_getint(ini, "comms_status_reporting:period", 0);
    }
    statusReportPeriod = comms_status_report_period(period);
    COMMS_LOG("usb_serial %i, bluetooth %i, wifi %i, period %i", statusReportSerial,
              statusReportBluetooth, statusReportWiFi, statusReportPeriod);
    if (statusReportPeriod < COMMS_STATUS_REPORT_MIN_MS) {
        COMMS_LOG("Comms status reporting disabled (default behaviour)");
        return;
    }
    if (mtimer_schedule(mtimer_singleton(), &statusReportTimerID, comms_status_report_first_ms,
                        (uint32_t)statusReportPeriod, statusReportCallback, nullptr) == 0)
        COMMS_LOG("Comms status reporting started");
    else
        COMMS_LOG("Error: couldn't start timer for somms status reporting!");
}

/* ---- Reports from the workers (application client's thread) ---- */

void statusUpdateCallback(mica *, uint32_t channel, mbuf *payload, void *)
{
    if (mbuf_size(payload) == 0) {
        COMMS_LOG("Received 0 size message.");
        return;
    }
    uint8_t state = *(uint8_t *)mbuf_begin(payload);
    if (state > COMMS_ACTIVE) {
        COMMS_LOG("Invalid status update (%u) received.", state);
        return;
    }
    switch (channel) {
    case COMMS_BLUETOOTH_STATUS:
        bt_state = state;
        break;
    case COMMS_WIFI_STATUS:
        wifi_state = state;
        break;
    case COMMS_SERIAL_STATUS:
        serial_state = state;
        break;
    default:
        COMMS_LOG("Invalid channel number (%u)!!!", channel);
        break;
    }
}

void BTConnectedStateCallback(mica *, uint32_t, mbuf *payload, void *)
{
    if (mbuf_size(payload) == 0) {
        COMMS_LOG("Received 0 size message.");
        return;
    }
    bt_connected = *(uint8_t *)mbuf_begin(payload) != 0;
}

/* ---- The periodic link status report (timer thread) ---- */

void statusReportSend(uint8_t enabled, uint32_t base, uint32_t own, uint32_t other1,
                      uint32_t other2)
{
    if (!enabled || own == COMMS_ACTIVE)
        return;
    uint8_t message[1 + COMMS_STATUS_REPORT_SIZE];
    message[0] = COMMS_SIGNAL_STATUS_FRAME;
    comms_status_report_frame(other1 == COMMS_ACTIVE || other2 == COMMS_ACTIVE, message + 1);
    mbuf payload = {MBUF_BUFFER, 1, sizeof message, sizeof message, message};
    mica *client = mica_singleton();
    if (client != nullptr)
        mica_send(client, base + COMMS_CH_SIGNAL, &payload);
}

void statusReportCallback(mtimer *, mtimer_handle *, void *)
{
    uint32_t s = serial_state, b = bt_state, w = wifi_state;
    statusReportSend(statusReportSerial, COMMS_SERIAL_BASE, s, b, w);
    statusReportSend(statusReportBluetooth, COMMS_BLUETOOTH_BASE, b, s, w);
    statusReportSend(statusReportWiFi, COMMS_WIFI_BASE, w, s, b);
}

/* ---- Making the transports ---- */

typedef int (*WorkerInit)(mstr *server_address, mtimer *timers);

struct TransportKind {
    uint8_t index;
    uint8_t link_type;
    uint32_t base;
    uint32_t status_channel;
    std::atomic<uint32_t> *state;
    WorkerInit init;
    const char *made; /* the log line once made */
};

/* One transport: its listener, its status channels, its worker and its proxy.
 * 0, or -2 (logged). */
int make_transport(mica_server *server, mica *client, mtimer *timers, const TransportKind &k)
{
    char block[MSTR_STACK_BYTES(16)];
    mstr name = {MSTR_STACK, 0, 16, _mstr_init_data(block, 16, MSTR_STACK)};
    if (mica_server_listen(server, &name, nullptr) != 0) {
        COMMS_LOG("Failed to listen on mica server");
        return -2;
    }
    mica_register(client, k.status_channel, statusUpdateCallback, nullptr);
    if (k.link_type == COMMS_LINK_BLUETOOTH)
        mica_register(client, COMMS_BLUETOOTH_CONNECTED, BTConnectedStateCallback, nullptr);
    k.init(&name, timers);
    CommsInterface record = {};
    if (micaProxy_init(&record, client, k.base) != 0) {
        COMMS_LOG("micaProxy_init() failed!");
        return -2;
    }
    record.index = k.index;
    record.link_type = k.link_type;
    record.state = k.state;
    mbuf_push_back(&commsInterfaces, mk_mref(&record, sizeof record));
    COMMS_LOG("%s", k.made);
    return 0;
}

int make_transports(void)
{
    mtimer *timers = mtimer_singleton();
    if (timers == nullptr) {
        COMMS_LOG("Failed to initialise timer");
        return -2;
    }
    mica_server *server = mica_server_singleton();
    if (server == nullptr) {
        COMMS_LOG("Failed to create mica server singleton");
        return -2;
    }
    mica *client = mica_singleton();
    if (client == nullptr) {
        COMMS_LOG("Failed to create mica client singleton");
        return -2;
    }
    const TransportKind serial = {COMMS_INDEX_USB_SERIAL, COMMS_LINK_USB_SERIAL,
                                  COMMS_SERIAL_BASE,      COMMS_SERIAL_STATUS,
                                  &serial_state,          comms_serial_init,
                                  "Initialised serial comms"};
    const TransportKind bluetooth = {COMMS_INDEX_BLUETOOTH, COMMS_LINK_BLUETOOTH,
                                     COMMS_BLUETOOTH_BASE,  COMMS_BLUETOOTH_STATUS,
                                     &bt_state,             comms_bluetooth_init,
                                     "Initialised BT comms"};
    const TransportKind wifi = {COMMS_INDEX_WIFI, COMMS_LINK_WIFI, COMMS_WIFI_BASE,
                                COMMS_WIFI_STATUS, &wifi_state,    comms_wifi_init,
                                "Initialised Wi-Fi comms"};
    int r = make_transport(server, client, timers, serial);
    if (r == 0 && tavixConfHas("Bluetooth"))
        r = make_transport(server, client, timers, bluetooth);
    if (r == 0 && tavixConfHas("WiFi"))
        r = make_transport(server, client, timers, wifi);
    return r;
}

void signal_all(CommsOperation CommsInterface::*operation)
{
    for (uint32_t i = 0; i < interface_count(); ++i) {
        CommsInterface *r = interface_at(i);
        (r->*operation)(r);
    }
}

/* Notes the state comms_connect sees at position: true when it differs from
 * the last pass (a state it cannot use is logged then, not on every pass). */
bool state_changed(uint32_t position, uint32_t state)
{
    if (position >= 3)
        return true;
    bool changed = last_seen[position] != state;
    last_seen[position] = state;
    return changed;
}

int64_t monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Sleeps ms, resuming when a signal interrupts. */
void sleep_ms(int ms)
{
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void stop_workers_at_exit(void)
{
    comms_worker_stop_all();
}

} // namespace

/* ---- Interfaces ---- */

int comms_status_report_period(int configured)
{
    if (configured == 0)
        return 0;
    if (configured < COMMS_STATUS_REPORT_MIN_MS) {
        COMMS_LOG("Bad period value %i, using sensible minimum %i", configured,
                  COMMS_STATUS_REPORT_MIN_MS);
        return COMMS_STATUS_REPORT_MIN_MS;
    }
    if (configured > COMMS_STATUS_REPORT_MAX_MS) {
        COMMS_LOG("Bad period value %i, using sensible maximum %i", configured,
                  COMMS_STATUS_REPORT_MAX_MS);
        return COMMS_STATUS_REPORT_MAX_MS;
    }
    return configured;
}

void comms_status_report_frame(int other_active, uint8_t *frame)
{
    const uint8_t head[] = {0x01, 0x40, 0x09, 0xE6, 0x05, 0xDF, 0xAD, 0x06, 0x01};
    memcpy(frame, head, sizeof head);
    frame[9] = other_active ? 0x00 : 0x01;
    frame[10] = 0x90;
    frame[11] = 0x00;
    frame[12] = host_block_lrc(frame, 12);
}

int comms_init(void)
{
    static bool first_run = true;
    COMMS_LOG("starting");
    if (first_run) {
        first_run = false;
        /* Whatever way the process ends, no worker thread may still be
         * using devices, logs or the bus while they are torn down. */
        atexit(stop_workers_at_exit);
        dictionary *ini = config_load(DYNAMIC_CFG);
        read_key_timings(ini);
        start_status_reporting(ini);
        if (ini != nullptr)
            iniparser_freedict(ini);
        update_hostname();
    }
    if (interface_count() == 0) {
        int r = make_transports();
        if (r != 0)
            return r;
    }
    signal_all(&CommsInterface::reset);
    comms_wait_reinit();
    signal_all(&CommsInterface::start);
    activeInterface = -1;
    COMMS_LOG("finished succesfully");
    return 0;
}

int comms_connect(int *handle)
{
    int result = -2;
    for (uint32_t i = 0; i < interface_count(); ++i) {
        CommsInterface *r = interface_at(i);
        uint32_t state = r->state->load();
        bool changed = state_changed(i, state);
        switch (state) {
        case COMMS_UNAVAILABLE:
            if (changed)
                COMMS_LOG("State reported UNAVAILABLE...");
            break;
        case COMMS_UNINITIALISED:
            if (changed)
                COMMS_LOG("State reported UNINITIALISED...");
            r->start(r);
            break;
        case COMMS_UNCONFIGURED:
        case COMMS_CONFIGURING:
            if (r->link_type == COMMS_LINK_WIFI) {
                /* Its settings come from wifi.cfg, never from a key: waiting
                 * here for a person to configure it would hold the main
                 * thread for good. */
                if (changed)
                    COMMS_LOG("State reported %s...", state == COMMS_UNCONFIGURED
                                                          ? "UNCONFIGURED"
                                                          : "CONFIGURING");
                break;
            }
            comms_handle_configuring(r);
            break;
        case COMMS_IDLE:
            r->enable(r);
            result = 1;
            break;
        case COMMS_DISCONNECTED:
            result = 1;
            break;
        case COMMS_CONNECTED:
            comms_flush(r);
            result = 1;
            break;
        case COMMS_PENDING:
            comms_flush(r);
            r->activate(r);
            activeInterface = (int)i;
            *handle = COMMS_HANDLE_BASE + (int)i;
            return 2;
        case COMMS_ACTIVE:
            activeInterface = (int)i;
            *handle = COMMS_HANDLE_BASE + (int)i;
            return 2;
        default:
            if (changed)
                COMMS_LOG("Invalid state...");
            break;
        }
    }
    return result;
}

void comms_flush(CommsInterface *record)
{
    mbuf scratch = {MBUF_HEAP, 1, 0, 0, nullptr};
    uint32_t left;
    do { /* a host's leaving stops a poll; the bytes after it go too */
        left = record->departures(record);
        while (record->poll(record, 0) == 1 && record->receive(record, &scratch, 1024) == 1) {
        }
    } while (record->departures(record) != left);
    mbuf_destroy(&scratch);
}

int comms_read_check(int handle, int timeout_ms)
{
    CommsInterface *r = interface_of(handle);
    if (r == nullptr)
        return -1;
    uint32_t left = r->departures(r);
    if (r->poll(r, 0) == 1)
        return 1;
    if (r->state->load() != COMMS_ACTIVE)
        return -1;
    /* The wait goes in slices, so that a stop signal ends it within one even
     * when the caller's time is long (a stream's time-out may be minutes). A
     * host that left while the link stays, or a link that ended, ends the
     * wait at once. */
    for (int rest = timeout_ms; rest != 0 && !console_abort && r->departures(r) == left &&
                                r->state->load() == COMMS_ACTIVE;) {
        const int slice = rest < 0 || rest > READ_CHECK_SLICE_MS ? READ_CHECK_SLICE_MS : rest;
        if (r->poll(r, slice) == 1)
            return 1;
        if (rest > 0)
            rest -= slice;
    }
    return r->state->load() == COMMS_ACTIVE ? 0 : -1;
}

uint32_t comms_host_departures(int handle)
{
    CommsInterface *r = interface_of(handle);
    return r != nullptr ? r->departures(r) : 0;
}

int comms_read(int handle, uint8_t *buffer, size_t size)
{
    CommsInterface *r = interface_of(handle);
    if (r == nullptr || buffer == nullptr || size == 0)
        return -1;
    uint32_t wanted = size > UINT32_MAX / 2 ? UINT32_MAX / 2 : (uint32_t)size;
    mbuf out = {MBUF_BUFFER, 1, 0, wanted, buffer};
    if (r->receive(r, &out, wanted) != 1)
        return -1;
    return (int)mbuf_size(&out);
}

int comms_write_check(int handle)
{
    CommsInterface *r = interface_of(handle);
    return r != nullptr && r->state->load() == COMMS_ACTIVE ? 1 : 0;
}

int comms_write(int handle, const uint8_t *data, size_t length)
{
    CommsInterface *r = interface_of(handle);
    if (r == nullptr) {
        errno = EBADF;
        return -1;
    }
    if ((data == nullptr && length > 0) || length > MBUF_MAX_UNITS) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0)
        return 0;
    mbuf payload = {MBUF_BUFFER, 1, (uint32_t)length, (uint32_t)length,
                    const_cast<uint8_t *>(data)};
    if (r->send(r, &payload) == 1)
        return (int)length;
    /* The worker's own error stays on its thread: the block did not leave. */
    errno = EIO;
    return -1;
}

int comms_disconnect(int handle)
{
    if (handle == -1) {
        signal_all(&CommsInterface::disconnect);
        return 0;
    }
    uint32_t position = (uint32_t)(handle - COMMS_HANDLE_BASE) & 0xFF;
    if (position >= interface_count())
        return -1;
    CommsInterface *r = interface_at(position);
    r->disconnect(r);
    return 0;
}

int comms_end(void)
{
    signal_all(&CommsInterface::stop);
    return 0;
}

int comms_close(void)
{
    comms_end();
    int stopped = comms_worker_stop_all();
    if (stopped > 0)
        COMMS_LOG("%i transport threads stopped", stopped);
    return 0;
}

int comms_wait_reinit(void)
{
    int64_t start = monotonic_ms();
    for (;;) {
        std::string silent;
        for (uint32_t i = 0; i < interface_count(); ++i) {
            CommsInterface *r = interface_at(i);
            if (r->getState(r) == 0)
                silent += std::string(silent.empty() ? "" : ", ") + transport_name(r);
        }
        int64_t elapsed = monotonic_ms() - start;
        if (silent.empty()) {
            COMMS_LOG("All interfaces reported ready in %ums", (unsigned)elapsed);
            return 0;
        }
        /* A stop signal gives up as the time-out does. */
        if (elapsed >= comms_reinit_timeout_ms.load() || console_abort) {
            COMMS_LOG("Interfaces not ready after %ums, going on without: %s", (unsigned)elapsed,
                      silent.c_str());
            return -1;
        }
        sleep_ms(100);
    }
}

uint8_t comms_status(int link_type)
{
    switch (link_type) {
    case COMMS_LINK_BLUETOOTH:
        return (uint8_t)bt_state.load();
    case COMMS_LINK_USB_SERIAL:
        return (uint8_t)serial_state.load();
    case COMMS_LINK_WIFI:
        return (uint8_t)wifi_state.load();
    default:
        return 0;
    }
}

int bluetooth_status(void)
{
    switch (bt_state.load()) {
    case COMMS_UNCONFIGURED:
    case COMMS_CONFIGURING:
        return 1;
    case COMMS_IDLE:
        return 2;
    case COMMS_DISCONNECTED:
        return 3;
    case COMMS_CONNECTED:
    case COMMS_PENDING:
    case COMMS_ACTIVE:
        return 4;
    default:
        return 0;
    }
}

void comms_status_set(int link_type, uint8_t state)
{
    switch (link_type) {
    case COMMS_LINK_BLUETOOTH:
        bt_state = state;
        break;
    case COMMS_LINK_USB_SERIAL:
        serial_state = state;
        break;
    case COMMS_LINK_WIFI:
        wifi_state = state;
        break;
    default:
        break;
    }
}

void comms_bt_connected_set(int connected)
{
    bt_connected = connected != 0;
}

int comms_bt_connected(void)
{
    return bt_connected.load();
}

int comms_type(void)
{
    return 1;
}

int update_comms_state(void)
{
    return 0;
}

/* ---- Pairing and configuration keys (main thread) ---- */

namespace {

/* One pass of the configuring key loop. */
constexpr int CONFIGURING_PASS_MS = 100;

/* The key-hold timings of a key: the comms key has its own. */
const PairingKeyTimes &timings_of(int key_code)
{
    return key_code == KEYCODE_DOWN ? pairing_key_comms : pairing_key_enter;
}

/* The transports that answer isConfigurable with 1, in handle order. */
std::vector<CommsInterface *> configurable_transports(void)
{
    std::vector<CommsInterface *> out;
    for (uint32_t i = 0; i < interface_count(); ++i) {
        CommsInterface *r = interface_at(i);
        if (r->isConfigurable(r) == 1)
            out.push_back(r);
    }
    return out;
}

/* Polls every 10 ms for the release of key_code until more than limit_ms have
 * passed since start: 1 released, -1 the keypad failed, 0 still held at the
 * limit. */
int wait_key_release(int key_code, int64_t start, int64_t limit_ms)
{
    for (;;) {
        int released = GetKeyRelease();
        if (released < 0)
            return -1;
        if (released == key_code)
            return 1;
        if (monotonic_ms() - start > limit_ms)
            return 0;
        sleep_ms(10);
    }
}

/* Waits in 100 ms steps for the release of key_code (a keypad failure ends
 * the wait too). */
void wait_for_release(int key_code)
{
    for (;;) {
        int released = GetKeyRelease();
        if (released == key_code || released < 0)
            return;
        COMMS_LOG("Waiting for key release, this shouldn't take long...");
        sleep_ms(100);
    }
}

/* Shows the Wi-Fi transport's configuration text full screen. */
void show_config(CommsInterface *r)
{
    mstr text = {MSTR_HEAP, 0, 0, nullptr};
    if (r->getConfig(r, &text) >= 0 && text.c_str != nullptr)
        update_display(1, nullptr, text.c_str);
    mstr_destroy(&text);
}

/* Up to ten rounds of the Wi-Fi configuration text, each watching the keys
 * for half a second: Enter stops the transport (it restarts with its new
 * configuration); any other key ends the rounds. */
void wifi_config_rounds(CommsInterface *r)
{
    constexpr int kRounds = 10, kPolls = 5, kPollMs = 100;
    for (int round = 0; round < kRounds; ++round) {
        show_config(r);
        for (int poll = 0; poll < kPolls; ++poll) {
            int key = GetKey();
            if (key <= 0) {
                sleep_ms(kPollMs);
                continue;
            }
            if (key == KEYCODE_ENTER) {
                COMMS_LOG("Got key ENT while showing Wi-Fi config, stopping interface to "
                          "force restart...");
                r->disable(r);
                r->stop(r);
            }
            wait_for_release(key);
            return;
        }
    }
}

void cancel_configuring(void)
{
    for (CommsInterface *r : configurable_transports())
        r->cancel(r);
    Display_Comms_State();
}

/* {key code, 1 pressed / 0 released} on the key channel, for the transport
 * that is configuring. */
void send_key_event(int key, int pressed)
{
    uint16_t message[2] = {(uint16_t)key, (uint16_t)pressed};
    mbuf payload = {MBUF_BUFFER, 1, sizeof message, sizeof message, message};
    mica *client = mica_singleton();
    if (client != nullptr)
        mica_send(client, COMMS_KEY_CHANNEL, &payload);
}

/* Whether a transport other than record reports connected-and-more (pending
 * or active). */
bool other_transport_busy(const CommsInterface *record)
{
    for (uint32_t i = 0; i < interface_count(); ++i) {
        CommsInterface *r = interface_at(i);
        if (r != record && r->state != nullptr && r->state->load() > COMMS_CONNECTED)
            return true;
    }
    return false;
}

} // namespace

void comms_handle_configuring(CommsInterface *record)
{
    COMMS_LOG("Entering");
    Display_Comms_State();
    int state = record->getState(record);
    if (state == COMMS_UNCONFIGURED) {
        record->configure(record);
        state = record->getState(record);
    }
    int held = 0; /* the key whose press went to the transport, until released */
    while (state == COMMS_CONFIGURING) {
        /* A terminal that pairs without a time-out (unpaired on USB power)
         * must still serve a stop signal or a reboot or power-off request. */
        if (handle_pending_signal() != 0 || interrupted || RebootRequested ||
            PoweroffRequested) {
            COMMS_LOG("Stop requested, leaving configuring");
            record->cancel(record);
            break;
        }
        Get_Battery_Percentage();
        if (held == 0) {
            int key = GetKey();
            if (key == KEYCODE_CLEAR && !Environment.display_present) {
                if (battery_status_requested() == 1)
                    battery_status_show();
            } else if (key > 0) {
                send_key_event(key, 1);
                held = key;
            }
        }
        if (held != 0) {
            int released = GetKeyRelease();
            if (released == held || released < 0) {
                send_key_event(held, 0);
                held = 0;
            }
        }
        sleep_ms(CONFIGURING_PASS_MS);
        state = record->getState(record);
        if (state != COMMS_UNCONFIGURED && state != COMMS_CONFIGURING)
            break;
        int woke = 0;
        bool may_sleep = state == COMMS_UNCONFIGURED && Get_Battery_ChargeStatus(nullptr) == 0;
        if (Handle_IdleEvents(may_sleep ? 1 : 0, &woke) != 0) {
            COMMS_LOG("Handle_IdleEvents() requested stop idling...");
            break;
        }
        if (state == COMMS_UNCONFIGURED) {
            /* Configuring ended by itself (a pairing time-out): start it again. */
            record->configure(record);
            state = record->getState(record);
        } else if (other_transport_busy(record)) {
            COMMS_LOG("Another interface is connecting/sending data...");
            record->cancel(record);
            break;
        }
    }
    COMMS_LOG("Exiting");
    sleep_timer_start((unsigned)idle_sleep_timeout * 1000u);
    Display_Comms_State();
}

void comms_menu(int key_code)
{
    const PairingKeyTimes &t = timings_of(key_code);
    const int64_t down = t.start_keydowntime;
    const int64_t window = down + t.start_keyreleasetime;
    const int64_t start = monotonic_ms();
    if (wait_key_release(key_code, start, down) != 0) {
        cancel_configuring();
        return;
    }
    std::vector<CommsInterface *> transports = configurable_transports();
    for (CommsInterface *r : transports) {
        if (r->link_type == COMMS_LINK_WIFI) {
            show_config(r);
        } else {
            r->configure(r);
            Display_Comms_State();
        }
    }
    if (wait_key_release(key_code, start, window) != 1) {
        cancel_configuring();
        return;
    }
    for (CommsInterface *r : transports) {
        if (r->link_type == COMMS_LINK_WIFI)
            wifi_config_rounds(r);
        else
            comms_handle_configuring(r);
    }
    Display_Comms_State();
}

int comms_attach_transport(const CommsInterface *record)
{
    if (record == nullptr)
        return -1;
    mref unit = mk_mref(const_cast<CommsInterface *>(record), sizeof *record);
    return mbuf_push_back(&commsInterfaces, unit) < 0 ? -1 : 0;
}

int tavixConfHas(const char *feature)
{
    FILE *in = tavix_popen("/usr/bin/tavix-conf", "tavix-conf", "--show", nullptr);
    if (in == nullptr || feature == nullptr) {
        if (in != nullptr)
            tavix_pclose(in);
        return 0;
    }
    int found = 0;
    char line[512];
    while (!found && fgets(line, sizeof line, in) != nullptr) {
        size_t n = strlen(line);
        if (n > 0)
            line[n - 1] = '\0'; /* the line end */
        char *equals = strchr(line, '=');
        if (equals == nullptr)
            continue;
        *equals = '\0';
        char *value = trim_whitespace(equals + 1);
        if (strstr(line, feature) == nullptr || value[0] == '\0' || strcmp(value, "N/A") == 0)
            continue;
        COMMS_LOG("Found \"%s\" = \"%s\"", line, value);
        found = 1;
    }
    while (fgets(line, sizeof line, in) != nullptr) {
    }
    tavix_pclose(in);
    return found;
}
