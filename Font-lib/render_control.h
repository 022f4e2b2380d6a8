/*
 * Text markup and layout: the one in-band markup of every text the system shows
 * or prints, and the engine that renders it into a raster or measures it.
 *
 * Markup over UTF-8 text:
 *   U+0002 (STX)  opens a control block; U+0003 (ETX) closes it (outside a block
 *                 ETX is ordinary text). A block holds commands separated by ';',
 *                 matched exactly and case-sensitively: reset, font<digits>,
 *                 size<digits>, none, left, right, centre, full, bold, italic,
 *                 regular, ul, noul, dw, dh, sw, sh. Anything else is logged as
 *                 unsupported and ignored.
 *   U+001F        justification mark: spare line width is inserted there; never
 *                 drawn.
 *   "\n"          line break.
 *
 * Each line is laid out on its own: the justification in force at the end of its
 * control blocks decides where its marks go (right: one at the start; centre: one
 * at each end; full: every space becomes one), and the spare width of the raster
 * is shared out over the marks. Settings made by a block stay in the caller's
 * RenderParams record, for the rest of the text and for later texts that share
 * the record.
 *
 * Limits: a text of at most 1024 bytes, a line of at most 512 bytes (a longer
 * line is refused whole, never cut), a block of at most 128 bytes, a command of
 * at most 64 bytes, 64 marks per line taking part in sharing.
 *
 * No state of its own; the font table takes its own lock. Results are counts or
 * 0 for success and negative numbers for failures, logged with "Error: ".
 */
#pragma once

#include <cstdint>

struct font_table;
struct raster_t;

enum RenderJustify : uint8_t {
    JUSTIFY_NONE = 0,
    JUSTIFY_LEFT = 1,
    JUSTIFY_RIGHT = 2,
    JUSTIFY_CENTRE = 3,
    JUSTIFY_FULL = 4,
};

/* The style of marked-up text; null params mean the defaults. */
struct RenderParams {
    int16_t family; /* 0 display, 1 small printer, 2 large printer, 10 Japanese */
    int16_t size;   /* pixels; 0 the smallest font of the family */
    uint8_t bold;
    uint8_t italic;
    uint8_t underline;
    uint8_t justify; /* RenderJustify */
    uint8_t width_multiplier;  /* 1 or 2 */
    uint8_t height_multiplier; /* 1 or 2 */
    /* Run by the "reset" command instead of the defaults, when set. */
    void (*reset)(RenderParams *params);
};

constexpr int RENDER_MAX_TEXT = 1024;
constexpr int RENDER_MAX_LINE = 512;

/* Line refused because it is longer than RENDER_MAX_LINE bytes. */
constexpr int RENDER_LINE_TOO_LONG = -9;

/* Draws the text at the raster's position: the number of code points outside
 * control blocks over all lines, or a negative error (lines drawn before a
 * failing line stay). With wrap a line that reaches the right edge continues on
 * the next line; with grow the raster grows downwards to hold the text (*raster
 * may move). -1 bad parameters, -2 text over 1024 bytes; a failing line: -1 bad
 * UTF-8, -2 unmatched STX, -3 justification, -4 nothing could be generated,
 * -5 and -7 measuring, -6 raster, -8 rendering, -9 a line over 512 bytes. */
int render_control_print_string(const char *text, RenderParams *params, font_table *table,
                                raster_t **raster, int wrap, int grow);

/* Measures the text without drawing: the widest line and the sum of the line
 * heights. 0 or the errors of render_control_print_string. */
int render_control_get_dimensions(const char *text, RenderParams *params, font_table *table,
                                  uint32_t *width, uint32_t *height);

/* All fields zero and both multipliers 1: 0, or -1 for a null record. */
int render_control_params_reset(RenderParams *params);
