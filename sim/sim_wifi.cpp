/*
 * The simulated terminal's Wi-Fi (see sim_wifi.h). The control commands run
 * on the control socket's thread and touch only files under the root.
 */
#include "sim/sim_wifi.h"

#include "platform/root.h"
#include "sim/sim_control.h"

#include <iniparser.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Keeps the simulated Wi-Fi's whole state in files under the root, so nothing is cached between
// calls. sim_wifi_install puts wifi.cfg and the link quality file in place, reads the listen port
// back and then registers wifi_command. That command reads the files afresh for its status line
// and changes the state by replacing, creating or removing one file. Bad arguments and failed
// writes leave it as a SimControlError.
constexpr const char kCfg[] = "/home/zazu-zavu/wifi.cfg";
constexpr const char kWireless[] = "/proc/net/wireless";
constexpr const char kState[] = "/var/lib/vqx-sim/";
constexpr int kQuality = 70;

std::string state_path(const char *name)
{
    return vqx_path((std::string(kState) + name).c_str());
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    // A file that cannot be opened reads as empty text, which wifi_command treats like having no
    // network name.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/* Written beside and renamed into place, as the kernel's files change: the
 * terminal reads them at any moment and must never see one half written. */
bool write_all(const std::string &path, const std::string &text)
{
    const std::string beside = path + ".new";
    {
        std::ofstream out(beside);
        out << text;
        // A failed open or write leaves the stream in a failed state, so this one check covers
        // both. The block closes the stream before the rename.
        if (!out.flush())
            return false;
    }
    return rename(beside.c_str(), path.c_str()) == 0;
}

/* A TCP port that nobody uses right now. 0 when none could be had. */
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    socklen_t size = sizeof a;
    uint16_t port = 0;
    // Port 0 in the zeroed address makes the kernel pick a free port; getsockname then tells which
    // one.
    if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
        getsockname(fd, (struct sockaddr *)&a, &size) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// current_quality depends on this layout: two heading lines, then the quality as the third word of
// the third line.
std::string wireless_text(int quality)
{
    return "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
           " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
           " wlan0: 0000   " +
           std::to_string(quality) + ".  -40.  -256        0      0      0      0      0        0\n";
}

/* The quality of /proc/net/wireless, as the stand-ins read it. */
int current_quality()
{
    std::istringstream lines(read_all(vqx_path(kWireless)));
    std::string line, name, status, quality;
    for (int i = 0; i < 3; ++i)
        std::getline(lines, line);
    std::istringstream(line) >> name >> status >> quality;
    // atoi stops at the dot: " wlan0: 0000   70.  -40." yields the word "70." and so 70. A missing
    // file yields an empty word and 0.
    return atoi(quality.c_str());
}

int listen_port()
{
    dictionary *ini = iniparser_load(vqx_path(kCfg).c_str());
    if (ini == nullptr)
        return 0;
    int port = iniparser_getint(ini, "general:listen_port", 0);
    iniparser_freedict(ini);
    return port;
}

int percent(const std::string &word)
{
    char *end = nullptr;
    long v = strtol(word.c_str(), &end, 10);
    // The whole word must be a number: "70" passes, while "70%" stops at the percent sign and is
    // refused. An empty word needs its own test, since strtol gives 0 for it with the end at the
    // terminator.
    if (word.empty() || *end != '\0' || v < 0 || v > 100)
        throw SimControlError("the signal is a percentage, 0 to 100");
    return (int)v;
}

std::string wifi_command(SimTerminalDevices &, const std::vector<std::string> &args)
{
    if (args.empty()) {
        bool up = exists(state_path("wifi.up"));
        std::string ssid = read_all(state_path("wifi.ssid"));
        // Only the shown name becomes "-"; wifi.ssid is untouched, so the name shows again after
        // "ap back" if the interface is still up.
        if (!up || ssid.empty() || exists(state_path("wifi.ap-lost")))
            ssid.assign(1, '-');
        std::string line = "ssid=";
        line += ssid;
        line += " interface=wlan0 ";
        line += up ? "up" : "down";
        line += " quality=";
        line += std::to_string(current_quality());
        line += " port=";
        line += std::to_string(listen_port());
        return line;
    }
    if (args.size() == 2 && args[0] == "signal") {
        // percent throws before write_all runs, so a bad value leaves the old quality in place.
        if (!write_all(vqx_path(kWireless), wireless_text(percent(args[1]))))
            throw SimControlError("cannot write " + std::string(kWireless));
        return "";
    }
    if (args.size() == 2 && args[0] == "ap" && args[1] == "lost") {
        // Only the file's existence counts, so it is written empty.
        if (!write_all(state_path("wifi.ap-lost"), ""))
            throw SimControlError("cannot mark the access point lost");
        return "";
    }
    if (args.size() == 2 && args[0] == "ap" && args[1] == "back") {
        // The result is ignored, so "ap back" also succeeds when the access point was not lost.
        unlink(state_path("wifi.ap-lost").c_str());
        return "";
    }
    throw SimControlError("usage: wifi [signal PERCENT | ap lost|back]");
}

} // namespace

// *port comes from wifi.cfg itself, so a kept file gives its own port, and an absent one gives 0
// without failing the call.
int sim_wifi_install(uint16_t *port, std::string *why)
{
    /* Laid out once, with the link quality file: a wifi.cfg that a person or
     * a test removed afterwards stays away. */
    bool laid_out = exists(vqx_path(kWireless));
    if (!laid_out && !exists(vqx_path(kCfg))) {
        uint16_t chosen = free_port();
        if (chosen == 0) {
            *why = std::string("no free TCP port for Wi-Fi: ") + strerror(errno);
            return -1;
        }
        if (!write_all(vqx_path(kCfg), "[general]\n"
                                       "dhcp = true\n"
                                       "listen_port = " + std::to_string(chosen) + "\n"
                                       "[ap_00]\n"
                                       "ssid = vqx-sim\n"
                                       "psk = vqx-sim-passphrase\n")) {
            *why = "cannot write " + vqx_path(kCfg);
            return -1;
        }
    }
    // Written after wifi.cfg because its presence means laid out: if writing wifi.cfg fails, the
    // next start tries again.
    if (!laid_out && !write_all(vqx_path(kWireless), wireless_text(kQuality))) {
        *why = "cannot write " + vqx_path(kWireless);
        return -1;
    }
    *port = (uint16_t)listen_port();
    sim_control_add({{"wifi", "[signal PERCENT | ap lost|back]", wifi_command}});
    return 0;
}
