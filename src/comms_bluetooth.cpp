/*
 * The Bluetooth transport worker (see comms_bluetooth.h).
 */
#include "src/comms_bluetooth.h"

#include "core/mdebug.h"
#include "core/timestamp.h"
#include "core/tavix-system.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/battery.h"
#include "src/bt_control.h"
#include "src/comms_worker.h"
#include "src/console.h"
#include "src/font.h"
#include "src/lcd-test.h"
#include "src/logging.h"
#include "src/VQXConfig.h"
#include "src/idle-screen.h"
#include "src/ipc_queue.h"
#include "src/pidof.h"
#include "src/startup.h"
#include "src/utils.h"

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// Runs the Bluetooth link as a state machine: bluetoothd and the adapter are brought up, one phone
// or host is paired, and its socket is handed to the shared worker. Commands reach the state
// handlers through theHandlers, while bt_timeout does the polling work of the current state on a
// periodic tick. All of it shares one BtWorker, whose BluetoothContext must be set up by BT_Init
// before pairs are listed or paths built. The expected-pair file carries the choice of device from
// the end of pairing to later connection attempts. The settings readers fill the globals below
// first.
#define BT_LOG(...) mdebug_fn_impl(__FILE__, __func__, __VA_ARGS__)

// Empty means not configured: uninitialised_start then builds a name from the serial number and
// stores it here, so later restarts reuse it.
char bluetooth_name[256] = "";
uint32_t bluetooth_device_class = 0x080518;
int use_iAP_connection_state = 0;
CommsBluetoothTimings comms_bluetooth_timings;
// With 1 and a display present, the pairing agent is started without a forced capability;
// otherwise it is started as NoInputNoOutput.
int bluetooth_pairing_displaymode = 1;
char bluetooth_pairing_format[16] = "text";
// This and the two settings below hold message text, or the path of an image when
// bluetooth_pairing_format is "bitmap". read_bt_prompts uses the size of this one for all three,
// so the sizes must stay equal.
char bluetooth_pairing_prompt[384] = "Confirm passkey:";
char bluetooth_pairing_accepted[384] = "passkey Accepted";
char bluetooth_pairing_rejected[384] = "passkey Rejected";
PairingKeyTimes pairing_key_enter;
PairingKeyTimes pairing_key_comms;

namespace {

constexpr const char EXPECTED_PAIR[] = "/home/zazu-zavu/expected-pair";
// The worker creates this queue for the duration of a pairing and reads the agent's messages from
// it.
constexpr const char AGENT_QUEUE[] = "/tmp/queue.Vaviri-RER";
// Passkey answers go to this queue, and the same name is the only sender accepted by
// bluetooth_agent_message.
constexpr const char AGENT_ANSWER_QUEUE[] = "/tmp/queue.dbus-pinagent";
// Six pairs of hexadecimal digits and five separators: 6 * 2 + 5 = 17, without a terminator.
constexpr size_t EXPECTED_PAIR_LENGTH = 17;
constexpr uint16_t KEY_ENTER = 28;
constexpr uint16_t KEY_CANCEL = 223;
constexpr uint16_t KEY_COMMS = 108;


// State of the one worker. head must stay the first member, because bt() turns a CommsWorker
// pointer back into a BtWorker pointer by a plain cast.
struct BtWorker {
    CommsWorker head;
    // Last link state sent on COMMS_BLUETOOTH_CONNECTED. It starts at 0, so a link that is down at
    // start-up sends nothing.
    uint8_t link_connected;
    uint8_t usb_power;
    BluetoothContext bt;
    /* pairing */
    time_t linkkeys_mtime;
    // Empty unless the agent has reported an address during the current pairing; configuring_leave
    // then prefers it over its other ways of choosing a device.
    char new_pair_path[BT_PAIR_PATH_SIZE];
    // Pairs that existed when pairing began, kept so that configuring_leave can tell a new device
    // from an old one.
    std::vector<std::string> paired_at_start;
    uint8_t already_paired;
    uint8_t linkkeys_changed;
    // -1 while no agent queue is open, since 0 would be a valid descriptor.
    int agent_fd;
    // Set while a passkey awaits Enter or Cancel. Answering clears it and sets passkey_answered,
    // which lasts until the result has been on screen for result_ms.
    uint8_t passkey_shown;
    uint8_t passkey_answered;
    // bt_timeout recognises a timer by the address of its handle here. tick and watchdog are
    // scheduled with a repeat period, the other three with 0.
    mtimer_handle tick, pairing_timeout, result_display, watchdog, comms_key;
};

BtWorker *bt(CommsWorker *worker)
{
    return reinterpret_cast<BtWorker *>(worker);
}

void sleep_ms(uint32_t ms)
{
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into t, so the
    // loop sleeps only for the rest. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// For commands whose failure must not stop the sequence: it is logged and the caller carries on.
// Unused arguments stay nullptr, which ends the argument list.
void run(const char *failure, const char *path, const char *a0, const char *a1 = nullptr,
         const char *a2 = nullptr, const char *a3 = nullptr)
{
    if (tavix_system(path, a0, a1, a2, a3, nullptr) != 0)
        BT_LOG("%s", failure);
}

// Applies one setting to hci0. Unlike run(), it reports the outcome, so that setup_bt_hci can stop
// at the first setting that fails.
bool hciconfig(const char *failure, const char *a1, const char *a2 = nullptr)
{
    if (tavix_system("/sbin/hciconfig", "hciconfig", "hci0", a1, a2, nullptr) == 0)
        return true;
    BT_LOG("%s", failure);
    return false;
}

/* Whether "hciconfig hci0" prints the adapter. */
bool adapter_present(void)
{
    FILE *in = tavix_popen("/sbin/hciconfig", "hciconfig", "hci0", nullptr);
    if (in == nullptr)
        return false;
    bool found = false;
    char line[128];
    // Reads on after a match, so that the command can finish its output before the pipe is closed.
    while (fgets(line, sizeof line, in) != nullptr)
        found = found || strstr(line, "hci0:") != nullptr;
    tavix_pclose(in);
    return found;
}

std::string storage_path(const BtWorker *w, const char *file)
{
    return std::string("/home/tavix/lib/bluetooth/") + w->bt.address + "/" + file;
}

std::vector<std::string> paired_paths(BtWorker *w)
{
    std::vector<std::string> paths;
    char path[BT_PAIR_PATH_SIZE];
    // BT_GetPairPath counts from 1, and the first result other than 1 ends the list.
    for (int n = 1; BT_GetPairPath(&w->bt, path, n) == 1; ++n)
        paths.push_back(path);
    return paths;
}

// Builds the object path of a device from its '_' separated address. The path contains the
// daemon's pid, so it does not survive a restart of bluetoothd; this is why only the address is
// kept in the expected-pair file.
std::string device_path(const BtWorker *w, const char *address)
{
    char path[BT_PAIR_PATH_SIZE];
    snprintf(path, sizeof path, "/org/bluez/%i/hci0/dev_%s", (int)w->bt.daemon_pid, address);
    return path;
}

/* The expected pair's address ('_' separators), or "" when none is set. */
std::string expected_pair(void)
{
    /* One byte beyond a line end, so that anything after it is seen. */
    char text[EXPECTED_PAIR_LENGTH + 2] = "";
    FILE *f = vqx_fopen(EXPECTED_PAIR, "r");
    if (f == nullptr)
        return "";
    size_t n = fread(text, 1, sizeof text, f);
    fclose(f);
    if (n < EXPECTED_PAIR_LENGTH)
        return "";
    /* A file written by an editor or a shell ends in one line end. */
    if (n == EXPECTED_PAIR_LENGTH + 1 && text[EXPECTED_PAIR_LENGTH] == '\n')
        n = EXPECTED_PAIR_LENGTH;
    // The length is checked here too: 18 bytes not ending in a line end, or 19 bytes, still have n
    // above 17 and are refused.
    if (!bluetooth_valid_expected_pair(text, n)) {
        BT_LOG("Invalid character found in pairing address!");
        return "";
    }
    // Overwrites the line end, if there was one, so that the returned string is the bare address.
    text[EXPECTED_PAIR_LENGTH] = '\0';
    return text;
}

// Stores the last 17 characters of path, so that a full object path ending in the address can be
// passed as it is. Returns 1 on success and 0 when the path is too short or the file cannot be
// written.
int set_expected_pair(const char *path)
{
    if (path == nullptr || strlen(path) < EXPECTED_PAIR_LENGTH)
        return 0;
    FILE *f = vqx_fopen(EXPECTED_PAIR, "w");
    if (f == nullptr) {
        BT_LOG("Error: couldn't open \"%s\" for writing\n", EXPECTED_PAIR);
        return 0;
    }
    fputs(path + strlen(path) - EXPECTED_PAIR_LENGTH, f);
    // The buffered text may reach the file only at fclose, so its result decides whether the pair
    // counts as stored.
    return fclose(f) == 0 ? 1 : 0;
}

// Removes each pair other than the expected one. Without an expected pair nothing is removed, and
// a single existing pair becomes the expected one for later calls. If the expected device is
// itself no longer paired, every listed pair differs from it and is removed.
void purge_non_current_pairs(BtWorker *w)
{
    std::string expected = expected_pair();
    std::string expected_path = expected.empty() ? "" : device_path(w, expected.c_str());
    // Listed completely before the loop below removes any, because the pairs are fetched by
    // position and the set changes during removal.
    std::vector<std::string> paths = paired_paths(w);
    if (!expected.empty()) {
        BT_LOG("Expected pair path: \"%s\"\n", expected_path.c_str());
    } else if (paths.size() == 1) {
        BT_LOG("No expected pair, only 1 pair exists, setting expected path to %s\n",
               paths[0].c_str());
        // Only the file is updated. The local expected stays empty, so the loop keeps this pair.
        set_expected_pair(paths[0].c_str());
    } else {
        BT_LOG("No expected pair, keeping %i existing pairs\n", (int)paths.size());
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!expected.empty() && paths[i] != expected_path) {
            BT_LOG("Removing %s (%i)\n", paths[i].c_str(), (int)i);
            if (BT_RemovePair(&w->bt, paths[i].c_str()) == 0)
                BT_LOG("Remove pair failed");
        } else {
            BT_LOG("Keeping %s (%i)\n", paths[i].c_str(), (int)i);
        }
    }
}

// Applies the name, scan mode, security mode and device class in that order, and gives up at the
// first failure, leaving the later settings as they were. connectable_only is 1 in normal running
// and 0 while pairing.
void setup_bt_hci(int connectable_only)
{
    int version = 0;
    if (get_hci_version(&version) != 0) {
        BT_LOG("get_hci_version() failed");
        return;
    }
    if (!hciconfig("Failed to execute 'Set BT name' command.\n", "name", bluetooth_name))
        return;
    // pscan lets known devices connect without the adapter being discoverable; piscan also makes
    // it visible to inquiries.
    if (connectable_only ? !hciconfig("Failed to execute 'else DISCOVERABLE' command.\n", "pscan")
                         : !hciconfig("Failed to execute 'DISCOVERABLE' command.\n", "piscan"))
        return;
    // Versions above 3 use simple pairing, with link-level authentication and encryption requests
    // off. Versions up to 3 use legacy pairing with both on.
    if (version > 3) {
        if (tavix_system("/sbin/hciconfig", "hciconfig", "hci0", "noauth", "noencrypt",
                         nullptr) != 0) {
            BT_LOG("Failed to execute 'noauth - noencrypt' command.\n");
            return;
        }
        if (!hciconfig("Failed to execute 'sspmode - 1' command.\n", "sspmode", "1"))
            return;
        BT_LOG("Setting ssp mode\n");
    } else {
        if (tavix_system("/sbin/hciconfig", "hciconfig", "hci0", "auth", "encrypt", nullptr) != 0) {
            BT_LOG("Failed to execute 'auth - encrypt' command.\n");
            return;
        }
        BT_LOG("Setting legacy pairing\n");
    }
    char device_class[16];
    // Always at least six digits, so that leading zeros are kept: the default gives "0x080518".
    snprintf(device_class, sizeof device_class, "0x%06X", bluetooth_device_class);
    hciconfig("Failed to execute 'Set device class' command.\n", "class", device_class);
}

/* ---- Handlers ---- */

void stop_host(BtWorker *w)
{
    // Takes the socket off the client's watch list but does not close it. Each caller follows with
    // BT_Disconnect, so that the client is no longer watching the descriptor when the connection
    // is dropped.
    if (w->bt.connection > 0)
        mica_unmonitor(w->head.client, w->bt.connection);
}

// Restarts the Bluetooth daemon. The second sleep gives the new daemon time to come up before
// sdptool registers the SP and iAP services with it. The handler blocks for both sleeps;
// afterwards the tick waits for the adapter and moves to COMMS_UNINITIALISED.
void unavailable_enter(CommsWorker *worker)
{
    (void)worker;
    sleep_ms(comms_bluetooth_timings.restart_sleep_ms);
    run("killall bluetoothd failed.", "/usr/bin/killall", "killall", "bluetoothd");
    run("bluetoothd start failure", "/sbin/bluetoothd", "bluetoothd", "-d");
    sleep_ms(comms_bluetooth_timings.restart_sleep_ms);
    run("Failed to execute sdptool SP command.", "/bin/sdptool", "sdptool", "add", "SP");
    run("Failed to execute sdptool iAP command.", "/bin/sdptool", "sdptool", "add", "iAP");
}

void uninitialised_enter(CommsWorker *worker)
{
    BtWorker *w = bt(worker);
    static const BluetoothContext zero{};
    // An all-zero context has nothing to tear down, as on the first call from
    // comms_bluetooth_init. Otherwise the socket is unwatched, then disconnected, then the context
    // is terminated.
    if (memcmp(&w->bt, &zero, sizeof zero) != 0) {
        stop_host(w);
        BT_Disconnect(&w->bt);
        BT_Terminate(&w->bt);
        // Back to all zero, so that entering this state again does not terminate the same context
        // twice.
        w->bt = BluetoothContext{};
    }
    hciconfig("Error: Failed to execute \"hciconfig hci0 down\"", "down");
}

// These wrappers give plain state changes the signature that the handler table needs.
void to_unavailable(CommsWorker *worker) { changeState(worker, COMMS_UNAVAILABLE); }
void to_uninitialised(CommsWorker *worker) { changeState(worker, COMMS_UNINITIALISED); }
void to_configuring(CommsWorker *worker) { changeState(worker, COMMS_CONFIGURING); }
void to_idle(CommsWorker *worker) { changeState(worker, COMMS_IDLE); }
void to_disconnected(CommsWorker *worker) { changeState(worker, COMMS_DISCONNECTED); }
void to_active(CommsWorker *worker) { changeState(worker, COMMS_ACTIVE); }

// Brings the adapter and context up, then picks the next state by whether a pair is left. The
// order matters: BT_Init must come before the purge, because listing pairs and building device
// paths both use w->bt.
void uninitialised_start(CommsWorker *worker)
{
    BtWorker *w = bt(worker);
    timestamp first = timestamp_get();
    uint32_t tries = 0;
    // Checks at most adapter_tries times, sleeping adapter_wait_ms after each miss. A success
    // leaves by break with tries below the limit, so equality afterwards means that the adapter
    // never appeared.
    for (; tries < comms_bluetooth_timings.adapter_tries; ++tries) {
        if (adapter_present()) {
            BT_LOG("wait_for_bt_device() - found hci0 in %d milliseconds",
                   (int)(timestamp_diff_nsec(timestamp_get(), first) / 1000000));
            break;
        }
        sleep_ms(comms_bluetooth_timings.adapter_wait_ms);
    }
    if (tries == comms_bluetooth_timings.adapter_tries)
        BT_LOG("wait_for_bt_device() - failed!");
    hciconfig("Error: Failed to execute \"hciconfig hci0 up\"", "up");
    if (BT_Init(&w->bt) != 0)
        BT_LOG("BT_Init() failed");
    if (bluetooth_name[0] == '\0') {
        char serial[32] = "";
        GetSerialNumber(serial, sizeof serial);
        // Uses the serial number from its eighth character on: "123456789012" gives "Tavix 89012".
        // A serial of seven characters or fewer adds nothing after the space.
        snprintf(bluetooth_name, sizeof bluetooth_name, "Tavix %s",
                 strlen(serial) > 7 ? serial + 7 : "");
    }
    // Connectable but not discoverable; only configuring_enter makes the adapter visible.
    setup_bt_hci(1);
    BT_LOG("Enforcing single paired device mode");
    purge_non_current_pairs(w);
    char path[BT_PAIR_PATH_SIZE];
    // Asked after the purge, so position 1 tells whether any pair remains.
    if (BT_GetPairPath(&w->bt, path, 1) == 1) {
        BT_LOG("Already paired.");
        changeState(worker, COMMS_IDLE);
    } else {
        BT_LOG("No pairing detected.");
        changeState(worker, COMMS_UNCONFIGURED);
    }
}

// Returns 0 when the file cannot be examined. configuring_process takes 0 as no news, so a missing
// file does not look like a completed pairing.
time_t linkkeys_mtime(const BtWorker *w)
{
    struct stat st;
    if (vqx_stat(storage_path(w, "linkkeys").c_str(), &st) != 0)
        return 0;
    return st.st_mtime;
}

void schedule_pairing_timeout(BtWorker *w)
{
    comms_worker_schedule(&w->head, &w->pairing_timeout, (uint32_t)input_sleep_timeout * 1000, 0);
}

// Starts a pairing: clears what the last one left, records the pairs and the linkkeys time as a
// baseline, starts the agent, makes the adapter discoverable and opens the agent queue.
// configuring_process then follows progress on each tick.
void configuring_enter(CommsWorker *worker)
{
    BtWorker *w = bt(worker);
    BT_LOG("initialise pairing");
    w->new_pair_path[0] = '\0';
    w->already_paired = w->linkkeys_changed = w->passkey_shown = w->passkey_answered = 0;
    w->agent_fd = -1;
    w->paired_at_start = paired_paths(w);
    if (!w->paired_at_start.empty()) {
        BT_LOG("already paired");
        w->already_paired = 1;
        // Drops the present connection and starts over with a fresh context, so that pairing does
        // not run alongside an open link.
        stop_host(w);
        BT_Disconnect(&w->bt);
        BT_Terminate(&w->bt);
        BT_Init(&w->bt);
    }
    // Taken after any BT_Init, because the path contains w->bt.address, and before the adapter
    // becomes discoverable, so that a key stored by this pairing shows up as a change.
    w->linkkeys_mtime = linkkeys_mtime(w);
    const char *agent = "/usr/local/zazu-zavu/dbus-pinagent";
    // NoInputNoOutput tells the other side that no passkey can be shown or confirmed here. It is
    // used without a display, and also with one when the display mode is not 1.
    if (!Environment.display_present) {
        run("Failed to execute dbus-pinagent case 1.\n", agent, "dbus-pinagent", "-c",
            "NoInputNoOutput", "-d");
    } else if (bluetooth_pairing_displaymode != 1) {
        run("Failed to execute dbus-pinagent case 3.\n", agent, "dbus-pinagent", "-c",
            "NoInputNoOutput", "-d");
    } else {
        run("Failed to execute dbus-pinagent case 2.\n", agent, "dbus-pinagent", "-d");
    }
    setup_bt_hci(0);
    w->agent_fd = ipc_queue_create(AGENT_QUEUE);
    schedule_pairing_timeout(w);
}

/* Rule d of the choice: the most recently used device, if still paired. */
std::string newest_current_pair(BtWorker *w, const std::vector<std::string> &now)
{
    std::string path = storage_path(w, "lastused");
    FILE *f = vqx_fopen(path.c_str(), "r");
    if (f == nullptr) {
        BT_LOG("Failed to open: %s\n", path.c_str());
        return "";
    }
    std::string text;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    // lastused writes addresses with ':' while object paths use '_', hence the conversion below.
    std::string address = bluetooth_newest_pair(text, time(nullptr));
    if (address.empty()) {
        BT_LOG("Failed to find a newest pairing");
        return "";
    }
    BT_LOG("Newest pair: %s\n", address.c_str());
    for (char &c : address)
        if (c == ':')
            c = '_';
    std::string device = device_path(w, address.c_str());
    // lastused can name a device that is no longer paired, so the path counts only if it is among
    // the current pairs.
    for (const auto &p : now)
        if (p == device)
            return device;
    return "";
}

// Ends the pairing and settles on one device. The choice goes in order: the address the agent
// reported, the only pair present, a pair that was not there at the start, and lastly the most
// recently used one. The adapter stops being discoverable before the pairs are listed.
void configuring_leave(CommsWorker *worker)
{
    BtWorker *w = bt(worker);
    BT_LOG("exit pairing");
    comms_worker_cancel(worker, &w->pairing_timeout);
    comms_worker_cancel(worker, &w->comms_key);
    ipc_queue_close(&w->agent_fd);
    setup_bt_hci(1);
    run("Failed to execute killall.\n", "/usr/bin/killall", "killall", "dbus-pinagent");
    std::vector<std::string> now = paired_paths(w);
    if (now.empty()) {
        BT_LOG("No pairs found!");
        Keyboard_Backlight(0);
        return;
    }
    std::string chosen;
    if (w->new_pair_path[0] != '\0') {
        chosen = w->new_pair_path;
    } else if (now.size() == 1) {
        chosen = now[0];
    } else if (now.size() > w->paired_at_start.size()) {
        // With A at the start and A and B now, this picks B. It runs only when the count has
        // grown; with equal or fewer pairs the choice falls to newest_current_pair.
        for (const auto &p : now) {
            bool old = false;
            for (const auto &q : w->paired_at_start)
                old = old || p == q;
            if (!old) {
                chosen = p;
                break;
            }
        }
    }
    if (chosen.empty())
        chosen = newest_current_pair(w, now);
    // The file must be written before the purge, which reads it to learn what to keep. When no
    // device was chosen or the write failed, all pairs stay.
    if (!chosen.empty() && set_expected_pair(chosen.c_str())) {
        purge_non_current_pairs(w);
    } else {
        BT_LOG("Expected pairing not set...");
        BT_LOG("Old paths:");
        for (const auto &p : w->paired_at_start)
            BT_LOG("  %s\n", p.c_str());
        BT_LOG("New paths:");
        for (const auto &p : now)
            BT_LOG("  %s\n", p.c_str());
    }
    Keyboard_Backlight(0);
}

void configuring_cancel(CommsWorker *worker)
{
    // Pairing is abandoned, so the worker goes back to the state that fits what was paired before;
    // the pairing timeout makes the same choice.
    changeState(worker, bt(worker)->already_paired ? COMMS_IDLE : COMMS_UNCONFIGURED);
}

void idle_enter(CommsWorker *worker)
{
    BtWorker *w = bt(worker);
    stop_host(w);
    BT_Disconnect(&w->bt);
}

// Drops any old connection first, as idle does, then listens. The tick then calls
// connection_attempt until a socket arrives, and disconnected_leave stops the listening on the way
// out.
void disconnected_enter(CommsWorker *worker)
{
    idle_enter(worker);
    BT_StartListen();
}

void disconnected_leave(CommsWorker *) { BT_StopListen(); }

void active_deactivate(CommsWorker *worker)
{
    // A zero timeout makes this a pure check of the socket: unread bytes lead to COMMS_PENDING,
    // silence to COMMS_CONNECTED, and an error or hang-up to COMMS_DISCONNECTED. revents starts at
    // 0, so it is still defined if poll itself fails.
    struct pollfd p = {bt(worker)->bt.connection, POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        changeState(worker, COMMS_DISCONNECTED);
    else
        changeState(worker, n > 0 ? COMMS_PENDING : COMMS_CONNECTED);
}

/* enter, leave, reset, start, stop, configure, cancel, enable, disable,
 * disconnect, activate, deactivate. */
const CommsHandlerTable theHandlers = {
    /* 0 unavailable */
    {unavailable_enter},
    /* 1 uninitialised */
    {uninitialised_enter, nullptr, to_unavailable, uninitialised_start},
    /* 2 unconfigured */
    {nullptr, nullptr, nullptr, nullptr, to_uninitialised, to_configuring},
    /* 3 configuring */
    {configuring_enter, configuring_leave, nullptr, nullptr, to_uninitialised, nullptr,
     configuring_cancel},
    /* 4 idle */
    {idle_enter, nullptr, nullptr, nullptr, to_uninitialised, to_configuring, nullptr,
     to_disconnected},
    /* 5 disconnected */
    {disconnected_enter, disconnected_leave, nullptr, nullptr, to_uninitialised, to_configuring,
     nullptr, nullptr, to_idle},
    /* 6 connected */
    {comms_worker_watch_bytes, nullptr, nullptr, nullptr, to_uninitialised, nullptr, nullptr,
     nullptr, to_idle, to_disconnected, to_active},
    /* 7 pending: only a hang-up or an error wakes the worker */
    {comms_worker_watch_hangup, nullptr, nullptr, nullptr, to_uninitialised, nullptr, nullptr,
     nullptr, to_idle, to_disconnected, to_active},
    /* 8 active */
    {comms_worker_watch_bytes, nullptr, nullptr, nullptr, to_uninitialised, nullptr, nullptr,
     nullptr, to_idle, to_disconnected, nullptr, active_deactivate},
};

/* ---- Data ---- */

void commsReceiveReady(mica *, struct pollfd fd, void *context)
{
    // context is the &w->head that connection_attempt passed to mica_monitor.
    comms_worker_descriptor_ready((CommsWorker *)context, fd, true);
}

size_t bt_send(CommsWorker *worker, const uint8_t *data, size_t length)
{
    BtWorker *w = bt(worker);
    // Without a connection nothing is sent and the result is 0.
    if (w->bt.connection <= 0)
        return 0;
    return comms_worker_send_socket(worker, w->bt.connection, data, length);
}

/* ---- Pairing on the tick ---- */

bool bitmap_prompts(void)
{
    return strcmp(bluetooth_pairing_format, "bitmap") == 0;
}

void show_passkey(BtWorker *w, const char *passkey)
{
    if (bitmap_prompts()) {
        /* The prompt image with the passkey centred across it. */
        stop_idle_screen_display_thread();
        char text[64];
        // The literals are split because a hex escape takes in every hexadecimal digit that
        // follows: "\x02f" would be read as one character, swallowing the f of font2. The same
        // holds for the c of centre below.
        snprintf(text, sizeof text, "\x02" "font2;centre" "\x03" "%s", passkey);
        uint32_t width = 0, height = 0;
        if (fontman_get_dimensions(text, nullptr, 0, &width, &height) < 0)
            BT_LOG("Error: couldn't get string width & height, vertical centring won't be "
                   "correct");
        // Centres the text vertically with 16 rows held back: a screen of 128 rows and text of 32
        // give (128 - 32 - 16) / 2 = 40.
        show_image_and_text(bluetooth_pairing_prompt, text, 0,
                            (Environment.screen_height - (int)height - 16) / 2);
    } else {
        BT_LOG("confirm this passkey: %s\n", passkey);
        // Room for the longest prompt plus markup, line ends and a passkey, which
        // bluetooth_agent_message limits to 31 digits.
        char text[sizeof bluetooth_pairing_prompt + 64];
        snprintf(text, sizeof text, "\x02" "centre" "\x03" "%s\n%s\n", bluetooth_pairing_prompt,
                 passkey);
        BT_LOG("prompt: %s\n", text);
        update_display(1, nullptr, text);
    }
    // From here on keyboardHandler takes Enter or Cancel as the answer to this passkey.
    w->passkey_shown = 1;
    Keyboard_Backlight(1);
}

/* The answer to the passkey, Accepted or Rejected, in the configured form. */
void show_passkey_answer(bool accepted)
{
    const char *shown = accepted ? bluetooth_pairing_accepted : bluetooth_pairing_rejected;
    if (bitmap_prompts()) {
        show_image(shown);
    } else {
        /* Shown through a string of 128 bytes, as the display takes it. */
        std::string text(shown, strnlen(shown, 127));
        update_display(1, nullptr, text.c_str());
    }
}

// Runs on each tick while pairing. It watches for a changed linkkeys file, which marks success,
// and handles at most one agent message per call.
void configuring_process(BtWorker *w)
{
    // On external power a first pairing may go on: each tick asks for the full timeout again. With
    // an existing pair the timeout set on entry is left to run.
    if (w->usb_power && !w->already_paired)
        schedule_pairing_timeout(w);
    if (!w->linkkeys_changed) {
        time_t m = linkkeys_mtime(w);
        // A change is noted once. If the passkey result is still on screen, the move to idle is
        // left to the result_display timer, so that the user gets to see the answer.
        if (m != 0 && m != w->linkkeys_mtime) {
            BT_LOG("linkkeys changed\n");
            w->linkkeys_changed = 1;
            if (!w->passkey_answered) {
                changeState(&w->head, COMMS_IDLE);
                return;
            }
        }
    }
    uint8_t data[129];
    // size goes in as the capacity and comes back as the length received, which
    // bluetooth_agent_message needs to keep its search for the terminator inside the data.
    size_t size = 128;
    char sender[128] = "";
    if (w->agent_fd < 0 || ipc_queue_receive(w->agent_fd, data, &size, sender, sizeof sender) != 1)
        return;
    char value[32];
    switch (bluetooth_agent_message(sender, data, size, value)) {
    case 1:
        for (char *p = value; *p; ++p)
            if (*p == ':')
                *p = '_';
        // Stored as an object path, in the form paired_paths returns, so that configuring_leave
        // can use it directly.
        snprintf(w->new_pair_path, sizeof w->new_pair_path, "%s", device_path(w, value).c_str());
        BT_LOG("New pair object path: %s\n", w->new_pair_path);
        break;
    case 2:
        show_passkey(w, value);
        break;
    default:
        BT_LOG("agent message refused (%u bytes from \"%s\")", (unsigned)size,
               log_escape(sender).c_str());
        break;
    }
}

// Polls for an incoming connection on each tick while disconnected. With an expected pair the
// request is for that address; without one, any connection is asked for.
void connection_attempt(BtWorker *w)
{
    std::string expected = expected_pair();
    int fd;
    if (!expected.empty()) {
        uint8_t address[6];
        unsigned b[6];
        // All six fields are sure to be read, because expected_pair returns either an empty string
        // or a checked address.
        sscanf(expected.c_str(), "%2x_%2x_%2x_%2x_%2x_%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
               &b[5]);
        for (int i = 0; i < 6; ++i) /* packed as the adapter keeps them: reversed */
            address[i] = (uint8_t)b[5 - i];
        fd = BT_GetConnectFrom(address, 1);
    } else {
        fd = BT_GetConnect();
    }
    // Nothing has arrived yet; the next tick tries again.
    if (fd < 1)
        return;
    // The descriptor is stored and watched before the state changes, since entering COMMS_PENDING
    // narrows that watch to hang-ups and errors.
    w->bt.connection = fd;
    mica_monitor(w->head.client, fd, commsReceiveReady, &w->head);
    changeState(&w->head, COMMS_PENDING);
}

void watchdog(BtWorker *w)
{
    // A positive pid means that the daemon is running.
    if (get_pidof("bluetoothd") > 0)
        return;
    BT_LOG("Bluetooth daemon died, restarting comms");
    // Goes down in two steps. Entering COMMS_UNINITIALISED tears down the context that belonged to
    // the dead daemon, and entering COMMS_UNAVAILABLE then starts a new one. From
    // COMMS_UNINITIALISED only the second step is needed.
    if (w->head.state > COMMS_UNINITIALISED)
        changeState(&w->head, COMMS_UNINITIALISED);
    if (w->head.state != COMMS_UNAVAILABLE)
        changeState(&w->head, COMMS_UNAVAILABLE);
}

// Single entry point for all five timers. The tick publishes link changes in every state, then
// does the polling that the current state needs. The one-shot timers check the state first, since
// they may fire after pairing has ended.
void bt_timeout(CommsWorker *worker, mtimer_handle *fired)
{
    BtWorker *w = bt(worker);
    if (fired == &w->tick) {
        uint8_t connected = (uint8_t)BT_is_connected();
        // Sent only on a change, so listeners do not get a message per tick.
        if (connected != w->link_connected) {
            w->link_connected = connected;
            mbuf payload = {MBUF_BUFFER, 1, 1, 1, &connected};
            mica_send(worker->client, COMMS_BLUETOOTH_CONNECTED, &payload);
        }
        switch (worker->state) {
        case COMMS_UNAVAILABLE:
            if (adapter_present())
                changeState(worker, COMMS_UNINITIALISED);
            break;
        case COMMS_CONFIGURING:
            configuring_process(w);
            break;
        case COMMS_DISCONNECTED:
            connection_attempt(w);
            break;
        default:
            break;
        }
    } else if (fired == &w->pairing_timeout) {
        if (worker->state != COMMS_CONFIGURING) {
            BT_LOG("timeout not handled in state: %u", worker->state);
            return;
        }
        BT_LOG("timeout in CONFIGURING state");
        changeState(worker, w->already_paired ? COMMS_IDLE : COMMS_UNCONFIGURED);
    } else if (fired == &w->result_display) {
        if (worker->state != COMMS_CONFIGURING)
            return;
        w->passkey_answered = 0;
        BT_LOG("passkey answer shown");
        // Finishes what configuring_process put off while the answer was showing. Without a new
        // key yet, pairing continues behind the idle screen.
        if (w->linkkeys_changed)
            changeState(worker, COMMS_IDLE);
        else
            idle_screen();
    } else if (fired == &w->watchdog) {
        watchdog(w);
    } else if (fired == &w->comms_key) {
        // The key was held for the whole cancel time, as a release would have cancelled this
        // timer.
        if (worker->state == COMMS_CONFIGURING)
            changeState(worker, COMMS_IDLE);
    }
}

/* ---- Bus channels of this worker ---- */

void keyboardHandler(mica *, uint32_t, mbuf *payload, void *context)
{
    BtWorker *w = (BtWorker *)context;
    uint16_t key[2];
    size_t length = (size_t)payload->used * payload->unitsize;
    // An event is exactly two 16-bit values, the key code and a pressed flag; any other size is
    // refused before the copy.
    if (length != sizeof key || payload->bufptr == nullptr) {
        BT_LOG("key event of %u bytes refused", (unsigned)length);
        return;
    }
    memcpy(key, payload->bufptr, sizeof key);
    if (key[0] != 0)
        BT_LOG("key %s: %02X", key[1] ? "pressed" : "released", key[0]);
    if (w->head.state != COMMS_CONFIGURING) {
        BT_LOG("keyboard event not handled in state: %u", w->head.state);
        return;
    }
    // A shown passkey takes priority: Enter accepts, Cancel rejects, and other keys are ignored
    // until it is answered.
    if (w->passkey_shown) {
        if (key[0] != KEY_ENTER && key[0] != KEY_CANCEL)
            return;
        bool accept = key[0] == KEY_ENTER;
        show_passkey_answer(accept);
        static const char yes[2] = "1", no[2] = "0";
        // Sends two bytes, the digit and its terminator.
        ipc_queue_send(w->agent_fd, accept ? yes : no, 2, AGENT_ANSWER_QUEUE);
        comms_worker_schedule(&w->head, &w->result_display, comms_bluetooth_timings.result_ms, 0);
        w->passkey_answered = 1;
        w->passkey_shown = 0;
        // The order of the flags and the light follows the answer: the passkey is no longer open,
        // while passkey_answered keeps the pairing state until result_display fires.
        Keyboard_Backlight(0);
    } else if (w->already_paired && (key[0] == KEY_CANCEL || key[0] == KEY_COMMS)) {
        // Leaving by key is offered only when a pair exists to fall back on. Pressing starts the
        // hold time and releasing early cancels it, so a brief tap does nothing.
        if (key[1])
            comms_worker_schedule(&w->head, &w->comms_key, (uint32_t)pairing_key_comms.cancel_keydowntime, 0);
        else
            comms_worker_cancel(&w->head, &w->comms_key);
    } else {
        BT_LOG("Unexpected keyboard event!");
    }
}

void eventHandler(mica *, uint32_t, mbuf *payload, void *context)
{
    BtWorker *w = (BtWorker *)context;
    if (payload->used * payload->unitsize == 0 || payload->bufptr == nullptr) {
        BT_LOG("Error - no data received.");
        return;
    }
    // Only the first byte counts. usb_power starts from IsCharging and is then kept up to date
    // here for configuring_process.
    uint8_t event = *(const uint8_t *)payload->bufptr;
    if (event == 1) {
        BT_LOG("USB Connected.");
        w->usb_power = 1;
    } else if (event == 2) {
        BT_LOG("USB Disconnected.");
        w->usb_power = 0;
    } else {
        BT_LOG("Event %hhu unhandled.", event);
    }
}

const CommsWorkerType bluetooth_type = {
    COMMS_BLUETOOTH_BASE, COMMS_BLUETOOTH_STATUS, 1, &theHandlers, bt_send, bt_timeout, nullptr,
};

bool is_hex(char c)
{
    // The cast matters: a negative char passed to isxdigit is undefined behaviour.
    return isxdigit((unsigned char)c) != 0;
}

/* Six hexadecimal pairs joined by sep. */
bool address_shape(const char *text, char sep)
{
    // Separators fall where i % 3 is 2, that is at 2, 5, 8, 11 and 14. Reads 17 characters without
    // looking for a terminator, so callers must check the length first.
    for (size_t i = 0; i < EXPECTED_PAIR_LENGTH; ++i) {
        bool ok = i % 3 == 2 ? text[i] == sep : is_hex(text[i]);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool bluetooth_valid_expected_pair(const char *text, size_t length)
{
    // The length is tested before the shape, so text need not be terminated and is not read past
    // its end.
    return text != nullptr && length == EXPECTED_PAIR_LENGTH && address_shape(text, '_');
}

// Returns 1 for an address, 2 for a passkey and 0 for anything refused. value is written only for
// 1 and 2, always with a terminator.
int bluetooth_agent_message(const char *sender, const uint8_t *data, size_t length,
                            char value[32])
{
    // A terminator must lie within length, or the strlen below would run past the received data.
    if (sender == nullptr || strcmp(sender, AGENT_ANSWER_QUEUE) != 0 || length < 9 ||
        memchr(data, '\0', length) == nullptr)
        return 0;
    const char *text = (const char *)data;
    size_t n = strlen(text);
    // Both keywords have seven letters, so the space is at 7 and the value starts at 8. "passkey
    // 123456" has n = 14 and a value of 6 digits.
    if (n < 8 || text[7] != ' ')
        return 0;
    const char *v = text + 8;
    size_t vn = n - 8;
    if (strncmp(text, "bt-addr", 7) == 0) {
        if (vn != EXPECTED_PAIR_LENGTH || !address_shape(v, ':'))
            return 0;
        memcpy(value, v, vn + 1);
        return 1;
    }
    if (strncmp(text, "passkey", 7) == 0) {
        // At most 31 digits, which with the terminator fill value exactly.
        if (vn == 0 || vn >= 32)
            return 0;
        for (size_t i = 0; i < vn; ++i)
            if (!isdigit((unsigned char)v[i]))
                return 0;
        memcpy(value, v, vn + 1);
        return 2;
    }
    return 0;
}

// Returns the address whose time lies closest to now, or "" if no line can be used. Times are read
// as local time, and on a tie the earlier line wins.
std::string bluetooth_newest_pair(const std::string &lastused, time_t now)
{
    std::string best;
    double best_distance = 0;
    size_t at = 0;
    while (at < lastused.size()) {
        size_t end = lastused.find('\n', at);
        // The last line may lack a line end and then runs to the end of the text.
        if (end == std::string::npos)
            end = lastused.size();
        std::string line = lastused.substr(at, end - at);
        // Advanced before any check, so that each continue below moves on to the next line.
        at = end + 1;
        char address[18], date[32], clock[32];
        struct tm t = {};
        int consumed = 0;
        // The field widths match the buffers, 17 characters in 18 bytes and 31 in 32. A longer
        // address spills into the date field, which then fails to parse, so the line is skipped.
        if (line.size() >= 128 ||
            sscanf(line.c_str(), "%17s %31s %31s%n", address, date, clock, &consumed) != 3 ||
            strlen(address) != EXPECTED_PAIR_LENGTH || !address_shape(address, ':') ||
            sscanf(date, "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3 ||
            sscanf(clock, "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3) {
            if (!line.empty())
                BT_LOG("lastused line skipped: \"%.40s\"", line.c_str());
            continue;
        }
        // struct tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124 and 2.
        // tm_isdst of -1 lets mktime work out summer time.
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        time_t when = mktime(&t);
        if (when == (time_t)-1)
            continue;
        // The distance is absolute, so a time ahead of the clock is judged by closeness too: 10
        // seconds ahead beats 60 seconds behind.
        double distance = fabs(difftime(now, when));
        BT_LOG("Found %s, %s, %s (%i, %i)\n", address, date, clock, (int)when, (int)distance);
        if (best.empty() || distance < best_distance) {
            best = address;
            best_distance = distance;
        }
    }
    return best;
}

// Creates and starts the worker. Returns 0 on success and -1 on bad arguments, lack of memory or a
// failed start or registration; on failure the worker is freed again.
int comms_bluetooth_init(mstr *server_address, mtimer *timers)
{
    if (mstr_valid(server_address) != 0 || timers == nullptr)
        return -1;
    BtWorker *w = new (std::nothrow) BtWorker{};
    if (w == nullptr)
        return -1;
    w->usb_power = IsCharging() != 0;
    w->agent_fd = -1;
    // Marked idle before the worker starts, so that no handle looks like a running timer.
    w->tick = w->pairing_timeout = w->result_display = w->watchdog = w->comms_key =
        MTIMER_HANDLE_IDLE;
    if (comms_worker_start(&w->head, &bluetooth_type, server_address, timers,
                           COMMS_UNINITIALISED) != 0 ||
        mica_register(w->head.client, COMMS_KEY_CHANNEL, keyboardHandler, w) != 0 ||
        mica_register(w->head.client, COMMS_USB_CABLE_CHANNEL, eventHandler, w) != 0) {
        // The client goes first, because its handlers were registered with w as their context.
        if (w->head.client != nullptr)
            mica_delete(&w->head.client);
        delete w;
        return -1;
    }
    const CommsBluetoothTimings &t = comms_bluetooth_timings;
    comms_worker_schedule(&w->head, &w->tick, t.tick_ms, t.tick_ms);
    comms_worker_schedule(&w->head, &w->watchdog, t.watchdog_ms, t.watchdog_ms);
    // The worker starts out in this state without a changeState call, so its enter handler and the
    // notification are run by hand.
    uninitialised_enter(&w->head);
    notifyStateChange(&w->head, COMMS_UNINITIALISED);
    return 0; /* lives as long as the process */
}

int bluetooth_get_name(mstr *name)
{
    return mstr_strcpy(name, bluetooth_name);
}

/* ---- Configuration readers (main thread, before the worker starts) ---- */

namespace {

constexpr const char BT_NAME_WHITELIST[] = "-_ &";
constexpr size_t BT_NAME_MAX = 127; /* characters of an expanded name */

#define CONFIG_LOG(...) mdebug_fn_impl(__FILE__, "read_bt_config", __VA_ARGS__)

/* The {serial} sub-parameter: the serial number from serial_begin up to but
 * not including serial_end (a negative begin or a non-positive end counts
 * from its end); "" when the bounds are missing or make no sense. */
std::string serial_part(const dictionary *ini)
{
    // The default for both lookups. It lies outside sensible bounds and so marks an absent value,
    // while negative numbers remain usable.
    constexpr int missing = INT32_MIN;
    int begin = config_getint(ini, "bluetooth:serial_begin", missing);
    int end = config_getint(ini, "bluetooth:serial_end", missing);
    if (begin == missing || end == missing) {
        CONFIG_LOG("read_bt_config() - Non-integer parameters for serial_begin and/or "
                   "serial_end\n");
        return "";
    }
    char serial[32] = "";
    GetSerialNumber(serial, sizeof serial);
    int length = (int)strlen(serial);
    // With a serial of 12 characters, begin -5 becomes 7 and end 0 becomes 12, which selects the
    // last five characters.
    if (begin < 0)
        begin += length;
    if (end <= 0)
        end += length;
    // Checked after the conversion, so the range copied below is never empty and stays inside the
    // serial number.
    if (begin < 0 || end > length || begin >= end) {
        CONFIG_LOG("read_bt_config() - Parameters for serial_begin and serial_end don't make "
                   "sense\n");
        return "";
    }
    return std::string(serial + begin, serial + end);
}

/* The name with its sub-parameters expanded; an unknown or malformed one
 * becomes '?'. *checked is the same without those marks, for the character
 * check: a mark stands for a fault already logged, a '?' written in the name
 * is refused. */
std::string expand_bt_name(const char *name, const dictionary *ini, std::string *checked)
{
    std::string out;
    auto mark = [&] {
        out += '?';
        *checked += 'X';
    };
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p != '{') {
            out += *p;
            *checked += *p;
            continue;
        }
        const char *close = strchr(p, '}');
        if (close == nullptr) {
            CONFIG_LOG("read_bt_config() - Malformed bluetooth name sub-parameter: \"%s\"\n", log_escape(p).c_str());
            mark();
            // Without a closing brace the end of the sub-parameter is unknown, so the rest of the
            // name is dropped.
            break;
        }
        std::string sub(p + 1, close);
        if (sub != "serial") {
            CONFIG_LOG("read_bt_config() - Unknown bluetooth name sub-parameter: \"%s\"\n",
                       log_escape(sub).c_str());
            mark();
        } else if (std::string part = serial_part(ini); part.empty()) {
            mark();
        } else {
            out += part;
            *checked += part;
        }
        // Leaves p on the brace; the loop's increment then steps past it.
        p = close;
    }
    return out;
}

// A missing or refused name leaves bluetooth_name as it was. If that is empty, uninitialised_start
// later makes one from the serial number.
void read_bt_name(const dictionary *ini)
{
    const char *name = iniparser_getstring(ini, "bluetooth:name", nullptr);
    if (name != nullptr) {
        std::string checked;
        std::string expanded = expand_bt_name(name, ini, &checked);
        /* Refused whole, never cut: a name the adapter shows must be the one
         * configured. */
        if (expanded.size() > BT_NAME_MAX)
            CONFIG_LOG("Bluetooth name is too long\n");
        else if (check_disallowed_chars(checked.c_str(), BT_NAME_WHITELIST) != 0)
            CONFIG_LOG("Bluetooth name contains invalid characters\n");
        else
            snprintf(bluetooth_name, sizeof bluetooth_name, "%s", expanded.c_str());
    }
    CONFIG_LOG("read_bt_config() - Set bluetooth name to: \"%s\"\n", bluetooth_name);
}

/* Copies a configured text that fits the setting (with its terminator). */
void take_text(const dictionary *ini, const char *key, char *setting, size_t size)
{
    const char *text = iniparser_getstring(ini, key, nullptr);
    // A text that is too long is ignored rather than cut, and the previous value stays.
    if (text != nullptr && strlen(text) < size)
        memcpy(setting, text, strlen(text) + 1);
}

void read_bt_prompts(const dictionary *ini)
{
    // Read first, because bitmap_prompts decides below whether the prompts are fixed image paths
    // or configured texts.
    take_text(ini, "bluetooth:pairing_format", bluetooth_pairing_format,
              sizeof bluetooth_pairing_format);
    CONFIG_LOG("read_bt_config() - Bluetooth pairing format set to: \"%s\"\n",
               bluetooth_pairing_format);
    struct Prompt {
        const char *key;
        const char *image;
        char *setting;
        const char *log;
    };
    const Prompt prompts[] = {
        {"bluetooth:pairing_prompt", "/home/zazu-zavu/BT-passkey.bmp", bluetooth_pairing_prompt,
         "read_bt_config() - Bluetooth pairing prompt set to: \"%s\"\n"},
        {"bluetooth:pairing_accepted", "/home/zazu-zavu/BT-passkey-ok.bmp",
         bluetooth_pairing_accepted,
         "read_bt_config() - Bluetooth pairing accepted set to: \"%s\"\n"},
        {"bluetooth:pairing_rejected", "/home/zazu-zavu/BT-passkey-fail.bmp",
         bluetooth_pairing_rejected,
         "read_bt_config() - Bluetooth pairing rejected set to: \"%s\"\n"},
    };
    for (const Prompt &p : prompts) {
        if (bitmap_prompts())
            snprintf(p.setting, sizeof bluetooth_pairing_prompt, "%s", p.image);
        else
            take_text(ini, p.key, p.setting, sizeof bluetooth_pairing_prompt);
        CONFIG_LOG(p.log, p.setting);
    }
}

void read_bt_device_class(const dictionary *ini)
{
    const char *text = iniparser_getstring(ini, "bluetooth:device_class", nullptr);
    if (text != nullptr) {
        bool hex = true;
        for (const char *p = text; *p != '\0'; ++p)
            hex = hex && isxdigit((unsigned char)*p);
        // Exactly six hexadecimal digits without a prefix are taken: "080518" gives 0x080518.
        // Anything else is logged and the previous class stays.
        if (strlen(text) != 6)
            CONFIG_LOG("read_bt_config() - ERROR Device Class invalid length: \"%s\"\n", text);
        else if (!hex)
            CONFIG_LOG("read_bt_config() - ERROR Device Class invalid hex value: \"%s\"\n", text);
        else
            bluetooth_device_class = (uint32_t)strtoul(text, nullptr, 16);
    }
    CONFIG_LOG("read_bt_config() - Bluetooth Device Class set to: 0x%06X\n",
               bluetooth_device_class);
}

} // namespace

void read_bt_config(const char *path)
{
    dictionary *ini = config_load(path);
    if (ini == nullptr)
        return;
    read_bt_name(ini);
    read_bt_prompts(ini);
    // A missing entry is passed over. A present one counts only as 0 or 1; a value that cannot be
    // read becomes -1 and changes nothing.
    if (iniparser_find_entry(ini, "bluetooth:pairing_displaymode")) {
        int mode = config_getint(ini, "bluetooth:pairing_displaymode", -1);
        if (mode == 0 || mode == 1) {
            bluetooth_pairing_displaymode = mode;
            CONFIG_LOG("read_bt_config() - Bluetooth pairing display mode set to: %i\n", mode);
        }
    }
    read_bt_device_class(ini);
    iniparser_freedict(ini);
}

void bluetooth_pairing_key_times(const dictionary *ini, bool display, PairingKeyTimes *enter,
                                 PairingKeyTimes *comms)
{
    *enter = {display ? 4000 : 2000, display ? 2000 : 600000, display ? 0 : 3000};
    *comms = *enter;
    // The defaults are already in place for both keys, so a missing configuration still gives
    // usable times.
    if (ini == nullptr)
        return;
    struct Key {
        const char *name;
        int PairingKeyTimes::*field;
    };
    const Key keys[] = {{"start_keydowntime", &PairingKeyTimes::start_keydowntime},
                        {"start_keyreleasetime", &PairingKeyTimes::start_keyreleasetime},
                        {"cancel_keydowntime", &PairingKeyTimes::cancel_keydowntime}};
    for (const Key &k : keys) {
        std::string pairing = std::string("bluetooth_pairing:") + k.name;
        std::string commskey = std::string("bluetooth_commskey:") + k.name;
        // The Enter key's value is settled first, as the other key falls back on it. With 5000 set
        // only under bluetooth_pairing, both keys get 5000; a value under bluetooth_commskey
        // changes just the second. -1 stands for absent, so it cannot be configured.
        int v = config_getint(ini, pairing.c_str(), -1);
        if (v != -1)
            enter->*k.field = v;
        v = config_getint(ini, commskey.c_str(), -1);
        comms->*k.field = v != -1 ? v : enter->*k.field;
    }
}

void read_bt_pairing_config(const char *path)
{
    dictionary *ini = config_load(path);
    // Called even when loading failed, so that the defaults are filled in.
    bluetooth_pairing_key_times(ini, Environment.display_present != 0, &pairing_key_enter,
                                &pairing_key_comms);
    if (ini != nullptr)
        iniparser_freedict(ini);
    const struct {
        const char *name;
        const PairingKeyTimes &times;
    } logged[] = {{"pairing_key_enter", pairing_key_enter}, {"pairing_key_comms", pairing_key_comms}};
    for (const auto &l : logged) {
        BT_LOG("%s.start_keydowntime = %d\n", l.name, l.times.start_keydowntime);
        BT_LOG("%s.start_keyreleasetime = %d\n", l.name, l.times.start_keyreleasetime);
        BT_LOG("%s.cancel_keydowntime = %d\n", l.name, l.times.cancel_keydowntime);
    }
}

void read_apple_config(const char *path)
{
    dictionary *ini = config_load(path);
    if (ini == nullptr)
        return;
    const char *protocol = iniparser_getstring(ini, "iAP:protocol", nullptr);
    if (protocol != nullptr) {
        BT_set_apple_protocol_string(protocol);
        BT_LOG("%s(): Apple protocol name: \"%s\"\n", __func__, protocol);
    }
    const char *seed = iniparser_getstring(ini, "iAP:bundle_seed_id", nullptr);
    if (seed != nullptr) {
        BT_set_apple_bundle_seed_id(seed);
        BT_LOG("%s(): Apple bundle seed ID: \"%s\"\n", __func__, seed);
    }
    // A missing version counts as 1. Any value other than 1 or 2 is logged and not passed on.
    int version = config_getint(ini, "iAP:version", 1);
    if (version == 1 || version == 2) {
        BT_set_apple_version(version);
        BT_LOG("%s(): iAP version: %i", __func__, version);
    } else {
        BT_LOG("%s(): ERROR - bad iAP version: %i", __func__, version);
    }
    use_iAP_connection_state = config_getint(ini, "iAP:use_iAP_connection_state", 0);
    iniparser_freedict(ini);
}
