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
 * Hosts are told apart by the notices (inotify) of the opens, closes and
 * writes of the host's port: a hang-up of the master cannot be relied on, since
 * a host that opens the port within a moment of the last one closing it clears
 * it before the relay looks. The kernel queues each notice before the call
 * that made it returns, so their order is the hosts' order: a host's writes
 * come after its open and before its close. Notices that are alike and follow
 * one another come merged, so the holders of the port are counted afresh (the
 * descriptors of the processes that name it) whenever opens or closes came,
 * and a close followed by an open within one look is taken for a host that
 * left and another that came.
 *
 * The bytes in the host's port carry no mark of their writer, so the relay
 * decides whose they are when it looks:
 *   - what it reads is the present host's, once a look after the read shows no
 *     host left and none came since;
 *   - when the host left and no other opened the port, what waits is read off
 *     whole and carried on, and only then is its leaving reported;
 *   - when the host left with none of its bytes waiting, what waits is the next
 *     host's and stays in its port;
 *   - otherwise it may be of both and is dropped, and the leaving reported.
 * A host that opens the port may be in the middle of its first write when the
 * relay reads (its bytes there, the notice of the write not yet): once another
 * host has opened the port, no byte read after that is taken as the leaving
 * host's.
 *
 * When a host left, what the terminal wrote for it and it did not read goes at
 * once, and for a short settling time after the leaving is reported the next
 * host's bytes wait in its port and what the terminal writes is dropped (it
 * answers the host that left), as a host program that opens a port is heard
 * only once the gadget has seen the port's line state change.
 * Plug and pull are commands to the relay thread (through a pipe), so that no
 * descriptor changes under its poll.
 */
#include "sim/sim_usb_serial.h"

#include "core/mbuf.h"
#include "core/mica.h"
#include "platform/root.h"
#include "sim/sim_power.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char DEVICE_PORT[] = "/dev/ttyGS0";
constexpr const char HOST_FOLDER[] = "/host";
constexpr const char HOST_PORT[] = "/host/ttyGS0";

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
            const int fd = atoi(f->d_name);
            if (self == p->d_name && fd == own)
                continue;
            /* A process the terminal starts (a tool it runs) holds a copy of
             * the relay's own descriptor between its fork and its exec: the
             * same open file, never a host. On a busy machine that moment is
             * long enough for a count to fall in it, and a host's close would
             * leave a holder. */
            if (self != p->d_name &&
                syscall(SYS_kcmp, getpid(), (pid_t)atoi(p->d_name), KCMP_FILE, own, fd) == 0)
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
    explicit Lane(size_t limit) : limit(limit), data(limit) {}

    /* What it holds while carrying: a side that does not read stops the other. */
    const size_t limit;
    std::vector<char> data;
    size_t at = 0, end = 0;
    std::atomic<uint64_t> carried{0}; /* written on */
    std::atomic<uint64_t> taken{0};   /* read in */
    /* Set from just before a read until what it took is written on, so that
     * another thread can tell bytes in the relay's hands from no bytes at all
     * however long the relay thread is kept from running between the two. */
    std::atomic<bool> in_hand{false};

    size_t held() const { return end - at; }
    bool empty() const { return at == end; }
    bool full() const { return held() >= limit; }
    void clear()
    {
        at = end = 0;
        in_hand = false;
    }
    /* Drops all but the first keep bytes held. */
    void cut(size_t keep)
    {
        end = at + std::min(keep, held());
        in_hand = !empty();
    }

    /* Adds what from holds, up to the room left -- with grow, the room is
     * made larger, so that reading until nothing comes takes all that waits:
     * the count read (0: nothing waits, or no room), or -1 on a hang-up or
     * error. */
    ssize_t fill(int from, bool grow = false)
    {
        if (at > 0) {
            memmove(data.data(), data.data() + at, end - at);
            end -= at;
            at = 0;
        }
        if (grow && data.size() - end < limit)
            data.resize(end + limit);
        const size_t room = grow ? data.size() - end : end < limit ? limit - end : 0;
        if (room == 0)
            return 0;
        in_hand = true;
        ssize_t n = read(from, data.data() + end, room);
        if (n > 0) {
            end += (size_t)n;
            taken += (uint64_t)n;
            return n;
        }
        in_hand = !empty();
        return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }

    /* Writes what it can to to; false on a hang-up or error. */
    bool drain(int to)
    {
        while (!empty()) {
            ssize_t n = write(to, data.data() + at, end - at);
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            at += (size_t)n;
            carried += (uint64_t)n;
        }
        in_hand = false;
        return true;
    }
};

/* What one look at the notices of the host's port found. The notices are cut
 * into parts where a close is followed by an open: at each cut a host may have
 * left and another come. */
struct Look {
    bool lost = false;          /* notices were lost: what happened is not known */
    unsigned opens_closes = 0;  /* notices of opens and closes */
    bool opened = false;        /* an open before any close */
    bool closed = false;        /* the last open or close was a close */
    std::vector<bool> wrote{false}; /* for each part, whether a write came in it */
    int holders = 0; /* the hosts' descriptors on the port after the last open or close */

    size_t cuts() const { return wrote.size() - 1; }
    bool any_write() const { return std::find(wrote.begin(), wrote.end(), true) != wrote.end(); }

    void add(uint32_t mask)
    {
        if (mask & IN_MODIFY)
            wrote.back() = true;
        if (mask & IN_OPEN) {
            ++opens_closes;
            if (closed)
                wrote.push_back(false);
            else if (wrote.size() == 1)
                opened = true;
            closed = false;
        }
        if (mask & IN_CLOSE) {
            ++opens_closes;
            closed = true;
        }
    }
};

/* How long the next host's bytes wait after a host left: at least the
 * shorter time, and until the device's end has been read empty or the longer
 * time has gone. */
constexpr std::chrono::milliseconds SETTLE_LEAST{200};
constexpr std::chrono::milliseconds SETTLE_MOST{1000};

} // namespace

struct SimUsbSerial::Relay {
    explicit Relay(size_t buffer) : to_device(buffer), to_host(buffer) {}

    std::string device_link, host_link;
    Pty device, host; /* both slaves held by the relay */
    Lane to_device, to_host;
    std::atomic<bool> plugged{false};
    int command[2] = {-1, -1};
    std::thread thread;

    /* Whether a host holds the host's port, as last looked (read by other
     * threads), and whether bytes it wrote may wait there unread: set by the
     * notice of a write, cleared when a read finds the port empty. */
    std::atomic<bool> host_present{false};
    bool unread = false;
    /* Where the host side stands: carrying its bytes; a host left and its
     * last bytes go on before its leaving is reported; the next host's bytes
     * wait until the terminal has taken the leaving in. */
    enum class Phase { CARRYING, LEAVING, SETTLING } phase = Phase::CARRYING;
    std::chrono::steady_clock::time_point settle_start;
    /* Open, close and write notices of the host's port, and the watch of the
     * present one. */
    int notify = -1;
    int watch = -1;
    std::mutex hook_mutex;
    std::function<void(uint8_t)> host_hook;
    std::function<void(SimUsbRelayStep)> step_hook;
    std::atomic<bool> has_step_hook{false};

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

    /* No host, none of its bytes, no leaving under way. */
    void forget_hosts()
    {
        host_present = false;
        unread = false;
        phase = Phase::CARRYING;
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
         * opens, closes and writes are noticed. */
        watch = inotify_add_watch(notify, h.slave_name().c_str(), IN_OPEN | IN_CLOSE | IN_MODIFY);
        host = h;
        forget_hosts();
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
        Look dropped;
        take_notices(dropped);
        forget_hosts();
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

    /* Adds the notices that wait to l. */
    void take_notices(Look &l)
    {
        alignas(struct inotify_event) char notices[4096];
        ssize_t n;
        while ((n = read(notify, notices, sizeof notices)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(notices + at);
                at += (ssize_t)(sizeof *e + e->len);
                if (e->mask & IN_Q_OVERFLOW)
                    l.lost = true;
                else if (e->wd == watch)
                    l.add(e->mask);
            }
        }
    }

    /* One look at the host's port: the notices that wait and, when opens or
     * closes were among them, the holders counted after them. A descriptor
     * is counted only once the notice of its open waits, so the count is
     * made again while notices of opens or closes come during it. (The notice
     * of a close may come a moment after its descriptor has gone: it is then
     * taken at the next look, a close with no host to leave.) */
    Look look()
    {
        Look l;
        take_notices(l);
        for (int tries = 0; l.opens_closes > 0; ++tries) {
            const unsigned before = l.opens_closes;
            step(SimUsbRelayStep::COUNT);
            l.holders = count_holders(host.slave_name(), host.slave);
            take_notices(l);
            if (l.opens_closes == before)
                break;
            if (tries == 3) {
                l.lost = true; /* the hosts would not stand still */
                break;
            }
        }
        return l;
    }

    /* Takes in what a look found. just_read: the bytes at the end of the lane
     * to the device that were read since the look before, whose writer it
     * tells. A host that left starts a leaving: what was written for it goes,
     * and what waits to be read is carried on as its own, left waiting for the
     * next host, or dropped when it may be of both. */
    void take_in(Look l, size_t just_read)
    {
        /* A first part with no host in it (the late notice of a close) cuts
         * nobody off from the host that opened after it. */
        if (!host_present && !l.opened && !l.wrote[0] && l.cuts() > 0) {
            l.wrote.erase(l.wrote.begin());
            l.opened = true;
        }
        const bool first_host = host_present || l.opened || l.wrote[0];
        const bool counted = l.opens_closes > 0;
        const bool now = counted ? l.holders > 0 : host_present.load();
        const bool left = l.lost ? first_host || counted : first_host && (l.cuts() > 0 || (counted && !now));
        if (!left) {
            if (!first_host)
                to_device.cut(to_device.held() - just_read); /* nobody's */
            unread = (host_present && unread) || l.wrote[0];
            host_present = now;
            return;
        }
        /* What the terminal wrote for the host that left: what waits in its
         * port goes here, what the relay holds goes in this turn's carry,
         * which clears it while the leaving goes on. */
        tcflush(host.slave, TCIFLUSH);
        /* Who may have written what waits: the host that left, and the hosts
         * that came after it -- the one there now may be writing still. */
        const bool first_may = just_read > 0 || l.wrote[0] || (host_present && unread);
        bool between = false, later_may = l.cuts() > 0 && now;
        for (size_t i = 1; i < l.wrote.size(); ++i) {
            later_may = later_may || l.wrote[i];
            between = between || (l.wrote[i] && i + 1 < l.wrote.size());
        }
        host_present = now;
        unread = false;
        if (l.lost || (first_may && later_may) || between || (later_may && !now))
            drop_waiting(just_read);
        else if (first_may)
            take_tail();
        else
            unread = later_may; /* the next host's bytes wait in its port */
        phase = Phase::LEAVING;
    }

    /* The bytes that wait cannot be told apart: they go, and what was just
     * read of them. */
    void drop_waiting(size_t just_read)
    {
        to_device.cut(to_device.held() - just_read);
        tcflush(host.master, TCIFLUSH);
    }

    /* The host that left is the only one that may have written what waits:
     * it is read off whole, unless another host opened the port meanwhile
     * (it may have been writing as it was read). */
    void take_tail()
    {
        const size_t kept = to_device.held();
        step(SimUsbRelayStep::TAIL);
        while (to_device.fill(host.master, true) > 0) {
        }
        const Look after = look();
        if (after.lost || after.opened || after.cuts() > 0)
            drop_waiting(to_device.held() - kept);
        host_present = after.opens_closes > 0 && after.holders > 0;
    }

    /* Reads what waits in the host's port, up to the room left: the count
     * read. A read that finds the port empty has taken all the present
     * host's bytes whose writes were noticed before it. */
    size_t read_host()
    {
        const size_t before = to_device.held();
        ssize_t n;
        while ((n = to_device.fill(host.master)) > 0) {
        }
        if (n < 0) {
            to_device.cut(before);
            return 0;
        }
        if (!to_device.full())
            unread = false;
        return to_device.held() - before;
    }

    /* The host's last bytes have gone on: its leaving is reported. */
    void report_leaving()
    {
        {
            std::lock_guard<std::mutex> g(hook_mutex);
            if (host_hook)
                host_hook(SIM_USB_HOST_CLOSED);
        }
        phase = Phase::SETTLING;
        settle_start = std::chrono::steady_clock::now();
    }

    /* Whether the settling after a leaving is over. */
    bool settled() const
    {
        const auto waited = std::chrono::steady_clock::now() - settle_start;
        int unread_by_device = 0;
        return waited >= SETTLE_MOST ||
               (waited >= SETTLE_LEAST && ioctl(device.slave, FIONREAD, &unread_by_device) == 0 &&
                unread_by_device == 0);
    }

    /* Calls the test's hook at a step of the turn. */
    void step(SimUsbRelayStep s)
    {
        if (!has_step_hook)
            return;
        std::function<void(SimUsbRelayStep)> hook;
        {
            std::lock_guard<std::mutex> g(hook_mutex);
            hook = step_hook;
        }
        if (hook)
            hook(s);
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
                /* The notices are taken on every turn but while a leaving goes
                 * on: those that come meanwhile wait for its end. */
                n = 3;
                if (phase != Phase::LEAVING)
                    fds[n++] = {notify, POLLIN, 0};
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
                step(SimUsbRelayStep::LOOK);
                continue;
            }
            if (plugged)
                carry(fds[1].revents);
        }
    }

    /* One turn of carrying. The notices are looked at before the host's port
     * is read and again after, and what was read goes on only once the look
     * after shows whose it is. What a host writes while the port is read is
     * read in further rounds, a few at most. The device's master never hangs
     * up while its slave is held; an error here only drops the bytes in
     * flight. */
    void carry(short device_events)
    {
        step(SimUsbRelayStep::LOOK);
        if (phase != Phase::LEAVING)
            take_in(look(), 0);
        for (int round = 0; round < 4 && phase == Phase::CARRYING && !to_device.full(); ++round) {
            step(SimUsbRelayStep::READ);
            const size_t got = read_host();
            const Look after = look();
            take_in(after, got);
            if (!after.any_write())
                break;
        }
        if ((device_events & POLLIN) && to_host.fill(device.master) < 0)
            to_host.clear();
        if (phase != Phase::CARRYING)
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

SimUsbSerial::SimUsbSerial(std::shared_ptr<SimPower> power, size_t relay_buffer)
    : power_(std::move(power)), relay_buffer_(relay_buffer)
{
}

SimUsbSerial::~SimUsbSerial() = default;

int SimUsbSerial::start()
{
    if (relay_)
        return -1;
    auto r = std::make_unique<Relay>(relay_buffer_);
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
    /* Bytes not yet taken by the relay, and bytes in its hands, while a host
     * holds the port (a host that left has none: they are dropped), looked at
     * in the order they go. A byte written to one side of a pseudo-terminal
     * reaches the other side's count only once a kernel worker has moved it
     * there, which a busy machine may put off for tens of milliseconds; a poll
     * of the side first waits for that move, so that a byte on its way is
     * never taken for none, and what the relay wrote last is in the host's
     * port before the wait ends. */
    auto counted = [](int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = 0;
        return poll(&p, 1, 0) >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    auto waiting = [&] {
        if (!relay_->host_present)
            return false;
        int in_device = counted(relay_->device.master);
        if (in_device != 0)
            return in_device > 0;
        if (relay_->to_host.in_hand)
            return true;
        (void)counted(relay_->host.slave);
        return false;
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

void SimUsbSerial::on_relay_step(std::function<void(SimUsbRelayStep)> hook)
{
    if (!relay_)
        return;
    std::lock_guard<std::mutex> g(relay_->hook_mutex);
    relay_->has_step_hook = static_cast<bool>(hook);
    relay_->step_hook = std::move(hook);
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

uint64_t SimUsbSerial::taken_for_host() const
{
    return relay_ ? relay_->to_host.taken.load() : 0;
}

uint64_t SimUsbSerial::taken_for_device() const
{
    return relay_ ? relay_->to_device.taken.load() : 0;
}
