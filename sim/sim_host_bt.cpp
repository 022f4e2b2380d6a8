/*
 * The host's side of the simulated terminal's Bluetooth link (see
 * sim_host_bt.h).
 */
#include "sim/sim_host_bt.h"

#include "sim/sim_bt.h"
#include "sim/sim_phone_iap1.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kChannelPrefix[] = "/host/rfcomm-";
/* Host bytes per session data packet, well within the payload the accessory
 * announces. */
constexpr size_t kChunk = 240;
constexpr int kPassMs = 20;
constexpr int kAckMs = 5000;
/* The phone's command carrying session data to the accessory. */
constexpr uint8_t kIpodDataTransfer = 0x43;

/* The root and channel of ROOT/host/rfcomm-N; false when path is none. */
bool split_channel(const std::string &path, std::string *root, int *channel)
{
    size_t at = path.rfind(kChannelPrefix);
    if (at == std::string::npos)
        return false;
    std::string number = path.substr(at + strlen(kChannelPrefix));
    char *end = nullptr;
    long n = strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || n < 1 || n > 30)
        return false;
    *root = path.substr(0, at);
    *channel = (int)n;
    return true;
}

/* The bridge thread of each host end handed out. */
std::mutex bridges_lock;
std::map<int, std::thread> bridges;

/* The accessory's acknowledgements of the phone's session data. */
int data_acks(const SimPhoneIap1::State &s)
{
    int n = 0;
    for (const auto &ack : s.accessory_acks)
        n += ack.second == kIpodDataTransfer;
    return n;
}

/* Moves host bytes into the phone's session and the terminal's session data
 * back, until the host closes its end or the link goes. */
void bridge(int host, std::unique_ptr<SimPhoneIap1> phone)
{
    size_t delivered = 0;
    for (;;) {
        struct pollfd p = {host, POLLIN, 0};
        if (poll(&p, 1, kPassMs) > 0) {
            uint8_t buf[kChunk];
            ssize_t n = read(host, buf, sizeof buf);
            if (n <= 0)
                break;
            /* One packet in flight: the next waits for its acknowledgement. */
            int before = data_acks(phone->state());
            phone->send_data(std::vector<uint8_t>(buf, buf + n));
            phone->wait_for([&](const SimPhoneIap1::State &s) {
                return data_acks(s) > before || s.closed;
            }, kAckMs);
        }
        SimPhoneIap1::State s = phone->state();
        if (s.data.size() > delivered) {
            const uint8_t *from = s.data.data() + delivered;
            size_t left = s.data.size() - delivered;
            while (left > 0) {
                ssize_t n = write(host, from, left);
                if (n <= 0)
                    break;
                from += n;
                left -= (size_t)n;
            }
            delivered = s.data.size();
        }
        if (s.closed)
            break;
    }
    close(host);
}

/* iAP1 over the link: the handshake, then a bridge. The host's end, or -1. */
int start_iap1(int link, int timeout_ms, std::string *why)
{
    auto phone = std::make_unique<SimPhoneIap1>(link);
    if (!phone->wait_for([](const SimPhoneIap1::State &s) { return s.auth_status >= 0 || s.closed; },
                         timeout_ms) ||
        phone->state().auth_status != 0) {
        *why = "the terminal did not authenticate as an accessory over iAP1";
        return -1;
    }
    phone->open_session();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *why = strerror(errno);
        return -1;
    }
    std::lock_guard<std::mutex> hold(bridges_lock);
    bridges[ends[0]] = std::thread(bridge, ends[1], std::move(phone));
    return ends[0];
}

} // namespace

bool host_is_bluetooth_path(const std::string &path)
{
    std::string root;
    int channel;
    struct stat st;
    return split_channel(path, &root, &channel) && stat(path.c_str(), &st) == 0 &&
           S_ISSOCK(st.st_mode);
}

int host_open_bluetooth(const std::string &path, const std::string &address, int iap,
                        int timeout_ms, std::string *why)
{
    std::string root;
    int channel;
    if (!split_channel(path, &root, &channel)) {
        *why = path + " is no Bluetooth channel of a simulated terminal (ROOT/host/rfcomm-N)";
        return -1;
    }
    /* The stand-in adapter's paths are under the terminal's root. */
    setenv("VQX_ROOT", root.c_str(), 1);
    int link = sim_bt_peer_connect(address.c_str(), channel);
    if (link < 0) {
        *why = "cannot connect to " + path + ": " + strerror(errno);
        return -1;
    }
    if (iap == 0)
        return link;
    if (iap == 1)
        return start_iap1(link, timeout_ms, why);
    close(link);
    *why = "iAP " + std::to_string(iap) + " is not simulated";
    return -1;
}

void host_close_bluetooth(int fd)
{
    std::thread bridge;
    {
        std::lock_guard<std::mutex> hold(bridges_lock);
        auto found = bridges.find(fd);
        if (found != bridges.end()) {
            bridge = std::move(found->second);
            bridges.erase(found);
        }
    }
    close(fd);
    if (bridge.joinable())
        bridge.join();
}
