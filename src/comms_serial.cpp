/*
 * The USB serial transport worker (see comms_serial.h).
 */
#include "src/comms_serial.h"

#include "core/mdebug.h"
#include "src/battery.h"
#include "src/comms_worker.h"
#include "src/R830-charging-monitor.h"
#include "src/usb.h"

#include <cerrno>
#include <new>
#include <poll.h>
#include <unistd.h>

#define COMMS_LOG(...) mdebug_fn_impl(__FILE__, __func__, __VA_ARGS__)

std::atomic<uint32_t> comms_serial_connect_settle_ms{1000};
std::atomic<uint32_t> comms_serial_disconnect_settle_ms{500};

namespace {

/* Received data is read in chunks of this size. */
constexpr size_t READ_CHUNK = 4096;

struct SerialWorker {
    CommsWorker head;
    int host_fd;    /* the serial device while watched, else -1 */
    uint8_t opened; /* the cable logic holds the serial device open */
    mtimer_handle tick;
    mtimer_handle connect_settle;
    mtimer_handle disconnect_settle;
};

SerialWorker *serial(CommsWorker *worker)
{
    return reinterpret_cast<SerialWorker *>(worker);
}

bool serial_port_configured(void)
{
    return get_default_usb_config() == USB_MODE_SERIAL;
}

/* Stops watching the device; the state it is left in decides the rest. */
void unwatch(CommsWorker *worker)
{
    mica_clear_monitors(worker->client);
    serial(worker)->host_fd = -1;
}

/* ---- Enter handlers ---- */

void idle_enter(CommsWorker *worker)
{
    unwatch(worker);
    if (!is_charging_monitor_active() && get_usb_serial_handle() >= 0)
        USB_Serial_Close();
}

void disconnected_enter(CommsWorker *worker)
{
    unwatch(worker);
    comms_worker_schedule(worker, &serial(worker)->tick, COMMS_SERIAL_TICK_MS,
                          COMMS_SERIAL_TICK_MS);
    /* Reopening discards whatever half-received data the device held. */
    if (!is_charging_monitor_active() && get_usb_serial_handle() >= 0) {
        USB_Serial_Close();
        USB_Serial_Init();
    }
}

/* Connected: the host's first byte is wanted. */
void connected_enter(CommsWorker *worker)
{
    mica_monitor_events(worker->client, POLLIN);
}

/* Pending: the bytes stay in the device until the link is taken, so only a
 * hang-up or an error is watched for. */
void pending_enter(CommsWorker *worker)
{
    mica_monitor_events(worker->client, 0);
}

/* Active: every byte goes to the application. */
void active_enter(CommsWorker *worker)
{
    mica_monitor_events(worker->client, POLLIN);
}

/* ---- Transitions signalled by the manager ---- */

void idle_enable(CommsWorker *w) { changeState(w, COMMS_DISCONNECTED); }
void disconnected_disable(CommsWorker *w) { changeState(w, COMMS_IDLE); }
void connected_disable(CommsWorker *w) { changeState(w, COMMS_IDLE); }
void connected_activate(CommsWorker *w) { changeState(w, COMMS_ACTIVE); }
void pending_disable(CommsWorker *w) { changeState(w, COMMS_IDLE); }
void pending_disconnect(CommsWorker *w) { changeState(w, COMMS_CONNECTED); }
void pending_activate(CommsWorker *w) { changeState(w, COMMS_ACTIVE); }
void active_disable(CommsWorker *w) { changeState(w, COMMS_IDLE); }
void active_disconnect(CommsWorker *w) { changeState(w, COMMS_CONNECTED); }
void active_deactivate(CommsWorker *w) { changeState(w, COMMS_CONNECTED); }

/* States 0 to 3 are never entered; reset, start, stop, configure and cancel
 * are handled in no state. */
const CommsHandlerTable theHandlers = {
    /* enter, leave, reset, start, stop, configure, cancel, enable, disable,
     * disconnect, activate, deactivate */
    {}, {}, {}, {},
    /* 4 idle */
    {idle_enter, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, idle_enable},
    /* 5 disconnected */
    {disconnected_enter, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     disconnected_disable},
    /* 6 connected */
    {connected_enter, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     connected_disable, nullptr, connected_activate},
    /* 7 pending */
    {pending_enter, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     pending_disable, pending_disconnect, pending_activate},
    /* 8 active */
    {active_enter, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     active_disable, active_disconnect, nullptr, active_deactivate},
};

/* ---- The device ---- */

bool error_event(short revents)
{
    return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

/* Active: reads everything the device holds and passes it on. */
void read_all(CommsWorker *worker, int fd)
{
    uint8_t buffer[READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            comms_worker_deliver(worker, buffer, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0)
            COMMS_LOG("read() error %d, closing", errno);
        else
            COMMS_LOG("read() returned 0, this shouldn't happen");
        changeState(worker, COMMS_DISCONNECTED);
        return;
    }
}

void commsReceiveReady(mica *, struct pollfd fd, void *context)
{
    CommsWorker *worker = (CommsWorker *)context;
    bool error = error_event(fd.revents);
    switch (worker->state) {
    case COMMS_CONNECTED:
        if (error) {
            COMMS_LOG("While CONNECTED, poll() - 0x%04X", (unsigned)(uint16_t)fd.revents);
            changeState(worker, COMMS_DISCONNECTED);
        } else if (fd.revents & POLLIN) {
            changeState(worker, COMMS_PENDING);
        }
        break;
    case COMMS_PENDING:
        if (error) {
            COMMS_LOG("While PENDING, poll() - 0x%04X", (unsigned)(uint16_t)fd.revents);
            changeState(worker, COMMS_DISCONNECTED);
        }
        break;
    case COMMS_ACTIVE:
        if (error) {
            COMMS_LOG("While ACTIVE, poll() - 0x%04X", (unsigned)(uint16_t)fd.revents);
            changeState(worker, COMMS_DISCONNECTED);
        } else {
            read_all(worker, fd.fd);
        }
        break;
    default:
        COMMS_LOG("Unhandled data ready in state %u", worker->state);
        break;
    }
}

size_t serial_send(CommsWorker *worker, const uint8_t *data, size_t length)
{
    return comms_worker_write_fd(worker, serial(worker)->host_fd, data, length);
}

/* ---- Timers ---- */

void tick(CommsWorker *worker)
{
    SerialWorker *s = serial(worker);
    if (worker->state >= COMMS_STATE_COUNT) {
        COMMS_LOG("invalid state: %u", worker->state);
        return;
    }
    if (worker->state != COMMS_DISCONNECTED) {
        /* Nothing to do until disconnected again, which arms it anew: an idle
         * or connected link costs no wake-ups. */
        comms_worker_cancel(worker, &s->tick);
        return;
    }
    if (get_usb_serial_handle() < 0 || USB_Mode() != USB_MODE_SERIAL)
        return;
    s->host_fd = get_usb_serial_handle();
    mica_monitor(worker->client, s->host_fd, commsReceiveReady, worker);
    changeState(worker, COMMS_CONNECTED);
}

void connect_settled(SerialWorker *s)
{
    if (is_charging_monitor_active() || s->opened || !serial_port_configured())
        return;
    COMMS_LOG("Initialising USB serial interface.");
    if (USB_Serial_Init() == 1)
        COMMS_LOG("Failed to initialise USB to serial\n");
    s->opened = 1;
}

void disconnect_settled(SerialWorker *s)
{
    if (s->head.state > COMMS_DISCONNECTED)
        changeState(&s->head, COMMS_DISCONNECTED);
    if (is_charging_monitor_active() || !s->opened || !serial_port_configured())
        return;
    COMMS_LOG("Closing USB serial interface.");
    USB_Serial_Close();
    s->opened = 0;
}

void serial_timeout(CommsWorker *worker, mtimer_handle *fired)
{
    SerialWorker *s = serial(worker);
    if (fired == &s->tick)
        tick(worker);
    else if (fired == &s->connect_settle)
        connect_settled(s);
    else if (fired == &s->disconnect_settle)
        disconnect_settled(s);
}

/* ---- Cable events ---- */

void eventHandler(mica *, uint32_t, mbuf *payload, void *context)
{
    SerialWorker *s = (SerialWorker *)context;
    if (mbuf_size(payload) == 0) {
        COMMS_LOG("Error - no data received.");
        return;
    }
    uint8_t event = *(uint8_t *)mbuf_begin(payload);
    switch (event) {
    case COMMS_USB_CONNECTED:
        COMMS_LOG("USB Connected.");
        comms_worker_cancel(&s->head, &s->disconnect_settle);
        comms_worker_schedule(&s->head, &s->connect_settle, comms_serial_connect_settle_ms, 0);
        break;
    case COMMS_USB_DISCONNECTED:
        COMMS_LOG("USB Disconnected.");
        comms_worker_cancel(&s->head, &s->connect_settle);
        comms_worker_schedule(&s->head, &s->disconnect_settle,
                              comms_serial_disconnect_settle_ms, 0);
        break;
    default:
        COMMS_LOG("Event %hhu unhandled.", event);
        break;
    }
}

const CommsWorkerType serial_type = {
    COMMS_SERIAL_BASE, COMMS_SERIAL_STATUS, 0, &theHandlers, serial_send, serial_timeout, nullptr,
};

} // namespace

int comms_serial_init(mstr *server_address, mtimer *timers)
{
    if (mstr_valid(server_address) != 0 || timers == nullptr)
        return -1;
    SerialWorker *s = new (std::nothrow) SerialWorker{};
    if (s == nullptr)
        return -1;
    uint8_t opened = 0;
    if (serial_port_configured() && IsCharging() && !is_charging_monitor_active()) {
        if (USB_Serial_Init() == 1)
            COMMS_LOG("Failed to initialise USB to serial\n");
        opened = 1;
    }
    s->host_fd = -1;
    s->opened = opened;
    s->tick = s->connect_settle = s->disconnect_settle = MTIMER_HANDLE_IDLE;
    if (comms_worker_start(&s->head, &serial_type, server_address, timers, COMMS_IDLE) != 0 ||
        mica_register(s->head.client, COMMS_USB_CABLE_CHANNEL, eventHandler, s) != 0) {
        /* The worker's client is gone or never came; the context may be
         * referenced by nothing else yet. */
        if (s->head.client != nullptr)
            mica_delete(&s->head.client);
        delete s;
        return -1;
    }
    comms_worker_schedule(&s->head, &s->tick, COMMS_SERIAL_TICK_MS, COMMS_SERIAL_TICK_MS);
    notifyStateChange(&s->head, COMMS_IDLE);
    return 0;
}
