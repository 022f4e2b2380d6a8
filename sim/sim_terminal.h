/*
 * A whole simulated terminal, as vqx-sim runs the application on it: the
 * terminal's files laid out in a root folder, its simulated devices installed,
 * the USB cable plugged, and the control socket serving.
 *
 * The terminal is a test terminal with a 132 x 64 display (its picture at
 * <root>/sim/screen.png), LEDs, a beeper and a keypad, with a contact card slot
 * (cards go in through the control socket) and a contactless reader, served
 * over USB serial: its
 * production configuration sets the USB port's default mode to serial. Its
 * battery is at 80 % and charging from the cable. What else it has is the
 * root's profile, <root>/sim/terminal.ini:
 *
 *   [terminal]
 *   printer = 1        a printer dock (vqx-sim --printer), detached at start
 *   bluetooth = 1      Bluetooth (vqx-sim --bluetooth): the stand-in adapter,
 *                      the co-processor and the "bt" commands (sim_bt_terminal.h)
 *   wifi = 1           Wi-Fi (vqx-sim --wifi)
 *   os_version = 7-12  the operating system's version, MAJOR-MINOR, as the
 *                      "Software" line of /proc/cpuinfo reports it
 *   os_name = R800-DEVOS  the operating system's name in that line, four
 *                      letters or digits, a dash and a word: R800-DEVOS and
 *                      R800-TESTOS are test terminals, any other name is a
 *                      production terminal that enforces SRED
 *                      (vqx-sim --production gives R800-PRODOS)
 *   single_colour_leds = 1  four green contactless LEDs instead of blue,
 *                      amber, green and red (vqx-sim --single-colour-leds);
 *                      the device configuration tool reports the layout
 *
 * A missing key has its default (0 for the options, 7-12 for the version,
 * R800-DEVOS for the name); a root laid out before the profile existed reads
 * as all defaults. Keys the
 * profile does not know are left alone. An option given to vqx-sim is kept in
 * the profile, so the terminal keeps it when it starts again.
 */
#pragma once

#include "sim/sim_control.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/* The options of a terminal, as its profile keeps them. */
struct SimTerminalProfile {
    bool printer = false;
    bool bluetooth = false;
    bool wifi = false;
    std::string os_version = "7-12";
    bool single_colour_leds = false;
    std::string os_name = "R800-DEVOS";
};

/* The OS name of a production terminal (vqx-sim --production). */
extern const char kSimProductionOsName[];

/* Reads <root>/sim/terminal.ini into *profile (a missing file or key keeps the
 * default). 0, or -1 with a reason in *why when a value is not valid; *profile
 * is then unchanged. */
int sim_profile_read(const std::string &root, SimTerminalProfile *profile, std::string *why);

/* Writes *profile to <root>/sim/terminal.ini, keeping the keys and sections it
 * does not know; the file is replaced whole or not at all. 0, or -1 with a
 * reason in *why. */
int sim_profile_write(const std::string &root, const SimTerminalProfile &profile,
                      std::string *why);

/* Takes vqx-sim's options (the arguments after the program name): --printer,
 * --bluetooth, --wifi and --single-colour-leds switch their key on,
 * --production sets the production OS name. 0, or -1 with a reason in *why
 * for any other argument (*profile is then unchanged). */
int sim_profile_options(const std::vector<std::string> &args, SimTerminalProfile *profile,
                        std::string *why);

/* Lays out a terminal in path: a missing or empty folder becomes a fresh
 * simulated root with the terminal's files; a simulated root made before is
 * kept as it is (a terminal that starts again keeps its files). 0, or -1 with
 * a reason in *why (a folder that holds other things is refused). */
int sim_terminal_lay_out(const std::string &path, std::string *why);

class SimUsbSerial;

class SimTerminal {
public:
    SimTerminal();
    ~SimTerminal();
    SimTerminal(const SimTerminal &) = delete;
    SimTerminal &operator=(const SimTerminal &) = delete;

    /* Installs the devices the profile names under the current root
     * (VQX_ROOT), writes the processor information with the profile's OS
     * name and version, plugs the cable and starts the control socket. 0, or -1 with a
     * reason in *why. */
    int start(const SimTerminalProfile &profile, std::string *why);
    /* Stops the control socket and the cable. */
    void stop();

    SimTerminalDevices &devices() { return devices_; }
    /* With Wi-Fi, the TCP port a host connects to at 127.0.0.1; else 0. */
    uint16_t wifi_port() const { return wifi_port_; }

private:
    SimTerminalDevices devices_;
    std::unique_ptr<SimUsbSerial> cable_;
    bool control_ = false;
    uint16_t wifi_port_ = 0;
};
