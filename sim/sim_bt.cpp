/*
 * The stand-in Bluetooth adapter (see sim_bt.h).
 */
#include "sim/sim_bt.h"

#include "platform/root.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char peers_folder[] = "/sim/bt/peers";

/* Makes every missing folder of the unrooted path. */
void make_folders(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        vqx_mkdir(path.substr(0, at).c_str(), 0755);
    vqx_mkdir(path.c_str(), 0755);
}

/* The socket address of the unrooted path; false (errno ENAMETOOLONG, reason
 * printed) when the rooted path does not fit. */
bool socket_address(const std::string &path, sockaddr_un *sa)
{
    std::string rooted = vqx_path(path.c_str());
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (rooted.empty() || rooted.size() >= sizeof sa->sun_path) {
        printf("BT stand-in: socket path too long for the root: %s\n", rooted.c_str());
        fflush(stdout);
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(sa->sun_path, rooted.c_str(), rooted.size() + 1);
    return true;
}

std::string channel_name(int channel, const char *device)
{
    if (device == nullptr)
        return "/host/rfcomm-" + std::to_string(channel);
    return std::string("/sim/bt/devices/") + device + "/rfcomm-" + std::to_string(channel);
}

std::string folder_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

/* The address at the start of a bound peer's file name; all zero when the peer
 * is unbound or its name holds none. */
void peer_of(const sockaddr_un &sa, socklen_t length, bdaddr_t *peer)
{
    memset(peer, 0, sizeof *peer);
    if (length <= offsetof(sockaddr_un, sun_path) || sa.sun_path[0] == '\0')
        return;
    std::string path(sa.sun_path, strnlen(sa.sun_path, sizeof sa.sun_path));
    std::string name = path.substr(path.rfind('/') + 1).substr(0, 17);
    if (name.size() == 17 && bachk(name.c_str()) == 0)
        str2ba(name.c_str(), peer);
}

} // namespace

int SimBluetooth::socket()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        levels_.erase(fd);
        bound_.erase(fd);
    }
    return fd;
}

int SimBluetooth::set_security(int fd, int level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    levels_[fd] = level;
    return 0;
}

int SimBluetooth::level_of(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = levels_.find(fd);
    int level = it == levels_.end() ? -1 : it->second;
    levels_.erase(fd);
    return level;
}

int SimBluetooth::bind(int fd, const bdaddr_t *, uint8_t channel)
{
    /* The socket is bound under a hidden name beside the channel's: the
     * channel's file appears only once the socket listens, so that a peer
     * that sees the file can connect. */
    std::string path = channel_name(channel, nullptr);
    std::string hidden = folder_of(path) + "/." + path.substr(path.rfind('/') + 1);
    sockaddr_un sa, final_sa;
    if (!socket_address(hidden, &sa) || !socket_address(path, &final_sa))
        return -1;
    make_folders(folder_of(path));
    unlink(final_sa.sun_path);
    unlink(sa.sun_path);
    if (::bind(fd, (sockaddr *)&sa, sizeof sa) != 0)
        return -1;
    int level = level_of(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    bound_[fd] = {sa.sun_path, final_sa.sun_path};
    log_.push_back("listen " + std::to_string(channel) + " level " + std::to_string(level));
    return 0;
}

int SimBluetooth::listen(int fd, int backlog)
{
    if (::listen(fd, backlog) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bound_.find(fd);
    if (it == bound_.end())
        return 0;
    const auto [hidden, own] = it->second;
    bound_.erase(it);
    channels_[own] = hidden;
    return powered_ ? rename(hidden.c_str(), own.c_str()) : 0;
}

int SimBluetooth::accept(int fd, bdaddr_t *peer)
{
    sockaddr_un sa{};
    socklen_t length = sizeof sa;
    int conn = ::accept(fd, (sockaddr *)&sa, &length);
    if (conn < 0)
        return conn;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!powered_) { /* came before the adapter went off: dropped */
        close(conn);
        errno = EAGAIN;
        return -1;
    }
    keep_link(conn);
    if (peer)
        peer_of(sa, length, peer);
    return conn;
}

void SimBluetooth::keep_link(int fd)
{
    /* A descriptor number handed out again means its earlier link is gone.
     * Links are not looked at otherwise until the adapter goes off: the
     * numbers are the application's, and a look at one another thread may
     * be closing and reusing at that moment would race with it. */
    struct stat st;
    std::erase_if(links_, [fd](const std::pair<int, ino_t> &link) { return link.first == fd; });
    if (fstat(fd, &st) == 0)
        links_.emplace_back(fd, st.st_ino);
}

void SimBluetooth::set_powered(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (on == powered_)
        return;
    powered_ = on;
    for (const auto &[own, hidden] : channels_) {
        if (on)
            rename(hidden.c_str(), own.c_str());
        else
            rename(own.c_str(), hidden.c_str());
    }
    if (on)
        return;
    /* The links drop; each end sees the end of its stream. The descriptors
     * stay the application's, to close as it does for any dropped link. */
    for (const auto &[fd, inode] : links_) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_ino == inode)
            shutdown(fd, SHUT_RDWR);
    }
    links_.clear();
}

bool SimBluetooth::powered()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return powered_;
}

int SimBluetooth::connect(int fd, const bdaddr_t *address, uint8_t channel)
{
    char text[18];
    ba2str(address, text);
    int level = level_of(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(std::string("connect ") + text + " " + std::to_string(channel) +
                       " level " + std::to_string(level));
    }
    sockaddr_un sa;
    if (!socket_address(channel_name(channel, text), &sa))
        return -1;
    if (!powered()) {
        errno = EHOSTUNREACH;
        return -1;
    }
    if (::connect(fd, (sockaddr *)&sa, sizeof sa) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    keep_link(fd);
    return 0;
}

int SimBluetooth::hci_read_version(BtHciVersion *out)
{
    if (fail_version) {
        printf("BT: Error: Can't get device list\n");
        fflush(stdout);
        return -1;
    }
    *out = version;
    return 0;
}

std::vector<std::string> SimBluetooth::security_log()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::shared_ptr<SimBluetooth> sim_bt_install()
{
    auto adapter = std::make_shared<SimBluetooth>();
    bt_install_backend(adapter);
    return adapter;
}

void sim_bt_uninstall()
{
    bt_install_backend(nullptr);
}

std::string sim_bt_channel_path(int channel, const char *device)
{
    sockaddr_un sa;
    if (!socket_address(channel_name(channel, device), &sa))
        return "";
    return sa.sun_path;
}

int sim_bt_peer_connect(const char *address, int channel)
{
    sockaddr_un to;
    if (!socket_address(channel_name(channel, nullptr), &to))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un self;
    if (address != nullptr) {
        /* A name of its own for each connection; the socket keeps the name
         * after the file goes, so accept still reads it back. */
        static std::atomic<unsigned> serial{0};
        std::string path = std::string(peers_folder) + "/" + address + "." +
                           std::to_string(getpid()) + "." + std::to_string(serial++);
        if (!socket_address(path, &self)) {
            close(fd);
            return -1;
        }
        make_folders(peers_folder);
        if (::bind(fd, (sockaddr *)&self, sizeof self) != 0) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
    }
    int result = ::connect(fd, (sockaddr *)&to, sizeof to);
    int error = errno;
    if (address != nullptr)
        unlink(self.sun_path);
    if (result != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int sim_bt_device_listen(const char *address, int channel)
{
    bdaddr_t device;
    if (address == nullptr || bachk(address) != 0 || str2ba(address, &device) != 0) {
        errno = EINVAL;
        return -1;
    }
    char text[18];
    ba2str(&device, text); /* the form the terminal's connect looks for */
    std::string path = channel_name(channel, text);
    sockaddr_un sa;
    if (!socket_address(path, &sa))
        return -1;
    make_folders(folder_of(path));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(sa.sun_path);
    if (::bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool sim_bt_valid_address(const std::string &text)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i % 3 == 2 ? text[i] != ':' : !isxdigit((unsigned char)text[i]))
            return false;
    return true;
}
