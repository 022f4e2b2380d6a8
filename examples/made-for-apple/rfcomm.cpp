/*
 * RFCOMM connections: count and peers (see rfcomm.h).
 */
#include "examples/made-for-apple/rfcomm.h"

#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

pthread_mutex_t bt_connections_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> current_bt_conections{0};

namespace {
/* Descriptor -> peer address text ("" when unknown); guarded by the mutex. */
std::map<int, std::string> &peers()
{
    static std::map<int, std::string> table;
    return table;
}
} // namespace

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
    if (::close(fd) != 0)
        return 0;
    pthread_mutex_lock(&bt_connections_mutex);
    if (peers().erase(fd) == 1 && current_bt_conections > 0)
        current_bt_conections--;
    pthread_mutex_unlock(&bt_connections_mutex);
    return 0;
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
    if (out && it != peers().end() && !it->second.empty() && it->second.size() < size) {
        memcpy(out, it->second.c_str(), it->second.size() + 1);
        result = 0;
    }
    pthread_mutex_unlock(&bt_connections_mutex);
    return result;
}
