/*
 * Child processes: every external program the system runs (device tools, standard
 * tools, daemons) is started here.
 *
 * A program is always run by its path with an explicit argument vector, through
 * posix_spawn (or fork and execv where a spawn cannot start it), never through a
 * shell, so no argument is ever parsed again.
 * Callers pass the program's own name as argv[0]:
 *     tavix_system("/sbin/tavix-net", "tavix-net", "--stop-wifi-if", "wifi.conf",
 *                  nullptr);
 * and test the raw wait status themselves (a program that exits with code 3 gives
 * 0x300; a program that cannot be executed gives 0x100, as if it exited with 1).
 *
 * Descriptors: every descriptor of the process is opened close-on-exec, so a
 * child inherits only its standard streams. A fork happens only under
 * tavix_system_mutex; code that must create a descriptor without the flag and set
 * it afterwards (accept on a listening socket) runs under the same mutex through
 * tavix_nofork, so no child can be forked between the two steps.
 *
 * The root folder (platform/root.h): when VQX_ROOT names a root, the program path
 * and every path argument are taken inside the root, so a program missing from the
 * root fails (status 0x100) and never runs the machine's own. A path argument is
 * any argument after argv[0] that starts with '/'; such arguments are rooted, all
 * others pass unchanged. A path that already lies inside the root is not rooted
 * twice. A program run under a root that takes absolute names which are not files
 * (object paths of a bus, for instance) gets them rooted too; such programs are
 * stand-ins under the root and strip $VQX_ROOT themselves. Without a root nothing
 * is changed.
 *
 * Any thread may start children; tavix_system_mutex is never held while waiting
 * for one, so several children run and are waited for at once.
 */
#pragma once

#include <cstdio>
#include <pthread.h>

/* Held around every fork, every change of the table of pipe streams and every
 * function run through tavix_nofork. */
extern pthread_mutex_t tavix_system_mutex;

/* Runs path with argv (null-terminated, argv[0] the program's name) and waits for
 * it. The raw wait status; -1 when fork or the wait fails or a rooted path does
 * not fit. */
int tavix_system_argv(const char *path, char *const argv[]);

/* tavix_system_argv for callers to whom exit code 1 means something: a program
 * that cannot be executed gives -1 (as a failed fork or wait does), never the
 * status of exit 1. The child reports a failed execv through a close-on-exec
 * pipe before it exits. */
int tavix_system_checked(const char *path, char *const argv[]);

/* tavix_system_argv with the arguments given one by one, argv[0] first, ended by
 * a null pointer. At most 19 arguments: more give -1 and start nothing. */
int tavix_system(const char *path, ...) __attribute__((sentinel));

/* Starts path with argv connected to a pipe: mode with 'w' gives a stream that
 * feeds the child's standard input, else mode with 'r' one that reads its standard
 * output ('w' wins when both are given). The child's standard error is the
 * caller's. Null on failure (bad mode, no pipe, no fork). Close with tavix_pclose. */
FILE *tavix_popen_argv(const char *mode, const char *path, char *const argv[]);

/* tavix_popen_argv with the arguments one by one, ended by a null pointer; null
 * with more than 19 arguments. */
FILE *tavix_popen2(const char *mode, const char *path, ...) __attribute__((sentinel));

/* tavix_popen2 with mode "r". */
FILE *tavix_popen(const char *path, ...) __attribute__((sentinel));

/* Closes a stream of the pipe functions and waits for its child. The raw wait
 * status; -1 when the stream did not come from the pipe functions (or was closed
 * already) or the wait fails. */
int tavix_pclose(FILE *stream);

/* fn(data) run while tavix_system_mutex is held, so that no child is forked while
 * it runs; returns fn's result, null when fn is null. fn must not start children. */
void *tavix_nofork(void *(*fn)(void *), void *data);
