/*
 * RFCOMM connections over the stand-in adapter: listening, accepting with and
 * without a list of peers, connecting out, the count, the peer of each link and
 * the security levels; the real adapter's refusal on a machine without one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "examples/made-for-apple/rfcomm.h"
#include "helper_scratch_root.h"
#include "sim/sim_bt.h"

#include <bluetooth/rfcomm.h>

namespace {

const char PHONE[] = "AA:BB:CC:DD:EE:01";
const char OTHER[] = "AA:BB:CC:DD:EE:02";

/* A scratch root with the stand-in adapter installed. */
struct Adapter {
    // Members are built in the order they are declared, so the scratch root is in place before the
    // adapter is installed. On the way out the destructor's body uninstalls the adapter first,
    // while the root still exists.
    Adapter() : adapter(sim_bt_install()) {}
    ~Adapter() { sim_bt_uninstall(); }
    ScratchRoot root;
    std::shared_ptr<SimBluetooth> adapter;
};

// Gives "(none)" when the lookup fails, which keeps a descriptor without a recorded peer apart
// from a link whose peer has the address 00:00:00:00:00:00.
std::string peer_of(int fd)
{
    char text[20] = "";
    return rfcomm_get_remote_bt_address(fd, text, sizeof text) == 0 ? text : "(none)";
}

/* Whether the peer's end sees its link closed (end of stream). */
bool closed_by_terminal(int peer)
{
    // A link that is still open and silent lets the poll run out after 5 s and gives false, and so
    // does a byte waiting to be read. The result is true when poll wakes and read returns 0.
    pollfd p{peer, POLLIN, 0};
    char byte;
    return poll(&p, 1, 5000) == 1 && read(peer, &byte, 1) == 0;
}

// Lays the addresses end to end, six bytes for each, as rfcomm_accept_from takes them. str2ba
// stores the last pair first, so AA:BB:CC:DD:EE:01 becomes 01 EE DD CC BB AA.
std::vector<uint8_t> packed(const std::vector<const char *> &addresses)
{
    std::vector<uint8_t> out;
    for (const char *a : addresses) {
        bdaddr_t b;
        str2ba(a, &b);
        out.insert(out.end(), b.b, b.b + 6);
    }
    return out;
}

TEST(Rfcomm, AcceptWithNothingWaitingReturnsAtOnce)
{
    Adapter bt;
    int listener = rfcomm_listen(14);
    ASSERT_GE(listener, 0);
    ASSERT_NE(fcntl(listener, F_GETFL) & O_NONBLOCK, 0); /* else accept would wait */
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rfcomm_accept(listener), -1);
    EXPECT_EQ(rfcomm_accept_from(listener, nullptr, 0), -1);
    // The bound is wide on purpose: a slow machine passes, while a call that waits for a peer does
    // not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(rfcomm_is_connected(), 0);
    rfcomm_stop_listen(listener);
}

TEST(Rfcomm, AcceptRecordsThePeerAndCountsUntilClosed)
{
    Adapter bt;
    int listener = rfcomm_listen(14);
    ASSERT_GE(listener, 0);
    // Both peers connect before the first accept and wait in the listener's queue. They are taken
    // in the order they came, so first is PHONE's link and second the one without an address.
    int bound = sim_bt_peer_connect(PHONE, 14);
    int unbound = sim_bt_peer_connect(nullptr, 14);
    ASSERT_GE(bound, 0);
    ASSERT_GE(unbound, 0);
    int first = rfcomm_accept(listener);
    int second = rfcomm_accept(listener);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(peer_of(first), PHONE);
    EXPECT_EQ(peer_of(second), "00:00:00:00:00:00");
    // Without close-on-exec a program started meanwhile would inherit the link and hold it open
    // after rfcomm_close.
    EXPECT_NE(fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(current_bt_conections.load(), 2);

    EXPECT_EQ(rfcomm_close(first), 0);
    // Nothing may open a descriptor between these two closes. The freed number would be handed out
    // again, and the second call would close that new file instead of failing.
    EXPECT_EQ(rfcomm_close(first), 0); /* fails: not counted twice */
    EXPECT_EQ(current_bt_conections.load(), 1);
    EXPECT_EQ(rfcomm_is_connected(), 1);
    EXPECT_EQ(peer_of(first), "(none)");
    EXPECT_EQ(rfcomm_close(second), 0);
    EXPECT_EQ(rfcomm_is_connected(), 0);
    // Closing -1 counts as success and leaves the count alone, so a caller can pass on the result
    // of an accept that took nobody.
    EXPECT_EQ(rfcomm_close(-1), 0);
    close(bound);
    close(unbound);
    rfcomm_stop_listen(listener);
}

TEST(Rfcomm, PeerAddressNeedsRoomForItsTerminator)
{
    Adapter bt;
    int listener = rfcomm_listen(1);
    int peer = sim_bt_peer_connect(PHONE, 1);
    int fd = rfcomm_accept(listener);
    ASSERT_GE(fd, 0);
    char text[18];
    // The text form has 17 characters, six pairs and five colons, so with the NUL it needs 18
    // bytes. A size of 17 is refused rather than cut.
    EXPECT_EQ(rfcomm_get_remote_bt_address(fd, text, 17), 1);
    EXPECT_EQ(rfcomm_get_remote_bt_address(fd, text, 18), 0);
    EXPECT_STREQ(text, PHONE);
    EXPECT_EQ(rfcomm_get_remote_bt_address(fd, nullptr, 18), 1);
    rfcomm_close(fd);
    close(peer);
    rfcomm_stop_listen(listener);
}

// One call of rfcomm_accept_from. The expected peer is matched to the waiting ones by its text, so
// an address should stand in waiting once and be spelled the same in both.
struct FilterCase {
    const char *what;
    std::vector<const char *> listed; /* empty: no list */
    int count;                        /* the count passed with the list */
    std::vector<const char *> waiting;
    const char *taken; /* null: none */
};

class RfcommAcceptFrom : public ::testing::TestWithParam<FilterCase> {};

TEST_P(RfcommAcceptFrom, KeepsOnlyAListedPeerAndClosesTheOthers)
{
    const FilterCase &c = GetParam();
    Adapter bt;
    int listener = rfcomm_listen(1);
    ASSERT_GE(listener, 0);
    std::vector<uint8_t> list = packed(c.listed);
    std::vector<int> peers;
    // The peers are all queued before the single accept below, so that one call has to work
    // through the queue. With OTHER and PHONE waiting and PHONE listed, it closes OTHER's link and
    // returns PHONE's.
    for (const char *address : c.waiting) {
        peers.push_back(sim_bt_peer_connect(address, 1));
        ASSERT_GE(peers.back(), 0);
    }
    // The count is in addresses, not bytes. For the list OTHER, PHONE with a count of 1, the
    // second six bytes lie outside the list and PHONE is turned away.
    int fd = rfcomm_accept_from(listener, c.listed.empty() ? nullptr : list.data(), c.count);
    if (c.taken == nullptr) {
        EXPECT_EQ(fd, -1) << c.what;
        EXPECT_EQ(current_bt_conections.load(), 0) << c.what;
    } else {
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(peer_of(fd), c.taken) << c.what;
        EXPECT_EQ(current_bt_conections.load(), 1) << c.what;
    }
    for (size_t i = 0; i < c.waiting.size(); i++) {
        // The peer that was taken is left out, since its link is still open here and waiting for
        // its end would cost the full 5 s and fail.
        bool taken = c.taken && strcmp(c.waiting[i], c.taken) == 0;
        if (!taken) {
            EXPECT_TRUE(closed_by_terminal(peers[i])) << c.what << ": " << c.waiting[i];
        }
        close(peers[i]);
    }
    // When no peer was taken fd is -1, which rfcomm_close accepts.
    rfcomm_close(fd);
    rfcomm_stop_listen(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RfcommAcceptFrom,
    ::testing::Values(
        FilterCase{"listed peer taken", {PHONE}, 1, {PHONE}, PHONE},
        FilterCase{"unlisted peer closed, not counted", {PHONE}, 1, {OTHER}, nullptr},
        FilterCase{"unlisted closed, listed one after it taken", {PHONE}, 1, {OTHER, PHONE},
                   PHONE},
        FilterCase{"second of two listed addresses", {OTHER, PHONE}, 2, {PHONE}, PHONE},
        FilterCase{"the count limits the list", {OTHER, PHONE}, 1, {PHONE}, nullptr},
        FilterCase{"no list takes any peer", {}, 0, {OTHER}, OTHER},
        FilterCase{"a count of 0 takes any peer", {PHONE}, 0, {OTHER}, OTHER}));

TEST(Rfcomm, ConnectRecordsTheAddressItReached)
{
    Adapter bt;
    // The device is registered in small letters and reached below through OTHER in capitals, so
    // the address has to match whatever its case. It must be listening before the connect, or
    // there is nobody to reach.
    int phone = sim_bt_device_listen("aa:bb:cc:dd:ee:02", 5);
    ASSERT_GE(phone, 0);
    /* Another link accepted meanwhile keeps its own peer. */
    int listener = rfcomm_listen(14);
    int incoming = sim_bt_peer_connect(PHONE, 14);
    int accepted = rfcomm_accept(listener);
    ASSERT_GE(accepted, 0);

    int fd = -1;
    ASSERT_EQ(rfcomm_connect(&fd, 5, OTHER), 0);
    ASSERT_GE(fd, 0);
    // Two links are open at once, one made in each direction. A single remembered address would
    // give the same answer for both descriptors.
    EXPECT_EQ(peer_of(fd), OTHER);
    EXPECT_EQ(peer_of(accepted), PHONE);
    EXPECT_EQ(current_bt_conections.load(), 2);
    // The connect has already succeeded by now; the device's side takes the waiting link
    // afterwards. The bytes sent across show that fd leads to this device and not to the other
    // listener.
    int served = accept(phone, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ASSERT_EQ(write(fd, "ping", 4), 4);
    char got[4];
    ASSERT_EQ(read(served, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    close(served);
    rfcomm_close(fd);
    rfcomm_close(accepted);
    close(incoming);
    close(phone);
    rfcomm_stop_listen(listener);
}

TEST(Rfcomm, FailedConnectStoresNothingAndCountsNothing)
{
    Adapter bt;
    // A value no call here would hand out, so that a store into fd on failure shows up in the
    // comparison below.
    int fd = 12345;
    testing::internal::CaptureStdout();
    int error = rfcomm_connect(&fd, 5, OTHER); /* nobody serves it */
    int bad = rfcomm_connect(&fd, 5, "not an address");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(error, 0);
    EXPECT_NE(bad, 0);
    EXPECT_EQ(fd, 12345);
    EXPECT_EQ(rfcomm_is_connected(), 0);
    // The number returned is also the one printed, so the message is built from the returned
    // error. The address that does not parse is held just to a result other than 0.
    EXPECT_NE(out.find("Error: Failed to connect to channel 5 at address " + std::string(OTHER) +
                       ". Error " + std::to_string(error) + "\n"),
              std::string::npos)
        << out;
}

TEST(Rfcomm, SecurityLevelsGoWithEachListenAndConnect)
{
    Adapter bt;
    int phone = sim_bt_device_listen(OTHER, 3);
    // The first listen and the first connect come before their setters, because they are there to
    // show the defaults.
    int a = rfcomm_listen(1); /* default: high */
    EXPECT_EQ(rfcomm_set_listen_security(1), 1);
    // The call hands back the 4 it was given, so its result does not tell that the level was
    // refused. That shows in the log, where the listen on channel 2 still has level 1.
    EXPECT_EQ(rfcomm_set_listen_security(4), 4); /* ignored */
    int b = rfcomm_listen(2);
    int fd = -1;
    rfcomm_connect(&fd, 3, OTHER); /* none set by default */
    EXPECT_EQ(rfcomm_set_connect_security(2), 2);
    int fd2 = -1;
    rfcomm_connect(&fd2, 3, OTHER);
    // The log is compared whole and in call order. Level -1 stands for a connect made without a
    // level, and the listen level of 1 does not carry over to the connects.
    EXPECT_EQ(bt.adapter->security_log(),
              (std::vector<std::string>{"listen 1 level 3", "listen 2 level 1",
                                        "connect " + std::string(OTHER) + " 3 level -1",
                                        "connect " + std::string(OTHER) + " 3 level 2"}));
    rfcomm_close(fd);
    rfcomm_close(fd2);
    rfcomm_stop_listen(a);
    rfcomm_stop_listen(b);
    close(phone);
}

TEST(Rfcomm, ListeningRemovesTheConnectedMarker)
{
    Adapter bt;
    bt.root.write(bt_connect_file_name, "1\n");
    // Listening does two things to the files under the root: it deletes the marker written above
    // and creates a file named after the channel, here rfcomm-1.
    int listener = rfcomm_listen(1);
    ASSERT_GE(listener, 0);
    EXPECT_FALSE(bt.root.exists(bt_connect_file_name));
    EXPECT_TRUE(bt.root.exists("/host/rfcomm-1"));
    rfcomm_stop_listen(listener);
}

/* Peers wait for a channel's file and then connect: the file must not show
 * before the socket listens, or a peer in between is refused. */
TEST(Rfcomm, AChannelFileShowsOnlyOnceItsSocketListens)
{
    Adapter bt;
    // The steps are made one by one here, because rfcomm_listen would return with the socket
    // already listening and leave no moment to look between bind and listen.
    int fd = bt_rfcomm_socket();
    ASSERT_GE(fd, 0);
    // The all-zero address binds to whichever local adapter there is.
    bdaddr_t any{};
    ASSERT_EQ(bt_bind(fd, &any, 14), 0);
    EXPECT_FALSE(bt.root.exists("/host/rfcomm-14"));
    ASSERT_EQ(bt_listen(fd, 1), 0);
    ASSERT_TRUE(bt.root.exists("/host/rfcomm-14"));
    int peer = sim_bt_peer_connect(PHONE, 14);
    EXPECT_GE(peer, 0);
    if (peer >= 0)
        close(peer);
    close(fd);
}

TEST(Rfcomm, RootTooLongForTheSocketPathIsRefused)
{
    Adapter bt;
    // A Unix socket path holds 108 bytes on Linux. The 100 letters with their slash and
    // "/host/rfcomm-14" make 116 before the scratch root's own path is added.
    std::string deep = bt.root.path() + "/" + std::string(100, 'r');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    // The variable changes after the adapter is installed, so the root has to be looked up when
    // the socket is bound, not remembered from the installation.
    setenv("VQX_ROOT", deep.c_str(), 1);
    testing::internal::CaptureStdout();
    int listener = rfcomm_listen(14);
    int peer = sim_bt_peer_connect(PHONE, 14);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(listener, -1);
    EXPECT_EQ(peer, -1);
    EXPECT_NE(out.find("socket path too long"), std::string::npos) << out;
    // 36 is ENAMETOOLONG on Linux.
    EXPECT_NE(out.find("Error: Bind on rfcomm socket failed. Error 36\n"), std::string::npos)
        << out;
    // The length has to be checked before the folder for the channel files is made, or a refused
    // bind would leave an empty folder behind.
    EXPECT_FALSE(std::filesystem::exists(deep + "/host")); /* nothing half made */
    EXPECT_EQ(sim_bt_channel_path(14), "");
}

TEST(Rfcomm, RealAdapterIsRefusedOnAMachineWithoutBluetooth)
{
    ScratchRoot root;
    int probe = socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this machine has Bluetooth sockets";
    }
    // The numbers expected below are this error, 97 on Linux. A socket refused for another reason
    // stops the test here instead of failing on the messages.
    ASSERT_EQ(errno, EAFNOSUPPORT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rfcomm_listen(14), -1);
    int fd = 7777;
    int error = rfcomm_connect(&fd, 14, PHONE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, 97);
    EXPECT_EQ(fd, 7777);
    EXPECT_NE(out.find("Error creating rfcomm socket. Error 97\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: Failed to allocate BT socket channel 14, address " +
                       std::string(PHONE) + ". Error 97\n"),
              std::string::npos)
        << out;
}

TEST(Rfcomm, CountHoldsUnderTwoThreads)
{
    /* Two threads record and close links at once while the count is read. */
    auto churn = [] {
        // A round adds one link and takes it away, so 2000 rounds in two threads must end at 0. An
        // update lost between the threads would leave the count off. Leaving early on a failed
        // socketpair keeps the balance, since nothing was recorded yet.
        for (int i = 0; i < 2000; i++) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return;
            // Recorded directly, without a listener. The descriptor must be a real one, because a
            // close that fails does not lower the count. Numbers freed by one thread can go
            // straight to the other, so both work on the same records.
            rfcomm_record_connection(pair[0], PHONE);
            (void)rfcomm_is_connected();
            rfcomm_close(pair[0]);
            close(pair[1]);
        }
    };
    std::thread a(churn), b(churn);
    a.join();
    b.join();
    EXPECT_EQ(current_bt_conections.load(), 0);
    EXPECT_EQ(rfcomm_is_connected(), 0);
}

} // namespace
