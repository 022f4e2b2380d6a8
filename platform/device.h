/*
 * Device access.
 *
 * Every open, close, read, write, ioctl and poll on a device node goes through
 * these functions. On the terminal they are the plain system calls on the rooted
 * path (see root.h). A simulator registers a DeviceHandler for a path: opening that
 * path then asks the handler for a descriptor, and read, write, ioctl and close on
 * that descriptor go to the handler. A handler hands out real descriptors (a socket
 * pair end, an eventfd), so that poll works on them unchanged.
 *
 * Paths without a handler -- sysfs and /proc files, LED brightness files, a
 * pseudo-terminal -- are plain files under the root and need no handler.
 *
 * Any thread may call these functions. Registration is guarded by one mutex; the
 * handler's own calls run without it, so a handler guards its own state.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <poll.h>
#include <sys/types.h>

/* The driver side of a simulated device. Errors are reported as the system calls
 * report them: -1 with errno set. */
class DeviceHandler {
public:
    virtual ~DeviceHandler() = default;

    /* A new descriptor for one opener of path (the unrooted path it was
     * registered for), or -1 with errno. */
    virtual int open(const char *path, int flags) = 0;

    /* Called before the descriptor is closed by dev_close: 0, or -1 with errno
     * when the driver reports a failed close (the descriptor is released all
     * the same, as close(2) releases it). */
    virtual int close(int fd);

    /* Default: the plain system call on the handed-out descriptor. */
    virtual ssize_t read(int fd, void *buf, size_t count);
    virtual ssize_t write(int fd, const void *buf, size_t count);
    /* Positioned transfers and flushing, for devices with an address space
     * (flash). Default: the plain system calls on the handed-out descriptor. */
    virtual ssize_t pread(int fd, void *buf, size_t count, off_t offset);
    virtual ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset);
    virtual int fsync(int fd);

    /* arg is the third argument of ioctl: a pointer or a plain value, as the
     * request defines. Default: -1 with ENOTTY, as for a file without a driver. */
    virtual int ioctl(int fd, unsigned long request, unsigned long arg);
};

/* Registers handler for the unrooted device path (e.g. "/dev/power"), replacing
 * an earlier one. Descriptors already open stay with the handler that made them.
 * 0, or -1 with errno EINVAL. */
int dev_register(const char *path, std::shared_ptr<DeviceHandler> handler);

/* Removes the handler of path; later opens are plain opens again. 0, or -1 with
 * errno ENOENT when none is registered. */
int dev_unregister(const char *path);

/* Whether a device path is there, as access(path, F_OK) on the terminal: a
 * handler registered for it, or the rooted path existing. 0, or -1 with
 * errno. */
int dev_access(const char *path);

/* Opens a device path: through its handler when one is registered, else the
 * rooted path with open(2). Always close-on-exec. */
int dev_open(const char *path, int flags, mode_t mode = 0);

/* Closes a descriptor from dev_open (any descriptor is accepted): 0, or -1
 * with errno when the driver or close(2) fails; the descriptor is gone either
 * way. */
int dev_close(int fd);

ssize_t dev_read(int fd, void *buf, size_t count);
ssize_t dev_write(int fd, const void *buf, size_t count);
ssize_t dev_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t dev_pwrite(int fd, const void *buf, size_t count, off_t offset);
int dev_fsync(int fd);

/* ioctl with a pointer argument (a record read or written by the driver). */
int dev_ioctl(int fd, unsigned long request, void *arg);

/* ioctl with a plain value argument (a number of seconds, a flag, none). */
int dev_ioctl_value(int fd, unsigned long request, unsigned long value);

/* poll(2); every descriptor of this module is a real one. */
int dev_poll(struct pollfd *fds, nfds_t nfds, int timeout);
