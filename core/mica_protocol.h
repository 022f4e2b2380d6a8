/*
 * Wire format of the local message bus.
 *
 * Every message is a 9-byte little-endian header (type, channel, payload length)
 * followed by the payload. Clients authenticate once with the code of their
 * listener (the channel field carries it), register and unregister channels, and
 * exchange data messages, which the server forwards unchanged to every client
 * registered on the channel. The one exception to the framing is the server's
 * answer to a good authentication: a single byte 0.
 *
 * A whole message, header included, is limited to what one byte buffer can hold
 * (MICA_MAX_MESSAGE); a longer one is refused by the sender and ends the
 * connection on the receiving side before any storage is reserved for it.
 *
 * The functions keep no state of their own: the caller owns the socket and the
 * buffers, and any thread may call them on the socket it owns.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <pthread.h>

#include "core/mbuf.h"

static_assert(std::endian::native == std::endian::little,
              "the bus header is read and written in place as little-endian");

/* Message types. */
enum : uint8_t {
    MICA_AUTHENTICATE = 0x60, /* client, once, first: channel field = code */
    MICA_REGISTER = 0x61,     /* client: receive this channel from now on */
    MICA_UNREGISTER = 0x62,   /* client: stop receiving this channel */
    MICA_DATA = 0x63,         /* both: data; empty from the server = registered */
};

struct __attribute__((packed)) mica_header {
    uint8_t type;
    uint32_t channel; /* the authentication code for MICA_AUTHENTICATE */
    uint32_t length;  /* payload bytes */
};
static_assert(sizeof(mica_header) == 9, "the header is 9 bytes on the wire");

#define MICA_HEADER_SIZE 9u
/* Largest message, header included: the most a heap byte buffer holds. */
#define MICA_MAX_MESSAGE MBUF_MAX_UNITS
#define MICA_MAX_PAYLOAD (MICA_MAX_MESSAGE - MICA_HEADER_SIZE)
/* The least room an inbox reads into: it grows beyond only for a longer message. */
#define MICA_READ_AHEAD 65536u

/* Sends one message: header and payload (used units x unit size bytes; none when
 * payload is NULL or empty). Blocks until the whole message is out, resuming
 * after short sends and interruptions, never raising SIGPIPE. 0, or -1 when the
 * socket fails or the payload is invalid or longer than MICA_MAX_PAYLOAD (then
 * nothing is sent). */
int mica_protocol_send(int sock, uint8_t type, uint32_t channel, mbuf *payload);

/* Continues receiving one message without blocking: *count bytes of it are held
 * (0 to start), the header in *header, the payload in payload (a byte buffer that
 * can grow). 1 when the message is complete (*count back to 0), 0 when more bytes
 * are needed, -1 when the peer closed, the socket failed, or the payload cannot
 * be buffered. */
int mica_protocol_recv(int sock, uint32_t *count, mica_header *header, mbuf *payload);

/* The same for the server: header and payload gather in one growable byte
 * buffer, which holds exactly the message (9 + length bytes) when 1 is returned. */
int mica_protocol_recv2(int sock, mbuf *buffer);

/* The reading side of a server or client thread: bytes are read ahead as far as
 * the socket holds them, so that many small messages cost one read, and whole
 * messages are handed out in place, in order. A taken message is wiped when the
 * next is asked for; only an incomplete rest is ever moved, and the place it
 * left is wiped. Storage grows beyond MICA_READ_AHEAD only for a longer message
 * and is given back (wiped) as soon as the message under way fits again. */
struct mica_inbox {
    mbuf data;          /* bytes read; [start, used) not yet handed out */
    uint32_t start;     /* first byte of the message handed out last, or next */
    uint32_t taken;     /* size of the message handed out last, 0 if none */
    const char *label;  /* names the reader in the log */
};

void mica_inbox_init(mica_inbox *inbox, const char *label);
void mica_inbox_destroy(mica_inbox *inbox);

/* Hands out the next whole message: 1 with *message and *size (header included)
 * set, valid until the next call; 0 when more bytes are needed and none are
 * ready; -1 when the peer closed, the socket failed, or the length is beyond
 * MICA_MAX_MESSAGE or cannot be reserved (logged "<label>: Unable to reserve %llu
 * bytes"). */
int mica_inbox_next(int sock, mica_inbox *inbox, uint8_t **message, uint32_t *size);

/* 1 when the next call of mica_inbox_next can answer without reading (a whole
 * message, or a refused length, is already in), else 0. */
int mica_inbox_buffered(mica_inbox *inbox);

/* Empties a byte buffer after wiping the bytes it held. Its capacity stays, but
 * for a heap buffer that grew beyond MICA_READ_AHEAD: that storage is given back
 * (wiped), so that one large message does not hold its memory for good. */
void mica_buffer_reset(mbuf *buffer);

/* One log line of the bus on standard output, flushed at once. */
void mica_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Reads exactly digits lowercase hexadecimal digits (as bus addresses are
 * written) into *value: 0, or -1 when one is not such a digit. */
int mica_parse_hex(const char *text, int digits, uint32_t *value);

/* The wait of the server and client threads: poll with the thread's mutex
 * released. A failure other than a signal is logged as "<who>: poll error: ..."
 * and followed by a pause of one second (mutex released). Returns what poll
 * returned, or 0 after a failure. */
int mica_poll_unlocked(pthread_mutex_t *mutex, struct pollfd *fds, nfds_t n, int timeout_ms,
                       const char *who);

/* Stack of the server and client threads, 256 KiB. */
#define MICA_THREAD_STACK 0x40000u

/* Order of 32-bit dictionary keys of type Key (channels, sockets), as the
 * server's and client's dictionaries compare them. */
template <typename Key> int mica_compare_key(const void *key, const void *element)
{
    static_assert(sizeof(Key) == 4, "bus dictionaries are keyed by 32-bit values");
    Key a, b;
    memcpy(&a, key, sizeof a);
    memcpy(&b, element, sizeof b);
    return a < b ? -1 : a > b ? 1 : 0;
}
