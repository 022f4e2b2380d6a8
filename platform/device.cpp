/*
 * Device access: plain system calls on rooted paths, or a registered handler
 * (see device.h).
 *
 * Two tables under one mutex: handlers by path, and the handler of every
 * descriptor a handler handed out. A descriptor's handler is looked up at each
 * call and called without the lock held.
 */
#include "platform/device.h"

#include "platform/root.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Handler = std::shared_ptr<DeviceHandler>;

// Both tables share ownership of the handlers: one that is unregistered or replaced lives on while
// an open descriptor still refers to it.
struct Registry {
    std::mutex lock;
    std::map<std::string, Handler> by_path;
    std::map<int, Handler> by_fd;
};

// Built on first use, so a registration made during static initialisation finds it ready.
Registry &registry()
{
    static Registry r;
    return r;
}

// The path must not be null, as a string key is made from it. The match is exact text:
// "/dev//power" does not find a handler registered for "/dev/power".
Handler handler_of_path(const char *path)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.by_path.find(path);
    return it == r.by_path.end() ? nullptr : it->second;
}

// Null means a plain descriptor. The returned copy keeps the handler alive through the call even
// if another thread closes the descriptor meanwhile.
Handler handler_of_fd(int fd)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.by_fd.find(fd);
    return it == r.by_fd.end() ? nullptr : it->second;
}

} // namespace

// An override must leave the descriptor open, since dev_close closes it right after this call.
int DeviceHandler::close(int)
{
    return 0;
}

ssize_t DeviceHandler::read(int fd, void *buf, size_t count)
{
    return ::read(fd, buf, count);
}

ssize_t DeviceHandler::write(int fd, const void *buf, size_t count)
{
    return ::write(fd, buf, count);
}

ssize_t DeviceHandler::pread(int fd, void *buf, size_t count, off_t offset)
{
    return ::pread(fd, buf, count, offset);
}

ssize_t DeviceHandler::pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return ::pwrite(fd, buf, count, offset);
}

int DeviceHandler::fsync(int fd)
{
    return ::fsync(fd);
}

int DeviceHandler::ioctl(int, unsigned long, unsigned long)
{
    errno = ENOTTY;
    return -1;
}

int dev_register(const char *path, std::shared_ptr<DeviceHandler> handler)
{
    if (path == nullptr || path[0] != '/' || !handler) {
        errno = EINVAL;
        return -1;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.by_path[path] = std::move(handler);
    return 0;
}

int dev_unregister(const char *path)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // A null path is reported as ENOENT too, like one that was never registered.
    if (path == nullptr || r.by_path.erase(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int dev_access(const char *path)
{
    if (path != nullptr) {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        // A registered handler is enough; no file has to exist under the root.
        if (r.by_path.count(path) != 0)
            return 0;
    }
    return vqx_access(path, F_OK);
}

int dev_open(const char *path, int flags, mode_t mode)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    Handler h = handler_of_path(path);
    // Runs without the lock, so a handler's open may itself use the dev_ functions. The mode
    // reaches only the plain open.
    int fd = h ? h->open(path, flags | O_CLOEXEC) : vqx_open(path, flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    /* The number is the new descriptor's: an entry left by a handler's
     * descriptor closed without dev_close must not catch its calls. */
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (h)
        r.by_fd[fd] = std::move(h);
    else
        r.by_fd.erase(fd);
    return fd;
}

// Takes the entry out of the table, tells the handler, then closes the descriptor. The entry must
// go before the close: once closed, the number can be given to another thread's dev_open, and a
// late erase would remove that new entry.
int dev_close(int fd)
{
    Handler h;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.by_fd.find(fd);
        if (it != r.by_fd.end()) {
            h = std::move(it->second);
            r.by_fd.erase(it);
        }
    }
    int rc = h ? h->close(fd) : 0;
    // Saved because the close below may overwrite errno. If the driver fails with EIO and close(2)
    // succeeds, the caller gets -1 with EIO; if both fail, the errno of close(2) is the one
    // reported.
    int err = errno;
    if (::close(fd) != 0)
        return -1;
    if (rc != 0)
        errno = err;
    return rc != 0 ? -1 : 0;
}

ssize_t dev_read(int fd, void *buf, size_t count)
{
    Handler h = handler_of_fd(fd);
    return h ? h->read(fd, buf, count) : ::read(fd, buf, count);
}

ssize_t dev_write(int fd, const void *buf, size_t count)
{
    Handler h = handler_of_fd(fd);
    return h ? h->write(fd, buf, count) : ::write(fd, buf, count);
}

ssize_t dev_pread(int fd, void *buf, size_t count, off_t offset)
{
    Handler h = handler_of_fd(fd);
    return h ? h->pread(fd, buf, count, offset) : ::pread(fd, buf, count, offset);
}

ssize_t dev_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    Handler h = handler_of_fd(fd);
    return h ? h->pwrite(fd, buf, count, offset) : ::pwrite(fd, buf, count, offset);
}

int dev_fsync(int fd)
{
    Handler h = handler_of_fd(fd);
    return h ? h->fsync(fd) : ::fsync(fd);
}

// Both ioctl forms end here, so a handler sees one unsigned long and must tell from the request
// whether it is a pointer or a number.
int dev_ioctl_value(int fd, unsigned long request, unsigned long value)
{
    Handler h = handler_of_fd(fd);
    return h ? h->ioctl(fd, request, value) : ::ioctl(fd, request, value);
}

int dev_ioctl(int fd, unsigned long request, void *arg)
{
    return dev_ioctl_value(fd, request, reinterpret_cast<unsigned long>(arg));
}

int dev_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    // No handler lookup: readiness comes from the descriptors themselves, so a handler signals it
    // through the one it handed out, for example by writing to the other end of a socket pair.
    return ::poll(fds, nfds, timeout);
}
