/*
 * The simulated USB cable and gadget serial link (see sim_usb_serial.h).
 *
 * Each end is a pseudo-terminal whose slave side is linked under the root. The
 * relay keeps both masters. It holds the device's slave open itself, so that
 * the device's master never sees a hang-up merely because the application has
 * closed its end between two opens; a pull hangs an end up by closing its
 * master. The host's slave it does not hold: its master hangs up when the last
 * host process closes it, which is how the relay sees the host go. A hung-up
 * master stays hung up until a host opens the port again, so the relay then
 * stops polling it and waits for an open notice (inotify) on the host's port
 * instead. Plug and pull are commands to the relay thread (through a pipe), so
 * that no descriptor changes under its poll.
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
#include <pthread.h>
#include <fcntl.h>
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

/* The bytes waiting to be read in the host's port, through an open of its
 * own (the relay holds none): false when it cannot be asked. */
bool host_port_holds(const std::string &link, int *unread)
{
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool asked = ioctl(fd, FIONREAD, unread) == 0;
    close(fd);
    return asked;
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
    void clear()
    {
        at = end = 0;
        in_hand = false;
    }

    /* Fills the empty lane from from; false on a hang-up or error. */
    bool fill(int from)
    {
        in_hand = true;
        ssize_t n = read(from, data, sizeof data);
        if (n > 0) {
            at = 0;
            end = (size_t)n;
            return true;
        }
        in_hand = false;
        return n < 0 && (errno == EAGAIN || errno == EINTR);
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

} // namespace

struct SimUsbSerial::Relay {
    std::string device_link, host_link;
    Pty device, host; /* host.slave stays closed: no host hold */
    Lane to_device, to_host;
    std::atomic<bool> plugged{false};
    int command[2] = {-1, -1};
    std::thread thread;

    /* Whether a host holds its port (or has left bytes in it still to be
     * carried); whether its master has hung up since. */
    std::atomic<bool> host_present{false};
    bool host_hup = false;
    /* Open notices of the host's port, and the watch of the present one. */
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
        /* No host holds the new port yet: its master hangs up until one
         * opens it, and the open is noticed. */
        close(h.slave);
        h.slave = -1;
        watch = inotify_add_watch(notify, h.slave_name().c_str(), IN_OPEN);
        host = h;
        refresh_host();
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
        host_present = false;
        host_hup = false;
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

    /* What a master is polled for: more input once the lane it fills is empty,
     * room for output while the lane it takes is not. */
    static short wanted(const Lane &fills, const Lane &takes)
    {
        return (short)((fills.empty() ? POLLIN : 0) | (takes.empty() ? 0 : POLLOUT));
    }

    /* Whether a host holds its port now: the open notices so far are taken,
     * then the master is asked. Hung up with bytes still to read counts as
     * present (a host that wrote and left at once), so that they are carried
     * before its leaving is reported. */
    void refresh_host()
    {
        char notices[4096];
        while (read(notify, notices, sizeof notices) > 0) {
        }
        struct pollfd p = {host.master, POLLIN, 0};
        poll(&p, 1, 0);
        host_hup = (p.revents & POLLHUP) != 0;
        host_present = !host_hup || (p.revents & POLLIN) != 0;
    }

    /* The last host closed its port and what it sent has gone on. */
    void host_left()
    {
        host_present = false;
        host_hup = false;
        {
            std::lock_guard<std::mutex> g(hook_mutex);
            if (host_hook)
                host_hook(SIM_USB_HOST_CLOSED);
        }
        refresh_host(); /* a host may have opened it again meanwhile */
    }

    /* Relay thread: carries bytes while plugged and runs the commands. */
    void run()
    {
        pthread_setname_np(pthread_self(), "sim-usb-relay");
        for (;;) {
            struct pollfd fds[4] = {
                {command[0], POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};
            nfds_t n = 1;
            if (plugged) {
                fds[1] = {device.master, wanted(to_host, to_device), 0};
                /* A hung-up master reports its hang-up on every poll: it is
                 * polled again only once what it gave has gone on. Without a
                 * host, an open of its port is waited for instead. */
                bool host_polled = host_present && !(host_hup && !to_device.empty());
                fds[2] = {host_polled ? host.master : -1, wanted(to_device, to_host), 0};
                fds[3] = {host_present ? -1 : notify, POLLIN, 0};
                n = 4;
            }
            if (poll(fds, n, -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents) {
                char c = 0;
                if (read(command[0], &c, 1) != 1 || c == 'q')
                    return;
                finish(c == 'p' ? do_plug() : do_pull());
                continue;
            }
            if (plugged) {
                if (fds[3].revents)
                    refresh_host();
                /* The device's master never hangs up while its slave is held;
                 * an error here only drops the bytes in flight. The host's
                 * master gives what its host sent before its hang-up. */
                const short from_host = fds[2].revents;
                if (to_host.empty() && (fds[1].revents & POLLIN) && !to_host.fill(device.master))
                    to_host.clear();
                if (to_device.empty() && (from_host & POLLIN) && !to_device.fill(host.master))
                    to_device.clear();
                if (from_host & POLLHUP)
                    host_hup = true;
                /* Bytes for a host that is away wait in its port. */
                if (!to_host.drain(host.master))
                    to_host.clear();
                if (!to_device.drain(device.master))
                    to_device.clear();
                if ((from_host & POLLHUP) && !(from_host & POLLIN) && to_device.empty())
                    host_left();
            }
        }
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
            (relay_->host_present && !host_port_holds(relay_->host_link, &in_host)))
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
