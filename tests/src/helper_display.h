// The display's process-wide state, put back as a fresh process has it, so
// that display tests also pass one after the other in one process: the font
// table (built once for the screen type of its time), the frame raster (made
// once with the geometry of the first opened framebuffer), a running flash
// effect and the screen's type and size as start-up first sets them. Call it
// while nothing else draws (the idle screen stopped).
#pragma once

void display_state_reset();
