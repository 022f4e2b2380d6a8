// Command class D2 on the simulated display, keypad, LEDs and printer dock:
// each instruction's answer byte for byte, what the screen shows afterwards
// (drawn, cleared, or left exactly as it was when the command fails), the
// text encoding put back after every command, the numeric entry's refusals
// with their log lines, the contactless LEDs' blink records and the print
// results.
#include "src/Class_Display.h"

#include "core/timestamp.h"
#include "helper_bmp.h"
#include "helper_display.h"
#include "helper_fake_clock.h"
#include "helper_hex.h"
#include "helper_host_files.h"
#include "helper_key_script.h"
#include "helper_memory_host.h"
#include "helper_printer.h"
#include "helper_session.h"
#include "helpers.h"
#include "platform/device.h"
#include "platform/display_dev.h"
#include "platform/root.h"
#include "sim/sim_flash.h"
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/sim_leds.h"
#include "sim/simroot.h"
#include "src/console.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/idle-screen.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/numeric-entry.h"
#include "src/printer-test.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// TLV with a one-byte length (values here stay below 128 bytes).
Bytes tlv(const std::string &tag_hex, const Bytes &value)
{
    // Builds tag, length, value in that order: tlv("DFA206", 00 01 00 02) gives DF A2 06 04 00 01
    // 00 02. The tag may have any number of bytes, as it is copied in as given.
    Bytes out = hex_bytes(tag_hex);
    out.push_back((uint8_t)value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Wraps finished TLVs in an outer one whose tag is a single byte, E0 unless the caller names
// another. One item 5F 36 01 02 becomes E0 04 5F 36 01 02. The length is again one byte, so the
// items together must stay below 128 bytes.
Bytes tmpl(const std::vector<Bytes> &items, uint8_t tag = 0xE0)
{
    Bytes inner;
    for (const Bytes &i : items)
        inner.insert(inner.end(), i.begin(), i.end());
    Bytes out(2 + inner.size());
    out[0] = tag;
    out[1] = (uint8_t)inner.size();
    std::copy(inner.begin(), inner.end(), out.begin() + 2);
    return out;
}

const char kImage[] = "/tmp/block.bmp";      // 8 x 8, all ink
const char kDeep[] = "/tmp/deep.bmp";        // 24 bits a pixel
const char kTopDown[] = "/tmp/topdown.bmp";  // negative height
const char kCut[] = "/tmp/cut.bmp";          // pixel rows cut short
const char kText[] = "/tmp/not-an-image.txt"; // readable, not a BMP
// No put() in this document writes this one, so a command naming it meets a path with nothing
// behind it.
const char kMissing[] = "/tmp/missing.bmp";

// The fixture under all the tests here. It builds a simulated root directory and devices for each
// test, and d2() sends one command to the handler and returns its data and status word. The
// derived fixtures add the LED clock or the printer dock and call this SetUp first.
class D2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root comes first because put() below writes under its path. A fatal failure in SetUp
        // makes gtest skip the test body, so no test runs on a half-built terminal.
        ASSERT_TRUE(root_.ok());
        display_state_reset();
        fb_ = sim_framebuffer_install();
        keypad_ = sim_keypad_install();
        ASSERT_EQ(sim_leds_install(), 0);
        led_init(0);
        // Environment is global and outlives the fixture, so the fields the display commands look
        // at are set again for each test.
        Environment.display_present = 1;
        Environment.display_backlight = 1;
        character_encoding = 0;
        Bmp block;
        put(kImage, block.bytes());
        Bmp deep;
        // Each bad image differs from the good block in one respect, here the colour depth, so a
        // refusal can have no other cause.
        deep.bpp = 24;
        put(kDeep, deep.bytes());
        Bmp topdown;
        // In a BMP header a negative height means the rows are stored from the top down.
        topdown.height = -8;
        put(kTopDown, topdown.bytes());
        std::string cut = block.bytes();
        // The pixel rows lie at the end of a BMP, so dropping the last 20 bytes leaves a header
        // that still promises the whole image.
        put(kCut, cut.substr(0, cut.size() - 20));
        put(kText, "just text\n");
        put(PROMPTS_FILE, "Enter amount\nPlease\nThank you\n");
        // The numeric entry's expected texts, such as "7.50" and "12.34", depend on this
        // separator. EntryRefusesMoreDigitsThanItHolds writes the file again with a bad one.
        put("/home/zazu-zavu/VQX-Dynamic.cfg",
            "[Num_Entry_Justifications]\nDecimal_Separator = .\n");
        // The key 826 matches the currency 0826 in kCurrency. EntryRefusedWithoutCurrencyTexts
        // removes this file to make the amount fail.
        put(NUMERIC_ENTRY_CFG, "[Num_Entry_Currency_Symbol]\n826 = A3\n");
    }
    // Undoes what is registered outside the fixture: the clock some tests replace and the two
    // device paths. The flash partition is not among them, so the test that installs it
    // unregisters it itself.
    void TearDown() override
    {
        timestamp_set_clock(nullptr);
        dev_unregister(FRAMEBUFFER_DEVICE);
        dev_unregister(KEYPAD_DEVICE);
    }
    // Writes below the simulated root, while commands name the same file without that prefix. The
    // ASSERT leaves only this helper: after a failed write the test is marked as failed but its
    // body goes on.
    void put(const std::string &path, const std::string &content)
    {
        ASSERT_TRUE(write_file(root_.path() + path, content));
    }
    // One command straight to the handler; the encoding must come back as
    // it was, whatever P2 asked for.
    Answer d2(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data = {})
    {
        // Starts from a known encoding, so that a command which sets another one, as P2 0x80 may
        // ask, and forgets to put it back is caught by the check after the call.
        character_encoding = 0;
        Answer a = handle(Class_Display, 0xD2, ins, p1, p2, data);
        EXPECT_EQ(character_encoding, 0) << "encoding not restored";
        return a;
    }
    // A screen to tell "unchanged" from anything drawn or cleared.
    std::string mark_screen()
    {
        // Putting text up first is what separates the outcomes: a cleared screen differs from
        // MARK, and so does a new drawing. On an empty screen "unchanged" and "cleared" would look
        // the same.
        EXPECT_EQ(print_string("MARK"), 0);
        return fb_->ascii();
    }
    static bool blank(const std::string &ascii)
    {
        // ascii() gives one '#' for each inked pixel and '.' for the rest, so no '#' means nothing
        // is drawn.
        return ascii.find('#') == std::string::npos;
    }

    SimRoot root_;
    std::shared_ptr<SimFramebuffer> fb_;
    std::shared_ptr<SimKeypad> keypad_;
};

// ---- the screen: texts, images, composed screens ----

enum Screen { DRAWN, CLEARED, UNCHANGED };

// One row of the table: the command to send, the status word it must answer, and what must have
// become of the MARK screen.
struct ScreenCase {
    const char *name;
    uint8_t ins, p1, p2;
    Bytes data;
    uint16_t sw;
    Screen screen;
};

// D2 already derives from testing::Test, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in a second Test base.
class ScreenTable : public D2, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ScreenTable, AnswersAndScreen)
{
    const ScreenCase &c = GetParam();
    const std::string before = mark_screen();
    Answer a = d2(c.ins, c.p1, c.p2, c.data);
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_TRUE(a.data.empty());
    const std::string after = fb_->ascii();
    switch (c.screen) {
    case DRAWN:
        // Both checks are needed: a screen that was merely cleared also differs from MARK, and
        // would pass the first one alone.
        EXPECT_NE(after, before);
        EXPECT_FALSE(blank(after));
        break;
    case CLEARED:
        EXPECT_TRUE(blank(after)) << after;
        break;
    case UNCHANGED:
        EXPECT_EQ(after, before);
        break;
    }
}

Bytes path(const char *p)
{
    return text_bytes(p);
}

// Composed screens and the LED times travel in an E1 template, whereas the numeric entry's request
// uses E0.
Bytes media(const std::vector<Bytes> &items)
{
    return tmpl(items, 0xE1);
}

// Two big-endian 16-bit numbers, x then y: 0005 is column 5 and 0003 is row 3. It acts on the
// elements that follow it in the template.
const Bytes kAt5x3 = tlv("DFAC01", hex_bytes("00050003"));

// The malformed rows are written in raw hex. In E10A... the template has 10 bytes, which end right
// after DFAC03 02, so that element's 2 bytes lie outside. E110... claims 16 bytes and 6 follow. In
// E107... the last byte, 9F, opens a longer tag that never continues. DFAC07 holds x1, y1, x2, y2,
// so 0005 0000 0004 0008 has x2 4 below x1 5. "\x02" and "font1" are separate literals because the
// f would otherwise be read as another hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScreenTable,
    ::testing::Values(
        ScreenCase{"Text", 0x01, 0, 0, text_bytes("Hello"), 0x9000, DRAWN},
        ScreenCase{"TextUtf8", 0x01, 0, 0x80, text_bytes("Caf\xC3\xA9"), 0x9000, DRAWN},
        ScreenCase{"TextLc0", 0x01, 0, 0, {}, 0x9000, CLEARED},
        ScreenCase{"TextLc255", 0x01, 0, 0, Bytes(255, 'W'), 0x9000, DRAWN},
        ScreenCase{"TextOnlyBlanks", 0x01, 0, 0, text_bytes("\r\n  \t"), 0x9000, CLEARED},
        ScreenCase{"TextUnclosedMarkup", 0x01, 0, 0, text_bytes("Top\n\x02" "font1 rest"), 0x9000,
                   CLEARED},
        ScreenCase{"Image", 0x10, 0, 0, path(kImage), 0x9000, DRAWN},
        ScreenCase{"ImageMissing", 0x10, 0, 0, path(kMissing), 0x9F0D, UNCHANGED},
        ScreenCase{"ImageCut", 0x10, 0, 0, path(kCut), 0x9F0D, UNCHANGED},
        ScreenCase{"Image24Bit", 0xD2, 0, 0, path(kDeep), 0x9F0D, UNCHANGED},
        ScreenCase{"ImageTopDown", 0xD2, 0, 0, path(kTopDown), 0x9F0D, UNCHANGED},
        ScreenCase{"IdleImageNotBmp", 0x10, 1, 0, path(kText), 0x9F0D, UNCHANGED},
        ScreenCase{"IdleImageMissing", 0xD2, 1, 0, path(kMissing), 0x9F0D, UNCHANGED},
        ScreenCase{"IdleImageCut", 0xD2, 1, 0, path(kCut), 0x9F0D, UNCHANGED},
        ScreenCase{"MediaImageMoved", 0x20, 0, 0, media({kAt5x3, tlv("DFAC03", path(kImage))}),
                   0x9000, DRAWN},
        ScreenCase{"MediaText", 0x20, 0, 0x80, media({tlv("DFAC02", text_bytes("Hi \xC3\xA9"))}),
                   0x9000, DRAWN},
        ScreenCase{"MediaNothing", 0x20, 0, 0, {}, 0x9000, CLEARED},
        ScreenCase{"MediaMissingImageAfterText", 0x20, 0, 0,
                   media({tlv("DFAC02", text_bytes("Hi")), tlv("DFAC03", path(kMissing))}), 0x9F0D,
                   UNCHANGED},
        ScreenCase{"MediaUnclosedMarkup", 0x20, 0, 0,
                   media({tlv("DFAC03", path(kImage)), tlv("DFAC02", text_bytes("\x02" "font1"))}),
                   0x9F0D, UNCHANGED},
        ScreenCase{"MediaFlashX2BelowX1", 0x20, 0, 0,
                   media({tlv("DFAC02", text_bytes("Hi")),
                          tlv("DFAC07", hex_bytes("0005000000040008"))}),
                   0x9F0D, UNCHANGED},
        // A template whose element runs past its end, or whose own length runs
        // past the data, is no composed screen: nothing of it is shown.
        ScreenCase{"MediaElementPastItsTemplate", 0x20, 0, 0,
                   hex_bytes("E10ADFAC02024869DFAC030278"), 0x9F0D, UNCHANGED},
        ScreenCase{"MediaTemplatePastTheData", 0x20, 0, 0, hex_bytes("E110DFAC02024869"), 0x9F0D,
                   UNCHANGED},
        ScreenCase{"MediaBadElementTag", 0x20, 0, 0, hex_bytes("E107DFAC020248699F"), 0x9F0D,
                   UNCHANGED},
        ScreenCase{"MediaFlashY2BelowY1", 0x20, 0, 0,
                   media({tlv("DFAC02", text_bytes("Hi")),
                          tlv("DFAC07", hex_bytes("0000000500080004"))}),
                   0x9F0D, UNCHANGED},
        ScreenCase{"SecurePanWithoutKey", 0x5A, 0, 0x80, tmpl({tlv("DFA206", hex_bytes("00010002"))}),
                   0x9FE0, UNCHANGED},
        ScreenCase{"SecureDataWithoutKey", 0xE0, 1, 0, {}, 0x9FE0, UNCHANGED},
        ScreenCase{"FlashSlot17", 0xB0, 17, 0, path(kImage), 0x9F0D, UNCHANGED},
        ScreenCase{"FlashBadImage", 0xB0, 3, 0, path(kDeep), 0x9F0D, UNCHANGED},
        ScreenCase{"UnknownInstruction", 0x33, 0, 0, {}, 0x9F0F, UNCHANGED},
        ScreenCase{"MenuIsNotAnInstruction", 0x02, 0, 0, {}, 0x9F0F, UNCHANGED}),
    [](const auto &info) { return std::string(info.param.name); });

// A carriage return in a text breaks the line as a line feed does.
TEST_F(D2, CarriageReturnsBreakLines)
{
    ASSERT_EQ(d2(0x01, 0, 0, text_bytes("One\nTwo")).sw, 0x9000);
    // The line feed's picture serves as the reference, so the test needs no fixed font or layout,
    // just two equal screens.
    const std::string fed = fb_->ascii();
    ASSERT_EQ(d2(0x01, 0, 0, text_bytes("One\rTwo")).sw, 0x9000);
    EXPECT_EQ(fb_->ascii(), fed);
}

// The image lands where DFAC01 puts it; a DFAC01 after it moves nothing.
TEST_F(D2, ComposedImageAtItsPosition)
{
    Answer a = d2(0x20, 0, 0,
                  media({kAt5x3, tlv("DFAC03", path(kImage)), tlv("DFAC01", hex_bytes("00400020"))}));
    EXPECT_EQ(a.sw, 0x9000);
    const std::string screen = fb_->ascii();
    std::vector<std::string> rows;
    // Cuts the picture into rows. It counts on a '\n' after every row, the last one included,
    // since the next start is taken from the position found.
    for (size_t start = 0; start < screen.size();) {
        size_t end = screen.find('\n', start);
        rows.push_back(screen.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_GE(rows.size(), 12u);
    // The 8 x 8 block at (5, 3) must ink columns 5 to 12 of rows 3 to 10. The 16 columns and 12
    // rows compared include a margin on every side, so a shift by one pixel shows.
    for (int y = 0; y < 12; y++)
        EXPECT_EQ(rows[(size_t)y].substr(0, 16),
                  y >= 3 && y < 11 ? std::string(".....########...") : std::string(16, '.'))
            << "row " << y;
    EXPECT_TRUE(blank(rows[40]));
}

// A composed screen that fails keeps a running flash effect as it was; one
// that draws starts its own, with the off time taken from the on time.
TEST_F(D2, FlashEffectOnlyFromAComposedScreenThatDrew)
{
    fake_clock_install(1000);
    // A one-byte time is the high byte: 02 means 0x0200, 512 ms. DFAC05 is absent, so the off part
    // lasts 512 ms as well and a full round takes 1024 ms. The corners (0,0) and (3,3) are both
    // inside the area, which makes it 4 x 4.
    ASSERT_EQ(d2(0x20, 0, 0,
                 media({tlv("DFAC03", path(kImage)), tlv("DFAC04", hex_bytes("02")),
                        tlv("DFAC07", hex_bytes("0000000000030003"))}))
                  .sw,
              0x9000);
    const std::string normal = fb_->ascii();
    // The time is handed in as the argument and the fake clock is not moved, so the edges at 511
    // and 512 can be tested exactly.
    lcd_update_check(0);
    EXPECT_EQ(fb_->ascii(), normal); // on part: 512 ms
    lcd_update_check(511);
    EXPECT_EQ(fb_->ascii(), normal);
    lcd_update_check(512); // off part: the 4 x 4 corner inverted
    const std::string inverted = fb_->ascii();
    EXPECT_NE(inverted, normal);
    // The block is all ink, so inverting its first four columns leaves "....", and the fifth
    // column keeps its '#'.
    EXPECT_EQ(inverted.substr(0, 5), "....#");
    // Sent during the off part on purpose: if the failed command stopped or restarted the effect,
    // the corner would not stay inverted here and turn normal at 1024.
    ASSERT_EQ(d2(0x20, 0, 0, media({tlv("DFAC03", path(kMissing))})).sw, 0x9F0D);
    EXPECT_EQ(fb_->ascii(), inverted);
    lcd_update_check(1024); // the effect still runs: back to normal
    EXPECT_EQ(fb_->ascii(), normal);
}

// P1 bit 0 shows through the idle screen's path, which then stops and leaves
// the text or image on the screen; a bad BMP is refused before it.
TEST_F(D2, IdleScreenPathLeavesItsContent)
{
    // The size is set before idle_screen_init(), so the idle screen starts up with these
    // dimensions in place.
    Environment.screen_width = 132;
    Environment.screen_height = 64;
    ASSERT_EQ(idle_screen_init(), 0);
    struct Row {
        uint8_t ins;
        Bytes data;
        uint16_t sw;
        Screen screen;
    } rows[] = {
        {0x01, text_bytes("Hello"), 0x9000, DRAWN},
        {0x10, path(kImage), 0x9000, DRAWN},
        {0xD2, path(kDeep), 0x9F0D, UNCHANGED},
    };
    for (const Row &r : rows) {
        // Every row starts again from MARK, so a leftover of the row before cannot pass for this
        // row's result.
        const std::string before = mark_screen();
        EXPECT_EQ(d2(r.ins, 1, 0, r.data).sw, r.sw);
        // Holds for the refused image too: no row may leave the idle screen running, or it could
        // later draw over the content.
        EXPECT_EQ(idle_screen_is_active(), 0);
        if (r.screen == DRAWN) {
            EXPECT_NE(fb_->ascii(), before);
            EXPECT_FALSE(blank(fb_->ascii()));
        } else {
            EXPECT_EQ(fb_->ascii(), before);
        }
    }
}

// B0 programs slots 0 to 16 of the "screens" partition; slot 17 and an image
// that does not load are refused with the partition as it was.
TEST_F(D2, ScreenImagesProgrammedIntoFlash)
{
    auto flash = sim_flash_install();
    std::vector<uint8_t> old(0x40000);
    // i * 7 alone repeats every 256 bytes. Adding i / 251 makes neighbouring blocks differ, for
    // instance byte 0 is 0 and byte 256 is 1, so data moved by a whole block is noticed as well.
    for (size_t i = 0; i < old.size(); i++)
        old[i] = uint8_t(i * 7 + i / 251);
    flash->set_contents(old);
    // Has to run before the image is built, as the image takes its width and height from
    // Environment and the slot is looked up by Environment.screen_type.
    init_display_environment();
    Bmp screen;
    screen.width = Environment.screen_width;
    screen.height = Environment.screen_height;
    screen.index = [](int x, int y) { return (x + y) % 3 == 0; };
    put("/tmp/screen.bmp", screen.bytes());

    // Slot 17 gets the good image and slot 16 the bad one, so each refusal has a single cause. The
    // comparison after both shows that neither wrote anything.
    EXPECT_EQ(d2(0xB0, 17, 0, path("/tmp/screen.bmp")).sw, 0x9F0D);
    EXPECT_EQ(d2(0xB0, 16, 0, path(kDeep)).sw, 0x9F0D);
    EXPECT_EQ(flash->contents(), old);

    EXPECT_EQ(d2(0xB0, 16, 0, path("/tmp/screen.bmp")).sw, 0x9000);
    const FlashSlot slot = flash_slot(Environment.screen_type, 16);
    std::vector<uint8_t> now = flash->contents();
    // Fatal, because the iterators below reach into both vectors at the same offsets.
    ASSERT_EQ(now.size(), old.size());
    EXPECT_NE(std::vector<uint8_t>(now.begin() + slot.offset, now.begin() + slot.offset + slot.size),
              std::vector<uint8_t>(old.begin() + slot.offset, old.begin() + slot.offset + slot.size));
    // Takes the new slot over into the old contents. After that the two can differ only outside
    // the slot, so one comparison covers the rest of the partition.
    std::copy(now.begin() + slot.offset, now.begin() + slot.offset + slot.size,
              old.begin() + slot.offset);
    EXPECT_EQ(now, old) << "bytes outside slot 16 changed";
    dev_unregister("/dev/mtd3");
}

// ---- numeric entry ----

struct RefusalCase {
    const char *name;
    Bytes data;
    // A part of the expected log line. Every refusal in the table answers 9F14, so the log is what
    // tells one reason from another.
    const char *logged;
    uint16_t sw;
};

Bytes prompts()
{
    // Three prompt numbers of two bytes each: 1, 2 and 0, where 0 leaves its line blank. One
    // number other than 0 is enough, since only three zeros are refused as all blank.
    return tlv("DFA206", hex_bytes("000100020000"));
}
Bytes digits(const char *hex)
{
    // The first byte is the count of digits before the decimal separator and the second the count
    // after it, both in binary: 0402 allows 4 and 2, and 010C asks for 12 decimals.
    return tlv("DFA207", hex_bytes(hex));
}
Bytes edit(const char *number)
{
    return tlv("DFA208", text_bytes(number));
}
// The dynamic amount needs four elements together: amount, currency, exponent and line. The amount
// is twelve BCD digits, so 000000012345 with exponent 2 is 123.45.
const Bytes kAmount = tlv("9F02", hex_bytes("000000012345"));
const Bytes kCurrency = tlv("5F2A", hex_bytes("0826"));
const Bytes kExponent = tlv("5F36", hex_bytes("02"));
Bytes line(uint8_t n)
{
    return tlv("DFA20E", {n});
}

class EntryRefused : public D2, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EntryRefused, BeforeAnyKey)
{
    const RefusalCase &c = GetParam();
    // Counted before the command: an unchanged count afterwards proves that the request was
    // refused without opening the keypad, so no key could have been taken.
    const int opens = keypad_->opens();
    LogCapture log;
    Answer a = d2(0x04, 0, 0x80, c.data);
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_TRUE(a.data.empty());
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(keypad_->opens(), opens) << "the entry ran";
}

// Some rows hang on a limit or on order. "12.5" with 11 decimals needs 2 + 1 + 11 = 14 characters,
// one more than the entry's 13. A blank DFA206 discards the digit counts before it, so good
// prompts after it do not help. Positions in the messages count from 0: the second separator of
// "1.2.3" is at 3, and the byte 4A is at index 5 of the amount.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntryRefused,
    ::testing::Values(
        RefusalCase{"NoTemplate", tlv("DFA206", hex_bytes("000100020000")),
                    "command formatting error", 0x9F14},
        RefusalCase{"BlankPrompts", tmpl({tlv("DFA206", hex_bytes("000000000000")), digits("0402")}),
                    "NumericEntry: All prompts are blank !", 0x9F14},
        RefusalCase{"NoDigits", tmpl({prompts()}), "command formatting error", 0x9F14},
        RefusalCase{"BlankPromptsClearTheDigitsBefore",
                    tmpl({digits("0402"), tlv("DFA206", hex_bytes("000000000000")), prompts()}),
                    "command formatting error", 0x9F14},
        RefusalCase{"TwelveDecimals", tmpl({prompts(), digits("010C")}),
                    "post_decimal_digits (12) out of bounds; allowed 11.", 0x9F14},
        RefusalCase{"ElevenDecimalsTooLongToEdit", tmpl({prompts(), digits("020B"), edit("12.5")}),
                    "Buffer overflow while adding non-meaningfull post decimal 0s", 0x9F14},
        RefusalCase{"FourteenDigitsToEdit",
                    tmpl({prompts(), digits("0E00"), edit("12345678901234")}),
                    "Number to Edit tooooo big", 0x9F14},
        RefusalCase{"EditTooLongForItsDigits", tmpl({prompts(), digits("0400"), edit("12345")}),
                    "provided as number to edit too long; length 5, max 4", 0x9F14},
        RefusalCase{"EditWithoutDigitCounts", tmpl({prompts(), digits("0000"), edit("1")}),
                    "Number to edit got for exception case 00 00.", 0x9F14},
        RefusalCase{"ThreeDecimalsForTwo", tmpl({prompts(), digits("0402"), edit("7.505")}),
                    "pre_digits allowed 4, received 1; post_digits allowed 2, received 3.", 0x9F14},
        RefusalCase{"TwoSeparators", tmpl({prompts(), digits("0402"), edit("1.2.3")}),
                    "Multiple decimal separators found at position 3", 0x9F14},
        RefusalCase{"ThreeOfFourDynamic",
                    tmpl({prompts(), digits("0402"), kAmount, kCurrency, line(1)}),
                    "Missing mandatory parameters for dynamic part", 0x9F14},
        RefusalCase{"ExponentTwelve",
                    tmpl({prompts(), digits("0402"), kAmount, kCurrency, tlv("5F36", {12}), line(1)}),
                    "dynamic_exponent (12) out of bounds; allowed 11.", 0x9F14},
        RefusalCase{"AmountLine0",
                    tmpl({prompts(), digits("0402"), kAmount, kCurrency, kExponent, line(0)}),
                    "Amount line number out of bounds", 0x9F14},
        RefusalCase{"AmountLine4",
                    tmpl({prompts(), digits("0402"), kAmount, kCurrency, kExponent, line(4)}),
                    "Amount line number out of bounds", 0x9F14},
        RefusalCase{"AmountNotBcd",
                    tmpl({prompts(), digits("0402"), tlv("9F02", hex_bytes("00000001234A")),
                          kCurrency, kExponent, line(1)}),
                    "amount not BCD at index 5", 0x9F14}),
    [](const auto &info) { return std::string(info.param.name); });

// Without the numeric entry's currency file the amount cannot be formatted.
TEST_F(D2, EntryRefusedWithoutCurrencyTexts)
{
    // Removes the file SetUp wrote. The request below carries all four elements of the dynamic
    // amount, so only the missing text can refuse it.
    ASSERT_EQ(vqx_unlink(NUMERIC_ENTRY_CFG), 0);
    LogCapture log;
    Answer a = d2(0x04, 0, 0, tmpl({prompts(), digits("0402"), kAmount, kCurrency, kExponent, line(1)}));
    EXPECT_EQ(a.sw, 0x9F14);
    EXPECT_NE(log.text().find("Error formatting dynamic amount"), std::string::npos);
}

// With the decimal separator configured badly there is none: a number of
// 13 digits would pass as it stands, yet the entry holds 12 with decimals.
TEST_F(D2, EntryRefusesMoreDigitsThanItHolds)
{
    put("/home/zazu-zavu/VQX-Dynamic.cfg", "[Num_Entry_Justifications]\nDecimal_Separator = ,,\n");
    LogCapture log;
    // 0D is 13 digits before the separator and 02 two after. The number has exactly 13 digits, so
    // its own length agrees with the count, and the entry's limit of 12 has to catch it.
    Answer a = d2(0x04, 0, 0, tmpl({prompts(), digits("0D02"), edit("1234567890123")}));
    EXPECT_EQ(a.sw, 0x9F14);
    EXPECT_NE(log.text().find("number to edit has 13 digits; the entry holds 12."),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("pre_decimal_digits (13) out of bounds; allowed 12"),
              std::string::npos);
    // Room for 13 characters and the terminating zero, the longest text an entry with decimals can
    // hold.
    char out[14];
    // With no usable separator the number is passed on as it stands: no ".00" is added although
    // two decimals are allowed.
    EXPECT_EQ(validateAmountToEdit("123456789012", 13, 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "123456789012");
}

// One call of validateAmountToEdit: the number, the digits allowed before and after the separator,
// the result code, and the text expected when that code is 0.
struct EditCase {
    const char *in;
    int pre, post;
    int rc;
    const char *out;
};

TEST_F(D2, NumberToEditTakesTheEntrysForm)
{
    // With decimals, leading zeros go and missing decimals are filled: "007.5" becomes "7.50".
    // Surplus decimals may go only if they are zeros, so "7.500" passes and "7.505" does not.
    // Without decimals "0012" keeps its zeros. "12345678901." with one decimal makes 11 + 1 + 1 =
    // 13 characters and fits, but with two it would need 14.
    const EditCase cases[] = {
        {"007.5", 4, 2, 0, "7.50"},     {"7.505", 4, 2, -1, ""},      {"7.500", 4, 2, 0, "7.50"},
        {"12", 2, 2, 0, "12.00"},       {"123", 2, 2, -1, ""},        {"0012", 4, 0, 0, "0012"},
        {"1a", 4, 0, -1, ""},           {"1.x", 4, 2, -1, ""},        {"1234567890.1", 10, 2, 0,
                                                                        "1234567890.10"},
        {"12345678901.", 11, 1, 0, "12345678901.0"}, {"12345678901.", 11, 2, -1, ""},
        {"100.5", 1, 1, -1, ""},        {"100.5", 3, 1, 0, "100.5"},
    };
    for (const EditCase &c : cases) {
        char out[14] = {};
        EXPECT_EQ(validateAmountToEdit(c.in, c.pre, c.post, out, sizeof out), c.rc) << c.in;
        // After a refusal the buffer's content is left unchecked, so callers should not count on
        // it.
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
}

struct KeysCase {
    const char *name;
    Bytes data;
    // P1 1 ends the entry by itself once all the digits are in: the PlainAutoEnd row allows three
    // digits and sends "987" with no E after it.
    uint8_t p1;
    const char *keys;
    const char *answer_hex;
    uint16_t sw;
};

class EntryKeys : public D2, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(EntryKeys, AnswerOfTheKeys)
{
    const KeysCase &c = GetParam();
    MemoryHost host;
    // The keypad is open before the command, as the check at the end is about the command handing
    // it back open.
    ASSERT_EQ(OpenKeypad(), 0);
    Answer a;
    {
        // The command does not return until the entry is over, so the script has to be in place
        // before it starts. The inner block ends the script before the answer is looked at.
        KeyScript script(*keypad_, host, c.keys);
        a = d2(0x04, c.p1, 0x80, c.data);
        script.ended();
    }
    EXPECT_EQ(hex_text(a.data), c.answer_hex);
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_TRUE(blank(fb_->ascii())) << "the entry screen stays";
    EXPECT_GE(get_keypad_handle(), 0) << "keypad not reopened";
    CloseKeypad();
}

// The answer is an E1 template around DFA208 with the number as text. Keys 1, 2, 3, 4 with two
// decimals read 12.34, five characters 31 32 2E 33 34, so the inner length is 05 and the outer 3 +
// 1 + 5 = 09. The longest number, 13 characters, gives 0D and 11. A cancelled entry answers with
// the status word alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntryKeys,
    ::testing::Values(
        KeysCase{"Amount", tmpl({prompts(), digits("0602"), kAmount, kCurrency, kExponent, line(1)}),
                 0, "1234E", "E109DFA2080531322E3334", 0x9000},
        KeysCase{"Cancel", tmpl({prompts(), digits("0602")}), 0, "C", "", 0x9F41},
        KeysCase{"EditOffered", tmpl({prompts(), digits("0402"), edit("007.5")}), 0, "E",
                 "E108DFA20804372E3530", 0x9000},
        KeysCase{"ExponentElevenOnLineThree",
                 tmpl({prompts(), digits("0602"), kAmount, kCurrency, tlv("5F36", {11}), line(3)}),
                 0, "C", "", 0x9F41},
        KeysCase{"ThirteenCharactersToEdit", tmpl({prompts(), digits("0A02"), edit("1234567890.12")}),
                 0, "E", "E111DFA2080D313233343536373839302E3132", 0x9000},
        KeysCase{"PlainAutoEnd", tmpl({prompts(), digits("0300")}), 1, "987",
                 "E107DFA20803393837", 0x9000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(D2, EntryDigitsKeptForLater)
{
    MemoryHost host;
    ASSERT_EQ(OpenKeypad(), 0);
    KeyScript script(*keypad_, host, "42E");
    ASSERT_EQ(d2(0x04, 0, 0, tmpl({prompts(), digits("0300")})).sw, 0x9000);
    script.ended();
    // The digits outlive the command in this global, as plain text without the TLV around it.
    EXPECT_STREQ(OP_Numeric_Data, "42");
    CloseKeypad();
}

// ---- contactless LEDs ----

class CtlsLeds : public D2 {
protected:
    // Moves the clock and the blink's own time together: the clock stands at kStart + t, while the
    // update gets t, the milliseconds since the command.
    std::string tick(int64_t t)
    {
        fake_clock_set_us((kStart + t) * 1000);
        led_ctls_update_check(t);
        return states();
    }
    // LEDs 9 to 12 as they are now, '1' on and '0' off.
    static std::string states()
    {
        std::string out;
        for (int n = 9; n <= 12; n++) {
            // Drops the first 16 characters of the path, which leaves the name the simulation
            // knows the LED by. A brightness other than 0 or 255 gives '?', which matches no
            // expected text.
            std::string b = sim_led_state(std::string(LED_PATHS[n]).substr(16)).brightness;
            out += b == "255" ? '1' : b == "0" ? '0' : '?';
        }
        return out;
    }
    void SetUp() override
    {
        D2::SetUp();
        // Installed in seconds but later set in microseconds: 5000000 ms is 5000 s here and
        // 5000000000 us in the tests, the same instant.
        fake_clock_install(kStart / 1000);
    }
    static constexpr int64_t kStart = 5000000;
};

struct BlinkCase {
    const char *name;
    // One bit for each LED, bit 0 for LED 9 up to bit 3 for LED 12. P1 picks those that blink, and
    // P2 gives the state of the others: 0x05 lights 9 and 11, "1010".
    uint8_t p1, p2;
    Bytes data;
    std::vector<std::pair<int64_t, const char *>> ticks;
};

class Blink : public CtlsLeds, public ::testing::WithParamInterface<BlinkCase> {};

TEST_P(Blink, Timeline)
{
    const BlinkCase &c = GetParam();
    // Puts the clock at time 0 of the timeline before the command, which starts the blink.
    fake_clock_set_us(kStart * 1000);
    LogCapture log;
    Answer a = d2(0xC2, c.p1, c.p2, c.data);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_TRUE(a.data.empty());
    EXPECT_NE(log.text().find("Class Display: SET CTLS LED success"), std::string::npos);
    // The ticks must be listed in rising order, since each one moves the same running blink on.
    for (const auto &[t, want] : c.ticks)
        EXPECT_EQ(tick(t), want) << "at " << t << " ms";
}

// A blink starts with its off part. By default that is 500 ms off and 500 ms on. DFAC04 0064 with
// DFAC05 00C8 gives 200 ms off, then on from 200 to 299. DFAC06 03E8 ends the blink after 1000 ms:
// LED 9 would go dark then, as in the default row, but stays lit because P2 has its bit set.
INSTANTIATE_TEST_SUITE_P(
    Rows, Blink,
    ::testing::Values(
        BlinkCase{"StatesOnly", 0, 0x05, {}, {{0, "1010"}, {500, "1010"}, {5000, "1010"}}},
        BlinkCase{"DefaultTimes", 1, 0, {}, {{0, "0000"}, {499, "0000"}, {500, "1000"}, {999, "1000"}, {1000, "0000"}}},
        BlinkCase{"OneByteTimeIsHighByte", 0x03, 0x04,
                  tmpl({tlv("DFAC04", hex_bytes("02"))}, 0xE1),
                  {{0, "0010"}, {511, "0010"}, {512, "1110"}, {1023, "1110"}, {1024, "0010"}}},
        BlinkCase{"TwoByteTimes", 0x08, 0, tmpl({tlv("DFAC04", hex_bytes("0064")), tlv("DFAC05", hex_bytes("00C8"))}, 0xE1),
                  {{0, "0000"}, {199, "0000"}, {200, "0001"}, {299, "0001"}, {300, "0000"}}},
        BlinkCase{"DurationEndsInFinalStates", 0x01, 0x01,
                  tmpl({tlv("DFAC06", hex_bytes("03E8"))}, 0xE1),
                  {{0, "0000"}, {500, "1000"}, {999, "1000"}, {1000, "1000"}, {1500, "1000"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The command switches only the LEDs that do not blink; the blinking ones are
// left as they were until the blink takes them.
TEST_F(CtlsLeds, BlinkingLedsAreLeftToTheBlink)
{
    for (int n = 9; n <= 12; n++)
        led_on(n, 255);
    // Blinks 9 and 11 and switches 10 and 12 off by P2 0. As 9 and 11 were lit before, "1010"
    // shows that they were not touched.
    ASSERT_EQ(d2(0xC2, 0x05, 0x00).sw, 0x9000);
    EXPECT_EQ(states(), "1010");
    // Now 10 and 12 blink. P2 0x0F has their bits set too, yet they stay dark, while 9 and 11 are
    // set to on.
    ASSERT_EQ(d2(0xC2, 0x0A, 0x0F).sw, 0x9000);
    EXPECT_EQ(states(), "1010");
}

TEST_F(CtlsLeds, SixteenOrMoreRefused)
{
    for (int n = 9; n <= 12; n++)
        led_on(n, 255);
    // Four LEDs make 15 the highest mask. The pairs go above it in P1 alone and in P2 alone, so
    // each parameter must be checked for itself.
    for (auto [p1, p2] : {std::pair<uint8_t, uint8_t>{16, 0}, {0, 16}, {0xFF, 0}}) {
        LogCapture log;
        Answer a = d2(0xC2, p1, p2);
        EXPECT_EQ(a.sw, 0x6A86);
        EXPECT_NE(log.text().find("Incorrect parameters P1-P2."), std::string::npos);
        EXPECT_NE(log.text().find("Class Display: SET CTLS LED ERROR!!!"), std::string::npos);
        // Ticks once before looking, so a blink wrongly started by the refused command would show
        // as well.
        EXPECT_EQ(tick(0), "1111") << "an LED switched";
    }
    EXPECT_EQ(d2(0xC2, 15, 15).sw, 0x9000);
}

// ---- printing ----

class Printing : public D2 {
protected:
    void SetUp() override
    {
        D2::SetUp();
        dock_ = std::make_unique<PrinterDock>(false);
    }
    // The order matters: the spooler is cleaned up while the dock it prints to still exists, then
    // the dock goes, and the base fixture's devices last.
    void TearDown() override
    {
        cleanup_printer_spooler();
        dock_.reset();
        D2::TearDown();
    }
    // d2() for the printing commands, which must leave the screen alone whatever they answer.
    Answer d2p(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data)
    {
        const std::string before = fb_->ascii();
        Answer a = d2(ins, p1, p2, data);
        EXPECT_EQ(fb_->ascii(), before) << "printing drew on the screen";
        return a;
    }
    std::unique_ptr<PrinterDock> dock_;
};

TEST_F(Printing, NotInitialised)
{
    // Unlike the other printing tests this one does not wait for dock_->ready(), so the commands
    // meet a printer that is not initialised. The result byte 01 stands for that with each of the
    // three instructions.
    for (uint8_t ins : {0xA1, 0xA2, 0xA3}) {
        LogCapture log;
        Answer a = d2p(ins, 0, 0, text_bytes("x"));
        EXPECT_EQ(hex_text(a.data), "01");
        EXPECT_EQ(a.sw, 0x9F0D);
        EXPECT_NE(log.text().find("Printer not initialized"), std::string::npos);
    }
}

// One print command with its result: a success answers no data, and a failure gives one result
// byte with 9F0D.
struct PrintCase {
    const char *name;
    uint8_t ins, p1, p2;
    Bytes data;
    const char *answer_hex;
    uint16_t sw;
    bool paper; // something printed
};

class PrintTable : public Printing, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(PrintTable, ResultAndPaper)
{
    const PrintCase &c = GetParam();
    ASSERT_TRUE(dock_->ready());
    Answer a = d2p(c.ins, c.p1, c.p2, c.data);
    EXPECT_EQ(hex_text(a.data), c.answer_hex);
    EXPECT_EQ(a.sw, c.sw);
    // Paper appears some time after the answer, so the rows that print wait for it. The others
    // look once, straight after the command.
    if (c.paper)
        EXPECT_TRUE(eventually([&] { return !dock_->paper().empty(); }));
    else
        EXPECT_TRUE(dock_->paper().empty());
}

// Makes a text of exactly n characters, n at least 1, as the last one is replaced. For 7, "word
// word " is cut to "word wo" and ends up as "word w!".
std::string long_text(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "word ";
    s.resize(n);
    s.back() = '!';
    return s;
}

// A text may have 250 characters, and 251 are refused with 04. A missing file gives 05 and one
// that is no usable image 06. In A2, P2 1 asks for a feed and needs a data byte: with none the
// command succeeds but moves no paper. In A3, P2 1 says the data is an image path, and P1 2 also
// starts printing, which is why SpoolOnly leaves the paper empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, PrintTable,
    ::testing::Values(
        PrintCase{"Text", 0xA1, 0, 0, text_bytes("PAID"), "", 0x9000, true},
        PrintCase{"Text250", 0xA1, 0, 0, text_bytes(long_text(250)), "", 0x9000, true},
        PrintCase{"Text251", 0xA1, 0, 0, text_bytes(long_text(251)), "04", 0x9F0D, false},
        PrintCase{"TextLc0", 0xA1, 0, 0, {}, "", 0x9000, false},
        PrintCase{"Image", 0xA2, 0, 0, path(kImage), "", 0x9000, true},
        PrintCase{"ImageMissing", 0xA2, 0, 0, path(kMissing), "05", 0x9F0D, false},
        PrintCase{"Image24Bit", 0xA2, 0, 0, path(kDeep), "06", 0x9F0D, false},
        PrintCase{"FeedLc0", 0xA2, 0, 1, {}, "", 0x9000, false},
        PrintCase{"Feed", 0xA2, 0, 1, {0}, "", 0x9000, true},
        PrintCase{"SpoolOnly", 0xA3, 0, 0, text_bytes("later"), "", 0x9000, false},
        PrintCase{"SpoolImageMissing", 0xA3, 2, 1, path(kMissing), "05", 0x9F0D, false},
        PrintCase{"SpoolAndStart", 0xA3, 2, 0, text_bytes("now"), "", 0x9000, true},
        PrintCase{"SpoolImageAndStart", 0xA3, 2, 1, path(kImage), "", 0x9000, true},
        PrintCase{"Spool251", 0xA3, 2, 0, text_bytes(long_text(251)), "04", 0x9F0D, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Printing, UndockedAndPaperOutFail)
{
    ASSERT_TRUE(dock_->ready());
    dock_->printer().set_paper(false);
    Answer a = d2p(0xA1, 0, 0, text_bytes("PAID"));
    EXPECT_EQ(hex_text(a.data), "04");
    EXPECT_EQ(a.sw, 0x9F0D);
    // The paper is put back first, so the next failure can come only from the missing dock.
    dock_->printer().set_paper(true);
    ASSERT_TRUE(dock_->detach());
    // The printer status follows the detaching with a delay. Without this wait the next command
    // could still find the printer docked.
    ASSERT_TRUE(eventually([] { return (get_printer_status() & PRINTER_DOCKED) == 0; }));
    a = d2p(0xA1, 0, 0, text_bytes("PAID"));
    EXPECT_EQ(hex_text(a.data), "04");
    EXPECT_EQ(a.sw, 0x9F0D);
    // A paper feed that fails says so too.
    a = d2p(0xA2, 0, 1, {0});
    EXPECT_EQ(hex_text(a.data), "04");
    EXPECT_EQ(a.sw, 0x9F0D);
}

// With the printer's device node there, A2 P2 1 sends the printer's own
// feed command, not rows of blank text.
TEST_F(Printing, AFeedIsThePrintersFeedCommand)
{
    ASSERT_TRUE(dock_->ready());
    ASSERT_EQ(d2p(0xA2, 0, 1, {0}).sw, 0x9000);
    // The counts are read after the printer has gone quiet, so rows still on their way would be
    // included.
    ASSERT_TRUE(dock_->printer().wait_quiet(10000));
    EXPECT_EQ(dock_->printer().counts().feeds, 1);
    EXPECT_EQ(dock_->printer().counts().rows, 0);
}

// An image the spool cannot take whole: 07, and what was queued stays.
TEST_F(Printing, SpoolFull)
{
    ASSERT_TRUE(dock_->ready());
    Bmp tall;
    // The height is chosen for the spool: one such image fits and a second does not.
    tall.width = 8;
    tall.height = 2000;
    put("/tmp/tall.bmp", tall.bytes());
    // P1 0 queues without starting the spooler, so nothing drains between the two commands and the
    // row count can be compared.
    ASSERT_EQ(d2p(0xA3, 0, 1, path("/tmp/tall.bmp")).sw, 0x9000);
    const int rows = printer_buffer_rows();
    Answer a = d2p(0xA3, 0, 1, path("/tmp/tall.bmp"));
    EXPECT_EQ(hex_text(a.data), "07");
    EXPECT_EQ(a.sw, 0x9F0D);
    EXPECT_EQ(printer_buffer_rows(), rows);
}

// Only P1 2 starts the spooler, and only after what it brought was spooled.
// The test holds the printer, so a started spooler stays running.
TEST_F(Printing, OnlyP1TwoAfterASpoolThatWorkedStartsPrinting)
{
    ASSERT_TRUE(dock_->ready());
    ASSERT_EQ(d2p(0xA3, 0, 0, text_bytes("queued")).sw, 0x9000);
    // Without the lock a started spooler could finish before is_printer_spooler_active() is asked,
    // and a wrong start would go unnoticed.
    ASSERT_EQ(printer_device_lock(), 0);
    struct {
        uint8_t p1, p2;
        Bytes data;
        const char *answer_hex;
        uint16_t sw;
        bool started;
    } rows[] = {
        {0, 0, text_bytes("more"), "", 0x9000, false},
        {3, 0, text_bytes("more"), "", 0x9000, false},
        {2, 1, path(kMissing), "05", 0x9F0D, false},
        {2, 0, text_bytes(long_text(251)), "04", 0x9F0D, false},
        {2, 0, text_bytes("last"), "", 0x9000, true},
    };
    // The row that starts the spooler has to be the last, because it then stays active and any
    // later row would find it running.
    for (const auto &r : rows) {
        Answer a = d2p(0xA3, r.p1, r.p2, r.data);
        EXPECT_EQ(hex_text(a.data), r.answer_hex) << (int)r.p1;
        EXPECT_EQ(a.sw, r.sw) << (int)r.p1;
        EXPECT_EQ(is_printer_spooler_active(), r.started ? 1 : 0) << (int)r.p1;
    }
    ASSERT_EQ(printer_device_unlock(), 0);
    // With the printer free again the spooler works off its rows and ends by itself, before
    // TearDown cleans up.
    EXPECT_TRUE(eventually([] { return is_printer_spooler_active() == 0; }));
}

// Every command that opens a path the host names refuses, at once, a FIFO
// and a link to a serial line (as the terminal's own link to the host) with
// its "not readable" answer; nothing is shown, spooled or printed.
TEST_F(Printing, APathThatIsNoRegularFileIsRefusedAtOnce)
{
    ASSERT_TRUE(dock_->ready());
    // The directory may be there already, which is as good as having made it.
    ASSERT_TRUE(mkdir((root_.path() + "/dev").c_str(), 0755) == 0 || errno == EEXIST);
    NonRegularFiles traps(root_.path(), "/tmp/fifo.bmp", "/dev/ttyGS0");
    ASSERT_TRUE(traps.ok());
    // Both builders get the same std::function type. The cases hold references to these two
    // objects, so they must live as long as the table.
    const std::function<Bytes(const char *)> named = path;
    const std::function<Bytes(const char *)> composed = [](const char *p) {
        return media({tlv("DFAC03", path(p))});
    };
    struct Case {
        const char *name;
        uint8_t ins, p1, p2;
        const std::function<Bytes(const char *)> &data;
        const char *answer_hex;
    } cases[] = {
        {"show image", 0x10, 0, 0, named, ""},
        {"show image through the idle screen", 0x10, 1, 0, named, ""},
        {"show image (D2)", 0xD2, 0, 0, named, ""},
        {"show image (D2) through the idle screen", 0xD2, 1, 0, named, ""},
        {"composed screen", 0x20, 0, 0, composed, ""},
        {"flash screen image", 0xB0, 3, 0, named, ""},
        {"print image", 0xA2, 0, 0, named, "06"},
        {"spool image", 0xA3, 2, 1, named, "06"},
    };
    // One mark serves for all the rounds, as no command in the table may change the screen.
    const std::string screen = mark_screen();
    for (const char *p : {"/tmp/fifo.bmp", "/dev/ttyGS0"})
        for (const Case &c : cases) {
            const std::string what = std::string(c.name) + " of " + p;
            // Opening a FIFO for reading normally blocks until somebody writes to it. The command
            // therefore runs under a guard that notices waiting, so a mistake fails the test and
            // does not hang it.
            Answer a = traps.without_waiting<Answer>(
                [&] { return d2(c.ins, c.p1, c.p2, c.data(p)); }, what);
            EXPECT_EQ(a.sw, 0x9F0D) << what;
            EXPECT_EQ(hex_text(a.data), c.answer_hex) << what;
            EXPECT_EQ(fb_->ascii(), screen) << what;
        }
    EXPECT_EQ(printer_buffer_rows(), 0);
    EXPECT_TRUE(dock_->paper().empty());
}

// A3 P1 2 arriving while a tick, which found the spool empty just before,
// stops the spooler: the start is not lost and the rows print. The seam holds
// the tick inside its stop until the command has decided about the start
// (asked for it, or answered without it).
TEST_F(Printing, ASpoolStartedWhileTheSpoolerStopsPrints)
{
    ASSERT_TRUE(dock_->ready());
    // The step function captures nothing, so the state it shares with the test is static. Both
    // flags are read and written under m, as the steps and the test body can run on different
    // threads.
    static std::mutex m;
    static std::condition_variable cv;
    static bool stopping = false, decided = false;
    printer_spooler_step = [](const char *step) {
        std::unique_lock<std::mutex> g(m);
        // Counts a start only once the stop has begun. The test's own schedule_printer_spooler()
        // comes earlier, while stopping is still false, and so does not release the tick.
        if (strcmp(step, "starting") == 0) {
            decided = decided || stopping; // the command's start, not the test's
            cv.notify_all();
        } else if (strcmp(step, "stopping") == 0 && !stopping) { // the first stop only
            stopping = true;
            cv.notify_all();
            // Waiting gives up the mutex, so the command's own step can get in and set decided
            // while the tick is held here.
            cv.wait(g, [] { return decided; });
        }
    };
    ASSERT_EQ(schedule_printer_spooler(), 0); // runs with an empty spool
    {
        std::unique_lock<std::mutex> g(m);
        // Goes on only when the tick is inside its stop, so the command below is sure to arrive in
        // that gap. The time limit keeps a spooler that never stops from hanging the test.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [] { return stopping; }));
    }
    Answer a = d2p(0xA3, 2, 0, text_bytes("late"));
    {
        std::lock_guard<std::mutex> g(m);
        // Releases the tick even if the command answered without asking for a start. Otherwise the
        // tick would wait for ever and the test could not report the lost start.
        decided = true;
        cv.notify_all();
    }
    EXPECT_EQ(a.sw, 0x9000);
    // An empty spool alone could mean that the rows were thrown away, so the paper must show
    // something too.
    EXPECT_TRUE(eventually([&] { return printer_buffer_empty() == 1 && !dock_->paper().empty(); }))
        << printer_buffer_rows() << " rows left queued";
    // The hook is global, so it is taken out before the next test uses the spooler.
    printer_spooler_step = nullptr;
}

// A3 P1 1 empties the spool; P1 2 without data only starts the spooler.
TEST_F(Printing, ClearThenStart)
{
    ASSERT_TRUE(dock_->ready());
    ASSERT_EQ(d2p(0xA3, 0, 0, text_bytes("dropped")).sw, 0x9000);
    EXPECT_GT(printer_buffer_rows(), 0);
    // The text sent along with P1 1 is not queued: the count is 0 afterwards, not the rows of
    // "ignored".
    ASSERT_EQ(d2p(0xA3, 1, 0, text_bytes("ignored")).sw, 0x9000);
    EXPECT_EQ(printer_buffer_rows(), 0);
    ASSERT_EQ(d2p(0xA3, 0, 1, path(kImage)).sw, 0x9000);
    const int rows = printer_buffer_rows();
    EXPECT_GT(rows, 0);
    // Queueing alone prints nothing, so the paper seen at the end must come from the start that
    // follows.
    EXPECT_TRUE(dock_->paper().empty());
    ASSERT_EQ(d2p(0xA3, 2, 0, {}).sw, 0x9000);
    EXPECT_TRUE(eventually([] { return printer_buffer_empty() == 1; }));
    EXPECT_TRUE(eventually([&] { return !dock_->paper().empty(); }));
}

} // namespace
