/*
 * The simulated power-management driver "/dev/power".
 *
 * It keeps a power record (battery voltage, charger state and the rest), the lid
 * word, the host-charging switch and the power-key shutdown time, and counts
 * power-off, reboot and security-check requests in its log. A test sets the
 * record's fields and reads what the application asked for.
 *
 * With a printer dock: the host-charging switches are logged, and the charger
 * reads as charging (constant current) while host charging is on and the dock
 * has charge, whatever the record's own charger state.
 */
#pragma once

#include "platform/power_dev.h"
#include "sim/sim_device.h"

#include <deque>
#include <functional>
#include <vector>

class SimPower : public SimDevice {
public:
    SimPower();

    /* The record the next read answers with. */
    void set_record(const power_record &r);
    power_record record() const;
    void set_battery_uv(uint32_t microvolts);
    /* A battery voltage that a terminal without printer dock reads as percent
     * (its battery runs from 3670 mV, empty, to 4050 mV, full). */
    static uint32_t microvolts_for_percent(int percent);
    void set_charger_status(uint32_t status);

    /* The lid word: 0 closed, non-zero open. */
    void set_lid(uint32_t word);

    /* Last host-charging switch written (-1 before any). */
    int host_charging() const;
    /* The recent host-charging switches, oldest first (at most LOG_LIMIT). */
    std::vector<int> host_charging_log() const;
    /* Whether a docked printer dock has charge to give. */
    void set_dock_charge(bool charge);
    /* The charger state a read answers with now. */
    uint32_t charger_status() const;
    /* Last power-key shutdown time written, seconds (-1 before any). */
    long shutdown_time() const;

    /* Runs hook for each power-off or reboot request, on the requesting
     * thread under the device's lock (the hook must not call the device): a
     * whole simulated terminal ends the process then, as the operating
     * system would. */
    void on_power_off(std::function<void(unsigned long request)> hook);

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    power_record record_{};
    uint32_t lid_ = 1;
    int host_charging_ = -1;
    std::deque<int> host_charging_log_;
    bool dock_charge_ = false;
    power_record reported() const; /* lock held */
    long shutdown_time_ = -1;
    std::function<void(unsigned long)> on_power_off_;
};

/* Registers a fresh simulated "/dev/power" and returns it. */
std::shared_ptr<SimPower> sim_power_install();
