/*
 * Wire format of the local message bus: sending whole messages and gathering
 * received ones across non-blocking reads. See mica_protocol.h.
 */
#include "core/mica_protocol.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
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

/* Gives back the storage of a heap byte buffer that one large message made grow
 * beyond the read-ahead, once what it holds fits the read-ahead: the bytes move
 * to storage of their own size and the old storage is wiped as it is freed.
 * Without memory for the move the buffer stays as it is. */
static void give_back_large(mbuf *buffer)
{
    int64_t held = mbuf_size(buffer);
    if (buffer->magic != MBUF_HEAP || mbuf_capacity(buffer) <= MICA_READ_AHEAD || held < 0 ||
        held > MICA_READ_AHEAD)
        return;
    mbuf smaller = {MBUF_HEAP, 1, 0, 0, nullptr};
    if (mbuf_concat(&smaller, mbuf_begin(buffer), (uint32_t)held) != 0) {
        mbuf_destroy(&smaller);
        return;
    }
    mbuf_destroy(buffer);
    *buffer = smaller;
}

void mica_buffer_reset(mbuf *buffer)
{
    void *bytes = mbuf_begin(buffer);
    int64_t held = mbuf_rawsize(buffer);
    if (bytes == nullptr)
        return;
    if (held > 0) {
        explicit_bzero(bytes, (size_t)held);
        mbuf_updatesize(buffer, 0);
    }
    give_back_large(buffer);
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

void mica_inbox_init(mica_inbox *inbox, const char *label)
{
    inbox->data = {MBUF_HEAP, 1, 0, 0, nullptr};
    inbox->start = 0;
    inbox->taken = 0;
    inbox->label = label;
}

void mica_inbox_destroy(mica_inbox *inbox)
{
    mbuf_destroy(&inbox->data);
    inbox->start = inbox->taken = 0;
}

/* Drops the message handed out last, wiping it. */
static void drop_taken(mica_inbox *inbox)
{
    uint8_t *bytes = (uint8_t *)mbuf_begin(&inbox->data);
    if (inbox->taken > 0 && bytes != nullptr)
        explicit_bzero(bytes + inbox->start, inbox->taken);
    inbox->start += inbox->taken;
    inbox->taken = 0;
}

/* Moves the unread rest (never more than one incomplete message) to the front. */
static void compact(mica_inbox *inbox)
{
    uint32_t used = (uint32_t)mbuf_size(&inbox->data);
    uint32_t rest = used - inbox->start;
    if (inbox->start > 0) {
        uint8_t *bytes = (uint8_t *)mbuf_begin(&inbox->data);
        memmove(bytes, bytes + inbox->start, rest);
        /* Taken messages were wiped already; only the old copy of the rest
         * beyond its new place still holds data. */
        uint32_t stale = std::max(rest, inbox->start);
        explicit_bzero(bytes + stale, used - stale);
    }
    mbuf_updatesize(&inbox->data, rest);
    inbox->start = 0;
}

/* Size of the message at byte at, header included, or 0 while its header is not
 * all in. */
static uint64_t size_at(mica_inbox *inbox, uint32_t at)
{
    if ((uint32_t)mbuf_size(&inbox->data) - at < MICA_HEADER_SIZE)
        return 0;
    mica_header header;
    memcpy(&header, (uint8_t *)mbuf_begin(&inbox->data) + at, sizeof header);
    /* 64-bit sum: a length near 4 GiB must not wrap round to a small size. */
    return (uint64_t)MICA_HEADER_SIZE + header.length;
}

int mica_inbox_next(int sock, mica_inbox *inbox, uint8_t **message, uint32_t *size)
{
    if (mbuf_unitsize(&inbox->data) != 1)
        return -1;
    drop_taken(inbox);
    for (;;) {
        uint32_t avail = (uint32_t)mbuf_size(&inbox->data) - inbox->start;
        uint64_t need = size_at(inbox, inbox->start);
        if (need > MICA_MAX_MESSAGE) {
            mica_log("%s: Unable to reserve %llu bytes\n", inbox->label,
                     (unsigned long long)need);
            return -1;
        }
        if (need > 0 && avail >= need) {
            *message = (uint8_t *)mbuf_begin(&inbox->data) + inbox->start;
            *size = (uint32_t)need;
            inbox->taken = (uint32_t)need;
            return 1;
        }
        compact(inbox);
        if (need == 0)
            need = MICA_HEADER_SIZE;
        /* Grow only for what a message needs; reads fill what room there is.
         * What a large message took is given back once the message under way
         * fits the read-ahead. */
        uint64_t room = std::max<uint64_t>(need, MICA_READ_AHEAD);
        if (room == MICA_READ_AHEAD)
            give_back_large(&inbox->data);
        if (mbuf_reserve(&inbox->data, (uint32_t)room) != 0) {
            mica_log("%s: Unable to reserve %llu bytes\n", inbox->label,
                     (unsigned long long)need);
            return -1;
        }
        uint32_t space = (uint32_t)mbuf_capacity(&inbox->data) - avail;
        int64_t got = read_ready(sock, (uint8_t *)mbuf_begin(&inbox->data) + avail, space);
        if (got <= 0)
            return (int)got;
        mbuf_updatesize(&inbox->data, avail + (uint32_t)got);
    }
}

int mica_inbox_buffered(mica_inbox *inbox)
{
    uint32_t at = inbox->start + inbox->taken;
    uint64_t need = size_at(inbox, at);
    uint32_t avail = (uint32_t)mbuf_size(&inbox->data) - at;
    return need > 0 && (need > MICA_MAX_MESSAGE || need <= avail) ? 1 : 0;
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
