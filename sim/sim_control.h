/*
 * The simulator's control socket: how a test or a person acts on the
 * simulated terminal from outside while the application runs.
 *
 * A stream socket at <root>/sim/control takes one text command per line
 * ("key press enter", "cable pull", "battery 40") and answers each with one
 * line that starts with "ok" or "error". The commands are rows of one table
 * (name, usage, handler); a later device adds its commands as rows of its own
 * with sim_control_add. A handler gets the words after the command name and
 * answers the text after "ok " (empty for a plain "ok"), or fails with
 * SimControlError, whose text follows "error ".
 *
 * The socket has a thread of its own that serves any number of clients, one
 * command at a time; handlers run on it and reach the devices through their
 * thread-safe operations.
 */
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class SimBeeper;
class SimDock;
class SimFramebuffer;
class SimKeypad;
class SimMagSwipe;
class SimPinDevice;
class SimPower;
class SimUsbSerial;

/* The simulated devices the control commands act on; any may be absent (its
 * commands then answer an error). */
struct SimTerminalDevices {
    std::shared_ptr<SimKeypad> keypad;
    std::shared_ptr<SimPinDevice> pin_device; /* takes the keypad's keys while open */
    std::shared_ptr<SimPower> power;
    SimUsbSerial *cable = nullptr;
    std::shared_ptr<SimFramebuffer> display;
    std::shared_ptr<SimBeeper> beeper;
    bool leds = false; /* the LED tree is laid out under the root */
    std::shared_ptr<SimDock> dock;
    std::shared_ptr<SimMagSwipe> stripe;
};

/* A handler's refusal: its text is the answer after "error ". */
struct SimControlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SimControlCommand {
    const char *name;
    const char *usage; /* the arguments, for "help" */
    std::function<std::string(SimTerminalDevices &, const std::vector<std::string> &)> run;
};

/* Adds rows to the command table (before sim_control_start). A row named as
 * one already there takes its place: the table holds a row for each device a
 * terminal may lack ("bt", "wifi") that answers "this terminal has no ...",
 * and the device installed puts its own in. */
void sim_control_add(const std::vector<SimControlCommand> &rows);

/* Runs one command line against the devices and returns the answer line
 * (without the line end). */
std::string sim_control_execute(SimTerminalDevices &devices, const std::string &line);

/* Binds <root>/sim/control (a stale socket file is replaced) and starts
 * serving it. 0, or -1 with errno. */
int sim_control_start(SimTerminalDevices *devices);

/* Stops serving and removes the socket file. */
void sim_control_stop(void);

/* The key code of a name ("enter", "cancel", "clear", "down", "power", "0" to
 * "9") or of a decimal number; -1 when it is neither. */
int sim_key_code(const std::string &name);
