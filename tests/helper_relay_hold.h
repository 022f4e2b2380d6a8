// Holds the simulated cable's relay at a step of its turn, as a stopped
// simulator is held, so that it then finds at once all that the hosts did
// meanwhile. Header only, for the tests of the cable and of the link above it.
#pragma once

#include "sim/sim_usb_serial.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

class RelayHold {
public:
    // The cable is started.
    explicit RelayHold(SimUsbSerial &cable) : cable_(cable)
    {
        cable_.on_relay_step([gate = gate_](SimUsbRelayStep step) { gate->at(step); });
    }
    ~RelayHold()
    {
        let_go();
        cable_.on_relay_step(nullptr);
    }
    RelayHold(const RelayHold &) = delete;
    RelayHold &operator=(const RelayHold &) = delete;

    // Holds the relay before it next looks at the host's port: false when it
    // was not held within 10 s. A plug of the plugged cable changes nothing
    // but gives the relay a turn, in case nothing else does (the relay may be
    // held at the start of a turn before it takes the plug, which then waits
    // until the relay is let go).
    bool hold()
    {
        gate_->arm(SimUsbRelayStep::LOOK);
        poke_ = std::async(std::launch::async, [this] { return cable_.plug(); });
        return gate_->wait_held();
    }
    // Held before its look, the relay goes on to take the notices and is held
    // again before it reads the host's port, which a host has written to.
    bool hold_before_read()
    {
        gate_->release(SimUsbRelayStep::READ);
        return gate_->wait_held();
    }
    // Held before its look, the relay goes on to find that a host left with
    // its bytes alone waiting, and is held again before it reads them off.
    bool hold_before_tail()
    {
        gate_->release(SimUsbRelayStep::TAIL);
        return gate_->wait_held();
    }
    // Runs action on the relay's thread before each of its next n counts of
    // the port's holders (a host that comes and goes while it counts).
    void at_counts(unsigned n, std::function<void()> action)
    {
        std::lock_guard<std::mutex> g(gate_->m);
        gate_->counts_left = n;
        gate_->at_count = std::move(action);
    }
    // Lets the relay go on: false when the plug that gave it a turn failed.
    bool let_go()
    {
        gate_->release(std::nullopt);
        return !poke_.valid() || poke_.get() == 0;
    }

private:
    // Shared with the hook, which the relay's thread may still be running
    // when the hold ends.
    struct Gate {
        void arm(SimUsbRelayStep step)
        {
            std::lock_guard<std::mutex> g(m);
            armed = step;
            held = false;
        }
        // On the relay's thread, at each step.
        void at(SimUsbRelayStep step)
        {
            std::unique_lock<std::mutex> l(m);
            if (step == SimUsbRelayStep::COUNT && counts_left > 0) {
                --counts_left;
                std::function<void()> action = at_count;
                l.unlock();
                action();
                l.lock();
            }
            if (armed != step)
                return;
            armed.reset();
            held = true;
            changed.notify_all();
            const unsigned before = releases;
            changed.wait(l, [&] { return releases != before; });
        }
        bool wait_held()
        {
            std::unique_lock<std::mutex> l(m);
            return changed.wait_for(l, std::chrono::seconds(10), [this] { return held; });
        }
        // Lets a held relay go on, to be held again at next when given.
        void release(std::optional<SimUsbRelayStep> next)
        {
            std::lock_guard<std::mutex> g(m);
            armed = next;
            held = false;
            ++releases;
            changed.notify_all();
        }

        std::mutex m;
        std::condition_variable changed;
        std::optional<SimUsbRelayStep> armed;
        bool held = false;
        unsigned releases = 0;
        unsigned counts_left = 0;
        std::function<void()> at_count;
    };

    SimUsbSerial &cable_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::future<int> poke_;
};
