/*
 * The iAP daemon in version 2 with the simulated phone's iAP2 side over the
 * stand-in adapter: the handshake with the accessory's identity, the local
 * socket that follows the session, bytes both ways, a mebibyte each way under
 * the link's faults, the phone that speaks only iAP1, link loss and transport
 * failure, the timer's deadline, connecting out, and stopping from every
 * state. The adapter's own address as "hcitool dev" reports it.
 */
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "examples/made-for-apple/iap-daemon.h"
#include "examples/made-for-apple/iap.h"
#include "examples/made-for-apple/rfcomm.h"
#include "helper_process.h"
#include "made-for-apple/helper_iap.h"
#include "sim/sim_bt.h"
#include "sim/sim_phone_iap1.h"
#include "sim/sim_phone_iap2_socket.h"
#include "src/helper_fake_clock.h"

namespace {

const uint8_t DETECT[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};

/* A phone whose link times out quickly: retransmission after 100 ms, up to
 * 30 times, the cumulative acknowledgement after 32 ms. */
SimPhoneIap2Options quick()
{
    SimPhoneIap2Options o;
    o.syn_params[4] = 0;
    o.syn_params[5] = 100;
    o.syn_params[6] = 0;
    o.syn_params[7] = 32;
    return o;
}

/* The phone's parameters of a control message's parameter data. */
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> parameters(const std::vector<uint8_t> &v)
{
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    EXPECT_TRUE(sim_iap2_parameters(v.data(), v.size(), &out));
    return out;
}

std::string text_of(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end() - (v.empty() || v.back() != 0 ? 0 : 1));
}

class IapDaemonIap2 : public IapDaemonFixture {
protected:
    void SetUp() override
    {
        IapDaemonFixture::SetUp();
        iap_set_version(2);
    }
    void drop_phone() override { phone.reset(); }

    void connect_phone(const SimPhoneIap2Options &options = quick(),
                       const SimIap2Faults &faults = {}, const char *address = PHONE)
    {
        int fd = sim_bt_peer_connect(address, IAP_RFCOMM_CHANNEL);
        ASSERT_GE(fd, 0);
        phone = std::make_unique<SimPhoneIap2Socket>(fd, options, faults);
    }

    /* The handshake to an open session and a client on the local socket. */
    void open_session()
    {
        client = -1;
        ASSERT_TRUE(phone->wait_for([](const SimPhoneIap2 &p) { return p.session_open(); },
                                    WAIT_MS));
        ASSERT_TRUE(wait_until([&] { return exists(IAP_SOCKET_NAME); }, WAIT_MS));
        client = iap_get_connect();
        ASSERT_GE(client, 0);
    }

    /* Client bytes reach the phone whole and in order. */
    void client_to_phone(const Bytes &data)
    {
        ASSERT_GE(client, 0) << "no client: the session did not open";
        size_t before = phone->with([](SimPhoneIap2 &p) { return p.data_received().size(); });
        std::thread writer = write_to_client(data);
        bool arrived = phone->wait_for(
            [&](const SimPhoneIap2 &p) { return p.data_received().size() >= before + data.size(); },
            120000);
        writer.join();
        ASSERT_TRUE(arrived);
        Bytes got = phone->with([](SimPhoneIap2 &p) { return p.data_received(); });
        EXPECT_TRUE(Bytes(got.begin() + static_cast<long>(before), got.end()) == data);
    }

    /* Phone bytes reach the client whole and in order. */
    void phone_to_client(const Bytes &data)
    {
        ASSERT_GE(client, 0) << "no client: the session did not open";
        phone->send_data(data);
        Bytes got;
        uint8_t buf[8192];
        while (got.size() < data.size()) {
            pollfd p{client, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 120000), 1);
            ssize_t n = read(client, buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_TRUE(got == data);
    }

    /* A phone without iAP2 on a new link, taken on in iAP1 up to its
     * authentication of the terminal. */
    void iap1_phone(std::unique_ptr<SimPhoneIap1> *out)
    {
        SimPhoneIap2Options options;
        options.iap1_only = true;
        connect_phone(options);
        int fd = phone->release();
        ASSERT_GE(fd, 0);
        phone.reset();
        *out = std::make_unique<SimPhoneIap1>(fd);
        ASSERT_TRUE((*out)->wait_for([](const auto &s) { return s.auth_status == 0; }, WAIT_MS));
    }

    void expect_no_problems()
    {
        EXPECT_EQ(phone->with([](SimPhoneIap2 &p) { return p.problems(); }),
                  std::vector<std::string>{});
    }

    std::unique_ptr<SimPhoneIap2Socket> phone;
};

TEST_F(IapDaemonIap2, SessionCarriesBytesBothWaysAndTheSocketGoesWithIt)
{
    start_daemon();
    connect_phone();
    open_session();
    EXPECT_EQ(phone->with([](SimPhoneIap2 &p) { return p.authentication_result(); }), 1);
    /* (the daemon writes it on its own thread, once the session is open) */
    EXPECT_TRUE(wait_until([&] { return recorded_phone() == PHONE; }, WAIT_MS))
        << "recorded: \"" << recorded_phone() << "\"";

    /* The identity: the device information, the maker, and the adapter's
     * address as "hcitool dev" of the simulated root gives it. */
    auto identification = phone->with([](SimPhoneIap2 &p) { return p.identification(); });
    ASSERT_EQ(identification.count(2), 1u);
    EXPECT_EQ(text_of(identification.find(2)->second), "Tavix Systems");
    EXPECT_EQ(text_of(identification.find(10)->second).find("com.tavix.payment") !=
                  std::string::npos,
              true);
    ASSERT_EQ(identification.count(17), 1u);
    Bytes address;
    for (const auto &[id, data] : parameters(identification.find(17)->second))
        if (id == 3)
            address = data;
    EXPECT_EQ(address, (Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x0E}));

    /* Beyond one batch of 2048 bytes and the session's packet limit. */
    client_to_phone(iap_pattern(10000, 1));
    phone_to_client(iap_pattern(10000, 2));
    expect_no_problems();

    /* The phone stops the session: the socket and the client's end go. */
    phone->with([](SimPhoneIap2 &p) {
        p.send_control(0xEA01, {0x00, 0x06, 0x00, 0x00, 0x01, 0x01});
        return 0;
    });
    EXPECT_TRUE(wait_until([&] { return !exists(IAP_SOCKET_NAME); }, WAIT_MS));
    uint8_t byte;
    EXPECT_EQ(read(client, &byte, 1), 0);
    EXPECT_EQ(iap_get_connect(), -1);
    close(client);
}

TEST_F(IapDaemonIap2, DeviceDataTheClientCannotTakeYetIsKept)
{
    start_daemon();
    connect_phone();
    open_session();
    /* Far more than the local socket holds while the client does not read:
     * the socket fills, the daemon holds a few packets and the phone waits
     * with the rest until the client reads. */
    Bytes data = iap_pattern(600000, 11);
    phone->send_data(data);
    ASSERT_TRUE(wait_until(
        [&] {
            int queued = 0;
            return ioctl(client, FIONREAD, &queued) == 0 && queued >= 16384;
        },
        WAIT_MS));
    EXPECT_GT(phone->with([](SimPhoneIap2 &p) { return p.data_pending(); }), 0u);
    Bytes got;
    uint8_t buf[8192];
    while (got.size() < data.size()) {
        pollfd p{client, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
        ssize_t n = read(client, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(got == data);
    close(client);
}

TEST_F(IapDaemonIap2, ClientBeforeTheSessionIsRefused)
{
    SimPhoneIap2Options options = quick();
    options.start_session = false;
    start_daemon();
    EXPECT_EQ(iap_get_connect(), -1);
    connect_phone(options);
    ASSERT_TRUE(phone->wait_for(
        [](const SimPhoneIap2 &p) { return p.stage() == SimPhoneIap2::DONE; }, WAIT_MS));
    EXPECT_EQ(phone->with([](SimPhoneIap2 &p) { return p.authentication_result(); }), 1);
    EXPECT_EQ(iap_get_connect(), -1); /* identified, but no session */
    EXPECT_FALSE(exists(IAP_SOCKET_NAME));
}

TEST_F(IapDaemonIap2, OneMebibyteEachWayUnderTheLinksFaults)
{
    SimIap2Faults faults;
    faults.drop = faults.reorder = faults.duplicate = faults.corrupt = faults.garbage = 0.02;
    faults.seed = 42;
    start_daemon();
    connect_phone(quick(), faults);
    open_session();
    client_to_phone(iap_pattern(1 << 20, 3));
    phone_to_client(iap_pattern(1 << 20, 4));
    expect_no_problems();
    close(client);
}

TEST_F(IapDaemonIap2, PhoneThatSpeaksOnlyIap1GoesOnAsIap1OnTheSameLink)
{
    start_daemon();
    std::unique_ptr<SimPhoneIap1> phone1;
    iap1_phone(&phone1);
    SimPhoneIap1 &iap1 = *phone1;
    iap1.open_session();
    ASSERT_TRUE(wait_until([&] { return exists(IAP_SOCKET_NAME); }, WAIT_MS));
    client = iap_get_connect();
    ASSERT_GE(client, 0);
    Bytes data = iap_pattern(3000, 5);
    ASSERT_EQ(send(client, data.data(), data.size(), MSG_NOSIGNAL), 3000);
    ASSERT_TRUE(iap1.wait_for([](const auto &s) { return s.data.size() >= 3000; }, WAIT_MS));
    EXPECT_TRUE(iap1.state().data == data);
    EXPECT_EQ(current_bt_conections.load(), 1); /* the same link throughout */
    close(client);
    iap_stop_session();
}

/* A phone without iAP2 takes its link to iAP1; the next phone's link starts
 * in iAP2 again and opens its session. */
TEST_F(IapDaemonIap2, AnIap1PhoneLeavesTheNextLinkInIap2)
{
    start_daemon();
    {
        std::unique_ptr<SimPhoneIap1> iap1;
        iap1_phone(&iap1);
    }
    ASSERT_TRUE(wait_until([] { return current_bt_conections.load() == 0; }, WAIT_MS));
    connect_phone();
    open_session();
    client_to_phone(iap_pattern(3000, 6));
    expect_no_problems();
    close(client);
}

struct LossCase {
    const char *what;
    int how; /* 0 the phone goes, 1 its end refuses input, 2 it stops answering */
    const char *line;
};

class IapDaemonIap2Loss : public IapDaemonIap2, public ::testing::WithParamInterface<LossCase> {};

TEST_P(IapDaemonIap2Loss, EndsTheLinkAndListeningGoesOn)
{
    const LossCase &c = GetParam();
    start_daemon();
    connect_phone();
    open_session();
    testing::internal::CaptureStdout();
    if (c.how == 0) {
        phone.reset();
    } else {
        if (c.how == 1)
            phone->shut_input();
        else
            phone->stall();
        /* Client data makes the accessory send. */
        ASSERT_EQ(send(client, "hello", 5, MSG_NOSIGNAL), 5);
    }
    EXPECT_TRUE(wait_until([&] { return !exists(IAP_SOCKET_NAME); }, WAIT_MS));
    EXPECT_TRUE(wait_until([] { return rfcomm_is_connected() == 0; }, WAIT_MS));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    close(client);
    phone.reset();

    connect_phone();
    open_session();
    client_to_phone(iap_pattern(3000, 6));
    close(client);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IapDaemonIap2Loss,
    ::testing::Values(LossCase{"link lost", 0, "Closing rfcomm connection"},
                      LossCase{"send fails", 1, "iAP2 transport failure, closing connection"},
                      LossCase{"retransmissions used up", 2,
                               "iAP2 transport failure, closing connection"}));

/* The timer fires in the pass that finds its deadline less than 1 ms away:
 * on a clock that stands still, the detect goes again only then. */
TEST_F(IapDaemonIap2, DeadlineLessThanAMillisecondAwayFiresInThePass)
{
    fake_clock_install(1700000000);
    start_daemon();
    int peer = sim_bt_peer_connect(PHONE, IAP_RFCOMM_CHANNEL);
    ASSERT_GE(peer, 0);
    auto detect_arrives = [&](int ms) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        uint8_t buf[sizeof DETECT];
        EXPECT_EQ(read(peer, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
        return memcmp(buf, DETECT, sizeof DETECT) == 0;
    };
    /* Two idle waits of the thread: the pass that served the first request
     * has ended. */
    auto passes_go_by = [] {
        for (int i = 0; i < 2; i++) {
            iap_remove_pair("/org/bluez/321/hci0/dev_AA_BB_CC_DD_EE_09");
            if (!wait_until([] { return remove_iap_pair_file_flag.load() == 0; }, WAIT_MS))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(detect_arrives(WAIT_MS)); /* the link's first; the next in 1 s */

    fake_clock_advance_us(999000); /* 1 ms left: not yet */
    ASSERT_TRUE(passes_go_by());
    EXPECT_FALSE(detect_arrives(0));
    fake_clock_advance_us(100); /* 0.9 ms left */
    EXPECT_TRUE(detect_arrives(WAIT_MS));

    fake_clock_advance_us(999600); /* 0.4 ms left */
    EXPECT_TRUE(detect_arrives(WAIT_MS));
    iap_stop_session();
    close(peer);
}

TEST_F(IapDaemonIap2, ConnectsOutToTheRecordedPhone)
{
    int fd = expect_outgoing_connection();
    ASSERT_GE(fd, 0);
    phone = std::make_unique<SimPhoneIap2Socket>(fd, quick());
    open_session();
    client_to_phone(iap_pattern(3000, 7));
    close(client);
}

struct StopCase {
    const char *what;
    int state; /* 0 handshake unanswered, 1 stalled phone, 2 mid-transfer */
};

class IapDaemonIap2Stop : public IapDaemonIap2,
                          public ::testing::WithParamInterface<StopCase> {};

TEST_P(IapDaemonIap2Stop, StopReturnsWithinASecondAndLeavesNothing)
{
    const StopCase &c = GetParam();
    note_process();
    int silent = -1;
    start_daemon();
    if (c.state == 0) {
        silent = sim_bt_peer_connect(PHONE, IAP_RFCOMM_CHANNEL);
        pollfd p{silent, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, WAIT_MS), 1); /* the detect */
    } else {
        connect_phone();
        open_session();
        if (c.state == 1) {
            phone->stall();
            phone->send_data(iap_pattern(300, 8)); /* waits in the stalled phone */
            ASSERT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1);
        } else {
            std::thread([&] {
                Bytes data = iap_pattern(200000, 9);
                send(client, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }).join();
            phone->send_data(iap_pattern(200000, 10));
            ASSERT_TRUE(phone->wait_for(
                [](const SimPhoneIap2 &p) { return p.data_received().size() > 10000; }, WAIT_MS));
        }
    }
    stop_and_expect_nothing_left(silent, c.what);
}

INSTANTIATE_TEST_SUITE_P(Cases, IapDaemonIap2Stop,
                         ::testing::Values(StopCase{"handshake unanswered", 0},
                                           StopCase{"a stalled phone", 1},
                                           StopCase{"mid-transfer", 2}));

/* "hcitool dev" as a fixture prints: the address of the first hci0 line that
 * holds one, in text order. */
TEST(IapOurAddress, ReadFromTheHci0Line)
{
    struct Case {
        const char *what;
        const char *output;
        int result;
        Bytes address;
    };
    const Case cases[] = {
        {"tab separated", "Devices:\n\thci0\t00:1B:DC:07:32:99\n", 0,
         {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x99}},
        {"blanks around", "Devices:\n   hci0   0A:0B:0C:0D:0E:0F   \n", 0,
         {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        {"another adapter only", "Devices:\n\thci1\t00:1B:DC:07:32:99\n", -1, {}},
        {"address one short", "Devices:\n\thci0\t00:1B:DC:07:32:9\n", -1, {}},
        {"address one long", "Devices:\n\thci0\t00:1B:DC:07:32:99A\n", -1, {}},
        {"not hexadecimal", "Devices:\n\thci0\t00:1B:DC:07:32:G9\n", -1, {}},
        {"no device", "Devices:\n", -1, {}},
        {"a bad line, then a good one", "\thci0\tnone\n\thci0\t01:02:03:04:05:06\n", 0,
         {1, 2, 3, 4, 5, 6}},
    };
    IapTerminal terminal;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string script = std::string("#!/bin/sh\ncat <<'EOF'\n") + c.output + "EOF\n";
        terminal.write_file("/bin/hcitool", script);
        chmod((terminal.root.path() + "/bin/hcitool").c_str(), 0755);
        uint8_t address[6] = {0};
        ASSERT_EQ(iap_get_our_bt_address(address), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Bytes(address, address + 6), c.address);
        }
    }
}

} // namespace
