/*
 * The simulated secure PIN device "/dev/secpe" (platform/secpe_dev.h).
 *
 * While one opener holds it, the keypad hands it the digit, Enter, Cancel and
 * Clear keys (SimKeypad's router) and sends them nowhere else. The device
 * keeps the digits to itself and makes one answer readable per key press: '*'
 * for a digit, 0D, 1B or 08. A digit beyond 12 is dropped and the read fails
 * with EOVERFLOW; when no key comes within the time limit (30 s; tests set
 * it), the next read fails with ETIME and later keys are dropped.
 *
 * Requests: C001 discards the digits, C002 the last one, C003 completes the
 * entry: with 4 or more digits the PIN goes to the simulated secure store
 * (sim_secure_store.h), from which the processor's PIN block and the card's
 * VERIFY read it; fewer are refused with EINVAL. The digits are wiped on
 * C001, C003 and close. Clear and Cancel only answer: the digits change when
 * the entry's request comes, so a digit typed before it arrives counts as
 * typed before the key (a person waits for the screen to change). Switches (SimDevice): fail open, close or a request;
 * expire() ends the time limit now.
 *
 * Any thread may call it; a timer thread of its own watches the time limit.
 */
#pragma once

#include "platform/secpe_dev.h"
#include "sim/sim_device.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

class SimKeypad;

class SimPinDevice : public SimDevice {
public:
    SimPinDevice();
    ~SimPinDevice() override;

    /* Longest PIN the device takes. */
    static constexpr size_t MAX_DIGITS = 12;
    /* A device that takes longer PINs than the application shows (up to
     * SIM_SECURE_PIN_MAX + 1, so that the store refuses the longest). */
    void set_max_digits(size_t digits);
    /* A device whose completion takes an entry of any length (1 digit or
     * more), even one the store cannot hold: the application alone then
     * decides on the count it was given. Off by default. */
    void set_complete_any_length(bool on);

    /* Takes one keypad key (code as on the keypad, value 1 press, 0 release,
     * 2 repeat) while the device is open: true when it is one of the device's
     * keys and the device took it (presses only make an answer), false when the
     * keypad keeps it. */
    bool key(uint16_t code, int32_t value);

    /* Ends the time limit now: the holder's next read fails with ETIME. */
    void expire();
    /* The time limit of a silent entry. */
    void set_time_limit(std::chrono::milliseconds limit);

    /* Whether an opener holds the device, and how many digits it keeps. */
    bool is_open() const;
    size_t held() const;
    /* Waits up to timeout_ms until an opener holds the device whose open came
     * after the first `after` opens that held it: the number of that open (1
     * for the first), or 0 when none does in time. A PIN entry that ends
     * closes the device and the next entry opens it again, however soon:
     * whoever keeps the number of the entry it served waits for the next one
     * without having to see the device closed in between. */
    int wait_opened_after(int after, std::chrono::milliseconds timeout);

    int open(const char *path, int flags) override;
    int close(int fd) override;
    ssize_t read(int fd, void *buf, size_t count) override;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    struct Answer {
        uint8_t byte;
        int error; /* non-zero: the read fails with this errno */
    };
    /* Queues one answer and makes it readable (the lock is released). */
    void queue(std::unique_lock<std::mutex> &held, Answer a);
    void wipe(); /* lock held */
    void watch_time_limit();

    std::string digits_;
    size_t max_digits_ = MAX_DIGITS;
    bool complete_any_length_ = false;
    std::deque<Answer> answers_;
    int holder_ = -1;
    int holdings_ = 0; /* opens that held the device, so far */
    bool expired_ = false;
    std::chrono::milliseconds limit_{30000};
    std::chrono::steady_clock::time_point deadline_;
    bool stopping_ = false;
    std::condition_variable changed_;
    std::thread timer_;
};

/* Registers a fresh PIN device and routes the keypad's keys to it while it is
 * open. */
std::shared_ptr<SimPinDevice> sim_pin_device_install(const std::shared_ptr<SimKeypad> &keypad);
