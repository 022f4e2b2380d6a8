/*
 * iAP service discovery through the dbus-send stand-in of a simulated root:
 * the channel read from the records, replies without one, broken and
 * oversized replies, the reuse of a result on the core's clock, the single
 * job and the address a result belongs to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/timestamp.h"
#include "examples/made-for-apple/iap-discovery.h"
#include "helper_process.h"
#include "sim/simroot.h"

namespace {

const char PHONE[] = "AA:BB:CC:DD:EE:01";
const char OTHER[] = "AA:BB:CC:DD:EE:02";

/* The core's clock, standing still until a test moves it. */
std::atomic<int64_t> clock_ns{1000LL * 1000 * 1000 * 1000};
int fake_clock(clockid_t, struct timespec *ts)
{
    int64_t ns = clock_ns.load();
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
    return 0;
}
void advance_ms(int64_t ms)
{
    clock_ns += ms * 1000000;
}

/* The protocol list attribute with the protocols given. */
std::string protocol_list(const std::string &protocols)
{
    return "  <attribute id=\"0x0004\">\n"
           "    <sequence>\n" +
           protocols +
           "    </sequence>\n"
           "  </attribute>\n";
}

/* A record offering the service with the attributes given after its class. */
std::string service_record(const std::string &attributes)
{
    return "<record>\n"
           "  <attribute id=\"0x0001\">\n"
           "    <sequence>\n"
           "      <uuid value=\"" IAP_SERVICE_UUID "\" />\n"
           "    </sequence>\n"
           "  </attribute>\n" +
           attributes + "</record>\n";
}

/* A record offering the service with the protocol list given. */
std::string record(const std::string &protocols)
{
    return service_record(protocol_list(protocols));
}

std::string rfcomm(const char *channel)
{
    return "      <sequence>\n"
           "        <uuid value=\"0x0100\" />\n"
           "      </sequence>\n"
           "      <sequence>\n"
           "        <uuid value=\"0x0003\" />\n"
           "        <uint8 value=\"" +
           std::string(channel) +
           "\" />\n"
           "      </sequence>\n";
}

struct Discovery : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        timestamp_set_clock(fake_clock);
        state = root.path() + "/var/lib/vqx-sim";
        std::filesystem::create_directories(state + "/dbus-send.services");
        std::filesystem::create_directories(root.path() + "/proc/321");
        std::ofstream(root.path() + "/proc/321/stat") << "321 (bluetoothd) S 1\n";
    }
    void TearDown() override
    {
        // A daemon script a test holds lets go however the test ended.
        std::ofstream(state + "/release") << "";
        timestamp_set_clock(nullptr);
    }

    void offer(const char *address, const std::string &xml)
    {
        std::string name = address;
        for (char &c : name)
            if (c == ':')
                c = '_';
        std::ofstream(state + "/dbus-send.services/" + name + ".xml") << xml;
    }
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::ifstream in(state + "/dbus-send.calls");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    /* Polls as the daemon does until a channel comes back; -1 when the reply
     * gave none (a further poll started another discovery). */
    int poll_channel(const char *address)
    {
        int channel = -1;
        size_t before = calls().size();
        bool done = wait_until(
            [&] {
                if (iap_get_channel_dbus(address, &channel) == 0)
                    return true;
                return calls().size() >= before + 2;
            },
            20000);
        EXPECT_TRUE(done);
        return calls().size() >= before + 2 ? -1 : channel;
    }
    SimRoot root;
    std::string state;
};

struct RecordCase {
    const char *what;
    std::string xml; /* "" : no file, an empty array */
    int channel;     /* -1: none */
    const char *printed;
};

class DiscoveryRecords : public Discovery, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(DiscoveryRecords, ChannelFromTheReply)
{
    const RecordCase &c = GetParam();
    if (!c.xml.empty())
        offer(PHONE, c.xml);
    testing::internal::CaptureStdout();
    int channel = poll_channel(PHONE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(channel, c.channel) << c.what;
    if (c.printed) {
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.what << "\n" << out;
    }
    EXPECT_EQ(calls().front(),
              "--system --dest=org.bluez /org/bluez/321/hci0/dev_AA_BB_CC_DD_EE_01 "
              "--print-reply org.bluez.Device.DiscoverServices string:" IAP_SERVICE_UUID);
}

const std::string padding(5000, ' ');

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryRecords,
    ::testing::Values(
        RecordCase{"channel found", record(rfcomm("0x0e")), 14, "RFCOMM Channel is 14\n"},
        RecordCase{"the lowest channel", record(rfcomm("0x01")), 1, nullptr},
        RecordCase{"the highest channel", record(rfcomm("0x1e")), 30, nullptr},
        RecordCase{"channel 0 is none", record(rfcomm("0x00")), -1, nullptr},
        RecordCase{"channel 31 is none", record(rfcomm("0x1f")), -1, nullptr},
        RecordCase{"a channel that does not read is none", record(rfcomm("0x1q")), -1, nullptr},
        RecordCase{"no protocol list attribute",
                   "<record>\n<attribute id=\"0x0009\">\n" + rfcomm("0x05") +
                       "</attribute>\n</record>\n",
                   -1, nullptr},
        RecordCase{"no RFCOMM in the protocol list",
                   record("      <sequence>\n        <uuid value=\"0x0100\" />\n"
                          "        <uint16 value=\"0x0005\" />\n      </sequence>\n"),
                   -1, nullptr},
        RecordCase{"two records: the later wins", record(rfcomm("0x03")) + record(rfcomm("0x07")),
                   7, nullptr},
        RecordCase{"malformed XML", "<record>\n<attribute id=\"0x0004\">\n</record>\n", -1,
                   "Parse failed"},
        RecordCase{"records beyond 4096 characters are cut, never overflow",
                   record(rfcomm("0x05") + "<!--" + padding + "-->\n"), -1, "Parse failed"},
        RecordCase{"no service: an empty array", "", -1, nullptr}));

TEST_F(Discovery, ResultIsReusedFor4999MillisecondsOnly)
{
    offer(PHONE, record(rfcomm("0x0e")));
    ASSERT_EQ(poll_channel(PHONE), 14);
    advance_ms(4999);
    int channel = -1;
    EXPECT_EQ(iap_get_channel_dbus(PHONE, &channel), 0);
    EXPECT_EQ(channel, 14);
    EXPECT_EQ(calls().size(), 1u);
    advance_ms(1);
    EXPECT_EQ(iap_get_channel_dbus(PHONE, &channel), 1);
    EXPECT_TRUE(wait_until([&] { return calls().size() == 2; }, 20000));
}

TEST_F(Discovery, AnotherAddressStartsItsOwnDiscovery)
{
    offer(PHONE, record(rfcomm("0x0e")));
    offer(OTHER, record(rfcomm("0x04")));
    ASSERT_EQ(poll_channel(PHONE), 14);
    int channel = -1;
    EXPECT_EQ(iap_get_channel_dbus(OTHER, &channel), 1);
    EXPECT_TRUE(wait_until([&] { return iap_get_channel_dbus(OTHER, &channel) == 0; }, 20000));
    EXPECT_EQ(channel, 4);
    EXPECT_NE(calls().back().find("dev_AA_BB_CC_DD_EE_02"), std::string::npos);
}

TEST_F(Discovery, AnAddressOf20CharactersMakesNoCall)
{
    offer(PHONE, record(rfcomm("0x0e")));
    int channel = -1;
    EXPECT_EQ(iap_get_channel_dbus("AA:BB:CC:DD:EE:01:02", &channel), 1);
    /* The job drops it; the next discovery is the first call made. */
    EXPECT_TRUE(wait_until([&] { return iap_get_channel_dbus(PHONE, &channel) == 0; }, 20000));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_NE(calls()[0].find("dev_AA_BB_CC_DD_EE_01 "), std::string::npos);
}

TEST_F(Discovery, BusyWorkerReturnsOneWithoutQueuing)
{
    /* A Bluetooth daemon that answers only when the test lets it. */
    std::string script = root.path() + "/bin/dbus-send";
    std::filesystem::remove(script);
    // It gives up after 30 s in any case, so that a test process that ended
    // without letting it go leaves nothing running that holds its output.
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo \"$*\" >>\"$VQX_ROOT/var/lib/vqx-sim/dbus-send.calls\"\n"
                             "n=0\n"
                             "while [ ! -e \"$VQX_ROOT/var/lib/vqx-sim/release\" ] &&\n"
                             "      [ -d \"$VQX_ROOT/var/lib/vqx-sim\" ] && [ $n -lt 3000 ]; do\n"
                             "    sleep 0.01\n"
                             "    n=$((n + 1))\n"
                             "done\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    int channel = -1;
    EXPECT_EQ(iap_get_channel_dbus(PHONE, &channel), 1);
    ASSERT_TRUE(wait_until([&] { return !calls().empty(); }, 20000));
    EXPECT_EQ(iap_get_channel_dbus(PHONE, &channel), 1);
    EXPECT_EQ(iap_get_channel_dbus(OTHER, &channel), 1);
    EXPECT_EQ(calls().size(), 1u); // nothing queued behind the busy job
    std::ofstream(state + "/release") << "";
    /* The job ends with an empty reply; the next poll starts a second call. */
    EXPECT_TRUE(wait_until(
        [&] {
            iap_get_channel_dbus(PHONE, &channel);
            return calls().size() >= 2;
        },
        20000));
    std::vector<std::string> made = calls();
    EXPECT_EQ(made[1].find("dev_AA_BB_CC_DD_EE_01"), made[0].find("dev_AA_BB_CC_DD_EE_01"));
}

TEST_F(Discovery, FailingDaemonStoresNothing)
{
    offer(PHONE, record(rfcomm("0x0e")));
    std::ofstream(state + "/dbus-send.fail") << "";
    EXPECT_EQ(poll_channel(PHONE), -1);
}

} // namespace

namespace {

/* A record of another service (the serial port's class) on the channel. */
std::string other_record(const char *channel)
{
    return "<record>\n"
           "  <attribute id=\"0x0001\">\n"
           "    <sequence>\n"
           "      <uuid value=\"0x1101\" />\n"
           "    </sequence>\n"
           "  </attribute>\n" +
           protocol_list(rfcomm(channel)) + "</record>\n";
}

/* Records padded with blanks after them to an answer of size bytes, the
 * XML declaration the browse prints before them included. */
std::string answer_of(size_t size, const std::string &records)
{
    const size_t declaration = strlen("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n\n");
    return records + std::string(size - declaration - records.size(), ' ');
}

/* The record with the service's UUID written in capitals. */
std::string uuid_in_capitals(std::string text)
{
    std::string uuid = IAP_SERVICE_UUID;
    std::string capitals = uuid;
    for (char &c : capitals)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    size_t at = text.find(uuid);
    if (at != std::string::npos)
        text.replace(at, uuid.size(), capitals);
    return text;
}

/* The direct search through the sdptool stand-in's browse. */
TEST_F(Discovery, DirectSearchReadsTheBrowsedRecords)
{
    struct Case {
        const char *what;
        bool answers; /* the device's records exist (else it does not answer) */
        std::string xml;
        int channel; /* -1: none */
        const char *printed;
    };
    const Case cases[] = {
        {"channel found", true, record(rfcomm("0x0e")), 14, "RFCOMM Channel is 14\n"},
        {"a record without the service", true, other_record("0x05"), -1, nullptr},
        {"the record with the service among others", true,
         other_record("0x05") + record(rfcomm("0x07")), 7, nullptr},
        {"the service's UUID in capitals", true, uuid_in_capitals(record(rfcomm("0x0e"))), 14, nullptr},
        {"the channel of another protocol is none", true,
         record("      <sequence>\n        <uuid value=\"0x0003\" />\n      </sequence>\n"
                "      <sequence>\n        <uuid value=\"0x0008\" />\n"
                "        <uint8 value=\"0x05\" />\n      </sequence>\n"),
         -1, nullptr},
        {"the first of two protocol lists", true,
         service_record(protocol_list(rfcomm("0x05")) + protocol_list(rfcomm("0x09"))), 5,
         nullptr},
        {"malformed XML", true, "<record>\n<attribute id=\"0x0004\">\n</record>\n", -1,
         "Parse failed"},
        {"an answer of the size limit", true,
         answer_of(IAP_SDP_ANSWER_MAX, record(rfcomm("0x0e"))), 14, nullptr},
        {"an answer one byte over the limit is refused, not parsed cut", true,
         answer_of(IAP_SDP_ANSWER_MAX + 1, record(rfcomm("0x0e"))), -1, nullptr},
        {"an empty answer", true, "", -1, nullptr},
        {"the device does not answer", false, "", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(state + "/dbus-send.services/AA_BB_CC_DD_EE_01.xml");
        if (c.answers)
            offer(PHONE, c.xml);
        testing::internal::CaptureStdout();
        int channel = -1;
        int result = get_iap_channel(PHONE, &channel);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.channel == -1 ? 1 : 0);
        if (c.channel != -1) {
            EXPECT_EQ(channel, c.channel);
        }
        if (c.printed) {
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        }
    }
    std::ifstream in(state + "/sdptool.calls");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "browse --xml AA:BB:CC:DD:EE:01");
    int channel = -1;
    EXPECT_EQ(get_iap_channel("AA:BB:CC:DD:EE", &channel), 1) << "not an address";
}

} // namespace
