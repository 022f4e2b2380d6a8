/*
 * The simulated keypad (see sim_keypad.h).
 */
#include "sim/sim_keypad.h"

#include <cerrno>
#include <sys/time.h>
#include <unistd.h>

// Turns key strokes into input events for the openers of the device. Press, release and repeat
// differ only in the value they give to stroke, which offers the key to the router first and
// pushes the event and its report only if it is not taken. The lock guards the router, the read
// count and the failure switch.
SimKeypad::SimKeypad() : SimDevice(KEYPAD_DEVICE, SOCK_SEQPACKET) {}

void SimKeypad::event(uint16_t type, uint16_t code, int32_t value)
{
    struct input_event ev{};
    gettimeofday(&ev.time, nullptr);
    ev.type = type;
    ev.code = code;
    ev.value = value;
    push(&ev, sizeof ev);
}

void SimKeypad::set_router(std::function<bool(uint16_t, int32_t)> router)
{
    std::lock_guard<std::mutex> g(lock_);
    router_ = std::move(router);
}

void SimKeypad::stroke(uint16_t code, int32_t value)
{
    std::function<bool(uint16_t, int32_t)> router;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Copied so that the router runs without the lock; one that calls set_router would
        // otherwise deadlock.
        router = router_;
    }
    if (router && router(code, value))
        return;
    event(EV_KEY, code, value);
    event(EV_SYN, SYN_REPORT, 0);
}

void SimKeypad::press(uint16_t code)
{
    stroke(code, 1);
}

void SimKeypad::release(uint16_t code)
{
    stroke(code, 0);
}

void SimKeypad::repeat(uint16_t code)
{
    stroke(code, 2);
}

void SimKeypad::fail_read(int err)
{
    std::lock_guard<std::mutex> g(lock_);
    fail_read_ = err;
}

int SimKeypad::reads() const
{
    std::lock_guard<std::mutex> g(lock_);
    return reads_;
}

ssize_t SimKeypad::read(int fd, void *buf, size_t count)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        reads_++;
        // A failing read is counted as well, but takes no record off the descriptor.
        if (fail_read_ != 0) {
            errno = fail_read_;
            return -1;
        }
    }
    // Outside the lock, since a read that blocks would hold up the stroke it waits for.
    return ::read(fd, buf, count);
}

int SimKeypad::answer(unsigned long, unsigned long)
{
    return ENOTTY; /* the application asks the keypad no requests */
}

std::shared_ptr<SimKeypad> sim_keypad_install()
{
    return sim_install<SimKeypad>();
}
