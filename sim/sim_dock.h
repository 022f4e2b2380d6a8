/*
 * The simulated printer dock: a USB HID device (vendor 04D8, product 00DF)
 * with a battery that powers its receipt printer (sim_printer.h).
 *
 * Served behind the HID seam (platform/hid_dev.h). Its reports are 16 bytes:
 *   out 80 ...              status request; answered with 80 ... (or 00 ...
 *                           when the echo is switched off), whose byte 10
 *                           has bit 2 set while the dock has charge for its
 *                           printer
 *   out 08 .. [11] [12]     printer line: byte 11 bit 3 enables it, byte 12
 *                           bit 3 disables it (rows sent while it is disabled
 *                           are counted, never drawn)
 * Every report in and out is logged. Switches make opens, writes or reads
 * fail, keep the dock silent (reads get nothing within their time), or garble
 * its answers; a gate holds status requests (before they are written) or reads
 * (at most for their time limit) until a test lets them pass.
 *
 * Attaching lays out the printer node, makes the dock openable and sends the
 * device-event daemon's message for a USB device added with the dock's
 * product; detaching reverses all three, also while a print runs. The
 * terminal's /dev/power is told whether the dock has charge: it reports
 * charging while host charging is on and the dock has charge.
 *
 * Any thread; the dock's state is guarded by its own lock.
 */
#pragma once

#include "platform/hid_dev.h"
#include "sim/sim_printer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimPower;

class SimDock : public HidHandler {
public:
    /* power: the terminal's simulated /dev/power, or none. */
    explicit SimDock(std::shared_ptr<SimPower> power = nullptr);
    ~SimDock() override;

    /* Docks / undocks the terminal: 0; 1 when done but the device event could
     * not be sent (nobody listens: the reason in *why); -1 with a reason when
     * the printer's line cannot be made. Docking a docked terminal, or
     * undocking an undocked one, does nothing. */
    int attach(std::string *why);
    int detach(std::string *why);
    bool attached() const;

    /* The dock's battery, 0 to 100 (100 at first); at 0 it has no charge for
     * its printer. */
    void set_battery(int percent);
    int battery() const;

    /* Garbled: 7 bytes of A5 in place of the answer. */
    enum class Fault { None, Open, Write, Read, Silent, Garbled };
    void set_fault(Fault fault);

    /* Whether the status answer echoes the request in its byte 0 (on at
     * first); off, byte 0 stays zero and only byte 10 says anything, all that
     * the dock's protocol fixes. */
    void set_echo(bool on);

    /* Answers to come, first to last: whether each reports the printer
     * (before the script is used up, the battery is not looked at). */
    void script(const std::vector<bool> &answers);

    enum class Gate { None, Write, Read };
    /* Holds status requests (Write) or reads (Read) until passed; None lets
     * everything through. */
    void set_gate(Gate gate);
    /* Lets n held calls pass. */
    void pass(int n = 1);
    /* Waits at most timeout_ms until a call waits at the gate. */
    bool wait_held(int timeout_ms);

    struct Counts {
        int opens = 0;  /* opens answered with a connection */
        int closes = 0; /* connections closed */
        int status_requests = 0;
        int answers = 0; /* status answers read */
        int reads_without_limit = 0; /* reads asked to wait for ever */
    };
    Counts counts() const;
    /* Waits at most timeout_ms until closes reaches n. */
    bool wait_closes(int n, int timeout_ms);
    /* The recent reports, "out 80 00 ..." and "in 80 00 ...". */
    std::vector<std::string> reports() const;

    SimPrinter &printer() { return printer_; }

    std::unique_ptr<HidConnection> open(uint16_t vendor, uint16_t product) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<SimPower> power_;
    SimPrinter printer_;
};

/* Makes a dock, registers it behind the HID seam and returns it. */
std::shared_ptr<SimDock> sim_dock_install(std::shared_ptr<SimPower> power = nullptr);
