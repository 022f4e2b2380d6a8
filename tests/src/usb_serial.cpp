// The gadget serial device functions against the simulated cable: the line
// they set up, what they discard, a missing device, and a close that fails.
#include "src/usb.h"

#include "helper_process.h"
#include "helpers.h"
#include "sim/sim_usb_serial.h"
#include "sim/simroot.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class UsbSerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_EQ(cable_.start(), 0);
    }
    void TearDown() override { USB_Serial_Close(); }

    int open_host()
    {
        int fd = open(cable_.host_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct termios tio;
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }

    SimRoot root_;
    SimUsbSerial cable_;
};

TEST_F(UsbSerial, InitOpensARawLineAndDiscardsWhatWaited)
{
    int host = open_host();
    ASSERT_GE(host, 0);
    ASSERT_EQ(write(host, "stale", 5), 5);
    ASSERT_TRUE(wait_until([&] { return cable_.carried_to_device() >= 5; }, 30000))
        << "the stale bytes went through the relay";
    ASSERT_EQ(USB_Serial_Init(), 0);
    int fd = get_usb_serial_handle();
    ASSERT_GE(fd, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_cflag & (CSIZE | CREAD | CLOCAL), (tcflag_t)(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B115200);
    EXPECT_EQ(tio.c_iflag, (tcflag_t)IGNPAR);
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    char c;
    EXPECT_EQ(read(fd, &c, 1), -1); // the stale bytes are gone
    EXPECT_EQ(errno, EAGAIN);
    // Bytes both ways pass unchanged (no echo, no line editing, no CR/LF).
    ASSERT_EQ(write(host, "a\r\nb", 4), 4);
    // The relay may hand the bytes on in parts: they are read until four came.
    std::string got;
    while (got.size() < 4) {
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << got.size() << " bytes came";
        char part[8];
        ssize_t n = read(fd, part, sizeof part);
        ASSERT_GT(n, 0);
        got.append(part, (size_t)n);
    }
    EXPECT_EQ(got, "a\r\nb");
    close(host);
}

TEST_F(UsbSerial, AMissingDeviceIsLoggedAndLeavesNoDescriptor)
{
    ASSERT_EQ(unlink(cable_.device_path().c_str()), 0);
    LogCapture log;
    EXPECT_EQ(USB_Serial_Init(), 1);
    EXPECT_EQ(get_usb_serial_handle(), -1);
    EXPECT_NE(log.text().find("USB_Serial_Init() - Failed to open /dev/ttyGS0. Error - 2\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(USB_Serial_Close(), 0); // nothing held
}

TEST_F(UsbSerial, AFailedCloseStillForgetsTheDescriptor)
{
    ASSERT_EQ(USB_Serial_Init(), 0);
    int fd = get_usb_serial_handle();
    ASSERT_EQ(close(fd), 0); // gone behind the module's back: its close fails
    LogCapture log;
    EXPECT_EQ(USB_Serial_Close(), 1);
    EXPECT_NE(log.text().find("USB_Serial_Close() - Couldn't close usb_serial_fd " +
                              std::to_string(fd)),
              std::string::npos)
        << log.text();
    EXPECT_EQ(get_usb_serial_handle(), -1);
    // The number is taken again by a file that is none of the module's: a
    // later close or a reopen never closes it.
    int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(other, fd);
    EXPECT_EQ(USB_Serial_Close(), 0);
    ASSERT_EQ(USB_Serial_Init(), 0);
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    close(other);
}

TEST_F(UsbSerial, InitClosesTheDescriptorItHeld)
{
    ASSERT_EQ(USB_Serial_Init(), 0);
    int first = get_usb_serial_handle();
    ASSERT_EQ(USB_Serial_Init(), 0);
    EXPECT_EQ(fcntl(first, F_GETFD) == -1 || first == get_usb_serial_handle(), true);
}

} // namespace
