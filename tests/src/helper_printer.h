// A terminal with a simulated printer dock, for the tests of printing, the
// spooler and the charging monitor: a fresh root, /dev/power, the dock behind
// the HID seam, its printer read without pacing.
#pragma once

#include "sim/sim_dock.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PrinterDock {
public:
    // own_root: a fresh root of its own (else the test's root is used);
    // power: the test's /dev/power (else a fresh one).
    explicit PrinterDock(bool own_root = true, std::shared_ptr<SimPower> power = nullptr);
    ~PrinterDock();

    // Attaches the dock (nobody listens for the device event here).
    bool attach();
    bool detach();
    // Sets up the printer handlers and waits until the charging monitor
    // reports the printer docked.
    bool start_docked();
    // Attaches, starts docked and marks the printer present, as the dock's
    // device event does.
    bool ready();
    // Waits until the printer has read everything sent, then the paper with
    // each row's background on the right cut off (a blank row keeps one dot).
    std::vector<std::string> paper();

    // The root is there; its path.
    bool ok() const { return !root_ || root_->ok(); }
    std::string root() const;

    std::shared_ptr<SimPower> power;
    std::shared_ptr<SimDock> dock;
    SimPrinter &printer() { return dock->printer(); }

private:
    std::unique_ptr<SimRoot> root_;
};

// Waits until pred holds (polled every 5 ms): false after timeout_ms.
bool eventually(const std::function<bool()> &pred, int timeout_ms = 10000);

// The paper rows as one text, a line each.
std::string picture(const std::vector<std::string> &rows);
