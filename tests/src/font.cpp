// The font manager: which files make the table for each screen type, Japanese
// text through the alternate maps, building once, missing fonts, 8-bit texts,
// the params record of drawing and of measuring, and the fonts the build makes
// from Debian's bitmap fonts.
#include "src/font.h"

#include "Font-lib/raster.h"
#include "helper_display.h"
#include "helpers.h"
#include "sim/screen_picture.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Runs the font manager against a simulated root and checks return codes, measured widths,
// captured log lines and rasters printed as text. The fixture first clears the shared display
// state and puts small test fonts under the expected file names; a test then changes the screen
// type or removes a file before the table is first built. That order matters, because fontman_init
// keeps a table already held in spFontTable. The last test does without the fixture and loads the
// fonts that its own root provides.
const std::string kFontDir = "/usr/local/zazu-zavu/";

// The fixture fonts under the names of the font set: the display and printer
// fonts are tiny6.bdf, the 10-pixel Japanese font kana8.bdf and the 20-pixel one
// kana16.bdf, so that the two Japanese fonts tell themselves apart by size.
class FontManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        // Frees a table left by an earlier test. fontman_init would otherwise keep it and never
        // read the fonts placed below.
        display_state_reset();
        for (const char *name : {"lcd-std.bdf", "6x12.bdf", "12x32.bdf", "9x18.bdf", "14x28.bdf"})
            place("tiny6.bdf", name);
        place("kana8.bdf", "Sazanami-Mincho-Regular-10.bdf");
        place("kana16.bdf", "Sazanami-Mincho-Regular-20.bdf");
        Environment.screen_type = 0;
    }

    void place(const char *fixture_name, const char *name)
    {
        std::string to = root_.path() + kFontDir + name;
        // Removing the old entry makes the write create a new file. If the entry were a link,
        // writing without this would change the link's target.
        unlink(to.c_str());
        ASSERT_TRUE(write_file(to, read_file(fixture(std::string("fonts/") + fixture_name))));
    }
    void remove(const char *name) { unlink((root_.path() + kFontDir + name).c_str()); }

    // Width and height of a text as the font manager measures it.
    std::pair<uint32_t, uint32_t> measure(const char *text, int utf8 = 1)
    {
        uint32_t w = 0, h = 0;
        EXPECT_EQ(fontman_get_dimensions(text, nullptr, utf8, &w, &h), 0);
        return {w, h};
    }

    SimRoot root_;
};

const char kKana[] = "\xE3\x81\x82"; // U+3042

TEST_F(FontManager, SmallScreensDrawKanaFromTheTenPixelFont)
{
    LogCapture log;
    ASSERT_EQ(init_lcd_font(), 0);
    EXPECT_NE(log.text().find("Added /usr/local/zazu-zavu/lcd-std.bdf"), std::string::npos);
    // The kana is 7 pixels wide in kana8.bdf and 14 in kana16.bdf, so the width shows which
    // Japanese font the alternate map led to.
    EXPECT_EQ(measure(kKana).first, 7u);
}

TEST_F(FontManager, LargeScreensUseTheirOwnDisplayFontAndTheTwentyPixelKana)
{
    Environment.screen_type = 3;
    LogCapture log;
    ASSERT_EQ(fontman_init(), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("Added /usr/local/zazu-zavu/12x32.bdf"), std::string::npos);
    // The display font of another screen type must not be loaded as well.
    EXPECT_EQ(text.find("lcd-std.bdf"), std::string::npos);
    EXPECT_EQ(measure(kKana).first, 14u);
}

TEST_F(FontManager, ScreenTypeOneUsesTheTwelvePixelFont)
{
    Environment.screen_type = 1;
    LogCapture log;
    ASSERT_EQ(fontman_init(), 0);
    EXPECT_NE(log.text().find("Added /usr/local/zazu-zavu/6x12.bdf"), std::string::npos);
}

TEST_F(FontManager, PrinterFamiliesBorrowTheirJapaneseSizes)
{
    // The screen type stays 0, so the widths 7 and 14 come from the family alone: family 1 goes
    // with the 10-pixel Japanese font, family 2 with the 20-pixel one.
    ASSERT_EQ(fontman_init(), 0);
    RenderParams small, large;
    render_control_params_reset(&small);
    render_control_params_reset(&large);
    small.family = 1;
    large.family = 2;
    uint32_t w, h;
    ASSERT_EQ(fontman_get_dimensions(kKana, &small, 1, &w, &h), 0);
    EXPECT_EQ(w, 7u);
    ASSERT_EQ(fontman_get_dimensions(kKana, &large, 1, &w, &h), 0);
    EXPECT_EQ(w, 14u);
}

TEST_F(FontManager, TheTableIsBuiltOnce)
{
    LogCapture log;
    ASSERT_EQ(fontman_init(), 0);
    font_table *first = spFontTable;
    ASSERT_EQ(fontman_init(), 0);
    EXPECT_EQ(spFontTable, first);
    std::string text = log.text();
    // The first and the last mention are the same one, so the second call added no font again.
    EXPECT_EQ(text.find("lcd-std.bdf"), text.rfind("lcd-std.bdf"));
}

TEST_F(FontManager, WithoutTheDisplayFontNothingIsDrawnUntilItComes)
{
    remove("lcd-std.bdf");
    LogCapture log;
    // A missing display font is fatal: the call returns -1 and leaves the pointer null, while a
    // missing Japanese or printer font gives only a warning.
    EXPECT_EQ(fontman_init(), -1);
    EXPECT_EQ(spFontTable, nullptr);
    EXPECT_NE(log.text().find("Error: failed to add primary display font"), std::string::npos);
    raster_t *r = raster_new(16, 8, 1);
    EXPECT_EQ(fontman_print_string(&r, "A", nullptr, 1, 0, 0), -1);
    EXPECT_NE(log.text().find("Error: bad parameters"), std::string::npos);
    place("tiny6.bdf", "lcd-std.bdf");
    // With no table yet, the print call tries the build again, so putting the file back is enough.
    // The result 1 is the number of characters drawn.
    EXPECT_EQ(fontman_print_string(&r, "A", nullptr, 1, 0, 0), 1);
    EXPECT_NE(spFontTable, nullptr);
    raster_delete(r);
}

TEST_F(FontManager, MissingJapaneseAndPrinterFontsOnlyRemoveTheirFamilies)
{
    remove("Sazanami-Mincho-Regular-10.bdf");
    remove("9x18.bdf");
    LogCapture log;
    ASSERT_EQ(fontman_init(), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("Warning: failed to add Japanese 10px character font"), std::string::npos);
    EXPECT_NE(text.find("Warning: failed to add 'small' printer font"), std::string::npos);
    EXPECT_EQ(text.find("Warning: failed to add Japanese 20px"), std::string::npos);
    EXPECT_EQ(text.find("Warning: failed to add 'large'"), std::string::npos);
    // The display font's maps named the missing font and were refused: the kana
    // is glyph 0 of the display font.
    EXPECT_EQ(measure(kKana).first, 3u);
    EXPECT_NE(log.text().find("No fallback found for 0x3042"), std::string::npos);
}

TEST_F(FontManager, EightBitTextIsDrawnAsLatinOne)
{
    raster_t *r = raster_new(4, 5, 1);
    EXPECT_EQ(fontman_print_string(&r, "\xE9", nullptr, 0, 0, 0), 1);
    EXPECT_EQ(raster_ascii(r), ".#..\n###.\n##..\n#...\n###.\n");
    raster_clear(r);
    raster_set_xpos(r, 0);
    LogCapture log;
    // Read as UTF-8, E9 opens a three-byte sequence, but the string ends right after it, so the
    // text is refused.
    EXPECT_EQ(fontman_print_string(&r, "\xE9", nullptr, 1, 0, 0), -1);
    EXPECT_NE(log.text().find("Error: bad UTF-8 string"), std::string::npos);
    raster_delete(r);
}

TEST_F(FontManager, DrawingChangesTheCallersParamsMeasuringNever)
{
    RenderParams p;
    render_control_params_reset(&p);
    p.justify = JUSTIFY_LEFT;
    uint32_t w, h;
    // The literal is split because a hex escape takes in every hex digit that follows: the c of
    // centre and the A of AB would otherwise become part of the escapes.
    ASSERT_EQ(fontman_get_dimensions("\x02"
                                     "centre\x03"
                                     "AB",
                                     &p, 1, &w, &h),
              0);
    EXPECT_EQ(p.justify, JUSTIFY_LEFT);
    raster_t *r = raster_new(16, 8, 1);
    // The result 2 counts A and B only; the command between the bytes 02 and 03 is carried out but
    // not counted.
    ASSERT_EQ(fontman_print_string(&r,
                                   "\x02"
                                   "centre\x03"
                                   "AB",
                                   &p, 1, 0, 0),
              2);
    EXPECT_EQ(p.justify, JUSTIFY_CENTRE);
    raster_delete(r);
}

TEST_F(FontManager, NullParamsDrawWithTheDefaults)
{
    // The right-justified A is 3 pixels wide, so in 12 pixels it starts at column 9. The B drawn
    // later starts at column 0, and both show in one picture.
    raster_t *r = raster_new(12, 5, 1);
    ASSERT_EQ(fontman_print_string(&r,
                                   "\x02"
                                   "right\x03"
                                   "A",
                                   nullptr, 1, 0, 0),
              1);
    raster_set_xpos(r, 0);
    ASSERT_EQ(fontman_print_string(&r, "B", nullptr, 1, 0, 0), 1);
    // The second text gets fresh defaults: not right-justified.
    EXPECT_EQ(raster_ascii(r), "##........#.\n"
                               "#.#......#.#\n"
                               "##.......###\n"
                               "#.#......#.#\n"
                               "##.......#.#\n");
    raster_delete(r);
}

// ---- the fonts the build makes ----

TEST(BuiltFonts, EveryFontOfTheSetLoadsAndDraws)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    for (int type : {0, 3}) {
        Environment.screen_type = type;
        LogCapture log;
        font_table *t = spFontTable;
        // Hiding the current table forces a new build for this screen type. The old one stays in t
        // and is freed at the end of the round; in the second round that is the table made for
        // type 0.
        spFontTable = nullptr;
        ASSERT_EQ(fontman_init(), 0);
        std::string text = log.text();
        EXPECT_EQ(text.find("Warning"), std::string::npos) << text.substr(0, 3000);
        EXPECT_EQ(text.find("Error"), std::string::npos) << text.substr(0, 3000);
        for (int16_t family : {0, 1, 2}) {
            RenderParams p;
            render_control_params_reset(&p);
            p.family = family;
            raster_t *r = raster_new(256, 128, 1);
            // Ten characters in "Total 9.99" and the two Japanese ones, U+3042 and U+4E00, make
            // 12; the line break is not counted.
            EXPECT_EQ(fontman_print_string(&r, "Total 9.99\n\xE3\x81\x82\xE4\xB8\x80", &p, 1, 0, 0),
                      12);
            EXPECT_NE(raster_ascii(r).find('#'), std::string::npos);
            raster_delete(r);
        }
        // The log is read afresh here, because missing glyphs are reported while drawing, after
        // the copy in text was taken.
        EXPECT_EQ(log.text().find("No fallback found"), std::string::npos);
        if (t)
            font_table_delete(t);
    }
    // Frees the table of the last round and clears the pointer, so that later tests in this
    // process do not use freed memory.
    font_table_delete(spFontTable);
    spFontTable = nullptr;
}

} // namespace
