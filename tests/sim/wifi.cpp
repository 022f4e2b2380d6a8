// The simulated Wi-Fi: the stand-ins of the network tools (the interface up
// and down, the network taken from the daemon's file, the access point lost),
// the device listing that follows the profile, and the control socket's wifi
// command.
#include "sim/sim_control.h"
#include "sim/sim_wifi.h"
#include "helper_root.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class SimWifi : public RootTest {
protected:
    bool exists(const std::string &p) const { return access(at(p).c_str(), F_OK) == 0; }

    // Runs a tool of the root: its exit code, its standard output in *out.
    int tool(const std::string &command, std::string *out = nullptr) const
    {
        FILE *p = popen((root_.path() + command + " 2>/dev/null").c_str(), "r");
        std::string text;
        char chunk[256];
        size_t n;
        while (p != nullptr && (n = fread(chunk, 1, sizeof chunk, p)) > 0)
            text.append(chunk, n);
        int status = p != nullptr ? pclose(p) : -1;
        if (out != nullptr)
            *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The daemon's file with networks of (hex SSID, PSK).
    void networks(const std::vector<std::pair<std::string, std::string>> &list)
    {
        std::string text = "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=zazu-zavu\n";
        for (const auto &[ssid, psk] : list)
            text += "network={\n    ssid=" + ssid + "\n    psk=\"" + psk + "\"\n}\n";
        write("/home/zazu-zavu/.ip_config/wlan-config", text);
        write("/home/zazu-zavu/.ip_config/wifi.conf", "config=auto\n");
    }
};

TEST_F(SimWifi, TheInterfaceComesUpOnTheFirstNetworkTheDaemonTakes)
{
    std::string out;
    ASSERT_EQ(tool("/sbin/ifconfig wlan0", &out), 0);
    EXPECT_EQ(out.find("UP"), std::string::npos) << out;
    EXPECT_NE(tool("/usr/sbin/iwgetid wlan0 --raw"), 0);

    // A PSK under 8 characters is refused, as the daemon refuses it.
    networks({{"73686f7274", "1234567"}, {"612262016320", "secret-psk"}});
    ASSERT_EQ(tool("/sbin/tavix-net --start-wifi-if wifi.conf"), 0);
    ASSERT_EQ(tool("/sbin/ifconfig wlan0", &out), 0);
    EXPECT_NE(out.find("\n          inet addr:127.0.0.1 "), std::string::npos) << out;
    EXPECT_NE(out.find("\n          UP "), std::string::npos) << out;
    ASSERT_EQ(tool("/usr/sbin/iwgetid wlan0 --raw", &out), 0);
    EXPECT_EQ(out, "a\"b\x01" "c \n");

    // The access point out of reach: no SSID while the interface stays up.
    write("/var/lib/vqx-sim/wifi.ap-lost", "");
    EXPECT_NE(tool("/usr/sbin/iwgetid wlan0 --raw"), 0);
    unlink(at("/var/lib/vqx-sim/wifi.ap-lost").c_str());
    EXPECT_EQ(tool("/usr/sbin/iwgetid wlan0 --raw"), 0);

    ASSERT_EQ(tool("/sbin/tavix-net --stop-wifi-if wifi.conf"), 0);
    ASSERT_EQ(tool("/sbin/ifconfig wlan0", &out), 0);
    EXPECT_EQ(out.find("UP"), std::string::npos) << out;
    EXPECT_NE(tool("/usr/sbin/iwgetid wlan0 --raw"), 0);
    EXPECT_EQ(read("/var/lib/vqx-sim/tavix-net.calls"),
              "--start-wifi-if wifi.conf\n--stop-wifi-if wifi.conf\n");
}

TEST_F(SimWifi, PortsAndScanLines)
{
    EXPECT_EQ(tool("/sbin/tavix-net --open-port tcp 5000 in"), 0);
    EXPECT_EQ(tool("/sbin/tavix-net --open-port tcp 5000 out"), 0);
    EXPECT_EQ(tool("/sbin/tavix-net --open-port tcp 5000 sideways"), 2);
    EXPECT_EQ(tool("/sbin/tavix-net --open-port udp 5000 in"), 2);
    EXPECT_EQ(tool("/sbin/tavix-net --start-wifi-if wifi.conf"), 2); // no settings
    std::string out;
    EXPECT_EQ(tool("/sbin/tavix-net --wifi-scan", &out), 0);
    EXPECT_EQ(out, "");
    write("/var/lib/vqx-sim/wifi.scan", "70/100 2412 -45 [WPA2] vqx-sim\n");
    EXPECT_EQ(tool("/sbin/tavix-net --wifi-scan", &out), 0);
    EXPECT_EQ(out, "70/100 2412 -45 [WPA2] vqx-sim\n");
}

TEST_F(SimWifi, TheDeviceListingShowsWiFiWhenTheProfileHasIt)
{
    struct {
        const char *profile; // nullptr: none
        const char *listed;
    } cases[] = {
        {nullptr, "USB_WiFi=N/A\n"},
        {"[terminal]\nprinter = 1\nwifi                           = 1\n", "USB_WiFi=Yes\n"},
        {"[other]\nwifi = 1\n[terminal]\nwifi = 0\n", "USB_WiFi=N/A\n"},
    };
    mkdir(at("/sim").c_str(), 0755);
    for (const auto &c : cases) {
        if (c.profile != nullptr)
            write("/sim/terminal.ini", c.profile);
        std::string out;
        ASSERT_EQ(tool("/usr/bin/tavix-conf --get USB_WiFi", &out), 0);
        EXPECT_EQ(out, c.listed) << (c.profile ? c.profile : "no profile");
    }
}

TEST_F(SimWifi, TheControlCommandReportsAndChangesTheLink)
{
    uint16_t port = 0;
    std::string why;
    ASSERT_EQ(sim_wifi_install(&port, &why), 0) << why;
    EXPECT_GT(port, 1024);
    std::string cfg = read("/home/zazu-zavu/wifi.cfg");
    EXPECT_NE(cfg.find("listen_port = " + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(cfg.find("ssid = vqx-sim\n"), std::string::npos);

    SimTerminalDevices devices;
    auto run = [&](const std::string &line) { return sim_control_execute(devices, line); };
    EXPECT_EQ(run("wifi"), "ok ssid=- interface=wlan0 down quality=70 port=" +
                               std::to_string(port));
    networks({{"7671782d73696d", "secret-psk"}});
    ASSERT_EQ(tool("/sbin/tavix-net --start-wifi-if wifi.conf"), 0);
    EXPECT_EQ(run("wifi"), "ok ssid=vqx-sim interface=wlan0 up quality=70 port=" +
                               std::to_string(port));

    struct {
        const char *line;
        const char *answer;
    } cases[] = {
        {"wifi signal 0", "ok"},           {"wifi signal 100", "ok"},
        {"wifi signal 101", "error"},      {"wifi signal -1", "error"},
        {"wifi signal 5x", "error"},       {"wifi ap gone", "error"},
        {"wifi strength 5", "error"},
    };
    // A reader that has the file open while it changes.
    const int reader = open(at("/proc/net/wireless").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const auto &c : cases)
        EXPECT_EQ(run(c.line).rfind(c.answer, 0), 0u) << c.line;
    EXPECT_NE(run("wifi").find(" quality=100 "), std::string::npos); // the last good one
    EXPECT_NE(read("/proc/net/wireless").find("\n wlan0: 0000   100.  "), std::string::npos);
    // Replaced by a rename, never rewritten under a reader: the one that had
    // it open still reads the text it opened.
    char held[512] = {};
    EXPECT_GT(pread(reader, held, sizeof held - 1, 0), 0);
    EXPECT_NE(std::string(held).find("\n wlan0: 0000   70.  "), std::string::npos) << held;
    close(reader);
    EXPECT_FALSE(exists("/proc/net/wireless.new"));

    EXPECT_EQ(run("wifi ap lost"), "ok");
    EXPECT_TRUE(exists("/var/lib/vqx-sim/wifi.ap-lost"));
    EXPECT_EQ(run("wifi").rfind("ok ssid=- interface=wlan0 up", 0), 0u);
    EXPECT_EQ(run("wifi ap back"), "ok");
    EXPECT_FALSE(exists("/var/lib/vqx-sim/wifi.ap-lost"));

    // Laid out once: a removed wifi.cfg stays removed.
    ASSERT_EQ(unlink(at("/home/zazu-zavu/wifi.cfg").c_str()), 0);
    ASSERT_EQ(sim_wifi_install(&port, &why), 0) << why;
    EXPECT_FALSE(exists("/home/zazu-zavu/wifi.cfg"));
    EXPECT_EQ(port, 0);
}

} // namespace
