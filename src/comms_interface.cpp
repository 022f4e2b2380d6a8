/*
 * The transport proxy (see comms_interface.h).
 */
#include "src/comms_interface.h"

#include "core/mdebug.h"
#include "src/comms_worker.h"

#include <cstring>
#include <new>

#define COMMS_LOG(...) mdebug_fn_impl(__FILE__, __func__, __VA_ARGS__)

std::atomic<int> comms_proxy_reply_timeout_ms{5000};

namespace {

/* One per transport, never freed: each is also kept in a list of all. */
struct ProxyContext {
    ProxyContext *next;
    mica *client;
    uint32_t base;
    mbuf held;        /* received bytes; those before held_at are taken */
    uint32_t held_at;
    /* Hosts that left, counted as the reader reaches each leaving; one met
     * while bytes before it are still held waits for them to be taken. */
    uint32_t departures;
    bool departure_pending;
    /* The last activate made the link active: the next disconnect is meant
     * for that link only. */
    bool took_link;
};

uint32_t held_count(ProxyContext *p)
{
    return (uint32_t)mbuf_size(&p->held) - p->held_at;
}

/* Takes n held bytes; the buffer is compacted only once most of it is taken,
 * so that many small reads of a large burst do not each move the rest. The
 * last held byte taken reaches a pending leaving. */
void take_held(ProxyContext *p, uint32_t n)
{
    p->held_at += n;
    if (p->departure_pending && held_count(p) == 0) {
        p->departure_pending = false;
        p->departures++;
    }
    if (p->held_at == (uint32_t)mbuf_size(&p->held)) {
        mbuf_clear(&p->held);
        p->held_at = 0;
    } else if (p->held_at >= 4096 && p->held_at * 2 >= (uint32_t)mbuf_size(&p->held)) {
        mbuf_erase(&p->held, 0, p->held_at);
        p->held_at = 0;
    }
}

ProxyContext *all_contexts = nullptr;

ProxyContext *ctx(CommsInterface *record)
{
    return (ProxyContext *)record->context;
}

/* Sends the message on B+1 (code < 0: empty, get state; argument < 0: the code
 * alone) and waits for the reply on B into reply. 0, or -1 when none came in
 * time. */
int exchange(CommsInterface *record, int code, mbuf *reply, int argument = -1)
{
    ProxyContext *p = ctx(record);
    mica_flush(p->client, p->base + COMMS_CH_REPLY);
    uint8_t bytes[2] = {(uint8_t)code, (uint8_t)argument};
    uint32_t n = argument < 0 ? 1 : 2;
    mbuf signal = {MBUF_BUFFER, 1, n, n, bytes};
    mica_send(p->client, p->base + COMMS_CH_SIGNAL, code < 0 ? nullptr : &signal);
    return mica_receive(p->client, p->base + COMMS_CH_REPLY, reply, nullptr,
                        comms_proxy_reply_timeout_ms.load());
}

/* A signal whose answer is the first byte of the reply; 0 without one. */
int sendSignal(CommsInterface *record, uint8_t code, int argument = -1)
{
    mbuf reply = {MBUF_HEAP, 1, 0, 0, nullptr};
    uint8_t answer = 0;
    if (exchange(record, code, &reply, argument) == 0 && mbuf_size(&reply) > 0)
        answer = *(uint8_t *)mbuf_begin(&reply);
    mbuf_destroy(&reply);
    return answer;
}

int micaProxy_isConfigurable(CommsInterface *r)
{
    return sendSignal(r, COMMS_SIGNAL_IS_CONFIGURABLE) != 0 ? 1 : 0;
}

int micaProxy_getState(CommsInterface *r)
{
    mbuf reply = {MBUF_HEAP, 1, 0, 0, nullptr};
    uint32_t state = 0;
    if (exchange(r, -1, &reply) == 0 && mbuf_size(&reply) > 0)
        state = *(uint8_t *)mbuf_begin(&reply);
    mbuf_destroy(&reply);
    return state >= COMMS_UNINITIALISED && state <= COMMS_ACTIVE ? (int)state : 0;
}

int micaProxy_getConfig(CommsInterface *r, mstr *text)
{
    mbuf reply = {MBUF_HEAP, 1, 0, 0, nullptr};
    int result = -1;
    if (exchange(r, COMMS_SIGNAL_GET_CONFIG, &reply) == 0) {
        uint32_t n = (uint32_t)mbuf_size(&reply);
        if (n > COMMS_CONFIG_TEXT_SIZE)
            n = COMMS_CONFIG_TEXT_SIZE;
        result = mstr_memcpy(text, mbuf_begin(&reply), n);
    }
    mbuf_destroy(&reply);
    return result;
}

int micaProxy_reset(CommsInterface *r)
{
    ctx(r)->took_link = false;
    return sendSignal(r, COMMS_SIGNAL_RESET);
}
int micaProxy_start(CommsInterface *r) { return sendSignal(r, COMMS_SIGNAL_START); }
int micaProxy_stop(CommsInterface *r) { return sendSignal(r, COMMS_SIGNAL_STOP); }
int micaProxy_configure(CommsInterface *r) { return sendSignal(r, COMMS_SIGNAL_CONFIGURE); }
int micaProxy_cancel(CommsInterface *r) { return sendSignal(r, COMMS_SIGNAL_CANCEL); }
int micaProxy_enable(CommsInterface *r) { return sendSignal(r, COMMS_SIGNAL_ENABLE); }
int micaProxy_disable(CommsInterface *r) { return sendSignal(r, COMMS_SIGNAL_DISABLE); }
/* A disconnect after an activate is for the link that activate took: when the
 * host hung up and made a new link before it came, the worker keeps the new
 * one. */
int micaProxy_disconnect(CommsInterface *r)
{
    ProxyContext *p = ctx(r);
    bool took = p->took_link;
    p->took_link = false;
    return took ? sendSignal(r, COMMS_SIGNAL_DISCONNECT, COMMS_DISCONNECT_TAKEN_LINK)
                : sendSignal(r, COMMS_SIGNAL_DISCONNECT);
}

int micaProxy_activate(CommsInterface *r)
{
    int state = sendSignal(r, COMMS_SIGNAL_ACTIVATE);
    if (state == COMMS_ACTIVE)
        ctx(r)->took_link = true;
    return state;
}
int micaProxy_deactivate(CommsInterface *r) { return sendSignal(r, COMMS_SIGNAL_DEACTIVATE); }

/* The worker answers a block with the count it wrote, a 32-bit word; a reply
 * of another size is a late answer to some earlier signal and is passed over. */
int micaProxy_send(CommsInterface *r, mbuf *buffer)
{
    ProxyContext *p = ctx(r);
    uint32_t length = (uint32_t)mbuf_rawsize(buffer);
    mica_flush(p->client, p->base + COMMS_CH_REPLY);
    if (mica_send(p->client, p->base + COMMS_CH_SEND, buffer) != 0)
        return 0;
    mbuf reply = {MBUF_HEAP, 1, 0, 0, nullptr};
    uint32_t written = 0;
    bool answered = false;
    while (!answered && mica_receive(p->client, p->base + COMMS_CH_REPLY, &reply, nullptr,
                                     comms_proxy_reply_timeout_ms.load()) == 0) {
        answered = mbuf_size(&reply) == sizeof written;
        if (answered)
            memcpy(&written, mbuf_begin(&reply), sizeof written);
    }
    mbuf_destroy(&reply);
    return answered && written == length ? 1 : 0;
}

/* How taking one received message ended. */
enum Taken { TOOK_NOTHING, TOOK_BYTES, TOOK_LEAVING };

/* Takes the next message of B+2, waiting up to timeout_ms: its bytes are
 * added to the held ones; an empty one (a host's leaving) is counted at once
 * when nothing is held, else once the held bytes are taken. */
Taken take_message(ProxyContext *p, int timeout_ms)
{
    mbuf chunk = {MBUF_HEAP, 1, 0, 0, nullptr};
    Taken taken = TOOK_NOTHING;
    if (mica_receive(p->client, p->base + COMMS_CH_RECEIVED, &chunk, nullptr, timeout_ms) == 0) {
        taken = mbuf_size(&chunk) > 0 ? TOOK_BYTES : TOOK_LEAVING;
        if (taken == TOOK_BYTES)
            mbuf_append(&p->held, &chunk);
        else if (held_count(p) > 0)
            p->departure_pending = true;
        else
            p->departures++;
    }
    mbuf_destroy(&chunk);
    return taken;
}

/* Bytes after a pending leaving are another host's: they are not taken until
 * the bytes before it are. */
int micaProxy_receive(CommsInterface *r, mbuf *out, uint32_t wanted)
{
    ProxyContext *p = ctx(r);
    while (held_count(p) < wanted && !p->departure_pending && take_message(p, 0) != TOOK_NOTHING) {
    }
    if (held_count(p) == 0)
        return 0;
    uint32_t n = held_count(p) < wanted ? held_count(p) : wanted;
    mbuf_slice(out, &p->held, p->held_at, p->held_at + n);
    take_held(p, n);
    return 1;
}

/* A host's leaving ends the wait: nothing more comes from that host. */
int micaProxy_poll(CommsInterface *r, int timeout_ms)
{
    ProxyContext *p = ctx(r);
    if (held_count(p) > 0)
        return 1;
    return take_message(p, timeout_ms) == TOOK_BYTES ? 1 : 0;
}

uint32_t micaProxy_departures(CommsInterface *r)
{
    return ctx(r)->departures;
}

} // namespace

int micaProxy_init(CommsInterface *record, mica *client, uint32_t base)
{
    if (record == nullptr || client == nullptr)
        return -1;
    ProxyContext *p = new (std::nothrow) ProxyContext{nullptr, client, base, {MBUF_HEAP, 1, 0, 0, nullptr}, 0, 0, false, false};
    if (p == nullptr)
        return -1;
    if (mica_register(client, base + COMMS_CH_REPLY, nullptr, nullptr) != 0) {
        COMMS_LOG("mica_register rx state channel %u failed\n", base + COMMS_CH_REPLY);
        delete p;
        return -1;
    }
    if (mica_register(client, base + COMMS_CH_RECEIVED, nullptr, nullptr) != 0) {
        COMMS_LOG("mica_register rx data channel %u failed\n", base + COMMS_CH_RECEIVED);
        mica_unregister(client, base + COMMS_CH_REPLY);
        delete p;
        return -1;
    }
    record->isConfigurable = micaProxy_isConfigurable;
    record->getState = micaProxy_getState;
    record->getConfig = micaProxy_getConfig;
    record->reset = micaProxy_reset;
    record->start = micaProxy_start;
    record->stop = micaProxy_stop;
    record->configure = micaProxy_configure;
    record->cancel = micaProxy_cancel;
    record->enable = micaProxy_enable;
    record->disable = micaProxy_disable;
    record->disconnect = micaProxy_disconnect;
    record->activate = micaProxy_activate;
    record->deactivate = micaProxy_deactivate;
    record->send = micaProxy_send;
    record->receive = micaProxy_receive;
    record->poll = micaProxy_poll;
    record->departures = micaProxy_departures;
    record->context = p;
    p->next = all_contexts;
    all_contexts = p;
    return 0;
}
