/*
 * The simulated beeper (see sim_beeper.h).
 */
#include "sim/sim_beeper.h"

#include "core/timestamp.h"

#include <cerrno>
#include <cstring>

// Answers tone requests by logging the accepted ones with their time, and can be set to fail or
// block them. Requests, switches and readers share this state under the device lock, which is
// already held when answer() runs. A blocked request sleeps until release() clears the flag and
// wakes it.
SimBeeper::SimBeeper() : SimDevice(BEEPER_DEVICE) {}

std::vector<SimTone> SimBeeper::tones() const
{
    std::lock_guard<std::mutex> g(lock_);
    return tones_;
}

std::string SimBeeper::report() const
{
    std::string out;
    for (const SimTone &t : tones()) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(t.step.frequency_hz) + "/" + std::to_string(t.step.volume) + "/" +
               std::to_string(t.step.duration_us / 1000);
    }
    return out.empty() ? "none" : out;
}

void SimBeeper::fail_tone_after(int good, int err)
{
    std::lock_guard<std::mutex> g(lock_);
    good_ = good;
    fail_err_ = err;
}

void SimBeeper::hold()
{
    std::lock_guard<std::mutex> g(lock_);
    holding_ = true;
}

void SimBeeper::release()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        holding_ = false;
    }
    released_.notify_all();
}

int SimBeeper::held() const
{
    std::lock_guard<std::mutex> g(lock_);
    return waiting_;
}

int SimBeeper::answer(unsigned long request, unsigned long arg)
{
    if (request != BEEPER_IOC_TONE)
        return ENOTTY;
    // With good at 2, two requests pass as good_ falls to 0; further ones fail, unlogged, until
    // fail_tone_after() sets the error to 0.
    if (fail_err_ != 0) {
        if (good_ == 0)
            return fail_err_;
        good_--;
    }
    SimTone tone;
    memcpy(&tone.step, reinterpret_cast<const void *>(arg), sizeof tone.step);
    tone.at_ns = timestamp_get();
    tones_.push_back(tone);
    if (tones_.size() > TONE_LIMIT)
        tones_.erase(tones_.begin());
    if (holding_) {
        /* answer() runs with the device lock held: wait on it. */
        std::unique_lock<std::mutex> u(lock_, std::adopt_lock);
        waiting_++;
        // The wait frees the device lock while it sleeps, so release() and held() can get in.
        released_.wait(u, [this] { return !holding_; });
        waiting_--;
        // Gives up ownership without unlocking, because the caller of answer() still expects to
        // hold the lock.
        u.release();
    }
    return 0;
}

std::shared_ptr<SimBeeper> sim_beeper_install()
{
    return sim_install<SimBeeper>();
}
