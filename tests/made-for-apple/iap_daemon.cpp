/*
 * The iAP daemon with the simulated phone over the stand-in adapter: the
 * handshake, the local socket that follows the session, bytes both ways
 * through a client, link loss, a second phone waiting, unpairing, the
 * outgoing connection from the connection file, stopping from every state and
 * the back-off of a thread that keeps ending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/timestamp.h"
#include "examples/made-for-apple/iap-daemon.h"
#include "examples/made-for-apple/iap.h"
#include "examples/made-for-apple/rfcomm.h"
#include "helper_process.h"
#include "helper_thread.h"
#include "made-for-apple/helper_iap.h"
#include "sim/sim_bt.h"
#include "sim/sim_phone_iap1.h"

namespace {

class IapDaemon : public IapDaemonFixture {
protected:
    void drop_phone() override { phone.reset(); }

    void connect_phone(SimPhoneIap1::Options options = SimPhoneIap1::Options(),
                       const char *address = PHONE)
    {
        int fd = sim_bt_peer_connect(address, IAP_RFCOMM_CHANNEL);
        ASSERT_GE(fd, 0);
        phone = std::make_unique<SimPhoneIap1>(fd, options);
    }

    /* Identification and authentication, the session opened and a client on
     * the local socket. */
    void open_session()
    {
        client = -1;
        ASSERT_TRUE(phone->wait_for([](const auto &s) { return s.auth_status == 0; }, WAIT_MS));
        phone->open_session();
        ASSERT_TRUE(wait_until([&] { return exists(IAP_SOCKET_NAME); }, WAIT_MS));
        client = iap_get_connect();
        ASSERT_GE(client, 0);
    }

    /* Client bytes reach the phone whole and in order. */
    void client_to_phone(const Bytes &data)
    {
        ASSERT_GE(client, 0) << "no client: the session did not open";
        size_t before = phone->state().data.size();
        std::thread writer = write_to_client(data);
        bool arrived = phone->wait_for(
            [&](const auto &s) { return s.data.size() >= before + data.size(); }, 120000);
        writer.join();
        ASSERT_TRUE(arrived);
        Bytes got = phone->state().data;
        EXPECT_TRUE(Bytes(got.begin() + before, got.end()) == data);
    }

    /* Phone bytes reach the client whole and in order, a packet at a time as
     * the phone paces them by the accessory's acknowledgements. */
    void phone_to_client(const Bytes &data, const Bytes &waiting = {}, size_t chunk = 500)
    {
        ASSERT_GE(client, 0) << "no client: the session did not open";
        Bytes got;
        Bytes expected = waiting;
        expected.insert(expected.end(), data.begin(), data.end());
        std::thread reader([&] {
            uint8_t buf[4096];
            while (got.size() < expected.size()) {
                pollfd p{client, POLLIN, 0};
                if (poll(&p, 1, WAIT_MS) != 1)
                    return;
                ssize_t n = read(client, buf, sizeof buf);
                if (n <= 0)
                    return;
                got.insert(got.end(), buf, buf + n);
            }
        });
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t n = std::min(chunk, data.size() - at);
            uint16_t id = phone->send_data(Bytes(data.begin() + at, data.begin() + at + n));
            /* A packet the accessory had no room for is sent again. */
            while (!wait_until([&] { return phone->unacknowledged().empty(); }, 2000))
                phone->resend_data(id);
        }
        reader.join();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }

    std::unique_ptr<SimPhoneIap1> phone;
};

TEST_F(IapDaemon, ClientBeforeTheSessionIsRefused)
{
    start_daemon();
    EXPECT_EQ(iap_get_connect(), -1);
    connect_phone();
    ASSERT_TRUE(phone->wait_for([](const auto &s) { return s.auth_status == 0; }, WAIT_MS));
    EXPECT_EQ(iap_get_connect(), -1); /* authenticated, but no data session yet */
    EXPECT_FALSE(exists(IAP_SOCKET_NAME));
}

TEST_F(IapDaemon, SessionCarriesBytesBothWaysAndTheSocketGoesWithIt)
{
    start_daemon();
    connect_phone();
    open_session();
    EXPECT_EQ(phone->state().start_idps, 1);
    EXPECT_EQ(adapter->security_log(), std::vector<std::string>{"listen 14 level 3"});
    /* The connection file names the phone that authenticated. */
    /* (the daemon writes it on its own thread, once the session is open) */
    EXPECT_TRUE(wait_until([&] { return recorded_phone() == PHONE; }, WAIT_MS))
        << "recorded: \"" << recorded_phone() << "\"";

    client_to_phone(iap_pattern(5000, 1));
    phone_to_client(iap_pattern(5000, 2));

    phone->close_session();
    EXPECT_TRUE(wait_until([&] { return !exists(IAP_SOCKET_NAME); }, WAIT_MS));
    uint8_t byte;
    EXPECT_EQ(read(client, &byte, 1), 0); /* the daemon's end went too */
    EXPECT_EQ(iap_get_connect(), -1);
    /* The end handed out stays the caller's: stopping leaves it open. */
    iap_stop_session();
    EXPECT_NE(fcntl(client, F_GETFD), -1);
    close(client);
}

TEST_F(IapDaemon, OneMebibyteEachWayUnderThePhonesFaults)
{
    SimPhoneIap1::Options faults;
    faults.garbage_before_packets = true;
    faults.split_writes = true;
    faults.repeat_data = true;
    start_daemon();
    connect_phone(faults);
    open_session();
    client_to_phone(iap_pattern(1 << 20, 3));
    phone_to_client(iap_pattern(1 << 20, 4));
    close(client);
}

TEST_F(IapDaemon, LinkLossEndsTheLinkAndListeningGoesOn)
{
    start_daemon();
    connect_phone();
    open_session();
    phone.reset(); /* the phone goes away */
    EXPECT_TRUE(wait_until([&] { return !exists(IAP_SOCKET_NAME); }, WAIT_MS));
    EXPECT_TRUE(wait_until([] { return rfcomm_is_connected() == 0; }, WAIT_MS));
    close(client);

    connect_phone();
    open_session();
    client_to_phone(iap_pattern(100, 5));
    close(client);
}

/* The idle wait comes only when nothing watched is ready: a request to forget
 * the recorded phone is served then, so its file going shows the thread still
 * waits instead of spinning. */
bool idle_wait_comes(const std::string &file)
{
    iap_remove_pair("/org/bluez/321/hci0/dev_AA_BB_CC_DD_EE_01");
    return wait_until([&] { return !std::filesystem::exists(file); }, 5000);
}

TEST_F(IapDaemon, ASecondPhoneWaitingDoesNotStarveTheLink)
{
    start_daemon();
    connect_phone();
    open_session();
    int second = sim_bt_peer_connect(OTHER, IAP_RFCOMM_CHANNEL);
    ASSERT_GE(second, 0);
    client_to_phone(iap_pattern(3000, 6));
    phone_to_client(iap_pattern(3000, 7));
    EXPECT_EQ(current_bt_conections.load(), 1); /* never accepted while the link lasts */
    EXPECT_TRUE(idle_wait_comes(path(IAP_CONNECTION_FILE_NAME)));
    close(second);
    close(client);
}

TEST_F(IapDaemon, ClientDataWaitsForThePhonesAcknowledgement)
{
    SimPhoneIap1::Options options;
    options.hold_data_acks = true;
    start_daemon();
    connect_phone(options);
    open_session();
    Bytes data = iap_pattern(3000, 13);
    ASSERT_EQ(send(client, data.data(), data.size(), MSG_NOSIGNAL), 3000);
    ASSERT_TRUE(phone->wait_for([](const auto &s) { return s.held_acks == 1; }, WAIT_MS));
    /* Unread client data while the transfer is unacknowledged does not keep
     * the thread busy. */
    EXPECT_TRUE(idle_wait_comes(path(IAP_CONNECTION_FILE_NAME)));
    EXPECT_EQ(phone->state().data_packets, 1);
    phone->release_data_acks();
    ASSERT_TRUE(phone->wait_for([](const auto &s) { return s.data_packets == 2; }, WAIT_MS));
    close(client);
}

TEST_F(IapDaemon, DeviceDataTheClientCannotTakeYetIsKept)
{
    start_daemon();
    connect_phone();
    open_session();
    /* Far more than the local socket holds while the client does not read. */
    const size_t size = 300000;
    Bytes data = iap_pattern(size, 14);
    std::atomic<int> resent{0};
    /* A case that fails before the client has read it all stops the sender,
     * which would otherwise resend forever, and joins it. */
    std::atomic<bool> stop{false};
    JoiningThread sender(
        [&] {
            for (size_t at = 0; at < size && !stop; at += 500) {
                uint16_t id = phone->send_data(Bytes(data.begin() + at, data.begin() + at + 500));
                while (!stop &&
                       !wait_until([&] { return phone->unacknowledged().empty(); }, 1000)) {
                    phone->resend_data(id);
                    resent++;
                }
            }
        },
        [&] { stop = true; });
    /* The accessory stops taking packets once the client's socket is full. */
    ASSERT_TRUE(wait_until([&] { return resent.load() > 0; }, 120000));
    Bytes got;
    uint8_t buf[8192];
    while (got.size() < size) {
        pollfd p{client, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
        ssize_t n = read(client, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    sender.join();
    EXPECT_TRUE(got == data);
    close(client);
}

TEST_F(IapDaemon, ClientThatGoesAwayLosesNothingElse)
{
    SimPhoneIap1::Options options;
    options.hold_data_acks = true;
    start_daemon();
    connect_phone(options);
    open_session();
    /* A transfer waits for its acknowledgement, so the daemon does not read
     * the client and learns it hung up only by writing to it. */
    ASSERT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(phone->wait_for([](const auto &s) { return s.held_acks == 1; }, WAIT_MS));
    close(client);
    client = -1;
    Bytes first = iap_pattern(400, 8);
    phone->send_data(first);
    ASSERT_TRUE(wait_until([&] { return phone->unacknowledged().empty(); }, WAIT_MS));
    phone->release_data_acks();
    /* A later client gets what came meanwhile (a client that met the old
     * socket as it closed sees its end and connects again). */
    Bytes got;
    ASSERT_TRUE(wait_until(
        [&] {
            if (client < 0 && (client = iap_get_connect()) < 0)
                return false;
            uint8_t buf[1024];
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                return false;
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) {
                close(client);
                client = -1;
                return false;
            }
            got.insert(got.end(), buf, buf + n);
            return got.size() >= first.size();
        },
        WAIT_MS));
    EXPECT_TRUE(got == first);
    phone_to_client(iap_pattern(600, 9));
    close(client);
}

struct StopCase {
    const char *what;
    int state; /* 0 listening, 1 identifying, 2 stalled packet, 3 mid-transfer */
};

class IapDaemonStop : public IapDaemon, public ::testing::WithParamInterface<StopCase> {};

TEST_P(IapDaemonStop, StopReturnsWithinASecondAndLeavesNothing)
{
    const StopCase &c = GetParam();
    note_process();
    int silent = -1;
    start_daemon();
    if (c.state == 1) {
        /* A peer that never answers: identification waits on it. */
        silent = sim_bt_peer_connect(PHONE, IAP_RFCOMM_CHANNEL);
        pollfd p{silent, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, WAIT_MS), 1); /* the first identification packet */
    } else if (c.state >= 2) {
        connect_phone();
        open_session();
        if (c.state == 2) {
            phone->stall();
            phone->send_data(iap_pattern(300, 10));
        } else {
            std::thread([&] {
                Bytes data = iap_pattern(200000, 11);
                send(client, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }).join();
            ASSERT_TRUE(phone->wait_for([](const auto &s) { return s.data_packets > 2; }, WAIT_MS));
        }
    }
    stop_and_expect_nothing_left(silent, c.what);
}

INSTANTIATE_TEST_SUITE_P(Cases, IapDaemonStop,
                         ::testing::Values(StopCase{"listening", 0}, StopCase{"identifying", 1},
                                           StopCase{"a stalled packet", 2},
                                           StopCase{"mid-transfer", 3}));

TEST_F(IapDaemon, UnpairingTheRecordedPhoneRemovesTheConnectionFile)
{
    terminal.write_file(IAP_CONNECTION_FILE_NAME, PHONE);
    start_daemon();
    iap_remove_pair("/org/bluez/321/hci0/dev_AA_BB_CC_DD_EE_02");
    ASSERT_TRUE(wait_until([] { return remove_iap_pair_file_flag.load() == 0; }, WAIT_MS));
    EXPECT_TRUE(exists(IAP_CONNECTION_FILE_NAME)); /* another device: kept */
    iap_remove_pair("/org/bluez/321/hci0/dev_AA_BB_CC_DD_EE_01");
    EXPECT_TRUE(wait_until([&] { return !exists(IAP_CONNECTION_FILE_NAME); }, WAIT_MS));
}

TEST_F(IapDaemon, ConnectsOutToTheRecordedPhone)
{
    rfcomm_set_connect_security(2);
    int fd = expect_outgoing_connection();
    ASSERT_GE(fd, 0);
    phone = std::make_unique<SimPhoneIap1>(fd);
    open_session();
    client_to_phone(iap_pattern(3000, 12));
    EXPECT_EQ(adapter->security_log().back(), "connect AA:BB:CC:DD:EE:02 5 level 2");
    close(client);
}

TEST_F(IapDaemon, NoOutgoingConnectionWhileNotAllowedOrNotPaired)
{
    terminal.write_file(IAP_CONNECTION_FILE_NAME, OTHER);
    terminal.write_file("/var/lib/vqx-sim/dbus-send.devices",
                        "/org/bluez/321/hci0/dev_AA_BB_CC_DD_EE_03\n");
    iap_set_active_connect(1);
    start_daemon();
    /* Listed devices are asked on an idle wait; OTHER is not among them. */
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream calls(path("/var/lib/vqx-sim/dbus-send.calls"));
            std::string all((std::istreambuf_iterator<char>(calls)), {});
            return all.find("ListDevices") != std::string::npos;
        },
        WAIT_MS));
    std::ifstream calls(path("/var/lib/vqx-sim/dbus-send.calls"));
    std::string all((std::istreambuf_iterator<char>(calls)), {});
    EXPECT_EQ(all.find("DiscoverServices"), std::string::npos);
}

std::atomic<int64_t> clock_ns{1000LL * 1000 * 1000 * 1000};
int fake_clock(clockid_t, struct timespec *ts)
{
    ts->tv_sec = clock_ns / 1000000000;
    ts->tv_nsec = clock_ns % 1000000000;
    return 0;
}

TEST_F(IapDaemon, ThreadThatKeepsEndingIsRestartedAfterAGrowingDelay)
{
    sim_bt_uninstall(); /* the real adapter: listening fails, the thread ends */
    timestamp_set_clock(fake_clock);
    /* Whether asking for a connection started a thread (which then ended). */
    auto started = [] {
        testing::internal::CaptureStdout();
        EXPECT_EQ(iap_get_connect(), -1);
        EXPECT_TRUE(wait_until([] { return daemon_running.load() == 0; }, WAIT_MS));
        std::string out = testing::internal::GetCapturedStdout();
        return out.find("Error creating rfcomm socket. Error 97") != std::string::npos;
    };
    const int64_t ms = 1000000;
    EXPECT_TRUE(started());
    EXPECT_FALSE(started()); /* ended at once: 1 s until the next start */
    clock_ns += 999 * ms;
    EXPECT_FALSE(started());
    clock_ns += 1 * ms;
    EXPECT_TRUE(started());
    EXPECT_FALSE(started()); /* again: now 2 s */
    clock_ns += 1999 * ms;
    EXPECT_FALSE(started());
    clock_ns += 1 * ms;
    EXPECT_TRUE(started());
    timestamp_set_clock(nullptr);
}

} // namespace
