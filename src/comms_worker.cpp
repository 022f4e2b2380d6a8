/*
 * The transport worker framework (see comms_worker.h). Everything here runs on
 * the worker's bus-client thread, except timeoutHandler (the timer thread),
 * which only reads the client and sends, and comms_worker_stop_all.
 */
#include "src/comms_worker.h"

#include "core/mdebug.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define COMMS_LOG(...) mdebug_fn_impl(__FILE__, __func__, __VA_ARGS__)

namespace {

/* Write calls one send may use, and the wait for room after a full one. */
constexpr int SEND_CALLS = 4;
constexpr int SEND_RETRY_MS = 20;
/* Received data is read in chunks of this size. */
constexpr size_t READ_CHUNK = 4096;

/* A byte buffer over caller storage, for sending without a copy. */
mbuf view(const void *data, size_t length)
{
    return mbuf{MBUF_BUFFER, 1, (uint32_t)length, (uint32_t)length, const_cast<void *>(data)};
}

int send_bytes(mica *client, uint32_t channel, const void *data, size_t length)
{
    mbuf payload = view(data, length);
    return mica_send(client, channel, length > 0 ? &payload : nullptr);
}

void reply_byte(CommsWorker *worker, uint32_t channel, uint32_t value)
{
    uint8_t byte = (uint8_t)value;
    send_bytes(worker->client, channel, &byte, 1);
}

/* Runs the handler of slot in the current state; false when the cell is empty. */
bool run_slot(CommsWorker *worker, uint32_t slot)
{
    if (worker->state >= COMMS_STATE_COUNT || slot >= COMMS_SLOT_COUNT)
        return false;
    CommsHandler handler = (*worker->handlers)[worker->state][slot];
    if (handler == nullptr)
        return false;
    handler(worker);
    return true;
}

size_t send_to_host(CommsWorker *worker, const uint8_t *data, size_t length)
{
    return worker->type->send != nullptr ? worker->type->send(worker, data, length) : 0;
}

/* Waits up to SEND_RETRY_MS for room on fd, resuming when interrupted. */
void wait_for_room(int fd)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent_ms >= SEND_RETRY_MS)
            return;
        struct pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, (int)(SEND_RETRY_MS - spent_ms));
        if (r != 0 && !(r < 0 && errno == EINTR))
            return;
    }
}

/* The running workers. A timer that fires sends on the worker's client under
 * this lock, so that a worker being stopped has no send in flight on the
 * client it deletes. */
std::mutex running_lock;
std::vector<CommsWorker *> &running()
{
    static std::vector<CommsWorker *> *workers = new std::vector<CommsWorker *>;
    return *workers; /* never destroyed: timers may look at it during exit */
}

/* Stopped workers: their contexts stay, as handles of their timers point
 * into them. */
std::vector<CommsWorker *> &stopped()
{
    static std::vector<CommsWorker *> *workers = new std::vector<CommsWorker *>;
    return *workers;
}

} // namespace

int comms_worker_start(CommsWorker *worker, const CommsWorkerType *type, mstr *server_address,
                       mtimer *timers, uint32_t initial)
{
    if (worker == nullptr || type == nullptr || mstr_valid(server_address) != 0 ||
        timers == nullptr)
        return -1;
    worker->timers = timers;
    worker->client = mica_new(server_address);
    worker->state = initial;
    worker->handlers = type->handlers;
    worker->type = type;
    worker->changing = 0;
    worker->link = 0;
    worker->taken = 0;
    if (worker->client == nullptr)
        return -1;
    if (mica_register(worker->client, type->base + COMMS_CH_SIGNAL, stateRequest, worker) != 0 ||
        mica_register(worker->client, type->base + COMMS_CH_SEND, dataRequest, worker) != 0 ||
        mica_register(worker->client, type->base + COMMS_CH_TIMER, processTimeout, worker) != 0) {
        mica_delete(&worker->client);
        return -1;
    }
    std::lock_guard<std::mutex> g(running_lock);
    running().push_back(worker);
    return 0;
}

int comms_worker_stop(CommsWorker *worker)
{
    {
        std::lock_guard<std::mutex> g(running_lock);
        std::vector<CommsWorker *> &workers = running();
        auto it = std::find(workers.begin(), workers.end(), worker);
        if (it == workers.end())
            return -1;
        workers.erase(it);
        stopped().push_back(worker);
    }
    return mica_delete(&worker->client);
}

int comms_worker_stop_all(void)
{
    std::vector<CommsWorker *> stopping;
    {
        std::lock_guard<std::mutex> g(running_lock);
        stopping.swap(running());
        stopped().insert(stopped().end(), stopping.begin(), stopping.end());
    }
    /* Out of the list, no timer reaches them any more; deleting the client
     * joins its thread, so no handler runs after this. */
    for (CommsWorker *worker : stopping)
        mica_delete(&worker->client);
    return (int)stopping.size();
}

int comms_worker_new(const CommsWorkerType *type, mstr *server_address, mtimer *timers,
                     uint32_t initial)
{
    CommsWorker *worker = new (std::nothrow) CommsWorker{};
    if (worker == nullptr)
        return -1;
    if (comms_worker_start(worker, type, server_address, timers, initial) != 0) {
        delete worker;
        return -1;
    }
    notifyStateChange(worker, initial);
    return 0; /* lives as long as the process */
}

void changeState(CommsWorker *worker, uint32_t state)
{
    if (state == worker->state)
        return;
    COMMS_LOG("State change: %u -> %u", worker->state, state);
    ++worker->changing;
    run_slot(worker, COMMS_SLOT_LEAVE);
    if (worker->state <= COMMS_DISCONNECTED && state >= COMMS_CONNECTED && state <= COMMS_ACTIVE)
        ++worker->link;
    if (state == COMMS_ACTIVE)
        worker->taken = worker->link;
    worker->state = state;
    run_slot(worker, COMMS_SLOT_ENTER);
    if (--worker->changing == 0)
        notifyStateChange(worker, worker->state);
}

void notifyStateChange(CommsWorker *worker, uint32_t state)
{
    reply_byte(worker, worker->type->status_channel, state);
}

void stateRequest(mica *, uint32_t channel, mbuf *payload, void *context)
{
    CommsWorker *worker = (CommsWorker *)context;
    mbuf reply = {MBUF_HEAP, 1, 0, 0, nullptr};
    uint32_t code = mbuf_size(payload) > 0 ? *(uint8_t *)mbuf_begin(payload) : 0;
    uint32_t answer = worker->state;
    bool other = false;
    if (mbuf_size(payload) == 0) {
        /* get state */
    } else if (code == COMMS_SIGNAL_IS_CONFIGURABLE) {
        answer = worker->type->configurable;
    } else if (code == COMMS_SIGNAL_STATUS_FRAME) {
        if (worker->state == COMMS_CONNECTED || worker->state == COMMS_PENDING)
            send_to_host(worker, (const uint8_t *)mbuf_begin(payload) + 1,
                               (size_t)mbuf_size(payload) - 1);
        return; /* never answered */
    } else if (worker->state >= COMMS_STATE_COUNT) {
        COMMS_LOG("Signal received in invalid state %u", worker->state);
    } else if (code == COMMS_SIGNAL_DISCONNECT && mbuf_size(payload) > 1 &&
               ((uint8_t *)mbuf_begin(payload))[1] == COMMS_DISCONNECT_TAKEN_LINK &&
               worker->state >= COMMS_CONNECTED && worker->state <= COMMS_ACTIVE &&
               worker->link != worker->taken) {
        COMMS_LOG("Disconnect for link %u passed over: link %u came since, state %u",
                  worker->taken, worker->link, worker->state);
    } else if (code >= COMMS_SIGNAL_RESET && code <= COMMS_SIGNAL_DEACTIVATE) {
        if (!run_slot(worker, code - COMMS_SIGNAL_SLOT_OFFSET))
            COMMS_LOG("Unhandled signal %u in state %u", code, worker->state);
        answer = worker->state;
    } else if (worker->type->other_signal != nullptr &&
               worker->type->other_signal(worker, (uint8_t)code, &reply) == 1) {
        other = true;
    } else {
        COMMS_LOG("Unhandled signal %u in state %u", code, worker->state);
    }
    if (other)
        mica_send(worker->client, channel - 1, &reply);
    else
        reply_byte(worker, channel - 1, answer);
    mbuf_destroy(&reply);
}

void dataRequest(mica *, uint32_t channel, mbuf *payload, void *context)
{
    CommsWorker *worker = (CommsWorker *)context;
    uint32_t written = 0;
    size_t length = (size_t)mbuf_size(payload);
    /* Host bytes go only to the link the reader has taken: a block that
     * comes after that link ended is an answer for its host, never for a host
     * that has connected since and is not yet taken. */
    if (worker->state != COMMS_ACTIVE)
        COMMS_LOG("data send not valid in state: %u", worker->state);
    else if (length > 0)
        written = (uint32_t)send_to_host(worker, (const uint8_t *)mbuf_begin(payload), length);
    /* The sender learns how much of its block left. */
    send_bytes(worker->client, channel - COMMS_CH_SEND + COMMS_CH_REPLY, &written,
               sizeof written);
}

namespace {

/* The send contract over write(2) on a device, or send(2) on a socket: a
 * socket is written without blocking and without SIGPIPE, so a host that has
 * hung up ends the link instead of the process. */
size_t write_bounded(CommsWorker *worker, int fd, const uint8_t *data, size_t length, bool socket)
{
    size_t done = 0;
    for (int calls = SEND_CALLS; done < length && calls > 0;) {
        ssize_t n = socket ? send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : write(fd, data + done, length - done);
        --calls;
        if (n >= 0) {
            done += (size_t)n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            if (worker->state != COMMS_ACTIVE)
                break; /* a status frame that cannot go now is dropped */
            if (calls > 0) {
                COMMS_LOG("Short send (EAGAIN): %i remaining, retrying %i more times",
                          (int)(length - done), calls);
                wait_for_room(fd);
            }
            continue;
        }
        if (socket)
            COMMS_LOG("send() error %i, errno %i, terminating connection", (int)n, errno);
        changeState(worker, COMMS_DISCONNECTED);
        return done;
    }
    if (done < length)
        COMMS_LOG("Failed to send %i bytes, comms state may be inconsistent now!",
                  (int)(length - done));
    return done;
}

} // namespace

size_t comms_worker_write_fd(CommsWorker *worker, int fd, const uint8_t *data, size_t length)
{
    return write_bounded(worker, fd, data, length, false);
}

size_t comms_worker_send_socket(CommsWorker *worker, int fd, const uint8_t *data, size_t length)
{
    return write_bounded(worker, fd, data, length, true);
}

namespace {

/* The link failed or its host hung up. A socket's host that hangs up while
 * its link is active has left: its leaving is marked after its last bytes, so
 * that a reader waiting for more of them stops at once and nothing read
 * afterwards is taken for that host's. */
void link_ended(CommsWorker *worker, bool socket)
{
    if (socket)
        comms_worker_host_left(worker);
    changeState(worker, COMMS_DISCONNECTED);
}

} // namespace

void comms_worker_read_all(CommsWorker *worker, int fd, bool socket)
{
    uint8_t buffer[READ_CHUNK];
    for (;;) {
        ssize_t n = socket ? recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)
                           : read(fd, buffer, sizeof buffer);
        if (n > 0) {
            comms_worker_deliver(worker, buffer, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (socket && n == 0)
            COMMS_LOG("remote connection closed");
        else if (socket)
            COMMS_LOG("socket error %d, closing", errno);
        else if (n < 0)
            COMMS_LOG("read() error %d, closing", errno);
        else
            COMMS_LOG("read() returned 0, this shouldn't happen");
        link_ended(worker, socket);
        return;
    }
}

void comms_worker_descriptor_ready(CommsWorker *worker, struct pollfd fd, bool socket)
{
    static const char *const names[COMMS_STATE_COUNT] = {
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "CONNECTED", "PENDING", "ACTIVE"};
    const char *name = worker->state < COMMS_STATE_COUNT ? names[worker->state] : nullptr;
    if (name == nullptr) {
        COMMS_LOG("Unhandled data ready in state %u", worker->state);
        return;
    }
    if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        COMMS_LOG("While %s, poll() - 0x%04X", name, (unsigned)(uint16_t)fd.revents);
        link_ended(worker, socket);
    } else if (worker->state == COMMS_CONNECTED && (fd.revents & POLLIN)) {
        changeState(worker, COMMS_PENDING);
    } else if (worker->state == COMMS_ACTIVE) {
        comms_worker_read_all(worker, fd.fd, socket);
    }
}

void comms_worker_watch_bytes(CommsWorker *worker)
{
    mica_monitor_events(worker->client, POLLIN);
}

void comms_worker_watch_hangup(CommsWorker *worker)
{
    mica_monitor_events(worker->client, 0);
}

int comms_worker_deliver(CommsWorker *worker, const uint8_t *data, size_t length)
{
    return send_bytes(worker->client, worker->type->base + COMMS_CH_RECEIVED, data, length);
}

int comms_worker_host_left(CommsWorker *worker)
{
    if (worker->state != COMMS_ACTIVE)
        return -1;
    COMMS_LOG("The host left link %u", worker->link);
    return send_bytes(worker->client, worker->type->base + COMMS_CH_RECEIVED, nullptr, 0);
}

namespace {

bool holds(const std::vector<mtimer_handle *> &handles, mtimer_handle *handle)
{
    return std::find(handles.begin(), handles.end(), handle) != handles.end();
}

void forget(std::vector<mtimer_handle *> &handles, mtimer_handle *handle)
{
    handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
}

} // namespace

int comms_worker_schedule(CommsWorker *worker, mtimer_handle *handle, uint32_t delay_ms,
                          uint32_t period_ms)
{
    {
        std::lock_guard<std::mutex> g(worker->timer_lock);
        forget(worker->periodic, handle);
        if (period_ms > 0)
            worker->periodic.push_back(handle);
    }
    return mtimer_schedule(worker->timers, handle, delay_ms, period_ms, timeoutHandler, worker);
}

int comms_worker_cancel(CommsWorker *worker, mtimer_handle *handle)
{
    return mtimer_cancel(worker->timers, handle);
}

void timeoutHandler(mtimer *, mtimer_handle *handle, void *context)
{
    CommsWorker *worker = (CommsWorker *)context;
    std::lock_guard<std::mutex> g(running_lock);
    std::vector<CommsWorker *> &workers = running();
    if (std::find(workers.begin(), workers.end(), worker) == workers.end())
        return;
    /* A periodic timer whose last expiry still waits for the worker's thread
     * skips this one: the waiting one runs the same timeout. */
    bool periodic;
    {
        std::lock_guard<std::mutex> t(worker->timer_lock);
        periodic = holds(worker->periodic, handle);
        if (periodic && holds(worker->expiry_waiting, handle))
            return;
        if (periodic)
            worker->expiry_waiting.push_back(handle);
    }
    if (send_bytes(worker->client, worker->type->base + COMMS_CH_TIMER, &handle, sizeof handle) !=
            0 &&
        periodic) {
        std::lock_guard<std::mutex> t(worker->timer_lock);
        forget(worker->expiry_waiting, handle);
    }
}

void processTimeout(mica *, uint32_t, mbuf *payload, void *context)
{
    CommsWorker *worker = (CommsWorker *)context;
    mtimer_handle *fired;
    if (mbuf_size(payload) != sizeof fired)
        return;
    memcpy(&fired, mbuf_begin(payload), sizeof fired);
    {
        /* Taken off before the timeout runs: an expiry while it runs waits. */
        std::lock_guard<std::mutex> g(worker->timer_lock);
        forget(worker->expiry_waiting, fired);
    }
    if (worker->type->timeout != nullptr)
        worker->type->timeout(worker, fired);
}
