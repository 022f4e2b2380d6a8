/*
 * RFCOMM connections: listening, accepting, connecting, the security level of
 * each, the process-wide count of open links and the peer of each link.
 *
 * Sockets are made through the Bluetooth seam (platform/bt_socket.h). Every
 * RFCOMM connection the terminal accepts or opens is recorded here with its
 * peer's address and counted until rfcomm_close closes it. The peer is kept
 * with the descriptor, so a layer that authenticates a link reads that link's
 * own peer even when another thread accepts or connects a second one meanwhile.
 * Accepting runs through tavix_nofork, so no child inherits a connection.
 *
 * Any thread may call these functions; the table and the count are guarded by
 * bt_connections_mutex, the count is read as an atomic. The security levels are
 * single words.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

extern pthread_mutex_t bt_connections_mutex;
/* Connections recorded and not yet closed through rfcomm_close. */
extern std::atomic<int> current_bt_conections;
/* Security levels (0 to 3: SDP only, low, medium, high; -1 none set) for
 * listening sockets and for outgoing connections. */
extern std::atomic<int> bt_listen_security;
extern std::atomic<int> bt_connect_security;
/* Removed whenever listening starts. */
extern const char bt_connect_file_name[];

/* A non-blocking listening socket on channel (backlog 1), or -1. */
int rfcomm_listen(int channel);

/* The next waiting connection, recorded and counted; -1 at once when none is
 * waiting. */
int rfcomm_accept(int listen_fd);

/* As rfcomm_accept, keeping only a connection whose peer is one of count packed
 * 6-byte addresses (bdaddr_t order); others are closed and never counted. Any
 * peer when addresses is null or count below 1. */
int rfcomm_accept_from(int listen_fd, const uint8_t *addresses, int count);

/* Connects to channel at address ("AA:BB:CC:DD:EE:FF"): 0 with the descriptor in
 * *out, recorded with that address as its peer; else the error number and *out
 * untouched. */
int rfcomm_connect(int *out, int channel, const char *address);

/* Records a connected descriptor and its peer ("AA:BB:CC:DD:EE:FF", or null when
 * unknown) and counts it. 0; -1 for a negative descriptor. */
int rfcomm_record_connection(int fd, const char *peer);

/* Closes fd; when the close succeeds and fd was recorded, the connection is
 * forgotten and the count lowered. -1 does nothing. Returns 0. */
int rfcomm_close(int fd);

/* Closes a listening socket (-1 does nothing). */
void rfcomm_stop_listen(int fd);

/* 1 while a connection is counted. */
int rfcomm_is_connected(void);

/* Copies the peer address of the connection on fd into out (size bytes with the
 * terminating zero): 0, or 1 when fd has no known peer or out is too small. */
int rfcomm_get_remote_bt_address(int fd, char *out, size_t size);

/* Store a level below 4 (others are ignored); return the level given. */
int rfcomm_set_listen_security(int level);
int rfcomm_set_connect_security(int level);
