/*
 * The transport proxy: fills a transport's CommsInterface record with
 * operations that carry each call over the message bus to the transport's
 * worker (src/comms_worker.h).
 *
 * A control operation is a one-byte signal on the worker's B+1 followed by a
 * blocking wait of up to comms_proxy_reply_timeout_ms (5000 ms) for the
 * one-byte reply on B; replies still queued from an earlier, timed-out signal
 * are discarded first. A send puts the block on B+3 and waits, as long, for
 * the worker's report of how many bytes it wrote. Bytes from the host arrive
 * on B+2 and wait in the client's receive queue and in the proxy's own buffer
 * until taken; an empty message there marks a host's leaving at its place
 * among them, and no byte after it is handed out before every byte before it.
 *
 * All operations run on the caller's thread (the main thread) through the
 * application's shared bus client; they keep no lock of their own.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mbuf.h"
#include "core/mica.h"
#include "core/mstr.h"

/* Link types (the value comms_status takes). */
constexpr uint8_t COMMS_LINK_BLUETOOTH = 1;
constexpr uint8_t COMMS_LINK_USB_SERIAL = 2;
constexpr uint8_t COMMS_LINK_WIFI = 3;

/* Transport indexes (the record's own index byte). */
constexpr uint8_t COMMS_INDEX_USB_SERIAL = 0;
constexpr uint8_t COMMS_INDEX_BLUETOOTH = 1;
constexpr uint8_t COMMS_INDEX_WIFI = 2;

/* Longest configuration text a worker answers. */
constexpr uint32_t COMMS_CONFIG_TEXT_SIZE = 512;

struct CommsInterface;
typedef int (*CommsOperation)(CommsInterface *record);

/* One transport as the manager drives it. The proxy fills the seventeen
 * operations and the context; the manager the rest. */
struct CommsInterface {
    CommsOperation isConfigurable;                      /* signal 50: 1 or 0 */
    CommsOperation getState;                            /* 1 to 8, or 0 */
    int (*getConfig)(CommsInterface *record, mstr *text); /* signal 51 */
    CommsOperation reset;                               /* signals 100 to 109: */
    CommsOperation start;                               /* the state after, */
    CommsOperation stop;                                /* 0 when no reply */
    CommsOperation configure;
    CommsOperation cancel;
    CommsOperation enable;
    CommsOperation disable;
    CommsOperation disconnect;
    CommsOperation activate;
    CommsOperation deactivate;
    /* 1 when the worker wrote the whole buffer to the host, else 0. */
    int (*send)(CommsInterface *record, mbuf *buffer);
    /* 0 when nothing is held or queued; else 1 with up to wanted bytes in out. */
    int (*receive)(CommsInterface *record, mbuf *out, uint32_t wanted);
    /* 1 when received bytes wait (waiting up to timeout_ms), else 0; a
     * host's leaving met while waiting ends the wait with 0. */
    int (*poll)(CommsInterface *record, int timeout_ms);
    /* How many hosts have left the link (while the link itself stayed), each
     * counted once every byte received before its leaving has been taken. */
    uint32_t (*departures)(CommsInterface *record);
    void *context;
    uint8_t index;
    uint8_t link_type;
    std::atomic<uint32_t> *state; /* the manager's copy of the last report */
};

/* Fills the record's operations for the worker at channel base on client and
 * registers B and B+2 there without callbacks. 0, or -1 (record or client
 * missing, a registration failed: logged). */
int micaProxy_init(CommsInterface *record, mica *client, uint32_t base);

/* How long an operation waits for the worker's answer. */
extern std::atomic<int> comms_proxy_reply_timeout_ms;
