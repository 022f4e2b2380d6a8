/*
 * Child processes (see tavix-system.h): fork and execv under one mutex, raw wait
 * statuses, pipe streams remembered with their child's pid until closed.
 *
 * A child is started with posix_spawn where it can be: the child does nothing
 * but redirect one descriptor and exec, and a spawn does not copy the caller's
 * address space, which a fork of a large process with many threads does at a
 * cost of milliseconds. A program the spawn cannot start is run again through
 * fork, whose child exits with 1 when the exec fails, so the caller sees the
 * same statuses either way.
 */
#include "core/tavix-system.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/mbuf.h"
#include "platform/root.h"

pthread_mutex_t tavix_system_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

/* One open pipe stream and the child at its other end. */
struct child_info {
    FILE *stream;
    int32_t pid;
};

mbuf child_info_mbuf = {MBUF_HEAP, sizeof(child_info), 0, 0, nullptr};

/* Arguments given one by one fill 20 slots: at most 19 strings and the null. */
constexpr int kArgSlots = 20;

/* Collects arguments up to and including the terminating null; false when the
 * list did not end within kArgSlots. */
bool collect_args(va_list ap, char *argv[kArgSlots])
{
    for (int i = 0; i < kArgSlots; i++) {
        argv[i] = va_arg(ap, char *);
        if (argv[i] == nullptr)
            return true;
    }
    return false;
}

/* An absolute path taken inside the root, unless it is there already. */
std::string rooted(const char *path)
{
    if (path[0] != '/' || vqx_unrooted(path) != path)
        return path;
    return vqx_path(path);
}

/* The program path and argument vector as they are executed: rooted and built
 * before the fork, so the child only calls execv. */
struct Command {
    std::string path;
    std::vector<std::string> args;
    std::vector<char *> argv;

    int build(const char *program, char *const in[])
    {
        if (program == nullptr || in == nullptr)
            return -1;
        try {
            path = rooted(program);
            for (size_t i = 0; in[i] != nullptr; i++)
                args.push_back(i == 0 ? std::string(in[i]) : rooted(in[i]));
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
        } catch (const std::bad_alloc &) {
            return -1;
        }
        return 0;
    }
};

/* Spawns the program under the mutex, the descriptor fd made target in the
 * child when fd >= 0 (every other descriptor is close-on-exec): its pid, or -1
 * when it was not started. A descriptor that is its own target is left to the
 * fork path, which clears its close-on-exec flag itself. */
pid_t locked_spawn(const Command &cmd, int fd, int target)
{
    if (fd >= 0 && fd == target)
        return -1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    pid_t pid = -1;
    if (fd < 0 || posix_spawn_file_actions_adddup2(&actions, fd, target) == 0) {
        pthread_mutex_lock(&tavix_system_mutex);
        if (posix_spawn(&pid, cmd.path.c_str(), &actions, nullptr, cmd.argv.data(), environ) != 0)
            pid = -1;
        pthread_mutex_unlock(&tavix_system_mutex);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t locked_fork(void)
{
    pthread_mutex_lock(&tavix_system_mutex);
    pid_t pid = fork();
    pthread_mutex_unlock(&tavix_system_mutex);
    return pid;
}

/* The raw wait status of pid, -1 when the wait fails. */
int wait_child(pid_t pid)
{
    int status = -1;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? status : -1;
}

/* In the child of a pipe function: makes fd the descriptor target, inherited by
 * the program, and drops the pipe's own descriptors. Async-signal-safe calls only. */
void child_redirect(int fd, int target, const int pipefd[2])
{
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
    for (int i = 0; i < 2; i++)
        if (pipefd[i] != target)
            close(pipefd[i]);
}

/* Index of stream's record in child_info_mbuf, -1 when absent. Under the mutex. */
int find_child(FILE *stream)
{
    int64_t n = mbuf_size(&child_info_mbuf);
    for (int64_t i = 0; i < n; i++) {
        child_info *ci = (child_info *)mbuf_access(&child_info_mbuf, (uint32_t)i);
        if ((uintptr_t)ci->stream == (uintptr_t)stream)
            return (int)i;
    }
    return -1;
}

} // namespace

int tavix_system_argv(const char *path, char *const argv[])
{
    Command cmd;
    if (cmd.build(path, argv) != 0)
        return -1;
    pid_t pid = locked_spawn(cmd, -1, -1);
    if (pid > 0)
        return wait_child(pid);
    pid = locked_fork();
    if (pid < 0) {
        printf("Call to fork failed in %s, error %i\n", "tavix_system_argv", errno);
        fflush(stdout);
        return -1;
    }
    if (pid == 0) {
        execv(cmd.path.c_str(), cmd.argv.data());
        _exit(1);
    }
    return wait_child(pid);
}

int tavix_system_checked(const char *path, char *const argv[])
{
    Command cmd;
    if (cmd.build(path, argv) != 0)
        return -1;
    pid_t spawned = locked_spawn(cmd, -1, -1);
    if (spawned > 0)
        return wait_child(spawned);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = locked_fork();
    if (pid < 0) {
        printf("Call to fork failed in %s, error %i\n", "tavix_system_checked", errno);
        fflush(stdout);
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        execv(cmd.path.c_str(), cmd.argv.data());
        int err = errno;
        ssize_t n = write(report[1], &err, sizeof err);
        (void)n;
        _exit(1);
    }
    close(report[1]);
    /* The pipe's write end closes at a successful exec: no bytes, end of file. */
    int err = 0;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    int status = wait_child(pid);
    return n > 0 ? -1 : status;
}

int tavix_system(const char *path, ...)
{
    char *argv[kArgSlots];
    va_list ap;
    va_start(ap, path);
    bool ended = collect_args(ap, argv);
    va_end(ap);
    return ended ? tavix_system_argv(path, argv) : -1;
}

FILE *tavix_popen_argv(const char *mode, const char *path, char *const argv[])
{
    if (mode == nullptr)
        return nullptr;
    bool writing = strchr(mode, 'w') != nullptr;
    if (!writing && strchr(mode, 'r') == nullptr)
        return nullptr;
    Command cmd;
    if (cmd.build(path, argv) != 0)
        return nullptr;
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0)
        return nullptr;
    /* the child's end and the caller's end of the pipe */
    int theirs = writing ? fd[0] : fd[1];
    int ours = writing ? fd[1] : fd[0];

    pid_t pid = locked_spawn(cmd, theirs, writing ? 0 : 1);
    if (pid < 0)
        pid = locked_fork();
    if (pid < 0) {
        printf("Call to fork failed, error %i\n", errno);
        fflush(stdout);
        close(fd[0]);
        close(fd[1]);
        return nullptr;
    }
    if (pid == 0) {
        child_redirect(theirs, writing ? 0 : 1, fd);
        execv(cmd.path.c_str(), cmd.argv.data());
        _exit(1);
    }
    close(theirs);
    FILE *stream = fdopen(ours, writing ? "w" : "r");
    if (stream == nullptr) {
        close(ours);
        wait_child(pid);
        return nullptr;
    }
    child_info ci = {stream, (int32_t)pid};
    pthread_mutex_lock(&tavix_system_mutex);
    int rc = mbuf_push_back(&child_info_mbuf, mk_mref(&ci, sizeof ci));
    pthread_mutex_unlock(&tavix_system_mutex);
    if (rc != 0) {
        fclose(stream);
        wait_child(pid);
        return nullptr;
    }
    return stream;
}

FILE *tavix_popen2(const char *mode, const char *path, ...)
{
    char *argv[kArgSlots];
    va_list ap;
    va_start(ap, path);
    bool ended = collect_args(ap, argv);
    va_end(ap);
    return ended ? tavix_popen_argv(mode, path, argv) : nullptr;
}

FILE *tavix_popen(const char *path, ...)
{
    char *argv[kArgSlots];
    va_list ap;
    va_start(ap, path);
    bool ended = collect_args(ap, argv);
    va_end(ap);
    return ended ? tavix_popen_argv("r", path, argv) : nullptr;
}

int tavix_pclose(FILE *stream)
{
    pthread_mutex_lock(&tavix_system_mutex);
    int i = find_child(stream);
    if (i < 0) {
        pthread_mutex_unlock(&tavix_system_mutex);
        printf("Error: tavix_pclose() called for invalid pointer 0x%p\n", (void *)stream);
        fflush(stdout);
        return -1;
    }
    child_info ci = *(child_info *)mbuf_access(&child_info_mbuf, (uint32_t)i);
    mbuf_erase(&child_info_mbuf, (uint32_t)i, (uint32_t)i + 1);
    pthread_mutex_unlock(&tavix_system_mutex);

    if (ci.stream != nullptr)
        fclose(ci.stream);
    else
        printf("Error: tavix_pclose() found NULL pointer %d\n", ci.pid);
    if (ci.pid <= 0) {
        printf("Error: tavix_pclose() found invalid pid %d\n", ci.pid);
        fflush(stdout);
        return -1;
    }
    fflush(stdout);
    return wait_child(ci.pid);
}

void *tavix_nofork(void *(*fn)(void *), void *data)
{
    if (fn == nullptr)
        return nullptr;
    pthread_mutex_lock(&tavix_system_mutex);
    void *r = fn(data);
    pthread_mutex_unlock(&tavix_system_mutex);
    return r;
}
