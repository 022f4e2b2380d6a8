// The simulated display, flash, LEDs and beeper as a driver would answer:
// framebuffer geometry, writes at the descriptor's position and the picture;
// flash erase alignment, erased bytes, writes over data; the LED tree and the
// reports for the control socket.
#include "Font-lib/raster.h"
#include "platform/beeper_dev.h"
#include "platform/device.h"
#include "platform/display_dev.h"
#include "platform/root.h"
#include "sim/sim_beeper.h"
#include "sim/sim_flash.h"
#include "sim/sim_framebuffer.h"
#include "sim/screen_picture.h"
#include "sim/sim_leds.h"
#include "sim/simroot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Exercises each simulated device the way a driver's client would: through a descriptor and the
// dev_ calls, or for the LEDs through files under the root, then checks the answers against what
// the simulation object itself counted or kept. The fixture holds the SimRoot for the length of a
// test, and nothing runs unless that root is usable. Tests that install a device close their
// descriptor and then unregister its path, so the next test starts without it.
class Peripherals : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    SimRoot root_;
};

TEST_F(Peripherals, FramebufferAnswersItsGeometryAndTakesWritesAtThePosition)
{
    auto fb = sim_framebuffer_install(256, 128);
    int fd = dev_open(FRAMEBUFFER_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    fb_var_screeninfo info{};
    ASSERT_EQ(dev_ioctl(fd, FBIOGET_VSCREENINFO, &info), 0);
    EXPECT_EQ(info.xres, 256u);
    EXPECT_EQ(info.yres, 128u);
    EXPECT_EQ(info.xres_virtual, 256u);
    EXPECT_EQ(info.bits_per_pixel, 1u);
    // 256 x 128 pixels at 1 bit each make a frame of 256 * 128 / 8 = 4096 bytes, so this is
    // exactly half of it.
    std::vector<uint8_t> half(2048, 0xFF);
    EXPECT_EQ(dev_write(fd, half.data(), half.size()), 2048);
    EXPECT_EQ(dev_write(fd, half.data(), 100), 100); // goes on after the first
    // 2048 + 100 = 2148 bytes are already in, so a write of 4096 is cut short to the 1948 that
    // still fit rather than refused.
    EXPECT_EQ(dev_write(fd, half.data(), 4096), 4096 - 2148);
    EXPECT_EQ(dev_write(fd, half.data(), 1), -1); // the frame is full
    EXPECT_EQ(errno, ENOSPC);
    // The three writes that stored something count, the short one included; the refused fourth
    // does not.
    EXPECT_EQ(fb->frames(), 3);
    // A bad value for a known request gives EINVAL, while a request the device does not know gives
    // ENOTTY.
    EXPECT_EQ(dev_ioctl_value(fd, FB_IOC_BACKLIGHT, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev_ioctl_value(fd, 0x4601, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    dev_close(fd);
    EXPECT_EQ(access(fb->picture_path().c_str(), R_OK), 0);
    dev_unregister(FRAMEBUFFER_DEVICE);
}

// A file that cannot be opened reads as an empty string, so a caller comparing two files must know
// that at least one was written.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names of this process's threads.
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // A thread may end between readdir and this open; its name is then empty and matches
        // nothing.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(d);
    return names;
}

TEST_F(Peripherals, EachFramesPictureIsInPlaceWhenItsWriteReturns)
{
    // The picture is the device's own work, on its own thread; the writer
    // finds it written when the write returns, frame after frame.
    auto fb = sim_framebuffer_install(132, 64);
    int fd = dev_open(FRAMEBUFFER_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    // A row of 132 pixels is 16.5 bytes, so the frame size is taken from the raster's memSize
    // instead of being worked out here.
    raster_t *expected = raster_new(132, 64, 1);
    const std::string want = root_.path() + "/sim/expected.png";
    for (uint8_t fill : {0x00, 0xFF, 0x0F, 0xA5}) {
        SCOPED_TRACE(fill);
        std::vector<uint8_t> frame(expected->memSize, fill);
        ASSERT_EQ(dev_pwrite(fd, frame.data(), frame.size(), 0), (ssize_t)frame.size());
        // Read straight after the write, with no wait: a late picture would still show the
        // previous fill and differ from the expected one.
        std::string shown = file_bytes(fb->picture_path());
        memcpy(expected->pMem, frame.data(), frame.size());
        // The PNG files are compared byte for byte, so the reference must be encoded just as the
        // device encodes its own, the 4 included.
        ASSERT_EQ(raster_write_png(expected, want, 4), 0);
        EXPECT_EQ(shown, file_bytes(want));
    }
    raster_delete(expected);
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "sim-screen"), names.end());
    dev_close(fd);
    dev_unregister(FRAMEBUFFER_DEVICE);
}

TEST_F(Peripherals, FlashErasesWholeBlocksOnlyAndCountsWritesOverData)
{
    // Four erase blocks of 0x2000 bytes, each holding sixteen write units of 0x200; the 5 becomes
    // the number in mtd5.
    auto flash = sim_flash_install(5, 0x8000, 0x2000, 0x200);
    std::ifstream list(vqx_path(MTD_LIST));
    std::string lines((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    EXPECT_NE(lines.find("mtd5: 00008000 00002000 \"screens\"\n"), std::string::npos) << lines;
    int fd = dev_open("/dev/mtd5", O_RDWR);
    ASSERT_GE(fd, 0);
    mtd_info_user info{};
    ASSERT_EQ(dev_ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 0x8000u);
    EXPECT_EQ(info.erasesize, 0x2000u);
    EXPECT_EQ(info.writesize, 0x200u);

    std::vector<uint8_t> unit(0x200, 0x0F);
    EXPECT_EQ(dev_pwrite(fd, unit.data(), unit.size(), 0x200), 0x200);
    EXPECT_EQ(flash->writes_over_data(), 0);
    std::vector<uint8_t> other(0x200, 0xF0);
    // Accepted but counted, because the unit no longer holds erased bytes: 0x0F & 0xF0 leaves
    // 0x00.
    EXPECT_EQ(dev_pwrite(fd, other.data(), other.size(), 0x200), 0x200);
    EXPECT_EQ(flash->writes_over_data(), 1);
    uint8_t b = 0;
    EXPECT_EQ(dev_pread(fd, &b, 1, 0x200), 1);
    EXPECT_EQ(b, 0x00); // flash only clears bits

    // Unaligned writes and erases, and anything past the end, are refused.
    EXPECT_EQ(dev_pwrite(fd, unit.data(), unit.size(), 0x100), -1);
    EXPECT_EQ(dev_pwrite(fd, unit.data(), 0x100, 0x400), -1);
    EXPECT_EQ(dev_pwrite(fd, unit.data(), unit.size(), 0x8000), -1);
    // In turn: a start off the block boundary, a length of half a block, and an aligned range that
    // ends at 0xA000, past the 0x8000 of the device.
    for (erase_info_user e : {erase_info_user{0x1000, 0x2000}, erase_info_user{0, 0x1000},
                              erase_info_user{0x6000, 0x4000}}) {
        EXPECT_EQ(dev_ioctl(fd, MEMERASE, &e), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(flash->bytes_erased(), 0u);
    erase_info_user e{0, 0x2000};
    // Block 0 covers 0x0000 to 0x1FFF, so the byte at 0x200 goes from 0x00 back to 0xFF.
    ASSERT_EQ(dev_ioctl(fd, MEMERASE, &e), 0);
    EXPECT_EQ(dev_pread(fd, &b, 1, 0x200), 1);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(dev_pread(fd, &b, 1, 0x8000), 0); // the end of the device
    dev_close(fd);
    dev_unregister("/dev/mtd5");
}

TEST_F(Peripherals, LedTreeAndItsReport)
{
    ASSERT_EQ(sim_leds_install({false, true}), 0);
    EXPECT_EQ(sim_led_state("LED5:BLUE:COMMS").brightness, "0");
    // An LED missing from this layout gives an empty brightness, unlike "0" for one that is
    // present and off.
    EXPECT_EQ(sim_led_state("LED9:BLUE:BLUETOOTH").brightness, "");
    FILE *f = fopen(vqx_path("/sys/class/leds/LED7:RED/brightness").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("255\n", f);
    fclose(f);
    f = fopen(vqx_path("/sys/class/leds/LED7:RED/delay_on").c_str(), "w");
    fputs("100\n", f);
    fclose(f);
    std::string report = sim_leds_report();
    // Only delay_on was written, so the off time still shows as 0.
    EXPECT_NE(report.find("LED7:RED=255/blink 100-0"), std::string::npos) << report;
    // The space after the 0 matters: a blinking LED would have "/blink" there.
    EXPECT_NE(report.find("LED1:GREEN:CONLESS1=0 "), std::string::npos) << report;
    EXPECT_EQ(sim_led_names({true, false})[9], "LED1:BLUE:CONLESS1");
}

TEST_F(Peripherals, BeeperKeepsTheRecentTones)
{
    auto beeper = sim_beeper_install();
    EXPECT_EQ(beeper->report(), "none");
    int fd = dev_open(BEEPER_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    // Three tones more than the limit push out the oldest, 1000 to 1002, which leaves 1003 in
    // front.
    for (uint32_t i = 0; i < SimBeeper::TONE_LIMIT + 3; i++) {
        ToneStep t = {1000 + i, 50, 20000};
        ASSERT_EQ(dev_ioctl(fd, BEEPER_IOC_TONE, &t), 0);
    }
    dev_close(fd);
    std::vector<SimTone> tones = beeper->tones();
    ASSERT_EQ(tones.size(), SimBeeper::TONE_LIMIT);
    EXPECT_EQ(tones.front().step.frequency_hz, 1003u);
    // The third field is reported divided by 1000, 20000 as 20; twenty characters end inside the
    // second tone, before its last 0.
    EXPECT_EQ(beeper->report().substr(0, 20), "1003/50/20 1004/50/2");
    dev_unregister(BEEPER_DEVICE);
}

} // namespace
