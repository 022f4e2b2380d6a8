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
    PrinterDock();
    ~PrinterDock();

    // Attaches the dock (nobody listens for the device event here).
    bool attach();
    bool detach();
    // Sets up the printer handlers and waits until the charging monitor
    // reports the printer docked.
    bool start_docked();
    // Waits until the printer has read everything sent, then the paper with
    // each row's trailing background cut off.
    std::vector<std::string> paper();

    SimRoot root;
    std::shared_ptr<SimPower> power;
    std::shared_ptr<SimDock> dock;
    SimPrinter &printer() { return dock->printer(); }
};

// Waits until pred holds (polled every 5 ms): false after timeout_ms.
bool eventually(const std::function<bool()> &pred, int timeout_ms = 10000);

// The paper rows as one text, a line each.
std::string picture(const std::vector<std::string> &rows);
