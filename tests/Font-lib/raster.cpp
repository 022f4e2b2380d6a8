// Rasters: creation limits, pitch and bit layout at every depth, bit-stream
// copies, inversion with clipping, growing downwards, damaged records, and the
// debug picture.
#include "Font-lib/raster.h"

#include "helper_fonts.h"
#include "sim/screen_picture.h"
#include "src/helpers.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace {

// The owner frees the raster even when a failed ASSERT returns early from a test. A refused size
// leaves the pointer empty, which the creation test relies on.
RasterPtr make(uint32_t w, uint32_t h, uint32_t bpp)
{
    return RasterPtr(raster_new(w, h, bpp));
}

// ---- creation ----

struct NewCase {
    uint32_t width, height, bpp;
    bool accepted;
};

class Creation : public ::testing::TestWithParam<NewCase> {};

TEST_P(Creation, LimitsOfSizeAndDepth)
{
    const NewCase &c = GetParam();
    LogCapture log;
    RasterPtr r = make(c.width, c.height, c.bpp);
    EXPECT_EQ(r != nullptr, c.accepted);
    // The message is searched with all three requested numbers in it, so a refusal that reports
    // other values fails too. An accepted size must not log this message at all.
    bool logged = log.text().find("Error: ridiculous size or BPP requested: width " +
                                  std::to_string(c.width) + ", height " +
                                  std::to_string(c.height) + ", BPP " +
                                  std::to_string(c.bpp)) != std::string::npos;
    EXPECT_EQ(logged, !c.accepted);
    if (r) {
        EXPECT_EQ(raster_valid(r.get()), 0);
        EXPECT_EQ(raster_get_xpos(r.get()), 0);
        EXPECT_EQ(raster_get_ypos(r.get()), 0);
    }
}

// Each limit is tried on both sides: width 4096 passes and 4097 fails, height 16384 passes and
// 16385 fails. The largest raster, 4096 by 16384 at 8 bits, takes 67108864 bytes and is accepted,
// and so is an empty one of 0 by 0.
INSTANTIATE_TEST_SUITE_P(Raster, Creation,
                         ::testing::Values(NewCase{4097, 1, 1, false},
                                           NewCase{4096, 1, 1, true},
                                           NewCase{1, 16385, 1, false},
                                           NewCase{1, 16384, 1, true},
                                           NewCase{8, 8, 3, false},
                                           NewCase{8, 8, 0, false},
                                           NewCase{8, 8, 16, false},
                                           NewCase{4096, 16384, 8, true},
                                           NewCase{0, 0, 1, true}));

struct PitchCase {
    uint32_t width, height, bpp;
    int pitch;
    uint32_t mem_size;
};

class Pitch : public ::testing::TestWithParam<PitchCase> {};

// The pitch is width times depth in bits, rounded up to whole bytes, with no padding to a larger
// unit. For 132 pixels at 1 bit that is 16.5, so 17 bytes, and 64 rows give 17 * 64 = 1088.
TEST_P(Pitch, RowsAreRoundedToWholeBytesOnly)
{
    const PitchCase &c = GetParam();
    RasterPtr r = make(c.width, c.height, c.bpp);
    ASSERT_TRUE(r);
    EXPECT_EQ(raster_get_pitch(r.get()), c.pitch);
    EXPECT_EQ(raster_get_memsize(r.get()), c.mem_size);
    EXPECT_EQ(raster_get_bpp(r.get()), int(c.bpp));
    uint16_t w = 0, h = 0;
    // Either output pointer may be null, so width and height are asked for in separate calls. Both
    // variables start at 0 to show that each call filled in its own.
    EXPECT_EQ(raster_get_dimensions(r.get(), &w, nullptr), 0);
    EXPECT_EQ(raster_get_dimensions(r.get(), nullptr, &h), 0);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
}

INSTANTIATE_TEST_SUITE_P(Raster, Pitch,
                         ::testing::Values(PitchCase{132, 64, 1, 17, 1088},
                                           PitchCase{10, 1, 2, 3, 3},
                                           PitchCase{10, 2, 4, 5, 10},
                                           PitchCase{10, 3, 8, 10, 30},
                                           PitchCase{9, 2, 1, 2, 4},
                                           PitchCase{8, 2, 1, 1, 2}));

// ---- pixel layout ----

struct PixelCase {
    uint32_t bpp;
    int32_t x, y;
    uint8_t value;
    size_t byte;        // the one byte of pixel memory that changes
    uint8_t byte_value; // what it becomes
    uint8_t read_back;  // the value masked to the depth
};

class Layout : public ::testing::TestWithParam<PixelCase> {};

// One pixel is set on a blank 10 by 2 raster and the whole memory is then compared, so a write
// that spills into a neighbouring byte is caught as well as a wrong bit position.
TEST_P(Layout, PixelBitsStartAtTheMostSignificantBit)
{
    const PixelCase &c = GetParam();
    RasterPtr r = make(10, 2, c.bpp);
    ASSERT_TRUE(r);
    ASSERT_EQ(raster_set_pixel(r.get(), c.x, c.y, c.value), 0);
    const uint8_t *mem = raster_get_memptr(r.get());
    for (size_t i = 0; i < raster_get_memsize(r.get()); i++)
        EXPECT_EQ(mem[i], i == c.byte ? c.byte_value : 0) << "byte " << i;
    uint8_t v = 0;
    ASSERT_EQ(raster_get_pixel(r.get(), c.x, c.y, &v), 0);
    EXPECT_EQ(v, c.read_back);
}

// For depth 2 at (9, 1) the pitch is 3, so row 1 starts at byte 3. Column 9 starts at bit 18,
// which is byte 2 of the row and 2 bits into it. Value 2 therefore lands in byte 5 as 0x20. Values
// too large for the depth are cut to their low bits: 255 reads back as 1 at depth 1 and as 3 at
// depth 2.
INSTANTIATE_TEST_SUITE_P(Raster, Layout,
                         ::testing::Values(PixelCase{1, 0, 0, 1, 0, 0x80, 1},
                                           PixelCase{1, 9, 0, 1, 1, 0x40, 1},
                                           PixelCase{1, 7, 1, 255, 2, 0x01, 1},
                                           PixelCase{2, 0, 0, 255, 0, 0xC0, 3},
                                           PixelCase{2, 3, 0, 1, 0, 0x01, 1},
                                           PixelCase{2, 9, 1, 2, 5, 0x20, 2},
                                           PixelCase{4, 1, 0, 0xFF, 0, 0x0F, 15},
                                           PixelCase{4, 4, 1, 0x9, 7, 0x90, 9},
                                           PixelCase{8, 2, 0, 0x5A, 2, 0x5A, 0x5A},
                                           PixelCase{8, 9, 1, 0xFF, 19, 0xFF, 0xFF}));

TEST(Raster, PixelsOutsideAreRefusedWithoutALog)
{
    RasterPtr r = make(10, 4, 1);
    LogCapture log;
    uint8_t v;
    // The raster is 10 by 4, so 10 and 4 are the first coordinates past the edges. A row takes 2
    // bytes and has spare bits behind column 9, so the refusal has to come from the width and not
    // from the memory size.
    for (auto [x, y] : {std::pair{10, 0}, {0, 4}, {-1, 0}, {0, -1}, {70000, 0}}) {
        EXPECT_EQ(raster_set_pixel(r.get(), x, y, 1), -1) << x << "," << y;
        EXPECT_EQ(raster_get_pixel(r.get(), x, y, &v), -1) << x << "," << y;
    }
    // A null output pointer is refused even though the pixel itself exists.
    EXPECT_EQ(raster_get_pixel(r.get(), 0, 0, nullptr), -1);
    EXPECT_EQ(raster_ascii(r.get()), "..........\n..........\n..........\n..........\n");
    EXPECT_EQ(log.text(), "");
}

// ---- bit-stream copies ----

TEST(Raster, BitStreamStopsAtTheRowEnd)
{
    RasterPtr r = make(16, 2, 1);
    const uint8_t bits[] = {0xFF, 0xFF, 0xF0};
    // The length counts bits. Only 6 of the 20 fit between column 10 and the edge; the other 14
    // are dropped instead of running on into row 1, and the call still succeeds.
    EXPECT_EQ(raster_set_pixels(r.get(), 10, 0, bits, 20), 0);
    EXPECT_EQ(raster_ascii(r.get()), "..........######\n"
                                     "................\n");
}

TEST(Raster, BitStreamIsNeverRealignedBetweenPixels)
{
    RasterPtr r = make(8, 1, 2);
    // 10 01 11 00 01: pixels 2, 1, 3, 0, 1 from column 1; column 0 untouched.
    const uint8_t bits[] = {0x9C, 0x40};
    // Columns 0 and 6 hold 3 as guards on both sides of the stream. Its 10 bits make 5 pixels at
    // depth 2, which fill columns 1 to 5.
    ASSERT_EQ(raster_set_pixel(r.get(), 0, 0, 3), 0);
    ASSERT_EQ(raster_set_pixel(r.get(), 6, 0, 3), 0);
    EXPECT_EQ(raster_set_pixels(r.get(), 1, 0, bits, 10), 0);
    std::string got;
    for (int x = 0; x < 8; x++) {
        uint8_t v;
        raster_get_pixel(r.get(), x, 0, &v);
        got += char('0' + v);
    }
    EXPECT_EQ(got, "32130130");
}

TEST(Raster, BitStreamOutsideTheRasterWritesNothing)
{
    RasterPtr r = make(8, 2, 1);
    const uint8_t bits[] = {0xFF};
    // Row 2 and column 8 are the first ones outside, and the last call has a length of zero. All
    // three return 0, unlike raster_set_pixel(), which gives -1 for a position outside.
    EXPECT_EQ(raster_set_pixels(r.get(), 0, 2, bits, 8), 0);
    EXPECT_EQ(raster_set_pixels(r.get(), 8, 0, bits, 8), 0);
    EXPECT_EQ(raster_set_pixels(r.get(), 0, 0, bits, 0), 0);
    EXPECT_EQ(raster_ascii(r.get()), "........\n........\n");
}

// ---- inversion ----

TEST(Raster, InvertingTwiceRestoresAndAreasAreClipped)
{
    RasterPtr r = make(6, 4, 1);
    raster_set_pixel(r.get(), 0, 0, 1);
    raster_set_pixel(r.get(), 5, 3, 1);
    const std::string before = raster_ascii(r.get());
    // The 10 by 10 area is cut to columns 3 to 5 and rows 2 to 3. The pixel at (5, 3) was set
    // before, so it is the one that turns off.
    EXPECT_EQ(raster_invert_area(r.get(), 3, 2, 10, 10), 0);
    EXPECT_EQ(raster_ascii(r.get()), "#.....\n"
                                     "......\n"
                                     "...###\n"
                                     "...##.\n");
    EXPECT_EQ(raster_invert_area(r.get(), 3, 2, 10, 10), 0);
    EXPECT_EQ(raster_ascii(r.get()), before);
    // Clipping applies only to the far ends. An area that starts outside, at column 6 or row 4
    // here, is refused and changes nothing.
    EXPECT_EQ(raster_invert_area(r.get(), 6, 0, 1, 1), -1);
    EXPECT_EQ(raster_invert_area(r.get(), 0, 4, 1, 1), -1);
    EXPECT_EQ(raster_ascii(r.get()), before);
}

TEST(Raster, InvertingAnAreaOfHugeSizeReachesTheEdgesInsteadOfWrapping)
{
    // With ends computed in 16 bits, 1 + 0xFFFF wraps to 0 and nothing changes.
    RasterPtr r = make(5, 3, 1);
    EXPECT_EQ(raster_invert_area(r.get(), 1, 1, 0xFFFF, 0xFFFF), 0);
    EXPECT_EQ(raster_ascii(r.get()), ".....\n"
                                     ".####\n"
                                     ".####\n");
    // The same wrap in 32 bits: 2 + 0xFFFFFFFF gives 1, an end before the start. Row 0 must still
    // be inverted from column 2 to the edge.
    EXPECT_EQ(raster_invert_area(r.get(), 2, 0, 0xFFFFFFFFu, 1), 0);
    EXPECT_EQ(raster_ascii(r.get()), "..###\n"
                                     ".####\n"
                                     ".####\n");
}

// At 4 bits the complement is taken within the depth: 5 becomes 15 - 5 = 10, and an untouched 0
// becomes 15.
TEST(Raster, InvertAtDeeperDepthsComplementsTheValue)
{
    RasterPtr r = make(2, 1, 4);
    raster_set_pixel(r.get(), 0, 0, 5);
    ASSERT_EQ(raster_invert(r.get()), 0);
    uint8_t a, b;
    raster_get_pixel(r.get(), 0, 0, &a);
    raster_get_pixel(r.get(), 1, 0, &b);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 15);
}

// ---- growing downwards ----

TEST(Raster, ExtendGrowsBelowThePositionAndZeroesTheNewRows)
{
    // A plain pointer is used because raster_extend() takes its address and may put another raster
    // there. The test therefore has to delete the raster itself.
    raster_t *r = raster_new(132, 64, 1);
    ASSERT_NE(r, nullptr);
    // The old rows are filled with ones so that the comparison below can tell kept rows from new
    // ones, which must be zero.
    memset(raster_get_memptr(r), 0xFF, raster_get_memsize(r));
    raster_set_ypos(r, 60);
    // The rows are counted from the position, not from the bottom: 60 + 40 gives a height of 100,
    // not 64 + 40. Memory grows from 17 * 64 = 1088 to 17 * 100 = 1700 bytes.
    ASSERT_EQ(raster_extend(&r, 40), 0);
    ASSERT_EQ(raster_valid(r), 0);
    EXPECT_EQ(raster_get_height(r), 100);
    EXPECT_EQ(raster_get_memsize(r), 1700u);
    const uint8_t *mem = raster_get_memptr(r);
    for (uint32_t i = 0; i < 1700; i++)
        ASSERT_EQ(mem[i], i < 1088 ? 0xFF : 0x00) << i;

    // 10 + 20 = 30 rows already fit in 100, so neither the pointer nor the height changes.
    // Extending does not shrink a raster.
    raster_set_ypos(r, 10);
    raster_t *same = r;
    ASSERT_EQ(raster_extend(&r, 20), 0);
    EXPECT_EQ(r, same);
    EXPECT_EQ(raster_get_height(r), 100);
    raster_delete(r);
}

struct ExtendCase {
    int32_t ypos;
    uint32_t rows;
    int result;
    const char *logged;
};

class Extend : public ::testing::TestWithParam<ExtendCase> {};

TEST_P(Extend, RefusalsLeaveTheRasterAsItWas)
{
    const ExtendCase &c = GetParam();
    raster_t *r = raster_new(8, 64, 1);
    raster_t *before = r;
    // The position may lie far below the 64 rows, since setting it does not look at the height.
    // The height limit is therefore checked when extending: 16000 + 385 = 16385 is one row too
    // many.
    raster_set_ypos(r, c.ypos);
    LogCapture log;
    EXPECT_EQ(raster_extend(&r, c.rows), c.result);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    // On refusal the caller's pointer must still name the old raster, with its height unchanged,
    // so that it can go on being used and deleted.
    EXPECT_EQ(r, before);
    EXPECT_EQ(raster_get_height(r), 64);
    raster_delete(r);
}

// The last case wraps to a wanted height of 1 when computed in 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Raster, Extend,
    ::testing::Values(
        ExtendCase{0, 16385, -2, "Error: ridiculous value for rows: 16385"},
        ExtendCase{16000, 385, -3, "Error: requested row addition breaks max height: 16385"},
        ExtendCase{65535, 2, -3, "Error: requested row addition breaks max height: 65537"}));

TEST(Raster, ExtendWithinTheMemoryOnlyRaisesTheHeight)
{
    raster_t *r = raster_new(8, 10, 1);
    raster_set_ypos(r, 10);
    // One byte per row and 10 + 6 rows bring the memory to 16 bytes, the amount that the later
    // part of the test counts on.
    ASSERT_EQ(raster_extend(&r, 6), 0);
    ASSERT_EQ(raster_get_height(r), 16);
    raster_set_ypos(r, 0);
    // A raster that shrank keeps its memory: a later extension reuses it.
    r->height = 4;
    raster_t *same = r;
    // The 12 rows wanted need 12 of the 16 bytes held, so the raster stays where it is. A record
    // whose memory is larger than its height needs still counts as valid.
    ASSERT_EQ(raster_extend(&r, 12), 0);
    EXPECT_EQ(r, same);
    EXPECT_EQ(raster_get_height(r), 12);
    EXPECT_EQ(raster_get_memsize(r), 16u);
    raster_delete(r);
}

// ---- damaged records ----

struct Damage {
    const char *name;
    std::function<void(raster_t *)> apply;
};

class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, EveryOperationRefusesTheRecord)
{
    raster_t *r = raster_new(16, 4, 1);
    // The intact record is kept because a damaged one is refused by raster_delete() too. It is
    // copied back at the end so that the memory can be freed.
    raster_t saved = *r;
    GetParam().apply(r);
    LogCapture log;
    uint8_t v;
    uint16_t w;
    EXPECT_EQ(raster_valid(r), -1);
    EXPECT_EQ(raster_clear(r), -1);
    EXPECT_EQ(raster_get_dimensions(r, &w, &w), -1);
    EXPECT_EQ(raster_get_width(r), -1);
    EXPECT_EQ(raster_get_height(r), -1);
    EXPECT_EQ(raster_get_bpp(r), -1);
    EXPECT_EQ(raster_get_pitch(r), -1);
    EXPECT_EQ(raster_get_xpos(r), -1);
    EXPECT_EQ(raster_get_ypos(r), -1);
    EXPECT_EQ(raster_get_memptr(r), nullptr);
    // The size is unsigned, so its failure value is all ones where the signed getters give -1. The
    // memory pointer fails as null.
    EXPECT_EQ(raster_get_memsize(r), 0xFFFFFFFFu);
    EXPECT_EQ(raster_set_xpos(r, 1), -1);
    EXPECT_EQ(raster_set_ypos(r, 1), -1);
    EXPECT_EQ(raster_get_pixel(r, 0, 0, &v), -1);
    EXPECT_EQ(raster_set_pixel(r, 0, 0, 1), -1);
    EXPECT_EQ(raster_set_pixels(r, 0, 0, &v, 1), -1);
    EXPECT_EQ(raster_invert_area(r, 0, 0, 1, 1), -1);
    EXPECT_EQ(raster_invert(r), -1);
    EXPECT_EQ(raster_extend(&r, 1), -1);
    EXPECT_EQ(raster_debug(r), -1);
    EXPECT_EQ(raster_delete(r), -1);
    // The occurrences are counted to pin one message per refusing call. An operation that logged
    // twice, say by going through another checked one, would break the total.
    std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find("Error: bad raster_t structure given"); at != std::string::npos;
         at = text.find("Error: bad raster_t structure given", at + 1))
        n++;
    EXPECT_EQ(n, 18u); // all but valid, get_pixel and set_pixel
    *r = saved;
    raster_delete(r);
}

// Each case spoils one field and leaves the rest alone. Width 17 is within the limits but needs 3
// bytes a row, which no longer matches a record made for 16 pixels. The memory size of 7 is one
// less than the 2 * 4 = 8 bytes the rows take.
INSTANTIATE_TEST_SUITE_P(
    Raster, Damaged,
    ::testing::Values(
        Damage{"magic", [](raster_t *r) { r->magic ^= 1; }},
        Damage{"pmem", [](raster_t *r) { r->pMem += 1; }},
        Damage{"bpp", [](raster_t *r) { r->bpp = 3; }},
        Damage{"width", [](raster_t *r) { r->width = 4097; }},
        Damage{"pitch", [](raster_t *r) { r->width = 17; }},
        Damage{"height", [](raster_t *r) { r->height = 16385; }},
        Damage{"memsize", [](raster_t *r) { r->memSize = 7; }}),
    [](const ::testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

TEST(Raster, NullIsRefused)
{
    LogCapture log;
    EXPECT_EQ(raster_valid(nullptr), -1);
    EXPECT_EQ(raster_get_width(nullptr), -1);
    EXPECT_EQ(raster_set_xpos(nullptr, 1), -1);
    // This passes a null address, not the address of a null raster pointer.
    EXPECT_EQ(raster_extend(nullptr, 1), -1);
    EXPECT_NE(log.text().find("Error: bad raster_t structure given"), std::string::npos);
}

// ---- positions, clearing, debug picture ----

TEST(Raster, PositionsAreHeldAtTheEndsOfTheirRange)
{
    // Positions outside 0 to 65535 are moved to the nearer end and the call still succeeds: 70000
    // becomes 65535 and -5 becomes 0. The raster's own size plays no part, so row 300 is kept on a
    // raster 8 rows high.
    RasterPtr r = make(8, 8, 1);
    EXPECT_EQ(raster_set_xpos(r.get(), 70000), 0);
    EXPECT_EQ(raster_get_xpos(r.get()), 0xFFFF);
    EXPECT_EQ(raster_set_ypos(r.get(), -5), 0);
    EXPECT_EQ(raster_get_ypos(r.get()), 0);
    EXPECT_EQ(raster_set_ypos(r.get(), 300), 0);
    EXPECT_EQ(raster_get_ypos(r.get()), 300);
}

TEST(Raster, ClearKeepsThePosition)
{
    RasterPtr r = make(8, 2, 1);
    raster_set_xpos(r.get(), 3);
    // Inverting the blank raster fills it with ink, so that the clear has something to remove.
    raster_invert(r.get());
    EXPECT_EQ(raster_clear(r.get()), 0);
    EXPECT_EQ(raster_ascii(r.get()), "........\n........\n");
    EXPECT_EQ(raster_get_xpos(r.get()), 3);
}

TEST(Raster, DebugPictureShowsRulersAndValues)
{
    RasterPtr r = make(12, 2, 4);
    raster_set_pixel(r.get(), 0, 0, 15);
    raster_set_pixel(r.get(), 11, 1, 9);
    raster_set_pixel(r.get(), 5, 1, 1);
    LogCapture log;
    ASSERT_EQ(raster_debug(r.get()), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("Raster debug:\n"), std::string::npos);
    EXPECT_NE(text.find("  - bpp: 4\n  - pitch: 6\n  - width: 12\n  - height: 2\n"),
              std::string::npos);
    EXPECT_NE(text.find("  - memSize: 12\n"), std::string::npos);
    // The three ruler lines are read downwards: the last column shows 0, 1, 1 for column 11.
    // Values are printed as one hexadecimal digit, so 15 appears as F, and zero as a dot.
    EXPECT_NE(text.find("   |000000000000|\n"
                        "   |000000000011|\n"
                        "   |012345678901|\n"
                        "   |============|\n"
                        "000|F...........|\n"
                        "001|.....1.....9|\n"),
              std::string::npos)
        << text;
}

// At depth 1 a set pixel is drawn as a hash and not as the digit 1 that deeper rasters show.
TEST(Raster, DebugPictureOfOneBitShowsInkAsHash)
{
    RasterPtr r = make(3, 1, 1);
    raster_set_pixel(r.get(), 1, 0, 1);
    LogCapture log;
    raster_debug(r.get());
    EXPECT_NE(log.text().find("000|.#.|\n"), std::string::npos);
}

} // namespace
