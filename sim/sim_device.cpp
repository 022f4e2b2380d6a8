/*
 * The common part of every simulated device (see sim_device.h).
 */
#include "sim/sim_device.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Closes only the kept ends. The handed-out ends belong to their openers, who then see end of
// file.
SimDevice::~SimDevice()
{
    for (auto &p : peers_)
        ::close(p.second);
}

void SimDevice::fail_open(int err)
{
    std::lock_guard<std::mutex> g(lock_);
    fail_open_ = err;
}

void SimDevice::fail_close(int err)
{
    std::lock_guard<std::mutex> g(lock_);
    fail_close_ = err;
}

void SimDevice::clear_faults()
{
    // Only the switches are reset; the log, the counts and the open descriptors stay.
    std::lock_guard<std::mutex> g(lock_);
    fail_open_ = 0;
    fail_close_ = 0;
    fail_request_.clear();
}

void SimDevice::fail_request(unsigned long request, int err)
{
    std::lock_guard<std::mutex> g(lock_);
    // The entry must be erased, not set to 0: ioctl would find a stored 0 and report success
    // without asking answer().
    if (err == 0)
        fail_request_.erase(request);
    else
        fail_request_[request] = err;
}

// Counts are raised apart from the log, so trimming does not touch them: after 5000 ioctls the log
// holds 4096 entries and the counts still add up to 5000. Closes are logged but not counted.
void SimDevice::record(const SimRequest &entry)
{
    if (entry.kind == SimRequest::Ioctl)
        counts_[entry.request]++;
    else if (entry.kind == SimRequest::Open)
        opens_++;
    log_.push_back(entry);
    if (log_.size() > LOG_LIMIT)
        log_.pop_front();
}

std::vector<SimRequest> SimDevice::log() const
{
    std::lock_guard<std::mutex> g(lock_);
    return std::vector<SimRequest>(log_.begin(), log_.end());
}

int SimDevice::count(unsigned long request) const
{
    std::lock_guard<std::mutex> g(lock_);
    // Uses find because operator[] would add an entry, which a const method cannot do.
    auto it = counts_.find(request);
    return it != counts_.end() ? it->second : 0;
}

int SimDevice::opens() const
{
    std::lock_guard<std::mutex> g(lock_);
    return opens_;
}

int SimDevice::open_descriptors() const
{
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(peers_.size());
}

bool SimDevice::push_to(int fd, const void *data, size_t length)
{
    std::lock_guard<std::mutex> g(lock_);
    // The send must not block, since the device lock is held and a full socket would stall other
    // callers. A partial send also gives false.
    auto it = peers_.find(fd);
    return it != peers_.end() &&
           ::send(it->second, data, length, MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(length);
}

void SimDevice::clear_log()
{
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
    counts_.clear();
    opens_ = 0;
}

void SimDevice::push(const void *data, size_t length)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto &p : peers_) {
        /* A full socket drops the bytes, as a full driver queue does; a
         * descriptor closed behind the device's back is no signal either. */
        ssize_t n = ::send(p.second, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)n;
    }
}

int SimDevice::open(const char *, int flags)
{
    std::lock_guard<std::mutex> g(lock_);
    // Checked before any socket is made, so a forced failure leaves no descriptor behind. The
    // attempt still counts in opens().
    if (fail_open_ != 0) {
        record({SimRequest::Open, 0, 0, fail_open_});
        errno = fail_open_;
        return -1;
    }
    int type = socket_type_ | SOCK_CLOEXEC;
    if (flags & O_NONBLOCK)
        type |= SOCK_NONBLOCK;
    int sv[2];
    if (socketpair(AF_UNIX, type, 0, sv) != 0) {
        // Saved first because record() may allocate and change errno before the caller reads it.
        int err = errno;
        record({SimRequest::Open, 0, 0, err});
        errno = err;
        return -1;
    }
    // The caller gets sv[0]; the device keeps sv[1] and writes to it to make sv[0] readable.
    peers_[sv[0]] = sv[1];
    record({SimRequest::Open, 0, 0, 0});
    return sv[0];
}

int SimDevice::close(int fd)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(fd);
    if (it != peers_.end()) {
        ::close(it->second);
        // The entry must go, because the system can give the same number to a later descriptor.
        peers_.erase(it);
    }
    record({SimRequest::Close, 0, 0, fail_close_});
    if (fail_close_ != 0) {
        errno = fail_close_;
        return -1;
    }
    return 0;
}

int SimDevice::ioctl(int, unsigned long request, unsigned long arg)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = fail_request_.find(request);
    // A failure switch bypasses answer(), so a failed request has no effect on the device.
    // answer() runs with lock_ held and must not call the members that take it, such as push,
    // push_to or count.
    int err = it != fail_request_.end() ? it->second : answer(request, arg);
    record({SimRequest::Ioctl, request, arg, err});
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
