/*
 * The iAP daemon: the thread that owns the accessory side of Bluetooth links to
 * iOS devices.
 *
 * It listens on RFCOMM channel 14 (and, when allowed, connects out to the last
 * device that authenticated), runs iAP2 (version 2) or iAP1 over the link with
 * the authentication co-processor, and bridges the External Accessory
 * session's data to one local stream client through the socket
 * "/tmp/iap_sock" (under the root), which exists only while a session is up.
 * The Bluetooth worker takes that socket like any host connection through
 * iap_get_connect. An iAP2 link whose device answers in iAP1 goes on as iAP1;
 * the next link starts in the thread's version again.
 *
 * In iAP2 the thread feeds the link layer every byte read from the device,
 * sends what it queues, and keeps its one timer: the descriptor wait ends at
 * the timer's deadline, which fires once less than 1 ms is left. A failed send
 * to the device or a packet that used up its retransmissions ends the link.
 *
 * Every wait of the thread (the descriptor wait, packet reads, identification)
 * looks at the stop request at least every 0.5 s, so iap_stop_session returns
 * within about a second from any state. While a link exists the listening
 * socket is not watched, so a second phone waiting on channel 14 never takes
 * the link's passes. Client data is read only while the session can send it
 * now, and device data the client does not take at once waits for the next
 * pass. The client end handed out by iap_get_connect belongs to the caller.
 *
 * The thread is started by iap_init (or on demand by iap_get_connect, which
 * backs off while the thread keeps ending at start) and stopped by
 * iap_stop_session; both from the Bluetooth worker's thread. The settings are
 * single words or locked.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#define IAP_SOCKET_NAME "/tmp/iap_sock"
#define IAP_RFCOMM_CHANNEL 14
#define IAP_DAEMON_WAIT_MS 500
/* Identification runs at most so often on a new link. */
#define IAP_IDENTIFY_ATTEMPTS 5

extern std::atomic<int> iap_version;
extern std::atomic<uint8_t> kill_thread;
extern std::atomic<uint8_t> daemon_running;
extern std::atomic<int> active_connect_status;
/* 1 while a request to forget a device waits for the thread's next idle wait. */
extern std::atomic<uint8_t> remove_iap_pair_file_flag;

/* Starts the thread when the co-processor is there and it is not running: 0, or
 * -1 when it cannot be started. */
int iap_init(void);
int iap_start_daemon(void);
/* Ends the thread and removes the local socket; the client end handed out
 * stays the caller's. */
void iap_stop_session(void);
/* A client end connected to the session's local socket, or -1 (no co-processor,
 * no thread and none may start yet, no session up). */
int iap_get_connect(void);
void iap_set_active_connect(int on);
/* The device of a bus device path (".../dev_AA_BB_CC_DD_EE_FF") is no longer
 * paired: its connection file goes at the thread's next idle wait. */
void iap_remove_pair(const char *device_path);
void iap_set_version(int version);
int iap_set_protocol_string(const char *text);
int iapd_set_bundle_seed_id(const char *text);

/* The adapter's own address from "hcitool dev", in text order: 0, or -1
 * when no hci0 line gives one. */
int iap_get_our_bt_address(uint8_t out[6]);

/* The thread's body. */
void *iap_daemon_run(void *unused);
