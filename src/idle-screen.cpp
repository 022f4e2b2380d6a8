/*
 * The idle screen (see idle-screen.h).
 */
#include "src/idle-screen.h"

int stop_idle_screen_display_thread(void)
{
    return 0;
}

int idle_screen(void)
{
    return 0;
}

int sleep_comms_icon_default(void)
{
    return 1;
}
