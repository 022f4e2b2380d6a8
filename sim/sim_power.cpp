/*
 * The simulated power-management driver (see sim_power.h).
 */
#include "sim/sim_power.h"

#include <cerrno>
#include <cstring>

// Answers the power driver's requests from fields that tests set, with one device lock guarding
// setters, getters and requests. Status reads go through reported(), which lays dock charging over
// a copy of the record, so a host-charging write can change what the next read says while record()
// still hands back the stored values.
SimPower::SimPower() : SimDevice(POWER_DEVICE)
{
    /* A healthy device on battery: 3.9 V, charger off, woken by the power key. */
    record_.power_on_event = POWER_ON_KEY;
    record_.charge_limit_ma = 500;
    record_.usb_charge_limit_ma = 500;
    record_.battery_uv = 3900000;
    record_.power_key_timeout_s = 4;
}

void SimPower::set_record(const power_record &r)
{
    std::lock_guard<std::mutex> g(lock_);
    record_ = r;
}

power_record SimPower::record() const
{
    std::lock_guard<std::mutex> g(lock_);
    return record_;
}

void SimPower::set_battery_uv(uint32_t microvolts)
{
    std::lock_guard<std::mutex> g(lock_);
    record_.battery_uv = microvolts;
}

// Rounds the percentage's share of the 380 mV span up to a whole millivolt, then adds one. For 50
// that is (19000 + 99) / 100 = 190, so 3670 + 190 + 1 = 3861 mV, returned as 3861000.
uint32_t SimPower::microvolts_for_percent(int percent)
{
    constexpr int empty_mv = 3670, full_mv = 4050;
    /* One millivolt above the share, so that the reading does not round down. */
    int mv = empty_mv + ((full_mv - empty_mv) * percent + 99) / 100 + 1;
    return (uint32_t)mv * 1000u;
}

void SimPower::set_charger_status(uint32_t status)
{
    std::lock_guard<std::mutex> g(lock_);
    record_.charger_status = status;
    // The enabled flag is derived here so that it agrees with the status; set_record() stores both
    // fields just as given.
    record_.charger_enabled = status != CHARGER_OFF;
}

void SimPower::set_lid(uint32_t word)
{
    std::lock_guard<std::mutex> g(lock_);
    lid_ = word;
}

int SimPower::host_charging() const
{
    std::lock_guard<std::mutex> g(lock_);
    return host_charging_;
}

std::vector<int> SimPower::host_charging_log() const
{
    std::lock_guard<std::mutex> g(lock_);
    return {host_charging_log_.begin(), host_charging_log_.end()};
}

void SimPower::set_dock_charge(bool charge)
{
    std::lock_guard<std::mutex> g(lock_);
    dock_charge_ = charge;
}

uint32_t SimPower::charger_status() const
{
    std::lock_guard<std::mutex> g(lock_);
    return reported().charger_status;
}

// Works on a copy, so the stored record comes back unchanged once host charging or the dock's
// charge ends. The switch's initial -1 does not count as on.
power_record SimPower::reported() const
{
    power_record r = record_;
    if (r.charger_status == CHARGER_OFF && host_charging_ == 1 && dock_charge_) {
        r.charger_status = CHARGER_CONSTANT_CURRENT;
        r.charger_enabled = 1;
    }
    return r;
}

long SimPower::shutdown_time() const
{
    std::lock_guard<std::mutex> g(lock_);
    return shutdown_time_;
}

void SimPower::on_power_off(std::function<void(unsigned long)> hook)
{
    std::lock_guard<std::mutex> g(lock_);
    on_power_off_ = std::move(hook);
}

// Runs with the device lock held, hence reported() rather than charger_status(), which would lock
// again. The result is 0 or an errno value.
int SimPower::answer(unsigned long request, unsigned long arg)
{
    void *p = reinterpret_cast<void *>(arg);
    switch (request) {
    case POWER_IOC_READ_RECORD:
        if (p == nullptr)
            return EFAULT;
        {
            power_record r = reported();
            memcpy(p, &r, sizeof r);
        }
        return 0;
    case POWER_IOC_LID_STATUS:
        if (p == nullptr)
            return EFAULT;
        memcpy(p, &lid_, sizeof lid_);
        return 0;
    case POWER_IOC_HOST_CHARGING:
        if (p == nullptr)
            return EFAULT;
        int32_t on;
        memcpy(&on, p, sizeof on);
        // Any non-zero word is stored as 1, the value reported() compares with.
        host_charging_ = on != 0;
        host_charging_log_.push_back(host_charging_);
        if (host_charging_log_.size() > LOG_LIMIT)
            host_charging_log_.pop_front();
        return 0;
    case POWER_IOC_SHUTDOWN_TIME:
        // Here the argument is the number of seconds itself, not a pointer, so there is no null
        // check.
        shutdown_time_ = static_cast<long>(arg);
        return 0;
    case POWER_IOC_POWER_OFF:
    case POWER_IOC_REBOOT:
        if (on_power_off_)
            on_power_off_(request);
        return 0; /* the log is the device's memory of these */
    case POWER_IOC_SECURITY_CHECK:
        return 0;
    default:
        return ENOTTY;
    }
}

std::shared_ptr<SimPower> sim_power_install()
{
    return sim_install<SimPower>();
}
