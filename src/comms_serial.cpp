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
/* The worker's `opened` flag as other threads may read it. */
std::atomic<bool> port_held{false};
} // namespace

bool comms_serial_port_held(void)
{
    return port_held.load();
}

namespace {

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
    {comms_worker_watch_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     connected_disable, nullptr, connected_activate},
    /* 7 pending */
    {comms_worker_watch_hangup, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     pending_disable, pending_disconnect, pending_activate},
    /* 8 active */
    {comms_worker_watch_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     active_disable, active_disconnect, nullptr, active_deactivate},
};

/* ---- The device ---- */

void commsReceiveReady(mica *, struct pollfd fd, void *context)
{
    comms_worker_descriptor_ready((CommsWorker *)context, fd, false);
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
    port_held = true;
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
    port_held = false;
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

/* ---- Host port events ---- */

/* The host closed its end of the port while the cable stays in. The link
 * goes on (the next host process carries on the session), but a reader of the
 * active link must learn where the bytes of the host that left end: what the
 * device still holds is read first, then the place is marked. */
void hostEventHandler(mica *, uint32_t, mbuf *payload, void *context)
{
    SerialWorker *s = (SerialWorker *)context;
    if (mbuf_size(payload) != 1 || *(uint8_t *)mbuf_begin(payload) != COMMS_USB_HOST_CLOSED) {
        COMMS_LOG("Host event unhandled.");
        return;
    }
    COMMS_LOG("USB host closed its port.");
    if (s->head.state != COMMS_ACTIVE)
        return;
    comms_worker_read_all(&s->head, s->host_fd, false);
    comms_worker_host_left(&s->head);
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
    port_held = opened != 0;
    s->tick = s->connect_settle = s->disconnect_settle = MTIMER_HANDLE_IDLE;
    if (comms_worker_start(&s->head, &serial_type, server_address, timers, COMMS_IDLE) != 0 ||
        mica_register(s->head.client, COMMS_USB_CABLE_CHANNEL, eventHandler, s) != 0 ||
        mica_register(s->head.client, COMMS_USB_HOST_CHANNEL, hostEventHandler, s) != 0) {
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
