// Keys pressed into a running keypad entry from another thread, for the
// tests of the entry screens and the commands that run them.
#pragma once
#include "helper_memory_host.h"
#include "platform/keypad_dev.h"
#include "sim/sim_keypad.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// Keys of a sequence: digits, E Enter, C Cancel, X Clear.
inline uint16_t key_code(char k)
{
    switch (k) {
    case 'E':
        return KEYCODE_ENTER;
    case 'C':
        return KEYCODE_CANCEL;
    case 'X':
        return KEYCODE_CLEAR;
    case '0':
        return KEYCODE_DIGIT_0;
    default:
        return (uint16_t)(KEYCODE_DIGIT_1 + (k - '1'));
    }
}

// Presses keys into a running entry from another thread: once ready() holds
// (by default, once the entry has opened the keypad), the script's keys; and
// should the entry still wait long after them, a late Cancel twice and the
// host's abort, so that an entry a fault keeps waiting ends with a result the
// test does not expect instead of hanging until the test's time-out.
class KeyScript {
public:
    KeyScript(SimKeypad &keypad, MemoryHost &host, const std::string &keys,
              std::function<bool()> ready = nullptr)
        : keypad_(keypad), host_(host), opens_(keypad.opens())
    {
        if (!ready)
            ready = [this] { return keypad_.opens() != opens_; };
        thread_ = std::thread([this, keys, ready] { play(keys, ready); });
    }
    ~KeyScript() { ended(); }

    // The entry has returned: the script stops. The entry must have ended
    // without the fallback.
    void ended()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            ended_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
            EXPECT_FALSE(fell_back_) << "the entry went on waiting after the keys";
        }
    }

private:
    void play(const std::string &keys, const std::function<bool()> &ready)
    {
        std::unique_lock<std::mutex> g(lock_);
        for (int i = 0; i < 1000 && !ended_ && !ready(); i++)
            changed_.wait_for(g, std::chrono::milliseconds(5));
        for (char k : keys)
            keypad_.press(key_code(k));
        if (changed_.wait_for(g, std::chrono::seconds(10), [this] { return ended_; }))
            return;
        fell_back_ = true;
        for (char k : std::string("CC"))
            keypad_.press(key_code(k));
        host_.send_command({0xD0, 0xFF, 0x00, 0x00});
    }

    SimKeypad &keypad_;
    MemoryHost &host_;
    const int opens_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ended_ = false, fell_back_ = false;
    std::thread thread_;
};

