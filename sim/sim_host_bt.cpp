/*
 * The host's side of the simulated terminal's Bluetooth link (see
 * sim_host_bt.h).
 */
#include "sim/sim_host_bt.h"

#include "sim/sim_bt.h"
#include "sim/sim_phone_iap1.h"
#include "sim/sim_phone_iap2_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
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

/* The device the terminal at root keeps its serial channel for (its
 * expected pair, ':' between the pairs), "" when it takes any. */
std::string paired_device(const std::string &root)
{
    FILE *f = fopen((root + "/home/zazu-zavu/expected-pair").c_str(), "re");
    if (f == nullptr)
        return "";
    char text[20] = "";
    size_t n = fread(text, 1, sizeof text, f);
    fclose(f);
    if (n == 18 && text[17] == '\n')
        n = 17;
    if (n != 17)
        return "";
    std::string address(text, 17);
    for (char &c : address)
        if (c == '_')
            c = ':';
    return bachk(address.c_str()) == 0 ? address : "";
}

/* On the serial channel the terminal takes only its paired device: another
 * device's connection is accepted and closed at once. When the host is such
 * another device, waits for the terminal's first word (its greeting) or that
 * close: false with the reason in *why when the terminal closed the link. */
bool not_refused(int link, const std::string &root, const std::string &address,
                 int timeout_ms, std::string *why)
{
    std::string paired = paired_device(root);
    if (paired.empty() || strcasecmp(paired.c_str(), address.c_str()) == 0)
        return true;
    pollfd p{link, POLLIN, 0};
    uint8_t byte;
    if (poll(&p, 1, timeout_ms) != 1 || recv(link, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        return true;
    *why = "the terminal refused the device " + address + ": it takes only its paired device " +
           paired + " (--bt-address)";
    return false;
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

/* What the bridge needs of a phone: session data out, the accessory's
 * session data taken as it arrives, and whether the link is gone. */
struct PhoneSession {
    virtual ~PhoneSession() = default;
    virtual void send(const uint8_t *data, size_t n) = 0;
    virtual std::vector<uint8_t> take() = 0;
    virtual bool closed() = 0;
};

/* iAP1: one data packet in flight, the next waiting for its acknowledgement. */
struct Iap1Session : PhoneSession {
    explicit Iap1Session(std::unique_ptr<SimPhoneIap1> p) : phone(std::move(p)) {}
    void send(const uint8_t *data, size_t n) override
    {
        int before = data_acks(phone->state());
        phone->send_data(std::vector<uint8_t>(data, data + n));
        phone->wait_for([&](const SimPhoneIap1::State &s) { return data_acks(s) > before || s.closed; },
                        kAckMs);
    }
    std::vector<uint8_t> take() override
    {
        SimPhoneIap1::State s = phone->state();
        std::vector<uint8_t> fresh(s.data.begin() + (long)delivered, s.data.end());
        delivered = s.data.size();
        return fresh;
    }
    bool closed() override { return phone->state().closed; }
    std::unique_ptr<SimPhoneIap1> phone;
    size_t delivered = 0;
};

/* iAP2: the phone's own window paces the data. */
struct Iap2Session : PhoneSession {
    explicit Iap2Session(std::unique_ptr<SimPhoneIap2Socket> p) : phone(std::move(p)) {}
    void send(const uint8_t *data, size_t n) override
    {
        phone->send_data(std::vector<uint8_t>(data, data + n));
    }
    std::vector<uint8_t> take() override
    {
        return phone->with([](SimPhoneIap2 &p) {
            std::vector<uint8_t> fresh = p.data_received();
            p.clear_received();
            return fresh;
        });
    }
    bool closed() override { return phone->closed(); }
    std::unique_ptr<SimPhoneIap2Socket> phone;
};

/* Moves host bytes into the phone's session and the terminal's session data
 * back, until the host closes its end or the link goes. */
void bridge(int host, std::unique_ptr<PhoneSession> phone)
{
    for (;;) {
        struct pollfd p = {host, POLLIN, 0};
        if (poll(&p, 1, kPassMs) > 0) {
            uint8_t buf[kChunk];
            ssize_t n = read(host, buf, sizeof buf);
            if (n <= 0)
                break;
            phone->send(buf, (size_t)n);
        }
        std::vector<uint8_t> back = phone->take();
        size_t at = 0;
        while (at < back.size()) {
            ssize_t n = write(host, back.data() + at, back.size() - at);
            if (n <= 0)
                break;
            at += (size_t)n;
        }
        if (phone->closed())
            break;
    }
    close(host);
}

/* The host's end of a bridge to the phone's session; -1 with *why. */
int start_bridge(std::unique_ptr<PhoneSession> phone, std::string *why)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *why = strerror(errno);
        return -1;
    }
    std::lock_guard<std::mutex> hold(bridges_lock);
    bridges[ends[0]] = std::thread(bridge, ends[1], std::move(phone));
    return ends[0];
}

/* Whether the accessory's first bytes on the link are the iAP2 detect (it
 * then speaks iAP2 first and takes an iAP1 phone's answer to it). */
bool accessory_detects_iap2(int link, int timeout_ms)
{
    static const uint8_t detect[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
    struct pollfd p = {link, POLLIN, 0};
    uint8_t first[sizeof detect];
    return poll(&p, 1, timeout_ms) > 0 &&
           recv(link, first, sizeof first, MSG_PEEK | MSG_WAITALL) == (ssize_t)sizeof first &&
           memcmp(first, detect, sizeof detect) == 0;
}

/* iAP1 over the link: the handshake, then a bridge. The host's end, or -1. */
int start_iap1(int link, int timeout_ms, std::string *why)
{
    if (accessory_detects_iap2(link, timeout_ms)) {
        /* Answered as an iAP1-only phone answers iAP2's detect. */
        SimPhoneIap2Options only1;
        only1.iap1_only = true;
        auto answering = std::make_unique<SimPhoneIap2Socket>(link, only1);
        link = answering->release(timeout_ms);
        if (link < 0) {
            *why = "the terminal's iAP2 detect was not answered";
            return -1;
        }
    }
    auto phone = std::make_unique<SimPhoneIap1>(link);
    if (!phone->wait_for([](const SimPhoneIap1::State &s) { return s.auth_status >= 0 || s.closed; },
                         timeout_ms) ||
        phone->state().auth_status != 0) {
        *why = "the terminal did not authenticate as an accessory over iAP1";
        return -1;
    }
    phone->open_session();
    return start_bridge(std::make_unique<Iap1Session>(std::move(phone)), why);
}

/* iAP2 over the link: link, authentication, identification and the session,
 * then a bridge. The host's end, or -1. */
int start_iap2(int link, int timeout_ms, std::string *why)
{
    auto phone = std::make_unique<SimPhoneIap2Socket>(link);
    if (!phone->wait_for([](const SimPhoneIap2 &p) { return p.session_open(); }, timeout_ms)) {
        *why = "the terminal did not open an iAP2 session (its [iAP] version must be 2)";
        return -1;
    }
    return start_bridge(std::make_unique<Iap2Session>(std::move(phone)), why);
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
    if (iap == 0) {
        if (channel != 1 || not_refused(link, root, address, timeout_ms, why))
            return link;
        close(link);
        return -1;
    }
    if (iap == 1)
        return start_iap1(link, timeout_ms, why);
    if (iap == 2)
        return start_iap2(link, timeout_ms, why);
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
