// The raw baseline of a host link: the simulated cable (host end -> relay ->
// terminal end), or any pair of connected descriptors such as the two ends of
// a loopback TCP connection, with nothing but a thread on the terminal's end
// that answers what the host writes. A benchmark describes the traffic as a plan of
// exchanges -- the host writes some bytes, the terminal end takes them all and
// writes some bytes back, the host reads them all -- so that the same pattern
// of blocks can be timed raw and through the application.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace raw_echo {

using Clock = std::chrono::steady_clock;

inline double us_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Opens a serial end non-blocking in raw mode; -1 when it cannot be opened.
inline int open_raw(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios tio;
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

inline bool wait_fd(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, 5000) == 1;
}

inline bool write_all(int fd, const uint8_t *data, size_t n)
{
    size_t at = 0;
    while (at < n) {
        ssize_t w = write(fd, data + at, n - at);
        if (w > 0)
            at += (size_t)w;
        else if (w < 0 && errno != EAGAIN)
            return false;
        else if (!wait_fd(fd, POLLOUT))
            return false;
    }
    return true;
}

inline bool read_all(int fd, uint8_t *data, size_t n)
{
    size_t at = 0;
    while (at < n) {
        ssize_t r = read(fd, data + at, n - at);
        if (r > 0)
            at += (size_t)r;
        else if (r == 0 || errno != EAGAIN)
            return false;
        else if (!wait_fd(fd, POLLIN))
            return false;
    }
    return true;
}

// One exchange: the host writes `out` bytes, then reads `in` bytes back.
struct Exchange {
    size_t out;
    size_t in;
};

// The terminal's end of the raw echo: for each exchange, takes `out` bytes
// (whatever they are) and writes `in` bytes back. False when the link fails.
inline bool terminal_side(int fd, const std::vector<Exchange> &plan)
{
    std::vector<uint8_t> buf(65536, 0x5A);
    for (const Exchange &e : plan) {
        size_t got = 0;
        while (got < e.out) {
            if (!wait_fd(fd, POLLIN))
                return false;
            ssize_t n = read(fd, buf.data(), std::min(buf.size(), e.out - got));
            if (n > 0)
                got += (size_t)n;
            else if (n == 0 || errno != EAGAIN)
                return false;
        }
        if (e.in > buf.size())
            buf.resize(e.in, 0x5A);
        if (!write_all(fd, buf.data(), e.in))
            return false;
    }
    return true;
}

// The host's end: runs the plan, appending the microseconds of each exchange
// to *us when given. False when the link fails.
inline bool host_side(int fd, const std::vector<Exchange> &plan, std::vector<double> *us)
{
    std::vector<uint8_t> out, in;
    for (const Exchange &e : plan) {
        out.resize(std::max(out.size(), e.out), 0xA5);
        in.resize(std::max(in.size(), e.in));
        auto t = Clock::now();
        if (!write_all(fd, out.data(), e.out) || !read_all(fd, in.data(), e.in))
            return false;
        if (us != nullptr)
            us->push_back(us_since(t));
    }
    return true;
}

// Runs the plan over the two open ends of a link (either may be -1: the link
// failed), the terminal's end on a thread of its own, and closes both. False
// when either side failed.
inline bool run_ends(int host, int terminal, const std::vector<Exchange> &plan,
                     std::vector<double> *us)
{
    bool terminal_ok = false, host_ok = false;
    if (host >= 0 && terminal >= 0) {
        std::thread t([&] { terminal_ok = terminal_side(terminal, plan); });
        host_ok = host_side(host, plan, us);
        t.join();
    }
    if (terminal >= 0)
        close(terminal);
    if (host >= 0)
        close(host);
    return host_ok && terminal_ok;
}

// Runs the plan over the two ends of a cable.
inline bool run(const std::string &host_path, const std::string &terminal_path,
                const std::vector<Exchange> &plan, std::vector<double> *us)
{
    return run_ends(open_raw(host_path), open_raw(terminal_path), plan, us);
}

// The p-th percentile (0..100) of samples, which it sorts; 0 when empty.
inline double percentile(std::vector<double> &samples, int p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * (size_t)p / 100)];
}

} // namespace raw_echo
