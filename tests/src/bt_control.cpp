// Bluetooth control on the stand-ins of a simulated root: the adapter address
// from hcitool, the pairing list and its removal through dbus-send, the HCI
// version through the adapter seam, and host links from the stand-in adapter.
#include "src/bt_control.h"

#include "helpers.h"
#include "examples/made-for-apple/iap-daemon.h"
#include "examples/made-for-apple/rfcomm.h"
#include "sim/sim_bt.h"
#include "sim/simroot.h"

#include <poll.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class BtControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        adapter_ = sim_bt_install();
    }
    void TearDown() override { sim_bt_uninstall(); }

    std::string state(const std::string &file) { return root_.path() + "/var/lib/vqx-sim/" + file; }
    void paired(const std::string &lines) { ASSERT_TRUE(write_file(state("dbus-send.devices"), lines)); }

    SimRoot root_;
    std::shared_ptr<SimBluetooth> adapter_;
    BluetoothContext context_{};
};

TEST_F(BtControl, InitReadsTheAdapterAddress)
{
    ASSERT_EQ(BT_Init(&context_), 0);
    EXPECT_EQ(context_.initialised, 1);
    EXPECT_STREQ(context_.address, "02:00:00:00:00:0E");

    BluetoothContext none{};
    ASSERT_TRUE(write_file(state("bt-adapter.off"), ""));
    EXPECT_EQ(BT_Init(&none), 1);
    EXPECT_EQ(none.initialised, 0);
}

// The n-th listed path, and paths that do not fit the 128-byte entry refused
// whole.
TEST_F(BtControl, PairPathsAreListedAndTooLongOnesRefused)
{
    std::string fits = "/org/bluez/1/hci0/dev_" + std::string(127 - 22, 'A');
    std::string too_long = fits + "B";
    paired("/org/bluez/1/hci0/dev_00_11_22_33_44_55\n" + fits + "\n" + too_long + "\n");
    char out[BT_PAIR_PATH_SIZE];
    EXPECT_EQ(BT_GetPairPath(&context_, out, 1), 1);
    EXPECT_STREQ(out, "/org/bluez/1/hci0/dev_00_11_22_33_44_55");
    EXPECT_EQ(BT_GetPairPath(&context_, out, 2), 1);
    EXPECT_EQ(out, fits);
    memset(out, 'x', sizeof out);
    EXPECT_EQ(BT_GetPairPath(&context_, out, 3), -3);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(BT_GetPairPath(&context_, out, 4), 0);
    ASSERT_TRUE(write_file(state("dbus-send.fail"), ""));
    EXPECT_EQ(BT_GetPairPath(&context_, out, 1), 0);
}

TEST_F(BtControl, RemovesAListedPairOnly)
{
    context_.daemon_pid = 321;
    paired("/org/bluez/321/hci0/dev_00_11_22_33_44_55\n/org/bluez/321/hci0/dev_66_77_88_99_AA_BB\n");
    remove_iap_pair_file_flag = 0;
    EXPECT_EQ(BT_RemovePair(&context_, "/org/bluez/321/hci0/dev_00_11_22_33_44_55"), 1);
    // The iAP daemon is told, so it forgets the device if it was its phone.
    EXPECT_EQ(remove_iap_pair_file_flag.load(), 1);
    EXPECT_EQ(read_file(state("dbus-send.devices")), "/org/bluez/321/hci0/dev_66_77_88_99_AA_BB\n");
    EXPECT_NE(standin_calls(root_.path(), "dbus-send")
                  .find("--dest=org.bluez /org/bluez/321/hci0 --print-reply "
                        "org.bluez.Adapter.RemoveDevice objpath:/org/bluez/321/hci0/dev_00_11_22_33_44_55"),
              std::string::npos);
    EXPECT_EQ(BT_RemovePair(&context_, "/org/bluez/321/hci0/dev_00_11_22_33_44_55"), 0);
    EXPECT_EQ(BT_RemovePair(&context_, std::string(198, 'a').c_str()), 0);
    EXPECT_EQ(BT_RemovePair(&context_, std::string(199, 'a').c_str()), -1);
}

TEST_F(BtControl, HciVersionComesFromTheAdapter)
{
    int version = -1;
    adapter_->version.hci_ver = 3;
    EXPECT_EQ(get_hci_version(&version), 0);
    EXPECT_EQ(version, 3);
    adapter_->fail_version = true;
    version = -1;
    EXPECT_EQ(get_hci_version(&version), 1);
    EXPECT_EQ(version, -1);
}

// A serial-port link is taken from the listening socket, counted, and closed
// through the RFCOMM layer; once closed its number no longer counts as the
// serial-port link, so a plain descriptor reusing it is closed plainly.
TEST_F(BtControl, SerialLinksAreCountedUntilDisconnected)
{
    ASSERT_EQ(BT_StartListen(), 0);
    EXPECT_EQ(BT_GetConnect(), 0);
    int peer = sim_bt_peer_connect("02:00:00:00:00:01", 1);
    ASSERT_GE(peer, 0);
    struct pollfd p = {peer, POLLOUT, 0};
    poll(&p, 1, 1000);
    int fd = 0;
    for (int i = 0; i < 500 && fd == 0; ++i) {
        fd = BT_GetConnect();
        if (fd == 0)
            usleep(10000);
    }
    ASSERT_GT(fd, 2);
    EXPECT_EQ(BT_is_connected(), 1);
    context_.connection = fd;
    BT_Disconnect(&context_);
    EXPECT_EQ(context_.connection, 0);
    EXPECT_EQ(BT_is_connected(), 0);

    // Another counted link, and a plain descriptor under the old number that
    // the RFCOMM layer also knows (the daemon's).
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    ASSERT_EQ(other[0], fd);
    rfcomm_record_connection(other[0], "02:00:00:00:00:02");
    context_.connection = other[0];
    int kept = dup(other[1]);
    rfcomm_record_connection(kept, "02:00:00:00:00:03");
    BT_Disconnect(&context_);
    EXPECT_EQ(current_bt_conections.load(), 2) << "a plain close must not touch the count";
    rfcomm_close(kept);
    close(other[1]);
    close(peer);
    BT_StopListen();
}

} // namespace
