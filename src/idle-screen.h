/*
 * The idle screen: what the display shows while no host session runs.
 *
 * First version of the module: the idle screen is not started yet, so taking
 * it down has nothing to wait for.
 *
 * Main thread.
 */
#pragma once

/* Takes the idle screen down so that the caller may draw on the display
 * itself; 0 on success. */
int stop_idle_screen_display_thread(void);

/* Shows a screen: mode 1 with a non-empty text shows the text full screen
 * (markup allowed), mode 0 with a non-empty image path shows the image,
 * anything else a blank screen. 0. */
int update_display(int mode, const char *image_path, const char *text);
