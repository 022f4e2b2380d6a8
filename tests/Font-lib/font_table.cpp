// The font table: adding fonts and their refusals, matching with the three
// fallbacks, alternate maps (a kana from the Japanese font, a missing code point
// drawn as glyph 0), the character map, glyph runs with multipliers and
// underline, joining, measuring, rendering with wrap, and the table's lock.
#include "Font-lib/font_table.h"

#include "helper_fonts.h"
#include "sim/screen_picture.h"
#include "src/helpers.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The common fixture. A test turns text into a glyph list with run(), paints it with draw() and
// compares the result with a picture in which '#' is ink and '.' is blank. Each test gets its own
// table, so fonts, alternate maps and character mappings added in one test don't reach another.
class FontTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        table_.reset(fixture_font_table());
        ASSERT_TRUE(table_);
    }

    // Generates a glyph list owned by the returned pointer. The descriptor is taken by value so
    // that its address can be passed on and a test can hand in a changed copy. The result is null
    // when the table refuses the run, as with an empty table, so a test that expects a refusal
    // compares it with nullptr.
    ListPtr run(const char *text, FontDescriptor want = kTiny, uint8_t ul = 0, uint8_t wm = 1,
                uint8_t hm = 1)
    {
        return ListPtr(font_table_generate_bitmaps(table_.get(), &want, text, ul, wm, hm));
    }

    // Renders a run at the raster's position (x, y) of a fresh raster.
    std::string draw(glyph_list *list, int width, int height, int x = 0, int y = 0,
                     int wrap = 0)
    {
        // One bit per pixel. The old raster is dropped first, so no ink carries over from an
        // earlier draw() in the same test.
        raster_.reset(raster_new(uint32_t(width), uint32_t(height), 1));
        raster_set_xpos(raster_.get(), x);
        raster_set_ypos(raster_.get(), y);
        EXPECT_EQ(glyph_list_render(list, raster_.get(), wrap), 0);
        return raster_ascii(raster_.get());
    }

    // The table under test, replaced in SetUp by either the two-font fixture or an empty table.
    TablePtr table_;
    // The raster of the last draw(). It outlives the call so that a test can read where the pen
    // ended.
    RasterPtr raster_;
};

// A table that starts empty: the test adds its fonts.
class NewFontTable : public FontTable {
protected:
    // Replaces the base SetUp without calling it, so the fixture fonts are not loaded and the
    // first font added gets index 0.
    void SetUp() override
    {
        table_.reset(font_table_new());
        ASSERT_TRUE(table_);
    }

    // Returns the index of the new font, or the negative refusal code, straight from the table.
    int add(const char *font, const FontDescriptor &want)
    {
        return font_table_add_font(table_.get(), font_fixture(font).c_str(), &want);
    }
};

// ---- adding fonts ----

TEST_F(NewFontTable, IndexesFollowTheOrderAndSuccessIsLogged)
{
    LogCapture log;
    EXPECT_EQ(add("tiny6.bdf", kTiny), 0);
    EXPECT_EQ(add("kana8.bdf", kKana), 1);
    std::string text = log.text();
    // The glyph counts tell the two fonts apart in the log: 70 for tiny6, 4 for kana8. Each height
    // is ascender minus descender: 5 + 2 = 7 and 7 + 1 = 8. The pictures further down rest on
    // these metrics.
    for (const char *line : {"Added ", "tiny6.bdf", "Index 1", "Num glyphs: 70",
                             "ascender: 5, descender -2, height 7", "Num glyphs: 4",
                             "ascender: 7, descender -1, height 8"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The bitmap font holds a 6 by 6 strike, so a request for 4 by 9 cannot be met. That is only a
// warning: the font is still added as index 0 and still yields glyphs.
TEST_F(NewFontTable, ARefusedSizeFallsBackToTheFirstStrike)
{
    FontDescriptor odd = kTiny;
    odd.pixel_height = 9;
    LogCapture log;
    EXPECT_EQ(add("tiny6.bdf", odd), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("Warning: failed to set pixel size to 4/9 - code "), std::string::npos);
    EXPECT_NE(text.find("Available strike 0: 7, 5, (6, 6)"), std::string::npos) << text;
    EXPECT_NE(text.find("Using first available strike dimensions 6, 6"), std::string::npos);
    EXPECT_EQ(glyph_list_length(run("A", odd).get()), 1);
}

// Separates the two kinds of refusal: -1 for a null argument, -3 for a path that gives no font,
// whether it does not exist, is a folder or holds other content.
TEST_F(NewFontTable, Refusals)
{
    LogCapture log;
    EXPECT_EQ(font_table_add_font(nullptr, font_fixture("tiny6.bdf").c_str(), &kTiny), -1);
    EXPECT_EQ(font_table_add_font(table_.get(), nullptr, &kTiny), -1);
    EXPECT_EQ(font_table_add_font(table_.get(), font_fixture("tiny6.bdf").c_str(), nullptr), -1);
    EXPECT_NE(log.text().find("Error: bad parameters"), std::string::npos);
    EXPECT_EQ(font_table_add_font(table_.get(), "/nonexistent/font.bdf", &kTiny), -3);
    EXPECT_NE(log.text().find("Error initialising font face /nonexistent/font.bdf, code "),
              std::string::npos);
    EXPECT_EQ(font_table_add_font(table_.get(), fixture("fonts/../certs").c_str(), &kTiny), -3);
    // A file that opens but is no font.
    std::string certs = fixture("certs");
    EXPECT_EQ(font_table_add_font(table_.get(), (certs + "/hsm.crt").c_str(), &kTiny), -3);
    // After all the refusals the table must still be empty, so the lookup finds nothing and
    // returns -2. A half-added entry would show up here.
    EXPECT_EQ(font_table_find_index(table_.get(), &kTiny), -2);
}

TEST_F(NewFontTable, AFontFileIsNotKeptMappedOnceItIsRead)
{
    ASSERT_EQ(add("kana8.bdf", kKana), 0);
    // On Linux this lists the process's mappings with the paths of mapped files, so a font file
    // still mapped would appear by name. The add is asserted first, because a font that failed to
    // load would be absent as well.
    std::ifstream in("/proc/self/maps");
    std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(maps.find("kana8.bdf"), std::string::npos) << maps;
    // Its glyphs are all there.
    EXPECT_NE(draw(run("\xE3\x81\x82", kKana).get(), 8, 8).find('#'), std::string::npos);
}

// ---- fonts opened on their first use ----

// The Japanese font of the fixture table added on use instead: opened only
// when a run first asks it for a glyph, then drawing the same as at once.
TEST_F(NewFontTable, AFontAddedOnUseOpensAtItsFirstGlyphAndDrawsTheSame)
{
    ASSERT_EQ(add("tiny6.bdf", kTiny), 0);
    LogCapture log;
    // The path string is a temporary that is gone after this statement, while the file is opened
    // only later. The table therefore has to hold its own copy of the path.
    ASSERT_EQ(font_table_add_font_on_use(table_.get(), font_fixture("kana8.bdf").c_str(), &kKana),
              1);
    // Lets font 0 borrow U+3000 to U+30FF from font 1 at scale 1/1. Setting up the map must not
    // open font 1 either, which the next check covers.
    ASSERT_EQ(font_table_add_altmap(table_.get(), 0, 1, 0x3000, 0x30FF, 1, 1), 0);
    EXPECT_EQ(log.text().find("Num glyphs: 4"), std::string::npos) << "opened at once";
    // Both letters are in tiny6, so the run has no need of the alternate font, and the log must
    // still show no load of it.
    EXPECT_EQ(draw(run("AB").get(), 16, 8).find('#') != std::string::npos, true);
    EXPECT_EQ(log.text().find("Num glyphs: 4"), std::string::npos) << "opened for text of its own";

    const char *kana = "A\xE3\x81\x82";
    // The first run with a code point from the mapped range. It triggers the load, whose log line
    // is then expected.
    std::string on_use = draw(run(kana).get(), 16, 8);
    EXPECT_NE(log.text().find("Num glyphs: 4"), std::string::npos);
    TablePtr at_once(fixture_font_table());
    ASSERT_TRUE(at_once);
    FontDescriptor want = kTiny;
    ListPtr list(font_table_generate_bitmaps(at_once.get(), &want, kana, 0, 1, 1));
    EXPECT_EQ(on_use, draw(list.get(), 16, 8));
    // Two blank pictures would also be equal, so the comparison above counts only if there is ink.
    EXPECT_NE(on_use.find('#'), std::string::npos);
    // Asked for its own family, it is found and draws without its host.
    EXPECT_EQ(font_table_find_index(table_.get(), &kKana), 1);
}

// Adding on use checks only that the path is a readable file. A missing file and a folder are
// refused at once with -3, but a file that is no font is accepted here, although
// font_table_add_font refuses the same one with -3.
TEST_F(NewFontTable, AFontAddedOnUseIsRefusedOnlyWithoutAReadableFile)
{
    LogCapture log;
    EXPECT_EQ(font_table_add_font_on_use(nullptr, font_fixture("tiny6.bdf").c_str(), &kTiny), -1);
    EXPECT_EQ(font_table_add_font_on_use(table_.get(), nullptr, &kTiny), -1);
    EXPECT_EQ(font_table_add_font_on_use(table_.get(), font_fixture("tiny6.bdf").c_str(), nullptr),
              -1);
    EXPECT_EQ(font_table_add_font_on_use(table_.get(), "/nonexistent/font.bdf", &kTiny), -3);
    EXPECT_EQ(font_table_add_font_on_use(table_.get(), fixture("certs").c_str(), &kTiny), -3);
    EXPECT_NE(log.text().find("Error initialising font face /nonexistent/font.bdf, code "),
              std::string::npos);

    // A file that is no font: found out at its first use, once; the text
    // still runs on the first font's missing-glyph shape.
    ASSERT_EQ(add("tiny6.bdf", kTiny), 0);
    std::string certs = fixture("certs");
    ASSERT_EQ(font_table_add_font_on_use(table_.get(), (certs + "/hsm.crt").c_str(), &kKana), 1);
    ASSERT_EQ(font_table_add_altmap(table_.get(), 0, 1, 0x3000, 0x30FF, 1, 1), 0);
    // Two runs, so that the second would log the failure again if the table retried the load. Each
    // still gives one glyph, because the text's own font stands in.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(glyph_list_length(run("\xE3\x81\x82").get()), 1);
    std::string text = log.text();
    size_t first = text.find("Error initialising font face " + certs + "/hsm.crt");
    ASSERT_NE(first, std::string::npos) << text;
    // The search resumes one character behind the first hit, so it finds only a second report of
    // the same failure.
    EXPECT_EQ(text.find("Error initialising font face " + certs + "/hsm.crt", first + 1),
              std::string::npos);
    // Asked for by its own descriptor, it draws nothing.
    EXPECT_EQ(glyph_list_length(run("\xE3\x81\x82", kKana).get()), 0);
}

// ---- matching ----

struct MatchCase {
    // Also serves as the name of the generated test, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    FontDescriptor want;
    // The expected position in the four-font table that the test body builds.
    int index;
    const char *logged; // the last fallback taken, or nullptr
};

// Each case runs as a test of its own with a fresh, empty table, so the body has to add the fonts
// every time.
class Match : public NewFontTable, public ::testing::WithParamInterface<MatchCase> {};

// All four entries load the same font file and differ only in the family and height of their
// descriptors, which shows that the match goes by the descriptor given at adding and not by what
// the file holds.
TEST_P(Match, BestFontWithFallbacks)
{
    // Family 0 at 13 (index 0) and 32 (index 1), family 1 at 18, family 0 at 13
    // again (index 3: ties go to the first found).
    for (FontDescriptor d : {FontDescriptor{0, 13, 0, 0, 4, 6, 0}, FontDescriptor{0, 32, 0, 0, 4, 6, 0},
                             FontDescriptor{1, 18, 0, 0, 4, 6, 0}, FontDescriptor{0, 13, 0, 0, 4, 6, 0}})
        ASSERT_GE(add("tiny6.bdf", d), 0);
    const MatchCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(font_table_find_index(table_.get(), &c.want), c.index);
    std::string text = log.text();
    for (const char *step : {"Fallback 1 - deselecting bold/italic", "Fallback 2 - deselecting size",
                             "Fallback 3 - deselecting family"}) {
        // The steps are tried in order, so reaching one implies the log of those before it. The
        // texts first differ in the digit after "Fallback ", so comparing them as strings orders
        // them by step: with step 3 as the last, steps 1 and 2 compare lower and are expected too.
        bool expected = c.logged && std::string(step) <= std::string(c.logged);
        EXPECT_EQ(text.find(step) != std::string::npos, expected) << step;
    }
}

// Among fonts of the wanted family, the smallest height that is at least the wanted one wins,
// otherwise the largest: 14 and 20 both give 32 (index 1) although 13 is nearer, 40 also gives 32,
// and 10 gives 13. For family 7 the size is given up before the family, so the request for 32 ends
// at index 0 and not at index 1.
INSTANTIATE_TEST_SUITE_P(
    FontTable, Match,
    ::testing::Values(
        MatchCase{"size20", {0, 20, 0, 0, 0, 0, 0}, 1, nullptr},
        MatchCase{"size40", {0, 40, 0, 0, 0, 0, 0}, 1, nullptr},
        MatchCase{"size10", {0, 10, 0, 0, 0, 0, 0}, 0, nullptr},
        MatchCase{"size13", {0, 13, 0, 0, 0, 0, 0}, 0, nullptr},
        MatchCase{"size14", {0, 14, 0, 0, 0, 0, 0}, 1, nullptr},
        MatchCase{"smallest", {0, 0, 0, 0, 0, 0, 0}, 0, nullptr},
        MatchCase{"any", {1, 0xFFFF, 0, 0, 0, 0, 0}, 2, nullptr},
        MatchCase{"bold", {0, 32, 1, 0, 0, 0, 0}, 1, "Fallback 1 - deselecting bold/italic"},
        MatchCase{"italic", {1, 0, 0, 1, 0, 0, 0}, 2, "Fallback 1 - deselecting bold/italic"},
        MatchCase{"family7", {7, 32, 0, 0, 0, 0, 0}, 0, "Fallback 3 - deselecting family"},
        MatchCase{"family7bold", {7, 0, 1, 1, 0, 0, 0}, 0, "Fallback 3 - deselecting family"}),
    [](const ::testing::TestParamInfo<MatchCase> &i) { return std::string(i.param.name); });

// Nothing to match is -2, a null argument is -1. Generating a run passes the -2 on to its log line
// and returns no list.
TEST_F(NewFontTable, EmptyTableMatchesNothing)
{
    LogCapture log;
    EXPECT_EQ(font_table_find_index(table_.get(), &kTiny), -2);
    EXPECT_EQ(font_table_find_index(table_.get(), nullptr), -1);
    EXPECT_EQ(font_table_find_index(nullptr, &kTiny), -1);
    EXPECT_EQ(run("A"), nullptr);
    EXPECT_NE(log.text().find("Error: invalid font index -2"), std::string::npos);
}

// ---- alternate maps ----

struct AltmapCase {
    // The font that borrows, then the font it borrows from.
    int index, alt;
    // The borrowed code points, both ends included.
    uint32_t first, last;
    uint16_t num, den;
    int result;
    // Must be set in every case, unlike in MatchCase, because the test searches the log for it
    // without a null check.
    const char *logged;
};

class Altmap : public FontTable, public ::testing::WithParamInterface<AltmapCase> {};

TEST_P(Altmap, RefusalsAndSuccess)
{
    const AltmapCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(font_table_add_altmap(table_.get(), c.index, c.alt, c.first, c.last, c.num, c.den),
              c.result);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
}

// The table holds two fonts, so 2 is the first index out of range. A range may not run backwards
// (127 to 126) and may not pass U+10FFFF: 0x110000 is 1114112, one above the last code point.
// Success is logged too, with the range in hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    FontTable, Altmap,
    ::testing::Values(
        AltmapCase{1, 0, 0x20, 0x7E, 1, 1, 0, "Added to index 1: alt index 0, range 0x0020->0x007E"},
        AltmapCase{0, 1, 0x20, 0x7E, 0, 1, -1, "Error: bad parameters"},
        AltmapCase{0, 1, 0x20, 0x7E, 1, 0, -1, "Error: bad parameters"},
        AltmapCase{0, 2, 0x20, 0x7E, 1, 1, -2,
                   "Indicies out of range - both 0 and 2 should be less than 2"},
        AltmapCase{-1, 1, 0x20, 0x7E, 1, 1, -2,
                   "Indicies out of range - both -1 and 1 should be less than 2"},
        AltmapCase{0, 1, 0x7F, 0x7E, 1, 1, -3, "Error: start index 127 > finish index 126"},
        AltmapCase{0, 1, 0x20, 0x110000, 1, 1, -4,
                   "Error: Bad unicode value - start 32, finish 1114112"}));

TEST_F(FontTable, KanaComesFromTheAlternateFontAndMissingCodePointsFromGlyphZero)
{
    LogCapture log;
    // The bytes are "A", then U+3042 (E3 81 82), then U+0100 (C4 80), which neither font supplies.
    ListPtr l = run("A\xE3\x81\x82\xC4\x80");
    ASSERT_EQ(glyph_list_length(l.get()), 3);
    EXPECT_NE(log.text().find("No fallback found for 0x100"), std::string::npos);
    // One baseline for the line: the kana's ascent (7) is the larger.
    EXPECT_EQ(draw(l.get(), 18, 9), "......#...........\n"
                                    "....#######.......\n"
                                    ".#....#.#...###...\n"
                                    "#.#..######.###...\n"
                                    "###.#.#..#..###...\n"
                                    "#.#.#.#..#..###...\n"
                                    "#.#..#..##..###...\n"
                                    "..................\n"
                                    "..................\n");
    // The pen moves by each glyph's own advance: 4 for A, 8 for the kana and 4 for glyph 0, 16 in
    // all.
    EXPECT_EQ(raster_get_xpos(raster_.get()), 16);
}

TEST_F(NewFontTable, AlternateMapsOnlyServeTheirRange)
{
    // U+4E00 is in the second map; U+3042 outside both maps of a font that
    // borrows only U+4E00..U+9FFF is drawn as glyph 0.
    ASSERT_EQ(add("tiny6.bdf", kTiny), 0);
    ASSERT_EQ(add("kana8.bdf", kKana), 1);
    // The kana font does have U+3042, but this map covers only U+4E00 to U+9FFF. A lookup that
    // ignored the range would draw the kana and log nothing.
    ASSERT_EQ(font_table_add_altmap(table_.get(), 0, 1, 0x4E00, 0x9FFF, 1, 1), 0);
    LogCapture log;
    ListPtr l = run("\xE4\xB8\x80\xE3\x81\x82");
    EXPECT_NE(log.text().find("No fallback found for 0x3042"), std::string::npos);
    EXPECT_EQ(log.text().find("No fallback found for 0x4E00"), std::string::npos);
    EXPECT_EQ(draw(l.get(), 12, 8), "............\n"
                                    "............\n"
                                    "........###.\n"
                                    "#######.###.\n"
                                    "........###.\n"
                                    "........###.\n"
                                    "........###.\n"
                                    "............\n");
}

// ---- character map ----

TEST_F(FontTable, MappingsReplaceCodePointsUntilCleared)
{
    // A mapping swaps the code point before its glyph is chosen, so the text "A" shows the shape
    // of B. Mapping A again replaces the old entry instead of adding a second one.
    EXPECT_EQ(font_table_add_mapping(table_.get(), 'A', 'B'), 0);
    EXPECT_EQ(draw(run("A").get(), 4, 5), "##..\n#.#.\n##..\n#.#.\n##..\n");
    EXPECT_EQ(font_table_add_mapping(table_.get(), 'A', 'C'), 0);
    EXPECT_EQ(draw(run("A").get(), 4, 5), ".##.\n#...\n#...\n#...\n.##.\n");
    LogCapture log;
    // Zero is refused as the source and as the target of a mapping.
    EXPECT_EQ(font_table_add_mapping(table_.get(), 0, 'C'), -1);
    EXPECT_EQ(font_table_add_mapping(table_.get(), 'A', 0), -1);
    EXPECT_NE(log.text().find("Error: bad parameters"), std::string::npos);
    EXPECT_EQ(font_table_clear_mappings(table_.get()), 0);
    EXPECT_NE(log.text().find("Clearing charmap"), std::string::npos);
    EXPECT_EQ(draw(run("A").get(), 4, 5), ".#..\n#.#.\n###.\n#.#.\n#.#.\n");
}

// ---- runs ----

TEST_F(FontTable, RunIsLaidOutOnTheBaselineFromThePosition)
{
    // The position given is the top left of the line, not the baseline. With ascender 5 and a
    // start at row 1, A fills rows 1 to 5, the full stop sits in row 5 and the tail of g reaches
    // row 6.
    EXPECT_EQ(draw(run("Ag.").get(), 14, 8, 1, 1), "..............\n"
                                                   "..#...##......\n"
                                                   ".#.#.#.#......\n"
                                                   ".###.#.#......\n"
                                                   ".#.#..##......\n"
                                                   ".#.#...#..#...\n"
                                                   ".....##.......\n"
                                                   "..............\n");
    // Start column 1 plus three advances of 4. The row does not change.
    EXPECT_EQ(raster_get_xpos(raster_.get()), 13);
    EXPECT_EQ(raster_get_ypos(raster_.get()), 1);
}

TEST_F(FontTable, MultipliersDoubleBitmapAdvanceAndLineHeight)
{
    ListPtr l = run("A1", kTiny, 0, 2, 2);
    uint16_t w, h;
    ASSERT_EQ(glyph_list_dimensions(l.get(), &w, &h), 0);
    EXPECT_EQ(w, 14); // second glyph starts at 8, ink 6 wide
    // The line height of 7 times the height multiplier 2, although the ink itself is only 10 rows
    // high.
    EXPECT_EQ(h, 14);
    EXPECT_EQ(draw(l.get(), 16, 10), "..##......##....\n"
                                     "..##......##....\n"
                                     "##..##..####....\n"
                                     "##..##..####....\n"
                                     "######....##....\n"
                                     "######....##....\n"
                                     "##..##....##....\n"
                                     "##..##....##....\n"
                                     "##..##..######..\n"
                                     "##..##..######..\n");
    // The pen moves by whole advances, 2 times 8, so it ends two columns beyond the measured width
    // of 14, which stops at the last ink.
    EXPECT_EQ(raster_get_xpos(raster_.get()), 16);
}

// The line lies in the last row of the 7-row line height, one blank row below the letter, and runs
// over the whole advance of 4 columns, not just the 3 columns of ink.
TEST_F(FontTable, UnderlineIsAsThickAsTheHeightMultiplier)
{
    EXPECT_EQ(draw(run("A", kTiny, 1).get(), 6, 7), ".#....\n"
                                                    "#.#...\n"
                                                    "###...\n"
                                                    "#.#...\n"
                                                    "#.#...\n"
                                                    "......\n"
                                                    "####..\n");
    std::string tall = draw(run("A", kTiny, 1, 1, 2).get(), 5, 14);
    // A picture row is 5 pixels and a line break, 6 characters, so this skips rows 0 to 7. What
    // follows is the doubled last row of A, two blank rows and an underline two rows thick.
    EXPECT_EQ(tall.substr(8 * 6), "#.#..\n"
                                  "#.#..\n"
                                  ".....\n"
                                  ".....\n"
                                  "####.\n"
                                  "####.\n");
}

// A width multiplier of 3 and a height multiplier of 0 are both out of range. Null text or a null
// descriptor gets the same message.
TEST_F(FontTable, BadRunsAreRefused)
{
    LogCapture log;
    FontDescriptor want = kTiny;
    EXPECT_EQ(font_table_generate_bitmaps(table_.get(), &want, "A", 0, 3, 1), nullptr);
    EXPECT_EQ(font_table_generate_bitmaps(table_.get(), &want, "A", 0, 1, 0), nullptr);
    EXPECT_EQ(font_table_generate_bitmaps(table_.get(), &want, nullptr, 0, 1, 1), nullptr);
    EXPECT_EQ(font_table_generate_bitmaps(table_.get(), nullptr, "A", 0, 1, 1), nullptr);
    EXPECT_NE(log.text().find("Error: bad parameters"), std::string::npos);
    // C3 announces a two-byte character, but the bracket is no continuation byte. The whole run is
    // refused, including the valid A before it.
    EXPECT_EQ(font_table_generate_bitmaps(table_.get(), &want, "A\xC3(", 0, 1, 1), nullptr);
    EXPECT_NE(log.text().find("Error: bad UTF-8 string"), std::string::npos);
}

// ---- measuring ----

TEST_F(FontTable, MeasuringEmptyAndBlankRuns)
{
    // Starting at 1 proves that the call writes the zeros for an empty run and does not merely
    // leave the variables alone.
    uint16_t w = 1, h = 1;
    ListPtr empty = run("");
    ASSERT_EQ(glyph_list_length(empty.get()), 0);
    EXPECT_EQ(glyph_list_dimensions(empty.get(), &w, &h), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    ListPtr space = run(" ");
    EXPECT_EQ(glyph_list_dimensions(space.get(), &w, &h), 0);
    EXPECT_EQ(w, 0);
    // A blank run has no ink width but still takes up a line, so the height is 7, unlike the empty
    // run's 0.
    EXPECT_EQ(h, 7);
    // The space's empty box sits at its pen position, 8.
    ListPtr word = run("AB ");
    EXPECT_EQ(glyph_list_dimensions(word.get(), &w, &h), 0);
    // The ink of "AB" ends at 4 + 3 = 7. The empty box at column 8 extends the measured width to
    // 8, so a trailing space counts.
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(glyph_list_dimensions(word.get(), nullptr, &h), -1);
}

// ---- joining and moving ----

TEST_F(FontTable, JoinContinuesBehindTheFirstList)
{
    ListPtr a = run("A"), b = run("BC");
    // The join makes a new list with its own owner. Its second part is shifted by the advance of
    // the first: B goes from column 0 to 4 and C from 4 to 8.
    ListPtr j(glyph_list_join(a.get(), b.get()));
    ASSERT_EQ(glyph_list_length(j.get()), 3);
    EXPECT_EQ(draw(j.get(), 12, 5), ".#..##...##.\n"
                                    "#.#.#.#.#...\n"
                                    "###.##..#...\n"
                                    "#.#.#.#.#...\n"
                                    "#.#.##...##.\n");
    // The inputs stay whole and usable.
    EXPECT_EQ(glyph_list_length(a.get()), 1);
    EXPECT_EQ(glyph_list_length(b.get()), 2);
}

TEST_F(FontTable, JoinBehindAnEmptyListStartsAtZero)
{
    ListPtr empty = run(""), b = run("BC");
    ListPtr j(glyph_list_join(empty.get(), b.get()));
    ASSERT_EQ(glyph_list_length(j.get()), 2);
    EXPECT_EQ(draw(j.get(), 8, 5), "##...##.\n"
                                   "#.#.#...\n"
                                   "##..#...\n"
                                   "#.#.#...\n"
                                   "##...##.\n");
    // The same list may be given for both sides.
    ListPtr both(glyph_list_join(empty.get(), empty.get()));
    EXPECT_EQ(glyph_list_length(both.get()), 0);
}

// A move applies to the glyph at the index and to all behind it, so moves add up: B goes from 4 to
// 6, and C from 8 by 2 and then 1 to 11.
TEST_F(FontTable, TransformMovesGlyphsFromAnIndexOn)
{
    ListPtr l = run("ABC");
    EXPECT_EQ(glyph_list_transform(l.get(), 1, 2, 0), 0);
    EXPECT_EQ(glyph_list_transform(l.get(), 2, 1, 0), 0);
    // The list has three glyphs, so index 4 is refused. The picture below shows that nothing
    // moved.
    EXPECT_EQ(glyph_list_transform(l.get(), 4, 1, 0), -1);
    EXPECT_EQ(draw(l.get(), 16, 5), ".#....##....##..\n"
                                    "#.#...#.#..#....\n"
                                    "###...##...#....\n"
                                    "#.#...#.#..#....\n"
                                    "#.#...##....##..\n");
}

// ---- rendering ----

TEST_F(FontTable, WrapContinuesAtColumnZeroOneLineLower)
{
    // At width 10, C would start at column 8 and need columns 8 to 10, one too many. It therefore
    // starts the next line, 7 rows lower, and D follows it at column 4.
    ListPtr l = run("ABCD");
    EXPECT_EQ(draw(l.get(), 10, 14, 0, 0, 1), ".#..##....\n"
                                              "#.#.#.#...\n"
                                              "###.##....\n"
                                              "#.#.#.#...\n"
                                              "#.#.##....\n"
                                              "..........\n"
                                              "..........\n"
                                              ".##.##....\n"
                                              "#...#.#...\n"
                                              "#...#.#...\n"
                                              "#...#.#...\n"
                                              ".##.##....\n"
                                              "..........\n"
                                              "..........\n");
    EXPECT_EQ(raster_get_ypos(raster_.get()), 7);
    // The pen stands behind C and D on the second line, two advances of 4.
    EXPECT_EQ(raster_get_xpos(raster_.get()), 8);
}

// At width 6, B starts at column 4 and is cut after two of its three columns. C would start at
// column 8 and leaves no trace.
TEST_F(FontTable, WithoutWrapGlyphsPastTheEdgeAreDropped)
{
    ListPtr l = run("ABC");
    EXPECT_EQ(draw(l.get(), 6, 5), ".#..##\n"
                                   "#.#.#.\n"
                                   "###.##\n"
                                   "#.#.#.\n"
                                   "#.#.##\n");
    EXPECT_EQ(raster_get_ypos(raster_.get()), 0);
}

// The left edge cuts single columns, not whole glyphs. In row 2 A has "###" and B's last column is
// blank, so the result is ".##".
TEST_F(FontTable, GlyphsLeftOfTheRasterAreClipped)
{
    ListPtr l = run("AB");
    ASSERT_EQ(glyph_list_transform(l.get(), 1, -6, 0), 0); // B starts at column -2
    // B's box is painted whole over A's first column: B's last column shows.
    EXPECT_EQ(draw(l.get(), 6, 5), ".#....\n"
                                   "#.#...\n"
                                   ".##...\n"
                                   "#.#...\n"
                                   "..#...\n");
}

TEST_F(FontTable, DeeperRastersGetInkAtFullDepth)
{
    // Two bits per pixel, so full ink is 3. At double width A is 6 columns wide, and the 4-column
    // raster cuts it.
    raster_.reset(raster_new(4, 5, 2));
    ListPtr l = run("A", kTiny, 0, 2, 1);
    ASSERT_EQ(glyph_list_render(l.get(), raster_.get(), 0), 0);
    std::string got;
    for (int x = 0; x < 4; x++) {
        uint8_t v;
        raster_get_pixel(raster_.get(), x, 2, &v);
        got += char('0' + v);
    }
    // Row 2 is the crossbar of A, inked over its whole width.
    EXPECT_EQ(got, "3333");
    uint8_t v;
    // Row 0 of A is ".#.", doubled "..##..", so column 2 is inked and column 1 is blank.
    raster_get_pixel(raster_.get(), 2, 0, &v);
    EXPECT_EQ(v, 3);
    raster_get_pixel(raster_.get(), 1, 0, &v);
    EXPECT_EQ(v, 0);
}

TEST_F(FontTable, GlyphBoxesArePaintedWholeOverWhatWasThere)
{
    raster_.reset(raster_new(4, 5, 1));
    // Turns the blank raster into solid ink, so that pixels cleared by the glyph can be seen.
    // draw() is of no use here because it starts from a fresh raster.
    raster_invert(raster_.get());
    ListPtr l = run("A");
    ASSERT_EQ(glyph_list_render(l.get(), raster_.get(), 0), 0);
    // Blank pixels inside A's box, 3 columns wide, clear the ink below them. Column 3 lies outside
    // the box and stays inked.
    EXPECT_EQ(raster_ascii(raster_.get()), ".#.#\n#.##\n####\n#.##\n#.##\n");
}

// The box maxima are exclusive: 0 to 3 is a width of 3. The bitmap rows are numbered 00 to 04 from
// the top, and the space has an empty box at pen position 4, behind the advance of A.
TEST_F(FontTable, DebugShowsBoxesAndBitmaps)
{
    ListPtr l = run("A ");
    LogCapture log;
    glyph_list_debug(l.get());
    std::string text = log.text();
    EXPECT_NE(text.find("BBox data: xMin 0, xMax 3, yMin 0, yMax 5, xpos 0, ypos 0"),
              std::string::npos);
    EXPECT_NE(text.find("Render horiz offset 0, vert offset 5, width 3, height 5"),
              std::string::npos);
    EXPECT_NE(text.find("00|.#.|"), std::string::npos);
    EXPECT_NE(text.find("04|#.#|"), std::string::npos);
    EXPECT_NE(text.find("BBox data: xMin 0, xMax 0, yMin 0, yMax 0, xpos 4, ypos 0"),
              std::string::npos);
}

// ---- the table's lock ----

TEST_F(FontTable, TwoThreadsDrawingFromOneTableGetTheirOwnGlyphs)
{
    // Both threads load glyphs through the same face; without the table's lock
    // one thread's glyph slot is overwritten by the other's loads.
    const std::string a_golden = draw(run("AAAAAAAA").get(), 32, 7);
    const std::string b_golden = draw(run("BBBBBBBB").get(), 32, 7);
    // Each round makes its own list and raster and avoids draw(), which would have both threads
    // replace the shared raster_. Only the table is shared. Eight glyphs with an advance of 4 fill
    // the 32 columns exactly.
    auto worker = [this](const char *text, const std::string *golden, int *bad) {
        for (int i = 0; i < 400; i++) {
            ListPtr l(font_table_generate_bitmaps(table_.get(), &kTiny, text, 0, 1, 1));
            RasterPtr r(raster_new(32, 7, 1));
            if (!l || glyph_list_render(l.get(), r.get(), 0) != 0 || raster_ascii(r.get()) != *golden)
                (*bad)++;
        }
    };
    // One counter per thread, read only after both joins, so they need no lock. The joins also
    // have to come before these locals go out of scope, because the threads hold pointers to them.
    int bad_a = 0, bad_b = 0;
    std::thread ta(worker, "AAAAAAAA", &a_golden, &bad_a);
    std::thread tb(worker, "BBBBBBBB", &b_golden, &bad_b);
    ta.join();
    tb.join();
    EXPECT_EQ(bad_a, 0);
    EXPECT_EQ(bad_b, 0);
}

} // namespace
