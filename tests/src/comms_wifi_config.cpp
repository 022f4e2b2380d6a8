// The Wi-Fi worker's settings and what it reads from the network tools:
// wifi.cfg as one table of cases (ports, time-out, reconnect watch, access
// points, addresses), the error display's text and period, the two files of
// the interface tools byte for byte, and the parsers of the tools' outputs
// (ifconfig, /proc/net/wireless, the scan lines) and of the configuration text.
#include "src/comms_wifi.h"

#include "helpers.h"
#include "platform/root.h"
#include "sim/simroot.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Both paths are written as the worker knows them. A test passes them through vqx_path before
// touching the disk, so they must not be opened directly.
const std::string kCfg = "/home/zazu-zavu/wifi.cfg";
const std::string kDynamic = "/home/zazu-zavu/VQX-Dynamic.cfg";

// The access point every case has unless it says otherwise.
const std::string kAp = "[ap_00]\nssid = vqx-sim\npsk = secret-psk\n";

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// One row is a wifi.cfg and what read_wifi_config must make of it. configured and show are
// independent: a missing listen_port leaves the worker configured but still shows the error, and a
// missing file gives neither.
struct ConfigCase {
    const char *name;
    std::string cfg;        // wifi.cfg ("" = no file)
    // Needs at least one access point taken and, without DHCP, a valid address, netmask and
    // gateway. A port that is missing or refused does not clear it.
    bool configured;
    // A missing file stays silent, while one that cannot be parsed is shown. A refused time-out or
    // reconnect section is not shown either, as the worker goes on without it.
    bool show;              // the error text goes on the display
    // 0 when the key is absent or refused. 1025 to 65535 is accepted, so 1024 and 65536 both give
    // 0.
    uint32_t listen_port;
    // In milliseconds' place the rows use plain numbers: 5000 to 30000 is taken as it stands, and
    // a value outside falls back to the default 10000 instead of the nearest limit, so 30001 gives
    // 10000.
    uint32_t interface_timeout;
    // Stays 0 unless the whole [reconnect] section is good: start 1 to 75, stop at least 5 above
    // start and at most 90, duration 2500 to 300000. With start 70, stop 74 is refused and stop 75
    // accepted.
    uint32_t duration;      // 0: no reconnect watch
    // The bit comes from the number in the section name: ap_00, ap_05 and ap_09 give 1 + 32 + 512
    // = 545. A bad static address clears configured but leaves the access points taken.
    unsigned taken;         // bit i: access point i taken
    const char *logged;     // a line the log must hold, or nullptr
};

// GoogleTest builds a new fixture for each case, so every row starts with its own root_ and finds
// no wifi.cfg left by the row before.
class Config : public ::testing::TestWithParam<ConfigCase> {
protected:
    SimRoot root_;
};

// Writes the row's file, reads it once through read_wifi_config and compares both results and the
// log. Apart from the set-up, the checks are EXPECTs, so one run shows every field that differs.
TEST_P(Config, IsReadAsItSays)
{
    const ConfigCase &c = GetParam();
    ASSERT_TRUE(root_.ok());
    // An empty string means that no file is written, so this table cannot express a wifi.cfg that
    // exists but holds nothing.
    if (!c.cfg.empty()) {
        ASSERT_TRUE(write_file(vqx_path(kCfg.c_str()), c.cfg));
    }
    // Must be in place before read_wifi_config runs, since the lines checked below are logged
    // during that call.
    LogCapture log;
    WifiConfig config;
    WifiConfigError error;
    read_wifi_config(&config, &error);
    std::string text = log.text();
    EXPECT_EQ(config.configured, c.configured) << text;
    EXPECT_EQ(error.show, c.show) << text;
    EXPECT_EQ(config.listen_port, c.listen_port);
    EXPECT_EQ(config.interface_timeout, c.interface_timeout);
    EXPECT_EQ(config.duration, c.duration);
    unsigned taken = 0;
    // A slot counts as taken when its SSID length is not 0. The rows with a refused PSK expect no
    // bit, so a refusal must leave the length at 0 even where the SSID itself was good.
    for (unsigned i = 0; i < WIFI_ACCESS_POINTS; ++i)
        if (config.access_points[i].ssid_length > 0)
            taken |= 1u << i;
    EXPECT_EQ(taken, c.taken);
    // Rows without an expected line hold nullptr, which std::string::find must not be given.
    if (c.logged != nullptr) {
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    // No PSK ever reaches the log.
    for (const char *psk : {"secret-psk", "12345678", "abcdefg"})
        EXPECT_EQ(text.find(psk), std::string::npos) << text;
}

// Ends inside [general], so a row can append more keys of that section directly. Alone it offers
// no way to the host, neither a listening port nor a server.
const std::string kDhcp = "[general]\ndhcp = true\n";
// With kAp appended this is a complete configuration that shows no error, so a row built on it
// fails only through what it changes.
const std::string kListen = "[general]\ndhcp = true\nlisten_port = 5000\n";

// The lines go in ahead of kAp's section header: bare keys land in [general], while text that
// opens with a header, as from reconnect(), starts its own section. They must end in a newline, or
// [ap_00] would join the last of them.
std::string with_general(const std::string &lines)
{
    return "[general]\ndhcp = true\nlisten_port = 5000\n" + lines + kAp;
}

// The quotes are not part of the key: \"12345678\" is logged as 8 characters. Lengths 8 to 31 are
// accepted, so 7 and 32 are refused.
std::string with_psk(const std::string &psk)
{
    return kListen + "[ap_00]\nssid = vqx-sim\npsk = \"" + psk + "\"\n";
}

// Uses ap_03, so an accepted SSID sets bit 3 (value 8) although it is the first section in the
// file. 31 characters pass and 32 do not.
std::string with_ssid(size_t length)
{
    return kListen + "[ap_03]\nssid = " + repeat('s', length) + "\npsk = secret-psk\n";
}

// Gives all three values, as the watch needs each of them. The row that sets threshold_start alone
// is built by hand and expects the watch to stay off.
std::string reconnect(int start, int stop, int duration)
{
    return with_general("[reconnect]\nthreshold_start = " + std::to_string(start) +
                        "\nthreshold_stop = " + std::to_string(stop) +
                        "\nduration = " + std::to_string(duration) + "\n");
}

// Only the address varies. Netmask, gateway, port and access point are good, so a refusal can come
// from the address alone.
std::string static_addresses(const std::string &address)
{
    return "[general]\ndhcp = false\naddress = " + address +
           "\nnetmask = 255.255.255.0\ngateway = 192.168.1.1\nlisten_port = 5000\n" + kAp;
}

// Limits are tested in pairs, the last value accepted and the first refused. The names become test
// names, so they must be unique and hold only letters, digits or underscores. GatewayMissing has
// no dhcp key at all and still needs its addresses, so an absent key means static addressing.
INSTANTIATE_TEST_SUITE_P(
    CommsWifi, Config,
    ::testing::Values(
        ConfigCase{"DhcpOneAccessPointListenOnly", kListen + kAp, true, false, 5000, 10000, 0, 1,
                   "configured: true"},
        ConfigCase{"NoAccessPoint", kListen, false, true, 5000, 10000, 0, 0,
                   "configured: false"},
        ConfigCase{"NoWayToTheHost", kDhcp + kAp, true, true, 0, 10000, 0, 1,
                   "listen_port not provided"},
        ConfigCase{"ServerOnly",
                   kDhcp + "server_address = 127.0.0.1\nserver_port = 6000\n" + kAp, true, false,
                   0, 10000, 0, 1, "server_address: \"127.0.0.1\" (ok)"},
        ConfigCase{"ServerWithoutPort", kDhcp + "server_address = 127.0.0.1\n" + kAp, true, true,
                   0, 10000, 0, 1, "server_port not provided"},
        ConfigCase{"MissingFile", "", false, false, 0, 10000, 0, 0,
                   "Error: couldn't read wifi.cfg"},
        ConfigCase{"UnparsableFile", "[general\ndhcp = true\n", false, true, 0, 10000, 0, 0,
                   "Error: couldn't read wifi.cfg"},
        // Ports
        ConfigCase{"Port1024", kDhcp + "listen_port = 1024\n" + kAp, true, true, 0, 10000, 0, 1,
                   "listen_port out of range: 1024"},
        ConfigCase{"Port1025", kDhcp + "listen_port = 1025\n" + kAp, true, false, 1025, 10000, 0,
                   1, nullptr},
        ConfigCase{"Port65535", kDhcp + "listen_port = 65535\n" + kAp, true, false, 65535, 10000,
                   0, 1, nullptr},
        ConfigCase{"Port65536", kDhcp + "listen_port = 65536\n" + kAp, true, true, 0, 10000, 0,
                   1, "listen_port out of range: 65536"},
        // Interface time-out
        ConfigCase{"Timeout4999", with_general("interface_timeout = 4999\n"), true, false, 5000,
                   10000, 0, 1, "interface_timeout value out of range: 4999"},
        ConfigCase{"Timeout5000", with_general("interface_timeout = 5000\n"), true, false, 5000,
                   5000, 0, 1, "interface_timeout = 5000"},
        ConfigCase{"Timeout30000", with_general("interface_timeout = 30000\n"), true, false,
                   5000, 30000, 0, 1, nullptr},
        ConfigCase{"Timeout30001", with_general("interface_timeout = 30001\n"), true, false,
                   5000, 10000, 0, 1, "interface_timeout value out of range: 30001"},
        ConfigCase{"TimeoutMissing", kListen + kAp, true, false, 5000, 10000, 0, 1,
                   "interface_timeout not provided, using default: 10000"},
        // Reconnect watch
        ConfigCase{"Reconnect70And74", reconnect(70, 74, 2500), true, false, 5000, 10000, 0, 1,
                   "Bad reconnect values: threshold_start 70, threshold_stop 74, duration 2500"},
        ConfigCase{"Reconnect70And75", reconnect(70, 75, 2500), true, false, 5000, 10000, 2500, 1,
                   "reconnect enabled: threshold_start 70, threshold_stop 75, duration 2500"},
        ConfigCase{"ReconnectStart0", reconnect(0, 10, 2500), true, false, 5000, 10000, 0, 1,
                   nullptr},
        ConfigCase{"ReconnectStart1", reconnect(1, 6, 2500), true, false, 5000, 10000, 2500, 1,
                   nullptr},
        ConfigCase{"ReconnectStart75", reconnect(75, 90, 2500), true, false, 5000, 10000, 2500, 1,
                   nullptr},
        ConfigCase{"ReconnectStart76", reconnect(76, 90, 2500), true, false, 5000, 10000, 0, 1,
                   nullptr},
        ConfigCase{"ReconnectStop91", reconnect(50, 91, 2500), true, false, 5000, 10000, 0, 1,
                   nullptr},
        ConfigCase{"ReconnectDuration2499", reconnect(50, 60, 2499), true, false, 5000, 10000, 0,
                   1, nullptr},
        ConfigCase{"ReconnectDuration300000", reconnect(50, 60, 300000), true, false, 5000,
                   10000, 300000, 1, nullptr},
        ConfigCase{"ReconnectDuration300001", reconnect(50, 60, 300001), true, false, 5000,
                   10000, 0, 1, nullptr},
        ConfigCase{"ReconnectPartly", with_general("[reconnect]\nthreshold_start = 50\n"), true,
                   false, 5000, 10000, 0, 1, "reconnect disabled (default)"},
        // Access points
        ConfigCase{"Ssid31", with_ssid(31), true, false, 5000, 10000, 0, 1u << 3, nullptr},
        ConfigCase{"Ssid32", with_ssid(32), false, true, 5000, 10000, 0, 0, nullptr},
        ConfigCase{"Psk7", with_psk("abcdefg"), false, true, 5000, 10000, 0, 0,
                   "psk refused (7 characters"},
        ConfigCase{"Psk8", with_psk("12345678"), true, false, 5000, 10000, 0, 1,
                   "idx: 0, ssid: >vqx-sim< (7), psk: (8)"},
        ConfigCase{"Psk31", with_psk(repeat('p', 31)), true, false, 5000, 10000, 0, 1, nullptr},
        ConfigCase{"Psk32", with_psk(repeat('p', 32)), false, true, 5000, 10000, 0, 0, nullptr},
        ConfigCase{"PskWithTab", with_psk("secret\tpsk"), false, true, 5000, 10000, 0, 0,
                   "psk refused"},
        ConfigCase{"PskMissing", kListen + "[ap_00]\nssid = vqx-sim\n", false, true, 5000, 10000,
                   0, 0, nullptr},
        ConfigCase{"SeveralAccessPoints",
                   kListen + kAp + "[ap_05]\nssid = b\npsk = secret-psk\n[ap_09]\nssid = c\n"
                               "psk = secret-psk\n",
                   true, false, 5000, 10000, 0, 1u | 1u << 5 | 1u << 9, nullptr},
        // Static addresses
        ConfigCase{"StaticAddresses", static_addresses("192.168.1.20"), true, false, 5000, 10000,
                   0, 1, "address: \"192.168.1.20\" (ok)"},
        ConfigCase{"AddressOctetTooBig", static_addresses("192.168.1.256"), false, true, 5000,
                   10000, 0, 1, "address: invalid format \"192.168.1.256\""},
        ConfigCase{"AddressThreeParts", static_addresses("192.168.1"), false, true, 5000, 10000,
                   0, 1, "address: invalid format \"192.168.1\""},
        ConfigCase{"AddressTrailingText", static_addresses("192.168.1.2x"), false, true, 5000,
                   10000, 0, 1, "address: invalid format"},
        ConfigCase{"GatewayMissing",
                   "[general]\naddress = 10.0.0.2\nnetmask = 255.0.0.0\nlisten_port = 5000\n" +
                       kAp,
                   false, true, 5000, 10000, 0, 1, "gateway: not provided"}),
    [](const auto &info) { return std::string(info.param.name); });

// The error text and how long it stays, from the dynamic configuration.
struct ErrorCase {
    const char *name;
    const char *dynamic; // nullptr: no file
    // 2 is the default, used without a file or key and for a negative value. 0 is kept, and a
    // value above 10 is cut to 10, so the two ends behave differently: -1 gives 2, 11 gives 10.
    int period_s;
    const char *text;
};

class ErrorDisplay : public ::testing::TestWithParam<ErrorCase> {
protected:
    SimRoot root_;
};

// The error is provoked by a wifi.cfg without an access point, so show is true in every row and
// only the text and its period depend on the dynamic configuration.
TEST_P(ErrorDisplay, TakesItsPeriodInRange)
{
    const ErrorCase &c = GetParam();
    ASSERT_TRUE(root_.ok());
    // Skipping the write leaves the file absent, which is a case of its own and must give the
    // defaults.
    if (c.dynamic != nullptr) {
        ASSERT_TRUE(write_file(vqx_path(kDynamic.c_str()), c.dynamic));
    }
    ASSERT_TRUE(write_file(vqx_path(kCfg.c_str()), kListen)); // no access point
    WifiConfig config;
    WifiConfigError error;
    read_wifi_config(&config, &error);
    EXPECT_TRUE(error.show);
    EXPECT_EQ(error.period_s, c.period_s);
    EXPECT_EQ(error.text, c.text);
}

// The runs of spaces are part of the text and are compared as well, so changing the padding in the
// worker means changing it here.
const char kDefaultText[] =
    "  ****  ERROR  ****                          Failed to parse            wifi.cfg";

INSTANTIATE_TEST_SUITE_P(
    CommsWifi, ErrorDisplay,
    ::testing::Values(ErrorCase{"NoFile", nullptr, 2, kDefaultText},
                      ErrorCase{"Minus1", "[WiFi]\nerr_msg_period = -1\n", 2, kDefaultText},
                      ErrorCase{"Zero", "[WiFi]\nerr_msg_period = 0\n", 0, kDefaultText},
                      ErrorCase{"Ten", "[WiFi]\nerr_msg_period = 10\n", 10, kDefaultText},
                      ErrorCase{"Eleven", "[WiFi]\nerr_msg_period = 11\n", 10, kDefaultText},
                      ErrorCase{"OwnText", "[WiFi]\ncfg_file_parse_err = \"No Wi-Fi\"\n", 2,
                                "No Wi-Fi"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The files of the interface tools ----

class Files : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // without a usable root.
    void SetUp() override { ASSERT_TRUE(root_.ok()); }

    // Returns what read_wifi_config made of the text, to be handed to write_wifi_configs. The
    // write is checked with EXPECT because ASSERT works only in functions returning void. The
    // error result is dropped here, since Config covers it.
    WifiConfig read(const std::string &cfg)
    {
        EXPECT_TRUE(write_file(vqx_path(kCfg.c_str()), cfg));
        WifiConfig config;
        WifiConfigError error;
        read_wifi_config(&config, &error);
        return config;
    }

    std::string file(const char *path) { return read_file(vqx_path(path)); }

    SimRoot root_;
};

// First line of the wlan file whatever the access points are; with none it is the whole file.
const char kHeader[] = "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=zazu-zavu\n";

// The SSID is written in hexadecimal without quotes even when it is plain text: v, q, x become 76,
// 71, 78. The PSK stays in quotes, which wpa_supplicant reads as a passphrase.
TEST_F(Files, DhcpAndOneAccessPoint)
{
    WifiConfig config = read(kListen + kAp);
    ASSERT_EQ(write_wifi_configs(&config), 0);
    EXPECT_EQ(file(WIFI_CONF), "config=auto\n");
    EXPECT_EQ(file(WIFI_WLAN_CONFIG), std::string(kHeader) +
                                          "network={\n    ssid=7671782d73696d\n"
                                          "    psk=\"secret-psk\"\n}\n");
}

// Having no access point does not fail the write: both files are still produced. The
// routes=default line comes from the writer, as wifi.cfg has no such key.
TEST_F(Files, StaticAddressesAndNoAccessPoint)
{
    WifiConfig config = read("[general]\naddress = 192.168.1.20\nnetmask = 255.255.255.0\n"
                             "gateway = 192.168.1.1\n");
    ASSERT_EQ(write_wifi_configs(&config), 0);
    EXPECT_EQ(file(WIFI_CONF), "config=manual\naddress=192.168.1.20\nnetmask=255.255.255.0\n"
                               "gateway=192.168.1.1\nroutes=default\n");
    EXPECT_EQ(file(WIFI_WLAN_CONFIG), kHeader);
}

// An SSID with a quote and a control character goes in hexadecimal form, so
// the daemon's file keeps its shape; the access points keep index order.
TEST_F(Files, ThreeAccessPointsOneWithAwkwardBytes)
{
    // The literal is split after \\x01 because C++ would otherwise take the c as another
    // hexadecimal digit and make one byte, 0x1c. The sections stand in the order 02, 00, 07, so
    // the sorted output cannot come from file order.
    WifiConfig config = read(kListen + "[ap_02]\nssid = z\npsk = secret-psk\n"
                                       "[ap_00]\nssid = a\"b\x01" "c\npsk = 12345678\n"
                                       "[ap_07]\nssid = Cafe 7\npsk = \"pass word 7\"\n");
    ASSERT_EQ(write_wifi_configs(&config), 0);
    // a, the quote, b, the control byte and c give 61 22 62 01 63. The space in the third SSID
    // becomes 20.
    EXPECT_EQ(file(WIFI_WLAN_CONFIG), std::string(kHeader) +
                                          "network={\n    ssid=6122620163\n    psk=\"12345678\"\n}\n"
                                          "network={\n    ssid=7a\n    psk=\"secret-psk\"\n}\n"
                                          "network={\n    ssid=436166652037\n"
                                          "    psk=\"pass word 7\"\n}\n");
}

TEST_F(Files, AFolderThatCannotBeWrittenIsReported)
{
    WifiConfig config = read(kListen + kAp);
    std::string folder = vqx_path("/home/zazu-zavu/.ip_config");
    // rmdir removes only an empty folder, so this must come before anything is written there.
    // Without the folder, opening either file fails.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    LogCapture log;
    // Both messages are expected, so a failure on the first file must not keep the writer from
    // trying the second.
    EXPECT_EQ(write_wifi_configs(&config), -1);
    EXPECT_NE(log.text().find("Couldn't open \"wifi.conf\" for writing"), std::string::npos);
    EXPECT_NE(log.text().find("Couldn't open \"wlan-config\" for writing"), std::string::npos);
}

// ---- Tool outputs ----

struct ReadyCase {
    const char *name;
    const char *output;
    // Needs both an address and a line whose first word is UP, in either order. An UP later in a
    // line, as in \"wlan0 UP\", does not count.
    bool ready;
    // Found independently of ready: an interface that is not up still gives its address. Without
    // an inet addr the result is empty.
    const char *address;
};

class Ifconfig : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(Ifconfig, IsReadyWithUpAndAnAddress)
{
    EXPECT_EQ(wifi_interface_ready(GetParam().output), GetParam().ready);
    EXPECT_EQ(wifi_interface_address(GetParam().output), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    CommsWifi, Ifconfig,
    ::testing::Values(
        // The tool indents its lines.
        ReadyCase{"Indented",
                  "wlan0     Link encap:Ethernet  HWaddr 02:00:00:00:00:01\n"
                  "          inet addr:127.0.0.1  Bcast:127.255.255.255  Mask:255.0.0.0\n"
                  "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n",
                  true, "127.0.0.1"},
        ReadyCase{"TabsAndNoIndent", "UP RUNNING\n\tinet addr:10.1.2.3 Mask:255.0.0.0", true,
                  "10.1.2.3"},
        ReadyCase{"Down",
                  "wlan0     Link encap:Ethernet\n          BROADCAST MULTICAST  MTU:1500\n",
                  false, ""},
        ReadyCase{"UpWithoutAddress", "wlan0 x\n   UP BROADCAST\n", false, ""},
        ReadyCase{"AddressWithoutUp", "wlan0 x\n   inet addr:10.0.0.1\n   BROADCAST\n", false,
                  "10.0.0.1"},
        ReadyCase{"UpInsideALine", "wlan0 UP\n   inet addr:10.0.0.1\n", false, "10.0.0.1"}),
    [](const auto &info) { return std::string(info.param.name); });

struct QualityCase {
    const char *name;
    std::string text;
    // 0 also stands for text that cannot be read, so a caller cannot tell the two apart. Values up
    // to 255 are kept, and 256 gives 0 rather than 255.
    uint32_t quality;
};

class Quality : public ::testing::TestWithParam<QualityCase> {};

// In \" wlan0: 0000   70.  -40.\" the fields are wlan0:, 0000 and 70., and the closing dot is
// dropped to give 70. Other text after the digits, as in 70x, makes the whole field count as 0.
TEST_P(Quality, IsTheThirdFieldOfTheThirdLine)
{
    EXPECT_EQ(wifi_link_quality(GetParam().text), GetParam().quality);
}

// The two heading lines put the interface on line three. Used alone, they are the case in which
// that line is missing.
const char kHead[] = "Inter-| sta-|   Quality        |   Discarded packets\n"
                     " face | tus | link level noise |  nwid  crypt   frag\n";

// Leading zeros stay decimal here, so 0070 is 70, unlike the scan lines, where they mean octal.
// FarTooLarge is 2^64 + 256, which no 64-bit number holds, and it must still give 0.
INSTANTIATE_TEST_SUITE_P(
    CommsWifi, Quality,
    ::testing::Values(
        QualityCase{"WithDot", std::string(kHead) + " wlan0: 0000   70.  -40.  -256  0 0\n", 70},
        QualityCase{"WithoutDot", std::string(kHead) + "wlan0: 0000 70", 70},
        QualityCase{"NotANumber", std::string(kHead) + "wlan0: 0000 abc -40.\n", 0},
        QualityCase{"DigitsThenText", std::string(kHead) + "wlan0: 0000 70x -40.\n", 0},
        QualityCase{"MissingLine", kHead, 0},
        QualityCase{"Empty", "", 0},
        QualityCase{"Largest", std::string(kHead) + "wlan0: 0000 255.\n", 255},
        QualityCase{"TooLarge", std::string(kHead) + "wlan0: 0000 256.\n", 0},
        QualityCase{"LeadingZeros", std::string(kHead) + "wlan0: 0000 0070.\n", 70},
        QualityCase{"FarTooLarge", std::string(kHead) + "wlan0: 0000 18446744073709551872.\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Scan lines ----

struct ScanCase {
    const char *name;
    const char *line;
    // 0 when the line was split, -1 when it is refused. An SSID of 33 characters is no refusal: it
    // returns 0 with a zero sample.
    int result;
    // Not looked at when result is -1, so the 0 in those rows has no meaning.
    int strength; // -1: the sample is all zero
    const char *ssid;
};

class ScanLine : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanLine, SplitsIntoASample)
{
    const ScanCase &c = GetParam();
    uint8_t sample[WIFI_SAMPLE_SIZE];
    // The filler shows up any byte the parser leaves unwritten. As the whole sample is compared,
    // unused SSID bytes must be set to 0 as well.
    memset(sample, 0xEE, sizeof sample);
    // Larger than 32 bits can hold, so a time cut short on its way into the sample would be
    // noticed.
    const timestamp now = 123456789012345;
    ASSERT_EQ(wifi_scan_line(c.line, now, sample), c.result);
    // After a refusal the content of the sample is left unchecked, so callers should not rely on
    // it.
    if (c.result != 0)
        return;
    uint8_t expected[WIFI_SAMPLE_SIZE] = {};
    // The expected sample is built by hand: the length in byte 0, the SSID from byte 1 without a
    // terminator, then strength and time at their offsets, the time in the machine's own byte
    // order. \"vqx-sim\" at 70 gives 7, the seven characters and 70. For strength -1 all stays 0.
    if (c.strength >= 0) {
        expected[0] = (uint8_t)strlen(c.ssid);
        memcpy(expected + 1, c.ssid, strlen(c.ssid));
        expected[WIFI_SAMPLE_STRENGTH] = (uint8_t)c.strength;
        memcpy(expected + WIFI_SAMPLE_TIME, &now, sizeof now);
    }
    EXPECT_EQ(hex_text({sample, sample + sizeof sample}), hex_text({expected, expected + sizeof expected}));
}

// The strength is read with C prefixes: 0x46 is 4 * 16 + 6 = 70 and 0106 is 64 + 6 = 70. The slash
// also separates fields, so in \"70/100 2412 -45 [WPA2]\" the fifth is [WPA2], and with nothing
// after it the line is refused. The SSID is the rest of the line, spaces included, and may have 32
// characters, one more than wifi.cfg allows.
INSTANTIATE_TEST_SUITE_P(
    CommsWifi, ScanLine,
    ::testing::Values(
        ScanCase{"Plain", "70/100 2412 -45 [WPA2-PSK] vqx-sim", 0, 70, "vqx-sim"},
        ScanCase{"TabsAndSpaceInSsid", "70/100\t2412 \t-45\tNA My Cafe", 0, 70, "My Cafe"},
        ScanCase{"Hexadecimal", "0x46/100 2412 -45 NA vqx-sim", 0, 70, "vqx-sim"},
        ScanCase{"Octal", "0106/100 2412 -45 NA vqx-sim", 0, 70, "vqx-sim"},
        ScanCase{"Strength255", "255/100 2412 NA NA x", 0, 255, "x"},
        ScanCase{"Strength256", "256/100 2412 NA NA x", -1, 0, ""},
        ScanCase{"Negative", "-45/100 2412 NA NA x", -1, 0, ""},
        ScanCase{"NoStrength", "/100 2412 -45 NA x", -1, 0, ""},
        ScanCase{"NoSlash", "70 2412 -45 NA x", -1, 0, ""},
        ScanCase{"Field5RunsOffTheLine", "70/100 2412 -45 [WPA2]", -1, 0, ""},
        ScanCase{"Field4NotOfItsSet", "70/100 2412 xy [WPA2] x", -1, 0, ""},
        ScanCase{"Ssid32", "70/100 2412 -45 NA abcdefghijklmnopqrstuvwxyz012345", 0, 70,
                 "abcdefghijklmnopqrstuvwxyz012345"},
        ScanCase{"Ssid33GivesAZeroSample",
                 "70/100 2412 -45 NA abcdefghijklmnopqrstuvwxyz0123456", 0, -1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The configuration text ----

struct TextCase {
    const char *name;
    const char *ssid;
    const char *address;
    uint32_t quality;
    const char *text;
};

class ConfigText : public ::testing::TestWithParam<TextCase> {};

// The port is fixed at 5000 and appears even when the address is unknown. An empty SSID or address
// is shown as [none].
TEST_P(ConfigText, ShowsLinkAddressAndStrength)
{
    const TextCase &c = GetParam();
    EXPECT_EQ(wifi_config_text(c.ssid, c.address, 5000, c.quality), c.text);
}

// An SSID is cut to its first 21 characters, so the 22nd, v, disappears. A quality above 100 is
// shown as 0%, not as 100%.
INSTANTIATE_TEST_SUITE_P(
    CommsWifi, ConfigText,
    ::testing::Values(
        TextCase{"Plain", "vqx-sim", "127.0.0.1", 70, "vqx-sim\n127.0.0.1:5000\nStrength: 70%"},
        TextCase{"Ssid21", "abcdefghijklmnopqrstu", "1.2.3.4", 100,
                 "abcdefghijklmnopqrstu\n1.2.3.4:5000\nStrength: 100%"},
        TextCase{"Ssid22Cut", "abcdefghijklmnopqrstuv", "1.2.3.4", 0,
                 "abcdefghijklmnopqrstu\n1.2.3.4:5000\nStrength: 0%"},
        TextCase{"NoneKnown", "", "", 5, "[none]\n[none]:5000\nStrength: 5%"},
        TextCase{"QualityAbove100", "a", "1.2.3.4", 101, "a\n1.2.3.4:5000\nStrength: 0%"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
