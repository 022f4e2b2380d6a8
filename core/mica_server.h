/*
 * Server of the local message bus.
 *
 * One server thread links the threads of this process: each bus client holds a
 * stream connection to it over the abstract Unix-socket namespace, and the server
 * forwards every data message to every connection registered on the message's
 * channel, the sender included, in the order it received them.
 *
 * A listener serves exactly one client. Its 13-character bus address is the five
 * hexadecimal digits of the name the kernel gave the listening socket followed by
 * a random 32-bit code as "%08x"; a client must present the code before anything
 * else it sends is taken into account, and only a peer of this very process is
 * accepted at all.
 *
 * Sends to clients never block: what a client does not take at once waits in its
 * own queue, which is retried on every pass, and a queue whose oldest message has
 * waited for more than about a second is dropped (a message already partly sent
 * is finished first, so the byte stream stays whole). A queue is bounded in bytes
 * as well (MICA_UNSENT_LIMIT_BYTES), so that a stalled client cannot pile up
 * memory within that second however fast the others send: a message that would
 * take the queue past the bound drops what waits before it, in the same way. The authentication reply and the
 * registration acknowledgements go through the same queue as data.
 *
 * mica_server_listen and mica_server_ignore may be called from any thread; the
 * connect callback runs on the server thread without the server's lock, so it
 * may call mica_server_listen.
 */
#pragma once

#include <cstdint>

#include "core/mbuf.h"
#include "core/mica_protocol.h"
#include "core/mstr.h"

#define MICA_SERVER_MAGIC 0x6D696373u

/* Length of a bus address: 5 name digits and 8 code digits. */
#define MICA_SOCK_NAME_LENGTH 13

/* A queued message older than this (monotonic ns) is dropped. */
#define MICA_UNSENT_TIMEOUT_NS 1000999999LL

/* Most a client's queue may cost, counting each entry's bytes plus
 * MICA_UNSENT_ENTRY_COST for its records (what an entry costs beside its bytes,
 * roughly), so that a flood of empty messages is bounded too. */
#define MICA_UNSENT_LIMIT_BYTES (16u << 20)
#define MICA_UNSENT_ENTRY_COST 128u

struct mica_server;

/* Called with connected = 1 when the client of a listener has authenticated and
 * with 0 when its connection ends (also after a wrong code or a refused peer).
 * sock_name is the listener's 13-character bus address. */
typedef void (*mica_connect_callback)(mica_server *server, const char *sock_name,
                                      int connected);

/* New server with its thread running, or NULL (nothing left behind). */
mica_server *mica_server_new(void);

/* The process-wide server, made on the first call (which must come before other
 * threads use the bus); NULL when it cannot be made, and the next call retries. */
mica_server *mica_server_singleton(void);

/* Opens a listener for one client and writes its bus address into name.
 * 0, or -1 (nothing is left open). */
int mica_server_listen(mica_server *server, mstr *name, mica_connect_callback callback);

/* Withdraws the listener of the bus address name that nobody has connected to
 * yet. 0, or -1 when there is none. */
int mica_server_ignore(mica_server *server, mstr *name);

/* Stops the thread, closes every listener and connection and frees the server;
 * *server becomes NULL. 0, or -1 for a bad server. */
int mica_server_delete(mica_server **server);

/* ---- The server thread's records, declared here so that the send queue can be
 * driven on a socket pair of its own. ---- */

/* A listener's values, kept by its listening socket. */
struct mica_listener {
    uint32_t name_id; /* the 5 address digits as a number */
    uint32_t code;
    mica_connect_callback callback;
};

/* One queued send: the whole message, or its unsent rest when partial is 1. */
struct mica_unsent {
    uint8_t partial;
    int64_t queued; /* monotonic ns */
    mbuf *data;     /* heap byte buffer */
};

/* One accepted client. */
struct connection_info {
    mica_listener listener; /* copied at accept */
    uint8_t authenticated;
    uint8_t send_ok;    /* cleared by a failed send, set by a whole one */
    mica_header header; /* the last complete header received */
    mbuf unsent;        /* mica_unsent entries, oldest first */
    uint64_t unsent_cost; /* what the entries cost, as bounded by MICA_UNSENT_LIMIT_BYTES */
    mica_inbox received; /* messages being received, header included */
    mbuf channels;      /* registered channels (uint32), unsorted */
};

/* An accepted client's record with empty buffers, or NULL. */
connection_info *connection_info_new(const mica_listener *listener);

/* Frees the record, its queue and buffers. */
void connection_info_free(connection_info *conn);

/* Sends the bytes to the client on sock without blocking, behind whatever its
 * queue still holds; what does not go out now is queued, after dropping what
 * the queue held (a partly sent head excepted) when the bytes would take it past
 * MICA_UNSENT_LIMIT_BYTES. 0, or -1 when the rest of a partly sent message could
 * not be queued (the connection is then shut down, as its byte stream can no
 * longer be kept whole). */
int mica_deliver(int sock, connection_info *conn, const void *bytes, uint32_t n);

/* Sends what the queue holds, oldest first, without blocking, and drops it when
 * its head has waited longer than MICA_UNSENT_TIMEOUT_NS (a partly sent head
 * excepted). Returns the number of entries left. */
int transmit_unsent(int sock, connection_info *conn);
