// The simulated secure PIN device, read through the device seam as PIN entry
// reads it: the keypad's keys go to it while it is open and nowhere else, one
// answer per key press, digits kept to itself and handed to the secure store
// on completion, its refusals and its time limit.
#include "platform/device.h"
#include "sim/sim_keypad.h"
#include "sim/sim_pin_device.h"
#include "sim/sim_secure_store.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class PinDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_secure_store_clear();
        keypad_ = sim_keypad_install();
        pin_ = sim_pin_device_install(keypad_);
    }
    void TearDown() override
    {
        dev_unregister(SECPE_DEVICE);
        dev_unregister(KEYPAD_DEVICE);
        sim_secure_store_clear();
    }

    static int open_pin() { return dev_open(SECPE_DEVICE, O_RDONLY | O_NONBLOCK); }

    // Presses (and releases) each key: digits, 'E' Enter, 'C' Cancel, 'X' Clear.
    void keys(const std::string &text)
    {
        for (char k : text) {
            int code = k == 'E'   ? (int)KEYCODE_ENTER
                       : k == 'C' ? (int)KEYCODE_CANCEL
                       : k == 'X' ? (int)KEYCODE_CLEAR
                       : k == '0' ? (int)KEYCODE_DIGIT_0
                                  : KEYCODE_DIGIT_1 + (k - '1');
            keypad_->press((uint16_t)code);
            keypad_->release((uint16_t)code);
        }
    }

    // Reads every waiting answer: bytes as hex pairs, a failed read as
    // "E<errno>".
    static std::string drain(int fd)
    {
        std::string out;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (dev_poll(&p, 1, 0) != 1)
                return out;
            uint8_t b;
            ssize_t n = dev_read(fd, &b, 1);
            char item[16];
            if (n == 1)
                snprintf(item, sizeof item, "%02X ", b);
            else
                snprintf(item, sizeof item, "E%d ", errno);
            out += item;
        }
    }

    // The codes of the key presses waiting on a keypad descriptor.
    static std::vector<int> pressed(int fd)
    {
        std::vector<int> out;
        struct input_event ev;
        while (dev_read(fd, &ev, sizeof ev) == (ssize_t)sizeof ev)
            if (ev.type == EV_KEY && ev.value == 1)
                out.push_back(ev.code);
        return out;
    }

    static std::string stored_pin()
    {
        char pin[SIM_SECURE_PIN_MAX + 1];
        return sim_secure_store_pin(pin, sizeof pin) == 0 ? pin : "";
    }

    std::shared_ptr<SimKeypad> keypad_;
    std::shared_ptr<SimPinDevice> pin_;
};

TEST_F(PinDevice, TakesTheKeypadWhileOpen)
{
    int app = dev_open(KEYPAD_DEVICE, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(app, 0);
    int fd = open_pin();
    ASSERT_GE(fd, 0);
    keys("12XCE");
    keypad_->press(KEYCODE_DOWN); // not one of the device's keys
    EXPECT_EQ(drain(fd), "2A 2A 08 1B 0D ");
    EXPECT_EQ(pin_->held(), 2u) << "Clear and Cancel only answer; requests discard";

    EXPECT_EQ(pressed(app), std::vector<int>{KEYCODE_DOWN})
        << "the keypad saw a key of the PIN device";

    EXPECT_EQ(dev_close(fd), 0);
    EXPECT_EQ(pin_->held(), 0u) << "close wipes the digits";
    keys("1");
    EXPECT_EQ(pressed(app), std::vector<int>{KEYCODE_DIGIT_1})
        << "a closed device leaves the keypad its keys";
    dev_close(app);
}

struct RequestCase {
    const char *name;
    const char *keys;
    unsigned long requests[3]; // then C003
    int complete_errno;        // of C003, 0 accepted
    const char *stored;        // the secure store's PIN afterwards
};

class PinDeviceRequests : public PinDevice, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(PinDeviceRequests, CompleteHandsThePinToTheStore)
{
    const RequestCase &c = GetParam();
    int fd = open_pin();
    ASSERT_GE(fd, 0);
    keys(c.keys);
    for (unsigned long r : c.requests) {
        if (r != 0) {
            EXPECT_EQ(dev_ioctl_value(fd, r, 0), 0);
        }
    }
    errno = 0;
    EXPECT_EQ(dev_ioctl_value(fd, SECPE_IOC_COMPLETE, 0), c.complete_errno ? -1 : 0);
    EXPECT_EQ(errno, c.complete_errno);
    EXPECT_EQ(stored_pin(), c.stored);
    EXPECT_EQ(pin_->held(), 0u) << "completion wipes the digits";
    dev_close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PinDeviceRequests,
    ::testing::Values(
        RequestCase{"FourDigits", "1234", {}, 0, "1234"},
        RequestCase{"ThreeDigitsRefused", "123", {}, EINVAL, ""},
        RequestCase{"LastDigitDiscarded", "12345", {SECPE_IOC_DISCARD_LAST}, 0, "1234"},
        RequestCase{"DiscardedBelowFour", "1234", {SECPE_IOC_DISCARD_LAST}, EINVAL, ""},
        RequestCase{"AllDiscarded", "1234", {SECPE_IOC_DISCARD_ALL}, EINVAL, ""},
        RequestCase{"NewDigitsAfterDiscard", "9999", {SECPE_IOC_DISCARD_ALL}, EINVAL, ""},
        RequestCase{"TwelveDigits", "908172635445", {}, 0, "908172635445"},
        RequestCase{"ThirteenthDropped", "9081726354451", {}, 0, "908172635445"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PinDevice, ThirteenthDigitAnswersOverflow)
{
    int fd = open_pin();
    ASSERT_GE(fd, 0);
    keys("1234567890123");
    std::string answers = drain(fd);
    EXPECT_EQ(answers.substr(answers.size() - 4), "E" + std::to_string(EOVERFLOW) + " ");
    EXPECT_EQ(answers.find("E"), 12 * 3u) << answers;
    EXPECT_EQ(pin_->held(), 12u);
    dev_close(fd);
}

TEST_F(PinDevice, SilentEntryEndsWithTheTimeLimit)
{
    pin_->set_time_limit(std::chrono::milliseconds(50));
    int fd = open_pin();
    ASSERT_GE(fd, 0);
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(dev_poll(&p, 1, 10000), 1) << "the time limit never ran out";
    uint8_t b;
    EXPECT_EQ(dev_read(fd, &b, 1), -1);
    EXPECT_EQ(errno, ETIME);
    keys("1");
    EXPECT_EQ(drain(fd), "") << "keys after the time limit are dropped";
    dev_close(fd);
}

TEST_F(PinDevice, ExpireSwitchAndOneOpenerAtATime)
{
    int fd = open_pin();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(open_pin(), -1);
    EXPECT_EQ(errno, EBUSY);
    keys("1");
    pin_->expire();
    EXPECT_EQ(drain(fd), "2A E" + std::to_string(ETIME) + " ");
    pin_->fail_close(EIO);
    EXPECT_EQ(dev_close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(pin_->is_open()) << "a failed close still releases the device";
}

// Each open that holds the device is numbered: whoever served one entry
// finds the next one by its number, even when it opened before anyone saw
// the device closed; a refused open is none, and no later one waits yet.
TEST_F(PinDevice, EntriesAreToldApartByTheirOpens)
{
    const std::chrono::milliseconds now{0};
    EXPECT_EQ(pin_->wait_opened_after(0, now), 0);
    int first = open_pin();
    ASSERT_GE(first, 0);
    EXPECT_EQ(open_pin(), -1); // refused: the first holds it
    EXPECT_EQ(pin_->wait_opened_after(0, now), 1);
    EXPECT_EQ(pin_->wait_opened_after(1, now), 0);
    ASSERT_EQ(dev_close(first), 0);
    int second = open_pin();
    ASSERT_GE(second, 0);
    EXPECT_EQ(pin_->wait_opened_after(1, now), 2);
    EXPECT_EQ(pin_->wait_opened_after(2, now), 0);
    ASSERT_EQ(dev_close(second), 0);
    EXPECT_EQ(pin_->wait_opened_after(1, now), 0) << "closed: no entry holds it";
}

} // namespace
