// The USB serial worker on a bus of its own, driven as the proxy drives it:
// its answers right after creation, the status frame signal, the cable events
// and their settling, and a hang-up while connected.
#include "src/comms_serial.h"

#include "helpers.h"
#include "helper_process.h"
#include "helper_worker_bus.h"
#include "core/mica_server.h"
#include "platform/root.h"
#include "sim/sim_power.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"
#include "src/comms_worker.h"
#include "src/usb.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t B = COMMS_SERIAL_BASE;
constexpr uint32_t T = COMMS_SERIAL_STATUS;

using Bytes = std::vector<uint8_t>;

class SerialWorker : public ::testing::Test {
protected:
    // The cable is in; charging decides whether the worker opens the device
    // when it is made.
    void start(bool charging)
    {
        ASSERT_TRUE(root_.ok());
        power_ = sim_power_install();
        std::ofstream(vqx_path("/home/zazu-zavu/VQX-Production.cfg")) << "[USB]\ndefault=Serial\n";
        read_usb_config("/home/zazu-zavu/VQX-Production.cfg");
        USB_Init();
        cable_.emplace(nullptr);
        cable_->on_cable_event([](uint8_t) {}); // the test sends the events itself
        ASSERT_EQ(cable_->start(), 0);
        power_->set_charger_status(charging ? 1 : 0);
        comms_serial_connect_settle_ms = 300;
        comms_serial_disconnect_settle_ms = 50;
        mstr name = {MSTR_HEAP, 0, 0, nullptr};
        ASSERT_TRUE(bus_.open({B, B + COMMS_CH_RECEIVED, T}, &name));
        ASSERT_EQ(comms_serial_init(&name, bus_.timers()), 0);
        mstr_destroy(&name);
        ASSERT_EQ(reports(1), Bytes{COMMS_IDLE}); // reported once made
    }

    // The worker's thread ends with the case: left running, it would go on
    // reopening a device that keeps hanging up while the process exits and
    // tears down the device registry it opens through.
    void TearDown() override { comms_worker_stop_all(); }

    void send(uint32_t channel, const Bytes &bytes) { ASSERT_TRUE(bus_.send(channel, bytes)); }
    std::optional<Bytes> next(uint32_t channel, int ms = 5000) { return bus_.next(channel, ms); }
    // The signal's one-byte answer (-1: none).
    int signal(const Bytes &bytes) { return bus_.signal(B, bytes); }
    // The next n state reports, waiting for each.
    Bytes reports(size_t n, int ms = 5000) { return bus_.reports(T, n, ms); }

    // Enables the worker and waits until its tick has connected it.
    void connect()
    {
        ASSERT_EQ(signal({COMMS_SIGNAL_ENABLE}), COMMS_DISCONNECTED);
        ASSERT_EQ(reports(1), Bytes{COMMS_DISCONNECTED});
        ASSERT_EQ(reports(1), Bytes{COMMS_CONNECTED});
    }

    int open_host()
    {
        int fd = open(cable_->host_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct termios tio;
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }

    SimRoot root_;
    std::shared_ptr<SimPower> power_;
    std::optional<SimUsbSerial> cable_;
    WorkerBus bus_;
};

struct FreshCase {
    const char *name;
    Bytes signal;
    int reply;
    const char *logged; // nullptr: nothing in particular
};

class Fresh : public SerialWorker, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(Fresh, AnswersRightAfterCreation)
{
    start(true);
    LogCapture log;
    EXPECT_EQ(signal(GetParam().signal), GetParam().reply);
    if (GetParam().logged != nullptr) {
        EXPECT_NE(log.text().find(GetParam().logged), std::string::npos) << log.text();
    }
    EXPECT_FALSE(next(T, 50).has_value()); // no change, no report
}

INSTANTIATE_TEST_SUITE_P(
    CommsSerial, Fresh,
    ::testing::Values(FreshCase{"GetState", {}, COMMS_IDLE, nullptr},
                      FreshCase{"NotConfigurable", {COMMS_SIGNAL_IS_CONFIGURABLE}, 0, nullptr},
                      FreshCase{"ResetIsUnhandled", {COMMS_SIGNAL_RESET}, COMMS_IDLE,
                                "Unhandled signal 100 in state 4"},
                      FreshCase{"StartIsUnhandled", {COMMS_SIGNAL_START}, COMMS_IDLE,
                                "Unhandled signal 101 in state 4"},
                      FreshCase{"GetConfigIsUnhandled", {COMMS_SIGNAL_GET_CONFIG}, COMMS_IDLE,
                                "Unhandled signal 51 in state 4"},
                      FreshCase{"ActivateIsUnhandledInIdle", {COMMS_SIGNAL_ACTIVATE}, COMMS_IDLE,
                                "Unhandled signal 108 in state 4"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialWorker, DataInIdleIsRefused)
{
    start(true);
    LogCapture log;
    send(B + COMMS_CH_SEND, {1, 2, 3});
    auto r = next(B);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Bytes(4, 0)); // nothing written
    EXPECT_NE(log.text().find("data send not valid in state: 4"), std::string::npos);
}

TEST_F(SerialWorker, AStatusFrameGoesToAConnectedHostUnanswered)
{
    start(true);
    connect();
    int host = open_host();
    ASSERT_GE(host, 0);
    Bytes frame = hex_bytes("01 40 09 E6 05 DF AD 06 01 01 90 00 4F");
    Bytes message = {COMMS_SIGNAL_STATUS_FRAME};
    message.insert(message.end(), frame.begin(), frame.end());
    send(B + COMMS_CH_SIGNAL, message);
    EXPECT_FALSE(next(B, 300).has_value()); // never answered
    struct pollfd p = {host, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t got[64];
    ssize_t n = read(host, got, sizeof got);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(got, got + n), frame);

    // Active, the link is the session's: the frame is dropped.
    ASSERT_EQ(write(host, "x", 1), 1);
    ASSERT_EQ(reports(1), Bytes{COMMS_PENDING});
    ASSERT_EQ(signal({COMMS_SIGNAL_ACTIVATE}), COMMS_ACTIVE);
    send(B + COMMS_CH_SIGNAL, message);
    EXPECT_FALSE(next(B, 300).has_value());
    EXPECT_EQ(read(host, got, sizeof got), -1);
    close(host);
}

// The host closing its end of the port while the link is active is marked by
// an empty message after the host's last bytes; the link stays active for the
// next host. While only connected, no session reads the link: nothing is
// marked.
TEST_F(SerialWorker, AHostClosingItsPortIsMarkedAfterItsBytesWhileActive)
{
    start(true);
    cable_->on_host_event([](uint8_t) {}); // the test sends the host events itself
    connect();
    int host = open_host();
    ASSERT_GE(host, 0);
    send(COMMS_USB_HOST_CHANNEL, {COMMS_USB_HOST_CLOSED});
    EXPECT_FALSE(next(B + COMMS_CH_RECEIVED, 300).has_value());

    ASSERT_EQ(write(host, "x", 1), 1);
    ASSERT_EQ(reports(1), Bytes{COMMS_PENDING});
    ASSERT_EQ(signal({COMMS_SIGNAL_ACTIVATE}), COMMS_ACTIVE);
    const uint64_t before = cable_->carried_to_device();
    ASSERT_EQ(write(host, "yz", 2), 2);
    ASSERT_TRUE(wait_until([&] { return cable_->carried_to_device() >= before + 2; }, 5000));
    send(COMMS_USB_HOST_CHANNEL, {COMMS_USB_HOST_CLOSED});
    std::string bytes;
    std::optional<Bytes> m;
    while ((m = next(B + COMMS_CH_RECEIVED)) && !m->empty())
        bytes.append(m->begin(), m->end());
    ASSERT_TRUE(m.has_value()) << "no leaving marked";
    EXPECT_EQ(bytes, "xyz");
    EXPECT_FALSE(next(B + COMMS_CH_RECEIVED, 300).has_value()); // marked once
    EXPECT_EQ(signal({}), COMMS_ACTIVE);
    close(host);
}

TEST_F(SerialWorker, AHangUpWithDataWhileConnectedDisconnects)
{
    start(true);
    connect();
    int host = open_host();
    ASSERT_GE(host, 0);
    // A hung-up end reports data and hang-up together: that is the end of
    // the link, not a host's first bytes.
    ASSERT_EQ(signal({}), COMMS_CONNECTED);
    ASSERT_EQ(cable_->pull(), 0);
    Bytes r = reports(1);
    EXPECT_EQ(r, Bytes{COMMS_DISCONNECTED});
    close(host);
}

TEST_F(SerialWorker, APlugPulledWithinItsSettlingOpensNothing)
{
    start(false); // not charging: the device was not opened when made
    EXPECT_EQ(get_usb_serial_handle(), -1);
    LogCapture log;
    send(COMMS_USB_CABLE_CHANNEL, {COMMS_USB_CONNECTED});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(COMMS_USB_CABLE_CHANNEL, {COMMS_USB_DISCONNECTED});
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // past both settlings
    EXPECT_EQ(get_usb_serial_handle(), -1);
    std::string text = log.text();
    EXPECT_NE(text.find("USB Connected."), std::string::npos);
    EXPECT_NE(text.find("USB Disconnected."), std::string::npos);
    EXPECT_EQ(text.find("Initialising USB serial interface."), std::string::npos) << text;
    EXPECT_EQ(text.find("Closing USB serial interface."), std::string::npos) << text;
}

TEST_F(SerialWorker, APlugOpensTheDeviceOnceSettledAndAPullClosesIt)
{
    start(false);
    LogCapture log;
    ASSERT_EQ(signal({COMMS_SIGNAL_ENABLE}), COMMS_DISCONNECTED);
    ASSERT_EQ(reports(1), Bytes{COMMS_DISCONNECTED});
    EXPECT_FALSE(next(T, 300).has_value()); // no device: the tick cannot connect
    send(COMMS_USB_CABLE_CHANNEL, {COMMS_USB_CONNECTED});
    ASSERT_EQ(reports(1), Bytes{COMMS_CONNECTED});
    EXPECT_GE(get_usb_serial_handle(), 0);
    EXPECT_NE(log.text().find("Initialising USB serial interface."), std::string::npos);
    // A second plug while open opens nothing more.
    send(COMMS_USB_CABLE_CHANNEL, {COMMS_USB_CONNECTED});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    send(COMMS_USB_CABLE_CHANNEL, {COMMS_USB_DISCONNECTED});
    EXPECT_EQ(reports(1), Bytes{COMMS_DISCONNECTED});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(get_usb_serial_handle(), -1);
    std::string text = log.text();
    EXPECT_NE(text.find("Closing USB serial interface."), std::string::npos);
    size_t first = text.find("Initialising USB serial interface.");
    EXPECT_EQ(text.find("Initialising USB serial interface.", first + 1), std::string::npos);
    EXPECT_FALSE(next(T, 300).has_value()); // closed: it stays disconnected
}

TEST_F(SerialWorker, CableEventsThatAreNoneAreLogged)
{
    start(true);
    LogCapture log;
    send(COMMS_USB_CABLE_CHANNEL, {});
    send(COMMS_USB_CABLE_CHANNEL, {7});
    EXPECT_EQ(signal({}), COMMS_IDLE); // both handled before this
    std::string text = log.text();
    EXPECT_NE(text.find("Error - no data received."), std::string::npos) << text;
    EXPECT_NE(text.find("Event 7 unhandled."), std::string::npos) << text;
}

} // namespace
