// Tools of the message-bus tests: a raw peer that speaks the wire protocol by
// hand (to play a stalled, malformed or foreign client), a capture of the log on
// standard output to wait for the server's reports, and counts of the process's
// descriptors and threads to check that nothing is left behind.
#pragma once

#include "core/mica_protocol.h"
#include "core/mica_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mica_test {

/* Generous bound for anything that should happen "at once", so that a loaded
 * machine or a sanitizer never turns a slow pass into a failure. */
constexpr int kPatienceMs = 10000;

inline int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* A growable byte buffer that frees itself. */
struct Bytes {
    mbuf b = {MBUF_HEAP, 1, 0, 0, nullptr};
    Bytes() = default;
    explicit Bytes(const std::string &s) { mbuf_concat(&b, s.data(), (uint32_t)s.size()); }
    ~Bytes() { mbuf_destroy(&b); }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    std::string str() { return std::string((const char *)mbuf_begin(&b), (size_t)mbuf_size(&b)); }
};

/* Opens a listener on the server: its 13-character address, "" on failure. */
inline std::string listen_on(mica_server *server, mica_connect_callback callback = nullptr)
{
    mstr name = {MSTR_HEAP, 0, 0, nullptr};
    std::string address;
    if (mica_server_listen(server, &name, callback) == 0)
        address = mstr_get(&name);
    mstr_destroy(&name);
    return address;
}

struct Frame {
    mica_header header;
    std::string payload;
};

inline std::string frame_bytes(uint8_t type, uint32_t channel, const std::string &payload)
{
    mica_header h = {type, channel, (uint32_t)payload.size()};
    std::string bytes((const char *)&h, sizeof h);
    return bytes + payload;
}

/* A client written by hand on a plain socket. */
class RawPeer {
public:
    RawPeer() = default;
    explicit RawPeer(const std::string &address) { connect_to(address); }
    ~RawPeer() { close_now(); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    /* Connects to the listener of a 13-character address: 0, or errno. */
    int connect_to(const std::string &address)
    {
        close_now();
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path + 1, address.data(), 5);
        if (connect(fd_, (struct sockaddr *)&a, sizeof(sa_family_t) + 6) != 0) {
            int err = errno;
            close_now();
            return err;
        }
        return 0;
    }

    static uint32_t code_of(const std::string &address)
    {
        return (uint32_t)strtoul(address.substr(5, 8).c_str(), nullptr, 16);
    }

    int fd() const { return fd_; }

    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    bool send_bytes(const std::string &bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += (size_t)n;
        }
        return true;
    }

    bool send_frame(uint8_t type, uint32_t channel, const std::string &payload = "")
    {
        return send_bytes(frame_bytes(type, channel, payload));
    }

    /* Presents the code and takes the one-byte answer: true when it came. */
    bool authenticate(uint32_t code)
    {
        if (!send_frame(MICA_AUTHENTICATE, code))
            return false;
        std::string reply;
        return read_exact(1, kPatienceMs, &reply) && reply[0] == '\0';
    }

    /* Reads exactly n bytes within timeout_ms: false on timeout or close. */
    bool read_exact(size_t n, int timeout_ms, std::string *out)
    {
        out->clear();
        int64_t end = now_ms() + timeout_ms;
        while (out->size() < n) {
            int left = (int)(end - now_ms());
            struct pollfd p = {fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            char buf[65536];
            size_t want = std::min(sizeof buf, n - out->size());
            ssize_t got = recv(fd_, buf, want, 0);
            if (got <= 0)
                return false;
            out->append(buf, (size_t)got);
        }
        return true;
    }

    std::optional<Frame> read_frame(int timeout_ms = kPatienceMs)
    {
        std::string head, body;
        if (!read_exact(MICA_HEADER_SIZE, timeout_ms, &head))
            return std::nullopt;
        Frame f;
        memcpy(&f.header, head.data(), sizeof f.header);
        if (!read_exact(f.header.length, timeout_ms, &body))
            return std::nullopt;
        f.payload = body;
        return f;
    }

    /* True when the server closes the connection within timeout_ms, whatever
     * it still sent before. */
    bool closed_within(int timeout_ms)
    {
        int64_t end = now_ms() + timeout_ms;
        for (;;) {
            int left = (int)(end - now_ms());
            struct pollfd p = {fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            char buf[4096];
            ssize_t got = recv(fd_, buf, sizeof buf, 0);
            if (got <= 0)
                return true;
        }
    }

    /* True when the server closes the connection within timeout_ms without
     * having sent a single byte. */
    bool closed_without_reply(int timeout_ms = kPatienceMs)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        char c;
        return poll(&p, 1, timeout_ms) == 1 && recv(fd_, &c, 1, 0) <= 0;
    }

    /* True when nothing arrives (and no close) for ms. */
    bool silent_for(int ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

private:
    int fd_ = -1;
};

/* Standard output redirected into a pipe while the capture lives; the text is
 * kept and copied to the real standard output when the capture ends. */
class LogCapture {
public:
    LogCapture()
    {
        fflush(stdout);
        saved_ = dup(1);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        dup2(p[1], 1);
        close(p[1]);
        reader_ = std::thread([this, fd = p[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> g(mutex_);
                text_.append(buf, (size_t)n);
                changed_.notify_all();
            }
            close(fd);
        });
    }
    ~LogCapture()
    {
        fflush(stdout);
        dup2(saved_, 1); // closes the pipe's last write end: the reader ends
        reader_.join();
        close(saved_);
        fwrite(text_.data(), 1, text_.size(), stdout);
        fflush(stdout);
    }

    /* Waits up to timeout_ms until the log holds needle (count times). */
    bool wait_for(const std::string &needle, int timeout_ms = kPatienceMs, int count = 1)
    {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                 [&] { return occurrences(needle) >= count; });
    }

    int count(const std::string &needle)
    {
        fflush(stdout);
        std::lock_guard<std::mutex> g(mutex_);
        return occurrences(needle);
    }

private:
    int occurrences(const std::string &needle) const
    {
        int n = 0;
        for (size_t at = text_.find(needle); at != std::string::npos;
             at = text_.find(needle, at + needle.size()))
            ++n;
        return n;
    }

    int saved_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

inline int count_entries(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - (strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0); // the DIR's own
}

inline int open_descriptors()
{
    return count_entries("/proc/self/fd");
}

inline int running_threads()
{
    return count_entries("/proc/self/task");
}

/* The thread count to come back to. A first thread is made and joined before, as
 * a sanitizer may start a helper thread of its own at the first thread. */
inline int thread_baseline()
{
    std::thread([] {}).join();
    return running_threads();
}

/* Waits up to timeout_ms for pred, checking every millisecond. */
template <typename Pred> bool eventually(Pred pred, int timeout_ms = kPatienceMs)
{
    int64_t end = now_ms() + timeout_ms;
    while (!pred()) {
        if (now_ms() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace mica_test
