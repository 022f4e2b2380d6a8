/*
 * The simulated device-event daemon (see sim_udev.h).
 */
#include "sim/sim_udev.h"

#include "platform/root.h"
#include "platform/udev_dev.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int sim_udev_send_raw(const std::string &bytes)
{
    sockaddr_un addr;
    socklen_t alen;
    if (vqx_abstract_address(UDEV_MONITOR_NAME, &addr, &alen) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // An abstract socket name is as long as alen says, so passing sizeof addr would name another
    // socket.
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&addr, alen);
    // close may change errno, and the caller needs the one sendto set.
    int err = errno;
    close(fd);
    errno = err;
    return n == (ssize_t)bytes.size() ? 0 : -1;
}

int sim_udev_send(const std::vector<std::string> &fields)
{
    std::string bytes;
    // {"A=1", "B=2"} becomes 8 bytes; an empty list still sends an empty datagram.
    for (const std::string &f : fields) {
        bytes += f;
        bytes.push_back('\0');
    }
    return sim_udev_send_raw(bytes);
}
