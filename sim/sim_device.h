/*
 * The common part of every simulated device: a real descriptor per opener, the
 * failure switches and the request log.
 *
 * Each open hands out one end of a socket pair and keeps the other end, so that
 * a device can make its descriptors readable (push) and poll works unchanged.
 * A stream pair carries bytes; a sequenced-packet pair keeps each push a
 * record of its own, read whole.
 * ioctl requests are logged and answered by the device's answer(); a switch can
 * make open, or one request, fail with a chosen errno instead. The log keeps
 * the most recent LOG_LIMIT entries, so that a long-running simulator does not
 * grow without bound; the counts of requests and opens stay exact.
 *
 * Any thread may call a device; its state is guarded by its own mutex, and
 * answer() runs with that mutex held.
 */
#pragma once

#include "platform/device.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

/* One entry of a device's log. */
struct SimRequest {
    enum Kind { Open, Close, Ioctl } kind;
    unsigned long request; /* Ioctl: the request number */
    unsigned long arg;     /* Ioctl: the argument as passed (value or address) */
    int error;             /* 0 when the call succeeded, else its errno */
};

class SimDevice : public DeviceHandler {
public:
    explicit SimDevice(std::string path) : path_(std::move(path)) {}
    /* A device whose descriptors are sockets of the given type: SOCK_STREAM
     * for a byte stream, SOCK_SEQPACKET for a device read in whole records. */
    SimDevice(std::string path, int socket_type)
        : path_(std::move(path)), socket_type_(socket_type)
    {
    }
    ~SimDevice() override;

    /* Entries the log keeps; older ones are dropped. */
    static constexpr size_t LOG_LIMIT = 4096;

    const std::string &path() const { return path_; }

    /* Makes every open fail with err (0 clears the switch). */
    void fail_open(int err);
    /* Makes every close report err (0 clears the switch); the descriptor is
     * released all the same. */
    void fail_close(int err);
    /* Makes request fail with err (0 clears the switch). */
    void fail_request(unsigned long request, int err);
    /* Clears every failure switch: opens, closes and requests work again. */
    void clear_faults();

    /* What the device was asked, in order: the last LOG_LIMIT entries. */
    std::vector<SimRequest> log() const;
    /* How many times request was asked (failed attempts included), since the
     * start or the last clear_log. */
    int count(unsigned long request) const;
    /* How many opens were attempted, likewise. */
    int opens() const;
    /* How many handed-out descriptors are still open. */
    int open_descriptors() const;
    /* Empties the log and the counts. */
    void clear_log();

    /* Writes bytes to every open descriptor's peer end: they become readable. */
    void push(const void *data, size_t length);

    int open(const char *path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, unsigned long arg) final;

protected:
    /* Answers one request with the device lock held: 0, or the errno value the
     * driver answers with (ENOTTY for a request it does not know). */
    virtual int answer(unsigned long request, unsigned long arg) = 0;

    /* Writes bytes to the peer end of one handed-out descriptor only (one record
     * on a sequenced-packet pair): false when fd is not open on this device or
     * the socket cannot take them. */
    bool push_to(int fd, const void *data, size_t length);

    mutable std::mutex lock_;

private:
    const std::string path_;
    const int socket_type_ = SOCK_STREAM;
    int fail_open_ = 0;
    int fail_close_ = 0;
    std::map<unsigned long, int> fail_request_;
    std::map<int, int> peers_; /* handed-out descriptor -> kept end */
    void record(const SimRequest &entry); /* lock held */
    std::deque<SimRequest> log_;
    std::map<unsigned long, int> counts_;
    int opens_ = 0;
};

/* Makes a device of type D, registers it for its path and returns it. */
template <class D, class... Args> std::shared_ptr<D> sim_install(Args &&...args)
{
    auto d = std::make_shared<D>(std::forward<Args>(args)...);
    dev_register(d->path().c_str(), d);
    return d;
}
