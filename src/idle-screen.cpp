/*
 * The idle screen (see idle-screen.h).
 */
#include "src/idle-screen.h"

#include "src/console.h"

int stop_idle_screen_display_thread(void)
{
    return 0;
}

int update_display(int mode, const char *image_path, const char *text)
{
    if (mode == 1 && text != nullptr && text[0] != '\0')
        Display_String(text);
    else if (mode == 0 && image_path != nullptr && image_path[0] != '\0')
        Display_Image(image_path);
    else
        Display_String("");
    return 0;
}
