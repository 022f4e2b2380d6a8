/*
 * The transport worker framework: the table-driven state machine that every
 * transport worker (USB serial, and the Bluetooth and Wi-Fi workers) runs.
 *
 * A worker owns its transport's device or socket and talks to the rest of the
 * system only through a bus client of its own and the timer service. Its state
 * is one of the nine CommsState values; a worker type gives a table of handlers
 * (nine states by twelve slots: enter, leave and the ten operations the manager
 * can signal), and the framework runs it:
 *   - changeState is the only way the state changes: leave the old state, enter
 *     the new one (an enter handler may change the state again, completely,
 *     inside it), then report the state reached on the worker's status channel T
 *     -- once, by the outermost change, so a change that an enter handler carries
 *     further is reported as the state it ends in;
 *   - signals arrive on B+1 (stateRequest) and are answered on B with one byte,
 *     the state after the handler ran (or, for signal 50, whether the transport
 *     is configurable);
 *   - bytes from the host go to the proxy on B+2; an empty message there marks
 *     the host's leaving (comms_worker_host_left) at its place among them, so
 *     that the reader can tell the bytes of the host that left from those of
 *     the next one;
 *   - host bytes to send arrive on B+3 (dataRequest) and go to the worker's
 *     send function; the number of bytes written is answered on B as a 32-bit
 *     native word, so that the sender knows whether the whole block left;
 *   - a timer armed through comms_worker_schedule fires on the timer thread,
 *     which only sends the handle's address on B+4; the worker's timeout
 *     function then runs on the worker's thread. A periodic timer has at most
 *     one expiry waiting there: while one waits, the next ones are dropped, so
 *     that a timeout function slower than its period (a tool that takes long
 *     to answer) cannot fill the queue and hold back the host's bytes behind
 *     its expiries.
 * Every handler therefore runs, one at a time, on the receive thread of the
 * worker's own bus client, and the context needs no lock.
 *
 * A send that cannot complete is reported: comms_worker_write_fd writes with at
 * most four write calls in all (with a 20 ms wait for room after each one that
 * finds the descriptor full while active); whatever it could not write is
 * counted missing in the reply on B, so the manager's comms_write fails instead
 * of reporting a block of which the host received only the head.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/mbuf.h"
#include "core/mica.h"
#include "core/mstr.h"
#include "core/mtimer.h"

/* Transport states: the number is what crosses the bus. */
enum CommsState : uint32_t {
    COMMS_UNAVAILABLE = 0,
    COMMS_UNINITIALISED = 1,
    COMMS_UNCONFIGURED = 2,
    COMMS_CONFIGURING = 3,
    COMMS_IDLE = 4,
    COMMS_DISCONNECTED = 5,
    COMMS_CONNECTED = 6,
    COMMS_PENDING = 7,
    COMMS_ACTIVE = 8,
    COMMS_NOT_REPORTED = 9, /* the manager's copy before any report */
};
constexpr uint32_t COMMS_STATE_COUNT = 9;

/* Handler slots of a state. */
enum CommsSlot : uint32_t {
    COMMS_SLOT_ENTER = 0,
    COMMS_SLOT_LEAVE,
    COMMS_SLOT_RESET,
    COMMS_SLOT_START,
    COMMS_SLOT_STOP,
    COMMS_SLOT_CONFIGURE,
    COMMS_SLOT_CANCEL,
    COMMS_SLOT_ENABLE,
    COMMS_SLOT_DISABLE,
    COMMS_SLOT_DISCONNECT,
    COMMS_SLOT_ACTIVATE,
    COMMS_SLOT_DEACTIVATE,
};
constexpr uint32_t COMMS_SLOT_COUNT = 12;

/* Signal codes: the first byte of a message on B+1 (empty: get state). */
constexpr uint8_t COMMS_SIGNAL_IS_CONFIGURABLE = 50;
constexpr uint8_t COMMS_SIGNAL_GET_CONFIG = 51;
constexpr uint8_t COMMS_SIGNAL_STATUS_FRAME = 60;
constexpr uint8_t COMMS_SIGNAL_RESET = 100; /* slot = code - 98, up to 109 */
constexpr uint8_t COMMS_SIGNAL_START = 101;
constexpr uint8_t COMMS_SIGNAL_STOP = 102;
constexpr uint8_t COMMS_SIGNAL_CONFIGURE = 103;
constexpr uint8_t COMMS_SIGNAL_CANCEL = 104;
constexpr uint8_t COMMS_SIGNAL_ENABLE = 105;
constexpr uint8_t COMMS_SIGNAL_DISABLE = 106;
constexpr uint8_t COMMS_SIGNAL_DISCONNECT = 107;
constexpr uint8_t COMMS_SIGNAL_ACTIVATE = 108;
constexpr uint8_t COMMS_SIGNAL_DEACTIVATE = 109;
constexpr uint8_t COMMS_SIGNAL_SLOT_OFFSET = 98;
/* Second byte of a disconnect signal: it is meant for the link that the last
 * activate took, and is passed over (answered with the unchanged state) when
 * that link has gone and the host has made a new one since -- a disconnect
 * that comes late for a host that hung up and came straight back must not
 * drop the new link. A disconnect without it applies to any link. */
constexpr uint8_t COMMS_DISCONNECT_TAKEN_LINK = 1;

/* A worker's channel block from its base B. */
constexpr uint32_t COMMS_CH_REPLY = 0;    /* worker -> proxy: reply */
constexpr uint32_t COMMS_CH_SIGNAL = 1;   /* proxy -> worker: signal */
constexpr uint32_t COMMS_CH_RECEIVED = 2; /* worker -> proxy: host bytes */
constexpr uint32_t COMMS_CH_SEND = 3;     /* proxy -> worker: bytes for the host */
constexpr uint32_t COMMS_CH_TIMER = 4;    /* timer thread -> worker: fired handle */

/* Bases and status channels of the transports. */
constexpr uint32_t COMMS_SERIAL_BASE = 1000;
constexpr uint32_t COMMS_BLUETOOTH_BASE = 1100;
constexpr uint32_t COMMS_WIFI_BASE = 1200;
constexpr uint32_t COMMS_SERIAL_STATUS = 2000;
constexpr uint32_t COMMS_BLUETOOTH_STATUS = 2100;
constexpr uint32_t COMMS_BLUETOOTH_CONNECTED = 2101;
constexpr uint32_t COMMS_WIFI_STATUS = 2200;

/* Other channels of host communications. */
constexpr uint32_t COMMS_USB_CABLE_CHANNEL = 200; /* 1 connected, 2 disconnected */
constexpr uint8_t COMMS_USB_CONNECTED = 1;
constexpr uint8_t COMMS_USB_DISCONNECTED = 2;
constexpr uint32_t COMMS_KEY_CHANNEL = 100; /* {u16 key, u16 pressed} */
/* Events of the host side of the USB serial port, one byte: the host closed
 * its end of the port (the cable stays in). */
constexpr uint32_t COMMS_USB_HOST_CHANNEL = 201;
constexpr uint8_t COMMS_USB_HOST_CLOSED = 1;

struct CommsWorker;
typedef void (*CommsHandler)(CommsWorker *worker);
typedef CommsHandler CommsHandlerTable[COMMS_STATE_COUNT][COMMS_SLOT_COUNT];

/* What a worker type gives the framework (constant data). */
struct CommsWorkerType {
    uint32_t base;           /* B */
    uint32_t status_channel; /* T */
    uint8_t configurable;    /* the answer to signal 50 */
    const CommsHandlerTable *handlers;
    /* Writes host bytes (states 6 to 8 only; the framework checks): the count
     * written. Optional: none writes nothing. */
    size_t (*send)(CommsWorker *worker, const uint8_t *data, size_t length);
    /* A timer armed with comms_worker_schedule fired (worker's thread).
     * Optional. */
    void (*timeout)(CommsWorker *worker, mtimer_handle *fired);
    /* Signals beyond the framework's (51 in the Wi-Fi worker): 1 with the reply
     * filled, 0 when not handled. Optional. */
    int (*other_signal)(CommsWorker *worker, uint8_t code, mbuf *reply);
};

/* The head of every worker's context; the worker's own fields follow it. */
struct CommsWorker {
    mtimer *timers;
    mica *client;
    uint32_t state;
    const CommsHandlerTable *handlers;
    const CommsWorkerType *type;
    uint32_t changing; /* depth of changeState calls running */
    /* The link's number: counts up each time the state rises from 5 or below
     * into 6 to 8 (a new host link), so that a link that went down and came
     * back is told from the one before. */
    uint32_t link;
    uint32_t taken; /* the number of the link the last activate made active */
    /* The periodic timers armed, and those whose expiry waits on B+4 (shared
     * by the timer thread and the worker's thread). */
    std::mutex timer_lock;
    std::vector<mtimer_handle *> periodic;
    std::vector<mtimer_handle *> expiry_waiting;
};

/* Makes the worker's bus client on the server's 13-character address, sets the
 * head (state = initial) and registers B+1, B+3 and B+4. The worker registers
 * its own channels after it, then reports with notifyStateChange. 0, or -1
 * when the address is not a valid string, the timer manager is missing, or the
 * client or a registration fails (the client is then deleted). */
int comms_worker_start(CommsWorker *worker, const CommsWorkerType *type, mstr *server_address,
                       mtimer *timers, uint32_t initial);

/* Stops every started worker: its bus client is deleted, which joins the
 * client's receive thread (the thread every handler of the worker runs on),
 * and its timers no longer reach it. For the end of the process: nothing of a
 * worker runs after it returns, so the process may tear down what the
 * handlers use (devices, logs). Not from a worker's own thread. The number of
 * workers stopped. */
int comms_worker_stop_all(void);

/* Stops one started worker as comms_worker_stop_all does. 0, or -1 when it
 * is not running. */
int comms_worker_stop(CommsWorker *worker);

/* A worker without fields of its own (a transport not built yet): allocated,
 * started in state initial and reported. 0, or -1 as comms_worker_start. */
int comms_worker_new(const CommsWorkerType *type, mstr *server_address, mtimer *timers,
                     uint32_t initial);

/* The only way a state changes (see the top of this file). */
void changeState(CommsWorker *worker, uint32_t state);

/* Sends the state as one byte on the worker's status channel T. */
void notifyStateChange(CommsWorker *worker, uint32_t state);

/* Arms handle on the worker's timer manager: the worker's timeout function runs
 * on its own thread delay_ms from now, then every period_ms unless 0. */
int comms_worker_schedule(CommsWorker *worker, mtimer_handle *handle, uint32_t delay_ms,
                          uint32_t period_ms);
int comms_worker_cancel(CommsWorker *worker, mtimer_handle *handle);

/* The send contract on a descriptor: at most four write calls in all; a call
 * that finds it full while active waits up to 20 ms for room (resuming when
 * interrupted) and tries again; while connected or pending a full descriptor
 * ends the send at once (a status frame that cannot go is dropped); any other
 * error changes the state to disconnected. Logs what is left unsent. The count
 * written. */
size_t comms_worker_write_fd(CommsWorker *worker, int fd, const uint8_t *data, size_t length);

/* The same contract on a connected socket, written with MSG_NOSIGNAL (a host
 * that hung up gives EPIPE, never SIGPIPE) and MSG_DONTWAIT; an error other
 * than EAGAIN is logged before the change to disconnected. */
size_t comms_worker_send_socket(CommsWorker *worker, int fd, const uint8_t *data, size_t length);

/* Reads everything fd holds, in chunks, and sends it on B+2, until the
 * descriptor has no more (EAGAIN). An end of stream or an error changes the
 * state to disconnected, logged in the words of a device or, with socket, of a
 * socket read with recv. */
void comms_worker_read_all(CommsWorker *worker, int fd, bool socket);

/* The watched host descriptor reported revents (the bus client's monitor
 * callback): an error, hang-up or invalid descriptor while connected, pending
 * or active is logged ("While PENDING, poll() - 0x0010") and drops the link to
 * disconnected; readable while connected makes it pending; readable while
 * active is read with comms_worker_read_all; other states log "Unhandled data
 * ready in state %u". */
void comms_worker_descriptor_ready(CommsWorker *worker, struct pollfd fd, bool socket);

/* Enter handlers of the link states that set what the host descriptor is
 * watched for: its bytes (connected, active), or only a hang-up or an error
 * (pending: the bytes stay where they are until the link is taken, and a
 * readable descriptor nobody reads yet would wake the worker on every pass). */
void comms_worker_watch_bytes(CommsWorker *worker);
void comms_worker_watch_hangup(CommsWorker *worker);

/* Sends bytes received from the host on B+2. 0 or -1. */
int comms_worker_deliver(CommsWorker *worker, const uint8_t *data, size_t length);

/* The host of the active link has gone while the link itself stays (a host
 * that closed its end of a serial port): marks the place on B+2, after every
 * byte delivered so far, with an empty message. Only while active; the
 * worker reads what its descriptor still holds first. 0, or -1 when not
 * active or the send failed. */
int comms_worker_host_left(CommsWorker *worker);

/* Bus callbacks, registered by comms_worker_start (exposed for the tests):
 * the signal dispatcher on B+1, the send on B+3, the timer path on B+4. */
void stateRequest(mica *client, uint32_t channel, mbuf *payload, void *context);
void dataRequest(mica *client, uint32_t channel, mbuf *payload, void *context);
void processTimeout(mica *client, uint32_t channel, mbuf *payload, void *context);
void timeoutHandler(mtimer *manager, mtimer_handle *handle, void *context);
