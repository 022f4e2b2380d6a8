/*
 * RFCOMM connections: the process-wide count of open links and the peer of
 * each link.
 *
 * Every RFCOMM connection the terminal accepts or opens is recorded here with
 * its peer's address and counted until rfcomm_close closes it. The peer is kept
 * with the descriptor, so a layer that authenticates a link records that link's
 * own peer even when another thread accepts a second one meanwhile.
 *
 * Any thread may call these functions; the table and the count are guarded by
 * bt_connections_mutex, the count is read as an atomic.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <pthread.h>

extern pthread_mutex_t bt_connections_mutex;
/* Connections recorded and not yet closed through rfcomm_close. */
extern std::atomic<int> current_bt_conections;

/* Records a connected descriptor and its peer ("AA:BB:CC:DD:EE:FF", or null when
 * unknown) and counts it. 0; -1 for a negative descriptor. */
int rfcomm_record_connection(int fd, const char *peer);

/* Closes fd; when the close succeeds and fd was recorded, the connection is
 * forgotten and the count lowered. -1 does nothing. Returns 0. */
int rfcomm_close(int fd);

/* 1 while a connection is counted. */
int rfcomm_is_connected(void);

/* Copies the peer address of the connection on fd into out (size bytes with the
 * terminating zero): 0, or 1 when fd has no known peer or out is too small. */
int rfcomm_get_remote_bt_address(int fd, char *out, size_t size);
