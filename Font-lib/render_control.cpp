/*
 * Text markup and layout (see render_control.h).
 *
 * A line is checked as UTF-8 first; after that its markers (STX, ETX, the mark
 * U+001F and the space) are single bytes that never occur inside a multi-byte
 * sequence, so the passes walk bytes and count code points as the bytes that
 * are not continuation bytes.
 *
 *   first pass   parses the blocks into a copy of the params, counts the code
 *                points outside blocks and finds an unmatched STX;
 *   justify      rewrites the line with marks for the justification in force at
 *                its end;
 *   second pass  generates one glyph run per stretch of uniformly styled text,
 *                parsing each block into the caller's params when it closes, and
 *                records a mark index at each U+001F;
 *   layout       shares the spare raster width out over the marks, grows the
 *                raster when asked, renders.
 */
#include "Font-lib/render_control.h"

#include "Font-lib/font_table.h"
#include "Font-lib/raster.h"
#include "core/mdebug.h"
#include "core/mstr.h"
#include "core/utf8.h"
#include "core/wiped_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Screen texts can hold keyed card digits: every copy is wiped when freed. */
using Text = WipedString;

constexpr char STX = '\x02';
constexpr char ETX = '\x03';
constexpr char MARK = '\x1F';
constexpr size_t kMaxBlock = 128;
constexpr size_t kMaxCommand = 64;
constexpr size_t kMaxMarks = 64;

/* What a line gives back. */
struct LineResult {
    int count;
    uint32_t width;
    uint32_t height;
};

bool is_code_point_start(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

void set_defaults(RenderParams *p)
{
    *p = RenderParams{};
    p->width_multiplier = 1;
    p->height_multiplier = 1;
}

/* The number after a command's prefix, when the rest is decimal digits only
 * and the number fits a 16-bit field. */
bool number_after(const Text &cmd, const char *prefix, int16_t *out)
{
    size_t n = strlen(prefix);
    if (cmd.compare(0, n, prefix) != 0 || cmd.size() == n || cmd.size() > n + 5)
        return false;
    long v = 0;
    for (size_t i = n; i < cmd.size(); i++) {
        if (cmd[i] < '0' || cmd[i] > '9')
            return false;
        v = v * 10 + (cmd[i] - '0');
    }
    if (v > INT16_MAX)
        return false;
    *out = int16_t(v);
    return true;
}

void apply_command(const Text &cmd, RenderParams *p)
{
    struct Simple {
        const char *name;
        void (*apply)(RenderParams *);
    };
    static const Simple table[] = {
        {"reset", [](RenderParams *q) { q->reset ? q->reset(q) : set_defaults(q); }},
        {"none", [](RenderParams *q) { q->justify = JUSTIFY_NONE; }},
        {"left", [](RenderParams *q) { q->justify = JUSTIFY_LEFT; }},
        {"right", [](RenderParams *q) { q->justify = JUSTIFY_RIGHT; }},
        {"centre", [](RenderParams *q) { q->justify = JUSTIFY_CENTRE; }},
        {"full", [](RenderParams *q) { q->justify = JUSTIFY_FULL; }},
        {"bold", [](RenderParams *q) { q->bold = 1, q->italic = 0; }},
        {"italic", [](RenderParams *q) { q->italic = 1, q->bold = 0; }},
        {"regular", [](RenderParams *q) { q->bold = 0, q->italic = 0; }},
        {"ul", [](RenderParams *q) { q->underline = 1; }},
        {"noul", [](RenderParams *q) { q->underline = 0; }},
        {"dw", [](RenderParams *q) { q->width_multiplier = 2; }},
        {"dh", [](RenderParams *q) { q->height_multiplier = 2; }},
        {"sw", [](RenderParams *q) { q->width_multiplier = 1; }},
        {"sh", [](RenderParams *q) { q->height_multiplier = 1; }},
    };
    for (const Simple &s : table)
        if (cmd == s.name) {
            s.apply(p);
            return;
        }
    int16_t v;
    if (number_after(cmd, "font", &v))
        p->family = v;
    else if (number_after(cmd, "size", &v))
        p->size = v;
    else
        mdebug_fn_impl(__FILE__, "render_control_parse_data", "Unsupported control string: '%s'",
                       cmd.c_str());
}

/* Parses a block's content into the params: commands cut at ';'. */
void render_control_parse_data(const Text &block, RenderParams *p)
{
    if (block.size() > kMaxBlock) {
        mdebug_fn("Error: control block too long (%i bytes), ignored", int(block.size()));
        return;
    }
    size_t at = 0;
    while (at <= block.size()) {
        size_t end = block.find(';', at);
        if (end == Text::npos)
            end = block.size();
        if (end > at) {
            if (end - at > kMaxCommand)
                mdebug_fn("Error: command string didn't fit");
            else
                apply_command(block.substr(at, end - at), p);
        }
        at = end + 1;
    }
}

/* Parses the blocks into p and counts the code points outside them: the count,
 * or -2 for an STX left open. */
int render_control_first_pass(const Text &line, RenderParams *p)
{
    int count = 0, stx = 0, etx = 0;
    size_t open = Text::npos;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (open != Text::npos) {
            if (c == ETX) {
                etx++;
                render_control_parse_data(line.substr(open, i - open), p);
                open = Text::npos;
            }
            continue;
        }
        if (c == STX) {
            stx++;
            open = i + 1;
        } else if (is_code_point_start(c)) {
            count++;
        }
    }
    if (open != Text::npos) {
        mdebug_fn("Error: unmatched STX/ETX (%i, %i)", stx, etx);
        return -2;
    }
    return count;
}

/* Replaces every space outside control blocks by a mark. */
void spaces_to_marks(Text *line)
{
    bool in_block = false;
    for (char &c : *line) {
        if (c == STX && !in_block)
            in_block = true;
        else if (c == ETX && in_block)
            in_block = false;
        else if (c == ' ' && !in_block)
            c = MARK;
    }
}

/* Rewrites the line with marks for the justification: 0, or -3. */
int render_control_justify_adjust(Text *line, uint8_t justify)
{
    switch (justify) {
    case JUSTIFY_NONE:
    case JUSTIFY_LEFT:
        break;
    case JUSTIFY_RIGHT:
        line->insert(line->begin(), MARK);
        break;
    case JUSTIFY_CENTRE:
        line->insert(line->begin(), MARK);
        line->push_back(MARK);
        break;
    case JUSTIFY_FULL:
        spaces_to_marks(line);
        break;
    default:
        mdebug_fn("Error: bad justify value");
        return -3;
    }
    return line->size() <= size_t(RENDER_MAX_LINE) ? 0 : -3;
}

/* Generates one stretch of text with the params and appends it to *all.
 * False when the stretch had to be left out. */
bool render_control_generate(font_table *table, const RenderParams *p, const Text &text,
                             glyph_list **all)
{
    FontDescriptor want{p->family, uint16_t(p->size), p->bold, p->italic, 0, 0, 0};
    if (font_table_find_index(table, &want) < 0) {
        mdebug_fn("Error: couldn't find a suitable font index");
        return false;
    }
    glyph_list *run = font_table_generate_bitmaps(table, &want, text.c_str(), p->underline,
                                                  p->width_multiplier, p->height_multiplier);
    if (run == nullptr) {
        mdebug_fn("Error: couldn't create glyph list");
        return false;
    }
    /* Joining copies every glyph: an empty side needs no join. */
    if (glyph_list_length(run) == 0 && *all != nullptr) {
        glyph_list_delete(run);
        return true;
    }
    if (*all == nullptr || glyph_list_length(*all) == 0) {
        glyph_list_delete(*all);
        *all = run;
        return true;
    }
    glyph_list *joined = glyph_list_join(*all, run);
    glyph_list_delete(run);
    if (joined == nullptr) {
        mdebug_fn("Error: couldn't join glyph lists");
        return false;
    }
    glyph_list_delete(*all);
    *all = joined;
    return true;
}

/* Builds the line's glyph list with p, recording the mark indexes: the list,
 * or null (-4) when nothing at all could be generated. */
glyph_list *render_control_second_pass(const Text &line, RenderParams *p,
                                       font_table *table, std::vector<uint32_t> *marks)
{
    glyph_list *all = nullptr;
    bool any = false;
    Text segment;
    auto flush = [&]() {
        any |= render_control_generate(table, p, segment, &all);
        segment.clear();
    };
    size_t open = Text::npos;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (open != Text::npos) {
            if (c == ETX) {
                render_control_parse_data(line.substr(open, i - open), p);
                open = Text::npos;
            }
            continue;
        }
        if (c == STX) {
            flush();
            open = i + 1;
        } else if (c == MARK) {
            flush();
            marks->push_back(all ? uint32_t(glyph_list_length(all)) : 0);
        } else {
            segment += c;
        }
    }
    flush();
    if (!any) {
        glyph_list_delete(all);
        mdebug_fn("Error: render_control_second_pass() failed");
        return nullptr;
    }
    return all;
}

/* Shares the spare width out over the marks, later marks taking the rounding. */
void share_spare_width(glyph_list *list, const std::vector<uint32_t> &marks, int64_t spare)
{
    const size_t n = std::min(marks.size(), kMaxMarks);
    for (size_t k = 0; k < n; k++) {
        int64_t share = spare / int64_t(n - k);
        if (glyph_list_transform(list, marks[k], int32_t(share), 0) != 0)
            mdebug_fn_impl(__FILE__, "render_control_process_line",
                           "Warning: transform failed at index %i", int(marks[k]));
        spare -= share;
    }
}

int render_control_process_line(const char *line_text, RenderParams *p, font_table *table,
                                raster_t **raster, int wrap, int grow, LineResult *out)
{
    Text line(line_text);
    if (line.size() > size_t(RENDER_MAX_LINE)) {
        mdebug_fn("Error: line too long to process (%i bytes, at most %i)", int(line.size()),
                  RENDER_MAX_LINE);
        return RENDER_LINE_TOO_LONG;
    }
    mstr wrapped{MSTR_CONST, 0, 0, line.data()};
    if (utf8_errors(&wrapped, nullptr) != 0) {
        mdebug_fn("Error: bad UTF-8 string");
        return -1;
    }
    RenderParams copy = *p;
    int count = render_control_first_pass(line, &copy);
    if (count < 0) {
        mdebug_fn("Error: render_control_first_pass() failed %i", count);
        return -2;
    }
    if (count == 0)
        line += ' '; /* the line still takes a line's height */
    if (render_control_justify_adjust(&line, copy.justify) != 0) {
        mdebug_fn("Error: render_control_justify_adjust() failed");
        return -3;
    }
    std::vector<uint32_t> marks;
    glyph_list *list = render_control_second_pass(line, p, table, &marks);
    if (list == nullptr)
        return -4;
    struct ListGuard {
        glyph_list *l;
        ~ListGuard() { glyph_list_delete(l); }
    } guard{list};

    uint16_t w, h;
    if (glyph_list_dimensions(list, &w, &h) != 0) {
        mdebug_fn("Error: couldn't get dimensions of glyph list (before justify)");
        return -5;
    }
    uint16_t raster_width = 0;
    if (raster) {
        if (raster_get_dimensions(*raster, &raster_width, nullptr) != 0) {
            mdebug_fn("Error: failed to get raster dimensions");
            return -6;
        }
        if (w <= raster_width && !marks.empty())
            share_spare_width(list, marks, int64_t(raster_width) - w);
    }
    if (glyph_list_dimensions(list, &w, &h) != 0) {
        mdebug_fn("Error: couldn't get dimensions of glyph list (after justify)");
        return -7;
    }
    if (raster && grow) {
        int64_t reach = int64_t(raster_get_xpos(*raster)) + w;
        int64_t lines = raster_width ? (reach + raster_width - 1) / raster_width : 1;
        int64_t rows = int64_t(h) * std::max<int64_t>(lines, 1);
        int rc = raster_extend(raster, uint32_t(std::min<int64_t>(rows, UINT32_MAX)));
        if (rc != 0)
            mdebug_fn("Error: failed to extend raster_t structure, %i", rc);
    }
    if (raster && count > 0 && glyph_list_render(list, *raster, wrap) != 0) {
        mdebug_fn("Error: glyph render failed");
        return -8;
    }
    *out = LineResult{count, w, h};
    return 0;
}

/* The line loop shared by drawing and measuring. */
int process_text(const char *text, RenderParams *p, font_table *table, raster_t **raster,
                 int wrap, int grow, uint32_t *width, uint32_t *height)
{
    if (strnlen(text, size_t(RENDER_MAX_TEXT) + 1) > size_t(RENDER_MAX_TEXT)) {
        mdebug_fn_impl(__FILE__, "render_control_print_string", "Error: string too long to process");
        return -2;
    }
    const Text all(text);
    const int start_x = raster ? raster_get_xpos(*raster) : 0;
    int total = 0;
    uint32_t widest = 0, sum = 0;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        bool broken = end != Text::npos;
        Text line = all.substr(at, broken ? end - at : Text::npos);
        at = broken ? end + 1 : all.size();
        LineResult r{};
        int rc = render_control_process_line(line.c_str(), p, table, raster, wrap, grow, &r);
        if (rc != 0) {
            mdebug_fn_impl(__FILE__, "render_control_print_string",
                           "Error: render_control_process_line() failed: %i", rc);
            return rc;
        }
        total += r.count;
        widest = std::max(widest, r.width);
        sum += r.height;
        if (raster && broken) {
            raster_set_ypos(*raster, raster_get_ypos(*raster) + int32_t(r.height));
            raster_set_xpos(*raster, start_x);
        }
    }
    if (width)
        *width = widest;
    if (height)
        *height = sum;
    return total;
}

} // namespace

int render_control_print_string(const char *text, RenderParams *params, font_table *table,
                                raster_t **raster, int wrap, int grow)
{
    if (params == nullptr || text == nullptr || table == nullptr || raster == nullptr ||
        raster_valid(*raster) != 0) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    return process_text(text, params, table, raster, wrap, grow, nullptr, nullptr);
}

int render_control_get_dimensions(const char *text, RenderParams *params, font_table *table,
                                  uint32_t *width, uint32_t *height)
{
    if (params == nullptr || text == nullptr || table == nullptr) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    int rc = process_text(text, params, table, nullptr, 0, 0, width, height);
    return rc < 0 ? rc : 0;
}

int render_control_params_reset(RenderParams *params)
{
    if (params == nullptr) {
        mdebug_fn("Error: bad parameter");
        return -1;
    }
    set_defaults(params);
    return 0;
}
