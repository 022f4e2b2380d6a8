// The simulated USB serial link for tests (see helper_link.h).
#include "helper_link.h"

#include "helper_process.h"
#include "helpers.h"

#include "src/comms_interface.h"
#include "src/comms_manager.h"
#include "src/comms_serial.h"
#include "src/comms_worker.h"
#include "src/usb.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/root.h"

namespace {

// The charger is reported before the cable is built on this power device, since the constructor's
// initialiser list calls this first.
std::shared_ptr<SimPower> charging_power()
{
    auto power = sim_power_install();
    power->set_charger_status(1);
    return power;
}

// The production configuration says the port is a serial gadget.
void serial_mode()
{
    const char *cfg = "/home/zazu-zavu/VQX-Production.cfg";
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // when read_usb_config reads it.
    std::ofstream(vqx_path(cfg)) << "[USB]\ndefault = Serial\n";
    read_usb_config(cfg);
    USB_Init();
}

// Links made in this process so far: the transports outlive each one.
int links_made = 0;

} // namespace

// Taken from the steady clock, so a test that moves the wall clock does not stretch or cut the
// deadlines built on it.
int64_t link_now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The settling times and the serial mode are set before comms_init starts the transports.
// links_made grows only for a link that started: the first skips the replug, and each later one
// pulls and plugs the cable to wake the waiting worker.
HostLink::HostLink() : power_(charging_power()), cable_(power_)
{
    comms_serial_connect_settle_ms = 200;
    comms_serial_disconnect_settle_ms = 100;
    serial_mode();
    ok_ = cable_.start() == 0 && comms_init() == 0;
    // The transports live as long as the process: after an earlier link the
    // serial worker has let its device go and waits for a cable to be
    // plugged, as on a terminal whose cable is plugged in again.
    if (ok_ && links_made++ > 0)
        ok_ = cable_.pull() == 0 && cable_.plug() == 0;
}

HostLink::~HostLink()
{
    close_host();
    // The cable is pulled and the worker left once it has let the serial
    // device go (the pulled cable has settled), so that nothing of this link
    // reaches the next one's.
    if (!ok_ || cable_.pull() != 0)
        return;
    // Both conditions must clear, the reported state and the held port; the wait is bounded at 5 s
    // so that a stuck worker cannot hang the test run.
    int64_t end = link_now_ms() + 5000;
    while ((comms_status(COMMS_LINK_USB_SERIAL) > COMMS_DISCONNECTED ||
            comms_serial_port_held()) &&
           link_now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool HostLink::open_host()
{
    close_host();
    // Non-blocking, because the reads and writes below wait with poll and their own time limits;
    // O_NOCTTY keeps the line from becoming the process's controlling terminal.
    host_fd_ = open(cable_.host_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (host_fd_ < 0)
        return false;
    struct termios tio;
    if (tcgetattr(host_fd_, &tio) == 0) {
        // Raw mode stops the line from echoing bytes or translating carriage returns and newlines,
        // which would alter binary blocks.
        cfmakeraw(&tio);
        tcsetattr(host_fd_, TCSANOW, &tio);
    }
    return true;
}

void HostLink::close_host()
{
    if (host_fd_ >= 0)
        close(host_fd_);
    // Resetting to -1 makes a second close harmless, as when open_host or the destructor calls
    // this again.
    host_fd_ = -1;
}

// The count is taken before anything is sent, so only these bytes are waited for: with 3 in first
// and 5 in next, the total must rise by 8. The port is reopened only after the log shows the
// close, so that the two hosts are seen as separate. The whole log is searched, so it must not
// already hold that line from an earlier close.
bool HostLink::leave_then_next_sends(const std::vector<uint8_t> &first,
                                     const std::vector<uint8_t> &next, LogCapture &log)
{
    const uint64_t before = cable_.carried_to_device();
    if (!host_write(first))
        return false;
    close_host();
    if (!wait_until(
            [&] { return log.text().find("USB host closed its port.") != std::string::npos; },
            10000))
        return false;
    if (!open_host() || !host_write(next))
        return false;
    return wait_until(
        [&] { return cable_.carried_to_device() >= before + first.size() + next.size(); }, 10000);
}

// A write may take only part of the bytes, so at marks how far it got. When the line is full it
// waits up to 5 s for room, anew at each stall; an empty vector succeeds at once.
bool HostLink::host_write(const std::vector<uint8_t> &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(host_fd_, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        struct pollfd p = {host_fd_, POLLOUT, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
    }
    return true;
}

// One deadline covers the whole read, however many pieces arrive. It ends early on a hang-up or an
// error, with what came so far.
std::vector<uint8_t> HostLink::host_read(size_t n, int timeout_ms)
{
    std::vector<uint8_t> got;
    int64_t end = link_now_ms() + timeout_ms;
    while (got.size() < n) {
        int64_t left = end - link_now_ms();
        struct pollfd p = {host_fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0 || !(p.revents & POLLIN))
            break;
        uint8_t buffer[4096];
        // Never asks for more than is still missing, so bytes after the nth stay in the line for
        // the next read.
        size_t want = n - got.size() < sizeof buffer ? n - got.size() : sizeof buffer;
        ssize_t r = read(host_fd_, buffer, want);
        if (r <= 0 && !(r < 0 && errno == EAGAIN))
            break;
        if (r > 0)
            got.insert(got.end(), buffer, buffer + r);
    }
    return got;
}

// Relies on the non-blocking descriptor: the read that finds nothing ends the loop.
std::vector<uint8_t> HostLink::host_drain()
{
    std::vector<uint8_t> got;
    uint8_t buffer[4096];
    ssize_t r;
    while ((r = read(host_fd_, buffer, sizeof buffer)) > 0)
        got.insert(got.end(), buffer, buffer + r);
    return got;
}

// Tries at least once, even with a time-out of 0. Only a return of 2 counts as a link handed out.
int HostLink::connect(int timeout_ms)
{
    int64_t end = link_now_ms() + timeout_ms;
    do {
        int handle = -1;
        if (comms_connect(&handle) == 2)
            return handle;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (link_now_ms() < end);
    return -1;
}

bool HostLink::ready(int timeout_ms)
{
    int64_t end = link_now_ms() + timeout_ms;
    for (;;) {
        int handle = -1;
        comms_connect(&handle);
        // The state is checked before the deadline, so a link that comes up in the last round
        // still counts.
        if (comms_status(COMMS_LINK_USB_SERIAL) >= 6)
            return true;
        if (link_now_ms() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waiting for ready comes first: bytes sent before the port is watched could be discarded when it
// is opened.
int HostLink::up(const std::vector<uint8_t> &first)
{
    if (!ready() || !open_host() || !host_write(first))
        return -1;
    return connect();
}

// A negative check ends the read, while 0 means nothing yet and tries again until the deadline.
// The buffer is sized to what is missing, so later bytes are left unread.
std::vector<uint8_t> HostLink::device_read(int handle, size_t n, int timeout_ms)
{
    std::vector<uint8_t> got;
    int64_t end = link_now_ms() + timeout_ms;
    while (got.size() < n && link_now_ms() < end) {
        int ready = comms_read_check(handle, 50);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        std::vector<uint8_t> buffer(n - got.size());
        int r = comms_read(handle, buffer.data(), buffer.size());
        if (r > 0)
            got.insert(got.end(), buffer.begin(), buffer.begin() + r);
    }
    return got;
}

// Looks every 5 ms for exactly this state, so it suits states that last; one that comes and goes
// between two looks is not noticed.
bool HostLink::wait_state(uint8_t state, int timeout_ms)
{
    int64_t end = link_now_ms() + timeout_ms;
    while (comms_status(COMMS_LINK_USB_SERIAL) != state) {
        if (link_now_ms() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
