// The display's process-wide state put back (see helper_display.h).
#include "helper_display.h"

#include "Font-lib/font_table.h"
#include "Font-lib/raster.h"
#include "src/Retail_API.h"
#include "src/font.h"
#include "src/lcd-test.h"

// Stops the updates before freeing the font table and frame raster, which a running effect could
// still use, and nulls both pointers so that later code makes new ones.
void display_state_reset()
{
    lcd_update_stop();
    if (spFontTable != nullptr) {
        font_table_delete(spFontTable);
        spFontTable = nullptr;
    }
    if (spFrameBuffer != nullptr) {
        raster_delete(spFrameBuffer);
        spFrameBuffer = nullptr;
    }
    Environment.screen_type = 0;
    Environment.screen_width = 132;
    Environment.screen_height = 64;
}
