/*
 * Local datagram queues (see ipc_queue.h).
 */
#include "src/ipc_queue.h"

#include "platform/root.h"
#include "src/logging.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Opens, closes, writes and reads datagram sockets named by file-system paths. Sending and
// receiving retry when a signal interrupts them but never wait, so a caller has to poll. Creating
// and sending turn the path into a rooted address in the same way, and receiving strips the root
// again, so callers see unrooted paths.
constexpr size_t kMaxQueuePath = 107;

/* The socket address of a queue path: the path cut to 107 characters, then
 * rooted. false when the rooted path does not fit the address. */
bool queue_address(const char *path, sockaddr_un *addr)
{
    if (path == nullptr)
        return false;
    char cut[kMaxQueuePath + 1];
    snprintf(cut, sizeof cut, "%s", path);
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Rooting can lengthen the path, so even one of 107 characters or fewer may be refused here.
    return vqx_path(cut, addr->sun_path, sizeof addr->sun_path) == 0;
}

} // namespace

int ipc_queue_create(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_printf("ipc_queue_create(): Couldn't open socket.\n");
        return fd;
    }
    sockaddr_un addr;
    if (!queue_address(path, &addr)) {
        log_printf("ipc_queue_create(): Couldn't bind to \"%s\"\n", path ? path : "(null)");
        close(fd);
        return -1;
    }
    // The address is already rooted, hence plain unlink; a file left at the path would make bind
    // fail.
    unlink(addr.sun_path);
    // Two bytes for the address family plus the path without its terminator.
    socklen_t addrlen = (socklen_t)(strlen(addr.sun_path) + 2);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), addrlen) != 0) {
        log_printf("ipc_queue_create(): Couldn't bind to \"%s\"\n", path);
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        log_printf("ipc_queue_create(): Couldn't set O_NONBLOCK on socket.\n");
        close(fd);
        return -1;
    }
    return fd;
}

// When close fails, *fd keeps its value and the result is 0.
int ipc_queue_close(int *fd)
{
    if (fd == nullptr || *fd < 0 || close(*fd) != 0)
        return 0;
    *fd = -1;
    return 1;
}

int ipc_queue_send(int fd, const void *data, size_t len, const char *path)
{
    sockaddr_un addr;
    if (fd < 0 || (data == nullptr && len > 0) || !queue_address(path, &addr))
        return 0;
    ssize_t sent;
    do {
        sent = sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                      sizeof addr);
    } while (sent < 0 && errno == EINTR);
    // A full receiver queue gives 0 at once. An empty message counts as sent, though
    // ipc_queue_receive reports it as 0.
    return sent >= 0 && (size_t)sent == len ? 1 : 0;
}

int ipc_queue_receive(int fd, void *buffer, size_t *size, char *sender, size_t senderlen)
{
    if (fd < 0 || buffer == nullptr || size == nullptr)
        return 0;
    sockaddr_un from;
    memset(&from, 0, sizeof from);
    socklen_t fromlen = sizeof from;
    ssize_t got;
    do {
        // *size is the capacity going in and the length coming out, so reset it before each call;
        // a longer datagram loses its tail.
        got = recvfrom(fd, buffer, *size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                       &fromlen);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return 0;
    *size = (size_t)got;
    if (sender != nullptr && senderlen > 0) {
        memset(sender, 0, senderlen);
        size_t addrlen = fromlen < sizeof from ? fromlen : sizeof from;
        if (addrlen > offsetof(sockaddr_un, sun_path)) {
            // One spare zero byte ends a path that fills sun_path completely.
            char bound[sizeof from.sun_path + 1] = {};
            memcpy(bound, from.sun_path, addrlen - offsetof(sockaddr_un, sun_path));
            strncpy(sender, vqx_unrooted(bound), senderlen - 1);
        }
    }
    return 1;
}
