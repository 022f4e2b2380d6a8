/*
 * The simulated real-time clock "/dev/rtc0", answering the kernel's RTC requests
 * with the layouts of <linux/rtc.h>: read and set the time, set and read the
 * alarm (plain and wake-up form), alarm interrupt on and off.
 *
 * The clock keeps UTC, as a hardware clock on Linux does, and runs with the
 * machine's clock (read through core/timestamp, so a test's clock moves it too)
 * from the time it was last set.
 */
#pragma once

#include "platform/rtc_dev.h"
#include "sim/sim_device.h"

#include <cstdint>

class SimRtc : public SimDevice {
public:
    SimRtc();

    /* Sets the clock to the given seconds since the epoch. */
    void set_time(int64_t epoch);
    int64_t time() const;

    /* The alarm as last set, and whether its interrupt is enabled. */
    struct rtc_time alarm() const;
    bool alarm_enabled() const;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    int64_t now() const; /* lock held */
    int64_t offset_ = 0; /* clock minus the machine's clock */
    struct rtc_time alarm_{};
    bool alarm_enabled_ = false;
};

/* Registers a fresh simulated "/dev/rtc0" and returns it. */
std::shared_ptr<SimRtc> sim_rtc_install();
