// BMP images: acceptance of the header (depth, compression, width and height
// limits, magic), placement at the raster position, the important-colours
// inversion, truncated files, and the size queries.
#include "src/bmp.h"

#include "Font-lib/raster.h"
#include "helper_bmp.h"
#include "helpers.h"
#include "sim/screen_picture.h"
#include "sim/simroot.h"

#include <gtest/gtest.h>

namespace {

class BmpImages : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    // Tests keep their raster in r_, so it is freed here even when a failed ASSERT leaves the test
    // early.
    void TearDown() override { raster_delete(r_); }

    // Writes the image under the root; its unrooted path.
    std::string put(const Bmp &b, const std::string &name = "/tmp/image.bmp")
    {
        // Written below the simulated root but returned without that prefix, because the module is
        // given paths as seen from inside the root. EXPECT is used since ASSERT cannot return from
        // a function with a result.
        EXPECT_TRUE(write_file(root_.path() + name, b.bytes()));
        return name;
    }
    // For files that a Bmp cannot describe, such as cut ones. The default name is the same as in
    // put, so a later call replaces the earlier image.
    std::string put_bytes(const std::string &bytes, const std::string &name = "/tmp/image.bmp")
    {
        EXPECT_TRUE(write_file(root_.path() + name, bytes));
        return name;
    }

    SimRoot root_;
    raster_t *r_ = nullptr;
};

// Black (index 0) pixels of the picture: a frame with a mark at the top left.
int framed(int x, int y, int w, int h)
{
    // The single mark beside the top left corner makes the picture asymmetric, so a mirrored or
    // upside-down result cannot pass.
    bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
    bool mark = x == 1 && y == 1;
    return edge || mark ? 0 : 1;
}

TEST_F(BmpImages, BlackPixelsBecomeInkAtThePositionTopRowFirst)
{
    Bmp b;
    b.width = 5;
    b.height = 4;
    b.index = [](int x, int y) { return framed(x, y, 5, 4); };
    r_ = raster_new(10, 7, 1);
    raster_set_xpos(r_, 2);
    raster_set_ypos(r_, 1);
    ASSERT_EQ(bmp_load(r_, put(b).c_str()), 0);
    // The image covers columns 2 to 6 and rows 1 to 4; its mark at 1,1 lands at column 3, row 2.
    EXPECT_EQ(raster_ascii(r_), "..........\n"
                                "..#####...\n"
                                "..##..#...\n"
                                "..#...#...\n"
                                "..#####...\n"
                                "..........\n"
                                "..........\n");
    // Loading leaves the raster position where the caller set it.
    EXPECT_EQ(raster_get_xpos(r_), 2);
    EXPECT_EQ(raster_get_ypos(r_), 1);
}

TEST_F(BmpImages, SixteenSquareAtTenTwentyCoversItsColumnsAndRows)
{
    Bmp b;
    b.width = 16;
    b.height = 16;
    r_ = raster_new(40, 40, 1);
    raster_set_xpos(r_, 10);
    raster_set_ypos(r_, 20);
    ASSERT_EQ(bmp_load(r_, put(b).c_str()), 0);
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++) {
            uint8_t v;
            raster_get_pixel(r_, x, y, &v);
            // Both ends are inclusive: 10 + 16 - 1 = 25 and 20 + 16 - 1 = 35. Every pixel outside
            // must stay clear.
            bool in = x >= 10 && x <= 25 && y >= 20 && y <= 35;
            ASSERT_EQ(v, in ? 1 : 0) << x << "," << y;
        }
}

TEST_F(BmpImages, ImportantColoursDecideTheInversion)
{
    Bmp b;
    b.width = 132;
    b.height = 64;
    r_ = raster_new(132, 64, 1);
    ASSERT_EQ(bmp_load(r_, put(b).c_str()), 0);
    const uint8_t *mem = raster_get_memptr(r_);
    for (int y = 0; y < 64; y++)
        for (int i = 0; i < 17; i++)
            ASSERT_EQ(mem[y * 17 + i], i < 16 ? 0xFF : 0xF0) << y << "," << i;

    // Cleared so that no ink of the first load is left to be mistaken for the second one's. With
    // two important colours the same index 0 pixels give no ink.
    raster_clear(r_);
    b.important = 2;
    ASSERT_EQ(bmp_load(r_, put(b).c_str()), 0);
    for (uint32_t i = 0; i < raster_get_memsize(r_); i++)
        ASSERT_EQ(mem[i], 0) << i;
}

TEST_F(BmpImages, PixelsOutsideTheRasterAreDropped)
{
    Bmp b;
    b.width = 4;
    b.height = 3;
    r_ = raster_new(5, 4, 1);
    raster_set_xpos(r_, 3);
    raster_set_ypos(r_, 2);
    // Clipping is not an error. Of the 4 by 3 image at 3,2 only columns 3 and 4 and rows 2 and 3
    // fit, and the load still returns 0.
    ASSERT_EQ(bmp_load(r_, put(b).c_str()), 0);
    EXPECT_EQ(raster_ascii(r_), ".....\n"
                                ".....\n"
                                "...##\n"
                                "...##\n");
}

// One way to spoil an otherwise acceptable image, with the part of the log message that must name
// the reason.
struct Refusal {
    const char *name;
    std::function<void(Bmp &)> change;
    const char *logged;
};

class Refused : public BmpImages, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, NothingIsDrawnAndTheReasonIsLogged)
{
    Bmp b;
    GetParam().change(b);
    r_ = raster_new(16, 16, 1);
    std::string path = put(b);
    LogCapture log;
    // A refusal returns 1 and must come before any pixel is written, which the loop over the
    // raster's memory checks.
    EXPECT_EQ(bmp_load(r_, path.c_str()), 1);
    EXPECT_NE(log.text().find(GetParam().logged), std::string::npos) << log.text();
    for (uint32_t i = 0; i < raster_get_memsize(r_); i++)
        ASSERT_EQ(raster_get_memptr(r_)[i], 0);
}

// Widths 0 and 1025 share the line length message, while a negative width has its own; 1024 is
// accepted by a test below.
INSTANTIATE_TEST_SUITE_P(
    Bmp, Refused,
    ::testing::Values(
        Refusal{"magic", [](Bmp &b) { b.magic[1] = 'A'; }, "BMP: Invalid file type."},
        Refusal{"depth24", [](Bmp &b) { b.bpp = 24; }, "BMP: File is not 1 bit-per-pixel."},
        Refusal{"width0", [](Bmp &b) { b.width = 0; },
                "BMP Error: image line length longer than temp buffer."},
        Refusal{"width1025", [](Bmp &b) { b.width = 1025; },
                "BMP Error: image line length longer than temp buffer."},
        Refusal{"negative_width", [](Bmp &b) { b.width = -8; },
                "BMP Error: negative image width -8 not accepted."},
        Refusal{"top_down", [](Bmp &b) { b.height = -8; },
                "BMP Error: top-down image (height -8) not accepted."},
        Refusal{"compressed", [](Bmp &b) { b.compression = 1; },
                "BMP Error: compressed image not accepted (compression 1)."}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST_F(BmpImages, WidestAcceptedImageHasRowsOf128Bytes)
{
    Bmp b;
    b.width = 1024;
    b.height = 2;
    // Only the last column has ink, so a row cut short or shifted by a single pixel would show.
    b.index = [](int x, int) { return x == 1023 ? 0 : 1; };
    // 62 bytes of headers and palette (14 + 40 + 2 * 4), then two rows of 1024 / 8 = 128 bytes.
    ASSERT_EQ(b.bytes().size(), 62u + 256u);
    r_ = raster_new(1024, 2, 1);
    ASSERT_EQ(bmp_load(r_, put(b).c_str()), 0);
    EXPECT_EQ(raster_ascii(r_, 1020, 0, 4, 2), "...#\n...#\n");
}

TEST_F(BmpImages, ZeroHeightLoadsNothing)
{
    Bmp b;
    b.height = 0;
    r_ = raster_new(8, 2, 1);
    // An image without rows counts as loaded, unlike one of width 0, which is refused.
    EXPECT_EQ(bmp_load(r_, put(b).c_str()), 0);
    EXPECT_EQ(raster_ascii(r_), "........\n........\n");
}

TEST_F(BmpImages, TruncatedFileKeepsTheRowsAlreadyCopied)
{
    Bmp b;
    b.width = 8;
    b.height = 4;
    std::string bytes = b.bytes();
    // Rows are padded to 4 bytes, so the four take 16. Cutting 6 leaves 10: two whole rows and 2
    // bytes of the third, the read length in the log. Rows are stored bottom first, so the two
    // kept ones are the lowest.
    bytes.resize(bytes.size() - 6); // the last stored row (the top) and a half
    r_ = raster_new(8, 4, 1);
    std::string path = put_bytes(bytes);
    LogCapture log;
    EXPECT_EQ(bmp_load(r_, path.c_str()), 1);
    EXPECT_NE(log.text().find("BMP Error: bad read length: 2"), std::string::npos) << log.text();
    EXPECT_EQ(raster_ascii(r_), "........\n"
                                "........\n"
                                "########\n"
                                "########\n");
}

TEST_F(BmpImages, MissingFileShortHeaderAndBadRaster)
{
    r_ = raster_new(8, 2, 1);
    LogCapture log;
    EXPECT_EQ(bmp_load(r_, "/tmp/none.bmp"), 1);
    EXPECT_NE(log.text().find("--BMP Error: could not open file /tmp/none.bmp - "),
              std::string::npos);
    // Three bytes start with the right magic but are too short for a header, which is reported
    // separately from a file that cannot be opened.
    EXPECT_EQ(bmp_load(r_, put_bytes("BM\x10").c_str()), 1);
    EXPECT_NE(log.text().find("BMP: Invalid bitmap file. Error - "), std::string::npos);
    // The image is good here, so the null raster alone causes the refusal.
    EXPECT_EQ(bmp_load(nullptr, put(Bmp{}).c_str()), 1);
    EXPECT_NE(log.text().find("Error: bad raster structure"), std::string::npos);
}

TEST_F(BmpImages, SizeQueries)
{
    Bmp b;
    b.width = 132;
    b.height = 48;
    std::string path = put(b);
    EXPECT_EQ(get_image_width(path.c_str()), 132);
    EXPECT_EQ(get_image_height(path.c_str()), 48);
    LogCapture log;
    // The queries tell two failures apart: -1 when the file cannot be opened, -2 when its header
    // is incomplete.
    EXPECT_EQ(get_image_width("/tmp/none.bmp"), -1);
    EXPECT_EQ(get_image_height("/tmp/none.bmp"), -1);
    EXPECT_NE(log.text().find("BMP Error: could not open file /tmp/none.bmp. Error - 2"),
              std::string::npos);
    // One byte less than the 14 + 40 = 54 bytes of the two headers.
    std::string shortfile = put_bytes(std::string(53, 'B'), "/tmp/short.bmp");
    EXPECT_EQ(get_image_width(shortfile.c_str()), -2);
    EXPECT_EQ(get_image_height(shortfile.c_str()), -2);
    EXPECT_NE(log.text().find("BMP: Invalid bitmap file. Error - "), std::string::npos);
}

// The host names the image: a name holding a line end cannot write a line of
// its own into the log, whichever opening refuses it.
TEST_F(BmpImages, AHostNameCannotForgeALogLine)
{
    const char *name = "/tmp/none\n12:00:00.000: forged.bmp";
    r_ = raster_new(8, 2, 1);
    LogCapture log;
    EXPECT_EQ(bmp_load(r_, name), 1);
    EXPECT_EQ(get_image_width(name), -1);
    // The raw line end must be gone, and the checks below want it written as a backslash and an n.
    // Their different endings tell the message of bmp_load from that of the size query, so both
    // openings are covered.
    EXPECT_EQ(log.text().find("\n12:00:00.000: forged"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("could not open file /tmp/none\\n12:00:00.000: forged.bmp - "),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("could not open file /tmp/none\\n12:00:00.000: forged.bmp. Error - 2"),
              std::string::npos)
        << log.text();
}

} // namespace
