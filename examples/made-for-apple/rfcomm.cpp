/*
 * RFCOMM connections (see rfcomm.h).
 */
#include "examples/made-for-apple/rfcomm.h"

#include "core/tavix-system.h"
#include "platform/bt_socket.h"
#include "platform/root.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

// Opens, accepts and closes RFCOMM sockets and keeps a table of live connections with their peer
// addresses. Accepted and connected descriptors both pass through rfcomm_record_connection, which
// adds the table entry and raises the counter; rfcomm_close undoes both. The mutex guards the
// table and the counter's updates, while the counter and the two security levels are atomics, so
// they can be read without it. Listening sockets are not recorded and are closed through
// rfcomm_stop_listen instead.
pthread_mutex_t bt_connections_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> current_bt_conections{0};
std::atomic<int> bt_listen_security{3};
std::atomic<int> bt_connect_security{-1};
const char bt_connect_file_name[] = "/home/zazu-zavu/bt-connected";

namespace {
/* Descriptor -> peer address text ("" when unknown); guarded by the mutex. */
std::map<int, std::string> &peers()
{
    static std::map<int, std::string> table;
    return table;
}

void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void print_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

void apply_security(int fd, int level)
{
    // A level of -1 leaves the socket's security as the system set it; this is the initial setting
    // for outgoing connections.
    if (level != -1)
        bt_set_security(fd, level);
}

// Carries the arguments and the result through the single void pointer that the callback receives.
struct AcceptCall {
    int listen_fd;
    bdaddr_t peer;
    int result;
};

/* Accept and close-on-exec in one step that no fork can split. */
void *accept_cloexec(void *data)
{
    auto *call = static_cast<AcceptCall *>(data);
    call->result = bt_accept(call->listen_fd, &call->peer);
    if (call->result >= 0)
        fcntl(call->result, F_SETFD, FD_CLOEXEC);
    return nullptr;
}

/* The next waiting connection, not yet recorded; -1 when none. */
int accept_one(int listen_fd, bdaddr_t *peer)
{
    AcceptCall call{listen_fd, {}, -1};
    tavix_nofork(accept_cloexec, &call);
    *peer = call.peer;
    return call.result;
}

int record(int fd, const bdaddr_t *peer)
{
    // An address such as 00:11:22:33:44:55 takes 17 characters and a terminating zero, so 20 bytes
    // are enough.
    char text[20] = "";
    ba2str(peer, text);
    return rfcomm_record_connection(fd, text);
}

bool listed(const bdaddr_t *peer, const uint8_t *addresses, int count)
{
    // The list is packed, 6 bytes per address with no separators: entry 2 starts at byte 12. The
    // bytes must be in the order bdaddr_t stores them, since they are compared raw.
    for (int i = 0; i < count; i++)
        if (memcmp(peer, addresses + 6 * i, 6) == 0)
            return true;
    return false;
}
} // namespace

int rfcomm_listen(int channel)
{
    struct stat st;
    if (vqx_stat(bt_connect_file_name, &st) == 0)
        vqx_unlink(bt_connect_file_name);
    int fd = bt_rfcomm_socket();
    if (fd < 0) {
        print_error("Error creating rfcomm socket. Error %i\n", errno);
        return -1;
    }
    // Without O_NONBLOCK the accept loop in rfcomm_accept_from would block once no connection is
    // waiting, instead of returning -1.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    apply_security(fd, bt_listen_security);
    bdaddr_t any{};
    if (bt_bind(fd, &any, (uint8_t)channel) != 0) {
        print_error("Error: Bind on rfcomm socket failed. Error %i\n", errno);
        close(fd);
        return -1;
    }
    if (bt_listen(fd, 1) != 0) {
        print_error("Error: Failed to listen on rfcomm socket. Errro %i\n", errno);
        close(fd);
        return -1;
    }
    return fd;
}

int rfcomm_accept(int listen_fd)
{
    return rfcomm_accept_from(listen_fd, nullptr, 0);
}

int rfcomm_accept_from(int listen_fd, const uint8_t *addresses, int count)
{
    // Peers outside the list are closed and the next waiting connection is tried, so one call can
    // turn away several. They are closed directly because they were never recorded. A null or
    // empty list admits every peer.
    for (;;) {
        bdaddr_t peer{};
        int fd = accept_one(listen_fd, &peer);
        if (fd < 0)
            return -1;
        if (addresses == nullptr || count < 1 || listed(&peer, addresses, count)) {
            record(fd, &peer);
            return fd;
        }
        close(fd);
    }
}

int rfcomm_connect(int *out, int channel, const char *address)
{
    const char *shown = address ? address : "";
    int fd = bt_rfcomm_socket();
    if (fd < 0) {
        // Saved first, because printing may change errno.
        int error = errno;
        print_error("Error: Failed to allocate BT socket channel %i, address %s. Error %i\n",
                    channel, shown, error);
        return error;
    }
    apply_security(fd, bt_connect_security);
    bdaddr_t peer{};
    if (address == nullptr || str2ba(address, &peer) != 0 ||
        bt_connect(fd, &peer, (uint8_t)channel) != 0) {
        // A null address stops the condition before any call that could set errno, so EINVAL is
        // supplied here.
        int error = address == nullptr ? EINVAL : errno;
        print_error("Error: Failed to connect to channel %i at address %s. Error %i\n", channel,
                    shown, error);
        close(fd);
        return error;
    }
    record(fd, &peer);
    if (out)
        *out = fd;
    return 0;
}

int rfcomm_record_connection(int fd, const char *peer)
{
    if (fd < 0)
        return -1;
    pthread_mutex_lock(&bt_connections_mutex);
    peers()[fd] = peer ? peer : "";
    current_bt_conections++;
    pthread_mutex_unlock(&bt_connections_mutex);
    return 0;
}

int rfcomm_close(int fd)
{
    if (fd == -1)
        return 0;
    /* Closed under the lock: the number cannot be handed out again and recorded
     * by another thread before this one forgets it. */
    pthread_mutex_lock(&bt_connections_mutex);
    // The counter drops only for a descriptor that was in the table, so closing an unrecorded one
    // leaves it unchanged.
    if (::close(fd) == 0 && peers().erase(fd) == 1 && current_bt_conections > 0)
        current_bt_conections--;
    pthread_mutex_unlock(&bt_connections_mutex);
    return 0;
}

void rfcomm_stop_listen(int fd)
{
    if (fd != -1)
        close(fd);
}

int rfcomm_is_connected(void)
{
    return current_bt_conections.load() != 0 ? 1 : 0;
}

int rfcomm_get_remote_bt_address(int fd, char *out, size_t size)
{
    int result = 1;
    pthread_mutex_lock(&bt_connections_mutex);
    auto it = peers().find(fd);
    // The strict comparison leaves room for the terminating zero: a 17-character address needs a
    // size of at least 18. Otherwise out is left untouched and the result is 1.
    if (out && it != peers().end() && !it->second.empty() && it->second.size() < size) {
        memcpy(out, it->second.c_str(), it->second.size() + 1);
        result = 0;
    }
    pthread_mutex_unlock(&bt_connections_mutex);
    return result;
}

int rfcomm_set_listen_security(int level)
{
    // Levels of 4 and above are ignored, though the argument is still returned. A new level
    // applies from the next rfcomm_listen; sockets already listening keep theirs.
    if (level < 4)
        bt_listen_security = level;
    return level;
}

int rfcomm_set_connect_security(int level)
{
    if (level < 4)
        bt_connect_security = level;
    return level;
}
