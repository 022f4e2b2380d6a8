// Keys pressed into a running keypad entry from another thread, for the
// tests of the entry screens and the commands that run them.
#pragma once
#include "core/wiped_bytes.h"
#include "helper_memory_host.h"
#include "platform/keypad_dev.h"
#include "sim/sim_keypad.h"
#include "src/Retail_API.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

// Keys of a sequence: digits, E Enter, C Cancel, X Clear. Three marks act
// between keys: '|' waits until the entry reads the keypad once more (a new
// entry after an error screen), '!' sends the host's abort, '^' is a stop
// signal (sets console_abort, as the handler of SIGTERM does; the test clears
// it again).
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
    // The keys may be a PAN's digits: the script's copy is wiped with it.
    KeyScript(SimKeypad &keypad, MemoryHost &host, std::string_view keys,
              std::function<bool()> ready = nullptr)
        : keypad_(keypad), host_(host), opens_(keypad.opens()), keys_(keys)
    {
        if (!ready)
            ready = [this] { return keypad_.opens() != opens_; };
        thread_ = std::thread([this, ready] { play(keys_, ready); });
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
    void play(const WipedString &keys, const std::function<bool()> &ready)
    {
        std::unique_lock<std::mutex> g(lock_);
        // Keys pressed before the entry opens the keypad never reach it: the
        // wait is for the entry, bounded only against a fault.
        for (int i = 0; i < 6000 && !ended_ && !ready(); i++)
            changed_.wait_for(g, std::chrono::milliseconds(5));
        int seen = keypad_.opens();
        for (char k : keys) {
            if (k == '|') {
                for (int i = 0; i < 6000 && !ended_ && keypad_.opens() <= seen; i++)
                    changed_.wait_for(g, std::chrono::milliseconds(5));
                seen = keypad_.opens();
            } else if (k == '!') {
                host_.send_command({0xD0, 0xFF, 0x00, 0x00});
            } else if (k == '^') {
                console_abort = 1;
            } else {
                keypad_.press(key_code(k));
            }
        }
        if (changed_.wait_for(g, std::chrono::seconds(60), [this] { return ended_; }))
            return;
        fell_back_ = true;
        for (char k : std::string("CC"))
            keypad_.press(key_code(k));
        host_.send_command({0xD0, 0xFF, 0x00, 0x00});
    }

    SimKeypad &keypad_;
    MemoryHost &host_;
    const int opens_;
    const WipedString keys_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ended_ = false, fell_back_ = false;
    std::thread thread_;
};

