/*
 * Wire format of the local message bus: sending whole messages and gathering
 * received ones across non-blocking reads. See mica_protocol.h.
 */
#include "core/mica_protocol.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

void mica_log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stdout);
    vprintf(format, args);
    fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

void mica_buffer_reset(mbuf *buffer)
{
    void *bytes = mbuf_begin(buffer);
    int64_t held = mbuf_rawsize(buffer);
    if (bytes == nullptr || held <= 0)
        return;
    memset(bytes, 0, (size_t)held);
    mbuf_updatesize(buffer, 0);
}

/* Sends every byte described by iov, resuming after short sends and signals. A
 * socket that is full although it blocks (or was made non-blocking by its owner)
 * is waited for. */
static int send_whole(int sock, struct iovec *iov, int iovcnt)
{
    while (iovcnt > 0) {
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = (size_t)iovcnt;
        ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd p = {sock, POLLOUT, 0};
                if (poll(&p, 1, -1) < 0 && errno != EINTR)
                    return -1;
                continue;
            }
            return -1;
        }
        size_t left = (size_t)sent;
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = (char *)iov->iov_base + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

int mica_protocol_send(int sock, uint8_t type, uint32_t channel, mbuf *payload)
{
    uint64_t length = 0;
    void *bytes = nullptr;
    if (payload != nullptr) {
        int64_t raw = mbuf_rawsize(payload);
        if (raw < 0 || (uint64_t)raw > MICA_MAX_PAYLOAD)
            return -1;
        length = (uint64_t)raw;
        bytes = length > 0 ? mbuf_begin(payload) : nullptr;
    }
    mica_header header = {type, channel, (uint32_t)length};
    struct iovec iov[2] = {{&header, sizeof header}, {bytes, (size_t)length}};
    return send_whole(sock, iov, length > 0 ? 2 : 1);
}

/* Reads up to n bytes without blocking: the count read (0 when nothing was
 * ready), or -1 when the peer closed or the socket failed. */
static int64_t read_ready(int sock, uint8_t *to, uint32_t n)
{
    for (;;) {
        ssize_t got = recv(sock, to, n, MSG_DONTWAIT);
        if (got > 0)
            return got;
        if (got == 0)
            return -1;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

/* Reads into bytes [*have, want) of to while bytes are ready: 1 when all are in,
 * 0 when more must wait, -1 on close or failure. */
static int read_until(int sock, uint8_t *to, uint32_t *have, uint32_t want)
{
    while (*have < want) {
        int64_t got = read_ready(sock, to + *have, want - *have);
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        *have += (uint32_t)got;
    }
    return 1;
}

int mica_protocol_recv(int sock, uint32_t *count, mica_header *header, mbuf *payload)
{
    if (count == nullptr || header == nullptr || mbuf_unitsize(payload) != 1)
        return -1;
    if (*count < MICA_HEADER_SIZE) {
        if (*count == 0)
            mica_buffer_reset(payload);
        int r = read_until(sock, (uint8_t *)header, count, MICA_HEADER_SIZE);
        if (r <= 0)
            return r;
        if (header->length > MICA_MAX_PAYLOAD || mbuf_reserve(payload, header->length) != 0) {
            mica_log("mica_protocol_recv(): Unable to reserve %u bytes\n", header->length);
            return -1;
        }
    }
    uint32_t have = *count - MICA_HEADER_SIZE;
    if (have > header->length || mbuf_rawcapacity(payload) < header->length)
        return -1;
    int r = read_until(sock, (uint8_t *)mbuf_begin(payload), &have, header->length);
    if (r < 0)
        return -1;
    mbuf_updatesize(payload, have);
    if (r == 0) {
        *count = MICA_HEADER_SIZE + have;
        return 0;
    }
    *count = 0;
    return 1;
}

int mica_protocol_recv2(int sock, mbuf *buffer)
{
    if (mbuf_unitsize(buffer) != 1 || mbuf_reserve(buffer, MICA_HEADER_SIZE) != 0)
        return -1;
    uint32_t have = (uint32_t)mbuf_size(buffer);
    int r = 1;
    if (have < MICA_HEADER_SIZE) {
        r = read_until(sock, (uint8_t *)mbuf_begin(buffer), &have, MICA_HEADER_SIZE);
        mbuf_updatesize(buffer, have);
        if (r <= 0)
            return r;
    }
    mica_header header;
    memcpy(&header, mbuf_begin(buffer), sizeof header);
    /* 64-bit sum: a length near 4 GiB must not wrap round to a small buffer. */
    uint64_t total = (uint64_t)MICA_HEADER_SIZE + header.length;
    if (total > MICA_MAX_MESSAGE || mbuf_reserve(buffer, (uint32_t)total) != 0) {
        mica_log("mica_protocol_recv2(): Unable to reserve %llu bytes\n",
                 (unsigned long long)total);
        return -1;
    }
    r = read_until(sock, (uint8_t *)mbuf_begin(buffer), &have, (uint32_t)total);
    if (r >= 0)
        mbuf_updatesize(buffer, have);
    return r;
}

int mica_parse_hex(const char *text, int digits, uint32_t *value)
{
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return -1;
        v = v << 4 | (uint32_t)digit;
    }
    *value = v;
    return 0;
}

int mica_mutex_init(pthread_mutex_t *mutex, const char **failed)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        *failed = "pthread_mutexattr_init";
        return -1;
    }
    int r = -1;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) != 0)
        *failed = "pthread_mutexattr_settype";
    else if (pthread_mutex_init(mutex, &attr) != 0)
        *failed = "pthread_mutex_init";
    else
        r = 0;
    pthread_mutexattr_destroy(&attr);
    return r;
}

int mica_thread_start(pthread_t *thread, void *(*fn)(void *), void *arg, const char **failed)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        *failed = "pthread_attr_init";
        return -1;
    }
    int r = -1;
    if (pthread_attr_setstacksize(&attr, 0x40000) != 0)
        *failed = "pthread_attr_setstacksize";
    else if (pthread_create(thread, &attr, fn, arg) != 0)
        *failed = "pthread_create";
    else
        r = 0;
    pthread_attr_destroy(&attr);
    return r;
}

int mica_poll_unlocked(pthread_mutex_t *mutex, struct pollfd *fds, nfds_t n, int timeout_ms,
                       const char *who)
{
    pthread_mutex_unlock(mutex);
    int ready = poll(fds, n, timeout_ms);
    int err = errno;
    if (ready < 0 && err != EINTR) {
        mica_log("%s: poll error: %s\n", who, strerror(err));
        sleep(1);
    }
    pthread_mutex_lock(mutex);
    return ready < 0 ? 0 : ready;
}
