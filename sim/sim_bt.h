/*
 * The stand-in Bluetooth adapter: RFCOMM over Unix stream sockets in the root.
 *
 * Installed as the Bluetooth seam's backend (platform/bt_socket.h), it carries
 * every RFCOMM call over local stream sockets whose paths say what they are:
 *   <root>/host/rfcomm-N                  channel N, listened on by the terminal
 *                                         (the host's way in, beside host/ttyGS0)
 *   <root>/sim/bt/peers/ADDRESS...        the bound end of a connecting peer; the
 *                                         terminal's accept reads ADDRESS back
 *                                         (an unbound peer reads as all zero)
 *   <root>/sim/bt/devices/ADDRESS/rfcomm-N  channel N of a remote device, served
 *                                         by the simulated phone; the terminal's
 *                                         outgoing connections reach it
 * The security level set on each socket is recorded with the listen or connect
 * it applied to. A root too long for these socket paths is refused with
 * ENAMETOOLONG and a printed reason, never cut.
 *
 * The adapter can be switched off (set_powered), as a terminal's adapter goes
 * away: its links drop (both ends see the end of the stream), its channels'
 * files leave host/ (a host's connect finds none) until it is on again, a
 * connection still waiting is not accepted, and an outgoing connect fails
 * with EHOSTUNREACH. A listen while it is off appears once it is on.
 *
 * The peer side (sim_bt_peer_connect, sim_bt_device_listen) is for the
 * simulated phone and tests. Any thread.
 */
#pragma once

#include <memory>
#include <sys/types.h>
#include <mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/bt_socket.h"

class SimBluetooth : public BtSocketBackend {
public:
    int socket() override;
    int set_security(int fd, int level) override;
    int bind(int fd, const bdaddr_t *address, uint8_t channel) override;
    int listen(int fd, int backlog) override;
    int accept(int fd, bdaddr_t *peer) override;
    int connect(int fd, const bdaddr_t *address, uint8_t channel) override;
    int hci_read_version(BtHciVersion *out) override;

    /* One line per listen or connect: "listen N level L" or
     * "connect ADDRESS N level L", L -1 when no level was set. */
    std::vector<std::string> security_log();
    /* Switches the adapter on or off (see above). */
    void set_powered(bool on);
    bool powered();
    /* What hci_read_version reports; fail makes it fail. */
    BtHciVersion version{"hci0", 15, 6, 0x1000, 6, 0x2000};
    bool fail_version = false;

private:
    int level_of(int fd);
    /* Keeps a link to drop when the adapter goes off; mutex_ held. */
    void keep_link(int fd);
    std::mutex mutex_;
    std::map<int, int> levels_;
    /* A bound channel's socket file until listen moves it into place: the
     * hidden name it was bound to and the channel's own. */
    std::map<int, std::pair<std::string, std::string>> bound_;
    /* Every channel that listened: its own file, and the hidden name the
     * file has while the adapter is off. */
    std::map<std::string, std::string> channels_;
    /* The links accepted and connected, with the socket's inode, so that a
     * number the application closed and reused is never taken for one. */
    std::vector<std::pair<int, ino_t>> links_;
    bool powered_ = true;
    std::vector<std::string> log_;
};

/* Whether text is a Bluetooth address as the tools print it: six pairs of
 * hexadecimal digits joined by ':'. */
bool sim_bt_valid_address(const std::string &text);

/* Makes a stand-in adapter and installs it as the seam's backend. */
std::shared_ptr<SimBluetooth> sim_bt_install();
/* Goes back to the real adapter. */
void sim_bt_uninstall();

/* The rooted socket path of channel N on the terminal (host/rfcomm-N) or, with an
 * address, on that remote device; "" when the root is too long for it. */
std::string sim_bt_channel_path(int channel, const char *device = nullptr);

/* A peer's connection to the terminal's channel, its end bound under
 * sim/bt/peers/ with address in the name (null: unbound). The descriptor, or -1
 * with errno. */
int sim_bt_peer_connect(const char *address, int channel);

/* A listening socket for channel on the remote device address, for the
 * terminal's outgoing connections. The descriptor, or -1 with errno. */
int sim_bt_device_listen(const char *address, int channel);
