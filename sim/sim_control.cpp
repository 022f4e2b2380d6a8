/*
 * The simulator's control socket (see sim_control.h).
 */
#include "sim/sim_control.h"
#include "sim/sim_control_client.h"

#include "platform/keypad_dev.h"
#include "platform/root.h"
#include "sim/sim_beeper.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_dock.h"
#include "sim/sim_emv_kernel.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/sim_leds.h"
#include "sim/sim_mag_swipe.h"
#include "sim/sim_pin_device.h"
#include "sim/sim_power.h"
#include "sim/sim_udev.h"
#include "sim/sim_usb_serial.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Bounds what a client can pile up without sending a newline; complete lines are taken out before
// it is tested.
constexpr size_t kMaxLine = 4096;

/* ---- the commands ---- */

int number(const std::string &word, int low, int high, const char *what)
{
    // The end pointer must reach the NUL, so "12x" is refused, and errno catches values too large
    // for long. The empty word needs its own test because strtol stops at its NUL as well. The int
    // bounds make the final cast exact.
    char *end = nullptr;
    errno = 0;
    long v = strtol(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        throw SimControlError(std::string(what) + " must be a number from " +
                              std::to_string(low) + " to " + std::to_string(high));
    return (int)v;
}

void want_args(const std::vector<std::string> &args, size_t low, size_t high, const char *usage)
{
    if (args.size() < low || args.size() > high)
        throw SimControlError(std::string("usage: ") + usage);
}

// The reference does not keep the device alive; it is good for the length of a command, while the
// caller's SimTerminalDevices still holds it.
template <class D> D &need(const std::shared_ptr<D> &device, const char *name)
{
    if (!device)
        throw SimControlError(std::string("this terminal has no ") + name);
    return *device;
}

// For commands whose whole effect is the event, so failing to deliver it is an error. card_command
// calls sim_udev_send itself, because there the card has moved either way.
void send_event(const std::vector<std::string> &fields)
{
    if (sim_udev_send(fields) != 0)
        throw SimControlError(errno == ECONNREFUSED
                                  ? "nobody listens on the device-event socket"
                                  : std::string("device event not sent: ") + strerror(errno));
}

std::string key_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    const char *usage = "key [press|release|stroke] NAME|CODE";
    want_args(args, 1, 2, usage);
    // A lone word is the key and means a stroke; the key is the last word in both forms.
    std::string action = args.size() == 2 ? args[0] : "stroke";
    int code = sim_key_code(args.back());
    if (code < 0)
        throw SimControlError("unknown key '" + args.back() + "'");
    if (action != "press" && action != "release" && action != "stroke")
        throw SimControlError(std::string("usage: ") + usage);
    /* While a PIN entry holds the PIN device, its keys go there; the answer
     * then names no key, so that no digit of a PIN is echoed. */
    if (d.pin_device) {
        // A press and the first half of a stroke send 1, a release sends 0. The stroke's second
        // half goes to the PIN device only when it took the first; otherwise nothing has been sent
        // twice and the whole stroke goes to the keypad below.
        bool taken = d.pin_device->key((uint16_t)code, action == "release" ? 0 : 1);
        if (taken && action == "stroke")
            d.pin_device->key((uint16_t)code, 0);
        if (taken)
            return "key to the PIN device";
    }
    SimKeypad &keypad = need(d.keypad, "keypad");
    if (action == "press")
        keypad.press((uint16_t)code);
    else if (action == "release")
        keypad.release((uint16_t)code);
    else if (action == "stroke") {
        keypad.press((uint16_t)code);
        keypad.release((uint16_t)code);
    } else
        throw SimControlError(std::string("usage: ") + usage);
    return "key " + args.back(); /* the key as it was named */
}

std::string pin_device_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    want_args(args, 0, 1, "pin-device [expire]");
    SimPinDevice &device = need(d.pin_device, "PIN device");
    if (args.empty())
        return device.is_open() ? "open " + std::to_string(device.held()) : "closed";
    if (args[0] != "expire")
        throw SimControlError("usage: pin-device [expire]");
    if (!device.is_open())
        throw SimControlError("the PIN device is not open");
    device.expire();
    return "pin-device expired";
}

std::string battery_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    want_args(args, 1, 1, "battery PERCENT");
    int percent = number(args[0], 0, 100, "the battery level");
    SimPower &power = need(d.power, "power device");
    // The device holds a voltage, not a percentage, so the level is converted first.
    power.set_battery_uv(SimPower::microvolts_for_percent(percent));
    return "battery " + std::to_string(percent);
}

std::string charger_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    want_args(args, 1, 1, "charger on|off|STATUS");
    // "on" and "off" are names for two of the status values; the range 0 to 7 lets a test set the
    // others by number.
    int status;
    if (args[0] == "on")
        status = CHARGER_CONSTANT_CURRENT;
    else if (args[0] == "off")
        status = CHARGER_OFF;
    else
        status = number(args[0], 0, 7, "the charger status");
    need(d.power, "power device").set_charger_status((uint32_t)status);
    return "charger " + std::to_string(status);
}

std::string cable_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    want_args(args, 0, 1, "cable [pull|plug]");
    if (d.cable == nullptr)
        throw SimControlError("this terminal has no USB cable");
    if (!args.empty() && args[0] != "pull" && args[0] != "plug")
        throw SimControlError("usage: cable [pull|plug]");
    if (!args.empty() && (args[0] == "pull" ? d.cable->pull() : d.cable->plug()) != 0)
        throw SimControlError("the cable cannot be " + args[0] + "ed");
    // The answer is read back from the cable after the change, not taken from the word given.
    return d.cable->plugged() ? "plugged" : "pulled";
}

std::string power_button_command(SimTerminalDevices &, const std::vector<std::string> &args)
{
    const char *usage = "power-button [press|release|HOLD_MS]";
    want_args(args, 0, 1, usage);
    // Without an argument the button is held for 200 ms, through the same path as a given time.
    std::string what = args.empty() ? "200" : args[0];
    if (what == "press" || what == "release") {
        send_event({"EVENT=power_key_off", what == "press" ? "PARAM=pressed" : "PARAM=released"});
        return what;
    }
    int hold = number(what, 0, 20000, "the hold time in ms");
    send_event({"EVENT=power_key_off", "PARAM=pressed"});
    // The wait runs inside sim_control_execute with the table's lock held, so other commands wait
    // until the release has been sent. The limit of 20000 keeps that to twenty seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    send_event({"EVENT=power_key_off", "PARAM=released"});
    return "held " + std::to_string(hold) + " ms";
}

std::string event_command(SimTerminalDevices &, const std::vector<std::string> &args)
{
    if (args.empty())
        throw SimControlError("usage: event KEY=VALUE...");
    // All fields are checked before anything is sent, so one bad field sends no event at all. "A="
    // passes with an empty value; "=A" has no key and is refused.
    for (const auto &a : args)
        if (a.find('=') == std::string::npos || a[0] == '=')
            throw SimControlError("not KEY=VALUE: '" + a + "'");
    send_event(args);
    return "";
}

/* The contact slot: a card goes in from a profile under <root>/sim/cards/ and
 * comes out; the slot's device event follows when the application listens. */
std::string card_command(SimTerminalDevices &, const std::vector<std::string> &args)
{
    const char *usage = "usage: card insert PROFILE | card remove";
    if (args.size() == 2 && args[0] == "insert") {
        std::string why;
        // The card is in the slot before the event goes out, so an application that reacts at once
        // finds it there.
        if (sim_card_insert(args[1].c_str(), &why) != 0)
            throw SimControlError("card '" + args[1] + "' not inserted: " + why);
        (void)sim_udev_send({"EVENT=sc_inserted"});
        return "card " + args[1] + " inserted";
    }
    if (args.size() == 1 && args[0] == "remove") {
        if (sim_card_remove() != 0)
            throw SimControlError("the slot is empty");
        (void)sim_udev_send({"EVENT=sc_removed"});
        return "card removed";
    }
    throw SimControlError(usage);
}

/* The contactless field: cards tapped from profiles under <root>/sim/cards/
 * stay in it until the reader has read them or they are removed; without
 * arguments, what the field holds. */
std::string field_text()
{
    std::vector<std::string> names = sim_ctls_field();
    if (names.empty())
        return "field empty";
    std::string text = "field";
    for (const std::string &n : names)
        text += " " + n;
    return text;
}

std::string tap_command(SimTerminalDevices &, const std::vector<std::string> &args)
{
    const char *usage = "usage: tap [PROFILE [PROFILE] | remove [PROFILE]]";
    if (args.empty())
        return field_text();
    // Tested before tapping, so a profile called "remove" cannot be tapped by that name.
    if (args[0] == "remove") {
        if (args.size() > 2)
            throw SimControlError(usage);
        if (sim_ctls_remove(args.size() == 2 ? args[1] : "") == 0)
            throw SimControlError(args.size() == 2 ? "no card '" + args[1] + "' in the field"
                                                   : std::string("the field is empty"));
        return field_text();
    }
    if (args.size() > 2)
        throw SimControlError(usage);
    std::string why;
    if (sim_ctls_tap(args, &why) != 0)
        throw SimControlError("not tapped: " + why);
    return field_text();
}

/* What a person would see and hear: the screen's picture, the LEDs, the
 * recent tones. A benchmark that times the application alone stops the
 * screen's picture being written after every frame (the frames still count). */
std::string screen_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    const char *usage = "screen [pictures on|off]";
    want_args(args, 0, 2, usage);
    // One argument lies within the range checked above but means nothing alone, so "screen
    // pictures" is refused here.
    if (args.size() == 1 || (args.size() == 2 && (args[0] != "pictures" ||
                                                  (args[1] != "on" && args[1] != "off"))))
        throw SimControlError(std::string("usage: ") + usage);
    SimFramebuffer &display = need(d.display, "display");
    if (args.size() == 2) {
        display.set_pictures(args[1] == "on");
        return "pictures " + args[1] + ": " + display.report();
    }
    return display.report();
}

/* The LEDs now, or the recent changes with their times ("leds log"): the
 * log takes in every write made before the command first. */
std::string leds_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    want_args(args, 0, 1, "leds [log]");
    if (!args.empty() && args[0] != "log")
        throw SimControlError("usage: leds [log]");
    if (!d.leds)
        throw SimControlError("this terminal has no LEDs");
    if (args.empty())
        return sim_leds_report();
    if (!sim_leds_log_sync(2000))
        throw SimControlError("the LED log is not running");
    return sim_leds_log_report();
}

std::string tones_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    want_args(args, 0, 0, "tones");
    return need(d.beeper, "beeper").report();
}

/* The dock: its state, or docking, undocking and its battery. */
std::string dock_state(SimDock &dock, SimPower *power)
{
    std::string text = dock.attached() ? "attached" : "detached";
    text += " battery " + std::to_string(dock.battery());
    // The printer line and the charging state are reported only for an attached dock.
    if (dock.attached()) {
        text += std::string(" printer-line ") + (dock.printer().line_enabled() ? "on" : "off");
        // Charging needs a power device that reports host charging and a dock battery above 0:
        // with the battery at 0 the answer is "charging off" even while host charging is on.
        bool charging = power != nullptr && power->host_charging() == 1 && dock.battery() > 0;
        text += std::string(" charging ") + (charging ? "on" : "off");
    }
    return text;
}

std::string dock_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    const char *usage = "dock [attach|detach|battery PERCENT]";
    want_args(args, 0, 2, usage);
    SimDock &dock = need(d.dock, "printer dock");
    // Serves twice: as the error when the dock refuses, and as a remark added in brackets when it
    // agrees but has something to say.
    std::string why;
    int r = 0;
    std::string what = args.empty() ? "" : args[0];
    // Each form is matched by its word count too, so "dock attach 5" falls through to the usage
    // error instead of attaching.
    if (args.size() == 1 && what == "attach")
        r = dock.attach(&why);
    else if (args.size() == 1 && what == "detach")
        r = dock.detach(&why);
    else if (args.size() == 2 && what == "battery")
        dock.set_battery(number(args[1], 0, 100, "the dock's battery level"));
    else if (!args.empty())
        throw SimControlError(std::string("usage: ") + usage);
    if (r < 0)
        throw SimControlError(why);
    return dock_state(dock, d.power.get()) + (why.empty() ? "" : " (" + why + ")");
}

/* The dock's printer paper: its state, or out, in and torn off. */
std::string paper_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    const char *usage = "paper [out|in|tear]";
    want_args(args, 0, 1, usage);
    SimPrinter &printer = need(d.dock, "printer dock").printer();
    std::string what = args.empty() ? "" : args[0];
    if (what == "out" || what == "in")
        printer.set_paper(what == "in");
    else if (what == "tear")
        printer.tear();
    else if (!args.empty())
        throw SimControlError(std::string("usage: ") + usage);
    // Read after the change, so "paper tear" answers with the paper as it is once torn.
    auto c = printer.counts();
    return std::string(printer.paper() ? "in" : "out") + " rows " +
           std::to_string(printer.paper_rows().size()) + " not-drawn " +
           std::to_string(c.rows_not_drawn) + " " + vqx_path("/sim/paper.png");
}

/* The contact kernel's fault switches: the CALL-th call of FUNCTION from now
 * answers CODE (decimal or 0x hex) instead of running. */
std::string emv_fault_command(SimTerminalDevices &, const std::vector<std::string> &args)
{
    const char *usage = "usage: emv-fault FUNCTION CALL CODE | emv-fault clear";
    if (args.size() == 1 && args[0] == "clear") {
        sim_emv_fault_clear();
        return "emv faults cleared";
    }
    if (args.size() != 3)
        throw SimControlError(usage);
    // The name is checked before the numbers, so a fault is set only for a function that can take
    // one.
    if (!sim_emv_fault_function(args[0].c_str()))
        throw SimControlError("no kernel function '" + args[0] + "' takes faults");
    // Calls count from 1: with 1 the very next call answers the code, with 3 two calls run first.
    int call = number(args[1], 1, 1000000, "the call");
    char *end = nullptr;
    errno = 0;
    // Base 0 lets strtol choose by prefix, so "0x10" and "16" give the same code. The upper limit
    // is the largest 32-bit int, so the cast below loses nothing.
    long code = strtol(args[2].c_str(), &end, 0);
    if (args[2].empty() || *end != '\0' || errno != 0 || code < 0 || code > 0x7FFFFFFF)
        throw SimControlError("the code must be a number from 0 to 0x7FFFFFFF");
    sim_emv_fault_set(args[0].c_str(), call, (int)code);
    return "emv fault " + args[0] + " call " + args[1] + " answers " + args[2];
}

/* The stripe reader: a swipe of a profile's [stripe] tracks, forwards or
 * backwards, or of a raw record given in hex (any length, to try the reader
 * with a short one). */
std::string swipe_command(SimTerminalDevices &d, const std::vector<std::string> &args)
{
    const char *usage = "swipe PROFILE [backwards] | swipe raw HEX";
    want_args(args, 1, 2, usage);
    SimMagSwipe &reader = need(d.stripe, "stripe reader");
    std::vector<uint8_t> record;
    if (args[0] == "raw") {
        // The reference keeps the chosen string alive to the end of the block. "swipe raw" without
        // digits yields an empty string, which the next test refuses.
        const std::string &hex = args.size() == 2 ? args[1] : "";
        if (hex.empty() || hex.size() % 2 != 0 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw SimControlError("raw wants an even number of hex digits");
        // Two digits make one byte: "3B31" gives 0x3B, 0x31. The check above leaves only whole
        // pairs of hex digits, so stoi cannot throw here.
        for (size_t i = 0; i < hex.size(); i += 2)
            record.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    } else {
        if (args.size() == 2 && args[1] != "backwards")
            throw SimControlError(std::string("usage: ") + usage);
        std::string why;
        // An empty record means failure, with the reason in why; the second argument is true for a
        // backwards swipe.
        record = stripe_profile_record(args[0], args.size() == 2, &why);
        if (record.empty())
            throw SimControlError("card '" + args[0] + "' not swiped: " + why);
    }
    reader.swipe(record);
    return "swiped " + std::to_string(record.size()) + " bytes";
}

// Declared ahead because the table names this function and the function in turn reads the table.
std::string help_command(SimTerminalDevices &, const std::vector<std::string> &);

/* The command of a device this terminal lacks; the device, when installed,
 * puts its own row in its place (sim_control_add). */
SimControlCommand lacked(const char *name, const char *device)
{
    // The closure keeps the device pointer, not a copy of the text, so it must outlive the table;
    // the string literals passed below do.
    return {name, "", [device](SimTerminalDevices &, const std::vector<std::string> &) -> std::string {
                throw SimControlError(std::string("this terminal has no ") + device);
            }};
}

// Guards the rows. table() does not take it, so its callers must. sim_control_execute holds it
// while a command runs, which is why help_command reads the rows without locking, and why a
// command must not call sim_control_add: the mutex is not recursive and the thread would block on
// itself.
std::mutex table_lock;
std::vector<SimControlCommand> &table()
{
    // Built on the first call, so rows can be added before the socket is started. The order here
    // is the order help prints.
    static std::vector<SimControlCommand> rows = {
        {"help", "", help_command},
        {"key", "[press|release|stroke] NAME|CODE", key_command},
        {"pin-device", "[expire]", pin_device_command},
        {"battery", "PERCENT", battery_command},
        {"charger", "on|off|STATUS", charger_command},
        {"cable", "[pull|plug]", cable_command},
        {"power-button", "[press|release|HOLD_MS]", power_button_command},
        {"event", "KEY=VALUE...", event_command},
        {"card", "insert PROFILE|remove", card_command},
        {"tap", "[PROFILE [PROFILE]|remove [PROFILE]]", tap_command},
        {"swipe", "PROFILE [backwards]|raw HEX", swipe_command},
        {"screen", "[pictures on|off]", screen_command},
        {"leds", "[log]", leds_command},
        {"tones", "", tones_command},
        {"dock", "[attach|detach|battery PERCENT]", dock_command},
        {"paper", "[out|in|tear]", paper_command},
        {"emv-fault", "FUNCTION CALL CODE|clear", emv_fault_command},
        lacked("wifi", "Wi-Fi"),
        lacked("bt", "Bluetooth"),
    };
    return rows;
}

std::string help_command(SimTerminalDevices &, const std::vector<std::string> &)
{
    std::string text;
    for (const auto &row : table())
        text += std::string(text.empty() ? "" : "; ") + row.name +
                (row.usage[0] ? " " : "") + row.usage;
    return text;
}

/* ---- the socket ---- */

struct Server {
    // Borrowed from the caller of sim_control_start; it must stay valid until sim_control_stop
    // returns.
    SimTerminalDevices *devices = nullptr;
    int listener = -1;
    // An eventfd that the serving thread polls beside its sockets; making it readable ends the
    // thread.
    int stop_fd = -1;
    std::string path;
    std::thread thread;
    // Only the serving thread uses the map while it runs; sim_control_stop reads it after joining
    // that thread.
    std::map<int, std::string> clients; /* descriptor -> unfinished line */
};

// Serialises start and stop. The serving thread never takes it, so stop can hold it while it
// joins.
std::mutex server_lock;
std::unique_ptr<Server> server;

// Answers every complete line in pending, in order, and leaves the rest for the next read:
// "battery 50\nkey en" runs the first command and keeps "key en". MSG_NOSIGNAL turns sending to a
// client that has gone into an error instead of a SIGPIPE that would end the process; serve
// notices the closed end when it next reads.
void answer_lines(Server &s, int fd, std::string &pending)
{
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string answer = sim_control_execute(*s.devices, line) + "\n";
        (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    // Only an unfinished line can still be here. It is dropped after the error, and the connection
    // stays open.
    if (pending.size() > kMaxLine) {
        std::string answer = "error line too long\n";
        (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        pending.clear();
    }
}

void serve(Server *s)
{
    pthread_setname_np(pthread_self(), "sim-control");
    for (;;) {
        // Rebuilt on every round because clients come and go. Places 0 and 1 are fixed, so the
        // clients start at 2.
        std::vector<struct pollfd> fds = {{s->stop_fd, POLLIN, 0}, {s->listener, POLLIN, 0}};
        for (const auto &c : s->clients)
            fds.push_back({c.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            // A signal only interrupts the wait; any other error ends the thread.
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at first, so a stop wins over waiting clients. The descriptors stay open here and
        // are closed by sim_control_stop.
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            int c = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Indexing the map creates the client's entry with an empty line. The new descriptor
            // is not in this round's list, so it is first read on the next round.
            if (c >= 0)
                s->clients[c];
        }
        // The loop walks the list made for poll and not the map, so erasing a client inside it is
        // harmless.
        for (size_t i = 2; i < fds.size(); i++) {
            // Hang-ups and errors count as well as data: recv then reports the end or the error,
            // and the client is closed below.
            if (!fds[i].revents)
                continue;
            char buf[1024];
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            // 0 is the client's orderly end, a negative value an error. A line without its newline
            // is discarded unanswered.
            if (n <= 0) {
                close(fds[i].fd);
                s->clients.erase(fds[i].fd);
                continue;
            }
            // The reference stays good through the call because answer_lines does not touch the
            // map.
            std::string &pending = s->clients[fds[i].fd];
            pending.append(buf, (size_t)n);
            answer_lines(*s, fds[i].fd, pending);
        }
    }
}

} // namespace

int sim_key_code(const std::string &name)
{
    // "0" has its own entry because the arithmetic below covers only 1 to 9.
    static const std::map<std::string, int> names = {
        {"enter", KEYCODE_ENTER}, {"cancel", KEYCODE_CANCEL}, {"clear", KEYCODE_CLEAR},
        {"down", KEYCODE_DOWN},   {"up", KEYCODE_UP},         {"power", KEYCODE_POWER},
        {"star", KEYCODE_STAR},   {"0", KEYCODE_DIGIT_0},
    };
    auto it = names.find(name);
    if (it != names.end())
        return it->second;
    // Relies on the codes of the digits 1 to 9 being consecutive: "7" gives KEYCODE_DIGIT_1 + 6.
    if (name.size() == 1 && name[0] >= '1' && name[0] <= '9')
        return KEYCODE_DIGIT_1 + (name[0] - '1');
    // Two to four digits are a raw key code, so "5" is the digit key but "05" is code 5. The
    // length limit keeps atoi within int, and a code above KEY_MAX gives -1.
    if (name.size() > 1 && name.size() < 5 &&
        name.find_first_not_of("0123456789") == std::string::npos)
        return atoi(name.c_str()) <= KEY_MAX ? atoi(name.c_str()) : -1;
    return -1;
}

void sim_control_add(const std::vector<SimControlCommand> &rows)
{
    std::lock_guard<std::mutex> guard(table_lock);
    for (const auto &row : rows) {
        // A row with a known name is replaced where it stands, so it keeps its place in help and
        // there are no two rows of one name. That is how a device's own row takes over from one
        // made by lacked. When names repeat within rows, the last one wins.
        auto same = std::find_if(table().begin(), table().end(),
                                 [&](const SimControlCommand &r) { return strcmp(r.name, row.name) == 0; });
        if (same != table().end())
            *same = row;
        else
            table().push_back(row);
    }
}

std::string sim_control_execute(SimTerminalDevices &devices, const std::string &line)
{
    // Words are split at white space and there is no quoting, so an argument cannot contain a
    // space.
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return "error empty command";
    // Held until the command has returned, so commands from different threads run one after
    // another and the row in use cannot be replaced meanwhile.
    std::lock_guard<std::mutex> guard(table_lock);
    for (const auto &row : table()) {
        if (words[0] != row.name)
            continue;
        // A command fails by throwing SimControlError, whose text becomes the "error" answer; the
        // text it returns follows "ok". "battery 50" thus answers "ok battery 50", and a command
        // that returns nothing answers a bare "ok".
        try {
            std::string text = row.run(devices, {words.begin() + 1, words.end()});
            return text.empty() ? "ok" : "ok " + text;
        } catch (const SimControlError &e) {
            return std::string("error ") + e.what();
        }
    }
    return "error unknown command '" + words[0] + "' (try help)";
}

int sim_control_start(SimTerminalDevices *devices)
{
    std::lock_guard<std::mutex> guard(server_lock);
    // One server per process: a second start fails with EBUSY until sim_control_stop has run.
    if (server) {
        errno = EBUSY;
        return -1;
    }
    auto s = std::make_unique<Server>();
    s->devices = devices;
    s->path = vqx_path(SIM_CONTROL_SOCKET);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Refused rather than cut, since the copy below needs room for the terminating NUL too.
    if (s->path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, s->path.c_str(), s->path.size() + 1);
    vqx_mkdir("/sim", 0755);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(s->path.c_str());
    s->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    s->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (s->listener < 0 || s->stop_fd < 0 ||
        bind(s->listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(s->listener, 8) != 0) {
        // close may change errno, so the reason for the failure is put back for the caller.
        int saved = errno;
        if (s->listener >= 0)
            close(s->listener);
        if (s->stop_fd >= 0)
            close(s->stop_fd);
        errno = saved;
        return -1;
    }
    // Started last, when no failure can follow: destroying a Server whose thread is still joinable
    // would end the process. The thread keeps the plain pointer, which stays valid because moving
    // the unique_ptr does not move the Server.
    s->thread = std::thread(serve, s.get());
    server = std::move(s);
    return 0;
}

// Must not be called from a command that the control thread is running, as that thread would then
// wait for itself.
void sim_control_stop(void)
{
    std::lock_guard<std::mutex> guard(server_lock);
    if (!server)
        return;
    // An eventfd takes an eight-byte count and stays readable until it is read, so the wake-up is
    // not lost while the thread is busy. The join then waits for the command in progress to
    // finish.
    uint64_t one = 1;
    (void)!write(server->stop_fd, &one, sizeof one);
    server->thread.join();
    // The descriptors are closed only after the join, so the thread cannot poll or read a number
    // that has been closed and given to something else.
    for (const auto &c : server->clients)
        close(c.first);
    close(server->listener);
    close(server->stop_fd);
    unlink(server->path.c_str());
    server.reset();
}
