/*
 * Helpers of the accessory protocol tests (see helper_iap.h).
 */
#include "made-for-apple/helper_iap.h"

#include <cctype>
#include <chrono>
#include <dirent.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <poll.h>

#include "core/timestamp.h"
#include "examples/made-for-apple/iap-comms.h"
#include "examples/made-for-apple/iap-daemon.h"
#include "examples/made-for-apple/rfcomm.h"
#include "examples/made-for-apple/iap.h"
#include "helper_process.h"
#include "platform/device.h"

// Supplies test bytes, a socket pair posing as the accessory's link, a simulated terminal and the
// fixture that runs the daemon. IapLink registers one end with the framing while the test plays
// the phone on the other. The fixture prepares files under the terminal's root, starts the daemon
// and waits for its channel. For leak checks, note_process has to run before the daemon and its
// peers exist, because stop_and_expect_nothing_left compares against those counts.
Bytes iap_pattern(size_t size, int seed)
{
    Bytes b(size);
    // The multiple of 7 alone would repeat every 256 bytes; the added i / 251 shifts it. With seed
    // 0, byte 0 is 0 but byte 256 is 1.
    for (size_t i = 0; i < size; i++)
        b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return b;
}

Bytes hex_bytes(const char *text)
{
    Bytes out;
    std::string digits;
    for (const char *p = text; *p; p++)
        if (isxdigit(static_cast<unsigned char>(*p)))
            digits += *p;
    // An odd last digit is dropped, and empty text gives no bytes. A 0x prefix must not be used:
    // its 0 counts as a digit, so "0x55" would give 05.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

Bytes with_checksum(Bytes bytes)
{
    unsigned sum = 0;
    for (size_t i = 1; i < bytes.size(); i++)
        sum += bytes[i];
    // For 55 04 00 the sum is 04 and FC is appended. The outer mask turns 0x100 into 00 when the
    // sum is zero.
    bytes.push_back(static_cast<uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
    return bytes;
}

IapLink::IapLink()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        ADD_FAILURE() << "socketpair: " << errno;
    accessory = sv[0];
    phone = sv[1];
    iap_set_bt_comm_port(accessory);
}

IapLink::~IapLink()
{
    // Unset before closing, so the framing never holds a number that the system may give to
    // another file.
    iap_set_bt_comm_port(-1);
    if (accessory >= 0)
        close(accessory);
    if (phone >= 0)
        close(phone);
}

int IapLink::take_phone()
{
    int fd = phone;
    // The caller now has to close the descriptor; -1 keeps the destructor from closing it too.
    phone = -1;
    return fd;
}

Bytes IapLink::phone_read_available()
{
    Bytes out;
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = recv(phone, buf, sizeof buf, MSG_DONTWAIT);
        // Nothing waiting, a closed peer and an error all end the read alike, with the bytes
        // collected so far.
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

void IapLink::phone_write(const Bytes &bytes)
{
    ASSERT_EQ(write(phone, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

IapTerminal::IapTerminal()
{
    EXPECT_TRUE(root.ok());
    copro = sim_install<SimCoPro>();
}

IapTerminal::~IapTerminal()
{
    // Runs before the members are destroyed, so the device is gone from the table while root and
    // copro still exist.
    dev_unregister("/dev/apple-co-pro");
}

void IapTerminal::write_file(const std::string &path, const std::string &text)
{
    std::string full = root.path() + path;
    std::filesystem::create_directories(full.substr(0, full.rfind('/')));
    std::ofstream out(full, std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good());
}

bool IapDaemonFixture::exists(const char *unrooted)
{
    return std::filesystem::exists(path(unrooted));
}

void IapDaemonFixture::TearDown()
{
    // The daemon goes first, while the phone and adapter it may be using still exist.
    return_within(iap_stop_session, WAIT_MS, "Stopping the daemon");
    drop_phone();
    sim_bt_uninstall();
    timestamp_set_clock(nullptr); /* a test may have stood the clock still */
}

void IapDaemonFixture::start_daemon()
{
    ASSERT_EQ(iap_init(), 0);
    // iap_init returning is not enough: a phone connecting before the channel exists would find no
    // listener.
    ASSERT_TRUE(wait_until([&] { return exists("/host/rfcomm-14"); }, WAIT_MS));
}

int IapDaemonFixture::expect_outgoing_connection()
{
    terminal.write_file(IAP_CONNECTION_FILE_NAME, OTHER);
    terminal.write_file("/proc/321/stat", "321 (bluetoothd) S 1\n");
    terminal.write_file("/var/lib/vqx-sim/dbus-send.devices",
                        "/org/bluez/321/hci0/dev_AA_BB_CC_DD_EE_02\n");
    terminal.write_file("/var/lib/vqx-sim/dbus-send.services/AA_BB_CC_DD_EE_02.xml",
                        "<record>\n<attribute id=\"0x0004\">\n<sequence>\n"
                        "<uuid value=\"0x0003\" />\n<uint8 value=\"0x05\" />\n"
                        "</sequence>\n</attribute>\n</record>\n");
    // The listener and the files above must be in place before the daemon starts, and channel 5
    // must match the 0x05 in the service record.
    int served = sim_bt_device_listen(OTHER, 5);
    EXPECT_GE(served, 0);
    iap_set_active_connect(1);
    start_daemon();
    pollfd p{served, POLLIN, 0};
    // Polling first bounds the wait; accept alone would hang the test if the daemon never
    // connected. The caller owns the returned descriptor.
    int fd = poll(&p, 1, WAIT_MS) == 1 ? accept(served, nullptr, nullptr) : -1;
    close(served);
    return fd;
}

std::thread IapDaemonFixture::write_to_client(const Bytes &data)
{
    // data is held by reference, so it must outlive the thread, which the caller has to join.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a signal that ends the process.
    return std::thread([this, &data] {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    });
}

std::string IapDaemonFixture::recorded_phone()
{
    std::ifstream file(path(IAP_CONNECTION_FILE_NAME));
    std::string recorded;
    std::getline(file, recorded);
    return recorded;
}

namespace {

int entries(const char *folder)
{
    // Includes the dot entries and, for the descriptor folder, the one opened here. Both counts
    // carry the same surplus, so comparing them is exact.
    int n = 0;
    DIR *dir = opendir(folder);
    while (dir != nullptr && readdir(dir) != nullptr)
        n++;
    if (dir != nullptr)
        closedir(dir);
    return n;
}

} // namespace

void IapDaemonFixture::note_process()
{
    /* A sanitizer's runtime starts a thread of its own with the first thread
     * the process makes: let that happen before counting. */
    std::thread([] {}).join();
    descriptors_ = entries("/proc/self/fd");
    threads_ = entries("/proc/self/task");
}

void IapDaemonFixture::stop_and_expect_nothing_left(int silent, const char *what)
{
    auto start = std::chrono::steady_clock::now();
    return_within(iap_stop_session, WAIT_MS, std::string("Stopping the daemon (") + what + ")");
    auto took = std::chrono::steady_clock::now() - start;
    /* Every wait of the thread looks at the stop request each 0.5 s; the
     * rest is room for a loaded machine. */
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << what;
    EXPECT_EQ(daemon_running.load(), 0) << what;
    EXPECT_FALSE(exists(IAP_SOCKET_NAME)) << what;
    EXPECT_EQ(rfcomm_is_connected(), 0) << what;
    // Closed only now, so the stop is proved to work with these peers still connected. drop_phone
    // runs again in TearDown and must bear a second call.
    if (silent >= 0)
        close(silent);
    if (client >= 0)
        close(client);
    client = -1;
    drop_phone();
    EXPECT_EQ(entries("/proc/self/fd"), descriptors_) << what;
    EXPECT_EQ(entries("/proc/self/task"), threads_) << what;
}
