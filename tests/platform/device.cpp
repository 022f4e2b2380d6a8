// Device access: plain files under the root without a handler, dispatch to a
// registered handler by path and by descriptor, and poll on handed-out
// descriptors. Each case runs in its own process.
#include "platform/device.h"
#include "sim/simroot.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A fresh simulated root for each case.
class DeviceRoot : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    SimRoot root_;
};

// Records what it was asked; hands out one end of a socket pair per open.
class EchoHandler : public DeviceHandler {
public:
    int open(const char *path, int flags) override
    {
        opened.push_back(path);
        open_flags = flags;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        peer = sv[1];
        return sv[0];
    }
    int close(int fd) override
    {
        closed.push_back(fd);
        ::close(peer);
        return 0;
    }
    int ioctl(int, unsigned long request, unsigned long arg) override
    {
        if (request == 0x1234) {
            *reinterpret_cast<int *>(arg) = 77;
            return 0;
        }
        last_value = arg;
        errno = EIO;
        return -1;
    }
    std::vector<std::string> opened;
    std::vector<int> closed;
    int open_flags = 0;
    int peer = -1;
    unsigned long last_value = 0;
};

TEST_F(DeviceRoot, PathWithoutHandlerIsThePlainFileUnderTheRoot)
{
    int fd = dev_open("/sys/power/state", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dev_write(fd, "mem", 3), 3);
    int dummy = 0;
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, 0x1234, &dummy), -1); // a file has no driver
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(dev_close(fd), 0);
    EXPECT_NE(fcntl(fd, F_GETFD), 0); // closed

    int in = open((root_.path() + "/sys/power/state").c_str(), O_RDONLY);
    char buf[8] = {};
    EXPECT_EQ(read(in, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "mem");
    close(in);

    errno = 0;
    EXPECT_EQ(dev_open("/dev/missing", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DeviceRoot, RegisteredHandlerServesOpenIoctlReadAndClose)
{
    auto h = std::make_shared<EchoHandler>();
    ASSERT_EQ(dev_register("/dev/echo", h), 0);

    int fd = dev_open("/dev/echo", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(h->opened.size(), 1u);
    EXPECT_EQ(h->opened[0], "/dev/echo"); // the unrooted path
    EXPECT_TRUE(h->open_flags & O_CLOEXEC);

    int value = 0;
    EXPECT_EQ(dev_ioctl(fd, 0x1234, &value), 0);
    EXPECT_EQ(value, 77);
    errno = 0;
    EXPECT_EQ(dev_ioctl_value(fd, 0x99, 42), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(h->last_value, 42u);

    // The descriptor is real: poll sees what the device side writes.
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(dev_poll(&p, 1, 0), 0);
    ASSERT_EQ(write(h->peer, "k", 1), 1);
    EXPECT_EQ(dev_poll(&p, 1, 1000), 1);
    char c = 0;
    EXPECT_EQ(dev_read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'k');

    EXPECT_EQ(dev_close(fd), 0);
    ASSERT_EQ(h->closed.size(), 1u);
    EXPECT_EQ(h->closed[0], fd);
}

// A handler's descriptor closed behind the seam frees its number; a plain file
// that gets the number next is the plain file for every call, not the handler's.
TEST_F(DeviceRoot, ReusedDescriptorNumberIsNoLongerTheHandlers)
{
    auto h = std::make_shared<EchoHandler>();
    ASSERT_EQ(dev_register("/dev/echo", h), 0);
    int fd = dev_open("/dev/echo", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0); // not through dev_close

    int plain = dev_open("/sys/power/state", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(plain, fd) << "the lowest free number is reused";
    int value = 0;
    errno = 0;
    EXPECT_EQ(dev_ioctl(plain, 0x1234, &value), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(dev_close(plain), 0);
    EXPECT_TRUE(h->closed.empty());
}

TEST_F(DeviceRoot, UnregisterReturnsThePathToThePlainFile)
{
    auto h = std::make_shared<EchoHandler>();
    ASSERT_EQ(dev_register("/dev/echo", h), 0);
    EXPECT_EQ(dev_unregister("/dev/echo"), 0);
    errno = 0;
    EXPECT_EQ(dev_unregister("/dev/echo"), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(dev_open("/dev/echo", O_RDWR), -1); // no node under the root
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(h->opened.empty());
}

// A device is there when a handler serves its path or its node exists under
// the root, as the application's probes for optional devices expect.
TEST_F(DeviceRoot, AccessSeesHandlersAndNodes)
{
    errno = 0;
    EXPECT_EQ(dev_access("/dev/echo"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(dev_register("/dev/echo", std::make_shared<EchoHandler>()), 0);
    EXPECT_EQ(dev_access("/dev/echo"), 0);
    ASSERT_EQ(dev_unregister("/dev/echo"), 0);
    EXPECT_EQ(dev_access("/dev/echo"), -1);

    int fd = dev_open("/dev/node", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dev_close(fd), 0);
    EXPECT_EQ(dev_access("/dev/node"), 0);
    EXPECT_EQ(dev_access(nullptr), -1);
}

TEST(Device, RegistrationRefusesBadArguments)
{
    auto h = std::make_shared<EchoHandler>();
    errno = 0;
    EXPECT_EQ(dev_register(nullptr, h), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev_register("dev/relative", h), -1);
    EXPECT_EQ(dev_register("/dev/x", nullptr), -1);
    EXPECT_EQ(dev_open(nullptr, O_RDONLY), -1);
}

} // namespace
