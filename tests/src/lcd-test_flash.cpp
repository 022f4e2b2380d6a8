// Screen images in the flash partition "screens": slot offsets by screen type,
// the erase range, programming a slot against the simulated MTD device (the
// partition differs only inside the slot, also when writes fail part-way),
// and the failure of every step.
#include "src/lcd-test.h"

#include "Font-lib/raster.h"
#include "helper_bmp.h"
#include "helper_display.h"
#include "helpers.h"
#include "platform/display_dev.h"
#include "sim/sim_flash.h"
#include "sim/sim_framebuffer.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/bmp.h"

#include <cerrno>
#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Fixture with a simulated display and flash partition. before_ holds the partition as it was at
// the start, and every check of the contents is made against it.
class FlashImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        display_state_reset();
        Environment.display_present = 1;
        fb_ = sim_framebuffer_install();
        flash_ = sim_flash_install();
        // A partition full of other screens: no byte is erased.
        std::vector<uint8_t> old(0x40000);
        for (size_t i = 0; i < old.size(); i++)
            old[i] = uint8_t(i * 7 + i / 251);
        flash_->set_contents(old);
        before_ = flash_->contents();
    }
    void TearDown() override
    {
        dev_unregister(FRAMEBUFFER_DEVICE);
        dev_unregister("/dev/mtd3");
    }

    // Sets the display's size and reads it, as start-up does.
    void screen(int width, int height)
    {
        // The environment is read from the device, so the size must be in place first. The helpers
        // below take their sizes from the Environment and so need this call before them.
        fb_->set_geometry(width, height);
        init_display_environment();
    }

    // A full-screen image of the current size, ink on its edges and
    // diagonal, so that the first and the last row both carry ink.
    std::string put_image()
    {
        Bmp b;
        b.width = Environment.screen_width;
        b.height = Environment.screen_height;
        // The size is captured by value, so the function does not depend on b staying where it is.
        b.index = [w = b.width, h = b.height](int x, int y) {
            return x == 0 || y == 0 || x == w - 1 || y == h - 1 || x == y ? 0 : 1;
        };
        EXPECT_TRUE(write_file(root_.path() + "/tmp/screen.bmp", b.bytes()));
        return "/tmp/screen.bmp";
    }

    // The image's bytes in the frame layout.
    std::vector<uint8_t> frame_of(const std::string &path)
    {
        // Loads the image with bmp_load into a raster of the screen's size. The tests therefore
        // check where the bytes land in the partition, not how a BMP is decoded.
        raster_t *r = raster_new(uint32_t(Environment.screen_width),
                                 uint32_t(Environment.screen_height), 1);
        EXPECT_EQ(bmp_load(r, path.c_str()), 0);
        // Copied out before raster_delete, as the pixels belong to the raster.
        std::vector<uint8_t> out(r->pMem, r->pMem + r->memSize);
        raster_delete(r);
        return out;
    }

    // The partition as it must be after slot was programmed with image.
    std::vector<uint8_t> expected(const std::string &image, int slot)
    {
        std::vector<uint8_t> want = before_;
        std::vector<uint8_t> bytes = frame_of(image);
        FlashSlot s = flash_slot(Environment.screen_type, slot);
        // A slot of another size than the frame would make the copy below spill into the next slot
        // or leave old bytes in this one.
        EXPECT_EQ(s.size, bytes.size());
        // On a 132 x 64 screen slot 4 starts at 4 * 1088, so bytes 4352 to 5439 are replaced and
        // all others stay as in before_.
        std::copy(bytes.begin(), bytes.end(), want.begin() + s.offset);
        return want;
    }

    bool copy_exists() { return access((root_.path() + FLASH_SYNC_COPY).c_str(), F_OK) == 0; }

    SimRoot root_;
    std::shared_ptr<SimFramebuffer> fb_;
    std::shared_ptr<SimFlash> flash_;
    std::vector<uint8_t> before_;
};

// ---- slots and the erase range ----

struct SlotCase {
    int width, height, slot;
    // The offset is a base for the screen type plus slot times size: for 132 x 48, slot 2, that is
    // 40960 + 2 * 816 = 42592.
    uint32_t offset, size;
};

class Slots : public FlashImages, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(Slots, OffsetByScreenTypeAndSlot)
{
    const SlotCase &c = GetParam();
    screen(c.width, c.height);
    // The size follows the screen set above, not the type alone: type 0 gives 1088 bytes for 132 x
    // 64 but 9600 for 240 x 320.
    FlashSlot s = flash_slot(Environment.screen_type, c.slot);
    EXPECT_EQ(s.offset, c.offset);
    EXPECT_EQ(s.size, c.size);
}

// An image is one frame in the frame raster's row layout: 132-pixel rows take
// 17 bytes, so no row is cut off.
INSTANTIATE_TEST_SUITE_P(Table, Slots,
                         ::testing::Values(SlotCase{132, 64, 0, 0, 1088},
                                           SlotCase{132, 64, 3, 3264, 1088},
                                           SlotCase{132, 48, 2, 40960 + 1632, 816},
                                           SlotCase{128, 64, 2, 71680 + 2048, 1024},
                                           SlotCase{256, 128, 1, 104448 + 4096, 4096},
                                           SlotCase{240, 320, 1, 9600, 9600}));

struct EraseCase {
    uint32_t slot_end, write_size, erase_size, end;
};

class EraseEnd : public ::testing::TestWithParam<EraseCase> {};

TEST_P(EraseEnd, TheWriteUnitHoldingTheSlotsEndRoundedToTheEraseSize)
{
    const EraseCase &c = GetParam();
    EXPECT_EQ(flash_erase_end(c.slot_end, c.write_size, c.erase_size), c.end);
}

// 44128 lies in the 2048-byte unit ending at 45056, which a 65536 erase size rounds up to 65536.
// An end exactly on a unit's edge counts as inside the next unit, so 45056 gives 47104 and 65536
// gives 131072.
INSTANTIATE_TEST_SUITE_P(Table, EraseEnd,
                         ::testing::Values(EraseCase{44128, 2048, 2048, 45056},
                                           EraseCase{44128, 2048, 65536, 65536},
                                           EraseCase{45055, 2048, 2048, 45056},
                                           EraseCase{45056, 2048, 2048, 47104},
                                           EraseCase{1088, 2048, 65536, 65536},
                                           EraseCase{65536, 2048, 65536, 131072}));

// ---- programming ----

class Programming : public FlashImages, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(Programming, OnlyTheSlotChanges)
{
    const SlotCase &c = GetParam();
    screen(c.width, c.height);
    const std::string image = put_image();
    LogCapture log;
    ASSERT_EQ(flash_write_image(image.c_str(), c.slot), 0) << log.text();
    EXPECT_EQ(flash_->contents(), expected(image, c.slot));
    // Shows that no write went to bytes that had not been erased first, something the final
    // contents alone would not reveal.
    EXPECT_EQ(flash_->writes_over_data(), 0);
    EXPECT_EQ(flash_->open_descriptors(), 0);
    EXPECT_EQ(fb_->open_descriptors(), 0);
    EXPECT_FALSE(copy_exists());
    // One erase block is enough for each case, also where the slot is in the second block: 256 x
    // 128, slot 1 runs from 108544 to 112640, so the erase starts at 65536 and not at 0.
    EXPECT_NE(log.text().find(" Erased - 65536 bytes\n"), std::string::npos);
}

// The offset and size columns play no part in this test, because expected() gets both from
// flash_slot.
INSTANTIATE_TEST_SUITE_P(Table, Programming,
                         ::testing::Values(SlotCase{132, 64, 0, 0, 1088},
                                           SlotCase{132, 64, 30, 0, 1088},
                                           SlotCase{132, 48, 2, 0, 816},
                                           SlotCase{128, 64, 1, 0, 1024},
                                           SlotCase{256, 128, 1, 0, 4096}));

TEST_F(FlashImages, SlotAcrossTwoEraseBlocksRewritesBoth)
{
    screen(256, 128);
    const std::string image = put_image();
    // Slot 6 of type 3 runs from 129024 to 133120, across the erase block
    // edge at 131072.
    LogCapture log;
    ASSERT_EQ(flash_write_image(image.c_str(), 6), 0);
    EXPECT_EQ(flash_->contents(), expected(image, 6));
    // Both blocks, 65536 to 196608, are erased and have to be written back, so their other slots
    // are at stake as well.
    EXPECT_NE(log.text().find(" Erased - 131072 bytes\n"), std::string::npos);
}

TEST_F(FlashImages, AWriteThatFailsOnceIsWrittenAgain)
{
    screen(132, 64);
    const std::string image = put_image();
    // One write fails and the next try succeeds. The 10240 in the message is a byte position, 5 *
    // 2048, and not a count of writes.
    flash_->fail_writes(5, 1, EIO);
    LogCapture log;
    EXPECT_EQ(flash_write_image(image.c_str(), 4), 0);
    EXPECT_EQ(flash_->contents(), expected(image, 4));
    EXPECT_NE(log.text().find(" Write failed for 10240 th write. Error - Input/output error\n"),
              std::string::npos);
    EXPECT_FALSE(copy_exists());
}

TEST_F(FlashImages, AWriteBackThatKeepsFailingKeepsTheCopy)
{
    screen(132, 64);
    const std::string image = put_image();
    // The count of -1 keeps the writes failing, so trying again does not help and the call has to
    // give up.
    flash_->fail_writes(3, -1, EIO);
    LogCapture log;
    EXPECT_EQ(flash_write_image(image.c_str(), 4), 1);
    // The partition's only other copy of the erased blocks survives, with the
    // new screen in its place.
    ASSERT_TRUE(copy_exists());
    std::vector<uint8_t> want = expected(image, 4);
    // expected() describes the whole partition, but the copy covers the erased range alone. For
    // slot 4 that is the first 65536 bytes.
    want.resize(65536);
    std::string copy = read_file(root_.path() + FLASH_SYNC_COPY);
    EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.end()), want);
    EXPECT_NE(log.text().find(" Screen 4 not programmed; the partition's previous contents with "
                              "the new screen are kept in /tmp/.tavix_screens\n"),
              std::string::npos);
    EXPECT_EQ(flash_->open_descriptors(), 0);
}

TEST_F(FlashImages, ProgrammingLeavesTheFlashEffectStopped)
{
    screen(132, 64);
    ASSERT_EQ(print_string("x"), 0);
    LcdFlashParams p{100, 100, 0, 0, 0, 0, 0};
    lcd_update_init(&p);
    // Inverts the screen directly, without waiting for a tick, so there is an inverted area to
    // restore when programming starts.
    lcd_flash(); // inverted
    int frames = fb_->frames();
    EXPECT_EQ(flash_write_image(put_image().c_str(), 0), 0);
    EXPECT_EQ(fb_->frames(), frames + 1); // the area restored, nothing else drawn
    // 150 ms falls in the inverted half of the 200 ms period, so an effect still running would
    // draw a frame here.
    lcd_update_check(150);
    EXPECT_EQ(fb_->frames(), frames + 1);
}

// ---- failures ----

struct FlashFailure {
    const char *name;
    // Run after the screen has been read and the image written, just before the call under test.
    std::function<void(FlashImages &, SimFramebuffer &, SimFlash &, const std::string &root)>
        arrange;
    int slot;
    const char *logged;
    // Whether something still exists at the copy's path afterwards.
    bool copy_kept;
};

class Failures : public FlashImages, public ::testing::WithParamInterface<FlashFailure> {};

TEST_P(Failures, RefuseAndLeaveThePartitionAsItWas)
{
    const FlashFailure &c = GetParam();
    screen(132, 64);
    std::string image = put_image();
    // Must come after screen() and put_image(): an open failure armed earlier would already spoil
    // the reading of the display's size.
    c.arrange(*this, *fb_, *flash_, root_.path());
    if (std::string(c.name) == "BadImage")
        image = "/tmp/missing.bmp";
    LogCapture log;
    EXPECT_EQ(flash_write_image(image.c_str(), c.slot), 1);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    // Holds for the failed erase too, since every case in the table stops before any byte of the
    // partition changes.
    EXPECT_EQ(flash_->contents(), before_);
    EXPECT_EQ(copy_exists(), c.copy_kept);
    EXPECT_EQ(flash_->open_descriptors(), 0);
    EXPECT_EQ(fb_->open_descriptors(), 0);
}

// For the cases where the failure comes from the image path or the slot number and the devices
// need no change.
void nothing(FlashImages &, SimFramebuffer &, SimFlash &, const std::string &) {}

// The copy is made after the partition is read and before it is erased. Failures up to the read
// therefore leave none behind, while a failed erase keeps it.
INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FlashFailure{"Display",
                     [](FlashImages &, SimFramebuffer &f, SimFlash &, const std::string &) {
                         f.fail_open(ENODEV);
                     },
                     0, " could not open frame buffer device. Error - 19\n", false},
        FlashFailure{"BadImage", nothing, 0, "--BMP Error: could not open file", false},
        FlashFailure{"NoPartitionList",
                     [](FlashImages &, SimFramebuffer &, SimFlash &, const std::string &r) {
                         unlink((r + MTD_LIST).c_str());
                     },
                     0, " No flash partition \"screens\" in /proc/mtd\n", false},
        FlashFailure{"NoScreensPartition",
                     [](FlashImages &, SimFramebuffer &, SimFlash &, const std::string &r) {
                         // The list is there and well formed but names another partition, which
                         // has to give the same message as a missing list.
                         write_file(r + MTD_LIST, "dev:    size   erasesize  name\n"
                                                  "mtd0: 00020000 00010000 \"kernel\"\n");
                     },
                     0, " No flash partition \"screens\" in /proc/mtd\n", false},
        FlashFailure{"DeviceOpen",
                     [](FlashImages &, SimFramebuffer &, SimFlash &m, const std::string &) {
                         m.fail_open(EACCES);
                     },
                     0, " Device open failed. Error - Permission denied\n", false},
        FlashFailure{"Geometry",
                     [](FlashImages &, SimFramebuffer &, SimFlash &m, const std::string &) {
                         m.fail_request(MEMGETINFO, EIO);
                     },
                     0, " Device IOCTL failed. Error - Input/output error\n", false},
        FlashFailure{"Read",
                     [](FlashImages &, SimFramebuffer &, SimFlash &m, const std::string &) {
                         m.fail_read(EIO);
                     },
                     0, " Read from device failed. Error - Input/output error\n", false},
        FlashFailure{"CopyNotCreated",
                     [](FlashImages &, SimFramebuffer &, SimFlash &, const std::string &r) {
                         // A folder at the copy's path makes creating the file fail. It also
                         // satisfies the existence check, hence the true below.
                         mkdir((r + FLASH_SYNC_COPY).c_str(), 0755);
                     },
                     0, " Could not create buffer to sync new contents with existing contents\n",
                     true /* the folder in its place stays */},
        FlashFailure{"Erase",
                     [](FlashImages &, SimFramebuffer &, SimFlash &m, const std::string &) {
                         m.fail_request(MEMERASE, EIO);
                     },
                     0, " Erasing device failed. Error - Input/output error\n", true},
        FlashFailure{"SlotBeyondThePartition", nothing, 240,
                     " Screen 240 does not fit the partition /dev/mtd3\n", false},
        FlashFailure{"NegativeSlot", nothing, -1,
                     " Screen -1 does not fit the partition /dev/mtd3\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashImages, LastSlotThatFitsIsProgrammed)
{
    screen(132, 64);
    // 240 slots of 1088 bytes end at 261120, inside the 262144-byte partition;
    // the next one would not fit.
    const std::string image = put_image();
    // The slot's end at 261120 lies in the write unit ending at 262144, which is also an erase
    // block edge, so the erase stops exactly at the partition's end. Slot 240 would end at 262208.
    ASSERT_EQ(flash_write_image(image.c_str(), 239), 0);
    EXPECT_EQ(flash_->contents(), expected(image, 239));
}

} // namespace
