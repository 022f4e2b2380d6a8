/*
 * The simulated piezo beeper "/dev/beeper": it takes the tone request with its
 * ToneStep record and keeps a log of the recent tones, each with the monotonic
 * time (the core's clock, so a test's clock stamps them) at which it began.
 * The request returns at once; a switch can hold requests until released, as
 * a driver that waits for the tone to end would, and one can make a request
 * fail after a number of good ones.
 */
#pragma once

#include "platform/beeper_dev.h"
#include "sim/sim_device.h"

#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

struct SimTone {
    ToneStep step;
    int64_t at_ns; /* monotonic */
};

class SimBeeper : public SimDevice {
public:
    SimBeeper();

    /* Tones the log keeps; older ones are dropped. */
    static constexpr size_t TONE_LIMIT = 64;

    /* The recent tones, oldest first. */
    std::vector<SimTone> tones() const;
    /* One line for the control socket: the recent tones, "HZ/VOLUME/MS",
     * separated by blanks ("none" before any). */
    std::string report() const;

    /* After good requests succeed, the next one fails with err (0 clears). */
    void fail_tone_after(int good, int err);
    /* While held, a tone request waits until release(). */
    void hold();
    void release();
    /* Requests waiting in hold now. */
    int held() const;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    std::vector<SimTone> tones_;
    int good_ = 0;
    int fail_err_ = 0;
    bool holding_ = false;
    int waiting_ = 0;
    std::condition_variable released_;
};

/* Registers a fresh simulated beeper and returns it. */
std::shared_ptr<SimBeeper> sim_beeper_install();
