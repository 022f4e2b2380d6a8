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
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char kLeds[] = "/sys/class/leds/";

std::string read_value(const std::string &path)
{
    FILE *f = vqx_fopen(path.c_str(), "r");
    if (f == nullptr)
        return "";
    char line[64] = "";
    if (fgets(line, sizeof line, f) == nullptr)
        line[0] = '\0';
    fclose(f);
    std::string v = line;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

bool write_zero(const std::string &path)
{
    FILE *f = vqx_fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs("0\n", f);
    return fclose(f) == 0;
}

/* The file a sync writes in the LED class folder: its event comes after
 * every write made before it. Names starting with '.' are no LED. */
const char kSyncFile[] = ".log-sync";

struct Watcher {
    int inotify = -1;
    int stop = -1;
    std::thread thread;
    std::map<int, std::string> folders; /* watch descriptor -> LED name ("" the class folder) */
    std::map<std::string, std::string> values; /* "NAME/FILE" -> last value */
};

/* One event taken from the queue and not yet handled. */
struct Event {
    int wd;
    std::string name;
};

std::mutex log_lock;
std::condition_variable synced;
std::deque<SimLedChange> changes;
uint64_t sync_asked = 0, sync_seen = 0;
bool watching = false; /* under log_lock: a watcher runs */
bool held = false;     /* under log_lock: the watcher takes in nothing new */
std::condition_variable released;
std::unique_ptr<Watcher> watcher;

/* LEDs whose blink the LED class ended although their delay_on file still
 * holds a time (under log_lock). */
std::set<std::string> blinks_ended;

/* Keeps one change, and what it means for a blink. */
void log_change(const std::string &led, const std::string &file, const std::string &value)
{
    std::lock_guard<std::mutex> g(log_lock);
    if (file == "delay_on") {
        if (value == "0")
            blinks_ended.insert(led);
        else
            blinks_ended.erase(led);
    }
    changes.push_back({timestamp_get(), led, file, value});
    if (changes.size() > SIM_LED_LOG_LIMIT)
        changes.pop_front();
}

/* True when the LED class ended the LED's blink (watcher running). */
bool blink_ended(const std::string &led)
{
    std::lock_guard<std::mutex> g(log_lock);
    return watching && blinks_ended.count(led) != 0;
}

/* Moves what the queue holds now to the end of pending. */
void take_in(Watcher &w, std::deque<Event> &pending)
{
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(w.inotify, buf, sizeof buf);
        if (n <= 0)
            return;
        for (char *p = buf; p < buf + n;) {
            auto *e = (struct inotify_event *)p;
            if (e->len != 0)
                pending.push_back({e->wd, e->name});
            p += sizeof(struct inotify_event) + e->len;
        }
    }
}

/* True when the LED's delay_on file was written after the event being
 * handled: its write is still waiting in the queue. The watcher reads a
 * file when it handles its event, so a late watcher reads a blink the
 * application started after writing brightness 0, and must not take that
 * brightness 0 for the end of it. */
bool delay_on_written_later(Watcher &w, std::deque<Event> &pending, int wd)
{
    take_in(w, pending);
    return std::any_of(pending.begin(), pending.end(),
                       [wd](const Event &e) { return e.wd == wd && e.name == "delay_on"; });
}

void take_event(Watcher &w, const Event &e, std::deque<Event> &pending)
{
    auto it = w.folders.find(e.wd);
    if (it == w.folders.end())
        return;
    const std::string &name = e.name;
    if (it->second.empty()) {
        if (name == kSyncFile) {
            std::lock_guard<std::mutex> g(log_lock);
            sync_seen = std::stoull("0" + read_value(std::string(kLeds) + kSyncFile));
            synced.notify_all();
        }
        return;
    }
    if (name != "brightness" && name != "delay_on" && name != "delay_off")
        return;
    /* An empty file is one being written again (opened and truncated): its
     * own write brings the value. */
    const std::string led = it->second;
    std::string value = read_value(kLeds + led + "/" + name);
    if (value.empty())
        return;
    /* Brightness 0 ends a blink, as the LED class does: its trigger goes
     * back to none, so delay_on reads 0 from then on. The application's
     * files are left as it wrote them (it may be writing them again right
     * now); the change shows in the log and the report. */
    std::string &delay_on = w.values[led + "/delay_on"];
    if (name == "brightness" && value == "0" && !delay_on.empty() && delay_on != "0" &&
        !delay_on_written_later(w, pending, e.wd)) {
        delay_on = "0";
        log_change(led, "delay_on", "0");
    }
    std::string &last = w.values[led + "/" + name];
    if (value == last)
        return;
    last = value;
    log_change(led, name, value);
}

void watch(Watcher *w)
{
    pthread_setname_np(pthread_self(), "sim-leds");
    std::deque<Event> pending;
    for (;;) {
        struct pollfd fds[2] = {{w->stop, POLLIN, 0}, {w->inotify, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        {
            std::unique_lock<std::mutex> g(log_lock);
            released.wait(g, [] { return !held || !watching; });
        }
        take_in(*w, pending);
        while (!pending.empty()) {
            Event e = std::move(pending.front());
            pending.pop_front();
            take_event(*w, e, pending);
        }
    }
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
    auto w = std::make_unique<Watcher>();
    w->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    w->stop = eventfd(0, EFD_CLOEXEC);
    std::string base = vqx_path(kLeds);
    bool ok = w->inotify >= 0 && w->stop >= 0;
    int wd = ok ? inotify_add_watch(w->inotify, base.c_str(), IN_CLOSE_WRITE) : -1;
    ok = ok && wd >= 0;
    if (ok)
        w->folders[wd] = "";
    if (DIR *d = ok ? opendir(base.c_str()) : nullptr) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string name = e->d_name;
            /* IN_MODIFY too: a write shows in the queue as soon as its bytes
             * are in the file, before the application closes it. */
            wd = inotify_add_watch(w->inotify, (base + name).c_str(),
                                   IN_MODIFY | IN_CLOSE_WRITE);
            if (wd < 0) {
                ok = false;
                continue;
            }
            w->folders[wd] = name;
            for (const char *file : {"brightness", "delay_on", "delay_off"})
                w->values[name + "/" + file] = read_value(kLeds + name + "/" + file);
        }
        closedir(d);
    }
    if (!ok) {
        if (w->inotify >= 0)
            close(w->inotify);
        if (w->stop >= 0)
            close(w->stop);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(log_lock);
        changes.clear();
        blinks_ended.clear();
        sync_asked = sync_seen = 0;
        watching = true;
    }
    w->thread = std::thread(watch, w.get());
    watcher = std::move(w);
    return 0;
}

void sim_leds_log_stop(void)
{
    if (!watcher)
        return;
    {
        std::lock_guard<std::mutex> g(log_lock);
        watching = false;
        held = false;
    }
    released.notify_all();
    uint64_t one = 1;
    (void)!write(watcher->stop, &one, sizeof one);
    watcher->thread.join();
    close(watcher->inotify);
    close(watcher->stop);
    watcher.reset();
}

std::vector<SimLedChange> sim_leds_log(void)
{
    std::lock_guard<std::mutex> g(log_lock);
    return std::vector<SimLedChange>(changes.begin(), changes.end());
}

bool sim_leds_log_sync(int timeout_ms)
{
    uint64_t mark;
    {
        std::lock_guard<std::mutex> g(log_lock);
        if (!watching)
            return false;
        mark = ++sync_asked;
    }
    FILE *f = vqx_fopen((std::string(kLeds) + kSyncFile).c_str(), "w");
    if (f == nullptr)
        return false;
    fprintf(f, "%llu\n", (unsigned long long)mark);
    fclose(f);
    std::unique_lock<std::mutex> g(log_lock);
    return synced.wait_for(g, std::chrono::milliseconds(timeout_ms),
                           [mark] { return sync_seen >= mark; });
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
        held = hold;
    }
    released.notify_all();
}
