// Frame decoding of the message bus -- header and payload apart, one buffer per
// message, and the read-ahead inbox of the server and client threads -- fed
// through real socket pairs in chunks whose sizes the input chooses. Each must
// yield exactly the frames a plain reading of the bytes finds, then report the
// end: a length beyond the limit ends the stream there, and so does the writer's
// close.
#include "core/mica_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Frame {
    mica_header header;
    std::vector<uint8_t> payload;
};

/* Lengths the decoders accept but that cannot be complete in one input only
 * cost the time of reserving and wiping megabytes; the unit tests cover them. */
constexpr uint64_t kWorthReserving = 1 << 16;

/* The frames a straight reading of the bytes gives, stopping at the first one
 * that is incomplete or too long. *costly is set when that one would make the
 * decoders reserve more than kWorthReserving bytes. */
std::vector<Frame> reference_frames(const uint8_t *data, size_t size, bool *costly)
{
    std::vector<Frame> frames;
    size_t at = 0;
    *costly = false;
    while (size - at >= MICA_HEADER_SIZE) {
        Frame f;
        memcpy(&f.header, data + at, MICA_HEADER_SIZE);
        uint64_t total = (uint64_t)MICA_HEADER_SIZE + f.header.length;
        if (total > MICA_MAX_MESSAGE || total > size - at) {
            *costly = total > kWorthReserving && total <= MICA_MAX_MESSAGE;
            break;
        }
        f.payload.assign(data + at + MICA_HEADER_SIZE, data + at + total);
        frames.push_back(std::move(f));
        at += total;
    }
    return frames;
}

struct Decoders {
    int client[2] = {-1, -1}; // [0] read by mica_protocol_recv
    int server[2] = {-1, -1}; // [0] read by mica_protocol_recv2
    int reader[2] = {-1, -1}; // [0] read through an inbox
    uint32_t count = 0;
    mica_header header = {};
    mbuf payload = {MBUF_HEAP, 1, 0, 0, nullptr};
    mbuf whole = {MBUF_HEAP, 1, 0, 0, nullptr};
    mica_inbox inbox;
    std::vector<Frame> by_client, by_server, by_inbox;
    bool client_ended = false, server_ended = false, inbox_ended = false;

    Decoders()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reader) != 0)
            abort();
        mica_inbox_init(&inbox, "fuzz");
    }
    ~Decoders()
    {
        for (int fd : {client[0], client[1], server[0], server[1], reader[0], reader[1]})
            close(fd);
        mbuf_destroy(&payload);
        mbuf_destroy(&whole);
        mica_inbox_destroy(&inbox);
    }

    void feed(const uint8_t *bytes, size_t n)
    {
        for (int fd : {client[1], server[1], reader[1]})
            if (write(fd, bytes, n) != (ssize_t)n)
                abort();
    }

    void drain()
    {
        int r;
        while (!client_ended && (r = mica_protocol_recv(client[0], &count, &header, &payload)) != 0) {
            if (r < 0) {
                client_ended = true;
                break;
            }
            if (count != 0 || mbuf_size(&payload) != header.length)
                abort();
            const uint8_t *p = (const uint8_t *)mbuf_begin(&payload);
            by_client.push_back({header, std::vector<uint8_t>(p, p + header.length)});
        }
        while (!server_ended && (r = mica_protocol_recv2(server[0], &whole)) != 0) {
            if (r < 0) {
                server_ended = true;
                break;
            }
            Frame f;
            const uint8_t *p = (const uint8_t *)mbuf_begin(&whole);
            memcpy(&f.header, p, MICA_HEADER_SIZE);
            if (mbuf_size(&whole) != MICA_HEADER_SIZE + (int64_t)f.header.length)
                abort();
            f.payload.assign(p + MICA_HEADER_SIZE, p + mbuf_size(&whole));
            by_server.push_back(std::move(f));
            mica_buffer_reset(&whole);
        }
        uint8_t *message;
        uint32_t size;
        while (!inbox_ended) {
            /* What the inbox reports as buffered needs no read to come out. */
            bool buffered = mica_inbox_buffered(&inbox) != 0;
            r = mica_inbox_next(reader[0], &inbox, &message, &size);
            if (r == 0 && buffered)
                abort();
            if (r == 0)
                break;
            if (r < 0) {
                inbox_ended = true;
                break;
            }
            Frame f;
            memcpy(&f.header, message, MICA_HEADER_SIZE);
            if (size != MICA_HEADER_SIZE + (uint64_t)f.header.length)
                abort();
            f.payload.assign(message + MICA_HEADER_SIZE, message + size);
            by_inbox.push_back(std::move(f));
        }
    }

    void close_writers()
    {
        for (int fd : {client[1], server[1], reader[1]})
            shutdown(fd, SHUT_WR);
    }
};

bool same(const std::vector<Frame> &a, const std::vector<Frame> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (memcmp(&a[i].header, &b[i].header, MICA_HEADER_SIZE) != 0 ||
            a[i].payload != b[i].payload)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* The decoders log refused lengths on standard output; keep the run quiet. */
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    /* First byte: the seed of the chunk sizes; the rest is the stream. */
    uint32_t seed = data[0] | 1u;
    const uint8_t *stream = data + 1;
    size_t n = size - 1;
    bool costly;
    std::vector<Frame> expected = reference_frames(stream, n, &costly);
    if (costly)
        return 0;

    Decoders d;
    size_t at = 0;
    while (at < n) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % 23;
        if (chunk > n - at)
            chunk = n - at;
        d.feed(stream + at, chunk);
        at += chunk;
        d.drain();
    }
    d.close_writers();
    d.drain();

    if (!d.client_ended || !d.server_ended || !d.inbox_ended || !same(d.by_client, expected) ||
        !same(d.by_server, expected) || !same(d.by_inbox, expected))
        abort();
    return 0;
}
