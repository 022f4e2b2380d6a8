/*
 * The font manager (see font.h).
 */
#include "src/font.h"

#include "Font-lib/raster.h"
#include "core/mdebug.h"
#include "core/mstr.h"
#include "core/utf8.h"
#include "src/Retail_API.h"

#include <mutex>

// Builds one shared font table on demand and draws or measures text with it. A call that has text
// first makes sure the table was asked for, then brings the text into a bounded buffer as UTF-8
// and passes it with the render parameters and the table to the render_control functions, whose
// result goes back to the caller. The table pointer is set under a lock and stays null after a
// failed build, so the next call tries again.
font_table *spFontTable = nullptr;

namespace {

/* Guards building the table, which the main thread and the idle screen's
 * thread may both ask for first. */
std::mutex build_lock;

constexpr uint32_t kTextBuffer = 2048;

// The first number of desc is the family listed in font.h: both Japanese fonts carry 10 there and
// differ in the second number, 10 against 20.
struct FontFile {
    const char *path;
    FontDescriptor desc;
};

const FontFile kDisplayFontType1 = {"/usr/local/zazu-zavu/6x12.bdf", {0, 12, 0, 0, 6, 12, -2}};
const FontFile kDisplayFontType3 = {"/usr/local/zazu-zavu/12x32.bdf", {0, 32, 0, 0, 12, 32, -7}};
const FontFile kDisplayFont = {"/usr/local/zazu-zavu/lcd-std.bdf", {0, 13, 0, 0, 6, 13, -2}};
const FontFile kJapanese10 = {"/usr/local/zazu-zavu/Sazanami-Mincho-Regular-10.bdf",
                              {10, 10, 0, 0, 10, 10, 1}};
const FontFile kJapanese20 = {"/usr/local/zazu-zavu/Sazanami-Mincho-Regular-20.bdf",
                              {10, 20, 0, 0, 20, 20, 2}};
const FontFile kSmallPrinter = {"/usr/local/zazu-zavu/9x18.bdf", {1, 18, 0, 0, 9, 18, -4}};
const FontFile kLargePrinter = {"/usr/local/zazu-zavu/14x28.bdf", {2, 28, 0, 0, 14, 28, -6}};

/* The ranges every font borrows from a Japanese font. */
const struct {
    uint32_t first, last;
} kJapaneseRanges[] = {{0x3000, 0x30FF}, {0x4E00, 0x9FFF}};

// Types other than 1 and 3, such as 0 or 2, fall through to lcd-std.bdf, so an unknown type still
// gets a font to try.
const FontFile &display_font_for(int screen_type)
{
    return screen_type == 1 ? kDisplayFontType1 : screen_type == 3 ? kDisplayFontType3 : kDisplayFont;
}

int add(font_table *t, const FontFile &f)
{
    return font_table_add_font(t, f.path, &f.desc);
}

/* The Japanese and printer fonts are bitmap fonts that hold every glyph once
 * open, and most terminals never draw them: they open at their first use. */
int add_on_use(font_table *t, const FontFile &f)
{
    return font_table_add_font_on_use(t, f.path, &f.desc);
}

/* A font that failed (a negative index) is refused by the table. */
void borrow_japanese(font_table *t, int index, int japanese)
{
    for (const auto &r : kJapaneseRanges)
        font_table_add_altmap(t, index, japanese, r.first, r.last, 1, 1);
}

// Fonts go in by the index order given in font.h. Borrowing needs the indexes returned by the
// adds, so a Japanese font must be added before another font borrows from it.
font_table *build_table(void)
{
    font_table *t = font_table_new();
    if (t == nullptr)
        return nullptr;
    const int screen_type = Environment.screen_type;
    int display = add(t, display_font_for(screen_type));
    if (display < 0) {
        mdebug_fn_impl(__FILE__, "fontman_init", "Error: failed to add primary display font");
        // Without a display font the partly built table is dropped; the later failures only log a
        // warning and the build goes on.
        font_table_delete(t);
        return nullptr;
    }
    int j10 = add_on_use(t, kJapanese10);
    if (j10 < 0)
        mdebug_fn_impl(__FILE__, "fontman_init", "Warning: failed to add Japanese 10px character font");
    int j20 = add_on_use(t, kJapanese20);
    if (j20 < 0)
        mdebug_fn_impl(__FILE__, "fontman_init", "Warning: failed to add Japanese 20px character font");
    // Type 3 has a 32-pixel display font and borrows the 20-pixel glyphs; the 12 and 13-pixel
    // fonts borrow the 10-pixel ones. If the chosen Japanese font failed, the other is not tried
    // instead.
    borrow_japanese(t, display, screen_type == 3 ? j20 : j10);
    int small = add_on_use(t, kSmallPrinter);
    if (small < 0)
        mdebug_fn_impl(__FILE__, "fontman_init", "Warning: failed to add 'small' printer font");
    borrow_japanese(t, small, j10);
    int large = add_on_use(t, kLargePrinter);
    if (large < 0)
        mdebug_fn_impl(__FILE__, "fontman_init", "Warning: failed to add 'large' printer font");
    borrow_japanese(t, large, j20);
    return t;
}

/* The text as UTF-8 in buffer: 0, or -2 when it does not fit. */
int to_utf8(const char *text, int utf8, mstr *buffer)
{
    mstr source{MSTR_CONST, 0, 0, const_cast<char *>(text)};
    // The limit applies to the converted text: ISO 8859-1 characters from 0x80 up take two bytes
    // in UTF-8, so 1,500 of them need 3,000 bytes and give -2, while 1,500 ASCII characters fit.
    int rc = utf8 ? mstr_assign(buffer, &source) : utf8_from_8bit(buffer, &source, nullptr);
    if (rc != 0) {
        mdebug_fn_impl(__FILE__, "fontman", "Error: string too long to process");
        return -2;
    }
    return 0;
}

/* A bounded string of kTextBuffer bytes, wiped when it goes. */
struct TextBuffer {
    char block[MSTR_STACK_BYTES(kTextBuffer)];
    // Must stay declared after block, since members are initialised in declaration order and s is
    // set up on that storage.
    mstr s{MSTR_STACK, 0, kTextBuffer, _mstr_init_data(block, kTextBuffer, MSTR_STACK)};
    TextBuffer() = default;
    ~TextBuffer() { mstr_destroy(&s); }
    // A copied s would still refer to the block of the object it came from.
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;
};

} // namespace

int fontman_init(void)
{
    std::lock_guard<std::mutex> hold(build_lock);
    // Tested under the lock, so a second thread that waited here finds the finished table and does
    // not build another.
    if (spFontTable != nullptr)
        return 0;
    spFontTable = build_table();
    return spFontTable ? 0 : -1;
}

int init_lcd_font(void)
{
    return fontman_init();
}

int fontman_print_string(raster_t **raster, const char *text, RenderParams *params, int utf8,
                         int wrap, int grow)
{
    // Null text skips both the build and the conversion, and the caller's params go on as they
    // are, even when null.
    if (text == nullptr)
        return render_control_print_string(nullptr, params, spFontTable, raster, wrap, grow);
    fontman_init();
    TextBuffer buffer;
    int rc = to_utf8(text, utf8, &buffer.s);
    if (rc != 0)
        return rc;
    // Made anew for this call, so markup in one text cannot alter the defaults of the next.
    RenderParams defaults;
    render_control_params_reset(&defaults);
    return render_control_print_string(mstr_get(&buffer.s), params ? params : &defaults,
                                       spFontTable, raster, wrap, grow);
}

int fontman_get_dimensions(const char *text, const RenderParams *params, int utf8,
                           uint32_t *width, uint32_t *height)
{
    // Filled before the null test, so both paths below measure with the copy.
    RenderParams copy;
    render_control_params_reset(&copy);
    if (params)
        copy = *params;
    if (text == nullptr)
        return render_control_get_dimensions(nullptr, &copy, spFontTable, width, height);
    fontman_init();
    TextBuffer buffer;
    // Same conversion and limit as for drawing: a text too long to draw also gives -2 here, with
    // width and height left unwritten.
    int rc = to_utf8(text, utf8, &buffer.s);
    if (rc != 0)
        return rc;
    return render_control_get_dimensions(mstr_get(&buffer.s), &copy, spFontTable, width, height);
}
