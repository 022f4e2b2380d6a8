// The transport manager end to end over the simulated USB serial link: bytes
// from the host end reach comms_read exactly (small writes, a 64 KiB burst,
// a block split at every boundary) and comms_write's bytes reach the host end;
// a pulled cable ends the link and a plugged one restores it; a host that
// stops reading makes comms_write fail; link handles; the status report's
// block and period; the bounded wait for transports that do not answer; one
// log line per state change; a pending link that nobody takes does not
// spin; and a stop signal or a pulled cable ends a wait for the host at once.
#include "src/comms_manager.h"
#include "src/comms_bluetooth.h"

#include "helper_link.h"
#include "helper_process.h"
#include "helper_thread.h"
#include "helpers.h"
#include "core/mica.h"
#include "core/mica_server.h"
#include "platform/root.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/comms_interface.h"
#include "src/comms_worker.h"

#include <algorithm>
#include <dirent.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <fstream>
#include <optional>
#include <thread>
#include <time.h>

#include <gtest/gtest.h>

namespace {

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 7 + seed + (i >> 8));
    return v;
}

int64_t clock_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t cpu_ns()
{
    return clock_ns(CLOCK_PROCESS_CPUTIME_ID);
}

class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        link_.emplace();
        ASSERT_TRUE(link_->ok());
    }
    void TearDown() override { link_.reset(); }

    // The link up with the host's first bytes already taken: the handle.
    int up()
    {
        int handle = link_->up({0x5A});
        EXPECT_EQ(link_->device_read(handle, 1), std::vector<uint8_t>{0x5A});
        return handle;
    }

    // The host hangs up (the cable goes) and comes straight back with first:
    // the new link is pending.
    void reconnect(const std::vector<uint8_t> &first)
    {
        ASSERT_EQ(link_->cable().pull(), 0);
        ASSERT_TRUE(link_->wait_state(COMMS_DISCONNECTED));
        ASSERT_EQ(link_->cable().plug(), 0);
        ASSERT_TRUE(link_->wait_state(COMMS_CONNECTED));
        ASSERT_TRUE(link_->open_host());
        ASSERT_TRUE(link_->host_write(first));
        ASSERT_TRUE(link_->wait_state(COMMS_PENDING));
    }

    SimRoot root_;
    std::optional<HostLink> link_;
};

// ---- Bytes from the host ----

TEST_F(Link, FirstBytesMakeTheLinkPendingAndConnectHandsOutHandle10000)
{
    int handle = -1;
    EXPECT_EQ(comms_connect(&handle), 1); // enabled, waiting
    EXPECT_TRUE(link_->ready());
    EXPECT_EQ(comms_status(COMMS_LINK_USB_SERIAL), COMMS_CONNECTED);
    EXPECT_EQ(comms_connect(&handle), 1); // connected, no host bytes yet
    ASSERT_TRUE(link_->open_host());
    ASSERT_TRUE(link_->host_write({0x01, 0x02, 0x03}));
    ASSERT_TRUE(link_->wait_state(COMMS_PENDING));
    EXPECT_EQ(comms_connect(&handle), 2);
    EXPECT_EQ(handle, 10000);
    // The bytes that made it pending are the session's first.
    EXPECT_EQ(link_->device_read(handle, 3), (std::vector<uint8_t>{0x01, 0x02, 0x03}));
    EXPECT_EQ(comms_write_check(handle), 1);
    EXPECT_EQ(comms_status(COMMS_LINK_USB_SERIAL), COMMS_ACTIVE);
}

TEST_F(Link, SmallWritesArriveExactlyAndInOrder)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    std::vector<uint8_t> all;
    for (int i = 1; i <= 40; ++i) {
        std::vector<uint8_t> piece = pattern((size_t)(i % 7) + 1, (uint8_t)i);
        ASSERT_TRUE(link_->host_write(piece));
        all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(link_->device_read(handle, all.size()), all);
}

TEST_F(Link, A64KiBBurstArrivesWhole)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    std::vector<uint8_t> burst = pattern(64 * 1024, 3);
    std::thread writer([&] { EXPECT_TRUE(link_->host_write(burst)); });
    std::vector<uint8_t> got = link_->device_read(handle, burst.size(), 10000);
    writer.join();
    ASSERT_EQ(got.size(), burst.size());
    EXPECT_TRUE(got == burst);
}

TEST_F(Link, ABlockSplitAtEveryBoundaryArrivesWhole)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    // A host block as the session reads it: header, command, check byte.
    const std::vector<uint8_t> block = hex_bytes("01 00 07 00 A4 04 00 02 3F 00 00 99");
    for (size_t cut = 1; cut < block.size(); ++cut) {
        ASSERT_TRUE(link_->host_write({block.begin(), block.begin() + (long)cut}));
        sleep_ms(2); // the two parts reach the terminal as two reads
        ASSERT_TRUE(link_->host_write({block.begin() + (long)cut, block.end()}));
        EXPECT_EQ(link_->device_read(handle, block.size()), block) << "cut at " << cut;
    }
    // Reads smaller than what waits take it in order, the rest on the next.
    ASSERT_TRUE(link_->host_write(block));
    std::vector<uint8_t> got;
    for (size_t want : {1u, 2u, 4u, 5u}) {
        std::vector<uint8_t> part = link_->device_read(handle, want);
        EXPECT_EQ(part.size(), want);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, block);
    EXPECT_EQ(comms_read_check(handle, 0), 0); // all taken, link still active
}

// An event 100 ms into a long wait for the host's bytes ends the wait: a stop
// signal (console_abort, set by the handler of SIGTERM) within the second it
// is allowed, as if nothing came; a pulled cable with -1, as the link has
// ended. Either is seen within one slice of the wait (100 ms) after it comes,
// so the wait ends about 300 ms in; a wait that overlooks it lasts its whole
// time. Each bound lies well apart from both: a busy machine does not stretch
// a prompt end past it, and an overlooked event always passes it.
struct WaitEndCase {
    const char *name;
    int wait_ms;
    void (*event)(HostLink &link);
    int result;
    int within_ms;
};

class WaitEnds : public Link, public ::testing::WithParamInterface<WaitEndCase> {};

TEST_P(WaitEnds, WhenTheEventComes)
{
    const WaitEndCase &c = GetParam();
    int handle = up();
    ASSERT_GE(handle, 0);
    const auto start = std::chrono::steady_clock::now();
    std::thread event([&] {
        sleep_ms(100);
        c.event(*link_);
    });
    int result = comms_read_check(handle, c.wait_ms);
    auto took = std::chrono::steady_clock::now() - start;
    event.join();
    console_abort = 0;
    EXPECT_EQ(result, c.result);
    EXPECT_LT(took, std::chrono::milliseconds(c.within_ms));
}

INSTANTIATE_TEST_SUITE_P(
    CommsManager, WaitEnds,
    ::testing::Values(
        WaitEndCase{"StopSignal", 10000, [](HostLink &) { console_abort = 1; }, 0, 1000},
        WaitEndCase{"PulledCable", 5000,
                    [](HostLink &link) { EXPECT_EQ(link.cable().pull(), 0); }, -1, 2500}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Bytes to the host ----

TEST_F(Link, WrittenAnswersArriveExactlyAtTheHost)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    for (size_t n : {1u, 13u, 1030u, 4096u, 8000u}) {
        std::vector<uint8_t> answer = pattern(n, (uint8_t)n);
        EXPECT_EQ(comms_write(handle, answer.data(), answer.size()), (int)n);
        EXPECT_EQ(link_->host_read(n), answer) << n << " bytes";
    }
    EXPECT_EQ(link_->host_drain().size(), 0u);
}

TEST_F(Link, AHostThatStopsReadingMakesWritesFailWithinTheirBound)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    // The host keeps its port open and reads nothing: the cable's buffers
    // fill and then the terminal's writes find no room.
    std::vector<uint8_t> block = pattern(1024);
    int64_t longest = 0;
    int result = 0;
    int blocks = 0;
    for (; blocks < 512 && result >= 0; ++blocks) {
        int64_t start = link_now_ms();
        errno = ENOENT; // left over from some earlier call
        result = comms_write(handle, block.data(), block.size());
        longest = std::max(longest, link_now_ms() - start);
    }
    EXPECT_EQ(result, -1) << "every one of " << blocks << " blocks was reported written";
    EXPECT_EQ(errno, EIO) << "the failed write's own error";
    // Four write calls with a wait of 20 ms at most between them, and the bus.
    EXPECT_LT(longest, 1000);
}

// ---- The cable ----

TEST_F(Link, PullingTheCableEndsTheLinkAndPluggingItRestoresIt)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    std::atomic<bool> stop{false};
    JoiningThread writer(
        [&] { // a host sending as the cable goes
            std::vector<uint8_t> chunk = pattern(256);
            while (!stop && link_->host_write(chunk))
                sleep_ms(1);
        },
        [&] { stop = true; });
    sleep_ms(50);
    ASSERT_EQ(link_->cable().pull(), 0);
    stop = true;
    writer.join();
    ASSERT_TRUE(link_->wait_state(COMMS_DISCONNECTED));
    int64_t end = link_now_ms() + 5000;
    while (comms_read_check(handle, 10) >= 0 && link_now_ms() < end)
        comms_read(handle, std::vector<uint8_t>(4096).data(), 4096);
    EXPECT_EQ(comms_read_check(handle, 10), -1);
    uint8_t one = 1;
    EXPECT_EQ(comms_write(handle, &one, 1), -1);
    EXPECT_EQ(comms_write_check(handle), 0);
    // Unplugged, the link stays down.
    sleep_ms(400);
    int h = -1;
    EXPECT_EQ(comms_connect(&h), 1);
    EXPECT_EQ(comms_status(COMMS_LINK_USB_SERIAL), COMMS_DISCONNECTED);

    ASSERT_EQ(link_->cable().plug(), 0);
    handle = link_->up({0x42, 0x43});
    ASSERT_EQ(handle, 10000);
    EXPECT_EQ(link_->device_read(handle, 2), (std::vector<uint8_t>{0x42, 0x43}));
    std::vector<uint8_t> answer = {0x90, 0x00};
    EXPECT_EQ(comms_write(handle, answer.data(), 2), 2);
    EXPECT_EQ(link_->host_read(2), answer);
}

// Bytes of the last session that the application never read are dropped when
// the link comes back, also when the manager first sees it pending (the host
// wrote before the manager looked again).
TEST_F(Link, BytesLeftFromTheLastSessionAreDroppedWhenTheLinkComesBackPending)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    ASSERT_TRUE(link_->host_write({0x10, 0x11, 0x12, 0x13}));
    EXPECT_EQ(link_->device_read(handle, 1), std::vector<uint8_t>{0x10});
    ASSERT_NO_FATAL_FAILURE(reconnect({0x42}));
    EXPECT_EQ(link_->connect(), handle);
    EXPECT_EQ(link_->device_read(handle, 1), std::vector<uint8_t>{0x42});
}

// A host's leaving with the next host's bytes after it, neither read by the
// session, which ended: when the link is taken again pending, the bytes after
// the leaving are dropped too, and the new session reads its own first byte.
TEST_F(Link, BytesAfterAHostsLeavingAreDroppedWhenTheLinkIsTakenAgain)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    mica *app = mica_singleton();
    const uint32_t received = COMMS_SERIAL_BASE + COMMS_CH_RECEIVED;
    LogCapture log;
    link_->close_host();
    ASSERT_TRUE(wait_until(
        [&] { return log.text().find("The host left link") != std::string::npos; }, 10000));
    ASSERT_TRUE(wait_until([&] { return mica_poll(app, received, 0) >= 1; }, 5000));
    ASSERT_TRUE(link_->open_host());
    ASSERT_TRUE(link_->host_write({0x20, 0x21}));
    ASSERT_TRUE(wait_until([&] { return mica_poll(app, received, 0) >= 2; }, 10000));

    EXPECT_EQ(comms_disconnect(handle), 0);
    ASSERT_TRUE(link_->wait_state(COMMS_CONNECTED));
    ASSERT_TRUE(link_->host_write({0x42}));
    ASSERT_TRUE(link_->wait_state(COMMS_PENDING));
    EXPECT_EQ(link_->connect(), handle);
    EXPECT_EQ(link_->device_read(handle, 1), std::vector<uint8_t>{0x42});
}

TEST_F(Link, DisconnectReturnsTheLinkToConnected)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    EXPECT_EQ(comms_disconnect(handle), 0);
    EXPECT_TRUE(link_->wait_state(COMMS_CONNECTED));
    EXPECT_EQ(comms_write_check(handle), 0);
    EXPECT_EQ(comms_read_check(handle, 0), -1);
    // The host's next bytes make it pending again; the old ones are gone.
    ASSERT_TRUE(link_->host_write({0x07}));
    EXPECT_EQ(link_->connect(), 10000);
    EXPECT_EQ(link_->device_read(handle, 1), std::vector<uint8_t>{0x07});
}

// A host that hangs up and comes straight back: the disconnect the application
// sends for the session that ended arrives after the new link is pending, and
// must leave that new link alone.
TEST_F(Link, ALateDisconnectForAHungUpLinkLeavesTheNewLinkPending)
{
    int handle = up();
    ASSERT_GE(handle, 0);
    ASSERT_NO_FATAL_FAILURE(reconnect({0x42}));

    LogCapture log;
    EXPECT_EQ(comms_disconnect(handle), 0); // for the link that hung up
    EXPECT_NE(log.text().find("passed over"), std::string::npos) << log.text();
    EXPECT_EQ(comms_status(COMMS_LINK_USB_SERIAL), COMMS_PENDING);
    EXPECT_EQ(link_->connect(), handle);
    EXPECT_EQ(link_->device_read(handle, 1), std::vector<uint8_t>{0x42});
    // The disconnect for the new link, once taken, applies.
    EXPECT_EQ(comms_disconnect(handle), 0);
    EXPECT_TRUE(link_->wait_state(COMMS_CONNECTED));
}

// At the end of the process the transports' threads are stopped and joined, so
// that none of them still opens or reads a device while the process tears the
// device registry down.
TEST_F(Link, CloseStopsTheTransportThreads)
{
    ASSERT_GE(up(), 0);
    link_.reset(); // the cable pulled and settled
    auto threads = [] {
        size_t n = 0;
        if (DIR *d = opendir("/proc/self/task")) {
            while (struct dirent *e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    };
    size_t before = threads();
    EXPECT_EQ(comms_close(), 0);
    // One transport (USB serial) and so one thread less; a joined thread may
    // stay listed for a moment after the join.
    int64_t end = link_now_ms() + 5000;
    while (threads() != before - 1 && link_now_ms() < end)
        sleep_ms(1);
    EXPECT_EQ(threads(), before - 1);
}

// ---- Idle cost (the cost of an idle link is measured in bench/comms_link) ----

TEST_F(Link, APendingLinkNobodyTakesDoesNotSpin)
{
    ASSERT_TRUE(link_->ready());
    ASSERT_TRUE(link_->open_host());
    ASSERT_TRUE(link_->host_write({0x01}));
    ASSERT_TRUE(link_->wait_state(COMMS_PENDING));
    int64_t cpu0 = cpu_ns(), wall0 = link_now_ms();
    sleep_ms(1000);
    double share = (double)(cpu_ns() - cpu0) / 1e6 / (double)(link_now_ms() - wall0);
    EXPECT_LT(share, 0.05) << "pending link uses " << share * 100 << "% of a core";
    // Taken at last, the byte is still there.
    EXPECT_EQ(link_->connect(), 10000);
    EXPECT_EQ(link_->device_read(10000, 1), std::vector<uint8_t>{0x01});
}

// ---- Handles, states and logs ----

TEST_F(Link, UnknownHandlesAreRefused)
{
    uint8_t b[4] = {};
    for (int handle : {-1, 0, 9999, 10001, 10256}) {
        EXPECT_EQ(comms_read_check(handle, 0), -1) << handle;
        EXPECT_EQ(comms_read(handle, b, sizeof b), -1) << handle;
        EXPECT_EQ(comms_write(handle, b, sizeof b), -1) << handle;
        EXPECT_EQ(comms_write_check(handle), 0) << handle;
    }
    EXPECT_EQ(comms_disconnect(10001), -1);
    EXPECT_EQ(comms_disconnect(-1), 0);
    EXPECT_EQ(comms_status(4), 0);
    EXPECT_EQ(comms_status(0), 0);
}

// A state report as a worker sends it.
void report_state(uint8_t state)
{
    mstr name = {MSTR_HEAP, 0, 0, nullptr};
    mica_server_listen(mica_server_singleton(), &name, nullptr);
    mica *client = mica_new(&name);
    mstr_destroy(&name);
    ASSERT_NE(client, nullptr);
    mbuf payload = {MBUF_BUFFER, 1, 1, 1, &state};
    mica_send(client, COMMS_SERIAL_STATUS, &payload);
    mica_delete(&client);
}

TEST_F(Link, AStateConnectCannotUseIsLoggedOnceWhileItStays)
{
    ASSERT_TRUE(link_->ready());
    LogCapture log;
    report_state(COMMS_UNAVAILABLE);
    ASSERT_TRUE(link_->wait_state(COMMS_UNAVAILABLE));
    int handle;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(comms_connect(&handle), -2); // nothing enabled and waiting
    report_state(COMMS_DISCONNECTED);
    ASSERT_TRUE(link_->wait_state(COMMS_DISCONNECTED));
    EXPECT_EQ(comms_connect(&handle), 1);
    report_state(COMMS_UNAVAILABLE);
    ASSERT_TRUE(link_->wait_state(COMMS_UNAVAILABLE));
    for (int i = 0; i < 10; ++i)
        comms_connect(&handle);
    std::string text = log.text();
    size_t count = 0;
    for (size_t at = text.find("State reported UNAVAILABLE..."); at != std::string::npos;
         at = text.find("State reported UNAVAILABLE...", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << text;
}

TEST(CommsManager, BeforeStartNoTransportAndNoReport)
{
    IN_FRESH_PROCESS(
        EXPECT_EQ(comms_status(COMMS_LINK_USB_SERIAL), 9);
        EXPECT_EQ(comms_status(COMMS_LINK_BLUETOOTH), 9);
        int handle = -1;
        EXPECT_EQ(comms_connect(&handle), -2);
        EXPECT_EQ(comms_disconnect(-1), 0);
    );
}

// ---- Transports listed by the device configuration tool ----

class Listed : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    void list(const std::string &text)
    {
        ASSERT_TRUE(write_file(vqx_path("/var/lib/vqx-sim/tavix-conf.show"), text));
    }
    SimRoot root_;
};

TEST_F(Listed, TheToolNamesFeaturesWithAValue)
{
    EXPECT_EQ(tavixConfHas("Bluetooth"), 0); // the simulated terminal's own list
    EXPECT_EQ(tavixConfHas("WiFi"), 0);
    EXPECT_EQ(tavixConfHas("Display"), 1);
    list("hw.Bluetooth= BCM4330 \nhw.WiFi=  N/A \nother\nhw.Printer=\n");
    EXPECT_EQ(tavixConfHas("Bluetooth"), 1);
    EXPECT_EQ(tavixConfHas("WiFi"), 0);
    EXPECT_EQ(tavixConfHas("Printer"), 0);
    EXPECT_EQ(tavixConfHas("other"), 0);
}

TEST_F(Listed, BluetoothWithoutWiFiTakesHandle10001AndASilentOneDoesNotHoldStartUp)
{
    IN_FRESH_PROCESS(
        list("hw.Bluetooth=present\nhw.WiFi=N/A\n");
        comms_reinit_timeout_ms = 300;
        // No adapter ever appears: the Bluetooth worker restarts the daemon and
        // stays unavailable, and the wait for the transports names it and goes on.
        ASSERT_TRUE(write_file(root_.path() + "/var/lib/vqx-sim/bt-adapter.off", ""));
        comms_bluetooth_timings.restart_sleep_ms = 1;
        LogCapture log;
        HostLink link;
        ASSERT_TRUE(link.ok());
        std::string text = log.text();
        EXPECT_NE(text.find("Initialised BT comms"), std::string::npos);
        EXPECT_EQ(text.find("Initialised Wi-Fi comms"), std::string::npos);
        EXPECT_NE(text.find("going on without: Bluetooth"), std::string::npos) << text;
        EXPECT_EQ(comms_disconnect(10001), 0);
        EXPECT_EQ(comms_disconnect(10002), -1);
        EXPECT_EQ(comms_status(COMMS_LINK_BLUETOOTH), COMMS_UNAVAILABLE);
        int64_t start = link_now_ms();
        EXPECT_EQ(comms_wait_reinit(), -1);
        EXPECT_LT(link_now_ms() - start, 3000);
        // A stop signal (console_abort) gives up at once, as the time-out does.
        comms_reinit_timeout_ms = 30000;
        console_abort = 1;
        start = link_now_ms();
        EXPECT_EQ(comms_wait_reinit(), -1);
        console_abort = 0;
        EXPECT_LT(link_now_ms() - start, 1000);
        EXPECT_EQ(link.up({1}), 10000); // USB serial stays first
    );
}

// Wi-Fi without its settings file stays unconfigured, which no key can
// change: the connect loop passes it by (logged once) instead of waiting in
// configuring for good, and USB serial serves.
TEST_F(Listed, AnUnconfiguredWiFiIsPassedBy)
{
    IN_FRESH_PROCESS(
        list("hw.Bluetooth=N/A\nhw.WiFi=present\n");
        LogCapture log;
        HostLink link;
        ASSERT_TRUE(link.ok());
        EXPECT_NE(log.text().find("Initialised Wi-Fi comms"), std::string::npos);
        EXPECT_EQ(comms_disconnect(10001), 0);
        // Start was sent: the worker reports unconfigured.
        ASSERT_TRUE(wait_until([] { return comms_status(COMMS_LINK_WIFI) == COMMS_UNCONFIGURED; },
                               5000));
        // The passes run on a thread of their own, so that a pass that never
        // returns fails the test instead of hanging it.
        auto done = std::make_shared<std::atomic<int>>(0);
        std::thread passes([done] {
            int handle;
            for (int i = 0; i < 20; ++i) {
                comms_connect(&handle);
                ++*done;
            }
        });
        bool returned = wait_until([&] { return done->load() == 20; }, 5000);
        if (!returned) {
            passes.detach(); // stuck in the manager: the process ends with it
            FAIL() << "comms_connect did not return; " << done->load() << " passes done";
        }
        passes.join();
        EXPECT_EQ(comms_status(COMMS_LINK_WIFI), COMMS_UNCONFIGURED);
        std::string text = log.text();
        size_t first = text.find("State reported UNCONFIGURED...");
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("State reported UNCONFIGURED...", first + 1), std::string::npos);
        EXPECT_EQ(link.up({1}), 10000);
    );
}

// ---- The status report ----

// Reporting on USB serial every 250 ms: a host that is linked but has not
// started a session gets the report; once the link is active it gets none.
TEST(StatusReport, ReachesAConnectedHostAndStopsWhenActive)
{
    IN_FRESH_PROCESS(
        SimRoot root;
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(write_file(vqx_path("/home/zazu-zavu/VQX-Dynamic.cfg"),
                               "[comms_status_reporting]\nusb_serial = true\nperiod = 250\n"));
        comms_status_report_first_ms = 100;
        LogCapture log;
        HostLink link;
        ASSERT_TRUE(link.ok());
        EXPECT_NE(log.text().find("usb_serial 1, bluetooth 0, wifi 0, period 250"), std::string::npos);
        EXPECT_NE(log.text().find("Comms status reporting started"), std::string::npos);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(link.open_host());
        const std::vector<uint8_t> frame = hex_bytes("01 40 09 E6 05 DF AD 06 01 01 90 00 4F");
        // The host may open its end while a report is under way: it takes the
        // first whole one, then the next comes whole a period later.
        std::vector<uint8_t> seen;
        while (seen.size() < frame.size() ||
               !std::equal(frame.begin(), frame.end(), seen.end() - (long)frame.size())) {
            std::vector<uint8_t> next = link.host_read(1, 3000);
            ASSERT_EQ(next.size(), 1u) << "no whole report in " << hex_text(seen);
            seen.push_back(next[0]);
            ASSERT_LT(seen.size(), 3 * frame.size()) << hex_text(seen);
        }
        EXPECT_EQ(link.host_read(13, 3000), frame);

        ASSERT_TRUE(link.host_write({0x01}));
        int handle = link.connect();
        ASSERT_EQ(handle, 10000);
        EXPECT_EQ(link.device_read(handle, 1), std::vector<uint8_t>{0x01});
        ASSERT_TRUE(link.wait_state(COMMS_ACTIVE));
        // Reports sent before the link became active reach the host before an
        // answer written since, each whole; after the answer, none comes for
        // two periods. A report holds the answer's two bytes itself, so the
        // answer is the two bytes that follow whole reports, however many
        // reports the timer sent while the link was being taken.
        const std::vector<uint8_t> answer = {0x90, 0x00};
        ASSERT_EQ(comms_write(handle, answer.data(), answer.size()), 2);
        std::vector<uint8_t> before;
        auto answered = [&] {
            size_t n = before.size();
            return n >= answer.size() && (n - answer.size()) % frame.size() == 0 &&
                   std::equal(answer.begin(), answer.end(), before.end() - (long)answer.size());
        };
        while (!answered()) {
            std::vector<uint8_t> next = link.host_read(1, 3000);
            ASSERT_EQ(next.size(), 1u) << "no answer after " << hex_text(before);
            before.push_back(next[0]);
            ASSERT_LT(before.size(), 100 * frame.size()) << "reports without end";
        }
        before.resize(before.size() - answer.size());
        for (size_t at = 0; at < before.size(); at += frame.size())
            EXPECT_EQ(std::vector<uint8_t>(before.begin() + (long)at,
                                           before.begin() + (long)(at + frame.size())),
                      frame);
        EXPECT_TRUE(link.host_read(1, 600).empty());
    );
}

TEST(StatusReport, PeriodZeroSchedulesNothing)
{
    IN_FRESH_PROCESS(
        SimRoot root;
        ASSERT_TRUE(root.ok());
        comms_status_report_first_ms = 50;
        LogCapture log;
        HostLink link;
        ASSERT_TRUE(link.ok());
        EXPECT_NE(log.text().find("Comms status reporting disabled (default behaviour)"),
                  std::string::npos);
        ASSERT_TRUE(link.ready());
        ASSERT_TRUE(link.open_host());
        EXPECT_TRUE(link.host_read(1, 600).empty());
    );
}

TEST(StatusReport, TheBlockAndItsCheckByte)
{
    uint8_t frame[COMMS_STATUS_REPORT_SIZE];
    comms_status_report_frame(0, frame);
    EXPECT_EQ(hex_text({frame, frame + sizeof frame}), "014009E605DFAD060101900" "04F");
    comms_status_report_frame(1, frame);
    EXPECT_EQ(hex_text({frame, frame + sizeof frame}), "014009E605DFAD060100900" "04E");
}

struct PeriodCase {
    int configured;
    int used;
    const char *logged; // nullptr: nothing
};

class Periods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(Periods, ArePutWithinTheirBounds)
{
    const PeriodCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(comms_status_report_period(c.configured), c.used);
    std::string text = log.text();
    if (c.logged == nullptr) {
        EXPECT_EQ(text.find("Bad period"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommsManager, Periods,
    ::testing::Values(PeriodCase{0, 0, nullptr},
                      PeriodCase{-5, 250, "Bad period value -5, using sensible minimum 250"},
                      PeriodCase{100, 250, "Bad period value 100, using sensible minimum 250"},
                      PeriodCase{249, 250, "Bad period value 249, using sensible minimum 250"},
                      PeriodCase{250, 250, nullptr}, PeriodCase{10000, 10000, nullptr},
                      PeriodCase{10001, 10000, "Bad period value 10001, using sensible maximum"},
                      PeriodCase{20000, 10000, "Bad period value 20000, using sensible maximum"}));

} // namespace
