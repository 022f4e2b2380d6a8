/*
 * Device information read from the stand-in tools of a simulated root: the
 * Bluetooth name from hciconfig, the rest from the processor information.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "examples/made-for-apple/device-info.h"
#include "made-for-apple/helper_iap.h"

namespace {

// Checks the device information readers against a simulated root. Except in the plain number
// parsing test, an IapTerminal comes first, a test may then replace files under its root, and only
// then are the readers called. The text readers return the length without the terminator, or -1
// with the buffer left as it was. The tables build a new terminal for every row, so no file
// carries over from one row to the next.
const char *const STATE = "/var/lib/vqx-sim/";

TEST(DeviceInfo, SimulatedTerminalValues)
{
    IapTerminal terminal;
    char text[256];
    EXPECT_EQ(get_bt_device_name(text, sizeof text), 10);
    EXPECT_STREQ(text, "VQX Reader");
    EXPECT_EQ(get_hw_model_info(text, sizeof text), 3);
    EXPECT_STREQ(text, "R13");
    EXPECT_EQ(GetFullSerialNumber(text, sizeof text), 16);
    EXPECT_STREQ(text, "0000000012345678");
    EXPECT_EQ(get_os_version_string(text, sizeof text), 16);
    EXPECT_STREQ(text, "R800-DEVOS-V3-12");
    // One variable serves both version calls, so the second must overwrite 0x030C00. The numbers 3
    // and 12 of the software string fill the two upper bytes; the lone 13 of "R13" goes to the
    // middle one, 0x0D.
    uint32_t version = 0;
    ASSERT_EQ(get_os_version_no(&version), 0);
    EXPECT_EQ(version, 0x030C00u);
    ASSERT_EQ(get_hw_version_number(&version), 0);
    EXPECT_EQ(version, 0x000D00u);
}

TEST(DeviceInfo, CpuinfoLines)
{
    // Longer than the cut line, while the row's buffer of 1024 has room to spare, so the result of
    // 502 comes from the line limit and not from the buffer.
    const std::string long_value(600, 'S');
    struct Case {
        const char *name;
        std::string cpuinfo;
        int size;
        int result;
        std::string value;
        const char *log;
    } cases[] = {
        {"sixteen", "Serial\t\t: 0123456789ABCDEF\n", 17, 16, "0123456789ABCDEF", ""},
        {"one short", "Serial\t\t: 0123456789ABCDEF\n", 16, -1, "",
         "Device Info Error: GetFullSerialNumber:Error not enough space provided for serial "
         "number string\n"},
        {"first line wins", "Serial : first\nSerial : second\n", 64, 5, "first", ""},
        {"no colon", "Serial 0123\n", 64, -1, "",
         "Device Info Error: GetFullSerialNumber:Error: reading Serial number: "},
        {"no line", "Hardware : R13\n", 64, -1, "", ""},
        {"nothing after the colon", "Serial:\n", 64, 0, "", ""},
        {"carriage return", "Serial : 42\r\n", 64, 2, "42", ""},
        /* The line is cut at 511 characters: 9 of them before the value. */
        {"beyond 511", "Serial : " + long_value + "\n", 1024, 502, long_value.substr(0, 502),
         ""},
    };
    for (const Case &c : cases) {
        IapTerminal terminal;
        terminal.write_file("/proc/cpuinfo", c.cpuinfo);
        // Exactly the row's size, so 16 digits fit in 17 bytes but not in 16. The X filling shows
        // both a missing terminator and a write made on failure.
        std::vector<char> buf(c.size, 'X');
        testing::internal::CaptureStdout();
        int result = GetFullSerialNumber(buf.data(), c.size);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.name;
        if (result >= 0) {
            EXPECT_EQ(std::string(buf.data()), c.value) << c.name;
            // The string comparison stops at the first zero byte; this check ties the returned
            // length to that same place.
            EXPECT_EQ(buf[result], '\0') << c.name;
        } else {
            EXPECT_EQ(buf[0], 'X') << c.name; /* untouched */
        }
        // Only the beginning of the output is compared, so a row with an empty log accepts
        // whatever was printed.
        EXPECT_EQ(log.substr(0, strlen(c.log)), c.log) << c.name;
    }
}

TEST(DeviceInfo, ValuesAreTerminated)
{
    IapTerminal terminal;
    terminal.write_file("/proc/cpuinfo", "Hardware : R13\nSerial : 77\nSoftware : 1-43\n");
    using Reader = int (*)(char *, int);
    const Reader readers[] = {get_hw_model_info, GetFullSerialNumber, get_os_version_string};
    for (Reader read : readers) {
        char buf[16];
        memset(buf, 'X', sizeof buf);
        int length = read(buf, sizeof buf);
        // Stops the test before a result of -1 could index in front of the buffer.
        ASSERT_GT(length, 0);
        EXPECT_EQ(buf[length], '\0');
    }
}

TEST(DeviceInfo, VersionNumbers)
{
    // Two numbers become the upper two bytes and the lowest stays 0: "1-43" gives 0x01 and 0x2B.
    // Numbers keep their low 8 bits, so 300 (0x12C) becomes 0x2C and 257 becomes 0x01. In "2.7a"
    // the 7 lands in the top byte and the 2 is not used.
    struct Case {
        const char *text;
        uint32_t value;
    } cases[] = {
        {"1-43", 0x012B00}, {"2.7", 0x020700},   {"R800-DEVOS-V3-12", 0x030C00},
        {"abc", 0},         {"12", 0x000C00},    {"300.257", 0x2C0100},
        {"2.7a", 0x070000}, {"", 0},             {"V.9", 0x000900},
    };
    for (const Case &c : cases)
        EXPECT_EQ(device_info_version_number(c.text), c.value) << c.text;
}

TEST(DeviceInfo, UnreadableSoftwareStringGivesNoVersion)
{
    IapTerminal terminal;
    terminal.write_file("/proc/cpuinfo", "Hardware : R13\n");
    // A value no reader would give here: it must survive the failed call, which returns 1 rather
    // than -1. The hardware line is still there, so the hardware version succeeds.
    uint32_t version = 0xDEAD;
    EXPECT_EQ(get_os_version_no(&version), 1);
    EXPECT_EQ(version, 0xDEADu);
    EXPECT_EQ(get_hw_version_number(&version), 0);
    EXPECT_EQ(version, 0x000D00u);
}

TEST(DeviceInfo, BluetoothNameLines)
{
    struct Case {
        const char *name;
        const char *output; /* null: the stand-in's own output of bt-name */
        const char *bt_name;
        int size;
        int result;
        const char *value;
    } cases[] = {
        {"quoted", "\tName: 'Reader 123'\n", nullptr, 11, 10, "Reader 123"},
        {"one short", "\tName: 'Reader 123'\n", nullptr, 10, -1, ""},
        {"one quote", "\tName: 'Reader 123\n", nullptr, 64, -1, ""},
        {"no name line", "hci0:\tType: BR/EDR\n", nullptr, 64, -1, ""},
        {"empty name", "\tName: ''\n", nullptr, 64, 0, ""},
        {"stand-in name", nullptr, "Till 7", 64, 6, "Till 7"},
    };
    for (const Case &c : cases) {
        IapTerminal terminal;
        // A null column writes no file, which leaves the simulated tool its own behaviour for that
        // part.
        if (c.output)
            terminal.write_file(std::string(STATE) + "hciconfig.out", c.output);
        if (c.bt_name)
            terminal.write_file(std::string(STATE) + "bt-name", c.bt_name);
        std::vector<char> buf(c.size, 'X');
        testing::internal::CaptureStdout();
        int result = get_bt_device_name(buf.data(), c.size);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.name;
        // An empty name between quotes counts as success with length 0, unlike a missing closing
        // quote.
        if (result >= 0) {
            EXPECT_STREQ(buf.data(), c.value) << c.name;
        } else {
            EXPECT_EQ(buf[0], 'X') << c.name;
        }
    }
}

TEST(DeviceInfo, FailingToolGivesNoName)
{
    IapTerminal terminal;
    terminal.write_file(std::string(STATE) + "hciconfig.exit", "1");
    char buf[64];
    EXPECT_EQ(get_bt_device_name(buf, sizeof buf), -1);
    // Capturing starts after the first failure, so the exact comparison sees the message of the
    // null buffer alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_bt_device_name(nullptr, 64), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Device Info Error: get_bt_device_name:Error: invalid device name buffer\n");
}

} // namespace
