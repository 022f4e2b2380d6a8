/*
 * Client of the local message bus: connection and authentication, the receive
 * thread that dispatches messages to callbacks or the receive queue, and the
 * operations other threads call. See mica.h.
 *
 * A registration is entered with its callback before the request goes out, and
 * marked unacknowledged: the receive thread takes the first message on the
 * channel, which the server guarantees to be its acknowledgement, as the signal
 * that registration succeeded. Every later message goes straight to the callback
 * (or the queue), so none can be stranded between acknowledgement and callback.
 */
#include "core/mica.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/mdict.h"
#include "core/mica_protocol.h"
#include "core/mica_server.h"
#include "core/mthread.h"
#include "core/timestamp.h"

std::atomic<int> mica_auth_timeout_ms{5000};
std::atomic<void (*)(void)> mica_client_thread_begins{nullptr};

/* How long mica_register waits for the server's acknowledgement. */
#define MICA_REGISTER_TIMEOUT_MS 1000

/* Messages dispatched from the socket before the running flag is looked at
 * again, while no descriptor is watched. A watched descriptor is looked at
 * after every message: a callback may take long (a worker's handler that runs
 * a tool), and a stream of such messages would otherwise hold the watched
 * descriptor's data back for a whole batch of them. */
#define MICA_DISPATCH_BATCH 64

#define MICA_POLL_EVENTS (POLLIN | POLLPRI | POLLRDHUP)

/* A channel's registration. */
struct mica_channel {
    mica_callback callback; /* none: messages are queued */
    void *data;
    uint8_t acknowledged;
};

/* A queued message. */
struct mica_rx_data {
    uint32_t channel;
    mbuf *payload; /* heap byte buffer */
};

struct mica {
    uint32_t magic;
    std::atomic<uint8_t> running;
    std::atomic<uint8_t> exited;
    uint8_t began; /* the receive thread runs; under the mutex */
    int sock;
    pthread_t thread;
    pthread_mutex_t mutex; /* error-checking; guards everything below */
    pthread_cond_t cond;   /* monotonic; broadcast on a queued message or ack */
    int monitor_fd;        /* -1: none */
    short monitor_events;  /* asked for on monitor_fd */
    mica_monitor_callback monitor_callback;
    void *monitor_data;
    mdict channels; /* uint32 channel -> mica_channel */
    mbuf queue;     /* mica_rx_data, oldest first */
};

static bool client_ok(mica *client)
{
    return client != nullptr && client->magic == MICA_MAGIC;
}

static void lock(mica *client)
{
    pthread_mutex_lock(&client->mutex);
}

static void unlock(mica *client)
{
    pthread_mutex_unlock(&client->mutex);
}

static mref channel_ref(uint32_t *channel)
{
    return mk_mref(channel, sizeof *channel);
}

/* ---- The receive queue ---- */

/* Matches a queued message of the channel in the key; channel 0 matches all. */
static int match_channel(const void *key, const void *unit, uint32_t)
{
    uint32_t want, have;
    memcpy(&want, key, sizeof want);
    memcpy(&have, unit, sizeof have);
    return want == 0 || want == have ? 0 : 1;
}

static int64_t find_queued(mica *client, uint32_t channel, uint32_t start)
{
    return mbuf_find(&client->queue, start, channel_ref(&channel), match_channel);
}

static int count_queued(mica *client, uint32_t channel)
{
    return (int)mbuf_count(&client->queue, channel_ref(&channel), match_channel);
}

static void drop_queued(mica *client, uint32_t at)
{
    mica_rx_data *entry = (mica_rx_data *)mbuf_access(&client->queue, at);
    mbuf_delete(&entry->payload);
    mbuf_erase(&client->queue, at, at + 1);
}

static int flush_queued(mica *client, uint32_t channel)
{
    int dropped = 0;
    for (int64_t at = find_queued(client, channel, 0); at >= 0;
         at = find_queued(client, channel, (uint32_t)at)) {
        drop_queued(client, (uint32_t)at);
        ++dropped;
    }
    return dropped;
}

static void enqueue(mica *client, uint32_t channel, mbuf *payload)
{
    mica_rx_data entry = {channel, mbuf_new(1, (uint32_t)mbuf_size(payload))};
    if (entry.payload == nullptr || mbuf_assign(entry.payload, payload) != 0 ||
        mbuf_push_back(&client->queue, mk_mref(&entry, sizeof entry)) != 0) {
        mica_log("mica_client_thread: no memory to queue a message on channel %u\n", channel);
        mbuf_delete(&entry.payload);
        return;
    }
    pthread_cond_broadcast(&client->cond);
}

/* ---- Waiting with a deadline ---- */

/* The system's monotonic clock, the one the condition variable waits on. */
static timestamp monotonic_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timestamp_from_timespec(ts);
}

struct deadline {
    timestamp start;
    int64_t limit_ns;
    struct timespec at;
};

static deadline deadline_in(int timeout_ms)
{
    deadline d;
    d.start = monotonic_now();
    d.limit_ns = timeout_ms > 0 ? (int64_t)timeout_ms * 1000000 : 0;
    timestamp_to_timespec(&d.at, timestamp_add_nsec(d.start, d.limit_ns));
    return d;
}

/* Waits for the condition once; false when the time is up. A client whose
 * receive thread has ended waits out the time all the same, so that a caller
 * pacing itself with a time-out never spins. */
static bool wait_more(mica *client, deadline &d)
{
    if (timestamp_diff_nsec(monotonic_now(), d.start) >= d.limit_ns)
        return false;
    pthread_cond_timedwait(&client->cond, &client->mutex, &d.at);
    return true;
}

/* ---- The receive thread ---- */

static void dispatch(mica *client, const mica_header &header, mbuf *payload)
{
    if (header.type != MICA_DATA) {
        mica_log("mica_client_thread: Invalid message type!\n");
        return;
    }
    uint32_t channel = header.channel;
    mica_channel entry;
    if (mdict_get(&client->channels, channel_ref(&channel), mk_mref(&entry, sizeof entry)) != 0)
        return; /* not registered: dropped */
    if (!entry.acknowledged) {
        entry.acknowledged = 1;
        mdict_set(&client->channels, channel_ref(&channel), mk_mref(&entry, sizeof entry));
        pthread_cond_broadcast(&client->cond);
        return;
    }
    if (entry.callback == nullptr) {
        enqueue(client, channel, payload);
        return;
    }
    unlock(client);
    entry.callback(client, channel, payload, entry.data);
    lock(client);
}

/* The messages one pass may dispatch: one while a descriptor is watched (see
 * MICA_DISPATCH_BATCH); the watching may change during a callback. */
static int batch_left(mica *client, int dispatched)
{
    return client->monitor_fd >= 0 ? 1 - dispatched : MICA_DISPATCH_BATCH - dispatched;
}

/* Takes the messages ready on the socket, or left in the inbox by the last pass;
 * each message's payload is copied into the thread's payload buffer, which is
 * wiped (and given back when one large message made it grow) once dispatched.
 * The socket and both buffers are the thread's own: it reads without the mutex,
 * so that a thread woken by a queued message does not wait for the next read. */
static void receive(mica *client, mica_inbox *inbox, mbuf *payload)
{
    for (int i = 0; batch_left(client, i) > 0 && client->running; ++i) {
        uint8_t *message;
        uint32_t n;
        mica_header header = {};
        unlock(client);
        mica_buffer_reset(payload);
        int r = mica_inbox_next(client->sock, inbox, &message, &n);
        if (r == 1) {
            memcpy(&header, message, sizeof header);
            if (mbuf_concat(payload, message + MICA_HEADER_SIZE, header.length) != 0)
                r = -1; /* cannot be buffered: the connection ends */
        }
        lock(client);
        if (r < 0) {
            mica_log("mica_client_thread: socket has shutdown\n");
            client->running = 0;
            pthread_cond_broadcast(&client->cond);
            return;
        }
        if (r == 0)
            return;
        dispatch(client, header, payload);
    }
    unlock(client);
    mica_buffer_reset(payload);
    lock(client);
}

static void *mica_client_thread(void *arg)
{
    mica *client = (mica *)arg;
    if (void (*begins)(void) = mica_client_thread_begins.load())
        begins();
    mica_inbox inbox;
    mica_inbox_init(&inbox, "mica_protocol_recv()");
    mbuf payload = {MBUF_HEAP, 1, 0, 0, nullptr};
    lock(client);
    client->began = 1;
    pthread_cond_broadcast(&client->cond);
    while (client->running) {
        struct pollfd fds[2] = {{client->sock, MICA_POLL_EVENTS, 0},
                                {client->monitor_fd, client->monitor_events, 0}};
        nfds_t n = client->monitor_fd >= 0 ? 2 : 1;
        /* Messages already read are dispatched without waiting. */
        bool buffered = mica_inbox_buffered(&inbox);
        if (mica_poll_unlocked(&client->mutex, fds, n, buffered ? 0 : 100,
                               "mica_client_thread") <= 0 &&
            !buffered)
            continue;
        if (fds[0].revents || buffered)
            receive(client, &inbox, &payload);
        /* The watched descriptor may have changed during the wait. */
        if (n == 2 && fds[1].revents && client->monitor_fd == fds[1].fd &&
            client->monitor_callback != nullptr) {
            mica_monitor_callback callback = client->monitor_callback;
            void *data = client->monitor_data;
            unlock(client);
            callback(client, fds[1], data);
            lock(client);
        }
    }
    client->exited = 1;
    pthread_cond_broadcast(&client->cond);
    unlock(client);
    mica_inbox_destroy(&inbox);
    mbuf_destroy(&payload);
    return nullptr;
}

/* ---- Creation and release ---- */

/* Connects to the listener of the address, presents the code and waits a bounded
 * time for the server's one-byte answer. The socket, or -1. */
static int connect_and_authenticate(const char *name)
{
    uint32_t name_id, code;
    if (mica_parse_hex(name, 5, &name_id) != 0 || mica_parse_hex(name + 5, 8, &code) != 0) {
        mica_log("mica_new: ERROR sock name not hexadecimal\n");
        return -1;
    }
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        mica_log("mica_new: socket create failed\n");
        return -1;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name, 5);
    if (connect(sock, (struct sockaddr *)&addr, sizeof(sa_family_t) + 6) != 0) {
        mica_log("mica_new: ERROR connect failed\n");
        close(sock);
        return -1;
    }
    if (mica_protocol_send(sock, MICA_AUTHENTICATE, code, nullptr) != 0) {
        mica_log("mica_new: ERROR authenticate send failed\n");
        close(sock);
        return -1;
    }
    deadline d = deadline_in(mica_auth_timeout_ms.load());
    for (;;) {
        int64_t left_ms = (d.limit_ns - timestamp_diff_nsec(monotonic_now(), d.start)) / 1000000;
        struct pollfd p = {sock, POLLIN, 0};
        int ready = left_ms > 0 ? poll(&p, 1, (int)left_ms) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        uint8_t reply;
        ssize_t got = recv(sock, &reply, 1, MSG_DONTWAIT);
        if (got == 1)
            return sock;
        /* 0: the server closed the connection, refusing the code. errno tells
         * only about a failed read. */
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        break;
    }
    mica_log("mica_new: ERROR bad auth code\n");
    close(sock);
    return -1;
}

/* Frees what mica_new made so far: every field it did not reach is still in the
 * state the cleared record gave it. */
static void free_client(mica *client, bool mutex_made, bool cond_made)
{
    if (mbuf_valid(&client->queue) == 0)
        flush_queued(client, 0);
    mbuf_destroy(&client->queue);
    mdict_destroy(&client->channels);
    if (cond_made)
        pthread_cond_destroy(&client->cond);
    if (mutex_made)
        pthread_mutex_destroy(&client->mutex);
    if (client->sock >= 0) {
        shutdown(client->sock, SHUT_RDWR);
        close(client->sock);
    }
    client->magic = 0;
    delete client;
}

mica *mica_new(mstr *name)
{
    if (mstr_length(name) != MICA_SOCK_NAME_LENGTH) {
        mica_log("mica_new: ERROR sock name length incorrect\n");
        return nullptr;
    }
    int sock = connect_and_authenticate(mstr_get(name));
    if (sock < 0)
        return nullptr;
    mica *client = new (std::nothrow) mica();
    if (client == nullptr) {
        mica_log("mica_new: ERROR malloc failed\n");
        close(sock);
        return nullptr;
    }
    client->sock = sock;
    client->monitor_fd = -1;
    if (mdict_create(&client->channels, sizeof(uint32_t), sizeof(mica_channel),
                     mica_compare_key<uint32_t>) != 0) {
        mica_log("mica_new: ERROR mdict_create failed\n");
        free_client(client, false, false);
        return nullptr;
    }
    if (mbuf_create(&client->queue, sizeof(mica_rx_data), 0) != 0) {
        mica_log("mica_new: ERROR mbuf_create failed\n");
        free_client(client, false, false);
        return nullptr;
    }
    const char *failed;
    if (mthread_mutex_init(&client->mutex, &failed) != 0) {
        mica_log("mica_new: ERROR %s failed\n", failed);
        free_client(client, false, false);
        return nullptr;
    }
    if (mthread_cond_init(&client->cond, &failed) != 0) {
        mica_log("mica_new: ERROR %s failed\n", failed);
        free_client(client, true, false);
        return nullptr;
    }
    client->running = 1;
    if (mthread_start(&client->thread, MICA_THREAD_STACK, mica_client_thread, client,
                      &failed) != 0) {
        mica_log("mica_new: ERROR %s failed\n", failed);
        free_client(client, true, true);
        return nullptr;
    }
    /* The receive thread delivers the server's acknowledgements: the client is
     * handed out once it runs, so that a registration's wait is the server's
     * alone, not also the start of a thread a busy machine has yet to run. */
    lock(client);
    while (!client->began)
        pthread_cond_wait(&client->cond, &client->mutex);
    unlock(client);
    client->magic = MICA_MAGIC;
    return client;
}

mica *mica_singleton(void)
{
    static mica *pInst = nullptr;
    if (pInst != nullptr)
        return pInst;
    mica_server *server = mica_server_singleton();
    if (server == nullptr)
        return nullptr;
    char block[MSTR_STACK_BYTES(32)];
    mstr name = {MSTR_STACK, 0, 32, _mstr_init_data(block, 32, MSTR_STACK)};
    if (mica_server_listen(server, &name, nullptr) == 0) {
        pInst = mica_new(&name);
        if (pInst == nullptr)
            mica_server_ignore(server, &name); /* nobody will connect to it now */
    }
    mstr_destroy(&name);
    return pInst;
}

int mica_delete(mica **pclient)
{
    if (pclient == nullptr || !client_ok(*pclient))
        return -1;
    mica *client = *pclient;
    if (pthread_equal(pthread_self(), client->thread))
        return -1;
    client->running = 0;
    pthread_join(client->thread, nullptr);
    free_client(client, true, true);
    *pclient = nullptr;
    return 0;
}

/* ---- Operations ---- */

int mica_register(mica *client, uint32_t channel, mica_callback callback, void *data)
{
    if (!client_ok(client) || channel == 0)
        return -1;
    mica_channel entry = {callback, data, 0};
    lock(client);
    if (mdict_insert(&client->channels, channel_ref(&channel), mk_mref(&entry, sizeof entry)) !=
        0) {
        unlock(client);
        return -1;
    }
    /* A request that cannot go out (the server is gone) is not acknowledged:
     * the wait then runs out like any other, so a retrying caller never spins. */
    mica_protocol_send(client->sock, MICA_REGISTER, channel, nullptr);
    bool acknowledged = false;
    deadline d = deadline_in(MICA_REGISTER_TIMEOUT_MS);
    do {
        if (mdict_get(&client->channels, channel_ref(&channel), mk_mref(&entry, sizeof entry)) !=
            0)
            break; /* unregistered meanwhile by another thread */
        acknowledged = entry.acknowledged != 0;
    } while (!acknowledged && wait_more(client, d));
    unlock(client);
    if (acknowledged)
        return 0;
    mica_unregister(client, channel);
    return -1;
}

int mica_unregister(mica *client, uint32_t channel)
{
    if (!client_ok(client) || channel == 0)
        return -1;
    lock(client);
    int r = -1;
    if (mdict_erase(&client->channels, channel_ref(&channel)) == 0)
        r = mica_protocol_send(client->sock, MICA_UNREGISTER, channel, nullptr);
    flush_queued(client, channel);
    unlock(client);
    return r;
}

int mica_send(mica *client, uint32_t channel, mbuf *payload)
{
    if (!client_ok(client) || channel == 0)
        return -1;
    lock(client);
    int r = mica_protocol_send(client->sock, MICA_DATA, channel, payload);
    unlock(client);
    return r;
}

int mica_receive(mica *client, uint32_t channel, mbuf *out, uint32_t *out_channel,
                 int timeout_ms)
{
    if (!client_ok(client) || (out != nullptr && mbuf_valid(out) != 0))
        return -1;
    lock(client);
    deadline d = deadline_in(timeout_ms);
    int r = -1;
    int64_t at;
    while ((at = find_queued(client, channel, 0)) < 0 && wait_more(client, d)) {
    }
    if (at >= 0) {
        mica_rx_data *entry = (mica_rx_data *)mbuf_access(&client->queue, (uint32_t)at);
        if (out == nullptr || mbuf_assign(out, entry->payload) == 0) {
            if (out_channel != nullptr)
                *out_channel = entry->channel;
            drop_queued(client, (uint32_t)at);
            r = 0;
        }
    }
    unlock(client);
    return r;
}

int mica_poll(mica *client, uint32_t channel, int timeout_ms)
{
    if (!client_ok(client))
        return -1;
    lock(client);
    deadline d = deadline_in(timeout_ms);
    int n;
    while ((n = count_queued(client, channel)) == 0 && wait_more(client, d)) {
    }
    unlock(client);
    return n < 0 ? 0 : n;
}

int mica_flush(mica *client, uint32_t channel)
{
    if (!client_ok(client))
        return -1;
    lock(client);
    int n = flush_queued(client, channel);
    unlock(client);
    return n;
}

int mica_monitor(mica *client, int fd, mica_monitor_callback callback, void *data)
{
    if (!client_ok(client) || fd < 0 || callback == nullptr)
        return -1;
    lock(client);
    client->monitor_fd = fd;
    client->monitor_events = MICA_POLL_EVENTS;
    client->monitor_callback = callback;
    client->monitor_data = data;
    unlock(client);
    return 0;
}

int mica_monitor_events(mica *client, short events)
{
    if (!client_ok(client))
        return -1;
    lock(client);
    client->monitor_events = events;
    unlock(client);
    return 0;
}

int mica_clear_monitors(mica *client)
{
    if (!client_ok(client))
        return -1;
    lock(client);
    client->monitor_fd = -1;
    client->monitor_callback = nullptr;
    client->monitor_data = nullptr;
    unlock(client);
    return 0;
}

int mica_unmonitor(mica *client, int)
{
    return mica_clear_monitors(client);
}
