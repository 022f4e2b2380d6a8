// The main loop's event source: messages of the device-event daemon turned into
// event codes (the table, the printer dock's USB messages, malformed messages),
// codes posted on the bus, stripe and key results, draining, and the display
// sleep state.
#include "src/events.h"

#include "core/mica.h"
#include "helpers.h"
#include "sim/sim_keypad.h"
#include "sim/sim_udev.h"
#include "sim/simroot.h"
#include "src/console.h"
#include "src/udev-event.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Opens the event source for each test but not the keypad; tests that need keys call OpenKeypad
// themselves. TearDown closes both in any case, so it also runs after tests that closed the source
// already or never opened the keypad.
class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        keypad_ = sim_keypad_install();
        ASSERT_EQ(Events_Open(), 0);
    }
    void TearDown() override
    {
        Events_Close();
        CloseKeypad();
    }
    // Sends one message and takes its code.
    int check(const std::vector<std::string> &fields, int keypad = 1)
    {
        // A fatal assertion can't be used in a function that returns a value, so a failed send is
        // noted and the check still runs.
        EXPECT_EQ(sim_udev_send(fields), 0);
        return Events_Check_with_keypad(keypad);
    }
    SimRoot root_;
    std::shared_ptr<SimKeypad> keypad_;
};

struct NameCase {
    const char *name;
    const char *parameter;
    int code;
};

// Looks up the table directly, with no socket or bus involved.
class Enumerate : public ::testing::TestWithParam<NameCase> {};

TEST_P(Enumerate, NameAndParameterGiveTheRowCode)
{
    EXPECT_EQ(enumerate_event(GetParam().name, GetParam().parameter), GetParam().code);
}

// These codes belong to the main loop and differ from those of the event wait: low_battery is 3
// here and 26 there. The parameter is part of the key, and null is not the same as empty:
// power_key_off gives 4 with null, 8 with pressed, 9 with released and 0 with an empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, Enumerate,
    ::testing::Values(NameCase{"usb_power_insert", nullptr, 1},
                      NameCase{"usb_power_removed", nullptr, 2},
                      NameCase{"low_battery", nullptr, 3}, NameCase{"power_key_off", nullptr, 4},
                      NameCase{"power_key_off", "pressed", 8},
                      NameCase{"power_key_off", "released", 9},
                      NameCase{"clamshell_open", nullptr, 5},
                      NameCase{"clamshell_close", nullptr, 6},
                      NameCase{"user_timeout", nullptr, 7}, NameCase{"sc_inserted", nullptr, 10},
                      NameCase{"sc_removed", nullptr, 11}, NameCase{"mag_sense_0", nullptr, 12},
                      NameCase{"mag_sense_1", nullptr, 13}, NameCase{"usb", "add", 14},
                      NameCase{"usb", "remove", 15},
                      NameCase{"1mins_to_security_test", nullptr, 16},
                      // Names and parameters match whole: an empty or cut value is
                      // no row, and no longer name either.
                      NameCase{"", nullptr, 0}, NameCase{"usb_power", nullptr, 0},
                      NameCase{"u", nullptr, 0}, NameCase{"low_battery_x", nullptr, 0},
                      NameCase{"power_key_off", "", 0}, NameCase{"power_key_off", "press", 0},
                      NameCase{"usb", "ad", 0}, NameCase{nullptr, nullptr, 0}));

TEST_F(Events, EventMessagesGiveCodesAndPostThem)
{
    mica *bus = mica_singleton();
    ASSERT_NE(bus, nullptr);
    // The test registers on the channel before it sends anything, so that it can receive the codes
    // posted by the checks that follow.
    ASSERT_EQ(mica_register(bus, USB_EVENT_CHANNEL, nullptr, nullptr), 0);

    EXPECT_EQ(check({"EVENT=power_key_off", "PARAM=pressed"}), 8);
    EXPECT_EQ(check({"EVENT=power_key_off"}), 4);
    EXPECT_EQ(check({"EVENT=usb_power_insert"}), 1);

    std::vector<int> posted;
    for (int i = 0; i < 3; i++) {
        uint8_t byte = 0;
        // The buffer is one byte long, as each code is posted as a single byte.
        mbuf out = {MBUF_BUFFER, 1, 0, 1, &byte};
        uint32_t channel = 0;
        ASSERT_EQ(mica_receive(bus, USB_EVENT_CHANNEL, &out, &channel, 2000), 0);
        posted.push_back(byte);
    }
    // The posts come out in the order in which the messages were checked, and match the returned
    // codes.
    EXPECT_EQ(posted, (std::vector<int>{8, 4, 1}));

    // Messages that give no code post nothing.
    EXPECT_EQ(check({"EVENT=unknown", "DEVPATH=/x"}), 0);
    // This is an add on the usb subsystem, but the product isn't the printer dock's, so it gives 0
    // where 4d8/df/1 gives 14.
    EXPECT_EQ(check({"ACTION=add", "SUBSYSTEM=usb", "PRODUCT=1d6b/2/0"}), 0);
    EXPECT_EQ(mica_poll(bus, USB_EVENT_CHANNEL, 100), 0);
}

TEST_F(Events, MalformedAndForeignMessages)
{
    // An unknown event is -1 only when DEVPATH is missing too; with one, as in the test before, it
    // is 0. Zero means a message of no interest, -1 a malformed one.
    EXPECT_EQ(check({"EVENT=unknown"}), -1) << "no row and no DEVPATH";
    EXPECT_EQ(check({"EVENT="}), -1) << "an empty name is no row";
    // Without a PRODUCT the message isn't treated as a USB one and is passed over. Once PRODUCT is
    // there, SUBSYSTEM and ACTION are required, and the lack of either gives -1.
    EXPECT_EQ(check({"ACTION=add"}), 0) << "no PRODUCT";
    EXPECT_EQ(check({"PRODUCT=4d8/df/1", "ACTION=add"}), -1) << "no SUBSYSTEM";
    EXPECT_EQ(check({"PRODUCT=4d8/df/1", "SUBSYSTEM=usb"}), -1) << "no ACTION";
    EXPECT_EQ(check({"PRODUCT=4d8/df/1", "SUBSYSTEM=usb", "ACTION=add"}), 14);
    EXPECT_EQ(check({"PRODUCT=4d8/df/1", "SUBSYSTEM=usb", "ACTION=remove"}), 15);
    // A well-formed message of the dock with an action other than add or remove has no code, but
    // is no error.
    EXPECT_EQ(check({"PRODUCT=4d8/df/1", "SUBSYSTEM=usb", "ACTION=bind"}), 0);
    EXPECT_EQ(sim_udev_send_raw(""), 0);
    EXPECT_EQ(Events_Check(), -1) << "an empty datagram";
}

TEST_F(Events, NothingPendingLooksAtTheKeypadOnlyWhenAsked)
{
    ASSERT_EQ(OpenKeypad(), 0);
    EXPECT_EQ(Events_Check(), 0);
    keypad_->press(KEY_5);
    // With 0 the pending key is neither reported nor used up, so the next check still finds it and
    // gives 99. Events_Check includes the keypad without being asked.
    EXPECT_EQ(Events_Check_with_keypad(0), 0);
    EXPECT_EQ(Events_Check(), 99);
    Events_Close();
    // A closed source answers -1, which keeps it apart from 0 for nothing pending.
    EXPECT_EQ(Events_Check(), -1) << "closed socket";
}

TEST_F(Events, FlushDropsEventsAndKeys)
{
    ASSERT_EQ(OpenKeypad(), 0);
    keypad_->press(KEY_1);
    // Two keys and two messages are queued, so a flush that took just one of each would leave
    // something for the checks below.
    keypad_->press(KEY_2);
    ASSERT_EQ(sim_udev_send({"EVENT=low_battery"}), 0);
    ASSERT_EQ(sim_udev_send({"EVENT=low_battery"}), 0);
    LogCapture log;
    flush_events();
    EXPECT_EQ(Events_Check(), 0);
    EXPECT_EQ(CheckKey(), 0);
    std::string text = log.text();
    size_t first = text.find("Received event data\n");
    ASSERT_NE(first, std::string::npos) << text;
    // The log line appears once for each message read; a second one further on shows that both
    // were drained.
    EXPECT_NE(text.find("Received event data\n", first + 1), std::string::npos) << text;
}

TEST_F(Events, TheSocketHasOneOwner)
{
    // The open fails with a negative value while the fixture's source is open, so the main loop
    // and another user of the socket must take turns.
    EXPECT_LT(udev_socket_open(), 0) << "the main loop's socket holds the address";
    Events_Close();
    int fd = udev_socket_open();
    EXPECT_GE(fd, 0);
    close(fd);
}

} // namespace

namespace {

// The return value has two meanings: on a change it is the result of the backlight call, without
// one it is the state. So the same SleepUI(1) gives 0 and then 1. The first check needs the
// display to be awake at the start, and the last call wakes it again for later tests.
TEST_F(Events, SleepUiSwitchesTheBacklightOnlyOnAChange)
{
    EXPECT_EQ(SleepUI(1), 0) << "the backlight call's result";
    EXPECT_EQ(SleepUI(1), 1) << "unchanged: the state itself";
    EXPECT_EQ(SleepUI(0), 0);
}

} // namespace
