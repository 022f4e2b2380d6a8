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

/* (Re)starts the idle screen: 0, non-zero when it cannot be started. */
int idle_screen(void);

/* 1 when the "idle_screen:sleep_comms_icon" setting is 0 (its default). */
int sleep_comms_icon_default(void);
