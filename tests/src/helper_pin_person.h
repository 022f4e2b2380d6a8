// A person at the simulated terminal: the keypad, the PIN device and the
// screen installed for one test, and keys pressed as the control socket
// presses them (for a PIN entry, once it holds the PIN device).
#pragma once

#include "sim/sim_control.h"

#include <memory>
#include <string>
#include <vector>

class SimKeypad;
class SimPinDevice;
class SimFramebuffer;

class PinPerson {
public:
    PinPerson();
    ~PinPerson();
    PinPerson(const PinPerson &) = delete;
    PinPerson &operator=(const PinPerson &) = delete;

    // Waits until an entry holds the PIN device: false when none does.
    bool wait_held();
    // Waits until an entry holds the PIN device, then presses keys: digits,
    // 'E' Enter, 'C' Cancel, 'T' the time limit ends. Nothing for "".
    void press(const std::string &keys);
    // One entry after the other: each waits for an entry that opened the
    // device after the one before had it (however soon it opened), then
    // presses its keys as press() does.
    void entries(const std::vector<std::string> &each);
    // Presses keys at once (a menu's keys), as press() does.
    void press_now(const std::string &keys);
    // Frames drawn on the screen so far.
    int frames() const;
    SimPinDevice &device() { return *pin_; }

private:
    std::shared_ptr<SimKeypad> keypad_;
    std::shared_ptr<SimPinDevice> pin_;
    std::shared_ptr<SimFramebuffer> fb_;
    SimTerminalDevices devices_;
};
