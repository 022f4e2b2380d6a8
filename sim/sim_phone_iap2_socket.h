/*
 * The simulated phone's iAP2 side on a stream descriptor: the phone of
 * sim_phone_iap2.h driven by a thread of its own over a connection to the
 * terminal (an RFCOMM channel of the stand-in adapter, either way round).
 *
 * The thread reads what the accessory sends, carries it through a fault pipe
 * to the phone, fires the phone's retransmission timer on the core's clock,
 * and writes what the phone answers through the pipe of the other direction.
 * Tests and benchmarks look at the phone and queue its data under the
 * phone's lock, and wait on its changes with a bound.
 *
 * stall() stops the thread reading and writing, as a phone that hangs. An
 * iAP1-only phone stops once it has answered the accessory's detect in iAP1
 * and every byte of that answer is written, so that the same descriptor can
 * go on with the iAP1 phone (release()).
 */
#pragma once

#include "sim/sim_phone_iap2.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SimPhoneIap2Socket {
public:
    /* Takes the descriptor; faults apply to both directions (the way back
     * with a seed of its own). */
    SimPhoneIap2Socket(int fd, const SimPhoneIap2Options &options = {},
                       const SimIap2Faults &faults = {});
    ~SimPhoneIap2Socket();
    SimPhoneIap2Socket(const SimPhoneIap2Socket &) = delete;
    SimPhoneIap2Socket &operator=(const SimPhoneIap2Socket &) = delete;

    /* Runs f on the phone with its lock held; f's result. */
    template <class F> auto with(F f)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto result = f(phone_);
        wake();
        return result;
    }
    /* Queues session data for the accessory. */
    void send_data(const std::vector<uint8_t> &data);
    /* Waits until pred holds on the phone (true) or ms milliseconds pass. */
    bool wait_for(const std::function<bool(const SimPhoneIap2 &)> &pred, int ms = 10000);
    /* True once the accessory closed the connection. */
    bool closed();
    /* The phone stops reading and writing. */
    void stall();
    /* The phone's end is shut for reading: the accessory's sends fail. */
    void shut_input();
    /* Waits up to ms milliseconds for the thread to end by itself (an
     * iAP1-only phone after its answer) and hands the descriptor over; -1
     * when it did not end. */
    int release(int ms = 10000);

private:
    void run();
    void wake();
    int wait_ms();
    bool read_some();
    bool write_some();

    int fd_;
    const bool iap1_only_;
    int wake_[2] = {-1, -1};
    SimPhoneIap2 phone_;
    SimIap2Pipe to_phone_, to_accessory_;
    std::vector<uint8_t> out_;
    size_t out_at_ = 0;
    bool stopping_ = false;
    bool stalled_ = false;
    bool closed_ = false;
    bool ended_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    std::thread thread_;
};
