/*
 * The simulated LEDs (see sim_leds.h).
 */
#include "sim/sim_leds.h"

#include "core/timestamp.h"
#include "platform/root.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>

namespace {

const char kLeds[] = "/sys/class/leds/";

/* The value an LED file's text stands for: its last line with text, blanks
 * at its end dropped -- what an LED class file holds after several values
 * were written through one stream is the last of them. */
std::string last_value(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    text.erase(0, text.rfind('\n') + 1);
    return text;
}

std::string read_value(const std::string &path)
{
    FILE *f = vqx_fopen(path.c_str(), "r");
    if (f == nullptr)
        return "";
    std::string text;
    char chunk[256];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
        text.append(chunk, n);
    fclose(f);
    return last_value(text);
}

bool write_zero(const std::string &path)
{
    FILE *f = vqx_fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs("0\n", f);
    return fclose(f) == 0;
}

/* One value written to an LED's file, with the time it was written. */
struct Written {
    int64_t at_ns;
    std::string led, file, value;
};

/* The watcher's state, all under log_lock: the changes kept, the last value
 * of each file ("NAME/FILE"), and the writes handed over while it was held,
 * oldest first. */
std::mutex log_lock;
std::condition_variable taken_in;
std::deque<SimLedChange> changes;
std::map<std::string, std::string> values;
std::deque<Written> waiting;
bool watching = false; /* a watcher runs */
bool held = false;     /* the watcher takes in nothing new */

/* LEDs whose blink the LED class ended although their delay_on file still
 * holds a time. */
std::set<std::string> blinks_ended;

/* Keeps one change, and what it means for a blink. */
void log_change(int64_t at_ns, const std::string &led, const std::string &file,
                const std::string &value)
{
    if (file == "delay_on") {
        if (value == "0")
            blinks_ended.insert(led);
        else
            blinks_ended.erase(led);
    }
    changes.push_back({at_ns, led, file, value});
    if (changes.size() > SIM_LED_LOG_LIMIT)
        changes.pop_front();
}

/* True when the LED class ended the LED's blink (watcher running). */
bool blink_ended(const std::string &led)
{
    std::lock_guard<std::mutex> g(log_lock);
    return watching && blinks_ended.count(led) != 0;
}

/* Takes in one value written to an LED's file (under log_lock). */
void take_in(const Written &w)
{
    /* Brightness 0 ends a blink, as the LED class does: its trigger goes
     * back to none, so delay_on reads 0 from then on. The application's
     * files are left as it wrote them; the change shows in the log and the
     * report. */
    std::string &delay_on = values[w.led + "/delay_on"];
    if (w.file == "brightness" && w.value == "0" && !delay_on.empty() && delay_on != "0") {
        delay_on = "0";
        log_change(w.at_ns, w.led, "delay_on", "0");
    }
    std::string &last = values[w.led + "/" + w.file];
    if (w.value == last)
        return;
    last = w.value;
    log_change(w.at_ns, w.led, w.file, w.value);
}

/* The observer of the LED class folder: called on the writer's thread when
 * it closes an LED file, with what it wrote. It never waits: while the
 * watcher is held the value waits in its queue. */
void written(const char *path, const std::string &bytes)
{
    std::string rest = path + (sizeof kLeds - 1);
    size_t slash = rest.find('/');
    if (slash == std::string::npos || rest[0] == '.')
        return;
    std::string led = rest.substr(0, slash), file = rest.substr(slash + 1);
    if (file != "brightness" && file != "delay_on" && file != "delay_off")
        return;
    /* The value is the last line written: what the file holds now. */
    const std::string value = last_value(bytes);
    if (value.empty())
        return;
    Written w{timestamp_get(), led, file, value};
    std::lock_guard<std::mutex> g(log_lock);
    if (!watching)
        return;
    if (held)
        waiting.push_back(std::move(w));
    else
        take_in(w);
}

} // namespace

std::vector<std::string> sim_led_names(const SimLedLayout &layout)
{
    std::vector<std::string> names;
    for (int i = 1; i <= 6; i++)
        names.push_back("LED" + std::to_string(i) + ":YELLOW:PIN" + std::to_string(i));
    names.push_back("LED7:RED");
    names.push_back("LED8:GREEN");
    names.push_back(layout.comms_led ? "LED5:BLUE:COMMS" : "LED9:BLUE:BLUETOOTH");
    static const char *const kColours[4] = {"BLUE", "AMBER", "GREEN", "RED"};
    for (int i = 0; i < 4; i++)
        names.push_back("LED" + std::to_string(i + 1) + ":" +
                        (layout.coloured_ctls ? kColours[i] : "GREEN") + ":CONLESS" +
                        std::to_string(i + 1));
    names.push_back("LED5:WHITE:KEYPAD");
    return names;
}

int sim_leds_install(const SimLedLayout &layout)
{
    for (const std::string &name : sim_led_names(layout)) {
        std::string dir = kLeds + name;
        if (vqx_mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        for (const char *file : {"/brightness", "/delay_on", "/delay_off"})
            if (!write_zero(dir + file))
                return -1;
    }
    return 0;
}

SimLedState sim_led_state(const std::string &name)
{
    std::string dir = kLeds + name;
    return {read_value(dir + "/brightness"), read_value(dir + "/delay_on"),
            read_value(dir + "/delay_off")};
}

std::string sim_leds_report(void)
{
    sim_leds_log_sync(2000); /* the watcher has seen every write made so far */
    std::vector<std::string> names;
    if (DIR *d = vqx_opendir(kLeds)) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &name : names) {
        SimLedState s = sim_led_state(name);
        if (!out.empty())
            out += ' ';
        out += name + "=" + (s.brightness.empty() ? "0" : s.brightness);
        if (!s.delay_on.empty() && s.delay_on != "0" && !blink_ended(name))
            out += "/blink " + s.delay_on + "-" + s.delay_off;
    }
    return out.empty() ? "none" : out;
}

int sim_leds_log_start(void)
{
    sim_leds_log_stop();
    std::map<std::string, std::string> now;
    DIR *d = vqx_opendir(kLeds);
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        for (const char *file : {"brightness", "delay_on", "delay_off"})
            now[std::string(e->d_name) + "/" + file] =
                read_value(kLeds + std::string(e->d_name) + "/" + file);
    }
    closedir(d);
    {
        std::lock_guard<std::mutex> g(log_lock);
        changes.clear();
        blinks_ended.clear();
        waiting.clear();
        values = std::move(now);
        held = false;
        watching = true;
    }
    return vqx_observe_writes(kLeds, written);
}

void sim_leds_log_stop(void)
{
    vqx_observe_writes(kLeds, nullptr);
    {
        std::lock_guard<std::mutex> g(log_lock);
        watching = false;
        held = false;
        waiting.clear();
    }
    taken_in.notify_all();
}

std::vector<SimLedChange> sim_leds_log(void)
{
    std::lock_guard<std::mutex> g(log_lock);
    return std::vector<SimLedChange>(changes.begin(), changes.end());
}

bool sim_leds_log_sync(int timeout_ms)
{
    std::unique_lock<std::mutex> g(log_lock);
    return taken_in.wait_for(g, std::chrono::milliseconds(timeout_ms),
                             [] { return !watching || waiting.empty(); }) &&
           watching;
}

std::string sim_leds_log_report(void)
{
    std::vector<SimLedChange> seen = sim_leds_log();
    std::string out;
    for (const SimLedChange &c : seen) {
        if (!out.empty())
            out += "; ";
        out += std::to_string((c.at_ns - seen.front().at_ns) / 1000000) + " " + c.led + " " +
               c.file + "=" + c.value;
    }
    return out.empty() ? "none" : out;
}

void sim_leds_log_hold(bool hold)
{
    {
        std::lock_guard<std::mutex> g(log_lock);
        held = hold && watching;
        while (!held && !waiting.empty()) {
            take_in(waiting.front());
            waiting.pop_front();
        }
    }
    taken_in.notify_all();
}
