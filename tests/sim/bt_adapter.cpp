// The stand-in Bluetooth adapter switched off and on, as a terminal's adapter
// goes away and comes back: its links drop at both ends, its channels leave
// host/ and come back, and nothing connects out meanwhile.
#include "helper_scratch_root.h"
#include "platform/bt_socket.h"
#include "sim/sim_bt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kHost[] = "02:00:00:00:00:01";
const char kPhone[] = "AA:BB:CC:DD:EE:01";

// Whether this end sees the end of its stream within 5 s.
bool ended(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, 5000) == 1 && read(fd, &byte, 1) <= 0;
}

// Whether a byte written at one end arrives at the other.
bool carries(int from, int to)
{
    struct pollfd p = {to, POLLIN, 0};
    char byte = 0;
    return write(from, "x", 1) == 1 && poll(&p, 1, 5000) == 1 && read(to, &byte, 1) == 1 &&
           byte == 'x';
}

// The terminal's listening socket on a channel, as the RFCOMM layer makes it.
int listen_on(int channel)
{
    int fd = bt_rfcomm_socket();
    bdaddr_t any{};
    if (fd < 0 || bt_bind(fd, &any, (uint8_t)channel) != 0 || bt_listen(fd, 1) != 0)
        return -1;
    return fd;
}

bool channel_there(const ScratchRoot &root, int channel)
{
    return access((root.path() + "/host/rfcomm-" + std::to_string(channel)).c_str(), F_OK) == 0;
}

struct Link {
    int host = -1, terminal = -1;
};

// A host connects to the channel and the terminal accepts it.
Link connect_host(int listener, int channel)
{
    Link link;
    link.host = sim_bt_peer_connect(kHost, channel);
    bdaddr_t peer{};
    if (link.host >= 0)
        link.terminal = bt_accept(listener, &peer);
    return link;
}

} // namespace

TEST(SimBluetoothAdapter, OffDropsItsLinksAndChannelsUntilOn)
{
    ScratchRoot root;
    ASSERT_TRUE(root.ok());
    auto adapter = sim_bt_install();
    const int serial = listen_on(1), iap = listen_on(14);
    ASSERT_GE(serial, 0);
    ASSERT_GE(iap, 0);
    Link host = connect_host(serial, 1);
    ASSERT_GE(host.terminal, 0) << strerror(errno);
    ASSERT_TRUE(carries(host.host, host.terminal));

    // An outgoing link to a phone.
    const int phone_listener = sim_bt_device_listen(kPhone, 3);
    ASSERT_GE(phone_listener, 0);
    bdaddr_t phone;
    str2ba(kPhone, &phone);
    const int out = bt_rfcomm_socket();
    ASSERT_EQ(bt_connect(out, &phone, 3), 0) << strerror(errno);
    const int phone_end = accept(phone_listener, nullptr, nullptr);
    ASSERT_GE(phone_end, 0);

    // A link the application closed, its number reused by a socket of its
    // own: that one is no link of the adapter's and keeps working.
    Link gone = connect_host(serial, 1);
    ASSERT_GE(gone.terminal, 0);
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    ASSERT_EQ(dup2(other[0], gone.terminal), gone.terminal);
    close(other[0]);

    adapter->set_powered(false);
    EXPECT_FALSE(adapter->powered());
    EXPECT_TRUE(ended(host.host));
    EXPECT_TRUE(ended(host.terminal));
    EXPECT_TRUE(ended(out));
    EXPECT_TRUE(ended(phone_end));
    EXPECT_TRUE(carries(other[1], gone.terminal));
    EXPECT_FALSE(channel_there(root, 1));
    EXPECT_FALSE(channel_there(root, 14));
    EXPECT_EQ(sim_bt_peer_connect(kHost, 1), -1);
    const int refused = bt_rfcomm_socket();
    EXPECT_EQ(bt_connect(refused, &phone, 3), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    // A channel that starts listening while the adapter is off appears with it.
    const int later = listen_on(2);
    ASSERT_GE(later, 0);
    EXPECT_FALSE(channel_there(root, 2));

    adapter->set_powered(true);
    EXPECT_TRUE(channel_there(root, 14));
    EXPECT_TRUE(channel_there(root, 2));
    Link again = connect_host(serial, 1);
    ASSERT_GE(again.terminal, 0) << strerror(errno);
    EXPECT_TRUE(carries(again.host, again.terminal));

    for (int fd : {serial, iap, later, host.host, host.terminal, phone_listener, out, phone_end,
                   gone.host, gone.terminal, other[1], refused, again.host, again.terminal})
        close(fd);
    sim_bt_uninstall();
}
