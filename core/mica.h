/*
 * Client of the local message bus.
 *
 * A client is one connection to the bus server (core/mica_server.h) with a
 * receive thread of its own. For each registered channel it either calls the
 * channel's callback on that thread or keeps the messages in a receive queue,
 * from which any thread takes them with mica_receive, mica_poll and mica_flush.
 * It can also watch one more descriptor in the same poll loop and call a
 * callback on the receive thread whenever that descriptor reports an event.
 *
 * The application's main code shares one client (mica_singleton); each transport
 * worker makes its own (mica_new), so that all its handlers run on one thread.
 *
 * Any thread may call the operations; each takes the client's error-checking
 * mutex. Callbacks run on the receive thread without it, so they may call any
 * operation of the same client -- except mica_register, whose acknowledgement is
 * taken by that very thread, and mica_delete.
 *
 * Channel 0 is never used. Payloads are byte buffers (core/mbuf.h); a callback's
 * payload belongs to the receive thread and is valid only during the call.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <poll.h>

#include "core/mbuf.h"
#include "core/mstr.h"

#define MICA_MAGIC 0x6D696361u

struct mica;

typedef void (*mica_callback)(mica *client, uint32_t channel, mbuf *payload, void *data);
typedef void (*mica_monitor_callback)(mica *client, struct pollfd fd, void *data);

/* How long mica_new waits for the server to accept its code, in ms. */
extern std::atomic<int> mica_auth_timeout_ms;

/* For tests: called by a new client's receive thread as it begins, before it
 * serves anything (as a busy machine may leave a new thread unrun). Unset in
 * the product. */
extern std::atomic<void (*)(void)> mica_client_thread_begins;

/* Connects to the 13-character bus address name; the new client, or NULL. */
mica *mica_new(mstr *name);

/* The application's shared client, made on the first call (which must come
 * before other threads use the bus) with a listener of the process-wide server;
 * NULL on failure, and the next call tries again. */
mica *mica_singleton(void);

/* Stops the receive thread, frees everything and closes the connection; *client
 * becomes NULL. 0, or -1 for a bad client (or a call from its own thread). */
int mica_delete(mica **client);

/* Registers the channel; once the server has acknowledged it, every message on
 * it goes to callback(client, channel, payload, data) or, without a callback,
 * into the receive queue. 0, or -1: channel 0, bad client, channel already
 * registered here, or no acknowledgement within 1000 ms. */
int mica_register(mica *client, uint32_t channel, mica_callback callback, void *data);

/* Ends the registration and discards the queued messages of the channel. The
 * result of sending the request, or -1 when the channel was not registered (its
 * queued messages are discarded all the same), is 0 or the client is bad. */
int mica_unregister(mica *client, uint32_t channel);

/* Sends a data message on the channel (payload NULL: empty). 0 or -1. */
int mica_send(mica *client, uint32_t channel, mbuf *payload);

/* Takes the oldest queued message of the channel (0: of any channel), waiting up
 * to timeout_ms: its payload is copied into out and its channel stored in
 * *out_channel (either may be NULL). 0, or -1 on timeout, a bad client, or an out
 * buffer that is invalid or cannot hold the payload (the message then stays). */
int mica_receive(mica *client, uint32_t channel, mbuf *out, uint32_t *out_channel,
                 int timeout_ms);

/* Waits up to timeout_ms until a message of the channel (0: any) is queued.
 * The number queued (0 at timeout), or -1 for a bad client. Nothing is taken. */
int mica_poll(mica *client, uint32_t channel, int timeout_ms);

/* Discards the queued messages of the channel (0: all). The number discarded, or
 * -1 for a bad client. */
int mica_flush(mica *client, uint32_t channel);

/* Watches fd (for POLLIN | POLLPRI | POLLRDHUP) in place of any descriptor
 * watched before; callback runs on every pass in which fd reports an event, so it
 * must consume it or change the watching. While a descriptor is watched, a pass
 * dispatches at most one message, so its events wait for no more than the
 * callback of the message being handled, however many messages follow. 0, or -1
 * (fd negative, no callback, bad client: nothing changes). */
int mica_monitor(mica *client, int fd, mica_monitor_callback callback, void *data);

/* The events asked for on the watched descriptor from now on, until the next
 * mica_monitor (which asks for the default ones again). Hang-up and errors are
 * always reported, so events 0 watches for those alone: an owner that wants the
 * descriptor's data left where it is, for a while, is not called on every pass
 * while it stays readable. 0, or -1 for a bad client. */
int mica_monitor_events(mica *client, short events);

/* Stop watching (the descriptor argument is not looked at). 0, or -1. */
int mica_unmonitor(mica *client, int fd);
int mica_clear_monitors(mica *client);
