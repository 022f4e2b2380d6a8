// The simulated keypad, read through the device seam as the application reads
// it: every opener gets its own copy of every event, one native input event per
// read, key strokes followed by a synchronisation report.
#include "platform/device.h"
#include "sim/sim_keypad.h"

#include <cerrno>
#include <fcntl.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

int open_keypad()
{
    return dev_open(KEYPAD_DEVICE, O_RDONLY | O_NONBLOCK);
}

// Reads every waiting record of one opener; a record of another size than
// an input event ends the list with a record of type 0xFFFF and its size as
// the code.
std::vector<struct input_event> drain(int fd)
{
    std::vector<struct input_event> out;
    for (;;) {
        struct input_event ev;
        ssize_t n = dev_read(fd, &ev, sizeof ev);
        if (n < 0)
            break;
        if (n != (ssize_t)sizeof ev) {
            out.push_back({{}, 0xFFFF, (uint16_t)n, 0});
            break;
        }
        out.push_back(ev);
    }
    return out;
}

TEST(SimKeypad, EveryOpenerGetsItsOwnCopyOfEachEvent)
{
    auto keypad = sim_keypad_install();
    int a = open_keypad();
    int b = open_keypad();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    keypad->press(KEYCODE_ENTER);
    keypad->release(KEYCODE_ENTER);
    keypad->repeat(KEYCODE_CLEAR);

    struct Expected {
        uint16_t type, code;
        int32_t value;
    } expected[] = {{EV_KEY, KEYCODE_ENTER, 1}, {EV_SYN, SYN_REPORT, 0},
                    {EV_KEY, KEYCODE_ENTER, 0}, {EV_SYN, SYN_REPORT, 0},
                    {EV_KEY, KEYCODE_CLEAR, 2}, {EV_SYN, SYN_REPORT, 0}};
    // Reading all of a's copies takes nothing from b.
    for (int fd : {a, b}) {
        auto events = drain(fd);
        ASSERT_EQ(events.size(), std::size(expected)) << "descriptor " << fd;
        for (size_t i = 0; i < events.size(); i++) {
            EXPECT_EQ(events[i].type, expected[i].type) << i;
            EXPECT_EQ(events[i].code, expected[i].code) << i;
            EXPECT_EQ(events[i].value, expected[i].value) << i;
            EXPECT_GT(events[i].time.tv_sec, 0) << i;
        }
    }

    // A later opener sees only later events; a closed one no longer counts.
    dev_close(a);
    int c = open_keypad();
    ASSERT_GE(c, 0);
    keypad->event(EV_KEY, KEYCODE_DOWN, 1);
    for (int fd : {b, c}) {
        auto events = drain(fd);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, KEYCODE_DOWN);
    }
    dev_close(b);
    dev_close(c);
}

TEST(SimKeypad, ARecordOfTheWrongSizeIsReadWholeAndAlone)
{
    auto keypad = sim_keypad_install();
    int fd = open_keypad();
    ASSERT_GE(fd, 0);
    // The 16-byte event of a 32-bit system, then a native one.
    unsigned char short_event[16] = {0};
    keypad->push(short_event, sizeof short_event);
    keypad->press(KEYCODE_DIGIT_5);

    struct input_event ev;
    EXPECT_EQ(dev_read(fd, &ev, sizeof ev), 16);
    EXPECT_EQ(dev_read(fd, &ev, sizeof ev), (ssize_t)sizeof ev);
    EXPECT_EQ(ev.code, KEYCODE_DIGIT_5);
    dev_close(fd);
}

TEST(SimKeypad, ReadsAreCountedAndCanBeMadeToFail)
{
    auto keypad = sim_keypad_install();
    int fd = open_keypad();
    ASSERT_GE(fd, 0);
    struct input_event ev;
    errno = 0;
    EXPECT_EQ(dev_read(fd, &ev, sizeof ev), -1);
    EXPECT_EQ(errno, EAGAIN); // non-blocking and nothing there

    keypad->press(KEYCODE_CANCEL);
    keypad->fail_read(EIO);
    errno = 0;
    EXPECT_EQ(dev_read(fd, &ev, sizeof ev), -1);
    EXPECT_EQ(errno, EIO);
    keypad->fail_read(0);
    EXPECT_EQ(dev_read(fd, &ev, sizeof ev), (ssize_t)sizeof ev); // the event waited
    EXPECT_EQ(ev.code, KEYCODE_CANCEL);
    EXPECT_EQ(keypad->reads(), 3);

    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, EVIOCGVERSION, &ev), -1);
    EXPECT_EQ(errno, ENOTTY);
    dev_close(fd);
}

} // namespace
