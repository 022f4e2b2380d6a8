/*
 * The font table: the process's registry of bitmap fonts, and the engine that
 * turns a UTF-8 string into a list of positioned glyph images and paints such a
 * list into a raster.
 *
 * Fonts are loaded and rasterised by FreeType 2 (BDF files on the terminal, 1-bit
 * rendering); a font's handle is its index in the table, in the order added.
 * Requests name a family, a size and a style (FontDescriptor) and are matched
 * with relaxing fallbacks: style, then size, then family. A font may borrow the
 * glyphs it lacks in given code-point ranges from an alternate font (alternate
 * maps), which is how Japanese text is drawn in the display and printer fonts; a
 * code point found nowhere is drawn as the font's missing-glyph image (glyph 0).
 * A character map (empty unless someone adds to it) replaces code points before
 * any lookup.
 *
 * A glyph list is a run of glyphs with pen positions relative to the run; runs
 * of differently styled text are joined behind each other, measured, moved and
 * rendered at the raster's drawing position, which rendering advances.
 *
 * Locking: the table is shared by the main thread and the idle screen's thread.
 * Every operation on a table takes the table's own lock, so FreeType's faces are
 * never used by two threads at once. Glyph lists belong to their maker and take
 * no lock.
 *
 * Results: 0 (or an index or count) for success, small negative numbers for
 * distinct failures, each refusal logged with "Error: " through the core's debug
 * lines.
 */
#pragma once

#include <cstdint>

#include "core/mbuf.h"

struct raster_t;

/* A font request, and the description a font is added with. */
struct FontDescriptor {
    int16_t family;      /* 0 display, 1 small printer, 2 large printer, 10 Japanese */
    uint16_t size;       /* pixels; 0 the smallest of the family; 0xFFFF any */
    uint8_t bold;
    uint8_t italic;
    uint16_t pixel_width;
    uint16_t pixel_height;
    int16_t vertical_offset; /* added to the ascender, taken from the descender */
};

struct font_table;

/* A run of glyphs: an mbuf of glyph_entry records (font_table.cpp). */
typedef mbuf glyph_list;

/* A new empty table with FreeType started, or null (logged). */
font_table *font_table_new(void);

/* Closes every font, ends FreeType and frees the table: 0, or -1. */
int font_table_delete(font_table *table);

/* Opens the font file (an absolute path is taken inside the root folder) at the
 * descriptor's pixel size, or at its first fixed size when that size is refused.
 * The new font's index, or -1 bad parameters, -2 no memory for its alternate
 * maps, -3 FreeType cannot open the file, -4 the first fixed size is refused too,
 * -5 no fixed sizes to fall back on, -6 the table cannot grow. */
int font_table_add_font(font_table *table, const char *path, const FontDescriptor *desc);

/* The same for a bitmap font that may never be drawn: the file is only checked
 * to be a readable file now, and opened at the first glyph asked of it (a
 * bitmap face holds all its glyphs from then on). Until then the font counts
 * as a bitmap font when fonts are matched; a file that turns out to be no font
 * is logged at that first use and the font has no glyphs. The index, or -1,
 * -2, -3 (no readable file), -6 as above. */
int font_table_add_font_on_use(font_table *table, const char *path,
                               const FontDescriptor *desc);

/* Code points first..last missing from font index are taken from font alt, at
 * this font's size x numerator / denominator. 0, or -1 bad parameters (also a
 * zero numerator or denominator), -2 an index out of range, -3 first > last,
 * -4 a bound that is no code point, -5 no memory. */
int font_table_add_altmap(font_table *table, int index, int alt, uint32_t first,
                          uint32_t last, uint16_t numerator, uint16_t denominator);

/* Maps a code point to another before any lookup (a second mapping of the same
 * code point replaces the first): 0, or -1 for a code point 0 or no memory. */
int font_table_add_mapping(font_table *table, uint32_t from, uint32_t to);

/* Removes every mapping: 0, or -1. */
int font_table_clear_mappings(font_table *table);

/* The index of the font that best matches the request (with the fallbacks), -2
 * when nothing matches, -1 bad parameters. */
int font_table_find_index(font_table *table, const FontDescriptor *want);

/* The glyphs of a UTF-8 text in the font matched for want, with the underline
 * flag and the width and height multipliers (1 or 2); null on failure. */
glyph_list *font_table_generate_bitmaps(font_table *table, const FontDescriptor *want,
                                        const char *text, uint8_t underline,
                                        uint8_t width_multiplier, uint8_t height_multiplier);

/* A new list: copies of a's glyphs, then copies of b's moved to continue at the
 * pen position after a's last glyph (at 0 when a is empty); null on error. */
glyph_list *glyph_list_join(glyph_list *a, glyph_list *b);

/* Moves every glyph from index first on by (dx, dy): 0, or -1. */
int glyph_list_transform(glyph_list *list, uint32_t first, int32_t dx, int32_t dy);

/* The ink width and the line height of the list: 0, or -1 bad parameters, -2 a
 * glyph with no sensible box, -3 width or -4 height above 65535. */
int glyph_list_dimensions(glyph_list *list, uint16_t *width, uint16_t *height);

/* Paints the list at the raster's drawing position and advances it; with wrap,
 * a glyph that reaches the right edge continues at column 0 one line lower.
 * 0, or -1 bad parameters, -2 or -3 a glyph with no sensible box, -4 a glyph
 * that is not 1-bit, -5 a glyph bitmap of a pitch above 255. */
int glyph_list_render(glyph_list *list, raster_t *raster, int wrap);

/* The number of glyphs, -1 for a bad list. */
int glyph_list_length(glyph_list *list);

/* Frees every glyph and the list. */
void glyph_list_delete(glyph_list *list);

/* Logs each glyph's box and bitmap. */
void glyph_list_debug(glyph_list *list);
