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
#include <thread>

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

bool PinPerson::wait_held()
{
    for (int i = 0; i < 4000 && !pin_->is_open(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pin_->is_open();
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
    for (const std::string &keys : each) {
        press(keys);
        for (int i = 0; i < 4000 && pin_->is_open(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
