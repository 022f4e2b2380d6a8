// Text markup and layout over the fixture fonts: commands and their effect on
// the params, justification left, right, centre and full, parameters carried
// across lines, empty lines, unmatched control blocks, the text and line limits
// (a line over 512 bytes is refused whole), measuring, and growing the raster.
#include "Font-lib/render_control.h"

#include "helper_fonts.h"
#include "sim/screen_picture.h"
#include "src/helpers.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

// Each test starts with a new font table and default params. Within a test params_ lives on
// between draws, so a setting made by one text is still in force for the next unless the test
// resets it.
class Markup : public ::testing::Test {
protected:
    void SetUp() override
    {
        table_.reset(fixture_font_table());
        ASSERT_TRUE(table_);
        render_control_params_reset(&params_);
    }

    // Draws the text on a fresh raster from (x, y); the result of the call.
    int draw(const char *text, int width, int height, int wrap = 0, int grow = 0, int x = 0,
             int y = 0)
    {
        raster_t *r = raster_new(uint32_t(width), uint32_t(height), 1);
        raster_set_xpos(r, x);
        raster_set_ypos(r, y);
        // The call gets the address of a plain pointer because growing may put another raster
        // there. Only the pointer left afterwards is handed to raster_, which frees the raster of
        // an earlier draw.
        int rc = render_control_print_string(text, &params_, table_.get(), &r, wrap, grow);
        raster_.reset(r);
        return rc;
    }
    // Each row ends in a line break, so row r of a raster w pixels wide starts at character r * (w
    // + 1). The substr() offsets in the tests below follow from this.
    std::string picture() { return raster_ascii(raster_.get()); }
    bool blank()
    {
        return picture().find('#') == std::string::npos;
    }

    TablePtr table_;
    RasterPtr raster_;
    RenderParams params_;
};

// ---- commands ----

struct CommandCase {
    const char *block;
    std::function<void(RenderParams &)> expect; // applied to the defaults
};

// Markup already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class Commands : public Markup, public ::testing::WithParamInterface<CommandCase> {};

// The text is only measured, not drawn, which shows that measuring also changes the caller's
// params. Each expectation is applied to fresh defaults, so a command that touches a further
// compared field fails as well.
TEST_P(Commands, BlockChangesTheCallersParams)
{
    RenderParams want;
    render_control_params_reset(&want);
    GetParam().expect(want);
    // The A is added separately because it is a hexadecimal digit: written straight after \x03 it
    // would become part of the escape. Other literals here are split for the same reason.
    std::string text = std::string("\x02") + GetParam().block + "\x03" + "A";
    uint32_t w, h;
    ASSERT_EQ(render_control_get_dimensions(text.c_str(), &params_, table_.get(), &w, &h), 0);
    EXPECT_EQ(params_.family, want.family);
    EXPECT_EQ(params_.size, want.size);
    EXPECT_EQ(params_.bold, want.bold);
    EXPECT_EQ(params_.italic, want.italic);
    EXPECT_EQ(params_.underline, want.underline);
    EXPECT_EQ(params_.justify, want.justify);
    EXPECT_EQ(params_.width_multiplier, want.width_multiplier);
    EXPECT_EQ(params_.height_multiplier, want.height_multiplier);
}

// Bold and italic replace each other, so the later one wins, and an empty command between two
// semicolons does nothing. Commands with a wrong case, a missing number, trailing characters or a
// space are skipped, and the centre after them still applies. The numbers 99999 and 65536 do not
// fit 16 bits and are ignored whole, not cut down.
INSTANTIATE_TEST_SUITE_P(
    Markup, Commands,
    ::testing::Values(
        CommandCase{"font1", [](RenderParams &p) { p.family = 1; }},
        CommandCase{"font10;size20", [](RenderParams &p) { p.family = 10, p.size = 20; }},
        CommandCase{"right", [](RenderParams &p) { p.justify = JUSTIFY_RIGHT; }},
        CommandCase{"centre;left", [](RenderParams &p) { p.justify = JUSTIFY_LEFT; }},
        CommandCase{"full", [](RenderParams &p) { p.justify = JUSTIFY_FULL; }},
        CommandCase{"right;none", [](RenderParams &p) { p.justify = JUSTIFY_NONE; }},
        CommandCase{"italic;bold", [](RenderParams &p) { p.bold = 1; }},
        CommandCase{"bold;italic", [](RenderParams &p) { p.italic = 1; }},
        CommandCase{"bold;regular", [](RenderParams &) {}},
        CommandCase{"ul", [](RenderParams &p) { p.underline = 1; }},
        CommandCase{"ul;;noul", [](RenderParams &) {}},
        CommandCase{"dw;dh", [](RenderParams &p) { p.width_multiplier = p.height_multiplier = 2; }},
        CommandCase{"dw;dh;sw", [](RenderParams &p) { p.height_multiplier = 2; }},
        CommandCase{"dw;dh;sh", [](RenderParams &p) { p.width_multiplier = 2; }},
        CommandCase{"font1;dw;ul;reset", [](RenderParams &) {}},
        CommandCase{"Bold;size;font;font1x;size 2; ul;centre", [](RenderParams &p) {
                        p.justify = JUSTIFY_CENTRE;
                    }},
        CommandCase{"size99999;font65536", [](RenderParams &) {}}));

TEST_F(Markup, UnsupportedCommandsAreLoggedAndIgnored)
{
    LogCapture log;
    // The result counts the characters drawn. The control block adds nothing to it, so the lone A
    // gives 1 even though both commands are rejected.
    EXPECT_EQ(draw("\x02"
                   "Bold;size\x03"
                   "A",
                   4, 7),
              1);
    EXPECT_NE(log.text().find("Unsupported control string: 'Bold'"), std::string::npos);
    EXPECT_NE(log.text().find("Unsupported control string: 'size'"), std::string::npos);
    EXPECT_EQ(params_.bold, 0);
}

TEST_F(Markup, OverlongCommandsAndBlocksAreIgnored)
{
    // The 65-character command is dropped alone. The ul behind it in the same block still takes
    // effect.
    std::string text = "\x02" + std::string(65, 'x') + ";ul\x03" + "A";
    LogCapture log;
    EXPECT_EQ(draw(text.c_str(), 4, 7), 1);
    EXPECT_NE(log.text().find("Error: command string didn't fit"), std::string::npos);
    EXPECT_EQ(params_.underline, 1);
    // The first draw left underline on in params_, and the check after the second would fail
    // without this reset.
    render_control_params_reset(&params_);
    // The 129 bytes are those between the two marks. Here the whole block is ignored, including
    // the valid ul at its start, yet the A behind it is still drawn.
    std::string block = "\x02ul;" + std::string(126, ';') + "\x03" + "A"; // 129 bytes
    EXPECT_EQ(draw(block.c_str(), 4, 7), 1);
    EXPECT_EQ(params_.underline, 0);
}

TEST_F(Markup, ResetRunsTheCallersHook)
{
    // The reset command calls this hook, which restores the defaults and then picks family 2.
    // Family 2 afterwards proves that the hook ran, and a width multiplier of 1 that it undid the
    // dw before it.
    params_.reset = [](RenderParams *p) {
        render_control_params_reset(p);
        p->family = 2;
    };
    ASSERT_EQ(draw("\x02"
                   "dw;reset\x03"
                   "A",
                   8, 7),
              1);
    EXPECT_EQ(params_.family, 2);
    EXPECT_EQ(params_.width_multiplier, 1);
}

// ---- justification ----

TEST_F(Markup, MarkPutsTheAmountFlushRight)
{
    // The mark \x1F in the text counts as a character, so the result is 3 + 1 + 3 = 7. Each half
    // is 11 pixels wide, so the second one starts at column 32 - 11 = 21 and ends at the right
    // edge.
    ASSERT_EQ(draw("TOT\x1F"
                   "9.9",
                   32, 7),
              7);
    EXPECT_EQ(picture(), "###..#..###..........###.....###\n"
                         ".#..#.#..#...........#.#.....#.#\n"
                         ".#..#.#..#...........###.....###\n"
                         ".#..#.#..#.............#.......#\n"
                         ".#...#...#...........###..#..###\n"
                         "................................\n"
                         "................................\n");
}

TEST_F(Markup, RightShiftsTheLineByTheSpareWidth)
{
    // Three cells of 4 pixels end in one empty column, which is not part of the line width. ABC is
    // therefore 11 wide and moves right by 20 - 11 = 9.
    ASSERT_EQ(draw("\x02right\x03"
                   "ABC",
                   20, 5),
              3);
    EXPECT_EQ(picture(), "..........#..##...##\n"
                         ".........#.#.#.#.#..\n"
                         ".........###.##..#..\n"
                         ".........#.#.#.#.#..\n"
                         ".........#.#.##...##\n");
}

TEST_F(Markup, CentreGivesTheSmallerHalfOnTheLeft)
{
    // "AB" is 7 pixels wide; 7 spare pixels on a 14-pixel raster.
    ASSERT_EQ(draw("\x02"
                   "centre\x03"
                   "AB",
                   14, 5),
              2);
    // Half of 7 is rounded down, so 3 columns stay empty on the left and 4 on the right.
    EXPECT_EQ(picture(), "....#..##.....\n"
                         "...#.#.#.#....\n"
                         "...###.##.....\n"
                         "...#.#.#.#....\n"
                         "...#.#.##.....\n");
}

TEST_F(Markup, FullSpreadsTheSpareWidthOverTheSpacesLaterGapsTakingTheRounding)
{
    ASSERT_EQ(draw("\x02"
                   "full\x03"
                   "A B C",
                   20, 5),
              5);
    // The line is 5 * 4 - 1 = 19 pixels wide, so one pixel is spare for two spaces. The first
    // space gets none and B stays at column 8; the second takes it, and C starts at column 17
    // instead of 16.
    EXPECT_EQ(picture(), ".#......##........##\n"
                         "#.#.....#.#......#..\n"
                         "###.....##.......#..\n"
                         "#.#.....#.#......#..\n"
                         "#.#.....##........##\n");
}

TEST_F(Markup, LeftAndNoneLeaveTheLineWhereItIs)
{
    for (const char *text : {"\x02left\x03"
                             "A B",
                             "\x02none\x03"
                             "A B"}) {
        // Without the reset the setting of the first text would still be in force for the second.
        render_control_params_reset(&params_);
        ASSERT_EQ(draw(text, 14, 5), 3);
        EXPECT_EQ(picture(), ".#......##....\n"
                             "#.#.....#.#...\n"
                             "###.....##....\n"
                             "#.#.....#.#...\n"
                             "#.#.....##....\n")
            << text;
    }
}

TEST_F(Markup, JustificationIsDecidedByTheSettingAtTheEndOfTheLine)
{
    // The right command comes after the text it moves. The blocks of the whole line are applied
    // before its justification is worked out, so AB still shifts by 10 - 7 = 3.
    ASSERT_EQ(draw("AB\x02right\x03", 10, 5), 2);
    EXPECT_EQ(picture(), "....#..##.\n"
                         "...#.#.#.#\n"
                         "...###.##.\n"
                         "...#.#.#.#\n"
                         "...#.#.##.\n");
}

TEST_F(Markup, BadJustifyValueFailsTheLine)
{
    // The value is put into the params directly, without a block. The adjust step rejects it
    // before anything of the line is drawn, so the call gives -3 and the raster stays blank.
    params_.justify = 5;
    LogCapture log;
    EXPECT_EQ(draw("AB", 10, 7), -3);
    EXPECT_NE(log.text().find("Error: bad justify value"), std::string::npos);
    EXPECT_NE(log.text().find("Error: render_control_justify_adjust() failed"), std::string::npos);
    EXPECT_TRUE(blank());
}

// ---- lines ----

TEST_F(Markup, SettingsOfALineOfBlocksApplyToTheLinesAfterIt)
{
    // The first line holds only a block: it takes one line height (7 rows) of its
    // own, and both following lines are centred by the carried setting.
    ASSERT_EQ(draw("\x02"
                   "centre\x03\nAB\nC",
                   12, 19),
              3);
    // AB leaves 12 - 7 = 5 spare pixels, so it starts at column 2. C leaves 12 - 3 = 9 and starts
    // at column 4.
    EXPECT_EQ(picture(), "............\n"
                         "............\n"
                         "............\n"
                         "............\n"
                         "............\n"
                         "............\n"
                         "............\n"
                         "...#..##....\n"
                         "..#.#.#.#...\n"
                         "..###.##....\n"
                         "..#.#.#.#...\n"
                         "..#.#.##....\n"
                         "............\n"
                         "............\n"
                         ".....##.....\n"
                         "....#.......\n"
                         "....#.......\n"
                         "....#.......\n"
                         ".....##.....\n");
    EXPECT_EQ(params_.justify, JUSTIFY_CENTRE);
    // The position ends at the top of the last line, after two advances of 7, and not below it.
    EXPECT_EQ(raster_get_ypos(raster_.get()), 14);
}

TEST_F(Markup, EmptyLineStillAdvancesByOneLineHeight)
{
    ASSERT_EQ(draw("A\n\nB", 4, 19), 2);
    std::string blank_rows;
    // Two of these rows are the empty bottom of the first line and seven are the empty line
    // itself, which puts B at row 14.
    for (int i = 0; i < 9; i++)
        blank_rows += "....\n";
    EXPECT_EQ(picture(), ".#..\n#.#.\n###.\n#.#.\n#.#.\n" + blank_rows +
                             "##..\n#.#.\n##..\n#.#.\n##..\n");
}

TEST_F(Markup, TextEndingInALineBreakLeavesThePositionAtANewLine)
{
    // The break returns x to the column where the text started, 2 and not 0, and moves y down from
    // 1 to 8. Without a break, as in the second draw, x stays behind the text at 2 + 2 * 4 = 10
    // and y does not move.
    ASSERT_EQ(draw("AB\n", 12, 14, 0, 0, 2, 1), 2);
    EXPECT_EQ(raster_get_xpos(raster_.get()), 2);
    EXPECT_EQ(raster_get_ypos(raster_.get()), 8);
    ASSERT_EQ(draw("AB", 12, 14, 0, 0, 2, 1), 2);
    EXPECT_EQ(raster_get_xpos(raster_.get()), 10);
    EXPECT_EQ(raster_get_ypos(raster_.get()), 1);
}

TEST_F(Markup, DoubleWidthHeightAndUnderline)
{
    ASSERT_EQ(draw("\x02"
                   "dw;dh;ul\x03"
                   "A",
                   8, 14),
              1);
    // Every pixel of the glyph becomes a 2 by 2 block. The underline is doubled too and fills rows
    // 12 and 13 over the full advance of 8 pixels, including the empty columns to the right of the
    // A.
    EXPECT_EQ(picture(), "..##....\n"
                         "..##....\n"
                         "##..##..\n"
                         "##..##..\n"
                         "######..\n"
                         "######..\n"
                         "##..##..\n"
                         "##..##..\n"
                         "##..##..\n"
                         "##..##..\n"
                         "........\n"
                         "........\n"
                         "########\n"
                         "########\n");
}

TEST_F(Markup, MissingFamilyFallsBackAndStillDraws)
{
    LogCapture log;
    // The table holds families 0 and 10 only. The lookup for family 9 gives up the family instead
    // of failing, and the A comes out as in the display font.
    ASSERT_EQ(draw("\x02"
                   "font9\x03"
                   "A",
                   4, 5),
              1);
    EXPECT_NE(log.text().find("Fallback 3 - deselecting family"), std::string::npos);
    EXPECT_EQ(picture(), ".#..\n#.#.\n###.\n#.#.\n#.#.\n");
}

TEST_F(Markup, FamilyTenDrawsFromTheJapaneseFont)
{
    ASSERT_EQ(draw("\x02"
                   "font10\x03\xE4\xB8\x80",
                   8, 8),
              1);
    // Rows are 8 pixels plus a line break, so this is row 3, where the horizontal stroke of U+4E00
    // lies.
    EXPECT_EQ(picture().substr(3 * 9, 9), "#######.\n");
}

// ---- unmatched blocks, bad text, limits ----

TEST_F(Markup, UnclosedBlockFailsTheLineAndDrawsNothingOfIt)
{
    LogCapture log;
    // AB stands before the open block but is not drawn either, because a line whose first pass
    // fails is dropped whole. The logged pair holds the numbers of opening and closing marks seen.
    EXPECT_EQ(draw("AB\x02"
                   "centre",
                   12, 7),
              -2);
    EXPECT_TRUE(blank());
    std::string text = log.text();
    EXPECT_NE(text.find("Error: unmatched STX/ETX (1, 0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Error: render_control_first_pass() failed -2"), std::string::npos);
    EXPECT_NE(text.find("Error: render_control_process_line() failed: -2"), std::string::npos);
}

TEST_F(Markup, LinesBeforeAFailingLineStayDrawn)
{
    // Lines are handled one after the other, so the A is already on the raster when the second
    // line fails. With 5 characters to a picture row, 25 covers the five rows of the A and 35 is
    // where the second line would start.
    EXPECT_EQ(draw("A\nB\x02", 4, 14), -2);
    EXPECT_EQ(picture().substr(0, 25), ".#..\n#.#.\n###.\n#.#.\n#.#.\n");
    EXPECT_EQ(picture().substr(35).find('#'), std::string::npos);
}

TEST_F(Markup, SecondStxInsideABlockIsPartOfTheBlock)
{
    LogCapture log;
    // Blocks do not nest. The second STX becomes the first byte of an unknown command, and the
    // first ETX closes the block. The ul before it still counts.
    EXPECT_EQ(draw("\x02ul;\x02x\x03"
                   "A",
                   4, 7),
              1);
    EXPECT_NE(log.text().find("Unsupported control string: '\x02x'"), std::string::npos);
    EXPECT_EQ(params_.underline, 1);
}

TEST_F(Markup, EtxOutsideABlockIsOrdinaryText)
{
    // Counted, and drawn as the font's missing-glyph image.
    EXPECT_EQ(draw("\x03"
                   "A",
                   8, 5),
              2);
    // Glyph 0 is a solid box 3 pixels wide. It takes a full cell of 4, so the A starts at column
    // 4.
    EXPECT_EQ(picture(), "###..#..\n###.#.#.\n###.###.\n###.#.#.\n###.#.#.\n");
}

TEST_F(Markup, BadUtf8FailsTheLine)
{
    LogCapture log;
    // The byte 0xC3 announces a second byte from 0x80 to 0xBF, and the bracket is not one. The
    // valid A before it is not drawn either.
    EXPECT_EQ(draw("A\xC3(", 8, 7), -1);
    EXPECT_NE(log.text().find("Error: bad UTF-8 string"), std::string::npos);
    EXPECT_TRUE(blank());
}

struct LimitCase {
    const char *name;
    std::string text;
    // This is what draw() returns: the number of characters without line breaks and blocks, or the
    // negative error. The text of 1024 bytes gives 511 + 512 = 1023.
    int result;
    const char *logged; // nullptr: accepted
};

class Limits : public Markup, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, TextAndLineLengths)
{
    const LimitCase &c = GetParam();
    LogCapture log;
    uint32_t w = 0, h = 0;
    // Measuring and drawing must agree on what they refuse and with which code. They differ only
    // on success, where measuring gives 0 and drawing the count.
    EXPECT_EQ(render_control_get_dimensions(c.text.c_str(), &params_, table_.get(), &w, &h),
              c.result < 0 ? c.result : 0);
    // The raster has room for 4 cells only, yet the full count comes back, since characters beyond
    // the edge are counted too.
    EXPECT_EQ(draw(c.text.c_str(), 16, 7), c.result);
    if (c.logged) {
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text().substr(0, 2000);
        EXPECT_TRUE(blank());
    }
}

// The length n is that of the whole line in bytes. The block takes 8 of them, two marks around six
// letters, so n must be at least 8 or the unsigned subtraction wraps. With n = 510 there are 502
// letters, and the two centring marks bring the line to exactly 512; with 511 it would need 513.
std::string centred(size_t n)
{
    return "\x02"
           "centre\x03" +
           std::string(n - 8, 'A');
}

// Lines of 512 bytes and texts of 1024 bytes are the largest accepted. A line
// over 512 bytes is refused whole, also when a multi-byte code point straddles
// the limit. Centring a line adds two marks, which must fit the line too.
INSTANTIATE_TEST_SUITE_P(
    Markup, Limits,
    ::testing::Values(
        LimitCase{"line512", std::string(512, 'A'), 512, nullptr},
        LimitCase{"line513", std::string(513, 'A'), -9,
                  "Error: line too long to process (513 bytes, at most 512)"},
        LimitCase{"line513utf8", std::string(510, 'A') + "\xE3\x81\x82", -9,
                  "Error: line too long to process (513 bytes, at most 512)"},
        LimitCase{"text1024", std::string(511, 'A') + "\n" + std::string(512, 'A'), 1023, nullptr},
        LimitCase{"text1025", std::string(512, 'A') + "\n" + std::string(512, 'A'), -2,
                  "Error: string too long to process"},
        LimitCase{"centred510", centred(510), 502, nullptr},
        LimitCase{"centred511", centred(511), -3, "Error: render_control_justify_adjust() failed"}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

TEST_F(Markup, BadParametersAreRefused)
{
    LogCapture log;
    raster_t *r = raster_new(8, 8, 1);
    uint32_t w, h;
    EXPECT_EQ(render_control_print_string("A", nullptr, table_.get(), &r, 0, 0), -1);
    EXPECT_EQ(render_control_print_string(nullptr, &params_, table_.get(), &r, 0, 0), -1);
    EXPECT_EQ(render_control_print_string("A", &params_, nullptr, &r, 0, 0), -1);
    EXPECT_EQ(render_control_print_string("A", &params_, table_.get(), nullptr, 0, 0), -1);
    EXPECT_EQ(render_control_get_dimensions("A", nullptr, table_.get(), &w, &h), -1);
    EXPECT_EQ(render_control_get_dimensions("A", &params_, nullptr, &w, &h), -1);
    EXPECT_EQ(render_control_params_reset(nullptr), -1);
    EXPECT_NE(log.text().find("Error: bad parameters"), std::string::npos);
    EXPECT_NE(log.text().find("Error: bad parameter"), std::string::npos);
    // A raster with a damaged record is refused like a null one. The magic has to be put back
    // before the delete, which would refuse the record as well.
    r->magic = 0;
    EXPECT_EQ(render_control_print_string("A", &params_, table_.get(), &r, 0, 0), -1);
    r->magic = RASTER_MAGIC;
    raster_delete(r);
}

TEST_F(Markup, NothingGeneratedFailsTheLine)
{
    params_.width_multiplier = 3; // every run is refused by the font table
    LogCapture log;
    // The text itself is well formed, so the failure appears only in the second pass, where the
    // glyphs are made, and has its own code, -4.
    EXPECT_EQ(draw("AB", 8, 7), -4);
    EXPECT_NE(log.text().find("Error: couldn't create glyph list"), std::string::npos);
    EXPECT_NE(log.text().find("Error: render_control_second_pass() failed"), std::string::npos);
}

// ---- measuring and growing ----

TEST_F(Markup, MeasuringGivesTheWidestLineAndTheSumOfHeights)
{
    uint32_t w = 0, h = 0;
    // The width is that of the longer line, 4 * 4 - 1 = 15 without the last empty column. The
    // height is two lines of 7.
    ASSERT_EQ(render_control_get_dimensions("AB\nABCD", &params_, table_.get(), &w, &h), 0);
    EXPECT_EQ(w, 15u);
    EXPECT_EQ(h, 14u);
    ASSERT_EQ(render_control_get_dimensions("\x02"
                                            "dh\x03"
                                            "A\n",
                                            &params_, table_.get(), &w, &h),
              0);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 14u);
}

TEST_F(Markup, GrowMakesRoomForEveryLine)
{
    // The raster starts with room for one line and has to reach 3 * 7 = 21 rows. The picture is
    // then read from row 14, where the third line starts, at 9 characters a row.
    ASSERT_EQ(draw("A\nB\nC", 8, 7, 0, 1), 3);
    EXPECT_EQ(raster_get_height(raster_.get()), 21);
    EXPECT_EQ(picture().substr(14 * 9), ".##.....\n#.......\n#.......\n#.......\n.##.....\n"
                                        "........\n........\n");
}

TEST_F(Markup, GrowWithWrapCountsTheWrappedRows)
{
    // A row of 12 pixels holds three cells, so six letters wrap into two rows and the raster must
    // grow to 14, not stay at the 7 that one unwrapped line needs. The position ends at the top of
    // the second row.
    ASSERT_EQ(draw("ABCDEF", 12, 7, 1, 1), 6);
    EXPECT_EQ(raster_get_height(raster_.get()), 14);
    EXPECT_EQ(raster_get_ypos(raster_.get()), 7);
}

} // namespace
