/*
 * A whole simulated terminal, as vqx-sim runs the application on it: the
 * terminal's files laid out in a root folder, its simulated devices installed,
 * the USB cable plugged, and the control socket serving.
 *
 * The terminal is a test terminal with a 132 x 64 display (its picture at
 * <root>/sim/screen.png), LEDs, a beeper and a keypad, without printer or
 * radios, with a contact card slot (cards go in through the control socket),
 * served over USB serial: its production configuration sets the USB port's default
 * mode to serial. Its battery is at 80 % and charging from the cable.
 */
#pragma once

#include "sim/sim_control.h"

#include <memory>
#include <string>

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

    /* Installs the devices under the current root (VQX_ROOT), plugs the cable
     * and starts the control socket. 0, or -1 with a reason in *why. */
    int start(std::string *why);
    /* Stops the control socket and the cable. */
    void stop();

    SimTerminalDevices &devices() { return devices_; }

private:
    SimTerminalDevices devices_;
    std::unique_ptr<SimUsbSerial> cable_;
    bool control_ = false;
};
