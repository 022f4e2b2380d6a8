/*
 * The client end of the simulator's control socket (see sim_control_client.h).
 */
#include "sim/sim_control_client.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Opens a stream connection to the control socket and exchanges lines over it. The caller owns the
// connected descriptor and must close it; each question blocks until its answer line ends or the
// socket fails.
int sim_control_connect(const std::string &root)
{
    const std::string path = root + SIM_CONTROL_SOCKET;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        // close may overwrite errno, so the cause of the failed connect is kept for the caller.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool sim_control_ask(int fd, const std::string &command, std::string *answer)
{
    std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size())
        return false;
    answer->clear();
    char c;
    // Reading single bytes leaves whatever follows the newline for the next call.
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n')
            return true;
        answer->push_back(c);
    }
    return false;
}
