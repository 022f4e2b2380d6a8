/*
 * Bluetooth on the simulated terminal (see sim_bt_terminal.h).
 */
#include "sim/sim_bt_terminal.h"

#include "platform/root.h"
#include "sim/sim_bt.h"
#include "sim/sim_control.h"
#include "sim/sim_copro.h"
#include "sim/sim_device.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* The stand-in adapter that carries the terminal's RFCOMM links. */
std::shared_ptr<SimBluetooth> adapter;

// The name is added after vqx_path has rooted the folder, so the folder's trailing slash is what
// separates the two.
std::string state_path(const char *name)
{
    return vqx_path("/var/lib/vqx-sim/") + name;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

/* The process folders under the root's /proc whose stat names the program. */
std::vector<std::string> processes_named(const char *name)
{
    std::vector<std::string> found;
    std::string proc = vqx_path("/proc");
    DIR *d = opendir(proc.c_str());
    if (d == nullptr)
        return found;
    // /proc/PID/stat puts the program's name in parentheses. Matching them too keeps longer names
    // out: "(bluetoothd)" is not found in "1 (bluetoothd2) S".
    std::string wanted = std::string("(") + name + ")";
    while (struct dirent *e = readdir(d)) {
        // Process folders start with a digit from 1 to 9; this passes over ".", ".." and entries
        // such as "self".
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::ifstream stat(proc + "/" + e->d_name + "/stat");
        std::string line;
        if (std::getline(stat, line) && line.find(wanted) != std::string::npos)
            found.push_back(e->d_name);
    }
    closedir(d);
    return found;
}

/* The agent's process id while it runs, else 0. */
int agent_pid(void)
{
    std::ifstream in(state_path("dbus-pinagent.pid"));
    int pid = 0;
    // Signal 0 delivers nothing and only tests that the process can be signalled, so a pid file
    // left behind by a dead agent counts as no agent. The sign is tested first because kill takes
    // 0 and negative numbers as process groups.
    if (!(in >> pid) || pid <= 0 || kill(pid, 0) != 0)
        return 0;
    return pid;
}

/* The addresses of the paired devices, from the daemon stand-in's list. */
std::string paired(void)
{
    std::ifstream in(state_path("dbus-send.devices"));
    std::string line, out;
    while (std::getline(in, line)) {
        // A line ending in "/dev_00_11_22_33_44_55" gives "00:11:22:33:44:55": the 5 below skips
        // "/dev_" and each '_' becomes ':'. Lines without the marker are passed over.
        size_t at = line.rfind("/dev_");
        if (at == std::string::npos)
            continue;
        std::string address = line.substr(at + 5);
        for (char &c : address)
            if (c == '_')
                c = ':';
        out += (out.empty() ? "" : ",") + address;
    }
    return out.empty() ? "none" : out;
}

std::string made_up_passkey(void)
{
    std::random_device random;
    char digits[8];
    // Zero padding keeps the length at six, which bt_command insists on: 42 becomes "000042".
    snprintf(digits, sizeof digits, "%06u", (unsigned)(random() % 1000000));
    return digits;
}

std::string status(void)
{
    std::vector<std::string> daemon = processes_named("bluetoothd");
    int agent = agent_pid();
    // The marker file's existence alone says that the adapter is off; its content is not read. Of
    // several daemon entries the first one found is shown.
    return std::string("adapter=") + (exists(state_path("bt-adapter.off")) ? "off" : "on") +
           " daemon=" + (daemon.empty() ? "none" : daemon.front()) +
           " agent=" + (agent > 0 ? std::to_string(agent) : "none") + " paired=" + paired();
}

std::string bt_command(SimTerminalDevices &, const std::vector<std::string> &args)
{
    if (args.empty())
        return status();
    if (args[0] == "pair" && (args.size() == 2 || args.size() == 3)) {
        if (!sim_bt_valid_address(args[1]))
            throw SimControlError("the address is six hexadecimal pairs joined by ':'");
        // A made-up passkey goes through the same check as a given one.
        std::string passkey = args.size() == 3 ? args[2] : made_up_passkey();
        if (passkey.size() != 6 || passkey.find_first_not_of("0123456789") != std::string::npos)
            throw SimControlError("the passkey is six digits");
        if (!sim_bt_agent_request(args[1], passkey))
            throw SimControlError("not pairing: hold Enter to start pairing on the terminal");
        return "passkey=" + passkey;
    }
    if (args[0] == "adapter" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        // The marker keeps the state across runs, as sim_bt_terminal_install reads it at start.
        // Opening the temporary output stream below creates the file, and the stream closes at
        // once. Removing a marker that is not there is no error, so "on" may be repeated.
        std::string off = state_path("bt-adapter.off");
        if (args[1] == "on") {
            unlink(off.c_str());
        } else if (!std::ofstream(off)) {
            throw SimControlError("cannot switch the adapter off");
        }
        /* The device tools' stand-ins read the file; the links go with the
         * adapter itself. */
        adapter->set_powered(args[1] == "on");
        return "";
    }
    if (args[0] == "kill-daemon" && args.size() == 1) {
        std::vector<std::string> daemon = processes_named("bluetoothd");
        if (daemon.empty())
            throw SimControlError("no Bluetooth daemon runs");
        // Removal errors are dropped, so an entry that has already gone does not stop the others
        // from being removed.
        std::error_code ignored;
        for (const auto &pid : daemon)
            std::filesystem::remove_all(vqx_path("/proc/") + pid, ignored);
        return "";
    }
    throw SimControlError("usage: bt [pair ADDRESS [PASSKEY] | adapter on|off | kill-daemon]");
}

} // namespace

bool sim_bt_agent_request(const std::string &address, const std::string &passkey)
{
    std::string path = vqx_path("/sim/bt/agent");
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::string request = "pair " + address + " " + passkey;
    // A datagram goes whole or not at all, and sending fails when no socket receives at the path.
    // True therefore means that the request was delivered, not that the pairing was confirmed.
    bool sent = sendto(fd, request.data(), request.size(), 0,
                       reinterpret_cast<sockaddr *>(&addr), sizeof addr) == (ssize_t)request.size();
    close(fd);
    return sent;
}

int sim_bt_terminal_install(std::string *why)
{
    adapter = sim_bt_install();
    adapter->set_powered(!exists(state_path("bt-adapter.off")));
    if (sim_install<SimCoPro>() == nullptr) {
        *why = "cannot install the authentication co-processor";
        return -1;
    }
    // The command comes last because bt_command uses the adapter pointer without a test; it must
    // be set before a client can reach the command.
    sim_control_add({{"bt", "[pair ADDRESS [PASSKEY] | adapter on|off | kill-daemon]", bt_command}});
    return 0;
}
