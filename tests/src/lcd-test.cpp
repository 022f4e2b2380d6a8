// The framebuffer display against the simulated /dev/fb0: geometry and screen
// types, whole-screen frames of texts and images (ASCII goldens), failures of
// every device call, backlight and contrast, the flash effect's timeline, the
// display lock, and the screen as a picture.
#include "src/lcd-test.h"

#include "Font-lib/raster.h"
#include "core/timestamp.h"
#include "helper_bmp.h"
#include "helper_fake_clock.h"
#include "helper_display.h"
#include "helpers.h"
#include "platform/display_dev.h"
#include "sim/screen_picture.h"
#include "sim/sim_framebuffer.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/console.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <png.h>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Microseconds on the fake clock at the start of each flash test. A tick at 2999 ms therefore sets
// the clock to 1002999000.
constexpr int64_t kStartUs = 1000000000;

// Base fixture: each test gets its own root folder, reset display state and a registered simulated
// framebuffer. Parameterised suites add WithParamInterface to it, because TestWithParam would
// bring in a second Test base.
class Display : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        display_state_reset();
        fb_ = sim_framebuffer_install();
        Environment.display_present = 1;
        Environment.display_backlight = 1;
        character_encoding = 1;
    }
    // Flash inherits this unchanged, so the fake clock it installs is dropped here along with the
    // device registration.
    void TearDown() override
    {
        timestamp_set_clock(nullptr);
        dev_unregister(FRAMEBUFFER_DEVICE);
    }

    // Writes a BMP under the root; its unrooted path.
    std::string put(const Bmp &b, const std::string &name = "/tmp/image.bmp")
    {
        // The file goes under the simulated root, but callers get the plain name, since the
        // drawing functions are given unrooted paths. EXPECT is used because ASSERT cannot appear
        // in a function that returns a value.
        EXPECT_TRUE(write_file(root_.path() + name, b.bytes()));
        return name;
    }
    // The top-left area of the last frame as an ASCII picture.
    std::string area(int width, int height)
    {
        // The width must not exceed the screen's: substr would otherwise run over the newline into
        // the next row.
        std::string all = fb_->ascii(), out;
        size_t row = 0, start = 0;
        // Stops early when the picture has fewer rows than asked for. Each row must end in a
        // newline, because the next row is taken to start one character after it.
        while (row < size_t(height) && start < all.size()) {
            size_t end = all.find('\n', start);
            out += all.substr(start, size_t(width)) + "\n";
            start = end + 1;
            row++;
        }
        return out;
    }
    // Rows of the last frame that hold ink.
    std::pair<int, int> ink_rows()
    {
        std::string all = fb_->ascii();
        // Stays -1, -1 when no row holds ink, which is how the tests recognise a blank screen.
        // Otherwise first is set once and last moves on with every inked row, so "Hi" gives 2 and
        // 10.
        int first = -1, last = -1, row = 0;
        for (size_t start = 0; start < all.size(); row++) {
            size_t end = all.find('\n', start);
            if (all.substr(start, end - start).find('#') != std::string::npos) {
                if (first < 0)
                    first = row;
                last = row;
            }
            start = end + 1;
        }
        return {first, last};
    }

    // Declared before fb_, so it is destroyed after it and the root outlasts this fixture's hold
    // on the framebuffer.
    SimRoot root_;
    std::shared_ptr<SimFramebuffer> fb_;
};

// A 12 x 6 image: a frame of ink with a white inside and one ink dot.
Bmp framed_image()
{
    Bmp b;
    b.width = 12;
    b.height = 6;
    // Palette index 0 comes out as ink and 1 as white. The conditional binds last, so the edge and
    // the dot at 3, 2 both give 0.
    b.index = [](int x, int y) {
        bool edge = x == 0 || y == 0 || x == 11 || y == 5;
        return edge || (x == 3 && y == 2) ? 0 : 1;
    };
    return b;
}

// Four columns and one row wider than the image, so stray ink just outside its right or bottom
// edge fails the comparison too.
const char kFramedGolden[] =
    "############....\n"
    "#..........#....\n"
    "#..#.......#....\n"
    "#..........#....\n"
    "#..........#....\n"
    "############....\n"
    "................\n";

// ---- geometry ----

struct GeometryCase {
    int width, height;
    int type;
};

class Geometry : public Display, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(Geometry, SizeGivesTheScreenTypeAndTheEnvironment)
{
    const GeometryCase &c = GetParam();
    // The size has to be set before init_display_environment, which reads it from the device and
    // fills in the Environment fields checked below.
    fb_->set_geometry(c.width, c.height);
    init_display_environment();
    EXPECT_EQ(get_screen_res(), c.type);
    EXPECT_EQ(Environment.screen_type, c.type);
    EXPECT_EQ(Environment.screen_width, c.width);
    EXPECT_EQ(Environment.screen_height, c.height);
    EXPECT_EQ(fb_->open_descriptors(), 0);
}

// Both dimensions must match for types 1 to 3. 256 x 64 has the width of type 3 and the height of
// type 2, yet falls back to type 0, while its real width and height are still stored.
INSTANTIATE_TEST_SUITE_P(Table, Geometry,
                         ::testing::Values(GeometryCase{132, 64, 0}, GeometryCase{132, 48, 1},
                                           GeometryCase{128, 64, 2}, GeometryCase{256, 128, 3},
                                           GeometryCase{240, 320, 0}, GeometryCase{128, 48, 0},
                                           GeometryCase{132, 65, 0}, GeometryCase{256, 64, 0}));

TEST_F(Display, EnvironmentKeepsItsDefaultsWithoutADisplayOrADevice)
{
    // The device offers 128 x 64, which would be type 2, and the type is preset to 3. The expected
    // 0, 132 and 64 can then come neither from the device nor from a field left as it was.
    fb_->set_geometry(128, 64);
    Environment.screen_type = 3;
    Environment.display_present = 0;
    LogCapture log;
    init_display_environment();
    EXPECT_EQ(Environment.screen_type, 0);
    EXPECT_EQ(Environment.screen_width, 132);
    EXPECT_EQ(Environment.screen_height, 64);
    EXPECT_EQ(fb_->opens(), 0);
    EXPECT_NE(log.text().find("VQX: Attempt to initialise the display environment without a "
                              "display.\n"),
              std::string::npos);

    Environment.display_present = 1;
    // The display is present this time but its device cannot be opened. ENOENT is the 2 in the
    // expected message.
    fb_->fail_open(ENOENT);
    init_display_environment();
    EXPECT_EQ(Environment.screen_type, 0);
    EXPECT_EQ(Environment.screen_width, 132);
    EXPECT_NE(log.text().find("VQX: Could not open frame buffer device. Error - 2\n"),
              std::string::npos);
}

// ---- frames ----

TEST_F(Display, TextIsOneWholeFrameAtOffsetZero)
{
    LogCapture log;
    ASSERT_EQ(print_string("Hi"), 0);
    EXPECT_EQ(fb_->frames(), 1);
    // A row of 132 one-bit pixels needs 16.5 bytes and takes 17, so 64 rows make 1088 bytes.
    EXPECT_EQ(fb_->frame().size(), 17u * 64u);
    EXPECT_EQ(area(14, 12),
              "..............\n"
              "..............\n"
              "#...#.........\n"
              "#...#...#.....\n"
              "#...#.........\n"
              "#...#..##.....\n"
              "#####...#.....\n"
              "#...#...#.....\n"
              "#...#...#.....\n"
              "#...#...#.....\n"
              "#...#..###....\n"
              "..............\n");
    EXPECT_EQ(ink_rows(), std::make_pair(2, 10));
    EXPECT_NE(log.text().find("Display 2 bytes (Hi)\n\n"), std::string::npos);
    EXPECT_EQ(fb_->open_descriptors(), 0);
}

TEST_F(Display, EveryDrawingStartsFromABlankScreen)
{
    // Ink is put on the screen first. Without it, the blank frame expected below would prove
    // nothing about clearing.
    ASSERT_EQ(show_image(put(framed_image()).c_str()), 0);
    EXPECT_EQ(area(16, 7), kFramedGolden);
    LogCapture log;
    // An unclosed control block fails to render: the screen is still cleared
    // and written.
    EXPECT_EQ(print_string("\x02" "centre"), 0);
    // The second frame shows that a rendering failure does not stop the write, in keeping with the
    // 0 returned.
    EXPECT_EQ(fb_->frames(), 2);
    EXPECT_EQ(ink_rows(), std::make_pair(-1, -1));
    EXPECT_NE(log.text().find("print_string: Error, failed to render string correctly.\n"),
              std::string::npos);
}

TEST_F(Display, TextsAreLoggedOnlyWhileLogdisplaysIsSet)
{
    // This flag is a global that outlives the test, so it is put back to 1 at the end. The checks
    // in between use EXPECT, which lets the test go on to that line even when one fails.
    logdisplays = 0;
    LogCapture log;
    EXPECT_EQ(print_string("secret"), 0);
    EXPECT_EQ(fb_->frames(), 1);
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    logdisplays = 1;
}

TEST_F(Display, ImageWithTextAtAPosition)
{
    // The position is that of the letter's cell, not of its first ink: with 20, 0 the ink starts
    // at column 21, row 2. The image stays at the top left corner.
    ASSERT_EQ(show_image_and_text(put(framed_image()).c_str(), "I", 20, 0), 0);
    EXPECT_EQ(area(26, 7),
              "############..............\n"
              "#..........#..............\n"
              "#..#.......#.........###..\n"
              "#..........#..........#...\n"
              "#..........#..........#...\n"
              "############..........#...\n"
              "......................#...\n");
}

TEST_F(Display, ImageAndTwoLinesFirstInThePrinterFontUnlessTooWide)
{
    Bmp blank; // important colours 2: nothing is inked
    blank.important = 2;
    // With an image that leaves no ink, each frame holds the texts alone and can be compared byte
    // for byte with one from print_string.
    const std::string path = put(blank);
    LogCapture log;

    // A narrow first line is drawn as the centred small printer font.
    ASSERT_EQ(show_image_and_text2(path.c_str(), "Card", nullptr), 0);
    std::vector<uint8_t> two_lines = fb_->frame();
    // The literals are split because a hex escape takes in every hex digit after it: "\x02centre"
    // would be read as the escape \x02ce followed by "ntre".
    ASSERT_EQ(print_string("\x02" "centre;font1" "\x03" "Card"), 0);
    EXPECT_EQ(fb_->frame(), two_lines);
    // Must come before the wide text is drawn: the capture spans the whole test, and that drawing
    // logs this very message.
    EXPECT_EQ(log.text().find("reduced font size."), std::string::npos);

    // Too wide for the screen in that font: the display font instead.
    const char wide[] = "Insert or swipe";
    ASSERT_EQ(show_image_and_text2(path.c_str(), wide, nullptr), 0);
    two_lines = fb_->frame();
    // The reference has the centre control but no font1, so equality shows both the change of font
    // and that the line stays centred.
    ASSERT_EQ(print_string((std::string("\x02" "centre" "\x03") + wide).c_str()), 0);
    EXPECT_EQ(fb_->frame(), two_lines);
    EXPECT_NE(log.text().find("reduced font size.\n"), std::string::npos);

    // The second line sits on the bottom edge.
    ASSERT_EQ(show_image_and_text2(path.c_str(), nullptr, "Thank you"), 0);
    // The display font's lines are 13 rows high here, so the last one covers rows 51 to 63. The 51
    // also appears as the y position in the log line below.
    auto rows = ink_rows();
    EXPECT_GE(rows.first, 64 - 13);
    EXPECT_LE(rows.second, 63);
    EXPECT_NE(log.text().find("bmp & text: \x02" "centre" "\x03" "Thank you 0 51\n"),
              std::string::npos);
}

// With both lines, the second sits on the bottom edge of the screen in the
// display font, centred from the left edge whatever the first line left.
struct SecondLineCase {
    const char *name;
    int width, height;
    int y; // the screen height less the line height of its display font
};

class SecondLine : public Display, public ::testing::WithParamInterface<SecondLineCase> {};

TEST_P(SecondLine, OnTheBottomEdgeBesideTheFirst)
{
    const SecondLineCase &c = GetParam();
    fb_->set_geometry(c.width, c.height);
    // Has to follow set_geometry, so that the Environment describes this case's screen before
    // anything is drawn.
    init_display_environment();
    Bmp blank; // important colours 2: nothing is inked
    blank.important = 2;
    const std::string path = put(blank);
    // The expected frame is put together from two separate drawings, the first line alone and then
    // the second line alone at the row given by the case.
    ASSERT_EQ(print_string("\x02" "centre;font1" "\x03" "Card"), 0);
    std::vector<uint8_t> expected = fb_->frame();
    ASSERT_EQ(show_image_and_text(path.c_str(), "\x02" "centre" "\x03" "Thank you", 0, c.y), 0);
    const std::vector<uint8_t> second = fb_->frame();
    ASSERT_EQ(second.size(), expected.size());
    // Ink is a set bit, so OR-ing the two frames gives the screen with both lines. The size check
    // above keeps the index inside second.
    for (size_t i = 0; i < expected.size(); i++)
        expected[i] |= second[i];

    ASSERT_EQ(show_image_and_text2(path.c_str(), "Card", "Thank you"), 0);
    EXPECT_EQ(fb_->frame(), expected);
}

// The display font's line height differs by screen: 13, 12 and 32 rows, which puts the second line
// at y 51, 36 and 96.
INSTANTIATE_TEST_SUITE_P(Table, SecondLine,
                         ::testing::Values(SecondLineCase{"Tall", 132, 64, 64 - 13},
                                           SecondLineCase{"Short", 132, 48, 48 - 12},
                                           SecondLineCase{"Large", 256, 128, 128 - 32}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Display, AnImageThatFailsToLoadWritesNothing)
{
    LogCapture log;
    EXPECT_EQ(show_image("/tmp/missing.bmp"), 1);
    // Unlike the missing file, this one exists and is refused for its colour depth, so both ways
    // of failing to load are covered.
    Bmp deep;
    deep.bpp = 24;
    EXPECT_EQ(show_image(put(deep).c_str()), 1);
    EXPECT_EQ(show_image_and_text2("/tmp/missing.bmp", "a", "b"), 1);
    EXPECT_EQ(fb_->frames(), 0);
    EXPECT_EQ(fb_->open_descriptors(), 0);
    EXPECT_NE(log.text().find("VQX: bmp_load failed\n"), std::string::npos);
}

// ---- failures of the device ----

struct DrawCase {
    const char *name;
    // Returns the drawing's own result, 0 on success and 1 on failure. The text case ignores the
    // image path, which lets all four share one signature.
    std::function<int(const std::string &image)> draw;
    const char *write_error; // who the failed write names
};

struct DeviceFailure {
    const char *name;
    // Arms the simulated device before the drawing starts.
    std::function<void(SimFramebuffer &)> arrange;
    // May contain "%s", which the test replaces with the drawing's write_error.
    const char *logged;
};

// Each parameter pairs one drawing with one device failure, so four drawings and four failures
// give 16 tests.
class DrawingFailures
    : public Display,
      public ::testing::WithParamInterface<std::tuple<DrawCase, DeviceFailure>> {};

TEST_P(DrawingFailures, FailAndLeaveTheDeviceClosed)
{
    const auto &[draw, failure] = GetParam();
    // The image is written and valid, which leaves the armed device failure as the reason for the
    // result of 1.
    const std::string image = put(framed_image());
    failure.arrange(*fb_);
    LogCapture log;
    EXPECT_EQ(draw.draw(image), 1);
    std::string logged = failure.logged;
    // For show_image_and_text and a short write, "%s: Error writing" becomes "show_image_and_text:
    // Error writing". Messages without the marker are searched for as they stand.
    size_t at = logged.find("%s");
    if (at != std::string::npos)
        logged.replace(at, 2, draw.write_error);
    EXPECT_NE(log.text().find(logged), std::string::npos) << log.text();
    EXPECT_EQ(fb_->open_descriptors(), 0);
}

// The four whole-screen drawing operations.
const DrawCase kDraws[] = {
    DrawCase{"Text", [](const std::string &) { return print_string("x"); }, "Event test"},
    DrawCase{"Image", [](const std::string &i) { return show_image(i.c_str()); }, "Event test"},
    DrawCase{"ImageAndText",
             [](const std::string &i) { return show_image_and_text(i.c_str(), "x", 1, 1); },
             "show_image_and_text"},
    DrawCase{"ImageAndTwoLines",
             [](const std::string &i) { return show_image_and_text2(i.c_str(), "a", "b"); },
             "show_image_and_text2"},
};

// A write that stores 100 of the 1088 bytes counts as a failure just like one that returns -1. Its
// expected text ends after the count, so whatever the log says after that is not checked.
INSTANTIATE_TEST_SUITE_P(
    Table, DrawingFailures,
    ::testing::Combine(
        ::testing::ValuesIn(kDraws),
        ::testing::Values(
            DeviceFailure{"Open", [](SimFramebuffer &f) { f.fail_open(ENODEV); },
                          "VQX: could not open frame buffer device. Error - 19\n"},
            DeviceFailure{"Geometry",
                          [](SimFramebuffer &f) { f.fail_request(FBIOGET_VSCREENINFO, EIO); },
                          "VQX: IOCTL Failed!\n"},
            DeviceFailure{"Write", [](SimFramebuffer &f) { f.fail_write(EIO); },
                          "%s: Error writing to frame buffer. bytes_written - -1. Error: "
                          "Input/output error\n"},
            DeviceFailure{"ShortWrite", [](SimFramebuffer &f) { f.short_write(100); },
                          "%s: Error writing to frame buffer. bytes_written - 100."})),
    [](const auto &info) {
        // Joins both names, as in "ImageShortWrite". Test names must be unique and made of plain
        // letters and digits.
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

TEST_F(Display, WithoutADisplayNothingIsOpened)
{
    Environment.display_present = 0;
    const std::string image = put(framed_image());
    EXPECT_EQ(print_string("x"), 1);
    EXPECT_EQ(show_image(image.c_str()), 1);
    EXPECT_EQ(show_image_and_text(image.c_str(), "x", 0, 0), 1);
    EXPECT_EQ(show_image_and_text2(image.c_str(), "x", "y"), 1);
    EXPECT_EQ(Display_String("x"), 1);
    EXPECT_EQ(Display_Image(image.c_str()), 1);
    // A result of 1 alone could also come from a failing device. The count of opens shows that the
    // device was not even tried.
    EXPECT_EQ(fb_->opens(), 0);
}

TEST_F(Display, ConsoleWrappersDrawThroughTheDisplay)
{
    ASSERT_EQ(Display_Image(put(framed_image()).c_str()), 0);
    EXPECT_EQ(area(16, 7), kFramedGolden);
    ASSERT_EQ(Display_Splash(), 0);
    EXPECT_EQ(fb_->frames(), 2);
    // The splash is checked just for having some ink, so a change to its picture does not break
    // this test.
    EXPECT_NE(ink_rows().first, -1);
}

// ---- backlight and contrast ----

TEST_F(Display, BacklightSwitchesThroughTheDriver)
{
    EXPECT_EQ(lcd_backlight(1), 0);
    EXPECT_EQ(fb_->backlight(), 1);
    EXPECT_EQ(Display_Backlight(0), 0);
    EXPECT_EQ(fb_->backlight(), 0);

    LogCapture log;
    // A bad argument gives -1, while a failing device gives 1 further down. The backlight still
    // reads 0 afterwards, so neither value reached the driver.
    EXPECT_EQ(lcd_backlight(2), -1);
    EXPECT_EQ(lcd_backlight(-1), -1);
    EXPECT_EQ(fb_->backlight(), 0);
    EXPECT_NE(log.text().find("VQX: Invalid argument to lcd_backlight\n"), std::string::npos);

    fb_->fail_request(FB_IOC_BACKLIGHT, EIO);
    EXPECT_EQ(lcd_backlight(1), 1);
    EXPECT_NE(log.text().find("VQX: IOCTL backlight Failed!. Error - 5\n"), std::string::npos);
    // The request failure is still armed, but opening comes first, so the open error is the one
    // reported.
    fb_->fail_open(ENOENT);
    EXPECT_EQ(lcd_backlight(1), 1);
    EXPECT_NE(log.text().find("VQX: backlight - error opening framebuffer\n"), std::string::npos);
    EXPECT_EQ(fb_->open_descriptors(), 0);

    // A backlight that cannot be switched is left alone.
    Environment.display_backlight = 0;
    // Lifts the open failure, so that the 0 returned below cannot be mistaken for an attempt that
    // failed.
    fb_->fail_open(0);
    int opens = fb_->opens();
    EXPECT_EQ(lcd_backlight(1), 0);
    EXPECT_EQ(fb_->opens(), opens);
}

struct ContrastCase {
    int start;
    int (*step)(void);
    int expected;
    const char *logged;
};

class Contrast : public Display, public ::testing::WithParamInterface<ContrastCase> {};

TEST_P(Contrast, OneStepWithinTheLimits)
{
    const ContrastCase &c = GetParam();
    fb_->set_contrast(c.start);
    LogCapture log;
    EXPECT_EQ(c.step(), 0);
    EXPECT_EQ(fb_->contrast(), c.expected);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
}

// The limits are 12 and 60. At a limit the step still succeeds and logs the unchanged value. From
// 200, one step down would be 199, which is brought to 60.
INSTANTIATE_TEST_SUITE_P(
    Table, Contrast,
    ::testing::Values(ContrastCase{30, lcd_contrast_up, 31, "VQX: Contrast up. New value: 31\n"},
                      ContrastCase{59, lcd_contrast_up, 60, "VQX: Contrast up. New value: 60\n"},
                      ContrastCase{60, lcd_contrast_up, 60, "VQX: Contrast up. New value: 60\n"},
                      ContrastCase{30, lcd_contrast_down, 29,
                                   "VQX: Contrast down. New value: 29\n"},
                      ContrastCase{13, lcd_contrast_down, 12,
                                   "VQX: Contrast down. New value: 12\n"},
                      ContrastCase{12, lcd_contrast_down, 12,
                                   "VQX: Contrast down. New value: 12\n"},
                      // A value the driver holds outside the limits is brought in.
                      ContrastCase{200, lcd_contrast_down, 60,
                                   "VQX: Contrast down. New value: 60\n"}));

TEST_F(Display, ContrastFailures)
{
    fb_->set_contrast(30);
    LogCapture log;
    fb_->fail_request(FB_IOC_GET_CONTRAST, EIO);
    EXPECT_EQ(lcd_contrast_up(), 1);
    // Clears the first failure so that the next call gets past reading and fails on setting
    // instead. The driver's value must then still be 30.
    fb_->fail_request(FB_IOC_GET_CONTRAST, 0);
    fb_->fail_request(FB_IOC_SET_CONTRAST, EINVAL);
    EXPECT_EQ(lcd_contrast_down(), 1);
    EXPECT_EQ(fb_->contrast(), 30);
    EXPECT_NE(log.text().find("VQX: IOCTL Failed!. Error - 5\n"), std::string::npos);
    EXPECT_NE(log.text().find("VQX: IOCTL Failed!. Error - 22\n"), std::string::npos);
    fb_->fail_open(EACCES);
    EXPECT_EQ(lcd_contrast_up(), 1);
    EXPECT_EQ(lcd_contrast_down(), 1);
    EXPECT_NE(log.text().find("VQX: contrast up -error opening framebuffer\n"), std::string::npos);
    EXPECT_NE(log.text().find("VQX: contrast down - error opening framebuffer\n"),
              std::string::npos);
    EXPECT_EQ(fb_->open_descriptors(), 0);
}

// ---- the flash effect ----

class Flash : public Display {
protected:
    // The base set-up comes first because it installs the framebuffer drawn on here. The clock is
    // faked before any effect starts, and the framed image becomes the reference that ticks()
    // compares with.
    void SetUp() override
    {
        Display::SetUp();
        fake_clock_install(0);
        fake_clock_set_us(kStartUs);
        ASSERT_EQ(show_image(put(framed_image()).c_str()), 0);
        normal_ = fb_->ascii();
        inverted_ = invert(normal_);
    }
    static std::string invert(std::string s)
    {
        // Newlines pass through unchanged, so the result keeps the row layout of ascii().
        for (char &c : s)
            c = c == '#' ? '.' : c == '.' ? '#' : c;
        return s;
    }
    // Ticks at the given times (ms since the loop's start, the clock moved
    // with them); the screen after each: 'N' normal, 'I' inverted, '?' other.
    std::string ticks(std::initializer_list<int64_t> times)
    {
        std::string out;
        for (int64_t t : times) {
            // The clock moves before the check because the effect uses both: the tick's time picks
            // the normal or inverted phase, and the clock tells how much of the duration is left.
            fake_clock_set_us(kStartUs + t * 1000);
            lcd_update_check(t);
            std::string now = fb_->ascii();
            out += now == normal_ ? 'N' : now == inverted_ ? 'I' : '?';
        }
        return out;
    }
    std::string normal_, inverted_;
};

TEST_F(Flash, WholeScreenInvertedInTheSecondHalfOfEverySecond)
{
    // The fields are the normal time, the inverted time, the duration, and the area's left, top,
    // width and height. A duration of 0 sets no end, and an area of zeros means the whole screen.
    LcdFlashParams p{500, 500, 0, 0, 0, 0, 0};
    lcd_update_init(&p);
    int frames = fb_->frames();
    // The phase is the time modulo 1000: 499 is still normal and 500 is inverted. At 60500 the
    // remainder is 500 again, so the effect is still running after a minute.
    EXPECT_EQ(ticks({0, 100, 499, 500, 501, 999, 1000, 1499, 1500, 60500}), "NNNIIINNII");
    EXPECT_EQ(fb_->frames(), frames + 3); // one frame per change
    // The next drawing ends the effect and leaves the screen non-inverted.
    ASSERT_EQ(show_image(put(framed_image()).c_str()), 0);
    EXPECT_EQ(fb_->ascii(), normal_);
    EXPECT_EQ(ticks({60600, 61000}), "NN");
}

TEST_F(Flash, NoOffTimeNeverInverts)
{
    LcdFlashParams p{500, 0, 0, 0, 0, 0, 0};
    lcd_update_init(&p);
    int frames = fb_->frames();
    EXPECT_EQ(ticks({0, 500, 700, 1000}), "NNNN");
    // No frame at all is written, since a tick that changes nothing does not redraw the screen.
    EXPECT_EQ(fb_->frames(), frames);
    lcd_update_init(nullptr); // nothing happens
    EXPECT_EQ(ticks({600}), "N");
}

TEST_F(Flash, DurationEndsOnTheFirstTickLessThanOneMillisecondBeforeItsEnd)
{
    LcdFlashParams p{100, 100, 3000, 0, 0, 0, 0};
    lcd_update_init(&p);
    // The period is 200 ms and its second half is inverted: 150, 2950 and 2999 leave 150, 150 and
    // 199.
    EXPECT_EQ(ticks({150, 2950, 2999}), "III"); // at 2999 ms, 1 ms is left
    // The clock is set by hand because ticks() moves in whole milliseconds. The tick's time stays
    // 2999, so what ends the effect is the clock.
    fake_clock_set_us(kStartUs + 2999500); // half a millisecond left
    lcd_update_check(2999);
    EXPECT_EQ(fb_->ascii(), normal_); // ended, the area restored
    EXPECT_EQ(ticks({3150, 3350}), "NN");
}

TEST_F(Flash, DurationEndsOnATickAfterItsEnd)
{
    LcdFlashParams p{100, 100, 3000, 0, 0, 0, 0};
    lcd_update_init(&p);
    EXPECT_EQ(ticks({2950}), "I");
    int frames = fb_->frames();
    // 3120 leaves 120 in the 200 ms period, an inverted phase, so the N comes from the duration
    // having run out. The one extra frame is the restoring of the area.
    EXPECT_EQ(ticks({3120}), "N"); // would be inverted, but the time is up
    EXPECT_EQ(fb_->frames(), frames + 1);
    EXPECT_EQ(ticks({3150}), "N");
}

TEST_F(Flash, OnlyTheAreaIsInverted)
{
    LcdFlashParams p{100, 100, 0, 2, 1, 4, 2};
    lcd_update_init(&p);
    // With just a part inverted, the screen matches neither reference, hence the question mark.
    // The picture below shows columns 2 to 5 of rows 1 and 2 swapped.
    EXPECT_EQ(ticks({150}), "?");
    EXPECT_EQ(area(16, 7),
              "############....\n"
              "#.####.....#....\n"
              "#.#.##.....#....\n"
              "#..........#....\n"
              "#..........#....\n"
              "############....\n"
              "................\n");
    lcd_update_stop();
    EXPECT_EQ(fb_->ascii(), normal_);
}

// Every drawing ends a running effect before it draws: its screen is the one
// the drawing gives without an effect, and later ticks leave it alone.
class FlashEndedBy : public Flash, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(FlashEndedBy, TheDrawing)
{
    const std::string image = put(framed_image());
    LcdFlashParams p{500, 500, 0, 0, 0, 0, 0};
    lcd_update_init(&p);
    // The drawing must meet an inverted screen; otherwise an inversion left over from the effect
    // could not show up in it.
    ASSERT_EQ(ticks({500}), "I");
    ASSERT_EQ(GetParam().draw(image), 0);
    const std::string drawn = fb_->ascii();
    const int frames = fb_->frames();
    // 1500 and 2500 fall in the inverted half, so an effect that survived the drawing would write
    // a frame at the first of them.
    for (int64_t t : {1000, 1500, 2000, 2500}) {
        fake_clock_set_us(kStartUs + t * 1000);
        lcd_update_check(t);
    }
    EXPECT_EQ(fb_->frames(), frames);
    EXPECT_EQ(fb_->ascii(), drawn);
    // Drawn once more with no effect running, which gives the reference for the first drawing.
    ASSERT_EQ(GetParam().draw(image), 0);
    EXPECT_EQ(fb_->ascii(), drawn);
}

INSTANTIATE_TEST_SUITE_P(Table, FlashEndedBy, ::testing::ValuesIn(kDraws),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the display lock ----

TEST_F(Display, DrawingWaitsForTheDisplayLock)
{
    // The mutex is recursive, so a drawing from this thread would go straight through. It has to
    // come from another thread to be held up.
    std::unique_lock<std::recursive_mutex> held(display_lock());
    // -1 is neither of the results a drawing gives here, 0 or 1, so it marks a call that has not
    // returned yet.
    std::atomic<int> drawn{-1};
    std::thread other([&] { drawn = print_string("other thread"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fb_->frames(), 0); // not drawn while the lock is held
    EXPECT_EQ(drawn.load(), -1);
    // Must come before join: the other thread cannot finish while this one holds the lock.
    held.unlock();
    other.join();
    EXPECT_EQ(drawn.load(), 0);
    EXPECT_EQ(fb_->frames(), 1);
}

TEST_F(Display, EveryDrawingWritesItsFrameUnderTheDisplayLock)
{
    // At each write another thread (the idle screen's) must find the lock
    // taken, so it cannot draw into the frame raster meanwhile.
    std::vector<bool> free_at_write;
    // Runs inside each write. The probe needs a thread of its own, as try_lock on a recursive
    // mutex succeeds for the thread that already owns it. Joining at once makes it fine to read
    // got without an atomic.
    fb_->on_write([&] {
        bool got = false;
        std::thread([&] {
            if (display_lock().try_lock()) {
                got = true;
                display_lock().unlock();
            }
        }).join();
        free_at_write.push_back(got);
    });
    const std::string image = put(framed_image());
    ASSERT_EQ(print_string("x"), 0);
    ASSERT_EQ(show_image(image.c_str()), 0);
    ASSERT_EQ(show_image_and_text(image.c_str(), "x", 0, 0), 0);
    ASSERT_EQ(show_image_and_text2(image.c_str(), "x", "y"), 0);
    LcdFlashParams p{100, 100, 0, 0, 0, 0, 0};
    lcd_update_init(&p);
    lcd_flash();
    // Four drawings and the flash make five writes. Comparing the whole vector checks their number
    // as well as the lock at each one.
    EXPECT_EQ(free_at_write, std::vector<bool>(5, false));
}

// ---- the screen as a picture ----

// Decodes an 8-bit grey PNG: its width, height and pixels.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> grey;
};
bool decode_png(const std::string &path, Picture *out)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    // The format must be set between the two read calls and before PNG_IMAGE_SIZE, which works out
    // the buffer size from it.
    image.format = PNG_FORMAT_GRAY;
    out->width = image.width;
    out->height = image.height;
    out->grey.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without padding, so a pixel is found at y * width + x.
    bool ok = png_image_finish_read(&image, nullptr, out->grey.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

TEST_F(Display, ScreenPictureShowsTheFramePixels)
{
    ASSERT_EQ(print_string("\x02" "centre" "\x03" "Enter PIN\n****"), 0);
    EXPECT_EQ(fb_->picture_path(), root_.path() + "/sim/screen.png");
    EXPECT_EQ(fb_->report(), root_.path() + "/sim/screen.png frames 1");
    Picture p;
    ASSERT_TRUE(decode_png(fb_->picture_path(), &p));
    ASSERT_EQ(p.width % 132, 0u);
    // The picture may be enlarged by any whole factor. A width of 528 would give 4 and require a
    // height of 256.
    const uint32_t scale = p.width / 132;
    ASSERT_GE(scale, 1u);
    ASSERT_EQ(p.height, 64 * scale);
    // Every screen pixel is a square of one shade: black for ink, white else.
    std::string seen;
    for (uint32_t y = 0; y < 64; y++) {
        for (uint32_t x = 0; x < 132; x++) {
            uint8_t v = p.grey[(y * scale) * p.width + x * scale];
            // The corner opposite v in the same square. At scale 4, screen pixel 1, 0 is compared
            // at picture pixels 4, 0 and 7, 3.
            uint8_t corner = p.grey[(y * scale + scale - 1) * p.width + x * scale + scale - 1];
            EXPECT_EQ(v, corner);
            // Any other shade becomes '?', which cannot match the ASCII picture below.
            seen += v == 0 ? '#' : v == 255 ? '.' : '?';
        }
        seen += '\n';
    }
    EXPECT_EQ(seen, fb_->ascii());
    // Guards against two blank pictures passing as equal.
    EXPECT_NE(seen.find('#'), std::string::npos);
}

} // namespace
