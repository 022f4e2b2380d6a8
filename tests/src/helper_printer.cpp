// A terminal with a simulated printer dock (see helper_printer.h).
#include "helper_printer.h"

#include "platform/hid_dev.h"
#include "src/R830-charging-monitor.h"
#include "src/hid-serial-printer-spooler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

// Sets up a simulated power device and printer dock and takes them through attach, docking and
// printing. ready() chains the steps in the order they need, and paper() returns what was printed
// once the printer is quiet. The destructor cleans up the spooler and the charging monitor before
// it unregisters the HID device.
PrinterDock::PrinterDock(bool own_root, std::shared_ptr<SimPower> given)
    : root_(own_root ? std::make_unique<SimRoot>() : nullptr)
{
    power = given ? given : sim_power_install();
    dock = sim_dock_install(power);
}

PrinterDock::~PrinterDock()
{
    cleanup_printer_spooler();
    cleanup_charging_monitor();
    hid_register(nullptr);
}

std::string PrinterDock::root() const
{
    // Read from the environment because root_ is null when the test brings its own root.
    const char *r = getenv("VQX_ROOT");
    return r != nullptr ? r : "";
}

bool PrinterDock::attach()
{
    std::string why;
    bool ok = dock->attach(&why) >= 0;
    printer().set_pacing(false);
    return ok;
}

bool PrinterDock::detach()
{
    std::string why;
    return dock->detach(&why) >= 0;
}

bool PrinterDock::start_docked()
{
    init_hid_serial_printer_handlers();
    return eventually([] { return is_hid_serial_printer_docked() == 1; });
}

bool PrinterDock::ready()
{
    if (!attach() || !start_docked())
        return false;
    set_printer_presence(1);
    return true;
}

std::vector<std::string> PrinterDock::paper()
{
    printer().wait_quiet(10000);
    std::vector<std::string> rows = printer().paper_rows();
    // "##..#..." becomes "##..#"; in a row of dots alone the search gives npos, which plus 1 wraps
    // to 0, and max raises that to 1.
    for (auto &row : rows)
        row.erase(std::max<size_t>(1, row.find_last_not_of('.') + 1));
    return rows;
}

bool eventually(const std::function<bool()> &pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so it gets one try even with a timeout of 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string picture(const std::vector<std::string> &rows)
{
    std::string text;
    for (const auto &row : rows)
        text += row + "\n";
    return text;
}
