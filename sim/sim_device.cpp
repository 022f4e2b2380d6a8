/*
 * The common part of every simulated device (see sim_device.h).
 */
#include "sim/sim_device.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

void SimDevice::fail_request(unsigned long request, int err)
{
    std::lock_guard<std::mutex> g(lock_);
    if (err == 0)
        fail_request_.erase(request);
    else
        fail_request_[request] = err;
}

std::vector<SimRequest> SimDevice::log() const
{
    std::lock_guard<std::mutex> g(lock_);
    return log_;
}

int SimDevice::count(unsigned long request) const
{
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const SimRequest &r : log_)
        n += r.kind == SimRequest::Ioctl && r.request == request;
    return n;
}

int SimDevice::opens() const
{
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const SimRequest &r : log_)
        n += r.kind == SimRequest::Open;
    return n;
}

void SimDevice::clear_log()
{
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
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
    if (fail_open_ != 0) {
        log_.push_back({SimRequest::Open, 0, 0, fail_open_});
        errno = fail_open_;
        return -1;
    }
    int type = socket_type_ | SOCK_CLOEXEC;
    if (flags & O_NONBLOCK)
        type |= SOCK_NONBLOCK;
    int sv[2];
    if (socketpair(AF_UNIX, type, 0, sv) != 0) {
        log_.push_back({SimRequest::Open, 0, 0, errno});
        return -1;
    }
    peers_[sv[0]] = sv[1];
    log_.push_back({SimRequest::Open, 0, 0, 0});
    return sv[0];
}

void SimDevice::close(int fd)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(fd);
    if (it != peers_.end()) {
        ::close(it->second);
        peers_.erase(it);
    }
    log_.push_back({SimRequest::Close, 0, 0, 0});
}

int SimDevice::ioctl(int, unsigned long request, unsigned long arg)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = fail_request_.find(request);
    int err = it != fail_request_.end() ? it->second : answer(request, arg);
    log_.push_back({SimRequest::Ioctl, request, arg, err});
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
