// The Bluetooth worker on a bus of its own, driven as the proxy drives it,
// with the stand-ins of the Bluetooth tools in a simulated root and the
// stand-in adapter: the way up (daemon restart, adapter, SSP or legacy
// pairing, paired or not), the single paired device policy, the daemon
// watchdog, and the agent datagrams the worker takes.
#include "src/comms_bluetooth.h"

#include "helpers.h"
#include "helper_process.h"
#include "helper_terminal_keys.h"
#include "helper_worker_bus.h"
#include "sim/sim_bt.h"
#include "sim/simroot.h"
#include "src/comms_worker.h"
#include "src/ipc_queue.h"
#include "src/startup.h"
#include "src/Retail_API.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t B = COMMS_BLUETOOTH_BASE;
constexpr uint32_t T = COMMS_BLUETOOTH_STATUS;
using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

const char PAIRED_A[] = "/org/bluez/4242/hci0/dev_00_11_22_33_44_55";
const char PAIRED_B[] = "/org/bluez/4242/hci0/dev_66_77_88_99_AA_BB";

class BluetoothWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        // A key store without a SRED key: whether SRED is in force (the
        // passkey's logging) is the Environment byte's alone.
        keys_.emplace(root_, TerminalKeys::Setup::Store);
        ASSERT_TRUE(keys_->ok());
        adapter_ = sim_bt_install();
        comms_bluetooth_timings.restart_sleep_ms = 1;
        comms_bluetooth_timings.adapter_wait_ms = 5;
        comms_bluetooth_timings.tick_ms = 20;
        comms_bluetooth_timings.watchdog_ms = 100;
        comms_bluetooth_timings.result_ms = 50;
    }
    void TearDown() override
    {
        sim_bt_uninstall();
        keys_.reset();
    }

    std::string state(const std::string &file) { return root_.path() + "/var/lib/vqx-sim/" + file; }
    void put(const std::string &rooted, const std::string &text)
    {
        std::filesystem::path full = root_.path() + rooted;
        std::filesystem::create_directories(full.parent_path());
        ASSERT_TRUE(write_file(full, text));
    }
    void daemon_running() { put("/proc/4242/stat", "4242 (bluetoothd) S 1\n"); }

    void start()
    {
        mstr name = {MSTR_HEAP, 0, 0, nullptr};
        ASSERT_TRUE(bus_.open({B, B + COMMS_CH_RECEIVED, T, COMMS_BLUETOOTH_CONNECTED}, &name));
        ASSERT_EQ(comms_bluetooth_init(&name, bus_.timers()), 0);
        mstr_destroy(&name);
        ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_UNINITIALISED});
    }
    int signal(uint8_t code) { return bus_.signal(B, {code}); }
    std::string calls(const char *tool) { return standin_calls(root_.path(), tool); }

    SimRoot root_;
    std::optional<TerminalKeys> keys_;
    WorkerBus bus_;
    std::shared_ptr<SimBluetooth> adapter_;
};

struct StartCase {
    const char *name;
    unsigned hci_version;
    const char *paired;
    uint32_t end;
    const char *pairing_calls; // the pairing mode's hciconfig calls
};

class StartUp : public BluetoothWorker, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUp, BringsTheAdapterUpAndEndsByPairing)
{
    const StartCase &c = GetParam();
    daemon_running();
    adapter_->version.hci_ver = c.hci_version;
    ASSERT_TRUE(write_file(state("dbus-send.devices"), c.paired));
    start();
    ASSERT_EQ(signal(COMMS_SIGNAL_START), (int)c.end);
    std::string made = calls("hciconfig");
    // down at creation, the adapter found, up, then the setup of a
    // connectable-only adapter with the pairing mode and the class.
    EXPECT_EQ(made.substr(0, 20), "hci0 down\nhci0\nhci0 ");
    EXPECT_NE(made.find("hci0 up\nhci0 name "), std::string::npos) << made;
    EXPECT_NE(made.find(std::string("hci0 pscan\n") + c.pairing_calls + "hci0 class 0x080518\n"),
              std::string::npos)
        << made;
    EXPECT_EQ(calls("hcitool"), "dev\n");
}

INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, StartUp,
    ::testing::Values(
        StartCase{"SspPaired", 4, "/org/bluez/4242/hci0/dev_00_11_22_33_44_55\n", COMMS_IDLE,
                  "hci0 noauth noencrypt\nhci0 sspmode 1\n"},
        StartCase{"LegacyUnpaired", 3, "", COMMS_UNCONFIGURED, "hci0 auth encrypt\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BluetoothWorker, ALateAdapterIsWaitedFor)
{
    daemon_running();
    ASSERT_TRUE(write_file(state("bt-adapter.off"), ""));
    start();
    std::thread later([&] {
        while (calls("hciconfig").find("hci0\nhci0\n") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        unlink(state("bt-adapter.off").c_str());
    });
    EXPECT_EQ(signal(COMMS_SIGNAL_START), COMMS_UNCONFIGURED);
    later.join();
    EXPECT_NE(calls("hcitool"), "");
}

// Reset restarts the daemon and leaves the worker unavailable until the tick
// finds the adapter: 0, then 1 once it appears.
TEST_F(BluetoothWorker, UnavailableWaitsForTheAdapter)
{
    ASSERT_TRUE(write_file(state("bt-adapter.off"), ""));
    start();
    ASSERT_EQ(signal(COMMS_SIGNAL_RESET), COMMS_UNAVAILABLE);
    ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_UNAVAILABLE});
    EXPECT_EQ(calls("bluetoothd"), "-d\n");
    EXPECT_EQ(calls("sdptool"), "add SP\nadd iAP\n");
    // The tick looks for the adapter in vain, twice, before it comes.
    auto looks = [&] {
        std::string made = calls("hciconfig");
        size_t n = 0;
        for (size_t at = made.find("hci0\n"); at != std::string::npos; at = made.find("hci0\n", at + 1))
            n += at == 0 || made[at - 1] == '\n';
        return n;
    };
    for (int i = 0; i < 5000 && looks() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(looks(), 2u);
    EXPECT_FALSE(bus_.next(T, 0).has_value()) << "still unavailable without the adapter";
    unlink(state("bt-adapter.off").c_str());
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_UNINITIALISED});
}

// The expected-pair file against the pairing list: what stays paired.
struct PolicyCase {
    const char *name;
    const char *file; // null: no file
    const char *paired;
    const char *left;
    const char *file_after; // null: no file
};

class Policy : public BluetoothWorker, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(Policy, KeepsOnlyTheExpectedPair)
{
    const PolicyCase &c = GetParam();
    daemon_running();
    if (c.file)
        put("/home/zazu-zavu/expected-pair", c.file);
    ASSERT_TRUE(write_file(state("dbus-send.devices"), c.paired));
    start();
    signal(COMMS_SIGNAL_START);
    EXPECT_EQ(read_file(state("dbus-send.devices")), c.left);
    std::string path = root_.path() + "/home/zazu-zavu/expected-pair";
    if (c.file_after) {
        EXPECT_EQ(read_file(path), c.file_after);
    } else {
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

const std::string BOTH = std::string(PAIRED_A) + "\n" + PAIRED_B + "\n";
const std::string ONLY_A = std::string(PAIRED_A) + "\n";
const std::string ONLY_B = std::string(PAIRED_B) + "\n";

INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, Policy,
    ::testing::Values(
        PolicyCase{"Valid", "66_77_88_99_AA_BB", BOTH.c_str(), ONLY_B.c_str(), "66_77_88_99_AA_BB"},
        PolicyCase{"LowerCase", "66_77_88_99_aa_bb", ONLY_A.c_str(), "", "66_77_88_99_aa_bb"},
        PolicyCase{"OneLineEnd", "66_77_88_99_AA_BB\n", BOTH.c_str(), ONLY_B.c_str(),
                   "66_77_88_99_AA_BB\n"},
        PolicyCase{"TwoLineEnds", "66_77_88_99_AA_BB\n\n", BOTH.c_str(), BOTH.c_str(),
                   "66_77_88_99_AA_BB\n\n"},
        PolicyCase{"CarriageReturnLineEnd", "66_77_88_99_AA_BB\r\n", BOTH.c_str(), BOTH.c_str(),
                   "66_77_88_99_AA_BB\r\n"},
        PolicyCase{"TrailingBlank", "66_77_88_99_AA_BB ", BOTH.c_str(), BOTH.c_str(),
                   "66_77_88_99_AA_BB "},
        PolicyCase{"SixteenAndALineEnd", "66_77_88_99_AA_B\n", BOTH.c_str(), BOTH.c_str(),
                   "66_77_88_99_AA_B\n"},
        PolicyCase{"SixteenBytes", "66_77_88_99_AA_B", BOTH.c_str(), BOTH.c_str(),
                   "66_77_88_99_AA_B"},
        PolicyCase{"BadCharacter", "66_77_88_99_AA_BG", BOTH.c_str(), BOTH.c_str(),
                   "66_77_88_99_AA_BG"},
        PolicyCase{"BadShape", "00000000000000000", BOTH.c_str(), BOTH.c_str(),
                   "00000000000000000"},
        PolicyCase{"NoFileOnePair", nullptr, ONLY_A.c_str(), ONLY_A.c_str(), "00_11_22_33_44_55"},
        PolicyCase{"NoFileTwoPairs", nullptr, BOTH.c_str(), BOTH.c_str(), nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BluetoothWorker, ADeadDaemonIsRestarted)
{
    daemon_running();
    ASSERT_TRUE(write_file(state("dbus-send.devices"), ONLY_A));
    start();
    ASSERT_EQ(signal(COMMS_SIGNAL_START), COMMS_IDLE);
    ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_IDLE});
    ASSERT_GT(std::filesystem::remove_all(root_.path() + "/proc/4242"), 0u);
    // Through uninitialised to unavailable (the daemon started again), then
    // the tick finds the adapter.
    EXPECT_EQ(bus_.reports(T, 3), (Bytes{COMMS_UNINITIALISED, COMMS_UNAVAILABLE, COMMS_UNINITIALISED}));
    EXPECT_EQ(calls("bluetoothd"), "-d\n");
    EXPECT_EQ(calls("sdptool"), "add SP\nadd iAP\n");
    EXPECT_EQ(signal(COMMS_SIGNAL_START), COMMS_IDLE);
}

// Agent datagrams: only from the agent's queue, terminated, whole.
struct AgentCase {
    const char *name;
    const char *sender;
    std::string data;
    int kind;
    const char *value;
};

class Agent : public ::testing::TestWithParam<AgentCase> {};

TEST_P(Agent, TakesOnlyWholeMessagesFromTheAgent)
{
    const AgentCase &c = GetParam();
    char value[32] = "";
    EXPECT_EQ(bluetooth_agent_message(c.sender, (const uint8_t *)c.data.data(), c.data.size(),
                                      value),
              c.kind);
    if (c.kind != 0) {
        EXPECT_STREQ(value, c.value);
    }
}

const char AGENT[] = "/tmp/queue.dbus-pinagent";

INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, Agent,
    ::testing::Values(
        AgentCase{"Address", AGENT, "bt-addr 02:00:00:00:00:01\0"s, 1, "02:00:00:00:00:01"},
        AgentCase{"Passkey", AGENT, "passkey 123456\0"s, 2, "123456"},
        AgentCase{"ShortestPasskey", AGENT, "passkey 1\0"s, 2, "1"},
        AgentCase{"Short", AGENT, "passkey \0"s, 0, ""},
        AgentCase{"Unterminated", AGENT, "passkey 123456"s, 0, ""},
        AgentCase{"UnknownKind", AGENT, "pinword 123456\0"s, 0, ""},
        AgentCase{"ForeignSender", "/tmp/queue.other", "passkey 123456\0"s, 0, ""},
        AgentCase{"NoSender", "", "passkey 123456\0"s, 0, ""},
        AgentCase{"ShortAddress", AGENT, "bt-addr 02:00:00:00:00:0\0"s, 0, ""},
        AgentCase{"AddressWithUnderscores", AGENT, "bt-addr 02_00_00_00_00_01\0"s, 0, ""},
        AgentCase{"LongAddress", AGENT, "bt-addr 02:00:00:00:00:012\0"s, 0, ""},
        AgentCase{"PasskeyWithStx", AGENT, "passkey 12\x02" "34\0"s, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CommsBluetoothExpectedPair, TheShapeIsSixHexPairs)
{
    EXPECT_TRUE(bluetooth_valid_expected_pair("0a_1B_2c_3D_4e_5F", 17));
    EXPECT_FALSE(bluetooth_valid_expected_pair("00000000000000000", 17));
    EXPECT_FALSE(bluetooth_valid_expected_pair("0a_1B_2c_3D_4e_5F_", 18));
    EXPECT_FALSE(bluetooth_valid_expected_pair("0a:1B:2c:3D:4e:5F", 17));
}

} // namespace

namespace {

// Pairing a new device while another is paired: the agent's address and
// passkey, Enter answers "1", the link keys change, and only the new device
// stays paired and expected.
TEST_F(BluetoothWorker, ANewPairingKeepsOnlyTheNewDevice)
{
    daemon_running();
    ASSERT_TRUE(write_file(state("dbus-send.devices"), ONLY_A));
    start();
    ASSERT_EQ(signal(COMMS_SIGNAL_START), COMMS_IDLE);
    ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_IDLE});
    unlink((root_.path() + "/usr/local/zazu-zavu/dbus-pinagent").c_str());
    int agent = ipc_queue_create("/tmp/queue.dbus-pinagent");
    ASSERT_GE(agent, 0);
    LogCapture log;
    ASSERT_EQ(signal(COMMS_SIGNAL_CONFIGURE), COMMS_CONFIGURING);
    ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_CONFIGURING});
    std::string address = "bt-addr 66:77:88:99:AA:BB"s + '\0';
    std::string passkey = "passkey 123456"s + '\0';
    ASSERT_EQ(ipc_queue_send(agent, address.data(), address.size(), "/tmp/queue.Vaviri-RER"), 1);
    ASSERT_EQ(ipc_queue_send(agent, passkey.data(), passkey.size(), "/tmp/queue.Vaviri-RER"), 1);
    auto waited = [&](const std::string &text) {
        return wait_until([&] { return log.text().find(text) != std::string::npos; },
                          kWorkerWaitMs);
    };
    ASSERT_TRUE(waited("confirm this passkey: 123456"));
    EXPECT_TRUE(waited("New pair object path: " + std::string(PAIRED_B)));
    uint16_t enter[2] = {28, 1};
    ASSERT_TRUE(bus_.send(COMMS_KEY_CHANNEL, Bytes((uint8_t *)enter, (uint8_t *)enter + 4)));
    uint8_t answer[8] = {};
    size_t size = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            size = sizeof answer;
            return ipc_queue_receive(agent, answer, &size, nullptr, 0) == 1;
        },
        kWorkerWaitMs));
    EXPECT_EQ(size, 2u);
    EXPECT_STREQ((const char *)answer, "1");
    ASSERT_TRUE(write_file(state("dbus-send.devices"), BOTH));
    put("/home/tavix/lib/bluetooth/02:00:00:00:00:0E/linkkeys", "keys\n");
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_IDLE});
    EXPECT_EQ(read_file(state("dbus-send.devices")), ONLY_B);
    EXPECT_EQ(read_file(root_.path() + "/home/zazu-zavu/expected-pair"), "66_77_88_99_AA_BB");
    ipc_queue_close(&agent);
}

// A key event must be two 16-bit words; anything else is refused unread.
TEST_F(BluetoothWorker, KeyEventsOfAnotherSizeAreRefused)
{
    daemon_running();
    start();
    LogCapture log;
    for (size_t n : {0u, 3u, 5u}) {
        ASSERT_TRUE(bus_.send(COMMS_KEY_CHANNEL, Bytes(n, 0x1C)));
    }
    ASSERT_TRUE(bus_.send(COMMS_KEY_CHANNEL, Bytes{0x1C, 0, 1, 0}));
    for (int i = 0; i < 1000 && log.text().find("not handled in state") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string text = log.text();
    EXPECT_NE(text.find("key event of 3 bytes refused"), std::string::npos) << text;
    EXPECT_NE(text.find("key event of 5 bytes refused"), std::string::npos) << text;
    EXPECT_NE(text.find("key pressed: 1C"), std::string::npos) << text;
}

} // namespace

namespace {

// Connects as a device to channel 1, trying until the terminal listens.
int connect_device(const char *address)
{
    for (int i = 0; i < 2000; ++i) {
        int fd = sim_bt_peer_connect(address, 1);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// The expected device's link: only it is taken, bytes go both ways once the
// link is active, and a host that hangs up finds the terminal listening again.
TEST_F(BluetoothWorker, TheExpectedDeviceExchangesBytesAndLeaves)
{
    daemon_running();
    put("/home/zazu-zavu/expected-pair", "02_00_00_00_00_01");
    ASSERT_TRUE(write_file(state("dbus-send.devices"), "/org/bluez/4242/hci0/dev_02_00_00_00_00_01\n"));
    start();
    ASSERT_EQ(signal(COMMS_SIGNAL_START), COMMS_IDLE);
    ASSERT_EQ(signal(COMMS_SIGNAL_ENABLE), COMMS_DISCONNECTED);
    ASSERT_EQ(bus_.reports(T, 2), (Bytes{COMMS_IDLE, COMMS_DISCONNECTED}));

    int stranger = connect_device("02:00:00:00:00:02");
    ASSERT_GE(stranger, 0);
    uint8_t byte;
    EXPECT_EQ(read(stranger, &byte, 1), 0) << "another device is refused";
    close(stranger);

    int host = connect_device("02:00:00:00:00:01");
    ASSERT_GE(host, 0);
    ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_PENDING});
    ASSERT_EQ(signal(COMMS_SIGNAL_ACTIVATE), COMMS_ACTIVE);
    ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_ACTIVE});

    Bytes up = {0xD0, 0x00, 0x00, 0x00};
    ASSERT_EQ(write(host, up.data(), up.size()), (ssize_t)up.size());
    Bytes got;
    while (got.size() < up.size()) {
        auto m = bus_.next(B + COMMS_CH_RECEIVED);
        ASSERT_TRUE(m.has_value());
        got.insert(got.end(), m->begin(), m->end());
    }
    EXPECT_EQ(got, up);
    Bytes down = {0x90, 0x00};
    ASSERT_TRUE(bus_.send(B + COMMS_CH_SEND, down));
    auto written = bus_.next(B);
    ASSERT_TRUE(written.has_value());
    uint32_t count = 0;
    memcpy(&count, written->data(), sizeof count);
    EXPECT_EQ(count, down.size());
    uint8_t reply[2];
    ASSERT_EQ(read(host, reply, 2), 2);
    EXPECT_EQ(Bytes(reply, reply + 2), down);

    close(host);
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_DISCONNECTED});
    host = connect_device("02:00:00:00:00:01");
    ASSERT_GE(host, 0);
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_PENDING});
    close(host);
}

} // namespace

namespace {

time_t utc(int y, int mo, int d, int h, int mi)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return timegm(&t);
}

struct NewestCase {
    const char *name;
    const char *lines;
    time_t now;
    const char *newest;
};

class Newest : public ::testing::TestWithParam<NewestCase> {};

// Local times in a zone with summer time: the newest line is the one whose
// moment, not its clock reading, lies closest to now.
TEST_P(Newest, IsTheClosestMomentAndTheFirstOnATie)
{
    setenv("TZ", "Europe/London", 1);
    tzset();
    const NewestCase &c = GetParam();
    EXPECT_EQ(bluetooth_newest_pair(c.lines, c.now), c.newest);
}

INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, Newest,
    ::testing::Values(
        // 12:00 summer time is 11:00 UTC.
        NewestCase{"Closer", "02:00:00:00:00:0A 2026-06-01 11:00:00\n"
                             "02:00:00:00:00:0B 2026-06-01 11:30:00 more\n",
                   utc(2026, 6, 1, 11, 0), "02:00:00:00:00:0B"},
        NewestCase{"TieKeepsTheFirst", "02:00:00:00:00:0A 2026-06-01 11:00:00\n"
                                       "02:00:00:00:00:0B 2026-06-01 13:00:00\n",
                   utc(2026, 6, 1, 11, 0), "02:00:00:00:00:0A"},
        // Clocks went forward at 01:00 UTC on 29 March: 03:30 local is 02:30
        // UTC; 00:45 (winter) is 1 h 45 before, 05:20 (summer) 1 h 50 after.
        NewestCase{"AcrossTheChange", "02:00:00:00:00:0B 2026-03-29 05:20:00\n"
                                      "02:00:00:00:00:0A 2026-03-29 00:45:00\n",
                   utc(2026, 3, 29, 2, 30), "02:00:00:00:00:0A"},
        NewestCase{"MalformedLinesSkipped", "garbage\n"
                                            "02:00:00:00:00:0C 2026-06-01\n"
                                            "02:00:00:00:00:0 2026-06-01 11:00:00\n"
                                            "02:00:00:00:00:0D 2026/06/01 11:00:00\n"
                                            "02:00:00:00:00:0E 2026-06-01 1100\n"
                                            "02:00:00:00:00:0A 2026-05-01 11:00:00\n",
                   utc(2026, 6, 1, 11, 0), "02:00:00:00:00:0A"},
        NewestCase{"Empty", "", utc(2026, 6, 1, 11, 0), ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Pairing driven by the test in the agent's place: the worker's answers to
// the passkey, the pairing time-out with and without USB power, and the
// comms-key hold that abandons pairing when a device was paired before.
class Pairing : public BluetoothWorker {
protected:
    void SetUp() override
    {
        BluetoothWorker::SetUp();
        // The test is the agent: the root's agent program must not take its queue.
        unlink((root_.path() + "/usr/local/zazu-zavu/dbus-pinagent").c_str());
        daemon_running();
    }
    void TearDown() override
    {
        ipc_queue_close(&agent_);
        BluetoothWorker::TearDown();
    }
    // Starts (paired or not) and enters pairing.
    void enter(bool paired)
    {
        ASSERT_TRUE(write_file(state("dbus-send.devices"), paired ? ONLY_A : ""));
        start();
        uint32_t before = paired ? COMMS_IDLE : COMMS_UNCONFIGURED;
        ASSERT_EQ(signal(COMMS_SIGNAL_START), (int)before);
        ASSERT_EQ(bus_.reports(T, 1), Bytes{(uint8_t)before});
        agent_ = ipc_queue_create("/tmp/queue.dbus-pinagent");
        ASSERT_GE(agent_, 0);
        ASSERT_EQ(signal(COMMS_SIGNAL_CONFIGURE), COMMS_CONFIGURING);
        ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_CONFIGURING});
        // Both queues lie under this test's own root: tests running side by
        // side never meet at them.
        struct stat st;
        ASSERT_EQ(stat((root_.path() + "/tmp/queue.Vaviri-RER").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        ASSERT_EQ(stat((root_.path() + "/tmp/queue.dbus-pinagent").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
    }
    bool logged(const std::string &text)
    {
        for (int i = 0; i < 2000 && log_.text().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return log_.text().find(text) != std::string::npos;
    }
    void passkey(const char *digits)
    {
        std::string message = std::string("passkey ") + digits + '\0';
        ASSERT_EQ(ipc_queue_send(agent_, message.data(), message.size(), "/tmp/queue.Vaviri-RER"),
                  1);
        ASSERT_TRUE(logged(std::string("confirm this passkey: ") + digits));
    }
    void key(uint16_t code, bool pressed)
    {
        uint16_t event[2] = {code, (uint16_t)(pressed ? 1 : 0)};
        ASSERT_TRUE(bus_.send(COMMS_KEY_CHANNEL, Bytes((uint8_t *)event, (uint8_t *)event + 4)));
    }
    void usb(uint8_t event) { ASSERT_TRUE(bus_.send(COMMS_USB_CABLE_CHANNEL, Bytes{event})); }
    // The worker's answer to the agent ("" when none came).
    std::string answer()
    {
        char got[8] = {};
        size_t size = sizeof got - 1;
        for (int i = 0; i < 2000; ++i, size = sizeof got - 1) {
            if (ipc_queue_receive(agent_, got, &size, nullptr, 0) == 1)
                return std::string(got, size);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }
    // Nothing reported on the status channel right now.
    bool no_report() { return !bus_.next(T, 0).has_value(); }

    LogCapture log_;
    int agent_ = -1;
};

struct AnswerCase {
    const char *name;
    uint16_t key;
    const char *sent; // with its NUL
};

class PasskeyAnswer : public Pairing, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PasskeyAnswer, GoesToTheAgentAndStaysOnTheScreenAWhile)
{
    const AnswerCase &c = GetParam();
    enter(false);
    passkey("654321");
    key(c.key, true);
    EXPECT_EQ(answer(), std::string(c.sent, 2));
    // Without new link keys the answer's display ends and pairing goes on.
    ASSERT_TRUE(logged("passkey answer shown"));
    EXPECT_TRUE(no_report());
}

INSTANTIATE_TEST_SUITE_P(CommsBluetooth, PasskeyAnswer,
                         ::testing::Values(AnswerCase{"Enter", 28, "1\0"},
                                           AnswerCase{"Cancel", 223, "0\0"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The passkey is for the user's eyes: a test terminal logs it with its
// prompt, a terminal enforcing SRED logs both with the passkey masked digit
// for digit, and nowhere in clear.
struct PasskeyLogCase {
    const char *name;
    uint8_t sred;
    const char *passkey;
    const char *logged; // as the passkey shows in the log
};

class PasskeyLog : public Pairing, public ::testing::WithParamInterface<PasskeyLogCase> {
protected:
    void TearDown() override
    {
        Pairing::TearDown();
        Environment.sred_enforced = 0;
    }
};

TEST_P(PasskeyLog, ClearOnATestTerminalMaskedUnderSred)
{
    const PasskeyLogCase &c = GetParam();
    Environment.sred_enforced = c.sred;
    enter(false);
    std::string message = std::string("passkey ") + c.passkey + '\0';
    ASSERT_EQ(ipc_queue_send(agent_, message.data(), message.size(), "/tmp/queue.Vaviri-RER"), 1);
    ASSERT_TRUE(logged(std::string("confirm this passkey: ") + c.logged + "\n"));
    ASSERT_TRUE(logged(std::string("prompt: \x02" "centre\x03" "Confirm passkey:\n") + c.logged +
                       "\n"));
    std::string text = log_.text();
    EXPECT_EQ(text.find(c.passkey) != std::string::npos, c.sred == 0) << text;
    // Pairing goes on as before: Enter confirms the passkey.
    key(28, true);
    EXPECT_EQ(answer(), std::string("1\0", 2));
}

INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, PasskeyLog,
    ::testing::Values(PasskeyLogCase{"TestTerminal", 0, "654321", "654321"},
                      PasskeyLogCase{"Sred", 1, "654321", "******"},
                      PasskeyLogCase{"SredShortPasskey", 1, "90721", "*****"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Pairing, OtherKeysLeaveThePasskeyUnanswered)
{
    enter(false);
    passkey("111111");
    key(2, true);
    key(108, true);
    key(28, true);
    EXPECT_EQ(answer(), std::string("1\0", 2));
    key(223, true); // answered: Cancel no longer answers
    ASSERT_TRUE(logged("Unexpected keyboard event!"));
    char more[8];
    size_t size = sizeof more;
    EXPECT_NE(ipc_queue_receive(agent_, more, &size, nullptr, 0), 1) << "one answer only";
}

struct TimeoutCase {
    const char *name;
    bool paired;
    uint8_t end;
    bool cancelled; // ended by the cancel signal with a passkey on the screen, else timed out
};

class PairingTimeout : public Pairing, public ::testing::WithParamInterface<TimeoutCase> {};

// However pairing ends, the worker returns to the state pairing began in and
// the keypad backlight is off.
TEST_P(PairingTimeout, EndsPairingWhereItBegan)
{
    const TimeoutCase &c = GetParam();
    const std::string backlight = "/sys/class/leds/LED5:WHITE:KEYPAD/brightness";
    put(backlight, "");
    Environment.keypad_backlight = 1;
    input_sleep_timeout = c.cancelled ? 600 : 1;
    enter(c.paired);
    if (c.cancelled) {
        passkey("444444");
        // The backlight goes on once the prompt is up.
        for (int i = 0; i < 2000 && read_file(root_.path() + backlight) != "255"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(read_file(root_.path() + backlight), "255");
        EXPECT_EQ(signal(COMMS_SIGNAL_CANCEL), (int)c.end);
    } else {
        EXPECT_TRUE(logged("timeout in CONFIGURING state"));
    }
    EXPECT_EQ(bus_.reports(T, 1), Bytes{c.end});
    EXPECT_TRUE(logged("exit pairing"));
    EXPECT_EQ(read_file(root_.path() + backlight), "0");
    Environment.keypad_backlight = 0;
}

INSTANTIATE_TEST_SUITE_P(
    CommsBluetooth, PairingTimeout,
    ::testing::Values(TimeoutCase{"Unpaired", false, COMMS_UNCONFIGURED, false},
                      TimeoutCase{"Paired", true, COMMS_IDLE, false},
                      TimeoutCase{"CancelledUnpaired", false, COMMS_UNCONFIGURED, true},
                      TimeoutCase{"CancelledPaired", true, COMMS_IDLE, true}),
    [](const auto &info) { return std::string(info.param.name); });

// On USB power an unpaired terminal pairs until it is paired or cancelled:
// the answer shown for 1.5 s, well past the 1 s time-out, ends with pairing
// still on; once the cable goes, the time-out ends it.
TEST_F(Pairing, OnUsbPowerUnpairedHasNoTimeout)
{
    input_sleep_timeout = 1;
    comms_bluetooth_timings.result_ms = 1500;
    enter(false);
    usb(1);
    ASSERT_TRUE(logged("USB Connected."));
    passkey("222222");
    key(223, true);
    ASSERT_EQ(answer(), std::string("0\0", 2));
    ASSERT_TRUE(logged("passkey answer shown"));
    EXPECT_TRUE(no_report());
    usb(2);
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_UNCONFIGURED});
}

// With a device paired before, USB power does not hold pairing open.
TEST_F(Pairing, OnUsbPowerPairedTimesOut)
{
    input_sleep_timeout = 1;
    enter(true);
    usb(1);
    ASSERT_TRUE(logged("USB Connected."));
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_IDLE});
}

struct HoldCase {
    const char *name;
    uint16_t key;
};

class CommsKeyHold : public Pairing, public ::testing::WithParamInterface<HoldCase> {};

// Held for cancel_keydowntime, Cancel or the comms key abandons pairing.
TEST_P(CommsKeyHold, HeldLongEnoughLeavesPairing)
{
    pairing_key_comms.cancel_keydowntime = 50;
    enter(true);
    key(GetParam().key, true);
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_IDLE});
}

// Released before cancel_keydowntime nothing happens: the answer shown for
// twice the hold time ends with pairing still on.
TEST_P(CommsKeyHold, ReleasedEarlyDoesNothing)
{
    pairing_key_comms.cancel_keydowntime = 400;
    comms_bluetooth_timings.result_ms = 800;
    enter(true);
    key(GetParam().key, true);
    key(GetParam().key, false);
    // The keys are handled before the passkey comes, or they would answer it.
    char released[32];
    snprintf(released, sizeof released, "key released: %02X", GetParam().key);
    ASSERT_TRUE(logged(released));
    passkey("333333");
    key(28, true);
    ASSERT_EQ(answer(), std::string("1\0", 2));
    ASSERT_TRUE(logged("passkey answer shown"));
    EXPECT_TRUE(no_report());
}

INSTANTIATE_TEST_SUITE_P(CommsBluetooth, CommsKeyHold,
                         ::testing::Values(HoldCase{"Cancel", 223}, HoldCase{"CommsKey", 108}),
                         [](const auto &info) { return std::string(info.param.name); });

// Unpaired, holding Cancel does not abandon pairing.
TEST_F(Pairing, HoldingCancelUnpairedIsUnexpected)
{
    pairing_key_comms.cancel_keydowntime = 1;
    enter(false);
    key(223, true);
    EXPECT_TRUE(logged("Unexpected keyboard event!"));
}

} // namespace

namespace {

// The simulated pairing agent the worker starts: a request on its socket
// (as "bt pair" sends it) pairs the device, with the passkey confirmed on
// the terminal or, on a terminal that shows none, at once.
class RealAgent : public BluetoothWorker {
protected:
    // Asks the agent to pair; false when no agent listens.
    bool request(const std::string &text)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = root_.path() + "/sim/bt/agent";
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        bool sent = sendto(fd, text.data(), text.size(), 0, (sockaddr *)&addr, sizeof addr) ==
                    (ssize_t)text.size();
        close(fd);
        return sent;
    }
    bool logged(const std::string &text)
    {
        for (int i = 0; i < 2000 && log_.text().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return log_.text().find(text) != std::string::npos;
    }
    std::string storage(const char *file)
    {
        return read_file(root_.path() + "/home/tavix/lib/bluetooth/02:00:00:00:00:0E/" + file);
    }
    void enter()
    {
        daemon_running();
        start();
        ASSERT_EQ(signal(COMMS_SIGNAL_START), COMMS_UNCONFIGURED);
        ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_UNCONFIGURED});
        ASSERT_EQ(signal(COMMS_SIGNAL_CONFIGURE), COMMS_CONFIGURING);
        ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_CONFIGURING});
    }
    void key(uint16_t code)
    {
        uint16_t event[2] = {code, 1};
        ASSERT_TRUE(bus_.send(COMMS_KEY_CHANNEL, Bytes((uint8_t *)event, (uint8_t *)event + 4)));
    }
    // The agent's process, as it wrote it once it listened; 0 when none did.
    pid_t agent_pid() { return (pid_t)atoi(read_file(state("dbus-pinagent.pid")).c_str()); }
    // Whether the process has ended: gone, or a zombie not yet reaped (its
    // descriptors are closed either way).
    static bool ended(pid_t pid)
    {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t name_end = stat.rfind(')');
        return stat.empty() ||
               (name_end != std::string::npos && stat.compare(name_end + 1, 3, " Z ") == 0);
    }
    LogCapture log_;
};

const char NEW_DEVICE[] = "/org/bluez/4242/hci0/dev_02_00_00_00_00_01\n";

TEST_F(RealAgent, PairsAfterThePasskeyIsConfirmed)
{
    Environment.display_present = 1;
    enter();
    EXPECT_EQ(calls("dbus-pinagent"), "-d\n");
    const pid_t agent = agent_pid();
    ASSERT_GT(agent, 1);
    ASSERT_TRUE(request("pair 02:00:00:00:00:01 012345"));
    ASSERT_TRUE(logged("confirm this passkey: 012345"));
    EXPECT_TRUE(logged("New pair object path: /org/bluez/4242/hci0/dev_02_00_00_00_00_01"));
    EXPECT_EQ(read_file(state("dbus-send.devices")), "") << "not paired before the answer";
    key(28);
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_IDLE});
    EXPECT_EQ(read_file(state("dbus-send.devices")), NEW_DEVICE);
    EXPECT_EQ(read_file(root_.path() + "/home/zazu-zavu/expected-pair"), "02_00_00_00_00_01");
    EXPECT_EQ(storage("lastused").substr(0, 18), "02:00:00:00:00:01 ");
    EXPECT_NE(storage("linkkeys"), "");
    // Pairing over, the worker has ended the agent. killall only signals it,
    // as on the terminal, and the agent ends a moment after the worker
    // reports idle (by then it serves no request: the signal is taken before
    // anything else it does). Once it has ended, nothing listens for requests.
    EXPECT_EQ(calls("killall"), "dbus-pinagent\n");
    ASSERT_TRUE(wait_until([&] { return ended(agent); }, 10000)) << log_.text();
    EXPECT_FALSE(request("pair 02:00:00:00:00:02 012345"));
    EXPECT_EQ(read_file(state("dbus-send.devices")), NEW_DEVICE);
}

TEST_F(RealAgent, RejectedPairsNothing)
{
    Environment.display_present = 1;
    comms_bluetooth_timings.result_ms = 50;
    enter();
    ASSERT_TRUE(request("pair 02:00:00:00:00:01 012345"));
    ASSERT_TRUE(logged("confirm this passkey: 012345"));
    key(223);
    ASSERT_TRUE(logged("passkey answer shown"));
    // A second device pairs, so the first answer was taken and acted on.
    ASSERT_TRUE(request("pair 02:00:00:00:00:02 543210"));
    ASSERT_TRUE(logged("confirm this passkey: 543210"));
    key(28);
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_IDLE});
    EXPECT_EQ(read_file(state("dbus-send.devices")), "/org/bluez/4242/hci0/dev_02_00_00_00_00_02\n");
}

// Malformed requests are dropped by the agent; the next good one pairs.
TEST_F(RealAgent, MalformedRequestsAreDropped)
{
    Environment.display_present = 1;
    enter();
    for (const char *bad : {"pair 02:00:00:00:00:0Z 123456", "pair 02:00:00:00:00:02 12a456",
                            "pair 02:00:00:00:00:02 1234567", "pair 02:00:00:00:00:02",
                            "unpair 02:00:00:00:00:02 123456"}) {
        ASSERT_TRUE(request(bad)) << bad;
    }
    ASSERT_TRUE(request("pair 02:00:00:00:00:01 654321"));
    ASSERT_TRUE(logged("confirm this passkey: 654321"));
    std::string text = log_.text();
    EXPECT_EQ(text.find("confirm this passkey: 12"), std::string::npos) << text;
    EXPECT_EQ(text.find("dev_02_00_00_00_00_02"), std::string::npos) << text;
    EXPECT_EQ(text.find("dev_02_00_00_00_00_0Z"), std::string::npos) << text;
}

TEST_F(RealAgent, WithoutADisplayPairsWithoutAPasskey)
{
    Environment.display_present = 0;
    enter();
    EXPECT_EQ(calls("dbus-pinagent"), "-c NoInputNoOutput -d\n");
    ASSERT_TRUE(request("pair 02:00:00:00:00:01 000000"));
    EXPECT_EQ(bus_.reports(T, 1), Bytes{COMMS_IDLE});
    EXPECT_EQ(read_file(state("dbus-send.devices")), NEW_DEVICE);
    EXPECT_EQ(log_.text().find("confirm this passkey"), std::string::npos);
}

} // namespace

namespace {

double process_cpu_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// A pending link whose host has sent bytes waits for the manager without
// waking on them: over half a second the process uses a fraction of a core,
// where watching the bytes would take one whole.
TEST_F(BluetoothWorker, PendingDoesNotSpinOnWaitingBytes)
{
    daemon_running();
    put("/home/zazu-zavu/expected-pair", "02_00_00_00_00_01");
    ASSERT_TRUE(write_file(state("dbus-send.devices"), "/org/bluez/4242/hci0/dev_02_00_00_00_00_01\n"));
    start();
    ASSERT_EQ(signal(COMMS_SIGNAL_START), COMMS_IDLE);
    ASSERT_EQ(signal(COMMS_SIGNAL_ENABLE), COMMS_DISCONNECTED);
    ASSERT_EQ(bus_.reports(T, 2), (Bytes{COMMS_IDLE, COMMS_DISCONNECTED}));
    int host = connect_device("02:00:00:00:00:01");
    ASSERT_GE(host, 0);
    ASSERT_EQ(bus_.reports(T, 1), Bytes{COMMS_PENDING});
    const uint8_t bytes[] = {0x01, 0x00, 0x04, 0xD0, 0x00, 0x00, 0x00, 0xD5};
    ASSERT_EQ(write(host, bytes, sizeof bytes), (ssize_t)sizeof bytes);
    double before = process_cpu_ms();
    EXPECT_FALSE(bus_.next(T, 500).has_value());
    EXPECT_LT(process_cpu_ms() - before, 250.0);
    // The bytes wait for the active link.
    ASSERT_EQ(signal(COMMS_SIGNAL_ACTIVATE), COMMS_ACTIVE);
    Bytes got;
    while (got.size() < sizeof bytes) {
        auto m = bus_.next(B + COMMS_CH_RECEIVED);
        ASSERT_TRUE(m.has_value());
        got.insert(got.end(), m->begin(), m->end());
    }
    EXPECT_EQ(got, Bytes(bytes, bytes + sizeof bytes));
    close(host);
}

} // namespace
