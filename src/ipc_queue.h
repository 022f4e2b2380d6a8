/*
 * Local datagram queues: AF_UNIX datagram sockets bound to file-system paths,
 * used as message queues between this process and a helper process (the
 * Bluetooth pairing agent). One datagram is one message; no framing is added.
 * Paths are rooted through the root folder; a path is cut to 107 characters.
 * Descriptors are close-on-exec and non-blocking. Any thread.
 */
#pragma once

#include <cstddef>

/* Binds a new queue at path (a stale file there is removed first). The socket
 * descriptor, or a negative value. */
int ipc_queue_create(const char *path);
/* 1 when *fd was closed (it is then -1), else 0. */
int ipc_queue_close(int *fd);
/* 1 when the whole datagram of len bytes went to the queue bound at path. */
int ipc_queue_send(int fd, const void *data, size_t len, const char *path);
/* 1 when a datagram was received: at most *size bytes into buffer, *size set to
 * the bytes received and, when sender is given, the sender's path (without the
 * root) copied into it. 0 when nothing is waiting, on error, or for an empty
 * datagram. */
int ipc_queue_receive(int fd, void *buffer, size_t *size, char *sender, size_t senderlen);
