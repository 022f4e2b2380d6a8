/*
 * Server of the local message bus: listeners, the server thread, and the
 * per-client send queues. See mica_server.h.
 *
 * The server thread does all socket work on connections and holds the server's
 * mutex except while it waits in poll and while it runs a connect callback.
 * Other threads only add and withdraw listeners under the mutex and wake the
 * thread through an event descriptor so that a new listener is served at once.
 */
#include "core/mica_server.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/mdict.h"
#include "core/mthread.h"
#include "core/tavix-system.h"
#include "core/timestamp.h"

/* Messages taken from one connection in one pass, so that a busy sender cannot
 * hold the others back; what is already read stays buffered for the next pass,
 * which then does not wait. */
#define MICA_RECV_BATCH 256

struct mica_server {
    uint32_t magic;
    std::atomic<uint8_t> running;
    std::atomic<uint8_t> exited;
    pthread_mutex_t mutex; /* error-checking; guards both dictionaries */
    pthread_t thread;
    mdict listeners;   /* int listening socket -> mica_listener */
    mdict connections; /* int connected socket -> connection_info * */
    int wake;          /* eventfd: a listener changed or the server stops */
};

static mref socket_ref(int *sock)
{
    return mk_mref(sock, sizeof *sock);
}

/* Calls fn(socket, value) for the entries of a dictionary keyed by socket, in
 * socket order, while fn returns true. */
template <typename Value, typename Fn> static void for_each(mdict *dict, Fn fn)
{
    int sock;
    Value value;
    for (uint32_t it = mdict_begin(dict, socket_ref(&sock), mk_mref(&value, sizeof value)); it != 0;
         it = mdict_next(dict, it, socket_ref(&sock), mk_mref(&value, sizeof value)))
        if (!fn(sock, value))
            break;
}

static void lock(mica_server *server)
{
    pthread_mutex_lock(&server->mutex);
}

static void unlock(mica_server *server)
{
    pthread_mutex_unlock(&server->mutex);
}

static void wake_thread(mica_server *server)
{
    uint64_t one = 1;
    ssize_t r;
    do
        r = write(server->wake, &one, sizeof one);
    while (r < 0 && errno == EINTR);
}

static void format_name(char out[MICA_SOCK_NAME_LENGTH + 1], uint32_t name_id, uint32_t code)
{
    snprintf(out, MICA_SOCK_NAME_LENGTH + 1, "%05x%08x", name_id & 0xFFFFFu, code);
}

/* ---- Connection records and their send queue ---- */

connection_info *connection_info_new(const mica_listener *listener)
{
    connection_info *conn = new (std::nothrow) connection_info();
    if (conn == nullptr)
        return nullptr;
    conn->listener = *listener;
    conn->authenticated = 0;
    conn->send_ok = 1;
    mica_inbox_init(&conn->received, "mica_protocol_recv2()");
    if (mbuf_create(&conn->unsent, sizeof(mica_unsent), 0) != 0 ||
        mbuf_create(&conn->channels, 4, 0) != 0) {
        connection_info_free(conn);
        return nullptr;
    }
    return conn;
}

/* What an entry holding n bytes costs the queue. */
static uint64_t entry_cost(int64_t n)
{
    return (uint64_t)n + MICA_UNSENT_ENTRY_COST;
}

/* Frees the queued entries from first on. */
static void free_entries(connection_info *conn, uint32_t first)
{
    mbuf *queue = &conn->unsent;
    uint32_t n = (uint32_t)mbuf_size(queue);
    for (uint32_t i = first; i < n; ++i) {
        mica_unsent *entry = (mica_unsent *)mbuf_access(queue, i);
        conn->unsent_cost -= entry_cost(mbuf_size(entry->data));
        mbuf_delete(&entry->data);
    }
    mbuf_erase(queue, first, n);
}

/* Drops what the queue holds but a partly sent head, whose rest must still go
 * out so that the byte stream stays whole; why names the cause in the log line.
 * Nothing is logged when nothing is dropped. */
static void drop_unsent(int sock, connection_info *conn, const char *why)
{
    uint32_t left = (uint32_t)mbuf_size(&conn->unsent);
    uint32_t keep = left > 0 && ((mica_unsent *)mbuf_access(&conn->unsent, 0))->partial ? 1 : 0;
    if (left > keep) {
        mica_log("mica_server_thread: unsent %s for socket %i, discarding\n", why, sock);
        free_entries(conn, keep);
    }
    conn->send_ok = 0;
}

void connection_info_free(connection_info *conn)
{
    if (conn == nullptr)
        return;
    if (mbuf_valid(&conn->unsent) == 0)
        free_entries(conn, 0);
    mbuf_destroy(&conn->unsent);
    mica_inbox_destroy(&conn->received);
    mbuf_destroy(&conn->channels);
    delete conn;
}

/* Sends without blocking: bytes sent (0 when none could go), -1 on an error
 * other than a full socket. */
static ssize_t send_ready(int sock, const void *bytes, uint32_t n)
{
    for (;;) {
        ssize_t sent = send(sock, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return sent;
        if (errno != EINTR)
            return -1;
    }
}

/* Queues a copy of the bytes. A whole message that would take the queue past its
 * bound first drops what waits before it; the rest of a partly sent message is
 * always queued, as the byte stream must stay whole. */
static int queue_copy(int sock, connection_info *conn, const void *bytes, uint32_t n,
                      uint8_t partial)
{
    if (!partial && conn->unsent_cost + entry_cost(n) > MICA_UNSENT_LIMIT_BYTES)
        drop_unsent(sock, conn, "limit");
    mbuf *data = mbuf_new(1, n);
    if (data == nullptr)
        return -1;
    mica_unsent entry = {partial, timestamp_get(), data};
    if (mbuf_concat(data, bytes, n) != 0 ||
        mbuf_push_back(&conn->unsent, mk_mref(&entry, sizeof entry)) != 0) {
        mbuf_delete(&data);
        return -1;
    }
    conn->unsent_cost += entry_cost(n);
    return 0;
}

/* The channel and payload length of a framed message, for the log. */
static void describe(const void *bytes, uint32_t n, uint32_t *channel, int *length)
{
    mica_header header = {0, 0, n};
    if (n >= MICA_HEADER_SIZE)
        memcpy(&header, bytes, sizeof header);
    *channel = header.channel;
    *length = (int)header.length;
}

int mica_deliver(int sock, connection_info *conn, const void *bytes, uint32_t n)
{
    if (transmit_unsent(sock, conn) > 0) {
        if (queue_copy(sock, conn, bytes, n, 0) != 0)
            mica_log("mica_server_thread: no memory to queue %u bytes for socket %d\n", n, sock);
        return 0;
    }
    uint32_t channel;
    int length;
    describe(bytes, n, &channel, &length);
    ssize_t sent = send_ready(sock, bytes, n);
    if (sent <= 0) {
        int err = errno;
        if (queue_copy(sock, conn, bytes, n, 0) != 0)
            mica_log("mica_server_thread: no memory to queue %u bytes for socket %d\n", n, sock);
        if (conn->send_ok) {
            conn->send_ok = 0;
            mica_log("mica_server_thread: send() failed, errno: %d, sock: %d, channel: %u, "
                     "length: %d\n",
                     sent < 0 ? err : EAGAIN, sock, channel, length);
        }
    } else if ((uint32_t)sent < n) {
        mica_log("mica_server_thread: short send, %d of %d\n", (int)sent, (int)n);
        if (queue_copy(sock, conn, (const uint8_t *)bytes + sent, n - (uint32_t)sent, 1) != 0) {
            mica_log("mica_server_thread: rest of a message lost, closing socket %d\n", sock);
            shutdown(sock, SHUT_RDWR);
            return -1;
        }
    } else if (!conn->send_ok) {
        conn->send_ok = 1;
        mica_log("mica_server_thread: send() now ok, sock %d, channel: %u, length: %d\n", sock,
                 channel, length);
    }
    return 0;
}

/* Sends queued entries until one does not go out whole. */
static void send_queued(int sock, connection_info *conn)
{
    mbuf *queue = &conn->unsent;
    while (mbuf_size(queue) > 0) {
        mica_unsent *head = (mica_unsent *)mbuf_access(queue, 0);
        uint32_t n = (uint32_t)mbuf_size(head->data);
        ssize_t sent = send_ready(sock, mbuf_begin(head->data), n);
        if (sent > 0 && (uint32_t)sent == n) {
            conn->unsent_cost -= entry_cost(n);
            mbuf_delete(&head->data);
            mbuf_erase(queue, 0, 1);
            if (!conn->send_ok) {
                conn->send_ok = 1;
                mica_log("mica_server_thread: unsent send success for socket %i\n", sock);
            }
            continue;
        }
        if (sent > 0) {
            mbuf_erase(head->data, 0, (uint32_t)sent);
            conn->unsent_cost -= (uint64_t)sent;
            head->partial = 1;
            mica_log("mica_server_thread: unsent short send for socket %i, %i of %i\n", sock,
                     (int)sent, (int)(n - (uint32_t)sent));
        } else if (conn->send_ok) {
            conn->send_ok = 0;
            mica_log("mica_server_thread: unsent send failure for socket %i\n", sock);
        }
        return;
    }
}

int transmit_unsent(int sock, connection_info *conn)
{
    mbuf *queue = &conn->unsent;
    if (mbuf_size(queue) <= 0)
        return 0;
    send_queued(sock, conn);
    uint32_t left = (uint32_t)mbuf_size(queue);
    if (left > 0) {
        mica_unsent *head = (mica_unsent *)mbuf_access(queue, 0);
        if (timestamp_diff_nsec(timestamp_get(), head->queued) > MICA_UNSENT_TIMEOUT_NS) {
            drop_unsent(sock, conn, "timeout");
            left = (uint32_t)mbuf_size(queue);
        }
    }
    if (left == 0) {
        mica_log("mica_server_thread: unsent data queue now empty for socket %i\n", sock);
        mbuf_destroy(queue);
        mbuf_create(queue, sizeof(mica_unsent), 0);
    }
    return (int)left;
}

/* ---- The server thread ---- */

/* Runs a connect callback without the mutex. */
static void notify(mica_server *server, const mica_listener &listener, int connected)
{
    if (listener.callback == nullptr)
        return;
    char name[MICA_SOCK_NAME_LENGTH + 1];
    format_name(name, listener.name_id, listener.code);
    mica_connect_callback callback = listener.callback;
    unlock(server);
    callback(server, name, connected);
    lock(server);
}

/* Shuts the connection down, forgets it and tells its owner. */
static void close_connection(mica_server *server, int sock, connection_info *conn)
{
    shutdown(sock, SHUT_RDWR);
    close(sock);
    mdict_erase(&server->connections, socket_ref(&sock));
    mica_listener listener = conn->listener;
    connection_info_free(conn);
    notify(server, listener, 0);
}

static int find_channel(connection_info *conn, uint32_t channel)
{
    return (int)mbuf_find(&conn->channels, 0, mk_mref(&channel, sizeof channel), nullptr);
}

/* Forwards a data message to every connection registered on its channel, in
 * socket order, the sender included. */
static void forward(mica_server *server, uint32_t channel, const void *bytes, uint32_t n)
{
    for_each<connection_info *>(&server->connections, [&](int sock, connection_info *conn) {
        if (find_channel(conn, channel) >= 0)
            mica_deliver(sock, conn, bytes, n);
        return true;
    });
}

static void acknowledge(int sock, connection_info *conn, uint32_t channel)
{
    mica_header ack = {MICA_DATA, channel, 0};
    mica_deliver(sock, conn, &ack, sizeof ack);
}

/* Acts on a complete message (n bytes, header included) of the connection, whose
 * header is in conn->header: 0, or -1 when the connection was closed. */
static int act(mica_server *server, int sock, connection_info *conn, const uint8_t *message,
               uint32_t n)
{
    const mica_header &h = conn->header;
    if (h.type == MICA_AUTHENTICATE) {
        if (conn->authenticated)
            return 0; /* a repeat would put a stray byte into the framed stream */
        if (h.channel != conn->listener.code) {
            close_connection(server, sock, conn);
            return -1;
        }
        static const uint8_t accepted = 0;
        conn->authenticated = 1;
        mica_deliver(sock, conn, &accepted, 1);
        notify(server, conn->listener, 1);
        return 0;
    }
    if (!conn->authenticated)
        return 0;
    switch (h.type) {
    case MICA_REGISTER:
        if (find_channel(conn, h.channel) >= 0) {
            mica_log("mica_server_thread: repeat registration for channel \"%u\"\n", h.channel);
        } else if (mbuf_push_back(&conn->channels, mk_mref((void *)&h.channel, 4)) == 0) {
            acknowledge(sock, conn, h.channel);
        }
        break;
    case MICA_UNREGISTER: {
        int at = find_channel(conn, h.channel);
        if (at < 0)
            mica_log("mica_server_thread: unregister for unregistered channel \"%u\"\n",
                     h.channel);
        else
            mbuf_erase(&conn->channels, (uint32_t)at, (uint32_t)at + 1);
        break;
    }
    case MICA_DATA:
        forward(server, h.channel, message, n);
        break;
    default:
        mica_log("mica_server_thread: Unknown message type!\n");
        break;
    }
    return 0;
}

/* Takes the messages ready on one connection: those the socket reported, or
 * those left buffered by the last pass. */
static void receive(mica_server *server, int sock, short revents)
{
    connection_info *conn;
    if (mdict_get(&server->connections, socket_ref(&sock), mk_mref(&conn, sizeof conn)) != 0)
        return;
    if (!(revents & ~POLLOUT) && !mica_inbox_buffered(&conn->received))
        return;
    for (int i = 0; i < MICA_RECV_BATCH; ++i) {
        uint8_t *message;
        uint32_t n;
        int r = mica_inbox_next(sock, &conn->received, &message, &n);
        if (r < 0) {
            mica_log("mica_server_thread: socket %d shutdown\n", sock);
            close_connection(server, sock, conn);
            return;
        }
        if (r == 0)
            return;
        memcpy(&conn->header, message, sizeof conn->header);
        if (act(server, sock, conn, message, n) != 0)
            return;
    }
}

/* A peer must be a thread of this process: the code alone would let any process
 * that reads the address in, given time. */
static bool peer_is_this_process(int sock)
{
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    return getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.pid == getpid();
}

struct accept_job {
    int listener;
    int sock;
    int error;
};

/* Run under the fork guard, so no child starts between accept and close-on-exec. */
static void *accept_cloexec(void *data)
{
    accept_job *job = (accept_job *)data;
    job->sock = accept4(job->listener, nullptr, nullptr, SOCK_CLOEXEC);
    job->error = errno;
    return job;
}

/* Accepts the one client of a readable listener, which is closed after it. */
static void accept_client(mica_server *server, int listener)
{
    mica_listener values;
    if (mdict_get(&server->listeners, socket_ref(&listener), mk_mref(&values, sizeof values)) != 0)
        return; /* withdrawn since the wait began */
    accept_job job = {listener, -1, 0};
    tavix_nofork(accept_cloexec, &job);
    if (job.sock < 0 && (job.error == EAGAIN || job.error == EWOULDBLOCK || job.error == EINTR))
        return; /* nobody waiting after all: the listener stays */
    mdict_erase(&server->listeners, socket_ref(&listener));
    close(listener);
    if (job.sock < 0)
        return;
    connection_info *conn = nullptr;
    if (!peer_is_this_process(job.sock)) {
        mica_log("mica_server_thread: refused a peer of another process on socket %d\n",
                 job.sock);
    } else if ((conn = connection_info_new(&values)) == nullptr) {
        mica_log("mica_server_thread: no memory for a connection\n");
    } else if (mdict_insert(&server->connections, socket_ref(&job.sock),
                            mk_mref(&conn, sizeof conn)) == 0) {
        return;
    }
    connection_info_free(conn);
    shutdown(job.sock, SHUT_RDWR);
    close(job.sock);
    notify(server, values, 0);
}

/* The poll set: the wake descriptor, every listener, then every connection
 * (with POLLOUT while its queue holds data). Returns the number of listeners;
 * *now is set when a connection holds a whole message already, so that the
 * wait must not last. */
static size_t build_poll_set(mica_server *server, std::vector<pollfd> &fds, bool *now)
{
    fds.clear();
    fds.push_back({server->wake, POLLIN, 0});
    for_each<mica_listener>(&server->listeners, [&](int sock, const mica_listener &) {
        fds.push_back({sock, POLLIN, 0});
        return true;
    });
    size_t listeners = fds.size() - 1;
    *now = false;
    for_each<connection_info *>(&server->connections, [&](int sock, connection_info *conn) {
        short events = POLLIN;
        if (mbuf_size(&conn->unsent) > 0)
            events |= POLLOUT;
        fds.push_back({sock, events, 0});
        *now = *now || mica_inbox_buffered(&conn->received);
        return true;
    });
    return listeners;
}

static void retry_all_queues(mica_server *server)
{
    for_each<connection_info *>(&server->connections, [](int sock, connection_info *conn) {
        transmit_unsent(sock, conn);
        return true;
    });
}

static void drain_wake(mica_server *server)
{
    uint64_t count;
    while (read(server->wake, &count, sizeof count) > 0) {
    }
}

static void *mica_server_thread(void *arg)
{
    mica_server *server = (mica_server *)arg;
    std::vector<pollfd> fds;
    lock(server);
    while (server->running) {
        bool now;
        size_t listeners = build_poll_set(server, fds, &now);
        int ready = mica_poll_unlocked(&server->mutex, fds.data(), fds.size(), now ? 0 : 100,
                                       "mica_server_thread");
        retry_all_queues(server);
        if (ready <= 0 && !now)
            continue;
        if (fds[0].revents)
            drain_wake(server);
        for (size_t i = 1; i <= listeners; ++i)
            if (fds[i].revents)
                accept_client(server, fds[i].fd);
        for (size_t i = listeners + 1; i < fds.size(); ++i)
            receive(server, fds[i].fd, fds[i].revents);
    }
    server->exited = 1;
    unlock(server);
    return nullptr;
}

/* ---- Server operations ---- */

static bool server_ok(mica_server *server)
{
    return server != nullptr && server->magic == MICA_SERVER_MAGIC;
}

/* Undoes whatever mica_server_new made so far (fields it did not reach are in
 * their initial state). */
static void free_server(mica_server *server, bool mutex_made)
{
    if (server->wake >= 0)
        close(server->wake);
    mdict_destroy(&server->listeners);
    mdict_destroy(&server->connections);
    if (mutex_made)
        pthread_mutex_destroy(&server->mutex);
    server->magic = 0;
    delete server;
}

mica_server *mica_server_new(void)
{
    mica_server *server = new (std::nothrow) mica_server();
    if (server == nullptr)
        return nullptr;
    server->wake = -1;
    const char *failed;
    if (mthread_mutex_init(&server->mutex, &failed) != 0) {
        free_server(server, false);
        return nullptr;
    }
    server->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->wake < 0 ||
        mdict_create(&server->listeners, sizeof(int), sizeof(mica_listener),
                     mica_compare_key<int>) != 0 ||
        mdict_create(&server->connections, sizeof(int), sizeof(connection_info *),
                     mica_compare_key<int>) != 0) {
        free_server(server, true);
        return nullptr;
    }
    server->running = 1;
    if (mthread_start(&server->thread, MICA_THREAD_STACK, mica_server_thread, server,
                      &failed) != 0) {
        free_server(server, true);
        return nullptr;
    }
    server->magic = MICA_SERVER_MAGIC;
    return server;
}

mica_server *mica_server_singleton(void)
{
    static mica_server *pInst = nullptr;
    if (pInst == nullptr)
        pInst = mica_server_new();
    return pInst;
}

/* A 32-bit code from the kernel's random source. */
static int make_code(uint32_t *code)
{
    for (;;) {
        ssize_t got = getrandom(code, sizeof *code, 0);
        if (got == (ssize_t)sizeof *code)
            return 0;
        if (got < 0 && errno != EINTR)
            return -1;
    }
}

int mica_server_listen(mica_server *server, mstr *name, mica_connect_callback callback)
{
    if (!server_ok(server) || mstr_valid(name) != 0)
        return -1;
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
        return -1;
    /* A bare family makes the kernel bind a unique abstract name of 5 hex digits. */
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof addr;
    mica_listener values = {0, 0, callback};
    char text[MICA_SOCK_NAME_LENGTH + 1];
    if (bind(sock, (struct sockaddr *)&addr, sizeof(sa_family_t)) != 0 ||
        getsockname(sock, (struct sockaddr *)&addr, &len) != 0 ||
        len != sizeof(sa_family_t) + 6 || addr.sun_path[0] != '\0' ||
        mica_parse_hex(addr.sun_path + 1, 5, &values.name_id) != 0) {
        close(sock);
        return -1;
    }
    if (make_code(&values.code) != 0) {
        mica_log("mica_server_listen: no random code: %s\n", strerror(errno));
        close(sock);
        return -1;
    }
    format_name(text, values.name_id, values.code);
    if (mstr_strcpy(name, text) != 0 || listen(sock, 1) != 0) {
        close(sock);
        return -1;
    }
    lock(server);
    int r = mdict_insert(&server->listeners, socket_ref(&sock), mk_mref(&values, sizeof values));
    unlock(server);
    if (r != 0) {
        close(sock);
        return -1;
    }
    wake_thread(server);
    return 0;
}

int mica_server_ignore(mica_server *server, mstr *name)
{
    if (!server_ok(server) || mstr_length(name) < 5)
        return -1;
    uint32_t name_id;
    if (mica_parse_hex(mstr_get(name), 5, &name_id) != 0)
        return -1;
    int found = -1;
    lock(server);
    for_each<mica_listener>(&server->listeners, [&](int sock, const mica_listener &values) {
        if (values.name_id != name_id)
            return true;
        mdict_erase(&server->listeners, socket_ref(&sock));
        /* The server thread's poll may still hold the socket open after the
         * close, and it would take connections until the poll returns; shut
         * down, it refuses them at once. */
        shutdown(sock, SHUT_RDWR);
        close(sock);
        found = 0;
        return false;
    });
    unlock(server);
    if (found == 0)
        wake_thread(server);
    return found;
}

int mica_server_delete(mica_server **pserver)
{
    if (pserver == nullptr || !server_ok(*pserver))
        return -1;
    mica_server *server = *pserver;
    lock(server);
    server->running = 0;
    unlock(server);
    wake_thread(server);
    pthread_join(server->thread, nullptr);
    for_each<mica_listener>(&server->listeners, [](int sock, const mica_listener &) {
        close(sock);
        return true;
    });
    for_each<connection_info *>(&server->connections, [](int sock, connection_info *conn) {
        shutdown(sock, SHUT_RDWR);
        close(sock);
        connection_info_free(conn);
        return true;
    });
    free_server(server, true);
    *pserver = nullptr;
    return 0;
}
