/*
 * The simulated device-event daemon (see sim_udev.h).
 */
#include "sim/sim_udev.h"

#include "platform/root.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* The abstract name the device-event daemon writes to. */
const char MONITOR_NAME[] = "/org/kernel/udev/monitor";

} // namespace

int sim_udev_send_raw(const std::string &bytes)
{
    char name[sizeof(sockaddr_un::sun_path) - 1];
    if (vqx_abstract_name(MONITOR_NAME, name, sizeof name) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(name);
    memcpy(addr.sun_path + 1, name, len);
    socklen_t alen = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + len);
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&addr, alen);
    int err = errno;
    close(fd);
    errno = err;
    return n == (ssize_t)bytes.size() ? 0 : -1;
}

int sim_udev_send(const std::vector<std::string> &fields)
{
    std::string bytes;
    for (const std::string &f : fields) {
        bytes += f;
        bytes.push_back('\0');
    }
    return sim_udev_send_raw(bytes);
}
