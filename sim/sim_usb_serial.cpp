/*
 * The simulated USB cable and gadget serial link (see sim_usb_serial.h).
 *
 * Each end is a pseudo-terminal whose slave side is linked under the root. The
 * relay keeps both masters and holds both slaves open itself: the device's so
 * that its master never sees a hang-up merely because the application has
 * closed its end between two opens, the host's so that the bytes waiting for a
 * host can be counted and dropped. A pull hangs an end up by closing its
 * master.
 *
 * Hosts are told apart by their opens and closes of the host's port, which the
 * relay watches (inotify): a hang-up of the master cannot be relied on, since a
 * host that opens the port within a moment of the last one closing it clears
 * it before the relay looks. The notices may come merged, so after each batch
 * the relay counts the holders of the port afresh (the descriptors of the
 * processes that name it). When the last holder closes it, the host has left:
 *   - the bytes it wrote are read off its port at once and carried on, and only
 *     then is its leaving reported, so that the terminal reads every byte of
 *     the host that left before its leaving and none of the next host's;
 *   - what the terminal wrote for it and the host did not read goes with it;
 *   - for a short settling time the next host's bytes wait in its port and
 *     what the terminal writes is dropped (it answers the host that left), as a
 *     host program that opens a port is heard only once the gadget has seen
 *     the port's line state change.
 * Plug and pull are commands to the relay thread (through a pipe), so that no
 * descriptor changes under its poll.
 */
#include "sim/sim_usb_serial.h"

#include "core/mbuf.h"
#include "core/mica.h"
#include "platform/root.h"
#include "sim/sim_power.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char DEVICE_PORT[] = "/dev/ttyGS0";
constexpr const char HOST_FOLDER[] = "/host";
constexpr const char HOST_PORT[] = "/host/ttyGS0";

/* Bytes the relay holds per direction. */
constexpr size_t RELAY_BUFFER = 16384;

/* One pseudo-terminal: the master the relay drives and the slave it holds. */
struct Pty {
    int master = -1;
    int slave = -1;

    bool open_new()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master < 0)
            return false;
        char name[128];
        if (grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            close_both();
            return false;
        }
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        struct termios tio;
        if (slave < 0 || tcgetattr(slave, &tio) != 0) {
            close_both();
            return false;
        }
        cfmakeraw(&tio); /* no echo, no line editing, until an opener sets its own */
        tcsetattr(slave, TCSANOW, &tio);
        return true;
    }

    std::string slave_name() const
    {
        char name[128];
        return ptsname_r(master, name, sizeof name) == 0 ? name : "";
    }

    void close_both()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
        master = slave = -1;
    }
};

/* Sends the event as one byte on channel through the application's bus
 * client, when there is one. */
void send_on_bus(unsigned channel, uint8_t event)
{
    mica *bus = mica_singleton();
    mbuf payload = {MBUF_HEAP, 1, 0, 0, nullptr};
    if (bus != nullptr && mbuf_concat(&payload, &event, 1) == 0)
        mica_send(bus, channel, &payload);
    mbuf_destroy(&payload);
}

/* The descriptors of the processes that hold the port named slave open,
 * leaving out own (this process's descriptor that is not a host's). */
int count_holders(const std::string &slave, int own)
{
    int holders = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    const std::string self = std::to_string(getpid());
    char target[128];
    while (struct dirent *p = readdir(proc)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9')
            continue;
        const std::string folder = std::string("/proc/") + p->d_name + "/fd/";
        DIR *fds = opendir(folder.c_str());
        if (fds == nullptr)
            continue; /* gone, or another user's */
        while (struct dirent *f = readdir(fds)) {
            if (f->d_name[0] < '0' || f->d_name[0] > '9')
                continue;
            ssize_t n = readlink((folder + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0 || slave.compare(0, std::string::npos, target, (size_t)n) != 0)
                continue;
            if (self == p->d_name && atoi(f->d_name) == own)
                continue;
            ++holders;
        }
        closedir(fds);
    }
    closedir(proc);
    return holders;
}

/* Points the rooted link at target, replacing what is there in one step. */
bool relink(const std::string &link, const std::string &target)
{
    std::string tmp = link + ".new";
    unlink(tmp.c_str());
    return symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0;
}

/* Bytes waiting to go one way. */
struct Lane {
    char data[RELAY_BUFFER];
    size_t at = 0, end = 0;
    std::atomic<uint64_t> carried{0};
    /* Set from just before a read until what it took is written on, so that
     * another thread can tell bytes in the relay's hands from no bytes at all
     * however long the relay thread is kept from running between the two. */
    std::atomic<bool> in_hand{false};

    bool empty() const { return at == end; }
    bool full() const { return at == 0 && end == sizeof data; }
    void clear()
    {
        at = end = 0;
        in_hand = false;
    }

    /* Adds what from holds, up to the room left: the count read (0: nothing
     * waits, or no room), or -1 on a hang-up or error. */
    ssize_t fill(int from)
    {
        if (at > 0) {
            memmove(data, data + at, end - at);
            end -= at;
            at = 0;
        }
        if (end == sizeof data)
            return 0;
        in_hand = true;
        ssize_t n = read(from, data + end, sizeof data - end);
        if (n > 0) {
            end += (size_t)n;
            return n;
        }
        in_hand = !empty();
        return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }

    /* Writes what it can to to; false on a hang-up or error. */
    bool drain(int to)
    {
        while (!empty()) {
            ssize_t n = write(to, data + at, end - at);
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            at += (size_t)n;
            carried += (uint64_t)n;
        }
        in_hand = false;
        return true;
    }
};

/* How long the next host's bytes wait after a host left: at least the
 * shorter time, and until the device's end has been read empty or the longer
 * time has gone. */
constexpr std::chrono::milliseconds SETTLE_LEAST{200};
constexpr std::chrono::milliseconds SETTLE_MOST{1000};

} // namespace

struct SimUsbSerial::Relay {
    std::string device_link, host_link;
    Pty device, host; /* both slaves held by the relay */
    Lane to_device, to_host;
    std::atomic<bool> plugged{false};
    int command[2] = {-1, -1};
    std::thread thread;

    /* Hosts that hold the host's port, as last counted, and whether one does
     * (read by other threads). */
    int holders = 0;
    std::atomic<bool> host_present{false};
    /* Where the host side stands: carrying its bytes; a host left and its
     * last bytes go on before its leaving is reported; the next host's bytes
     * wait until the terminal has taken the leaving in. */
    enum class Phase { CARRYING, LEAVING, SETTLING } phase = Phase::CARRYING;
    std::chrono::steady_clock::time_point settle_start;
    /* Open and close notices of the host's port, and the watch of the present
     * one. */
    int notify = -1;
    int watch = -1;
    std::mutex hook_mutex;
    std::function<void(uint8_t)> host_hook;

    /* One command at a time; its result comes back through done. */
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false, done = false;
    int result = 0;

    /* The device node's port, linked; false (nothing kept) on failure. */
    bool new_device_port()
    {
        Pty p;
        if (!p.open_new())
            return false;
        if (!relink(device_link, p.slave_name())) {
            p.close_both();
            return false;
        }
        device = p;
        return true;
    }

    int do_plug()
    {
        if (plugged)
            return 0;
        Pty h;
        if (!h.open_new())
            return -1;
        if (!relink(host_link, h.slave_name())) {
            h.close_both();
            return -1;
        }
        /* The relay's own hold was opened before the watch: only hosts'
         * opens and closes are noticed. */
        watch = inotify_add_watch(notify, h.slave_name().c_str(), IN_OPEN | IN_CLOSE);
        host = h;
        holders = 0;
        host_present = false;
        phase = Phase::CARRYING;
        /* What the application wrote while the cable was out never left. */
        tcflush(device.master, TCIFLUSH);
        to_device.clear();
        to_host.clear();
        plugged = true;
        return 0;
    }

    int do_pull()
    {
        if (!plugged)
            return 0;
        plugged = false;
        unlink(host_link.c_str());
        if (watch >= 0)
            inotify_rm_watch(notify, watch);
        watch = -1;
        take_notices(false);
        holders = 0;
        host_present = false;
        phase = Phase::CARRYING;
        host.close_both();
        /* The device node is linked to its new port before the old one goes,
         * so that it never names a vanished port: an application that opens
         * it again at once gets the new one. */
        Pty old = device;
        bool made = new_device_port();
        if (!made)
            device = Pty();
        old.close_both(); /* the application's end hangs up */
        return made ? 0 : -1;
    }

    /* What a master is polled for: more input while the lane it fills has
     * room, room for output while the lane it takes is not empty. */
    static short wanted(const Lane &fills, const Lane &takes)
    {
        return (short)((fills.full() ? 0 : POLLIN) | (takes.empty() ? 0 : POLLOUT));
    }

    /* Walks the open and close notices waiting, on from *n_holders: whether
     * any was the port's. *left when a close left no holder, *opened_since
     * when a host opened the port after that close. */
    bool read_notices(int *n_holders, bool *left, bool *opened_since)
    {
        alignas(struct inotify_event) char notices[4096];
        bool seen = false;
        for (;;) {
            ssize_t n = read(notify, notices, sizeof notices);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(notices + at);
                at += (ssize_t)(sizeof *e + e->len);
                if (e->wd != watch)
                    continue;
                seen = true;
                if (e->mask & IN_OPEN) {
                    ++*n_holders;
                    *opened_since = *left;
                }
                if ((e->mask & IN_CLOSE) && --*n_holders <= 0) {
                    *n_holders = 0;
                    *left = true;
                    *opened_since = false;
                }
            }
        }
        return seen;
    }

    /* Takes the open and close notices so far (count: false drops them). A
     * close that leaves no holder, counted from the holders before, is a
     * host's leaving, even when another host has opened the port since;
     * the holders are then counted afresh, as notices may come merged. */
    void take_notices(bool count)
    {
        bool left = false, opened_since = false;
        int n_holders = holders;
        if (!read_notices(&n_holders, &left, &opened_since) || !count)
            return;
        /* At once: a next host may open the port and write while the
         * holders are counted. */
        const bool began = left && phase == Phase::CARRYING;
        if (began)
            start_leaving(opened_since);
        holders = count_holders(host.slave_name(), host.slave);
        /* The count the notices started from can miss a holder: a descriptor
         * shows in /proc only after its open is noticed and no longer before
         * its close is, and one in flight over a socket shows nowhere. So a
         * close that left no holder by the notices, with holders counted now
         * and no open noticed after it, is a leaving only if one of them is a
         * next host's: its open was noticed before its descriptor showed, so
         * its notice waits now. With no notice waiting, each holder counted
         * was there before that close: nobody left. */
        while (began && left && !opened_since && holders > 0) {
            if (!read_notices(&n_holders, &left, &opened_since)) {
                phase = Phase::CARRYING; /* what the leaving took goes on as carried */
                break;
            }
            holders = count_holders(host.slave_name(), host.slave);
        }
        if (holders == 0 && n_holders > 0 && phase == Phase::CARRYING)
            start_leaving(false); /* closes that came merged */
        host_present = holders > 0;
    }

    /* The host left. A host writes only after its open is noticed: unless
     * another has opened the port since, what waits there is the leaving
     * host's and is taken off now; otherwise it is the next host's (the
     * leaving host's bytes were taken as they came). */
    void start_leaving(bool opened_since)
    {
        while (!opened_since && to_device.fill(host.master) > 0) {
        }
        phase = Phase::LEAVING;
    }

    /* The host's last bytes have gone on: its leaving is reported, and what
     * was written for it goes. */
    void report_leaving()
    {
        {
            std::lock_guard<std::mutex> g(hook_mutex);
            if (host_hook)
                host_hook(SIM_USB_HOST_CLOSED);
        }
        to_host.clear();
        tcflush(host.slave, TCIFLUSH);
        phase = Phase::SETTLING;
        settle_start = std::chrono::steady_clock::now();
    }

    /* Whether the settling after a leaving is over. */
    bool settled() const
    {
        const auto waited = std::chrono::steady_clock::now() - settle_start;
        int unread = 0;
        return waited >= SETTLE_MOST ||
               (waited >= SETTLE_LEAST && ioctl(device.slave, FIONREAD, &unread) == 0 &&
                unread == 0);
    }

    /* Relay thread: carries bytes while plugged and runs the commands. */
    void run()
    {
        pthread_setname_np(pthread_self(), "sim-usb-relay");
        for (;;) {
            struct pollfd fds[4] = {
                {command[0], POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};
            nfds_t n = 1;
            int timeout = -1;
            if (plugged) {
                fds[1] = {device.master, wanted(to_host, to_device), 0};
                /* The host's bytes are taken only while it is heard. */
                short from_host = phase == Phase::CARRYING ? wanted(to_device, to_host)
                                                            : (short)(wanted(to_device, to_host) & POLLOUT);
                fds[2] = {host.master, from_host, 0};
                fds[3] = {notify, POLLIN, 0}; /* the notices are taken on every turn */
                n = 4;
                if (phase == Phase::SETTLING)
                    timeout = 10;
            }
            if (poll(fds, n, timeout) < 0 && errno != EINTR)
                return;
            if (fds[0].revents) {
                char c = 0;
                if (read(command[0], &c, 1) != 1 || c == 'q')
                    return;
                finish(c == 'p' ? do_plug() : do_pull());
                continue;
            }
            if (plugged)
                carry(fds[1].revents, fds[2].revents);
        }
    }

    /* One turn of carrying. The notices are taken before the host's bytes
     * are read, so that bytes a next host wrote after its open are never
     * read as the leaving host's. The device's master never hangs up while
     * its slave is held; an error here only drops the bytes in flight. */
    void carry(short device_events, short host_events)
    {
        take_notices(true);
        if (phase == Phase::CARRYING && (host_events & POLLIN) && to_device.fill(host.master) < 0)
            to_device.clear();
        if ((device_events & POLLIN) && to_host.fill(device.master) < 0)
            to_host.clear();
        if (phase == Phase::SETTLING)
            to_host.clear(); /* meant for the host that left */
        if (!to_host.drain(host.master))
            to_host.clear();
        if (!to_device.drain(device.master))
            to_device.clear();
        if (phase == Phase::LEAVING && to_device.empty())
            report_leaving();
        if (phase == Phase::SETTLING && settled())
            phase = Phase::CARRYING;
    }

    void finish(int r)
    {
        std::lock_guard<std::mutex> g(mutex);
        result = r;
        done = true;
        changed.notify_all();
    }

    /* Sends a command to the relay thread and waits for its result. */
    int ask(char c)
    {
        std::unique_lock<std::mutex> g(mutex);
        changed.wait(g, [this] { return !busy; });
        busy = true;
        done = false;
        int r = -1;
        if (write(command[1], &c, 1) == 1) {
            changed.wait(g, [this] { return done; });
            r = result;
        }
        busy = false;
        changed.notify_all();
        return r;
    }

    ~Relay()
    {
        if (thread.joinable()) {
            char q = 'q';
            if (write(command[1], &q, 1) == 1)
                thread.join();
            else
                thread.detach();
        }
        for (int fd : command)
            if (fd >= 0)
                close(fd);
        if (notify >= 0)
            close(notify);
        if (plugged)
            unlink(host_link.c_str());
        unlink(device_link.c_str());
        host.close_both();
        device.close_both();
    }
};

int sim_usb_serial_remove_stale_host_port(const std::string &root)
{
    const std::string link = root + HOST_PORT;
    struct stat st;
    if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return 0;
    return unlink(link.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

SimUsbSerial::SimUsbSerial(std::shared_ptr<SimPower> power) : power_(std::move(power)) {}

SimUsbSerial::~SimUsbSerial() = default;

int SimUsbSerial::start()
{
    if (relay_)
        return -1;
    auto r = std::make_unique<Relay>();
    r->device_link = vqx_path(DEVICE_PORT);
    r->host_link = vqx_path(HOST_PORT);
    mkdir(vqx_path(HOST_FOLDER).c_str(), 0755);
    r->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (r->notify < 0 || pipe2(r->command, O_CLOEXEC) != 0 || !r->new_device_port() ||
        r->do_plug() != 0)
        return -1;
    r->host_hook = [](uint8_t event) { send_on_bus(SIM_USB_HOST_CHANNEL, event); };
    r->thread = std::thread([p = r.get()] { p->run(); });
    relay_ = std::move(r);
    if (power_)
        power_->set_charger_status(1);
    return 0;
}

int SimUsbSerial::plug()
{
    return change('p', true, SIM_USB_CABLE_CONNECTED);
}

int SimUsbSerial::pull()
{
    return change('u', false, SIM_USB_CABLE_DISCONNECTED);
}

int SimUsbSerial::change(char command, bool plugged_after, uint8_t event)
{
    if (!relay_)
        return -1;
    bool was = plugged();
    if (relay_->ask(command) != 0)
        return -1;
    if (was != plugged_after)
        report(event);
    return 0;
}

int SimUsbSerial::flush_to_host(int timeout_ms)
{
    if (!plugged())
        return 0;
    /* Bytes not yet taken by the relay, bytes in its hands, and bytes the host
     * has not read. */
    auto waiting = [this] {
        int in_device = 0, in_host = 0;
        if (ioctl(relay_->device.master, FIONREAD, &in_device) != 0 ||
            (relay_->host_present && ioctl(relay_->host.slave, FIONREAD, &in_host) != 0))
            return false;
        return in_device > 0 || relay_->to_host.in_hand || in_host > 0;
    };
    constexpr int kStepMs = 10;
    int empty = 0;
    for (int waited = 0; waited <= timeout_ms; waited += kStepMs) {
        empty = waiting() ? 0 : empty + 1;
        if (empty == 2)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    return -1;
}

bool SimUsbSerial::plugged() const
{
    return relay_ && relay_->plugged;
}

void SimUsbSerial::on_cable_event(std::function<void(uint8_t)> hook)
{
    hook_ = std::move(hook);
}

void SimUsbSerial::on_host_event(std::function<void(uint8_t)> hook)
{
    if (!relay_)
        return;
    std::lock_guard<std::mutex> g(relay_->hook_mutex);
    relay_->host_hook = std::move(hook);
}

void SimUsbSerial::report(uint8_t event)
{
    if (power_)
        power_->set_charger_status(event == SIM_USB_CABLE_CONNECTED ? 1 : 0);
    if (hook_) {
        hook_(event);
        return;
    }
    send_on_bus(SIM_USB_CABLE_CHANNEL, event);
}

std::string SimUsbSerial::device_path() const
{
    return vqx_path(DEVICE_PORT);
}

std::string SimUsbSerial::host_path() const
{
    return vqx_path(HOST_PORT);
}

uint64_t SimUsbSerial::carried_to_device() const
{
    return relay_ ? relay_->to_device.carried.load() : 0;
}

uint64_t SimUsbSerial::carried_to_host() const
{
    return relay_ ? relay_->to_host.carried.load() : 0;
}
