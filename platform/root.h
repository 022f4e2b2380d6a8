/*
 * The root folder.
 *
 * Every absolute path the application uses -- its own files and folders, device
 * nodes, /proc and /sys files, the programs it runs and the path arguments it
 * passes to them -- goes through this module, which puts the folder named by the
 * environment variable VQX_ROOT in front of it. On the terminal VQX_ROOT is unset,
 * the prefix is empty and every path stays as it is; on a development machine the
 * application runs inside a simulated root folder.
 *
 * The application's own path buffers keep their limits for the path without the
 * root; the rooted path is built here in buffers of PATH_MAX bytes.
 *
 * Names in the abstract socket namespace are not paths, but they must not meet
 * between two roots either: under a root they get a suffix derived from it.
 *
 * Any thread may call these functions; VQX_ROOT is read at each call and must not
 * be changed while other threads run.
 */
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>

/* Writes the rooted form of path into out (outsize bytes with the NUL). Relative
 * paths are not changed. 0 on success; -1 with errno EINVAL (NULL arguments) or
 * ENAMETOOLONG (the result does not fit). */
int vqx_path(const char *path, char *out, size_t outsize);

/* The rooted form of path as a string ("" for NULL). */
std::string vqx_path(const char *path);

/* The path without the root when it lies inside the root, else path itself. */
const char *vqx_unrooted(const char *path);

/* The abstract socket name to use for name: name itself without a root, else name
 * followed by '.' and eight hex digits derived from the root. 0, or -1 with errno
 * EINVAL or ENAMETOOLONG. */
int vqx_abstract_name(const char *name, char *out, size_t outsize);

/* The local socket address of the abstract name for name (a leading NUL, then
 * vqx_abstract_name's result) and its length for bind or sendto. 0, or -1 with
 * errno EINVAL or ENAMETOOLONG. */
int vqx_abstract_address(const char *name, struct sockaddr_un *addr, socklen_t *length);

/* File-system calls on rooted paths. Files are opened close-on-exec. They return
 * what the system call returns and set errno as it does (ENAMETOOLONG when the
 * rooted path is too long). */
int vqx_open(const char *path, int flags, mode_t mode = 0);
FILE *vqx_fopen(const char *path, const char *mode);
int vqx_stat(const char *path, struct stat *st);
int vqx_lstat(const char *path, struct stat *st);
int vqx_access(const char *path, int how);
int vqx_unlink(const char *path);
int vqx_rename(const char *from, const char *to);
int vqx_mkdir(const char *path, mode_t mode);
int vqx_rmdir(const char *path);
DIR *vqx_opendir(const char *path);
int vqx_truncate(const char *path, off_t length);

/* Observing what is written to plain files, for a simulator whose devices are
 * plain files (the LED class tree): a stream vqx_fopen opens for writing on a
 * path inside a folder with an observer writes straight through to the real
 * file, and when the stream is closed (the bytes are in the file by then) the
 * observer is called on the closing thread with the unrooted path and every
 * byte written through that stream, in order. A file whose writer closed it
 * again before anyone looked is thus still seen, value by value. Nothing
 * else changes: the file reads back as written, and errors are the system's.
 * The terminal registers no observer. */
using VqxWriteObserver = std::function<void(const char *path, const std::string &written)>;

/* Sets the observer of the unrooted folder (e.g. "/sys/class/leds"), replacing
 * an earlier one; an empty observer removes it. Streams already open keep the
 * observer they were opened with. 0, or -1 with errno EINVAL. */
int vqx_observe_writes(const char *folder, VqxWriteObserver observer);
