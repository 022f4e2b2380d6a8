/*
 * The simulated keypad "/dev/input/event0", an input device as the kernel
 * offers it: every opener gets its own copy of every event that arrives while
 * it is open, one native struct input_event per read, and a key stroke comes as
 * the key event followed by a synchronisation report.
 *
 * Each descriptor is a sequenced-packet socket end, so a record is read whole
 * and poll works unchanged. A test presses and releases keys, can push a record
 * of the wrong size, make reads fail with a chosen errno, and count the reads
 * (a reader that waits with poll reads only when something is there).
 */
#pragma once

#include "platform/keypad_dev.h"
#include "sim/sim_device.h"

#include <cstdint>
#include <functional>

class SimKeypad : public SimDevice {
public:
    SimKeypad();

    /* A key stroke: the key event with value 1, 0 or 2, then the report. */
    void press(uint16_t code);
    void release(uint16_t code);
    void repeat(uint16_t code);

    /* One event as given, stamped with the current time. */
    void event(uint16_t type, uint16_t code, int32_t value);

    /* A device that takes keys before the keypad does (the secure PIN device
     * while a PIN entry holds it): a key stroke it takes (true) makes no
     * event. Null removes it. */
    void set_router(std::function<bool(uint16_t code, int32_t value)> router);

    /* Makes every read fail with err (0 clears the switch). */
    void fail_read(int err);
    /* Reads attempted on any descriptor of the keypad. */
    int reads() const;

    ssize_t read(int fd, void *buf, size_t count) override;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    void stroke(uint16_t code, int32_t value);
    std::function<bool(uint16_t, int32_t)> router_;
    int fail_read_ = 0;
    int reads_ = 0;
};

/* Registers a fresh simulated keypad and returns it. */
std::shared_ptr<SimKeypad> sim_keypad_install();
