/*
 * The font manager: builds the process's one font table from the BDF files
 * installed under /usr/local/zazu-zavu/, chosen by the screen type, and offers
 * the two entry points through which the rest of the system draws or measures
 * marked-up text. Texts arrive as UTF-8 or, on devices configured for 8-bit
 * text, as ISO 8859-1, which is converted here.
 *
 * The font set, in index order: the display font of the screen type (family 0),
 * the Japanese fonts of 10 and 20 pixels (family 10), the small and the large
 * printer fonts (families 1 and 2). The display and printer fonts borrow
 * U+3000..U+30FF and U+4E00..U+9FFF from a Japanese font. Only a missing display
 * font makes the table unavailable; other missing fonts remove their family.
 *
 * Built at start-up (init_lcd_font) or lazily before the first text; any thread
 * may draw or measure (the table has its own lock). The table is never freed.
 */
#pragma once

#include <cstdint>

#include "Font-lib/font_table.h"
#include "Font-lib/render_control.h"

struct raster_t;

/* The process's font table; null until built. */
extern font_table *spFontTable;

/* Builds the table once: 0 when it exists or was built, -1 when it cannot be
 * made or the display font cannot be added. */
int fontman_init(void);

/* The result of fontman_init; called while the device is probed at start-up. */
int init_lcd_font(void);

/* Draws the text at the raster's position (see render_control_print_string).
 * Null params use fresh defaults for this call; a caller's record is changed in
 * place by the markup. utf8: the text is UTF-8, else ISO 8859-1. */
int fontman_print_string(raster_t **raster, const char *text, RenderParams *params, int utf8,
                         int wrap, int grow);

/* Measures the text (see render_control_get_dimensions) on a copy of the params
 * (or on defaults), so the caller's record never changes. */
int fontman_get_dimensions(const char *text, const RenderParams *params, int utf8,
                           uint32_t *width, uint32_t *height);
