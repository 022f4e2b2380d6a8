// A person at the simulated PIN device (see helper_pin_person.h).
#include "helper_pin_person.h"

#include "platform/device.h"
#include "platform/display_dev.h"
#include "platform/keypad_dev.h"
#include "platform/secpe_dev.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/sim_pin_device.h"
#include "sim/sim_secure_store.h"
#include "src/Retail_API.h"

#include <chrono>

PinPerson::PinPerson()
{
    keypad_ = sim_keypad_install();
    pin_ = sim_pin_device_install(keypad_);
    fb_ = sim_framebuffer_install();
    devices_.keypad = keypad_;
    devices_.pin_device = pin_;
    devices_.display = fb_;
    Environment.display_present = 1;
    Environment.screen_width = 132;
    Environment.screen_height = 64;
    sim_secure_store_clear();
}

PinPerson::~PinPerson()
{
    dev_unregister(FRAMEBUFFER_DEVICE);
    dev_unregister(SECPE_DEVICE);
    dev_unregister(KEYPAD_DEVICE);
    sim_secure_store_clear();
}

namespace {

// Longer than any entry takes to open, even on a loaded machine.
constexpr std::chrono::milliseconds kEntryWait{20000};

} // namespace

bool PinPerson::wait_held()
{
    return pin_->wait_opened_after(0, kEntryWait) != 0;
}

void PinPerson::press(const std::string &keys)
{
    if (!keys.empty())
        wait_held();
    press_now(keys);
}

int PinPerson::frames() const
{
    return fb_->frames();
}

void PinPerson::press_now(const std::string &keys)
{
    for (char k : keys)
        sim_control_execute(devices_, k == 'T'   ? "pin-device expire"
                                      : k == 'E' ? "key enter"
                                      : k == 'C' ? "key cancel"
                                                 : std::string("key ") + k);
}

void PinPerson::entries(const std::vector<std::string> &each)
{
    int entry = 0; // the open of the entry typed last
    for (const std::string &keys : each) {
        entry = pin_->wait_opened_after(entry, kEntryWait);
        if (entry == 0)
            return; // no entry came: the keys would go elsewhere
        press_now(keys);
    }
}
